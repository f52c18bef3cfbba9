// Polling, description lookups and start-up. Loaded last: everything it calls is defined.
'use strict';

function drawLiveCharts() {
  updateChart('cpuLine', 'cpuArea', history.map((h) => h.cpu), 100);
  updateChart('memLine', 'memArea', history.map((h) => h.mem), 100);
}

async function loadAll() {
  const now = Date.now();
  const portsDue = now - lastPortsFetch > PORTS_POLL_MS || currentPorts.length === 0;
  const recsDue = now - lastRecsFetch > RECS_POLL_MS || !currentRecs;
  try {
    const [snap, ports, recs] = await Promise.all([
      fetchJSON('/api/snapshot'),
      portsDue ? fetchJSON('/api/ports') : Promise.resolve(currentPorts),
      recsDue ? fetchJSON('/api/recommendations') : Promise.resolve(currentRecs),
    ]);
    if (portsDue) {
      lastPortsFetch = now;
      currentPorts = Array.isArray(ports) ? ports : [];
    }
    if (recsDue) {
      lastRecsFetch = now;
      currentRecs = recs;
    }

    currentSnap = snap;
    // The early {"error": …} reply has no reading to chart.
    if (snap && typeof snap.cpu_percent === 'number') {
      history.push({ cpu: snap.cpu_percent, mem: snap.memory_percent, ts: snap.timestamp });
      if (history.length > MAX_HISTORY) history.shift();
    }

    renderMetrics(snap);
    drawLiveCharts();
    renderTopProcesses();
    renderProcesses();
    renderPorts(currentPorts);
    renderRecs(currentRecs);

    if (now - lastScoreLoad > SCORE_POLL_MS || !currentScore) {
      lastScoreLoad = now;
      loadScore();
    }
    if (now - lastMeetingModeLoad > MEETING_MODE_POLL_MS) {
      lastMeetingModeLoad = now;
      loadMeetingModeStatus();
    }
  } catch (e) {
    console.error('Refresh failed; trying again on the next tick', e);
  }
}

function startPolling() {
  if (pollTimer) return;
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
      drawLiveCharts();
    }
  } catch (e) {
    console.error('Failed to load recent samples', e);
  }
  startPolling();
}

init();
