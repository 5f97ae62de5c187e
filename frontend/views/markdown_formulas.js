// TeX formulas of the Markdown preview ($…$ in a line, $$…$$ on their own), drawn by the
// program's own copy of the KaTeX package (served under /vendor/, loaded the first time a
// document has a formula). KaTeX builds its elements through the DOM and sets their sizes
// through the CSSOM, which the page's content policy allows; its style sheet and fonts come
// from the program like every other file of the page. A formula that does not parse is shown
// as its source with the reason (KaTeX's own rendering of the error); until the renderer is
// there, and when it cannot be had, the source is shown as it was typed.
import { h } from "../lib/dom.js";
import { t } from "../lib/i18n.js";

const scriptURL = "/vendor/katex/katex.mjs";
const sheetURL = "/vendor/katex/katex.min.css";

let katex = null; // the module once loaded
let loading = null; // Promise of it
let missing = ""; // why it could not be loaded, once it failed

function load() {
  if (!loading) {
    if (!document.querySelector('link[data-renderer="katex"]')) {
      document.head.append(h("link", { rel: "stylesheet", href: sheetURL, dataset: { renderer: "katex" } }));
    }
    loading = import(scriptURL).then(
      (module) => {
        katex = module.default;
        missing = "";
      },
      (err) => {
        missing = String((err && err.message) || err);
        // Asked for again at the next drawing.
        loading = null;
      },
    );
  }
  return loading;
}

function draw(el, tex, display) {
  katex.render(tex, el, {
    displayMode: display,
    throwOnError: false,
    // No \href, \url, \includegraphics or \htmlClass: a document never adds links, pictures
    // or markup of its own through a formula.
    trust: false,
    strict: "ignore",
    maxSize: 50,
    maxExpand: 1000,
  });
  el.classList.add("drawn");
}

// The element of one formula: drawn at once when the renderer is there, else its source,
// drawn when the renderer arrives.
export function formula(tex, display) {
  const source = display ? "$$" + tex + "$$" : "$" + tex + "$";
  const el = h(display ? "div" : "span", { class: ["markdown-formula", display ? "display" : "inline"], text: source });
  if (katex) {
    draw(el, tex, display);
    return el;
  }
  if (missing) el.title = t("rendererMissing", { error: missing });
  load().then(() => {
    if (katex && el.isConnected) draw(el, tex, display);
    else if (missing) el.title = t("rendererMissing", { error: missing });
  });
  return el;
}
