// Identicons: a picture drawn from a user id for accounts without an avatar link, so that
// readers tell authors apart without any e-mail address or hash of one leaving the server.

import { svg } from './dom.js';

// FNV-1a over the text's UTF-16 units: the same id always gives the same 32 bits.
function hash32(text) {
  let x = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    x ^= text.charCodeAt(i);
    x = Math.imul(x, 0x01000193) >>> 0;
  }
  // A final mix so that neighbouring ids differ in every part of the picture.
  x ^= x >>> 16;
  x = Math.imul(x, 0x85ebca6b) >>> 0;
  x ^= x >>> 13;
  return x >>> 0;
}

// A 5×5 mirrored pattern in one hue from the user id, as an SVG with an accessible name.
// The colours keep 4.5:1 and more against the light and the dark background alike.
export function identicon(id, label) {
  const bits = hash32(`wrenfold:${id}`);
  const hue = bits % 360;
  const cells = [];
  for (let row = 0; row < 5; row++) {
    for (let col = 0; col < 3; col++) {
      if ((bits >>> (8 + row * 3 + col)) & 1) {
        for (const x of new Set([col, 4 - col])) {
          cells.push(svg('rect', { x: 1 + x * 2, y: 1 + row * 2, width: 2, height: 2 }));
        }
      }
    }
  }
  if (!cells.length) cells.push(svg('rect', { x: 5, y: 5, width: 2, height: 2 }));
  return svg(
    'svg',
    {
      class: 'wf-avatar wf-identicon',
      // A margin of 2 keeps the pattern's corners inside the round crop.
      viewBox: '-2 -2 16 16',
      role: 'img',
      'aria-label': label,
      dataset: { seed: String(id) },
    },
    svg('title', {}, label),
    svg('rect', { x: -2, y: -2, width: 16, height: 16, fill: `hsl(${hue} 45% 90%)` }),
    svg('g', { fill: `hsl(${hue} 70% 28%)` }, cells),
  );
}


// The identicon's accessible name in the widget's language.
export function avatarLabel(name, lang) {
  return lang === 'zh' ? `${name} 的头像` : `Avatar of ${name}`;
}
