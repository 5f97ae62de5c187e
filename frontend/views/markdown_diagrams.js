// Mermaid diagrams of the Markdown preview. The renderer is the program's own copy of the
// mermaid package (served under /vendor/, loaded the first time a document has a diagram) at
// its "strict" security level: text in labels is encoded, clicks and links are off, and its
// SVG is cleaned by the package before it comes back.
//
// The page's content policy allows no inline styles (no <style> element, no style attribute),
// and the renderer's SVG carries both. The SVG is therefore read by DOMParser (an inert
// document: nothing in it runs or loads), its <style> text becomes a constructed style sheet
// of the page and each style attribute is applied through the element's CSSOM style; both are
// outside what the policy governs, while every fetch the CSS could ask for stays under it.
// The renderer lays the diagram out once with its style sheet missing (blocked by the policy)
// and once with it adopted, so that text is measured in the diagram's own font.
//
// A source that does not parse, or a renderer that cannot be loaded, leaves the source shown
// as code under a sentence saying so, with the renderer's reason under "Details".
import { h } from "../lib/dom.js";
import { t } from "../lib/i18n.js";
import { failureDetails } from "../lib/ui.js";

const rendererURL = "/vendor/mermaid/mermaid.esm.min.mjs";
const svgNS = "http://www.w3.org/2000/svg";
// Elements that never stay in a drawn diagram, whatever the renderer let through.
const droppedElements = new Set(["script", "iframe", "object", "embed", "link", "meta", "base", "style"]);

let loading = null; // Promise of the initialised renderer
let nextId = 0;

function renderer() {
  if (!loading) {
    loading = import(rendererURL).then((module) => {
      const mermaid = module.default;
      mermaid.initialize({
        startOnLoad: false,
        securityLevel: "strict",
        // A failed diagram draws nothing into the page: the preview shows the source instead.
        suppressErrorRendering: true,
        // Labels as SVG text: no HTML inside the diagram.
        htmlLabels: false,
        flowchart: { htmlLabels: false },
      });
      return mermaid;
    });
    // A renderer that could not be loaded is asked for again at the next diagram.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// The renderer's SVG text as an inert element with its style sheet text and the style
// attributes taken out ([index in document order, text]); event attributes and links that
// leave the diagram are dropped.
function inert(svgText) {
  const doc = new DOMParser().parseFromString(svgText, "image/svg+xml");
  const root = doc.documentElement;
  if (!root || root.namespaceURI !== svgNS || root.localName !== "svg" || doc.getElementsByTagName("parsererror").length) {
    throw new Error(t("diagramNotSVG"));
  }
  let css = "";
  for (const el of [...root.querySelectorAll("*")]) {
    if (!droppedElements.has(el.localName)) continue;
    if (el.localName === "style") css += el.textContent + "\n";
    el.remove();
  }
  const styles = [];
  const all = [root, ...root.querySelectorAll("*")];
  all.forEach((el, index) => {
    for (const attr of [...el.attributes]) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on")) el.removeAttribute(attr.name);
      else if ((name === "href" || name === "xlink:href") && !attr.value.startsWith("#")) el.removeAttribute(attr.name);
    }
    if (el.hasAttribute("style")) {
      styles.push([index, el.getAttribute("style")]);
      el.removeAttribute("style");
    }
  });
  return { root, css, styles };
}

function adopt(sheet) {
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

function drop(sheet) {
  if (sheet) document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
}

// One diagram drawn: { drawn: inert(...), sheet } under an id of its own.
async function render(source) {
  let mermaid;
  try {
    mermaid = await renderer();
  } catch (err) {
    throw Object.assign(new Error(reason(err)), { rendererMissing: true });
  }
  // Parsing first keeps a failed diagram from laying anything out.
  await mermaid.parse(source);
  const id = "markdown-diagram-" + ++nextId;
  const first = inert((await mermaid.render(id, source)).svg);
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(first.css);
  adopt(sheet);
  try {
    const drawn = inert((await mermaid.render(id, source)).svg);
    sheet.replaceSync(drawn.css);
    return { drawn, sheet };
  } catch (err) {
    drop(sheet);
    throw err;
  }
}

// A failure's reason as shown under "Details": its lines without the renderer's excerpt of the
// source and its pointer ("...A -->", "----^"), kept short.
function reason(err) {
  const text = String((err && err.message) || err || "").trim();
  const said = text.split("\n").map((l) => l.trim()).filter((l) => l && !l.startsWith("...") && !/^-+\^$/.test(l)).join(" ");
  if (!said) return t("diagramNotSVG");
  return said.length > 240 ? said.slice(0, 239) + "…" : said;
}

function importDrawn(drawn) {
  const svg = document.importNode(drawn.root, true);
  const all = [svg, ...svg.querySelectorAll("*")];
  for (const [index, css] of drawn.styles) if (all[index]) all[index].style.cssText = css;
  return svg;
}

// The diagrams of one preview. Each drawing asks for its diagrams with diagram(source) and
// then calls settle(): diagrams whose source is gone are forgotten with their style sheets,
// so that typing in a diagram keeps only the latest one. clear() forgets them all.
export function createDiagrams() {
  const cache = new Map(); // source -> { promise, result, error, sheet, used, gone }

  function entryOf(source) {
    let entry = cache.get(source);
    if (!entry) {
      entry = { result: null, error: null, used: true, gone: false };
      entry.promise = render(source).then(
        (result) => {
          if (entry.gone) drop(result.sheet);
          else entry.result = result;
        },
        (err) => {
          entry.error = { missing: !!(err && err.rendererMissing), reason: reason(err) };
        },
      );
      cache.set(source, entry);
    }
    entry.used = true;
    return entry;
  }

  function fill(figure, entry, source) {
    if (entry.result) {
      const svg = importDrawn(entry.result.drawn);
      // The drawing's labels are the document's words.
      svg.setAttribute("data-user-text", "");
      figure.replaceChildren(svg);
      figure.classList.add("drawn");
    } else if (entry.error) {
      figure.classList.add("failed");
      const { missing, reason: why } = entry.error;
      // The sentence is the page's; the reason, the renderer's (or the browser's) own words, is
      // kept for whoever looks further.
      const note = h("p", { class: "error", text: missing ? t("diagramRendererMissing") : t("diagramFailed") });
      figure.replaceChildren(note, failureDetails([why]), h("pre", null, h("code", { text: source })));
    }
  }

  // The element of one diagram: its source while it is being drawn, then the SVG or the
  // source under the sentence that it could not be drawn.
  function diagram(source) {
    const figure = h("figure", { class: "markdown-diagram", attrs: { "aria-label": t("diagramLabel") } }, h("pre", null, h("code", { text: source })));
    const entry = entryOf(source);
    if (entry.result || entry.error) fill(figure, entry, source);
    else entry.promise.then(() => figure.isConnected && fill(figure, entry, source));
    return figure;
  }

  function forget(source, entry) {
    entry.gone = true;
    if (entry.result) drop(entry.result.sheet);
    cache.delete(source);
  }

  function begin() {
    for (const entry of cache.values()) entry.used = false;
  }

  function settle() {
    for (const [source, entry] of [...cache]) if (!entry.used) forget(source, entry);
  }

  function clear() {
    for (const [source, entry] of [...cache]) forget(source, entry);
  }

  return { begin, diagram, settle, clear };
}
