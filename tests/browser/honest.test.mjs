// The page tells the truth: the modal acts on exactly the process that was clicked, copied
// commands are exact and quoted, gaps in history stay gaps, a silent server is reported, idle
// matches hidden by a filter are mentioned, and the footer shows what the program costs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, startServer, openPage, eventually, text, defaultMocks, snapshot, proc, widen, mockApi, serveStaticFromDisk, scoreReply } from './helpers.mjs';

const MIB = 2 ** 20;
const GIB = 2 ** 30;

const h = useHarness();

const withPage = h.withPage;

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

test('the modal shows and acts on the pid of the row clicked, and says when that pid has exited', async () => {
  const mocks = defaultMocks();
  const both = [
    proc({ pid: 23514, name: 'chromium', cpu: 1, rss: 200 * MIB, ppid: 1 }),
    proc({ pid: 23600, name: 'chromium', cpu: 12.7, rss: 400 * MIB, ppid: 1, status: 'Run' }),
    proc({ pid: 23601, name: 'chromium', cpu: 3, rss: 90 * MIB, ppid: 23600 }),
  ];
  mocks['/api/snapshot'] = snapshot({}, both);
  mocks['/api/ports'] = [{ category: 'dev', label: 'DevTools', local_address: '127.0.0.1:9222', pid: 23600, port: 9222, process_name: 'chromium' }];
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 3));
    await page.click('#topProcesses [data-pid="23600"]');
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmPid'), 'PID 23600');
    assert.equal(await text(page, '#pmCpu'), '12.7%');
    assert.equal(await text(page, '#pmMem'), '400 MiB');
    assert.equal(await text(page, '#pmChildrenSummary'), 'Child Processes (1)');
    await page.click('#pmCopyCmd');
    await eventually(async () => assert.equal(await clipboard(page), 'kill 23600'));
    await page.click('#pmForceQuit');
    await page.click('#confirmProceed');
    await eventually(async () => assert.equal(await clipboard(page), 'kill -9 23600'));

    // A child row opens exactly that child.
    await page.click('#pmChildrenSummary');
    await page.click('#pmChildrenList [data-pid="23601"]');
    assert.equal(await text(page, '#pmPid'), 'PID 23601');
    assert.equal(await text(page, '#pmCpu'), '3.0%');
    await page.keyboard.press('Escape');

    // The port modal's details keep the pid.
    await page.keyboard.press('3');
    await page.click('#portsTable tr[data-port="9222"]');
    await page.click('#portModal [data-action="port-view"]');
    assert.equal(await text(page, '#pmPid'), 'PID 23600');
    assert.equal(await text(page, '#pmCpu'), '12.7%');
    await page.keyboard.press('Escape');

    // The clicked process exits before the click lands (the row is still on screen, the latest
    // snapshot no longer has it): the modal says so and offers nothing.
    await page.keyboard.press('1');
    const row = page.locator('#topProcesses [data-pid="23600"]');
    await row.waitFor();
    await page.evaluate(() => kv.stopPolling());
    mocks['/api/snapshot'] = snapshot({}, [both[0]]);
    await page.evaluate(async () => {
      kv.setSnapshot(await (await fetch('/api/snapshot')).json());
    });
    await row.click();
    assert.equal(await text(page, '#pmGone'), 'PID 23600 has exited: there is no such process any more.');
    assert.equal(await text(page, '#pmCpu'), '—');
    assert.equal(await page.isVisible('#pmActions'), false);
    // A reused pid with another name is not the process that was clicked either.
    mocks['/api/snapshot'] = snapshot({}, [proc({ pid: 23600, name: 'bash', cpu: 50 })]);
    await page.evaluate(async () => {
      kv.setSnapshot(await (await fetch('/api/snapshot')).json());
      kv.openProcessModal('chromium', 23600);
    });
    assert.ok(await page.isVisible('#pmGone'));
    assert.equal(await text(page, '#pmCpu'), '—');
  });
});

// A name alone becomes the pids of exactly that name running now, never a pattern for pkill:
// "a.b" must not reach "axb", nor "x*" every name starting with "x".
test('a name without a pid copies kill with the pids of exactly that name in the snapshot of now', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 501, name: 'a.b' }),
    proc({ pid: 502, name: 'axb' }),
    proc({ pid: 510, name: 'x*' }),
    proc({ pid: 511, name: 'xterm' }),
    proc({ pid: 520, name: '$(id)' }),
    proc({ pid: 531, name: 'Code Helper (Renderer)' }),
    proc({ pid: 530, name: 'Code Helper (Renderer)' }),
    proc({ pid: 532, name: 'Code Helper' }),
  ]);
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 8));
    for (const [name, cmd, note] of [
      ['a.b', 'kill 501', 'PID 501 is running as “a.b” now.'],
      ['x*', 'kill 510', 'PID 510 is running as “x*” now.'],
      ['$(id)', 'kill 520', 'PID 520 is running as “$(id)” now.'],
      ['Code Helper (Renderer)', 'kill 530 531', 'PIDs 530, 531 are running as “Code Helper (Renderer)” now.'],
    ]) {
      await page.evaluate((n) => kv.openProcessModal(n), name);
      assert.equal(await page.isVisible('#pmPid'), false, name);
      assert.equal(await page.isVisible('#pmStop'), false, 'no stop without a pid');
      assert.equal(await text(page, '#pmCopyCmd'), 'Copy kill');
      assert.equal(await text(page, '#pmCopyNote'), note + ' The command acts on exactly these: the list is a snapshot of this moment.');
      await page.click('#pmCopyCmd');
      await eventually(async () => assert.equal(await clipboard(page), cmd));
      assert.equal(await text(page, '#toastMsg'), 'Copied: ' + cmd);
      await page.keyboard.press('Escape');
    }
    // No process of that name: nothing to copy, and the modal says why.
    await page.evaluate(() => kv.openProcessModal('.*'));
    assert.equal(await page.isVisible('#pmCopyCmd'), false);
    assert.equal(await text(page, '#pmCopyNote'), 'No process named “.*” is running now.');
  });
});

// Points a minute apart with a five-hour hole in the middle: the machine slept.
function gappedHistory(range, bucket, count) {
  const end = Math.floor(Date.now() / 1000) - 120;
  const points = [];
  for (let i = 0; i < count; i++) {
    const ts = end - (count - 1 - i) * bucket - (i < count / 2 ? 5 * 3600 : 0);
    points.push({ cpu: 20, mem: 40, procs: [{ cpu: 33 + (i % 5), mem_gib: widen(1.3), name: 'Safari' }, { cpu: 4, mem_gib: widen(0.3), name: 'node' }], ts });
  }
  return { points, summary: { apps_tracked: 2, peak_memory_gib: widen(1.3), top_cpu_app: 'Safari', total_cpu_hours: widen(0.5) }, top_apps: ['Safari', 'node'] };
}

test('history: a gap splits the series, y labels are round, the tooltip tells date and time, flips and answers taps', async () => {
  const mocks = defaultMocks();
  mocks['/api/history?range=1d'] = gappedHistory('1d', 60, 120);
  mocks['/api/history?range=30d'] = gappedHistory('30d', 1800, 120);
  await withPage(
    mocks,
    async (page) => {
      await page.evaluate(() => kv.setMode('1d'));
      const line = page.locator('#histCpuChart .series-line').first();
      await line.waitFor();
      const subpaths = (await line.getAttribute('d')).match(/M/g).length;
      assert.equal(subpaths, 2, 'one line on each side of the gap');
      assert.equal((await page.locator('#histCpuChart .series-area').first().getAttribute('d')).match(/Z/g).length, 2);
      // The y labels sit right-aligned just left of the plot (x = 36).
      const yLabels = async (id) => page.locator(`#${id} text.axis-label[x="36"]`).allTextContents();
      assert.deepEqual(await yLabels('histCpuChart'), ['40%', '30%', '20%', '10%', '0%']);
      assert.deepEqual(await yLabels('histMemChart'), ['2.0', '1.5', '1.0', '0.5', '0.0']);

      // 30 days: the tooltip carries the date and the time; near the right edge it flips left.
      await page.evaluate(() => kv.setMode('30d'));
      await eventually(async () => assert.ok(await page.isVisible('#histCpuChart .series-line')));
      await page.waitForTimeout(300);
      const rect = await page.locator('#histCpuChart .hover-rect').boundingBox();
      const y = rect.y + rect.height / 2;
      await page.mouse.move(rect.x + rect.width - 4, y);
      const tip = page.locator('#histCpuTooltip');
      await eventually(async () => assert.match(await tip.getAttribute('class'), /visible/));
      assert.match(await text(page, '#histCpuTooltip .tt-time'), /^[A-Z][a-z]{2} [A-Z][a-z]{2} \d{1,2}, \d{2}:\d{2}$/);
      const cross = Number(await page.getAttribute('#histCpuChart .crosshair', 'x1'));
      const tipBox = await tip.boundingBox();
      const wrapBox = await page.locator('#histCpuChartWrap').boundingBox();
      assert.ok(tipBox.x + tipBox.width <= wrapBox.x + cross, 'the tooltip sits left of the crosshair near the right edge');
      await page.mouse.move(rect.x + 10, y);
      const left = await tip.boundingBox();
      assert.ok(left.x >= wrapBox.x + Number(await page.getAttribute('#histCpuChart .crosshair', 'x1')), 'right of it elsewhere');
      // In the hole (the middle of the chart) there is nothing to show, and the tooltip says so.
      await page.mouse.move(rect.x + rect.width * 0.5, y);
      assert.equal(await text(page, '#histCpuTooltip .tt-gap'), 'No data recorded');
      await page.mouse.move(0, 0);
      await eventually(async () => assert.doesNotMatch(await tip.getAttribute('class'), /visible/));
    },
    { viewport: { width: 1280, height: 900 } }
  );

  // Touch: a tap shows the tooltip, a tap elsewhere hides it.
  const touch = await h.browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, reducedMotion: 'reduce' });
  try {
    const tp = await touch.newPage();
    await mockApi(tp, mocks);
    await serveStaticFromDisk(tp);
    await tp.goto(h.server.url + '/');
    await tp.evaluate(() => kv.setMode('1d'));
    await tp.locator('#histCpuChart .series-line').first().waitFor();
    await tp.waitForTimeout(300);
    const rect = await tp.locator('#histCpuChart .hover-rect').boundingBox();
    await tp.touchscreen.tap(rect.x + rect.width * 0.8, rect.y + rect.height / 2);
    await eventually(async () => assert.match(await tp.getAttribute('#histCpuTooltip', 'class'), /visible/));
    const elsewhere = await tp.locator('#histSummary .metric-card').first().boundingBox();
    await tp.touchscreen.tap(elsewhere.x + 20, elsewhere.y + 20);
    await eventually(async () => assert.doesNotMatch(await tp.getAttribute('#histCpuTooltip', 'class'), /visible/));
  } finally {
    await touch.close();
  }
});

test('after two failed polls the indicator turns grey with "Reconnecting…" and recovers by itself', { timeout: 60000 }, async () => {
  const own = await startServer();
  const { page, context } = await openPage(h.browser, own);
  try {
    await eventually(async () => assert.match(await text(page, '#cpuValue'), /%$/));
    assert.equal(await text(page, '#liveText'), '');
    await own.pause();
    await eventually(async () => assert.equal(await text(page, '#liveText'), 'Reconnecting…'), { timeout: 12000 });
    assert.match(await page.getAttribute('#liveStatus', 'class'), /offline/);
    assert.equal(await page.$eval('#liveDot', (d) => getComputedStyle(d).backgroundColor), 'rgb(142, 142, 147)');
    await own.resume();
    await eventually(async () => assert.equal(await text(page, '#liveText'), ''), { timeout: 12000 });
    assert.doesNotMatch(await page.getAttribute('#liveStatus', 'class'), /offline/);
    assert.equal(await page.$eval('#liveDot', (d) => getComputedStyle(d).backgroundColor), 'rgb(52, 199, 89)');
  } finally {
    await context.close();
    await own.stop();
  }
});

test('a search whose matches "Hide idle" hides says so and shows them on request', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 10, name: 'cupsd', cpu: 0, rss: 4 * MIB, ppid: 1 }),
    proc({ pid: 11, name: 'cups-browsed', cpu: 0, rss: 6 * MIB, ppid: 1 }),
    proc({ pid: 12, name: 'Safari', cpu: 20, rss: 600 * MIB, ppid: 1 }),
  ]);
  await withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(await page.locator('#processTable tr[data-pid]').count(), 1));
    assert.ok(await page.isHidden('#idleNote'));
    await page.fill('#search', 'cups');
    assert.equal(await text(page, '#processTable'), 'No active processes match');
    assert.equal(await text(page, '#idleNote span'), '2 matching processes are hidden as idle.');
    await page.click('#idleNote button');
    assert.equal(await page.isChecked('#hideIdle'), false);
    assert.equal(await page.locator('#processTable tr[data-pid]').count(), 2);
    assert.ok(await page.isHidden('#idleNote'));
  });
});

test('numbers are right-aligned in tabular figures, and 768–1023 px leaves no card alone on a row', async () => {
  const mocks = defaultMocks();
  await withPage(
    mocks,
    async (page) => {
      await page.keyboard.press('2');
      const cell = page.locator('#processTable tr[data-pid] td.num').first();
      await cell.waitFor();
      for (const sel of ['th[data-sort="cpu"]', 'th[data-sort="mem"]', 'th[data-sort="pid"]', '#processTable tr[data-pid] td:nth-child(3)', '#processTable tr[data-pid] td:nth-child(2)']) {
        const [align, figures] = await page.$eval(sel, (el) => [getComputedStyle(el).textAlign, getComputedStyle(el).fontVariantNumeric]);
        assert.equal(align, 'right', sel);
        assert.match(figures, /tabular-nums/, sel);
      }
      await page.keyboard.press('1');
      for (const battery of [null, 64]) {
        mocks['/api/snapshot'] = snapshot({ battery_percent: battery === null ? null : widen(battery), battery_charging: battery === null ? null : true });
        await page.evaluate(() => kv.loadAll());
        for (const width of [768, 900, 1023]) {
          await page.setViewportSize({ width, height: 900 });
          const rows = await page.$$eval('#metricsGrid > :not(.hidden)', (cards) => {
            const byTop = new Map();
            // Layout boxes, not painted ones: a card just shown may still be rising into place.
            for (const c of cards) byTop.set(c.offsetTop, [...(byTop.get(c.offsetTop) || []), c.offsetWidth]);
            return [...byTop.values()];
          });
          const grid = await page.$eval('#metricsGrid', (g) => g.getBoundingClientRect().width);
          for (const r of rows) {
            assert.ok(r.length >= 2, `a card alone on a row at ${width} px (battery ${battery}): ${JSON.stringify(rows)}`);
            assert.ok(r.reduce((a, b) => a + b, 0) + 16 * (r.length - 1) >= grid - 2, `the row is filled at ${width} px`);
          }
        }
      }
    },
    { viewport: { width: 1280, height: 900 } }
  );
});

test('the footer shows what the program itself costs, and nothing when the server does not say', async () => {
  const mocks = defaultMocks();
  mocks['/api/health'] = { has_claude: false, self_cpu_percent: widen(0.2), self_resident_bytes: 12 * MIB + 345678, status: 'ok', version: '1.5.4' };
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await text(page, '#selfUsage'), 'Kestoravin uses 0.2% CPU · 12 MiB'));
    assert.ok(await page.isVisible('#selfUsage'));
  });
  await withPage(defaultMocks(), async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('#selfUsage'), false);
  });
});

test('a hidden page stops polling and catches up as soon as it is shown', async () => {
  const mocks = defaultMocks();
  let snapshots = 0;
  const snap = mocks['/api/snapshot'];
  mocks['/api/snapshot'] = () => (snapshots++, snap);
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await setHidden(true);
    await page.waitForTimeout(300);
    const before = snapshots;
    await page.waitForTimeout(6500);
    assert.equal(snapshots, before, 'no request while hidden');
    await setHidden(false);
    await eventually(async () => assert.equal(snapshots, before + 1), { timeout: 1000 });
  });
});

test('words follow the OS and the figures on the same screen: Speed Up, the modal without Claude, the footer', async () => {
  const mocks = defaultMocks();
  const health = (os) => ({ has_claude: false, os, self_cpu_percent: widen(0.1), self_resident_bytes: 30 * MIB, status: 'ok', version: '1.5.4' });
  mocks['/api/explain/mystery-daemon'] = {
    category: 'Unknown',
    description: '',
    high_usage_cause: 'Open the process details or ask Claude for analysis.',
    is_known: false,
    name: 'mystery-daemon',
    quit_consequence: '',
    safe_to_quit: 'unknown',
    source: 'heuristic',
    tier: 3,
  };
  await withPage(mocks, async (page) => {
    for (const [os, cpu, overall, grade, title, said] of [
      ['linux', 100, 52, 'D', 'No speed-up recommendations', 'CPU is at 100.0% and the performance score is D (52), but no single process stands out as one to stop. The Processes tab shows what is busy.'],
      ['linux', 95, 84, 'B', 'No speed-up recommendations', 'CPU is at 95.0%, but no single process stands out as one to stop. The Processes tab shows what is busy.'],
      ['linux', 12.5, 84, 'B', 'Your system is running great!', 'No speed-up recommendations at this time. We’ll keep monitoring.'],
      ['macos', 12.5, 84, 'B', 'Your Mac is running great!', 'No speed-up recommendations at this time. We’ll keep monitoring.'],
    ]) {
      mocks['/api/health'] = health(os);
      mocks['/api/snapshot'] = snapshot({ cpu_percent: widen(cpu) });
      mocks['/api/score'] = scoreReply(overall, grade);
      await page.reload();
      await eventually(async () => assert.match(await text(page, '#scoreWidget .score-value'), /^\d+$/));
      await page.keyboard.press('4');
      await eventually(async () => assert.equal(await text(page, '#recsEmptyTitle'), title, `${os} ${cpu} ${grade}`));
      assert.equal(await text(page, '#recsEmptyText'), said);
    }

    // Linux without Claude: the modal neither offers Claude nor tells the user to ask it.
    mocks['/api/health'] = health('linux');
    await page.reload();
    await eventually(async () => assert.equal(await text(page, '#selfUsage'), 'Kestoravin uses 0.1% CPU · 30 MiB'));
    await page.evaluate(() => kv.openProcessModal('mystery-daemon'));
    await eventually(async () => assert.equal(await text(page, '#pmAiCause'), 'Not known: this process is not in the catalogue.'));
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#pmAiContent .claude-btn').count(), 0);
    assert.doesNotMatch(await text(page, '#processModal'), /claude/i);
  });
});

test('no button and no copied command names pid 0, pid 1, the server itself or a kernel thread', async () => {
  const mocks = defaultMocks();
  mocks['/api/health'] = { ...mocks['/api/health'], server_pid: 5150, pid_limit: 99999 };
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 0, name: 'kernel_task', cpu: 150, rss: 2 * GIB, ppid: null, status: 'Run' }),
    proc({ pid: 1, name: 'launchd', cpu: 1, ppid: null }),
    proc({ pid: 5150, name: 'kestoravin', cpu: 2 }),
    { ...proc({ pid: 47, name: 'kworker/u8:2', cpu: 3, ppid: 2 }), kernel_thread: true },
    proc({ pid: 6000, name: 'node', cpu: 4 }),
  ]);
  // A server of an older build could still name them: the page filters what it is given.
  mocks['/api/recommendations'] = {
    _version: 1,
    recommendations: [
      { action: 'force_quit', category: 'cpu', description: 'kernel_task (PID 0) is consuming 150% CPU.', estimated_savings_cpu: 150, estimated_savings_memory_bytes: 0, id: 'runaway-0', severity: 'critical', target_pids: [0], title: 'kernel_task is using excessive CPU' },
      { action: 'quit', category: 'memory', description: 'Using 95% of RAM.', estimated_savings_cpu: 0, estimated_savings_memory_bytes: 2 * GIB, id: 'memory-pressure', severity: 'warning', target_pids: [0, 1, 5150, 47, 6000], title: 'Memory pressure is high' },
    ],
    savings: { count: 2, cpu_percent: 150, memory_gib: 2 },
  };
  await withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(await page.locator('#processTable tr[data-pid]').count(), 5));
    assert.deepEqual(await page.locator('#processTable [data-stop-pid]').evaluateAll((els) => els.map((e) => e.dataset.stopPid)), ['6000']);
    await page.click('#processTable tr[data-pid="0"] .name-text');
    await page.locator('#processModal').waitFor({ state: 'visible' });
    for (const id of ['#pmStop', '#pmForceQuit', '#pmCopyCmd']) assert.equal(await page.isVisible(id), false, id);
    await page.keyboard.press('Escape');

    await page.keyboard.press('4');
    await eventually(async () => assert.equal(await page.locator('#recsList .rec-card').count(), 2));
    assert.deepEqual(await page.locator('[data-kill-pids]').evaluateAll((els) => els.map((e) => e.dataset.killPids)), ['6000', '6000']);
    await page.click('#copyAllKills');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied 1 commands'));
    assert.equal(await clipboard(page), 'kill 6000');
  });
});
