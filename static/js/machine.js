// Live cards for what a developer waits on besides CPU and memory: disk, network, load, heat and
// the GPU.
// Every figure comes from the snapshot; a field the server leaves null or out is unknown and
// shows as a dash, never as zero.
import { $, COLOR, esc, fmtBytes, fmtRate, setBar, setClass, setHtml, setText } from './shared.js';
import { state } from './state.js';

export { fmtRate };

const num = (v) => typeof v === 'number' && isFinite(v);
const LOW_FREE = 0.1; // a volume under a tenth free is nearly full
const SHOWN_INTERFACES = 3;

// A rate cell of the process table: the sum of the halves known, a dash when neither is.
export function rateSum(a, b) {
  if (!num(a) && !num(b)) return null;
  return (num(a) ? a : 0) + (num(b) ? b : 0);
}

function renderDisk(s) {
  const known = num(s.disk_read_rate) || num(s.disk_write_rate);
  setText($('diskValue'), known ? fmtRate(rateSum(s.disk_read_rate, s.disk_write_rate)) : '—');
  setText(
    $('diskSub'),
    known ? 'Read ' + (num(s.disk_read_rate) ? fmtRate(s.disk_read_rate) : '—') + ' · Write ' + (num(s.disk_write_rate) ? fmtRate(s.disk_write_rate) : '—') : '—'
  );
  const volumes = Array.isArray(s.volumes) ? s.volumes.filter((v) => v && num(v.total) && v.total > 0 && num(v.free)) : [];
  setHtml(
    $('diskVolumes'),
    volumes
      .map((v) => {
        const share = v.free / v.total;
        const low = share < LOW_FREE;
        return (
          '<li class="machine-item' + (low ? ' low' : '') + '"><span class="machine-name mono" title="' + esc(v.path) + '">' + esc(v.path) + '</span>' +
          '<span class="machine-figure">' + esc(fmtBytes(v.free)) + ' free of ' + esc(fmtBytes(v.total)) + ' (' + Math.round(share * 100) + '%)</span></li>'
        );
      })
      .join('')
  );
}

// Virtual links (traffic shapers, container bridges and pairs) double what the real interfaces
// carry: listed only while they carry traffic.
const VIRTUAL = /^(ifb|veth|docker|br-|virbr|vnet|cni|flannel|tap|tun|utun|awdl|llw|bridge|gif|stf|anpi|ap\d)/;
const busy = (i) => (Number(i.receive_rate) || 0) + (Number(i.send_rate) || 0) > 0;

function renderNetwork(s) {
  const ifaces = Array.isArray(s.network) ? s.network.filter((i) => i && typeof i.name === 'string') : [];
  // Loopback is its own figure: local dev servers and databases talk over it, and the process
  // table counts it, so a machine at "0 B/s" beside a busy process would read as a fault.
  const local = num(s.loopback_rate) ? 'Loopback ' + fmtRate(s.loopback_rate) : null;
  if (!ifaces.length) {
    setText($('netValue'), '—');
    setText($('netSub'), local || '—');
    setHtml($('netIfaces'), '');
    $('netIfaces').removeAttribute('title');
    return;
  }
  let rx = 0;
  let tx = 0;
  for (const i of ifaces) {
    rx += Number(i.receive_rate) || 0;
    tx += Number(i.send_rate) || 0;
  }
  setText($('netValue'), fmtRate(rx + tx));
  setText($('netSub'), 'Receive ' + fmtRate(rx) + ' · Send ' + fmtRate(tx) + (local ? ' · ' + local : ''));
  // The busiest few, each with its own figures; all of them on hover.
  const listed = ifaces.filter((i) => !VIRTUAL.test(i.name) || busy(i));
  const busiest = listed.sort((a, b) => (Number(b.receive_rate) || 0) + (Number(b.send_rate) || 0) - (Number(a.receive_rate) || 0) - (Number(a.send_rate) || 0));
  const line = (i) => i.name + ': ↓ ' + fmtRate(i.receive_rate) + ' ↑ ' + fmtRate(i.send_rate);
  let html = busiest
    .slice(0, SHOWN_INTERFACES)
    .map(
      (i) =>
        '<li class="machine-item"><span class="machine-name mono">' + esc(i.name) + '</span><span class="machine-figure">↓ ' + esc(fmtRate(i.receive_rate)) +
        ' ↑ ' + esc(fmtRate(i.send_rate)) + '</span></li>'
    )
    .join('');
  if (busiest.length > SHOWN_INTERFACES) html += '<li class="machine-item muted">+' + (busiest.length - SHOWN_INTERFACES) + ' more</li>';
  setHtml($('netIfaces'), html);
  const all = busiest.map(line).join('\n');
  if (all) {
    if ($('netIfaces').title !== all) $('netIfaces').title = all;
  } else {
    $('netIfaces').removeAttribute('title');
  }
}

function renderLoad(s) {
  const load = Array.isArray(s.load_average) && s.load_average.length === 3 && s.load_average.every(num) ? s.load_average : null;
  const cores = num(s.cpu_count) && s.cpu_count > 0 ? s.cpu_count : null;
  if (!load) {
    setText($('loadValue'), '—');
    setBar('loadBar', 0, COLOR.blue);
  } else {
    setText($('loadValue'), load[0].toFixed(2));
    // A load above the core count means work is waiting for a CPU.
    const share = cores ? (load[0] / cores) * 100 : 0;
    setBar('loadBar', share, share > 100 ? COLOR.red : share > 70 ? COLOR.orange : COLOR.blue);
  }
  const parts = [];
  if (load) parts.push('5 min ' + load[1].toFixed(2) + ' · 15 min ' + load[2].toFixed(2));
  if (cores) parts.push(cores + (cores === 1 ? ' core' : ' cores'));
  if (num(s.iowait_percent)) parts.push('I/O wait ' + s.iowait_percent.toFixed(1) + '%');
  if (num(s.steal_percent) && s.steal_percent > 0) parts.push('Steal ' + s.steal_percent.toFixed(1) + '%');
  setText($('loadSub'), parts.length ? parts.join(' · ') : '—');
}

const HEAT = {
  nominal: { label: 'Nominal', cls: 'metric-value heat-nominal' },
  throttled: { label: 'Throttled', cls: 'metric-value heat-throttled' },
  capped: { label: 'Capped by a setting', cls: 'metric-value heat-nominal' }, // a power profile, not heat
  unknown: { label: 'Unknown', cls: 'metric-value heat-unknown' },
};

function renderHeat(s) {
  const t = s.thermal && typeof s.thermal === 'object' ? s.thermal : {};
  const h = HEAT[t.state] || HEAT.unknown;
  // A machine with no heat reading at all gets no card, as one without a battery.
  const none = h === HEAT.unknown && !num(t.cpu_speed_limit) && !num(t.max_temperature_c) && !num(t.warning_level);
  $('card-heat').classList.toggle('hidden', none);
  if (none) return;
  setText($('heatValue'), h.label);
  setClass($('heatValue'), h.cls);
  const parts = [];
  if (num(t.cpu_speed_limit)) parts.push('CPU speed limit ' + Math.round(t.cpu_speed_limit) + '%');
  if (num(t.max_temperature_c)) parts.push('Hottest sensor ' + Math.round(t.max_temperature_c) + ' °C');
  if (num(t.warning_level) && t.warning_level > 0) parts.push('Warning level ' + t.warning_level);
  setText($('heatSub'), parts.length ? parts.join(' · ') : h === HEAT.unknown ? 'No heat reading' : '—');
}

// The GPUs the snapshot lists, each with its figures; a null figure is unknown.
export function gpusOf(s) {
  return s && Array.isArray(s.gpus) ? s.gpus.filter((g) => g && typeof g.name === 'string') : [];
}

// The busiest device's use: what the card's value and chart show. Null when none says it.
export function busiestGpu(s) {
  let best = null;
  for (const g of gpusOf(s)) if (num(g.utilization_percent) && (best === null || g.utilization_percent > best)) best = g.utilization_percent;
  return best;
}

function gpuFigures(g) {
  const parts = [num(g.utilization_percent) ? Math.round(g.utilization_percent) + '%' : 'Unknown'];
  if (num(g.memory_used)) parts.push(fmtBytes(g.memory_used) + (num(g.memory_total) ? ' of ' + fmtBytes(g.memory_total) : ''));
  if (num(g.frequency_mhz)) parts.push(Math.round(g.frequency_mhz) + ' MHz');
  if (num(g.temperature_c)) parts.push(Math.round(g.temperature_c) + ' °C');
  return parts.join(' · ');
}

// No GPU: no card at all, rather than an empty one.
function renderGpu(s) {
  const gpus = gpusOf(s);
  $('card-gpu').classList.toggle('hidden', gpus.length === 0);
  if (!gpus.length) return;
  const busiest = busiestGpu(s);
  setText($('gpuValue'), busiest === null ? 'Unknown' : Math.round(busiest) + '%');
  const perProcess = Array.isArray(s.processes) && s.processes.some((p) => p && num(p.gpu_percent));
  setText($('gpuSub'), gpus.length === 1 ? gpus[0].name : gpus.length + ' GPUs');
  let html = gpus
    .map((g) => '<li class="machine-item"><span class="machine-name" title="' + esc(g.name) + '">' + esc(g.name) + '</span><span class="machine-figure">' + esc(gpuFigures(g)) + '</span></li>')
    .join('');
  if (!perProcess && state.health && state.health.os === 'macos') html += '<li class="machine-item muted">Per-process GPU: not available on macOS</li>';
  setHtml($('gpuDevices'), html);
}

export function renderMachine(snap) {
  const s = snap && typeof snap === 'object' ? snap : {};
  renderDisk(s);
  renderNetwork(s);
  renderLoad(s);
  renderHeat(s);
  renderGpu(s);
}
