// The Apps view: the installed apps (icon, name in the page's locale, version, source and its
// warning) with Launch, their launcher in the desktop's menus (state, create, remove,
// refresh) and Uninstall, each app's runtime needs and environment dependencies with their
// install and its lines, its staged input files and its job (run, cancel, result files), and
// a web app's reset of its data permissions; below them one panel per running launch with
// its app's name and Close.
//
// A launch shows in its panel as its form asks: a plain page in a frame that loads its launch
// page from the asset route into an opaque origin (it cannot reach this page or its
// operations; the frame host answers its host API table "page"), a web app in a
// frame of its own loopback origin (no top navigation, no popups), a remote website in its
// viewer (remote_viewer.js) with its address and storage. A web app's panel also offers its
// files (a route's file saved, a route's chat archive made into a chat canvas) and its shared
// service's actions. The program's
// pending launch intent (a second start with --launch-app, a system launcher) arrives through
// launchIntent().
//
// Above the list, packages come in: a .qnapp dropped on the drop area is previewed and, when
// the preview asks for it, waits for its import password before it is installed; the file
// dialog imports the chosen package with the password typed; the market installs an app by
// its id, a skill by its id (and uninstalls it), and an app by an app code.
import { h, replace } from "../lib/dom.js";
import { call, has, on, errorText } from "../lib/client.js";
import { t, textOr, getLocale, onLocaleChange, translateMessage } from "../lib/i18n.js";
import { run, showError, showInfo, confirmDialog, versionLine } from "../lib/ui.js";
import { mountRemoteViewer } from "./remote_viewer.js";
import { mountBrowserPane } from "./browser_pane.js";
import { mountFrameHost, webAppSandbox, pageAppSandbox } from "../lib/frame_host.js";
import { announceChatCanvas } from "../lib/chat_canvases.js";

export { webAppSandbox, pageAppSandbox };
// Install lines kept per dependency.
const envLogLimit = 200;

// The app's name in the page's locale.
export function appName(app) {
  if (!app) return "";
  const localized = app.nameI18n && app.nameI18n[getLocale()];
  return localized || app.name || app.appId || "";
}

// The instance states the web-app service reports, in the page's words.
function statusWord(status) {
  const key = { starting: "webStatusStarting", ready: "webStatusReady", exited: "webStatusExited" }[status];
  return key ? t(key) : status;
}

function runtimeReady(status) {
  return status === "builtin" || status === "installed";
}

export function createAppsView(section) {
  const state = {
    apps: [],
    loaded: false,
    error: "",
    launches: [], // { instanceId, appId, app, form: "page" | "web" | "remote", page, web, remoteWeb, bridgeSessionId, dataSessionId, status, error }
    launching: new Set(), // app ids whose launch is under way
    needs: new Map(), // app id -> { runtime, env, busy, error, logs: Map(dependency id -> lines), installing }
    webStatus: new Map(), // instance id -> the last "web:status" { status, error }, also before its launch answered
    work: new Map(), // app id -> { staged: [files], job: { id, state, info } | null } of its files and jobs
    pendingDrop: null, // { name, data, requiresPassword } of a dropped package waiting for its password
  };
  const refs = {};
  // Panels drawn once per launch: their frames must survive redraws of the rest.
  const panels = new Map(); // instance id -> { el, closeFrame }

  function appOf(appId) {
    return state.apps.find((a) => a.appId === appId);
  }

  // ---- launching and closing ----

  function formOf(info) {
    if (info.remoteWeb) return "remote";
    if (info.web) return "web";
    return "page";
  }

  // `action` (an object or null) is the app action the launch is handed.
  async function launch(appId, button, action = null) {
    const id = String(appId || "").trim();
    if (!id || state.launching.has(id)) return;
    state.launching.add(id);
    drawApps();
    try {
      await run(button || null, async () => {
        const info = await call("AppsLaunch", id);
        const l = {
          instanceId: info.instanceId,
          appId: id,
          app: info.app || appOf(id) || { appId: id },
          form: formOf(info),
          page: info.page || null,
          web: info.web || null,
          // The AI and data sessions of the launch: the frame host's AI and data rows call
          // under them, for page and web apps alike.
          bridgeSessionId: info.bridgeSessionId || "",
          dataSessionId: info.dataSessionId || "",
          remoteWeb: info.remoteWeb || null,
          status: "",
          error: "",
          // The frame host sends it to the app's page as "app-action".
          action,
        };
        if (l.web) {
          // The instance may have reported its state before its launch answered.
          const seen = state.webStatus.get(l.instanceId);
          l.status = (seen && seen.status) || "starting";
          l.error = (seen && seen.error) || "";
        }
        state.launches.unshift(l);
        drawLaunches();
        showInfo(t("appLaunched", { app: appName(l.app) }));
        const panel = panels.get(l.instanceId);
        if (panel) panel.el.scrollIntoView({ block: "nearest" });
        if (l.web && has("AppsWebStatus")) refreshStatus(l);
      });
    } finally {
      state.launching.delete(id);
      drawApps();
    }
  }

  // The instance's state as the web-app service holds it now.
  async function refreshStatus(l) {
    try {
      const st = await call("AppsWebStatus", l.instanceId);
      if (st && st.status && state.launches.includes(l)) {
        l.status = st.status;
        l.error = st.error || "";
        drawLaunches();
      }
    } catch (_) {
      // Closed meanwhile: its panel goes with the close.
    }
  }

  function dropPanel(instanceId) {
    const panel = panels.get(instanceId);
    if (!panel) return;
    if (panel.closeFrame) panel.closeFrame();
    panel.el.remove();
    panels.delete(instanceId);
  }

  async function close(button, l) {
    await run(button, async () => {
      // A remote website's view is hidden before its launch goes.
      const panel = panels.get(l.instanceId);
      if (l.form === "remote" && panel && panel.closeFrame) await panel.closeFrame();
      await call("AppsClose", l.instanceId);
      state.launches = state.launches.filter((x) => x !== l);
      dropPanel(l.instanceId);
      drawLaunches();
    });
  }

  async function importData(button, l) {
    await run(button, async () => {
      const info = await call("AppsWebImportData", l.instanceId);
      if (info && info.url && l.web) l.web = { ...l.web, url: info.url };
      // The instance restarted behind a new address: the frame loads it again.
      dropPanel(l.instanceId);
      drawLaunches();
      showInfo(t("appDataImported"));
    });
  }

  async function reset(button, app) {
    const name = appName(app);
    if (!(await confirmDialog(t("resetDataPermissionsConfirm", { app: name }), t("resetDataPermissions")))) return;
    await run(button, async () => {
      await call("AppsWebResetPermissions", app.appId);
      // The reset closed every launch of the app.
      for (const l of state.launches.filter((x) => x.appId === app.appId)) dropPanel(l.instanceId);
      state.launches = state.launches.filter((l) => l.appId !== app.appId);
      drawLaunches();
      showInfo(t("dataPermissionsReset", { app: name }));
    });
  }

  // ---- runtime needs and environment dependencies ----

  function needsOf(appId) {
    if (!state.needs.has(appId)) state.needs.set(appId, { runtime: null, env: null, busy: false, error: "", envNote: "", logs: new Map(), installing: "" });
    return state.needs.get(appId);
  }

  async function checkNeeds(app) {
    const n = needsOf(app.appId);
    n.busy = true;
    n.error = "";
    n.envNote = "";
    drawApps();
    try {
      if (has("AppRuntimeStatus")) n.runtime = await call("AppRuntimeStatus", app.appId);
    } catch (err) {
      n.error = errorText(err);
    }
    // An app without environment dependencies is told apart by the program's answer alone:
    // its text is shown as a note, not as a failure.
    try {
      if (has("EnvCheck")) n.env = await call("EnvCheck", app.appId);
    } catch (err) {
      n.env = null;
      n.envNote = errorText(err);
    }
    n.busy = false;
    drawApps();
  }

  async function installDependency(app, dep) {
    const n = needsOf(app.appId);
    n.installing = dep.id;
    n.logs.set(dep.id, []);
    drawApps();
    try {
      const result = await call("EnvInstall", app.appId, dep.id);
      if (result && Array.isArray(result.logs)) n.logs.set(dep.id, result.logs.slice(-envLogLimit));
      if (result && result.status === "failed") n.error = result.error || "";
      if (has("EnvCheck")) n.env = await call("EnvCheck", app.appId);
    } catch (err) {
      n.error = errorText(err);
    } finally {
      n.installing = "";
      drawApps();
    }
  }

  function drawNeeds(app) {
    const n = state.needs.get(app.appId);
    if (!n) return null;
    const parts = [];
    if (n.busy) parts.push(h("p", { class: "muted", attrs: { role: "status" }, text: t("checking") }));
    if (n.error) parts.push(h("p", { class: "error app-needs-error", text: n.error }));
    const reqs = (n.runtime && n.runtime.requirements) || [];
    if (n.runtime) {
      parts.push(
        reqs.length === 0
          ? h("p", { class: "muted app-runtime-none", text: t("appNoRuntimeNeeds") })
          : h(
              "ul",
              { class: "app-runtimes" },
              reqs.map((r) =>
                h(
                  "li",
                  { class: "app-runtime", dataset: { id: r.id, status: r.status || "" } },
                  h("span", { text: textOr("runtimeName." + r.id, r.name || r.id) }),
                  " ",
                  h("span", { class: ["badge", runtimeReady(r.status) ? "ok" : "warn"], text: runtimeReady(r.status) ? t("runtimeReady") : t("runtimeNotReady") }),
                  r.version ? " " : null,
                  versionLine(r.version, "muted app-runtime-version"),
                  r.optional ? h("span", { class: "muted", text: " " + t("optional") }) : null,
                ),
              ),
            ),
      );
      if (reqs.some((r) => !runtimeReady(r.status) && !r.optional)) parts.push(h("p", { class: "warn", text: t("appRuntimeHint") }));
    }
    if (n.envNote) parts.push(h("p", { class: "muted app-env-note", text: translateMessage(n.envNote) }));
    const deps = (n.env && n.env.dependencies) || [];
    for (const dep of deps) {
      const lines = n.logs.get(dep.id) || [];
      const installed = dep.status === "installed";
      parts.push(
        h(
          "div",
          { class: "app-dependency", dataset: { id: dep.id, status: dep.status || "" } },
          h("span", { class: "app-dependency-name", text: dep.name || dep.label || dep.id }),
          " ",
          h("span", { class: ["badge", installed ? "ok" : "warn"], text: installed ? t("envInstalled") : t("envMissing") }),
          dep.version ? " " : null,
          versionLine(dep.version, "muted app-dependency-version"),
          !installed && !dep.isSystem
            ? h("button", {
                type: "button",
                class: "install-dependency",
                text: n.installing === dep.id ? t("installing") : t("install"),
                disabled: !!n.installing || !has("EnvInstall"),
                on: { click: () => installDependency(app, dep) },
              })
            : null,
          !installed && dep.isSystem && dep.cmd ? h("p", { class: "muted path", text: dep.cmd }) : null,
          lines.length ? h("pre", { class: "events app-dependency-log", attrs: { "aria-live": "polite" }, text: lines.join("\n") }) : null,
        ),
      );
    }
    return h("div", { class: "app-needs" }, parts);
  }

  // ---- staged files and jobs of an app ----

  function workOf(appId) {
    if (!state.work.has(appId)) state.work.set(appId, { staged: [], job: null, running: false });
    return state.work.get(appId);
  }

  async function stageFor(button, app) {
    const w = workOf(app.appId);
    await run(button, async () => {
      const got = await call("FilesStageDialogMultiple", app.appId);
      const files = Array.isArray(got) ? got : [];
      w.staged.push(...files);
      drawApps();
      if (files.length) showInfo(t("filesStaged", { n: files.length }));
    });
  }

  async function runJob(button, app) {
    const w = workOf(app.appId);
    w.running = true;
    w.job = { id: "", state: "running", info: null };
    drawApps();
    try {
      const info = await call("JobsRun", { appId: app.appId, commandId: jobCommand(app), inputFileIds: w.staged.map((f) => f.id) });
      w.job = { id: info.id, state: info.status === "cancelled" ? "cancelled" : info.ok ? "completed" : "failed", info };
    } catch (err) {
      w.job = { id: w.job.id, state: "failed", info: { error: errorText(err) } };
    } finally {
      w.running = false;
      drawApps();
    }
  }

  async function cancelJob(button, w) {
    if (!w.job || !w.job.id) return;
    w.job.state = "cancelling";
    drawApps();
    await run(button, () => call("JobsCancel", w.job.id));
  }

  function jobWord(jobState) {
    return t({ running: "jobRunning", cancelling: "jobCancelling", completed: "jobCompleted", failed: "jobFailed", cancelled: "jobCancelled" }[jobState] || "jobRunning");
  }

  // The command a job of the app runs: the one chosen, else "process" when declared, else
  // the first the app declares.
  function jobCommand(app) {
    const commands = Array.isArray(app.commands) ? app.commands : [];
    const w = state.work.get(app.appId);
    if (w && w.commandId && commands.includes(w.commandId)) return w.commandId;
    return commands.includes("process") ? "process" : commands[0] || "";
  }

  // Staging and running a job belong to apps that declare a job; others get neither.
  function drawWork(app) {
    const commands = Array.isArray(app.commands) ? app.commands : [];
    if (commands.length === 0) return null;
    const w = state.work.get(app.appId);
    const staged = w ? w.staged : [];
    const job = w && w.job;
    const files = (job && job.info && ((job.info.result && job.info.result.files) || job.info.files)) || [];
    return h(
      "div",
      { class: "app-work" },
      h(
        "div",
        { class: "buttons" },
        commands.length > 1
          ? h("label", { class: "inline" }, h("span", { text: t("appJobCommand") }),
              h("select", {
                class: "app-job-command",
                on: { change: (e) => { workOf(app.appId).commandId = e.currentTarget.value; } },
              }, commands.map((c) => h("option", { value: c, text: c, selected: c === jobCommand(app) }))))
          : null,
        h("button", { type: "button", class: "stage-app-files", text: t("stageFiles"), disabled: !has("FilesStageDialogMultiple"), on: { click: (e) => stageFor(e.currentTarget, app) } }),
        h("button", { type: "button", class: "run-app-job", text: t("appRunJob"), disabled: (w && w.running) || !has("JobsRun"), on: { click: (e) => runJob(e.currentTarget, app) } }),
        job && job.id && (job.state === "running" || job.state === "cancelling")
          ? h("button", { type: "button", class: "cancel-app-job", text: t("cancel"), disabled: job.state === "cancelling" || !has("JobsCancel"), on: { click: (e) => cancelJob(e.currentTarget, w) } })
          : null,
      ),
      staged.length ? h("p", { class: "muted app-staged", text: t("appStagedInputs", { list: staged.map((f) => f.name).join(", ") }) }) : null,
      job ? h("p", { class: ["app-job", job.state === "failed" ? "error" : ""], dataset: { state: job.state }, attrs: { role: "status" }, text: jobWord(job.state) + (job.info && job.info.error ? ": " + job.info.error : "") }) : null,
      Array.isArray(files) && files.length
        ? h(
            "ul",
            { class: "app-job-files" },
            files.map((f) =>
              h(
                "li",
                null,
                h("span", { class: "path", text: f.name || f.path }),
                " ",
                h("button", { type: "button", class: "link", text: t("open"), disabled: !has("ResultsOpen"), on: { click: (e) => run(e.currentTarget, () => call("ResultsOpen", f.path)) } }),
                h("button", { type: "button", class: "link", text: t("reveal"), disabled: !has("ResultsReveal"), on: { click: (e) => run(e.currentTarget, () => call("ResultsReveal", f.path)) } }),
              ),
            ),
          )
        : null,
    );
  }

  // ---- drawing ----

  function drawIcon(app) {
    const src = String(app.iconDataURL || "");
    if (!src.startsWith("data:image/")) return h("span", { class: "app-icon app-icon-blank", attrs: { "aria-hidden": "true" } });
    return h("img", { class: "app-icon", src, alt: "", attrs: { width: 40, height: 40 } });
  }

  function drawAppRow(app) {
    const launching = state.launching.has(app.appId);
    const n = state.needs.get(app.appId);
    return h(
      "li",
      { class: ["card", "app-row"], dataset: { appId: app.appId } },
      h(
        "div",
        { class: "toolbar small" },
        drawIcon(app),
        h("h3", { class: "app-name", text: appName(app), attrs: { "data-user-text": "" } }),
        app.version ? h("span", { class: "muted app-version", text: app.version }) : null,
        app.sourceLabel ? h("span", { class: "badge app-source", text: translateMessage(app.sourceLabel) }) : null,
        h("span", { class: "spacer" }),
        h("button", {
          type: "button",
          class: ["primary", "launch-app"],
          text: launching ? t("appLaunching") : t("launchApp"),
          disabled: launching || !has("AppsLaunch"),
          on: { click: (e) => launch(app.appId, e.currentTarget) },
        }),
      ),
      app.sourceWarning ? h("p", { class: "warn app-source-warning", text: translateMessage(app.sourceWarning) }) : null,
      h("p", { class: "muted path app-id", text: app.appId }),
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          class: "check-app-needs",
          text: t("appCheckNeeds"),
          disabled: (n && n.busy) || !has("AppRuntimeStatus"),
          on: { click: () => checkNeeds(app) },
        }),
        h("button", {
          type: "button",
          class: "copy-app-diagnostics",
          text: t("copyAppDiagnostics"),
          disabled: !has("CopyDiagnostics"),
          on: { click: (e) => run(e.currentTarget, async () => {
            await call("CopyDiagnostics", app.appId);
            showInfo(t("appDiagnosticsCopied"));
          }) },
        }),
        h("button", {
          type: "button",
          class: "export-app-diagnostics",
          text: t("exportAppDiagnostics"),
          disabled: !has("ExportDiagnostics"),
          on: { click: (e) => run(e.currentTarget, async () => {
            const written = await call("ExportDiagnostics", app.appId);
            if (written && written.ok) showInfo(t("appDiagnosticsExported", { path: written.outputPath }));
          }) },
        }),
        app.runtimeMode === "web"
          ? h("button", {
              type: "button",
              class: "reset-app-permissions",
              text: t("resetDataPermissions"),
              disabled: !has("AppsWebResetPermissions"),
              on: { click: (e) => reset(e.currentTarget, app) },
            })
          : null,
      ),
      drawLauncher(app),
      drawNeeds(app),
      app.runtimeMode === "remote-web" ? null : drawWork(app),
    );
  }

  // ---- the app's launcher in the desktop's menus, and its removal ----

  async function launcherAction(button, app, op, doneKey) {
    await run(button, async () => {
      const entry = await call(op, app.appId);
      if (entry) app.systemEntry = entry;
      drawApps();
      if (doneKey) showInfo(t(doneKey, { app: appName(app) }));
    });
  }

  async function removeApp(button, app) {
    const name = appName(app);
    if (!(await confirmDialog(t("removeAppConfirm", { app: name }), t("removeApp")))) return;
    await run(button, async () => {
      await call("AppsRemove", app.appId);
      for (const l of state.launches.filter((x) => x.appId === app.appId)) dropPanel(l.instanceId);
      state.launches = state.launches.filter((l) => l.appId !== app.appId);
      state.apps = state.apps.filter((a) => a !== app);
      drawLaunches();
      drawApps();
      showInfo(t("appRemoved", { app: name }));
    });
  }

  function drawLauncher(app) {
    const entry = app.systemEntry || null;
    const exists = !!(entry && entry.exists);
    return h(
      "div",
      { class: "app-launcher", dataset: { exists: String(exists) } },
      h("p", { class: "muted app-launcher-state", text: t(exists ? "appLauncherExists" : "appLauncherMissing") }),
      exists && entry.location ? h("p", { class: "muted path app-launcher-location", text: entry.location }) : null,
      entry && entry.lastError ? h("p", { class: "error app-launcher-error", text: entry.lastError }) : null,
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          class: "create-app-launcher",
          text: t(exists ? "appLauncherRecreate" : "appLauncherCreate"),
          disabled: !has("AppsCreateSystemEntry"),
          on: { click: (e) => launcherAction(e.currentTarget, app, "AppsCreateSystemEntry", "appLauncherCreated") },
        }),
        exists
          ? h("button", {
              type: "button",
              class: "remove-app-launcher",
              text: t("appLauncherRemove"),
              disabled: !has("AppsRemoveSystemEntry"),
              on: { click: (e) => launcherAction(e.currentTarget, app, "AppsRemoveSystemEntry", "appLauncherRemoved") },
            })
          : null,
        h("button", {
          type: "button",
          class: "refresh-app-launcher",
          text: t("appLauncherRefresh"),
          disabled: !has("AppsRefreshSystemEntryState"),
          on: { click: (e) => launcherAction(e.currentTarget, app, "AppsRefreshSystemEntryState", "") },
        }),
        h("button", {
          type: "button",
          class: ["danger", "remove-app"],
          text: t("removeApp"),
          disabled: !has("AppsRemove"),
          on: { click: (e) => removeApp(e.currentTarget, app) },
        }),
      ),
    );
  }

  function drawApps() {
    if (!refs.apps) return;
    if (state.error) {
      replace(refs.apps, h("li", { class: "error", text: state.error }));
      return;
    }
    if (!state.loaded) {
      replace(refs.apps, h("li", { class: "muted", text: t("loading") }));
      return;
    }
    if (state.apps.length === 0) {
      replace(refs.apps, h("li", { class: "muted", text: t("noInstalledApps") }));
      return;
    }
    replace(refs.apps, state.apps.map(drawAppRow));
  }

  // A web app's own files and shared service, asked for by the user: a file from one of the
  // app's routes saved through the save dialog, a chat archive from a route handed to a new
  // chat canvas, and an action posted to the service the app declares.
  function makeWebTools(l) {
    const summary = h("summary");
    const pathLabel = h("span");
    const nameLabel = h("span");
    const pathInput = h("input", { type: "text", class: "wide webapp-path" });
    const nameInput = h("input", { type: "text", class: "webapp-name" });
    const target = () => [l.instanceId, pathInput.value.trim(), nameInput.value.trim()];
    const download = h("button", {
      type: "button",
      class: "download-webapp-file",
      disabled: !has("AppsWebDownload"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const saved = await call("AppsWebDownload", ...target());
            showInfo(t("webAppDownloaded", { path: saved }));
          }),
      },
    });
    const importChat = h("button", {
      type: "button",
      class: "import-webapp-chat",
      disabled: !has("AppsWebImportWeChatArchive"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const project = await call("AppsWebImportWeChatArchive", ...target());
            announceChatCanvas({ canvasId: (project && project.id) || "", name: (project && project.name) || "" });
            showInfo(t("webAppChatImported", { name: (project && project.name) || "" }));
          }),
      },
    });
    const actionLabel = h("span");
    const payloadLabel = h("span");
    const actionInput = h("input", { type: "text", class: "webapp-shared-action" });
    const payloadInput = h("textarea", { class: "wide webapp-shared-payload", attrs: { rows: "3" } });
    payloadInput.value = "{}";
    const resultLabel = h("p", { class: "muted webapp-shared-result-label", hidden: true });
    const result = h("pre", { class: "webapp-shared-result", hidden: true });
    const send = h("button", {
      type: "button",
      class: "send-webapp-shared",
      disabled: !has("AppsWebSharedRequest"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const answer = await call("AppsWebSharedRequest", l.instanceId, actionInput.value.trim(), payloadInput.value);
            result.textContent = JSON.stringify(answer, null, 2);
            result.hidden = false;
            resultLabel.hidden = false;
          }),
      },
    });
    const el = h(
      "details",
      { class: "webapp-tools" },
      summary,
      h("div", { class: "form-row" }, h("label", {}, pathLabel, pathInput), h("label", {}, nameLabel, nameInput)),
      h("div", { class: "buttons" }, download, importChat),
      h("div", { class: "form-row" }, h("label", {}, actionLabel, actionInput), h("label", {}, payloadLabel, payloadInput)),
      h("div", { class: "buttons" }, send),
      resultLabel,
      result,
    );
    const relabel = () => {
      summary.textContent = t("webAppTools");
      pathLabel.textContent = t("webAppPath");
      pathInput.placeholder = t("webAppPathHint");
      nameLabel.textContent = t("webAppFileName");
      download.textContent = t("webAppDownload");
      importChat.textContent = t("webAppImportChat");
      actionLabel.textContent = t("webAppSharedAction");
      payloadLabel.textContent = t("webAppSharedPayload");
      send.textContent = t("webAppSharedSend");
      resultLabel.textContent = t("webAppSharedResult");
    };
    relabel();
    return { el, relabel };
  }

  // The body of a launch's panel, made once: the frame keeps its page across redraws.
  function makeBody(l) {
    const body = h("div", { class: "app-frame" });
    let closeFrame = null;
    let shownFrame = null;
    let relabelBody = null;
    if (l.form === "page") {
      // The frame host answers the page's host API requests for the launch's own app.
      const host = mountFrameHost(body, l, { table: "page", title: appName(l.app), isShown: () => !section.hidden && body.isConnected });
      closeFrame = () => host.close();
    } else if (l.form === "web") {
      // The frame host answers the app's bridge requests with the launch's own instance id;
      // its browser requests show the pane below the frame.
      const inFront = () => !section.hidden && body.isConnected;
      // The frame and, while the app has a page open in the program's browser, the browser
      // pane beside it (over it in a narrow window), where the user sees the page it fills.
      const stage = h("div", { class: "web-app-stage" });
      const paneSlot = h("div", { class: "browser-pane-slot", hidden: true });
      const pane = mountBrowserPane(paneSlot, l, inFront);
      body.append(stage);
      const host = mountFrameHost(stage, l, {
        title: appName(l.app),
        isShown: inFront,
        pane,
        onWebInfo: (info) => {
          l.web = { ...l.web, ...info };
        },
        // A chat canvas the app made: the Chat canvases view lists it at once.
        onCanvasCreated: (canvas) => {
          announceChatCanvas(canvas);
          showInfo(t("webAppChatImported", { name: (canvas && canvas.name) || "" }));
        },
      });
      stage.append(paneSlot);
      closeFrame = () => {
        pane.close();
        return host.close();
      };
      shownFrame = () => host.shown();
      const tools = makeWebTools(l);
      body.append(tools.el);
      relabelBody = () => {
        pane.relabel();
        tools.relabel();
      };
    } else {
      body.classList.add("app-remote");
      const storage = h("p", { class: "muted app-remote-storage" });
      body.append(h("p", { class: "path app-remote-url", text: l.remoteWeb.url || "" }), storage);
      // The app is in front while the Apps view shows and its panel is in the page.
      const viewer = mountRemoteViewer(body, l, () => !section.hidden && body.isConnected);
      closeFrame = () => viewer.close();
      relabelBody = () => {
        storage.textContent = t(l.remoteWeb.storage === "ephemeral" ? "remoteStorageEphemeral" : "remoteStoragePersistent");
        viewer.relabel();
      };
      relabelBody();
    }
    return { body, closeFrame, shown: shownFrame, relabel: relabelBody };
  }

  function drawPanelHead(l) {
    return h(
      "div",
      { class: "toolbar small app-panel-head" },
      h("h3", { class: "app-panel-name", text: appName(l.app), attrs: { "data-user-text": "" } }),
      l.status ? h("span", { class: "badge webapp-status", dataset: { status: l.status }, text: t("webAppStatus", { status: statusWord(l.status) }) }) : null,
      h("span", { class: "spacer" }),
      l.form === "web" && l.web && l.web.url
        ? h("button", {
            type: "button",
            class: "open-webapp",
            text: t("openWebApp"),
            disabled: !has("OpenExternalURL") || !has("AppsWebLaunchURL"),
            // The app's origin admits a browser once per launch ticket: the browser gets a
            // fresh one (the frame's was used when it loaded).
            on: { click: (e) => run(e.currentTarget, async () => call("OpenExternalURL", (await call("AppsWebLaunchURL", l.instanceId)).url)) },
          })
        : null,
      // Re-importing belongs to a web app whose manifest declares a setup.
      l.form === "web" && l.app && l.app.webSetup
        ? h("button", { type: "button", class: "import-webapp-data", text: t("importAppData"), disabled: !has("AppsWebImportData"), on: { click: (e) => importData(e.currentTarget, l) } })
        : null,
      h("button", { type: "button", class: "close-app", text: t("closeLaunch"), disabled: !has("AppsClose"), on: { click: (e) => close(e.currentTarget, l) } }),
    );
  }

  function drawLaunches() {
    if (!refs.launches) return;
    refs.empty.hidden = state.launches.length > 0;
    // Newest first; a panel that exists keeps its frame and only its head is drawn again.
    let before = refs.launches.firstChild;
    for (const l of state.launches) {
      let panel = panels.get(l.instanceId);
      if (!panel) {
        const { body, closeFrame, shown, relabel } = makeBody(l);
        const el = h("section", { class: ["card", "app-panel"], dataset: { instance: l.instanceId, appId: l.appId, form: l.form } }, h("div", { class: "app-panel-head-slot" }), body);
        if (l.action) el.dataset.appAction = JSON.stringify(l.action);
        panel = { el, closeFrame, shown, relabel };
        panels.set(l.instanceId, panel);
      }
      replace(panel.el.querySelector(".app-panel-head-slot"), drawPanelHead(l), l.error ? h("p", { class: "error webapp-error", text: l.error }) : null);
      if (panel.el !== before) refs.launches.insertBefore(panel.el, before);
      before = panel.el.nextSibling;
    }
  }

  // ---- imports and market installs ----

  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const text = String(reader.result || "");
        resolve(text.slice(text.indexOf(",") + 1));
      };
      reader.onerror = () => reject(reader.error || new Error(t("appImportFileUnreadable")));
      reader.readAsDataURL(file);
    });
  }

  function setImportNote(text) {
    refs.importNote.textContent = text;
    refs.importNote.hidden = !text;
  }

  // An installed package: the list read again and the app named.
  async function afterInstall(app) {
    await load();
    showInfo(t("appImported", { app: appName(app) || (app && app.appId) || "" }));
  }

  // The dropped package's import: previewed first, so that an encrypted one waits for its
  // password instead of failing.
  async function importDropped(pending) {
    const password = refs.importPassword.value;
    if (!password && pending.requiresPassword === undefined && has("AppsPreviewImportData")) {
      const preview = await call("AppsPreviewImportData", pending.name, pending.data);
      pending.requiresPassword = !!(preview && preview.requiresPassword);
    }
    if (pending.requiresPassword && !password) {
      state.pendingDrop = pending;
      setImportNote(t("appImportNeedsPassword", { name: pending.name }));
      refs.importPending.hidden = false;
      refs.importPassword.focus();
      return;
    }
    const app = await call("AppsImportData", pending.name, pending.data, password);
    state.pendingDrop = null;
    refs.importPending.hidden = true;
    refs.importPassword.value = "";
    setImportNote("");
    await afterInstall(app);
  }

  async function dropFile(file) {
    if (!file) return;
    await run(null, async () => {
      setImportNote(t("appImportReading", { name: file.name }));
      refs.importPending.hidden = true;
      state.pendingDrop = null;
      const data = await readBase64(file);
      setImportNote("");
      await importDropped({ name: file.name, data });
    });
  }

  function drawImport() {
    const drop = h("div", {
      id: "app-import-drop",
      class: "drop-area",
      attrs: { tabindex: "0" },
      on: {
        dragover: (e) => {
          e.preventDefault();
          drop.classList.add("over");
        },
        dragleave: () => drop.classList.remove("over"),
        drop: (e) => {
          e.preventDefault();
          drop.classList.remove("over");
          const files = e.dataTransfer && e.dataTransfer.files;
          dropFile(files && files[0]);
        },
      },
    });
    refs.importDrop = drop;
    refs.importPasswordLabel = h("span");
    refs.importPassword = h("input", { type: "password", id: "app-import-password", attrs: { autocomplete: "off" } });
    refs.importDialog = h("button", {
      type: "button",
      id: "app-import-dialog",
      disabled: !has("AppsImportDialog"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const app = await call("AppsImportDialog", refs.importPassword.value);
            refs.importPassword.value = "";
            await afterInstall(app);
          }),
      },
    });
    refs.importPending = h("button", {
      type: "button",
      id: "app-import-pending",
      class: "primary",
      hidden: true,
      on: { click: (e) => run(e.currentTarget, () => state.pendingDrop && importDropped(state.pendingDrop)) },
    });
    refs.importNote = h("p", { id: "app-import-note", class: "warn", hidden: true, attrs: { role: "status" } });

    const market = (id, labelKey, buttons) => {
      const label = h("span");
      const input = h("input", { type: "text", id, attrs: { autocomplete: "off" } });
      const row = h("div", { class: "form-row" }, h("label", {}, label, input), h("div", { class: "buttons" }, buttons(input)));
      return { row, relabel: () => (label.textContent = t(labelKey)), input };
    };
    const marketButton = (id, key, op, done) => (input) => {
      const b = h("button", {
        type: "button",
        id,
        disabled: !has(op),
        on: {
          click: (e) =>
            run(e.currentTarget, async () => {
              const value = input.value.trim();
              const answer = await call(op, value);
              input.value = "";
              await done(answer, value);
            }),
        },
      });
      refs.marketButtons.push([b, key]);
      return b;
    };
    refs.marketButtons = [];
    const skillDone = (key) => async (_boot, id) => showInfo(t(key, { id }));
    refs.markets = [
      market("market-app-id", "marketAppId", marketButton("market-install-app", "marketInstallApp", "MarketInstall", afterInstall)),
      market("market-skill-id", "marketSkillId", (input) => [
        marketButton("market-install-skill", "marketInstallSkill", "MarketInstallSkill", skillDone("marketSkillInstalled"))(input),
        marketButton("market-uninstall-skill", "marketUninstallSkill", "MarketUninstallSkill", skillDone("marketSkillUninstalled"))(input),
      ]),
      market("market-app-code", "marketAppCode", marketButton("market-install-code", "marketInstallByCode", "MarketInstallByCode", afterInstall)),
    ];
    refs.importTitle = h("h3");
    refs.importHelp = h("p", { class: "muted" });
    return h(
      "section",
      { id: "app-import", class: "card" },
      refs.importTitle,
      refs.importHelp,
      drop,
      h("div", { class: "form-row" }, h("label", {}, refs.importPasswordLabel, refs.importPassword), h("div", { class: "buttons" }, refs.importDialog, refs.importPending)),
      refs.importNote,
      refs.markets.map((m) => m.row),
    );
  }

  function relabelImport() {
    refs.importTitle.textContent = t("appImportTitle");
    refs.importHelp.textContent = t("appImportHelp");
    refs.importDrop.textContent = t("appImportDrop");
    refs.importPasswordLabel.textContent = t("appImportPassword");
    refs.importPassword.placeholder = t("appImportPasswordHint");
    refs.importDialog.textContent = t("appImportDialog");
    refs.importPending.textContent = t("appImportNow");
    for (const m of refs.markets) m.relabel();
    for (const [b, key] of refs.marketButtons) b.textContent = t(key);
    if (state.pendingDrop) setImportNote(t("appImportNeedsPassword", { name: state.pendingDrop.name }));
  }

  // The view's frame is made once: moving a panel's frame in the document would load its page
  // again, so a change of locale only rewrites the texts.
  function build() {
    refs.title = h("h2");
    refs.refresh = h("button", { type: "button", id: "refresh-apps", on: { click: (e) => run(e.currentTarget, load) } });
    refs.help = h("p", { class: "muted" });
    refs.apps = h("ul", { id: "app-list", class: "cards" });
    refs.running = h("h3");
    refs.empty = h("p", { id: "no-app-launches", class: "muted" });
    refs.launches = h("div", { id: "app-launches" });
    const importPanel = drawImport();
    replace(section, h("div", { class: "toolbar" }, refs.title, h("span", { class: "spacer" }), refs.refresh), refs.help, importPanel, refs.apps, refs.running, refs.empty, refs.launches);
    relabel();
  }

  function relabel() {
    refs.title.textContent = t("navApps");
    refs.refresh.textContent = t("refresh");
    refs.help.textContent = t("appsHelp");
    refs.running.textContent = t("webLaunches");
    refs.empty.textContent = t("noWebLaunches");
    relabelImport();
    for (const panel of panels.values()) if (panel.relabel) panel.relabel();
    drawApps();
    drawLaunches();
  }

  async function load() {
    if (!has("AppsList")) return;
    try {
      state.apps = (await call("AppsList")) || [];
      state.error = "";
    } catch (err) {
      state.error = errorText(err);
    }
    state.loaded = true;
    drawApps();
  }

  // The instance's state as the web-app service reports it.
  on("web:status", (p) => {
    if (!p || !p.instanceId) return;
    state.webStatus.set(p.instanceId, { status: p.status || "", error: p.error || "" });
    // Only the newest instances are remembered.
    if (state.webStatus.size > 100) state.webStatus.delete(state.webStatus.keys().next().value);
    const l = state.launches.find((x) => x.instanceId === p.instanceId);
    if (!l) return;
    l.status = p.status || "";
    l.error = p.error || "";
    drawLaunches();
  });
  // The id of a job this view started, for its Cancel.
  on("job:started", (p) => {
    const w = p && p.appId && state.work.get(p.appId);
    if (!w || !w.running || !w.job || w.job.id) return;
    w.job.id = p.id || p.jobId || "";
    drawApps();
  });
  on("env:log", (p) => {
    if (!p || typeof p !== "object" || !p.appId || !p.dependencyId) return;
    const n = needsOf(p.appId);
    const lines = n.logs.get(p.dependencyId) || [];
    lines.push(String(p.line ?? ""));
    if (lines.length > envLogLimit) lines.splice(0, lines.length - envLogLimit);
    n.logs.set(p.dependencyId, lines);
    drawApps();
  });

  onLocaleChange(relabel);
  build();

  return {
    start: () => load(),
    // Launches the app of a launch intent (after the list is there, so the panel has its name).
    launchIntent: async (appId) => {
      if (!state.loaded) await load();
      await launch(appId, null);
    },
    // Shows the app's running launch, handing it the action, or launches the app with it.
    openApp: async (appId, action = null) => {
      if (!state.loaded) await load();
      const running = state.launches.find((l) => l.appId === appId);
      if (!running) {
        await launch(appId, null, action);
        return;
      }
      running.action = action;
      const panel = panels.get(running.instanceId);
      if (!panel) return;
      if (action) panel.el.dataset.appAction = JSON.stringify(action);
      panel.el.scrollIntoView({ block: "nearest" });
      if (action && panel.shown) panel.shown();
    },
  };
}
