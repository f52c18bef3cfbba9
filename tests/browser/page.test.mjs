// The page against the real, un-mocked server: it loads cleanly, fills from the live snapshot,
// keeps the chosen theme and lays out for narrow windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, openPage, eventually, text, screenshot } from './helpers.mjs';

const h = useHarness();

function fmtBytes(b) {
  return b < 2 ** 30 ? (b / 2 ** 20).toFixed(0) + ' MiB' : (b / 2 ** 30).toFixed(1) + ' GiB';
}

test('the page loads with no console error and no failed request, and fills from the snapshot', async (t) => {
  const { page, context, problems } = await openPage(h.browser, h.server, { reducedMotion: 'no-preference', goto: false });
  try {
    const requests = new Set();
    page.on('request', (r) => requests.add(new URL(r.url()).pathname));
    await page.goto(h.server.url + '/');  // with the listener in place, the first round is seen too
    const snap = await (await fetch(h.server.url + '/api/snapshot')).json();

    await eventually(async () => assert.match(await text(page, '#cpuValue'), /^\d+\.\d%$/));
    assert.equal(await page.title(), 'Kestoravin');
    assert.equal(await text(page, '#cpuCores'), `${snap.cpu_count} cores`);
    assert.match(await text(page, '#memValue'), /^\d+\.\d%$/);
    assert.ok((await text(page, '#memSub')).includes(' / ' + fmtBytes(snap.memory_total)));
    assert.match(await text(page, '#memPressure'), /^(Normal|Warning|Critical)$/);
    assert.match(await text(page, '#procCount'), /^\d+$/);
    assert.match(await text(page, '#procApps'), /^\d+ apps?$/);
    assert.match(await text(page, '#uptimeValue'), /^(\d+d )?(\d+h )?\d+m$/);
    // On macOS the fake pmset on PATH reports 85 % and charging; a Linux machine without a battery
    // in /sys/class/power_supply shows no battery card.
    if (snap.battery_percent == null) {
      assert.ok(!(await page.isVisible('#card-battery')));
    } else {
      assert.ok(await page.isVisible('#card-battery'));
      assert.equal(await text(page, '#battPct'), `${Math.round(snap.battery_percent)}%`);
    }
    assert.match(await text(page, '#topCount'), /^\d+ active \/ \d+ total$/);

    // Widgets, ports, advice and the description batch all reach the server once.
    await eventually(async () => assert.match(await page.locator('#scoreWidget .score-value').textContent(), /^\d+$/));
    // The switch stays disabled until the first meeting-mode status has arrived.
    await eventually(async () => assert.equal(await page.isEnabled('#meetingModeToggle'), true));
    assert.equal(await page.locator('#meetingModeWidget .mm-subtitle').textContent(), 'Pause background processes for smooth video calls');
    await eventually(async () => assert.ok(requests.has('/api/explain-batch')), { timeout: 10000 });
    for (const p of ['/api/snapshot', '/api/ports', '/api/recommendations', '/api/score', '/api/meeting-mode/status', '/api/patterns']) {
      await eventually(async () => assert.ok(requests.has(p), p));
    }
    // The server itself listens on its port; the ports tab lists it once shown.
    await page.keyboard.press('3');
    await eventually(async () => assert.equal(await page.locator(`#portsTable tr[data-port="${h.server.port}"]`).count(), 1));
    assert.match(await text(page, '#portCount'), /^\d+ ports$/);
    await page.keyboard.press('1');

    t.diagnostic('screenshot: ' + (await screenshot(page, 'overview-dark-1280')));
    await page.keyboard.press('t');
    await page.waitForTimeout(400);
    t.diagnostic('screenshot: ' + (await screenshot(page, 'overview-light-1280')));
    await page.keyboard.press('4');
    await page.waitForTimeout(600);
    t.diagnostic('screenshot: ' + (await screenshot(page, 'speedup-light-1280')));
    await page.keyboard.press('2');
    await page.waitForTimeout(600);
    t.diagnostic('screenshot: ' + (await screenshot(page, 'processes-light-1280')));
    await page.keyboard.press('t');

    // A further poll after all of that still runs cleanly.
    await page.waitForTimeout(3500);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the page is one module graph served as JavaScript, and leaves nothing on window but the test hooks', async () => {
  const { page, context, problems } = await openPage(h.browser, h.server, { goto: false });
  try {
    const scripts = new Map();
    page.on('response', (r) => {
      if (r.url().endsWith('.js')) scripts.set(new URL(r.url()).pathname, r.headers()['content-type']);
    });
    // What a page of the same origin without scripts has on window. That page asks for a favicon
    // the server does not have, and the 404 may come in at any time: answered here, it never does.
    await page.route('**/favicon.ico', (route) => route.fulfill({ status: 204, body: '' }));
    await page.goto(h.server.url + '/api/health');
    const blank = await page.evaluate(() => Object.getOwnPropertyNames(window));
    await page.goto(h.server.url + '/');
    await eventually(async () => assert.match(await text(page, '#cpuValue'), /%$/));
    assert.deepEqual(await page.$$eval('script[src]', (els) => els.map((e) => [e.getAttribute('src'), e.type])), [['/static/js/app.js', 'module']]);
    // The views, the process tree and the one helper module every view imports; the stand-alone widgets are not loaded.
    assert.deepEqual([...scripts.keys()].sort(), ['app', 'charts', 'containers', 'events', 'historical', 'live', 'machine', 'meeting_mode', 'modal', 'proctree', 'score', 'shared', 'state'].map((m) => `/static/js/${m}.js`));
    for (const type of scripts.values()) assert.equal(type, 'text/javascript; charset=utf-8');
    assert.deepEqual(await page.evaluate((before) => Object.getOwnPropertyNames(window).filter((n) => !before.includes(n)), blank), ['kv']);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the theme starts dark and the light choice survives a reload', async () => {
  const { page, context, problems } = await openPage(h.browser, h.server);
  try {
    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    const icon = () => page.$eval('#themeIcon', (svg) => svg.innerHTML);
    assert.equal(await isDark(), true);
    assert.match(await icon(), /^<path/, 'moon in the dark theme');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(0, 0, 0)');

    await page.click('#themeToggle');
    assert.equal(await isDark(), false);
    assert.match(await icon(), /<circle cx="12" cy="12" r="5"/, 'sun in the light theme');
    assert.equal(await page.evaluate(() => localStorage.getItem('kv-theme')), 'light');

    await page.reload();
    assert.equal(await isDark(), false);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(245, 245, 247)');
    await page.keyboard.press('t');
    assert.equal(await isDark(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('kv-theme')), 'dark');
    await page.reload();
    assert.equal(await isDark(), true);
    // Reloads abort whatever was in flight; only those aborts are expected.
    assert.deepEqual(problems.filter((p) => !p.includes('net::ERR_ABORTED')), []);
  } finally {
    await context.close();
  }
});

test('narrow windows stack the widgets and show two metric columns', async (t) => {
  const columns = (page, id) => page.$eval('#' + id, (el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  const { page, context } = await openPage(h.browser, h.server, { viewport: { width: 600, height: 800 } });
  try {
    await eventually(async () => assert.match(await text(page, '#cpuValue'), /%$/));
    assert.equal(await columns(page, 'metricsGrid'), 2);
    const score = await page.locator('#scoreWidget').boundingBox();
    const meeting = await page.locator('#meetingModeWidget').boundingBox();
    assert.ok(meeting.y >= score.y + score.height, 'meeting mode sits below the score');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 600, 'nothing overflows sideways');
    t.diagnostic('screenshot: ' + (await screenshot(page, 'overview-dark-600')));

    // 768–1023 px: six tracks that seat five cards 3 + 2, or four 2 + 2; wider, one row.
    const snap = await (await fetch(h.server.url + '/api/snapshot')).json();
    const cards = snap.battery_percent == null ? 4 : 5;
    for (const [width, metrics] of [[768, 6], [1024, cards], [1280, cards]]) {
      await page.setViewportSize({ width, height: 800 });
      assert.equal(await columns(page, 'metricsGrid'), metrics, `metrics at ${width}`);
    }
    const s = await page.locator('#scoreWidget').boundingBox();
    const m = await page.locator('#meetingModeWidget').boundingBox();
    assert.equal(Math.round(s.y), Math.round(m.y), 'side by side on a wide window');
  } finally {
    await context.close();
  }
});

test('with reduced motion, tabs and views switch without animating', async () => {
  // Runs in the page: the state right after the switch, and once a 20 ms timer has fired.
  const probe = () =>
    page.evaluate(async () => {
      const tab = () => document.querySelector('.tab-content.active').id;
      const view = () => document.querySelector('.view-container.active').id;
      kv.switchLiveTab('processes');
      kv.setMode('1d');
      const before = [tab(), view()];
      await new Promise((r) => setTimeout(r, 20));
      return { before, after: [tab(), view()], duration: getComputedStyle(document.documentElement).getPropertyValue('--dur-normal').trim() };
    });
  let page;
  for (const [motion, after, duration] of [
    ['reduce', ['tab-processes', 'histView'], '0ms'],
    ['no-preference', ['tab-overview', 'liveView'], '350ms'],
  ]) {
    const opened = await openPage(h.browser, h.server, { reducedMotion: motion });
    page = opened.page;
    try {
      await eventually(async () => assert.match(await text(page, '#cpuValue'), /%$/));
      const r = await probe();
      assert.deepEqual(r.before, ['tab-overview', 'liveView'], motion);
      assert.deepEqual(r.after, after, motion);
      assert.equal(r.duration, duration, motion);
      if (motion === 'reduce') {
        const anim = await page.$eval('#histView', (v) => getComputedStyle(v).animationDuration);
        assert.equal(anim, '1e-05s');
      }
    } finally {
      await opened.context.close();
    }
  }
});
