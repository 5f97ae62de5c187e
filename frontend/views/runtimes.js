// The Runtimes view: the platform runtimes with their status, version and components; detect
// all, check one, install or repair one (its "runtime:log" lines shown as they come), the
// health check with its answer, and the runtime's logs opened in the system.
import { h, replace, shortTime } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, textOr, onLocaleChange, describeFailure, translateMessage } from "../lib/i18n.js";
import { run, showError, showInfo, failureDetails, versionLine } from "../lib/ui.js";

// Install lines kept per runtime (the program keeps as many in its answer).
const logLimit = 200;

// A runtime's name: the page's own for the program's runtimes, else the name it sent.
function runtimeName(r) {
  return textOr("runtimeName." + r.id, translateMessage(r.name || r.id));
}

export function createRuntimesView(section) {
  const state = {
    runtimes: [],
    loaded: false,
    busy: new Map(), // runtime id -> the action running ("install", "health", "check")
    logs: new Map(), // runtime id -> lines of its last install
    health: new Map(), // runtime id -> { ok, text } or { ok, version } (drawn in the locale of the moment)
  };
  const refs = {};

  function statusClass(status) {
    if (status === "builtin" || status === "installed") return "ok";
    if (status === "missing" || status === "repair_required" || status === "failed") return "warn";
    return "";
  }

  function statusText(status) {
    const key = { builtin: "runtimeBuiltin", installed: "runtimeInstalled", missing: "runtimeMissing", repair_required: "runtimeRepair", unchecked: "runtimeUnchecked", failed: "runtimeFailed" }[status];
    return key ? t(key) : status || t("unknown");
  }

  function healthText(health) {
    if (health.ok) return t("healthOK", { version: health.version });
    return health.text || (health.status ? statusText(health.status) : t("runtimeFailed"));
  }

  // The health line: a failure reads as one sentence, with the program's whole text (an
  // installer's output among it) under "Details".
  function healthLine(health) {
    const attrs = { role: "status" };
    if (health.ok || !health.text) return h("p", { class: ["runtime-health", health.ok ? "ok" : "error"], attrs, text: healthText(health) });
    // An install that failed says so in the page's words: what the installer wrote (pip's
    // retries and all) is no sentence.
    const { sentence, details } = describeFailure(health.code, health.text, health.install ? t("runtimeInstallFailed") : undefined);
    return h("div", { class: ["runtime-health", "error"], attrs }, h("p", { class: "runtime-health-sentence", text: sentence }), failureDetails(details));
  }

  function replaceRuntime(r) {
    if (!r || !r.id) return;
    const i = state.runtimes.findIndex((x) => x.id === r.id);
    if (i >= 0) state.runtimes[i] = r;
    else state.runtimes.push(r);
  }

  async function act(button, id, what, fn) {
    state.busy.set(id, what);
    draw();
    try {
      await run(null, fn);
    } finally {
      state.busy.delete(id);
      draw();
    }
  }

  function install(button, r) {
    state.logs.set(r.id, []);
    return act(button, r.id, "install", async () => {
      const result = await call("RuntimeInstall", r.id);
      if (result && result.runtime) replaceRuntime(result.runtime);
      // The answer holds the whole log: it stands in for lines that arrived before the view
      // listened or while the stream was down.
      if (result && Array.isArray(result.logs) && result.logs.length >= (state.logs.get(r.id) || []).length) state.logs.set(r.id, result.logs.slice(-logLimit));
      if (result && result.status === "failed") state.health.set(r.id, { ok: false, text: result.error || "", install: true });
      else showInfo(t("runtimeInstallDone", { name: runtimeName(r) }));
    });
  }

  function healthCheck(button, r) {
    return act(button, r.id, "health", async () => {
      try {
        const checked = await call("RuntimeHealthCheck", r.id);
        replaceRuntime(checked);
        const ready = checked && (checked.status === "builtin" || checked.status === "installed");
        state.health.set(r.id, ready ? { ok: true, version: checked.version || "" } : { ok: false, text: (checked && checked.hint) || "", status: checked && checked.status });
      } catch (err) {
        state.health.set(r.id, { ok: false, code: err && err.code, text: err && err.message !== undefined ? String(err.message) : String(err) });
      }
    });
  }

  function check(button, r) {
    return act(button, r.id, "check", async () => {
      const list = await call("RuntimeCheck", [r.id]);
      for (const x of list || []) replaceRuntime(x);
    });
  }

  function drawRow(r) {
    const busy = state.busy.get(r.id);
    const health = state.health.get(r.id);
    const lines = state.logs.get(r.id) || [];
    const missing = r.missingComponents || [];
    return h(
      "li",
      { class: ["card", "runtime"], dataset: { id: r.id }, attrs: { "aria-busy": busy ? "true" : "false" } },
      h(
        "div",
        { class: "toolbar small" },
        h("h3", { class: "runtime-name", text: runtimeName(r) }),
        h("span", { class: ["badge", "runtime-status", statusClass(r.status)], dataset: { status: r.status || "" }, text: statusText(r.status) }),
        versionLine(r.version, "runtime-version muted"),
        h("span", { class: "spacer" }),
        busy ? h("span", { class: "runtime-busy", attrs: { role: "status" }, text: busy === "install" ? t("installing") : busy === "health" ? t("healthChecking") : t("checking") }) : null,
      ),
      r.desc ? h("p", { class: "muted runtime-desc", text: textOr("runtimeDesc." + r.id, translateMessage(r.desc)) }) : null,
      r.hint ? h("p", { class: "runtime-hint", text: translateMessage(r.hint) }) : null,
      (r.components || []).length ? h("p", { class: "runtime-components path", text: t("runtimeComponents", { list: r.components.join(", ") }) }) : null,
      missing.length ? h("p", { class: "warn", text: t("runtimeMissingComponents", { list: missing.join(", ") }) }) : null,
      r.checkedAt ? h("p", { class: "muted", text: t("checkedAt", { time: shortTime(r.checkedAt) }) }) : null,
      health ? healthLine(health) : null,
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "button", class: "check-runtime", text: t("check"), disabled: !!busy || !has("RuntimeCheck"), on: { click: (e) => check(e.currentTarget, r) } }),
        h("button", { type: "button", class: "health-runtime", text: t("healthCheck"), disabled: !!busy || !has("RuntimeHealthCheck"), on: { click: (e) => healthCheck(e.currentTarget, r) } }),
        r.installable
          ? h("button", {
              type: "button",
              class: ["primary", "install-runtime"],
              text: r.status === "installed" || r.status === "builtin" || r.status === "repair_required" ? t("repair") : t("install"),
              disabled: !!busy || !has("RuntimeInstall"),
              on: { click: (e) => install(e.currentTarget, r) },
            })
          : null,
        h("button", { type: "button", class: "logs-runtime", text: t("openLogs"), disabled: !has("RuntimeOpenLogs"), on: { click: (e) => run(e.currentTarget, () => call("RuntimeOpenLogs", r.id)) } }),
      ),
      lines.length ? h("pre", { class: "runtime-log events", attrs: { "aria-live": "polite" }, text: lines.join("\n") }) : null,
    );
  }

  function draw() {
    if (!refs.list) return;
    if (!state.loaded) {
      replace(refs.list, h("li", { class: "muted", text: t("loading") }));
      return;
    }
    if (state.runtimes.length === 0) {
      replace(refs.list, h("li", { class: "muted", text: t("noRuntimes") }));
      return;
    }
    replace(refs.list, state.runtimes.map(drawRow));
  }

  function build() {
    refs.list = h("ul", { id: "runtime-list", class: "cards" });
    const detect = h("button", {
      type: "button",
      id: "detect-runtimes",
      text: t("detectRuntimes"),
      disabled: !has("RuntimesDetect"),
      on: {
        click: () =>
          run(detect, async () => {
            detect.textContent = t("detecting");
            try {
              state.runtimes = (await call("RuntimesDetect")) || [];
              state.loaded = true;
            } finally {
              detect.textContent = t("detectRuntimes");
            }
            draw();
          }),
      },
    });
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("navRuntimes") }), h("span", { class: "spacer" }), detect, h("button", { type: "button", id: "refresh-runtimes", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } })),
      h("p", { class: "muted", text: t("runtimesHelp") }),
      refs.list,
    );
    draw();
  }

  async function load() {
    if (!has("RuntimesList")) return;
    state.runtimes = (await call("RuntimesList")) || [];
    state.loaded = true;
    draw();
  }

  on("runtime:log", (payload) => {
    if (!payload || typeof payload !== "object" || !payload.runtimeId) return;
    const lines = state.logs.get(payload.runtimeId) || [];
    lines.push(String(payload.line ?? ""));
    if (lines.length > logLimit) lines.splice(0, lines.length - logLimit);
    state.logs.set(payload.runtimeId, lines);
    draw();
  });
  onLocaleChange(build);
  build();

  return {
    start: () => load().catch((err) => showError(err, null, section)),
  };
}
