// The historical view against a real server reading fixture day files, and its empty state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, openPage, eventually, text, writeHistory, screenshot } from './helpers.mjs';

const GIB = 2 ** 30;
const POINTS = 90;

// Ninety minute points ending five minutes ago. Each lands in a bucket of its own (they are
// exactly 60 s apart), so the figures below follow from the fixture alone.
function fixturePoints() {
  const end = Math.floor(Date.now() / 1000) - 300;
  return Array.from({ length: POINTS }, (_, i) => ({
    ts: end - (POINTS - 1 - i) * 60,
    cpu: 30,
    mem: 50,
    mem_used: i === 40 ? 12 * GIB : 8 * GIB,
    mem_total: 16 * GIB,
    procs: [
      { n: 'Safari', cpu: 40, mem: 2 * GIB },
      { n: 'Xcode', cpu: i < 45 ? 30 : 10, mem: 3 * GIB },
      { n: 'node', cpu: 10, mem: GIB / 2 },
      { n: 'Tom & Jerry', cpu: 5, mem: GIB / 4 },
      { n: 'Slack', cpu: 2, mem: GIB / 4 },
      ...(i % 2 ? [{ n: 'Music', cpu: 1, mem: GIB / 8 }] : []),
    ],
  }));
}

const h = useHarness({ server: { prepare: (home) => writeHistory(home, fixturePoints()) }, emptyServer: {} });

const visibleView = (page) => page.$eval('.view-container.active', (v) => v.id);

// Charts are redrawn to their card's width after a resize; screenshots wait for that.
async function chartsFit(page) {
  await eventually(async () => {
    for (const id of ['histCpuChart', 'histMemChart']) {
      const [drawn, wrap] = await page.$eval('#' + id, (svg) => [Number(svg.getAttribute('viewBox').split(' ')[2]), svg.parentElement.clientWidth]);
      assert.equal(drawn, wrap, id);
    }
  });
}

test('the 1D view shows summary, charts and rankings from the day files', async (t) => {
  const { page, context, problems } = await openPage(h.browser, h.server);
  try {
    const ranges = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/history' && u.searchParams.get('range') !== 'live') ranges.push(u.searchParams.get('range'));
    });
    await page.click('#modeNav [data-mode="1d"]');
    await eventually(async () => assert.equal(await text(page, '#histAppsCount'), '6'));
    assert.equal(await visibleView(page), 'histView');
    // Core-hours of the apps, as the ranking counts them: 90 minutes of Safari at 40 % (0.6 h),
    // Xcode at 30 % then 10 % (0.3 h), node 0.15 h, Tom & Jerry 0.075 h, Slack 0.03 h, Music 0.0075 h.
    assert.equal(await text(page, '#histCpuHours'), '1.2 h');
    assert.match(await page.getAttribute('#histSummary .metric-card:first-child', 'title'), /^Core-hours: .* as in the CPU ranking/);
    assert.equal(await text(page, '#histPeakMem'), '12.0 GiB');
    assert.equal(await text(page, '#histTopApp'), 'Safari');
    assert.equal(await page.isVisible('#histEmpty'), false);

    // The five busiest apps, one coloured series each, in the server's order.
    assert.deepEqual(await page.locator('#histCpuLegend .legend-item').allTextContents(), ['Safari', 'Xcode', 'node', 'Tom & Jerry', 'Slack']);
    assert.equal(await page.locator('#histCpuChart path.series-line').count(), 5);
    assert.equal(await page.locator('#histMemChart path.series-line').count(), 5);
    assert.deepEqual(
      await page.locator('#histCpuChart path.series-line').evaluateAll((els) => els.map((e) => e.getAttribute('stroke'))),
      ['#007AFF', '#34C759', '#FF9500', '#AF52DE', '#FF3B30']
    );
    assert.deepEqual(await page.locator('#histCpuChart text.axis-label').evaluateAll((els) => els.slice(0, 5).map((e) => e.textContent)), ['40%', '30%', '20%', '10%', '0%']);
    assert.deepEqual(await page.locator('#histMemChart text.axis-label').evaluateAll((els) => els.slice(0, 5).map((e) => e.textContent)), ['4.0', '3.0', '2.0', '1.0', '0.0']);

    // Hovering shows the crosshair and the nearest point of every series.
    const box = await page.locator('#histCpuChart .hover-rect').boundingBox();
    await page.mouse.move(box.x + 5, box.y + box.height / 2);
    const tooltip = page.locator('#histCpuTooltip');
    await eventually(async () => assert.match(await tooltip.getAttribute('class'), /visible/));
    assert.equal(await page.getAttribute('#histCpuChart .crosshair', 'visibility'), 'visible');
    assert.match(await tooltip.locator('.tt-time').textContent(), /^\d\d:\d\d$/);
    assert.deepEqual(await tooltip.locator('.tt-val').allTextContents(), ['40.0%', '30.0%', '10.0%', '5.0%', '2.0%']);
    // Near the right edge the tooltip flips to the pointer's left.
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await eventually(async () => assert.deepEqual(await tooltip.locator('.tt-val').allTextContents(), ['40.0%', '10.0%', '10.0%', '5.0%', '2.0%']));
    const tipBox = await tooltip.boundingBox();
    assert.ok(tipBox.x + tipBox.width <= box.x + box.width + 12, 'tooltip stays inside the chart');
    // Redrawn under the pointer (its card got narrower), the chart still follows the pointer:
    // the tooltip shows the new drawing, and goes once the pointer leaves.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(
      () =>
        new Promise((redrawn) => {
          new MutationObserver((_, o) => (o.disconnect(), redrawn())).observe(document.getElementById('histCpuChart'), { childList: true });
          document.getElementById('histCpuChartWrap').style.width = '90%';
        })
    );
    await page.mouse.move(0, 0);
    await eventually(async () => assert.doesNotMatch(await tooltip.getAttribute('class'), /visible/));
    await page.evaluate(() => (document.getElementById('histCpuChartWrap').style.width = ''));

    // Rankings: CPU hours = Σ cpu / 100 × one bucket (a minute in 1D), memory = largest GiB.
    // Safari: 90 minutes at 40 % of a core is 0.6 h.
    assert.deepEqual(await page.locator('#cpuRankings .rank-name').allTextContents(), ['Safari', 'Xcode', 'node', 'Tom & Jerry', 'Slack', 'Music']);
    assert.deepEqual(await page.locator('#cpuRankings .rank-value').allTextContents(), ['0.6 h', '0.3 h', '0.1 h', '0.1 h', '0.0 h', '0.0 h']);
    assert.deepEqual(await page.locator('#cpuRankings .rank-badge').evaluateAll((els) => els.map((e) => e.className.split(' ')[1])), [
      'rank-1',
      'rank-2',
      'rank-3',
      'rank-other',
      'rank-other',
      'rank-other',
    ]);
    assert.equal(await page.locator('#memRankings .rank-name').first().textContent(), 'Xcode');
    assert.equal(await page.locator('#memRankings .rank-value').first().textContent(), '3.0 GiB');
    await page.fill('#cpuRankSearch', 'SAF');
    assert.deepEqual(await page.locator('#cpuRankings .rank-name').allTextContents(), ['Safari']);
    assert.equal(await page.locator('#cpuRankings .rank-badge').textContent(), '1');
    await page.fill('#cpuRankSearch', 'zzz');
    assert.equal(await text(page, '#cpuRankings'), 'No matching apps');
    await page.fill('#cpuRankSearch', '');
    await page.keyboard.press('Escape'); // leaves the field, so the next keys are shortcuts again

    await chartsFit(page);
    t.diagnostic('screenshot: ' + (await screenshot(page, 'history-dark-1280')));
    await page.setViewportSize({ width: 600, height: 800 });
    await chartsFit(page);
    t.diagnostic('screenshot: ' + (await screenshot(page, 'history-dark-600')));
    await page.setViewportSize({ width: 1280, height: 800 });
    await chartsFit(page);
    await page.keyboard.press('t');
    t.diagnostic('screenshot: ' + (await screenshot(page, 'history-light-1280')));
    await page.keyboard.press('t');

    // A ranking row opens the process modal with the process's own history for this range.
    await page.locator('#cpuRankings .rank-row', { hasText: 'Tom & Jerry' }).click();
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmName'), 'Tom & Jerry');
    assert.ok(await page.isVisible('#pmHistSection'));
    await eventually(async () => assert.equal(await page.locator('#pmHistChart path.series-line').count(), 1));
    // 90 minutes × 5 % / 100 / 60 = 0.075 CPU hours; 0.25 GiB at most.
    assert.equal(await text(page, '#pmCpu'), '0.08h');
    assert.equal(await text(page, '#pmMem'), '0.25 GiB');
    // A name without a pid: no Stop; no process of that name runs on this machine now, so
    // there is nothing to copy either.
    assert.equal(await page.isVisible('#pmStop'), false);
    await eventually(async () => assert.equal(await text(page, '#pmCopyNote'), 'No process named “Tom & Jerry” is running now.'));
    assert.equal(await page.isVisible('#pmCopyCmd'), false);
    await page.keyboard.press('Escape');

    // Digits pick day ranges here; each range is fetched anew.
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(await page.$eval('#modeNav .mode-tab.active', (b) => b.dataset.mode), '3d'));
    await eventually(async () => assert.deepEqual(ranges, ['1d', '3d']));
    // Three-minute buckets now: the same 90 minutes of CPU time, whatever the bucket size.
    await eventually(async () => assert.equal(await text(page, '#histCpuHours'), '1.2 h'));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('without history the view shows the empty state', async () => {
  const { page, context, problems } = await openPage(h.browser, h.emptyServer);
  try {
    await page.keyboard.press('1');
    await page.keyboard.press('l');
    await page.keyboard.press('5');
    await eventually(async () => assert.ok(await page.isVisible('#histEmpty')));
    assert.equal(await visibleView(page), 'histView');
    for (const id of ['#histSummary', '#histCpuCard', '#histRankings', '#histMemCard']) assert.equal(await page.isVisible(id), false, id);
    assert.match(await text(page, '#histEmpty'), /Collecting data\.\.\./);
    assert.match(await text(page, '#histEmpty'), /Historical data will appear as Kestoravin monitors your system\.Check back in a few minutes\./);

    // Back to live: polling resumes.
    let snapshots = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/snapshot') snapshots++;
    });
    await page.keyboard.press('L');
    await eventually(async () => assert.equal(await visibleView(page), 'liveView'));
    await eventually(async () => assert.ok(snapshots >= 1));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a reply with no top apps draws empty charts but keeps summary and rankings', async () => {
  const { page, context } = await openPage(h.browser, h.server, { goto: false });
  try {
    await page.route(
      (u) => u.pathname === '/api/history' && u.searchParams.get('range') === '7d',
      async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        body.top_apps = [];
        await route.fulfill({ response: res, json: body });
      }
    );
    await page.goto(h.server.url + '/');
    await page.keyboard.press('5');
    await page.keyboard.press('3');
    await eventually(async () => assert.equal(await text(page, '#histTopApp'), 'Safari'));
    assert.equal(await page.locator('#histCpuChart path.series-line').count(), 0);
    assert.equal(await page.locator('#histCpuChart line.grid-line').count(), 5);
    assert.equal(await page.locator('#histCpuLegend .legend-item').count(), 0);
    assert.equal(await page.locator('#cpuRankings .rank-row').count(), 6);
  } finally {
    await context.close();
  }
});
