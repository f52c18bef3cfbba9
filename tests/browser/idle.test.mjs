// What the open page costs while nothing happens: Chromium's own CPU time over 30 idle seconds
// on the Overview, above a blank page measured in the same run just before. The figure and its
// goal (0.5 s) live in `make bench`; this guard only catches a regression by an order of
// magnitude, whatever the load of the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, idleOverviewCost } from './helpers.mjs';

const GUARD_SECONDS = 5;

const h = useHarness();

test('the idle Overview costs at most 5 s of Chromium CPU per 30 s above a blank page', { timeout: 150000 }, async (t) => {
  const cost = await idleOverviewCost(h.browser, h.server);
  // The page kept polling the whole time.
  assert.ok(cost.stillPolling, 'the page still shows a CPU figure');
  const line = `idle Overview: ${cost.pageSeconds.toFixed(2)} s of Chromium CPU in 30 s; blank page ${cost.blankSeconds.toFixed(2)} s; ${cost.above.toFixed(2)} s above blank (guard ≤ ${GUARD_SECONDS} s)`;
  t.diagnostic(line);
  console.log(line);
  assert.ok(cost.above <= GUARD_SECONDS, line);
});
