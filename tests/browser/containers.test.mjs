// The engine's containers on the page, from a canned snapshot: the Overview's card, the
// Containers tab, and the process modal naming the container a process runs in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, eventually, text, defaultMocks, snapshot, proc, widen, axeViolations } from './helpers.mjs';

const h = useHarness();

const PG = {
  id: 'a'.repeat(64),
  name: 'pg-dev',
  image: 'postgres:16',
  state: 'running',
  cpu_percent: widen(97.5),
  memory_bytes: 1.5 * 2 ** 30,
  memory_limit_bytes: 4 * 2 ** 30,
  disk_read_rate: 1024,
  disk_write_rate: 1024,
  net_receive_rate: null,
  net_send_rate: null,
  started_at: 1,
  uptime: 3 * 86400 + 7200,
  ports: ['0.0.0.0:5432->5432/tcp'],
  pids: [4242],
};
const CACHE = { ...PG, id: 'b'.repeat(64), name: '<cache>', image: '', state: 'paused', cpu_percent: 0, memory_bytes: null, memory_limit_bytes: null, disk_read_rate: null, disk_write_rate: null, uptime: null, ports: [], pids: [] };

test('containers: the card, the tab and the modal of a process inside one', async () => {
  const mocks = defaultMocks();
  const postgres = { ...proc({ pid: 4242, name: 'postgres', cpu: 97.5 }), container: 'pg-dev' };
  mocks['/api/snapshot'] = snapshot({ containers: [PG, CACHE], containers_note: null, container_engine: '/run/podman/podman.sock' }, [
    proc({ pid: 1, name: 'launchd', ppid: null }),
    postgres,
  ]);
  const explained = (name) => ({ category: '', description: 'A database.', high_usage_cause: 'Queries.', is_known: true, name, quit_consequence: 'It stops.', safe_to_quit: 'caution', source: 'knowledge_base', tier: 1 });
  mocks['/api/explain/postgres'] = explained('postgres');
  mocks['/api/explain/launchd'] = explained('launchd');
  await h.withPage(mocks, async (page, { problems }) => {
    await eventually(async () => assert.equal(await page.locator('#card-containers').isVisible(), true));
    assert.equal(await text(page, '#containersCount'), '2');
    assert.deepEqual(await page.locator('#containersTop .machine-item').allTextContents(), ['pg-dev97.5% · 1.5 GiB', '<cache> (paused)0.0% · —']);

    await page.click('#containersMore');
    await eventually(async () => assert.equal(await page.locator('#containersTable tr').count(), 2));
    const first = await page.locator('#containersTable tr').first().locator('td').allTextContents();
    assert.deepEqual(first, ['pg-dev', 'postgres:16', 'running', '97.5%', '1.5 GiB / 4.0 GiB', '2.0 KiB/s', '—', '3d 2h 0m', '0.0.0.0:5432->5432/tcp']);
    // A name from outside is text, never markup.
    assert.equal(await page.locator('#containersTable tr').nth(1).locator('td').first().textContent(), '<cache>');
    assert.deepEqual(await axeViolations(page, '#tab-containers'), []);

    await page.evaluate(() => kv.openProcessModal('postgres', 4242));
    await eventually(async () => assert.equal(await text(page, '#pmContainer'), 'In container pg-dev (postgres:16)'));
    await eventually(async () => assert.equal(await page.locator('#pmAiContent').isVisible(), true));
    await page.evaluate(() => kv.openProcessModal('launchd', 1));
    assert.equal(await page.locator('#pmContainer').isVisible(), false);
    assert.deepEqual(problems, []);
  });
});

test('containers: an engine that cannot be read says why, and no engine shows no card', async () => {
  const mocks = defaultMocks();
  mocks['/api/snapshot'] = snapshot({ containers: [], containers_note: 'no containers visible (permission denied on /var/run/docker.sock)' });
  await h.withPage(mocks, async (page) => {
    await eventually(async () => assert.equal(await page.locator('#card-containers').isVisible(), true));
    assert.equal(await text(page, '#containersCardNote'), 'no containers visible (permission denied on /var/run/docker.sock)');
    await page.evaluate(() => kv.switchLiveTab('containers'));
    await eventually(async () => assert.equal(await page.locator('#containersEmpty').isVisible(), true));
    assert.equal(await page.locator('#containersNote').isVisible(), true);
  });
  await h.withPage(defaultMocks(), async (page) => {
    await eventually(async () => assert.notEqual(await text(page, '#cpuValue'), '—'));
    assert.equal(await page.locator('#card-containers').isVisible(), false);
  });
});
