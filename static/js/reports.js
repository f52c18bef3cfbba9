// Before/after reports widget: recent optimization reports, a fresh measurement, and a new
// report around an optimization run. Stand-alone: the dashboard page does not load
// it; a page that does imports ReportsWidget and calls its mount(element).
import { esc, request, whileBusy } from './shared.js';

const num = (v, d) => (Number(v) || 0).toFixed(d);
const MODES = ['conservative', 'balanced', 'aggressive'];

function when(text) {
  const d = new Date(text);
  return isNaN(d) ? String(text || '') : d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function delta(v, unit, digits) {
  const n = Number(v) || 0;
  const color = n > 0 ? '#34C759' : n < 0 ? '#FF3B30' : '';
  return '<span style="color:' + color + '">' + (n > 0 ? '+' : '') + num(n, digits) + esc(unit) + '</span>';
}

function snapshotHtml(s) {
  return (
    '<div class="report-snap"><div>Score <strong>' + num(s.performance_score, 0) + '</strong> (' + esc(s.score_grade) + ')</div>' +
    '<div class="muted small">CPU ' + num(s.cpu_percent, 1) + '% · Memory ' + num(s.memory_used_gb, 1) + ' / ' + num(s.memory_total_gb, 1) +
    ' GB · Swap ' + num(s.swap_used_mb, 0) + ' MB · ' + esc(s.process_count) + ' processes</div>' +
    (Array.isArray(s.top_cpu_processes) && s.top_cpu_processes.length
      ? '<div class="muted small">Top CPU: ' + s.top_cpu_processes.map((p) => esc(p.name) + ' ' + num(p.cpu_percent, 1) + '%').join(', ') + '</div>'
      : '') +
    '</div>'
  );
}

function reportHtml(r) {
  const i = r.improvements || {};
  return (
    '<div class="report-row"><div class="report-head"><span>' + esc(when(r.generated_at)) + '</span>' +
    (Array.isArray(i.grade_change) ? '<span class="badge">' + esc(i.grade_change[0]) + ' → ' + esc(i.grade_change[1]) + '</span>' : '') + '</div>' +
    '<div class="report-summary">' + esc(r.summary) + '</div>' +
    '<div class="report-deltas small">Score ' + delta(i.score_improvement, '', 1) + ' · CPU freed ' + num(i.cpu_freed_percent, 1) +
    '% · Memory freed ' + num(i.memory_freed_mb, 0) + ' MB · ' + esc(i.processes_terminated) + ' processes ended</div></div>'
  );
}

export const ReportsWidget = {
  el: null,
  reports: [],
  current: null,
  error: '',
  busy: false,

  mount(el) {
    this.el = el;
    el.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-report-action]');
      if (!btn || this.busy) return;
      if (btn.dataset.reportAction === 'snapshot') this.measure();
      else this.generate(MODES.includes(btn.dataset.mode) ? btn.dataset.mode : 'balanced');
    });
    return this.load();
  },

  async load() {
    try {
      const data = await request('/api/reports/history?count=5');
      this.reports = Array.isArray(data) ? data : Array.isArray(data && data.reports) ? data.reports : [];
      this.error = '';
    } catch (e) {
      this.error = 'Could not load reports: ' + e.message;
    }
    this.render();
  },

  async measure() {
    await this.busyWhile(async () => {
      this.current = await request('/api/reports/snapshot', {});
    });
  },

  async generate(mode) {
    await this.busyWhile(async () => {
      await request('/api/reports/generate', { mode });
      await this.load();
    });
  },

  async busyWhile(fn) {
    await whileBusy(this, fn);
    this.render();
  },

  render() {
    if (!this.el) return;
    const dis = this.busy ? ' disabled' : '';
    const list = this.reports.slice().reverse(); // newest first
    this.el.innerHTML =
      '<div class="glass-card widget reports-widget"><div class="card-header"><h3 class="chart-title">Before / After Reports</h3>' +
      '<div class="widget-actions"><button class="btn btn-sm btn-secondary" data-report-action="snapshot"' + dis + '>Measure now</button>' +
      MODES.map((m) => '<button class="btn btn-sm" data-report-action="generate" data-mode="' + m + '"' + dis + '>' + m[0].toUpperCase() + m.slice(1) + '</button>').join('') +
      '</div></div>' +
      (this.error ? '<div class="widget-error">' + esc(this.error) + '</div>' : '') +
      (this.current ? snapshotHtml(this.current) : '') +
      (list.length ? list.map(reportHtml).join('') : '<div class="empty-row">No reports yet</div>') +
      '</div>';
  },
};
