// The chart engine: the two small live charts and the multi-line history charts.
'use strict';

const LIVE_W = 500;
const LIVE_H = 160;
const FLAT_LINE = 'M0,' + LIVE_H + ' L' + LIVE_W + ',' + LIVE_H;
const FLAT_AREA = FLAT_LINE + ' L' + LIVE_W + ',' + LIVE_H + ' L0,' + LIVE_H + ' Z';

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

function updateChart(lineId, areaId, values, maxVal) {
  const line = $(lineId);
  const area = $(areaId);
  if (!line || !area) return;
  if (!values || values.length < 2) {
    line.setAttribute('d', FLAT_LINE);
    area.setAttribute('d', FLAT_AREA);
    return;
  }
  const n = values.length;
  const max = Math.max(maxVal, 1);
  const pts = values.map((v, i) => [
    (i * LIVE_W) / (n - 1),
    LIVE_H - Math.min((Number(v) || 0) / max, 1) * LIVE_H,
  ]);
  const d = bezierPath(pts);
  line.setAttribute('d', d);
  area.setAttribute('d', d + ' L' + LIVE_W + ',' + LIVE_H + ' L0,' + LIVE_H + ' Z');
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

function renderMultiLineChart(svgId, tooltipId, legendId, config) {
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
  let yMax = pct ? niceMax(maxV) : niceMemMax(maxV);
  if (!yMax) yMax = 1;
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
    const v = (yMax * (4 - i)) / 4;
    const y = r2(pad.top + (ch * i) / 4);
    const label = pct ? v.toFixed(0) + '%' : v.toFixed(1);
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
  series.forEach((s, i) => {
    if (s.data.length < 2) return;
    const d = bezierPath(s.data.map((p) => [xOf(p.ts), yOf(p.value)]));
    const x0 = r2(xOf(s.data[0].ts));
    const x1 = r2(xOf(s.data[s.data.length - 1].ts));
    html += '<path class="series-area" d="' + d + ' L' + x1 + ',' + baseline + ' L' + x0 + ',' + baseline + ' Z" fill="url(#' + svgId + '-g' + i + ')" opacity="0.8"/>';
    html += '<path class="series-line" d="' + d + '" fill="none" stroke="' + esc(s.color) + '" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>';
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

  rect.addEventListener('mousemove', (ev) => {
    const box = svg.getBoundingClientRect();
    const scale = box.width ? width / box.width : 1;
    const mx = (ev.clientX - box.left) * scale;
    const t = minT + ((mx - pad.left) / cw) * (maxT - minT);
    // Snap to the nearest sample of the first series that has one, so the line sits on data.
    const ref = series.find((s) => s.data.length);
    const snapT = ref ? ref.data[nearestIndex(ref.data, t)].ts : t;
    const x = r2(xOf(snapT));
    crosshair.setAttribute('x1', x);
    crosshair.setAttribute('x2', x);
    crosshair.setAttribute('visibility', 'visible');

    let dotHtml = '';
    let rows = '';
    for (const s of series) {
      if (!s.data.length) continue;
      const p = s.data[nearestIndex(s.data, snapT)];
      dotHtml += '<circle cx="' + r2(xOf(p.ts)) + '" cy="' + r2(yOf(p.value)) + '" r="3.5" fill="' + esc(s.color) + '" class="hover-dot"/>';
      const val = pct ? p.value.toFixed(1) + '%' : p.value.toFixed(2) + ' GiB';
      rows +=
        '<div class="tt-row"><span class="legend-dot" style="background:' + esc(s.color) + '"></span>' +
        '<span class="tt-name">' + esc(s.name) + '</span><span class="tt-val">' + esc(val) + '</span></div>';
    }
    dots.innerHTML = dotHtml;

    if (!tooltip) return;
    tooltip.innerHTML = '<div class="tt-time">' + esc(fmtTime(snapT, config.range)) + '</div>' + rows;
    tooltip.classList.add('visible');
    const wrapBox = wrap.getBoundingClientRect();
    const px = ev.clientX - wrapBox.left;
    const tw = tooltip.offsetWidth || 160;
    const left = px + 16 + tw > wrapBox.width ? px - 180 : px + 16;
    tooltip.style.left = Math.max(0, Math.min(left, wrapBox.width - tw)) + 'px';
    tooltip.style.top = '16px';
  });

  rect.addEventListener('mouseleave', () => {
    crosshair.setAttribute('visibility', 'hidden');
    dots.innerHTML = '';
    if (tooltip) {
      tooltip.classList.remove('visible');
      // A hidden tooltip left far right would widen the page once the window narrows.
      tooltip.style.left = '0px';
    }
  });
}
