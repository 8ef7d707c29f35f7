// The administrator's queue of comments awaiting approval, across all articles: approve, mark
// as spam or delete each one. Shown only when opened; a server without moderation says so.

import { h, statusLine, busy, formatTime, displayName, errorText, pagerButtons } from './dom.js';

const PAGE_SIZE = 20;

export function moderationPanel(state) {
  const { t } = state;
  const list = h('ol', { class: 'wf-comments' });
  const pager = h('nav', { class: 'wf-pager', 'aria-label': t('moderation') });
  const status = statusLine(t);
  const el = h('section', { class: 'wf-moderation', 'aria-label': t('moderation') }, list, pager, status.el);
  let page = 1;

  function action(label, cls, run, confirm) {
    let armed = !confirm;
    const b = h('button', { type: 'button', class: `wf-link ${cls}` }, label);
    b.addEventListener('click', () => {
      if (!armed) {
        armed = true;
        b.textContent = confirm;
        return;
      }
      busy(b, status, async () => {
        await run();
        await load();
        if (state.reloadComments) await state.reloadComments();
      });
    });
    return b;
  }

  function item(c) {
    // The decision names the text shown: edited since, the queue reloads and says so.
    const set = (s) => async () => {
      try {
        await state.client.setCommentStatus(c.id, s, c.updated_at);
      } catch (err) {
        if (err.status === 409) await load();
        throw err;
      }
    };
    return h(
      'li',
      { class: 'wf-comment', dataset: { id: String(c.id) } },
      h(
        'div',
        { class: 'wf-body' },
        h(
          'div',
          { class: 'wf-meta' },
          h('span', { class: 'wf-author' }, displayName(c.user, t)),
          c.user && c.user.email ? h('span', { class: 'wf-email' }, c.user.email) : null,
          h('span', { class: 'wf-post' }, t('onPost', c.post_id)),
          h('time', { dateTime: c.created_at }, formatTime(c.created_at, state.lang)),
        ),
        // Plain text here: a moderator should not follow links of unapproved comments.
        h('p', { class: 'wf-content' }, c.content),
        h(
          'div',
          { class: 'wf-actions' },
          action(t('approve'), 'wf-approve', set('approved')),
          action(t('spam'), 'wf-spam', set('spam')),
          action(t('del'), 'wf-delete', () => state.client.deleteComment(c.id), t('reallyDelete')),
        ),
      ),
    );
  }

  async function load() {
    status.clear();
    try {
      const res = await state.client.adminComments('pending', page, PAGE_SIZE);
      list.replaceChildren(...(res.data || []).map(item));
      if (!list.children.length) list.append(h('li', { class: 'wf-empty' }, t('noPending')));
      pagerButtons(t, pager, res.pagination, (n) => {
        page = n;
        load();
      });
    } catch (err) {
      list.replaceChildren();
      status.show(err.status === 404 && !err.serverMessage ? t('moderationOff') : errorText(t, err));
    }
  }

  return { el, load };
}
