// The process table as a tree: a real process family of the test's own under its parents,
// folding by pid that outlives a poll, and the order of each level.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { useHarness, eventually, defaultMocks, snapshot, proc } from './helpers.mjs';

const h = useHarness();

// The pids whose parent is `ppid`, from /proc.
function childrenOf(ppid) {
  const out = [];
  for (const ent of readdirSync('/proc')) {
    if (!/^\d+$/.test(ent)) continue;
    try {
      const stat = readFileSync(`/proc/${ent}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === ppid) out.push(Number(ent));
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

// Three shells, each the parent of the next, the last waiting on a sleep; the trailing ':' keeps
// each shell from exec-ing its last command. Their own process group, so the end kills them all.
function startFamily(mark) {
  const grand = `sh -c 'sleep 300; :' ${mark}-grand; :`;
  const child = `sh -c "${grand}" ${mark}-child; :`;
  return spawn('sh', ['-c', child, `${mark}-parent`], { detached: true, stdio: 'ignore' });
}

const rowOf = (page, pid) => page.locator(`#processTable tr[data-pid="${pid}"]`);
const nameX = async (page, pid) => (await rowOf(page, pid).locator('.name-text').boundingBox()).x;
const shownPids = (page) => page.$$eval('#processTable tr[data-pid]', (rows) => rows.map((r) => Number(r.dataset.pid)));

test('the tree shows a family under its parents, folds it by pid across polls and unfolds it', async () => {
  const mark = 'kvtree' + process.pid;
  const family = startFamily(mark);
  try {
    const parent = family.pid;
    const [child, grand, sleeper] = await eventually(() => {
      const c = childrenOf(parent);
      const g = c.length === 1 ? childrenOf(c[0]) : [];
      const s = g.length === 1 ? childrenOf(g[0]) : [];
      assert.equal(s.length, 1, 'the family is not up yet');
      return [c[0], g[0], s[0]];
    });

    await h.withPage(undefined, async (page) => {
      await page.keyboard.press('2');
      await page.uncheck('#hideIdle');
      await page.fill('#search', mark);
      await page.click('#treeToggle');
      assert.equal(await page.getAttribute('#treeToggle', 'aria-pressed'), 'true');

      await eventually(async () => {
        const pids = await shownPids(page);
        const at = [parent, child, grand].map((pid) => pids.indexOf(pid));
        assert.ok(at[0] >= 0 && at[0] < at[1] && at[1] < at[2], `each under the one before: ${pids}`);
      }, { timeout: 15000 });
      // The sleep matches no search and is no one's ancestor: the tree leaves it out.
      assert.ok(!(await shownPids(page)).includes(sleeper));
      const depth = async (pid) => Number(await rowOf(page, pid).getAttribute('data-depth'));
      assert.equal(await depth(child), (await depth(parent)) + 1);
      assert.equal(await depth(grand), (await depth(child)) + 1);
      // Indented a step a level down to twelve levels, then no further (how deep the test runs in
      // the machine's tree is not ours).
      const below = async (upper, lower, what) => {
        if ((await depth(lower)) <= 12) assert.ok((await nameX(page, lower)) > (await nameX(page, upper)), what);
        else assert.equal(await nameX(page, lower), await nameX(page, upper), what + ' (past the deepest indent)');
      };
      await below(parent, child, 'the child is indented under its parent');
      await below(child, grand, 'the grandchild is indented under the child');

      const fold = rowOf(page, parent).locator('button.tree-toggle');
      assert.equal(await fold.getAttribute('aria-label'), `Fold sh (PID ${parent}, 1 child)`);
      await fold.click();
      const gone = async () => {
        const pids = await shownPids(page);
        assert.ok(pids.includes(parent) && !pids.includes(child) && !pids.includes(grand), `folded: ${pids}`);
      };
      await gone();
      assert.equal(await page.isVisible('#processModal'), false, 'the fold button does not open the row');
      // A new snapshot redraws the table: the branch stays folded.
      await page.waitForResponse((r) => r.url().includes('/api/snapshot'), { timeout: 15000 });
      await page.waitForTimeout(200);
      await gone();

      // Unfolding from the keyboard.
      const unfold = rowOf(page, parent).locator('button.tree-toggle');
      assert.equal(await unfold.textContent(), '+');
      assert.equal(await unfold.getAttribute('aria-expanded'), 'false');
      await unfold.focus();
      await page.keyboard.press('Enter');
      await eventually(async () => {
        const pids = await shownPids(page);
        assert.ok(pids.includes(child) && pids.includes(grand), `unfolded: ${pids}`);
      });
      assert.equal(await rowOf(page, parent).locator('button.tree-toggle').getAttribute('aria-expanded'), 'true');
    });
  } finally {
    process.kill(-family.pid, 'SIGKILL');
  }
});

test('each level follows the sort column; orphans are roots; a parent loop shows without hanging', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 10, name: 'editor', cpu: 2, ppid: 999 }),
    proc({ pid: 11, name: 'b-helper', cpu: 1, ppid: 10 }),
    proc({ pid: 12, name: 'a-helper', cpu: 5, ppid: 10 }),
    proc({ pid: 13, name: 'a-worker', cpu: 1, ppid: 12 }),
    proc({ pid: 20, name: 'loop-one', cpu: 1, ppid: 21 }),
    proc({ pid: 21, name: 'loop-two', cpu: 3, ppid: 20 }),
  ]);
  await h.withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await page.click('#treeToggle');
    const rows = () => page.$$eval('#processTable tr[data-pid]', (trs) => trs.map((r) => r.dataset.pid + '@' + r.dataset.depth).join(' '));
    // Busiest first at each level, the grandchild right after its parent.
    await eventually(async () => assert.equal(await rows(), '10@0 12@1 13@2 11@1 21@0 20@1'));
    await page.click('th[data-sort="name"]');
    assert.equal(await rows(), '10@0 12@1 13@2 11@1 20@0 21@1');
    // Group leaves the tree.
    await page.click('#groupToggle');
    assert.equal(await page.getAttribute('#treeToggle', 'aria-pressed'), 'false');
    assert.equal(await page.locator('#processTable tr[data-depth]').count(), 0);
  });
});
