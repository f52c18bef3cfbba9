// The page's entry module: the live poll, the server's own figures in the footer, and start-up.
import { $, MIB, fetchJSON, fmtPct, pollJSON, prefersReducedMotion, watchConnection } from './shared.js';
import { POLL_MS, state } from './state.js';
import { addLiveSample, loadStoredDescriptions, renderPorts, renderRecs, renderVisibleLive, requestPatternsOnce, setLiveHistory, snapshotUrl } from './live.js';
import { closeAllModals, openPortModal, openProcessModal, refreshProcessModal, showConfirmKill } from './modal.js';
import { bindEvents, initTheme, setMode, switchLiveTab } from './events.js';
import { loadScore, scoreLoaded } from './score.js';
import { loadMeetingModeStatus, renderMeetingModeWidget } from './meeting_mode.js';

const PORTS_POLL_MS = 15000;
const RECS_POLL_MS = 60000;
const SCORE_POLL_MS = 5000;
const MEETING_MODE_POLL_MS = 30000;
const HEALTH_POLL_MS = 30000;
const SNAPSHOT_TIMEOUT_MS = 8000;

let pollTimer = null;
let pollInFlight = false;
let pollAgain = false; // a view asked for a fresh snapshot while a poll was under way
let pollUrl = null; // the snapshot form the poll under way asks for
let lastPortsFetch = 0;
let lastProjectsFetch = 0;
let lastRecsFetch = 0;
let lastScoreLoad = 0;
let lastMeetingModeLoad = 0;
let lastHealthLoad = 0;

// ── Connection state ─────────────────────────────────────────
// The indicator follows the reconnect rule of the shared fetch: grey with "Reconnecting…" from
// the second missed answer in a row, back by itself with the next answer.
function showConnection(ok, offline) {
  const status = $('liveStatus');
  if (status.classList.contains('offline') !== offline) {
    status.classList.toggle('offline', offline);
    $('liveText').textContent = offline ? 'Reconnecting…' : '';
    status.title = offline ? 'The server is not answering; trying again every 3 seconds' : 'Live: refreshing every 3 seconds';
  }
  // The dot steps between full and half strength with each answer: it moves only when something
  // arrived, in the frame that draws the answer, and so costs no frame of its own.
  if (ok && !prefersReducedMotion()) $('liveDot').classList.toggle('tick');
}

async function loadAll() {
  // A poll still waiting for a slow server is not doubled up by the next tick.
  if (pollInFlight) return;
  pollInFlight = true;
  const now = Date.now();
  const portsDue = now - lastPortsFetch > PORTS_POLL_MS || state.ports.length === 0;
  const recsDue = now - lastRecsFetch > RECS_POLL_MS || !state.recs;
  // The projects only while their table is on screen, at the ports' pace.
  const projectsDue = state.mode === 'live' && state.tab === 'ports' && (now - lastProjectsFetch > PORTS_POLL_MS || !state.projects);
  try {
    // Only the snapshot decides whether the server answers; the slower feature requests keep
    // their last values when they fail.
    pollUrl = snapshotUrl();
    const url = pollUrl;
    const [snap, ports, recs, projects] = await Promise.all([
      pollJSON(url, SNAPSHOT_TIMEOUT_MS),
      portsDue ? fetchJSON('/api/ports').catch((e) => (console.error('Ports refresh failed', e), null)) : null,
      recsDue ? fetchJSON('/api/recommendations').catch((e) => (console.error('Advice refresh failed', e), null)) : null,
      projectsDue ? fetchJSON('/api/projects').catch((e) => (console.error('Projects refresh failed', e), null)) : null,
    ]);
    if (Array.isArray(projects)) {
      lastProjectsFetch = now;
      state.projects = projects;
    }
    if (ports) {
      lastPortsFetch = now;
      state.ports = Array.isArray(ports) ? ports : [];
    }
    if (recs) {
      lastRecsFetch = now;
      state.recs = recs;
    }
    // The learned insights are asked for once, with the first advice, whichever tab is shown.
    requestPatternsOnce();
    setSnapshot(snap, url);

    if (now - lastScoreLoad > SCORE_POLL_MS || !scoreLoaded()) {
      lastScoreLoad = now;
      loadScore();
    }
    if (now - lastMeetingModeLoad > MEETING_MODE_POLL_MS) {
      lastMeetingModeLoad = now;
      loadMeetingModeStatus();
    }
    if (now - lastHealthLoad > HEALTH_POLL_MS) {
      lastHealthLoad = now;
      loadHealth();
    }
  } catch (e) {
    console.warn('Refresh failed; trying again on the next tick', e);
  } finally {
    pollInFlight = false;
    pollUrl = null;
    if (pollAgain) {
      pollAgain = false;
      loadAll();
    }
  }
}

// `url`: the form the view wants; a poll under way that asks for it already is not repeated.
state.pollNow = (url) => {
  if (!pollInFlight) loadAll();
  else if (!url || url !== pollUrl) pollAgain = true;
};

function setSnapshot(snap, url) {
  state.snap = snap;
  state.snapUrl = url;
  // The early {"error": …} reply has no reading to chart.
  if (snap && typeof snap.cpu_percent === 'number') addLiveSample(snap);
  renderVisibleLive();
  refreshProcessModal();
}

// The footer: what this program itself costs, from /api/health, in the page's percent format.
// Servers that do not report it leave the footer empty. The same reply says which OS the
// page's texts name, and whether Claude can be asked.
async function loadHealth() {
  const el = $('selfUsage');
  try {
    const h = await fetchJSON('/api/health');
    state.health = h && typeof h === 'object' ? h : null;
    const cpu = h ? h.self_cpu_percent : undefined;
    const rss = h ? h.self_resident_bytes : undefined;
    if (typeof cpu !== 'number' || !isFinite(cpu) || typeof rss !== 'number' || !isFinite(rss)) {
      el.classList.add('hidden');
      return;
    }
    el.textContent = 'Kestoravin uses ' + fmtPct(Math.max(0, cpu)) + ' CPU · ' + Math.round(Math.max(0, rss) / MIB) + ' MiB';
    el.classList.remove('hidden');
  } catch (e) {
    console.warn('Health request failed', e);
  }
}

export function startPolling() {
  if (pollTimer || document.hidden) return;
  loadAll();
  pollTimer = setInterval(loadAll, POLL_MS);
}

export function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

// What the browser tests drive directly; the page itself never reads it.
window.kv = {
  setMode,
  switchLiveTab,
  openProcessModal,
  openPortModal,
  showConfirmKill,
  closeAllModals,
  loadAll,
  stopPolling,
  loadScore,
  loadMeetingModeStatus,
  renderPorts,
  renderRecs,
  setSnapshot(snap) {
    state.snap = snap;
  },
  get pollInFlight() {
    return pollInFlight;
  },
};

async function init() {
  initTheme();
  bindEvents();
  watchConnection(showConnection);
  renderMeetingModeWidget();
  loadStoredDescriptions();
  lastHealthLoad = Date.now();
  // The texts name the machine from the health reply, so the first drawing waits for it. The
  // server keeps the last few minutes of samples, so the charts start full, not flat.
  const samples = fetchJSON('/api/history?range=live').catch((e) => console.error('Failed to load recent samples', e));
  await loadHealth();
  const live = await samples;
  if (Array.isArray(live) && live.length) setLiveHistory(live);
  startPolling();
}

init();
