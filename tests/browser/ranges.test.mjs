// The week and fortnight views: thousands of buckets per series drawn at one point per pixel
// column, exact at the ends and at gaps, with the tooltip still giving the exact bucket; and the
// top app's full name. Screenshots of 7D and 14D at 1440 and 390 px.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, eventually, text, defaultMocks, screenshot, widen } from './helpers.mjs';

const h = useHarness();

const LONG_APP = 'Google Chrome Helper (Renderer) for a very long profile name';
const APPS = [LONG_APP, 'Xcode', 'node', 'Slack', 'Docker'];

// A repeatable pseudo-random series, so a bucket's value is known to the test alone.
function noise(seed) {
  let x = seed;
  return () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x / 2147483648;
  };
}

// `days` of buckets `bucket` seconds wide ending two minutes ago, with an eight-hour sleep in
// the middle of the range, and Xcode recorded only in working hours.
function denseHistory(days, bucket) {
  const end = Math.floor(Date.now() / 1000 / bucket) * bucket - 120;
  const count = (days * 86400) / bucket;
  const sleepFrom = end - Math.floor(count / 2) * bucket;
  const rnd = noise(days);
  const points = [];
  for (let i = 0; i < count; i++) {
    const ts = end - (count - 1 - i) * bucket;
    if (ts > sleepFrom && ts <= sleepFrom + 8 * 3600) continue;
    const hour = new Date(ts * 1000).getHours();
    const day = Math.sin((hour / 24) * 2 * Math.PI);
    const procs = [
      { cpu: widen(25 + 15 * day + 20 * rnd()), mem_gib: widen(1.5 + rnd()), name: LONG_APP },
      { cpu: widen(5 + 30 * rnd()), mem_gib: widen(2 + rnd() / 2), name: 'node' },
      { cpu: widen(2 + 4 * rnd()), mem_gib: widen(0.4), name: 'Slack' },
      { cpu: widen(rnd() < 0.02 ? 80 : 3 * rnd()), mem_gib: widen(0.8), name: 'Docker' },
    ];
    if (hour >= 9 && hour < 18) procs.push({ cpu: widen(10 + 25 * rnd()), mem_gib: widen(3 + rnd()), name: 'Xcode' });
    points.push({ cpu: 30, mem: 50, procs, ts });
  }
  return {
    points,
    summary: { apps_tracked: 6, peak_memory_gib: widen(4), top_cpu_app: LONG_APP, total_cpu_hours: widen(40) },
    top_apps: APPS,
  };
}

const FIXTURES = { '7d': denseHistory(7, 300), '14d': denseHistory(14, 900) };

function mocks() {
  const m = defaultMocks();
  for (const [range, reply] of Object.entries(FIXTURES)) m['/api/history?range=' + range] = reply;
  return m;
}

// Charts are redrawn to their card's width after a resize; measurements wait for that.
async function chartsFit(page) {
  await eventually(async () => {
    for (const id of ['histCpuChart', 'histMemChart']) {
      const [drawn, wrap] = await page.$eval('#' + id, (svg) => [Number(svg.getAttribute('viewBox').split(' ')[2]), svg.parentElement.clientWidth]);
      assert.equal(drawn, wrap, id);
    }
  });
}

// Every drawn point of each series line: the end points of its M, L and C commands.
const linePoints = (page, id) =>
  page.$$eval(`#${id} path.series-line`, (paths) =>
    paths.map((p) =>
      [...p.getAttribute('d').matchAll(/([MLC])([^MLCZ]*)/g)].map(([, cmd, args]) => {
        const nums = args.trim().split(/[ ,]+/).map(Number);
        return { cmd, x: nums[nums.length - 2] };
      })
    )
  );

test('7D and 14D draw at most one point per pixel column, exact at the ends and gaps, and the tooltip gives the exact bucket', { timeout: 120000 }, async (t) => {
  await h.withPage(mocks(), async (page) => {
    for (const range of ['7d', '14d']) {
      const fixture = FIXTURES[range];
      const times = fixture.points.map((p) => p.ts);
      const minT = times[0];
      const maxT = times[times.length - 1];
      await page.evaluate((r) => kv.setMode(r), range);
      for (const width of [1440, 390]) {
        await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
        await chartsFit(page);
        await page.waitForTimeout(150);
        for (const id of ['histCpuChart', 'histMemChart']) {
          const plot = await page.$eval(`#${id} .hover-rect`, (r) => ({ x: Number(r.getAttribute('x')), w: Number(r.getAttribute('width')) }));
          const lines = await linePoints(page, id);
          assert.equal(lines.length, 5, `${range} ${width} ${id}`);
          lines.forEach((pts, i) => assert.ok(pts.length <= plot.w, `${range} at ${width} px, ${id} series ${i}: ${pts.length} points in ${plot.w} px`));
          // The first app is recorded in every bucket: its line starts and ends at the plot's
          // edges and breaks once, at the sleep.
          const first = lines[0];
          assert.equal(first.filter((p) => p.cmd === 'M').length, 2, 'one break, at the sleep');
          assert.ok(Math.abs(first[0].x - plot.x) < 0.01, 'the line starts at the first bucket');
          assert.ok(Math.abs(first[first.length - 1].x - (plot.x + plot.w)) < 0.01, 'and ends at the last');
        }
        t.diagnostic('screenshot: ' + (await screenshot(page, `history-${range}-${width}`)));
      }

      // The pointer over a bucket: the tooltip names that bucket and gives its own values, not
      // the column's mean.
      await page.setViewportSize({ width: 1440, height: 900 });
      await chartsFit(page);
      const rect = await page.locator('#histCpuChart .hover-rect').boundingBox();
      for (const k of [3, Math.floor(times.length / 4), times.length - 2]) {
        const x = Math.round(rect.x + ((times[k] - minT) / (maxT - minT)) * rect.width);
        await page.mouse.move(x, rect.y + rect.height / 2);
        const at = minT + ((x - rect.x) / rect.width) * (maxT - minT);
        const want = fixture.points.reduce((a, p) => (Math.abs(p.ts - at) < Math.abs(a.ts - at) ? p : a));
        await eventually(async () => assert.equal(Number(await page.getAttribute('#histCpuTooltip .tt-time', 'data-ts')), want.ts));
        const values = APPS.map((name) => {
          const e = want.procs.find((p) => p.name === name);
          return e ? e.cpu.toFixed(1) + '%' : '—';
        });
        assert.deepEqual(await page.locator('#histCpuTooltip .tt-val').allTextContents(), values, `${range} bucket ${want.ts}`);
      }
      await page.mouse.move(0, 0);
    }
  });
});

test('the top app keeps its full name on hover and on keyboard focus', async () => {
  await h.withPage(mocks(), async (page) => {
    await page.evaluate(() => kv.setMode('7d'));
    const value = page.locator('#histTopApp');
    await eventually(async () => assert.equal(await value.textContent(), LONG_APP));
    assert.ok(await value.evaluate((el) => el.scrollWidth > el.clientWidth), 'the card cuts the name');
    const tip = page.locator('#histTopAppFull');
    assert.equal(await tip.isVisible(), false);
    await value.hover();
    await eventually(async () => assert.ok(await tip.isVisible()));
    assert.equal(await tip.textContent(), LONG_APP);
    await page.mouse.move(0, 0);
    await eventually(async () => assert.equal(await tip.isVisible(), false));
    // From the keyboard: the value is a Tab stop of its own.
    await page.locator('#modeNav [data-mode="7d"]').focus();
    for (let i = 0; i < 20 && !(await value.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    assert.ok(await value.evaluate((el) => el === document.activeElement), 'Tab reaches the top app');
    assert.ok(await tip.isVisible());
  });
});
