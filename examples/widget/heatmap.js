// A year of micro-posts as an SVG calendar: a square per UTC day (as the server counts),
// weeks as columns, Monday on top, shaded by the day's posts.

import { svg } from './dom.js';

const CELL = 11;
const GAP = 2;
const STEP = CELL + GAP;
const LEFT = 28; // room for weekday labels
const TOP = 16; // room for month labels
const DAY_MS = 86400000;

const isoDay = (d) => d.toISOString().slice(0, 10);

// 0 for no posts, else 1 to 4 relative to the busiest day.
export function level(count, max) {
  if (!count || count <= 0 || !max) return 0;
  return Math.min(4, Math.max(1, Math.ceil((count / max) * 4)));
}

// entries: the server's [{date, count}] or null.
export function heatmapSvg(year, entries, t) {
  const counts = new Map();
  for (const e of entries || []) {
    if (e && typeof e.date === 'string') counts.set(e.date, (counts.get(e.date) || 0) + Number(e.count || 0));
  }
  const start = Date.UTC(year, 0, 1);
  const days = Math.round((Date.UTC(year + 1, 0, 1) - start) / DAY_MS);
  const offset = (new Date(start).getUTCDay() + 6) % 7; // Monday = 0
  const weeks = Math.ceil((days + offset) / 7);
  let max = 0;
  for (let i = 0; i < days; i++) max = Math.max(max, counts.get(isoDay(new Date(start + i * DAY_MS))) || 0);

  let total = 0;
  const cells = [];
  const monthLabels = [];
  for (let i = 0; i < days; i++) {
    const d = new Date(start + i * DAY_MS);
    const date = isoDay(d);
    const count = counts.get(date) || 0;
    total += count;
    const col = Math.floor((i + offset) / 7);
    const row = (i + offset) % 7;
    if (d.getUTCDate() === 1) {
      monthLabels.push(
        svg('text', { x: LEFT + col * STEP, y: TOP - 5, class: 'wf-hm-label' }, t('months')[d.getUTCMonth()]),
      );
    }
    cells.push(
      svg(
        'rect',
        {
          x: LEFT + col * STEP,
          y: TOP + row * STEP,
          width: CELL,
          height: CELL,
          rx: 2,
          class: `wf-hm-day wf-hm-l${level(count, max)}`,
          'data-date': date,
          'data-count': String(count),
        },
        svg('title', null, t('dayCount', date, count)),
      ),
    );
  }
  const weekdayLabels = [
    [0, t('weekdays')[0]],
    [2, t('weekdays')[1]],
    [4, t('weekdays')[2]],
  ].map(([row, name]) =>
    svg('text', { x: 0, y: TOP + row * STEP + CELL - 2, class: 'wf-hm-label' }, name),
  );

  const width = LEFT + weeks * STEP;
  const height = TOP + 7 * STEP;
  const el = svg(
    'svg',
    {
      class: 'wf-heatmap',
      viewBox: `0 0 ${width} ${height}`,
      width,
      height,
      role: 'img',
      'aria-label': t('postsIn', total, year),
      'data-year': String(year),
    },
    monthLabels,
    weekdayLabels,
    cells,
  );
  return { el, total };
}
