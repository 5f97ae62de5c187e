// The page's texts in the two locales the program knows (zh-CN and en-US): the lookup by key
// with {name} placeholders, the page's locale, and the words of the program's identifiers and
// failure codes. Each view's texts live in a file of its own under texts/ and are merged here.
// Messages of the program itself (operation failures, log lines) are shown as they arrive.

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
// sentence with the program's own text as the detail; otherwise the program's text as it is.
export function explainError(code, detail) {
  const sentence = code ? (errorTexts[locale] || {})[code] : undefined;
  const text = detail === undefined || detail === null ? "" : String(detail);
  if (!sentence) return text;
  return text === "" || text === sentence ? sentence : sentence + " — " + text;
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
