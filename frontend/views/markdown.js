// The preview of a Markdown document beside the editor, and the pictures a paste or a drop
// brings. The document is drawn as elements and text nodes (no HTML of the document is ever
// parsed); its pictures are project files read through CanvasReadProjectBinaryFile and shown
// through blob: addresses of their checked bytes. Addresses outside the project are shown
// as their text. ```mermaid blocks become diagrams and $…$ / $$…$$ formulas (drawn by the
// program's own renderers: markdown_diagrams.js, markdown_formulas.js); \$ is a dollar sign.
import { h, replace, debounce } from "../lib/dom.js";
import { call, errorText } from "../lib/client.js";
import { t } from "../lib/i18n.js";
import { payloadImageURL, release } from "../lib/images.js";
import { createDiagrams } from "./markdown_diagrams.js";
import { formula } from "./markdown_formulas.js";

export function isMarkdownPath(path) {
  return /\.(md|markdown)$/i.test(String(path || "").trim());
}

// The picture files of a paste or a drop.
export function pastedImages(transfer) {
  if (!transfer) return [];
  const files = [];
  for (const item of transfer.items || []) {
    if (item.kind === "file" && String(item.type).startsWith("image/")) {
      const f = item.getAsFile();
      if (f) files.push(f);
    }
  }
  if (files.length === 0) for (const f of transfer.files || []) if (String(f.type).startsWith("image/")) files.push(f);
  return files;
}

// The project path a link of the document names, or "" when it leaves the project or is no
// project path (an address with a scheme, an absolute path).
export function projectPath(documentPath, link) {
  let target = String(link || "").trim();
  if (target === "" || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(target) || target.startsWith("/") || target.startsWith("\\")) return "";
  target = target.replace(/[?#].*$/, "");
  try {
    target = decodeURIComponent(target);
  } catch (_) {
    // kept as written
  }
  const parts = String(documentPath).split("/").slice(0, -1);
  for (const part of target.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return "";
      parts.pop();
    } else parts.push(part);
  }
  return parts.join("/");
}

// ---- inline text: pictures, links, code, strong, emphasis and formulas ----

// A formula in a line opens with a $ not followed by a space and closes with a $ not preceded
// by one nor followed by a digit, so that "$5 and $10" stays text; $$…$$ in a line is a
// display formula. \$ is a dollar sign.
const inlinePattern = /!\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)|\[([^\]]+)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)|`([^`]+)`|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_|\$\$((?:\\.|[^\\$])+?)\$\$|\$(?=[^\s$])((?:\\.|[^\\$])+?)(?<=\S)\$(?!\d)|\\\$/g;

function inline(text, render) {
  const out = [];
  let last = 0;
  for (const m of text.matchAll(inlinePattern)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[0] === "\\$") out.push("$");
    else if (m[10] !== undefined) out.push(render.formula(m[10], true));
    else if (m[11] !== undefined) out.push(render.formula(m[11], false));
    else if (m[2] !== undefined && m[0].startsWith("!")) out.push(render.picture(m[1], m[2]));
    else if (m[4] !== undefined && m[3] !== undefined) out.push(h("a", { href: m[4], target: "_blank", rel: "noopener noreferrer" }, inline(m[3], render)));
    else if (m[5] !== undefined) out.push(h("code", { text: m[5] }));
    else if (m[6] !== undefined || m[7] !== undefined) out.push(h("strong", null, inline(m[6] ?? m[7], render)));
    else out.push(h("em", null, inline(m[8] ?? m[9], render)));
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// ---- blocks ----

// The renderers a drawing uses: picture(alt, link), formula(tex, display), diagram(source).
function blocks(source, render) {
  const lines = String(source).replace(/\r\n?/g, "\n").split("\n");
  const out = [];
  let i = 0;
  const para = [];
  const flush = () => {
    if (para.length) out.push(h("p", null, inline(para.join(" "), render)));
    para.length = 0;
  };
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if ((m = /^\s*(```|~~~)\s*([^\s`]*)/.exec(line))) {
      flush();
      const fence = m[1];
      const language = m[2].toLowerCase();
      const code = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence)) code.push(lines[i++]);
      i++;
      if (language === "mermaid" && code.join("").trim() !== "") out.push(render.diagram(code.join("\n")));
      else out.push(h("pre", null, h("code", { text: code.join("\n") })));
      continue;
    }
    // A display formula: $$…$$ alone on its line, or from a line opening with $$ to one
    // closing with $$ (without its closing line the text stays a paragraph).
    if ((m = /^\s*\$\$(.*)$/.exec(line))) {
      const close = m[1].indexOf("$$");
      let end = -1;
      if (close < 0) for (let j = i + 1; j < lines.length && end < 0; j++) if (/\$\$\s*$/.test(lines[j])) end = j;
      if (close >= 0 && m[1].slice(close + 2).trim() === "" && m[1].slice(0, close).trim() !== "") {
        flush();
        out.push(render.formula(m[1].slice(0, close).trim(), true));
        i++;
        continue;
      }
      if (close < 0 && end > i) {
        flush();
        const tex = [m[1], ...lines.slice(i + 1, end), lines[end].replace(/\$\$\s*$/, "")].join("\n").trim();
        if (tex !== "") out.push(render.formula(tex, true));
        i = end + 1;
        continue;
      }
    }
    if ((m = /^(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line))) {
      flush();
      out.push(h("h" + m[1].length, null, inline(m[2], render)));
      i++;
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      out.push(h("hr"));
      i++;
      continue;
    }
    if (/^\s*>/.test(line)) {
      flush();
      const quoted = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) quoted.push(lines[i++].replace(/^\s*>\s?/, ""));
      out.push(h("blockquote", null, blocks(quoted.join("\n"), render)));
      continue;
    }
    if ((m = /^\s*([-*+]|\d+[.)])\s+/.exec(line))) {
      flush();
      const ordered = /\d/.test(m[1]);
      const items = [];
      while (i < lines.length && (m = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(lines[i])) && /\d/.test(m[1]) === ordered) {
        items.push(h("li", null, inline(m[2], render)));
        i++;
      }
      out.push(h(ordered ? "ol" : "ul", null, items));
      continue;
    }
    if (line.trim() === "") flush();
    else para.push(line.trim());
    i++;
  }
  flush();
  return out;
}

export function createMarkdownPreview() {
  const element = h("div", { id: "markdown-preview", class: "markdown-preview", hidden: true, attrs: { "aria-label": t("markdownPreview") } });
  const state = { path: "", text: "", urls: new Set(), pictures: new Map() }; // project path -> Promise of the address or { error }

  function pictureOf(path) {
    if (!state.pictures.has(path)) {
      state.pictures.set(
        path,
        call("CanvasReadProjectBinaryFile", path).then(
          (payload) => payloadImageURL(payload, state.urls) || { error: t("notAPicture") },
          (err) => {
            // A file that is missing now may be there at the next drawing.
            state.pictures.delete(path);
            return { error: errorText(err) };
          },
        ),
      );
    }
    return state.pictures.get(path);
  }

  // An <img> filled when its bytes arrive, or the link's text when it names no project file.
  function picture(alt, link) {
    const path = projectPath(state.path, link);
    if (!path) return h("span", { class: "muted", text: alt || link });
    const img = h("img", { alt, title: path, dataset: { path } });
    pictureOf(path).then((url) => {
      if (typeof url === "string") img.src = url;
      else img.replaceWith(h("span", { class: "error", title: url.error, text: "[" + (alt || path) + "]" }));
    });
    return img;
  }

  const diagrams = createDiagrams();
  const draw = debounce(() => {
    element.setAttribute("aria-label", t("markdownPreview"));
    diagrams.begin();
    replace(element, blocks(state.text, { picture, formula, diagram: diagrams.diagram }));
    // The document is the user's words; a diagram's figure holds the page's note when it
    // cannot be drawn, and marks its drawing itself.
    for (const child of element.children) if (!child.matches("figure.markdown-diagram")) child.setAttribute("data-user-text", "");
    diagrams.settle();
  }, 120);

  // Shows a document ({ path, text }), or nothing.
  function show(doc) {
    element.hidden = !doc;
    if (!doc) {
      state.path = "";
      state.text = "";
      state.pictures.clear();
      release(state.urls);
      diagrams.clear();
      element.replaceChildren();
      return;
    }
    if (doc.path !== state.path) {
      state.pictures.clear();
      release(state.urls);
      diagrams.clear();
    }
    state.path = doc.path;
    state.text = doc.text;
    draw();
  }

  return { element, show };
}
