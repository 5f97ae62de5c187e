// The log view: the Canvas tool-call log (grown by "canvas:log-appended") and the program's
// events as they arrive.
import { h, replace, shortTime } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, confirmDialog, showError } from "../lib/ui.js";

const logLimit = 200;
const eventLimit = 200;
// Event payloads (whole connector lists among them) are cut for the list.
const eventTextLimit = 1000;

export function createLogView(section) {
  const state = { logs: [] };
  const refs = {};
  // The events list survives redraws: it is the page's record of what arrived.
  const events = h("ol", { id: "events", class: "events" });

  function build() {
    refs.table = h("tbody", { id: "canvas-log-rows" });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("toolLog") }),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "refresh-log", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } }),
        h("button", {
          type: "button",
          id: "clear-log",
          text: t("clearLog"),
          on: {
            click: async (e) => {
              const button = e.currentTarget;
              if (!(await confirmDialog(t("confirmClearLog"), t("clearLog")))) return;
              run(button, async () => {
                await call("CanvasClearLogs");
                state.logs = [];
                drawLogs();
              });
            },
          },
        }),
      ),
      h(
        "div",
        { class: "table-wrap" },
        h(
          "table",
          { id: "canvas-log", class: "log" },
          h(
            "thead",
            null,
            h(
              "tr",
              null,
              ["colTime", "colClient", "colTool", "colCanvas", "colFile", "colResult"].map((k) => h("th", { attrs: { scope: "col" }, text: t(k) })),
            ),
          ),
          refs.table,
        ),
      ),
      h("h2", { text: t("programEvents") }),
      events,
    );
    drawLogs();
  }

  function row(entry) {
    const failed = !!entry.errorMessage;
    return h(
      "tr",
      { class: failed ? "failed" : "", dataset: { id: entry.id || "" } },
      h("td", { text: shortTime(entry.time) }),
      h("td", { text: entry.sourceClient || "" }),
      h("td", { class: "tool", text: entry.toolName || entry.callType || "" }),
      h("td", { text: entry.canvasId || "" }),
      h("td", { text: entry.filePath || "" }),
      h("td", { class: failed ? "error" : "", text: failed ? entry.errorMessage : entry.result || "" }),
    );
  }

  function drawLogs() {
    if (!refs.table) return;
    if (state.logs.length === 0) {
      replace(refs.table, h("tr", null, h("td", { class: "muted", attrs: { colspan: "6" }, text: t("noLog") })));
      return;
    }
    replace(refs.table, state.logs.map(row));
  }

  async function load() {
    if (!has("CanvasListLogs")) return;
    try {
      const logs = await call("CanvasListLogs", logLimit);
      state.logs = Array.isArray(logs) ? logs : [];
      drawLogs();
    } catch (err) {
      showError(err);
    }
  }

  on("canvas:log-appended", (p) => {
    const entry = p && typeof p === "object" ? p.log || p : null;
    if (!entry) return;
    if (entry.id && state.logs.some((e) => e.id === entry.id)) return;
    state.logs.unshift(entry);
    if (state.logs.length > logLimit) state.logs.length = logLimit;
    drawLogs();
  });
  on("*", (payload, name, data) => showEvent(name, data));
  onLocaleChange(build);
  build();

  function showEvent(name, data) {
    const text = String(data);
    const shown = text.length > eventTextLimit ? text.slice(0, eventTextLimit) + "…" : text;
    events.prepend(h("li", { text: new Date().toLocaleTimeString() + "  " + name + "  " + shown }));
    while (events.children.length > eventLimit) events.lastChild.remove();
  }

  return { start: load, showEvent };
}
