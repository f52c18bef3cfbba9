// The engine's containers: the Overview's card of the busiest and the Containers tab. Every
// figure comes from the snapshot; a figure the engine did not tell shows as a dash.
import { $, esc, fmtBytes, fmtPct, fmtRate, fmtUptime, setHtml, setText } from './shared.js';

const num = (v) => typeof v === 'number' && isFinite(v);
const TOP = 5;
const list = (s) => (s && Array.isArray(s.containers) ? s.containers.filter((c) => c && typeof c.name === 'string') : []);
const dash = '<span class="muted">—</span>';
const rate = (a, b) => (num(a) || num(b) ? esc(fmtRate((num(a) ? a : 0) + (num(b) ? b : 0))) : dash);
const memory = (c) =>
  num(c.memory_bytes) ? esc(fmtBytes(c.memory_bytes)) + (num(c.memory_limit_bytes) ? ' <span class="muted">/ ' + esc(fmtBytes(c.memory_limit_bytes)) + '</span>' : '') : dash;
const note = (s) => (s && typeof s.containers_note === 'string' ? s.containers_note : '');

export function renderContainerCard(s) {
  const all = list(s);
  const why = note(s);
  const card = $('card-containers');
  card.classList.toggle('hidden', !all.length && !why);
  if (!all.length && !why) return;
  setText($('containersCount'), String(all.length));
  setText($('containersCardNote'), why);
  $('containersCardNote').classList.toggle('hidden', !why);
  setHtml(
    $('containersTop'),
    all
      .slice(0, TOP)
      .map(
        (c) =>
          '<li class="machine-item"><span class="machine-name" title="' + esc(c.image || '') + '">' + esc(c.name) +
          (c.state === 'running' ? '' : ' <span class="muted">(' + esc(c.state) + ')</span>') + '</span>' +
          '<span class="machine-figure mono">' + esc(fmtPct(c.cpu_percent)) + ' · ' + (num(c.memory_bytes) ? esc(fmtBytes(c.memory_bytes)) : '—') + '</span></li>'
      )
      .join('')
  );
}

export function renderContainersTab(s) {
  const all = list(s);
  const why = note(s);
  setText($('containersTotal'), String(all.length));
  setText($('containersNote'), why);
  $('containersNote').classList.toggle('hidden', !why);
  $('containersTableWrap').classList.toggle('hidden', !all.length);
  $('containersEmpty').classList.toggle('hidden', !!all.length);
  setHtml(
    $('containersTable'),
    all
      .map(
        (c) =>
          '<tr data-container="' + esc(c.id) + '">' +
          '<td class="mono">' + esc(c.name) + '</td>' +
          '<td class="opt-col mono muted">' + (c.image ? esc(c.image) : dash) + '</td>' +
          '<td>' + esc(c.state) + '</td>' +
          '<td class="num mono">' + esc(fmtPct(c.cpu_percent)) + '</td>' +
          '<td class="num mono">' + memory(c) + '</td>' +
          '<td class="num mono opt-col">' + rate(c.disk_read_rate, c.disk_write_rate) + '</td>' +
          '<td class="num mono opt-col">' + rate(c.net_receive_rate, c.net_send_rate) + '</td>' +
          '<td class="num mono opt-col">' + (num(c.uptime) ? esc(fmtUptime(c.uptime)) : dash) + '</td>' +
          '<td class="opt-col mono muted">' + (Array.isArray(c.ports) && c.ports.length ? esc(c.ports.join(', ')) : dash) + '</td>' +
          '</tr>'
      )
      .join('')
  );
}

// The line of the process modal that names the container a process runs in.
export function containerOf(s, proc) {
  if (!proc || typeof proc.container !== 'string' || !proc.container) return '';
  const c = list(s).find((x) => x.name === proc.container);
  return 'In container ' + proc.container + (c && c.image ? ' (' + c.image + ')' : '');
}
