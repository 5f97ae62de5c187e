// The window's toasts: every "notification-bridge:toast" the program sends shows at the page's
// corner with its title, content, level, source and time. A few show at once, each closable;
// one without actions leaves on its own after a while. Only three action types get a button:
// "open-app" (the app's running launch shown, or the app launched, with the payload as its app
// action) and the Canvas proposal's approve and reject (CanvasDecideProposal with the
// payload's proposal id and decision); a proposal decided elsewhere takes its toast with it.
// Titles and contents come from apps: text nodes only. A Canvas proposal's toast is the page's
// own: its title and buttons in the page's language, and its text, once the proposal's event
// names the project and the client, too.
import { h, fillText, shortTime } from "./dom.js";
import { call, on } from "./client.js";
import { t, textOr } from "./i18n.js";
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

// Shows one toast record.
export function showToast(payload) {
  const toast = object(payload);
  const level = levelKeys[toast.level] ? toast.level : "info";
  const el = h("section", { class: ["toast", "toast-" + level], dataset: { level, id: String(++seq) }, attrs: { role: "status" } });
  if (toast.proposalId) el.dataset.proposalId = String(toast.proposalId);
  const close = () => dismiss(el);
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
  el.append(
    h("div", { class: "toolbar" },
      h("span", { class: "badge toast-level", text: t(levelKeys[level]) }),
      h("strong", { class: "toast-title", text: title }),
      h("span", { class: "spacer" }),
      h("button", { type: "button", class: "link toast-close", text: "×", attrs: { "aria-label": t("dismiss") }, on: { click: close } })),
    toast.content ? h("p", { class: "toast-content", text: String(toast.content) }) : null,
    h("p", { class: "muted toast-meta" },
      source ? h("span", { class: "toast-source", text: source }) : null,
      source && toast.createdAt ? " · " : null,
      toast.createdAt ? h("span", { class: "toast-time", text: shortTime(String(toast.createdAt)) }) : null),
    buttons.length ? h("div", { class: "buttons" }, buttons) : null,
  );
  const area = box();
  area.appendChild(el);
  while (area.children.length > maxShown) dismiss(area.firstElementChild);
  // A toast that asks for a decision stays until it is answered or closed.
  if (buttons.length === 0) el.dataset.timer = String(setTimeout(close, stayMs));
  return el;
}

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
