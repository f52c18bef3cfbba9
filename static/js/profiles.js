// Developer profiles widget: lists the profiles and switches the active one. Stand-alone: the
// dashboard page does not load it; a page that does imports it and calls mount(element).
import { esc, request, whileBusy } from './shared.js';

const chips = (list) => (Array.isArray(list) && list.length ? list.map((p) => '<span class="chip">' + esc(p) + '</span>').join('') : '<span class="muted">none</span>');

export const ProfilesWidget = {
  el: null,
  config: null, // {active_profile, profiles: [...]}
  error: '',
  busy: false,

  mount(el) {
    this.el = el;
    el.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-profile-action]');
      if (!btn || this.busy) return;
      if (btn.dataset.profileAction === 'activate') this.activate(btn.dataset.id);
      else this.deactivate();
    });
    return this.load();
  },

  async load() {
    try {
      this.config = await request('/api/profiles');
      this.error = '';
    } catch (e) {
      this.error = 'Could not load profiles: ' + e.message;
    }
    this.render();
  },

  async activate(id) {
    await this.act(() => request('/api/profiles/activate', { id }));
  },

  async deactivate() {
    await this.act(() => request('/api/profiles/deactivate', {}));
  },

  async act(fn) {
    await whileBusy(this, fn);
    await this.load();
  },

  render() {
    if (!this.el) return;
    const c = this.config || {};
    const profiles = Array.isArray(c.profiles) ? c.profiles : [];
    const active = c.active_profile || null;
    const rows = profiles
      .map((p) => {
        const on = p.id === active;
        return (
          '<div class="profile-row' + (on ? ' active' : '') + '">' +
          '<div class="profile-main"><div class="profile-name">' + esc(p.name) + (p.is_builtin ? ' <span class="badge">Built-in</span>' : '') + '</div>' +
          (p.description ? '<div class="muted small">' + esc(p.description) + '</div>' : '') +
          '<div class="profile-lists"><span class="label">Priority</span> ' + chips(p.priority_processes) +
          '</div><div class="profile-lists"><span class="label">Auto-stop</span> ' + chips(p.auto_kill_processes) + '</div></div>' +
          (on
            ? '<button class="btn btn-secondary btn-sm" data-profile-action="deactivate"' + (this.busy ? ' disabled' : '') + '>Deactivate</button>'
            : '<button class="btn btn-sm" data-profile-action="activate" data-id="' + esc(p.id) + '"' + (this.busy ? ' disabled' : '') + '>Activate</button>') +
          '</div>'
        );
      })
      .join('');
    this.el.innerHTML =
      '<div class="glass-card widget profiles-widget"><div class="card-header"><h3 class="chart-title">Developer Profiles</h3>' +
      '<span class="muted small">' + (active ? 'Active: ' + esc(active) : 'No active profile') + '</span></div>' +
      (this.error ? '<div class="widget-error">' + esc(this.error) + '</div>' : '') +
      (rows || '<div class="empty-row">No profiles yet</div>') + '</div>';
  },
};
