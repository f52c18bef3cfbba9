// Battery widget: charge, health, the processes that cost the most energy, and throttling of
// background services. Stand-alone: the dashboard page does not load
// it; a page that does imports BatteryWidget and calls its mount(element).
import { esc, request } from './shared.js';

const LEVEL_COLOR = { Low: '#34C759', Medium: '#FF9500', High: '#FF3B30', VeryHigh: '#AF52DE' };
const LEVEL_TEXT = { Low: 'Low', Medium: 'Medium', High: 'High', VeryHigh: 'Very high' };

function ringColor(pct) {
  return pct < 20 ? '#FF3B30' : pct < 50 ? '#FF9500' : '#34C759';
}

function duration(min) {
  if (min === null || min === undefined) return '';
  const m = Math.max(0, Math.floor(Number(min) || 0));
  return Math.floor(m / 60) + 'h ' + (m % 60) + 'm';
}

export const BatteryWidget = {
  el: null,
  report: null,
  message: '',
  busy: false,

  mount(el) {
    this.el = el;
    el.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-battery-action]');
      if (btn && !this.busy) this.run(btn.dataset.batteryAction);
    });
    return this.load();
  },

  async load() {
    try {
      this.report = await request('/api/battery/report');
    } catch (e) {
      this.message = 'Could not read the battery: ' + e.message;
    }
    this.render();
  },

  async run(action) {
    this.busy = true;
    this.render();
    try {
      const r = await request(action === 'optimize' ? '/api/battery/optimize' : '/api/battery/restore', true);
      this.message = r && r.message ? r.message : action === 'optimize' ? 'Background services throttled.' : 'Background services restored.';
      if (r && Array.isArray(r.throttled) && r.throttled.length) this.message += ' ' + r.throttled.join(', ');
    } catch (e) {
      this.message = e.message;
    }
    this.busy = false;
    await this.load();
  },

  render() {
    if (!this.el) return;
    const r = this.report || {};
    const s = r.status || {};
    let body;
    if (this.report && s.is_present === false) {
      body = '<div class="empty-row">No battery in this Mac</div>';
    } else {
      const pct = Math.max(0, Math.min(Number(s.percent) || 0, 100));
      const offset = (125.66 * (1 - pct / 100)).toFixed(2);
      const state = s.is_charging ? 'Charging' : s.power_source === 'AC' ? 'On power adapter' : 'On Battery';
      const left = duration(s.time_remaining_minutes);
      const procs = Array.isArray(r.high_impact_processes) ? r.high_impact_processes.slice(0, 5) : [];
      const recs = Array.isArray(r.recommendations) ? r.recommendations : [];
      body =
        '<div class="battery-body"><div class="battery-ring"><svg viewBox="0 0 48 48" width="48" height="48">' +
        '<circle cx="24" cy="24" r="20" fill="none" stroke-width="4" class="ring-track"/>' +
        '<circle cx="24" cy="24" r="20" fill="none" stroke-width="4" stroke-linecap="round" stroke-dasharray="125.66" stroke-dashoffset="' + offset +
        '" transform="rotate(-90 24 24)" stroke="' + ringColor(pct) + '"/></svg><span class="battery-pct">' + Math.round(pct) + '%</span></div>' +
        '<div><div>' + esc(state) + (left ? ' · ' + esc(left) + ' left' : '') + '</div>' +
        '<div class="muted small">' +
        (s.health_percent !== null && s.health_percent !== undefined ? 'Health ' + Math.round(Number(s.health_percent)) + '%' : '') +
        (s.cycle_count !== null && s.cycle_count !== undefined ? ' · ' + esc(s.cycle_count) + ' cycles' : '') + '</div></div></div>' +
        (procs.length
          ? '<div class="battery-procs">' +
            procs
              .map(
                (p) =>
                  '<div class="battery-proc"><span>' + esc(p.name) + (p.prevents_sleep ? ' <span class="badge">Keeps awake</span>' : '') + '</span>' +
                  '<span style="color:' + (LEVEL_COLOR[p.level] || '#98989d') + '">' + esc(LEVEL_TEXT[p.level] || p.level) + '</span></div>'
              )
              .join('') + '</div>'
          : '') +
        (Number(r.estimated_battery_gain_minutes) > 0 ? '<div class="small">Throttling could add about ' + esc(r.estimated_battery_gain_minutes) + ' minutes.</div>' : '') +
        recs.map((t) => '<div class="muted small">• ' + esc(t) + '</div>').join('') +
        '<div class="widget-actions"><button class="btn btn-sm" data-battery-action="optimize"' + (this.busy ? ' disabled' : '') + '>Throttle background services</button>' +
        '<button class="btn btn-sm btn-secondary" data-battery-action="restore"' + (this.busy ? ' disabled' : '') + '>Restore</button></div>';
    }
    this.el.innerHTML =
      '<div class="glass-card widget battery-widget"><div class="card-header"><h3 class="chart-title">Battery</h3></div>' +
      (this.message ? '<div class="widget-note">' + esc(this.message) + '</div>' : '') + body + '</div>';
  },
};
