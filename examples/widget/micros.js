// The micro-post panel: the year heatmap, a publishing form for a logged-in user and the
// public feed with likes.

import { h, statusLine, busy, formatTime, displayName } from './dom.js';
import { heatmapSvg } from './heatmap.js';

const PAGE_SIZE = 10;

// "images" and "tags" arrive as JSON text holding an array of strings.
export function parseList(text) {
  if (typeof text !== 'string' || !text) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

const splitInput = (text) =>
  String(text || '')
    .split(/[,\s]+/)
    .map((s) => s.trim())
    .filter(Boolean);

const isWebLink = (link) => {
  try {
    const u = new URL(link);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
};

export function microPanel(state) {
  const status = statusLine();
  const thisYear = new Date().getUTCFullYear();
  let year = thisYear;
  let page = 1;
  // The feed never says whether the caller liked a post; remember what this page learnt.
  const liked = new Map();

  // Heatmap with its year switch.
  const yearLabel = h('span', { class: 'wf-year' }, String(year));
  const prev = h('button', { type: 'button', class: 'wf-year-prev', 'aria-label': 'Previous year' }, '‹');
  const next = h('button', { type: 'button', class: 'wf-year-next', 'aria-label': 'Next year' }, '›');
  const caption = h('span', { class: 'wf-hm-caption' }, '');
  const chart = h('div', { class: 'wf-hm-chart' });
  const legend = h(
    'div',
    { class: 'wf-hm-legend', 'aria-hidden': 'true' },
    'less',
    [0, 1, 2, 3, 4].map((l) => h('i', { class: `wf-hm-swatch wf-hm-l${l}` })),
    'more',
  );
  const heatStatus = statusLine();
  const heat = h(
    'div',
    { class: 'wf-hm' },
    h('div', { class: 'wf-hm-head' }, h('div', { class: 'wf-year-switch' }, prev, yearLabel, next), caption),
    chart,
    legend,
    heatStatus.el,
  );
  prev.addEventListener('click', () => {
    year -= 1;
    loadHeatmap();
  });
  next.addEventListener('click', () => {
    year += 1;
    loadHeatmap();
  });

  async function loadHeatmap() {
    yearLabel.textContent = String(year);
    next.disabled = year >= thisYear;
    await busy(null, heatStatus, async () => {
      const entries = await state.client.heatmap(year);
      const { el, total } = heatmapSvg(year, entries);
      chart.replaceChildren(el);
      caption.textContent = `${total} post${total === 1 ? '' : 's'} in ${year}`;
    });
  }

  // Publishing.
  const formSlot = h('div', { class: 'wf-micro-form-slot' });
  function publishForm() {
    const content = h('textarea', {
      name: 'content',
      rows: 3,
      maxLength: 2000,
      required: true,
      placeholder: 'What’s new?',
    });
    const tags = h('input', { name: 'tags', type: 'text', placeholder: 'tags, comma separated' });
    const images = h('input', { name: 'images', type: 'text', placeholder: 'image links' });
    const isPublic = h('input', { name: 'is_public', type: 'checkbox', checked: true });
    const submit = h('button', { type: 'submit' }, 'Publish');
    const local = statusLine();
    const form = h(
      'form',
      { class: 'wf-form wf-composer', dataset: { form: 'micro' } },
      content,
      h('div', { class: 'wf-row' }, tags, images),
      h(
        'div',
        { class: 'wf-actions' },
        h('label', { class: 'wf-check' }, isPublic, ' public'),
        submit,
      ),
      local.el,
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(submit, local, async () => {
        await state.client.createMicro({
          content: content.value,
          tags: splitInput(tags.value),
          images: splitInput(images.value),
          is_public: isPublic.checked,
        });
        content.value = '';
        tags.value = '';
        images.value = '';
        page = 1;
        await Promise.all([loadFeed(), loadHeatmap()]);
      });
    });
    return form;
  }
  function renderForm() {
    formSlot.replaceChildren(
      state.user ? publishForm() : h('p', { class: 'wf-hint' }, 'Log in to publish micro-posts.'),
    );
  }

  // Feed.
  const feed = h('ol', { class: 'wf-micros' });
  const more = h('button', { type: 'button', class: 'wf-more', hidden: true }, 'Load more');
  more.addEventListener('click', () => {
    page += 1;
    loadFeed({ append: true });
  });

  function likeControl(m) {
    const count = h('span', { class: 'wf-like-count' }, String(m.like_count));
    const button = h(
      'button',
      {
        type: 'button',
        class: 'wf-like wf-micro-like',
        'aria-pressed': String(Boolean(liked.get(m.id))),
        title: state.user ? 'Like' : 'Log in to like',
      },
      h('span', { class: 'wf-heart', 'aria-hidden': 'true' }, '♥'),
      count,
    );
    button.addEventListener('click', () =>
      busy(button, status, async () => {
        const res = await state.client.toggleMicroLike(m.id);
        liked.set(m.id, Boolean(res.liked));
        button.setAttribute('aria-pressed', String(Boolean(res.liked)));
        try {
          count.textContent = String((await state.client.micro(m.id)).like_count);
        } catch {
          count.textContent = String(Math.max(0, Number(count.textContent) + (res.liked ? 1 : -1)));
        }
      }),
    );
    return button;
  }

  function microItem(m) {
    const actions = h('div', { class: 'wf-actions' }, likeControl(m));
    if (state.user && (state.user.id === m.user_id || state.user.role === 'admin')) {
      let armed = false;
      const del = h('button', { type: 'button', class: 'wf-link wf-delete' }, 'Delete');
      del.addEventListener('click', () => {
        if (!armed) {
          armed = true;
          del.textContent = 'Really delete?';
          return;
        }
        busy(del, status, async () => {
          await state.client.deleteMicro(m.id);
          page = 1;
          await Promise.all([loadFeed(), loadHeatmap()]);
        });
      });
      actions.append(del);
    }
    const imgs = parseList(m.images).filter(isWebLink);
    const tags = parseList(m.tags);
    return h(
      'li',
      { class: 'wf-micro', dataset: { id: String(m.id) } },
      h(
        'div',
        { class: 'wf-meta' },
        h('span', { class: 'wf-author' }, displayName(m.user)),
        h('time', { dateTime: m.created_at }, formatTime(m.created_at)),
      ),
      h('p', { class: 'wf-content' }, m.content),
      imgs.length
        ? h('div', { class: 'wf-images' }, imgs.map((src) => h('img', { src, alt: '', loading: 'lazy', referrerPolicy: 'no-referrer' })))
        : null,
      tags.length ? h('ul', { class: 'wf-tags' }, tags.map((t) => h('li', null, '#' + t))) : null,
      actions,
    );
  }

  async function loadFeed({ append = false } = {}) {
    await busy(null, status, async () => {
      const res = await state.client.micros(page, PAGE_SIZE);
      const items = (res.data || []).map(microItem);
      if (append) feed.append(...items);
      else feed.replaceChildren(...items);
      if (!feed.children.length) feed.append(h('li', { class: 'wf-empty' }, 'No micro-posts yet.'));
      more.hidden = res.pagination.page >= res.pagination.total_page;
    });
  }

  const root = h(
    'section',
    { class: 'wf-micro-panel', 'aria-label': 'Micro-posts' },
    h('h3', null, 'Micro-posts'),
    heat,
    formSlot,
    status.el,
    feed,
    more,
  );

  state.onChange(() => {
    liked.clear();
    renderForm();
    page = 1;
    loadFeed();
  });
  renderForm();

  return {
    el: root,
    load: () => Promise.all([loadHeatmap(), loadFeed()]),
  };
}
