// The log view: the Canvas tool-call log (grown by "canvas:log-appended") with the connector
// calls beside the MCP tool calls, and the program's events as they arrive, one readable line
// each with the event's data behind a disclosure.
import { h, replace, shortTime } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, getLocale, operationName, stateWord } from "../lib/i18n.js";
import { run, confirmDialog, showError } from "../lib/ui.js";

const logLimit = 200;
const eventLimit = 200;
// Event payloads (whole connector lists among them) are cut for the list.
const eventTextLimit = 1000;

// The readable kind of an event name: the page's word for it, else the name itself.
function eventKind(name) {
  const word = stateWord("event", name);
  return word === name ? String(name || "") : word;
}

// A short summary of an event's data.
export function eventSummary(name, p) {
  if (p === null || p === undefined) return "";
  if (typeof p !== "object") return String(p).slice(0, 160);
  switch (name) {
    case "canvas:log-appended": {
      const e = p.log || p;
      const outcome = e.errorMessage ? e.errorMessage : e.result || "";
      return [operationName(e.toolName || e.callType || ""), outcome].filter(Boolean).join(" · ");
    }
    case "canvas:mcp-activity":
      return t("eventActivity", { tool: p.toolName ? operationName(p.toolName) : "—", n: p.totalActiveCalls || 0 });
    case "canvas:connectors-changed": {
      const items = Array.isArray(p.items) ? p.items : [];
      return t("eventConnectors", { n: items.length, connected: p.connectedCount || 0, pending: (p.pendingApprovals || []).length });
    }
    case "canvas:mcp-runtime-changed": {
      const st = p.mcpStatus || p.status || p;
      if (st && typeof st.localRunning === "boolean") return st.localRunning ? t("mcpRunning") : t("mcpStopped");
      break;
    }
    case "pending launch":
      return t("eventPendingLaunch", { app: p.appId || "" });
    case "pending import":
      return t("eventPendingImport", { paths: (Array.isArray(p.paths) ? p.paths : []).join(", ") });
    default:
      break;
  }
  // Anything else: its first plain fields.
  const parts = [];
  for (const [key, value] of Object.entries(p)) {
    if (value === null || typeof value === "object" || value === "") continue;
    parts.push(key + "=" + String(value));
    if (parts.length === 4) break;
  }
  return parts.join(" ").slice(0, 200);
}

export function createLogView(section) {
  const state = { logs: [] };
  const refs = {};
  // Entry id -> the MCP client's name the live event gave (the stored entry keeps its own
  // attribution); kept while the page is open.
  const clientNames = new Map();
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
    const connector = entry.callType === "connector";
    // A connector call's tool is "<connector>/<tool>".
    const slash = connector ? String(entry.toolName || "").indexOf("/") : -1;
    const tool = connector
      ? t("connectorCall", {
          connector: slash > 0 ? entry.toolName.slice(0, slash) : entry.toolName || "",
          tool: slash > 0 ? entry.toolName.slice(slash + 1) : "",
        })
      : operationName(entry.toolName || entry.callType || "");
    const outcome = connector ? stateWord("call", entry.result) : entry.result || "";
    return h(
      "tr",
      { class: [failed ? "failed" : "", connector ? "connector-call" : ""], dataset: { id: entry.id || "", callType: entry.callType || "" } },
      h("td", { text: shortTime(entry.time) }),
      // The MCP client's own name where the program knew it, else the stored attribution.
      h("td", { class: "client", text: clientNames.get(entry.id) || entry.sourceClient || "", title: entry.sourceClient || "" }),
      h("td", { class: "tool", text: tool, title: entry.toolName || entry.callType || "" }),
      h("td", { text: entry.canvasId || "" }),
      h("td", { class: "file", text: entry.filePath || "" }),
      h("td", { class: failed ? "error" : "", text: failed ? (connector ? outcome + ": " : "") + entry.errorMessage : outcome }),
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
      showError(err, null, section);
    }
  }

  on("canvas:log-appended", (p) => {
    const entry = p && typeof p === "object" ? p.log || p : null;
    if (!entry) return;
    if (entry.id && p.clientName) {
      clientNames.set(entry.id, String(p.clientName));
      if (clientNames.size > logLimit * 2) clientNames.delete(clientNames.keys().next().value);
    }
    if (entry.id && state.logs.some((e) => e.id === entry.id)) return;
    state.logs.unshift(entry);
    if (state.logs.length > logLimit) state.logs.length = logLimit;
    drawLogs();
  });
  on("*", (payload, name, data) => showEvent(name, data));
  onLocaleChange(() => {
    build();
    relabelEvents();
  });
  build();

  // One line per event: the time in the page's locale, the kind and a short summary; the
  // data itself behind a disclosure.
  function showEvent(name, data) {
    const text = typeof data === "string" ? data : JSON.stringify(data);
    const shown = text.length > eventTextLimit ? text.slice(0, eventTextLimit) + "…" : text;
    let payload = data;
    if (typeof data === "string") {
      try {
        payload = JSON.parse(data);
      } catch (_) {
        payload = data;
      }
    }
    const at = new Date();
    const line = h(
      "li",
      { class: "event", dataset: { kind: name } },
      h(
        "details",
        null,
        h(
          "summary",
          null,
          h("time", { class: "event-time", dataset: { at: at.toISOString() }, text: at.toLocaleTimeString(getLocale(), { hour12: false }) }),
          " ",
          h("span", { class: "event-kind", text: eventKind(name) }),
          " ",
          h("span", { class: "event-summary", text: eventSummary(name, payload) }),
        ),
        h("pre", { class: "event-data", text: shown }),
      ),
    );
    events.prepend(line);
    while (events.children.length > eventLimit) events.lastChild.remove();
  }

  // The times and kinds of the lines already shown follow a change of the page's locale.
  function relabelEvents() {
    for (const li of events.querySelectorAll("li.event")) {
      const time = li.querySelector(".event-time");
      if (time && time.dataset.at) time.textContent = new Date(time.dataset.at).toLocaleTimeString(getLocale(), { hour12: false });
      const kind = li.querySelector(".event-kind");
      if (kind) kind.textContent = eventKind(li.dataset.kind);
    }
  }

  return { start: load, showEvent };
}
