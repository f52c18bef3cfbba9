// The performance score widget: ring, grade, trend, sparkline and the component details.
'use strict';

let currentScore = null;
const scoreHistory = [];
const SCORE_HISTORY_MAX = 30;
const SCORE_EXPANDED_KEY = 'kv-score-expanded';
const RING_LENGTH = 283; // 2π·45

const TREND = {
  rising: { arrow: '↗', color: TEXT_COLOR.green },
  falling: { arrow: '↘', color: TEXT_COLOR.red },
};

async function loadScore() {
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
    '<div class="score-spark"></div>' +
    '<button class="score-toggle" data-action="toggle-score-details" aria-expanded="false">' +
    '<span class="score-toggle-label">Show details</span>' +
    '<svg class="chevron" viewBox="0 0 24 24" width="12" height="12" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="m6 9 6 6 6-6"/></svg>' +
    '</button></div></div>' +
    '<div class="score-details"></div>';
}

function sparklineSvg(values) {
  if (values.length < 2) return '';
  const w = 80;
  const h = 24;
  const pad = 2;
  const min = Math.min(...values);
  const max = Math.max(...values);
  const span = max - min || 1;
  const pts = values
    .map((v, i) => {
      const x = pad + (i * (w - 2 * pad)) / (values.length - 1);
      const y = h - pad - ((v - min) / span) * (h - 2 * pad);
      return x.toFixed(1) + ',' + y.toFixed(1);
    })
    .join(' ');
  return (
    '<svg class="sparkline" viewBox="0 0 ' + w + ' ' + h + '" width="' + w + '" height="' + h + '" aria-hidden="true">' +
    '<polyline points="' + pts + '" fill="none" stroke="' + CHART_COLORS[0] + '" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>'
  );
}

function renderScoreDetails() {
  const el = $('scoreWidget');
  const details = el.querySelector('.score-details');
  if (!details) return;
  const open = scoreExpanded();
  el.querySelector('.score-toggle-label').textContent = open ? 'Hide details' : 'Show details';
  el.querySelector('.score-toggle').classList.toggle('open', open);
  el.querySelector('.score-toggle').setAttribute('aria-expanded', String(open));
  details.classList.toggle('open', open);
  if (!open || !currentScore) {
    details.innerHTML = '';
    return;
  }
  const comps = Array.isArray(currentScore.components) ? currentScore.components : [];
  details.innerHTML = comps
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
    .join('');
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
  // Like the bars, the ring glides only for a visible change.
  const before = Number(ring.getAttribute('stroke-dashoffset'));
  if (String(before) !== offset) {
    ring.style.transition = Math.abs(before - Number(offset)) >= (RING_LENGTH * 5) / 100 ? '' : 'none';
    ring.setAttribute('stroke-dashoffset', offset);
  }
  ring.style.stroke = COLOR[level];
  const value = el.querySelector('.score-value');
  value.textContent = String(Math.round(overall));
  value.style.color = TEXT_COLOR[level];
  const grade = el.querySelector('.score-grade');
  grade.textContent = s.grade ? String(s.grade) : '—';
  grade.style.color = TEXT_COLOR[level];
  const trend = TREND[s.trend] || { arrow: '→', color: '' };
  const trendEl = el.querySelector('.score-trend');
  trendEl.textContent = trend.arrow + ' ' + (s.trend ? String(s.trend) : 'stable');
  trendEl.style.color = trend.color;
  el.querySelector('.score-spark').innerHTML = sparklineSvg(scoreHistory);
  renderScoreDetails();
}

function toggleScoreDetails() {
  const open = !scoreExpanded();
  try {
    localStorage.setItem(SCORE_EXPANDED_KEY, open ? 'true' : 'false');
  } catch (e) {
    /* without storage the details still open for this page */
  }
  renderScoreDetails();
}
