// The widget's entry module: mounts on every [data-wrenfold] element (README.md), or call
// mountWrenfold.

import { Client } from './api.js';
import { h } from './dom.js';
import { pickLang, words } from './i18n.js';
import { accountPanel } from './account.js';
import { likeButton } from './like.js';
import { commentSection } from './comments.js';
import { microPanel } from './micros.js';
import { identicon, avatarLabel } from './identicon.js';

let mounted = 0;

const COMPOSE = ['admin', 'all', 'off'];

export async function mountWrenfold(
  target,
  { api, postId, micros = true, lang, theme, microCompose = 'admin', guest = false, editMinutes, imageHosts, avatars, format, votes, pins, microFind = false, microComments = false, microUser = '' } = {},
) {
  if (!api) throw new Error('wrenfold: the API address is missing (data-api)');
  if (!postId) throw new Error('wrenfold: the post id is missing (data-post-id)');

  const listeners = [];
  const language = pickLang(lang);
  const state = {
    uid: ++mounted,
    client: new Client(api),
    postId,
    lang: language,
    t: words(language),
    microCompose: COMPOSE.includes(microCompose) ? microCompose : 'admin',
    guest: Boolean(guest),
    // data-micro-find="on" (the server's MICRO_FIND=on), data-micro-comments="on".
    microFind: Boolean(microFind),
    microComments: Boolean(microComments),
    // data-micro-user: the feed of one author, whose pinned posts come first.
    microUser: /^[0-9]+$/.test(String(microUser)) ? String(microUser) : '',
    // The edit window: the option when given, else what the server says (switches).
    editMinutes: Math.max(0, Number(editMinutes) || 0),
    editOverride: editMinutes !== undefined && editMinutes !== null && editMinutes !== '',
    // GET /api/settings, or {} when the server has none of its switches on.
    switches: {},
    // data-image-hosts: names split by commas or blanks; none: any host.
    imageHosts: String(imageHosts || '').toLowerCase().split(/[\s,]+/).filter(Boolean),
    // data-avatars="identicon": accounts without a picture get one drawn from their id.
    drawAvatar: avatars === 'identicon'
      ? (user, name) => identicon((user && user.id) || 0, avatarLabel(name, language))
      : undefined,
    // The server's COMMENT_FORMAT, COMMENT_VOTES and COMMENT_PINS, as the page says them.
    format: format === 'markdown' ? 'markdown' : 'text',
    votes: votes === 'on' || votes === 'up' ? votes : '',
    pins: pins === 'on',
    sort: '',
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
  // A stored token the server no longer accepts signs the user out.
  state.client.onUnauthorized = (err) => {
    if (state.user) state.signOut(err);
  };

  // The server's switches, which the comment list waits for; no answer reads as none on.
  state.switchesReady = state.client
    .settings()
    .catch(() => null)
    .then((sw) => {
      state.switches = sw || {};
      if (!state.editOverride) state.editMinutes = Math.max(0, Number(state.switches.edit_minutes) || 0);
    });

  const account = accountPanel(state);
  const like = likeButton(state);
  // The comment banner's retry reloads the like button too.
  const comments = commentSection(state, account, () => Promise.all([like.load(), comments.load()]));
  const panel = micros ? microPanel(state) : null;

  const root = h(
    'div',
    {
      class: 'wf-root',
      lang: language === 'zh' ? 'zh-CN' : 'en',
      dataset: theme === 'light' || theme === 'dark' ? { theme } : {},
    },
    like.el,
    comments.el,
    panel ? panel.el : null,
  );
  target.replaceChildren(root);

  if (state.client.token) {
    try {
      state.user = (await state.client.me()).user;
    } catch (err) {
      if (err.status === 401 || err.status === 404) state.client.token = '';
      if (err.status !== 0) state.notice = err;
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
      lang: el.dataset.lang,
      theme: el.dataset.theme,
      microCompose: el.dataset.microCompose,
      guest: el.dataset.guest === 'on',
      editMinutes: el.dataset.editMinutes,
      imageHosts: el.dataset.imageHosts,
      avatars: el.dataset.avatars,
      format: el.dataset.format,
      votes: el.dataset.votes,
      pins: el.dataset.pins,
      microFind: el.dataset.microFind === 'on',
      microComments: el.dataset.microComments === 'on',
      microUser: el.dataset.microUser,
    }).catch((err) => {
      el.textContent = err.message;
    });
  }
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', autoMount);
  else autoMount();
}
