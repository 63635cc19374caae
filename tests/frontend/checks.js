// Checks shared by the page tests. The functions named "in the page" run inside it through
// page.evaluate and may use only what they define themselves.
'use strict';

const fs = require('node:fs');
const assert = require('node:assert/strict');

// Where the left pane is translucent (Windows, macOS) it lies over the window's material; this is
// the lightest dark material assumed behind it, the worst case for light text.
const MATERIAL = [44, 44, 44];

// In the page: the focused element's ring (its outline's outer edge) and every box that clips it:
// the viewport and each ancestor whose overflow is not visible (its padding box, without scroll
// bars). Returns a description of the element and the clipping boxes the ring leaves, if any.
function focusRing() {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const cs = getComputedStyle(e);
  const width = parseFloat(cs.outlineWidth) || 0;
  const offset = parseFloat(cs.outlineOffset) || 0;
  const r = e.getBoundingClientRect();
  const grow = offset + width;
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  const who = e.id || e.dataset.focus || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 30);
  const cut = [];
  const inside = (box, name) => {
    const tol = 0.5;
    if (ring.left < box.left - tol || ring.top < box.top - tol || ring.right > box.right + tol || ring.bottom > box.bottom + tol) {
      cut.push(name);
    }
  };
  inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }, 'viewport');
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible' && s.clipPath === 'none') continue;
    const b = a.getBoundingClientRect();
    const left = b.left + a.clientLeft;
    const top = b.top + a.clientTop;
    inside({ left, top, right: left + a.clientWidth, bottom: top + a.clientHeight },
      (a.id ? '#' + a.id : a.className) + ` (overflow ${s.overflowX}/${s.overflowY})`);
  }
  return { who, style: cs.outlineStyle, width, cut, visible: e.matches(':focus-visible') };
}

// In the page: colour arithmetic, shared by the contrast checks below (passed in as source).
function colourKit(material) {
  const parse = (c) => {
    let m = c.match(/rgba?\(([^)]+)\)/);
    if (m) {
      const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean);
      return [Number(r), Number(g), Number(b), Number(a)];
    }
    m = c.match(/color\(srgb ([^)]+)\)/);
    if (m) {
      const [r, g, b, a = '1'] = m[1].split(/[ /]+/).filter(Boolean);
      return [Number(r) * 255, Number(g) * 255, Number(b) * 255, Number(a)];
    }
    return null;
  };
  const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const l1 = lum(a);
    const l2 = lum(b);
    return Math.round(100 * (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05)) / 100;
  };
  // What lies under an element: its ancestors' backgrounds (and its own, with `self`) over the material.
  const under = (e, self) => {
    const layers = [];
    for (let a = self ? e : e.parentElement; a; a = a.parentElement) {
      const bg = parse(getComputedStyle(a).backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
    }
    let c = material;
    for (const l of layers.reverse()) c = over(l, c);
    return c;
  };
  const opacity = (e) => {
    let o = 1;
    for (let a = e; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
    return o;
  };
  const rgb = (c) => 'rgb(' + c.map(Math.round).join(',') + ')';
  return { parse, over, ratio, under, opacity, rgb };
}

// In the page: every element with text of its own, its text colour and the colour beneath it,
// composited down the ancestors' backgrounds onto the material. Disabled controls are exempt, as
// in WCAG.
function textColours([material, kitSource]) {
  const kit = new Function('return ' + kitSource)()(material);
  const out = [];
  for (const e of document.querySelectorAll('body *')) {
    const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || e.getClientRects().length === 0 || e.closest('[aria-hidden="true"], .vh')) continue;
    if (e.closest(':disabled, [aria-disabled="true"]')) continue;
    const cs = getComputedStyle(e);
    if (cs.visibility === 'hidden') continue;
    const opacity = kit.opacity(e);
    if (opacity === 0) continue; // a view moved away
    const under = kit.under(e, true);
    const fg = kit.parse(cs.color);
    fg[3] *= opacity;
    const text = kit.over(fg, under);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    out.push({
      text: e.textContent.trim().slice(0, 24), cls: e.id || e.className, colour: cs.color,
      under: kit.rgb(under), size, ratio: kit.ratio(text, under), large,
    });
  }
  return out;
}

// In the page: the parts that show a control's state against what lies beside them, each pair
// [what, ratio]: a switch's border against the pane, its knob against its track, a provider's ring
// (empty or filled) against its row, the pressed segment against the others and the focus ring.
function stateContrasts([material, kitSource]) {
  const kit = new Function('return ' + kitSource)()(material);
  const out = [];
  const colour = (e, prop) => kit.parse(getComputedStyle(e)[prop]);
  const visible = (e) => e && e.getClientRects().length > 0 && kit.opacity(e) > 0;
  for (const sw of document.querySelectorAll('.bigswitch, .sw')) {
    if (!visible(sw)) continue;
    const name = (sw.id || sw.closest('[id]').id) + ' ' + (sw.getAttribute('aria-checked') === 'true' ? 'on' : 'off');
    const outside = kit.under(sw, false);
    const track = kit.under(sw, true);
    const border = kit.over(colour(sw, 'borderTopColor'), track);
    out.push([`${name}: border against the pane`, kit.ratio(border, outside)]);
    const knob = kit.over(colour(sw.querySelector('.knob'), 'backgroundColor'), track);
    out.push([`${name}: knob against the track`, kit.ratio(knob, track)]);
  }
  for (const mark of document.querySelectorAll('.mark')) {
    if (!visible(mark)) continue;
    const row = kit.under(mark, false);
    const fill = kit.under(mark, true);
    const ring = kit.over(colour(mark, 'borderTopColor'), fill);
    out.push([`ring of ${mark.closest('[data-id]').dataset.id}: against its row`, kit.ratio(ring, row)]);
  }
  for (const seg of document.querySelectorAll('.seg')) {
    const pressed = seg.querySelector('[aria-pressed="true"]');
    if (!visible(pressed)) continue;
    out.push([`pressed segment of ${seg.getAttribute('aria-labelledby')}: against the others`,
      kit.ratio(kit.under(pressed, true), kit.under(pressed, false))]);
  }
  const f = document.activeElement;
  if (visible(f) && f !== document.body && getComputedStyle(f).outlineStyle !== 'none') {
    out.push([`focus ring of ${f.id || f.dataset.focus || f.className}`,
      kit.ratio(kit.over(colour(f, 'outlineColor'), kit.under(f, false)), kit.under(f, false))]);
  }
  return out;
}

// In the page: what is cut or squeezed. Each visible text must fit its box (no ellipsis, nothing
// hidden by overflow) and its box be at least as wide as its first word; no text or control may
// stick out of a box that clips it (across, or down where the box does not scroll) or out of the
// window's width. The big switch keeps its 128×74 and its knob stays inside it.
function layoutFaults() {
  const faults = [];
  const name = (e) => (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ')[0] : '')
    + ' "' + e.textContent.trim().slice(0, 40) + '"';
  const sw = document.getElementById('toggle').getBoundingClientRect();
  const knob = document.querySelector('#toggle .knob').getBoundingClientRect();
  if (Math.round(sw.width) !== 128 || Math.round(sw.height) !== 74) faults.push(`big switch is ${sw.width}×${sw.height}`);
  if (knob.left < sw.left || knob.right > sw.right + 0.5 || knob.top < sw.top || knob.bottom > sw.bottom + 0.5) {
    faults.push('the knob sticks out of the big switch');
  }
  const shown = (e) => {
    if (e.getClientRects().length === 0 || e.closest('[hidden], .vh, [inert]')) return false;
    for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).opacity === '0') return false;
    return getComputedStyle(e).visibility !== 'hidden';
  };
  const controls = 'button, [role="checkbox"], [role="switch"], [role="radio"], [role="link"], [role="button"]';
  for (const e of document.querySelectorAll('body *')) {
    if (e.closest('svg') || !shown(e)) continue;
    const textNode = [...e.childNodes].find((n) => n.nodeType === 3 && n.textContent.trim());
    const isControl = e.matches(controls);
    if (!textNode && !isControl) continue;
    const cs = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    if (textNode) {
      if (cs.textOverflow === 'ellipsis' || cs.overflowX !== 'visible') {
        if (e.scrollWidth > e.clientWidth + 1) faults.push(`cut across: ${name(e)}`);
      }
      if (cs.overflowY !== 'visible' && cs.overflowY !== 'auto' && cs.overflowY !== 'scroll' && e.scrollHeight > e.clientHeight + 1) {
        faults.push(`cut down: ${name(e)}`);
      }
      const word = textNode.textContent.trim().split(/\s+/)[0];
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;left:0;top:0';
      probe.textContent = word;
      const box = cs.display === 'inline' ? e.parentElement : e;
      box.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const bcs = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(bcs.paddingLeft) - parseFloat(bcs.paddingRight);
      if (room + 0.5 < need) faults.push(`narrower (${Math.round(room)} px) than its first word "${word}" (${Math.round(need)} px): ${name(e)}`);
    }
    if (isControl && e.scrollWidth > e.clientWidth + 1 && cs.overflowX !== 'visible') faults.push(`control cut: ${name(e)}`);
    if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`outside the window: ${name(e)}`);
    // Nothing scrolls across: what sticks out sideways is cut. Down, what sticks out of a box up
    // to the first that scrolls is cut; beyond it, scrolling brings it into view.
    let scrolledY = false;
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      const left = b.left + a.clientLeft;
      const top = b.top + a.clientTop;
      const scrolls = (o) => o === 'auto' || o === 'scroll';
      const across = r.left < left - 0.5 || r.right > left + a.clientWidth + 0.5;
      const down = !scrolledY && !scrolls(s.overflowY) && (r.top < top - 0.5 || r.bottom > top + a.clientHeight + 0.5);
      if (across || down) {
        faults.push(`sticks out of ${a.id ? '#' + a.id : a.className}: ${name(e)}`);
        break;
      }
      scrolledY = scrolledY || scrolls(s.overflowY);
    }
  }
  return faults;
}

// Loads axe-core into the page (once per document) and runs it; the serious and critical
// violations, each as "rule: target" lines. `only` limits it to some rules.
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
async function axeFaults(page, only) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  const result = await page.evaluate(async (rules) => {
    const opts = { resultTypes: ['violations'] };
    if (rules) opts.runOnly = { type: 'rule', values: rules };
    const r = await window.axe.run(document, opts);
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.failureSummary.split('\n').slice(1, 2).join('')}`));
  }, only || null);
  return result;
}

// Fails with every fault at once, named by where it was found.
function noFaults(faults, where) {
  assert.deepEqual(faults, [], `${where}:\n  ${faults.join('\n  ')}`);
}

module.exports = {
  MATERIAL, focusRing, colourKit, textColours, stateContrasts, layoutFaults, axeFaults, noFaults,
  kitSource: colourKit.toString(),
};
