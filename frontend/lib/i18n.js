// The page's texts in the two locales the program knows (zh-CN and en-US): the lookup by key
// with {name} placeholders, the page's locale, and the words of the program's identifiers and
// failure codes. Each view's texts live in a file of its own under texts/ and are merged here.
// Messages of the program itself (operation failures, log lines) are written in Chinese; the
// English page shows them through the table of their English texts (translateMessage).

import { commonTexts } from "./texts/common.js";
import { canvasTexts } from "./texts/canvas.js";
import { mcpTexts } from "./texts/mcp.js";
import { connectorsTexts } from "./texts/connectors.js";
import { logTexts } from "./texts/log.js";
import { proposalsTexts } from "./texts/proposals.js";
import { imageCanvasTexts } from "./texts/image_canvas.js";
import { markdownTexts } from "./texts/markdown.js";
import { runtimesTexts } from "./texts/runtimes.js";
import { filesTexts } from "./texts/files.js";
import { firstUseTexts } from "./texts/first_use.js";
import { phoneBridgeTexts } from "./texts/phone_bridge.js";
import { appsTexts } from "./texts/apps.js";
import { updateTexts } from "./texts/update.js";
import { remoteViewerTexts } from "./texts/remote_viewer.js";
import { browserPaneTexts } from "./texts/browser_pane.js";
import { chatTexts } from "./texts/chat.js";
import { speechTexts } from "./texts/speech.js";
import { dataBridgeTexts } from "./texts/data_bridge.js";
import { packagingTexts } from "./texts/packaging.js";
import { aiBridgeTexts } from "./texts/ai_bridge.js";
import { notificationTexts } from "./texts/notifications.js";
import { agentForwardTexts } from "./texts/agent_forward.js";
import { skillsTexts } from "./texts/skills.js";
import { identifierWords } from "./texts/words.js";
import { errorTexts } from "./texts/errors.js";
import { programMessages } from "./texts/messages/index.js";

const texts = { "zh-CN": {}, "en-US": {} };

// Adds the texts of one part of the interface, locale by locale.
function addTexts(tables) {
  for (const [name, table] of Object.entries(tables)) Object.assign(texts[name], table);
}

for (const tables of [
  commonTexts, canvasTexts, mcpTexts, connectorsTexts, logTexts, proposalsTexts, imageCanvasTexts,
  markdownTexts, runtimesTexts, filesTexts, firstUseTexts, phoneBridgeTexts, appsTexts, updateTexts,
  remoteViewerTexts, browserPaneTexts, chatTexts, speechTexts, dataBridgeTexts, packagingTexts,
  aiBridgeTexts, notificationTexts, agentForwardTexts, skillsTexts,
]) {
  addTexts(tables);
}

// The page's word for an identifier of a kind ("state", "blocker", "call", "job"); the
// identifier itself when there is none.
export function stateWord(kind, value) {
  const key = String(value === undefined || value === null ? "" : value);
  const table = ((identifierWords[locale] || {})[kind] || {});
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

// A readable name of an internal operation name ("write_canvas_file"): its words in the
// page's locale ("Write canvas file", "写入画布文件").
export function operationName(name) {
  const raw = String(name || "").trim();
  if (!/^[a-z0-9]+(_[a-z0-9]+)*$/.test(raw)) return raw;
  const parts = raw.split("_");
  if (locale !== "zh-CN") {
    const text = parts.join(" ");
    return text.charAt(0).toUpperCase() + text.slice(1);
  }
  const glossary = identifierWords["zh-CN"].op;
  if (!parts.every((p) => Object.prototype.hasOwnProperty.call(glossary, p))) {
    const text = parts.join(" ");
    return text.charAt(0).toUpperCase() + text.slice(1);
  }
  return parts.map((p) => glossary[p]).join("");
}

// The text of a failure for the page: on a page whose locale has a sentence for the code, the
// sentence with the program's own text (in the page's language) as the detail; otherwise that
// text alone.
export function explainError(code, detail) {
  const sentence = code ? (errorTexts[locale] || {})[code] : undefined;
  const text = translateMessage(detail === undefined || detail === null ? "" : String(detail));
  if (!sentence) return text;
  return text === "" || text === sentence ? sentence : sentence + " — " + text;
}

// A failure as the page's notices show it: one sentence (the page's own when the caller has
// one, else the code's, else the first piece of the program's message in the page's language)
// and what stays under "Details": the code, the whole message in the page's language and the
// program's own text, each once.
export function describeFailure(code, detail, ownSentence) {
  const raw = detail === undefined || detail === null ? "" : String(detail);
  const translated = translateMessage(raw);
  const codeSentence = code ? (errorTexts[locale] || {})[code] : undefined;
  const sentence = ownSentence || codeSentence || firstPiece(translated) || code || "";
  const details = [];
  if (code) details.push(code);
  for (const text of [translated, raw]) {
    if (text !== "" && text !== sentence && !details.includes(text)) details.push(text);
  }
  return { sentence, details };
}

// The first piece of a chained message ("SSH TCP connection failed: dial tcp …" gives "SSH
// TCP connection failed"): the text before the first ": " or line break. (A full-width colon
// is left alone: the program's Chinese sentences use it inside one message, "第 2 条示例：请…".)
function firstPiece(text) {
  const m = /: |\n/.exec(text);
  const head = (m ? text.slice(0, m.index) : text).trim();
  return head !== "" ? head : text.trim();
}

// ---- the program's own messages in English ----

// A key of the message table marks a value filled in at run time with "{}" (or fmt's "{:…}");
// "{{" and "}}" stand for braces. The English names its values "{}" in order, or "{0}", "{1}"
// to reorder them.
const PLACEHOLDER = /\{\{|\}\}|\{(\d*)(?::[^{}]*)?\}/g;

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// One key, compiled: the pieces of literal text between its values, a pattern matching it
// anywhere in a text (values as lazy captures, except a value at either end, which takes the
// rest of the text on that side), and the English with its values' order.
function compileMessage(key, english) {
  // The key in literal pieces, a value between each two.
  const literals = [];
  let current = "";
  let last = 0;
  for (const m of key.matchAll(PLACEHOLDER)) {
    current += key.slice(last, m.index);
    last = m.index + m[0].length;
    if (m[0] === "{{") current += "{";
    else if (m[0] === "}}") current += "}";
    else {
      literals.push(current);
      current = "";
    }
  }
  literals.push(current + key.slice(last));
  const values = literals.length - 1;
  const leading = values > 0 && literals[0] === "";
  const trailing = values > 0 && literals[literals.length - 1] === "";
  // The inner pattern: the literals with lazy captures between them; a value at an end is not
  // part of the pattern (the text on that side is the value).
  let inner = "";
  for (let i = 0; i < literals.length; i++) {
    if (i > 0 && !(i === 1 && leading) && !(i === literals.length - 1 && trailing)) inner += "([\\s\\S]*?)";
    inner += escapeRegExp(literals[i]);
  }
  const whole = "^" + literals.map((l, i) => (i > 0 ? "([\\s\\S]*?)" : "") + escapeRegExp(l)).join("") + "$";
  const literalLength = literals.reduce((n, l) => n + l.length, 0);
  const longest = literals.reduce((a, b) => (b.length > a.length ? b : a), "");
  // The English in pieces: literal text and the index of the value that goes there.
  const parts = [];
  let next = 0;
  let at = 0;
  for (const m of english.matchAll(PLACEHOLDER)) {
    parts.push(english.slice(at, m.index));
    at = m.index + m[0].length;
    if (m[0] === "{{") parts.push("{");
    else if (m[0] === "}}") parts.push("}");
    else parts.push(m[1] !== "" ? Number(m[1]) : next++);
  }
  parts.push(english.slice(at));
  return { key, literals, values, leading, trailing, pattern: new RegExp(inner), whole: new RegExp(whole), literalLength, longest, parts };
}

// A table compiled once: texts without values by their exact text, the others longest
// literal text first (the most specific key wins).
function compileTable(messages) {
  const exact = new Map();
  const patterns = [];
  for (const [key, english] of Object.entries(messages)) {
    if (typeof english !== "string" || english === "") continue;
    const message = compileMessage(key, english);
    if (message.values === 0) exact.set(message.literals[0], english);
    // A key whose text between its values holds no word ("{}：{}", "{} ({})") would match
    // nearly any text, so it is left out (its values read on their own).
    else if (/\p{L}/u.test(message.literals.join(""))) patterns.push(message);
    if (message.values === 0 && message.literalLength > 0) patterns.push(message);
  }
  patterns.sort((a, b) => b.literalLength - a.literalLength || b.longest.length - a.longest.length);
  return { exact, patterns };
}

function fillEnglish(message, values) {
  return message.parts.map((p) => (typeof p === "number" ? (values[p] !== undefined ? values[p] : "") : p)).join("");
}

// The shortest literal text a key needs to be looked for inside a longer text: shorter ones
// ("失败", "项目") would take words out of names and other values.
const MIN_PIECE = 4;

// The English of a program text: the whole text when a key matches it all (its values, the
// causes a message was chained with, translated the same way); else the pieces keys cover, the
// rest (values: names, paths, what a peer answered) kept as it is.
function englishOf(table, text, depth) {
  if (text === "" || depth > 24 || !/[\u3400-\u9fff\uf900-\ufaff\uff01-\uff5e\u3000-\u303f]/.test(text)) return text;
  const exact = table.exact.get(text);
  if (exact !== undefined) return exact;
  for (const message of table.patterns) {
    if (message.values === 0 || !text.includes(message.longest)) continue;
    const m = message.whole.exec(text);
    if (m) return fillEnglish(message, m.slice(1).map((v) => englishOf(table, v, depth + 1)));
  }
  for (const message of table.patterns) {
    if (message.literalLength < MIN_PIECE || !text.includes(message.longest)) continue;
    const m = message.pattern.exec(text);
    if (!m) continue;
    const before = text.slice(0, m.index);
    const after = text.slice(m.index + m[0].length);
    // A value at an end of the key is the text on that side, so there must be some.
    if ((message.leading && before === "") || (message.trailing && after === "")) continue;
    const values = [];
    if (message.leading) values.push(englishOf(table, before, depth + 1));
    for (let i = 1; i < m.length; i++) values.push(englishOf(table, m[i], depth + 1));
    if (message.trailing) values.push(englishOf(table, after, depth + 1));
    const middle = fillEnglish(message, values);
    return (message.leading ? "" : englishOf(table, before, depth + 1)) + middle + (message.trailing ? "" : englishOf(table, after, depth + 1));
  }
  return text;
}

// The English of the program's texts by a table of them ({Chinese text: English}), compiled
// once: the page's own table below; the page's tests give tables of their own.
export function messageTranslator(messages) {
  const table = compileTable(messages);
  return (text) => englishOf(table, text === undefined || text === null ? "" : String(text), 0);
}

let programEnglish = null;

// A text the program wrote, for display: on the English page its English (translated whole
// or piece by piece), on the Chinese page the text as it is.
export function translateMessage(text) {
  const raw = text === undefined || text === null ? "" : String(text);
  if (locale !== "en-US") return raw;
  if (!programEnglish) programEnglish = messageTranslator(programMessages);
  return programEnglish(raw);
}

// The codes that have a sentence in a locale (the page's tests look at them).
export function errorCodes(forLocale) {
  return Object.keys(errorTexts[forLocale] || {});
}

// The keys each locale defines (the page's tests compare them).
export function textKeys(forLocale) {
  return Object.keys(texts[forLocale] || {});
}

let locale = "zh-CN";
const changeListeners = new Set();

export function normalizeLocale(value) {
  return String(value || "").trim().toLowerCase().startsWith("en") ? "en-US" : "zh-CN";
}

export function getLocale() {
  return locale;
}

// Sets the page's locale (the document's language too) and redraws every view.
export function setLocale(value) {
  locale = normalizeLocale(value);
  document.documentElement.lang = locale;
  for (const fn of [...changeListeners]) fn(locale);
}

export function onLocaleChange(fn) {
  changeListeners.add(fn);
  return () => changeListeners.delete(fn);
}

// The text of a key in the current locale, with {name} placeholders filled from vars.
export function t(key, vars) {
  const table = texts[locale] || texts["zh-CN"];
  let text = table[key] !== undefined ? table[key] : texts["zh-CN"][key] !== undefined ? texts["zh-CN"][key] : key;
  if (vars) {
    text = text.replace(/\{(\w+)\}/g, (m, name) => (vars[name] !== undefined && vars[name] !== null ? String(vars[name]) : m));
  }
  return text;
}

// The text of a key in the page's locale, or `fallback` when the page has none: for the page's
// own names of identifiers the program sends beside its own name ("logOp.CanvasSaveFile",
// "runtimeName.base-runtime").
export function textOr(key, fallback) {
  const table = texts[locale] || texts["zh-CN"];
  return table[key] !== undefined ? t(key) : fallback;
}
