// Formatting, escaping, clipboard and toast helpers shared by every view.
'use strict';

const $ = (id) => document.getElementById(id);

// Every server-provided text that reaches innerHTML goes through here: process names are
// whatever the system reports and can hold markup.
function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const GIB = 1073741824;
const MIB = 1048576;

function fmtBytes(b) {
  const n = Number(b) || 0;
  if (n < GIB) return (n / MIB).toFixed(0) + ' MiB';
  return (n / GIB).toFixed(1) + ' GiB';
}

function fmtPct(v) {
  return (Number(v) || 0).toFixed(1) + '%';
}

function fmtUptime(s) {
  const total = Math.max(0, Math.floor(Number(s) || 0));
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  let out = '';
  if (d) out += d + 'd ';
  if (h) out += h + 'h ';
  return out + m + 'm';
}

// Allow-lists for values that become part of a class name.
function safeSev(v) {
  return ['critical', 'warning', 'info'].includes(v) ? v : 'info';
}
function safePortCat(v) {
  return ['system', 'dev', 'database', 'other'].includes(v) ? v : 'other';
}
function safeSafety(v) {
  return ['safe', 'caution', 'dangerous', 'unknown'].includes(v) ? v : 'unknown';
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function hourMinute(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// Axis labels: as short as the range allows.
function fmtTime(ts, range) {
  const d = new Date(Number(ts) * 1000);
  if (range === 'live' || range === '1d') return hourMinute(d);
  if (range === '3d' || range === '7d') return WEEKDAYS[d.getDay()] + ' ' + hourMinute(d);
  return MONTHS[d.getMonth()] + ' ' + d.getDate();
}

// Tooltips: always precise to the minute, with the date wherever the range spans days.
function fmtWhen(ts, range) {
  const d = new Date(Number(ts) * 1000);
  if (range === 'live' || range === '1d') return hourMinute(d);
  return WEEKDAYS[d.getDay()] + ' ' + MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + hourMinute(d);
}

// The top of a y axis and its step for four equal intervals whose labels are round numbers:
// 0/10/20/30/40, 0/25/50/75/100, 0/0.5/1.0/1.5/2.0. A 2.5 step is used only from 25 up, where
// it still labels whole numbers.
function niceScale(maxValue, percent) {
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
function scaleDecimals(step, percent) {
  if (percent) return step >= 1 ? 0 : 1;
  return step >= 0.1 ? 1 : 2;
}

// The server widens single-precision numbers (0.1 arrives as 0.10000000149011612), so a
// threshold written as 0.1 or 80.1 is compared at the precision the value was measured in.
function above(v, limit) {
  return Math.fround(Number(v) || 0) > Math.fround(limit);
}

// CPU colour of a process anywhere in the live view: the level's name, then COLOR for marks
// and TEXT_COLOR for text.
function cpuLevel(v) {
  if (above(v, 50)) return 'red';
  if (above(v, 20)) return 'orange';
  return 'blue';
}
function cpuColor(v) {
  return COLOR[cpuLevel(v)];
}
function cpuTextColor(v) {
  return TEXT_COLOR[cpuLevel(v)];
}

// A colour at the given percentage over transparency, for tinted backgrounds.
function tint(color, percent) {
  return 'color-mix(in srgb, ' + color + ' ' + percent + '%, transparent)';
}

let toastTimer = null;
function showToast(msg) {
  const toast = $('toast');
  $('toastMsg').textContent = msg;
  toast.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove('show'), 2500);
}

// Resolves true when the text reached the clipboard; never rejects.
async function copyText(text) {
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    return false;
  }
}

// The dashboard never signals a process itself: the user gets the command to run.
async function copyCommand(cmd) {
  const ok = await copyText(cmd);
  showToast((ok ? 'Copied: ' : 'Command: ') + cmd);
  return ok;
}

function killCommand(pids, force) {
  return 'kill ' + (force ? '-9 ' : '') + pids.join(' ');
}

// One shell word whatever the text holds: single quotes, each ' written as '\''.
function shellQuote(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

// Ends processes of exactly this name; the name is data, never a pattern or shell code.
function pkillCommand(name) {
  return 'pkill -x -- ' + shellQuote(name);
}

function copyKill(pids, force) {
  return copyCommand(killCommand(pids, force));
}

async function fetchJSON(url, options) {
  const res = await fetch(url, options);
  if (!res.ok) throw new Error(url + ': HTTP ' + res.status);
  return res.json();
}

function prefersReducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Timer lengths that follow the motion tokens; zero when the user asked for reduced motion.
function motionMs(ms) {
  return prefersReducedMotion() ? 0 : ms;
}

const MOTION = { instant: 100, fast: 200, normal: 350, slow: 500, stagger: 50 };

// ── Rows that open something ─────────────────────────────────
// A list or table body marked data-roving is one Tab stop: its active row is tabbable, the
// arrow keys move between rows, Enter and Space activate. The buttons inside a row follow it.

function rowsOf(container) {
  return [...container.querySelectorAll('[data-row-key]')];
}

function setActiveRow(container, row) {
  for (const r of rowsOf(container)) {
    const on = r === row;
    r.tabIndex = on ? 0 : -1;
    r.querySelectorAll('button').forEach((b) => (b.tabIndex = on ? 0 : -1));
  }
  container.dataset.activeKey = row ? row.dataset.rowKey : '';
}

// Replaces a container's rows only when they changed. A focused row (or a button in it) keeps
// the focus across the redraw when a row with the same key is still there.
function renderRows(container, html) {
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
function rowByKey(containerId, key) {
  const container = $(containerId);
  if (!container || !key) return null;
  return rowsOf(container).find((r) => r.dataset.rowKey === key) || null;
}
