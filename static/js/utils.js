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

function fmtTime(ts, range) {
  const d = new Date(Number(ts) * 1000);
  const hm = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  if (range === 'live' || range === '1d') return hm;
  if (range === '3d' || range === '7d') return WEEKDAYS[d.getDay()] + ' ' + hm;
  return MONTHS[d.getMonth()] + ' ' + d.getDate();
}

function niceMax(v) {
  for (const step of [5, 10, 20, 25, 50, 75]) if (step >= v) return step;
  return 100;
}

function niceMemMax(v) {
  for (const step of [1, 2, 4, 8, 16, 32]) if (step >= v) return step;
  return Math.ceil(v / 8) * 8;
}

// The server widens single-precision numbers (0.1 arrives as 0.10000000149011612), so a
// threshold written as 0.1 or 80.1 is compared at the precision the value was measured in.
function above(v, limit) {
  return Math.fround(Number(v) || 0) > Math.fround(limit);
}

// CPU colour of a process anywhere in the live view.
function cpuColor(v) {
  if (above(v, 50)) return COLOR.red;
  if (above(v, 20)) return COLOR.orange;
  return COLOR.blue;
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
