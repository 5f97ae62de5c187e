// One language per page: the visible text of the page, read in Chromium, holds no Chinese on
// the English page and none of the English page's own words on the Chinese page. What shows
// user data (names of projects, files and apps, chat messages, what a peer sent, log lines'
// fields) is marked data-user-text and passed over, as are codes (<code>, <kbd>, <samp>,
// upper-case codes, paths, addresses and other identifiers) and what names itself in another
// language (an element with its own lang, such as the language picker's "中文"). On either
// page a script's empty value written out ("null", "undefined") is a fault too.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");

let englishWords = null;

// The words the English page's own texts use that Chinese pages never show of themselves: the
// words of the en-US texts less those in the zh-CN texts and in the program's own messages
// (which name some things in English: "Token", "Connector", "Tunnel").
async function englishOnlyWords() {
  if (englishWords) return englishWords;
  globalThis.document ??= { documentElement: {} };
  const i18n = await import(pathToFileURL(path.join(root, "frontend/lib/i18n.js")).href);
  const words = (text) => String(text).match(/[A-Za-z]{3,}/g) || [];
  const zh = new Set();
  const en = new Set();
  const keep = i18n.getLocale();
  for (const [locale, into] of [["zh-CN", zh], ["en-US", en]]) {
    i18n.setLocale(locale);
    for (const key of i18n.textKeys(locale)) for (const w of words(i18n.t(key))) into.add(w.toLowerCase());
  }
  i18n.setLocale(keep);
  // The words the page gives the program's identifiers (states, steps, events) are its texts too.
  const { identifierWords } = await import(pathToFileURL(path.join(root, "frontend/lib/texts/words.js")).href);
  const valuesOf = (o) => (o && typeof o === "object" ? Object.values(o).flatMap(valuesOf) : [String(o)]);
  for (const text of valuesOf(identifierWords["zh-CN"])) for (const w of words(text)) zh.add(w.toLowerCase());
  for (const text of valuesOf(identifierWords["en-US"])) for (const w of words(text)) en.add(w.toLowerCase());
  const program = JSON.parse(execFileSync("python3", [path.join(root, "scripts/message_literals.py")], { encoding: "utf8", maxBuffer: 64 << 20 }));
  // Messages only: a script or a page the program carries as one literal is no message.
  const messages = Object.values(program).flat().filter((text) => text.length <= 400 && !/\bfunction\b|<\/?[a-z]+[ >]|\n\s{2,}/.test(text));
  for (const text of messages) for (const w of words(text)) zh.add(w.toLowerCase());
  englishWords = [...en].filter((w) => !zh.has(w));
  return englishWords;
}

// The visible text nodes of the page outside user data, codes and elements of another
// language, with where each sits (for the report).
function visibleTexts(within) {
  const pageLang = document.documentElement.lang || "";
  const out = [];
  const scope = within ? document.querySelector(within) : document.body;
  if (!scope) return out;
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent;
    if (!text || text.trim() === "") continue;
    const el = node.parentElement;
    if (!el || el.closest("[data-user-text], code, kbd, samp, script, style, template, noscript")) continue;
    const own = el.closest("[lang]");
    if (own && own !== document.documentElement && own.getAttribute("lang") !== pageLang) continue;
    // Content the user does not see: hidden, not displayed, or inside a closed <details>.
    if (typeof el.checkVisibility === "function" ? !el.checkVisibility({ visibilityProperty: true, opacityProperty: false }) : el.offsetParent === null) continue;
    if (el.closest("details:not([open])") && !el.closest("summary")) continue;
    // A select shows its chosen option only.
    const option = el.closest("option");
    if (option && !option.selected) continue;
    const where = [];
    for (let e = el; e && e !== document.body && where.length < 4; e = e.parentElement) {
      where.unshift(e.tagName.toLowerCase() + (e.id ? "#" + e.id : e.classList.length ? "." + [...e.classList].join(".") : ""));
    }
    out.push({ text: text.trim(), where: where.join(" > ") });
  }
  return out;
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff5e]/;

// A token that is a code or a name rather than a word: upper-case codes, identifiers with
// digits, underscores, hyphens, dots or slashes ("views-test", "write_canvas_file"), addresses
// and paths.
function isCode(token) {
  return /^[A-Z0-9_]{2,}$/.test(token) || /[0-9_./\\:@#=<>{}[\]]/.test(token) || /\w-\w/.test(token) || /^[a-z]+[A-Z]/.test(token);
}

// The offending texts of the page shown now (or of the element `within` selects).
export async function pageLanguageFaults(page, within) {
  const locale = await page.evaluate(() => document.documentElement.lang);
  const texts = await page.evaluate(visibleTexts, within || "");
  const faults = [];
  // A script's empty value written out is no text of either page.
  for (const t of texts) if (/(^|[^\w-])(null|undefined|NaN)([^\w-]|$)|\[object Object\]/.test(t.text)) faults.push({ ...t, words: ["a script's empty value"] });
  if (locale === "en-US") {
    for (const t of texts) if (CJK.test(t.text)) faults.push(t);
  } else {
    const words = new Set(await englishOnlyWords());
    for (const t of texts) {
      const found = [];
      for (const token of t.text.split(/[\s\u3400-\u9fff\u3000-\u303f\uff01-\uff5e"'“”‘’()（）,，;；!?？！]+/)) {
        if (token === "" || isCode(token)) continue;
        for (const w of token.match(/[A-Za-z]{3,}/g) || []) if (words.has(w.toLowerCase())) found.push(w);
      }
      if (found.length) faults.push({ ...t, words: found });
    }
  }
  return { locale, faults };
}

// Fails when the page shown now (or the element `within` selects) mixes in the other language
// (see pageLanguageFaults); `view` names it in the failure.
export async function assertPageLanguage(page, view, within) {
  const { locale, faults } = await pageLanguageFaults(page, within);
  if (faults.length === 0) return;
  const lines = faults.slice(0, 30).map((f) => `  ${f.where}: ${JSON.stringify(f.text.slice(0, 160))}${f.words ? " (" + f.words.join(", ") + ")" : ""}`);
  throw new Error(`the ${locale} page's view ${view} shows text of the other language:\n${lines.join("\n")}${faults.length > 30 ? `\n  … and ${faults.length - 30} more` : ""}`);
}

// The language faults of every view a flow visits, gathered so that the flow goes on and fails
// once at its end listing them all: check(page, name) records the page shown now under `name`.
export function languageLog() {
  const faults = [];
  return {
    faults,
    async check(page, name, within) {
      const { locale, faults: found } = await pageLanguageFaults(page, within);
      for (const f of found) faults.push(`${name} (${locale}) ${f.where}: ${JSON.stringify(f.text.slice(0, 160))}${f.words ? " (" + f.words.join(", ") + ")" : ""}`);
    },
  };
}
