// Polling, description lookups and start-up. Loaded last: everything it calls is defined.
'use strict';

let chartsDrawnFor = null; // the newest sample the live charts show

// Redrawn only when a sample arrived since the last drawing, and only while visible.
function drawLiveCharts(force) {
  const last = history.length ? history[history.length - 1] : null;
  const key = last ? last.ts + ':' + history.length : '';
  if (!force && key === chartsDrawnFor) return;
  chartsDrawnFor = key;
  updateChart('cpuLine', 'cpuArea', history.map((h) => h.cpu), 100);
  updateChart('memLine', 'memArea', history.map((h) => h.mem), 100);
}

// ── Connection state ─────────────────────────────────────────
// One missed answer is a hiccup; from the second in a row the page says it is reconnecting,
// and the next answer puts it back without the user doing anything.

function setConnection(ok) {
  failedPolls = ok ? 0 : failedPolls + 1;
  const offline = failedPolls >= RECONNECT_AFTER;
  const status = $('liveStatus');
  if (status.classList.contains('offline') !== offline) {
    status.classList.toggle('offline', offline);
    $('liveText').textContent = offline ? 'Reconnecting…' : '';
    status.title = offline ? 'The server is not answering; trying again every 3 seconds' : 'Live: refreshing every 3 seconds';
  }
  // One blink per answer, in two steps and no tween: the dot changes only when something
  // arrived, and costs two frames, not the stream of frames an animation would.
  if (ok && !prefersReducedMotion()) {
    const dot = $('liveDot');
    dot.classList.add('tick');
    clearTimeout(setConnection.tickTimer);
    setConnection.tickTimer = setTimeout(() => dot.classList.remove('tick'), 250);
  }
}

const SNAPSHOT_TIMEOUT_MS = 8000;
let pollInFlight = false;

function fetchWithTimeout(url, ms) {
  const signal = typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? AbortSignal.timeout(ms) : undefined;
  return fetchJSON(url, signal ? { signal } : undefined);
}

async function loadAll() {
  // A poll still waiting for a slow server is not doubled up by the next tick.
  if (pollInFlight) return;
  pollInFlight = true;
  const now = Date.now();
  const portsDue = now - lastPortsFetch > PORTS_POLL_MS || currentPorts.length === 0;
  const recsDue = now - lastRecsFetch > RECS_POLL_MS || !currentRecs;
  try {
    // Only the snapshot decides whether the server answers; the slower feature requests keep
    // their last values when they fail.
    const [snap, ports, recs] = await Promise.all([
      fetchWithTimeout('/api/snapshot', SNAPSHOT_TIMEOUT_MS),
      portsDue ? fetchJSON('/api/ports').catch((e) => (console.error('Ports refresh failed', e), null)) : null,
      recsDue ? fetchJSON('/api/recommendations').catch((e) => (console.error('Advice refresh failed', e), null)) : null,
    ]);
    setConnection(true);
    if (ports) {
      lastPortsFetch = now;
      currentPorts = Array.isArray(ports) ? ports : [];
    }
    if (recs) {
      lastRecsFetch = now;
      currentRecs = recs;
    }
    // The learned insights are asked for once, with the first advice, whichever tab is shown.
    if (!patternsRequested) {
      patternsRequested = true;
      loadPatternInsights();
    }

    currentSnap = snap;
    // The early {"error": …} reply has no reading to chart.
    if (snap && typeof snap.cpu_percent === 'number') {
      history.push({ cpu: snap.cpu_percent, mem: snap.memory_percent, ts: snap.timestamp });
      if (history.length > MAX_HISTORY) history.shift();
    }

    renderVisibleLive();

    if (now - lastScoreLoad > SCORE_POLL_MS || !currentScore) {
      lastScoreLoad = now;
      loadScore();
    }
    if (now - lastMeetingModeLoad > MEETING_MODE_POLL_MS) {
      lastMeetingModeLoad = now;
      loadMeetingModeStatus();
    }
    if (now - lastHealthLoad > HEALTH_POLL_MS) {
      lastHealthLoad = now;
      loadSelfUsage();
    }
  } catch (e) {
    setConnection(false);
    console.warn('Refresh failed; trying again on the next tick', e);
  } finally {
    pollInFlight = false;
  }
}

// The footer: what this program itself costs, from /api/health. Servers that do not report it
// leave the footer empty.
async function loadSelfUsage() {
  const el = $('selfUsage');
  try {
    const h = await fetchJSON('/api/health');
    const cpu = h ? h.self_cpu_percent : undefined;
    const rss = h ? h.self_rss_bytes : undefined;
    if (typeof cpu !== 'number' || !isFinite(cpu) || typeof rss !== 'number' || !isFinite(rss)) {
      el.classList.add('hidden');
      return;
    }
    el.textContent = 'Kestoravin uses ' + Math.max(0, cpu).toFixed(1) + ' % CPU · ' + Math.round(Math.max(0, rss) / MIB) + ' MiB';
    el.classList.remove('hidden');
  } catch (e) {
    console.warn('Health request failed', e);
  }
}

function startPolling() {
  if (pollTimer || document.hidden) return;
  loadAll();
  pollTimer = setInterval(loadAll, POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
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

function loadStoredDescriptions() {
  try {
    const stored = JSON.parse(localStorage.getItem(DESC_STORAGE_KEY) || '{}');
    if (stored && typeof stored === 'object') {
      for (const [name, text] of Object.entries(stored)) if (typeof text === 'string' && text) processDescriptions[name] = text;
    }
  } catch (e) {
    /* a damaged entry is simply ignored */
  }
}

async function init() {
  initTheme();
  bindEvents();
  renderMeetingModeWidget();
  loadStoredDescriptions();
  // The server keeps the last few minutes of samples, so the charts start full, not flat.
  try {
    const live = await fetchJSON('/api/history?range=live');
    if (Array.isArray(live) && live.length) {
      history = live.map((p) => ({ cpu: p.cpu, mem: p.mem, ts: p.ts }));
      if (currentTab === 'overview') drawLiveCharts();
    }
  } catch (e) {
    console.error('Failed to load recent samples', e);
  }
  startPolling();
}

init();
