// Mode and tab switching, the theme, keyboard shortcuts and the one delegated click handler.
import { $, MOTION, motionMs, prefersReducedMotion, rowsOf, setActiveRow, signalablePids } from './shared.js';
import { pidGuard, state } from './state.js';
import { changePage, copyAllRecCommands, onHideIdleChange, renderVisibleLive, setSearch, setSortField, showIdleProcesses, toggleGroup, toggleGrouping, toggleTreeBranch, toggleTreeView } from './live.js';
import { loadHistoricalData, redrawHistory, renderRankings } from './historical.js';
import { askClaude, closeAllModals, closeConfirmModal, closeOverlay, isOpen, keepFocusInDialog, openPortModal, openProcessModal, portModalAction, proceedConfirm, showConfirmKill, topOverlay, trapTab } from './modal.js';
import { setScoreRange, toggleScoreDetails } from './score.js';
import { toggleMeetingMode } from './meeting_mode.js';
import { startPolling, stopPolling } from './app.js';

let previousMode = 'live';
const TAB_ORDER = ['overview', 'processes', 'ports', 'recs', 'containers'];
const DAY_KEYS = ['1d', '3d', '7d', '14d'];
let viewSwitchTimer = null;
let tabLeaveTimer = null;
let tabSettleTimer = null;

// ── Theme ─────────────────────────────────────────────────────

const THEME_KEY = 'kv-theme';
const MOON_ICON = '<path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z"/>';
const SUN_ICON =
  '<circle cx="12" cy="12" r="5"/><path d="M12 1v2M12 21v2M4.22 4.22l1.42 1.42M18.36 18.36l1.42 1.42M1 12h2M21 12h2M4.22 19.78l1.42-1.42M18.36 5.64l1.42-1.42"/>';

function isDark() {
  return document.documentElement.classList.contains('dark');
}

function updateThemeIcon() {
  $('themeIcon').innerHTML = isDark() ? MOON_ICON : SUN_ICON;
}

export function initTheme() {
  let stored = null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch (e) {
    /* storage disabled: the default theme stays */
  }
  document.documentElement.classList.toggle('dark', stored !== 'light');
  updateThemeIcon();
}

function toggleTheme() {
  const dark = !isDark();
  document.documentElement.classList.toggle('dark', dark);
  try {
    localStorage.setItem(THEME_KEY, dark ? 'dark' : 'light');
  } catch (e) {
    /* the choice then lasts for this page only */
  }
  updateThemeIcon();
}

// ── Views and tabs ────────────────────────────────────────────

// Cards rise in one after another when a view appears.
function staggerIn(view) {
  if (prefersReducedMotion()) return;
  const cards = new Set(view.querySelectorAll('.glass-card, .hist-summary > *, .charts-row > *'));
  let i = 0;
  for (const el of cards) {
    if (el.offsetParent === null) continue;
    const delay = Math.min(i++, 12) * MOTION.stagger;
    el.style.transition = 'none';
    el.style.opacity = '0';
    el.style.transform = 'translateY(8px)';
    void el.offsetWidth;
    el.style.transition =
      'opacity var(--dur-normal) var(--ease-out) ' + delay + 'ms, transform var(--dur-normal) var(--ease-out) ' + delay + 'ms';
    el.style.opacity = '';
    el.style.transform = '';
    setTimeout(() => {
      el.style.transition = '';
    }, delay + MOTION.normal + 50);
  }
}

function switchView(target) {
  clearTimeout(viewSwitchTimer);
  document.querySelectorAll('.view-container.exiting').forEach((v) => v.classList.remove('exiting'));
  const current = document.querySelector('.view-container.active');
  if (current === target) return;
  const swap = () => {
    document.querySelectorAll('.view-container').forEach((v) => v.classList.remove('active', 'exiting'));
    target.classList.add('active');
    staggerIn(target);
    if (target.id === 'histView') redrawHistory();
  };
  if (!current) {
    swap();
    return;
  }
  current.classList.add('exiting');
  viewSwitchTimer = setTimeout(swap, motionMs(MOTION.slow * 0.4));
}

export function setMode(mode) {
  if (mode === state.mode) return;
  previousMode = state.mode;
  state.mode = mode;
  document.querySelectorAll('#modeNav .mode-tab').forEach((b) => {
    const on = b.dataset.mode === mode;
    b.classList.toggle('active', on);
    b.classList.toggle('live-active', on && mode === 'live');
    selectTab(b, on);
  });
  const live = mode === 'live';
  $('liveStatus').classList.toggle('hidden', !live);
  $('liveNav').classList.toggle('hidden', !live);
  if (live) {
    startPolling();
  } else {
    stopPolling();
    loadHistoricalData(mode);
  }
  switchView(live ? $('liveView') : $('histView'));
}

// A tab list is one Tab stop: the selected tab; the arrow keys move along it.
function selectTab(button, on) {
  button.setAttribute('aria-selected', String(on));
  button.tabIndex = on ? 0 : -1;
}

function resetTabStyle(el) {
  el.style.transition = '';
  el.style.opacity = '';
  el.style.transform = '';
}

export function switchLiveTab(name) {
  if (!TAB_ORDER.includes(name) || name === state.tab) return;
  const forward = TAB_ORDER.indexOf(name) > TAB_ORDER.indexOf(state.tab);
  const oldEl = $('tab-' + state.tab);
  const newEl = $('tab-' + name);
  state.tab = name;
  document.querySelectorAll('#liveNav .nav-tab').forEach((b) => {
    b.classList.toggle('active', b.dataset.tab === name);
    selectTab(b, b.dataset.tab === name);
  });
  // The tab arrives with the latest data; hidden tabs are not redrawn by the polls.
  renderVisibleLive();

  clearTimeout(tabLeaveTimer);
  clearTimeout(tabSettleTimer);
  // A tab still arriving from an earlier press is settled at once, so two never show together.
  document.querySelectorAll('.tab-content').forEach((t) => {
    if (t === oldEl) return;
    t.classList.remove('active');
    resetTabStyle(t);
  });

  const leave = motionMs(MOTION.fast);
  oldEl.style.transition = 'opacity ' + leave + 'ms var(--ease-out), transform ' + leave + 'ms var(--ease-out)';
  oldEl.style.opacity = '0';
  oldEl.style.transform = 'translateX(' + (forward ? -20 : 20) + 'px)';

  tabLeaveTimer = setTimeout(() => {
    oldEl.classList.remove('active');
    resetTabStyle(oldEl);
    const enter = motionMs(MOTION.normal);
    newEl.style.transition = 'none';
    newEl.style.opacity = '0';
    newEl.style.transform = 'translateX(' + (forward ? 20 : -20) + 'px)';
    newEl.classList.add('active');
    void newEl.offsetWidth;
    newEl.style.transition = 'opacity ' + enter + 'ms var(--ease-out), transform ' + enter + 'ms var(--ease-out)';
    newEl.style.opacity = '1';
    newEl.style.transform = 'translateX(0)';
    tabSettleTimer = setTimeout(() => resetTabStyle(newEl), MOTION.normal);
  }, leave);
}

// ── Keyboard ──────────────────────────────────────────────────

function focusSearch() {
  const input = $('search');
  input.focus();
  input.select();
}

const NON_TEXT_INPUTS = ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'];

// A focused switch or checkbox takes no typing, so shortcuts stay live there.
function isTypingTarget(t) {
  if (!t) return false;
  if (t.tagName === 'INPUT') return !NON_TEXT_INPUTS.includes(t.type);
  return t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable;
}

// Arrow keys inside a tab list or a list of rows. Returns true when it handled the key.
function onCompositeKey(e) {
  const t = e.target;
  if (!(t instanceof Element) || e.metaKey || e.ctrlKey || e.altKey) return false;
  const tab = t.closest('[role="tab"]');
  if (tab && ['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(e.key)) {
    const tabs = [...tab.parentElement.querySelectorAll('[role="tab"]')].filter((b) => b.getClientRects().length);
    const i = tabs.indexOf(tab);
    const next = e.key === 'Home' ? 0 : e.key === 'End' ? tabs.length - 1 : (i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length;
    tabs[next].focus();
    tabs[next].click();
    e.preventDefault();
    return true;
  }
  if (!t.matches('[data-row-key]')) return false;
  const list = t.closest('[data-roving]');
  if (!list) return false;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    t.click();
    return true;
  }
  const rows = rowsOf(list);
  const i = rows.indexOf(t);
  let next = -1;
  if (e.key === 'ArrowDown') next = Math.min(i + 1, rows.length - 1);
  else if (e.key === 'ArrowUp') next = Math.max(i - 1, 0);
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = rows.length - 1;
  if (next < 0) return false;
  e.preventDefault();
  setActiveRow(list, rows[next]);
  rows[next].focus();
  return true;
}

function onKeyDown(e) {
  if (e.key === 'Tab' && topOverlay()) {
    trapTab(e);
    return;
  }
  if (onCompositeKey(e)) return;
  const mod = e.metaKey || e.ctrlKey;
  // The page's own search replaces the browser's find, also while a field has the focus.
  if (mod && !e.shiftKey && !e.altKey && (e.key === 'f' || e.key === 'F')) {
    e.preventDefault();
    focusSearch();
    return;
  }
  if (isTypingTarget(e.target)) {
    if (e.key === 'Escape') e.target.blur();
    return;
  }
  if (mod && e.shiftKey && (e.key === 'm' || e.key === 'M')) {
    e.preventDefault();
    toggleMeetingMode();
    return;
  }
  if (mod || e.altKey) return; // the browser's own shortcuts stay untouched
  // With a dialog open, keys belong to it: only Escape reaches the page's shortcuts.
  if (topOverlay() && e.key !== 'Escape') return;

  switch (e.key) {
    case 'l':
    case 'L':
      setMode('live');
      break;
    case '1':
    case '2':
    case '3':
    case '4': {
      const i = Number(e.key) - 1;
      if (state.mode === 'live') switchLiveTab(TAB_ORDER[i]);
      else setMode(DAY_KEYS[i]);
      break;
    }
    case '5':
      setMode('30d');
      break;
    case '/':
      e.preventDefault();
      focusSearch();
      break;
    case 'g':
    case 'G':
      if (state.mode === 'live') toggleGrouping();
      break;
    case 't':
    case 'T':
      toggleTheme();
      break;
    case 'Escape':
      if (isOpen('confirmModal')) closeConfirmModal();
      else closeAllModals();
      break;
    default:
      return;
  }
}

// ── Clicks ────────────────────────────────────────────────────

function nameNear(el) {
  const holder = el.closest('[data-kill-name], [data-proc-name]');
  if (!holder) return null;
  return holder.dataset.killName !== undefined ? holder.dataset.killName : holder.dataset.procName;
}

function parsePids(text) {
  return signalablePids(String(text || '').split(','), pidGuard());
}

function runAction(action, el) {
  switch (action) {
    case 'toggle-score-details':
      toggleScoreDetails();
      break;
    case 'score-range':
      setScoreRange(el.dataset.range);
      break;
    case 'ask-claude':
      askClaude(el);
      break;
    case 'port-copy':
    case 'port-view':
    case 'port-stop':
      portModalAction(action, el);
      break;
    case 'show-idle':
      showIdleProcesses();
      break;
  }
}

function onDocumentClick(e) {
  const t = e.target;
  if (!(t instanceof Element)) return;

  // Modal chrome: the backdrop itself or a close button.
  if (t.classList.contains('modal-overlay')) {
    if (t.id === 'confirmModal') closeConfirmModal();
    else closeOverlay(t.id);
    return;
  }
  const closer = t.closest('[data-close-modal]');
  if (closer) {
    closeOverlay(closer.closest('.modal-overlay').id);
    return;
  }
  if (t.closest('[data-confirm-cancel]')) {
    closeConfirmModal();
    return;
  }
  const action = t.closest('[data-action]');
  if (action) {
    runAction(action.dataset.action, action);
    return;
  }

  // First match wins.
  const branch = t.closest('[data-tree-toggle]');
  if (branch) {
    toggleTreeBranch(Number(branch.dataset.treeToggle));
    return;
  }
  const stop = t.closest('[data-stop-pid]');
  if (stop) {
    const pids = parsePids(stop.dataset.stopPid);
    if (pids.length) showConfirmKill(nameNear(stop) || 'PID ' + pids[0], pids, false);
    return;
  }
  const many = t.closest('[data-kill-pids]');
  if (many) {
    const pids = parsePids(many.dataset.killPids);
    if (!pids.length) return;
    const fallback = pids.length === 1 ? 'PID ' + pids[0] : pids.length + ' processes';
    showConfirmKill(nameNear(many) || fallback, pids, many.dataset.force === '1');
    return;
  }
  const group = t.closest('[data-group-toggle]');
  if (group) {
    toggleGroup(group.dataset.groupToggle);
    return;
  }
  const portRow = t.closest('[data-port-row]');
  if (portRow) {
    const d = portRow.dataset;
    openPortModal(Number(d.port), d.proc, Number(d.pid), d.addr, d.label, d.cat);
    return;
  }
  const proc = t.closest('[data-proc-name]');
  if (proc) {
    openProcessModal(proc.dataset.procName, proc.dataset.pid);
    return;
  }
  const explain = t.closest('[data-explain], [data-rank-name]');
  if (explain) openProcessModal(explain.dataset.explain !== undefined ? explain.dataset.explain : explain.dataset.rankName);
}

// The row a user reaches by pointer or Tab becomes the list's Tab stop.
function onFocusIn(e) {
  keepFocusInDialog(e);
  const t = e.target;
  if (!(t instanceof Element)) return;
  const row = t.closest('[data-row-key]');
  const list = row && row.closest('[data-roving]');
  if (list && list.dataset.activeKey !== row.dataset.rowKey) setActiveRow(list, row);
}

// A hidden page asks for nothing and draws nothing; shown again, it catches up at once.
function onVisibilityChange() {
  if (document.hidden) stopPolling();
  else if (state.mode === 'live') startPolling();
}

export function bindEvents() {
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('visibilitychange', onVisibilityChange);

  document.querySelectorAll('#modeNav .mode-tab').forEach((b) => b.addEventListener('click', () => setMode(b.dataset.mode)));
  document.querySelectorAll('#liveNav .nav-tab').forEach((b) => b.addEventListener('click', () => switchLiveTab(b.dataset.tab)));
  $('containersMore').addEventListener('click', () => switchLiveTab('containers'));
  document.querySelectorAll('th[data-sort]').forEach((th) => th.addEventListener('click', () => setSortField(th.dataset.sort)));

  $('themeToggle').addEventListener('click', toggleTheme);
  $('groupToggle').addEventListener('click', toggleGrouping);
  $('treeToggle').addEventListener('click', toggleTreeView);
  $('prevPage').addEventListener('click', () => changePage(-1));
  $('nextPage').addEventListener('click', () => changePage(1));
  $('copyAllKills').addEventListener('click', copyAllRecCommands);
  $('confirmProceed').addEventListener('click', proceedConfirm);

  $('search').addEventListener('input', (e) => setSearch(e.target.value));
  $('hideIdle').addEventListener('change', onHideIdleChange);
  $('cpuRankSearch').addEventListener('input', renderRankings);
  $('memRankSearch').addEventListener('input', renderRankings);
  $('diskRankSearch').addEventListener('input', renderRankings);
  $('netRankSearch').addEventListener('input', renderRankings);

  // History charts are drawn to their card's pixel width; a new width redraws them.
  let resizeTimer = null;
  const redrawSoon = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(redrawHistory, 100);
  };
  if (window.ResizeObserver) {
    const observer = new ResizeObserver(redrawSoon);
    observer.observe($('histCpuChartWrap'));
    observer.observe($('histMemChartWrap'));
  } else {
    window.addEventListener('resize', redrawSoon);
  }
}
