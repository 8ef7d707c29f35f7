// The article like button. Likes are anonymous: the server tells visitors apart by address.

import { h, statusLine, busy } from './dom.js';

export function likeButton(state) {
  const status = statusLine();
  const count = h('span', { class: 'wf-like-count' }, '0');
  const label = h('span', { class: 'wf-like-label' }, 'Like');
  const button = h(
    'button',
    { type: 'button', class: 'wf-like', 'aria-pressed': 'false', title: 'Like this article' },
    h('span', { class: 'wf-heart', 'aria-hidden': 'true' }, '♥'),
    label,
    count,
  );
  const root = h('section', { class: 'wf-like-row', 'aria-label': 'Article likes' }, button, status.el);

  function show(res) {
    button.setAttribute('aria-pressed', String(Boolean(res.liked)));
    label.textContent = res.liked ? 'Liked' : 'Like';
    count.textContent = String(res.like_count);
  }

  button.addEventListener('click', () =>
    busy(button, status, async () => show(await state.client.toggleLike(state.postId))),
  );

  async function load() {
    await busy(null, status, async () => show(await state.client.likeStatus(state.postId)));
  }

  return { el: root, load };
}
