// The built-in interface: one page with a view per area (Canvas, apps, MCP server,
// connectors, log), a prompt area that every view shows, and one shared client (lib/client.js) for the
// program's operations and events. Further areas add a module under views/ and a tab here.
import { h, replace } from "./lib/dom.js";
import { call, has, on, hasSecret, streamEvents, RefusedError, refusedText, errorText } from "./lib/client.js";
import { t, setLocale, getLocale, onLocaleChange } from "./lib/i18n.js";
import { showError, showLinkFallback, setNoticeView, onViewFailures } from "./lib/ui.js";
import { startPrompts, onApprovalCount } from "./lib/prompts.js";
import { startToasts } from "./lib/toasts.js";
import { createCanvasView } from "./views/canvas.js";
import { createMCPView } from "./views/mcp.js";
import { createConnectorsView } from "./views/connectors.js";
import { createLogView } from "./views/log.js";
import { createRuntimesView } from "./views/runtimes.js";
import { createFilesView } from "./views/files.js";
import { createPhoneBridgeView } from "./views/phone_bridge.js";
import { createDataBridgeView } from "./views/data_bridge.js";
import { createAppsView } from "./views/apps.js";
import { createPackagingView } from "./views/packaging.js";
import { createChatView } from "./views/chat.js";
import { createSpeechView } from "./views/speech.js";
import { createAIBridgeView } from "./views/ai_bridge.js";
import { createNotificationsView } from "./views/notifications.js";
import { createSkillsView } from "./views/skills.js";
import { mountUpdateCheck } from "./views/update.js";

const statusEl = document.getElementById("status");
const localeEl = document.getElementById("locale");
const localeSelect = document.getElementById("locale-select");
const nav = document.getElementById("nav");

// The views in tab order: key, title text key, the module that draws it.
const viewDefs = [
  { key: "canvas", title: "navCanvas", create: createCanvasView },
  { key: "apps", title: "navApps", create: createAppsView },
  { key: "packaging", title: "navPackaging", create: createPackagingView },
  { key: "mcp", title: "navMCP", create: createMCPView },
  { key: "connectors", title: "navConnectors", create: createConnectorsView },
  { key: "skills", title: "navSkills", create: createSkillsView },
  { key: "runtimes", title: "navRuntimes", create: createRuntimesView },
  { key: "files", title: "navFiles", create: createFilesView },
  { key: "phone-bridge", title: "navPhoneBridge", create: createPhoneBridgeView },
  { key: "data-bridge", title: "navDataBridge", create: createDataBridgeView },
  { key: "chat", title: "navChat", create: createChatView },
  { key: "speech", title: "navSpeech", create: createSpeechView },
  { key: "ai-bridge", title: "navAIBridge", create: createAIBridgeView },
  { key: "notifications", title: "navNotifications", create: createNotificationsView },
  { key: "log", title: "navLog", create: createLogView },
];
const views = new Map();
let current = "canvas";
let streamState = "";
let pendingApprovals = 0;
// The views whose notice is a failure.
let failedViews = new Set();

function setStatus(text, cls) {
  statusEl.textContent = text;
  statusEl.className = cls;
}

function drawStatus() {
  // The page is being loaded again (a script of it did not arrive): the status line says so.
  if (window.quarnelRuntime?.reloadPending?.()) return;
  if (streamState === "refused") setStatus(refusedText, "error");
  else if (streamState === "lost") setStatus(t("streamLost"), "error");
  else setStatus(t("running"), "ok");
}

// The tab buttons are made once and updated in place: a tab replaced between the press and
// the release of the mouse would lose the click (the approval count and the locale redraw the
// bar at any moment).
const tabButtons = new Map();
const tabLabels = new Map();

function drawNav() {
  for (const v of viewDefs) {
    let tab = tabButtons.get(v.key);
    if (!tab) {
      tab = h("button", {
        type: "button",
        id: "tab-" + v.key,
        class: "tab",
        attrs: { role: "tab", "aria-controls": "view-" + v.key },
        dataset: { view: v.key },
        on: { click: () => show(v.key) },
      });
      tabButtons.set(v.key, tab);
      nav.append(tab);
    }
    const selected = v.key === current;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.setAttribute("tabindex", selected ? "0" : "-1");
    // A view other than the one shown whose notice is a failure: its tab says so.
    const failed = failedViews.has(v.key) && !selected;
    tab.classList.toggle("has-failure", failed);
    if (failed) tab.title = t("viewHasFailure");
    else tab.removeAttribute("title");
    const count = v.key === "connectors" && pendingApprovals > 0 ? pendingApprovals : 0;
    const labelKey = t(v.title) + "\n" + count;
    if (tabLabels.get(v.key) === labelKey) continue;
    tabLabels.set(v.key, labelKey);
    const label = [t(v.title)];
    if (count > 0) {
      label.push(h("span", { class: "count", id: "approval-count", text: String(count), attrs: { "aria-label": t("pendingApprovals", { n: count }) } }));
    }
    replace(tab, label);
  }
}

// Arrow keys move between the tabs, as in any tab list.
nav.addEventListener("keydown", (e) => {
  const keys = viewDefs.map((v) => v.key);
  let i = keys.indexOf(current);
  if (e.key === "ArrowRight") i = (i + 1) % keys.length;
  else if (e.key === "ArrowLeft") i = (i - 1 + keys.length) % keys.length;
  else if (e.key === "Home") i = 0;
  else if (e.key === "End") i = keys.length - 1;
  else return;
  e.preventDefault();
  show(keys[i]);
  document.getElementById("tab-" + keys[i]).focus();
});

function show(key) {
  current = key;
  for (const v of viewDefs) document.getElementById("view-" + v.key).hidden = v.key !== key;
  setNoticeView(key);
  drawNav();
  const view = views.get(key);
  if (view && view.onShow) view.onShow();
}

function drawLocale() {
  localeEl.textContent = getLocale();
  localeSelect.value = getLocale();
  document.getElementById("locale-label").textContent = t("language");
  document.getElementById("prompts").setAttribute("aria-label", t("prompts"));
  drawNav();
  drawStatus();
}

async function start() {
  if (!hasSecret) {
    setStatus(t("missingSecret"), "error");
    return;
  }
  try {
    setLocale(await call("ResourceLocale"));
  } catch (err) {
    setStatus(errorText(err), "error");
    if (err instanceof RefusedError) return;
  }
  onLocaleChange(drawLocale);
  drawLocale();
  mountUpdateCheck(document.getElementById("update-check"));
  document.getElementById("views").hidden = false;
  localeSelect.disabled = !has("SyncLocale");
  localeSelect.addEventListener("change", async () => {
    const wanted = localeSelect.value;
    try {
      await call("SyncLocale", wanted);
      setLocale(wanted);
    } catch (err) {
      showError(err, null, "page");
      localeSelect.value = getLocale();
    }
  });

  // What a view may do to the page around it: show another view, or reach another view's
  // methods (the phone bridge hands a received chat archive to the chat view, the Canvas's
  // "package" without a signing identity goes to Packaging).
  const page = { show, view: (key) => views.get(key) };
  for (const v of viewDefs) views.set(v.key, v.create(document.getElementById("view-" + v.key), page));
  startPrompts();
  // The program's toasts; their open-app action shows the app in the Apps view.
  startToasts(async (appId, action) => {
    show("apps");
    await views.get("apps").openApp(appId, action);
  });
  onViewFailures((keys) => {
    failedViews = keys;
    drawNav();
  });
  onApprovalCount((n) => {
    pendingApprovals = n;
    drawNav();
  });
  show(current);
  for (const view of views.values()) view.start();

  // A link the window could not hand to the system browser: its address to copy instead.
  on("shell:open-url-failed", (p) => {
    if (p && typeof p === "object" && p.url) showLinkFallback(p.url, p.error || "");
  });

  streamEvents((s) => {
    const reconnected = s === "open" && streamState === "lost";
    streamState = s;
    // The stream's state on the status line, for whoever drives the page: dialogs are only
    // asked of a page whose stream is open.
    statusEl.dataset.events = s;
    drawStatus();
    // Events were missed while the stream was down: read the state again. Dialogs asked
    // before the stream opened (the program asks them of any page that listens) are read
    // each time it opens.
    if (reconnected) for (const view of views.values()) view.start();
    if (s === "open" && window.quarnelDialogs) window.quarnelDialogs.readPending();
  });

  // Chat archives handed to the program from outside: those waiting now, and each time more
  // are announced.
  const chat = views.get("chat");
  on("shell:import-wechat", () => chat.consumeImports());
  chat.consumeImports();

  // A launch intent: the app launches in the Apps view. The intent is taken from the program
  // (whether it came before the page was ready or with "shell:launch-app"), so each one
  // launches once however it arrived.
  async function takeLaunchIntent() {
    if (!has("ShellConsumeLaunchIntent")) return;
    const launch = await call("ShellConsumeLaunchIntent");
    if (!launch || !launch.appId) return;
    show("apps");
    await views.get("apps").launchIntent(launch.appId);
  }
  on("shell:launch-app", () => takeLaunchIntent().catch((err) => showError(err, null, "page")));

  // Intents that arrived before the page was ready.
  const log = views.get("log");
  try {
    await takeLaunchIntent();
  } catch (err) {
    log.showEvent("error", errorText(err));
  }
}

start();
