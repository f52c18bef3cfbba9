// The Processes tab a page at a time from the real server: a family of the test's own, found by
// its command line, asked for and shown fifty rows at once; the Overview's search the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { useHarness, eventually, text } from './helpers.mjs';

const h = useHarness();
const COUNT = 55;

// Sleeps whose command line carries a mark no other process has (sleep adds up its arguments).
function startSleepers(mark) {
  return Array.from({ length: COUNT }, () => spawn('sleep', ['600', mark], { stdio: 'ignore' }));
}

test('the Processes tab asks for one page of the table and pages through it', async () => {
  const mark = '0.' + process.pid + '4242';
  const sleepers = startSleepers(mark);
  try {
    await h.withPage(undefined, async (page) => {
      const asked = [];
      page.on('request', (r) => {
        const url = new URL(r.url());
        if (url.pathname === '/api/snapshot') asked.push(url.searchParams);
      });
      // A search on the Overview asks for the busiest matches and counts them all.
      await page.fill('#search', mark);
      await eventually(async () => assert.equal(await text(page, '#topCount'), `0 active / ${COUNT} total`), { timeout: 15000 });
      assert.equal(await page.locator('#topProcesses .top-row').count(), 8);
      assert.ok(asked.some((q) => q.get('q') === mark && q.get('limit') === '8'), asked.map(String).join(' | '));
      assert.ok(!asked.some((q) => String(q) === ''), 'no poll asked for every process');

      await page.keyboard.press('Escape'); // leaves the field: the next key is a shortcut
      await page.keyboard.press('2');
      await page.uncheck('#hideIdle');
      await page.click('#groupToggle'); // one row a process
      await eventually(async () => assert.equal(await text(page, '#pageInfo'), `1–50 of ${COUNT} processes`), { timeout: 15000 });
      assert.equal(await page.locator('#processTable tr.proc-row').count(), 50);
      assert.equal(await page.isDisabled('#prevPage'), true);

      const last = asked[asked.length - 1];
      assert.deepEqual(
        { offset: last.get('offset'), limit: last.get('limit'), sort: last.get('sort'), q: last.get('q'), group: last.get('group') },
        { offset: '0', limit: '50', sort: 'cpu', q: mark, group: null }
      );
      asked.length = 0;

      // From the keyboard: Next shows the rest, and the focus stays in the bar once Next is done.
      await page.focus('#nextPage');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal(await text(page, '#pageInfo'), `51–${COUNT} of ${COUNT} processes`));
      assert.equal(await page.locator('#processTable tr.proc-row').count(), COUNT - 50);
      assert.equal(await page.isDisabled('#nextPage'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'prevPage');
      assert.ok(asked.some((q) => q.get('offset') === '50'), 'the second page was asked for');
      // On this tab no poll asks for every process.
      assert.ok(asked.every((q) => q.get('limit') === '50'), asked.map(String).join(' | '));

      // Grouped, the family is one row under its ancestor; opening it asks for its members.
      await page.click('#groupToggle');
      const group = page.locator('#processTable tr.group-row');
      await eventually(async () => assert.equal(await group.count(), 1));
      assert.equal(await group.locator('.group-count').textContent(), `(${COUNT})`);
      assert.equal(await page.locator('#processTable tr.proc-row').count(), 0);
      await group.locator('button.expand-icon').click();
      await eventually(async () => assert.equal(await page.locator('#processTable tr.member-row').count(), COUNT));
      assert.ok(asked.some((q) => q.get('group') === '1' && q.get('open')), 'the open family was asked for with its members');
    });
  } finally {
    for (const s of sleepers) s.kill();
  }
});
