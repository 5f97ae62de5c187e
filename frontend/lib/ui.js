// Shared pieces of the page: the notice line for failures and confirmations, and the modal
// dialogs that ask for a name or a confirmation (the page's own, so they follow the locale
// and never block the page's script).
import { h, replace, copyText } from "./dom.js";
import { isCancellation, failureOf } from "./client.js";
import { t, onLocaleChange } from "./i18n.js";

// Notices. Each view has its own: it shows in #notice while that view is shown, waits hidden
// while another view is, and goes when dismissed or when the action that failed succeeds. The
// page has one of its own in #page-notice for what concerns the whole page (an approval that
// failed, a toast's action, the MCP server down), shown whatever the view.
const PAGE = "page";
// The view shown now (setNoticeView); notices raised before any view is shown are the page's.
let shownView = null;
// The notice of each owner (a view's key, or PAGE): { kind, nodes, source, timer, key }.
const notices = new Map();

// Told of the views whose notice is a failure, each time that changes (the tabs mark them, so
// that a failure in a view not shown is not missed).
let failuresListener = null;

export function onViewFailures(fn) {
  failuresListener = fn;
  tellFailures();
}

function tellFailures() {
  if (!failuresListener) return;
  const keys = new Set();
  for (const [owner, n] of notices) if (owner !== PAGE && n.kind.split(" ")[0] === "error") keys.add(owner);
  failuresListener(keys);
}

// A notice in the previous locale goes with it.
onLocaleChange(() => {
  for (const owner of [...notices.keys()]) dropNotice(owner);
});

// Whose notice a call raises: the page's when asked for, else the view holding `where` (an
// element of a view, or a view's key), else the view shown now.
function ownerOf(where) {
  if (where === PAGE) return PAGE;
  if (typeof where === "string" && where) return where;
  const section = where && typeof where.closest === "function" ? where.closest("section.view") : null;
  if (section && section.id.startsWith("view-")) return section.id.slice("view-".length);
  return shownView || PAGE;
}

function boxOf(owner) {
  if (owner === PAGE) return document.getElementById("page-notice");
  return owner === shownView ? document.getElementById("notice") : null;
}

function drawNotice(owner) {
  const box = boxOf(owner);
  if (!box) return;
  const n = notices.get(owner);
  if (!n) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  box.className = "notice " + n.kind;
  replace(box, n.nodes);
  box.hidden = false;
}

function dropNotice(owner) {
  const n = notices.get(owner);
  if (!n) return;
  clearTimeout(n.timer);
  notices.delete(owner);
  drawNotice(owner);
  tellFailures();
}

// Puts up the notice of `owner`: `kind` is "error" or "info" (with further classes after a
// space), `build(dismiss)` makes its content. `key` names a notice the program keeps up
// itself, so that it can take it down again (hidePageNotice).
function putNotice(owner, kind, build, source, key) {
  const old = notices.get(owner);
  if (old) clearTimeout(old.timer);
  const n = { kind, nodes: [], source: kind === "error" && source ? source : null, timer: null, key: key || null };
  n.nodes = build(() => {
    if (notices.get(owner) === n) dropNotice(owner);
  });
  notices.set(owner, n);
  // Confirmations go away by themselves; failures stay until dismissed.
  if (kind === "info") {
    n.timer = setTimeout(() => {
      if (notices.get(owner) === n) dropNotice(owner);
    }, 4000);
  }
  drawNotice(owner);
  tellFailures();
}

function dismissButton(dismiss) {
  return h("button", { type: "button", class: "link", text: t("dismiss"), on: { click: dismiss } });
}

function notice(text, kind, source, where, key) {
  putNotice(ownerOf(where), kind, (dismiss) => [h("span", { class: "notice-text" }, text), dismissButton(dismiss)], source, key);
}

// The page shows view `key`: its notice, if it has one, takes the notice line; the one of the
// view left waits until that view is shown again.
export function setNoticeView(key) {
  if (key === shownView) return;
  shownView = key;
  drawNotice(key);
}

// Takes down the notice `where` names (by default the one of the view shown now).
export function clearNotice(where) {
  dropNotice(ownerOf(where));
}

// The closed "Details" under a failure's sentence: the code and the program's own text, for
// support; nothing when the sentence says it all.
export function failureDetails(details) {
  if (!details || details.length === 0) return null;
  return h(
    "details",
    { class: "failure-details" },
    h("summary", { text: t("failureDetails") }),
    ...details.map((text) => h("pre", { text })),
  );
}

// The page's text of `key` with its {name} values filled from vars as elements of their own,
// marked as the user's data (names, a tool a peer offers): for the page's language check and
// for anyone reading the page, the values are not the page's words.
export function textWithValues(key, vars) {
  const parts = [];
  const template = t(key);
  let at = 0;
  for (const m of template.matchAll(/\{(\w+)\}/g)) {
    if (m.index > at) parts.push(template.slice(at, m.index));
    const v = vars && vars[m[1]] !== undefined && vars[m[1]] !== null ? String(vars[m[1]]) : m[0];
    parts.push(h("span", { class: "value", text: v, attrs: { "data-user-text": "" } }));
    at = m.index + m[0].length;
  }
  if (at < template.length) parts.push(template.slice(at));
  return parts;
}

// A version a tool reported, in an element of class `cls`; what is no version (a shell's
// complaint while asking for it, "/usr/bin/chromium: 9: [: …: unexpected operator") shows as
// unknown, its text under "Details". Nothing for no version.
export function versionLine(version, cls) {
  const text = String(version || "").trim();
  if (text === "") return null;
  if (text.length <= 80 && !/: |\n/.test(text) && /\d/.test(text)) return h("span", { class: cls, text });
  return h("span", { class: cls }, t("versionUnknown"), failureDetails([text]));
}

// Shows an operation's failure as one sentence in the page's language (its code's, else the
// first piece of the program's message) with the rest under "Details"; a cancellation shows
// nothing. `source` names the action, so that its next success clears the notice
// (clearErrorOf); `where` says whose notice it is (see ownerOf).
export function showError(err, source, where) {
  if (isCancellation(err)) return;
  const { sentence, details } = failureOf(err);
  putNotice(
    ownerOf(where),
    "error",
    (dismiss) => [h("div", { class: "notice-body" }, h("span", { class: "notice-text", text: sentence }), failureDetails(details)), dismissButton(dismiss)],
    source,
  );
}

// The action succeeded: a failure notice it left goes, in whichever view it is.
export function clearErrorOf(source) {
  if (!source) return;
  for (const [owner, n] of [...notices]) if (n.source === source) dropNotice(owner);
}

// The name of the action a button starts: its id, else its label.
function actionOf(button) {
  if (!button) return null;
  return button.id || button.getAttribute("aria-label") || button.textContent || null;
}

export function showInfo(text, where) {
  notice(text, "info", null, where);
}

// The notices of one view (or of the page, "page"), for what it shows while it is not the view
// in front: a load at start, an event from the program.
export function noticesOf(where) {
  return {
    showError: (err, source) => showError(err, source, where),
    showInfo: (text) => showInfo(text, where),
  };
}

// A notice of the page's own that stays until the program says it no longer applies (or the
// user dismisses it); showing it again under the same key replaces it.
export function showPageNotice(key, text) {
  notice(text, "error", null, PAGE, key);
}

export function hidePageNotice(key) {
  const n = notices.get(PAGE);
  if (n && n.key === key) dropNotice(PAGE);
}

// A link the window could not open: its address to copy, with the reason. The link was
// followed in the view shown now, so the notice is that view's.
export function showLinkFallback(url, detail) {
  putNotice(ownerOf(null), "error link-fallback", (dismiss) => {
    const address = h("input", { type: "text", class: "wide link-address", value: String(url || ""), readOnly: true, attrs: { "aria-label": t("copyLink") } });
    return [
      h("span", { class: "notice-text", text: t("linkFallback") }),
      address,
      h("button", {
        type: "button",
        class: "copy-link",
        text: t("copyLink"),
        on: {
          click: async (e) => {
            const button = e.currentTarget;
            button.textContent = (await copyText(address.value)) ? t("copied") : t("copyFailed");
          },
        },
      }),
      detail ? h("span", { class: "muted link-detail", text: String(detail) }) : null,
      dismissButton(dismiss),
    ];
  });
}

// Runs an operation for a button: the button is disabled meanwhile, a failure is shown (as the
// notice of the button's view) until dismissed or until the same action succeeds.
// Resolves with the result, or undefined after a failure.
export async function run(button, fn) {
  const source = actionOf(button);
  if (button) button.disabled = true;
  try {
    const result = await fn();
    clearErrorOf(source);
    return result;
  } catch (err) {
    showError(err, source, button);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// Runs an operation for a button as run does, but shows a failure as a notice of its own,
// tied to no action (an earlier failure stays until dismissed or replaced).
// Resolves with the result, or undefined after a failure.
export async function runUntied(button, fn) {
  if (button) button.disabled = true;
  try {
    return await fn();
  } catch (err) {
    showError(err, null, button);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

function modal(build) {
  return new Promise((resolve) => {
    const dialog = h("dialog", { class: "modal" });
    const done = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      done(null);
    });
    build(dialog, done);
    document.body.appendChild(dialog);
    dialog.showModal();
  });
}

// Asks for one line of text; resolves with it (trimmed), or null when cancelled.
export function ask(label, value = "") {
  return modal((dialog, done) => {
    const input = h("input", { type: "text", value, class: "wide", attrs: { "aria-label": label } });
    const form = h(
      "form",
      {
        on: {
          submit: (e) => {
            e.preventDefault();
            const text = input.value.trim();
            done(text === "" ? null : text);
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: label }), input),
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "submit", class: "primary", text: t("ok") }),
        h("button", { type: "button", text: t("cancel"), on: { click: () => done(null) } }),
      ),
    );
    dialog.appendChild(form);
    queueMicrotask(() => {
      input.focus();
      input.select();
    });
  });
}

// Asks for a confirmation; resolves true or false.
export function confirmDialog(text, okText) {
  return modal((dialog, done) => {
    const ok = h("button", { type: "button", class: "primary", text: okText || t("ok"), on: { click: () => done(true) } });
    dialog.append(
      h("p", { text }),
      h("div", { class: "buttons" }, ok, h("button", { type: "button", text: t("cancel"), on: { click: () => done(false) } })),
    );
    queueMicrotask(() => ok.focus());
  }).then((v) => v === true);
}
