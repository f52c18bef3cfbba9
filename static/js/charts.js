// The chart engine: the two small live charts and the multi-line history charts.
import { $, esc, fmtTime, fmtWhen, niceScale, scaleDecimals } from './shared.js';
import { BUCKET_SECONDS } from './state.js';

const LIVE_W = 500;
const LIVE_H = 160;
const FLAT_LINE = 'M0,' + LIVE_H + ' L' + LIVE_W + ',' + LIVE_H;
const FLAT_AREA = FLAT_LINE + ' L' + LIVE_W + ',' + LIVE_H + ' L0,' + LIVE_H + ' Z';

// Pixels per drawn point where a range has more buckets than the chart has pixels: five series of
// noisy samples at one point per pixel still read as a tangle; at three they read as lines.
const DENSE_STEP = 3;

function r2(n) {
  return Math.round(n * 100) / 100;
}

// Smooth curve through the points: each segment's control points sit a third of the horizontal
// gap inside it, at the height of the point they belong to, so the curve never overshoots.
function bezierPath(pts) {
  if (!pts.length) return '';
  let d = 'M' + r2(pts[0][0]) + ',' + r2(pts[0][1]);
  for (let i = 1; i < pts.length; i++) {
    const [x0, y0] = pts[i - 1];
    const [x1, y1] = pts[i];
    const dx = (x1 - x0) / 3;
    d += ' C' + r2(x0 + dx) + ',' + r2(y0) + ' ' + r2(x1 - dx) + ',' + r2(y1) + ' ' + r2(x1) + ',' + r2(y1);
  }
  return d;
}

export function polylinePath(pts) {
  return pts.map((p, i) => (i ? 'L' : 'M') + r2(p[0]) + ',' + r2(p[1])).join(' ');
}

// One entry per pixel column that holds samples of the run: where the line passes (the mean)
// and the column's lowest and highest sample. The run's first and last sample stand for their
// columns exactly, so a line ends where its data ends. `xOf` gives a sample's x from the plot's
// left edge; `columns` is the plot's width in whole pixels.
export function perColumn(run, xOf, columns) {
  const cols = [];
  let cur = null;
  for (const p of run) {
    const col = Math.max(0, Math.min(columns - 1, Math.floor(xOf(p.ts))));
    if (!cur || cur.col !== col) {
      cur = { col, x: col + 0.5, sum: 0, n: 0, min: Infinity, max: -Infinity };
      cols.push(cur);
    }
    cur.sum += p.value;
    cur.n++;
    if (p.value < cur.min) cur.min = p.value;
    if (p.value > cur.max) cur.max = p.value;
  }
  for (const c of cols) c.mean = c.sum / c.n;
  const first = cols[0];
  const last = cols[cols.length - 1];
  first.x = xOf(run[0].ts);
  first.mean = run[0].value;
  last.x = xOf(run[run.length - 1].ts);
  last.mean = run[run.length - 1].value;
  return cols;
}

// A live chart of points {ts, value}, ascending: placed by time over the last `windowS` seconds
// up to the newest point, so samples taken further apart (the server samples less often while
// nobody watches) stand further apart.
export function updateChart(lineId, areaId, points, maxVal, windowS) {
  const line = $(lineId);
  const area = $(areaId);
  if (!line || !area) return;
  const start = points && points.length ? points[points.length - 1].ts - windowS : 0;
  const shown = points ? points.filter((p) => p.ts > start) : [];
  let d;
  let a;
  if (shown.length < 2) {
    d = FLAT_LINE;
    a = FLAT_AREA;
  } else {
    const max = Math.max(maxVal, 1);
    const pts = shown.map((p) => [((p.ts - start) / windowS) * LIVE_W, LIVE_H - Math.min((Number(p.value) || 0) / max, 1) * LIVE_H]);
    d = bezierPath(pts);
    a = d + ' L' + LIVE_W + ',' + LIVE_H + ' L' + r2(pts[0][0]) + ',' + LIVE_H + ' Z';
  }
  // An unchanged path is left alone: setting it again would still cost a repaint.
  if (line.getAttribute('d') !== d) line.setAttribute('d', d);
  if (area.getAttribute('d') !== a) area.setAttribute('d', a);
}

// Index of the point whose ts is nearest to t; data is ascending by ts.
function nearestIndex(data, t) {
  let lo = 0;
  let hi = data.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (data[mid].ts < t) lo = mid;
    else hi = mid;
  }
  return Math.abs(data[lo].ts - t) <= Math.abs(data[hi].ts - t) ? lo : hi;
}

// Splits a series where two neighbours lie more than `maxGap` seconds apart: nothing was
// recorded in between, and a line across the gap would invent data.
function splitAtGaps(data, maxGap) {
  const segments = [];
  let cur = [];
  for (const p of data) {
    if (cur.length && p.ts - cur[cur.length - 1].ts > maxGap) {
      segments.push(cur);
      cur = [];
    }
    cur.push(p);
  }
  if (cur.length) segments.push(cur);
  return segments;
}

// A tooltip open from a tap stays until the next tap elsewhere.
let tappedChart = null;
document.addEventListener('pointerdown', (ev) => {
  if (tappedChart && !tappedChart.contains(ev.target)) {
    const svg = tappedChart;
    tappedChart = null;
    svg._kvPointerX = null;
    if (svg._kvChart) svg._kvChart.hide();
  }
});

// The pointer is followed on the svg, which outlives its drawings, not on the hover rect: a chart
// redrawn under the pointer (a new width, new data) replaces the rect, and a removed rect never
// gets its pointerleave, so the tooltip would stay up after the pointer left. The drawing in
// place (`svg._kvChart`) answers; `svg._kvPointerX` is where the pointer shows it, or null.
function followPointer(svg) {
  if (svg._kvFollowed) return;
  svg._kvFollowed = true;
  svg._kvPointerX = null;
  const hover = (ev) => ev.pointerType === 'mouse' || ev.pointerType === 'pen';
  svg.addEventListener('pointermove', (ev) => {
    const c = svg._kvChart;
    if (!c || !hover(ev)) return;
    if (ev.target === c.rect) {
      svg._kvPointerX = ev.clientX;
      c.show(ev.clientX);
    } else if (svg._kvPointerX !== null) {
      svg._kvPointerX = null; // over the axes: outside the plot
      c.hide();
    }
  });
  svg.addEventListener('pointerleave', (ev) => {
    if (!hover(ev) || tappedChart === svg) return;
    svg._kvPointerX = null;
    if (svg._kvChart) svg._kvChart.hide();
  });
  // Touch has no hover: a tap shows the tooltip, a tap elsewhere hides it.
  svg.addEventListener('pointerdown', (ev) => {
    const c = svg._kvChart;
    if (!c || ev.pointerType !== 'touch' || ev.target !== c.rect) return;
    svg._kvPointerX = ev.clientX;
    c.show(ev.clientX);
    tappedChart = svg;
  });
}

export function renderMultiLineChart(svgId, tooltipId, legendId, config) {
  const svg = $(svgId);
  if (!svg) return;
  const wrap = svg.parentElement;
  const width = (wrap && wrap.clientWidth) || 600;
  const height = config.height || 200;
  const pad = { left: 44, right: 12, top: 8, bottom: 28 };
  const cw = Math.max(width - pad.left - pad.right, 1);
  const ch = Math.max(height - pad.top - pad.bottom, 1);
  const series = config.series || [];
  const pct = config.yLabel === '%';
  const maxGap = 2 * (BUCKET_SECONDS[config.range] || 60);

  let maxV = 0;
  let minT = Infinity;
  let maxT = -Infinity;
  for (const s of series) {
    for (const p of s.data) {
      if (p.value > maxV) maxV = p.value;
      if (p.ts < minT) minT = p.ts;
      if (p.ts > maxT) maxT = p.ts;
    }
  }
  // The time axis spans the reply, also where no drawn series has a sample.
  for (const ts of Array.isArray(config.times) ? config.times : []) {
    if (ts < minT) minT = ts;
    if (ts > maxT) maxT = ts;
  }
  const scale = niceScale(maxV, pct);
  const yMax = scale.max;
  const decimals = scaleDecimals(scale.step, pct);
  if (!isFinite(minT)) {
    maxT = Date.now() / 1000;
    minT = maxT - 60;
  } else if (maxT === minT) {
    minT -= 30;
    maxT += 30;
  }
  const xOf = (ts) => pad.left + ((ts - minT) / (maxT - minT)) * cw;
  const yOf = (v) => pad.top + ch - Math.min(v / yMax, 1) * ch;

  svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
  svg.setAttribute('width', '100%');
  svg.setAttribute('height', String(height));

  let html = '<defs>';
  series.forEach((s, i) => {
    html +=
      '<linearGradient id="' + svgId + '-g' + i + '" x1="0" y1="0" x2="0" y2="1">' +
      '<stop offset="0%" stop-color="' + esc(s.color) + '" stop-opacity="0.2"/>' +
      '<stop offset="100%" stop-color="' + esc(s.color) + '" stop-opacity="0"/></linearGradient>';
  });
  html += '</defs>';

  for (let i = 0; i <= 4; i++) {
    const v = scale.step * (4 - i);
    const y = r2(pad.top + (ch * i) / 4);
    const label = v.toFixed(decimals) + (pct ? '%' : '');
    html += '<line class="grid-line" x1="' + pad.left + '" y1="' + y + '" x2="' + (pad.left + cw) + '" y2="' + y + '"/>';
    html += '<text class="axis-label" x="' + (pad.left - 8) + '" y="' + (y + 3.5) + '" text-anchor="end">' + label + '</text>';
  }

  // Roughly one time label per 100 px, never fewer than 3 nor more than 6, first and last at the ends.
  const labels = Math.min(6, Math.max(3, Math.floor(cw / 100)));
  for (let i = 0; i < labels; i++) {
    const ts = minT + ((maxT - minT) * i) / (labels - 1);
    const anchor = i === 0 ? 'start' : i === labels - 1 ? 'end' : 'middle';
    html +=
      '<text class="axis-label" x="' + r2(xOf(ts)) + '" y="' + (height - 8) + '" text-anchor="' + anchor + '">' +
      esc(fmtTime(ts, config.range)) + '</text>';
  }

  const baseline = pad.top + ch;
  // More samples than pixel columns (a week of five-minute buckets in 740 px) would draw a
  // tangle: such a series is reduced to one point per few pixel columns, their mean, in front of
  // a band from their lowest to their highest sample, with the first and last sample of every
  // run exact. A gap narrower than two such columns does not show, so it does not split the run.
  const columns = Math.max(1, Math.floor(cw));
  const secondsPerColumn = (maxT - minT) / columns;
  // One rule for the whole chart, so its series are drawn alike.
  const buckets = Array.isArray(config.times) ? config.times.length : Math.max(0, ...series.map((s) => s.data.length));
  const dense = buckets > columns;
  series.forEach((s, i) => {
    if (s.data.length < 2) return;
    const gap = dense ? Math.max(maxGap, 2 * DENSE_STEP * secondsPerColumn) : maxGap;
    let line = '';
    let area = '';
    let band = '';
    let dots = '';
    for (const seg of splitAtGaps(s.data, gap)) {
      if (seg.length === 1) {
        // A lone point between two gaps still shows.
        dots += '<circle class="series-dot" cx="' + r2(xOf(seg[0].ts)) + '" cy="' + r2(yOf(seg[0].value)) + '" r="2" fill="' + esc(s.color) + '"/>';
        continue;
      }
      if (dense) {
        const cols = perColumn(seg, (ts) => (xOf(ts) - pad.left) / DENSE_STEP, Math.max(1, Math.floor(cw / DENSE_STEP)));
        const at = (c, v) => [pad.left + c.x * DENSE_STEP, yOf(v)];
        line += (line ? ' ' : '') + polylinePath(cols.map((c) => at(c, c.mean)));
        const top = cols.map((c) => at(c, c.max));
        const bottom = cols.map((c) => at(c, c.min)).reverse();
        band += (band ? ' ' : '') + polylinePath(top) + ' ' + polylinePath(bottom).replace(/^M/, 'L') + ' Z';
        continue;
      }
      const pts = seg.map((p) => [xOf(p.ts), yOf(p.value)]);
      const d = bezierPath(pts);
      line += (line ? ' ' : '') + d;
      area += (area ? ' ' : '') + d + ' L' + r2(pts[pts.length - 1][0]) + ',' + baseline + ' L' + r2(pts[0][0]) + ',' + baseline + ' Z';
    }
    if (band) html += '<path class="series-band" d="' + band + '" fill="' + esc(s.color) + '" fill-opacity="0.14"/>';
    if (area) html += '<path class="series-area" d="' + area + '" fill="url(#' + svgId + '-g' + i + ')" opacity="0.8"/>';
    if (line)
      html +=
        '<path class="series-line" d="' + line + '" fill="none" stroke="' + esc(s.color) + '" stroke-width="' + (dense ? 1.5 : 2) +
        '" stroke-linecap="round" stroke-linejoin="round"/>';
    html += dots;
  });

  html += '<line class="crosshair" x1="0" y1="' + pad.top + '" x2="0" y2="' + baseline + '" visibility="hidden"/>';
  html += '<g class="hover-dots"></g>';
  html += '<rect class="hover-rect" x="' + pad.left + '" y="' + pad.top + '" width="' + cw + '" height="' + ch + '" fill="transparent"/>';
  svg.innerHTML = html;

  if (legendId && $(legendId)) {
    $(legendId).innerHTML = series
      .map((s) => '<span class="legend-item"><span class="legend-dot" style="background:' + esc(s.color) + '"></span>' + esc(s.name) + '</span>')
      .join('');
  }

  const tooltip = tooltipId ? $(tooltipId) : null;
  const crosshair = svg.querySelector('.crosshair');
  const dots = svg.querySelector('.hover-dots');
  const rect = svg.querySelector('.hover-rect');
  // The buckets the pointer snaps to: every point of the reply when the caller gives them (a
  // series lacks the buckets its process was not recorded in), else the first series' samples.
  const first = series.find((s) => s.data.length);
  const ref = Array.isArray(config.times) && config.times.length ? config.times.map((ts) => ({ ts })) : first ? first.data : null;

  const hide = () => {
    crosshair.setAttribute('visibility', 'hidden');
    dots.innerHTML = '';
    if (tooltip) {
      tooltip.classList.remove('visible', 'flipped');
      // A hidden tooltip left far right would widen the page once the window narrows.
      tooltip.style.left = '0px';
    }
  };

  const show = (clientX) => {
    const box = svg.getBoundingClientRect();
    const toSvg = box.width ? width / box.width : 1;
    const mx = (clientX - box.left) * toSvg;
    const t = minT + ((mx - pad.left) / cw) * (maxT - minT);
    // Snap to the nearest bucket, so the tooltip gives that bucket's exact samples whatever the
    // drawing reduced; in a gap there is no bucket to snap to, and the tooltip says so.
    const near = ref ? ref[nearestIndex(ref, t)].ts : t;
    const inGap = !ref || Math.abs(near - t) > maxGap / 2;
    const at = inGap ? t : near;
    const x = r2(xOf(at));
    crosshair.setAttribute('x1', x);
    crosshair.setAttribute('x2', x);
    crosshair.setAttribute('visibility', 'visible');

    let dotHtml = '';
    let rows = '';
    if (inGap) {
      rows = '<div class="tt-row tt-gap">No data recorded</div>';
    } else {
      for (const s of series) {
        if (!s.data.length) continue;
        const p = s.data[nearestIndex(s.data, at)];
        const here = p.ts === at;
        if (here) dotHtml += '<circle cx="' + r2(xOf(p.ts)) + '" cy="' + r2(yOf(p.value)) + '" r="3.5" fill="' + esc(s.color) + '" class="hover-dot"/>';
        const val = !here ? '—' : pct ? p.value.toFixed(1) + '%' : p.value.toFixed(2) + ' GiB';
        rows +=
          '<div class="tt-row"><span class="legend-dot" style="background:' + esc(s.color) + '"></span>' +
          '<span class="tt-name">' + esc(s.name) + '</span><span class="tt-val">' + esc(val) + '</span></div>';
      }
    }
    dots.innerHTML = dotHtml;

    if (!tooltip) return;
    tooltip.innerHTML = '<div class="tt-time" data-ts="' + (inGap ? '' : at) + '">' + esc(fmtWhen(at, config.range)) + '</div>' + rows;
    tooltip.classList.add('visible');
    // Beside the crosshair, on its left when the right side has no room for the whole tooltip.
    const wrapWidth = wrap.getBoundingClientRect().width || width;
    const cx = (x / width) * wrapWidth;
    const tw = tooltip.offsetWidth || 160;
    const flip = cx + 16 + tw > wrapWidth;
    const left = flip ? cx - 16 - tw : cx + 16;
    tooltip.classList.toggle('flipped', flip);
    tooltip.style.left = Math.max(0, Math.min(left, wrapWidth - tw)) + 'px';
    tooltip.style.top = '16px';
  };

  followPointer(svg);
  svg._kvChart = { rect, show, hide };
  // Redrawn under the pointer, the tooltip shows the new drawing's figures where it points.
  if (svg._kvPointerX !== null) show(svg._kvPointerX);
  else hide();
}
