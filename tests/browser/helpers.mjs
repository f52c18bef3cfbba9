// Shared harness of the browser tests: a real `kestoravin serve` on a free loopback port with
// HOME in a temporary folder, a headless Debian Chromium, and canned API replies where a test
// needs data the live machine cannot give.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, appendFileSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { before, after } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const BINARY = process.env.KV_BINARY || path.join(repo, 'build', 'kestoravin');
export const FAKE_BIN = process.env.KV_FAKE_BIN || path.join(repo, 'tests', 'fixtures', 'bin');
export const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
export const SCREENSHOT_DIR = process.env.KV_SCREENSHOT_DIR || path.join(repo, 'build', 'screens');

// ── The server ───────────────────────────────────────────────

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function localDate(tsSeconds) {
  const d = new Date(tsSeconds * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// One day-file line, keys in the order the server writes them.
export function dayFileLine(p) {
  return JSON.stringify({
    ts: p.ts,
    cpu: p.cpu,
    mem: p.mem,
    mem_used: p.mem_used,
    mem_total: p.mem_total,
    procs: p.procs.map((q) => ({ n: q.n, cpu: q.cpu, mem: q.mem })),
  });
}

function appendDayLines(home, entries) {
  const dir = path.join(home, 'Library', 'Application Support', 'kestoravin', 'history');
  mkdirSync(dir, { recursive: true });
  for (const [ts, line] of entries) appendFileSync(path.join(dir, localDate(ts) + '.jsonl'), line + '\n');
}

// Writes points into the day files named by each point's local date, as the minute task does.
export function writeHistory(home, points) {
  appendDayLines(home, points.map((p) => [p.ts, dayFileLine(p)]));
}

// Writes minute score samples {ts, score} into the same day files, shaped as the minute task
// writes them next to its points.
export function writeScoreSamples(home, samples) {
  appendDayLines(
    home,
    samples.map(({ ts, score }) => {
      const d = new Date(ts * 1000);
      const line = {
        timestamp: d.toISOString(),
        hour: d.getHours(),
        weekday: d.getDay(),
        performance_score: score,
        cpu_percent: 20,
        memory_percent: 50,
        top_process: 'node',
        top_process_cpu: 10,
      };
      return [ts, JSON.stringify(line)];
    })
  );
}

// Runs `kestoravin serve` on `port` and waits until it answers.
async function spawnServe(home, port, env) {
  const child = spawn(BINARY, ['serve', '--port', String(port)], {
    env: { HOME: home, PATH: `${FAKE_BIN}:/usr/bin:/bin`, KV_TOOL_LOG: path.join(home, 'tools.log'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.resume();
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`serve exited with ${child.exitCode}: ${stderr}`);
    try {
      const res = await fetch(url + '/api/health');
      if (res.ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('serve did not answer within 20 s: ' + stderr);
    }
    await sleep(100);
  }
  return child;
}

async function endServe(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(3000)]);
  if (child.exitCode === null) {
    child.kill('SIGKILL');
    await exited;
  }
}

// Starts `kestoravin serve`; `prepare(home)` may write files before it starts.
export async function startServer({ prepare, env = {} } = {}) {
  if (!existsSync(BINARY)) throw new Error(`kestoravin binary not found at ${BINARY} (set KV_BINARY)`);
  const home = mkdtempSync(path.join(tmpdir(), 'kv-browser-'));
  if (prepare) prepare(home);
  const port = await freePort();
  let child = await spawnServe(home, port, env);
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    home,
    // Stops the server but keeps its home, so `resume` brings the same one back on the same port.
    async pause() {
      await endServe(child);
    },
    async resume() {
      child = await spawnServe(home, port, env);
    },
    async stop() {
      await endServe(child);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// ── One harness per test file ────────────────────────────────

// Starts the servers a test file needs (named; one called `server` by default, each with the
// options of startServer) and one Chromium before its tests, and stops them all after. The
// returned object holds them by name, `browser`, and withPage.
export function useHarness(servers = { server: {} }) {
  const h = { browser: null };
  before(async () => {
    const names = Object.keys(servers);
    const started = await Promise.all(names.map((n) => startServer(servers[n])));
    names.forEach((n, i) => (h[n] = started[i]));
    h.browser = await launchBrowser();
  });
  after(async () => {
    await h.browser?.close();
    for (const n of Object.keys(servers)) await h[n]?.stop();
  });
  // A page (see openPage) with canned replies `mocks`, on `options.server` or the default server,
  // closed once fn(page, {context, problems}) is done.
  h.withPage = async (mocks, fn, options = {}) => {
    const { server = h.server, ...rest } = options;
    const { page, context, problems } = await openPage(h.browser, server, { mocks, ...rest });
    try {
      return await fn(page, { context, problems });
    } finally {
      await context.close();
    }
  };
  return h;
}

// ── Chromium's own CPU time ──────────────────────────────────

// Clock ticks (utime + stime, plus cutime + cstime of children already reaped) of every
// Chromium process this test process started: the browser, its GPU, network and renderer
// processes. The server, also a child of this process, is not part of the tree.
export function chromiumCpuSeconds() {
  const procs = new Map();
  for (const ent of readdirSync('/proc')) {
    if (!/^\d+$/.test(ent)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${ent}/stat`, 'utf8');
    } catch {
      continue; // gone between listing and reading
    }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const f = stat.slice(close + 2).split(' '); // f[0] is field 3, the state
    procs.set(Number(ent), { comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) });
  }
  const children = new Map();
  for (const [pid, p] of procs) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(pid);
  }
  const roots = (children.get(process.pid) || []).filter((pid) => procs.get(pid).comm.startsWith('chrom'));
  let ticks = 0;
  let count = 0;
  const stack = [...roots];
  while (stack.length) {
    const pid = stack.pop();
    ticks += procs.get(pid).ticks;
    count++;
    stack.push(...(children.get(pid) || []));
  }
  if (!count) throw new Error('no Chromium process found among the children of ' + process.pid);
  return { seconds: ticks / CLOCK_TICKS, processes: count };
}

// What the open Overview costs while nothing happens: Chromium's own CPU time over `windowMs`
// idle on the Overview, and over as long on a blank page just before, in the same browser and
// run, so a busy machine moves both figures alike. Motion as most users have it: nothing reduced.
export async function idleOverviewCost(browser, server, { windowMs = 30000 } = {}) {
  const cpuOver = async (ms) => {
    const start = chromiumCpuSeconds();
    await sleep(ms);
    return chromiumCpuSeconds().seconds - start.seconds;
  };
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion: 'no-preference' });
  try {
    const blank = await context.newPage();
    await blank.goto('about:blank');
    await sleep(2000);
    const blankSeconds = await cpuOver(windowMs);
    await blank.close();

    const page = await context.newPage();
    await serveStaticFromDisk(page);
    await page.goto(server.url + '/');
    await eventually(async () => {
      if (!/%$/.test(await page.locator('#cpuValue').textContent())) throw new Error('no CPU figure yet');
      if (!/^\d+$/.test(await page.locator('#scoreWidget .score-value').textContent())) throw new Error('no score yet');
    });
    await sleep(3000); // entry animations and the first round of requests are over
    const pageSeconds = await cpuOver(windowMs);
    const stillPolling = /%$/.test(await page.locator('#cpuValue').textContent());
    return { blankSeconds, pageSeconds, above: pageSeconds - blankSeconds, stillPolling };
  } finally {
    await context.close();
  }
}

// ── The browser ──────────────────────────────────────────────

export async function launchBrowser() {
  // playwright-core gives every launch a fresh, empty profile folder of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page whose console errors, uncaught exceptions and failed requests are collected.
export async function openPage(browser, server, { viewport = { width: 1280, height: 800 }, reducedMotion = 'reduce', mocks, goto = true } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  if (mocks) await mockApi(page, mocks);
  await serveStaticFromDisk(page);
  if (goto) await page.goto(server.url + '/');
  return { page, context, problems };
}

// While working on the page, KV_STATIC_DIR=static serves its files from disk instead of the
// copies built into the binary, so a change needs no rebuild. Unset, the binary's own are used.
const STATIC_TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
export async function serveStaticFromDisk(page) {
  const dir = process.env.KV_STATIC_DIR;
  if (!dir) return;
  await page.route(
    (url) => url.pathname === '/' || url.pathname.startsWith('/static/'),
    (route) => {
      const { pathname } = new URL(route.request().url());
      const file = pathname === '/' ? path.join(dir, 'index.html') : path.join(dir, pathname.slice('/static/'.length));
      return route.fulfill({ status: 200, contentType: STATIC_TYPES[path.extname(file)], body: readFileSync(file) });
    }
  );
}

// Retries an assertion until it holds or the time is up; the last failure is rethrown.
export async function eventually(fn, { timeout = 8000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(interval);
    }
  }
}

export const text = (page, selector) => page.locator(selector).textContent();

// axe-core's serious and critical findings on the page, or inside `selector` only.
export async function axeViolations(page, selector) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate((sel) => window.axe.run(sel || document, { resultTypes: ['violations'] }), selector);
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => n.target.join(' ') + ' — ' + (n.failureSummary || '').split('\n').slice(1, 2).join('')).join(' | ')}`);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// ── Canned API replies ───────────────────────────────────────

// Replies shaped as the server sends them: generic JSON objects with sorted keys and
// single-precision numbers widened to double.
export const widen = (v) => Math.fround(v);

export function proc({ pid, name, cpu = 0, rss = 10 * 2 ** 20, status = 'Sleep', ppid = 1, children = 0 }) {
  return {
    children_count: children,
    cpu_percent: widen(cpu),
    memory_rss: rss,
    memory_vms: rss * 4,
    name,
    pid,
    ppid,
    status,
  };
}

export function snapshot(overrides = {}, processes) {
  return {
    battery_charging: null,
    battery_percent: null,
    cpu_count: 8,
    cpu_percent: widen(12.5),
    memory_available: 8 * 2 ** 30,
    memory_pressure: 'normal',
    memory_percent: widen(50),
    memory_total: 16 * 2 ** 30,
    memory_used: 8 * 2 ** 30,
    processes: processes || [
      proc({ pid: 1, name: 'launchd', ppid: null, children: 2 }),
      proc({ pid: 100, name: 'Safari', cpu: 30, rss: 800 * 2 ** 20, status: 'Run', children: 1 }),
      proc({ pid: 101, name: 'Safari Web Content', cpu: 4, rss: 300 * 2 ** 20, ppid: 100 }),
      proc({ pid: 200, name: 'node', cpu: 2, rss: 120 * 2 ** 20 }),
    ],
    swap_total: 0,
    swap_used: 0,
    timestamp: Date.now() / 1000,
    uptime: 93784,
    ...overrides,
  };
}

export const scoreReply = (overall, grade = 'B') => ({
  components: [
    { details: 'Healthy CPU: 12.5%', name: 'CPU Headroom', score: widen(87.5), weight: 30, weighted_score: widen(26.25) },
    { details: 'Memory: 50.0% (normal)', name: 'Memory Pressure', score: 50, weight: 25, weighted_score: widen(12.5) },
    { details: 'I/O: 2.0 MB/s', name: 'Disk I/O', score: widen(99.6), weight: 15, weighted_score: widen(14.94) },
    { details: 'No swap in use', name: 'Swap Usage', score: 100, weight: 15, weighted_score: 15 },
    { details: '350 processes', name: 'Process Efficiency', score: 95, weight: 15, weighted_score: widen(14.25) },
  ],
  grade,
  overall: widen(overall),
  timestamp: Date.now() / 1000,
  trend: 'stable',
});

export const meetingOff = { auto_restore_minutes: 60, enabled: false, enabled_since: null, paused_names: [], paused_pids: [] };

// Defaults for every endpoint the page polls, so a mocked page never depends on the machine.
export function defaultMocks() {
  return {
    '/api/snapshot': snapshot(),
    '/api/ports': [],
    '/api/projects': [],
    '/api/recommendations': { _version: 1, recommendations: [], savings: { count: 0, cpu_percent: 0, memory_gib: 0 } },
    '/api/score': scoreReply(84),
    '/api/meeting-mode/status': meetingOff,
    '/api/patterns': { generated_at_epoch: 0, patterns: [], predictions: [], stats: { total_data_points: 0 } },
    '/api/history?range=live': [],
    '/api/health': { has_claude: false, os: 'macos', status: 'ok', version: '1.5.4' },
    '/api/explain-batch': { descriptions: {}, unknown: [] },
  };
}

// Serves canned replies for /api/ paths. A handler is a value (sent as JSON), or a function
// (request) => value | {status, body} | undefined; undefined passes the request to the server.
// `mocks` is read on every request, so a test may change entries while the page runs.
export async function mockApi(page, mocks) {
  await page.route(
    (url) => url.pathname.startsWith('/api/'),
    async (route) => {
      const url = new URL(route.request().url());
      const key = [url.pathname + url.search, url.pathname].find((k) => Object.prototype.hasOwnProperty.call(mocks, k));
      if (key === undefined) return route.continue();
      let reply = mocks[key];
      if (typeof reply === 'function') reply = await reply(route.request());
      if (reply === undefined) return route.continue();
      if (reply && reply.__status) return route.fulfill({ status: reply.__status, contentType: 'application/json', body: JSON.stringify(reply.body ?? {}) });
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    }
  );
}
