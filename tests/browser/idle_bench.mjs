// `make bench`: the idle Overview page's cost, Chromium's own CPU time per 30 s above a blank
// page measured in the same run, printed with its goal. Runs against the built binary
// (KV_BINARY, default build/kestoravin) with a temporary HOME.
import { startServer, launchBrowser, idleOverviewCost } from './helpers.mjs';

const GOAL_ABOVE_SECONDS = 0.5;

const server = await startServer();
const browser = await launchBrowser();
try {
  const c = await idleOverviewCost(browser, server);
  const ratio = c.blankSeconds > 0 ? c.pageSeconds / c.blankSeconds : Infinity;
  console.log(
    `idle Overview page, Chromium CPU per 30 s: ${c.pageSeconds.toFixed(2)} s / blank page ${c.blankSeconds.toFixed(2)} s = ${ratio.toFixed(2)}×; ` +
      `${c.above.toFixed(2)} s above blank (goal ≤ ${GOAL_ABOVE_SECONDS} s) ${c.above <= GOAL_ABOVE_SECONDS ? 'met' : 'NOT met'}`
  );
} finally {
  await browser.close();
  await server.stop();
}
