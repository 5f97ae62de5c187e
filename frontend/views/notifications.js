// The notification view: the bridge's switch and default channel, the channels (the local one
// and group-bot webhooks) with their test, the features apps registered with the user's
// bridge-side settings and an immediate run, the apps' decisions per capability, and the
// delivery log. Redrawn from "notification-bridge:state". Webhook addresses and secrets are
// typed and sent once: the page only ever shows the bridge's mask and whether a secret is
// stored. Names, titles and notes come from apps and users: text nodes and input values only.
import { h, replace, shortTime, fillText } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, stateWord, translateMessage } from "../lib/i18n.js";
import { runUntied, showError, showInfo, confirmDialog } from "../lib/ui.js";
import { appName } from "./apps.js";

const channelTypes = ["local", "feishu", "dingtalk", "wechat-work"];
const channelTypeKeys = { local: "ntfTypeLocal", feishu: "ntfTypeFeishu", dingtalk: "ntfTypeDingtalk", "wechat-work": "ntfTypeWeChatWork" };
const levels = ["info", "success", "warning", "error", "urgent"];
const levelKeys = { info: "toastLevelInfo", success: "toastLevelSuccess", warning: "toastLevelWarning", error: "toastLevelError", urgent: "toastLevelUrgent" };
const capabilities = ["send", "schedule"];
const capabilityKeys = { send: "ntfCapSend", schedule: "ntfCapSchedule" };

function typeText(type) {
  return channelTypeKeys[type] ? t(channelTypeKeys[type]) : String(type || "");
}

function splitList(text) {
  return String(text || "").split(/[,，\s]+/).map((s) => s.trim()).filter(Boolean);
}

export function createNotificationsView(section) {
  const state = {
    snapshot: null,
    logs: [],
    limit: 50,
    form: null, // the channel being edited: a channel view, or {} for a new one
    runs: new Map(), // feature record id -> NotificationSendResult of its last run here
    installedApps: [], // the installed apps a channel may be limited to, read when a form opens
  };
  const refs = {};

  function build() {
    refs.settings = h("div", { id: "ntf-settings" });
    refs.channels = h("ul", { id: "ntf-channels", class: "cards" });
    refs.form = h("div", { id: "ntf-channel-form" });
    refs.features = h("ul", { id: "ntf-features", class: "cards" });
    refs.permissions = h("ul", { id: "ntf-permissions", class: "cards" });
    refs.log = h("div", { id: "ntf-log" });
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("navNotifications") }), h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ntf-refresh", text: t("refresh"), on: { click: (e) => runUntied(e.currentTarget, load) } })),
      refs.settings,
      h("div", { class: "toolbar" }, h("h3", { text: t("ntfChannels") }), h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ntf-new-channel", text: t("ntfNewChannel"), on: { click: () => openForm({}) } })),
      refs.form,
      refs.channels,
      h("h3", { text: t("ntfFeatures") }),
      refs.features,
      h("h3", { text: t("ntfPermissions") }),
      refs.permissions,
      h("h3", { text: t("ntfLog") }),
      refs.log,
    );
    drawAll();
  }

  function drawAll() {
    drawSettings();
    drawChannels();
    drawForm();
    drawFeatures();
    drawPermissions();
    drawLog();
  }

  const settings = () => (state.snapshot && state.snapshot.settings) || { enabled: false, defaultChannelId: "", channels: [] };
  const channels = () => settings().channels || [];

  // ---- settings ----

  function drawSettings() {
    if (!refs.settings) return;
    if (!state.snapshot) {
      refs.settings.replaceChildren();
      return;
    }
    const s = settings();
    const enabled = h("input", { type: "checkbox", id: "ntf-enabled", checked: !!s.enabled });
    const def = h("select", { id: "ntf-default-channel" }, channels().map((c) => h("option", { value: c.id, text: (c.name || c.id) + " · " + typeText(c.type) })));
    def.value = s.defaultChannelId || "";
    replace(refs.settings, h("div", { class: "card fields" },
      h("label", {}, enabled, " ", t("ntfEnabled")),
      h("label", { class: "stack" }, h("span", { text: t("ntfDefaultChannel") }), def),
      h("button", { type: "button", class: "primary", id: "ntf-save-settings", text: t("save"), on: { click: (e) => runUntied(e.currentTarget, async () => {
        await call("NotificationBridgeSaveSettings", { enabled: enabled.checked, defaultChannelId: def.value });
        showInfo(t("saved"));
        await load();
      }) } })));
  }

  // ---- channels ----

  // A test's answer in words: a webhook channel's test went out; the local channel's shows its
  // toast at the window's corner, and says whether the desktop showed it too or why not.
  function testAnswered(answer, name) {
    if (!answer || !answer.toast) {
      showInfo(t("ntfTestSent", { name }));
      return;
    }
    const desktop = answer.desktop || {};
    // The desktop's reason is its notification service's own words.
    showInfo(desktop.delivered ? t("ntfTestShown") : fillText(t("ntfTestShownWindowOnly"), { reason: desktop.reason || "—" }, ["reason"]));
  }

  // A log entry's title: the program's own (a debug run) in the page's language, else what the
  // app sent, shown as it stands.
  function logTitle(title) {
    const own = translateMessage(title);
    return h("td", { class: "log-title", attrs: own === title ? { "data-user-text": "" } : {}, text: own });
  }

  function drawChannels() {
    if (!refs.channels) return;
    const list = channels();
    if (list.length === 0) {
      replace(refs.channels, h("li", { class: "muted", text: t("ntfNoChannels") }));
      return;
    }
    replace(refs.channels, list.map((c) => {
      const name = c.name || c.id;
      const button = (cls, key, fn) => h("button", { type: "button", class: cls, text: t(key), attrs: { "aria-label": t(key) + " " + name }, on: { click: (e) => runUntied(e.currentTarget, fn) } });
      const facts = [typeText(c.type), c.enabled ? t("ntfOn") : t("ntfOff")];
      if (c.minLevel) facts.push(t("ntfMinLevel") + ": " + t(levelKeys[c.minLevel] || "toastLevelInfo"));
      return h(
        "li",
        { class: "card channel", dataset: { id: c.id, type: c.type } },
        h("div", { class: "toolbar" },
          h("h4", { class: "channel-name", attrs: { "data-user-text": "" }, text: name }),
          c.isDefault ? h("span", { class: "badge ok", text: t("ntfDefault") }) : null,
          h("span", { class: "spacer" }),
          button("edit-channel", "ntfEdit", async () => openForm(c)),
          button("test-channel", "ntfTest", async () => {
            testAnswered(await call("NotificationBridgeTestChannel", channelInput(c, {})), name);
          }),
          c.type !== "local" ? button("delete-channel", "delete", async () => {
            if (!(await confirmDialog(t("ntfDeleteChannelConfirm", { name }), t("delete")))) return;
            await call("NotificationBridgeDeleteChannel", c.id);
            await load();
          }) : null),
        h("p", { class: "muted", text: facts.join(" · ") }),
        c.type !== "local"
          ? h("p", { class: "channel-webhook" }, h("span", { class: "muted", text: t("ntfWebhook") + ": " }), h("code", { class: "webhook-mask", text: c.webhookMasked || t("ntfNotSet") }),
            " · ", h("span", { class: "secret-state", text: c.secretConfigured ? t("ntfSecretStored") : t("ntfNoSecret") }))
          : null,
        c.keyword ? h("p", { class: "muted", text: t("ntfKeyword") + ": " + c.keyword }) : null,
        (c.allowedAppIds || []).length ? h("p", { class: "muted", text: t("ntfAllowedApps") + ": " + c.allowedAppIds.join(", ") }) : null,
        c.note ? h("p", { class: "muted channel-note", text: c.note }) : null,
      );
    }));
  }

  // The channel record sent to the bridge: the form's values over the stored view; a blank
  // webhook or secret keeps the stored one.
  function channelInput(c, v) {
    return {
      id: c.id || "",
      type: v.type ?? c.type ?? "feishu",
      name: v.name ?? c.name ?? "",
      enabled: v.enabled ?? (c.enabled !== undefined ? !!c.enabled : true),
      isDefault: v.isDefault ?? !!c.isDefault,
      webhook: v.webhook ?? "",
      secret: v.secret ?? "",
      keyword: v.keyword ?? c.keyword ?? "",
      minLevel: v.minLevel ?? c.minLevel ?? "",
      allowedAppIds: v.allowedAppIds ?? c.allowedAppIds ?? [],
      note: v.note ?? c.note ?? "",
    };
  }

  function openForm(c) {
    state.form = c;
    drawForm();
    // The installed apps are offered as choices for the channel's allowed apps.
    if (c && has("AppsList")) {
      call("AppsList")
        .then((apps) => {
          state.installedApps = Array.isArray(apps) ? apps : [];
          if (state.form === c) drawAppChoices();
        })
        .catch((err) => showError(err, null, section));
    }
  }

  // One box per installed app, kept in step with the typed list of allowed app ids (which may
  // also hold ids of apps not installed yet).
  function drawAppChoices() {
    const input = refs.form && refs.form.querySelector("#ntf-channel-apps");
    const slot = refs.form && refs.form.querySelector("#ntf-channel-app-choices");
    if (!input || !slot) return;
    replace(slot, state.installedApps.map((a) =>
      h("label", { class: "check" },
        h("input", {
          type: "checkbox",
          class: "ntf-app-choice",
          dataset: { appId: a.appId },
          checked: splitList(input.value).includes(a.appId),
          on: {
            change: (e) => {
              const ids = splitList(input.value).filter((id) => id !== a.appId && id !== "*");
              if (e.currentTarget.checked) ids.push(a.appId);
              input.value = ids.join(", ");
            },
          },
        }),
        h("span", { text: appName(a) + " (" + a.appId + ")" }))));
  }

  function drawForm() {
    if (!refs.form) return;
    const c = state.form;
    if (!c) {
      refs.form.replaceChildren();
      return;
    }
    const type = h("select", { id: "ntf-channel-type", disabled: !!c.id }, channelTypes.map((v) => h("option", { value: v, text: typeText(v) })));
    type.value = c.type || "feishu";
    const name = h("input", { type: "text", id: "ntf-channel-name", value: c.name || "" });
    const enabled = h("input", { type: "checkbox", id: "ntf-channel-enabled", checked: c.id ? !!c.enabled : true });
    const isDefault = h("input", { type: "checkbox", id: "ntf-channel-default", checked: !!c.isDefault });
    const webhook = h("input", { type: "password", id: "ntf-channel-webhook", class: "wide", autocomplete: "off", placeholder: c.webhookMasked ? t("ntfWebhookKeep", { mask: c.webhookMasked }) : t("ntfWebhookPlaceholder") });
    const secret = h("input", { type: "password", id: "ntf-channel-secret", autocomplete: "off", placeholder: c.secretConfigured ? t("ntfSecretKeep") : t("ntfSecretPlaceholder") });
    const keyword = h("input", { type: "text", id: "ntf-channel-keyword", value: c.keyword || "" });
    const minLevel = h("select", { id: "ntf-channel-level" }, h("option", { value: "", text: t("ntfAnyLevel") }), levels.map((l) => h("option", { value: l, text: t(levelKeys[l]) })));
    minLevel.value = c.minLevel || "";
    const apps = h("input", {
      type: "text",
      id: "ntf-channel-apps",
      class: "wide",
      value: (c.allowedAppIds || []).join(", "),
      placeholder: t("ntfAllowedAppsPlaceholder"),
      on: {
        input: () => {
          const ids = splitList(apps.value);
          for (const box of refs.form.querySelectorAll("input.ntf-app-choice")) box.checked = ids.includes(box.dataset.appId);
        },
      },
    });
    const note = h("input", { type: "text", id: "ntf-channel-note", class: "wide", value: c.note || "" });
    const values = () => ({
      type: type.value, name: name.value, enabled: enabled.checked, isDefault: isDefault.checked,
      webhook: webhook.value, secret: secret.value, keyword: keyword.value, minLevel: minLevel.value,
      allowedAppIds: splitList(apps.value), note: note.value,
    });
    const clearTyped = () => {
      webhook.value = "";
      secret.value = "";
    };
    const form = h(
      "form",
      { class: "card", on: { submit: (e) => {
        e.preventDefault();
        runUntied(form.querySelector("button[type=submit]"), async () => {
          const input = channelInput(c, values());
          clearTyped();
          await call("NotificationBridgeSaveChannel", input);
          state.form = null;
          drawForm();
          showInfo(t("saved"));
          await load();
        });
      } } },
      h("h4", { text: c.id ? t("ntfEditChannel") : t("ntfNewChannel") }),
      h("div", { class: "fields" },
        h("label", { class: "stack" }, h("span", { text: t("ntfType") }), type),
        h("label", { class: "stack" }, h("span", { text: t("ntfName") }), name),
        h("label", { class: "stack" }, h("span", { text: t("ntfMinLevel") }), minLevel),
        h("label", {}, enabled, " ", t("ntfChannelEnabled")),
        h("label", {}, isDefault, " ", t("ntfDefault"))),
      h("label", { class: "stack" }, h("span", { text: t("ntfWebhook") }), webhook),
      h("div", { class: "fields" },
        h("label", { class: "stack" }, h("span", { text: t("ntfSecret") }), secret),
        h("label", { class: "stack" }, h("span", { text: t("ntfKeyword") }), keyword)),
      h("label", { class: "stack" }, h("span", { text: t("ntfAllowedApps") }), apps),
      h("div", { class: "buttons", id: "ntf-channel-app-choices", attrs: { role: "group", "aria-label": t("ntfAllowedApps") } }),
      h("label", { class: "stack" }, h("span", { text: t("ntfNote") }), note),
      h("div", { class: "buttons" },
        h("button", { type: "submit", class: "primary", id: "ntf-save-channel", text: t("save") }),
        h("button", { type: "button", id: "ntf-test-form", text: t("ntfTest"), on: { click: (e) => runUntied(e.currentTarget, async () => {
          testAnswered(await call("NotificationBridgeTestChannel", channelInput(c, values())), name.value || typeText(type.value));
        }) } }),
        h("button", { type: "button", id: "ntf-close-form", text: t("cancel"), on: { click: () => { clearTyped(); openForm(null); } } })),
    );
    replace(refs.form, form);
    drawAppChoices();
  }

  // ---- features ----

  function scheduleText(s) {
    if (!s || !s.type) return "";
    if (s.type === "interval" || s.everyMinutes) return t("ntfEveryMinutes", { n: s.everyMinutes || 0 });
    if (s.dailyTime) return t("ntfDailyAt", { time: s.dailyTime });
    return s.type;
  }

  function drawFeatures() {
    if (!refs.features) return;
    const list = (state.snapshot && state.snapshot.features) || [];
    if (list.length === 0) {
      replace(refs.features, h("li", { class: "muted", text: t("ntfNoFeatures") }));
      return;
    }
    replace(refs.features, list.map(featureCard));
  }

  function featureCard(f) {
    const name = f.name || f.featureId;
    const bridgeEnabled = h("input", { type: "checkbox", class: "feature-bridge-enabled", checked: !!f.bridgeEnabled });
    const quiet = h("input", { type: "checkbox", class: "feature-quiet-hours", checked: !!f.quietHoursEnabled });
    const retry = h("input", { type: "checkbox", class: "feature-retry", checked: !!f.retryEnabled });
    const rate = h("input", { type: "number", class: "feature-rate", min: 0, value: String(f.rateLimitPerHour || 0) });
    const chosen = new Set(f.bridgeChannels || []);
    const channelBoxes = channels().map((c) =>
      h("label", {}, h("input", { type: "checkbox", class: "feature-channel", value: c.id, checked: chosen.has(c.id) }), " ", h("span", { attrs: { "data-user-text": "" }, text: c.name || c.id })));
    const run = state.runs.get(f.id);
    const button = (cls, key, fn) => h("button", { type: "button", class: cls, text: t(key), attrs: { "aria-label": t(key) + " " + name }, on: { click: (e) => runUntied(e.currentTarget, fn) } });
    const facts = [f.sourceAppName || f.sourceAppId || "", stateWord("trigger", f.triggerType || ""), scheduleText(f.schedule), t("ntfStatus", { status: stateWord("featureStatus", f.effectiveStatus || "") }),
      f.sourceEnabled ? t("ntfSourceOn") : t("ntfSourceOff")].filter(Boolean);
    const el = h(
      "li",
      { class: "card feature", dataset: { id: f.id } },
      h("div", { class: "toolbar" }, h("h4", { class: "feature-name", attrs: { "data-user-text": "" }, text: name }), h("span", { class: "spacer" }),
        button("run-feature", "ntfRunNow", async () => {
          state.runs.set(f.id, await call("NotificationBridgeRunFeatureNow", f.id));
          await load();
        }),
        button("delete-feature", "delete", async () => {
          if (!(await confirmDialog(t("ntfDeleteFeatureConfirm", { name }), t("delete")))) return;
          await call("NotificationBridgeDeleteFeature", f.id);
          await load();
        })),
      h("p", { class: "muted feature-facts", text: facts.join(" · ") }),
      h("div", { class: "fields" },
        h("label", {}, bridgeEnabled, " ", t("ntfBridgeEnabled")),
        h("label", {}, quiet, " ", t("ntfQuietHours")),
        h("label", {}, retry, " ", t("ntfRetry")),
        h("label", {}, t("ntfRateLimit"), " ", rate)),
      channelBoxes.length ? h("p", { class: "feature-channels" }, t("ntfBridgeChannels") + ": ", channelBoxes) : null,
      h("div", { class: "buttons" }, button("save-feature", "save", async () => {
        const picked = [...el.querySelectorAll("input.feature-channel")].filter((i) => i.checked).map((i) => i.value);
        await call("NotificationBridgeUpdateFeatureBridgeConfig", f.id, {
          bridgeEnabled: bridgeEnabled.checked,
          bridgeChannels: picked,
          quietHoursEnabled: quiet.checked,
          retryEnabled: retry.checked,
          rateLimitPerHour: Math.max(0, Math.floor(Number(rate.value) || 0)),
        });
        showInfo(t("saved"));
        await load();
      })),
      f.lastResult || f.lastSentAt
        ? h("p", { class: "muted feature-last", text: [translateMessage(f.lastResult || ""), f.lastSentAt ? t("ntfLastSent", { time: shortTime(f.lastSentAt) }) : ""].filter(Boolean).join(" · ") })
        : null,
      run ? h("p", { class: ["feature-run", run.success ? "ok" : "error"], text: t("ntfRunResult", { delivered: (run.deliveredChannels || []).join(", ") || "—", failed: (run.failedChannels || []).join(", ") || "—" }) }) : null,
    );
    return el;
  }

  // ---- permissions ----

  function decisionText(d) {
    return d === "allow" ? t("ntfDecisionAllow") : d === "deny" ? t("ntfDecisionDeny") : t("ntfDecisionAsk");
  }

  function drawPermissions() {
    if (!refs.permissions) return;
    const list = (state.snapshot && state.snapshot.permissions) || [];
    if (list.length === 0) {
      replace(refs.permissions, h("li", { class: "muted", text: t("ntfNoApps") }));
      return;
    }
    replace(refs.permissions, list.map((p) => {
      const name = p.appName || p.appId;
      const decisions = p.permissions || {};
      const decide = (cap, value) => (e) => runUntied(e.currentTarget, async () => {
        await call("NotificationBridgeSetAppPermission", p.appId, cap, value);
        await load();
      });
      const listed = capabilities.filter((cap) => (p.declaredCapabilities || []).includes(cap) || decisions[cap]);
      return h(
        "li",
        { class: "card ntf-app", dataset: { appId: p.appId } },
        h("h4", { class: "app-name", text: name, attrs: { "data-user-text": "" } }),
        h("p", { class: "muted", text: p.appId + (p.recentCallAt ? " · " + t("ntfLastCall", { time: shortTime(p.recentCallAt) }) : "") }),
        h("ul", { class: "plain" }, listed.map((cap) =>
          h("li", { class: "ntf-app-capability", dataset: { capability: cap } },
            h("span", { text: t(capabilityKeys[cap]) }), " · ",
            h("span", { class: "decision", text: decisionText(decisions[cap]) }), " ",
            h("button", { type: "button", class: "allow", text: t("ntfAllow"), attrs: { "aria-label": t("ntfAllow") + " " + name + " " + t(capabilityKeys[cap]) }, on: { click: decide(cap, "allow") } }),
            h("button", { type: "button", class: "deny", text: t("ntfDeny"), attrs: { "aria-label": t("ntfDeny") + " " + name + " " + t(capabilityKeys[cap]) }, on: { click: decide(cap, "deny") } }),
            h("button", { type: "button", class: "clear", text: t("ntfClearDecision"), attrs: { "aria-label": t("ntfClearDecision") + " " + name + " " + t(capabilityKeys[cap]) }, on: { click: decide(cap, "") } })))),
      );
    }));
  }

  // ---- the log ----

  function drawLog() {
    if (!refs.log) return;
    const limit = h("input", { type: "number", id: "ntf-log-limit", min: 1, max: 500, value: String(state.limit),
      on: { change: (e) => { state.limit = Math.max(1, Number(e.currentTarget.value) || 50); runUntied(null, loadLogs); } } });
    const rows = state.logs.map((e) =>
      h("tr", { class: ["log-entry", e.status === "success" ? "" : "failed"], dataset: { appId: e.sourceAppId || "", channelId: e.channelId || "", status: e.status || "" } },
        h("td", { text: shortTime(e.time || "") }),
        h("td", { class: "log-source", text: e.sourceAppName || e.sourceAppId || e.sourceType || "" }),
        h("td", { class: "log-app", text: e.sourceAppId || "" }),
        h("td", { class: "log-channel" }, h("span", { attrs: { "data-user-text": "" }, text: e.channelName || e.channelId || "" }), e.channelType ? " · " + typeText(e.channelType) : ""),
        logTitle(e.title || ""),
        h("td", { class: "log-status", text: e.status === "success" ? t("ntfDelivered") : [e.errorCode, e.errorMessage].filter(Boolean).join(": ") || e.status || "" })));
    replace(refs.log,
      h("div", { class: "toolbar" },
        h("label", {}, t("ntfLogLimit"), " ", limit),
        h("span", { class: "spacer" }),
        h("button", { type: "button", id: "ntf-log-clear", text: t("ntfLogClear"), on: { click: (e) => runUntied(e.currentTarget, async () => {
          if (!(await confirmDialog(t("ntfLogClearConfirm"), t("ntfLogClear")))) return;
          await call("NotificationBridgeClearLogs");
          await load();
        }) } })),
      state.logs.length === 0
        ? h("p", { class: "muted", text: t("ntfNoLog") })
        : h("table", { id: "ntf-log-table" },
          h("thead", {}, h("tr", {}, ["ntfColTime", "ntfColSource", "ntfColApp", "ntfColChannel", "ntfColTitle", "ntfColStatus"].map((k) => h("th", { text: t(k) })))),
          h("tbody", {}, rows)));
  }

  async function loadLogs() {
    const list = await call("NotificationBridgeListLogs", state.limit);
    state.logs = Array.isArray(list) ? list : [];
    drawLog();
  }

  let loading = null;
  let again = false;
  // One reload at a time; a change announced meanwhile reloads once more after it.
  async function load() {
    if (!has("NotificationBridgeGetSnapshot")) return;
    if (loading) {
      again = true;
      return loading;
    }
    loading = (async () => {
      do {
        again = false;
        try {
          state.snapshot = await call("NotificationBridgeGetSnapshot");
          await loadLogs();
        } catch (err) {
          showError(err, null, section);
        }
        drawSettings();
        drawChannels();
        drawFeatures();
        drawPermissions();
      } while (again);
    })();
    try {
      await loading;
    } finally {
      loading = null;
    }
  }

  on("notification-bridge:state", () => load());
  onLocaleChange(build);
  build();

  return { start: load };
}
