// Building blocks every screen uses: elements, line icons and buttons. Text is
// only ever set as text, never parsed as markup.

const SVG = 'http://www.w3.org/2000/svg';

// Line drawings in a 24-unit box: path data, and circles as [cx, cy, r].
const ICONS = {
  x: ['M18 6 6 18', 'M6 6l12 12'],
  plus: ['M12 5v14', 'M5 12h14'],
  folder: ['M3 7.5A2.5 2.5 0 0 1 5.5 5H9l2 2.5h7.5A2.5 2.5 0 0 1 21 10v7.5a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z'],
  file: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
  upload: ['M12 15V4', 'M7 9l5-5 5 5', 'M5 20h14'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  up: ['M12 19V5', 'M6 11l6-6 6 6'],
  down: ['M12 5v14', 'M6 13l6 6 6-6'],
  clock: [[12, 12, 9], 'M12 7v5l3 2'],
  check: ['M5 12.5l4.5 4.5L19 7'],
  alert: [[12, 12, 9], 'M12 7.5v5', 'M12 16.5h.01'],
  chevronRight: ['M9 6l6 6-6 6'],
  chevronLeft: ['M15 6l-6 6 6 6'],
  chevronDown: ['M6 9l6 6 6-6'],
  chevronUp: ['M6 15l6-6 6 6'],
  open: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4'],
  retry: ['M20 12a8 8 0 1 1-2.34-5.66', 'M20 4v5h-5'],
  pause: ['M9 5v14', 'M15 5v14'],
  play: ['M8 5.5v13l10.5-6.5z'],
  trash: ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12', 'M9 7V4h6v3'],
  info: [[12, 12, 9], 'M12 11v5', 'M12 7.5h.01'],
  gear: [[12, 12, 3], 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z'],
};

function svg(tag, attrs) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

/**
 * An element: el('div', { class: 'x', text: 'hi', onclick: fn }, child, ...).
 * Undefined, null and false attributes are left out; true is an empty one.
 */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  node.append(...flat(children));
  return node;
}

function flat(children) {
  const out = [];
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    out.push(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return out;
}

/** One of the line icons, hidden from assistive technology. */
export function icon(name, size = 16, cls = '') {
  const node = svg('svg', {
    class: cls ? `icon ${cls}` : 'icon',
    viewBox: '0 0 24 24',
    width: size,
    height: size,
    'aria-hidden': 'true',
    focusable: 'false',
  });
  for (const part of ICONS[name] ?? []) {
    node.append(Array.isArray(part)
      ? svg('circle', { cx: part[0], cy: part[1], r: part[2] })
      : svg('path', { d: part }));
  }
  return node;
}

/** The product mark: two rising arcs in a 32-unit box. */
export function mark(size = 24) {
  const node = svg('svg', {
    class: 'mark', viewBox: '0 0 32 32', width: size, height: size, 'aria-hidden': 'true', focusable: 'false',
  });
  node.append(
    svg('path', { class: 'arc-outer', d: 'M4 27A22 22 0 0 1 27.5 5' }),
    svg('path', { class: 'arc-inner', d: 'M11.5 27A14.5 14.5 0 0 1 27.5 13' }),
  );
  return node;
}

/**
 * A button of type "button". kind: primary, secondary, ghost or "ghost link".
 * Options: ico (icon name), only (icon-only, the label becomes its name and
 * the tooltip the page draws), small (default true), key (data-key); the rest become attributes.
 */
export function btn(label, kind, onClick, opts = {}) {
  const { ico, only, small = true, key, ...rest } = opts;
  const classes = [kind];
  if (small) classes.push('small');
  if (ico) classes.push('with-icon');
  if (only) classes.push('icon-only');
  const attrs = {
    type: 'button',
    class: classes.join(' '),
    'data-key': key,
    onclick: onClick,
    ...rest,
  };
  if (only) {
    // The page draws the name beside the button (the style sheet's
    // data-label tip): a native tooltip would outlive a row drawn again.
    attrs['aria-label'] = label;
    attrs['data-label'] = label;
  }
  return el('button', attrs, ico ? icon(ico, small ? 15 : 16) : null, only ? null : label);
}
