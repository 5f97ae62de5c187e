// The connectors view: every connector instance with its state, blocker and last error, and
// connect/disconnect where the program offers them. Pending approvals are answered in the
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
      h("p", { class: "muted", text: id + " · " + (c.transport || "") + " · " + t("tools", { n: c.toolsCount || 0 }) }),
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
