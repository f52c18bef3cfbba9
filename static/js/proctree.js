// The process table as a family tree: each process under its parent (by ppid), the same order
// `analyze --tree` and top's tree give. Built once a poll from the whole list.

// The rows in tree order, each parent before its children: {p, depth, children, match}.
// `keep(p)` says which processes the filters let through; their ancestors are shown as well, so
// a match is never cut off from where it runs. A process whose parent is not shown is a root; a
// parent loop is cut where it closes. The children of a pid in `folded` (and all below them) are
// left out; `children` still counts them. `compare` orders each level.
export function treeRows(all, keep, compare, folded) {
  const byPid = new Map();
  for (const p of all) byPid.set(p.pid, p);
  const shown = new Map(); // pid → whether the filters kept it
  for (const p of all) {
    if (!keep(p)) continue;
    shown.set(p.pid, true);
    // Climb until an ancestor is already shown: every chain is walked once.
    let cur = p;
    while (byPid.has(cur.ppid) && cur.ppid !== cur.pid && !shown.has(cur.ppid)) {
      cur = byPid.get(cur.ppid);
      shown.set(cur.pid, false);
    }
  }
  const children = new Map();
  const roots = [];
  for (const pid of shown.keys()) {
    const p = byPid.get(pid);
    if (p.ppid !== pid && shown.has(p.ppid)) {
      if (!children.has(p.ppid)) children.set(p.ppid, []);
      children.get(p.ppid).push(p);
    } else {
      roots.push(p);
    }
  }
  roots.sort(compare);
  for (const list of children.values()) list.sort(compare);

  const rows = [];
  const placed = new Set();
  // Depth first without recursion; folded branches are walked unshown so that nothing under
  // them later passes for a loop.
  const walk = (root) => {
    const stack = [{ p: root, depth: 0, hidden: false }];
    while (stack.length) {
      const s = stack.pop();
      if (placed.has(s.p.pid)) continue;
      placed.add(s.p.pid);
      const kids = children.get(s.p.pid) || [];
      if (!s.hidden) rows.push({ p: s.p, depth: s.depth, children: kids.length, match: shown.get(s.p.pid) });
      const hide = s.hidden || folded.has(s.p.pid);
      for (let i = kids.length - 1; i >= 0; i--) stack.push({ p: kids[i], depth: s.depth + 1, hidden: hide });
    }
  };
  for (const r of roots) walk(r);
  // Members of a parent loop have no root above them: each loop shows from its first member.
  const rest = [...shown.keys()].filter((pid) => !placed.has(pid)).map((pid) => byPid.get(pid));
  rest.sort(compare);
  for (const p of rest) walk(p);
  return rows;
}
