// The comment thread of one article: a page of top-level comments, each with its replies,
// then the account line with the form for new comments; reply forms and delete buttons where
// the caller may use them.

import { h, statusLine, busy, formatTime, displayName, avatar, skeleton, banner, setState, linkify } from './dom.js';

const PAGE_SIZE = 10;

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
    trouble.el,
    loading,
    list,
    pager,
    account.el,
    formSlot,
  );
  let page = 1;

  const canDelete = (c) =>
    state.user && (state.user.id === c.user_id || state.user.role === 'admin');

  function composer({ parentId, placeholder, submitLabel, onDone }) {
    const text = h('textarea', {
      name: 'content',
      rows: parentId ? 2 : 3,
      maxLength: 2000,
      required: true,
      placeholder,
      'aria-label': placeholder,
    });
    const submit = h('button', { type: 'submit' }, submitLabel);
    const local = statusLine(t);
    const form = h(
      'form',
      { class: 'wf-form wf-composer', dataset: { form: parentId ? 'reply' : 'comment' } },
      text,
      h('div', { class: 'wf-actions' }, submit),
      local.el,
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(submit, local, async () => {
        await state.client.createComment(state.postId, text.value, parentId);
        text.value = '';
        await onDone();
      });
    });
    return form;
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
    if (!isReply && state.user) {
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
    if (canDelete(c)) actions.append(deleteButton(c, local));

    const replies = !isReply && Array.isArray(c.replies) && c.replies.length
      ? h('ol', { class: 'wf-replies' }, c.replies.map((r) => commentItem(r, true)))
      : null;

    return h(
      'li',
      { class: isReply ? 'wf-comment wf-is-reply' : 'wf-comment', dataset: { id: String(c.id) } },
      avatar(c.user, displayName(c.user, t)),
      h(
        'div',
        { class: 'wf-body' },
        h(
          'div',
          { class: 'wf-meta' },
          h('span', { class: 'wf-author' }, displayName(c.user, t)),
          h('time', { dateTime: c.created_at }, formatTime(c.created_at, state.lang)),
        ),
        h('p', { class: 'wf-content' }, linkify(c.content)),
        actions,
        local.el,
        replySlot,
        replies,
      ),
    );
  }

  function renderPager(p) {
    pager.replaceChildren();
    if (p.total_page <= 1) return;
    const go = (n) => () => {
      page = n;
      load();
    };
    pager.append(
      h('button', { type: 'button', disabled: p.page <= 1, onclick: go(p.page - 1) }, t('newer')),
      h('span', null, t('pageOf', p.page, p.total_page)),
      h('button', { type: 'button', disabled: p.page >= p.total_page, onclick: go(p.page + 1) }, t('older')),
    );
  }

  function renderForm() {
    formSlot.replaceChildren(
      state.user ? composer({ placeholder: t('writeComment'), submitLabel: t('postComment'), onDone: firstPage }) : '',
    );
  }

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
      const res = await state.client.comments(state.postId, page, PAGE_SIZE);
      const items = res.data || [];
      total.textContent = String(res.pagination.total);
      list.replaceChildren(...items.map((c) => commentItem(c, false)));
      if (!items.length) list.append(h('li', { class: 'wf-empty' }, t('noComments')));
      renderPager(res.pagination);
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
  renderForm();
  return { el: root, load };
}
