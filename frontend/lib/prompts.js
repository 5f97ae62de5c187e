// The prompt area above every view: requests that wait for the user's answer whatever view
// is open. Connector approvals live here; further kinds of prompt add theirs with
// setPrompt(key, element) and clearPrompt(key).
import { h, shortTime } from "./dom.js";
import { call, has, on } from "./client.js";
import { t, onLocaleChange } from "./i18n.js";
import { showError, textWithValues } from "./ui.js";

const prompts = new Map(); // key -> element, in arrival order
let approvals = []; // the pending connector approvals, oldest first
const countListeners = new Set();

function area() {
  return document.getElementById("prompts");
}

// Adds and removes only what changed, so a prompt being answered keeps its focus.
function redraw() {
  const box = area();
  if (!box) return;
  const wanted = [...prompts.values()];
  for (const child of [...box.children]) if (!wanted.includes(child)) child.remove();
  for (const el of wanted) if (el.parentNode !== box) box.appendChild(el);
  box.hidden = prompts.size === 0;
}

export function setPrompt(key, element) {
  prompts.set(key, element);
  redraw();
}

export function clearPrompt(key) {
  if (prompts.delete(key)) redraw();
}

// Asks the user in the prompt area: a title, a text and one button per choice
// ({value, label, primary?}); resolves with the chosen value. Every text becomes a text node.
// A second question under the same key replaces the first, which resolves with null.
const questions = new Map(); // key -> resolve of the question shown
export function askPrompt(key, { title, text, choices }) {
  return new Promise((resolve) => {
    const earlier = questions.get(key);
    if (earlier) earlier(null);
    const titleId = "prompt-ask-" + key.replace(/[^A-Za-z0-9_-]/g, "_");
    const answer = (value) => {
      if (questions.get(key) !== resolve) return;
      questions.delete(key);
      clearPrompt(key);
      resolve(value);
    };
    questions.set(key, resolve);
    setPrompt(
      key,
      h(
        "section",
        { class: "prompt question", dataset: { key }, attrs: { role: "alertdialog", "aria-labelledby": titleId } },
        h("h2", { class: "prompt-title", id: titleId, text: title }),
        h("p", { class: "prompt-text", text }),
        h("div", { class: "buttons" },
          choices.map((c) => h("button", { type: "button", class: ["prompt-choice", c.primary ? "primary" : ""], dataset: { value: c.value }, text: c.label, on: { click: () => answer(c.value) } }))),
      ),
    );
  });
}

// Called with the number of pending connector approvals whenever it changes.
export function onApprovalCount(fn) {
  countListeners.add(fn);
  fn(approvals.length);
}

function approvalPrompt(approval) {
  const title = h("h2", { class: "prompt-title", text: t("approvalTitle") });
  const titleId = "prompt-" + approval.id;
  title.id = titleId;
  const answer = (approved) => async (e) => {
    const box = e.currentTarget.closest(".prompt");
    for (const b of box.querySelectorAll("button")) b.disabled = true;
    try {
      const asked = approvalsShown();
      const snapshot = await call("CanvasResolveConnectorApproval", approval.id, approved);
      setApprovals(snapshot && snapshot.pendingApprovals, asked);
    } catch (err) {
      showError(err, null, "page");
      // Answered elsewhere or gone: show what is pending now.
      refreshApprovals();
    }
  };
  return h(
    "section",
    {
      class: "prompt approval",
      dataset: { approvalId: approval.id },
      attrs: { role: "alertdialog", "aria-labelledby": titleId },
    },
    title,
    h(
      "p",
      null,
      textWithValues("approvalBody", { connector: approval.connectorName || approval.connectorId, tool: approval.publicName || approval.toolName }),
    ),
    approval.arguments
      ? h("details", { open: true }, h("summary", { text: t("approvalArguments") }), h("pre", { class: "arguments", attrs: { "data-user-text": "" }, text: approval.arguments }))
      : null,
    h("p", { class: "muted", text: shortTime(approval.createdAt) }),
    h(
      "div",
      { class: "buttons" },
      h("button", { type: "button", class: "primary approve", text: t("approve"), on: { click: answer(true) } }),
      h("button", { type: "button", class: "deny", text: t("deny"), on: { click: answer(false) } }),
    ),
  );
}

// How many lists of pending approvals were shown so far.
let listsShown = 0;

export function approvalsShown() {
  return listsShown;
}

// Shows exactly the given pending approvals. A list that answers a request comes with
// `askedAt`, approvalsShown() when it was asked for: when another list was shown meanwhile
// (an event's, or another answer's) the answer may be older than it and is passed over; a
// change after it comes as an event of its own.
export function setApprovals(list, askedAt) {
  if (askedAt !== undefined && askedAt !== listsShown) return;
  listsShown++;
  showApprovals(list);
}

function showApprovals(list) {
  approvals = Array.isArray(list) ? list.filter((a) => a && a.id) : [];
  const keep = new Set(approvals.map((a) => "approval:" + a.id));
  for (const key of [...prompts.keys()]) {
    if (key.startsWith("approval:") && !keep.has(key)) prompts.delete(key);
  }
  for (const a of approvals) {
    const key = "approval:" + a.id;
    if (!prompts.has(key)) prompts.set(key, approvalPrompt(a));
  }
  redraw();
  for (const fn of countListeners) fn(approvals.length);
}

export async function refreshApprovals() {
  if (!has("CanvasListConnectors")) return;
  try {
    const asked = approvalsShown();
    const snapshot = await call("CanvasListConnectors");
    setApprovals(snapshot && snapshot.pendingApprovals, asked);
  } catch (err) {
    showError(err, null, "page");
  }
}

export function startPrompts() {
  // Every change of the connector list carries the pending approvals.
  on("canvas:connectors-changed", (snapshot) => {
    if (snapshot && typeof snapshot === "object") setApprovals(snapshot.pendingApprovals);
  });
  onLocaleChange(() => {
    for (const key of [...prompts.keys()]) if (key.startsWith("approval:")) prompts.delete(key);
    showApprovals(approvals);
  });
  refreshApprovals();
}
