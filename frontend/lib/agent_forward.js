// The task box that hands a canvas's work to a desktop AI program: the target, the task (or
// the instruction of a chat canvas), "forward" (copy, open and paste) and "copy and open",
// and what the program answered (opened, pasted, or what the user has to do by hand). A web
// canvas's box also previews the prompt that would be handed over. The box keeps what was
// typed while its view redraws.
import { h, replace } from "./dom.js";
import { call, has } from "./client.js";
import { t, getLocale, onLocaleChange } from "./i18n.js";
import { run } from "./ui.js";

const targets = [
  ["claude", "Claude"],
  ["codex", "Codex"],
  ["workbuddy", "WorkBuddy"],
  ["antigravity", "Antigravity"],
];

// kind "canvas" (a web canvas: the task prompt in the page's locale) or "chat" (a chat
// canvas's analysis prompt). canvasId() names the canvas ("" for the current project).
export function createAgentForwardPanel(kind, canvasId) {
  const prefix = kind === "chat" ? "chat-agent" : "agent";
  const ops =
    kind === "chat"
      ? { forward: "WeChatForwardToAgent", copy: "WeChatCopyForwardPrompt" }
      : { forward: "CanvasForwardToAgent", copy: "CanvasCopyAgentPromptAndOpen" };
  const state = { target: "claude", task: "", result: null, preview: null };
  const element = h("div", { id: prefix + "-forward", class: "card agent-forward" });

  // The inputs are made once and only relabelled on a locale change, so that nothing typed is
  // ever lost to a redraw; what is sent is read from them at the click.
  const select = h(
    "select",
    { id: prefix + "-target", on: { change: (e) => (state.target = e.currentTarget.value) } },
    targets.map(([key, name]) => h("option", { value: key, text: name, selected: key === state.target })),
  );
  const task = h("textarea", { id: prefix + "-task", rows: 3 });
  const targetLabel = h("span");
  const title = h("h3");
  const note = h("p", { class: "muted" });
  const sendButton = h("button", { type: "button", id: prefix + "-send", class: "primary", on: { click: (e) => send(e.currentTarget, ops.forward) } });
  const copyButton = h("button", { type: "button", id: prefix + "-copy", on: { click: (e) => send(e.currentTarget, ops.copy) } });
  const resultBox = h("div", { id: prefix + "-result", class: "agent-result", attrs: { "aria-live": "polite" } });
  // The prompt preview of a web canvas: the text the program would hand to the desktop AI.
  const previewOp = kind === "chat" ? "" : "CanvasBuildAgentPrompt";
  const previewButton = h("button", { type: "button", id: prefix + "-preview", on: { click: (e) => preview(e.currentTarget) } });
  const previewBox = h("pre", { id: prefix + "-prompt-preview", class: "events agent-prompt-preview", hidden: true });
  element.append(
    title,
    note,
    h("label", { class: "stack" }, targetLabel, select),
    task,
    h("div", { class: "buttons" }, sendButton, copyButton, previewButton),
    resultBox,
    previewBox,
  );

  async function preview(button) {
    const [id, , taskText, connectors, locale] = args();
    const text = await run(button, () => call(previewOp, id, taskText, connectors, locale));
    if (typeof text === "string") {
      state.preview = text;
      drawPreview();
    }
  }

  function drawPreview() {
    previewBox.hidden = state.preview === null;
    previewBox.textContent = state.preview || "";
    previewBox.setAttribute("aria-label", t("agentPromptPreview"));
  }

  function args() {
    state.target = select.value;
    state.task = task.value;
    return kind === "chat" ? [canvasId(), state.target, state.task] : [canvasId(), state.target, state.task, [], getLocale()];
  }

  async function send(button, op) {
    const answer = await run(button, () => call(op, ...args()));
    if (answer && typeof answer === "object") {
      state.result = answer;
      drawResult();
    }
  }

  function drawResult() {
    const r = state.result;
    if (!r) {
      resultBox.replaceChildren();
      return;
    }
    const facts = [t(r.opened ? "agentOpened" : "agentNotOpened", { target: r.target })];
    if (r.pasted) facts.push(t("agentPasted"));
    if (r.needsAccessibility) facts.push(t("agentNeedsAccessibility"));
    replace(
      resultBox,
      h("p", { class: r.pasted ? "ok" : "muted", dataset: { opened: String(!!r.opened), pasted: String(!!r.pasted) }, text: facts.join(" · ") }),
      r.detail ? h("p", { class: "warn", id: prefix + "-detail", text: r.detail }) : null,
    );
  }

  function draw() {
    element.hidden = !has(ops.forward);
    copyButton.hidden = !has(ops.copy);
    previewButton.hidden = !previewOp || !has(previewOp);
    previewButton.textContent = t("agentPreviewPrompt");
    drawPreview();
    title.textContent = t("agentForwardTitle");
    note.textContent = t("agentForwardNote");
    targetLabel.textContent = t("agentTarget");
    select.setAttribute("aria-label", t("agentTarget"));
    task.placeholder = t(kind === "chat" ? "agentInstructionPlaceholder" : "agentTaskPlaceholder");
    task.setAttribute("aria-label", t(kind === "chat" ? "agentInstruction" : "agentTask"));
    sendButton.textContent = t("agentForward");
    copyButton.textContent = t("agentCopyAndOpen");
    drawResult();
  }

  onLocaleChange(draw);
  draw();
  return {
    element,
    // A different canvas starts with no result shown.
    reset() {
      state.result = null;
      state.preview = null;
      drawResult();
      drawPreview();
    },
  };
}
