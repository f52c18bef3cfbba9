// The page's kill-command builder, outside the browser: which pids a copied command may name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { killCommand, signalablePids } from '../../static/js/shared.js';

const guard = { self: 4242, limit: 32767, kernel: new Set([2, 47]) };

test('only pids the system can have, never the kernel, init, the server or a kernel thread', () => {
  const cases = [
    [[0], []], // `kill -9 0`: the user's whole process group (macOS lists the kernel as pid 0)
    [[1], []],
    [[4242], []], // the dashboard's own server
    [[2, 47], []], // kernel threads
    [[-1, 4294967295, 2147483648, 32768], []], // every process, a process group, beyond pid_max
    [[1.5, NaN, null, '7; rm -rf ~', '12 13'], []],
    [['300', ' 301 '], [300, 301]], // as data attributes hold them
    [[500, 500, 32767], [500, 32767]],
  ];
  for (const [pids, want] of cases) assert.deepEqual(signalablePids(pids, guard), want, JSON.stringify(pids));
});

test('the command names only what may be signalled, and nothing when nothing may', () => {
  assert.equal(killCommand([0, 1, 4242, 600], true, guard), 'kill -9 600');
  assert.equal(killCommand([0], true, guard), '');
  assert.equal(killCommand([1, 4242], false, guard), '');
  assert.equal(killCommand([600, 601], false, guard), 'kill 600 601');
  // Before the server has said its pid and limit, 0 and 1 are still refused.
  assert.equal(killCommand([0, 1, 4194305, 600], false, undefined), 'kill 600');
});
