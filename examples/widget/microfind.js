// Finding micro-posts (data-micro-find="on", with the server's MICRO_FIND=on): a debounced
// search box, a tag cloud whose tags filter the feed, search excerpts with their matches
// marked; and (data-micro-comments="on") a comment count and an expandable thread under
// each micro-post, the thread of post id "micro:<id>".

import { h, statusLine, busy, formatTime, displayName } from './dom.js';

const DEBOUNCE_MS = 300;
const TAG_CLOUD_SIZE = 30;
const THREAD_PAGE_SIZE = 20;

const ENTITIES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
const unescape = (s) => s.replace(/&(amp|lt|gt|quot|#39);/g, (m) => ENTITIES[m]);

// The server's snippet is escaped text with <mark>…</mark> around matches. It is read as
// exactly that and rebuilt with text nodes and <mark> elements: nothing of it is parsed as HTML.
export function snippetNodes(snippet) {
  const nodes = [];
  const parts = String(snippet || '').split(/<mark>(.*?)<\/mark>/s);
  parts.forEach((part, i) => {
    if (!part) return;
    const text = unescape(part);
    nodes.push(i % 2 ? h('mark', null, text) : document.createTextNode(text));
  });
  return nodes;
}

// The search box and tag cloud. `onChange` runs when what the feed should show changed.
export function findBar(state, onChange) {
  const { t } = state;
  let tag = '';
  let q = '';
  let timer = 0;
  const inputId = `wf-${state.uid}-find`;
  const input = h('input', { id: inputId, type: 'search', class: 'wf-find-input', maxLength: 200, autocomplete: 'off', placeholder: t('findPlaceholder') });
  const cloud = h('ul', { class: 'wf-tag-cloud', 'aria-label': t('tagCloud') });
  const shown = h('span', { 'aria-live': 'polite' }, '');
  const clear = h('button', { type: 'button', class: 'wf-link wf-find-clear' }, t('findClear'));
  const bar = h('p', { class: 'wf-find-bar', hidden: true }, shown, ' ', clear);
  const status = statusLine(t);
  const el = h(
    'div',
    { class: 'wf-find', role: 'search' },
    h('label', { class: 'wf-sr', htmlFor: inputId }, t('findLabel')),
    input,
    cloud,
    bar,
    status.el,
  );

  function describe() {
    bar.hidden = !tag && !q;
    shown.textContent = q && tag ? t('findBoth', q, tag) : q ? t('findWords', q) : tag ? t('findTag', tag) : '';
    for (const b of cloud.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.tag.toLowerCase() === tag.toLowerCase()));
  }
  function changed() {
    describe();
    onChange();
  }
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      const next = input.value.trim();
      if (next === q) return;
      q = next;
      changed();
    }, DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && input.value) {
      ev.preventDefault();
      input.value = '';
      clearTimeout(timer);
      q = '';
      changed();
    }
  });
  clear.addEventListener('click', () => {
    input.value = '';
    clearTimeout(timer);
    q = '';
    tag = '';
    changed();
    input.focus();
  });

  function setTag(next) {
    tag = tag.toLowerCase() === String(next).toLowerCase() ? '' : String(next);
    changed();
  }

  async function loadTags() {
    const tags = (await state.client.microTags()) || [];
    cloud.replaceChildren(
      ...tags.slice(0, TAG_CLOUD_SIZE).map((x) => {
        // The count is read after the tag, its words for screen readers only.
        const b = h('button', { type: 'button', class: 'wf-tag', dataset: { tag: x.tag }, 'aria-pressed': 'false' }, '#' + x.tag, h('span', { class: 'wf-tag-count' }, ' ', String(x.count)), h('span', { class: 'wf-sr' }, t('tagPosts', x.count)));
        b.addEventListener('click', () => setTag(x.tag));
        return b;
      }).map((b) => h('li', null, b)),
    );
    cloud.hidden = !tags.length;
    describe();
  }

  return {
    el,
    active: () => Boolean(tag || q),
    query: () => ({ tag, q }),
    setTag,
    loadTags,
  };
}

// "Comments (n)" under a micro-post, opening its thread with a form for signed-in readers.
export function microThread(state, m) {
  const { t } = state;
  const postId = `micro:${m.id}`;
  const regionId = `wf-${state.uid}-thread-${m.id}`;
  const toggle = h('button', { type: 'button', class: 'wf-link wf-thread-toggle', 'aria-expanded': 'false', 'aria-controls': regionId }, t('threadClosed', null));
  const list = h('ol', { class: 'wf-thread-list' });
  const status = statusLine(t);
  const formSlot = h('div', null);
  const region = h('div', { id: regionId, class: 'wf-thread', hidden: true }, list, formSlot, status.el);
  let total = null;
  const label = () => {
    toggle.textContent = t('threadClosed', total);
  };

  function item(c) {
    return h(
      'li',
      { class: 'wf-thread-item' },
      h('span', { class: 'wf-author' }, displayName(c.user, t)),
      ' ',
      h('time', { dateTime: c.created_at }, formatTime(c.created_at, state.lang)),
      h('p', { class: 'wf-content' }, c.content),
    );
  }
  async function loadThread() {
    const res = await state.client.comments(postId, 1, THREAD_PAGE_SIZE);
    total = res.pagination ? res.pagination.total : (res.data || []).length;
    label();
    list.replaceChildren(...(res.data || []).map(item));
    if (!list.children.length) list.append(h('li', { class: 'wf-empty' }, t('threadEmpty')));
  }
  function form() {
    if (!state.user) return h('p', { class: 'wf-muted' }, t('logInToComment'));
    const text = h('textarea', { rows: 2, maxLength: 2000, required: true, 'aria-label': t('writeComment'), placeholder: t('writeComment') });
    const send = h('button', { type: 'submit' }, t('postComment'));
    const f = h('form', { class: 'wf-form wf-thread-form' }, text, h('div', { class: 'wf-actions' }, send));
    f.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(send, status, async () => {
        const c = await state.client.createComment(postId, text.value);
        text.value = '';
        if (c && c.status && c.status !== 'approved') status.show(t('threadHeld'));
        await loadThread();
      });
    });
    return f;
  }
  toggle.addEventListener('click', () => {
    const open = region.hidden;
    region.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    if (!open) return;
    formSlot.replaceChildren(form());
    busy(toggle, status, loadThread);
  });
  // The count is asked once per shown post.
  state.client
    .comments(postId, 1, 1)
    .then((res) => {
      total = res.pagination ? res.pagination.total : 0;
      label();
    })
    .catch(() => {});
  return h('div', { class: 'wf-thread-slot' }, toggle, region);
}
