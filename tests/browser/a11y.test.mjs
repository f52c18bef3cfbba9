// Accessibility and small screens: axe-core finds no serious or critical violation on any view
// in either theme (screenshots of each at 1440 and 390 px), everything clickable works from the
// keyboard, dialogs hold and return the focus, and a phone-sized window stays usable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, openPage, eventually, text, defaultMocks, snapshot, proc, screenshot, widen, axeViolations } from './helpers.mjs';

const MIB = 2 ** 20;
const GIB = 2 ** 30;

const h = useHarness();

const LONG_NAME = 'com.example.an-extraordinarily-long-helper-process-name-that-never-ends';

function richMocks() {
  const mocks = defaultMocks();
  // Disk, network, load and heat as well, so their cards and columns are checked and pictured.
  const machine = {
    disk_read_rate: 1.2e6,
    disk_write_rate: 3.4e5,
    load_average: [3.1, 2.4, 1.9],
    iowait_percent: widen(2.5),
    network: [{ name: 'en0', receive_rate: 8.1e5, send_rate: 1.2e5 }, { name: 'utun4', receive_rate: 2e3, send_rate: 1e3 }],
    volumes: [{ path: '/System/Volumes/Data', total: 494e9, free: 31e9 }],
    thermal: { cpu_speed_limit: widen(100), max_temperature_c: null, state: 'nominal', warning_level: 0 },
  };
  mocks['/api/snapshot'] = snapshot({ battery_percent: widen(64), battery_charging: false, ...machine }, [
    proc({ pid: 1, name: 'launchd', ppid: null, children: 3 }),
    { ...proc({ pid: 100, name: 'Safari', cpu: 62, rss: 1.5 * GIB, status: 'Run', children: 1 }), disk_read_rate: 2e5, disk_write_rate: 4e4, net_receive_rate: 7.9e5, net_send_rate: 1e5 },
    proc({ pid: 101, name: 'Safari Web Content', cpu: 24, rss: 300 * MIB, ppid: 100 }),
    proc({ pid: 200, name: LONG_NAME, cpu: 8, rss: 120 * MIB }),
    proc({ pid: 300, name: 'node', cpu: 2, rss: 90 * MIB, status: 'Run' }),
  ]);
  mocks['/api/ports'] = [
    { category: 'dev', label: 'Vite dev server', local_address: '127.0.0.1:5173', pid: 300, port: 5173, process_name: 'node' },
    { category: 'database', label: 'PostgreSQL', local_address: '*:5432', pid: 400, port: 5432, process_name: 'postgres' },
    { category: 'system', label: '', local_address: '', pid: 1, port: 22, process_name: 'launchd' },
  ];
  mocks['/api/recommendations'] = {
    _version: 3,
    recommendations: [
      { action: 'force_quit', category: 'cpu', description: 'Safari has used over 60% CPU for a while.', estimated_savings_cpu: widen(62), estimated_savings_memory_bytes: 1.5 * GIB, id: 'a', severity: 'critical', target_pids: [100], title: 'Quit Safari' },
      { action: 'quit', category: 'mem', description: 'node holds memory while idle.', estimated_savings_cpu: 0, estimated_savings_memory_bytes: 90 * MIB, id: 'b', severity: 'warning', target_pids: [300], title: 'Quit node' },
      { action: 'none', category: 'info', description: 'Consider fewer login items.', estimated_savings_cpu: 0, estimated_savings_memory_bytes: 0, id: 'c', severity: 'info', target_pids: [], title: 'Fewer login items' },
    ],
    savings: { count: 2, cpu_percent: widen(62), memory_gib: widen(1.6) },
  };
  mocks['/api/meeting-mode/status'] = { auto_restore_minutes: 45, enabled: true, enabled_since: 1, paused_names: ['Slack', 'Slack', 'Dropbox'], paused_pids: [7, 8, 9] };
  mocks['/api/explain/Safari'] = { category: 'Browser', description: 'The web browser.', high_usage_cause: 'Busy pages.', is_known: true, name: 'Safari', quit_consequence: 'Tabs close.', safe_to_quit: 'caution', source: 'knowledge_base', tier: 1 };
  const end = Math.floor(Date.now() / 1000) - 120;
  const points = [];
  for (let i = 0; i < 120; i++) {
    const ts = end - (119 - i) * 60 - (i < 60 ? 5 * 3600 : 0);
    points.push({ cpu: 20, mem: 50, procs: [{ cpu: 30 + (i % 7), mem_gib: 1.2, name: 'Safari', disk_write: 5e4, net_receive: 8e5, net_send: 1e5 }, { cpu: 9, mem_gib: 0.4, name: 'node', disk_write: 2e5 }], ts });
  }
  mocks['/api/history?range=1d'] = {
    points,
    summary: { apps_tracked: 2, peak_memory_gib: widen(1.6), top_cpu_app: 'Safari', total_cpu_hours: widen(0.8) },
    top_apps: ['Safari', 'node'],
  };
  return mocks;
}

const VIEWS = [
  ['overview', (page) => page.keyboard.press('1')],
  ['processes', (page) => page.keyboard.press('2')],
  ['ports', (page) => page.keyboard.press('3')],
  ['speedup', (page) => page.keyboard.press('4')],
  ['history', (page) => page.keyboard.press('1').then(() => page.keyboard.press('l')).then(() => page.evaluate(() => kv.setMode('1d')))],
  ['process-modal', (page) => page.evaluate(() => { kv.setMode('live'); kv.switchLiveTab('overview'); kv.openProcessModal('Safari', 100); })],
  ['port-modal', (page) => page.evaluate(() => { kv.closeAllModals(); kv.openPortModal(5173, 'node', 300, '127.0.0.1:5173', 'Vite dev server', 'dev'); })],
];

test('no serious or critical axe violation on any view in either theme; screenshots at 1440 and 390 px', { timeout: 240000 }, async (t) => {
  const { page, context } = await openPage(h.browser, h.server, { mocks: richMocks(), viewport: { width: 1440, height: 900 } });
  try {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 4));
    await eventually(async () => assert.match(await text(page, '#scoreWidget .score-value'), /^\d+$/));
    const found = [];
    for (const theme of ['dark', 'light']) {
      if ((await page.evaluate(() => document.documentElement.classList.contains('dark'))) !== (theme === 'dark')) await page.keyboard.press('t');
      for (const [name, show] of VIEWS) {
        await show(page);
        await page.waitForTimeout(250);
        if (name === 'history') await eventually(async () => assert.ok(await page.isVisible('#histCpuChart .series-line')));
        for (const width of [1440, 390]) {
          await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
          await page.waitForTimeout(150);
          if (width === 1440) for (const v of await axeViolations(page)) found.push(`${theme} ${name}: ${v}`);
          t.diagnostic('screenshot: ' + (await screenshot(page, `${name}-${theme}-${width}`)));
        }
        await page.setViewportSize({ width: 1440, height: 900 });
        if (name.endsWith('modal')) await page.evaluate(() => kv.closeAllModals());
      }
    }
    assert.deepEqual(found, []);
  } finally {
    await context.close();
  }
});

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const row = el && el.closest('[data-row-key]');
    return { id: el.id, key: row ? row.dataset.rowKey : null, tag: el.tagName, inModal: !!el.closest('#processModal'), text: (el.textContent || '').trim().slice(0, 40) };
  });

async function tabUntil(page, predicate, limit = 40) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (predicate(f)) return f;
  }
  throw new Error('Tab never reached the element');
}

test('keyboard: tabs, sort headers and rows work from the keyboard; the modal holds the focus and returns it after a poll', async () => {
  const mocks = richMocks();
  let tick = 0;
  const base = mocks['/api/snapshot'];
  // Every poll changes the figures, so each one redraws the rows.
  mocks['/api/snapshot'] = () => ({ ...base, processes: base.processes.map((p) => ({ ...p, cpu_percent: p.cpu_percent + (tick++ % 3) / 10 })) });
  const { page, context } = await openPage(h.browser, h.server, { mocks });
  try {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 4));

    // Tabs: one Tab stop per tab list, aria-selected follows, arrows move.
    assert.equal(await page.getAttribute('#tabbtn-overview', 'aria-selected'), 'true');
    await tabUntil(page, (f) => f.id === 'tabbtn-overview');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#tabbtn-processes', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#tabbtn-overview', 'aria-selected'), 'false');
    await eventually(async () => assert.equal(await page.$eval('.tab-content.active', (t) => t.id), 'tab-processes'));

    // Sort headers are buttons; aria-sort tells which way.
    assert.equal(await page.getAttribute('th[data-sort="cpu"]', 'aria-sort'), 'descending');
    await tabUntil(page, (f) => f.tag === 'BUTTON' && f.text.startsWith('Name'));
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('th[data-sort="name"]', 'aria-sort'), 'ascending');
    assert.equal(await page.getAttribute('th[data-sort="cpu"]', 'aria-sort'), 'none');
    await page.keyboard.press(' ');
    assert.equal(await page.getAttribute('th[data-sort="name"]', 'aria-sort'), 'descending');

    // The table body is one Tab stop; arrows move between rows; Space toggles a group.
    const first = await tabUntil(page, (f) => f.key !== null);
    assert.match(first.key, /^[pg]:/);
    await page.keyboard.press('End');
    const last = await focused(page);
    assert.notEqual(last.key, first.key);
    await page.keyboard.press('Home');
    assert.equal((await focused(page)).key, first.key);

    // A row's focus survives the poll's redraw.
    const target = await page.evaluate(() => document.querySelector('#processTable tr[data-pid="200"]').dataset.rowKey);
    for (let i = 0; i < 10 && (await focused(page)).key !== target; i++) await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(3500);
    assert.equal((await focused(page)).key, target, 'focus stays on the same row after a poll');

    // Enter opens the modal for exactly that process; focus moves in and stays in.
    await page.keyboard.press('Enter');
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmPid'), 'PID 200');
    assert.ok((await focused(page)).inModal, 'the dialog took the focus');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
      assert.ok((await focused(page)).inModal, 'Tab stays inside the dialog');
    }
    assert.equal(await page.getAttribute('#processModal .modal-content', 'role'), 'dialog');
    assert.equal(await page.getAttribute('#processModal .modal-content', 'aria-modal'), 'true');
    assert.equal(await page.$eval('#processModal .modal-content', (d) => document.getElementById(d.getAttribute('aria-labelledby')).textContent), LONG_NAME);

    // A poll redraws the table behind the dialog; Escape still returns to the same row.
    await page.waitForTimeout(3500);
    await page.keyboard.press('Escape');
    await page.locator('#processModal').waitFor({ state: 'hidden' });
    assert.equal((await focused(page)).key, target, 'focus is back on the row that opened the dialog');

    // Top processes and ports: Tab reaches the list, Enter opens.
    await page.keyboard.press('3');
    await eventually(async () => assert.equal(await page.$eval('.tab-content.active', (t) => t.id), 'tab-ports'));
    const port = await tabUntil(page, (f) => f.key !== null && f.key.startsWith('port:'));
    await page.keyboard.press('Enter');
    await page.locator('#portModal').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    assert.equal((await focused(page)).key, port.key);
  } finally {
    await context.close();
  }
});

test('390 px: name, CPU and memory with the name cut, a two-row header, dialogs inside the window', async () => {
  const { page, context } = await openPage(h.browser, h.server, { mocks: richMocks(), viewport: { width: 390, height: 844 } });
  try {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 4));
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, 'nothing overflows sideways');

    // The header: brand, search and theme on one row, the ranges on a second.
    const rows = await page.$$eval('.header-inner > *', (els) => new Set(els.map((e) => { const b = e.getBoundingClientRect(); return Math.round((b.top + b.bottom) / 2 / 8); })).size);
    assert.ok(rows <= 2, `header rows: ${rows}`);
    assert.ok((await page.locator('.app-header').boundingBox()).height <= 100);

    await page.keyboard.press('2');
    await page.click('#groupToggle');
    const row = page.locator('#processTable tr[data-pid="200"]');
    await row.waitFor();
    const shown = await page.$$eval('.proc-table thead th', (ths) => ths.filter((th) => th.getClientRects().length).map((th) => th.textContent.replace(/[↕▼▲]/g, '').trim()));
    assert.deepEqual(shown, ['Name', 'CPU', 'Memory']);
    const table = await page.locator('.proc-table').boundingBox();
    assert.ok(table.x >= 0 && table.x + table.width <= 390, 'the table fits the window');
    const cut = await row.locator('.name-text').evaluate((el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis');
    assert.ok(cut, 'the long name is cut with an ellipsis');
    for (const cell of await row.locator('td').all()) {
      if (!(await cell.isVisible())) continue;
      const b = await cell.boundingBox();
      assert.ok(b.x + b.width <= 390, 'every visible cell is on screen');
    }
    // The full name is in the modal.
    await row.click();
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmName'), LONG_NAME);

    for (const open of [
      () => page.evaluate(() => kv.openProcessModal('Safari', 100)),
      () => page.evaluate(() => { kv.closeAllModals(); kv.openPortModal(5173, 'node', 300, '127.0.0.1:5173', 'Vite dev server', 'dev'); }),
      () => page.evaluate(() => { kv.closeAllModals(); kv.showConfirmKill('Safari', [100], true); }),
    ]) {
      await open();
      await page.waitForTimeout(100);
      const overlay = page.locator('.modal-overlay.open').last();
      const panel = await overlay.locator('.modal-content').boundingBox();
      assert.ok(panel.x >= 0 && panel.y >= 0 && panel.x + panel.width <= 390 && panel.y + panel.height <= 844, 'the dialog fits');
      for (const b of await overlay.locator('.modal-content button').all()) {
        if (!(await b.isVisible())) continue;
        const box = await b.boundingBox();
        assert.ok(box.x >= panel.x && box.x + box.width <= panel.x + panel.width + 0.5, 'every button inside the dialog');
      }
    }
  } finally {
    await context.close();
  }
});
