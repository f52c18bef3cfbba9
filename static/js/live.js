// Live view: metric cards, the live charts, top processes, the process table, ports and the
// speed-up advice, with the one-line process descriptions they show.
import { $, COLOR, TEXT_COLOR, above, copyText, cpuColor, cpuTextColor, esc, fetchJSON, fmtBytes, fmtPct, fmtUptime, killCommand, renderRows, signalablePids, safePortCat, safeSev, setActiveRow, setBar, setClass, setFill, setHtml, setText, showToast, tint } from './shared.js';
import { familyUrl, machineWords, pidGuard, snapIsReduced, snapProcesses, state } from './state.js';
import { updateChart } from './charts.js';
import { busiestGpu, fmtRate, rateSum, renderMachine } from './machine.js';
import { renderContainerCard, renderContainersTab } from './containers.js';
import { refreshScoreHistory, scoreNow } from './score.js';
import { treeRows } from './proctree.js';

// Live chart samples {cpu, mem, ts}, oldest first, over the last LIVE_WINDOW_S seconds: the
// server's ring (120 samples at the watched 3 s).
let samples = [];
const LIVE_WINDOW_S = 360;
let chartsDrawnFor = null; // the newest sample the live charts show

// Process table
let grouped = true;
const expandedGroups = new Set();
let treeView = false;
const foldedPids = new Set(); // tree branches folded, by the parent's pid
let searchQuery = '';
let sortField = 'cpu';
let sortDir = 'desc';
let currentPage = 0;
const PAGE_SIZE = 50;

let currentPatterns = null; // last learned-patterns reply
let lastRecVersion = 0;
let patternsRequested = false;

// One-line descriptions, persisted under "kv-proc-desc" so a reload does not ask again.
const processDescriptions = Object.create(null);
let descriptionQueue = [];
let descQueueTimer = null;
// When each name was last asked for; a name the server could not describe waits a minute.
const descLookedUpAt = new Map();
const DESC_RETRY_MS = 60000;
const DESC_STORAGE_KEY = 'kv-proc-desc';
const DESC_DEBOUNCE_MS = 2000;

// The Overview shows the busiest few: its polls ask for no more (the full table of a busy machine
// is a thousand rows and half a megabyte, every 3 seconds).
const TOP_ROWS = 8;

// The snapshot the view on screen needs: the busiest rows for the Overview (those matching a
// search, when there is one), one page of the table for the Processes tab, the one process and
// its children while the process dialog follows it, every process elsewhere. The tree needs every
// ancestor of what it shows, and so the full snapshot too.
export function snapshotUrl() {
  if (state.mode === 'live') {
    const follows = modalFollows();
    if (follows !== null) return familyUrl(follows);
    if (state.tab === 'overview') return topUrl();
    if (state.tab === 'processes' && !treeView) return pageUrl();
  }
  return '/api/snapshot';
}

function modalFollows() {
  return state.modalFollowsPid ? state.modalFollowsPid() : null;
}

// A reduced snapshot that is not the one a view asked for: the view keeps what it shows and asks
// for its own, unless the dialog holds the polls for its process (the view waits till it closes).
function askForOwn() {
  if (modalFollows() === null && state.pollNow) state.pollNow(snapshotUrl());
}

function topUrl() {
  if (!searchQuery) return '/api/snapshot?top=' + TOP_ROWS;
  return '/api/snapshot?' + new URLSearchParams({ sort: 'cpu', order: 'desc', offset: '0', limit: String(TOP_ROWS), q: searchQuery.slice(0, MAX_SEARCH) });
}

// The server takes a search of up to 256 characters; a longer one (pasted text) is cut rather
// than refused, which would read as a server that stopped answering.
const MAX_SEARCH = 256;

// The server sorts, searches, filters and groups as the table would, and sends one page.
function pageUrl() {
  const q = new URLSearchParams({ sort: sortField, order: sortDir, offset: String(currentPage * PAGE_SIZE), limit: String(PAGE_SIZE) });
  if (searchQuery) q.set('q', searchQuery.slice(0, MAX_SEARCH));
  if ($('hideIdle').checked) q.set('hide_idle', '1');
  if (grouped) {
    q.set('group', '1');
    const open = [...expandedGroups].filter((k) => /^pid:\d+$/.test(k)).map((k) => k.slice(4));
    if (open.length) q.set('open', open.join(','));
  }
  return '/api/snapshot?' + q;
}

const IDLE_MEM_BYTES = 52428800; // 50 MiB
const HOT_CPU = 5;
const INFO_ICON =
  '<svg class="info-icon" viewBox="0 0 24 24" width="12" height="12" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><circle cx="12" cy="12" r="9"/><path d="M12 11v5"/><path d="M12 7.5h.01"/></svg>';
const CHEVRON =
  '<svg viewBox="0 0 24 24" width="12" height="12" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="m9 6 6 6-6 6"/></svg>';

function procCpu(p) {
  return Number(p.cpu_percent) || 0;
}
function procMem(p) {
  return Number(p.memory_rss) || 0;
}
// Disk (read + write) and network (receive + send) in bytes/s; null where the system does not say.
function procDisk(p) {
  return rateSum(p.disk_read_rate, p.disk_write_rate);
}
function procNet(p) {
  return rateSum(p.net_receive_rate, p.net_send_rate);
}
// Percent of the busiest GPU engine; null where the system does not say.
function procGpu(p) {
  return typeof p.gpu_percent === 'number' && isFinite(p.gpu_percent) ? p.gpu_percent : null;
}
function gpuCell(v) {
  return '<td class="mono num opt-col col-gpu">' + (v === null ? '<span class="muted">—</span>' : esc(fmtPct(v))) + '</td>';
}
// An unknown rate sorts below every known one, whichever way the column is sorted.
function compareRates(a, b, dir) {
  if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
  return dir * (a - b);
}
function rateCell(v) {
  return '<td class="mono num opt-col">' + (v === null ? '<span class="muted">—</span>' : esc(fmtRate(v))) + '</td>';
}
// A search finds a process by its command line too: which of many "node" is the dev server.
function matchesSearch(p) {
  return (
    !searchQuery ||
    String(p.name).toLowerCase().includes(searchQuery) ||
    (typeof p.command === 'string' && p.command.toLowerCase().includes(searchQuery))
  );
}
function isIdle(p) {
  return !above(p.cpu_percent, 0.1) && procMem(p) <= IDLE_MEM_BYTES;
}

// Each poll draws only the live tab on screen; a tab is drawn when it is shown.
export function renderVisibleLive() {
  if (state.mode !== 'live') return;
  switch (state.tab) {
    case 'overview':
      renderMetrics(state.snap);
      renderMachine(state.snap);
      renderContainerCard(state.snap);
      drawLiveCharts();
      renderTopProcesses();
      refreshScoreHistory();
      break;
    case 'processes':
      renderProcesses();
      break;
    case 'ports':
      renderPorts(state.ports);
      renderProjects(state.projects);
      break;
    case 'recs':
      renderRecs(state.recs);
      break;
    case 'containers':
      renderContainersTab(state.snap);
      break;
  }
}

// ── Live charts ───────────────────────────────────────────────

export function setLiveHistory(points) {
  samples = points.map((p) => ({ cpu: p.cpu, mem: p.mem, gpu: typeof p.gpu === 'number' ? p.gpu : null, ts: p.ts }));
  if (state.mode === 'live' && state.tab === 'overview') drawLiveCharts();
}

export function addLiveSample(snap) {
  const ts = Number(snap.timestamp);
  // A poll that gets the sample it already has (the server samples on its own cadence) adds nothing.
  if (!isFinite(ts) || (samples.length && ts <= samples[samples.length - 1].ts)) return;
  samples.push({ cpu: snap.cpu_percent, mem: snap.memory_percent, gpu: busiestGpu(snap), ts });
  while (samples.length && samples[0].ts <= ts - LIVE_WINDOW_S) samples.shift();
}

// Redrawn only when a sample arrived since the last drawing, and only while visible.
function drawLiveCharts(force) {
  const last = samples.length ? samples[samples.length - 1] : null;
  const key = last ? last.ts + ':' + samples.length : '';
  if (!force && key === chartsDrawnFor) return;
  chartsDrawnFor = key;
  updateChart('cpuLine', 'cpuArea', samples.map((h) => ({ ts: h.ts, value: h.cpu })), 100, LIVE_WINDOW_S);
  updateChart('memLine', 'memArea', samples.map((h) => ({ ts: h.ts, value: h.mem })), 100, LIVE_WINDOW_S);
  // The GPU chart: the samples that had a reading, none at all without a GPU.
  const gpu = samples.filter((h) => typeof h.gpu === 'number');
  if (gpu.length || !$('card-gpu').classList.contains('hidden'))
    updateChart('gpuLine', 'gpuArea', gpu.map((h) => ({ ts: h.ts, value: h.gpu })), 100, LIVE_WINDOW_S);
}

// ── Descriptions ──────────────────────────────────────────────

// The description of a name when known; an unknown name is queued for a batch lookup.
function descriptionOf(name) {
  const d = processDescriptions[name];
  if (d) return d;
  queueDescriptionLookup(name);
  return '';
}

// Names arrive in bursts (one render queues every new name), so lookups wait for a quiet
// moment and go out as one batch.
function queueDescriptionLookup(name) {
  if (!name || processDescriptions[name] || descriptionQueue.includes(name)) return;
  const asked = descLookedUpAt.get(name);
  if (asked !== undefined && Date.now() - asked < DESC_RETRY_MS) return;
  descriptionQueue.push(name);
  clearTimeout(descQueueTimer);
  descQueueTimer = setTimeout(flushDescriptionQueue, DESC_DEBOUNCE_MS);
}

function storeDescriptions() {
  try {
    localStorage.setItem(DESC_STORAGE_KEY, JSON.stringify(processDescriptions));
  } catch (e) {
    /* descriptions then last for this page only */
  }
}

async function flushDescriptionQueue() {
  descQueueTimer = null;
  const names = descriptionQueue.filter((n) => !processDescriptions[n]);
  descriptionQueue = [];
  if (!names.length) return;
  const now = Date.now();
  names.forEach((n) => descLookedUpAt.set(n, now));
  try {
    const reply = await fetchJSON('/api/explain-batch', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ names }),
    });
    const found = reply && reply.descriptions && typeof reply.descriptions === 'object' ? reply.descriptions : {};
    let added = 0;
    for (const [name, text] of Object.entries(found)) {
      if (typeof text === 'string' && text) {
        processDescriptions[name] = text;
        added++;
      }
    }
    storeDescriptions();
    if (added) {
      renderTopProcesses();
      renderProcesses();
    }
  } catch (e) {
    console.error('Description lookup failed', e);
  }
}

export function loadStoredDescriptions() {
  try {
    const stored = JSON.parse(localStorage.getItem(DESC_STORAGE_KEY) || '{}');
    if (stored && typeof stored === 'object') {
      for (const [name, text] of Object.entries(stored)) if (typeof text === 'string' && text) processDescriptions[name] = text;
    }
  } catch (e) {
    /* a damaged entry is simply ignored */
  }
}


// ── Metric cards ──────────────────────────────────────────────

const PRESSURE = {
  critical: { cls: 'critical', label: 'Critical' },
  warn: { cls: 'warn', label: 'Warning' },
  normal: { cls: 'normal', label: 'Normal' },
  unknown: { cls: 'normal', label: 'Unknown' },  // no pressure reading on this system
};

function renderMetrics(snap) {
  const s = snap && typeof snap === 'object' ? snap : {};
  const num = (v) => typeof v === 'number' && isFinite(v);

  const cpu = s.cpu_percent;
  setText($('cpuValue'), num(cpu) ? fmtPct(cpu) : '—');
  setBar('cpuBar', num(cpu) ? cpu : 0, above(cpu, 80) ? COLOR.red : above(cpu, 50) ? COLOR.orange : COLOR.blue);
  setText($('cpuCores'), num(s.cpu_count) ? s.cpu_count + ' cores' : '—');
  setText($('chartCpuValue'), num(cpu) ? fmtPct(cpu) : '—');

  const mem = s.memory_percent;
  setText($('memValue'), num(mem) ? fmtPct(mem) : '—');
  setBar('memBar', num(mem) ? mem : 0, above(mem, 85) ? COLOR.red : above(mem, 70) ? COLOR.orange : COLOR.green);
  setText($('chartMemValue'), num(mem) ? fmtPct(mem) : '—');
  if (num(s.memory_used) && num(s.memory_total)) {
    let sub = fmtBytes(s.memory_used) + ' / ' + fmtBytes(s.memory_total);
    if (Number(s.swap_total) > 0) sub += ' · Swap: ' + fmtBytes(s.swap_used) + '/' + fmtBytes(s.swap_total);
    setText($('memSub'), sub);
  } else {
    setText($('memSub'), '—');
  }
  const pressureEl = $('memPressure');
  if (num(mem)) {
    const p = PRESSURE[s.memory_pressure] || PRESSURE.normal;
    setClass(pressureEl, 'pressure-badge ' + p.cls);
    setHtml(pressureEl, '<span class="pressure-dot"></span>' + esc(p.label));
  } else {
    setClass(pressureEl, 'pressure-badge');
    setHtml(pressureEl, '');
  }

  const procs = Array.isArray(s.processes) ? s.processes : null;
  const reduced = snapIsReduced();
  setText($('procCount'), procs ? String(reduced ? s.process_count : procs.length) : '—');
  if (procs) {
    const apps = reduced ? Number(s.app_count) || 0 : new Set(procs.filter((p) => Number(p.children_count) > 0).map((p) => p.name)).size;
    setText($('procApps'), apps + (apps === 1 ? ' app' : ' apps'));
  } else {
    setText($('procApps'), '—');
  }

  const batt = s.battery_percent;
  const card = $('card-battery');
  if (batt === null || batt === undefined || !num(batt)) {
    card.classList.add('hidden');
  } else {
    card.classList.remove('hidden');
    const ring = $('battRing');
    const offset = (125.66 * (1 - Math.max(0, Math.min(batt, 100)) / 100)).toFixed(2);
    if (ring.getAttribute('stroke-dashoffset') !== offset) ring.setAttribute('stroke-dashoffset', offset);
    ring.style.stroke = batt < 20 ? COLOR.red : batt < 50 ? COLOR.orange : COLOR.green;
    setText($('battPct'), Math.round(batt) + '%');
    setText($('battStatus'), s.battery_charging === true ? 'Charging' : 'On Battery');
  }

  setText($('uptimeValue'), num(s.uptime) ? fmtUptime(s.uptime) : '—');
}

// ── Top processes ─────────────────────────────────────────────

function renderTopProcesses() {
  const reduced = snapIsReduced();
  if (reduced && state.snapUrl !== topUrl()) {
    askForOwn();
    return;
  }
  const list = snapProcesses()
    .filter(matchesSearch)
    .slice()
    .sort((a, b) => procCpu(b) - procCpu(a));
  const active = list.filter((p) => above(p.cpu_percent, 0.1));
  const shown = (active.length ? active : list).slice(0, TOP_ROWS);
  // A reduced snapshot counts what it leaves out: every process, or with a search its matches.
  const page = reduced ? state.snap.page : null;
  const counts = page ? { active: page.active, total: page.processes } : reduced ? { active: state.snap.active_process_count, total: state.snap.process_count } : null;
  setText($('topCount'), (counts ? counts.active : active.length) + ' active / ' + (counts ? counts.total : list.length) + ' total');

  const el = $('topProcesses');
  if (!shown.length) {
    renderRows(el, '<div class="empty-row">All processes idle</div>');
    return;
  }
  const ref = Math.max(...shown.map(procCpu), 1);
  const rows = shown.map((p) => {
    const cpu = procCpu(p);
    return {
      p,
      desc: descriptionOf(p.name),
      width: Math.round(Math.max(2, (cpu / ref) * 100) * 100) / 100,
      bar: cpuColor(cpu),
      color: cpuTextColor(cpu),
      cpu: fmtPct(cpu),
      mem: fmtBytes(p.memory_rss),
    };
  });
  // Rows are kept and their fields written in place: the processes on top change order, come
  // and go with nearly every poll, and building the rows again each time costs more than the
  // figures. While the focus is in the list it is redrawn by row key, so the focus stays with
  // its process.
  const focus = document.activeElement;
  if (!(focus && focus !== el && el.contains(focus)) && el.firstElementChild && el.firstElementChild.classList.contains('top-row')) {
    while (el.children.length > rows.length) el.lastElementChild.remove();
    rows.forEach((r, i) => {
      if (i < el.children.length) writeTopRow(el.children[i], r);
      else el.insertAdjacentHTML('beforeend', topRowHtml(r));
    });
    el._kvHtml = null; // the markup no longer stands for what is shown
    const key = el.dataset.activeKey;
    setActiveRow(el, [...el.children].find((row) => row.dataset.rowKey === key) || el.firstElementChild);
    return;
  }
  renderRows(el, rows.map(topRowHtml).join(''));
}

function topRowHtml(r) {
  return (
    '<div class="top-row" role="button" data-row-key="p:' + esc(r.p.pid) + '" data-proc-name="' + esc(r.p.name) + '" data-pid="' + esc(r.p.pid) + '"' +
    (r.desc ? ' title="' + esc(r.desc) + '"' : '') + '>' +
    '<div class="top-name"><span class="name-text">' + esc(r.p.name) + '</span>' + INFO_ICON + '</div>' +
    '<div class="top-bar"><div class="top-bar-fill" style="--fill:' + r.width + '%;background:' + r.bar + '"></div></div>' +
    '<div class="top-cpu mono" style="color:' + r.color + '">' + r.cpu + '</div>' +
    '<div class="top-mem mono">' + r.mem + '</div>' +
    '</div>'
  );
}

function writeTopRow(row, r) {
  const pid = String(r.p.pid);
  if (row.dataset.pid !== pid) {
    row.dataset.rowKey = 'p:' + pid;
    row.dataset.pid = pid;
  }
  const name = String(r.p.name);
  if (row.dataset.procName !== name) row.dataset.procName = name;
  if (r.desc) {
    if (row.getAttribute('title') !== r.desc) row.setAttribute('title', r.desc);
  } else if (row.hasAttribute('title')) {
    row.removeAttribute('title');
  }
  setText(row.querySelector('.name-text'), name);
  setFill(row.querySelector('.top-bar-fill'), r.width, r.bar);
  const cpuEl = row.querySelector('.top-cpu');
  setText(cpuEl, r.cpu);
  if (cpuEl.style.color !== r.color) cpuEl.style.color = r.color;
  setText(row.querySelector('.top-mem'), r.mem);
}

// ── Process table ─────────────────────────────────────────────

function compareProcs(a, b) {
  let r;
  switch (sortField) {
    case 'name':
      r = String(a.name).localeCompare(String(b.name));
      break;
    case 'pid':
      r = (Number(a.pid) || 0) - (Number(b.pid) || 0);
      break;
    case 'mem':
      r = procMem(a) - procMem(b);
      break;
    case 'disk':
      return compareRates(procDisk(a), procDisk(b), sortDir === 'asc' ? 1 : -1);
    case 'net':
      return compareRates(procNet(a), procNet(b), sortDir === 'asc' ? 1 : -1);
    case 'gpu':
      return compareRates(procGpu(a), procGpu(b), sortDir === 'asc' ? 1 : -1);
    default:
      r = procCpu(a) - procCpu(b);
  }
  return sortDir === 'asc' ? r : -r;
}

function filterKeeps() {
  const hideIdle = $('hideIdle').checked;
  return (p) => matchesSearch(p) && (!hideIdle || !isIdle(p));
}

function getFilteredSorted() {
  return snapProcesses().filter(filterKeeps()).sort(compareProcs);
}

// A search whose matches "Hide idle" keeps out says so, with a way to show them.
function idleMatchesHidden() {
  if (!searchQuery || !$('hideIdle').checked) return 0;
  return snapProcesses().filter((p) => matchesSearch(p) && isIdle(p)).length;
}

function renderIdleNote(hidden) {
  const note = $('idleNote');
  note.classList.toggle('hidden', hidden === 0);
  const html = hidden
    ? '<span>' + hidden + (hidden === 1 ? ' matching process is' : ' matching processes are') + ' hidden as idle.</span>' +
      '<button class="btn btn-secondary btn-sm" data-action="show-idle">Show idle processes</button>'
    : '';
  if (note._kvHtml !== html) {
    note.innerHTML = html;
    note._kvHtml = html;
  }
}

export function setSearch(text) {
  searchQuery = String(text).toLowerCase();
  currentPage = 0;
  renderProcesses();
  renderTopProcesses();
}

export function onHideIdleChange() {
  currentPage = 0;
  renderProcesses();
}

export function showIdleProcesses() {
  $('hideIdle').checked = false;
  currentPage = 0;
  renderProcesses();
  $('hideIdle').focus();
}

// Helpers, renderers and the like belong to their app: "Code Helper (Renderer)" is part of "Code".
const GROUP_SUFFIX = /[\s.]*(?:helper|renderer|worker|gpu process|utility|networking|web content|plugin|extension|privileged|unprivileged)(?:\s*\([^)]*\))?$/i;
const NUMBER_SUFFIX = /\s\(\d+\)$/;
const TYPE_SUFFIX = /\s*--?type[=\s-]?(?:gpu|renderer|utility|zygote)$/i;

function normalizeName(name) {
  const raw = String(name);
  const out = raw.replace(GROUP_SUFFIX, '').replace(NUMBER_SUFFIX, '').replace(TYPE_SUFFIX, '').trim();
  return out || raw;
}

function buildGroups(list) {
  const all = snapProcesses();
  const tree = all.length > 0 && all[0].ppid !== null && all[0].ppid !== undefined;
  const groups = new Map();
  let rootOf = null;
  if (tree) {
    const byPid = new Map(all.map((p) => [p.pid, p]));
    const memo = new Map();
    rootOf = (p) => {
      if (memo.has(p.pid)) return memo.get(p.pid);
      let cur = p;
      const seen = new Set([cur.pid]);
      // Parents are climbed while they are in the list; pid 1 and a cycle both end the walk.
      while (cur.ppid > 1 && byPid.has(cur.ppid) && !seen.has(cur.ppid)) {
        cur = byPid.get(cur.ppid);
        seen.add(cur.pid);
      }
      memo.set(p.pid, cur);
      return cur;
    };
  }
  for (const p of list) {
    let key;
    let name;
    if (tree) {
      const root = rootOf(p);
      key = 'pid:' + root.pid;
      name = root.name;
    } else {
      name = normalizeName(p.name);
      key = 'name:' + name;
    }
    let g = groups.get(key);
    if (!g) {
      g = { key, name, members: [], cpu: 0, mem: 0, disk: null, net: null, gpu: null };
      groups.set(key, g);
    }
    g.members.push(p);
    g.cpu += procCpu(p);
    g.mem += procMem(p);
    g.disk = rateSum(g.disk, procDisk(p));
    g.net = rateSum(g.net, procNet(p));
    g.gpu = rateSum(g.gpu, procGpu(p));
  }
  const out = [...groups.values()];
  const dir = sortDir === 'asc' ? 1 : -1;
  out.sort((a, b) => {
    switch (sortField) {
      case 'name':
        return dir * String(a.name).localeCompare(String(b.name));
      case 'mem':
        return dir * (a.mem - b.mem);
      case 'disk':
        return compareRates(a.disk, b.disk, dir);
      case 'net':
        return compareRates(a.net, b.net, dir);
      case 'gpu':
        return compareRates(a.gpu, b.gpu, dir);
      case 'pid':
        return b.cpu - a.cpu;
      default:
        return dir * (a.cpu - b.cpu);
    }
  });
  return out;
}

function memCell(bytes) {
  const total = state.snap && Number(state.snap.memory_total);
  const pct = total ? Math.min((Number(bytes) / total) * 100, 100) : 0;
  return (
    '<div class="mem-cell"><span class="mono">' + fmtBytes(bytes) + '</span>' +
    '<span class="mini-bar"><span style="width:' + pct.toFixed(1) + '%"></span></span></div>'
  );
}

export function isRunning(status) {
  return status === 'Run' || status === 'Running';
}

// The fold button of a tree row with children, or a spacer of its width so names line up.
function treeToggle(p, node) {
  if (!node.children) return '<span class="tree-spacer" aria-hidden="true"></span>';
  const open = !foldedPids.has(p.pid);
  return (
    '<button type="button" class="tree-toggle mono" data-tree-toggle="' + esc(p.pid) + '" aria-expanded="' + open + '" aria-label="' +
    (open ? 'Fold ' : 'Unfold ') + esc(p.name) + ' (PID ' + esc(p.pid) + ', ' + node.children + (node.children === 1 ? ' child' : ' children') + ')">' +
    (open ? '-' : '+') + '</button>'
  );
}

// `node` is the row's place in the tree ({depth, children, match}) when the table is a tree.
function renderProcessRow(p, member, node) {
  const cpu = procCpu(p);
  const desc = descriptionOf(p.name);
  const children = Number(p.children_count) || 0;
  const hot = cpu >= HOT_CPU;
  const names =
    '<div class="name-cell"><span class="name-text" title="' + esc(p.name) + '">' + esc(p.name) + '</span>' +
    (typeof p.command === 'string' && p.command ? '<span class="proc-cmd mono" title="' + esc(p.command) + '">' + esc(p.command) + '</span>' : '') +
    (desc ? '<span class="proc-desc">' + esc(desc) + '</span>' : '') + '</div>';
  const cls = (hot ? ' hot' : '') + (member ? ' member-row' : '') + (node ? ' tree-row' + (node.match ? '' : ' tree-context') : '');
  return (
    '<tr class="proc-row' + cls + '" data-row-key="p:' + esc(p.pid) + '" data-proc-name="' + esc(p.name) +
    '" data-pid="' + esc(p.pid) + '"' + (node ? ' data-depth="' + node.depth + '"' : '') + (hot ? ' style="--hot:' + cpuColor(cpu) + '"' : '') + '>' +
    '<td class="col-name">' +
    (node ? '<div class="tree-cell" style="--depth:' + Math.min(node.depth, 12) + '">' + treeToggle(p, node) + names + '</div>' : names) + '</td>' +
    '<td class="mono muted num opt-col col-pid">' + esc(p.pid) + '</td>' +
    '<td class="mono num" style="color:' + cpuTextColor(cpu) + '">' + fmtPct(cpu) + '</td>' +
    '<td class="num">' + memCell(p.memory_rss) + '</td>' +
    rateCell(procDisk(p)) +
    rateCell(procNet(p)) +
    gpuCell(procGpu(p)) +
    '<td class="opt-col col-status"><span class="status-cell"><span class="status-dot ' + (isRunning(p.status) ? 'running' : 'idle') + '"></span>' + esc(p.status) + '</span></td>' +
    '<td class="mono muted num opt-col col-children">' + (children ? children : '—') + '</td>' +
    '<td class="col-action opt-col">' + (signalablePids([p.pid], pidGuard()).length ? '<button class="row-btn stop-btn" data-stop-pid="' + esc(p.pid) + '" title="Stop process (SIGTERM)" aria-label="Stop ' + esc(p.name) + '">Stop</button>' : '') + '</td>' +
    '</tr>'
  );
}

// `g` from buildGroups, or a family of a page the server sent: that one says its `count` and the
// `pids` of all its members, and lists the members only when it is open (or has one).
function renderGroupRows(g) {
  const count = g.count !== undefined ? g.count : g.members.length;
  if (count === 1 && g.members.length === 1) return renderProcessRow(g.members[0], false);
  const open = expandedGroups.has(g.key);
  const pids = signalablePids(g.pids || g.members.map((p) => p.pid), pidGuard()).join(',');
  let html =
    '<tr class="group-row' + (open ? ' expanded' : '') + (g.cpu >= HOT_CPU ? ' hot' : '') + '" data-row-key="g:' + esc(g.key) + '" data-group-toggle="' + esc(g.key) + '"' +
    (g.cpu >= HOT_CPU ? ' style="--hot:' + cpuColor(g.cpu) + '"' : '') + '>' +
    '<td class="col-name"><div class="name-cell group-name"><button type="button" class="expand-icon" data-group-toggle="' + esc(g.key) + '" aria-expanded="' + open + '" aria-label="' +
    (open ? 'Collapse ' : 'Expand ') + esc(g.name) + '">' + CHEVRON + '</button>' +
    '<span class="name-text" title="' + esc(g.name) + '">' + esc(g.name) + '</span> <span class="group-count">(' + count + ')</span></div></td>' +
    '<td class="mono muted num opt-col col-pid">—</td>' +
    '<td class="mono num" style="color:' + cpuTextColor(g.cpu) + '">' + fmtPct(g.cpu) + '</td>' +
    '<td class="num">' + memCell(g.mem) + '</td>' +
    rateCell(g.disk) +
    rateCell(g.net) +
    gpuCell(g.gpu) +
    '<td class="opt-col col-status"></td>' +
    '<td class="mono muted num opt-col col-children">' + count + '</td>' +
    '<td class="col-action opt-col">' + (pids ? '<button class="row-btn stop-btn" data-kill-pids="' + esc(pids) + '" data-kill-name="' + esc(g.name) + '" title="Stop all processes" aria-label="Stop all ' + esc(g.name) + '">Stop All</button>' : '') + '</td>' +
    '</tr>';
  if (open) html += g.members.map((p) => renderProcessRow(p, true)).join('');
  return html;
}

let lastPageCount = 1;

function renderPagination(pages, info) {
  lastPageCount = pages;
  const bar = $('procPagination');
  bar.classList.toggle('hidden', pages <= 1);
  $('pageInfo').textContent = info;
  const prev = $('prevPage');
  const next = $('nextPage');
  prev.disabled = currentPage <= 0;
  next.disabled = currentPage >= pages - 1;
  // Paging from the keyboard onto the first or last page leaves the focus in the bar, not lost
  // with the button that was just disabled.
  const active = document.activeElement;
  if (pagerFocus && pagerFocus.disabled && (active === pagerFocus || active === document.body || !active)) {
    const other = pagerFocus === prev ? next : prev;
    if (!other.disabled) other.focus();
  }
}

function renderProcesses() {
  if (snapIsReduced()) {
    // A page answers the query it was asked with; a view that wants another (a new sort, page or
    // search, the tree, or the Overview's top rows arrived) asks for it and draws when it comes.
    if (!treeView && state.snap.page && state.snapUrl === pageUrl()) renderPage(state.snap);
    else askForOwn();
    return;
  }
  const list = getFilteredSorted();
  $('procTotal').textContent = String(list.length);
  // The GPU column where the system tells per-process use (a GPU is there, and it is not macOS).
  $('processTable').closest('table').classList.toggle('gpu-known', snapProcesses().some((p) => procGpu(p) !== null));
  let rows;
  if (treeView) {
    // Folds of processes that are gone are dropped, so that a reused pid starts open.
    const all = snapProcesses();
    const present = new Set(all.map((p) => p.pid));
    for (const pid of foldedPids) if (!present.has(pid)) foldedPids.delete(pid);
    const tree = treeRows(all, filterKeeps(), compareProcs, foldedPids);
    const pages = Math.max(1, Math.ceil(tree.length / PAGE_SIZE));
    currentPage = Math.min(currentPage, pages - 1);
    rows = tree.slice(currentPage * PAGE_SIZE, (currentPage + 1) * PAGE_SIZE).map((n) => renderProcessRow(n.p, false, n));
    renderPagination(pages, rangeText(tree.length, 'rows') + ' (' + fmtCount(list.length) + ' processes)');
  } else if (grouped) {
    const groups = buildGroups(list);
    const pages = Math.max(1, Math.ceil(groups.length / PAGE_SIZE));
    currentPage = Math.min(currentPage, pages - 1);
    rows = groups.slice(currentPage * PAGE_SIZE, (currentPage + 1) * PAGE_SIZE).map(renderGroupRows);
    renderPagination(pages, rangeText(groups.length, 'groups') + ' (' + fmtCount(list.length) + ' processes)');
  } else {
    const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    currentPage = Math.min(currentPage, pages - 1);
    rows = list.slice(currentPage * PAGE_SIZE, (currentPage + 1) * PAGE_SIZE).map((p) => renderProcessRow(p, false));
    renderPagination(pages, rangeText(list.length, 'processes'));
  }
  renderTableBody(rows, idleMatchesHidden());
}

// One page as the server sent it: its rows, or its families with the members of open ones.
function renderPage(snap) {
  const page = snap.page;
  const total = Number(page.rows) || 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  if (currentPage > pages - 1) {
    // Fewer rows than the page that was open (processes ended, a filter): the last one is asked for.
    currentPage = pages - 1;
    askForOwn();
  }
  const matched = Number(page.processes) || 0;
  $('procTotal').textContent = String(matched);
  $('processTable').closest('table').classList.toggle('gpu-known', page.gpu_known === true);
  let rows;
  if (page.group && Array.isArray(snap.groups)) {
    const byPid = new Map(snapProcesses().map((p) => [p.pid, p]));
    rows = snap.groups.map((g) =>
      renderGroupRows({
        key: 'pid:' + g.key,
        name: g.name,
        count: Number(g.count) || 0,
        members: (Array.isArray(g.members) ? g.members : []).map((pid) => byPid.get(pid)).filter(Boolean),
        pids: Array.isArray(g.pids) ? g.pids : [],
        cpu: Number(g.cpu_percent) || 0,
        mem: Number(g.memory_rss) || 0,
        disk: typeof g.disk_rate === 'number' ? g.disk_rate : null,
        net: typeof g.net_rate === 'number' ? g.net_rate : null,
        gpu: typeof g.gpu_percent === 'number' ? g.gpu_percent : null,
      })
    );
    renderPagination(pages, rangeText(total, 'groups') + ' (' + fmtCount(matched) + ' processes)');
  } else {
    rows = snapProcesses().map((p) => renderProcessRow(p, false));
    renderPagination(pages, rangeText(total, 'processes'));
  }
  renderTableBody(rows, searchQuery ? Number(page.idle_hidden) || 0 : 0);
}

function renderTableBody(rows, hiddenIdle) {
  renderIdleNote(hiddenIdle);
  const empty = hiddenIdle ? 'No active processes match' : 'No processes match';
  renderRows($('processTable'), rows.length ? rows.join('') : '<tr class="empty-table-row"><td colspan="10">' + empty + '</td></tr>');
}

function fmtCount(n) {
  return Number(n).toLocaleString('en-US');
}

// "101–150 of 1,512 processes": the rows of the current page among all of them.
function rangeText(total, noun) {
  if (!total) return '0 ' + noun;
  const from = currentPage * PAGE_SIZE + 1;
  const to = Math.min(total, (currentPage + 1) * PAGE_SIZE);
  return fmtCount(from) + '–' + fmtCount(to) + ' of ' + fmtCount(total) + ' ' + noun;
}

function updateSortHeaders() {
  document.querySelectorAll('th[data-sort]').forEach((th) => {
    const on = th.dataset.sort === sortField;
    th.classList.toggle('sorted', on);
    th.setAttribute('aria-sort', on ? (sortDir === 'desc' ? 'descending' : 'ascending') : 'none');
    th.querySelector('.sort-arrow').textContent = on ? (sortDir === 'desc' ? '▼' : '▲') : '↕';
  });
}

export function setSortField(field) {
  if (sortField === field) {
    sortDir = sortDir === 'desc' ? 'asc' : 'desc';
  } else {
    sortField = field;
    sortDir = field === 'name' ? 'asc' : 'desc';
  }
  currentPage = 0;
  updateSortHeaders();
  renderProcesses();
}

let pagerFocus = null; // the page button last pressed

export function changePage(delta) {
  const active = document.activeElement;
  pagerFocus = active && (active.id === 'prevPage' || active.id === 'nextPage') ? active : null;
  currentPage = Math.max(0, Math.min(currentPage + delta, lastPageCount - 1));
  renderProcesses();
}

function updateViewButtons() {
  $('groupLabel').textContent = grouped && !treeView ? 'Ungroup' : 'Group';
  $('treeToggle').setAttribute('aria-pressed', String(treeView));
}

// From the tree, Group leaves it for the groups.
export function toggleGrouping() {
  if (treeView) {
    treeView = false;
    grouped = true;
  } else {
    grouped = !grouped;
  }
  updateViewButtons();
  currentPage = 0;
  renderProcesses();
}

export function toggleTreeView() {
  treeView = !treeView;
  updateViewButtons();
  currentPage = 0;
  renderProcesses();
}

export function toggleTreeBranch(pid) {
  if (foldedPids.has(pid)) foldedPids.delete(pid);
  else foldedPids.add(pid);
  renderProcesses();
}

export function toggleGroup(name) {
  if (expandedGroups.has(name)) expandedGroups.delete(name);
  else expandedGroups.add(name);
  renderProcesses();
}

// ── Ports ─────────────────────────────────────────────────────

// "Dev Server · ~/src/shop": the label and the project its owner works in.
function portLabel(p) {
  return typeof p.project === 'string' && p.project ? p.label + ' · ' + p.project : String(p.label);
}

// "idle 3d 4h", "idle", "busy": how long a project's processes have used under 1 % CPU together.
function activityText(g) {
  if (!g.idle) return 'busy';
  const s = Number(g.idle_seconds);
  if (!Number.isFinite(s) || s < 60) return 'idle';
  return 'idle ' + fmtUptime(s).replace(/ 0m$/, '');
}

// Each project with what its processes cost and the ports they hold; an idle one can be
// stopped from here, its own pids through the usual confirmation. Apps stay in the Processes tab.
export function renderProjects(groups) {
  const list = Array.isArray(groups) ? groups.filter((g) => g && g.kind === 'project') : [];
  $('projectCount').textContent = list.length + (list.length === 1 ? ' project' : ' projects');
  const empty = Array.isArray(groups) && list.length === 0;
  $('projectsTableWrap').classList.toggle('hidden', empty);
  $('projectsEmpty').classList.toggle('hidden', !empty);
  renderRows(
    $('projectsTable'),
    list
      .map((g) => {
        const procs = Array.isArray(g.processes) ? g.processes : [];
        const pids = signalablePids(procs.map((p) => p.pid), pidGuard()).join(',');
        const ports = (Array.isArray(g.ports) ? g.ports : []).map((p) => p.port + ' (' + p.label + ')').join(', ');
        const commands = procs.map((p) => p.pid + ' ' + (p.command || p.name)).join('\n');
        return (
          '<tr class="project-row" data-row-key="project:' + esc(g.name) + '" data-kill-name="' + esc(g.name) + '">' +
          '<td><span class="cut-text mono" title="' + esc(commands) + '">' + esc(g.name) + '</span></td>' +
          '<td class="mono num">' + procs.length + '</td>' +
          '<td class="mono num">' + fmtPct(g.cpu_percent) + '</td>' +
          '<td class="mono num">' + fmtBytes(g.memory_rss) + '</td>' +
          '<td class="opt-col"><span class="cut-text" title="' + esc(ports) + '">' + esc(ports || '—') + '</span></td>' +
          '<td class="project-activity">' + esc(activityText(g)) + '</td>' +
          '<td class="col-action">' + (g.idle && pids ? '<button class="row-btn stop-btn" data-kill-pids="' + esc(pids) + '" title="Stop the project\'s processes (SIGTERM)" aria-label="Stop ' + esc(g.name) + '">Stop</button>' : '') + '</td>' +
          '</tr>'
        );
      })
      .join('')
  );
}

export function renderPorts(ports) {
  const list = Array.isArray(ports) ? ports : [];
  $('portCount').textContent = list.length + ' ports';
  const empty = list.length === 0;
  $('portsTableWrap').classList.toggle('hidden', empty);
  $('portsEmpty').classList.toggle('hidden', !empty);
  renderRows(
    $('portsTable'),
    list
      .map((p) => {
        const cat = safePortCat(p.category);
        return (
          '<tr class="port-row" data-row-key="port:' + esc(p.port) + ':' + esc(p.pid) + '" data-port-row data-port="' + esc(p.port) + '" data-proc="' + esc(p.process_name) +
          '" data-pid="' + esc(p.pid) + '" data-addr="' + esc(p.local_address) + '" data-label="' + esc(p.label) + '" data-cat="' + cat + '">' +
          '<td class="port-num mono num">' + esc(p.port) + '</td>' +
          '<td class="port-proc"><span class="cut-text" title="' + esc(p.process_name) + '">' + esc(p.process_name) + '</span></td>' +
          '<td class="mono muted num opt-col">' + esc(p.pid) + '</td>' +
          '<td class="opt-col"><span class="cut-text" title="' + esc(portLabel(p)) + '">' + esc(portLabel(p)) + '</span></td>' +
          '<td class="mono muted opt-col port-addr"><span class="cut-text" title="' + esc(p.local_address) + '">' + esc(p.local_address) + '</span></td>' +
          '<td class="col-action"><span class="cat-badge cat-' + cat + '">' + cat + '</span></td>' +
          '</tr>'
        );
      })
      .join('')
  );
}

// ── Speed up ──────────────────────────────────────────────────

const SEV_COLOR = { critical: 'red', warning: 'orange', info: 'blue' };
const SEV_LABEL = { critical: 'Critical', warning: 'Warning', info: 'Info' };
const SEV_GROUP = { critical: 'Critical', warning: 'Warnings', info: 'Suggestions' };

function savingsText(r) {
  const parts = [];
  if (Number(r.estimated_savings_memory_bytes) > 0) parts.push(fmtBytes(r.estimated_savings_memory_bytes));
  if (Number(r.estimated_savings_cpu) > 0) parts.push(Number(r.estimated_savings_cpu).toFixed(1) + '% CPU');
  return parts.join(' + ');
}

function targetPids(r) {
  return signalablePids(r.target_pids, pidGuard());
}

// "Running great" only when the figures on screen agree: with CPU at 100 % or a poor score the
// empty list says there is nothing to stop, not that all is well.
function showRecsEmpty() {
  const w = machineWords();
  const snap = state.snap;
  const cpu = snap && typeof snap.cpu_percent === 'number' ? snap.cpu_percent : null;
  const score = scoreNow();
  const overall = score ? Number(score.overall) : NaN;
  const strain = [];
  if (cpu !== null && above(cpu, 80)) strain.push('CPU is at ' + fmtPct(cpu));
  if (isFinite(overall) && overall < 70) strain.push('the performance score is ' + (score.grade ? String(score.grade) + ' (' + Math.round(overall) + ')' : Math.round(overall)));
  let title;
  let text;
  if (strain.length) {
    const facts = strain.join(' and ');
    title = 'No speed-up recommendations';
    text = facts[0].toUpperCase() + facts.slice(1) + ', but no single process stands out as one to stop. The Processes tab shows what is busy.';
  } else {
    title = w.Your + ' is running great!';
    text = 'No speed-up recommendations at this time. We’ll keep monitoring.';
  }
  $('recsEmptyTitle').textContent = title;
  $('recsEmptyText').textContent = text;
  $('recsEmpty').classList.remove('hidden');
  $('healthScore').classList.add('hidden');
  $('quickActions').classList.add('hidden');
  $('recsList').innerHTML = '';
}

function renderHealth(recs) {
  const count = { critical: 0, warning: 0, info: 0 };
  for (const r of recs) count[safeSev(r.severity)]++;
  const score = Math.max(0, 100 - 25 * count.critical - 10 * count.warning - 3 * count.info);
  const grade = score >= 90 ? 'A' : score >= 80 ? 'B' : score >= 70 ? 'C' : score >= 50 ? 'D' : 'F';
  const level = score >= 80 ? 'green' : score >= 60 ? 'orange' : 'red';
  let desc;
  if (score >= 90) desc = 'Excellent! ' + machineWords().Your + ' is running smoothly.';
  else if (score >= 70)
    desc = recs.length + ' optimization' + (recs.length > 1 ? 's' : '') + ' found. A few quick fixes can free up resources.';
  else desc = machineWords().Your + ' is under strain. ' + count.critical + ' critical issue' + (count.critical > 1 ? 's' : '') + ' need attention.';

  const gradeEl = $('healthGrade');
  gradeEl.textContent = grade;
  gradeEl.style.color = TEXT_COLOR[level];
  gradeEl.style.background = tint(COLOR[level], 15);
  $('healthTitle').textContent = 'System Health: ' + score + '/100';
  $('healthDesc').textContent = desc;
  setBar('healthBar', score, COLOR[level]);
  $('healthScore').classList.remove('hidden');
}

// The confirmation names what it stops: the targets' names as the latest snapshot lists them.
function targetNames(r) {
  const pids = new Set(targetPids(r));
  const names = [...new Set(snapProcesses().filter((p) => pids.has(p.pid)).map((p) => String(p.name)))];
  return names.length ? names.join(', ') : '';
}

function killButton(r, label, extraClass) {
  const force = r.action === 'force_quit';
  const names = targetNames(r);
  return (
    '<button class="btn btn-sm ' + extraClass + (force ? ' btn-outline-red' : ' btn-outline-orange') + '" data-kill-pids="' +
    esc(targetPids(r).join(',')) + '"' + (names ? ' data-kill-name="' + esc(names) + '"' : '') + (force ? ' data-force="1"' : '') + '>' + esc(label) + '</button>'
  );
}

function renderQuickActions(recs) {
  const actionable = recs.filter((r) => targetPids(r).length);
  const card = $('quickActions');
  if (!actionable.length) {
    card.classList.add('hidden');
    return;
  }
  card.classList.remove('hidden');
  $('quickActionsList').innerHTML = actionable
    .slice(0, 5)
    .map((r, i) => {
      const c = SEV_COLOR[safeSev(r.severity)];
      const save = savingsText(r);
      return (
        '<div class="qa-row">' +
        '<span class="qa-num" style="color:' + TEXT_COLOR[c] + ';background:' + tint(COLOR[c], 12) + '">' + (i + 1) + '</span>' +
        '<div class="qa-body"><div class="qa-title">' + esc(r.title) + '</div>' +
        (save ? '<div class="qa-save">Save ' + esc(save) + '</div>' : '') + '</div>' +
        killButton(r, r.action === 'force_quit' ? 'Force quit' : 'Quit', 'qa-btn') +
        '</div>'
      );
    })
    .join('');
}

export function copyAllRecCommands() {
  const recs = state.recs && Array.isArray(state.recs.recommendations) ? state.recs.recommendations : [];
  const cmds = recs.filter((r) => targetPids(r).length).map((r) => killCommand(targetPids(r), r.action === 'force_quit', pidGuard()));
  if (!cmds.length) return;
  const all = cmds.join(' && ');
  copyText(all).then((ok) => showToast(ok ? 'Copied ' + cmds.length + ' commands' : 'Command: ' + all));
}

function renderRecList(recs) {
  const bySev = { critical: [], warning: [], info: [] };
  for (const r of recs) bySev[safeSev(r.severity)].push(r);
  let html = '';
  for (const sev of ['critical', 'warning', 'info']) {
    const list = bySev[sev];
    if (!list.length) continue;
    html += '<h3 class="rec-group-title">' + SEV_GROUP[sev] + ' (' + list.length + ')</h3>';
    html += list
      .map((r) => {
        const save = savingsText(r);
        const pids = targetPids(r);
        const label = r.action === 'force_quit' ? 'Copy force quit command' : 'Copy quit command';
        return (
          '<div class="glass-card rec-card sev-' + sev + '">' +
          '<div class="rec-top"><span class="sev-badge sev-' + sev + '">' + SEV_LABEL[sev] + '</span>' +
          '<h4 class="rec-title">' + esc(r.title) + '</h4></div>' +
          '<p class="rec-desc">' + esc(r.description) + '</p>' +
          (save || pids.length
            ? '<div class="rec-foot">' + (save ? '<span class="rec-save">Save ' + esc(save) + '</span>' : '<span></span>') +
              (pids.length ? killButton(r, label, 'rec-btn') : '') + '</div>'
            : '') +
          '</div>'
        );
      })
      .join('');
  }
  $('recsList').innerHTML = html;
}

export function requestPatternsOnce() {
  if (patternsRequested) return;
  patternsRequested = true;
  loadPatternInsights();
}

export function renderRecs(data) {
  requestPatternsOnce();
  if (!data || !Array.isArray(data.recommendations)) {
    showRecsEmpty();
    return;
  }
  if (data._version !== undefined && data._version === lastRecVersion) {
    // The same advice; an empty list still follows the figures it is shown next to.
    if (!$('recsEmpty').classList.contains('hidden')) showRecsEmpty();
    return;
  }
  if (data._version !== undefined) lastRecVersion = data._version;
  state.recs = data;
  const recs = data.recommendations;
  if (!recs.length) {
    showRecsEmpty();
    return;
  }
  $('recsEmpty').classList.add('hidden');
  renderHealth(recs);
  renderQuickActions(recs);
  renderRecList(recs);
}

// The server names pattern kinds in upper camel case; the hyphenated names are accepted too.
const INSIGHT_ICONS = {
  'time-based-slowdown': '⏰',
  TimeBasedSlowdown: '⏰',
  'process-bottleneck': '🔥',
  ProcessBottleneck: '🔥',
  'memory-leak': '💧',
  MemoryLeak: '💧',
  'day-pattern': '📅',
  DayOfWeekPattern: '📅',
  'periodic-spike': '📈',
  PeriodicSpike: '📈',
};

function insightIcon(type) {
  return Object.prototype.hasOwnProperty.call(INSIGHT_ICONS, type) ? INSIGHT_ICONS[type] : '📊';
}

function renderInsights() {
  const el = $('recsInsights');
  const d = currentPatterns;
  const patterns = d && Array.isArray(d.patterns) ? d.patterns : [];
  const points = d && d.stats ? Number(d.stats.total_data_points) || 0 : 0;
  if (!patterns.length || points < 100) {
    el.classList.add('hidden');
    el.innerHTML = '';
    return;
  }
  const days = Number(d.stats.days_analyzed) || 0;
  el.innerHTML =
    '<div class="card-header"><h3 class="chart-title insights-title">LEARNED INSIGHTS (' + days + ' days of data)</h3></div>' +
    patterns
      .map(
        (p) =>
          '<div class="insight-row"><span class="insight-icon" aria-hidden="true">' + insightIcon(p.pattern_type) + '</span>' +
          '<div class="insight-body"><div class="insight-desc">' + esc(p.description) + '</div>' +
          '<div class="insight-conf">' + Math.round((Number(p.confidence) || 0) * 100) + '% confidence</div></div></div>'
      )
      .join('');
  el.classList.remove('hidden');
}

async function loadPatternInsights() {
  try {
    currentPatterns = await fetchJSON('/api/patterns');
    renderInsights();
  } catch (e) {
    console.error('Failed to load learned insights', e);
  }
}
