// The connectors view: every connector instance with its state, blocker and last error, and
// connect/disconnect where the program offers them; a native connector with a managed
// runtime also shows whether it is installed, its size on disk, the device its worker runs
// on and the last lines of its log; a connector with queued or running jobs shows them. Pending approvals are answered in the
// prompt area (lib/prompts.js), which every view shows.
import { h, replace, debounce } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, stateWord } from "../lib/i18n.js";
import { run, showError } from "../lib/ui.js";
import { setApprovals } from "../lib/prompts.js";

export function createConnectorsView(section) {
  const state = { snapshot: null };
  const refs = {};

  function build() {
    refs.summary = h("div", { id: "connectors-summary" });
    refs.list = h("ul", { id: "connector-list", class: "cards" });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("navConnectors") }),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "refresh-connectors", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } }),
      ),
      refs.summary,
      refs.list,
    );
    draw();
  }

  // A snapshot to show. Only the full list (and its change event) carries the pending
  // approvals, where a missing list means none; the answers of connect and disconnect do not.
  function apply(snapshot, withApprovals) {
    if (!snapshot || typeof snapshot !== "object") return;
    state.snapshot = snapshot;
    if (withApprovals) setApprovals(snapshot.pendingApprovals || []);
    draw();
  }

  function draw() {
    if (!refs.list) return;
    const s = state.snapshot;
    if (!s) {
      refs.summary.replaceChildren();
      refs.list.replaceChildren();
      return;
    }
    const summary = [h("p", { text: t("connectorsSummary", { connected: s.connectedCount || 0, tools: s.toolsCount || 0 }) })];
    if (s.registrySource) summary.push(h("p", { class: "muted", text: t("registry", { source: s.registrySource }) }));
    // While the cloud address is the built-in placeholder (a reserved ".invalid" host) the
    // catalogue cannot load: that is a setting to make, not an error.
    if (s.registryError && /\.invalid\b/i.test(s.registryError)) {
      summary.push(h("p", { class: "muted", id: "cloud-not-configured", text: t("cloudNotConfigured", { setting: "QUARNEL_API_BASE_URL" }) }));
    } else if (s.registryError) {
      summary.push(h("p", { class: "error", text: t("registryError", { error: s.registryError }) }));
    }
    replace(refs.summary, summary);
    const items = Array.isArray(s.items) ? s.items : [];
    if (items.length === 0) {
      replace(refs.list, h("li", { class: "muted", text: t("noConnectors") }));
      return;
    }
    replace(refs.list, items.map(card));
  }

  function card(c) {
    const id = c.instanceId || c.id;
    const name = c.displayName || c.name || id;
    const connected = c.state === "connected" || c.state === "degraded";
    const buttons = h("div", { class: "buttons" });
    if (!connected && has("CanvasConnectConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "primary connect",
          text: t("connect"),
          attrs: { "aria-label": t("connect") + " " + name },
          on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasConnectConnector", id))).then(load) },
        }),
      );
    }
    if (connected && has("CanvasDisconnectConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "disconnect",
          text: t("disconnect"),
          attrs: { "aria-label": t("disconnect") + " " + name },
          on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasDisconnectConnector", id))).then(load) },
        }),
      );
    }
    return h(
      "li",
      { class: "card connector", dataset: { id } },
      h(
        "div",
        { class: "toolbar" },
        h("h3", { class: "connector-name", text: name }),
        h("span", {
          class: ["badge", "state", connected ? "ok" : c.blocker ? "warn" : ""],
          dataset: { state: c.state || "" },
          text: c.state ? stateWord("state", c.state) : "—",
        }),
        h("span", { class: "spacer" }),
        buttons,
      ),
      c.description ? h("p", { class: "muted", text: c.description }) : null,
      c.blocker
        ? h("p", { class: "warn blocker", dataset: { blocker: c.blocker }, text: t("blocker") + ": " + stateWord("blocker", c.blocker) + (c.statusDetail ? " — " + c.statusDetail : "") })
        : null,
      !c.blocker && c.statusDetail ? h("p", { class: "muted", text: c.statusDetail }) : null,
      c.lastError ? h("p", { class: "error", text: t("lastError", { error: c.lastError }) }) : null,
      runtimeDetails(c),
      activeJobs(c),
      h("p", { class: "muted", text: id + " · " + (c.transport || "") + " · " + t("tools", { n: c.toolsCount || 0 }) }),
    );
  }

  // Bytes in the largest unit that keeps the number at or above 1, one decimal beyond bytes.
  function size(bytes) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let n = bytes;
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return i === 0 ? n + " B" : n.toFixed(1) + " " + units[i];
  }

  // What a managed runtime shows: installed or not, size, device and the last log lines.
  function runtimeDetails(c) {
    if (c.transport !== "native" || c.installStrategy !== "managed-runtime") return null;
    const facts = [t(c.installCompleted ? "managedRuntimeInstalled" : "managedRuntimeMissing")];
    if (c.diskUsageBytes > 0) facts.push(t("managedRuntimeDiskUsage", { size: size(c.diskUsageBytes) }));
    if (c.runtimeDevice) facts.push(t("managedRuntimeDevice", { device: c.runtimeDevice }));
    const logs = Array.isArray(c.logs) ? c.logs.slice(-3) : [];
    return h(
      "div",
      { class: "runtime", dataset: { installed: c.installCompleted ? "true" : "false" } },
      h("p", { class: "muted runtime-facts", text: facts.join(" · ") }),
      logs.length
        ? h("details", { class: "runtime-log" }, h("summary", { text: t("recentLog") }), h("ul", {}, logs.map((l) => h("li", { text: l }))))
        : null,
    );
  }

  // The jobs still queued or running (renders, installs): their count, and each of the
  // listed ones with its state, stage and progress.
  function activeJobs(c) {
    const n = Number(c.activeJobs) || 0;
    if (n <= 0) return null;
    const jobs = (Array.isArray(c.jobs) ? c.jobs : []).filter((j) => j && (j.state === "queued" || j.state === "running"));
    return h(
      "div",
      { class: "active-jobs", dataset: { count: String(n) } },
      h("p", { class: "active-jobs-count", text: t("activeJobs", { n }) }),
      jobs.length
        ? h(
            "ul",
            { class: "active-job-list" },
            jobs.map((j) => {
              const parts = [j.id, stateWord("job", j.state)];
              if (j.stage) parts.push(j.stage);
              if (typeof j.progress === "number" && j.progress > 0) parts.push(Math.round(j.progress * 100) + "%");
              return h("li", { class: "muted", dataset: { job: j.id || "", state: j.state }, text: parts.join(" · ") });
            }),
          )
        : null,
    );
  }

  async function load() {
    if (!has("CanvasListConnectors")) return;
    try {
      apply(await call("CanvasListConnectors"), true);
    } catch (err) {
      showError(err);
    }
  }

  const reload = debounce(load, 200);
  // The event carries the whole list; it is applied at once.
  on("canvas:connectors-changed", (snapshot) => {
    if (snapshot && typeof snapshot === "object" && Array.isArray(snapshot.items)) apply(snapshot, true);
    else reload();
  });
  onLocaleChange(build);
  build();

  return { start: load };
}
