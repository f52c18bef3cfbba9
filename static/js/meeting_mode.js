// The meeting-mode widget: a switch that freezes heavy background apps for a call.
import { $, esc, fetchJSON, postForJSON, showToast } from './shared.js';

let meetingModeStatus = null;
let meetingModeTimer = null;
let meetingModeBusy = false;
const MEETING_REFRESH_MS = 60000;
const PAUSED_SHOWN = 5;

const CAMERA_ICON =
  '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<path d="m16 13 5.2 3.5a.5.5 0 0 0 .8-.4V7.9a.5.5 0 0 0-.8-.4L16 11"/><rect x="2" y="6" width="14" height="12" rx="2.5"/></svg>';

export async function loadMeetingModeStatus() {
  try {
    meetingModeStatus = await fetchJSON('/api/meeting-mode/status');
    renderMeetingModeWidget();
  } catch (e) {
    console.error('Failed to load the meeting-mode status', e);
  }
}

function buildMeetingModeWidget(el) {
  el.classList.add('glass-card');
  el.innerHTML =
    '<div class="mm-head">' +
    '<div class="mm-icon">' + CAMERA_ICON + '</div>' +
    '<div class="mm-text"><div class="mm-title">Meeting Mode</div><div class="mm-subtitle"></div></div>' +
    '<label class="switch" title="Toggle meeting mode (⌘⇧M)">' +
    '<input type="checkbox" id="meetingModeToggle" aria-label="Meeting Mode">' +
    '<span class="switch-track"><span class="switch-knob"></span></span></label>' +
    '</div>' +
    '<div class="mm-paused"></div>';
  $('meetingModeToggle').addEventListener('change', toggleMeetingMode);
}

function remainingText(minutes) {
  const m = Math.max(0, Math.floor(Number(minutes) || 0));
  if (m > 60) return Math.floor(m / 60) + 'h ' + (m % 60) + 'm remaining';
  return m + 'm remaining';
}

function pausedListHtml(names) {
  const counts = new Map();
  for (const n of names) counts.set(n, (counts.get(n) || 0) + 1);
  const rows = [...counts.entries()].sort((a, b) => b[1] - a[1]);
  let html = rows
    .slice(0, PAUSED_SHOWN)
    .map(
      ([name, count]) =>
        '<div class="paused-item"><span class="pause-sym" aria-hidden="true">⏸</span>' +
        '<span class="paused-name">' + esc(name) + '</span>' +
        (count > 1 ? '<span class="paused-count">×' + count + '</span>' : '') + '</div>'
    )
    .join('');
  // What is left out are rows (one per name), not paused processes.
  const more = rows.length - PAUSED_SHOWN;
  if (more > 0) html += '<div class="paused-more">+' + more + ' more</div>';
  return html;
}

export function renderMeetingModeWidget() {
  const el = $('meetingModeWidget');
  if (!$('meetingModeToggle')) buildMeetingModeWidget(el);
  const st = meetingModeStatus || {};
  const enabled = st.enabled === true;
  el.classList.toggle('enabled', enabled);

  let subtitle;
  if (enabled) {
    const count = Array.isArray(st.paused_pids) ? st.paused_pids.length : 0;
    subtitle = 'Paused ' + count + ' processes';
    if (st.auto_restore_minutes !== null && st.auto_restore_minutes !== undefined) subtitle += ' · ' + remainingText(st.auto_restore_minutes);
  } else {
    subtitle = 'Pause background processes for smooth video calls';
  }
  el.querySelector('.mm-subtitle').textContent = subtitle;

  const toggle = $('meetingModeToggle');
  toggle.checked = enabled;
  toggle.disabled = meetingModeBusy || meetingModeStatus === null;

  const names = Array.isArray(st.paused_names) ? st.paused_names : [];
  const list = el.querySelector('.mm-paused');
  if (!enabled) list.innerHTML = '<div class="mm-placeholder">Processes will appear here when paused</div>';
  else if (!names.length) list.innerHTML = '<div class="mm-placeholder">No background processes to pause</div>';
  else list.innerHTML = pausedListHtml(names);

  // While on, the remaining time is refreshed every minute; off, nothing ticks.
  if (enabled && !meetingModeTimer) {
    meetingModeTimer = setInterval(loadMeetingModeStatus, MEETING_REFRESH_MS);
  } else if (!enabled && meetingModeTimer) {
    clearInterval(meetingModeTimer);
    meetingModeTimer = null;
  }
}

export async function toggleMeetingMode() {
  if (meetingModeBusy) return;
  meetingModeBusy = true;
  const toggle = $('meetingModeToggle');
  if (toggle) toggle.disabled = true;
  const enabled = !!meetingModeStatus && meetingModeStatus.enabled === true;
  try {
    const data = await postForJSON('/api/meeting-mode/' + (enabled ? 'disable' : 'enable'));
    if (data && data.success === true) {
      await loadMeetingModeStatus();
      if (data.paused_count !== undefined) {
        showToast('Meeting Mode enabled! Paused ' + data.paused_count + ' processes.');
        const cpu = Number(data.estimated_cpu_savings) || 0;
        const mem = Number(data.estimated_memory_savings_mb) || 0;
        if (cpu > 5 || mem > 100) showCelebration(cpu, mem);
      } else {
        showToast('Meeting Mode disabled. Restored ' + data.restored_count + ' processes.');
      }
    } else {
      showToast((data && data.error) || 'Failed to toggle meeting mode');
    }
  } catch (e) {
    showToast('Network error. Please try again.');
  } finally {
    meetingModeBusy = false;
    // Puts the switch back where the last known status says it is, and enables it again.
    renderMeetingModeWidget();
  }
}

function showCelebration(cpu, mem) {
  const card = document.createElement('div');
  card.className = 'celebration';
  card.setAttribute('role', 'status');
  let lines = '';
  if (cpu > 0) lines += '<div>CPU: +' + cpu.toFixed(1) + '%</div>';
  if (mem > 0) lines += '<div>Memory: +' + mem.toFixed(0) + ' MB</div>';
  card.innerHTML =
    '<span class="celebration-emoji" aria-hidden="true">🎉</span>' +
    '<div><div class="celebration-title">Resources freed!</div><div class="celebration-lines">' + lines + '</div></div>';
  document.body.appendChild(card);
  requestAnimationFrame(() => card.classList.add('show'));
  setTimeout(() => {
    card.classList.remove('show');
    card.classList.add('hide');
    setTimeout(() => card.remove(), 300);
  }, 3000);
}
