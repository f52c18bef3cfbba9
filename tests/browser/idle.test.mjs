// What the open page costs while nothing happens: Chromium's own CPU time (browser, GPU and
// renderer processes) over 30 idle seconds on the Overview, against a blank page measured in
// the same run just before, so a busy machine moves both figures alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, eventually, text, sleep, chromiumCpuSeconds, serveStaticFromDisk } from './helpers.mjs';

const WINDOW_MS = 30000;
const GOAL_SECONDS = 1.5;

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function cpuOver(ms) {
  const start = chromiumCpuSeconds();
  await sleep(ms);
  const end = chromiumCpuSeconds();
  return end.seconds - start.seconds;
}

test('the idle Overview costs at most 1.5 s of Chromium CPU per 30 s above a blank page', { timeout: 150000 }, async (t) => {
  // Motion as most users have it: nothing reduced.
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion: 'no-preference' });
  try {
    const blank = await context.newPage();
    await blank.goto('about:blank');
    await sleep(2000);
    const blankSeconds = await cpuOver(WINDOW_MS);
    await blank.close();

    const page = await context.newPage();
    await serveStaticFromDisk(page);
    await page.goto(server.url + '/');
    await eventually(async () => assert.match(await text(page, '#cpuValue'), /%$/));
    await eventually(async () => assert.match(await page.locator('#scoreWidget .score-value').textContent(), /^\d+$/));
    await sleep(3000); // entry animations and the first round of requests are over
    const pageSeconds = await cpuOver(WINDOW_MS);
    // The page kept polling the whole time.
    assert.match(await text(page, '#cpuValue'), /%$/);

    const above = pageSeconds - blankSeconds;
    const line = `idle Overview: ${pageSeconds.toFixed(2)} s of Chromium CPU in 30 s; blank page ${blankSeconds.toFixed(2)} s; ${above.toFixed(2)} s above blank (goal ≤ ${GOAL_SECONDS} s)`;
    t.diagnostic(line);
    console.log(line);
    assert.ok(above <= GOAL_SECONDS, line);
  } finally {
    await context.close();
  }
});
