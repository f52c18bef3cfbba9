// Every figure where it can be read: the process and ports tables fit their cards without a
// sideways scroll at common widths, the live charts carry a scale, an open process dialog follows
// its process (and says when it has ended), and the page's markup holds up to a checker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { useHarness, openPage, eventually, text, defaultMocks, snapshot, proc, widen } from './helpers.mjs';

const GIB = 2 ** 30;
const h = useHarness();

const LONG = 'com.example.an-extraordinarily-long-helper-process-name-that-never-ends';

function wideMocks() {
  const mocks = defaultMocks();
  const busy = (p) => ({ ...p, disk_read_rate: 2.5e8, disk_write_rate: 1.5e8, net_receive_rate: 9.9e8, net_send_rate: 4e7, gpu_percent: widen(42) });
  mocks['/api/snapshot'] = snapshot({ gpus: [{ device: 'card0', name: 'GPU', utilization_percent: widen(40), memory_used: null, memory_total: null, frequency_mhz: null, temperature_c: null }] }, [
    proc({ pid: 1, name: 'launchd', ppid: null, children: 3 }),
    busy(proc({ pid: 4194301, name: LONG, cpu: 812.5, rss: 31.5 * GIB, status: 'UninterruptibleDiskSleep', children: 1234 })),
    busy(proc({ pid: 4194302, name: 'Google Chrome Helper (Renderer)', cpu: 99.9, rss: 2 * GIB, status: 'Run', children: 88 })),
  ]);
  mocks['/api/ports'] = [
    { category: 'database', label: 'PostgreSQL', local_address: '[fe80::1ff:fe23:4567:890a%en0]:5432', pid: 4194301, port: 5432, process_name: LONG },
    { category: 'dev', label: 'Vite Dev', local_address: '127.0.0.1:5173', pid: 4194302, port: 5173, process_name: 'node' },
    { category: 'system', label: 'System', local_address: '*:22', pid: 1, port: 22, process_name: 'launchd' },
    { category: 'other', label: 'Unknown', local_address: '*:49152', pid: 300, port: 49152, process_name: 'rapportd' },
  ];
  return mocks;
}

// The table's overflow inside its scroll box, in pixels (0 when it fits).
const overflow = (page, table) => page.$eval(table, (t) => t.closest('.table-wrap').scrollWidth - t.closest('.table-wrap').clientWidth);

test('the process and ports tables fit their cards at 1024 and 390 px, badges and Stop included', async () => {
  const { page, context, problems } = await openPage(h.browser, h.server, { mocks: wideMocks(), viewport: { width: 1024, height: 800 } });
  try {
    for (const width of [1024, 390]) {
      await page.setViewportSize({ width, height: 800 });
      await page.keyboard.press('2');
      await page.uncheck('#hideIdle');
      await eventually(async () => assert.ok((await page.locator('#processTable tr[data-pid]').count()) >= 3));
      assert.equal(await overflow(page, '.proc-table'), 0, `process table at ${width} px`);
      if (width === 1024) {
        // What a row is for stays on screen: the Stop button inside the card.
        const stop = await page.locator('#processTable tr[data-pid="4194302"] button').last().boundingBox();
        const card = await page.locator('#tab-processes .table-card').boundingBox();
        assert.ok(stop && stop.x + stop.width <= card.x + card.width, 'Stop inside the card');
      }
      await page.keyboard.press('3');
      await eventually(async () => assert.equal(await page.locator('#portsTable tr').count(), 4));
      assert.equal(await overflow(page, '.ports-table'), 0, `ports table at ${width} px`);
      // Each category badge shows its whole word.
      for (const clipped of await page.locator('#portsTable .cat-badge').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > e.closest('.table-wrap').getBoundingClientRect().right + 0.5).map((e) => e.textContent)))
        assert.fail(`badge "${clipped}" is cut at ${width} px`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('an open process dialog follows its process with each poll and says when it has exited', async () => {
  // A process of the test's own, on the real server's snapshot (no canned replies).
  const child = spawn('sleep', ['600'], { stdio: 'ignore' });
  const { page, context, problems } = await openPage(h.browser, h.server);
  try {
    // Once the server has sampled it. The Overview polls its busiest rows only, but not while the
    // dialog follows a pid.
    const sampled = (pid) => fetch('/api/snapshot').then((r) => r.json()).then((s) => Array.isArray(s.processes) && s.processes.some((p) => p.pid === pid));
    await eventually(async () => assert.ok(await page.evaluate(`(${sampled})(${child.pid})`)), { timeout: 15000 });
    await page.evaluate((pid) => kv.openProcessModal('sleep', pid), child.pid);
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#pmGone'), false);
    assert.ok(await page.isVisible('#pmStop'));
    assert.match(await text(page, '#pmMem'), /MiB$/);
    child.kill('SIGKILL');
    // The next polls leave it out: the dialog says so and offers nothing to stop.
    await eventually(async () => assert.match(await text(page, '#pmGone'), new RegExp('^PID ' + child.pid + ' has exited')), { timeout: 15000 });
    assert.ok(await page.isVisible('#pmGone'));
    assert.equal(await page.isVisible('#pmStop'), false);
    assert.equal(await text(page, '#pmCpu'), '—');
    assert.deepEqual(problems, []);
  } finally {
    child.kill('SIGKILL');
    await context.close();
  }
});

test('live charts carry their scale; a stop from advice names the process once', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [proc({ pid: 1, name: 'launchd', ppid: null }), proc({ pid: 8677, name: 'wrk', cpu: 97 })]);
  mocks['/api/recommendations'] = {
    _version: 1,
    recommendations: [{ action: 'quit', category: 'cpu', description: 'wrk is busy.', estimated_savings_cpu: widen(97), estimated_savings_memory_bytes: 0, id: 'x', severity: 'warning', target_pids: [8677], title: 'Quit wrk' }],
    savings: { count: 1, cpu_percent: widen(97), memory_gib: 0 },
  };
  await h.withPage(mocks, async (page, { problems }) => {
    for (const id of ['cpuChart', 'memChart'])
      assert.equal(await text(page, `.chart-scale[data-scale-for="${id}"]`), '6 min agoscale 0–100 %now', id);
    await page.keyboard.press('4');
    const button = page.locator('#tab-recs [data-kill-pids="8677"]').first();
    await eventually(async () => assert.ok(await button.isVisible()));
    await button.click();
    await eventually(async () => assert.equal(await text(page, '#confirmDesc strong'), 'wrk'));
    assert.match(await text(page, '#confirmDesc'), /to wrk \(PID: 8677\)\./);
    assert.deepEqual(problems, []);
  });
});

test('the markup: one h1, every tab points at a tab panel, no empty heading, a favicon URL without spaces', async () => {
  await h.withPage(defaultMocks(), async (page) => {
    const found = await page.evaluate(() => {
      const out = [];
      if (document.querySelectorAll('h1').length !== 1) out.push('h1 count ' + document.querySelectorAll('h1').length);
      for (const tab of document.querySelectorAll('[role="tab"]')) {
        const panel = document.getElementById(tab.getAttribute('aria-controls'));
        if (!panel || panel.getAttribute('role') !== 'tabpanel') out.push('tab ' + (tab.id || tab.textContent) + ' controls no tabpanel');
      }
      for (const hd of document.querySelectorAll('h1, h2, h3, h4, h5, h6')) if (!hd.textContent.trim()) out.push('empty ' + hd.tagName + ' #' + hd.id);
      const icon = document.querySelector('link[rel="icon"]').getAttribute('href');
      if (/\s/.test(icon)) out.push('favicon URL has white space');
      return out;
    });
    assert.deepEqual(found, []);
  });
});
