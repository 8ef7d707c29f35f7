// The administrator's queue of comments awaiting approval, across all articles: approve, mark
// as spam or delete each one. Shown only when opened; a server without moderation says so.

import { h, statusLine, busy, formatTime, displayName, errorText, pagerButtons, isWebLink } from './dom.js';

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

  // The article, as a link when the server gives its address (page_url), else its raw id;
  // a reply names its parent, linked in the article when it can be.
  function postLine(c) {
    const page = isWebLink(c.page_url) ? c.page_url : '';
    const post = h('span', { class: 'wf-post' }, page ? h('a', { href: page }, t('onPost', c.post_id)) : t('onPost', c.post_id));
    if (!c.parent_id) return post;
    const label = t('replyToComment', c.parent_id);
    const parentLink = page ? h('a', { href: `${page.replace(/#.*$/, '')}#comment-${c.parent_id}` }, label) : label;
    return [post, h('span', { class: 'wf-parent' }, parentLink)];
  }

  // Why it waits: more links than allowed, or the moderation setting.
  function whyHeld(c) {
    if (!c.held_for) return null;
    return h('p', { class: 'wf-held-for' }, t(c.held_for === 'links' ? 'heldLinks' : 'heldReview'));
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
          postLine(c),
          h('time', { dateTime: c.created_at }, formatTime(c.created_at, state.lang)),
        ),
        whyHeld(c),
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
