// Entry point of the blog widget. Include it as a module; it mounts itself on every element
// carrying data-wrenfold (see README.md), or call mountWrenfold yourself.

import { Client } from './api.js';
import { h } from './dom.js';
import { accountPanel } from './account.js';
import { likeButton } from './like.js';
import { commentSection } from './comments.js';
import { microPanel } from './micros.js';

let mounted = 0;

export async function mountWrenfold(target, { api, postId, micros = true } = {}) {
  if (!api) throw new Error('wrenfold: the API address is missing (data-api)');
  if (!postId) throw new Error('wrenfold: the post id is missing (data-post-id)');

  const listeners = [];
  const state = {
    uid: ++mounted,
    client: new Client(api),
    postId,
    user: null,
    notice: '',
    onChange(fn) {
      listeners.push(fn);
    },
    changed() {
      for (const fn of listeners) fn();
    },
    signIn(token, user) {
      this.client.token = token;
      this.user = user;
      this.notice = '';
      this.changed();
    },
    signOut(notice = '') {
      this.client.token = '';
      this.user = null;
      this.notice = notice;
      this.changed();
    },
  };
  // A stored token the server no longer accepts (expired, or a new secret) signs the user out.
  state.client.onUnauthorized = (message) => {
    if (state.user) state.signOut(message);
  };

  const account = accountPanel(state);
  const like = likeButton(state);
  const comments = commentSection(state);
  const panel = micros ? microPanel(state) : null;

  const root = h(
    'div',
    { class: 'wf-root' },
    h('header', { class: 'wf-head' }, like.el, account.el),
    comments.el,
    panel ? panel.el : null,
  );
  target.replaceChildren(root);

  if (state.client.token) {
    try {
      state.user = (await state.client.me()).user;
    } catch (err) {
      if (err.status === 401 || err.status === 404) state.client.token = '';
      state.notice = err.message;
    }
    state.changed();
  }
  await Promise.all([like.load(), comments.load(), panel ? panel.load() : null]);
  root.dataset.ready = 'true';
  return state;
}

function autoMount() {
  for (const el of document.querySelectorAll('[data-wrenfold]')) {
    mountWrenfold(el, {
      api: el.dataset.api,
      postId: el.dataset.postId,
      micros: el.dataset.micros !== 'off',
    }).catch((err) => {
      el.textContent = err.message;
    });
  }
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', autoMount);
  else autoMount();
}
