// Building elements: the DOM helpers, icons and flags, and the small behaviours shared by views.
// Every text from the catalog or the program is inserted as text, never as markup.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// An SVG from a list of [tag, attributes] shapes.
function svg(viewBox, shapes, props) {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', viewBox);
  s.setAttribute('aria-hidden', 'true');
  for (const [k, v] of Object.entries(props || {})) s.setAttribute(k, v);
  for (const [tag, attrs] of shapes) {
    const n = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
    s.append(n);
  }
  return s;
}

const checkIcon = () => svg('0 0 24 24', [['path', { d: 'M5 12.5l4.5 4.5L19 7.5' }]]);
const infoIcon = () => svg('0 0 24 24', [
  ['circle', { cx: 12, cy: 12, r: 9 }],
  ['path', { d: 'M12 11v6' }],
  ['circle', { cx: 12, cy: 7.6, r: 0.6, fill: 'currentColor' }],
]);

const band = (y, h, fill) => ['rect', { x: 0, y, width: 24, height: h, fill }];
const col = (x, w, fill) => ['rect', { x, y: 0, width: w, height: 24, fill }];
const FLAGS = {
  DE: [band(0, 8, '#111'), band(8, 8, '#d00'), band(16, 8, '#ffce00')],
  FR: [col(0, 8, '#0055a4'), col(8, 8, '#fff'), col(16, 8, '#ef4135')],
  AT: [band(0, 24, '#ed2939'), band(8, 8, '#fff')],
  LT: [band(0, 8, '#fdb913'), band(8, 8, '#006a44'), band(16, 8, '#c1272d')],
  LV: [band(0, 24, '#9e3039'), band(9.6, 4.8, '#fff')],
  CZ: [band(0, 12, '#fff'), band(12, 12, '#d7141a'), ['path', { d: 'M0 0L12 12L0 24Z', fill: '#11457e' }]],
  NL: [band(0, 8, '#ae1c28'), band(8, 8, '#fff'), band(16, 8, '#21468b')],
  ES: [band(0, 24, '#aa151b'), band(6, 12, '#f1bf00')],
  CY: [
    band(0, 24, '#fff'),
    ['path', { d: 'M4.6 11.2c1.4-.5 2.6-1.3 4.1-1.4 1.7-.2 3 .4 4.6.2 1.5-.2 2.7-1 4.1-1.5 1-.4 2.2-.9 2.6-.4-.5.8-1.5 1.3-2.2 2-.9.9-1.6 2.1-2.8 2.6-1.4.6-2.9.2-4.4.4-1.4.2-2.6.9-4 .7-.9-.1-2-.6-2-1.6z', fill: '#d57800' }],
    ['path', { d: 'M7.5 17.2c1.5 1 3 1.4 4.5 1.4s3-.4 4.5-1.4', fill: 'none', stroke: '#4e5b31', 'stroke-width': 1.1, 'stroke-linecap': 'round' }],
  ],
};

function flag(cc, size) {
  const shapes = FLAGS[String(cc || '').toUpperCase()] || [band(0, 24, '#555')];
  return el('span', { class: 'flag' + (size ? ' ' + size : '') }, svg('0 0 24 24', shapes));
}

// A small switch: a button with the role switch, a label and a knob.
function smallSwitch(label, on, action) {
  return el('button', {
    class: 'sw', type: 'button', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': label,
    onclick: action,
  }, el('span', { class: 'knob' }));
}

function infoButton(name, open) {
  return el('button', {
    class: 'info', type: 'button', 'aria-label': t('about', { name }), title: t('about', { name }),
    onclick: open,
  }, infoIcon());
}

// A click on the element, or Enter and Space on the element itself, run the action; buttons inside
// it (info, switches) do their own thing.
function onActivate(node, action) {
  node.addEventListener('click', (e) => {
    const inner = e.target instanceof Element ? e.target.closest('button') : null;
    if (inner && inner !== node && node.contains(inner)) return;
    action();
  });
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    action();
  });
}

// Scrolls every scrolling box around an element just enough to show it and its focus ring, as
// focusing does without preventScroll, but never moves a box that only clips (the sliding views).
function reveal(node) {
  const margin = 6;
  for (let box = node.parentElement; box; box = box.parentElement) {
    const oy = getComputedStyle(box).overflowY;
    if ((oy !== 'auto' && oy !== 'scroll') || box.scrollHeight <= box.clientHeight) continue;
    const r = node.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const top = b.top + box.clientTop;
    const bottom = top + box.clientHeight;
    if (r.top - margin < top) box.scrollTop -= top - (r.top - margin);
    else if (r.bottom + margin > bottom) box.scrollTop += Math.min(r.bottom + margin - bottom, r.top - margin - top);
  }
}

// Focuses an element and shows it.
function focusOn(node) {
  node.focus({ preventScroll: true });
  reveal(node);
}

// Sets a text only when it differs: a live region announces every replacement, even of the same words.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// ---- the EU mark: twelve stars on a ring of radius 8.6, the first at the top, clockwise

function starPath() {
  const pts = [];
  for (let i = 0; i < 10; i++) {
    const r = i % 2 === 0 ? 1 : 0.382;
    const a = (Math.PI / 5) * i;
    pts.push((r * Math.sin(a)).toFixed(3) + ' ' + (-r * Math.cos(a)).toFixed(3));
  }
  return 'M' + pts.join('L') + 'Z';
}

function drawEuStars() {
  const mark = $('eu');
  const d = starPath();
  for (let i = 0; i < 12; i++) {
    const a = (Math.PI / 6) * i;
    const x = (12 + 8.6 * Math.sin(a)).toFixed(2);
    const y = (12 - 8.6 * Math.cos(a)).toFixed(2);
    const star = document.createElementNS(SVG_NS, 'path');
    star.setAttribute('d', d);
    star.setAttribute('transform', 'translate(' + x + ' ' + y + ') scale(1.7)');
    star.setAttribute('class', 'star');
    mark.append(star);
  }
}
