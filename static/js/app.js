'use strict';
// A minimal live summary until the full dashboard lands.
(function () {
  const summary = document.getElementById('summary');
  async function refresh() {
    try {
      const snap = await (await fetch('/api/snapshot')).json();
      if (snap.error) { summary.textContent = snap.error; return; }
      summary.textContent = 'CPU ' + snap.cpu_percent.toFixed(1) + '% · Memory ' +
        snap.memory_percent.toFixed(0) + '% · ' + snap.processes.length + ' processes';
    } catch (e) {
      summary.textContent = 'The server is not reachable.';
    }
  }
  refresh();
  setInterval(refresh, 3000);
})();
