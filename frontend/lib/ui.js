// Shared pieces of the page: the notice line for failures and confirmations, and the modal
// dialogs that ask for a name or a confirmation (the page's own, so they follow the locale
// and never block the page's script).
import { h, replace, copyText } from "./dom.js";
import { isCancellation, errorText } from "./client.js";
import { t, onLocaleChange } from "./i18n.js";

let noticeTimer = null;
// The action whose failure the notice shows (see run): its next success clears it.
let noticeSource = null;

// A notice in the previous locale goes with it.
onLocaleChange(() => clearNotice());

function notice(text, kind, source) {
  const box = document.getElementById("notice");
  if (!box) return;
  clearTimeout(noticeTimer);
  noticeSource = kind === "error" && source ? source : null;
  box.className = "notice " + kind;
  replace(
    box,
    h("span", { class: "notice-text", text }),
    h("button", { type: "button", class: "link", text: t("dismiss"), on: { click: () => clearNotice() } }),
  );
  box.hidden = false;
  // Confirmations go away by themselves; failures stay until dismissed.
  if (kind === "info") noticeTimer = setTimeout(clearNotice, 4000);
}

export function clearNotice() {
  noticeSource = null;
  const box = document.getElementById("notice");
  if (!box) return;
  box.hidden = true;
  box.replaceChildren();
}

// Shows an operation's failure text as it came (explained in the page's locale when its code
// is known); a cancellation shows nothing. `source` names the action, so that its next
// success clears the notice (clearErrorOf).
export function showError(err, source) {
  if (isCancellation(err)) return;
  notice(errorText(err), "error", source);
}

// The action succeeded: a failure notice it left goes.
export function clearErrorOf(source) {
  if (source && noticeSource === source) clearNotice();
}

// The name of the action a button starts: its id, else its label.
function actionOf(button) {
  if (!button) return null;
  return button.id || button.getAttribute("aria-label") || button.textContent || null;
}

export function showInfo(text) {
  notice(text, "info");
}

// A link the window could not open: its address to copy, with the reason.
export function showLinkFallback(url, detail) {
  const box = document.getElementById("notice");
  if (!box) return;
  clearTimeout(noticeTimer);
  noticeSource = null;
  box.className = "notice error link-fallback";
  const address = h("input", { type: "text", class: "wide link-address", value: String(url || ""), readOnly: true, attrs: { "aria-label": t("copyLink") } });
  replace(
    box,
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
    h("button", { type: "button", class: "link", text: t("dismiss"), on: { click: () => clearNotice() } }),
  );
  box.hidden = false;
}

// Runs an operation for a button: the button is disabled meanwhile, a failure is shown until
// dismissed or until the same action succeeds.
// Resolves with the result, or undefined after a failure.
export async function run(button, fn) {
  const source = actionOf(button);
  if (button) button.disabled = true;
  try {
    const result = await fn();
    clearErrorOf(source);
    return result;
  } catch (err) {
    showError(err, source);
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
    showError(err);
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
