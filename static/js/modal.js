// The process modal (explanation, deep analysis, history), the port modal and the confirmation.
import { $, CHART_COLORS, TEXT_COLOR, above, copyCommand, esc, fetchJSON, fmtBytes, fmtPct, fmtUptime, killCommand, postForJSON, renderRows, rowByKey, safePortCat, safeSafety, setActiveRow, showToast, signalablePids } from './shared.js';
import { familyUrl, namedUrl, pidGuard, snapIsReduced, snapProcesses, state } from './state.js';
import { renderMultiLineChart } from './charts.js';
import { containerOf } from './containers.js';
import { isRunning } from './live.js';

let modalName = null;      // the name the process modal shows
let modalPid = null;       // and the pid it was opened with, when one is known
let claudeCheck = null;    // one /api/health question per page
let confirmCommand = null; // the command the confirmation copies
let portModalData = null;
// The explanation cache lives for the page's life; only one request is in flight.
const explainCache = new Map();
let pendingExplain = null; // {name, controller}

const OVERLAYS = ['processModal', 'portModal', 'confirmModal'];

export function isOpen(id) {
  const el = $(id);
  return !!el && el.classList.contains('open');
}

// ── Focus ─────────────────────────────────────────────────────
// A dialog takes the focus when it opens, keeps it while open, and gives it back to whatever
// opened it. A row that opened it may have been redrawn by a poll in the meantime: it is then
// found again by its key.

const overlayOpeners = new Map();

function focusRef(el) {
  if (!el || el === document.body || el === document.documentElement) return null;
  const row = el.closest('[data-row-key]');
  const list = row && row.closest('[data-roving]');
  return {
    el,
    listId: list ? list.id : null,
    key: row ? row.dataset.rowKey : null,
    button: row && el !== row ? [...row.querySelectorAll('button')].indexOf(el) : -1,
  };
}

function restoreFocus(ref) {
  if (!ref) return;
  let target = ref.el;
  if (!target.isConnected && ref.listId && ref.key) {
    const row = rowByKey(ref.listId, ref.key);
    target = row && ref.button >= 0 ? row.querySelectorAll('button')[ref.button] || row : row;
  }
  if (!target || !target.isConnected) return;
  const row = target.closest('[data-row-key]');
  const list = row && row.closest('[data-roving]');
  if (list) setActiveRow(list, row);
  target.focus({ preventScroll: true });
}

export function topOverlay() {
  for (let i = OVERLAYS.length - 1; i >= 0; i--) if (isOpen(OVERLAYS[i])) return $(OVERLAYS[i]);
  return null;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function focusablesIn(el) {
  return [...el.querySelectorAll(FOCUSABLE)].filter((n) => n.getClientRects().length > 0 && !n.closest('.hidden'));
}

// Tab and Shift+Tab cycle inside the topmost dialog. Returns true when it handled the key.
export function trapTab(e) {
  const overlay = topOverlay();
  if (!overlay) return false;
  const panel = overlay.querySelector('.modal-content');
  const items = focusablesIn(panel);
  e.preventDefault();
  if (!items.length) {
    panel.focus();
    return true;
  }
  const i = items.indexOf(document.activeElement);
  let next;
  if (i < 0) next = e.shiftKey ? items[items.length - 1] : items[0];
  else next = items[(i + (e.shiftKey ? items.length - 1 : 1)) % items.length];
  next.focus();
  return true;
}

// Focus that lands outside the topmost dialog (a click on the page behind is caught by the
// backdrop, but a script or the browser may move it) is brought back.
export function keepFocusInDialog(e) {
  const overlay = topOverlay();
  if (overlay && !overlay.contains(e.target)) overlay.querySelector('.modal-content').focus({ preventScroll: true });
}

function openOverlay(id, opener) {
  const el = $(id);
  if (!isOpen(id)) overlayOpeners.set(id, opener !== undefined ? opener : focusRef(document.activeElement));
  el.classList.add('open');
  el.setAttribute('aria-hidden', 'false');
  document.body.classList.add('modal-open');
  const panel = el.querySelector('.modal-content');
  if (!panel.contains(document.activeElement)) panel.focus({ preventScroll: true });
}

// `restore` false hands the opener on instead (see the port modal's process details).
export function closeOverlay(id, restore = true) {
  const el = $(id);
  if (!el || !isOpen(id)) return null;
  el.classList.remove('open');
  el.setAttribute('aria-hidden', 'true');
  if (!OVERLAYS.some(isOpen)) document.body.classList.remove('modal-open');
  const opener = overlayOpeners.get(id) || null;
  overlayOpeners.delete(id);
  if (restore) restoreFocus(opener);
  return opener;
}

function modalShows(name) {
  return isOpen('processModal') && modalName === name;
}

function childCpuColor(v) {
  if (above(v, 20)) return TEXT_COLOR.red;
  if (above(v, 5)) return TEXT_COLOR.orange;
  return TEXT_COLOR.blue;
}

function validPid(pid) {
  const n = Number(pid);
  return pid !== null && pid !== undefined && pid !== '' && Number.isInteger(n) && n > 0 ? n : null;
}

// ── Process modal ─────────────────────────────────────────────

// "User me · 12 threads · nice 5 · started 3h 20m ago · project ~/src/shop", from what is known.
function identityFacts(p) {
  const parts = [];
  if (typeof p.user === 'string' && p.user) parts.push('User ' + p.user);
  if (Number.isFinite(p.threads)) parts.push(p.threads + (p.threads === 1 ? ' thread' : ' threads'));
  if (Number.isFinite(p.nice) && p.nice !== 0) parts.push('nice ' + p.nice);
  const now = state.snap && Number(state.snap.timestamp);
  if (Number.isFinite(p.start_time) && p.start_time > 0 && now >= p.start_time) parts.push('started ' + fmtUptime(now - p.start_time) + ' ago');
  if (typeof p.project === 'string' && p.project) parts.push('project ' + p.project);
  return parts.join(' · ');
}

// Opened with a pid wherever one is known (rows, children, ports): the modal then shows and acts
// on exactly that process, never on another of the same name. A pid no longer in the latest
// snapshot (or now used by a process of another name) has exited, and the modal says so.
// Opened with a name only (the history rankings), it shows no live figures and offers a kill of
// the pids of that name running now.
export function openProcessModal(name, pid, opener) {
  // A reduced snapshot (the Overview's busiest rows, a page of the table) may lack the process or
  // its children: the modal asks for exactly those first, and its polls go on asking for them.
  const known = validPid(pid);
  if (snapIsReduced() && known !== null && state.snapUrl !== familyUrl(known)) {
    const url = familyUrl(known);
    fetchJSON(url)
      .then((family) => {
        if (family && Array.isArray(family.processes)) {
          state.snap = family;
          state.snapUrl = url;
        }
      })
      .catch((e) => console.warn('Snapshot request failed', e))
      .finally(() => openProcessModalNow(name, pid, opener));
    return;
  }
  openProcessModalNow(name, pid, opener);
}

// The figures, actions and children of the process the modal shows, from the latest snapshot:
// drawn on open and again with every poll while the modal stays open, so a process that ends
// under it is said to have exited and loses its Stop buttons.
function renderModalLive(name, pid) {
  const procs = snapProcesses();
  const proc = pid !== null ? procs.find((p) => p.pid === pid && String(p.name) === name) || null : null;
  const children = proc ? procs.filter((p) => p.ppid === proc.pid) : [];
  const gone = pid !== null && !proc;

  $('pmGone').textContent = gone ? 'PID ' + pid + ' has exited: there is no such process any more.' : '';
  $('pmGone').classList.toggle('hidden', !gone);
  // Which process it is: its command line (masked where it held a secret), user, threads, project.
  const facts = proc ? identityFacts(proc) : '';
  const command = proc && typeof proc.command === 'string' ? proc.command : '';
  $('pmCommand').textContent = command;
  $('pmCommand').classList.toggle('hidden', !command);
  $('pmFacts').textContent = facts;
  $('pmIdentity').classList.toggle('hidden', !command && !facts);
  const inside = containerOf(state.snap, proc);
  $('pmContainer').textContent = inside;
  $('pmContainer').classList.toggle('hidden', !inside);
  $('pmStatusDot').className = 'status-dot ' + (proc && isRunning(proc.status) ? 'running' : 'idle');

  $('pmCpu').textContent = proc ? fmtPct(proc.cpu_percent) : '—';
  $('pmMem').textContent = proc ? fmtBytes(proc.memory_rss) : '—';
  $('pmChildren').textContent = proc && children.length ? String(children.length) : '—';
  $('pmStatus').textContent = proc && proc.status ? String(proc.status) : '—';
  $('pmChildCount').textContent = children.length ? children.length + ' children' : '';

  // Stop and Force Quit need the live process, whose own pid the copied command names.
  $('pmActions').classList.toggle('hidden', gone);
  // The kernel, init, this server and kernel threads get no button and no command.
  const signalable = !!proc && signalablePids([proc.pid], pidGuard()).length > 0;
  $('pmStop').classList.toggle('hidden', !signalable);
  $('pmForceQuit').classList.toggle('hidden', !signalable);
  if (proc && !signalable) {
    setCopyKill([], '');
  } else if (proc) {
    $('pmStop').onclick = () => showConfirmKill(name, [proc.pid], false);
    $('pmForceQuit').onclick = () => showConfirmKill(name, [proc.pid], true);
    setCopyKill([proc.pid], '');
  } else if (pid === null) {
    offerKillByName(name);
  } else {
    setCopyKill([], '');
  }
  const section = $('pmChildrenSection');
  section.classList.toggle('hidden', !children.length);
  if (children.length) {
    $('pmChildrenSummary').textContent = 'Child Processes (' + children.length + ')';
    renderRows(
      $('pmChildrenList'),
      children
        .map(
          (c) =>
            '<div class="child-row" role="button" data-row-key="c:' + esc(c.pid) + '" data-proc-name="' + esc(c.name) + '" data-pid="' + esc(c.pid) + '">' +
            '<span class="mono muted child-pid">' + esc(c.pid) + '</span>' +
            '<span class="child-name">' + esc(c.name) + '</span>' +
            '<span class="mono" style="color:' + childCpuColor(c.cpu_percent) + '">' + fmtPct(c.cpu_percent) + '</span>' +
            '<span class="mono muted">' + fmtBytes(c.memory_rss) + '</span>' +
            '</div>'
        )
        .join('')
    );
  } else {
    renderRows($('pmChildrenList'), '');
  }
}

// Called with each new snapshot. A reduced one (the Overview's busiest rows) cannot tell that a
// process has gone; the poll asks for the process and its children while the modal follows a pid.
state.modalFollowsPid = () => (isOpen('processModal') && modalPid !== null ? modalPid : null);

export function refreshProcessModal() {
  if (!isOpen('processModal') || modalPid === null) return;
  if (snapIsReduced() && state.snapUrl !== familyUrl(modalPid)) return;
  renderModalLive(modalName, modalPid);
}

function openProcessModalNow(name, pid, opener) {
  name = String(name);
  pid = validPid(pid);
  modalName = name;
  modalPid = pid;
  $('pmName').textContent = name;
  $('pmPid').textContent = pid !== null ? 'PID ' + pid : '';
  $('pmPid').classList.toggle('hidden', pid === null);
  renderModalLive(name, pid);

  $('pmAiSkeleton').classList.remove('hidden');
  $('pmAiContent').classList.add('hidden');

  const day = state.mode !== 'live';
  $('pmHistSection').classList.toggle('hidden', !day);
  $('pmHistChart').innerHTML = '';

  openOverlay('processModal', opener);
  $('processModal').querySelector('.modal-content').scrollTop = 0;
  loadExplanation(name);
  if (day) loadProcessHistory(name);
}

// The copy button and the note under it; no pids, no button.
function setCopyKill(pids, note) {
  const button = $('pmCopyCmd');
  const cmd = killCommand(pids, false, pidGuard());
  button.classList.toggle('hidden', !cmd);
  button.title = cmd;
  button.onclick = cmd ? () => copyCommand(cmd) : null;
  $('pmCopyNote').textContent = note;
  $('pmCopyNote').classList.toggle('hidden', !note);
}

// A name alone (the history rankings) becomes the pids of the processes of exactly that name
// in a snapshot of now. The command lists those pids, never the name: a name given to pkill is
// read as a pattern, so "a.b" would also end "axb" and "x*" every process starting with "x".
function pidsNamed(name, procs) {
  return signalablePids(
    procs.filter((p) => String(p.name) === name && p.kernel_thread !== true).map((p) => p.pid),
    pidGuard()
  ).sort((a, b) => a - b);
}

function killByNameNote(name, pids) {
  if (!pids.length) return 'No process named “' + name + '” is running now.';
  return (
    (pids.length === 1 ? 'PID ' : 'PIDs ') + pids.join(', ') + ' ' + (pids.length === 1 ? 'is' : 'are') + ' running as “' + name + '” now. ' +
    'The command acts on exactly these: the list is a snapshot of this moment.'
  );
}

async function offerKillByName(name) {
  // The live view's snapshot is at most one poll old; elsewhere polling has stopped, so a new
  // one is asked for.
  let procs = snapProcesses();
  if (state.mode !== 'live' || snapIsReduced()) {
    setCopyKill([], 'Looking up the running processes…');
    try {
      const snap = await fetchJSON(namedUrl(name));
      procs = snap && Array.isArray(snap.processes) ? snap.processes : [];
    } catch (e) {
      if (modalShows(name) && modalPid === null) setCopyKill([], 'The running processes could not be read.');
      return;
    }
    if (!modalShows(name) || modalPid !== null) return;
  }
  const pids = pidsNamed(name, procs);
  setCopyKill(pids, killByNameNote(name, pids));
}

function closeProcessModal() {
  closeOverlay('processModal');
}

// Topmost first, so the focus ends where the first dialog was opened from.
export function closeAllModals() {
  for (let i = OVERLAYS.length - 1; i >= 0; i--) {
    if (OVERLAYS[i] === 'confirmModal') closeConfirmModal();
    else closeOverlay(OVERLAYS[i]);
  }
}

async function loadExplanation(name) {
  // Only one explanation is fetched at a time: a newer opening wins over an older one.
  if (pendingExplain && pendingExplain.name !== name) {
    pendingExplain.controller.abort();
    pendingExplain = null;
  }
  if (explainCache.has(name)) {
    renderExplanation(name, explainCache.get(name));
    return;
  }
  if (pendingExplain) return; // the same name is already on its way and renders when it lands
  const mine = { name, controller: new AbortController() };
  pendingExplain = mine;
  try {
    const data = await fetchJSON('/api/explain/' + encodeURIComponent(name), { signal: mine.controller.signal });
    explainCache.set(name, data);
    if (modalShows(name)) renderExplanation(name, data);
    else showToast('AI insights ready for ' + name);
  } catch (e) {
    if (e && e.name === 'AbortError') return;
    console.error('Failed to load the explanation of ' + name, e);
    if (modalShows(name)) renderExplanationError();
  } finally {
    if (pendingExplain === mine) pendingExplain = null;
  }
}

const NO_CAUSE = 'Not known: this process is not in the catalogue.';

const SAFETY = {
  safe: 'Yes — safe to quit',
  caution: 'Use caution',
  dangerous: 'Dangerous — do not quit',
  unknown: 'Unknown',
};

function setSafety(value) {
  const s = safeSafety(value);
  const el = $('pmAiSafety');
  el.className = 'ai-value safety safety-' + s;
  el.textContent = SAFETY[s];
}

function clearAiExtras() {
  $('pmAiContent').querySelectorAll('.ai-notice, .claude-box').forEach((n) => n.remove());
}

function showAiContent() {
  $('pmAiSkeleton').classList.add('hidden');
  $('pmAiContent').classList.remove('hidden');
}

function renderExplanationError() {
  showAiContent();
  clearAiExtras();
  $('pmAiDesc').classList.remove('hidden');
  $('pmAiDesc').textContent = 'Could not load process information.';
  $('pmAiCause').textContent = '—';
  $('pmAiConsequence').textContent = '—';
  setSafety('unknown');
}

function renderExplanation(name, data) {
  const d = data && typeof data === 'object' ? data : {};
  showAiContent();
  clearAiExtras();
  const content = $('pmAiContent');
  const desc = d.description ? String(d.description) : '';
  const known = d.is_known !== false;

  $('pmAiDesc').textContent = desc || 'No information available.';
  // The catalogue's fallback for an unknown process points at Claude: that advice is shown only
  // where the Claude button is, and otherwise the modal says it does not know.
  const cause = d.high_usage_cause ? String(d.high_usage_cause) : 'Unknown';
  const pointsAtClaude = /\bclaude\b/i.test(cause);
  $('pmAiCause').textContent = pointsAtClaude ? NO_CAUSE : cause;
  $('pmAiConsequence').textContent = d.quit_consequence ? String(d.quit_consequence) : 'Unknown';
  setSafety(d.safe_to_quit);

  // For a process the catalogue does not know, the notice carries the description itself.
  $('pmAiDesc').classList.toggle('hidden', !known);
  if (!known) {
    const notice = document.createElement('div');
    notice.className = 'ai-notice';
    notice.innerHTML =
      '<span class="badge badge-purple">' + esc(d.category || 'Unknown') + '</span>' +
      '<span class="ai-notice-text">' + esc(desc || 'This process isn’t in our database yet.') + '</span>';
    content.insertBefore(notice, content.firstChild);
  }

  checkClaude().then((has) => {
    if (!has || !modalShows(name)) return;
    if (pointsAtClaude) $('pmAiCause').textContent = cause;
    content.querySelectorAll('.claude-box').forEach((n) => n.remove());
    const box = document.createElement('div');
    box.className = 'claude-box' + (known ? '' : ' prominent');
    const entry = explainCache.get(name);
    if (entry && entry.deep_analysis) {
      box.innerHTML = deepAnalysisHtml(entry.deep_analysis);
    } else {
      box.innerHTML =
        '<button class="btn claude-btn" data-action="ask-claude">' +
        '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M12 3l1.9 5.8L20 10l-6.1 1.2L12 17l-1.9-5.8L4 10l6.1-1.2z"/></svg>' +
        '<span class="claude-label">Ask Claude for deeper analysis</span></button>';
    }
    if (known) content.appendChild(box);
    else content.insertBefore(box, content.querySelector('.ai-fields'));
  });
}

function checkClaude() {
  if (!claudeCheck) {
    claudeCheck = fetchJSON('/api/health')
      .then((h) => !!h && h.has_claude === true)
      .catch(() => false);
  }
  return claudeCheck;
}

// The analysis is escaped first; only the paragraph breaks and **bold** runs become markup.
function deepAnalysisHtml(text) {
  const paragraphs = esc(text)
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => '<p>' + p.replace(/\*\*(.+?)\*\*/g, '<strong class="claude-strong">$1</strong>').replace(/\n/g, '<br>') + '</p>');
  return '<div class="claude-result"><div class="claude-head">Claude’s analysis</div>' + paragraphs.join('') + '</div>';
}

export async function askClaude(button) {
  const name = modalName;
  if (!name) return;
  const box = button.closest('.claude-box');
  button.disabled = true;
  button.querySelector('.claude-label').textContent = 'Asking Claude...';
  let data;
  try {
    data = await postForJSON('/api/explain-deep/' + encodeURIComponent(name));
  } catch (e) {
    if (box && modalShows(name)) box.innerHTML = '<div class="claude-error">Failed to reach Claude.</div>';
    return;
  }
  if (data && data.error) {
    if (box && modalShows(name)) box.innerHTML = '<div class="claude-error">' + esc('Error: ' + data.error) + '</div>';
    return;
  }
  const text = data && data.explanation ? String(data.explanation) : 'No response.';
  const entry = explainCache.get(name);
  if (entry) {
    entry.deep_analysis = text;
    entry.source = 'claude';
  }
  if (box && modalShows(name)) box.innerHTML = deepAnalysisHtml(text);
}

async function loadProcessHistory(name) {
  const range = state.mode;
  try {
    const data = await fetchJSON('/api/history/process/' + encodeURIComponent(name) + '?range=' + encodeURIComponent(range));
    if (!modalShows(name)) return;
    const points = Array.isArray(data.points) ? data.points : [];
    if (points.length > 1) {
      renderMultiLineChart('pmHistChart', null, null, {
        series: [{ name, color: CHART_COLORS[0], data: points.map((p) => ({ ts: Number(p.ts), value: Number(p.cpu) || 0 })) }],
        yLabel: '%',
        range,
        height: 150,
      });
    }
    if (typeof data.total_cpu_hours === 'number') $('pmCpu').textContent = data.total_cpu_hours.toFixed(2) + 'h';
    if (typeof data.peak_memory_gib === 'number') $('pmMem').textContent = data.peak_memory_gib.toFixed(2) + ' GiB';
  } catch (e) {
    console.error('Failed to load the history of ' + name, e);
  }
}

// ── Confirmation ──────────────────────────────────────────────

export function showConfirmKill(name, pids, force) {
  const list = signalablePids(pids, pidGuard()).map(String);
  if (!list.length) {
    showToast(String(name) + ' cannot be stopped from here: it is the kernel, init or this dashboard.');
    return;
  }
  const cmd = killCommand(list, force, pidGuard());
  confirmCommand = cmd;
  $('confirmTitle').textContent = force ? 'Force Quit Process?' : 'Stop Process?';
  // Built from text nodes: the name is shown exactly as the system reports it.
  const desc = $('confirmDesc');
  desc.textContent = '';
  const strong = document.createElement('strong');
  strong.textContent = String(name);
  const code = document.createElement('code');
  code.textContent = '"' + cmd + '"';
  // A name that is only the pid again ("PID 8677") is not followed by the same pid.
  const pidsShown = String(name) === 'PID ' + list[0] && list.length === 1 ? '.' : ' (PID' + (list.length > 1 ? 's' : '') + ': ' + list.join(', ') + ').';
  desc.append(
    'This will send ' + (force ? 'SIGKILL (force quit)' : 'SIGTERM (stop)') + ' to ',
    strong,
    pidsShown,
    document.createElement('br'),
    'The command ',
    code,
    ' will be copied to your clipboard.'
  );
  $('confirmProceed').textContent = force ? 'Force Quit' : 'Stop';
  openOverlay('confirmModal');
  // The first focus is on Cancel, as platforms do for actions that end processes: Enter pressed
  // out of habit then does nothing.
  $('confirmCancel').focus();
}

export function closeConfirmModal() {
  closeOverlay('confirmModal');
  confirmCommand = null;
}

export function proceedConfirm() {
  const cmd = confirmCommand;
  closeConfirmModal();
  if (cmd) copyCommand(cmd);
}

// ── Port modal ────────────────────────────────────────────────

function buildPortModal() {
  const overlay = document.createElement('div');
  overlay.id = 'portModal';
  overlay.className = 'modal-overlay';
  overlay.setAttribute('aria-hidden', 'true');
  overlay.innerHTML =
    '<div class="modal-content port-modal" role="dialog" aria-modal="true" tabindex="-1">' +
    '<button class="modal-close" data-close-modal aria-label="Close">×</button>' +
    '<div class="port-body"></div></div>';
  document.body.appendChild(overlay);
  return overlay;
}

export function openPortModal(port, processName, pid, address, label, category) {
  const overlay = $('portModal') || buildPortModal();
  portModalData = { port, processName, pid };
  overlay.querySelector('.modal-content').setAttribute('aria-label', 'Port ' + port + ', ' + processName);
  const cat = safePortCat(category);
  const cmd = 'lsof -i :' + port;
  const field = (k, v) => '<div class="pf-row"><span class="pf-label">' + k + '</span><span class="pf-value">' + esc(v) + '</span></div>';
  overlay.querySelector('.port-body').innerHTML =
    '<div class="port-hero">' +
    '<div class="port-big mono">' + esc(port) + '</div>' +
    '<div class="port-hero-meta"><div class="port-proc">' + esc(processName) + '</div>' +
    '<div class="muted mono small">' + esc(address || 'localhost:' + port) + '</div></div>' +
    '<span class="cat-badge cat-' + cat + '">' + cat + '</span></div>' +
    '<div class="port-fields">' +
    field('Process', processName) +
    field('PID', pid) +
    field('Address', address || '*:' + port) +
    (label ? field('Service', label) : '') +
    '</div>' +
    '<div class="cmd-box"><code class="mono">' + esc(cmd) + '</code>' +
    '<button class="btn btn-sm btn-secondary" data-action="port-copy" data-cmd="' + esc(cmd) + '">Copy</button></div>' +
    '<div class="port-actions">' +
    '<button class="btn btn-secondary" data-action="port-view">View Process Details</button>' +
    '<button class="btn btn-outline-orange" data-action="port-stop">Stop Process</button></div>';
  openOverlay('portModal');
}

export function portModalAction(action, el) {
  const d = portModalData;
  if (!d) return;
  if (action === 'port-copy') copyCommand(el.dataset.cmd);
  else if (action === 'port-view') {
    // The process modal takes the port modal's place, and later returns the focus to its opener.
    const opener = closeOverlay('portModal', false);
    openProcessModal(d.processName, d.pid, opener);
  } else if (action === 'port-stop') showConfirmKill(d.processName, [d.pid], false);
}
