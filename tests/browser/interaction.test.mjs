// Keyboard shortcuts, escaping of hostile names, the process modal, explanations and the
// confirmation dialog, with canned API replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, eventually, text, defaultMocks, snapshot, proc } from './helpers.mjs';

const h = useHarness();

const MIB = 2 ** 20;
const HOSTILE = '<img src=x onerror="window.__xss=1">';

const withPage = h.withPage;

const activeTab = (page) => page.$eval('#liveNav .nav-tab.active', (b) => b.dataset.tab);
const visibleTab = (page) => page.$eval('.tab-content.active', (t) => t.id);
const activeMode = (page) => page.$eval('#modeNav .mode-tab.active', (b) => b.dataset.mode);
const visibleView = (page) => page.$eval('.view-container.active', (v) => v.id);

const explanation = (name, over = {}) => ({
  category: '',
  description: name + ' is a well-known helper.',
  high_usage_cause: 'Indexing files.',
  is_known: true,
  name,
  quit_consequence: 'It restarts on its own.',
  safe_to_quit: 'safe',
  source: 'knowledge_base',
  tier: 2,
  ...over,
});

function historyMocks(mocks) {
  const hist = { points: [], summary: { apps_tracked: 0, peak_memory_gib: 0, top_cpu_app: 'None', total_cpu_hours: 0 }, top_apps: [] };
  for (const r of ['1d', '3d', '7d', '14d', '30d']) mocks['/api/history?range=' + r] = hist;
  return mocks;
}

test('keyboard shortcuts switch tabs, modes, grouping and theme, but not while typing', async () => {
  const mocks = historyMocks(defaultMocks());
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    for (const [key, tab] of [['2', 'processes'], ['3', 'ports'], ['4', 'recs'], ['1', 'overview']]) {
      await page.keyboard.press(key);
      assert.equal(await activeTab(page), tab);
      await eventually(async () => assert.equal(await visibleTab(page), 'tab-' + tab));
    }

    // "/" focuses the search box; digits typed there are text, not shortcuts.
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.type('1t3');
    assert.equal(await page.inputValue('#search'), '1t3');
    assert.equal(await activeTab(page), 'overview');
    assert.equal(await activeMode(page), 'live');
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
    await page.keyboard.press('Escape');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'search');
    await page.fill('#search', '');
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.press('Escape');

    await page.keyboard.press('g');
    assert.equal(await text(page, '#groupLabel'), 'Group');
    await page.keyboard.press('G');
    assert.equal(await text(page, '#groupLabel'), 'Ungroup');

    await page.keyboard.press('t');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    await page.keyboard.press('T');
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));

    // Day ranges: 5 is 30D; digits 1–4 now pick ranges; G does nothing outside live mode.
    await page.keyboard.press('5');
    assert.equal(await activeMode(page), '30d');
    await eventually(async () => assert.equal(await visibleView(page), 'histView'));
    assert.equal(await page.isVisible('#liveDot'), false);
    await page.keyboard.press('1');
    assert.equal(await activeMode(page), '1d');
    await page.keyboard.press('3');
    assert.equal(await activeMode(page), '7d');
    await page.keyboard.press('g');
    assert.equal(await text(page, '#groupLabel'), 'Ungroup');
    await page.keyboard.press('L');
    assert.equal(await activeMode(page), 'live');
    assert.match(await page.getAttribute('#modeNav [data-mode="live"]', 'class'), /live-active/);
    await eventually(async () => assert.equal(await visibleView(page), 'liveView'));
    assert.ok(await page.isVisible('#liveDot'));
    await page.keyboard.press('3');
    assert.equal(await activeTab(page), 'ports');

    // Escape closes the confirmation first, then the modals under it.
    await page.keyboard.press('1');
    await page.locator('#topProcesses .top-row').first().click();
    await page.locator('#processModal').waitFor({ state: 'visible' });
    await page.click('#pmStop');
    await page.locator('#confirmModal').waitFor({ state: 'visible' });
    // The first focus is on Cancel: Enter pressed out of habit copies nothing.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmCancel');
    await page.keyboard.press('Enter');
    await page.locator('#confirmModal').waitFor({ state: 'hidden' });
    assert.doesNotMatch(await page.getAttribute('#toast', 'class'), /\bshow\b/, 'no command was copied');
    await page.click('#pmStop');
    await page.locator('#confirmModal').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator('#confirmModal').waitFor({ state: 'hidden' });
    assert.ok(await page.isVisible('#processModal'));
    await page.keyboard.press('Escape');
    await page.locator('#processModal').waitFor({ state: 'hidden' });
  });
});

test('hostile and ampersand names render as text everywhere', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 4242, name: 'Tom & Jerry', cpu: 9, rss: 200 * MIB, ppid: null, status: 'Run' }),
    proc({ pid: 666, name: HOSTILE, cpu: 7, rss: 100 * MIB, ppid: null }),
  ]);
  mocks['/api/ports'] = [{ category: 'dev', label: HOSTILE, local_address: HOSTILE, pid: 666, port: 3000, process_name: HOSTILE }];
  mocks['/api/recommendations'] = {
    _version: 1,
    recommendations: [{ action: 'quit', category: 'idle', description: HOSTILE, estimated_savings_cpu: 0, estimated_savings_memory_bytes: 0, id: 'x', severity: '"><img src=x onerror=window.__xss=2>', target_pids: [666], title: HOSTILE }],
    savings: { count: 1, cpu_percent: 0, memory_gib: 0 },
  };
  mocks['/api/explain-batch'] = { descriptions: { 'Tom & Jerry': HOSTILE }, unknown: [] };
  mocks['/api/explain/' + encodeURIComponent(HOSTILE)] = explanation(HOSTILE, { is_known: false, category: HOSTILE, description: HOSTILE, high_usage_cause: HOSTILE });
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 2));
    await eventually(async () => assert.equal(await page.getAttribute('#topProcesses [data-pid="4242"]', 'title'), HOSTILE), { timeout: 6000 });
    await page.click(`#topProcesses [data-proc-name="${HOSTILE.replace(/"/g, '\\"')}"]`);
    await eventually(async () => assert.equal(await text(page, '#pmAiCause'), HOSTILE));

    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('body img').count(), 0, 'no markup from the data became an element');
    assert.equal(await text(page, '#pmName'), HOSTILE);
    assert.equal(await page.locator('#pmAiContent .ai-notice .badge').textContent(), HOSTILE);
    assert.deepEqual(await page.locator('#topProcesses .name-text').allTextContents(), ['Tom & Jerry', HOSTILE]);
    await page.keyboard.press('Escape');
    await page.keyboard.press('3');
    assert.equal(await page.locator('#portsTable td:nth-child(2)').textContent(), HOSTILE);
    await page.keyboard.press('4');
    assert.equal(await page.locator('#recsList .rec-title').textContent(), HOSTILE);
    assert.equal(await page.getAttribute('#recsList .rec-card', 'class'), 'glass-card rec-card sev-info', 'an unknown severity falls back to info');

    // The stop confirmation shows the ampersand as typed and copies a plain kill command.
    await page.keyboard.press('2');
    assert.equal(await page.locator('#processTable .proc-desc').textContent(), HOSTILE);
    const row = page.locator('#processTable tr[data-proc-name="Tom & Jerry"]');
    await row.hover();
    await row.locator('[data-stop-pid]').click();
    assert.equal(await text(page, '#confirmTitle'), 'Stop Process?');
    assert.equal(
      await text(page, '#confirmDesc'),
      'This will send SIGTERM (stop) to Tom & Jerry (PID: 4242).The command "kill 4242" will be copied to your clipboard.'
    );
    assert.equal(await page.locator('#confirmDesc strong').textContent(), 'Tom & Jerry');
    assert.equal(await text(page, '#confirmProceed'), 'Stop');
    await page.click('#confirmProceed');
    await page.locator('#confirmModal').waitFor({ state: 'hidden' });
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied: kill 4242'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kill 4242');
  });
});

test('process modal for a live process: stats, children, actions and explanation', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({}, [
    proc({ pid: 100, name: 'Safari', cpu: 30, rss: 800 * MIB, status: 'Run', ppid: 1, children: 2 }),
    proc({ pid: 101, name: 'Safari Networking', cpu: 25, rss: 50 * MIB, ppid: 100 }),
    proc({ pid: 102, name: 'Safari Web Content', cpu: 6, rss: 300 * MIB, ppid: 100 }),
  ]);
  let explains = 0;
  mocks['/api/explain/Safari'] = () => (explains++, explanation('Safari', { safe_to_quit: 'caution' }));
  mocks['/api/health'] = { has_claude: true, status: 'ok', version: '1.5.4' };
  mocks['/api/explain-deep/Safari'] = { explanation: 'Safari **renders** pages.\n\nIt uses <WebKit>.', name: 'Safari', source: 'claude' };
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await page.locator('#topProcesses .top-row').count(), 3));
    await page.locator('#topProcesses [data-proc-name="Safari"]').click();
    await page.locator('#processModal').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#pmName'), 'Safari');
    assert.equal(await text(page, '#pmPid'), 'PID 100');
    assert.match(await page.getAttribute('#pmStatusDot', 'class'), /running/);
    assert.equal(await text(page, '#pmCpu'), '30.0%');
    assert.equal(await text(page, '#pmMem'), '800 MiB');
    assert.equal(await text(page, '#pmChildren'), '2');
    assert.equal(await text(page, '#pmStatus'), 'Run');
    assert.equal(await text(page, '#pmChildCount'), '2 children');
    assert.ok(await page.isVisible('#pmActions'));
    assert.equal(await page.isVisible('#pmHistSection'), false, 'no history chart in live mode');
    assert.equal(await text(page, '#pmChildrenSummary'), 'Child Processes (2)');
    // Child CPU colours: red above 20, orange above 5.
    assert.deepEqual(
      await page.locator('#pmChildrenList .child-row .mono:nth-child(3)').evaluateAll((els) => els.map((e) => getComputedStyle(e).color)),
      ['rgb(255, 105, 97)', 'rgb(255, 159, 10)'] // the dark theme's readable red and orange
    );

    await eventually(async () => assert.equal(await text(page, '#pmAiDesc'), 'Safari is a well-known helper.'));
    assert.equal(await text(page, '#pmAiSafety'), 'Use caution');
    assert.match(await page.getAttribute('#pmAiSafety', 'class'), /safety-caution/);
    assert.equal(await page.locator('#pmAiContent .ai-notice').count(), 0);

    // Known process: the ordinary Claude button sits below the fields; its answer is escaped.
    const claude = page.locator('#pmAiContent .claude-box:not(.prominent) .claude-btn');
    await claude.waitFor();
    assert.equal((await claude.textContent()).trim(), 'Ask Claude for deeper analysis');
    await claude.click();
    await page.locator('#pmAiContent .claude-result').waitFor();
    assert.equal(await page.locator('.claude-result p').count(), 2);
    assert.equal(await page.locator('.claude-result strong.claude-strong').textContent(), 'renders');
    assert.match(await page.locator('.claude-result').textContent(), /It uses <WebKit>\./);

    await page.click('#pmCopyCmd');
    assert.equal(await text(page, '#pmCopyCmd'), 'Copy kill');
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'Copied: kill 100'));
    await page.click('#pmForceQuit');
    assert.equal(await text(page, '#confirmTitle'), 'Force Quit Process?');
    assert.match(await text(page, '#confirmDesc'), /^This will send SIGKILL \(force quit\) to Safari \(PID: 100\)\.The command "kill -9 100"/);
    await page.click('#confirmModal [data-confirm-cancel]');

    // Reopening uses the cached explanation and keeps the deep analysis.
    await page.keyboard.press('Escape');
    await page.locator('#topProcesses [data-proc-name="Safari"]').click();
    await page.locator('#pmAiContent .claude-result').waitFor();
    assert.equal(explains, 1);
  });
});

test('process modal for an exited pid shows dashes, says so, offers no action, and still explains', async () => {
  const mocks = defaultMocks();
  mocks['/api/explain/ghostd'] = explanation('ghostd', { is_known: false, category: 'Apple System', description: '', safe_to_quit: 'dangerous', quit_consequence: '' });
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    await page.evaluate(() => kv.openProcessModal('ghostd', 9999));
    await page.locator('#processModal').waitFor({ state: 'visible' });
    for (const id of ['#pmCpu', '#pmMem', '#pmChildren', '#pmStatus']) assert.equal(await text(page, id), '—', id);
    assert.equal(await text(page, '#pmPid'), 'PID 9999');
    assert.equal(await text(page, '#pmGone'), 'PID 9999 has exited: there is no such process any more.');
    assert.equal(await page.isVisible('#pmActions'), false);
    assert.equal(await page.isVisible('#pmChildrenSection'), false);
    assert.match(await page.getAttribute('#pmStatusDot', 'class'), /idle/);

    const notice = page.locator('#pmAiContent .ai-notice');
    await notice.waitFor();
    assert.equal(await notice.locator('.badge').textContent(), 'Apple System');
    assert.equal(await notice.locator('.ai-notice-text').textContent(), 'This process isn’t in our database yet.');
    assert.equal(await text(page, '#pmAiSafety'), 'Dangerous — do not quit');
    assert.equal(await text(page, '#pmAiConsequence'), 'Unknown');
    // The Claude tool is absent here: no button at all.
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#pmAiContent .claude-btn').count(), 0);
  });
});

test('a newer opening aborts the explanation still in flight; a closed modal still fills the cache', async () => {
  const mocks = defaultMocks();
  let releaseAlpha;
  const alphaHeld = new Promise((r) => (releaseAlpha = r));
  let alphaRequests = 0;
  mocks['/api/explain/Alpha'] = async () => {
    alphaRequests++;
    if (alphaRequests === 1) await alphaHeld;
    return explanation('Alpha');
  };
  let releaseGamma;
  const gammaHeld = new Promise((r) => (releaseGamma = r));
  let gammaRequests = 0;
  mocks['/api/explain/Gamma'] = async () => {
    gammaRequests++;
    await gammaHeld;
    return explanation('Gamma');
  };
  mocks['/api/explain/Beta'] = explanation('Beta');
  mocks['/api/explain/Delta'] = { __status: 500, body: { error: 'boom' } };
  await withPage(mocks, async (page) => {
    const aborted = [];
    page.on('requestfailed', (r) => aborted.push(new URL(r.url()).pathname));
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));

    await page.evaluate(() => kv.openProcessModal('Alpha'));
    await eventually(async () => assert.equal(alphaRequests, 1));
    await page.evaluate(() => kv.openProcessModal('Beta'));
    await eventually(async () => assert.equal(await text(page, '#pmAiDesc'), 'Beta is a well-known helper.'));
    await eventually(async () => assert.deepEqual(aborted, ['/api/explain/Alpha']));
    releaseAlpha();
    await page.waitForTimeout(300);
    assert.equal(await text(page, '#pmName'), 'Beta');
    assert.equal(await text(page, '#pmAiDesc'), 'Beta is a well-known helper.');
    // The aborted reply never reached the cache: Alpha is asked for again.
    await page.evaluate(() => kv.openProcessModal('Alpha'));
    await eventually(async () => assert.equal(await text(page, '#pmAiDesc'), 'Alpha is a well-known helper.'));
    assert.equal(alphaRequests, 2);

    // Closing does not cancel: the reply arrives later, is announced, and is cached.
    await page.evaluate(() => kv.openProcessModal('Gamma'));
    await eventually(async () => assert.equal(gammaRequests, 1));
    await page.keyboard.press('Escape');
    releaseGamma();
    await eventually(async () => assert.equal(await text(page, '#toastMsg'), 'AI insights ready for Gamma'));
    await page.evaluate(() => kv.openProcessModal('Gamma'));
    await eventually(async () => assert.equal(await text(page, '#pmAiDesc'), 'Gamma is a well-known helper.'));
    assert.ok(await page.isHidden('#pmAiSkeleton'));
    assert.equal(gammaRequests, 1);

    await page.evaluate(() => kv.openProcessModal('Delta'));
    await eventually(async () => assert.equal(await text(page, '#pmAiDesc'), 'Could not load process information.'));
    assert.equal(await text(page, '#pmAiCause'), '—');
    assert.equal(await text(page, '#pmAiSafety'), 'Unknown');
  });
});

test('top rows written in place follow their processes as the order and count change', async () => {
  const mocks = defaultMocks();
  const polls = [
    [proc({ pid: 11, name: 'alpha', cpu: 9 }), proc({ pid: 22, name: 'beta', cpu: 7 }), proc({ pid: 33, name: 'gamma', cpu: 5 })],
    [proc({ pid: 33, name: 'gamma', cpu: 12 }), proc({ pid: 11, name: 'alpha', cpu: 3 })],
  ];
  let n = 0;
  mocks['/api/snapshot'] = () => snapshot({}, polls[Math.min(n++, 1)]);
  mocks['/api/explain-batch'] = { descriptions: { alpha: 'Alpha helper' }, unknown: [] };
  const rows = (page) =>
    page.$$eval('#topProcesses .top-row', (rs) =>
      rs.map((r) => [r.dataset.pid, r.dataset.procName, r.dataset.rowKey, r.querySelector('.name-text').textContent, String(r.getAttribute('title'))].join('|'))
    );
  await withPage(mocks, async (page) => {
    await eventually(async () => assert.deepEqual(await rows(page), ['33|gamma|p:33|gamma|null', '11|alpha|p:11|alpha|Alpha helper']), { timeout: 12000 });
    // The kept rows open the process they now show.
    await page.locator('#topProcesses .top-row').first().click();
    await eventually(async () => assert.equal(await text(page, '#pmName'), 'gamma'));
    await page.keyboard.press('Escape');
    // One tab stop, on a row that is still there.
    assert.deepEqual(await page.$$eval('#topProcesses .top-row', (rs) => rs.map((r) => r.getAttribute('tabindex'))), ['0', '-1']);
  });
});
