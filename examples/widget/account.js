// Log-in / register forms, or the signed-in user with a log-out button.

import { h, statusLine, busy, displayName } from './dom.js';

export function accountPanel(state) {
  const root = h('section', { class: 'wf-account', 'aria-label': 'Account' });
  const status = statusLine();
  let mode = 'login';

  function field(label, name, type = 'text', extra = {}) {
    const id = `wf-${state.uid}-${name}-${mode}`;
    return h(
      'div',
      { class: 'wf-field' },
      h('label', { htmlFor: id }, label),
      h('input', { id, name, type, autocomplete: 'off', ...extra }),
    );
  }

  function loginForm() {
    const form = h(
      'form',
      { class: 'wf-form', dataset: { form: 'login' } },
      field('User name or e-mail', 'username', 'text', { required: true }),
      field('Password', 'password', 'password', { required: true }),
      h('button', { type: 'submit' }, 'Log in'),
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const f = new FormData(form);
      busy(form.querySelector('button'), status, async () => {
        const res = await state.client.login(f.get('username'), f.get('password'));
        state.signIn(res.token, res.user);
      });
    });
    return form;
  }

  function registerForm() {
    const form = h(
      'form',
      { class: 'wf-form', dataset: { form: 'register' } },
      field('User name', 'username', 'text', { required: true }),
      field('E-mail', 'email', 'email', { required: true }),
      field('Password', 'password', 'password', { required: true }),
      field('Nickname (optional)', 'nickname'),
      h('button', { type: 'submit' }, 'Create account'),
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const f = new FormData(form);
      const body = {
        username: f.get('username'),
        email: f.get('email'),
        password: f.get('password'),
      };
      if (f.get('nickname')) body.nickname = f.get('nickname');
      busy(form.querySelector('button'), status, async () => {
        const res = await state.client.register(body);
        state.signIn(res.token, res.user);
      });
    });
    return form;
  }

  function render() {
    status.show(state.notice || '');
    if (state.user) {
      mode = 'login'; // what a signed-out visitor sees next
      root.replaceChildren(
        h(
          'div',
          { class: 'wf-signed-in' },
          'Signed in as ',
          h('strong', { class: 'wf-me' }, displayName(state.user)),
          state.user.role === 'admin' ? h('span', { class: 'wf-badge' }, 'admin') : null,
          h('button', { type: 'button', class: 'wf-link', onclick: () => state.signOut() }, 'Log out'),
        ),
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
          },
        },
        label,
      );
    root.replaceChildren(
      h('div', { class: 'wf-tabs' }, tab('login', 'Log in'), tab('register', 'Register')),
      mode === 'login' ? loginForm() : registerForm(),
      status.el,
    );
  }

  state.onChange(render);
  render();
  return { el: root, status };
}
