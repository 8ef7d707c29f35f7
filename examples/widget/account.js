// The account line: "Log in to comment" opening the log-in and register forms, or the
// signed-in user with "Log out".

import { h, statusLine, busy, displayName, avatar } from './dom.js';
import { moderationPanel } from './moderation.js';

export function accountPanel(state) {
  const { t } = state;
  const root = h('section', { class: 'wf-account', 'aria-label': t('account') });
  const status = statusLine(t);
  let mode = 'login';
  let open = false;
  // Logging out also forgets a guest's name and e-mail (kept by comments.js).
  const logOut = () => {
    state.client.storage?.removeItem('wrenfold.guest');
    state.signOut();
  };

  function field(label, name, type = 'text', extra = {}) {
    const id = `wf-${state.uid}-${name}-${mode}`;
    return h(
      'div',
      { class: 'wf-field' },
      h('label', { htmlFor: id }, label),
      h('input', { id, name, type, ...extra }),
    );
  }

  function submitted(form, send) {
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(form.querySelector('button[type="submit"]'), status, async () => {
        const res = await send(new FormData(form));
        open = false;
        state.signIn(res.token, res.user);
      });
    });
    return form;
  }

  function loginForm() {
    return submitted(
      h(
        'form',
        { class: 'wf-form', dataset: { form: 'login' } },
        field(t('userOrEmail'), 'username', 'text', { required: true, autocomplete: 'username' }),
        field(t('password'), 'password', 'password', { required: true, autocomplete: 'current-password' }),
        h('div', { class: 'wf-actions' }, cancelButton(), h('button', { type: 'submit' }, t('logIn'))),
      ),
      (f) => state.client.login(f.get('username'), f.get('password')),
    );
  }

  function registerForm() {
    return submitted(
      h(
        'form',
        { class: 'wf-form', dataset: { form: 'register' } },
        field(t('userName'), 'username', 'text', { required: true, autocomplete: 'username' }),
        field(t('email'), 'email', 'email', { required: true, autocomplete: 'email' }),
        field(t('password'), 'password', 'password', { required: true, autocomplete: 'new-password' }),
        field(t('nickname'), 'nickname', 'text', { autocomplete: 'nickname' }),
        h('div', { class: 'wf-actions' }, cancelButton(), h('button', { type: 'submit' }, t('createAccount'))),
      ),
      (f) => {
        const body = { username: f.get('username'), email: f.get('email'), password: f.get('password') };
        if (f.get('nickname')) body.nickname = f.get('nickname');
        return state.client.register(body);
      },
    );
  }

  function cancelButton() {
    return h('button', { type: 'button', class: 'wf-link', onclick: () => toggle(false) }, t('cancel'));
  }

  function toggle(value) {
    open = value;
    mode = 'login';
    status.clear();
    render();
    const target = root.querySelector(open ? 'input' : '.wf-open-login');
    if (target) target.focus();
  }

  function render() {
    if (state.notice) status.fail(state.notice);
    else status.clear();
    if (state.user) {
      mode = 'login'; // what a signed-out visitor sees next
      const isAdmin = state.user.role === 'admin';
      // The administrator's moderation queue loads when opened.
      const queue = isAdmin ? moderationPanel(state) : null;
      const toggle = isAdmin
        ? h('button', { type: 'button', class: 'wf-link wf-open-moderation', 'aria-expanded': 'false' }, t('moderation'))
        : null;
      if (queue) {
        queue.el.hidden = true;
        toggle.addEventListener('click', () => {
          queue.el.hidden = !queue.el.hidden;
          toggle.setAttribute('aria-expanded', String(!queue.el.hidden));
          if (!queue.el.hidden) queue.load();
        });
      }
      root.replaceChildren(
        h(
          'div',
          { class: 'wf-signed-in' },
          avatar(state.user, displayName(state.user, t), state.imageHosts, state.drawAvatar),
          h('span', null, t('signedInAs'), ' ', h('strong', { class: 'wf-me' }, displayName(state.user, t))),
          isAdmin ? h('span', { class: 'wf-badge' }, t('admin')) : null,
          toggle,
          h('button', { type: 'button', class: 'wf-link', onclick: logOut }, t('logOut')),
        ),
        // replaceChildren would write a null as the text "null".
        ...[status.el, queue && queue.el].filter(Boolean),
      );
      return;
    }
    if (!open) {
      root.replaceChildren(
        h('button', { type: 'button', class: 'wf-open-login', 'aria-expanded': 'false', onclick: () => toggle(true) }, t('logInToComment')),
        status.el,
      );
      return;
    }
    const tab = (name, label) =>
      h(
        'button',
        {
          type: 'button',
          class: 'wf-tab',
          'aria-pressed': String(mode === name),
          dataset: { tab: name },
          onclick: () => {
            mode = name;
            render();
            root.querySelector('input').focus();
          },
        },
        label,
      );
    root.replaceChildren(
      h('div', { class: 'wf-tabs' }, tab('login', t('logIn')), tab('register', t('register'))),
      mode === 'login' ? loginForm() : registerForm(),
      status.el,
    );
  }

  state.onChange(render);
  render();
  return { el: root, status };
}
