// The AI bridge view: the switch, the providers and the limits (saved together), each
// provider's API key typed and sent once (the page only ever learns whether one is stored),
// the mapping of the five AI features to providers with their check, provider tests with the
// stored test state, trial generations followed while they run, the apps' decisions per
// feature, and the usage log. Names, addresses, models and messages come from users, apps and
// providers: they only ever become text nodes and input values.
import { h, replace, shortTime } from "../lib/dom.js";
import { call, has } from "../lib/client.js";
import { t, onLocaleChange, translateMessage, describeFailure } from "../lib/i18n.js";
import { runUntied, showError, showInfo, confirmDialog, failureDetails } from "../lib/ui.js";

const features = ["ai.text.generate", "ai.vision.analyze", "ai.image.generate", "ai.model3d.generate", "ai.video.generate"];
const featureKeys = {
  "ai.text.generate": "aiFeatureText",
  "ai.vision.analyze": "aiFeatureVision",
  "ai.image.generate": "aiFeatureImage",
  "ai.model3d.generate": "aiFeatureModel3D",
  "ai.video.generate": "aiFeatureVideo",
};
// The features a trial generation exists for, and those whose providers run tasks.
const trialFeatures = ["ai.image.generate", "ai.model3d.generate", "ai.video.generate"];
const taskFeatures = new Set(["ai.model3d.generate", "ai.video.generate"]);
const providerTypes = ["openai-compatible", "quarnel-official"];
const limitFields = [
  ["maxInputChars", "aiLimitMaxInputChars"],
  ["maxOutputTokens", "aiLimitMaxOutputTokens"],
  ["perAppDailyCalls", "aiLimitPerAppDailyCalls"],
  ["mediaMaxFileSizeMB", "aiLimitMediaMaxFileSizeMB"],
];
// The bridge's message keys and the page's texts for them.
const messageKeys = {
  "ai.message.configChecked": "aiMsgConfigChecked",
  "ai.smoke.message.queued": "aiMsgSmokeQueued",
  "ai.smoke.message.running": "aiMsgSmokeRunning",
  "ai.smoke.message.model3dRunning": "aiMsgSmokeModel3DRunning",
  "ai.smoke.message.videoRunning": "aiMsgSmokeVideoRunning",
  "ai.smoke.message.succeeded": "aiMsgSmokeSucceeded",
  "ai.smoke.message.failed": "aiMsgSmokeFailed",
  "ai.smoke.message.canceled": "aiMsgSmokeCanceled",
  "ai.smoke.message.timeout": "aiMsgSmokeTimeout",
};
// A trial's state with how far it got, one sentence each.
function trialStatusText(status, n) {
  switch (status) {
    case "queued": return t("aiTrialQueuedAt", { n });
    case "canceling": return t("aiTrialCancelingAt", { n });
    case "succeeded": return t("aiTrialSucceeded");
    case "failed": return t("aiTrialFailedAt", { n });
    case "canceled": return t("aiTrialCanceledAt", { n });
    default: return t("aiTrialRunningAt", { n });
  }
}
const terminal = new Set(["succeeded", "failed", "canceled"]);
const pollMs = 2000;

export function featureLabel(feature) {
  return featureKeys[feature] ? t(featureKeys[feature]) : String(feature || "");
}

// The page's text for a bridge message key; the message itself when the key has none.
function keyedMessage(key, message) {
  if (key && messageKeys[key]) return t(messageKeys[key]);
  return translateMessage(String(message || ""));
}

export function createAIBridgeView(section) {
  const state = {
    config: null, // the last AIBridgeConfigView
    draft: null, // the configuration being edited: { enabled, providers, featureMapping, limits }
    checks: new Map(), // feature -> AIBridgeTestResult of the last check
    tests: new Map(), // provider id -> AIBridgeTestResult of the last test
    trials: new Map(), // feature -> AIBridgeSmokeTest
    images: new Map(), // trial id -> data URL of its image
    logged: new Set(), // ids of finished trials after which the usage log was read again
    permissions: [],
    logs: [],
    count: 0,
    limit: 50,
  };
  const refs = {};
  const timers = new Map(); // feature -> poll timer

  function build() {
    refs.settings = h("div", { id: "ai-settings" });
    refs.providers = h("ul", { id: "ai-providers", class: "cards" });
    refs.mapping = h("div", { id: "ai-mapping" });
    refs.trials = h("ul", { id: "ai-trials", class: "cards" });
    refs.permissions = h("ul", { id: "ai-permissions", class: "cards" });
    refs.usage = h("div", { id: "ai-usage" });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("navAIBridge") }),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ai-refresh", text: t("refresh"), on: { click: (e) => runUntied(e.currentTarget, load) } }),
      ),
      refs.settings,
      h("div", { class: "toolbar" }, h("h3", { text: t("aiProviders") }), h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ai-add-provider", text: t("aiAddProvider"), on: { click: addProvider } })),
      refs.providers,
      h("h3", { text: t("aiFeatureMapping") }),
      refs.mapping,
      h("div", { class: "buttons" }, h("button", { type: "button", class: "primary", id: "ai-save-config", text: t("save"), on: { click: (e) => runUntied(e.currentTarget, saveConfig) } })),
      h("h3", { text: t("aiTrials") }),
      refs.trials,
      h("h3", { text: t("aiAppPermissions") }),
      refs.permissions,
      h("h3", { text: t("aiUsage") }),
      refs.usage,
    );
    drawAll();
  }

  function drawAll() {
    drawSettings();
    drawProviders();
    drawMapping();
    drawTrials();
    drawPermissions();
    drawUsage();
  }

  // ---- the configuration ----

  function draftOf(view) {
    return {
      enabled: !!view.enabled,
      providers: (view.providers || []).map((p) => ({ ...p })),
      featureMapping: JSON.parse(JSON.stringify(view.featureMapping || {})),
      limits: { ...(view.limits || {}) },
    };
  }

  // The draft as the bridge's configuration record: the providers without the page's own
  // flags (the key stays where it is stored).
  function configRecord() {
    const d = state.draft;
    return {
      enabled: d.enabled,
      providers: d.providers.map((p) => {
        const { configured, isNew, ...rest } = p;
        return rest;
      }),
      featureMapping: d.featureMapping,
      limits: d.limits,
    };
  }

  async function loadConfig() {
    const view = await call("AIBridgeGetConfig");
    state.config = view;
    state.draft = draftOf(view);
    drawSettings();
    drawProviders();
    drawMapping();
    drawTrials();
  }

  async function saveConfig() {
    const view = await call("AIBridgeSaveConfig", configRecord());
    state.config = view;
    state.draft = draftOf(view);
    drawSettings();
    drawProviders();
    drawMapping();
    showInfo(t("saved"));
  }

  function drawSettings() {
    if (!refs.settings) return;
    const d = state.draft;
    if (!d) {
      refs.settings.replaceChildren();
      return;
    }
    const enabled = h("input", { type: "checkbox", id: "ai-enabled", checked: d.enabled, on: { change: (e) => { d.enabled = e.currentTarget.checked; } } });
    const limits = limitFields.map(([key, label]) =>
      h("label", { class: "stack" }, h("span", { text: t(label) }),
        h("input", { type: "number", id: "ai-limit-" + key, min: 0, value: String(d.limits[key] ?? 0), on: { input: (e) => { d.limits[key] = Number(e.currentTarget.value) || 0; } } })),
    );
    replace(refs.settings, h("div", { class: "card" }, h("label", {}, enabled, " ", t("aiEnabled")), h("div", { class: "fields" }, limits)));
  }

  function addProvider() {
    if (!state.draft) return;
    let n = state.draft.providers.length + 1;
    while (state.draft.providers.some((p) => p.id === "provider-" + n)) n++;
    state.draft.providers.push({ id: "provider-" + n, type: "openai-compatible", name: "", baseUrl: "", timeoutMs: 60000, configured: false, isNew: true });
    drawProviders();
    drawMapping();
  }

  // The stored test state of a provider as one sentence: its status, when it was last tested
  // and when last verified, as far as they are known.
  function providerTestState(p) {
    if (!p.lastStatus && !p.lastTestedAt && !p.lastVerifiedAt) return t("aiNotTested");
    const status = t({ success: "aiStatusSuccess", configured: "aiStatusConfigured", failed: "aiStatusFailed" }[p.lastStatus] || "aiStatusUnknown");
    const time = p.lastTestedAt ? shortTime(p.lastTestedAt) : "";
    const verified = p.lastVerifiedAt ? shortTime(p.lastVerifiedAt) : "";
    if (time && verified) return t("aiTestStatusTestedVerified", { status, time, verified });
    if (time) return t("aiTestStatusTested", { status, time });
    if (verified) return t("aiTestStatusVerified", { status, verified });
    return t("aiTestStatus", { status });
  }

  function drawProviders() {
    if (!refs.providers) return;
    const d = state.draft;
    if (!d) {
      refs.providers.replaceChildren();
      return;
    }
    if (d.providers.length === 0) {
      replace(refs.providers, h("li", { class: "muted", text: t("aiNoProviders") }));
      return;
    }
    replace(refs.providers, d.providers.map((p, index) => providerCard(p, index)));
  }

  function providerCard(p, index) {
    const field = (key, label, type = "text") =>
      h("label", { class: "stack" }, h("span", { text: t(label) }),
        h("input", {
          type,
          class: "provider-" + key,
          value: String(p[key] ?? ""),
          readOnly: key === "id" && !p.isNew,
          on: { input: (e) => { p[key] = type === "number" ? Number(e.currentTarget.value) || 0 : e.currentTarget.value; if (key === "id" || key === "name") drawMapping(); } },
        }));
    const type = h("select", { class: "provider-type", on: { change: (e) => { p.type = e.currentTarget.value; } } },
      providerTypes.map((v) => h("option", { value: v, text: v })));
    type.value = p.type;
    const key = h("input", { type: "password", class: "provider-key", autocomplete: "off", placeholder: t("aiKeyPlaceholder") });
    const test = state.tests.get(p.id);
    const name = p.name || p.id;
    const button = (cls, label, ariaLabel, fn) => h("button", { type: "button", class: cls, text: t(label), attrs: { "aria-label": ariaLabel }, on: { click: (e) => runUntied(e.currentTarget, fn) } });
    return h(
      "li",
      { class: "card provider", dataset: { id: p.id } },
      h("div", { class: "fields" }, field("id", "aiProviderId"), field("name", "aiProviderName"),
        h("label", { class: "stack" }, h("span", { text: t("aiProviderType") }), type),
        field("baseUrl", "aiProviderBaseUrl", "url"), field("timeoutMs", "aiProviderTimeout", "number")),
      h("p", { class: "provider-key-state" + (p.configured ? " ok" : " muted"), text: p.configured ? t("aiKeyStored") : t("aiKeyMissing") }),
      h("div", { class: "fields" }, key,
        button("set-key", "aiSetKey", t("aiSetKeyFor", { name }), async () => {
          if (!key.value) return;
          // A provider not saved yet is saved first: the key belongs to a stored provider.
          if (p.isNew || !(state.config.providers || []).some((s) => s.id === p.id)) await saveConfig();
          const value = key.value;
          key.value = "";
          await call("AIBridgeSetProviderKey", p.id, value);
          await loadConfig();
        }),
        p.configured ? button("clear-key", "aiClearKey", t("aiClearKeyFor", { name }), async () => {
          await call("AIBridgeClearProviderKey", p.id);
          await loadConfig();
        }) : null,
        button("test-provider", "aiTestProvider", t("aiTestProviderFor", { name }), async () => {
          // The test sends the model chosen in the mapping: what the form shows is saved first,
          // so the test never uses a model the user has since changed.
          await saveConfig();
          const result = await call("AIBridgeTestProvider", p.id);
          state.tests.set(p.id, result);
          await loadConfig();
          await loadUsage();
        }),
        button("remove-provider", "remove", t("aiRemoveProviderFor", { name }), async () => {
          state.draft.providers.splice(index, 1);
          drawProviders();
          drawMapping();
        })),
      h("p", { class: "muted provider-test-state", text: providerTestState(p) }),
      p.lastError ? h("p", { class: "error provider-last-error", text: translateMessage(p.lastError) }) : null,
      test ? testResultLine(test, "provider-test-result") : null,
    );
  }

  // A test's or a check's result as one sentence with its time; a failure says what went
  // wrong, its code and the provider's own text under "Details".
  function testResultLine(r, cls) {
    const ms = r.durationMs || 0;
    let text;
    let details = [];
    if (r.success) {
      const message = keyedMessage(r.messageKey, r.message);
      if (message && message !== t("aiTestSucceeded")) text = ms ? t("aiTestPassedTimedWith", { ms, message }) : t("aiTestPassedWith", { message });
      else text = ms ? t("aiTestPassedTimed", { ms }) : t("aiTestSucceeded");
    } else {
      const failure = describeFailure(r.errorCode, r.message || "");
      const message = failure.sentence;
      details = failure.details;
      if (message) text = ms ? t("aiTestFailedTimedWith", { ms, message }) : t("aiTestFailedWith", { message });
      else text = ms ? t("aiTestFailedTimed", { ms }) : t("aiTestFailed");
    }
    return h("div", { class: [cls, r.success ? "ok" : "error"], dataset: { success: r.success ? "true" : "false" } },
      h("p", { class: "test-result-text", text }), failureDetails(details));
  }

  function drawMapping() {
    if (!refs.mapping) return;
    const d = state.draft;
    if (!d) {
      refs.mapping.replaceChildren();
      return;
    }
    const rows = features.map((f) => {
      const m = d.featureMapping[f] || (d.featureMapping[f] = { enabled: false, providerId: "", model: "", endpoint: "" });
      const provider = h("select", { class: "mapping-provider", on: { change: (e) => { m.providerId = e.currentTarget.value; } } },
        d.providers.map((p) => h("option", { value: p.id, text: p.name ? p.name + " (" + p.id + ")" : p.id })));
      provider.value = m.providerId;
      const text = (key, label) => h("label", { class: "stack" }, h("span", { text: t(label) }),
        h("input", { type: "text", class: "mapping-" + key, value: m[key] || "", on: { input: (e) => { m[key] = e.currentTarget.value; } } }));
      const check = state.checks.get(f);
      return h(
        "li",
        { class: "card mapping", dataset: { feature: f } },
        h("div", { class: "toolbar" },
          h("label", {}, h("input", { type: "checkbox", class: "mapping-enabled", checked: !!m.enabled, on: { change: (e) => { m.enabled = e.currentTarget.checked; } } }), " ", featureLabel(f)),
          h("span", { class: "spacer" }),
          h("button", { type: "button", class: "verify-feature", text: t("aiVerifyFeature"), attrs: { "aria-label": t("aiVerifyFeatureFor", { feature: featureLabel(f) }) },
            on: { click: (e) => runUntied(e.currentTarget, async () => {
              state.checks.set(f, await call("AIBridgeVerifyFeatureConfig", f));
              drawMapping();
            }) } })),
        h("div", { class: "fields" },
          h("label", { class: "stack" }, h("span", { text: t("aiMappingProvider") }), provider),
          text("model", "aiMappingModel"), text("endpoint", "aiMappingEndpoint"),
          taskFeatures.has(f) ? [text("statusEndpoint", "aiMappingStatusEndpoint"), text("cancelEndpoint", "aiMappingCancelEndpoint")] : null),
        check ? testResultLine(check, "feature-check-result") : null,
      );
    });
    replace(refs.mapping, h("ul", { class: "cards" }, rows));
  }

  // ---- trials ----

  function drawTrials() {
    if (!refs.trials) return;
    replace(refs.trials, trialFeatures.map(trialCard));
  }

  function trialCard(f) {
    const trial = state.trials.get(f);
    const running = trial && !terminal.has(trial.status);
    const children = [
      h("div", { class: "toolbar" }, h("h4", { text: featureLabel(f) }), h("span", { class: "spacer" }),
        running
          ? h("button", { type: "button", class: "cancel-trial", text: t("cancel"), attrs: { "aria-label": t("aiCancelTrialFor", { feature: featureLabel(f) }) },
            on: { click: (e) => runUntied(e.currentTarget, async () => { setTrial(f, await call("AIBridgeCancelFeatureSmokeTest", trial.id)); }) } })
          : h("button", { type: "button", class: "start-trial", text: t("aiStartTrial"), attrs: { "aria-label": t("aiStartTrialFor", { feature: featureLabel(f) }) },
            on: { click: (e) => runUntied(e.currentTarget, async () => { setTrial(f, await call("AIBridgeStartFeatureSmokeTest", f)); }) } })),
    ];
    if (trial) {
      children.push(
        h("p", { class: "trial-status", dataset: { status: trial.status } },
          trialStatusText(trial.status, trial.progress || 0)),
        h("progress", { class: "trial-progress", max: 100, value: trial.progress || 0 }),
      );
      const message = keyedMessage(trial.messageKey, trial.message);
      if (message) children.push(h("p", { class: "trial-message" + (trial.status === "failed" ? " error" : " muted"), text: message }));
      // The provider's own words of a failure stay one click away.
      if (trial.status === "failed" && trial.message && trial.message !== message) children.push(failureDetails([trial.message]));
      if (trial.resultPath) {
        children.push(
          h("p", { class: "muted trial-result", text: trial.resultPath }),
          h("div", { class: "buttons" },
            h("button", { type: "button", class: "open-result", text: t("open"), on: { click: (e) => runUntied(e.currentTarget, () => call("ResultsOpen", trial.resultPath)) } }),
            h("button", { type: "button", class: "reveal-result", text: t("aiRevealResult"), on: { click: (e) => runUntied(e.currentTarget, () => call("ResultsReveal", trial.resultPath)) } })),
        );
        const url = state.images.get(trial.id);
        if (url) children.push(h("img", { class: "trial-image", src: url, alt: featureLabel(f) }));
      }
    }
    return h("li", { class: "card trial", dataset: { feature: f } }, children);
  }

  function setTrial(f, trial) {
    if (!trial) return;
    state.trials.set(f, trial);
    clearTimeout(timers.get(f));
    timers.delete(f);
    const finishedNow = terminal.has(trial.status) && !state.logged.has(trial.id);
    if (finishedNow) {
      // A finished trial is in the usage log: the log shows it.
      state.logged.add(trial.id);
      loadUsage().catch((err) => showError(err, null, section));
    }
    if (!terminal.has(trial.status)) {
      timers.set(f, setTimeout(() => pollTrial(f, trial.id), pollMs));
    } else if (trial.status === "succeeded" && trial.resultPath && f === "ai.image.generate" && !state.images.has(trial.id)) {
      call("ResultsReadDataURL", trial.resultPath)
        .then((url) => {
          state.images.set(trial.id, url);
          drawTrials();
        })
        .catch((err) => showError(err, null, section));
    }
    drawTrials();
  }

  async function pollTrial(f, id) {
    timers.delete(f);
    const current = state.trials.get(f);
    if (!current || current.id !== id) return;
    try {
      setTrial(f, await call("AIBridgeGetFeatureSmokeTest", id));
    } catch (err) {
      showError(err, null, section);
    }
  }

  // ---- app permissions ----

  async function loadPermissions() {
    const list = await call("AIBridgeListAppPermissions");
    state.permissions = Array.isArray(list) ? list : [];
    drawPermissions();
  }

  function decisionText(d) {
    return d === "allow" ? t("aiDecisionAllow") : d === "deny" ? t("aiDecisionDeny") : t("aiDecisionAsk");
  }

  function drawPermissions() {
    if (!refs.permissions) return;
    if (state.permissions.length === 0) {
      replace(refs.permissions, h("li", { class: "muted", text: t("aiNoApps") }));
      return;
    }
    replace(refs.permissions, state.permissions.map((p) => {
      const decisions = p.permissions || {};
      const listed = [...new Set([...(p.declaredFeatures || []), ...Object.keys(decisions)])];
      const name = p.appName || p.appId;
      const decide = (f, value) => (e) => runUntied(e.currentTarget, async () => {
        await call("AIBridgeSetAppPermission", p.appId, f, value);
        await loadPermissions();
      });
      return h(
        "li",
        { class: "card ai-app", dataset: { appId: p.appId } },
        h("h4", { class: "app-name", text: name, attrs: { "data-user-text": "" } }),
        h("p", { class: "muted", text: p.recentCallAt ? t("aiAppLastCall", { app: p.appId, time: shortTime(p.recentCallAt) }) : p.appId }),
        h("ul", { class: "plain" }, listed.map((f) =>
          h("li", { class: "ai-app-feature", dataset: { feature: f } },
            h("span", { class: "feature-name", text: featureLabel(f) }), " · ",
            h("span", { class: "decision", text: decisionText(decisions[f]) }), " ",
            h("button", { type: "button", class: "allow", text: t("aiAllow"), attrs: { "aria-label": t("aiAllowFor", { app: name, feature: featureLabel(f) }) }, on: { click: decide(f, "allow") } }),
            h("button", { type: "button", class: "deny", text: t("aiDeny"), attrs: { "aria-label": t("aiDenyFor", { app: name, feature: featureLabel(f) }) }, on: { click: decide(f, "deny") } }),
            h("button", { type: "button", class: "clear", text: t("aiClearDecision"), attrs: { "aria-label": t("aiClearDecisionFor", { app: name, feature: featureLabel(f) }) }, on: { click: decide(f, "") } })))),
      );
    }));
  }

  // ---- usage ----

  async function loadUsage() {
    const [list, count] = await Promise.all([call("AIBridgeListUsageLogs", state.limit), call("AIBridgeCountUsageLogs")]);
    state.logs = Array.isArray(list) ? list : [];
    state.count = Number(count) || 0;
    drawUsage();
  }

  function drawUsage() {
    if (!refs.usage) return;
    const limit = h("input", { type: "number", id: "ai-usage-limit", min: 1, value: String(state.limit),
      on: { change: (e) => { state.limit = Math.max(1, Number(e.currentTarget.value) || 50); runUntied(null, loadUsage); } } });
    const rows = state.logs.map((e) =>
      h("tr", { class: "usage-entry", dataset: { appId: e.appId || "" } },
        h("td", { text: shortTime(e.time || "") }),
        h("td", { class: "usage-app", text: e.appId || "" }),
        h("td", { text: featureLabel(e.feature) }),
        h("td", { text: [e.provider, e.model].filter(Boolean).join(" / ") }),
        h("td", { class: "usage-result", text: e.success ? t("aiUsageOk") : e.errorCode || t("aiUsageFailed") }),
        h("td", { text: t("aiDurationMs", { ms: e.durationMs || 0 }) }),
        h("td", { text: (e.inputChars || 0) + " / " + (e.outputChars || 0) })));
    replace(
      refs.usage,
      h("div", { class: "toolbar" },
        h("label", {}, t("aiUsageLimit"), " ", limit),
        h("span", { id: "ai-usage-count", class: "muted", text: t("aiUsageCount", { n: state.count }) }),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ai-usage-clear", text: t("aiUsageClear"), on: { click: (e) => runUntied(e.currentTarget, async () => {
          if (!(await confirmDialog(t("aiUsageClearConfirm"), t("aiUsageClear")))) return;
          await call("AIBridgeClearUsageLogs");
          await loadUsage();
        }) } })),
      state.logs.length === 0
        ? h("p", { class: "muted", text: t("aiNoUsage") })
        : h("table", { id: "ai-usage-table" },
          h("thead", {}, h("tr", {}, ["aiColTime", "aiColApp", "aiColFeature", "aiColProvider", "aiColResult", "aiColDuration", "aiColChars"].map((k) => h("th", { text: t(k) })))),
          h("tbody", {}, rows)),
    );
  }

  async function load() {
    if (!has("AIBridgeGetConfig")) return;
    try {
      await loadConfig();
      await loadPermissions();
      await loadUsage();
    } catch (err) {
      showError(err, null, section);
    }
  }

  onLocaleChange(build);
  build();

  return {
    start: load,
    onShow: () => {
      if (!has("AIBridgeGetConfig")) return;
      runUntied(null, async () => {
        await loadPermissions();
        await loadUsage();
      });
    },
  };
}
