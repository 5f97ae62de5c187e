// The window's toasts: every "notification-bridge:toast" the program sends shows at the page's
// corner with its title, content, level, source and time. A few show at once, each closable;
// one without actions leaves on its own after a while. Only three action types get a button:
// "open-app" (the app's running launch shown, or the app launched, with the payload as its app
// action) and the Canvas proposal's approve and reject (CanvasDecideProposal with the
// payload's proposal id and decision); a proposal decided elsewhere takes its toast with it.
// Titles and contents come from apps (shown as they came, text nodes only) or from the program
// itself (shown in the page's language); a toast shown is drawn again when the locale changes.
// A Canvas proposal's toast is the page's own: its title and buttons in the page's language,
// and its text, once the proposal's event names the project and the client, too.
import { h, replace, fillText, shortTime } from "./dom.js";
import { call, on } from "./client.js";
import { t, textOr, translateMessage, onLocaleChange } from "./i18n.js";
import { showError } from "./ui.js";

const maxShown = 4;
const stayMs = 8000;
const levelKeys = { info: "toastLevelInfo", success: "toastLevelSuccess", warning: "toastLevelWarning", error: "toastLevelError", urgent: "toastLevelUrgent" };

let openApp = null; // (appId, action) => Promise, given by the page
let seq = 0;

function box() {
  let el = document.getElementById("toasts");
  if (!el) {
    el = h("div", { id: "toasts", class: "toasts", attrs: { "aria-live": "polite" } });
    document.body.appendChild(el);
    // The page keeps room below its content as high as the toasts, so that whatever they
    // cover can be scrolled out from under them.
    new ResizeObserver(() => {
      const high = el.children.length ? Math.ceil(el.getBoundingClientRect().height) + 24 : 0;
      document.body.style.paddingBottom = high ? high + "px" : "";
    }).observe(el);
  }
  return el;
}

function object(v) {
  return v && typeof v === "object" && !Array.isArray(v) ? v : {};
}

// The button of one action, or null for a type the page does not run.
function actionButton(type, label, payload) {
  const p = object(payload);
  let run = null;
  let text = label;
  if (type === "open-app") {
    // The app is the toast's source app; the payload goes to it as its app action.
    run = (toast) => {
      if (!toast.sourceAppId || !openApp) return Promise.resolve();
      return openApp(String(toast.sourceAppId), Object.keys(p).length ? p : null);
    };
    text = text || t("toastOpenApp");
  } else if (type === "canvas-proposal-approve" || type === "canvas-proposal-reject") {
    const decision = typeof p.decision === "string" && p.decision ? p.decision : type === "canvas-proposal-approve" ? "approve" : "reject";
    run = () => call("CanvasDecideProposal", { proposalId: String(p.proposalId || ""), decision });
    // The page's own words for its own decision.
    text = t(type === "canvas-proposal-approve" ? "toastApprove" : "toastReject");
  } else {
    return null;
  }
  return { text, type, run };
}

function dismiss(el) {
  clearTimeout(Number(el.dataset.timer || 0));
  el.remove();
}

// The toast record each toast shown was drawn from (drawn again in a new locale).
const shownToasts = new WeakMap();

// Shows one toast record.
export function showToast(payload) {
  const toast = object(payload);
  const level = levelKeys[toast.level] ? toast.level : "info";
  const el = h("section", { class: ["toast", "toast-" + level], dataset: { level, id: String(++seq) }, attrs: { role: "status" } });
  if (toast.proposalId) el.dataset.proposalId = String(toast.proposalId);
  shownToasts.set(el, toast);
  fillToast(el, toast, level);
  const area = box();
  area.appendChild(el);
  while (area.children.length > maxShown) dismiss(area.firstElementChild);
  // A toast that asks for a decision stays until it is answered or closed.
  if (!el.querySelector("button.toast-action")) el.dataset.timer = String(setTimeout(() => dismiss(el), stayMs));
  return el;
}

// The content of one toast in the page's locale: an app's title and content as the app wrote
// them (marked as the user's data), the program's own in the page's language.
function fillToast(el, toast, level) {
  const close = () => dismiss(el);
  // A Canvas proposal's toast is the program's own, whatever source it names.
  const fromApp = !String(toast.actionType || "").startsWith("canvas-proposal-") && Boolean(toast.sourceAppId || toast.sourceAppName);
  const shown = (text) => (fromApp ? String(text || "") : translateMessage(String(text || "")));
  const userText = fromApp ? { "data-user-text": "" } : {};
  const actions = [
    actionButton(toast.actionType, toast.actionLabel, toast.actionPayload),
    actionButton(toast.secondaryActionType, toast.secondaryActionLabel, toast.secondaryActionPayload),
  ].filter(Boolean);
  const source = toast.sourceAppName || toast.sourceAppId || toast.featureName || "";
  const proposal = String(toast.actionType || "").startsWith("canvas-proposal-");
  const title = proposal ? t("toastProposalTitle") : String(toast.title || "");
  const buttons = actions.map((a) =>
    h("button", {
      type: "button",
      class: ["toast-action", a.type],
      text: a.text,
      on: {
        click: async (e) => {
          for (const b of el.querySelectorAll("button.toast-action")) b.disabled = true;
          try {
            await a.run(toast);
            close();
          } catch (err) {
            showError(err, null, "page");
            for (const b of el.querySelectorAll("button.toast-action")) b.disabled = false;
          }
          e.stopPropagation();
        },
      },
    }),
  );
  // The page's replace: a part the toast has not (no content, no buttons) is left out, where
  // the element's own replaceChildren would write it as "null".
  replace(
    el,
    h("div", { class: "toolbar" },
      h("span", { class: "badge toast-level", text: t(levelKeys[level]) }),
      h("strong", { class: "toast-title", text: proposal ? title : shown(toast.title), attrs: proposal ? {} : userText }),
      h("span", { class: "spacer" }),
      h("button", { type: "button", class: "link toast-close", text: "×", attrs: { "aria-label": t("dismiss") }, on: { click: close } })),
    toast.content ? h("p", { class: "toast-content", text: shown(toast.content), attrs: userText }) : null,
    h("p", { class: "muted toast-meta" },
      source ? h("span", { class: "toast-source", text: source, attrs: { "data-user-text": "" } }) : null,
      source && toast.createdAt ? " · " : null,
      toast.createdAt ? h("span", { class: "toast-time", text: shortTime(String(toast.createdAt)) }) : null),
    buttons.length ? h("div", { class: "buttons" }, buttons) : null,
  );
}

onLocaleChange(() => {
  const area = document.getElementById("toasts");
  if (!area) return;
  for (const el of area.querySelectorAll("section.toast")) {
    const toast = shownToasts.get(el);
    if (toast) fillToast(el, toast, el.dataset.level);
  }
});

// Starts showing the program's toasts; `open` launches or shows an app with an action.
export function startToasts(open) {
  openApp = open;
  on("notification-bridge:toast", (payload) => showToast(payload));
  // A new proposal's toast says in the page's language which client proposed what for which
  // project.
  on("canvas:proposal-created", (p) => {
    if (!p || typeof p !== "object" || !p.proposalId) return;
    for (const el of box().querySelectorAll("section.toast")) {
      if (el.dataset.proposalId !== String(p.proposalId)) continue;
      const content = el.querySelector(".toast-content");
      if (!content) continue;
      const kind = textOr("logKind." + String(p.proposalKind || ""), t("logKind.patch"));
      content.replaceChildren(
        ...fillText(t("toastProposalContent"), { project: p.canvasName || "", client: p.sourceClient || t("logUnknownClient"), kind }, ["project", "client"]),
      );
    }
  });
  // A proposal decided anywhere (its toast, the proposal list, an AI client) takes its toast.
  on("canvas:proposal-updated", (p) => {
    if (!p || typeof p !== "object" || !p.proposalId || p.status === "pending") return;
    for (const el of box().querySelectorAll("section.toast")) {
      if (el.dataset.proposalId === String(p.proposalId)) dismiss(el);
    }
  });
}
