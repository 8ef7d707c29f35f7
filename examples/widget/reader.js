// The comment section's reader features, each shown only when the page turns it on (as the
// server does): Markdown with a toolbar and a preview (data-format="markdown"), votes and the
// "best" order (data-votes="on" or "up"), pinned comments (data-pins="on").

import { h, busy } from './dom.js';

const WORDS = {
  en: {
    bold: 'Bold', italic: 'Italic', code: 'Code', link: 'Link', quote: 'Quote', list: 'List',
    preview: 'Preview', formatting: 'Formatting', nothing: 'Nothing to preview.',
    votes: 'Votes', up: 'Vote up', down: 'Vote down', score: (n) => `Score ${n}`,
    sort: 'Sort', newest: 'Newest', oldest: 'Oldest', best: 'Best',
    pinned: 'Pinned', pin: 'Pin', unpin: 'Unpin',
  },
  zh: {
    bold: '粗体', italic: '斜体', code: '代码', link: '链接', quote: '引用', list: '列表',
    preview: '预览', formatting: '格式', nothing: '没有可预览的内容。',
    votes: '投票', up: '赞同', down: '反对', score: (n) => `得分 ${n}`,
    sort: '排序', newest: '最新', oldest: '最早', best: '最佳',
    pinned: '已置顶', pin: '置顶', unpin: '取消置顶',
  },
};

function word(state, key, ...args) {
  const v = (WORDS[state.lang] || WORDS.en)[key] ?? WORDS.en[key];
  return typeof v === 'function' ? v(...args) : v;
}

// ------------------------------------------------------------------ Markdown

// The server's rendering, which keeps no markup of the writer's own (raw HTML is text, links
// only http(s) and mailto): safe to insert as it is.
export function richContent(html, cls = 'wf-content') {
  if (typeof html !== 'string') return null;
  const el = h('div', { class: `${cls} wf-rich` });
  el.innerHTML = html;
  return el;
}

const esc = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// A preview of the common markup only; what is stored is rendered by the server.
function inline(s) {
  return esc(s)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>')
    .replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+|mailto:[^\s)]+)\)/g, '<a href="$2" rel="nofollow ugc noopener">$1</a>');
}

export function previewHTML(source) {
  const out = [];
  const blocks = String(source).replace(/\r/g, '').split(/\n{2,}/);
  for (const block of blocks) {
    const lines = block.split('\n').filter((l) => l.trim());
    if (!lines.length) continue;
    if (/^```/.test(lines[0])) {
      out.push(`<pre><code>${esc(lines.slice(1).filter((l) => !/^```/.test(l)).join('\n'))}</code></pre>`);
    } else if (lines.every((l) => /^>\s?/.test(l))) {
      out.push(`<blockquote><p>${lines.map((l) => inline(l.replace(/^>\s?/, ''))).join('<br>')}</p></blockquote>`);
    } else if (lines.every((l) => /^[-*]\s/.test(l))) {
      out.push(`<ul>${lines.map((l) => `<li>${inline(l.slice(2))}</li>`).join('')}</ul>`);
    } else if (lines.every((l) => /^\d+\.\s/.test(l))) {
      out.push(`<ol>${lines.map((l) => `<li>${inline(l.replace(/^\d+\.\s/, ''))}</li>`).join('')}</ol>`);
    } else {
      out.push(`<p>${lines.map(inline).join('<br>')}</p>`);
    }
  }
  return out.join('');
}

// Wraps the selection in `before`/`after`, or puts `prefix` in front of each selected line.
function apply(text, { before = '', after = '', prefix = '' }) {
  const { selectionStart: a, selectionEnd: b, value } = text;
  let picked = value.slice(a, b);
  picked = prefix ? picked.split('\n').map((l) => prefix + l).join('\n') : before + picked + after;
  text.setRangeText(picked, a, b, 'end');
  text.dispatchEvent(new Event('input'));
  text.focus();
}

const TOOLS = [
  ['bold', 'B', { before: '**', after: '**' }],
  ['italic', 'I', { before: '*', after: '*' }],
  ['code', '</>', { before: '`', after: '`' }],
  ['link', '↗', { before: '[', after: '](https://)' }],
  ['quote', '❝', { prefix: '> ' }],
  ['list', '•', { prefix: '- ' }],
];

// The toolbar and the preview of a comment form; null without data-format="markdown".
export function markdownTools(state, text) {
  if (state.format !== 'markdown') return null;
  const preview = h('div', { class: 'wf-preview wf-rich', hidden: true, 'aria-live': 'polite' });
  const show = () => {
    preview.innerHTML = previewHTML(text.value) || `<p>${esc(word(state, 'nothing'))}</p>`;
  };
  const toggle = h('button', { type: 'button', class: 'wf-tool wf-preview-toggle', 'aria-pressed': 'false' }, word(state, 'preview'));
  toggle.addEventListener('click', () => {
    const on = preview.hidden;
    preview.hidden = !on;
    toggle.setAttribute('aria-pressed', String(on));
    if (on) show();
  });
  text.addEventListener('input', () => {
    if (!preview.hidden) show();
  });
  const buttons = TOOLS.map(([key, glyph, edit]) =>
    h('button', { type: 'button', class: 'wf-tool', dataset: { tool: key }, 'aria-label': word(state, key), title: word(state, key), onclick: () => apply(text, edit) }, glyph),
  );
  const bar = h('div', { class: 'wf-toolbar', role: 'toolbar', 'aria-label': word(state, 'formatting') }, buttons, toggle);
  return { bar, preview };
}

// ------------------------------------------------------------------ votes

function guestKey() {
  try {
    return JSON.parse(localStorage.getItem('wrenfold.guest'))?.key || '';
  } catch {
    return '';
  }
}

// What the comment list sends with votes on: the order, and who reads (for "my_vote").
export function listOptions(state) {
  if (!state.votes) return {};
  return { sort: state.sort || '', voter: true, guestKey: state.user ? '' : guestKey() };
}

// Up (and down) buttons around the score; a second press on the same one takes the vote back.
export function voteControls(state, c, local) {
  if (!state.votes || typeof c.score !== 'number' || c.status === 'pending') return null;
  let mine = c.my_vote || 0;
  const score = h('span', { class: 'wf-score', 'aria-label': word(state, 'score', c.score) }, String(c.score));
  const button = (value, glyph, key) => {
    const b = h('button', { type: 'button', class: `wf-vote wf-vote-${key}`, 'aria-label': word(state, key), title: word(state, key), 'aria-pressed': String(mine === value) }, glyph);
    b.addEventListener('click', () =>
      busy(b, local, async () => {
        const res = await state.client.voteComment(c.id, mine === value ? 0 : value, state.user ? '' : guestKey());
        mine = res.my_vote;
        score.textContent = String(res.score);
        score.setAttribute('aria-label', word(state, 'score', res.score));
        for (const [v, el] of buttons) el.setAttribute('aria-pressed', String(mine === v));
      }),
    );
    return [value, b];
  };
  const buttons = [button(1, '▲', 'up')];
  if (state.votes !== 'up') buttons.push(button(-1, '▼', 'down'));
  return h('span', { class: 'wf-votes', role: 'group', 'aria-label': word(state, 'votes') }, buttons[0][1], score, buttons[1] ? buttons[1][1] : null);
}

// The order of the list; null without votes.
export function sortControl(state, onChange) {
  if (!state.votes) return null;
  const select = h(
    'select',
    { class: 'wf-sort', 'aria-label': word(state, 'sort') },
    ['newest', 'oldest', 'best'].map((v) => h('option', { value: v, selected: (state.sort || 'newest') === v }, word(state, v))),
  );
  select.addEventListener('change', () => {
    state.sort = select.value;
    onChange();
  });
  return h('div', { class: 'wf-sort-row' }, select);
}

// ------------------------------------------------------------------ pins

export function pinnedMark(state, c) {
  return state.pins && c.pinned ? h('span', { class: 'wf-pinned' }, word(state, 'pinned')) : null;
}

// The administrator's pin or unpin of a top-level comment.
export function pinButton(state, c, local, reload) {
  if (!state.pins || state.user?.role !== 'admin' || c.parent_id || c.status === 'pending') return null;
  const b = h('button', { type: 'button', class: 'wf-link wf-pin' }, word(state, c.pinned ? 'unpin' : 'pin'));
  b.addEventListener('click', () =>
    busy(b, local, async () => {
      await state.client.pinComment(c.id, !c.pinned);
      await reload();
    }),
  );
  return b;
}
