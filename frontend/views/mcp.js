// The MCP server view: the address and bearer token an AI client needs, the server's
// settings (on/off, port, permission level), restart, live status and activity, and the
// managed tunnel with its token, start/stop and last error.
import { h, replace, replaceKeepingFocus, copyText, shortTime, debounce, fillText } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, describeFailure } from "../lib/i18n.js";
import { run, confirmDialog, showError, showInfo, showPageNotice, hidePageNotice, failureDetails } from "../lib/ui.js";

const activityLimit = 50;

// The MCP address of a public base address: the address as it is when it already names
// the endpoint, else with "/mcp" added.
export function publicMCPAddress(publicUrl) {
  const base = String(publicUrl || "").trim().replace(/\/+$/, "");
  if (base === "") return "";
  return /\/mcp(\/gemini)?$/.test(base) ? base : base + "/mcp";
}

// "canvas-token-" followed by dots and the last four characters.
export function maskToken(token) {
  const text = String(token || "");
  if (text === "") return "";
  const prefix = text.startsWith("canvas-token-") ? "canvas-token-" : "";
  return prefix + "•".repeat(12) + text.slice(-4);
}

export function createMCPView(section) {
  const state = { config: null, status: null, showToken: false, activity: [] };
  const refs = {};
  // A tunnel token typed for the reinstall of cloudflared, kept in the page only until it is
  // used (never stored by the page).
  let typedTunnelToken = "";

  function localAddress() {
    const st = state.status || {};
    if (st.localUrl) return st.localUrl;
    const c = state.config || {};
    const port = c.currentPort > 0 ? c.currentPort : c.preferredPort > 0 ? c.preferredPort : 20777;
    return "http://127.0.0.1:" + port + "/mcp";
  }

  function copyButton(id, label, text) {
    return h("button", {
      type: "button",
      id,
      text: label,
      on: {
        click: async () => showInfo((await copyText(text())) ? t("copied") : t("copyFailed")),
      },
    });
  }

  function build() {
    refs.address = h("div", { id: "mcp-address", class: "address-block" });
    refs.status = h("div", { id: "mcp-status" });
    refs.settings = h("form", { id: "mcp-settings", class: "settings" });
    refs.tunnel = h("div", { id: "mcp-tunnel" });
    refs.tunnelForm = tunnelTokenForm();
    refs.activity = h("ol", { id: "mcp-activity", class: "activity" });
    refs.publicChecks = h("div", { id: "mcp-public-checks" });
    refs.official = h("div", { id: "mcp-official" });
    replace(
      section,
      h("section", { class: "card" }, h("h2", { text: t("mcpAddress") }), h("p", { class: "muted", text: t("mcpAddressHelp") }), refs.address),
      h(
        "div",
        { class: "columns two" },
        h(
          "div",
          null,
          h("section", { class: "card" }, h("h2", { text: t("mcpStatus") }), refs.status),
          h("section", { class: "card" }, h("h2", { text: t("settings") }), refs.settings),
        ),
        h(
          "div",
          null,
          h("section", { class: "card" }, h("h2", { text: t("tunnel") }), refs.tunnel, refs.tunnelForm),
          h("section", { class: "card" }, h("h2", { text: t("activity") }), refs.activity),
        ),
      ),
      h(
        "div",
        { class: "columns two" },
        h("section", { class: "card" }, h("h2", { text: t("mcpPublicChecks") }), refs.publicChecks),
        h("section", { class: "card" }, h("h2", { text: t("mcpOfficial") }), refs.official),
      ),
    );
    draw();
  }

  // The custom public addresses for ChatGPT and Gemini and their checks. What is typed stays
  // in state.publicInputs across redraws; a failed check was saved, so the state is read again.
  function drawPublicChecks() {
    if (!refs.publicChecks) return;
    const c = state.config;
    if (!c) {
      refs.publicChecks.replaceChildren();
      return;
    }
    const inputs = (state.publicInputs = state.publicInputs || {});
    const row = (kind, value, verified, lastError, verify) => {
      const input = h("input", {
        type: "url",
        id: "mcp-public-" + kind,
        class: "wide",
        value: inputs[kind] !== undefined ? inputs[kind] : value || "",
        placeholder: "https://…",
        attrs: { "aria-label": t(kind === "chatgpt" ? "mcpChatGPTURL" : "mcpGeminiURL") },
        on: { input: (e) => (inputs[kind] = e.currentTarget.value) },
      });
      return h(
        "div",
        { class: "public-check", dataset: { kind } },
        h("label", { class: "stack" }, h("span", { text: t(kind === "chatgpt" ? "mcpChatGPTURL" : "mcpGeminiURL") }), input),
        h(
          "div",
          { class: "buttons" },
          h("button", {
            type: "button",
            id: "mcp-verify-" + kind,
            text: t("mcpVerify"),
            on: {
              click: (e) =>
                run(e.currentTarget, async () => {
                  applyBootstrap(await verify(input.value.trim()));
                  delete inputs[kind];
                  drawPublicChecks();
                }).then(load),
            },
          }),
        ),
        verified
          ? h("p", { class: "ok", id: "mcp-verified-" + kind, text: t("mcpVerified") })
          : lastError
            ? h("p", { class: "error", id: "mcp-verify-error-" + kind, text: lastError })
            : null,
      );
    };
    replace(
      refs.publicChecks,
      has("CanvasVerifyMCPConfig")
        ? row("chatgpt", c.publicUrl, c.publicVerified, c.publicLastError, (url) => call("CanvasVerifyMCPConfig", Object.assign({}, c, { publicUrl: url })))
        : null,
      has("CanvasVerifyCustomMCPClient")
        ? row("gemini", c.customGeminiPublicUrl, c.customGeminiPublicVerified, c.customGeminiPublicLastError, (url) =>
            call("CanvasVerifyCustomMCPClient", { clientKind: "gemini", publicUrl: url }),
          )
        : null,
    );
  }

  // The hosted relay of one client kind: its status, switching it on and off, a new token.
  function drawOfficial() {
    if (!refs.official) return;
    if (!has("CanvasGetOfficialMCPStatus")) {
      refs.official.replaceChildren();
      return;
    }
    const kind = state.officialKind || "chatgpt";
    const st = state.official;
    const select = h(
      "select",
      { id: "mcp-official-kind", attrs: { "aria-label": t("mcpOfficialKind") }, on: { change: (e) => ((state.officialKind = e.currentTarget.value), (state.official = null), drawOfficial()) } },
      h("option", { value: "chatgpt", text: "ChatGPT", selected: kind === "chatgpt" }),
      h("option", { value: "gemini", text: "Gemini", selected: kind === "gemini" }),
    );
    const act = (id, text, fn) =>
      h("button", {
        type: "button",
        id,
        text,
        on: {
          click: (e) =>
            run(e.currentTarget, async () => {
              state.official = await fn();
              drawOfficial();
            }),
        },
      });
    const facts = [];
    if (st) {
      facts.push(h("p", { id: "mcp-official-state", dataset: { enabled: String(!!st.enabled) }, text: t(st.enabled ? "mcpOfficialOn" : "mcpOfficialOff") }));
      const server = st.serverUrl || st.serverURL;
      if (server) facts.push(h("p", null, h("code", { id: "mcp-official-url", text: server })));
      if (st.tokenExpiresAt) facts.push(h("p", { class: "muted", text: t("mcpOfficialTokenExpires", { time: st.tokenExpiresAt }) }));
      if (st.message) facts.push(h("p", { class: "muted", text: st.message }));
    }
    replace(
      refs.official,
      h("label", { class: "stack" }, h("span", { text: t("mcpOfficialKind") }), select),
      h(
        "div",
        { class: "buttons" },
        act("mcp-official-status", t("refresh"), () => call("CanvasGetOfficialMCPStatus", kind)),
        st && st.enabled
          ? act("mcp-official-disable", t("mcpOfficialDisable"), () => call("CanvasDisableOfficialMCP"))
          : act("mcp-official-enable", t("mcpOfficialEnable"), () => call("CanvasEnableOfficialMCP", kind)),
        st && st.enabled ? act("mcp-official-rotate", t("mcpOfficialRotate"), () => call("CanvasRotateOfficialMCPToken", kind)) : null,
        restartActive(kind),
      ),
      facts,
    );
  }

  // The MCP service that is on (the hosted relay, the custom or tunnel connection, or the
  // local server) started again for the chosen client kind; with none on, why not.
  function restartActive(kind) {
    if (!has("CanvasRestartActiveMCPService")) return null;
    const c = state.config || {};
    const on =
      !!(state.official && state.official.enabled) || !!c.officialEnabled || !!c.customEnabled || !!c.cloudflareEnabled ||
      !!String(c.customConnectionTransport || "").trim() || !!String(c.publicUrl || "").trim() ||
      !!String(c.customGeminiPublicUrl || "").trim() || !!c.enabled;
    const button = h("button", {
      type: "button",
      id: "mcp-restart-active",
      text: t("mcpRestartActive"),
      disabled: !on,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            applyBootstrap(await call("CanvasRestartActiveMCPService", kind));
            showInfo(t("mcpRestartedActive"));
          }),
      },
    });
    return on ? button : h("span", { class: "inline" }, button, " ", h("span", { id: "mcp-restart-active-why", class: "muted", text: t("mcpNothingToRestart") }));
  }

  function draw() {
    drawAddress();
    drawStatus();
    drawSettings();
    drawTunnel();
    drawActivity();
    drawPublicChecks();
    drawOfficial();
  }

  function drawAddress() {
    if (!refs.address) return;
    const c = state.config;
    if (!c) {
      refs.address.replaceChildren();
      return;
    }
    const st = state.status || {};
    // The local address is offered for copying only while the server answers there; while it
    // is down the button is disabled and the reason stands beside it.
    const localCopy = copyButton("copy-mcp-url", t("copyAddress"), localAddress);
    localCopy.disabled = !st.localRunning;
    const rows = [
      h(
        "div",
        { class: "address-row" },
        h("span", { class: "label", text: t("localAddress") }),
        h("code", { id: "mcp-url", class: st.localRunning ? "" : "muted", text: localAddress() }),
        localCopy,
        st.localRunning ? null : h("span", { class: "muted", id: "mcp-url-not-served", text: t("mcpAddressNotServed") }),
      ),
    ];
    const publicUrl = publicMCPAddress(st.publicUrl || c.publicUrl);
    if (publicUrl && (st.cloudflareRunning || st.publicVerified || c.publicVerified)) {
      rows.push(
        h(
          "div",
          { class: "address-row" },
          h("span", { class: "label", text: t("publicAddress") }),
          h("code", { id: "mcp-public-url", text: publicUrl }),
          copyButton("copy-mcp-public-url", t("copyAddress"), () => publicUrl),
        ),
      );
    }
    rows.push(
      h(
        "div",
        { class: "address-row" },
        h("span", { class: "label", text: t("token") }),
        h("code", { id: "mcp-token", text: state.showToken ? c.token : maskToken(c.token) }),
        h("button", {
          type: "button",
          id: "toggle-mcp-token",
          text: state.showToken ? t("hideToken") : t("showToken"),
          attrs: { "aria-pressed": state.showToken ? "true" : "false" },
          on: {
            click: () => {
              state.showToken = !state.showToken;
              drawAddress();
              document.getElementById("toggle-mcp-token").focus();
            },
          },
        }),
        copyButton("copy-mcp-token", t("copyToken"), () => (state.config ? state.config.token : "")),
      ),
    );
    replace(refs.address, rows);
  }

  function drawStatus() {
    if (!refs.status) return;
    const c = state.config || {};
    const st = state.status || {};
    let line;
    if (st.localRunning) line = h("p", { class: "state ok", id: "mcp-state", text: t("mcpRunning") + " · " + localAddress() });
    else if (!c.enabled) line = h("p", { class: "state", id: "mcp-state", text: t("mcpDisabled") });
    else line = h("p", { class: "state error", id: "mcp-state", text: t("mcpStopped") });
    // A server switched on that does not run concerns every view (AI clients cannot reach the
    // program), so the page says so whatever the view, until the server runs or is switched off.
    if (state.config && c.enabled && !st.localRunning) showPageNotice("mcp-down", t("mcpDownNotice"));
    else hidePageNotice("mcp-down");
    const lines = [line];
    if (st.occupiedPort) lines.push(h("p", { class: "error", text: t("portBusy", { port: st.occupiedPort, pid: st.occupiedPid || "?" }) }));
    // Why the server does not run, as one sentence in the page's language; the code and the
    // program's own text under "Details".
    if (st.localErrorCode || st.lastError) {
      const { sentence, details } = describeFailure(st.localErrorCode, st.lastError || "");
      lines.push(h("div", { class: "error", id: "mcp-error" }, h("p", { class: "failure-sentence", text: sentence }), failureDetails(details)));
    }
    lines.push(h("p", { id: "mcp-active-calls", text: t("activeCalls", { n: st.activeCalls || 0 }) }));
    if (st.recentTool) lines.push(h("p", { class: "muted", text: t("recentCall", { tool: st.recentTool, time: shortTime(st.recentCallAt) }) }));
    lines.push(
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          id: "restart-mcp",
          text: t("restart"),
          on: { click: (e) => run(e.currentTarget, async () => applyBootstrap(await call("CanvasRestartMCPServer"))) },
        }),
      ),
    );
    replace(refs.status, lines);
  }

  // The settings form is redrawn from the program's configuration unless the user has
  // changed it and not saved yet (force: after a save).
  function drawSettings(force) {
    if (!refs.settings) return;
    if (refs.settings.dataset.edited === "1" && !force) return;
    refs.settings.dataset.edited = "";
    const c = state.config;
    if (!c) {
      refs.settings.replaceChildren();
      return;
    }
    const enabled = h("input", { type: "checkbox", id: "mcp-enabled", checked: !!c.enabled });
    const port = h("input", { type: "number", id: "mcp-port", min: "0", max: "65535", value: String(c.preferredPort || 0) });
    const level = h(
      "select",
      { id: "mcp-level" },
      h("option", { value: "1", text: t("level1") }),
      h("option", { value: "5", text: t("level5") }),
      h("option", { value: "6", text: t("level6") }),
    );
    level.value = String([1, 5, 6].includes(c.permissionLevel) ? c.permissionLevel : 5);
    const autoApprove = h("input", { type: "checkbox", id: "mcp-auto-approve", checked: !!c.autoApprove });
    const save = h("button", { type: "submit", id: "save-mcp", class: "primary", text: t("saveSettings") });
    refs.settings.oninput = refs.settings.onchange = () => {
      refs.settings.dataset.edited = "1";
    };
    refs.settings.onsubmit = (e) => {
      e.preventDefault();
      saveSettings(save, { enabled: enabled.checked, port: port.value, level: Number(level.value), autoApprove: autoApprove.checked });
    };
    replace(
      refs.settings,
      h("label", { class: "check" }, enabled, h("span", { text: t("enableServer") })),
      h("label", { class: "stack" }, h("span", { text: t("port") }), port, h("small", { class: "muted", text: t("portHelp") })),
      h("label", { class: "stack" }, h("span", { text: t("permission") }), level),
      h("label", { class: "check" }, autoApprove, h("span", { text: t("autoApprove") })),
      h("div", { class: "buttons" }, save),
    );
  }

  async function saveSettings(button, form) {
    const c = state.config;
    if (!c) return;
    const next = Object.assign({}, c);
    next.enabled = form.enabled;
    const port = Number.parseInt(form.port, 10);
    next.preferredPort = Number.isFinite(port) && port >= 0 && port <= 65535 ? port : 0;
    next.permissionLevel = form.level;
    next.autoApprove = form.autoApprove;
    if (form.level === 6) {
      const confirmed = c.permissionLevel === 6 && c.fullAccessConfirmed;
      if (!confirmed) {
        if (!(await confirmDialog(t("fullAccessConfirm"), t("ok")))) return;
        next.fullAccessConfirmed = true;
        next.fullAccessConsentVersion = 2;
        next.fullAccessConfirmedAt = new Date().toISOString();
      }
    } else {
      next.fullAccessConfirmed = false;
      next.fullAccessConsentVersion = 0;
      next.fullAccessConfirmedAt = "";
    }
    await run(button, async () => {
      const boot = await call("CanvasSaveMCPConfig", next);
      refs.settings.dataset.edited = "";
      applyBootstrap(boot);
      showInfo(t("saved"));
    });
  }

  // The tunnel token form, built with the view and kept across redraws (a redraw must not
  // take away what the user is typing).
  function tunnelTokenForm() {
    // The token is write-only: it is sent once and never shown again.
    const tokenInput = h("input", { type: "password", id: "tunnel-token", autocomplete: "off", attrs: { "aria-label": t("tunnelToken") } });
    const tokenForm = h(
      "form",
      {
        class: "inline",
        on: {
          submit: (e) => {
            e.preventDefault();
            const value = tokenInput.value.trim();
            if (value === "") return;
            run(tokenForm.querySelector("button"), async () => {
              applyBootstrap(await call("CanvasSaveCloudflareTunnelSecret", value));
              tokenInput.value = "";
              showInfo(t("saved"));
            });
          },
        },
      },
      h("label", { class: "stack grow" }, h("span", { text: t("tunnelToken") }), tokenInput),
      h("button", { type: "submit", text: t("saveTunnelToken") }),
    );
    return tokenForm;
  }

  function drawTunnel() {
    if (!refs.tunnel) return;
    const st = state.status || {};
    const c = state.config || {};
    const lines = [];
    lines.push(
      // The version line is the tunnel tool's own output, shown as it stands.
      h("p", { id: "tunnel-installed" }, st.cloudflareInstalled ? fillText(t("tunnelInstalled"), { version: st.cloudflareVersion || "" }, ["version"]) : t("tunnelMissing")),
    );
    const running = st.cloudflareRunning || st.cloudflareManagedRunning;
    lines.push(h("p", { id: "tunnel-state", class: running ? "ok" : "muted", text: running ? t("tunnelRunning") : t("tunnelStopped") }));
    lines.push(h("p", { class: "muted", text: st.cloudflareTokenSaved ? t("tunnelTokenSaved") : t("tunnelTokenMissing") }));
    const lastError = st.cloudflareLastError || c.cloudflareLastError;
    if (lastError) {
      // The tunnel's last failure as one sentence; its whole text under "Details".
      const { sentence, details } = describeFailure("", lastError);
      lines.push(h("div", { id: "tunnel-error", class: "error" }, h("p", { text: t("tunnelLastError", { error: sentence }) }), failureDetails(details)));
    }
    const buttons = h("div", { class: "buttons" });
    if (!st.cloudflareInstalled && has("CanvasInstallCloudflared")) {
      buttons.append(
        h("button", {
          type: "button",
          id: "install-cloudflared",
          text: t("installCloudflared"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => applyBootstrap(await cloudflaredDownload(() => call("CanvasInstallCloudflared")))),
          },
        }),
      );
    }
    // An installed cloudflared is downloaded again in place (a broken or old copy), with a
    // tunnel token pasted beside it when one is to replace the saved one.
    if (st.cloudflareInstalled && has("CanvasReinstallCloudflared")) {
      // The reinstall starts the tunnel again with a token: the saved one or the one typed.
      const saved = !!st.cloudflareTokenSaved;
      // The token typed so far outlives a redraw of the card (status changes redraw it).
      const ready = () => saved || typedTunnelToken.trim() !== "";
      const why = h("span", { id: "reinstall-why", class: "muted", text: t("reinstallNeedsToken"), hidden: ready() });
      const reinstall = h("button", {
        type: "button",
        id: "reinstall-cloudflared",
        text: t("reinstallCloudflared"),
        disabled: !ready(),
        on: {
          click: (e) =>
            run(e.currentTarget, async () => {
              applyBootstrap(await cloudflaredDownload(() => call("CanvasReinstallCloudflared", token.value)));
              typedTunnelToken = "";
              showInfo(t("cloudflaredReinstalled"));
            }),
        },
      });
      const token = h("input", {
        type: "password",
        id: "reinstall-token",
        autocomplete: "off",
        placeholder: t("reinstallTokenHint"),
        value: typedTunnelToken,
        attrs: { "aria-label": t("reinstallToken") },
        on: {
          input: () => {
            typedTunnelToken = token.value;
            reinstall.disabled = !ready();
            why.hidden = ready();
          },
        },
      });
      buttons.append(token, reinstall, why);
    }
    buttons.append(
      h("button", {
        type: "button",
        id: "start-tunnel",
        text: t("startTunnel"),
        disabled: !!running,
        on: { click: (e) => run(e.currentTarget, async () => applyBootstrap(await call("CanvasStartCloudflareTunnel"))).then(load) },
      }),
      h("button", {
        type: "button",
        id: "stop-tunnel",
        text: t("stopTunnel"),
        disabled: !running,
        on: { click: (e) => run(e.currentTarget, async () => applyBootstrap(await call("CanvasStopCloudflareTunnel"))).then(load) },
      }),
    );
    lines.push(buttons);
    replaceKeepingFocus(refs.tunnel, lines);
  }

  // A download of cloudflared; without a configured digest nothing is downloaded, and the
  // failure's sentence names the setting (the program's text stays under Details).
  async function cloudflaredDownload(fn) {
    try {
      return await fn();
    } catch (err) {
      if (err && (err.code === "CLOUDFLARED_CHECKSUM_MISSING" || err.code === "CLOUDFLARED_CHECKSUM_INVALID")) {
        err.sentence = t("tunnelNeedsChecksum", { setting: "QUARNEL_CLOUDFLARED_SHA256" });
      }
      throw err;
    }
  }

  function drawActivity() {
    if (!refs.activity) return;
    if (state.activity.length === 0) {
      replace(refs.activity, h("li", { class: "muted", text: t("noActivity") }));
      return;
    }
    replace(
      refs.activity,
      state.activity.map((a) => h("li", null, h("span", { class: "muted", text: shortTime(a.time) + " " }), a.text())),
    );
  }

  // text: a function, so that a line reads in the locale of the moment it is drawn. A line
  // with the key of the newest one (the same tool on the same canvas: the start, record and
  // end of one call) takes that line's place, so that one call reads as one line.
  function addActivity(text, time, key = "") {
    const entry = { text, key, time: time || new Date().toISOString() };
    if (key && state.activity.length && state.activity[0].key === key) state.activity[0] = entry;
    else state.activity.unshift(entry);
    if (state.activity.length > activityLimit) state.activity.length = activityLimit;
    drawActivity();
  }

  function applyBootstrap(boot) {
    if (!boot) return;
    if (boot.mcpConfig) state.config = boot.mcpConfig;
    if (boot.mcpStatus) state.status = boot.mcpStatus;
    draw();
  }

  async function load() {
    try {
      applyBootstrap(await call("CanvasGetBootstrap"));
    } catch (err) {
      showError(err, null, section);
    }
  }
  const reload = debounce(load, 300);

  on("canvas:mcp-activity", (p) => {
    if (!p || typeof p !== "object") return;
    // The count of calls in progress shows once, in the status line above; a line of the
    // list names the call and, while calls run, says so.
    const active = p.totalActiveCalls !== undefined ? p.totalActiveCalls : p.activeCalls || 0;
    addActivity(() => [p.toolName || "—", p.canvasId, active > 0 ? t("mcpCallRunning") : t("mcpCallDone")].filter(Boolean).join(" · "), p.time, "call " + (p.toolName || "") + " " + (p.canvasId || ""));
    if (state.status) {
      state.status.activeCalls = p.totalActiveCalls !== undefined ? p.totalActiveCalls : state.status.activeCalls;
      drawStatus();
    }
    reload();
  });
  on("canvas:mcp-runtime-changed", (p) => {
    if (p && typeof p === "object") {
      addActivity(() => [p.localRunning ? t("mcpRunning") : t("mcpStopped"), p.port ? String(p.port) : "", p.errorCode].filter(Boolean).join(" · "));
    }
    reload();
  });
  on("runtime:log", (p) => {
    if (p && typeof p === "object" && p.message) addActivity(() => (p.level ? p.level + ": " : "") + p.message);
  });
  onLocaleChange(build);
  build();

  return { start: load, reload: load };
}
