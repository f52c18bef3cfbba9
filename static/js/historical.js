// Historical view: the summary, the per-process charts and the rankings over 1 to 30 days.
import { $, CHART_COLORS, COLOR, esc, fetchJSON, fmtAmount, renderRows } from './shared.js';
import { BUCKET_SECONDS, state } from './state.js';
import { renderMultiLineChart } from './charts.js';

const HIST_PANELS = ['histSummary', 'histCpuCard', 'histRankings', 'histMemCard'];
const RANK_LIMIT = 15;
let histData = null; // the last reply of a day range
let histRange = null; // the range histData belongs to

function showHistEmpty(empty) {
  for (const id of HIST_PANELS) $(id).classList.toggle('hidden', empty);
  $('histEmpty').classList.toggle('hidden', !empty);
}

export async function loadHistoricalData(range) {
  let data;
  try {
    data = await fetchJSON('/api/history?range=' + encodeURIComponent(range));
  } catch (e) {
    console.error('Failed to load history', e);
    if (state.mode === range) showHistEmpty(true);
    return;
  }
  // A slower reply for a range the user already left must not overwrite the current one.
  if (state.mode !== range) return;
  histData = data;
  histRange = range;
  const points = data && Array.isArray(data.points) ? data.points : [];
  if (!points.length) {
    showHistEmpty(true);
    return;
  }
  showHistEmpty(false);
  renderHistSummary(data.summary || {}, points, range);
  renderHistCharts(points, Array.isArray(data.top_apps) ? data.top_apps : [], range);
  renderRankings();
}

// Core-hours of an app: each point is one bucket of the range and the app's figure there its
// mean CPU over the bucket (100 = one core), so it ran cpu/100 of a core for the bucket's length.
function coreHours(cpuSum, range) {
  return (cpuSum / 100) * ((BUCKET_SECONDS[range] || 60) / 3600);
}

function renderHistSummary(s, points, range) {
  // The headline is in the rankings' unit (core-hours summed over the apps), not the server's
  // machine-average hours, which on a 10-core machine read a tenth of the apps' own figures.
  let cpuSum = 0;
  for (const pt of points) if (Array.isArray(pt.procs)) for (const e of pt.procs) cpuSum += Number(e.cpu) || 0;
  $('histCpuHours').textContent = coreHours(cpuSum, range).toFixed(1) + ' h';
  $('histPeakMem').textContent = (Number(s.peak_memory_gib) || 0).toFixed(1) + ' GiB';
  // A long name is cut to the card; the tip under it shows all of it on hover and on focus.
  const top = s.top_cpu_app ? String(s.top_cpu_app) : '';
  $('histTopApp').textContent = top || '—';
  $('histTopAppFull').textContent = top;
  $('histTopAppFull').classList.toggle('hidden', !top);
  $('histAppsCount').textContent = String(Number(s.apps_tracked) || 0);
}

// A bucket that does not list a process has no sample of it: its line breaks there instead of
// dropping to zero, and the tooltip shows a dash.
function seriesFor(points, names, field) {
  return names.slice(0, 5).map((name, i) => ({
    name,
    color: CHART_COLORS[i],
    data: points.flatMap((pt) => {
      const entry = Array.isArray(pt.procs) ? pt.procs.find((e) => e.name === name) : null;
      return entry ? [{ ts: Number(pt.ts), value: Number(entry[field]) || 0 }] : [];
    }),
  }));
}

function renderHistCharts(points, topApps, range) {
  const times = points.map((pt) => Number(pt.ts));
  renderMultiLineChart('histCpuChart', 'histCpuTooltip', 'histCpuLegend', {
    series: seriesFor(points, topApps, 'cpu'),
    times,
    yLabel: '%',
    range,
    height: 220,
  });
  renderMultiLineChart('histMemChart', 'histMemTooltip', 'histMemLegend', {
    series: seriesFor(points, topApps, 'mem_gib'),
    times,
    yLabel: 'GiB',
    range,
    height: 220,
  });
}

const isRate = (v) => typeof v === 'number' && isFinite(v) && v >= 0;

function rankingTotals(points) {
  const totals = new Map();
  for (const pt of points) {
    if (!Array.isArray(pt.procs)) continue;
    for (const e of pt.procs) {
      let t = totals.get(e.name);
      if (!t) {
        t = { name: e.name, cpuSum: 0, memMax: 0, count: 0, diskWriteSum: null, netSum: null };
        totals.set(e.name, t);
      }
      t.cpuSum += Number(e.cpu) || 0;
      t.memMax = Math.max(t.memMax, Number(e.mem_gib) || 0);
      t.count++;
      // Disk and network rates are left out of a point where they were unknown: an app that
      // never had one is not ranked with a zero.
      if (isRate(e.disk_write)) t.diskWriteSum = (t.diskWriteSum || 0) + e.disk_write;
      if (isRate(e.net_receive) || isRate(e.net_send))
        t.netSum = (t.netSum || 0) + (isRate(e.net_receive) ? e.net_receive : 0) + (isRate(e.net_send) ? e.net_send : 0);
    }
  }
  return [...totals.values()];
}

function rankingHtml(rows, color, format, empty = 'No matching apps') {
  if (!rows.length) return '<div class="empty-row">' + esc(empty) + '</div>';
  const ref = rows[0].value || 0;
  return rows
    .map((r, i) => {
      const rank = i + 1;
      const width = ref > 0 ? Math.max(2, (r.value / ref) * 100) : 2;
      return (
        '<div class="rank-row" role="button" data-row-key="r:' + esc(r.name) + '" data-rank-name="' + esc(r.name) + '">' +
        '<span class="rank-badge rank-' + (rank <= 3 ? rank : 'other') + '">' + rank + '</span>' +
        '<div class="rank-body"><div class="rank-name">' + esc(r.name) + '</div>' +
        '<div class="rank-bar"><div class="rank-bar-fill" style="width:' + width.toFixed(1) + '%;background:' + color + '"></div></div></div>' +
        '<span class="rank-value mono">' + esc(format(r.value)) + '</span>' +
        '</div>'
      );
    })
    .join('');
}

export function renderRankings() {
  const points = histData && Array.isArray(histData.points) ? histData.points : [];
  const totals = rankingTotals(points);
  const filter = (rows, inputId) => {
    const q = $(inputId).value.toLowerCase();
    return rows.filter((r) => String(r.name).toLowerCase().includes(q)).slice(0, RANK_LIMIT);
  };
  // CPU hours: each point is one bucket of the range, and the app's share there is its mean CPU
  // over that bucket, so it ran cpu/100 of a core for the bucket's length. (Multiplying by the
  // number of points instead grew with its square: 3,386 h in a 168-hour week.)
  const cpuRows = totals
    .map((t) => ({ name: t.name, value: coreHours(t.cpuSum, histRange) }))
    .sort((a, b) => b.value - a.value);
  const memRows = totals.map((t) => ({ name: t.name, value: t.memMax })).sort((a, b) => b.value - a.value);
  const unit = (u) => (v) => v.toFixed(1) + u;
  renderRows($('cpuRankings'), rankingHtml(filter(cpuRows, 'cpuRankSearch'), COLOR.blue, unit(' h')));
  renderRows($('memRankings'), rankingHtml(filter(memRows, 'memRankSearch'), COLOR.green, unit(' GiB')));
  // Bytes moved: each point holds the app's mean rate over one bucket.
  const bucketSeconds = BUCKET_SECONDS[histRange] || 60;
  const moved = (field) =>
    totals
      .filter((t) => t[field] !== null)
      .map((t) => ({ name: t.name, value: t[field] * bucketSeconds }))
      .sort((a, b) => b.value - a.value);
  const diskRows = moved('diskWriteSum');
  const netRows = moved('netSum');
  const none = (rows, what) => (rows.length ? 'No matching apps' : 'No ' + what + ' recorded in this range');
  renderRows($('diskRankings'), rankingHtml(filter(diskRows, 'diskRankSearch'), COLOR.orange, fmtAmount, none(diskRows, 'disk writes')));
  renderRows($('netRankings'), rankingHtml(filter(netRows, 'netRankSearch'), COLOR.purple, fmtAmount, none(netRows, 'network traffic')));
}

// Charts are drawn to the pixel width of their card: again once the view is shown, and on resize.
export function redrawHistory() {
  if (state.mode === 'live' || histRange !== state.mode || !histData) return;
  const points = Array.isArray(histData.points) ? histData.points : [];
  if (!points.length || !$('histView').classList.contains('active')) return;
  renderHistCharts(points, Array.isArray(histData.top_apps) ? histData.top_apps : [], state.mode);
}
