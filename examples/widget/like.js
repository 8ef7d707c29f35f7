// The article like button (anonymous: the server tells visitors apart by address), shown
// once its state and count are known.

import { h, statusLine, busy, setState } from './dom.js';

export function likeButton(state) {
  const { t } = state;
  const status = statusLine(t);
  const count = h('span', { class: 'wf-like-count' }, '');
  const label = h('span', { class: 'wf-like-label' }, t('like'));
  const button = h(
    'button',
    { type: 'button', class: 'wf-like', 'aria-pressed': 'false', title: t('likeTitle'), hidden: true },
    h('span', { class: 'wf-heart', 'aria-hidden': 'true' }, '♥'),
    label,
    count,
  );
  const placeholder = h('span', { class: 'wf-skel-button', 'aria-hidden': 'true' });
  const root = h(
    'section',
    { class: 'wf-like-row', 'aria-label': t('articleLikes') },
    h('div', { class: 'wf-like-line' }, placeholder, button, status.el),
  );

  function show(res) {
    button.setAttribute('aria-pressed', String(Boolean(res.liked)));
    label.textContent = res.liked ? t('liked') : t('like');
    count.textContent = String(res.like_count);
    button.hidden = false;
    placeholder.hidden = true;
  }

  button.addEventListener('click', () =>
    busy(button, status, async () => show(await state.client.toggleLike(state.postId))),
  );

  // Failures to load leave the button out; the comment section's banner tells why.
  async function load() {
    setState(root, 'loading');
    placeholder.hidden = !button.hidden;
    try {
      show(await state.client.likeStatus(state.postId));
      setState(root, 'ready');
    } catch {
      placeholder.hidden = true;
      setState(root, 'error');
    }
  }

  return { el: root, load };
}
