// The live view with canned API replies: metric cards, charts, the process table, ports,
// speed-up advice and description lookups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, eventually, text, defaultMocks, snapshot, proc, widen } from './helpers.mjs';

const h = useHarness();

const GIB = 2 ** 30;
const MIB = 2 ** 20;
const BLUE = 'rgb(0, 122, 255)';
const GREEN = 'rgb(52, 199, 89)';
const ORANGE = 'rgb(255, 149, 0)';
const RED = 'rgb(255, 59, 48)';

const withPage = h.withPage;

// Renders the current mock at once instead of waiting for the next 3-second tick.
const refresh = (page) => page.evaluate(() => kv.loadAll());
const barColor = (page, id) => page.$eval('#' + id, (el) => getComputedStyle(el).backgroundColor);

test('metric cards fill from the snapshot', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({
    cpu_percent: widen(42.25),
    cpu_count: 10,
    memory_percent: widen(50),
    memory_used: 8 * GIB,
    memory_total: 16 * GIB,
    swap_total: 2 * GIB,
    swap_used: 512 * MIB,
    memory_pressure: 'warn',
    battery_percent: widen(85),
    battery_charging: true,
    uptime: 93784,
  });
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await text(page, '#cpuValue'), '42.3%'));
    assert.equal(await text(page, '#cpuCores'), '10 cores');
    assert.equal(await text(page, '#chartCpuValue'), '42.3%');
    assert.equal(await text(page, '#memValue'), '50.0%');
    assert.equal(await text(page, '#memSub'), '8.0 GiB / 16.0 GiB · Swap: 512 MiB/2.0 GiB');
    assert.equal(await text(page, '#memPressure'), 'Warning');
    assert.match(await page.getAttribute('#memPressure', 'class'), /\bwarn\b/);
    // launchd and Safari have children: two distinct names with children.
    assert.equal(await text(page, '#procCount'), '4');
    assert.equal(await text(page, '#procApps'), '2 apps');
    assert.equal(await text(page, '#uptimeValue'), '1d 2h 3m');
    assert.ok(await page.isVisible('#card-battery'));
    assert.equal(await text(page, '#battPct'), '85%');
    assert.equal(await text(page, '#battStatus'), 'Charging');
    assert.equal(await page.$eval('#cpuBar', (el) => el.style.getPropertyValue('--fill')), '42.25%');

    // Without swap the memory line stops after the totals; a day with no hours drops the hour part.
    mocks['/api/snapshot'] = snapshot({ swap_total: 0, memory_used: 900 * MIB, uptime: 86460, memory_pressure: 'critical' });
    await refresh(page);
    assert.equal(await text(page, '#memSub'), '900 MiB / 16.0 GiB');
    assert.equal(await text(page, '#uptimeValue'), '1d 1m');
    assert.equal(await text(page, '#memPressure'), 'Critical');
  });
});

test('bar and battery colours change strictly above their thresholds', async () => {
  const mocks = defaultMocks();
  const cases = [
    { snap: { cpu_percent: widen(80.0) }, bar: 'cpuBar', color: ORANGE },
    { snap: { cpu_percent: widen(80.1) }, bar: 'cpuBar', color: RED },
    { snap: { cpu_percent: widen(50.0) }, bar: 'cpuBar', color: BLUE },
    { snap: { cpu_percent: widen(50.1) }, bar: 'cpuBar', color: ORANGE },
    { snap: { memory_percent: widen(70.0) }, bar: 'memBar', color: GREEN },
    { snap: { memory_percent: widen(70.1) }, bar: 'memBar', color: ORANGE },
    { snap: { memory_percent: widen(85.1) }, bar: 'memBar', color: RED },
  ];
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    for (const c of cases) {
      mocks['/api/snapshot'] = snapshot(c.snap);
      await refresh(page);
      // Computed after the (reduced-motion, near-instant) colour transition has run.
      await eventually(async () => assert.equal(await barColor(page, c.bar), c.color, JSON.stringify(c.snap)));
    }

    mocks['/api/snapshot'] = snapshot({ battery_percent: null, battery_charging: null });
    await refresh(page);
    assert.equal(await page.isVisible('#card-battery'), false);

    mocks['/api/snapshot'] = snapshot({ battery_percent: widen(15), battery_charging: false });
    await refresh(page);
    assert.ok(await page.isVisible('#card-battery'));
    assert.equal(await text(page, '#battPct'), '15%');
    assert.equal(await text(page, '#battStatus'), 'On Battery');
    assert.equal(await page.$eval('#battRing', (el) => getComputedStyle(el).stroke), RED);
    assert.equal(Number(await page.getAttribute('#battRing', 'stroke-dashoffset')), 106.81);
  });
});

test('live charts start from the server samples and keep their length while polling', async () => {
  const mocks = defaultMocks();
  const now = Date.now() / 1000;
  mocks['/api/history?range=live'] = Array.from({ length: 120 }, (_, i) => ({ cpu: widen(10 + (i % 7)), mem: widen(40), ts: now - (120 - i) * 3 }));
  await withPage(mocks, async (page) => {
    const segments = () => page.$eval('#cpuLine', (el) => (el.getAttribute('d').match(/C/g) || []).length);
    await eventually(async () => assert.equal(await segments(), 119));
    await refresh(page);
    await refresh(page);
    assert.equal(await segments(), 119);
    assert.match(await page.getAttribute('#cpuArea', 'd'), / L500,160 L[\d.]+,160 Z$/);
  });
});

// The server samples every 15 s while nobody watches and every 3 s once the page polls: the
// chart spaces the points by their time, not by their place in the list.
test('live charts place samples by time', async () => {
  const mocks = defaultMocks();
  const now = Date.now() / 1000;
  mocks['/api/history?range=live'] = [-63, -48, -33, -18, -3].map((d) => ({ cpu: widen(10), mem: widen(40), ts: now + d }));
  mocks['/api/snapshot'] = snapshot({ timestamp: now });
  await withPage(mocks, async (page) => {
    // The x of each point the line passes through: after M, and the last pair of every C.
    const xs = async () => {
      const d = await page.getAttribute('#cpuLine', 'd');
      return [Number(d.match(/^M([\d.]+),/)[1]), ...[...d.matchAll(/C[^C]* ([\d.]+),[\d.]+/g)].map((m) => Number(m[1]))];
    };
    await eventually(async () => assert.equal((await xs()).length, 6));
    const x = await xs();
    assert.equal(x[5], 500);
    const perSecond = (x[5] - x[4]) / 3;
    for (let i = 1; i < 5; i++) assert.ok(Math.abs(x[i] - x[i - 1] - 15 * perSecond) < 0.05, x.join(' '));
    // The same sample polled again adds no point.
    await refresh(page);
    assert.equal((await xs()).length, 6);
  });
});

test('the Overview asks for its busiest rows only, the dialog for its process, the table for a page', async () => {
  const mocks = defaultMocks();
  const asked = [];
  const busiest = Array.from({ length: 8 }, (_, i) => proc({ pid: 500 + i, name: 'busy' + i, cpu: 80 - i }));
  mocks['/api/snapshot?top=8'] = (req) => (asked.push(new URL(req.url()).search), snapshot({ process_count: 1600, active_process_count: 40, app_count: 12 }, busiest));
  mocks['/api/snapshot'] = (req) => (asked.push(new URL(req.url()).search), snapshot({}, [...busiest, proc({ pid: 900, name: 'child', cpu: 1, ppid: 500 })]));
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await text(page, '#topCount'), '40 active / 1600 total'));
    assert.equal(await text(page, '#procCount'), '1600');
    assert.equal(await text(page, '#procApps'), '12 apps');
    assert.deepEqual([...new Set(asked)], ['?top=8']);
    // A process opened from the Overview is asked for with its children: its child is there.
    await page.click('#topProcesses .top-row');
    await eventually(async () => assert.equal(await text(page, '#pmChildren'), '1'));
    assert.ok(asked.includes('?pid=500&limit=1000'), asked.join(' '));
    await page.keyboard.press('Escape');
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(await text(page, '#procTotal'), '9'));
    // This reply is the full form (a server of old): the table sorts it itself, and the next
    // poll asks for a page again.
    await eventually(async () => {
      const last = new URLSearchParams(asked[asked.length - 1]);
      assert.deepEqual([last.get('offset'), last.get('limit'), last.get('sort')], ['0', '50', 'cpu']);
    });
  });
});

test('the process table sorts, paginates and hides idle processes', async () => {
  const mocks = defaultMocks();
  // 120 busy processes with distinct names: grouping changes nothing, paging does.
  const many = Array.from({ length: 120 }, (_, i) =>
    proc({ pid: 1000 + i, name: 'p' + String(i).padStart(3, '0'), cpu: 1 + (i % 10), ppid: null })
  );
  mocks['/api/snapshot'] = snapshot({}, many);
  await withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await eventually(async () => assert.match(await text(page, '#pageInfo'), /^1–50 of 120 groups \(120 processes\)$/));
    await page.click('#groupToggle');
    assert.equal(await text(page, '#groupLabel'), 'Group');
    assert.equal(await text(page, '#pageInfo'), '1–50 of 120 processes');
    assert.equal(await page.isDisabled('#prevPage'), true);
    await page.click('#nextPage');
    await page.click('#nextPage');
    assert.equal(await text(page, '#pageInfo'), '101–120 of 120 processes');
    assert.equal(await page.isDisabled('#nextPage'), true);
    assert.equal(await page.isDisabled('#prevPage'), false);
    assert.equal(await page.locator('#processTable tr.proc-row').count(), 20);

    const firstName = () => page.locator('#processTable tr.proc-row .name-text').first().textContent();
    const arrow = (field) => page.locator(`th[data-sort="${field}"] .sort-arrow`).textContent();
    await page.click('th[data-sort="name"]');
    assert.equal(await text(page, '#pageInfo'), '1–50 of 120 processes', 'sorting returns to the first page');
    assert.equal(await firstName(), 'p000');
    assert.equal(await arrow('name'), '▲');
    assert.equal(await arrow('cpu'), '↕');
    await page.click('th[data-sort="name"]');
    assert.equal(await firstName(), 'p119');
    assert.equal(await arrow('name'), '▼');
    await page.click('th[data-sort="pid"]');
    assert.equal(await arrow('pid'), '▼');
    assert.equal(await page.locator('#processTable tr.proc-row td:nth-child(2)').first().textContent(), '1119');

    // Idle means at most 0.1 % CPU (as measured, in single precision) and at most 50 MiB.
    mocks['/api/snapshot'] = snapshot({}, [
      proc({ pid: 1, name: 'idle-small', cpu: 0.1, rss: 50 * MIB, ppid: null }),
      proc({ pid: 2, name: 'busy-cpu', cpu: 0.2, rss: 50 * MIB }),
      proc({ pid: 3, name: 'big-mem', cpu: 0, rss: 51 * MIB }),
    ]);
    await refresh(page);
    const names = () => page.locator('#processTable .name-text').allTextContents();
    assert.deepEqual((await names()).sort(), ['big-mem', 'busy-cpu']);
    assert.equal(await page.isVisible('#procPagination'), false, 'one page needs no pagination bar');
    await page.uncheck('#hideIdle');
    assert.deepEqual((await names()).sort(), ['big-mem', 'busy-cpu', 'idle-small']);
  });
});

test('processes group by normalized name or by process tree', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 10, name: 'Code Helper (Renderer)', cpu: 12, rss: 400 * MIB, ppid: null }),
    proc({ pid: 11, name: 'Code Helper', cpu: 3, rss: 200 * MIB, ppid: null }),
    proc({ pid: 12, name: 'Finder', cpu: 1, rss: 90 * MIB, ppid: null }),
  ]);
  await withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    const group = page.locator('#processTable tr.group-row');
    await eventually(async () => assert.equal(await group.count(), 1));
    assert.equal(await group.locator('.name-text').textContent(), 'Code');
    assert.equal(await group.locator('.group-count').textContent(), '(2)');
    assert.equal(await group.locator('td:nth-child(3)').textContent(), '15.0%');
    assert.equal(await group.locator('td:nth-child(4) .mono').textContent(), '600 MiB');
    assert.equal(await text(page, '#pageInfo'), '1–2 of 2 groups (3 processes)');
    assert.equal(await page.locator('#processTable tr.member-row').count(), 0);
    await group.locator('.expand-icon').click();
    assert.deepEqual(await page.locator('#processTable tr.member-row .name-text').allTextContents(), ['Code Helper (Renderer)', 'Code Helper']);

    await group.locator('button', { hasText: 'Stop All' }).click();
    assert.equal(await text(page, '#confirmTitle'), 'Stop Process?');
    assert.match(await text(page, '#confirmDesc'), /to Code \(PIDs: 10, 11\)\./);
    await page.keyboard.press('Escape');

    // With parent ids, helpers belong to the app that started them, whatever their names.
    mocks['/api/snapshot'] = snapshot({}, [
      proc({ pid: 1, name: 'launchd', ppid: 0, children: 1 }),
      proc({ pid: 50, name: 'Editor', cpu: 2, rss: 300 * MIB, ppid: 1, children: 1 }),
      proc({ pid: 51, name: 'renderer-7', cpu: 8, rss: 300 * MIB, ppid: 50, children: 1 }),
      proc({ pid: 52, name: 'gpu-worker', cpu: 4, rss: 300 * MIB, ppid: 51 }),
      proc({ pid: 60, name: 'Terminal', cpu: 1, rss: 80 * MIB, ppid: 1 }),
    ]);
    await refresh(page);
    await eventually(async () => assert.equal(await page.locator('#processTable tr.group-row .name-text').textContent(), 'Editor'));
    assert.equal(await page.locator('#processTable tr.group-row .group-count').textContent(), '(3)');
  });
});

test('ports tab lists ports and opens the port modal', async () => {
  const mocks = defaultMocks();
  mocks['/api/ports'] = [
    { category: 'dev', label: 'Vite Dev', local_address: '127.0.0.1:5173', pid: 777, port: 5173, process_name: 'node' },
    { category: 'database', label: 'PostgreSQL', local_address: '*:5432', pid: 88, port: 5432, process_name: 'postgres' },
    { category: 'weird" onmouseover="x', label: '', local_address: '', pid: 99, port: 9999, process_name: 'odd' },
  ];
  await withPage(mocks, async (page) => {
    await page.keyboard.press('3');
    await eventually(async () => assert.equal(await text(page, '#portCount'), '3 ports'));
    assert.deepEqual(await page.locator('#portsTable .cat-badge').evaluateAll((els) => els.map((e) => e.className)), [
      'cat-badge cat-dev',
      'cat-badge cat-database',
      'cat-badge cat-other',
    ]);

    await page.click('#portsTable tr:nth-child(3)');
    const modal = page.locator('#portModal');
    assert.ok(await modal.isVisible());
    assert.match(await modal.textContent(), /localhost:9999/);
    assert.match(await modal.textContent(), /\*:9999/);
    assert.equal(await modal.locator('.pf-label', { hasText: 'Service' }).count(), 0, 'no Service row without a label');
    await page.keyboard.press('Escape');

    await page.click('#portsTable tr:nth-child(1)');
    assert.equal(await modal.locator('.cmd-box code').textContent(), 'lsof -i :5173');
    assert.equal(await modal.locator('.pf-row', { hasText: 'Service' }).locator('.pf-value').textContent(), 'Vite Dev');
    await modal.locator('button', { hasText: 'Copy' }).click();
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied: lsof -i :5173'));
    await modal.locator('button', { hasText: 'Stop Process' }).click();
    assert.match(await text(page, '#confirmDesc'), /to node \(PID: 777\)\./);
    await page.click('#confirmModal [data-confirm-cancel]');
    await modal.locator('button', { hasText: 'View Process Details' }).click();
    assert.ok(await page.isVisible('#processModal'));
    assert.equal(await text(page, '#pmName'), 'node');

    await page.keyboard.press('Escape');
    // Ports are polled every 15 s; the renderer is called directly with the empty list.
    await page.evaluate(() => kv.renderPorts([]));
    assert.ok(await page.isVisible('#portsEmpty'));
    assert.equal(await page.isVisible('#portsTableWrap'), false);
  });
});

const recsReply = (version) => ({
  _version: version,
  recommendations: [
    { action: 'force_quit', category: 'cpu', description: 'node (PID 4242) is consuming 150% CPU.', estimated_savings_cpu: 150, estimated_savings_memory_bytes: 0, id: 'runaway-4242', severity: 'critical', target_pids: [4242], title: 'node is using excessive CPU' },
    { action: 'quit', category: 'memory', description: 'Using 85% of RAM. Consider closing: A, B', estimated_savings_cpu: 0, estimated_savings_memory_bytes: 2 * GIB, id: 'memory-pressure', severity: 'warning', target_pids: [1, 4243], title: 'Memory pressure is high' },
    { action: 'info', category: 'browser', description: 'Safari has 9 processes using 3.5 GiB total.', estimated_savings_cpu: 0, estimated_savings_memory_bytes: 1.75 * GIB, id: 'browser-safari', severity: 'info', target_pids: [], title: 'Safari is using a lot of memory' },
  ],
  savings: { count: 3, cpu_percent: 150, memory_gib: 3.75 },
});

test('speed-up tab: health, quick actions, grouped advice and learned insights', async () => {
  const mocks = defaultMocks();
  mocks['/api/recommendations'] = recsReply(7);
  const insight = (type, confidence) => ({ confidence: widen(confidence), description: type + ' seen', detected_at: '2026-03-07T10:00:00+01:00', pattern_type: type, recommendation: 'r', trigger: 't' });
  mocks['/api/patterns'] = {
    generated_at_epoch: 1741338000,
    patterns: [insight('TimeBasedSlowdown', 0.6), insight('ProcessBottleneck', 0.75), insight('MemoryLeak', 0.9), insight('DayOfWeekPattern', 0.61), insight('PeriodicSpike', 0.5), insight('LongTermTrend', 0.5), insight('memory-leak', 0.5)],
    predictions: [],
    stats: { days_analyzed: 9, total_data_points: 150 },
  };
  await withPage(mocks, async (page) => {
    await page.keyboard.press('4');
    await eventually(async () => assert.ok(await page.isVisible('#healthScore')));
    // 100 − 25 − 10 − 3 = 62: grade D, orange.
    assert.equal(await text(page, '#healthTitle'), 'System Health: 62/100');
    assert.equal(await text(page, '#healthGrade'), 'D');
    assert.equal(await page.$eval('#healthGrade', (el) => getComputedStyle(el).color), 'rgb(255, 159, 10)', 'the dark theme\'s readable orange');
    assert.equal(await text(page, '#healthDesc'), 'Your Mac is under strain. 1 critical issue need attention.');
    assert.equal(await page.isVisible('#recsEmpty'), false);

    const qa = page.locator('#quickActionsList .qa-row');
    assert.equal(await qa.count(), 2);
    assert.equal(await qa.nth(0).locator('button').textContent(), 'Force quit');
    assert.equal(await qa.nth(0).locator('.qa-save').textContent(), 'Save 150.0% CPU');
    assert.equal(await qa.nth(1).locator('button').textContent(), 'Quit');
    assert.equal(await qa.nth(1).locator('.qa-save').textContent(), 'Save 2.0 GiB');

    await page.click('#copyAllKills');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied 2 commands'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kill -9 4242 && kill 4243', 'pid 1 is never named');

    assert.deepEqual(await page.locator('#recsList .rec-group-title').allTextContents(), ['Critical (1)', 'Warnings (1)', 'Suggestions (1)']);
    assert.deepEqual(await page.locator('#recsList .rec-card button').allTextContents(), ['Copy force quit command', 'Copy quit command']);
    await page.locator('#recsList .rec-card button').first().click();
    assert.equal(await text(page, '#confirmTitle'), 'Force Quit Process?');
    assert.equal(await text(page, '#confirmProceed'), 'Force Quit');
    await page.click('#confirmProceed');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied: kill -9 4242'));

    assert.equal(await text(page, '#recsInsights .insights-title'), 'LEARNED INSIGHTS (9 days of data)');
    assert.deepEqual(await page.locator('#recsInsights .insight-icon').allTextContents(), ['⏰', '🔥', '💧', '📅', '📈', '📊', '💧']);
    assert.equal(await page.locator('#recsInsights .insight-conf').first().textContent(), '60% confidence');

    // A reply with the version already shown is not rendered again; a new version is.
    await page.evaluate((r) => kv.renderRecs(r), { ...recsReply(7), recommendations: [] });
    assert.equal(await page.locator('#recsList .rec-card').count(), 3);
    await page.evaluate((r) => kv.renderRecs(r), { ...recsReply(8), recommendations: [] });
    assert.ok(await page.isVisible('#recsEmpty'));
    assert.equal(await page.isVisible('#healthScore'), false);
    assert.equal(await page.isVisible('#quickActions'), false);
  });
});

test('learned insights stay hidden below 100 samples', async () => {
  const mocks = defaultMocks();
  mocks['/api/patterns'] = {
    generated_at_epoch: 1741338000,
    patterns: [{ confidence: widen(0.9), description: 'x', detected_at: '', pattern_type: 'MemoryLeak', recommendation: '', trigger: '' }],
    predictions: [],
    stats: { days_analyzed: 1, total_data_points: 99 },
  };
  let asked = 0;
  const reply = mocks['/api/patterns'];
  mocks['/api/patterns'] = () => (asked++, reply);
  await withPage(mocks, async (page) => {
    await page.keyboard.press('4');
    await eventually(async () => assert.equal(asked, 1));
    await refresh(page);
    assert.equal(await page.isVisible('#recsInsights'), false);
    assert.equal(asked, 1, 'patterns are asked for once per page');
  });
});

test('descriptions are looked up in one debounced batch and kept across reloads', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 1, name: 'alpha', cpu: 5, rss: 80 * MIB, ppid: null }),
    proc({ pid: 2, name: 'beta', cpu: 1, rss: 80 * MIB, ppid: null }),
  ]);
  let firstSnapshotAt = 0;
  const snap = mocks['/api/snapshot'];
  mocks['/api/snapshot'] = () => {
    firstSnapshotAt ||= Date.now();
    return snap;
  };
  const batches = [];
  mocks['/api/explain-batch'] = (req) => {
    const names = JSON.parse(req.postData()).names;
    batches.push({ at: Date.now(), names, type: req.headers()['content-type'] });
    return { descriptions: names.includes('alpha') ? { alpha: 'Alpha <b>does</b> things' } : {}, unknown: names.filter((n) => n !== 'alpha') };
  };
  await withPage(mocks, async (page) => {
    // Both names appear in the top list (Overview) and in the table (Processes, drawn when shown).
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 2));
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(await page.locator('#processTable .proc-desc').count(), 1), { timeout: 10000 });
    assert.equal(batches.length, 1);
    // Both names appear in the top list and in the table; each is asked for once.
    assert.deepEqual(batches[0].names.slice().sort(), ['alpha', 'beta']);
    assert.equal(batches[0].type, 'application/json');
    assert.ok(batches[0].at - firstSnapshotAt >= 1900, `batch sent ${batches[0].at - firstSnapshotAt} ms after the first render`);
    assert.equal(await page.locator('#processTable .proc-desc').textContent(), 'Alpha <b>does</b> things');
    assert.equal(await page.getAttribute('#topProcesses [data-proc-name="alpha"]', 'title'), 'Alpha <b>does</b> things');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('kv-proc-desc'))), { alpha: 'Alpha <b>does</b> things' });

    // Further polls do not ask again for a name the server just could not describe.
    await refresh(page);
    await page.waitForTimeout(2300);
    assert.equal(batches.length, 1);

    await page.reload();
    await page.keyboard.press('2');
    await eventually(async () => assert.equal(batches.length, 2), { timeout: 10000 });
    assert.deepEqual(batches[1].names, ['beta'], 'a stored description is not asked for again');
    assert.equal(await page.locator('#processTable .proc-desc').textContent(), 'Alpha <b>does</b> things');
  });
});

test('the process table tells same-named processes apart by command line, and the modal says who each is', async () => {
  const mocks = defaultMocks();
  const dev = { ...proc({ pid: 501, name: 'node', cpu: 3, ppid: null }), command: 'node shop/server.js --token=***', user: 'me', threads: 11, nice: 0, start_time: 0, project: '~/src/shop' };
  const watch = { ...proc({ pid: 502, name: 'node', cpu: 1, ppid: null }), command: 'node blog/watch.js', user: 'me', threads: 7, nice: 5, project: '~/src/blog' };
  const snap = snapshot({}, [dev, watch]);
  dev.start_time = snap.timestamp - 7260;  // two hours and a minute before the sample
  mocks['/api/snapshot'] = snap;
  await withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await page.click('#groupToggle');  // one row per process
    await eventually(async () => assert.equal(await page.locator('#processTable tr.proc-row').count(), 2));
    assert.deepEqual((await page.locator('#processTable .proc-cmd').allTextContents()).sort(), ['node blog/watch.js', 'node shop/server.js --token=***']);
    // The search finds a process by its command line.
    await page.fill('#search', 'watch.js');
    await eventually(async () => assert.equal(await page.locator('#processTable tr.proc-row').count(), 1));
    assert.equal(await page.locator('#processTable .proc-cmd').textContent(), 'node blog/watch.js');
    await page.fill('#search', '');
    await eventually(async () => assert.equal(await page.locator('#processTable tr.proc-row').count(), 2));
    await page.locator('#processTable tr.proc-row[data-pid="501"]').click();
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmCommand'), 'node shop/server.js --token=***');
    assert.equal(await text(page, '#pmFacts'), 'User me · 11 threads · started 2h 1m ago · project ~/src/shop');
  });
});

test('the Ports tab names each listener\'s project and lists the projects, an idle one with a Stop for its own pids', async () => {
  const mocks = defaultMocks();
  mocks['/api/ports'] = [{ category: 'dev', label: 'Dev Server', local_address: '127.0.0.1:3000', pid: 501, port: 3000, process_name: 'node', project: '~/src/shop' }];
  let asked = 0;
  mocks['/api/projects'] = () => (
    asked++,
    [
      { kind: 'project', name: '~/src/shop', cpu_percent: 0, memory_rss: 2 * GIB, idle: true, idle_seconds: 3 * 86400 + 4 * 3600, disk_rate: null, net_rate: null,
        processes: [{ pid: 501, name: 'node', command: 'node server.js', cpu_percent: 0, memory_rss: 2 * GIB }, { pid: 1, name: 'launchd', command: null, cpu_percent: 0, memory_rss: 0 }],
        ports: [{ port: 3000, pid: 501, label: 'Dev Server' }] },
      { kind: 'project', name: '~/src/blog', cpu_percent: 40, memory_rss: 300 * MIB, idle: false, idle_seconds: null, disk_rate: null, net_rate: null,
        processes: [{ pid: 600, name: 'hugo', command: 'hugo server', cpu_percent: 40, memory_rss: 300 * MIB }], ports: [] },
      { kind: 'app', name: 'chromium', cpu_percent: 5, memory_rss: GIB, idle: false, idle_seconds: null, disk_rate: null, net_rate: null, processes: [], ports: [] },
    ]
  );
  await withPage(mocks, async (page) => {
    await refresh(page);
    assert.equal(asked, 0, 'not asked for while the Ports tab is hidden');
    await page.keyboard.press('3');
    await eventually(async () => assert.equal(await page.locator('#projectsTable tr.project-row').count(), 2));
    assert.equal(await page.locator('#portsTable tr td:nth-child(4)').textContent(), 'Dev Server · ~/src/shop');
    assert.equal(await text(page, '#projectCount'), '2 projects');
    const shop = page.locator('#projectsTable tr.project-row').first();
    assert.match(await shop.textContent(), /~\/src\/shop.*2.*0\.0%.*2\.0 GiB.*3000 \(Dev Server\).*idle 3d 4h/);
    assert.equal(await page.locator('#projectsTable tr.project-row').nth(1).locator('button').count(), 0, 'a busy project offers no Stop');
    // Stop asks first, for the project's own pids only (never pid 1).
    await shop.locator('button.stop-btn').click();
    assert.match(await text(page, '#confirmDesc'), /to ~\/src\/shop \(PID: 501\)\./);
  });
});
