// What several views read: the latest replies of the live poll and where the user is. Each view
// keeps the rest of its state to itself.

export const state = {
  snap: null, // last SystemSnapshot
  ports: [], // last listening-port list
  projects: null, // last /api/projects reply, asked for while the Ports tab is shown
  recs: null, // last recommendations reply
  health: null, // last /api/health reply: the OS, Claude, the program's own cost
  mode: 'live', // "live" or one of the day ranges
  tab: 'overview', // the live tab on screen
  pollNow: null, // asks the live poll for a fresh snapshot at once (set by the poll)
  modalFollowsPid: null, // the pid the open process modal follows, or null (set by the modal)
  snapUrl: null, // what `snap` was asked for with (a page answers one query only)
};

// Polling: only the snapshot is asked for on every 3-second tick.
export const POLL_MS = 3000;

// Width of one history point per range, in seconds: points further apart than two of these
// have no data between them (the machine slept or the server was stopped).
export const BUCKET_SECONDS = { live: 3, '1d': 60, '3d': 180, '7d': 300, '14d': 900, '30d': 1800 };

// The Overview's polls ask for its busiest rows only (`/api/snapshot?top=`), the Processes tab's
// for one page of the table; such a snapshot says how many processes there are in all. Whatever
// needs every process asks for the full one.
export function snapIsReduced() {
  return !!state.snap && typeof state.snap.process_count === 'number';
}

// The snapshot forms the process dialog asks for: one process with its children while it follows
// a pid, and every process matching a name (then kept to that exact name) for a kill by name.
export function familyUrl(pid) {
  return '/api/snapshot?pid=' + pid + '&limit=1000';
}
export function namedUrl(name) {
  return '/api/snapshot?' + new URLSearchParams({ q: String(name), limit: '1000' });
}

// Processes a snapshot lists, or none before the first one arrived.
export function snapProcesses() {
  return state.snap && Array.isArray(state.snap.processes) ? state.snap.processes : [];
}

// How texts name the machine: the Mac on macOS; on Linux (or a server that does not say) the
// machine can be anything.
export function machineWords() {
  const mac = !!state.health && state.health.os === 'macos';
  return mac ? { your: 'your Mac', Your: 'Your Mac' } : { your: 'your system', Your: 'Your system' };
}

// What signalablePids needs from the server: its own pid and the system's pid limit (from
// /api/health) and the kernel threads of the latest snapshot.
// Built once per snapshot and health reply: every row asks.
let guardCache = { snap: undefined, health: undefined, guard: null };
export function pidGuard() {
  if (guardCache.snap === state.snap && guardCache.health === state.health && guardCache.guard) return guardCache.guard;
  const h = state.health || {};
  const kernel = new Set();
  for (const p of snapProcesses()) if (p && p.kernel_thread === true) kernel.add(p.pid);
  const guard = { self: Number.isInteger(h.server_pid) ? h.server_pid : null, limit: h.pid_limit, kernel };
  guardCache = { snap: state.snap, health: state.health, guard };
  return guard;
}
