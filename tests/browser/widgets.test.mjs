// The score and meeting-mode widgets: canned replies for exact values, and one round trip
// through the real meeting-mode endpoints with fake ps and kill on PATH.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { useHarness, startServer, eventually, text, defaultMocks, scoreReply, FAKE_BIN } from './helpers.mjs';

const h = useHarness();

const withPage = (server, mocks, fn) => h.withPage(mocks, (page, { problems }) => fn(page, problems), { server });

// Marks (the ring) take the accent colours; text takes the dark theme's readable variants.
const GREEN = 'rgb(52, 199, 89)';
const ORANGE = 'rgb(255, 149, 0)';
const RED = 'rgb(255, 59, 48)';
const GREEN_TEXT = 'rgb(48, 209, 88)';
const ORANGE_TEXT = 'rgb(255, 159, 10)';
const RED_TEXT = 'rgb(255, 105, 97)';

test('the score ring takes its colour from the unrounded value and grows a sparkline', async () => {
  const mocks = defaultMocks();
  mocks['/api/score'] = scoreReply(89.6, 'B');
  await withPage(h.server, mocks, async (page) => {
    const value = page.locator('#scoreWidget .score-value');
    const ring = page.locator('#scoreWidget .score-ring-fill');
    await eventually(async () => assert.equal(await value.textContent(), '90'));
    await eventually(async () => assert.equal(await ring.evaluate((el) => getComputedStyle(el).stroke), ORANGE));
    assert.equal(await value.evaluate((el) => getComputedStyle(el).color), ORANGE_TEXT);
    assert.equal(Number(await ring.getAttribute('stroke-dashoffset')), 29.43); // 283 × (1 − 0.896)
    assert.equal(await text(page, '#scoreWidget .score-grade'), 'B');
    assert.equal(await text(page, '#scoreWidget .score-trend'), '→ stable');
    assert.equal(await page.locator('#scoreWidget .sparkline').count(), 0, 'one reading draws no sparkline');

    for (const [overall, color, shown, trend, arrow] of [
      [90, GREEN, '90', 'rising', '↗ rising'],
      [69.9, RED, '70', 'falling', '↘ falling'],
      [70, ORANGE, '70', 'stable', '→ stable'],
    ]) {
      mocks['/api/score'] = { ...scoreReply(overall), trend };
      await page.evaluate(() => kv.loadScore());
      assert.equal(await value.textContent(), shown);
      // Read once the (reduced-motion, near-instant) colour transition has run.
      await eventually(async () => assert.equal(await ring.evaluate((el) => getComputedStyle(el).stroke), color, String(overall)));
      assert.equal(await text(page, '#scoreWidget .score-trend'), arrow);
    }
    assert.equal(await page.locator('#scoreWidget .sparkline polyline').count(), 1);
    // One point per reading (the 5-second poll may have added its own).
    assert.ok((await page.getAttribute('#scoreWidget .sparkline polyline', 'points')).split(' ').length >= 4);

    // The server's "Collecting initial data..." reply changes nothing.
    mocks['/api/score'] = { error: 'Collecting initial data...' };
    await page.evaluate(() => kv.loadScore());
    assert.equal(await value.textContent(), '70');

    // The details stay open across reloads.
    await page.click('#scoreWidget .score-toggle');
    assert.equal(await text(page, '#scoreWidget .score-toggle-label'), 'Hide details');
    assert.deepEqual(await page.locator('#scoreWidget .component-name').allTextContents(), ['CPU Headroom', 'Memory Pressure', 'Disk I/O', 'Swap Usage', 'Process Efficiency']);
    assert.deepEqual(await page.locator('#scoreWidget .component-score').allTextContents(), ['88', '50', '100', '100', '95']);
    assert.deepEqual(
      await page.locator('#scoreWidget .component-score').evaluateAll((els) => els.map((e) => getComputedStyle(e).color)),
      [GREEN_TEXT, RED_TEXT, GREEN_TEXT, GREEN_TEXT, GREEN_TEXT]
    );
    mocks['/api/score'] = scoreReply(75);
    await page.reload();
    await eventually(async () => assert.equal(await page.locator('#scoreWidget .component').count(), 5));
    await page.click('#scoreWidget .score-toggle');
    assert.equal(await page.locator('#scoreWidget .component').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('kv-score-expanded')), 'false');
  });
});

test('a nearly flat score draws a nearly flat sparkline, centred on a span of at least ten points', async () => {
  const mocks = defaultMocks();
  mocks['/api/score'] = scoreReply(67.1, 'D');
  await withPage(h.server, mocks, async (page) => {
    await eventually(async () => assert.match(await text(page, '#scoreWidget .score-value'), /^\d+$/));
    for (const overall of [67.1, 67.6, 67.3, 67.6, 67.1]) {
      mocks['/api/score'] = scoreReply(overall, 'D');
      await page.evaluate(() => kv.loadScore());
    }
    const ys = (await page.getAttribute('#scoreWidget .sparkline polyline', 'points')).split(' ').map((p) => Number(p.split(',')[1]));
    // 24 px high with 2 px of padding: ten points span 20 px, so half a point is 1 px, drawn
    // about the middle (y = 12), not stretched from top to bottom.
    assert.ok(Math.max(...ys) - Math.min(...ys) <= 1.1, `y values ${ys}`);
    for (const y of ys) assert.ok(Math.abs(y - 12) <= 1, `y ${y} is near the middle`);
    assert.equal(await text(page, '#scoreWidget .score-spark-caption [aria-hidden="true"]'), 'avg 67 · min 67 · max 68');
  });
});

test('meeting-mode widget: remaining time and the paused list', async () => {
  const mocks = defaultMocks();
  const names = ['Slack', 'Dropbox', 'Slack', 'Zoom', 'Music', 'Photos', 'Notes'];
  mocks['/api/meeting-mode/status'] = { auto_restore_minutes: 90, enabled: true, enabled_since: 1741338000, paused_names: names, paused_pids: [1, 2, 3, 4, 5, 6, 7] };
  await withPage(h.server, mocks, async (page) => {
    const subtitle = page.locator('#meetingModeWidget .mm-subtitle');
    await eventually(async () => assert.equal(await subtitle.textContent(), 'Paused 7 processes · 1h 30m remaining'));
    assert.equal(await page.isChecked('#meetingModeToggle'), true);
    assert.match(await page.getAttribute('#meetingModeWidget', 'class'), /\benabled\b/);
    const items = page.locator('#meetingModeWidget .paused-item');
    assert.equal(await items.count(), 5);
    assert.equal(await items.first().locator('.paused-name').textContent(), 'Slack');
    assert.equal(await items.first().locator('.paused-count').textContent(), '×2');
    assert.equal(await items.nth(1).locator('.paused-count').count(), 0);
    // Six names in seven paused processes: five rows shown, one row left out.
    assert.equal(await text(page, '#meetingModeWidget .paused-more'), '+1 more');
    // Six paused processes of five names: every row is shown, nothing is "more".
    mocks['/api/meeting-mode/status'] = { auto_restore_minutes: 90, enabled: true, enabled_since: 1, paused_names: names.slice(0, 6), paused_pids: [1, 2, 3, 4, 5, 6] };
    await page.evaluate(() => kv.loadMeetingModeStatus());
    assert.equal(await items.count(), 5);
    assert.equal(await page.locator('#meetingModeWidget .paused-more').count(), 0);

    for (const [status, sub, placeholder] of [
      [{ auto_restore_minutes: 60, enabled: true, paused_names: ['Slack'], paused_pids: [9] }, 'Paused 1 processes · 60m remaining', null],
      [{ auto_restore_minutes: null, enabled: true, paused_names: [], paused_pids: [] }, 'Paused 0 processes', 'No background processes to pause'],
      [{ auto_restore_minutes: 60, enabled: false, paused_names: [], paused_pids: [] }, 'Pause background processes for smooth video calls', 'Processes will appear here when paused'],
    ]) {
      mocks['/api/meeting-mode/status'] = { enabled_since: null, ...status };
      await page.evaluate(() => kv.loadMeetingModeStatus());
      assert.equal(await subtitle.textContent(), sub);
      if (placeholder) assert.equal(await text(page, '#meetingModeWidget .mm-placeholder'), placeholder);
      else assert.equal(await page.locator('#meetingModeWidget .mm-placeholder').count(), 0);
    }
    assert.equal(await page.isChecked('#meetingModeToggle'), false);
  });
});

test('meeting-mode toggle: plain toast, celebration and refusals', async () => {
  const mocks = defaultMocks();
  let status = { auto_restore_minutes: 60, enabled: false, enabled_since: null, paused_names: [], paused_pids: [] };
  let enableReply = { estimated_cpu_savings: 3, estimated_memory_savings_mb: 50, paused_count: 2, paused_processes: [], success: true };
  const posts = [];
  mocks['/api/meeting-mode/status'] = () => status;
  mocks['/api/meeting-mode/enable'] = (req) => {
    posts.push('enable ' + req.method());
    if (enableReply.success) status = { ...status, enabled: true, paused_names: ['Slack', 'Dropbox'], paused_pids: [11, 12] };
    return enableReply.success ? enableReply : { __status: 400, body: enableReply };
  };
  mocks['/api/meeting-mode/disable'] = (req) => {
    posts.push('disable ' + req.method());
    status = { ...status, enabled: false, paused_names: [], paused_pids: [] };
    return { failed_count: 0, restored_count: 2, success: true };
  };
  await withPage(h.server, mocks, async (page) => {
    await eventually(async () => assert.equal(await page.isEnabled('#meetingModeToggle'), true));
    await page.click('#meetingModeWidget .switch');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Meeting Mode enabled! Paused 2 processes.'));
    assert.equal(await page.locator('.celebration').count(), 0, '3 % CPU and 50 MB are not worth a celebration');
    await eventually(async () => assert.equal(await page.isChecked('#meetingModeToggle'), true));
    assert.equal(await text(page, '#meetingModeWidget .mm-subtitle'), 'Paused 2 processes · 60m remaining');

    await page.keyboard.press('Control+Shift+M');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Meeting Mode disabled. Restored 2 processes.'));
    assert.equal(await page.isChecked('#meetingModeToggle'), false);

    enableReply = { ...enableReply, estimated_cpu_savings: 12.34, estimated_memory_savings_mb: 0 };
    await page.click('#meetingModeWidget .switch');
    const party = page.locator('.celebration');
    await party.waitFor();
    assert.equal(await party.locator('.celebration-title').textContent(), 'Resources freed!');
    assert.equal(await party.locator('.celebration-lines').textContent(), 'CPU: +12.3%');
    await page.keyboard.press('Control+Shift+M');
    await eventually(async () => assert.equal(await page.isChecked('#meetingModeToggle'), false));

    enableReply = { error: 'Meeting mode is already enabled', success: false };
    await page.click('#meetingModeWidget .switch');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Meeting mode is already enabled'));
    assert.equal(await page.isChecked('#meetingModeToggle'), false, 'a refusal puts the switch back');
    assert.equal(await page.isEnabled('#meetingModeToggle'), true);
    assert.deepEqual(posts, ['enable POST', 'disable POST', 'enable POST', 'disable POST', 'enable POST']);
    await party.waitFor({ state: 'detached', timeout: 5000 });
  });
});

// Fake ps and kill on PATH: the dashboard's server freezes only the fake processes below, and
// the fake kill signals nothing.
const haveFakes = ['ps', 'kill', 'id'].every((tool) => existsSync(path.join(FAKE_BIN, tool)));

test('meeting mode round trip through the real endpoints', { skip: !haveFakes && 'fake ps, kill and id are not in the fixture folder' }, async () => {
  const psFile = path.join(h.server.home, 'ps.txt');
  writeFileSync(
    psFile,
    '  PID   UID  %CPU    RSS COMM\n' +
      ' 4101   501  12.0 204800 slack\n' +
      ' 4102   501   3.0 102400 Dropbox\n' +
      ' 4103     0   9.0 102400 Slack\n' +
      ' 4104   501   1.0   1024 zsh\n'
  );
  const own = await startServer({ env: { KV_FAKE_PS_FILE: psFile, KV_FAKE_UID: '501' } });
  try {
    await withPage(own, null, async (page, problems) => {
      await eventually(async () => assert.equal(await page.isEnabled('#meetingModeToggle'), true));
      await page.click('#meetingModeWidget .switch');
      await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Meeting Mode enabled! Paused 2 processes.'));
      // 15 % CPU freed: worth a celebration.
      await page.locator('.celebration').waitFor();
      await eventually(async () => assert.match(await text(page, '#meetingModeWidget .mm-subtitle'), /^Paused 2 processes · (59|60)m remaining$/));
      assert.deepEqual(await page.locator('#meetingModeWidget .paused-name').allTextContents(), ['slack', 'Dropbox']);

      await page.click('#meetingModeWidget .switch');
      await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Meeting Mode disabled. Restored 2 processes.'));
      assert.equal(await page.isChecked('#meetingModeToggle'), false);
      const log = readFileSync(path.join(own.home, 'tools.log'), 'utf8');
      for (const line of ['kill -STOP 4101', 'kill -STOP 4102', 'kill -CONT 4101', 'kill -CONT 4102']) assert.ok(log.includes(line), line);
      assert.ok(!log.includes('4103') && !log.includes('4104'), 'other users and non-targets are left alone');
      assert.deepEqual(problems, []);
    });
  } finally {
    await own.stop();
  }
});

test('the stand-alone widget modules mount, call their endpoints and show data as text', async () => {
  const HOSTILE = '<img src=x onerror="window.__xss=1">';
  const mocks = defaultMocks();
  const posts = [];
  const profile = (id, name, builtin) => ({ id, name, description: null, priority_processes: ['node', HOSTILE], auto_kill_processes: ['Docker'], idle_timeouts: {}, is_builtin: builtin, created_at: null });
  mocks['/api/profiles'] = { active_profile: 'general', profiles: [profile('general', 'General Development', true), profile('mine', HOSTILE, false)] };
  mocks['/api/profiles/activate'] = (req) => (posts.push(['activate', JSON.parse(req.postData())]), { success: true });
  mocks['/api/startup'] = {
    items: [{ label: 'com.example.agent', name: HOSTILE, item_type: 'user-agent', path: '/x.plist', description: 'Example', safety: 'safe', program: null, impact_score: 60, enabled: true, running: true, is_system: false }],
    summary: { total_count: 1, enabled_count: 1, running_count: 1, agent_count: 1, daemon_count: 0, total_impact_score: 60, high_impact: [] },
  };
  mocks['/api/startup/disable'] = (req) => (posts.push(['disable', JSON.parse(req.postData())]), { success: true });
  mocks['/api/battery/report'] = {
    status: { is_present: true, percent: 42, is_charging: false, power_source: 'Battery', time_remaining_minutes: 135, health_percent: 91.5, cycle_count: 210 },
    high_impact_processes: [{ name: HOSTILE, pid: 5, cpu_percent: 40, energy_impact: 60, level: 'VeryHigh', prevents_sleep: true }],
    estimated_battery_gain_minutes: 25,
    recommendations: [HOSTILE],
  };
  mocks['/api/reports/history?count=5'] = [
    {
      summary: HOSTILE,
      generated_at: '2026-03-07T10:00:00+01:00',
      improvements: { cpu_freed_percent: 12.5, memory_freed_mb: 512, memory_freed_percent: 3, swap_freed_mb: 0, processes_terminated: 2, score_improvement: 6.5, grade_change: ['C', 'B'] },
    },
  ];
  await withPage(h.server, mocks, async (page) => {
    // Each widget is a module of its own that a page imports; nothing of them is on window.
    await page.evaluate(async () => {
      const mods = await Promise.all(['profiles', 'startup', 'battery', 'reports'].map((f) => import('/static/js/' + f + '.js')));
      const widgets = [['p', mods[0].ProfilesWidget], ['s', mods[1].StartupWidget], ['b', mods[2].BatteryWidget], ['r', mods[3].ReportsWidget]];
      for (const [id, widget] of widgets) {
        const el = document.createElement('div');
        el.id = 'widget-' + id;
        document.querySelector('main').appendChild(el);
        await widget.mount(el);
      }
    });
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('main img').count(), 0);
    assert.match(await text(page, '#widget-p'), /Active: general/);
    assert.equal(await page.locator('#widget-p .profile-name').nth(1).textContent(), HOSTILE);
    assert.match(await text(page, '#widget-s'), /1 enabled · 1 running · impact 60/);
    assert.match(await text(page, '#widget-b'), /42%On Battery · 2h 15m left/);
    assert.match(await text(page, '#widget-b'), /Very high/);
    assert.match(await text(page, '#widget-r'), /C → B/);
    assert.ok((await text(page, '#widget-r')).includes(HOSTILE));

    await page.click('#widget-p [data-profile-action="activate"]');
    await page.click('#widget-s [data-startup-label]');
    await eventually(async () => assert.deepEqual(posts, [['activate', { id: 'mine' }], ['disable', { label: 'com.example.agent' }]]));
  });
});
