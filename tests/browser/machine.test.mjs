// Disk, network, load and heat with canned API replies: the Overview cards, the process table's
// disk and network columns, and the history rankings by disk written and network traffic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, eventually, text, defaultMocks, snapshot, proc, widen } from './helpers.mjs';

const GIB = 2 ** 30;
const h = useHarness();
const refresh = (page) => page.evaluate(() => kv.loadAll());
const barColor = (page, id) => page.$eval('#' + id, (el) => getComputedStyle(el).backgroundColor);
const RED = 'rgb(255, 59, 48)';

const MEASURED = {
  disk_read_rate: 1.5e6,
  disk_write_rate: 250e3,
  load_average: [10.5, 6.25, 2],
  iowait_percent: widen(3.5),
  steal_percent: 0,
  network: [
    { name: 'en0', receive_rate: 2e6, send_rate: 500e3 },
    { name: 'utun3', receive_rate: 1000, send_rate: 0 },
    { name: 'en1', receive_rate: 0, send_rate: 0 },
    { name: 'bridge0', receive_rate: 10, send_rate: 10 },
    { name: 'veth1a2b', receive_rate: 0, send_rate: 0 }, // an idle virtual link: not listed
  ],
  loopback_rate: 20e6,
  volumes: [
    { path: '/', total: 500e9, free: 40e9 },
    { path: '/System/Volumes/Data', total: 500e9, free: 200e9 },
  ],
  thermal: { cpu_speed_limit: widen(70), max_temperature_c: null, state: 'throttled', warning_level: 2 },
};

test('the disk, network, load and heat cards fill from the snapshot, and say so where unknown', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot(MEASURED);
  await h.withPage(mocks, async (page, { problems }) => {
    await eventually(async () => assert.equal(await text(page, '#diskValue'), '1.7 MiB/s'));
    assert.equal(await text(page, '#diskSub'), 'Read 1.4 MiB/s · Write 244 KiB/s');
    // Under a tenth free is marked; the data volume with 40 % is not.
    assert.deepEqual(await page.locator('#diskVolumes .machine-item').allTextContents(), [
      '/37.3 GiB free of 465.7 GiB (8%)',
      '/System/Volumes/Data186.3 GiB free of 465.7 GiB (40%)',
    ]);
    assert.equal(await page.locator('#diskVolumes .machine-item.low').count(), 1);

    assert.equal(await text(page, '#netValue'), '2.4 MiB/s');
    assert.equal(await text(page, '#netSub'), 'Receive 1.9 MiB/s · Send 488 KiB/s · Loopback 19.1 MiB/s');
    // The three busiest interfaces, the rest counted; all of them on hover.
    assert.deepEqual(await page.locator('#netIfaces .machine-name').allTextContents(), ['en0', 'utun3', 'bridge0']);
    assert.equal(await page.locator('#netIfaces .machine-item').last().textContent(), '+1 more');
    assert.match(await page.getAttribute('#netIfaces', 'title'), /^en0: ↓ 1\.9 MiB\/s ↑ 488 KiB\/s\n.*\nen1: ↓ 0 B\/s ↑ 0 B\/s$/s);

    // A load of 10.5 on 8 cores: work is waiting, the bar is full and red.
    assert.equal(await text(page, '#loadValue'), '10.50');
    assert.equal(await text(page, '#loadSub'), '5 min 6.25 · 15 min 2.00 · 8 cores · I/O wait 3.5%');
    assert.equal(await page.$eval('#loadBar', (el) => el.style.getPropertyValue('--fill')), '100%');
    // The bar's colour glides to red (a transition): read once it has arrived.
    await eventually(async () => assert.equal(await barColor(page, 'loadBar'), RED));

    assert.equal(await text(page, '#heatValue'), 'Throttled');
    assert.match(await page.getAttribute('#heatValue', 'class'), /heat-throttled/);
    assert.equal(await text(page, '#heatSub'), 'CPU speed limit 70% · Warning level 2');

    // A server that does not measure these (or not yet): dashes and "Unknown", never zeros.
    mocks['/api/snapshot'] = snapshot({
      disk_read_rate: null,
      disk_write_rate: null,
      load_average: null,
      network: [],
      volumes: [],
      thermal: { cpu_speed_limit: null, max_temperature_c: null, state: 'unknown', warning_level: null },
    });
    await refresh(page);
    await eventually(async () => assert.equal(await text(page, '#diskValue'), '—'));
    assert.equal(await text(page, '#diskSub'), '—');
    assert.equal(await page.locator('#diskVolumes li').count(), 0);
    assert.equal(await text(page, '#netValue'), '—');
    assert.equal(await page.locator('#netIfaces li').count(), 0);
    assert.equal(await text(page, '#loadValue'), '—');
    assert.equal(await text(page, '#loadSub'), '8 cores');
    // No sensor at all: no heat card, as for a machine without a battery.
    assert.equal(await page.isVisible('#card-heat'), false);
    // An older snapshot without the fields at all reads the same.
    mocks['/api/snapshot'] = snapshot();
    await refresh(page);
    assert.equal(await text(page, '#diskValue'), '—');
    assert.equal(await page.isVisible('#card-heat'), false);
    assert.deepEqual(problems, []);
  });
});

test('the process table shows disk and network per process and sorts by them, unknown last', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 1, name: 'launchd', ppid: null }),
    { ...proc({ pid: 10, name: 'cargo', cpu: 50 }), disk_read_rate: 100e3, disk_write_rate: 4e6, net_receive_rate: 0, net_send_rate: 0 },
    { ...proc({ pid: 11, name: 'curl', cpu: 5 }), disk_read_rate: 0, disk_write_rate: 1000, net_receive_rate: 9e6, net_send_rate: null },
    { ...proc({ pid: 12, name: 'mds', cpu: 1 }), disk_read_rate: null, disk_write_rate: null, net_receive_rate: null, net_send_rate: null },
  ]);
  await h.withPage(mocks, async (page) => {
    await page.keyboard.press('2');
    await page.uncheck('#hideIdle');
    await page.click('#groupToggle'); // one row a process
    const cells = (pid) => page.locator(`#processTable tr[data-pid="${pid}"] td`).allTextContents();
    await eventually(async () => assert.equal((await cells(10)).length, 10));
    assert.deepEqual((await cells(10)).slice(4, 6), ['3.9 MiB/s', '0 B/s']);
    assert.deepEqual((await cells(11)).slice(4, 6), ['1.0 KiB/s', '8.6 MiB/s']);
    assert.deepEqual((await cells(12)).slice(4, 6), ['—', '—']);

    const order = () => page.locator('#processTable tr[data-pid]').evaluateAll((rows) => rows.map((r) => r.dataset.pid));
    await page.click('th[data-sort="disk"] button');
    assert.equal(await page.getAttribute('th[data-sort="disk"]', 'aria-sort'), 'descending');
    const byDisk = await order();
    assert.deepEqual(byDisk.slice(0, 2), ['10', '11']);
    assert.deepEqual(byDisk.slice(-2).sort(), ['1', '12']); // unknown rates at the bottom
    await page.click('th[data-sort="disk"] button'); // ascending: the unknown still last
    const up = await order();
    assert.deepEqual(up.slice(0, 2), ['11', '10']);
    assert.deepEqual(up.slice(-2).sort(), ['1', '12']);
    await page.click('th[data-sort="net"] button');
    assert.deepEqual((await order()).slice(0, 2), ['11', '10']);
  });
});

test('history ranks apps by disk written and by network traffic over the range', async () => {
  const mocks = defaultMocks();
  const end = Math.floor(Date.now() / 1000) - 600;
  // 7D buckets are 300 s. 12 points: cargo writes 1 MB/s in each (3.6 GB in all), node only in
  // half of them (0.1 MB/s → 180 MB); Safari's disk is unknown and it is left out of that list.
  const points = Array.from({ length: 12 }, (_, i) => ({
    cpu: 20,
    mem: 50,
    procs: [
      { cpu: 30, mem_gib: 1, name: 'cargo', disk_read: 5e5, disk_write: 1e6, net_receive: 0, net_send: 0 },
      { cpu: 10, mem_gib: 0.5, name: 'node', ...(i % 2 ? { disk_write: 1e5 } : {}), net_receive: 2e5, net_send: 5e4 },
      { cpu: 40, mem_gib: 2, name: 'Safari', net_receive: 1e6 },
    ],
    ts: end - (11 - i) * 300,
  }));
  mocks['/api/history?range=7d'] = { points, summary: { apps_tracked: 3, peak_memory_gib: 2, top_cpu_app: 'Safari', total_cpu_hours: 1 }, top_apps: ['Safari', 'cargo', 'node'] };
  mocks['/api/history?range=1d'] = {
    points: points.map((p) => ({ ...p, procs: p.procs.map(({ name, cpu, mem_gib }) => ({ name, cpu, mem_gib })) })),
    summary: { apps_tracked: 3, peak_memory_gib: 2, top_cpu_app: 'Safari', total_cpu_hours: 1 },
    top_apps: ['Safari'],
  };
  await h.withPage(mocks, async (page, { problems }) => {
    await page.evaluate(() => kv.setMode('7d'));
    await eventually(async () => assert.deepEqual(await page.locator('#diskRankings .rank-name').allTextContents(), ['cargo', 'node']));
    assert.deepEqual(await page.locator('#diskRankings .rank-value').allTextContents(), ['3.4 GiB', '172 MiB']);
    // Safari: 1 MB/s × 12 × 300 s = 3.6 GB; node: 0.25 MB/s → 900 MB; cargo moved nothing.
    assert.deepEqual(await page.locator('#netRankings .rank-name').allTextContents(), ['Safari', 'node', 'cargo']);
    assert.deepEqual(await page.locator('#netRankings .rank-value').allTextContents(), ['3.4 GiB', '858 MiB', '0 B']);
    await page.fill('#netRankSearch', 'NO');
    assert.deepEqual(await page.locator('#netRankings .rank-name').allTextContents(), ['node']);
    await page.fill('#netRankSearch', '');
    // Points without these fields (history recorded before they were kept): said, not zero.
    await page.keyboard.press('Escape');
    await page.evaluate(() => kv.setMode('1d'));
    await eventually(async () => assert.equal(await text(page, '#diskRankings'), 'No disk writes recorded in this range'));
    assert.equal(await text(page, '#netRankings'), 'No network traffic recorded in this range');
    assert.deepEqual(problems, []);
  });
});

test('the GPU card and column show what the system says, and nothing without a GPU', async () => {
  const mocks = defaultMocks();
  mocks['/api/health'] = { has_claude: false, os: 'linux', status: 'ok', version: '1.5.4' };
  const gpus = [
    { device: 'card1', name: 'AMD Radeon RX 6600', utilization_percent: widen(37), memory_used: 3 * GIB, memory_total: 8 * GIB, frequency_mhz: null, temperature_c: widen(54) },
    { device: 'card0', name: 'Intel GPU', utilization_percent: null, memory_used: null, memory_total: null, frequency_mhz: widen(350), temperature_c: null },
  ];
  // A new sample at each poll (its own time): the chart draws samples, not polls.
  mocks['/api/snapshot'] = () =>
    snapshot({ gpus }, [
      proc({ pid: 1, name: 'launchd', ppid: null }),
      { ...proc({ pid: 10, name: 'ollama', cpu: 5 }), gpu_percent: widen(95) },
      { ...proc({ pid: 11, name: 'firefox', cpu: 20 }), gpu_percent: 0 },
      { ...proc({ pid: 12, name: 'other-user', cpu: 1 }), gpu_percent: null },
    ]);
  await h.withPage(mocks, async (page, { problems }) => {
    await eventually(async () => assert.equal(await text(page, '#gpuValue'), '37%'));
    assert.equal(await page.locator('#card-gpu.hidden').count(), 0);
    assert.equal(await text(page, '#gpuSub'), '2 GPUs');
    assert.deepEqual(await page.locator('#gpuDevices .machine-item').allTextContents(), [
      'AMD Radeon RX 660037% · 3.0 GiB of 8.0 GiB · 54 °C',
      'Intel GPUUnknown · 350 MHz',
    ]);
    await refresh(page); // a second sample: the chart has a line to draw
    await eventually(async () => assert.notEqual(await page.getAttribute('#gpuLine', 'd'), 'M0,160 L500,160'));

    await page.keyboard.press('2');
    await page.uncheck('#hideIdle');
    await page.click('#groupToggle');
    const gpuCell = (pid) => page.locator(`#processTable tr[data-pid="${pid}"] td.col-gpu`).textContent();
    await eventually(async () => assert.equal(await gpuCell(10), '95.0%'));
    assert.equal(await gpuCell(11), '0.0%');
    assert.equal(await gpuCell(12), '—');
    assert.ok(await page.locator('th[data-sort="gpu"]').isVisible());
    await page.click('th[data-sort="gpu"] button');
    const order = await page.locator('#processTable tr[data-pid]').evaluateAll((rows) => rows.map((r) => r.dataset.pid));
    assert.deepEqual(order.slice(0, 2), ['10', '11']);
    assert.deepEqual(order.slice(-2).sort(), ['1', '12']); // unknown last

    // No GPU: no card, no column.
    mocks['/api/snapshot'] = snapshot();
    await refresh(page);
    await eventually(async () => assert.equal(await page.locator('th[data-sort="gpu"]').isVisible(), false));
    await page.keyboard.press('1');
    await eventually(async () => assert.equal(await page.locator('#card-gpu.hidden').count(), 1));
    assert.deepEqual(problems, []);
  });
});

test('macOS: the GPU card says per-process use is not available, and the table has no GPU column', async () => {
  const mocks = defaultMocks(); // the health reply says macOS
  mocks['/api/snapshot'] = snapshot({
    gpus: [{ device: 'gpu0', name: 'Apple M2 Pro', utilization_percent: widen(42), memory_used: 512 * 2 ** 20, memory_total: null, frequency_mhz: null, temperature_c: null }],
  });
  await h.withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await text(page, '#gpuValue'), '42%'));
    assert.equal(await text(page, '#gpuSub'), 'Apple M2 Pro');
    assert.deepEqual(await page.locator('#gpuDevices .machine-item').allTextContents(), [
      'Apple M2 Pro42% · 512 MiB',
      'Per-process GPU: not available on macOS',
    ]);
    await page.keyboard.press('2');
    assert.equal(await page.locator('th[data-sort="gpu"]').isVisible(), false);
  });
});
