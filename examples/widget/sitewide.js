// Parts of the widget for pages other than one article: the comment and like counts of an
// index page ([data-wrenfold-count], one request for up to 100 articles), a sidebar of the
// site's newest comments ([data-wrenfold-recent]), and identicons, the pictures drawn from a
// user id for accounts without an avatar link (no e-mail address or hash is ever used).
// Needs POST_SUMMARY=on and RECENT_COMMENTS=on on the server respectively.

import { h, avatar, displayName, formatTime } from './dom.js';
import { pickLang } from './i18n.js';
import { identicon } from './identicon.js';

const WORDS = {
  en: {
    counts: (c, l) => `${c} ${c === 1 ? 'comment' : 'comments'} · ${l} ${l === 1 ? 'like' : 'likes'}`,
    recent: 'Recent comments',
    noRecent: 'No comments yet.',
    on: 'on',
    unavailable: 'Comments are unavailable right now.',
    avatarOf: (name) => `Avatar of ${name}`,
    deletedUser: 'deleted user',
  },
  zh: {
    counts: (c, l) => `${c} 条评论 · ${l} 个赞`,
    recent: '最新评论',
    noRecent: '还没有评论。',
    on: '于',
    unavailable: '暂时无法加载评论。',
    avatarOf: (name) => `${name} 的头像`,
    deletedUser: '已删除的用户',
  },
};

function wordsFor(lang) {
  const table = WORDS[pickLang(lang)];
  return (key, ...args) => {
    const v = table[key];
    return typeof v === 'function' ? v(...args) : v;
  };
}

function base(api) {
  return String(api || '').replace(/\/+$/, '');
}

async function getJSON(url) {
  const res = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!res.ok) throw new Error(`status ${res.status}`);
  return res.json();
}

// The post id an element counts: its data-wrenfold-count, or data-post-id when that is empty.
function countedPost(el) {
  return el.dataset.wrenfoldCount || el.dataset.postId || '';
}

// Fills every [data-wrenfold-count] inside `root` whose API is `api` (its own data-api, or the
// nearest ancestor's): one request per 100 distinct post ids. Each element gets the text
// "N comments · M likes" and data-comments / data-likes with the numbers; on a failure its
// text stays as the page wrote it.
export async function fillCounts(root = document, { api, lang } = {}) {
  const groups = new Map();
  for (const el of root.querySelectorAll('[data-wrenfold-count]')) {
    const where = base(el.closest('[data-api]')?.dataset.api || api);
    const post = countedPost(el);
    if (!where || !post) continue;
    if (!groups.has(where)) groups.set(where, new Map());
    const posts = groups.get(where);
    if (!posts.has(post)) posts.set(post, []);
    posts.get(post).push(el);
  }
  const jobs = [];
  for (const [where, posts] of groups) {
    const ids = [...posts.keys()];
    for (let i = 0; i < ids.length; i += 100) {
      const query = ids.slice(i, i + 100).map((id) => `post_id=${encodeURIComponent(id)}`).join('&');
      jobs.push(
        getJSON(`${where}/api/posts/summary?${query}`).then((answer) => {
          for (const s of answer.data || []) {
            for (const el of posts.get(s.post_id) || []) {
              const t = wordsFor(el.closest('[lang]')?.lang || lang);
              el.textContent = t('counts', s.comment_count, s.like_count);
              el.dataset.comments = String(s.comment_count);
              el.dataset.likes = String(s.like_count);
            }
          }
        }),
      );
    }
  }
  const results = await Promise.allSettled(jobs);
  return results.every((r) => r.status === 'fulfilled');
}

// The page link of an article: the answer's page_url when the server sends one, else the
// element's data-page-url template with {post_id} replaced, else none. Post ids are any text a
// commenter sent, so only an http(s) address is ever a link.
function pageLink(comment, template) {
  const web = (link) => (/^https?:\/\/[^/]/i.test(link) ? link : '');
  if (typeof comment.page_url === 'string') return web(comment.page_url);
  if (!template) return '';
  return web(template.replace('{post_id}', () => encodeURI(comment.post_id)));
}

const SNIPPET = 140;

function snippet(text) {
  const chars = Array.from(String(text || '').replace(/\s+/g, ' ').trim());
  return chars.length > SNIPPET ? chars.slice(0, SNIPPET - 1).join('') + '…' : chars.join('');
}

// A sidebar block of the site's newest comments inside `target`, replacing its content.
export async function mountRecent(target, { api, limit = 5, lang, theme, pageUrl = '', imageHosts } = {}) {
  if (!api) throw new Error('wrenfold: the API address is missing (data-api)');
  const language = pickLang(lang);
  const t = wordsFor(language);
  const hosts = String(imageHosts || '').toLowerCase().split(/[\s,]+/).filter(Boolean);
  const n = Math.min(50, Math.max(1, Number(limit) || 5));
  const list = h('ol', { class: 'wf-recent-list' });
  const heading = h('h3', {}, t('recent'));
  const root = h(
    'section',
    {
      class: 'wf-root wf-recent',
      lang: language === 'zh' ? 'zh-CN' : 'en',
      'aria-label': t('recent'),
      dataset: theme === 'light' || theme === 'dark' ? { theme } : {},
    },
    heading,
    list,
  );
  target.replaceChildren(root);
  try {
    const answer = await getJSON(`${base(api)}/api/comments/recent?limit=${n}`);
    const items = (answer.data || []).map((c) => {
      const name = c.user && c.user.id ? displayName(c.user) : t('deletedUser');
      const link = pageLink(c, pageUrl);
      const where = link ? h('a', { href: link }, c.post_id) : h('span', {}, c.post_id);
      return h(
        'li',
        { class: 'wf-recent-item', dataset: { id: String(c.id) } },
        avatar(c.user, name, hosts, (u) => identicon((u && u.id) || 0, t('avatarOf', name))),
        h(
          'div',
          { class: 'wf-body' },
          h('div', { class: 'wf-meta' }, h('span', { class: 'wf-author' }, name), ` ${t('on')} `, where),
          h('p', { class: 'wf-recent-text' }, snippet(c.content)),
          h('time', { dateTime: c.created_at }, formatTime(c.created_at, language)),
        ),
      );
    });
    list.replaceChildren(...(items.length ? items : [h('li', { class: 'wf-empty' }, t('noRecent'))]));
  } catch {
    list.replaceChildren(h('li', { class: 'wf-error' }, t('unavailable')));
  }
  root.dataset.ready = 'true';
  return root;
}

function autoMount() {
  if (document.querySelector('[data-wrenfold-count]')) {
    fillCounts(document).then((ok) => {
      document.documentElement.dataset.wrenfoldCounts = ok ? 'ready' : 'failed';
    });
  }
  for (const el of document.querySelectorAll('[data-wrenfold-recent]')) {
    mountRecent(el, {
      api: el.dataset.api,
      limit: el.dataset.wrenfoldRecent,
      lang: el.dataset.lang,
      theme: el.dataset.theme,
      pageUrl: el.dataset.pageUrl,
      imageHosts: el.dataset.imageHosts,
    }).catch((err) => {
      el.textContent = err.message;
    });
  }
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', autoMount);
  else autoMount();
}
