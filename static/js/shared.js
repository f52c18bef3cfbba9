// The helpers every view and widget imports: escaping, fetching (with the reconnect rule),
// number, byte and time formatting, colours, the clipboard and the toast, and lists of rows.

export const $ = (id) => document.getElementById(id);

// Every server-provided text that reaches innerHTML goes through here: process names are
// whatever the system reports and can hold markup.
export function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export const CHART_COLORS = ['#007AFF', '#34C759', '#FF9500', '#AF52DE', '#FF3B30'];

// Accent colours for marks (bars, rings, lines), the same in both themes, and their readable
// variants for text, which the stylesheet sets per theme.
export const COLOR = {
  blue: 'var(--blue)',
  green: 'var(--green)',
  orange: 'var(--orange)',
  red: 'var(--red)',
  purple: 'var(--purple)',
  teal: 'var(--teal)',
};
export const TEXT_COLOR = {
  blue: 'var(--blue-text)',
  green: 'var(--green-text)',
  orange: 'var(--orange-text)',
  red: 'var(--red-text)',
  purple: 'var(--purple-text)',
};

const GIB = 1073741824;
export const MIB = 1048576;

// Rates and amounts as every surface writes them: powers of 1024 with binary labels, three
// figures at most ("512 B/s", "1.5 KiB/s", "120 KiB/s", "12.0 MiB/s"), as the terminal does.
function fmtScaled(v, suffix) {
  let x = Math.max(0, Number(v) || 0);
  if (x < 999.5) return x.toFixed(0) + ' B' + suffix;
  const prefixes = ['Ki', 'Mi', 'Gi', 'Ti'];
  let u = 0;
  x /= 1024;
  while (x >= 999.5 && u < prefixes.length - 1) {
    x /= 1024;
    u++;
  }
  return (x < 99.95 ? x.toFixed(1) : x.toFixed(0)) + ' ' + prefixes[u] + 'B' + suffix;
}

export const fmtRate = (v) => fmtScaled(v, '/s');
export const fmtAmount = (v) => fmtScaled(v, '');

export function fmtBytes(b) {
  const n = Number(b) || 0;
  if (n < GIB) return (n / MIB).toFixed(0) + ' MiB';
  return (n / GIB).toFixed(1) + ' GiB';
}

export function fmtPct(v) {
  return (Number(v) || 0).toFixed(1) + '%';
}

export function fmtUptime(s) {
  const total = Math.max(0, Math.floor(Number(s) || 0));
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  let out = '';
  if (d) out += d + 'd ';
  if (h) out += h + 'h ';
  return out + m + 'm';
}

// Writes only a changed text: the live view sets the same figures every 3 seconds, and each
// write would otherwise be a DOM change the page lays out again.
export function setText(el, text) {
  const t = String(text);
  if (el.textContent !== t) el.textContent = t;
}

// A live bar (class "live", or a top-process bar) shows its share as --fill. A "live" bar glides
// only for a change worth seeing; the small moves of every poll jump, as each glide is half a
// second of frames and the page is meant to sit idle cheaply (top-process bars never glide). The
// share is kept to 0.01 % so that an unchanged bar reads back equal and is left alone.
const GLIDE_MIN = 5;
export function setBar(id, pct, color) {
  setFill($(id), pct, color);
}
export function setFill(bar, pct, color) {
  const share = Math.round(Math.max(0, Math.min(Number(pct) || 0, 100)) * 100) / 100;
  const before = parseFloat(bar.style.getPropertyValue('--fill'));
  if (before === share && bar._kvColor === color) return;
  bar.style.transition = Math.abs((before || 0) - share) >= GLIDE_MIN ? '' : 'none';
  bar.style.setProperty('--fill', share + '%');
  bar.style.background = color;
  bar._kvColor = color; // the style reads colours back in another notation
}

export function setClass(el, name) {
  if (el.className !== name) el.className = name;
}

// The same for markup built from escaped text.
export function setHtml(el, html) {
  if (el._kvHtml === html) return false;
  el.innerHTML = html;
  el._kvHtml = html;
  return true;
}

// Allow-lists for values that become part of a class name.
export function safeSev(v) {
  return ['critical', 'warning', 'info'].includes(v) ? v : 'info';
}
export function safePortCat(v) {
  return ['system', 'dev', 'database', 'other'].includes(v) ? v : 'other';
}
export function safeSafety(v) {
  return ['safe', 'caution', 'dangerous', 'unknown'].includes(v) ? v : 'unknown';
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function hourMinute(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// Axis labels: as short as the range allows.
export function fmtTime(ts, range) {
  const d = new Date(Number(ts) * 1000);
  if (range === 'live' || range === '1d') return hourMinute(d);
  if (range === '3d' || range === '7d') return WEEKDAYS[d.getDay()] + ' ' + hourMinute(d);
  return MONTHS[d.getMonth()] + ' ' + d.getDate();
}

// Tooltips: always precise to the minute, with the date wherever the range spans days.
export function fmtWhen(ts, range) {
  const d = new Date(Number(ts) * 1000);
  if (range === 'live' || range === '1d') return hourMinute(d);
  return WEEKDAYS[d.getDay()] + ' ' + MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + hourMinute(d);
}

// The top of a y axis and its step for four equal intervals whose labels are round numbers:
// 0/10/20/30/40, 0/25/50/75/100, 0/0.5/1.0/1.5/2.0. A 2.5 step is used only from 25 up, where
// it still labels whole numbers.
export function niceScale(maxValue, percent) {
  const v = Number(maxValue) || 0;
  const top = percent ? Math.max(v, 4) : v > 0 ? v : 1;
  const raw = top / 4;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (m === 2.5 && mag < 10) continue;
    const step = m * mag;
    if (step * 4 >= top * (1 - 1e-9)) return { max: step * 4, step };
  }
  return { max: 40 * mag, step: 10 * mag };
}

// Decimals that show every label of a scale exactly.
export function scaleDecimals(step, percent) {
  if (percent) return step >= 1 ? 0 : 1;
  return step >= 0.1 ? 1 : 2;
}

// The server widens single-precision numbers (0.1 arrives as 0.10000000149011612), so a
// threshold written as 0.1 or 80.1 is compared at the precision the value was measured in.
export function above(v, limit) {
  return Math.fround(Number(v) || 0) > Math.fround(limit);
}

// CPU colour of a process anywhere in the live view: the level's name, then COLOR for marks
// and TEXT_COLOR for text.
function cpuLevel(v) {
  if (above(v, 50)) return 'red';
  if (above(v, 20)) return 'orange';
  return 'blue';
}
export function cpuColor(v) {
  return COLOR[cpuLevel(v)];
}
export function cpuTextColor(v) {
  return TEXT_COLOR[cpuLevel(v)];
}

// A colour at the given percentage over transparency, for tinted backgrounds.
export function tint(color, percent) {
  return 'color-mix(in srgb, ' + color + ' ' + percent + '%, transparent)';
}

let toastTimer = null;
export function showToast(msg) {
  const toast = $('toast');
  $('toastMsg').textContent = msg;
  toast.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove('show'), 2500);
}

// Resolves true when the text reached the clipboard; never rejects.
export async function copyText(text) {
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    return false;
  }
}

// The dashboard never signals a process itself: the user gets the command to run.
export async function copyCommand(cmd) {
  const ok = await copyText(cmd);
  showToast((ok ? 'Copied: ' : 'Command: ') + cmd);
  return ok;
}

// Pids a copied command or a button may name. Never 0 (`kill 0` is the user's whole process
// group; macOS lists the kernel as pid 0), 1, a number beyond the system's pids (`kill
// 4294967295` is every process), this server, or a kernel thread. guard: { self, limit, kernel }
// (kernel: a Set of kernel-thread pids); a limit the server does not tell is Linux's ceiling.
export function signalablePids(pids, guard) {
  const g = guard || {};
  const limit = Number.isInteger(g.limit) && g.limit >= 2 ? g.limit : 4194304;
  const out = [];
  for (const p of Array.isArray(pids) ? pids : []) {
    const n = typeof p === 'string' && /^[0-9]+$/.test(p.trim()) ? Number(p.trim()) : p;
    if (!Number.isInteger(n) || n < 2 || n > limit || n === g.self) continue;
    if (g.kernel && g.kernel.has(n)) continue;
    if (!out.includes(n)) out.push(n);
  }
  return out;
}

// The command for the pids that may be named; '' when none may.
export function killCommand(pids, force, guard) {
  const ok = signalablePids(pids, guard);
  return ok.length ? 'kill ' + (force ? '-9 ' : '') + ok.join(' ') : '';
}

// A POST whose reply body is read whatever the status (errors come as {"error": …}); a body
// that is not JSON reads as null. Only a network failure rejects.
export async function postForJSON(url) {
  const res = await fetch(url, { method: 'POST' });
  return res.json().catch(() => null);
}

export async function fetchJSON(url, options) {
  const res = await fetch(url, options);
  if (!res.ok) throw new Error(url + ': HTTP ' + res.status);
  return res.json();
}

// The widgets' request: a GET, or a POST of `body` as JSON (`true` posts nothing); a refusal
// rejects with the server's own {"error": …} text.
export async function request(url, body) {
  let init = {};
  if (body === true) init = { method: 'POST' };
  else if (body !== undefined) init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const res = await fetch(url, init);
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error((data && (data.error || data.message)) || 'HTTP ' + res.status);
  return data;
}

// A widget's action: the widget is busy (and drawn so) while it runs, and keeps the error, if
// any, for its next drawing.
export async function whileBusy(widget, fn) {
  widget.busy = true;
  widget.render();
  try {
    await fn();
    widget.error = '';
  } catch (e) {
    widget.error = e.message;
  }
  widget.busy = false;
}

// ── The reconnect rule ───────────────────────────────────────
// One missed answer is a hiccup; from the second in a row the server counts as gone, and the
// next answer brings it back without the user doing anything.
const RECONNECT_AFTER = 2;
let failedPolls = 0;
const connectionWatchers = [];

export function watchConnection(fn) {
  connectionWatchers.push(fn);
}

function noteAnswer(ok) {
  failedPolls = ok ? 0 : failedPolls + 1;
  const offline = failedPolls >= RECONNECT_AFTER;
  for (const fn of connectionWatchers) fn(ok, offline);
}

// The poll's fetch: a reply within `ms` counts as an answer, anything else as a miss.
export async function pollJSON(url, ms) {
  const signal = typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? AbortSignal.timeout(ms) : undefined;
  try {
    const data = await fetchJSON(url, signal ? { signal } : undefined);
    noteAnswer(true);
    return data;
  } catch (e) {
    noteAnswer(false);
    throw e;
  }
}

export function prefersReducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Timer lengths that follow the motion tokens; zero when the user asked for reduced motion.
export function motionMs(ms) {
  return prefersReducedMotion() ? 0 : ms;
}

export const MOTION = { instant: 100, fast: 200, normal: 350, slow: 500, stagger: 50 };

// ── Rows that open something ─────────────────────────────────
// A list or table body marked data-roving is one Tab stop: its active row is tabbable, the
// arrow keys move between rows, Enter and Space activate. The buttons inside a row follow it.

export function rowsOf(container) {
  return [...container.querySelectorAll('[data-row-key]')];
}

export function setActiveRow(container, row) {
  // Only what changes is written: a live list sets its active row again on every poll.
  for (const r of rowsOf(container)) {
    const tab = r === row ? '0' : '-1';
    if (r.getAttribute('tabindex') !== tab) r.setAttribute('tabindex', tab);
    r.querySelectorAll('button').forEach((b) => {
      if (b.getAttribute('tabindex') !== tab) b.setAttribute('tabindex', tab);
    });
  }
  const key = row ? row.dataset.rowKey : '';
  if (container.dataset.activeKey !== key) container.dataset.activeKey = key;
}

// Replaces a container's rows only when they changed. A focused row (or a button in it) keeps
// the focus across the redraw when a row with the same key is still there.
export function renderRows(container, html) {
  if (container._kvHtml === html) return false;
  const focused = document.activeElement;
  let focusKey = null;
  let focusButton = -1;
  if (focused && focused !== container && container.contains(focused)) {
    const row = focused.closest('[data-row-key]');
    if (row) {
      focusKey = row.dataset.rowKey;
      focusButton = [...row.querySelectorAll('button')].indexOf(focused);
    }
  }
  container.innerHTML = html;
  container._kvHtml = html;
  if (!container.hasAttribute('data-roving')) return true;
  const rows = rowsOf(container);
  const find = (key) => (key ? rows.find((r) => r.dataset.rowKey === key) : undefined);
  const active = find(focusKey) || find(container.dataset.activeKey) || rows[0] || null;
  setActiveRow(container, active);
  if (focusKey !== null && active) {
    const target = (focusButton >= 0 && active.querySelectorAll('button')[focusButton]) || active;
    target.focus({ preventScroll: true });
  }
  return true;
}

// Finds the element a key names again, even after a redraw replaced it.
export function rowByKey(containerId, key) {
  const container = $(containerId);
  if (!container || !key) return null;
  return rowsOf(container).find((r) => r.dataset.rowKey === key) || null;
}
