// Building the page's elements. Everything the program hands over (project and file names,
// log lines, connector texts) comes from AI clients and other outside sources, so it only
// ever becomes text nodes and attribute values: nothing here parses HTML.

// h("button", { class: "x", on: { click: fn }, attrs: { "aria-label": "..." } }, "text", child)
// Props: class, id, text, title, type, value, hidden, disabled, checked, href, target, rel,
// for, name, placeholder, attrs (set as attributes), dataset, on (event listeners).
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      switch (key) {
        case "class":
          el.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
          break;
        case "text":
          el.textContent = String(value);
          break;
        case "attrs":
          for (const [name, v] of Object.entries(value)) {
            if (v !== undefined && v !== null && v !== false) el.setAttribute(name, v === true ? "" : String(v));
          }
          break;
        case "dataset":
          for (const [name, v] of Object.entries(value)) el.dataset[name] = String(v);
          break;
        case "on":
          for (const [name, fn] of Object.entries(value)) el.addEventListener(name, fn);
          break;
        case "for":
          el.htmlFor = value;
          break;
        case "href":
          el.setAttribute("href", safeHref(value));
          break;
        default:
          el[key] = value;
      }
    }
  }
  append(el, children);
  return el;
}

// Appends strings as text nodes and elements as they are; arrays are flattened, null,
// undefined and false are skipped.
export function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
  return el;
}

// A text with {name} placeholders as nodes, each filled from vars (a value that is a node or an
// array of nodes goes in as it is); the names in `userFields` are user data (names given by
// the user or sent by a peer), each in a span marked data-user-text so that the page's
// language checks pass over them.
export function fillText(template, vars, userFields = []) {
  const text = String(template);
  const nodes = [];
  let last = 0;
  for (const m of text.matchAll(/\{(\w+)\}/g)) {
    if (m.index > last) nodes.push(text.slice(last, m.index));
    const raw = vars[m[1]];
    if (Array.isArray(raw) || raw instanceof Node) {
      nodes.push(raw);
    } else {
      const value = raw === undefined || raw === null ? "" : String(raw);
      nodes.push(userFields.includes(m[1]) ? h("span", { class: "user-text", attrs: { "data-user-text": "" }, text: value }) : value);
    }
    last = m.index + m[0].length;
  }
  if (last < text.length) nodes.push(text.slice(last));
  return nodes;
}

// Replaces an element's children.
export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Notes on each element of a drawn tree what it was drawn as (whole, and without its
// children), for keepSame: a running operation changes what a button shows, not that.
function markDrawn(el) {
  for (const e of [el, ...el.querySelectorAll("*")]) {
    e.drawnHTML = e.outerHTML;
    e.drawnShallow = e.cloneNode(false).outerHTML;
  }
}

// Puts the newly drawn `next` in the place of the shown `shown`, keeping each element of
// `shown` that was drawn the same: element for element where both were drawn alike apart
// from their children and have elements only, the same number of them.
function keepSame(shown, next) {
  if (shown.drawnHTML === next.drawnHTML) return;
  const walk =
    shown.drawnShallow === next.drawnShallow &&
    shown.childNodes.length === next.childNodes.length &&
    shown.childNodes.length === shown.children.length &&
    next.childNodes.length === next.children.length;
  if (!walk) {
    shown.replaceWith(next);
    return;
  }
  const from = [...shown.children];
  const to = [...next.children];
  from.forEach((el, i) => keepSame(el, to[i]));
  shown.drawnHTML = next.drawnHTML;
}

// Like replace, for a list redrawn by a background refresh (after every state event, say): of
// what `el` showed, every element that would show the same stays the element shown. Replacing
// it anyway would lose a click pressed on one of its buttons before the redraw and released on
// the copy after it, and would enable a button again while its operation still runs. Handlers
// of a kept element are the ones it was drawn with, so they should act on what it shows (an id).
// An element shown by anything else was never marked as drawn, so it is never kept.
export function replaceKeepingSame(el, ...children) {
  const next = [...append(document.createDocumentFragment(), children).childNodes];
  const shown = [...el.childNodes];
  const elements = (nodes) => nodes.every((n) => n.nodeType === Node.ELEMENT_NODE);
  if (!elements(next)) {
    el.replaceChildren(...next);
    return el;
  }
  next.forEach(markDrawn);
  if (shown.length === next.length && elements(shown)) next.forEach((n, i) => keepSame(shown[i], n));
  else el.replaceChildren(...next);
  return el;
}

// Like replace, for a view redrawn by a background refresh: a field the user is typing in keeps
// its focus, text and selection in its redrawn copy (found by its id, else by its place in its
// row, a child of `el` found by its data-id, or in `el`, when that holds a field of the same
// kind), so no keystroke goes to the detached old field.
export function replaceKeepingFocus(el, ...children) {
  const focused = document.activeElement;
  const typing = focused && focused !== el && el.contains(focused) && "value" in focused;
  const path = typing ? childPath(el, focused) : [];
  // The row the field is in, by its data-id when it has one: rows may come and go above it.
  const row = typing ? el.children[path[0]] && el.children[path[0]].dataset.id : undefined;
  const keep = typing
    ? { id: focused.id, path, row, tag: focused.tagName, field: focused.getAttribute("data-field"), value: focused.value, start: focused.selectionStart, end: focused.selectionEnd }
    : null;
  replace(el, ...children);
  if (!keep) return el;
  let again = null;
  if (keep.id) again = document.getElementById(keep.id);
  else if (keep.row !== undefined) {
    const sameRow = Array.prototype.find.call(el.children, (c) => c.dataset.id === keep.row);
    again = sameRow ? nodeAtPath(sameRow, keep.path.slice(1)) : null;
  } else again = nodeAtPath(el, keep.path);
  if (!again || !el.contains(again) || again.tagName !== keep.tag || again.getAttribute("data-field") !== keep.field || !("value" in again)) return el;
  if (again.value !== keep.value) {
    again.value = keep.value;
    again.dispatchEvent(new Event("input", { bubbles: true }));
  }
  again.focus();
  try {
    again.setSelectionRange(keep.start, keep.end);
  } catch (_) {
    // fields without a text selection (number, select)
  }
  return el;
}

// The child indexes that lead from `root` down to `node`.
function childPath(root, node) {
  const path = [];
  for (let n = node; n && n !== root && n.parentElement; n = n.parentElement) path.unshift(Array.prototype.indexOf.call(n.parentElement.children, n));
  return path;
}

function nodeAtPath(root, path) {
  let n = root;
  for (const i of path) n = n && n.children[i];
  return n || null;
}

// Links go to http(s) addresses only: a "javascript:" address from an outside source never
// becomes clickable.
export function safeHref(value) {
  try {
    const url = new URL(String(value), window.location.href);
    if (url.protocol === "http:" || url.protocol === "https:") return url.href;
  } catch (_) {
    // not an address
  }
  return "about:blank";
}

// A name as the page shows it, without the invisible format characters that would change how
// it reads: bidirectional marks, embeddings, overrides and isolates (an override shows
// "\u202Eexe.txt" as "txt.exe"), the Arabic letter mark, the byte order mark, zero-width
// space, the invisible operators and the deprecated format controls (the joiners stay).
const hiddenFormat = /[\u061C\u180E\u200B\u200E\u200F\u202A-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB]/g;
export function shownName(text) {
  return String(text == null ? "" : text).replace(hiddenFormat, "");
}

// A short local date and time for an RFC 3339 text; the text itself when it does not parse.
export function shortTime(text) {
  if (!text) return "";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleString(document.documentElement.lang || undefined, { hour12: false });
}

// A byte count as the page shows it: "512 B", "1.5 KB", "3.0 MB".
export function sizeText(n) {
  const v = Number(n) || 0;
  if (v < 1024) return v + " B";
  if (v < 1 << 20) return (v / 1024).toFixed(1) + " KB";
  return (v / (1 << 20)).toFixed(1) + " MB";
}

// Copies a text to the clipboard; falls back to a selected text area where the clipboard
// interface is refused.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    const area = h("textarea", { class: "offscreen", value: text, attrs: { "aria-hidden": "true" } });
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (_) {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

// Runs fn at most once per `ms`, after the last call of a burst.
export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}
