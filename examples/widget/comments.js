// The comment thread of one article: a page of top-level comments, each with its replies,
// then the account line with the form for new comments; reply forms and delete buttons where
// the caller may use them.

import { h, statusLine, busy, formatTime, displayName, avatar, skeleton, banner, setState, linkify, pagerButtons } from './dom.js';
import { richContent, markdownTools, listOptions, voteControls, sortControl, pinnedMark, pinButton } from './reader.js';

const PAGE_SIZE = 10;
const GUEST_KEY = 'wrenfold.guest';

// The name, e-mail and guest key a guest used last: the key makes the next comment theirs.
function guestIdentity(value) {
  try {
    if (value) localStorage.setItem(GUEST_KEY, JSON.stringify(value));
    return JSON.parse(localStorage.getItem(GUEST_KEY)) || {};
  } catch {
    return value || {};
  }
}

export function commentSection(state, account, onRetry) {
  const { t } = state;
  const total = h('span', { class: 'wf-count' }, '');
  const list = h('ol', { class: 'wf-comments' });
  const pager = h('nav', { class: 'wf-pager', 'aria-label': t('commentPages') });
  const formSlot = h('div', { class: 'wf-comment-form-slot' });
  const loading = skeleton(3);
  const trouble = banner(t, () => onRetry());
  const titleId = `wf-${state.uid}-comments`;
  const root = h(
    'section',
    { class: 'wf-comment-section', 'aria-labelledby': titleId },
    h('h3', { id: titleId }, t('comments'), ' ', total),
    sortControl(state, () => firstPage()),
    trouble.el,
    loading,
    list,
    pager,
    account.el,
    formSlot,
  );
  let page = 1;
  // The caller's comments the server holds for approval; shown to them until listed.
  let pending = [];

  const canDelete = (c) =>
    state.user && (state.user.id === c.user_id || state.user.role === 'admin');
  // Read when drawn: the server's edit window arrives after the section is made.
  const canEdit = (c) => {
    const minutes = state.editMinutes;
    return minutes > 0 && state.user && state.user.id === c.user_id && Date.parse(c.created_at) + minutes * 60000 > Date.now();
  };
  const asGuest = () => !state.user && state.guest;

  function composer({ parentId, placeholder, submitLabel, onDone }) {
    const text = h('textarea', {
      name: 'content',
      rows: parentId ? 2 : 3,
      maxLength: 2000,
      required: true,
      placeholder,
      'aria-label': placeholder,
    });
    const guest = asGuest();
    const known = guest ? guestIdentity() : {};
    const input = (name, type, label, value) =>
      h('input', { name, type, required: true, placeholder: label, 'aria-label': label, value: value || '', autocomplete: name === 'email' ? 'email' : 'nickname' });
    const who = guest
      ? h('div', { class: 'wf-row' }, input('nickname', 'text', t('guestName'), known.nickname), input('email', 'email', t('email'), known.email))
      : null;
    const submit = h('button', { type: 'submit' }, submitLabel);
    const local = statusLine(t);
    const tools = markdownTools(state, text);
    const form = h(
      'form',
      { class: 'wf-form wf-composer', dataset: { form: parentId ? 'reply' : guest ? 'guest' : 'comment' } },
      who,
      tools?.bar,
      text,
      tools?.preview,
      h('div', { class: 'wf-actions' }, submit),
      local.el,
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(submit, local, async () => {
        let c;
        if (guest) {
          const id = { nickname: form.elements.nickname.value, email: form.elements.email.value, key: guestIdentity().key };
          c = await state.client.createGuestComment(state.postId, text.value, parentId, id.nickname, id.email, id.key);
          id.key = c?.guest_key || id.key;
          guestIdentity(id);
        } else {
          c = await state.client.createComment(state.postId, text.value, parentId);
        }
        if (c && c.status === 'pending') pending.push(c);
        text.value = '';
        await onDone();
      });
    });
    return form;
  }

  // The content of one comment, which its author may turn into an edit form.
  function content(c, actions, local) {
    const p = richContent(c.content_html) || h('p', { class: 'wf-content' }, linkify(c.content));
    if (!canEdit(c)) return p;
    const edit = h('button', { type: 'button', class: 'wf-link wf-edit' }, t('edit'));
    edit.addEventListener('click', () => {
      const text = h('textarea', { name: 'content', rows: 3, maxLength: 2000, required: true, 'aria-label': t('edit'), value: c.content });
      const save = h('button', { type: 'submit' }, t('save'));
      const cancel = h('button', { type: 'button', class: 'wf-link' }, t('cancel'));
      const form = h('form', { class: 'wf-form wf-composer', dataset: { form: 'edit' } }, text, h('div', { class: 'wf-actions' }, cancel, save));
      const close = () => {
        form.replaceWith(p);
        edit.hidden = false;
      };
      cancel.addEventListener('click', close);
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        busy(save, local, async () => {
          try {
            const edited = await state.client.editComment(c.id, text.value);
            // An edit held for approval again is shown to its author as a held comment is.
            if (edited && edited.status === 'pending') pending = [...pending.filter((x) => x.id !== edited.id), edited];
          } catch (err) {
            // Past the window: the typed text stays to be copied, only saving goes.
            if (err.status === 409) {
              save.remove();
              edit.remove();
            }
            throw err;
          }
          await load();
        });
      });
      p.replaceWith(form);
      edit.hidden = true;
      text.focus();
    });
    actions.append(edit);
    return p;
  }

  function deleteButton(c, status) {
    let armed = false;
    const button = h('button', { type: 'button', class: 'wf-link wf-delete' }, t('del'));
    button.addEventListener('click', () => {
      if (!armed) {
        armed = true;
        button.textContent = t('reallyDelete');
        return;
      }
      busy(button, status, async () => {
        await state.client.deleteComment(c.id);
        await load();
      });
    });
    return button;
  }

  function commentItem(c, isReply) {
    const actions = h('div', { class: 'wf-actions' });
    const local = statusLine(t);
    const replySlot = h('div', { class: 'wf-reply-slot' });
    const waiting = c.status === 'pending';
    if (!isReply && !waiting && (state.user || state.guest)) {
      actions.append(
        h(
          'button',
          {
            type: 'button',
            class: 'wf-link wf-reply',
            onclick: () => {
              if (replySlot.firstChild) {
                replySlot.replaceChildren();
                return;
              }
              const form = composer({
                parentId: c.id,
                placeholder: t('replyTo', displayName(c.user, t)),
                submitLabel: t('reply'),
                onDone: load,
              });
              replySlot.replaceChildren(form);
              form.querySelector('textarea').focus();
            },
          },
          t('reply'),
        ),
      );
    }
    const body = content(c, actions, local);
    const votes = voteControls(state, c, local);
    if (votes) actions.prepend(votes);
    const pin = pinButton(state, c, local, load);
    if (pin) actions.append(pin);
    if (canDelete(c)) actions.append(deleteButton(c, local));
    const edited = state.editMinutes > 0 && Date.parse(c.updated_at) - Date.parse(c.created_at) >= 1000;

    const replies = !isReply && Array.isArray(c.replies) && c.replies.length
      ? h('ol', { class: 'wf-replies' }, c.replies.map((r) => commentItem(r, true)))
      : null;

    return h(
      'li',
      { class: `wf-comment${isReply ? ' wf-is-reply' : ''}${waiting ? ' wf-pending' : ''}`, id: `comment-${c.id}`, dataset: { id: String(c.id) } },
      avatar(c.user, displayName(c.user, t), state.imageHosts, state.drawAvatar),
      h(
        'div',
        { class: 'wf-body' },
        h(
          'div',
          { class: 'wf-meta' },
          h('span', { class: 'wf-author' }, displayName(c.user, t)),
          c.user?.guest ? h('span', { class: 'wf-guest-mark' }, t('guestMark')) : null,
          h('time', { dateTime: c.created_at }, formatTime(c.created_at, state.lang)),
          edited ? h('span', { class: 'wf-edited' }, t('edited')) : null,
          waiting ? h('span', { class: 'wf-awaiting' }, t('awaiting')) : null,
          waiting && c.held_for ? h('span', { class: 'wf-held-for' }, t(c.held_for === 'links' ? 'heldLinks' : 'heldReview')) : null,
          pinnedMark(state, c),
        ),
        body,
        actions,
        local.el,
        replySlot,
        replies,
      ),
    );
  }

  function renderForm() {
    const form = () => composer({ placeholder: t('writeComment'), submitLabel: t('postComment'), onDone: firstPage });
    if (!asGuest()) {
      formSlot.replaceChildren(state.user ? form() : '');
      return;
    }
    const open = h('button', { type: 'button', class: 'wf-open-guest' }, t('guestComment'));
    open.addEventListener('click', () => {
      formSlot.replaceChildren(form());
      formSlot.querySelector('input').focus();
    });
    formSlot.replaceChildren(open);
  }

  // Comments still held for approval, where the server would list them.
  function showPending(items) {
    const listed = new Set(items.flatMap((c) => [c.id, ...(c.replies || []).map((r) => r.id)]));
    pending = pending.filter((c) => !listed.has(c.id));
    for (const c of pending) {
      const parent = c.parent_id && list.querySelector(`:scope > li[data-id="${c.parent_id}"] > .wf-body`);
      if (!c.parent_id && page === 1) list.prepend(commentItem(c, false));
      else if (parent) {
        if (!parent.querySelector(':scope > .wf-replies')) parent.append(h('ol', { class: 'wf-replies' }));
        parent.querySelector(':scope > .wf-replies').append(commentItem(c, true));
      }
    }
  }

  // Once the server can hold comments, the list is asked with who the caller is, so that
  // their own held comments come back marked after a reload.
  function ownHeld() {
    const sw = state.switches || {};
    if ((!sw.moderation || sw.moderation === 'off') && (sw.hold_links === null || sw.hold_links === undefined)) return [];
    if (state.user) return [true];
    const key = state.guest && sw.guests ? guestIdentity().key : '';
    return key ? [true, key] : [];
  }

  // What the list shows everybody, replies included: every thread of a one-page list; with
  // more pages, the threads of all of them and the replies of this one.
  function counted(items, p) {
    const shown = items.filter((c) => c.status !== 'pending');
    const replies = shown.reduce((n, c) => n + (c.replies || []).filter((r) => r.status !== 'pending').length, 0);
    return (p.total_page > 1 ? p.total : shown.length) + replies;
  }

  // #comment-<id>: the comment marked; scrolled to and focused once per address (on load and
  // on hashchange), so that later reloads of the list do not take the focus back.
  let shownHash = '';
  function showTarget() {
    const m = /^#comment-(\d+)$/.exec(location.hash);
    const el = m && list.querySelector(`li[data-id="${m[1]}"]`);
    for (const old of list.querySelectorAll('.wf-target')) if (old !== el) old.classList.remove('wf-target');
    if (!el) return;
    el.classList.add('wf-target');
    el.tabIndex = -1;
    if (shownHash === location.hash) return;
    shownHash = location.hash;
    el.scrollIntoView({ block: 'center' });
    el.focus({ preventScroll: true });
  }
  addEventListener('hashchange', showTarget);

  async function firstPage() {
    page = 1;
    await load();
  }

  // The skeleton shows only on the first load; later loads keep the thread until they finish.
  async function load() {
    const first = root.dataset.state !== 'ready';
    setState(root, 'loading');
    loading.hidden = !first;
    trouble.clear();
    try {
      await state.switchesReady;
      const [own = false, ownKey = ''] = ownHeld();
      const votes = listOptions(state);
      const res = await state.client.comments(state.postId, page, PAGE_SIZE, {
        own,
        voter: !!votes.voter,
        guestKey: ownKey || votes.guestKey || '',
        sort: votes.sort,
      });
      const items = res.data || [];
      total.textContent = String(counted(items, res.pagination));
      list.replaceChildren(...items.map((c) => commentItem(c, false)));
      showPending(items);
      showTarget();
      if (!list.children.length) list.append(h('li', { class: 'wf-empty' }, t('noComments')));
      pagerButtons(t, pager, res.pagination, (n) => {
        page = n;
        load();
      });
      setState(root, 'ready');
    } catch (err) {
      if (first) {
        list.replaceChildren();
        account.el.hidden = true;
      }
      trouble.show(err);
      setState(root, 'error');
    } finally {
      loading.hidden = true;
      if (root.dataset.state === 'ready') account.el.hidden = false;
    }
  }

  state.onChange(() => {
    renderForm();
    load();
  });
  state.reloadComments = load;
  renderForm();
  return { el: root, load };
}
