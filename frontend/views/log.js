// The log view: the Canvas tool-call log (grown by "canvas:log-appended") with the connector
// calls beside the MCP tool calls, each row saying who did what on which project, and the
// program's events as they arrive, one sentence each with the event's fields behind a
// disclosure. Names the user gave or a client sent (clients, projects, files) are shown as
// they are and marked as user data.
import { h, fillText, replace, shortTime } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, textOr, onLocaleChange, getLocale, operationName, stateWord } from "../lib/i18n.js";
import { run, confirmDialog, showError } from "../lib/ui.js";
import { allRecentProjects } from "../lib/recent_projects.js";

const logLimit = 200;
const eventLimit = 200;
// A field's value is cut for the event's details (whole connector lists among them).
const fieldTextLimit = 1000;

// A sentence of the page's texts as nodes, the user data in it marked.
function sentence(key, vars, userFields = []) {
  return fillText(t(key), vars, userFields);
}

// An interface operation's name as the log records it ("CanvasSaveFile").
function isPageOperation(name) {
  return /^Canvas[A-Z]/.test(String(name || ""));
}

// The readable name of a tool or an operation of the page.
export function actionName(name) {
  const raw = String(name || "");
  if (isPageOperation(raw)) return textOr("logOp." + raw) || raw;
  return operationName(raw);
}

// The word of an entry's result.
function resultWord(entry) {
  if (entry.callType === "connector") return stateWord("call", entry.result);
  const word = entry.result ? textOr("logResult." + entry.result) : undefined;
  return word || entry.result || "";
}

// A connector call's tool is "<connector>/<tool>".
function connectorParts(entry) {
  const name = String(entry.toolName || "");
  const slash = name.indexOf("/");
  return slash > 0 ? { connector: name.slice(0, slash), tool: name.slice(slash + 1) } : { connector: name, tool: "" };
}

// Who did what: the user for the page's own operations and the decisions they gave, the
// client for its tool calls and proposals, and the program for what it did by itself.
export function describeEntry(entry, clientName) {
  const client = clientName || entry.sourceClient || t("logUnknownClient");
  const name = String(entry.toolName || "");
  const connector = entry.callType === "connector";
  const you = { text: t("logYou"), user: false };
  const them = { text: client, user: true };
  if (name === "CanvasDecideProposal") {
    const kind = textOr("logKind." + entry.callType) || entry.callType || "";
    const key = !entry.userConfirmed
      ? "logAutoApproved"
      : entry.result === "rejected"
        ? "logDecisionRejected"
        : entry.result === "apply_failed"
          ? "logDecisionFailed"
          : "logDecisionApproved";
    return { by: entry.userConfirmed ? you : { text: t("logAutomatic"), user: false }, what: sentence(key, { client, kind }, ["client"]) };
  }
  if (connector) {
    const parts = connectorParts(entry);
    if (entry.result === "approved" && entry.userConfirmed) {
      return { by: you, what: sentence("logConnectorApproved", { ...parts, client }, ["client", "connector", "tool"]) };
    }
    return { by: them, what: sentence("connectorCall", parts, ["connector", "tool"]) };
  }
  if (isPageOperation(name)) {
    // A generated image an AI client handed over is the client's; a server that stopped by
    // itself is the program's.
    if (entry.callType === "image_result" && entry.sourceClient) return { by: them, what: [actionName(name)] };
    if (name === "CanvasRestartMCPServer" && entry.result === "stopped") return { by: { text: t("logProgram"), user: false }, what: [actionName(name)] };
    return { by: you, what: [actionName(name)] };
  }
  return { by: them, what: [actionName(name || entry.callType || "")] };
}

// A short summary of a tool-call entry (the "canvas:log-appended" event's sentence): what was
// done, and its outcome.
function entrySummary(e, clientName) {
  const { what } = describeEntry(e, clientName);
  return [...what, " · ", e.errorMessage ? e.errorMessage : resultWord(e)];
}

// The sentence of a program event: its text in the page's locale, the user data in it marked.
export function eventSentence(name, p, projectName) {
  const payload = p && typeof p === "object" && !Array.isArray(p) ? p : {};
  const project = payload.canvasName || projectName(payload.canvasId) || "";
  const kind = payload.proposalKind ? textOr("logKind." + payload.proposalKind) || payload.proposalKind : "";
  switch (name) {
    case "canvas:log-appended":
      return sentence("logEvent.canvas:log-appended", { summary: entrySummary(payload.log || payload, payload.clientName) });
    case "canvas:mcp-activity":
      return sentence("logEvent.canvas:mcp-activity", {
        tool: payload.toolName ? actionName(payload.toolName) : "—",
        n: payload.totalActiveCalls || 0,
      });
    case "canvas:connectors-changed":
      return sentence("logEvent.canvas:connectors-changed", {
        n: Array.isArray(payload.items) ? payload.items.length : 0,
        connected: payload.connectedCount || 0,
        pending: (payload.pendingApprovals || []).length,
      });
    case "canvas:mcp-runtime-changed": {
      const st = payload.mcpStatus || payload.status || payload;
      return sentence("logEvent.canvas:mcp-runtime-changed", { state: st && st.localRunning ? t("mcpRunning") : t("mcpStopped") });
    }
    case "canvas:proposal-created":
      return sentence("logEvent.canvas:proposal-created", { client: payload.sourceClient || t("logUnknownClient"), kind, project }, ["client", "project"]);
    case "canvas:proposal-updated":
      return sentence("logEvent.canvas:proposal-updated", { kind, project, status: textOr("logResult." + payload.status) || payload.status || "" }, ["project"]);
    case "canvas:workspace-updated":
      return sentence("logEvent.canvas:workspace-updated", { project }, ["project"]);
    case "shell:dialog-requested":
      return sentence(payload.kind === "message" ? "logEvent.shell:message-dialog-requested" : "logEvent.shell:dialog-requested", { title: payload.title || "" });
    case "shell:launch-app":
    case "pending launch":
    case "web:status":
    case "web:request-denied":
    case "web:proxy-error":
      return sentence("logEvent." + name, { appId: payload.appId || payload.appID || "" }, ["appId"]);
    case "shell:open-url-failed":
      return sentence("logEvent.shell:open-url-failed", { url: payload.url || "" }, ["url"]);
    case "pending import":
      return sentence("logEvent.pending import", { paths: (Array.isArray(payload.paths) ? payload.paths : []).join(", ") }, ["paths"]);
    case "canvas:state-migration-progress":
      return sentence("logEvent.canvas:state-migration-progress", { completed: payload.completed || 0, total: payload.total || 0 });
    default:
      break;
  }
  if (name.startsWith("job:")) {
    const id = payload.id || payload.jobId || "";
    if (textOr("logEvent." + name, undefined) !== undefined) return sentence("logEvent." + name, { id }, ["id"]);
  }
  if (textOr("logEvent." + name, undefined) !== undefined) return sentence("logEvent." + name, {});
  return sentence("logEventOther", { name });
}

// The fields of an event for its details: one line per top-level field, nested values as JSON.
function eventFields(data) {
  let payload = data;
  if (typeof data === "string") {
    try {
      payload = JSON.parse(data);
    } catch (_) {
      payload = data;
    }
  }
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) {
    const text = typeof payload === "string" ? payload : JSON.stringify(payload);
    return { payload, rows: [["", String(text)]] };
  }
  const rows = Object.entries(payload).map(([key, value]) => {
    const text = value !== null && typeof value === "object" ? JSON.stringify(value) : String(value);
    return [key, text.length > fieldTextLimit ? text.slice(0, fieldTextLimit) + "…" : text];
  });
  return { payload, rows };
}

export function createLogView(section) {
  const state = { logs: [] };
  const refs = {};
  // Entry id -> the MCP client's name the live event gave (the stored entry keeps its own
  // attribution); kept while the page is open.
  const clientNames = new Map();
  // Project id -> its name, from the recent list and the events that name projects.
  const projectNames = new Map();
  let namesAsked = null;
  // The ids the recent list was read again for: a project that is gone is asked for once.
  const namesSought = new Set();
  // The events list survives redraws: it is the page's record of what arrived.
  const events = h("ol", { id: "events", class: "events" });

  const projectName = (id) => (id ? projectNames.get(id) : undefined);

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
    const { by, what } = describeEntry(entry, clientNames.get(entry.id));
    const outcome = resultWord(entry);
    const project = projectName(entry.canvasId);
    const userText = { "data-user-text": "" };
    return h(
      "tr",
      { class: [failed ? "failed" : "", connector ? "connector-call" : ""], dataset: { id: entry.id || "", callType: entry.callType || "" } },
      h("td", { class: "log-time", text: shortTime(entry.time) }),
      h("td", { class: "client", text: by.text, title: entry.sourceClient || "", attrs: by.user ? userText : {} }),
      h("td", { class: "tool", title: entry.toolName || entry.callType || "" }, ...what),
      entry.canvasId
        ? h("td", { class: ["log-project", project ? "" : "muted"], title: entry.canvasId, attrs: project ? userText : {}, text: project || t("logProjectGone") })
        : h("td", { class: "log-project" }),
      h("td", { class: "file", text: entry.filePath || "", attrs: entry.filePath ? userText : {} }),
      h("td", { class: ["log-result", failed ? "error" : ""], text: failed ? outcome + ": " + entry.errorMessage : outcome }),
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

  // Reads the names of the projects from the recent list; a name not found there is asked
  // for again when an entry or event names a project the page does not know.
  function readNames() {
    if (namesAsked) return namesAsked;
    namesAsked = allRecentProjects()
      .then((items) => {
        for (const p of items) if (p && p.id) projectNames.set(p.id, String(p.name || ""));
      })
      .catch(() => {})
      .then(() => {
        namesAsked = null;
        drawLogs();
      });
    return namesAsked;
  }

  function learnName(id, name) {
    if (!id || typeof name !== "string" || name === "" || projectNames.get(id) === name) return;
    projectNames.set(id, name);
    drawLogs();
  }

  async function load() {
    if (!has("CanvasListLogs")) return;
    try {
      const [logs] = await Promise.all([call("CanvasListLogs", logLimit), readNames()]);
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
    if (entry.canvasId && !projectNames.has(entry.canvasId) && !namesSought.has(entry.canvasId)) {
      namesSought.add(entry.canvasId);
      readNames();
    }
    drawLogs();
  });
  for (const name of ["canvas:workspace-updated", "canvas:proposal-created", "canvas:proposal-updated"]) {
    on(name, (p) => p && typeof p === "object" && learnName(p.canvasId, p.canvasName));
  }
  on("*", (payload, name, data) => showEvent(name, data));
  onLocaleChange(() => {
    build();
    relabelEvents();
  });
  build();

  // The summary line of an event: the time in the page's locale and its sentence.
  function eventSummaryNodes(li) {
    const at = new Date(li.dataset.at);
    return [
      h("time", { class: "event-time", dataset: { at: li.dataset.at }, text: at.toLocaleTimeString(getLocale(), { hour12: false }) }),
      " ",
      h("span", { class: "event-summary" }, ...eventSentence(li.dataset.kind, li.eventPayload, projectName)),
    ];
  }

  // One line per event: its sentence, and its fields behind a closed disclosure.
  function showEvent(name, data) {
    const { payload, rows } = eventFields(data);
    const line = h("li", { class: "event", dataset: { kind: name, at: new Date().toISOString() } });
    line.eventPayload = payload;
    const summary = h("summary", null);
    summary.append(...eventSummaryNodes(line));
    line.append(
      h(
        "details",
        null,
        summary,
        h(
          "dl",
          { class: "event-fields", attrs: { "aria-label": t("logEventFields") } },
          rows.flatMap(([key, value]) => [h("dt", null, h("code", { text: key })), h("dd", { text: value })]),
        ),
      ),
    );
    events.prepend(line);
    while (events.children.length > eventLimit) events.lastChild.remove();
  }

  // The lines already shown follow a change of the page's locale.
  function relabelEvents() {
    for (const li of events.querySelectorAll("li.event")) {
      const summary = li.querySelector("summary");
      if (summary) replace(summary, ...eventSummaryNodes(li));
    }
  }

  return { start: load, showEvent };
}
