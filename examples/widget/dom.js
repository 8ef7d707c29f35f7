// Small DOM helpers. Text from the server is only ever set as text, never parsed as HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

function apply(el, attrs) {
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (key === 'class') {
      el.setAttribute('class', value);
    } else if (key in el && !(el instanceof SVGElement)) {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  apply(el, attrs);
  append(el, children);
  return el;
}

export function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  apply(el, attrs);
  append(el, children);
  return el;
}

// A failure in the reader's words.
export function errorText(t, err) {
  if (!err) return '';
  if (err.status === 0) return t('unreachableShort');
  if (err.serverMessage) return t.server(err.serverMessage);
  if (err.status) return t('status', err.status);
  return err.message || String(err);
}

// An action's error line, next to its control; empty hides it.
export function statusLine(t) {
  const el = h('p', { class: 'wf-error', role: 'alert', hidden: true });
  return {
    el,
    show(message) {
      el.textContent = message;
      el.hidden = !message;
    },
    fail(err) {
      this.show(errorText(t, err));
    },
    clear() {
      el.textContent = '';
      el.hidden = true;
    },
  };
}

// Newer / page p of n / older, when there is more than one page.
export function pagerButtons(t, nav, p, go) {
  const to = (n) => () => go(n);
  nav.replaceChildren(
    ...(p.total_page > 1
      ? [
          h('button', { type: 'button', disabled: p.page <= 1, onclick: to(p.page - 1) }, t('newer')),
          h('span', null, t('pageOf', p.page, p.total_page)),
          h('button', { type: 'button', disabled: p.page >= p.total_page, onclick: to(p.page + 1) }, t('older')),
        ]
      : []),
  );
}

// Grey placeholder lines while a section loads.
export function skeleton(rows, className = '') {
  return h(
    'div',
    { class: `wf-skel ${className}`.trim(), 'aria-hidden': 'true' },
    Array.from({ length: rows }, (_, i) =>
      h('div', { class: 'wf-skel-row' }, h('i', { class: 'wf-skel-dot' }), h('i', { class: 'wf-skel-bar', style: `width:${85 - ((i * 23) % 40)}%` })),
    ),
  );
}

// A section's banner when it could not load, with a retry button.
export function banner(t, onRetry) {
  const text = h('span', null, '');
  const retry = h('button', { type: 'button', class: 'wf-retry', onclick: () => onRetry() }, t('retry'));
  const el = h('div', { class: 'wf-banner', role: 'alert', hidden: true }, text, retry);
  return {
    el,
    show(err) {
      text.textContent = err.status === 0 ? t('unreachable') : errorText(t, err);
      el.hidden = false;
    },
    clear() {
      el.hidden = true;
    },
  };
}

// A section's state (loading, ready, failed) for styles, screen readers and tests.
export function setState(section, value) {
  section.dataset.state = value;
  if (value === 'loading') section.setAttribute('aria-busy', 'true');
  else section.removeAttribute('aria-busy');
}

const isWebLink = (link) => {
  try {
    const u = new URL(link);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
};
export { isWebLink };

// http(s) addresses, up to a blank, quote, angle bracket or CJK punctuation; trailing
// punctuation and unmatched closing brackets stay out.
const LINK_RE = /\bhttps?:\/\/[^\s<>"'`\u3000-\u303f\uff01-\uff0f\uff1a-\uff20]+/gi;
const CLOSERS = { ')': '(', ']': '[', '}': '{' };

// Linear: counts once, then trims from the end.
function trimLink(s) {
  const n = {};
  for (const c of s) n[c] = (n[c] || 0) + 1;
  let e = s.length;
  for (let c; (c = s[e - 1]) && ('.,;:!?*~'.includes(c) || (CLOSERS[c] && n[c] > (n[CLOSERS[c]] || 0))); e--) n[c]--;
  return s.slice(0, e);
}

// `text` as nodes: http(s) addresses become links (new tab); all else stays text.
export function linkify(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(LINK_RE)) {
    const shown = trimLink(m[0]);
    let href = '';
    try {
      const u = new URL(shown);
      if ((u.protocol === 'http:' || u.protocol === 'https:') && u.hostname) href = u.href;
    } catch {
      // not an address after all: stays text
    }
    if (!href) continue;
    if (m.index > last) out.push(s.slice(last, m.index));
    out.push(h('a', { href, rel: 'nofollow ugc noopener', target: '_blank' }, shown));
    last = m.index + shown.length;
  }
  if (last < s.length) out.push(s.slice(last));
  return out;
}

export function initials(name) {
  const words = String(name || '?').trim().split(/[\s_.-]+/).filter(Boolean);
  const chars = (w) => Array.from(w);
  if (!words.length) return '?';
  if (words.length === 1) return chars(words[0]).slice(0, /^[\x00-\x7f]/.test(words[0]) ? 2 : 1).join('').toUpperCase();
  return (chars(words[0])[0] + chars(words[1])[0]).toUpperCase();
}

// An http(s) picture on one of `hosts`, or anywhere without them.
export function loadable(link, hosts) {
  return isWebLink(link) && (!hosts?.length || hosts.includes(new URL(link).hostname));
}

// The user's picture, or initials (no picture, a failed load, a host not allowed); `draw`,
// when given, makes the stand-in instead of the initials (the identicons of data-avatars).
export function avatar(user, name, hosts, draw) {
  const letters = draw ? draw(user, name) : h('span', { class: 'wf-avatar wf-initials', 'aria-hidden': 'true' }, initials(name));
  const link = user && user.avatar;
  if (!loadable(link, hosts)) return letters;
  const img = h('img', { class: 'wf-avatar', src: link, alt: '', loading: 'lazy', referrerPolicy: 'no-referrer' });
  img.addEventListener('error', () => img.replaceWith(letters), { once: true });
  return img;
}

export function formatTime(text, lang) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(lang === 'zh' ? 'zh-CN' : undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function displayName(user, t) {
  if (!user || !user.id) return t ? t('deletedUser') : 'deleted user';
  return user.nickname || user.username;
}

// Runs an action with its button disabled; its error line shows the failure.
export async function busy(button, status, action) {
  if (button) button.disabled = true;
  status.clear();
  try {
    return await action();
  } catch (err) {
    status.fail(err);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}
