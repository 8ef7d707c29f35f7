// The comment thread of one article: a page of top-level comments, each with its replies,
// a form for new comments, reply forms and delete buttons where the caller may use them.

import { h, statusLine, busy, formatTime, displayName } from './dom.js';

const PAGE_SIZE = 10;

export function commentSection(state) {
  const status = statusLine();
  const total = h('span', { class: 'wf-count' }, '');
  const list = h('ol', { class: 'wf-comments' });
  const pager = h('nav', { class: 'wf-pager', 'aria-label': 'Comment pages' });
  const formSlot = h('div', { class: 'wf-comment-form-slot' });
  const root = h(
    'section',
    { class: 'wf-comment-section', 'aria-label': 'Comments' },
    h('h3', null, 'Comments ', total),
    formSlot,
    status.el,
    list,
    pager,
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
    });
    const submit = h('button', { type: 'submit' }, submitLabel);
    const local = statusLine();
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

  function deleteButton(c) {
    let armed = false;
    const button = h('button', { type: 'button', class: 'wf-link wf-delete' }, 'Delete');
    button.addEventListener('click', () => {
      if (!armed) {
        armed = true;
        button.textContent = 'Really delete?';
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
                placeholder: `Reply to ${displayName(c.user)}`,
                submitLabel: 'Reply',
                onDone: load,
              });
              replySlot.replaceChildren(form);
              form.querySelector('textarea').focus();
            },
          },
          'Reply',
        ),
      );
    }
    if (canDelete(c)) actions.append(deleteButton(c));

    const replies = !isReply && Array.isArray(c.replies) && c.replies.length
      ? h('ol', { class: 'wf-replies' }, c.replies.map((r) => commentItem(r, true)))
      : null;

    return h(
      'li',
      { class: isReply ? 'wf-comment wf-is-reply' : 'wf-comment', dataset: { id: String(c.id) } },
      h(
        'div',
        { class: 'wf-meta' },
        h('span', { class: 'wf-author' }, displayName(c.user)),
        h('time', { dateTime: c.created_at }, formatTime(c.created_at)),
      ),
      h('p', { class: 'wf-content' }, c.content),
      actions,
      replySlot,
      replies,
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
      h('button', { type: 'button', disabled: p.page <= 1, onclick: go(p.page - 1) }, '‹ Newer'),
      h('span', null, `page ${p.page} of ${p.total_page}`),
      h('button', { type: 'button', disabled: p.page >= p.total_page, onclick: go(p.page + 1) }, 'Older ›'),
    );
  }

  function renderForm() {
    if (state.user) {
      formSlot.replaceChildren(
        composer({ placeholder: 'Write a comment…', submitLabel: 'Post comment', onDone: firstPage }),
      );
    } else {
      formSlot.replaceChildren(h('p', { class: 'wf-hint' }, 'Log in to comment.'));
    }
  }

  async function firstPage() {
    page = 1;
    await load();
  }

  async function load() {
    await busy(null, status, async () => {
      const res = await state.client.comments(state.postId, page, PAGE_SIZE);
      const items = res.data || [];
      total.textContent = String(res.pagination.total);
      list.replaceChildren(...items.map((c) => commentItem(c, false)));
      if (!items.length) list.append(h('li', { class: 'wf-empty' }, 'No comments yet.'));
      renderPager(res.pagination);
    });
  }

  state.onChange(() => {
    renderForm();
    load();
  });
  renderForm();
  return { el: root, load };
}
