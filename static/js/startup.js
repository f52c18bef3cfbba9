// Startup items widget: launch agents and daemons with their impact, enabled or disabled one by
// one. Stand-alone: the dashboard page does not load it; a page that does imports StartupWidget
// and calls its mount(element).
import { esc, request } from './shared.js';

const impactColor = (n) => (n >= 50 ? '#FF3B30' : n >= 25 ? '#FF9500' : '#34C759');
const TYPES = { 'user-agent': 'User agent', 'global-agent': 'Global agent', 'system-agent': 'System agent', daemon: 'Daemon' };

export const StartupWidget = {
  el: null,
  items: [],
  summary: null,
  error: '',
  pending: '',

  mount(el) {
    this.el = el;
    el.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-startup-label]');
      if (btn && !this.pending) this.toggle(btn.dataset.startupLabel, btn.dataset.enabled === 'true');
    });
    return this.load();
  },

  async load() {
    try {
      const data = await request('/api/startup');
      this.items = Array.isArray(data.items) ? data.items : Array.isArray(data) ? data : [];
      this.summary = data.summary || null;
      this.error = '';
    } catch (e) {
      this.error = 'Could not load startup items: ' + e.message;
    }
    this.render();
  },

  async toggle(label, enabled) {
    this.pending = label;
    this.render();
    try {
      await request(enabled ? '/api/startup/disable' : '/api/startup/enable', { label });
      this.error = '';
    } catch (e) {
      this.error = e.message;
    }
    this.pending = '';
    await this.load();
  },

  render() {
    if (!this.el) return;
    const items = this.items.slice().sort((a, b) => (Number(b.impact_score) || 0) - (Number(a.impact_score) || 0));
    const s = this.summary;
    const head = s
      ? esc(s.enabled_count) + ' enabled · ' + esc(s.running_count) + ' running · impact ' + esc(s.total_impact_score)
      : items.length + ' items';
    const rows = items
      .map((it) => {
        const impact = Math.max(0, Math.min(Number(it.impact_score) || 0, 100));
        const locked = it.is_system === true;
        return (
          '<div class="startup-row">' +
          '<div class="startup-main"><div class="startup-name">' + esc(it.name) +
          (it.running ? ' <span class="status-dot running"></span>' : '') + '</div>' +
          '<div class="muted small">' + esc(TYPES[it.item_type] || it.item_type) + ' · ' + esc(it.description) + '</div>' +
          '<div class="bar"><div class="bar-fill" style="width:' + impact + '%;background:' + impactColor(impact) + '"></div></div></div>' +
          (locked
            ? '<span class="badge">System</span>'
            : '<button class="btn btn-sm btn-secondary" data-startup-label="' + esc(it.label) + '" data-enabled="' + (it.enabled === true) + '"' +
              (this.pending ? ' disabled' : '') + '>' + (this.pending === it.label ? '…' : it.enabled ? 'Disable' : 'Enable') + '</button>') +
          '</div>'
        );
      })
      .join('');
    this.el.innerHTML =
      '<div class="glass-card widget startup-widget"><div class="card-header"><h3 class="chart-title">Startup Items</h3>' +
      '<span class="muted small">' + head + '</span></div>' +
      (this.error ? '<div class="widget-error">' + esc(this.error) + '</div>' : '') +
      (rows || '<div class="empty-row">No startup items found</div>') + '</div>';
  },
};
