// `make bench`: the idle Overview page's cost, Chromium's own CPU time per 30 s above a blank
// page measured in the same run, printed with its goal; then where the page's time goes, from a
// Chromium trace of the same idle Overview (script, style, layout, paint, raster, …), so the
// figure says what to cut. Runs against the built binary (KV_BINARY, default build/kestoravin)
// with a temporary HOME.
import { writeFileSync } from 'node:fs';
import { startServer, launchBrowser, idleOverviewCost, serveStaticFromDisk, eventually, sleep } from './helpers.mjs';

const GOAL_ABOVE_SECONDS = 0.5;
const TRACE_MS = 30000;

// The timeline's own event names, by the kind of work the page causes.
const KIND = {
  script: ['FunctionCall', 'EvaluateScript', 'v8.compile', 'v8.compileModule', 'v8.evaluateModule', 'v8.run', 'V8.Execute', 'TimerFire', 'FireAnimationFrame', 'FireIdleCallback', 'EventDispatch', 'RunMicrotasks', 'XHRReadyStateChange', 'XHRLoad', 'MinorGC', 'MajorGC', 'V8.GCScavenger', 'V8.GCFinalizeMC', 'BlinkGC.AtomicPhase', 'ResourceReceivedData', 'ResourceFinish'],
  style: ['UpdateLayoutTree', 'RecalculateStyles', 'ParseAuthorStyleSheet'],
  layout: ['Layout', 'UpdateLayoutObjects'],
  paint: ['PrePaint', 'Paint', 'PaintImage', 'Layerize', 'UpdateLayer', 'UpdateLayerTree'],
  raster: ['RasterTask', 'Rasterize', 'GPUTask', 'ImageDecodeTask', 'Decode Image'],
  composite: ['Commit', 'CompositeLayers', 'ActivateLayerTree', 'DrawFrame', 'Display::DrawAndSwap'],
  parse: ['ParseHTML'],
};
const kindOf = new Map(Object.entries(KIND).flatMap(([kind, names]) => names.map((n) => [n, kind])));

// Seconds of self time per kind (an event's time less that of the events inside it, so a style
// recalculation forced by script counts as style), over every thread of the trace; task time
// that no known event explains is "other".
function breakdown(trace) {
  const byThread = new Map();
  const open = new Map();
  for (const e of trace.traceEvents || []) {
    const key = e.pid + ':' + e.tid;
    let span = null;
    if (e.ph === 'X' && typeof e.dur === 'number') span = { name: e.name, ts: e.ts, end: e.ts + e.dur };
    else if (e.ph === 'B') (open.get(key) || open.set(key, []).get(key)).push(e);
    else if (e.ph === 'E') {
      const b = (open.get(key) || []).pop();
      if (b) span = { name: b.name, ts: b.ts, end: e.ts };
    }
    if (!span) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(span);
  }
  const out = {};
  for (const spans of byThread.values()) {
    spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
    const stack = [];
    // Closed with its ancestors still on the stack: time no known event names goes to the
    // nearest known one around it.
    const close = (s) => {
      const kind = kindOf.get(s.name) || [...stack].reverse().map((p) => kindOf.get(p.name)).find(Boolean) || 'other';
      out[kind] = (out[kind] || 0) + (s.end - s.ts - s.inner) / 1e6;
    };
    for (const s of spans) {
      s.inner = 0;
      while (stack.length && stack[stack.length - 1].end <= s.ts) close(stack.pop());
      if (stack.length) stack[stack.length - 1].inner += Math.min(s.end, stack[stack.length - 1].end) - s.ts;
      stack.push(s);
    }
    while (stack.length) close(stack.pop());
  }
  return out;
}

async function traceIdleOverview(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion: 'no-preference' });
  try {
    const page = await context.newPage();
    await serveStaticFromDisk(page);
    await page.goto(server.url + '/');
    await eventually(async () => {
      if (!/%$/.test(await page.locator('#cpuValue').textContent())) throw new Error('no CPU figure yet');
    });
    await sleep(3000);
    await browser.startTracing(page, {
      categories: ['-*', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel', 'v8.execute', 'blink.user_timing'],
    });
    await sleep(TRACE_MS);
    return JSON.parse((await browser.stopTracing()).toString('utf8'));
  } finally {
    await context.close();
  }
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const c = await idleOverviewCost(browser, server);
  const ratio = c.blankSeconds > 0 ? c.pageSeconds / c.blankSeconds : Infinity;
  console.log(
    `idle Overview page, Chromium CPU per 30 s: ${c.pageSeconds.toFixed(2)} s / blank page ${c.blankSeconds.toFixed(2)} s = ${ratio.toFixed(2)}×; ` +
      `${c.above.toFixed(2)} s above blank (goal ≤ ${GOAL_ABOVE_SECONDS} s) ${c.above <= GOAL_ABOVE_SECONDS ? 'met' : 'NOT met'}`
  );
  const trace = await traceIdleOverview(browser, server);
  // KV_TRACE_OUT=file keeps the trace, for the Performance panel of Chromium's developer tools.
  if (process.env.KV_TRACE_OUT) writeFileSync(process.env.KV_TRACE_OUT, JSON.stringify(trace));
  const kinds = breakdown(trace);
  const order = [...Object.keys(KIND), 'other'];
  const total = order.reduce((sum, k) => sum + (kinds[k] || 0), 0);
  console.log(
    `  where it goes (trace of ${TRACE_MS / 1000} s idle, every Chromium thread, self time): ` +
      order.map((k) => `${k} ${(kinds[k] || 0).toFixed(3)} s`).join(', ') +
      `; traced ${total.toFixed(2)} s beside the ${c.above.toFixed(2)} s above blank (goal ≤ ${GOAL_ABOVE_SECONDS} s)`
  );
} finally {
  await browser.close();
  await server.stop();
}
