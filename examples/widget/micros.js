// The micro-post panel: year heatmap, publishing form and public feed with likes.

import { h, statusLine, busy, formatTime, displayName, avatar, skeleton, banner, setState, isWebLink, loadable, linkify } from './dom.js';
import { richContent } from './reader.js';
import { heatmapSvg } from './heatmap.js';
import { findBar, microThread, snippetNodes } from './microfind.js';

const PAGE_SIZE = 10;
// A picked day's posts are looked for among the latest 10 × 50 (no date filter).
const DAY_PAGES = 10;
const DAY_PAGE_SIZE = 50;
const utcDay = (text) => {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10);
};

// "images" and "tags": JSON text of an array of strings.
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

// Who gets the publishing form: "admin", "all" signed-in users, or "off".
export function mayCompose(mode, user) {
  if (!user || mode === 'off') return false;
  return mode === 'all' || user.role === 'admin';
}

export function microPanel(state) {
  const { t } = state;
  const trouble = banner(t, () => load());
  const thisYear = new Date().getUTCFullYear();
  let year = thisYear;
  let page = 1;
  // The feed never tells the caller's likes; keep what this page learnt.
  const liked = new Map();
  // data-micro-find="on": search and tags pick what the feed shows.
  const find = state.microFind
    ? findBar(state, () => {
        page = 1;
        reload(loadFeed)();
      })
    : null;

  // Heatmap with its year switch.
  const yearLabel = h('span', { class: 'wf-year' }, String(year));
  const prev = h('button', { type: 'button', class: 'wf-year-prev', 'aria-label': t('prevYear') }, '‹');
  const next = h('button', { type: 'button', class: 'wf-year-next', 'aria-label': t('nextYear') }, '›');
  const caption = h('span', { class: 'wf-hm-caption' }, '');
  const chart = h('div', { class: 'wf-hm-chart', tabIndex: 0, role: 'group', 'aria-label': t('hmKeys') }, skeleton(1, 'wf-hm-skel'));
  const tip = h('output', { class: 'wf-hm-tip', 'aria-live': 'polite' }, t('tapDay'));
  const legend = h(
    'div',
    { class: 'wf-hm-legend', hidden: true },
    tip,
    h('span', { class: 'wf-hm-scale', 'aria-hidden': 'true' }, t('less'), [0, 1, 2, 3, 4].map((l) => h('i', { class: `wf-hm-swatch wf-hm-l${l}` })), t('more')),
  );
  const heat = h(
    'div',
    { class: 'wf-hm' },
    h('div', { class: 'wf-hm-head' }, h('div', { class: 'wf-year-switch' }, prev, yearLabel, next), caption),
    chart,
    legend,
  );
  // A picked day (tap, click, Enter, Space) tells its count and shows its posts, or all
  // posts for an empty day. Touch screens have no hover titles.
  let cursor = ''; // the keyboard's day
  let picked = '';
  const rect = (date) => chart.querySelector(`rect[data-date="${date}"]`);
  const mark = (cls, date) => {
    for (const el of chart.querySelectorAll('.' + cls)) el.classList.remove(cls);
    if (date && rect(date)) rect(date).classList.add(cls);
  };
  function pick(day) {
    picked = day.dataset.date;
    mark('wf-hm-picked', picked);
    tip.textContent = t('dayCount', picked, Number(day.dataset.count));
    const want = Number(day.dataset.count) > 0 ? picked : '';
    if (want === shownDay) return;
    shownDay = want;
    page = 1;
    reload(loadFeed)();
  }
  chart.addEventListener('click', (ev) => {
    const day = ev.target.closest && ev.target.closest('rect[data-date]');
    if (day) pick(day);
  });
  // Weeks are columns: left and right move a week, up and down a day.
  const STEPS = { ArrowLeft: -7, ArrowRight: 7, ArrowUp: -1, ArrowDown: 1 };
  chart.addEventListener('keydown', (ev) => {
    const days = [...chart.querySelectorAll('rect[data-date]')];
    if (!days.length || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    let at = days.findIndex((d) => d.dataset.date === cursor);
    if (at < 0) at = Math.max(0, days.findIndex((d) => d.dataset.date === (picked || new Date().toISOString().slice(0, 10))));
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      cursor = days[at].dataset.date;
      mark('wf-hm-cursor', cursor);
      pick(days[at]);
      return;
    }
    if (ev.key in STEPS) at = Math.min(days.length - 1, Math.max(0, at + STEPS[ev.key]));
    else if (ev.key === 'Home') at = 0;
    else if (ev.key === 'End') at = days.length - 1;
    else return;
    ev.preventDefault();
    const day = days[at];
    cursor = day.dataset.date;
    mark('wf-hm-cursor', cursor);
    tip.textContent = t('dayCount', cursor, Number(day.dataset.count));
    const x = Number(day.getAttribute('x'));
    const scale = chart.scrollWidth / Number(chart.querySelector('svg').getAttribute('width'));
    if (x * scale < chart.scrollLeft || (x + 20) * scale > chart.scrollLeft + chart.clientWidth) {
      chart.scrollLeft = x * scale - chart.clientWidth / 2;
    }
  });
  prev.addEventListener('click', () => {
    year -= 1;
    reload(loadHeatmap)();
  });
  next.addEventListener('click', () => {
    year += 1;
    reload(loadHeatmap)();
  });

  async function loadHeatmap() {
    yearLabel.textContent = String(year);
    next.disabled = year >= thisYear;
    const entries = await state.client.heatmap(year);
    const { el, total } = heatmapSvg(year, entries, t);
    chart.replaceChildren(el);
    mark('wf-hm-picked', picked);
    mark('wf-hm-cursor', cursor);
    caption.textContent = t('postsIn', total, year);
    tip.textContent = t('tapDay');
    legend.hidden = false;
    showLatest();
  }

  // A narrow chart scrolls: keep today (or the year's end) in view.
  function showLatest() {
    const svgEl = chart.querySelector('svg');
    if (!svgEl || !chart.clientWidth) return;
    const today = svgEl.querySelector(`rect[data-date="${new Date().toISOString().slice(0, 10)}"]`);
    const scale = svgEl.getBoundingClientRect().width / Number(svgEl.getAttribute('width'));
    const x = today ? Number(today.getAttribute('x')) + 40 : Number(svgEl.getAttribute('width'));
    chart.scrollLeft = Math.max(0, x * scale - chart.clientWidth);
  }
  if (typeof ResizeObserver === 'function') new ResizeObserver(showLatest).observe(chart);

  // Publishing.
  const formSlot = h('div', { class: 'wf-micro-form-slot' });
  function publishForm() {
    const content = h('textarea', {
      name: 'content',
      rows: 3,
      maxLength: 2000,
      required: true,
      placeholder: t('newMicro'),
      'aria-label': t('newMicro'),
    });
    const tags = h('input', { name: 'tags', type: 'text', placeholder: t('tags'), 'aria-label': t('tags') });
    const images = h('input', { name: 'images', type: 'text', placeholder: t('images'), 'aria-label': t('images') });
    const isPublic = h('input', { name: 'is_public', type: 'checkbox', checked: true });
    const submit = h('button', { type: 'submit' }, t('publish'));
    const local = statusLine(t);
    const form = h(
      'form',
      { class: 'wf-form wf-composer', dataset: { form: 'micro' } },
      content,
      h('div', { class: 'wf-row' }, tags, images),
      h(
        'div',
        { class: 'wf-actions' },
        h('label', { class: 'wf-check' }, isPublic, ' ', t('isPublic')),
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
    formSlot.replaceChildren(mayCompose(state.microCompose, state.user) ? publishForm() : '');
  }

  // Feed.
  const feed = h('ol', { class: 'wf-micros' });
  const feedLoading = skeleton(2);
  const moreStatus = statusLine(t);
  const more = h('button', { type: 'button', class: 'wf-more', hidden: true }, t('loadMore'));
  more.addEventListener('click', () =>
    busy(more, moreStatus, async () => {
      page += 1;
      try {
        await loadFeed({ append: true });
      } catch (err) {
        page -= 1;
        throw err;
      }
    }),
  );

  function likeControl(m, status) {
    const count = h('span', { class: 'wf-like-count' }, String(m.like_count));
    const button = h(
      'button',
      {
        type: 'button',
        class: 'wf-like wf-micro-like',
        'aria-pressed': String(Boolean(liked.get(m.id))),
      },
      h('span', { class: 'wf-heart', 'aria-hidden': 'true' }, '♥'),
      h('span', { class: 'wf-sr' }, t('likeMicro')),
      count,
    );
    button.addEventListener('click', () =>
      busy(button, status, async () => {
        const res = await state.client.toggleMicroLike(m.id);
        liked.set(m.id, Boolean(res.liked));
        let n;
        try {
          n = (await state.client.micro(m.id)).like_count;
        } catch {
          n = Math.max(0, Number(count.textContent) + (res.liked ? 1 : -1));
        }
        // The feed may have been drawn anew meanwhile: update what is shown.
        for (const b of [button, ...feed.querySelectorAll(`.wf-micro[data-id="${m.id}"] .wf-micro-like`)]) {
          b.setAttribute('aria-pressed', String(Boolean(res.liked)));
          b.querySelector('.wf-like-count').textContent = String(n);
        }
      }),
    );
    return button;
  }

  function microItem(m) {
    const status = statusLine(t);
    const actions = h('div', { class: 'wf-actions' }, likeControl(m, status));
    if (state.user && (state.user.id === m.user_id || state.user.role === 'admin')) {
      let armed = false;
      const del = h('button', { type: 'button', class: 'wf-link wf-delete' }, t('del'));
      del.addEventListener('click', () => {
        if (!armed) {
          armed = true;
          del.textContent = t('reallyDelete');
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
    // With search, a tag is a button that filters the feed by it.
    const tagItem = (tag) =>
      find ? h('li', null, h('button', { type: 'button', class: 'wf-link wf-tag-link', onclick: () => find.setTag(tag) }, '#' + tag)) : h('li', null, '#' + tag);
    return h(
      'li',
      { class: 'wf-micro', dataset: { id: String(m.id) } },
      avatar(m.user, displayName(m.user, t), state.imageHosts, state.drawAvatar),
      h(
        'div',
        { class: 'wf-body' },
        h(
          'div',
          { class: 'wf-meta' },
          h('span', { class: 'wf-author' }, displayName(m.user, t)),
          h('time', { dateTime: m.created_at }, formatTime(m.created_at, state.lang)),
          m.pinned ? h('span', { class: 'wf-pinned' }, t('pinned')) : null,
        ),
        typeof m.snippet === 'string'
          ? h('p', { class: 'wf-content wf-snippet' }, snippetNodes(m.snippet))
          : richContent(m.content_html) || h('p', { class: 'wf-content' }, linkify(m.content)),
        imgs.length
          ? h(
              'div',
              { class: 'wf-images' },
              // A picture on a host not allowed is a link, not loaded.
              imgs.map((src) =>
                loadable(src, state.imageHosts)
                  ? h('img', { src, alt: '', loading: 'lazy', referrerPolicy: 'no-referrer' })
                  : h('a', { href: src, rel: 'nofollow ugc noopener', target: '_blank' }, src),
              ),
            )
          : null,
        tags.length ? h('ul', { class: 'wf-tags' }, tags.map(tagItem)) : null,
        actions,
        status.el,
        state.microComments ? microThread(state, m) : null,
      ),
    );
  }

  // The day whose posts the feed shows, '' for all of them.
  let shownDay = '';
  const dayText = h('span', null, '');
  const showAll = h('button', { type: 'button', class: 'wf-link wf-show-all' }, t('showAll'));
  const dayBar = h('p', { class: 'wf-day-bar', hidden: true }, dayText, ' ', showAll);
  showAll.addEventListener('click', () => {
    shownDay = '';
    picked = '';
    mark('wf-hm-picked', '');
    page = 1;
    reload(loadFeed)();
  });

  async function loadDay(day) {
    const found = [];
    let looked = 0;
    let complete = false;
    for (let n = 1; n <= DAY_PAGES && !complete; n++) {
      const res = await state.client.micros(n, DAY_PAGE_SIZE);
      const items = res.data || [];
      looked += items.length;
      found.push(...items.filter((m) => utcDay(m.created_at) === day));
      // Newest first: a page ending before the day ends the search.
      const last = items.length ? utcDay(items[items.length - 1].created_at) : '';
      complete = n >= res.pagination.total_page || (last !== '' && last < day);
    }
    if (shownDay !== day) return;
    feed.replaceChildren(...found.map(microItem));
    if (!found.length) feed.append(h('li', { class: 'wf-empty' }, t(complete ? 'dayEmpty' : 'dayNotFound', day, looked)));
    dayText.textContent = t('dayShown', day, found.length);
    dayBar.hidden = false;
    more.hidden = true;
  }

  async function loadFeed({ append = false } = {}) {
    if (find && find.active()) return loadFound({ append });
    if (shownDay) return loadDay(shownDay);
    const res = await state.client.micros(page, PAGE_SIZE, state.microUser || undefined);
    if (shownDay) return undefined; // a day was picked meanwhile
    dayBar.hidden = true;
    const items = (res.data || []).map(microItem);
    if (append) feed.append(...items);
    else feed.replaceChildren(...items);
    if (!feed.children.length) feed.append(h('li', { class: 'wf-empty' }, t('noMicros')));
    more.hidden = res.pagination.page >= res.pagination.total_page;
  }

  // The feed's place shows what the search box and the tag cloud found.
  async function loadFound({ append = false } = {}) {
    const asked = JSON.stringify(find.query());
    const res = await state.client.searchMicros({ ...find.query(), page, pageSize: PAGE_SIZE });
    if (JSON.stringify(find.query()) !== asked) return; // typed on meanwhile
    dayBar.hidden = true;
    const items = (res.data || []).map(microItem);
    if (append) feed.append(...items);
    else feed.replaceChildren(...items);
    if (!feed.children.length) feed.append(h('li', { class: 'wf-empty' }, t('findNothing')));
    more.hidden = res.pagination.page >= res.pagination.total_page;
  }

  const titleId = `wf-${state.uid}-micros`;
  const root = h(
    'section',
    { class: 'wf-micro-panel', 'aria-labelledby': titleId },
    h('h3', { id: titleId }, t('micros')),
    trouble.el,
    heat,
    formSlot,
    find ? find.el : null,
    dayBar,
    feedLoading,
    feed,
    more,
    moreStatus.el,
  );

  // Heatmap and feed load together; one banner if either fails.
  async function load() {
    const first = root.dataset.state !== 'ready';
    setState(root, 'loading');
    trouble.clear();
    if (first) heat.hidden = false;
    feedLoading.hidden = !first;
    const results = await Promise.allSettled([loadHeatmap(), loadFeed(), ...(find ? [find.loadTags()] : [])]);
    feedLoading.hidden = true;
    const failed = results.find((r) => r.status === 'rejected');
    if (!failed) {
      setState(root, 'ready');
      return;
    }
    if (first) {
      heat.hidden = true;
      feed.replaceChildren();
      more.hidden = true;
    }
    trouble.show(failed.reason);
    setState(root, 'error');
  }

  // Reloads outside an action (year switch, sign-in) fail into the banner.
  const reload = (fn) => async () => {
    try {
      await fn();
    } catch (err) {
      trouble.show(err);
    }
  };

  state.onChange(() => {
    liked.clear();
    renderForm();
    page = 1;
    reload(loadFeed)();
  });
  renderForm();

  return { el: root, load };
}
