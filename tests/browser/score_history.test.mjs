// The score widget's sparkline over the stored score samples: a real server reading fixture day
// files, the page's clock under the test's control so the once-a-minute refresh can be watched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, openPage, eventually, text, defaultMocks, writeScoreSamples, axeViolations, screenshot } from './helpers.mjs';

// Scores per local day, six days ago first. Days 5 and 1 have no samples; day 6 and today stand
// alone between gaps. The server records its own first sample a minute after it starts, later
// than the page asks.
const DAYS = [[60, 70], [], [80], [90, 94], [64], [], [95, 85]];

function fixtureSamples() {
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime() / 1000;
  const samples = [];
  DAYS.forEach((scores, i) => {
    const back = DAYS.length - 1 - i;
    // Noon of past days; today a little after midnight, never in the future, all in one hour.
    const base = back ? new Date(now.getFullYear(), now.getMonth(), now.getDate() - back, 12).getTime() / 1000 : midnight + Math.min(600, (Date.now() / 1000 - midnight) / 2);
    scores.forEach((score, k) => samples.push({ ts: Math.floor(base) + k, score }));
  });
  return samples;
}

const CARD = { dark: 'rgb(20, 20, 22)', light: 'rgb(252, 252, 253)' };

const h = useHarness({ server: { prepare: (home) => writeScoreSamples(home, fixtureSamples()) }, emptyServer: {} });

// A page with canned live replies (the widget appears at once) whose clock stands still until told;
// the score history itself comes from the real server.
async function openWidget(target) {
  const opened = await openPage(h.browser, target, { mocks: defaultMocks(), goto: false });
  const asked = [];
  opened.page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/score/history') asked.push(u.searchParams.get('range'));
  });
  await opened.page.clock.install();
  await opened.page.goto(target.url + '/');
  await eventually(async () => assert.equal(await opened.page.locator('#scoreWidget .score-range .seg-btn').count(), 4));
  // From here on the page's time moves only when the test moves it.
  await opened.page.clock.pauseAt((await opened.page.evaluate(() => Date.now())) + 1000);
  return { ...opened, asked };
}

// Moves the page's clock poll by poll, each one answered before the next, as real time would.
async function tick(page, ms) {
  for (let t = 0; t < ms; t += 3000) {
    await page.clock.runFor(3000);
    await eventually(async () => assert.equal(await page.evaluate(() => kv.pollInFlight), false));
  }
}

const pressed = (page) => page.locator('#scoreWidget .score-range .seg-btn[aria-pressed="true"]').allTextContents();
const caption = (page) => page.evaluate(() => document.querySelector('#scoreWidget .score-spark-caption .sr-only')?.textContent ?? null);
const marks = (page) =>
  page.$$eval('#scoreWidget .sparkline', (svgs) =>
    svgs.map((svg) => ({
      lines: [...svg.querySelectorAll('polyline')].map((p) => p.getAttribute('points')),
      dots: [...svg.querySelectorAll('circle')].map((c) => c.getAttribute('cx') + ',' + c.getAttribute('cy')),
    }))
  );

test('7D draws the daily averages with the gaps left open, reads its figures, and refreshes once a minute', async () => {
  const { page, context, problems, asked } = await openWidget(h.server);
  try {
    assert.deepEqual(await pressed(page), ['Live']);
    await tick(page, 10000);
    assert.deepEqual(asked, [], 'the live range asks for no stored history');

    await page.click('#scoreWidget .seg-btn[data-range="7d"]');
    assert.deepEqual(await pressed(page), ['7D']);
    await eventually(async () => assert.equal(await caption(page), 'Score over 7 days: average 80, lowest 60, highest 95'));
    assert.equal(await text(page, '#scoreWidget .score-spark-caption [aria-hidden="true"]'), 'avg 80 · min 60 · max 95');
    // Averages 65, –, 80, 92, 64, –, 90 on an 80 × 24 box: days 4 to 2 make the one line, the
    // first and last days are dots of their own, nothing bridges the empty days.
    assert.deepEqual(await marks(page), [{ lines: ['27.3,10.6 40.0,2.0 52.7,22.0'], dots: ['2.0,21.3', '78.0,3.4'] }]);
    assert.deepEqual(asked, ['7d']);

    // Polls inside the minute neither ask again nor redraw.
    await page.$eval('#scoreWidget .sparkline', (svg) => (svg.dataset.seen = '1'));
    await tick(page, 45000);
    assert.deepEqual(asked, ['7d']);
    assert.equal(await page.getAttribute('#scoreWidget .sparkline', 'data-seen'), '1');
    await tick(page, 20000);
    await eventually(async () => assert.deepEqual(asked, ['7d', '7d']));
    assert.equal(await page.getAttribute('#scoreWidget .sparkline', 'data-seen'), '1', 'an unchanged reply leaves the drawing alone');

    // axe waits on timers of its own.
    await page.clock.resume();
    const found = [];
    for (const theme of ['dark', 'light']) {
      if ((await page.evaluate(() => document.documentElement.classList.contains('dark'))) !== (theme === 'dark')) await page.keyboard.press('t');
      await eventually(async () => assert.equal(await page.$eval('#scoreWidget', (el) => getComputedStyle(el).backgroundColor), CARD[theme]));
      for (const v of await axeViolations(page, '#scoreWidget')) found.push(`${theme}: ${v}`);
      await screenshot(page, `score-history-7d-${theme}`);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('1D and 30D ask for their own range; Live returns to the readings; the choice survives a reload', async () => {
  const { page, context, problems, asked } = await openWidget(h.server);
  try {
    for (const [range, label, want, figures] of [
      // Only today's two samples fall in the last 24 hours, both in one hour.
      ['1d', '1D', { lines: [], dots: 1 }, 'Score over 24 hours: average 90, lowest 85, highest 95'],
      ['30d', '30D', { lines: [3], dots: 2 }, 'Score over 30 days: average 80, lowest 60, highest 95'],
    ]) {
      await page.click(`#scoreWidget .seg-btn[data-range="${range}"]`);
      assert.deepEqual(await pressed(page), [label]);
      await eventually(async () => assert.equal(await caption(page), figures));
      const [drawn] = await marks(page);
      assert.deepEqual({ lines: drawn.lines.map((l) => l.split(' ').length), dots: drawn.dots.length }, want, range);
    }
    assert.deepEqual(asked, ['1d', '30d']);

    // Back and forth within the minute: the stored reply is shown again without a request.
    await page.click('#scoreWidget .seg-btn[data-range="1d"]');
    assert.match(await caption(page), /^Score over 24 hours/);
    assert.deepEqual(asked, ['1d', '30d']);

    await page.click('#scoreWidget .seg-btn[data-range="live"]');
    await tick(page, 6000);
    // The polls' replies come in on their own time after the clock moves.
    await eventually(async () => assert.match(await caption(page), /^Score over the last \d+ readings: average 84, lowest 84, highest 84$/));
    await eventually(async () => assert.equal((await marks(page))[0].lines.length, 1));

    await page.click('#scoreWidget .seg-btn[data-range="7d"]');
    await eventually(async () => assert.match(await caption(page), /^Score over 7 days/));
    await page.reload();
    await eventually(async () => assert.deepEqual(await pressed(page), ['7D']));
    await eventually(async () => assert.equal(await caption(page), 'Score over 7 days: average 80, lowest 60, highest 95'));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('without samples the widget says the dashboard collects them; a failed request says so too', async () => {
  const { page, context, problems, asked } = await openWidget(h.emptyServer);
  try {
    await page.click('#scoreWidget .seg-btn[data-range="7d"]');
    await eventually(async () =>
      assert.equal(await text(page, '#scoreWidget .score-spark-caption'), 'No score history yet: the dashboard records a score sample every minute.')
    );
    assert.equal(await page.locator('#scoreWidget .sparkline').count(), 0);
    assert.deepEqual(asked, ['7d']);
    assert.deepEqual(problems, []);

    // A server error keeps the widget honest rather than blank, and the retry waits its minute.
    await page.route('**/api/score/history?range=30d', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"boom"}' }));
    await page.click('#scoreWidget .seg-btn[data-range="30d"]');
    await eventually(async () => assert.equal(await text(page, '#scoreWidget .score-spark-caption'), 'Score history unavailable; trying again in a minute.'));
    await tick(page, 30000);
    assert.deepEqual(asked, ['7d', '30d']);
    await tick(page, 35000);
    await eventually(async () => assert.deepEqual(asked, ['7d', '30d', '30d']));

    await page.click('#scoreWidget .seg-btn[data-range="7d"]');
    await page.clock.resume();
    assert.deepEqual(await axeViolations(page, '#scoreWidget'), []);
  } finally {
    await context.close();
  }
});
