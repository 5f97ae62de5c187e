// The Apps view against the real program: `quarnel --headless` on a fresh home whose apps
// folder holds a page app (an inlined script, an icon, a name with markup), a web app with a
// python3 backend in the sandbox, and a page app whose entry became a link out of its folder.
// Debian's Chromium driven by playwright-core. The page app runs in a frame of origin "null"
// that cannot reach the interface; the web app's frame shows its backend from its own
// loopback origin; closing removes each panel; the broken app's launch shows its error; and
// a second start with --launch-app launches the page app in the open page. The page app's
// menu launcher is made and removed from its row, and the broken app is uninstalled.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  program, exitWhenMissing, skipOrFail, loadPackages, freePort, writeJSON, lineReader, exited, mcpState, until, jsonLines,
  startProgram, stopProgram, openPage, saveScreenshot, reportFailure, onePageBackend, startCloud,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/bwrap") || !fs.existsSync("/usr/bin/python3")) skipOrFail("bubblewrap and python3 run the web app's backend (run scripts/setup.sh)");
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-apps-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const icon = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAE0lEQVR4nGP4z8DAAMJA4v9/BgAh7QT8SInSZgAAAABJRU5ErkJggg==", "base64");

// Every app declares a command (a web app may instead have its runtime).
function manifest(appId, name, extra = {}) {
  return {
    schemaVersion: 1, appId, name, version: "1.2.3", entry: "index.html", minQuarnelVersion: "1.8.0",
    commands: { process: { executable: "/bin/true" } }, ...extra,
  };
}

// The page app: its script file is inlined into the page, which writes a text of its own.
const pageId = "page.fixture";
const pageName = '<img src=x onerror="window.hacked=1">便签';
const pageDir = path.join(base, "apps", pageId);
writeJSON(path.join(pageDir, "app.json"), manifest(pageId, pageName, {
  icon: "icon.png",
  nameI18n: { "en-US": pageName + " EN" },
  commands: { process: { executable: "/bin/sh", baseArgs: ["job.sh"] } },
}));
fs.writeFileSync(path.join(pageDir, "job.sh"), 'echo made by the job > "$QUARNEL_OUTPUT_DIR/out.txt"\n');
fs.writeFileSync(path.join(pageDir, "icon.png"), icon);
fs.writeFileSync(path.join(pageDir, "index.html"), '<!doctype html><html><head><script src="app.js"></script></head><body><p id="out"></p></body></html>');
fs.writeFileSync(
  path.join(pageDir, "app.js"),
  'document.addEventListener("DOMContentLoaded", () => { document.getElementById("out").textContent = "written by the inlined script"; });',
);

// The web app: a backend that answers one page.
const webId = "web.fixture";
const webDir = path.join(base, "apps", webId);
// It declares no command: its row offers no job.
writeJSON(path.join(webDir, "app.json"), manifest(webId, "网页夹具", { commands: {}, runtime: { web: { executable: "python3", pythonAdapter: "http-server", args: ["server.py"] } } }));
fs.writeFileSync(path.join(webDir, "index.html"), "<!doctype html><title>web</title>");
fs.writeFileSync(path.join(webDir, "server.py"), onePageBackend("<html><head></head><body><p id='out'>served by the web fixture backend</p></body></html>"));

// The remote website: an address that never answers, so its view ends "failed".
const remoteId = "remote.fixture";
writeJSON(path.join(base, "apps", remoteId, "app.json"), {
  schemaVersion: 1, appId: remoteId, name: "远程夹具", version: "1.0.0", minQuarnelVersion: "1.8.0",
  permissions: ["web.network"], runtime: { remoteWeb: { url: "https://site.invalid/", storage: "ephemeral" } },
});

// The broken app: installed with its page, which was later swapped for a link out of the folder.
const brokenId = "broken.fixture";
const brokenDir = path.join(base, "apps", brokenId);
writeJSON(path.join(brokenDir, "app.json"), manifest(brokenId, "坏链接"));
fs.writeFileSync(path.join(home, "outside.html"), "<p>outside the app folder</p>");
fs.symlinkSync(path.join(home, "outside.html"), path.join(brokenDir, "index.html"));

// The cloud stand-in answers the header's update check.
const { cloud, cloudBase } = await startCloud(path.join(home, "cloud-requests.jsonl"));
const { quarnel, out, env } = startProgram(home, "quarnel-apps-stderr.log", { env: { QUARNEL_API_BASE_URL: cloudBase } });

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const row = (id) => page.locator(`#app-list li.app-row[data-app-id="${id}"]`);
const panels = (id) => page.locator(`#app-launches section.app-panel[data-app-id="${id}"]`);
async function frameOf(panel) {
  const handle = await panel.locator("iframe").elementHandle();
  return handle.contentFrame();
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const interfaceOrigin = new URL(url).origin;
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- the list: every installed app, names as text, the icon as a data URL ----
  await page.locator("#tab-apps").click();
  assert.equal(await page.locator("#tab-apps").textContent(), "应用");
  await row(pageId).waitFor();
  assert.equal(await page.locator("#app-list li.app-row").count(), 4);
  assert.equal(await row(pageId).locator(".app-name").textContent(), pageName);
  assert.equal(await row(pageId).locator(".app-name img").count(), 0);
  assert.equal(await row(pageId).locator(".app-version").textContent(), "1.2.3");
  assert.match(await row(pageId).locator("img.app-icon").getAttribute("src"), /^data:image\/png;base64,/);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await row(webId).locator(".app-name").textContent(), "网页夹具");
  // Only the web app has data permissions to reset.
  assert.equal(await row(webId).locator("button.reset-app-permissions").count(), 1);
  assert.equal(await row(pageId).locator("button.reset-app-permissions").count(), 0);

  // ---- the page app: an opaque frame where its inlined script ran ----
  await row(pageId).locator("button.launch-app").click();
  const pagePanel = panels(pageId);
  await pagePanel.waitFor();
  assert.equal(await pagePanel.locator(".app-panel-name").textContent(), pageName);
  const pageFrame = await frameOf(pagePanel);
  await pageFrame.waitForFunction(() => document.getElementById("out")?.textContent === "written by the inlined script");
  assert.equal(await pageFrame.evaluate(() => window.origin), "null");
  assert.equal(
    await pageFrame.evaluate(() => {
      try {
        return typeof parent.document;
      } catch (err) {
        return "blocked";
      }
    }),
    "blocked",
  );
  assert.equal(await pagePanel.locator("iframe").getAttribute("sandbox"), "allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  await screenshot("apps-page-app-zh-CN");

  // ---- the web app: its backend's page from its own loopback origin ----
  await row(webId).locator("button.launch-app").click();
  const webPanel = panels(webId);
  await webPanel.waitFor();
  const webFrameEl = webPanel.locator("iframe.web-app-frame");
  assert.equal(await webFrameEl.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-forms allow-downloads");
  assert.equal(await webFrameEl.getAttribute("referrerpolicy"), "no-referrer");
  const webURL = new URL(await webFrameEl.getAttribute("src"));
  const webFrame = await frameOf(webPanel);
  await webFrame.waitForFunction(() => document.getElementById("out")?.textContent === "served by the web fixture backend");
  const webOrigin = await webFrame.evaluate(() => window.origin);
  assert.equal(webOrigin, webURL.origin);
  assert.notEqual(webOrigin, interfaceOrigin);
  assert.match(webOrigin, /^http:\/\/127\.0\.0\.1:\d+$/);
  // A web app that declares no setup has nothing to re-import.
  assert.equal(await webPanel.locator("button.import-webapp-data").count(), 0);
  await screenshot("apps-web-app-zh-CN");

  // ---- closing removes each panel ----
  await webPanel.locator("button.close-app").click();
  await page.waitForFunction((id) => !document.querySelector(`#app-launches section.app-panel[data-app-id="${id}"]`), webId);
  assert.equal(await panels(pageId).count(), 1);
  await pagePanel.locator("button.close-app").click();
  await page.locator("#no-app-launches").waitFor();
  assert.equal(await page.locator("#app-launches section.app-panel").count(), 0);

  // ---- the remote website: its viewer polls the view, shows its failure with a retry, and
  // its menu's actions reach the view ----
  const placements = [];
  page.on("request", (req) => {
    if (req.url().includes("/bind/AppsRemoteWebSetViewport")) placements.push(JSON.parse(req.postData() || "[]"));
  });
  await row(remoteId).locator("button.launch-app").click();
  const remotePanel = panels(remoteId);
  await remotePanel.waitFor();
  assert.equal(await remotePanel.locator(".app-remote-url").textContent(), "https://site.invalid/");
  const holder = remotePanel.locator(".remote-placeholder");
  await page.waitForFunction(() => document.querySelector(".remote-placeholder")?.dataset.state === "failed");
  assert.equal(await remotePanel.locator(".remote-retry").isVisible(), true);
  assert.notEqual(await remotePanel.locator(".remote-error").textContent(), "");
  // Placements carry growing revisions; a failed view is never asked to show.
  assert.ok(placements.length > 0);
  const revisions = placements.map((a) => a[1].revision);
  assert.deepEqual([...revisions].sort((a, b) => a - b), revisions);
  assert.ok(placements.every((a) => a[1].visible === false));
  await holder.click({ button: "right" });
  assert.deepEqual(await remotePanel.locator(".remote-menu-item").evaluateAll((els) => els.map((e) => e.dataset.action)), ["reload", "home", "browser", "clear-cache", "clear-data"]);
  const reload = page.waitForResponse((r) => r.url().includes("/bind/AppsRemoteWebAction"));
  await remotePanel.locator('.remote-menu-item[data-action="reload"]').click();
  assert.equal((await reload).status(), 200);
  assert.equal(await remotePanel.locator(".remote-menu").isVisible(), false);
  await page.waitForFunction(() => document.querySelector(".remote-placeholder")?.dataset.state === "failed");
  await screenshot("apps-remote-failed-zh-CN");
  await remotePanel.locator("button.close-app").click();
  await page.waitForFunction((id) => !document.querySelector(`#app-launches section.app-panel[data-app-id="${id}"]`), remoteId);
  const last = placements[placements.length - 1][1];
  assert.equal(last.visible, false);
  assert.equal(last.active, false);

  // ---- the app's runtime needs, checked from its row ----
  // (an app that declares nothing needs the base runtime and has no environment dependencies)
  await row(pageId).locator("button.check-app-needs").click();
  await row(pageId).locator(".app-env-note").waitFor();
  assert.equal(await row(pageId).locator(".app-runtime").getAttribute("data-id"), "base-runtime");
  assert.equal(await row(pageId).locator(".app-env-note").textContent(), "应用 page.fixture 未声明环境管理配置");
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/EnvCheck 500")));

  // ---- the app's job runs from its row and lists its result file ----
  // (only an app that declares a job offers to run one)
  assert.equal(await row(webId).locator("button.run-app-job").count(), 0);
  assert.equal(await row(webId).locator("button.stage-app-files").count(), 0);
  await row(pageId).locator("button.run-app-job").click();
  await row(pageId).locator('.app-job[data-state="completed"]').waitFor();
  assert.equal(await row(pageId).locator(".app-job-files .path").textContent(), "out.txt");

  // ---- the page app's launcher in the desktop's menus, made and removed from its row ----
  const launcherFile = path.join(home, ".local/share/applications", "app.quarnel.apps." + pageId + ".desktop");
  const launcherIs = (want) =>
    page.waitForFunction(([id, w]) => document.querySelector(`#app-list li.app-row[data-app-id="${id}"] .app-launcher`)?.dataset.exists === w, [pageId, want]);
  assert.equal(await row(pageId).locator(".app-launcher").getAttribute("data-exists"), "false");
  assert.equal(await row(pageId).locator(".app-launcher-state").textContent(), "系统菜单入口：未创建");
  await row(pageId).locator("button.create-app-launcher").click();
  await launcherIs("true");
  assert.match(fs.readFileSync(launcherFile, "utf8"), /^X-Quarnel-AppId=page\.fixture$/m);
  assert.equal(await row(pageId).locator(".app-launcher-location").textContent(), launcherFile);
  assert.ok(fs.existsSync(path.join(base, "system_entries", pageId, "icon.png")));
  await screenshot("apps-launcher-zh-CN");
  await row(pageId).locator("button.remove-app-launcher").click();
  await launcherIs("false");
  assert.equal(fs.existsSync(launcherFile), false);

  // ---- a failing launch shows the program's text and leaves no panel ----
  await row(brokenId).locator("button.launch-app").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("asset path escapes app dir"));
  assert.equal(await panels(brokenId).count(), 0);
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/AppsLaunch 500")));

  // ---- the broken app is uninstalled after the question ----
  await row(brokenId).locator("button.remove-app").click();
  const question = page.locator("dialog.modal:not(.shell-dialog)");
  assert.match(await question.locator("p").textContent(), /^卸载 坏链接？/);
  await question.locator("button.primary").click();
  await page.waitForFunction((id) => !document.querySelector(`#app-list li.app-row[data-app-id="${id}"]`), brokenId);
  assert.equal(fs.existsSync(brokenDir), false);

  // ---- a second start with --launch-app launches the app in the open page ----
  const second = spawn(program, ["--headless", "--launch-app", pageId], { env, stdio: ["ignore", "pipe", "pipe"] });
  const secondOut = lineReader(second.stdout);
  await secondOut.until((l) => l.includes("already running"), "saying the arguments went to the running copy");
  assert.equal((await exited(second)).code, 0);
  await panels(pageId).waitFor();
  const again = await frameOf(panels(pageId));
  await again.waitForFunction(() => document.getElementById("out")?.textContent === "written by the inlined script");

  // ---- the header's update check shows the cloud's answer (not installable from a build tree) ----
  const scripted = await fetch(cloudBase + "/__script", {
    method: "POST",
    body: JSON.stringify([{ path: "/api/v1/quarnel/client/update", json: { code: 0, message: "ok", data: { platform: "linux", available: true, latest_version: "99.0.0", title: "新版" } } }]),
  });
  assert.equal(scripted.status, 204);
  assert.equal(await page.locator("#check-update").textContent(), "检查更新");
  await page.locator("#check-update").click();
  await page.waitForFunction(() => document.getElementById("update-answer")?.dataset.available === "false");
  assert.equal(await page.locator("#update-answer").textContent(), "当前没有可在此安装的新版本（99.0.0）");
  const asked = jsonLines(path.join(home, "cloud-requests.jsonl"));
  assert.ok(asked.some((r) => r.path.startsWith("/api/v1/quarnel/client/update?") && r.path.includes("platform=linux")));
  assert.equal(await page.locator("#start-update").isHidden(), true);

  // ---- an installable answer offers the install, which asks first and hands the record to
  // the program; run from a build tree, the program refuses and the panel says so ----
  await fetch(cloudBase + "/__script", {
    method: "POST",
    body: JSON.stringify([{ path: "/api/v1/quarnel/client/update", json: { code: 0, message: "ok", data: { platform: "linux", available: true, latest_version: "99.0.0", title: "新版", download_url: "http://127.0.0.1:9/q.tar.gz", sha256: "ab" } } }]),
  });
  await page.route("**/bind/ClientUpdateCheck", async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    body.result = { ...body.result, available: true };
    await route.fulfill({ response: answer, json: body });
  });
  await page.locator("#check-update").click();
  await page.waitForFunction(() => document.getElementById("update-answer")?.dataset.available === "true");
  assert.equal(await page.locator("#update-answer").textContent(), "发现新版本 99.0.0 新版");
  assert.equal(await page.locator("#start-update").textContent(), "安装更新");
  await page.locator("#start-update").click();
  const updateQuestion = page.locator("dialog.modal:not(.shell-dialog)");
  assert.match(await updateQuestion.locator("p").textContent(), /^下载并安装 99\.0\.0？/);
  await updateQuestion.locator("button.primary").click();
  await page.waitForFunction(() => document.getElementById("update-progress")?.dataset.status === "failed");
  assert.equal(await page.locator("#update-progress").textContent(), "更新失败: 当前仅支持正式安装包环境自更新");
  await until(() => failedCalls.some((c) => c.startsWith("/bind/ClientUpdateStart 500") && c.includes("当前仅支持正式安装包环境自更新")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/ClientUpdateStart 500")));
  await page.unroute("**/bind/ClientUpdateCheck");

  // ---- English: the names in the page's locale ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-apps")?.textContent === "Apps");
  assert.equal(await row(pageId).locator(".app-name").textContent(), pageName + " EN");
  assert.equal(await row(pageId).locator("button.create-app-launcher").textContent(), "Create menu launcher");
  assert.equal(await row(pageId).locator("button.remove-app").textContent(), "Uninstall app");
  assert.equal(await page.locator("#update-answer").textContent(), "New version 99.0.0 新版");
  assert.equal(await page.locator("#start-update").textContent(), "Install update");
  assert.equal(await page.locator("#update-progress").textContent(), "Update failed: Updating itself is supported only for an officially installed package");
  assert.equal(await panels(pageId).locator(".app-panel-name").textContent(), pageName + " EN");
  // The panel's frame lived through the redraw.
  await (await frameOf(panels(pageId))).waitForFunction(() => document.getElementById("out")?.textContent === "written by the inlined script");
  await screenshot("apps-intent-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "apps-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  cloud.stdin.end();
  await exited(cloud);
  fs.rmSync(home, { recursive: true, force: true });
}
