// Shared pieces of the page: the notice line for failures and confirmations, and the modal
// dialogs that ask for a name or a confirmation (the page's own, so they follow the locale
// and never block the page's script).
import { h, replace } from "./dom.js";
import { isCancellation, errorText } from "./client.js";
import { t, onLocaleChange } from "./i18n.js";

let noticeTimer = null;

// A notice in the previous locale goes with it.
onLocaleChange(() => clearNotice());

function notice(text, kind) {
  const box = document.getElementById("notice");
  if (!box) return;
  clearTimeout(noticeTimer);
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
  const box = document.getElementById("notice");
  if (!box) return;
  box.hidden = true;
  box.replaceChildren();
}

// Shows an operation's failure text as it came; a cancellation shows nothing.
export function showError(err) {
  if (isCancellation(err)) return;
  notice(errorText(err), "error");
}

export function showInfo(text) {
  notice(text, "info");
}

// Runs an operation for a button: the button is disabled meanwhile, a failure is shown.
// Resolves with the result, or undefined after a failure.
export async function run(button, fn) {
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
