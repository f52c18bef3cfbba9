// The performance score widget: ring, grade, trend, sparkline and the component details.
import { $, CHART_COLORS, COLOR, TEXT_COLOR, esc, fetchJSON, setHtml, setText } from './shared.js';

let currentScore = null;
const scoreHistory = [];
const SCORE_HISTORY_MAX = 30;
const SCORE_EXPANDED_KEY = 'kv-score-expanded';
const RING_LENGTH = 283; // 2π·45
const SPARK_MIN_SPAN = 10;

// The sparkline shows either the readings this page has seen or the stored minute samples,
// averaged per hour (1d) or per day (7d, 30d). The stored ones change once a minute at most.
const SCORE_RANGE_KEY = 'kv-score-range';
const SCORE_RANGES = [
  { key: 'live', label: 'Live', title: 'Readings since this page opened' },
  { key: '1d', label: '1D', title: 'Last 24 hours, hourly averages' },
  { key: '7d', label: '7D', title: 'Last 7 days, daily averages' },
  { key: '30d', label: '30D', title: 'Last 30 days, daily averages' },
];
const SCORE_RANGE_SPAN = { '1d': '24 hours', '7d': '7 days', '30d': '30 days' };
const SCORE_HISTORY_REFRESH_MS = 60000;
let scoreRange = storedScoreRange();
const scoreRangeData = {}; // by range: {reply, at, failed}
let scoreHistoryLoading = null; // the range whose request is in flight
let sparkMarkup = null; // what the sparkline shows now, so an unchanged one is not redrawn

const TREND = {
  rising: { arrow: '↗', color: TEXT_COLOR.green },
  falling: { arrow: '↘', color: TEXT_COLOR.red },
};

export async function loadScore() {
  try {
    const data = await fetchJSON('/api/score');
    // "Collecting initial data..." right after start-up: nothing to show yet.
    if (!data || data.error !== undefined) return;
    currentScore = data;
    scoreHistory.push(Number(data.overall) || 0);
    while (scoreHistory.length > SCORE_HISTORY_MAX) scoreHistory.shift();
    renderScoreWidget();
  } catch (e) {
    console.error('Failed to load the score', e);
  }
}

export function scoreLoaded() {
  return currentScore !== null;
}

// The last score reply, or null before the first.
export function scoreNow() {
  return currentScore;
}

// The colour follows the exact value: 89.6 shows as 90 but is still below the green line.
function scoreLevel(v) {
  return v >= 90 ? 'green' : v >= 70 ? 'orange' : 'red';
}

function componentLevel(v) {
  return v >= 80 ? 'green' : v >= 60 ? 'orange' : 'red';
}

function scoreExpanded() {
  try {
    return localStorage.getItem(SCORE_EXPANDED_KEY) === 'true';
  } catch (e) {
    return false;
  }
}

function storedScoreRange() {
  try {
    const r = localStorage.getItem(SCORE_RANGE_KEY);
    return SCORE_RANGES.some((x) => x.key === r) ? r : 'live';
  } catch (e) {
    return 'live';
  }
}

function buildScoreWidget(el) {
  el.innerHTML =
    '<div class="score-main">' +
    '<div class="score-ring-wrap">' +
    '<svg class="score-ring" viewBox="0 0 100 100" width="100" height="100" aria-hidden="true">' +
    '<circle class="ring-track" cx="50" cy="50" r="45" fill="none" stroke-width="8"/>' +
    '<circle class="score-ring-fill" cx="50" cy="50" r="45" fill="none" stroke-width="8" stroke-linecap="round" ' +
    'stroke-dasharray="' + RING_LENGTH + '" stroke-dashoffset="' + RING_LENGTH + '" transform="rotate(-90 50 50)"/>' +
    '</svg><div class="score-value">—</div></div>' +
    '<div class="score-info">' +
    '<div class="metric-label">Performance Score</div>' +
    '<div class="score-grade-row"><span class="score-grade">—</span><span class="score-trend"></span></div>' +
    '<div class="score-spark-row"><div class="score-spark"></div><div class="score-spark-caption"></div></div>' +
    '<div class="score-actions">' +
    '<div class="seg score-range" role="group" aria-label="Sparkline range">' +
    SCORE_RANGES.map(
      (r) =>
        '<button type="button" class="seg-btn" data-action="score-range" data-range="' + r.key + '" title="' + r.title + '" aria-pressed="' +
        String(r.key === scoreRange) + '">' + r.label + '</button>'
    ).join('') +
    '</div>' +
    '<button class="score-toggle" data-action="toggle-score-details" aria-expanded="false">' +
    '<span class="score-toggle-label">Show details</span>' +
    '<svg class="chevron" viewBox="0 0 24 24" width="12" height="12" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="m6 9 6 6 6-6"/></svg>' +
    '</button></div></div></div>' +
    '<div class="score-details"></div>';
}

// `values` holds null where an hour or day has no samples: the line breaks there instead of
// dropping to zero, and a point with no neighbour is drawn as a dot.
function sparklineSvg(values) {
  if (values.length < 2) return '';
  const known = values.filter((v) => v !== null);
  if (!known.length) return '';
  const w = 80;
  const h = 24;
  const pad = 2;
  // A y axis of at least ten points, centred on the data: 67.1–67.6 is a flat line in the
  // middle, not a steep fall next to "min 67 · max 67".
  let min = Math.min(...known);
  let max = Math.max(...known);
  if (max - min < SPARK_MIN_SPAN) {
    const mid = (min + max) / 2;
    min = mid - SPARK_MIN_SPAN / 2;
    max = mid + SPARK_MIN_SPAN / 2;
  }
  const span = max - min;
  const color = CHART_COLORS[0];
  let marks = '';
  let run = [];
  const flush = () => {
    if (run.length === 1) {
      const [x, y] = run[0].split(',');
      marks += '<circle cx="' + x + '" cy="' + y + '" r="2" fill="' + color + '"/>';
    } else if (run.length > 1) {
      marks += '<polyline points="' + run.join(' ') + '" fill="none" stroke="' + color + '" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/>';
    }
    run = [];
  };
  values.forEach((v, i) => {
    if (v === null) return flush();
    const x = pad + (i * (w - 2 * pad)) / (values.length - 1);
    const y = h - pad - ((v - min) / span) * (h - 2 * pad);
    run.push(x.toFixed(1) + ',' + y.toFixed(1));
  });
  flush();
  return '<svg class="sparkline" viewBox="0 0 ' + w + ' ' + h + '" width="' + w + '" height="' + h + '" aria-hidden="true">' + marks + '</svg>';
}

// The visible figures are short; the hidden sentence is what a screen reader reads instead.
function sparkCaption(what, average, lowest, highest) {
  const r = (v) => String(Math.round(v));
  return (
    '<span class="sr-only">' + what + ': average ' + r(average) + ', lowest ' + r(lowest) + ', highest ' + r(highest) + '</span>' +
    '<span aria-hidden="true">avg ' + r(average) + ' · min ' + r(lowest) + ' · max ' + r(highest) + '</span>'
  );
}

const finiteOrNull = (v) => (typeof v === 'number' && isFinite(v) ? v : null);

function sparkContent() {
  if (scoreRange === 'live') {
    if (scoreHistory.length < 2) return { svg: '', caption: '' };
    const sum = scoreHistory.reduce((a, v) => a + v, 0);
    return {
      svg: sparklineSvg(scoreHistory),
      caption: sparkCaption('Score over the last ' + scoreHistory.length + ' readings', sum / scoreHistory.length, Math.min(...scoreHistory), Math.max(...scoreHistory)),
    };
  }
  const entry = scoreRangeData[scoreRange];
  const reply = entry && entry.reply;
  if (!reply) {
    const note = entry && entry.failed ? 'Score history unavailable; trying again in a minute.' : 'Loading the score history…';
    return { svg: '', caption: '<span class="score-spark-note">' + note + '</span>' };
  }
  const average = finiteOrNull(reply.average);
  if (!reply.samples || average === null) {
    return {
      svg: '',
      caption: '<span class="score-spark-note score-spark-empty">No score history yet: the dashboard records a score sample every minute.</span>',
    };
  }
  const values = reply.periods.map((p) => (p && p.samples ? finiteOrNull(p.average) : null));
  return {
    svg: sparklineSvg(values),
    caption: sparkCaption('Score over ' + SCORE_RANGE_SPAN[scoreRange], average, Number(reply.min), Number(reply.max)),
  };
}

function renderScoreSpark() {
  const el = $('scoreWidget');
  const spark = el.querySelector('.score-spark');
  if (!spark) return;
  const { svg, caption } = sparkContent();
  const markup = svg + '\u0000' + caption;
  if (markup === sparkMarkup) return;
  sparkMarkup = markup;
  spark.innerHTML = svg;
  el.querySelector('.score-spark-caption').innerHTML = caption;
}

// Asked for only while the widget is on screen with a stored range selected, and then at most
// once a minute: the samples behind it arrive once a minute.
export async function refreshScoreHistory() {
  const range = scoreRange;
  if (range === 'live' || scoreHistoryLoading === range) return;
  const entry = scoreRangeData[range];
  if (entry && Date.now() - entry.at < SCORE_HISTORY_REFRESH_MS) return;
  scoreHistoryLoading = range;
  try {
    const reply = await fetchJSON('/api/score/history?range=' + encodeURIComponent(range));
    if (!reply || !Array.isArray(reply.periods)) throw new Error('unexpected score history reply');
    scoreRangeData[range] = { reply, at: Date.now(), failed: false };
  } catch (e) {
    console.warn('Score history request failed', e);
    // The last good reply stays on screen; the next try waits its minute like a refresh.
    scoreRangeData[range] = { reply: entry ? entry.reply : null, at: Date.now(), failed: true };
  } finally {
    if (scoreHistoryLoading === range) scoreHistoryLoading = null;
  }
  if (scoreRange === range) renderScoreSpark();
}

export function setScoreRange(range) {
  if (!SCORE_RANGES.some((r) => r.key === range) || range === scoreRange) return;
  scoreRange = range;
  try {
    localStorage.setItem(SCORE_RANGE_KEY, range);
  } catch (e) {
    /* the choice then lasts for this page only */
  }
  $('scoreWidget')
    .querySelectorAll('.score-range .seg-btn')
    .forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.range === range)));
  renderScoreSpark();
  refreshScoreHistory();
}

function renderScoreDetails() {
  const el = $('scoreWidget');
  const details = el.querySelector('.score-details');
  if (!details) return;
  const open = scoreExpanded();
  setText(el.querySelector('.score-toggle-label'), open ? 'Hide details' : 'Show details');
  el.querySelector('.score-toggle').classList.toggle('open', open);
  el.querySelector('.score-toggle').setAttribute('aria-expanded', String(open));
  details.classList.toggle('open', open);
  if (!open || !currentScore) {
    setHtml(details, '');
    return;
  }
  const comps = Array.isArray(currentScore.components) ? currentScore.components : [];
  setHtml(
    details,
    comps
    .map((c) => {
      const score = Number(c.score) || 0;
      const level = componentLevel(score);
      return (
        '<div class="component">' +
        '<div class="component-head"><span class="component-name">' + esc(c.name) + '</span>' +
        '<span class="component-score mono" style="color:' + TEXT_COLOR[level] + '">' + score.toFixed(0) + '</span></div>' +
        '<div class="bar component-bar"><div class="bar-fill" style="width:' + Math.min(score, 100) + '%;background:' + COLOR[level] + '"></div></div>' +
        '<div class="component-details">' + esc(c.details) + '</div>' +
        '</div>'
      );
    })
    .join('')
  );
}

function renderScoreWidget() {
  const el = $('scoreWidget');
  const s = currentScore;
  if (!s) return;
  if (!el.querySelector('.score-ring')) buildScoreWidget(el);
  const overall = Number(s.overall) || 0;
  const level = scoreLevel(overall);
  const ring = el.querySelector('.score-ring-fill');
  const offset = (RING_LENGTH * (1 - Math.max(0, Math.min(overall, 100)) / 100)).toFixed(2);
  // The ring fills once, gliding from empty; later scores set it at once. Its glide is painted
  // frame by frame on the main thread (an SVG dash offset is no compositor property), and on a
  // busy machine the score moves by five points or more every few polls: thirty frames each time
  // was the largest cost of the Overview left open.
  const before = ring.getAttribute('stroke-dashoffset');
  if (before !== offset) {
    ring.style.transition = Number(before) === RING_LENGTH ? '' : 'none';
    ring.setAttribute('stroke-dashoffset', offset);
  }
  ring.style.stroke = COLOR[level];
  const value = el.querySelector('.score-value');
  setText(value, String(Math.round(overall)));
  value.style.color = TEXT_COLOR[level];
  const grade = el.querySelector('.score-grade');
  setText(grade, s.grade ? String(s.grade) : '—');
  grade.style.color = TEXT_COLOR[level];
  const trend = TREND[s.trend] || { arrow: '→', color: '' };
  const trendEl = el.querySelector('.score-trend');
  setText(trendEl, trend.arrow + ' ' + (s.trend ? String(s.trend) : 'stable'));
  trendEl.style.color = trend.color;
  renderScoreSpark();
  renderScoreDetails();
}

export function toggleScoreDetails() {
  const open = !scoreExpanded();
  try {
    localStorage.setItem(SCORE_EXPANDED_KEY, open ? 'true' : 'false');
  } catch (e) {
    /* without storage the details still open for this page */
  }
  renderScoreDetails();
}
