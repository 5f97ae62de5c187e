// Web apps in the Apps view against the real program: `quarnel --headless` on a fresh home with an
// installed web app that reads and writes one data folder, Debian's Chromium driven by
// playwright-core. Launching the app from the page asks for its folder as the page's dialog;
// the pick in its folder browser approves it, the sandboxed backend writes there, a second
// launch asks nothing, and "reset data permissions" removes the app's profile file. Under its
// frame the panel saves a file from one of the app's routes through the page's save dialog,
// makes a chat canvas from a chat archive the app serves (and so does the app's own frame,
// answered the canvas's id, the Chat canvases view listing and opening it); the app's origin
// refuses an outside client and a sandboxed Canvas command (Workspace Write, through the MCP
// SDK client) whose Origin or Sec-Fetch-Site is forged while its frame (and
// its reload) keeps working through the launch's cookie; and the panel sends a shared-service action
// (this app declares none, so the program's refusal shows). The page runs in Chinese first
// and in English after the switch.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, mcpState, dialogHelpers, openPage,
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";
import { bridgeCall, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/bwrap") || !fs.existsSync("/usr/bin/python3")) skipOrFail("bubblewrap and python3 run the app's backend (run scripts/setup.sh)");
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-webapps-")));
const base = path.join(home, ".quar-nel");
const mcpPort = await freePort();
writeJSON(path.join(base, "canvas/state.json"), mcpState(mcpPort));
const appId = "webapps.fixture";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1,
  appId,
  name: "相册",
  nameI18n: { "en-US": "Album" },
  version: "1.0.0",
  entry: "index.html",
  minQuarnelVersion: "1.8.0",
  permissions: ["web.files.write", "canvas.wechat.import", "data.read", "data.write"],
  capabilities: { dataBridge: { local: { enabled: true } } },
  runtime: {
    web: {
      executable: "python3",
      pythonAdapter: "http-server",
      args: ["server.py"],
      dataDirectories: [{ id: "photos", label: "照片", labelI18n: { "en-US": "Photos" }, access: "read-write" }],
    },
  },
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><title>album</title>");
fs.writeFileSync(
  path.join(appDir, "server.py"),
  `import io, os, zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
with open(os.path.join(os.environ["QUARNEL_DATA_PHOTOS"], "from-backend.txt"), "w") as f:
    f.write("written by the album backend")
def archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("聊天记录.txt", "·张三\\n2024年2月1日 09:05\\n你好\\n·李四\\n2024年2月1日 09:06\\n在的\\n")
    return buf.getvalue()
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.startswith("/export"):
            self.answer(b"id,name\\n1,album\\n", "text/csv", 'attachment; filename="report.csv"')
            return
        if self.path.startswith("/archive"):
            self.answer(archive(), "application/zip", 'attachment; filename="family.zip"')
            return
        self.answer(b"<html><head></head><body>album</body></html>", "text/html", None)
    def answer(self, b, kind, disposition):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
`,
);
// The folder the user grants: outside the home folder's own files, inside a folder of its own.
const photos = path.join(home, "Pictures", "album");
fs.mkdirSync(photos, { recursive: true });
const profileFile = path.join(base, "web_runtime/permissions", appId + ".json");

const { quarnel, out } = startProgram(home, "quarnel-webapps-stderr.log");

let browser = null;
let page = null;
let client = null;
const pageErrors = [];
const failedCalls = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const { shownDialog, dialogGoTo } = dialogHelpers(() => page);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- (zh-CN) the first launch asks for the folder in the page's dialog ----
  await page.locator("#tab-apps").click();
  assert.equal(await page.locator("#tab-apps").textContent(), "应用");
  const row = page.locator(`#app-list li.app-row[data-app-id="${appId}"]`);
  await row.locator("button.launch-app").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "照片 (read-write)");
  await dialogGoTo(photos);
  await screenshot("webapps-folder-question-zh-CN");
  await shownDialog().locator(".shell-dialog-pick").click();
  const launch = page.locator("#app-launches section.app-panel");
  await launch.waitFor();
  assert.equal(await launch.locator(".app-panel-name").textContent(), "相册");
  assert.match(await launch.locator("iframe.web-app-frame").getAttribute("src"), /^http:\/\/127\.0\.0\.1:\d+\/\?__quarnel_launch=/);
  await page.waitForFunction(() => document.querySelector("#app-launches .webapp-status")?.dataset.status === "ready");
  const profile = JSON.parse(fs.readFileSync(profileFile, "utf8"));
  assert.deepEqual(profile.directories, { photos });
  await until(() => fs.existsSync(path.join(photos, "from-backend.txt")));
  assert.equal(fs.readFileSync(path.join(photos, "from-backend.txt"), "utf8"), "written by the album backend");
  await screenshot("webapps-running-zh-CN");

  // ---- (zh-CN) the app's files: a route's file saved, a route's chat archive made a canvas ----
  const tools = launch.locator("details.webapp-tools");
  assert.equal(await tools.locator("summary").textContent(), "应用文件与共享服务");
  await tools.locator("summary").click();
  await tools.locator("input.webapp-path").fill("/export?id=1");
  await tools.locator("button.download-webapp-file").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "保存文件");
  assert.equal(await shownDialog().locator(".shell-dialog-name").inputValue(), "report.csv");
  const saves = path.join(home, "Documents");
  fs.mkdirSync(saves, { recursive: true });
  await dialogGoTo(saves);
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), path.join(saves, "report.csv"));
  assert.equal(fs.readFileSync(path.join(saves, "report.csv"), "utf8"), "id,name\n1,album\n");
  assert.deepEqual(fs.readdirSync(path.join(base, "web_runtime/downloads")), []);

  await tools.locator("input.webapp-path").fill("/archive");
  await tools.locator("input.webapp-name").fill("家人.zip");
  await tools.locator("button.import-webapp-chat").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("已创建聊天画布"));
  // The new canvas holds the archive as its source.
  const sources = fs.readdirSync(home, { recursive: true }).filter((f) => path.basename(String(f)) === "source.zip");
  assert.equal(sources.length, 1, sources.join(", "));

  // The app's own frame hands over its archive: it is answered the new canvas's id, and the
  // Chat canvases view lists both canvases made from the app and opens the new one.
  const appOrigin = new URL(await launch.locator("iframe.web-app-frame").getAttribute("src")).origin;
  const appFrame = await bridgeFrame(page, (u) => u.startsWith(appOrigin + "/"));
  const handed = await bridgeCall(appFrame, "Quarnel.canvas.importWeChatArchive('/archive', '第二次.zip')");
  assert.equal(typeof handed.result?.canvasId, "string", JSON.stringify(handed));
  assert.notEqual(handed.result.canvasId, "");
  // Its local data from its own frame, under the launch's data session.
  const put = await bridgeCall(appFrame, "Quarnel.data.localPut({ collection: 'albums', record: { id: 'a1', title: '春天' } })");
  assert.ok(!put.error, JSON.stringify(put));
  const found = await bridgeCall(appFrame, "Quarnel.data.localFind('albums', { where: { id: 'a1' } })");
  assert.ok(JSON.stringify(found.result).includes("春天"), JSON.stringify(found));

  // The origin serves only the launch's own frames: another program on this machine (curl,
  // a sandboxed command) that forges Origin, Referer or Sec-Fetch-Site gets 403 and nothing
  // of the app, the used launch ticket admits nothing again, and the frame keeps working
  // (a reload too) through the launch's cookie.
  const launchSrc = await launch.locator("iframe.web-app-frame").getAttribute("src");
  const bridgeToken = await appFrame.evaluate(() => JSON.parse(document.querySelector("script[data-quarnel]").getAttribute("data-quarnel")).token);
  const forged = [{ Origin: appOrigin }, { "Sec-Fetch-Site": "same-origin" }, { Origin: "null", "Sec-Fetch-Site": "same-origin" }, { Referer: appOrigin + "/" }];
  for (const headers of forged) {
    for (const route of ["/", "/export?id=1", "/__quarnel__/bridge.js", "/__quarnel__/cookies?path=/"]) {
      const res = await fetch(appOrigin + route, { headers, redirect: "manual" });
      const body = await res.text();
      assert.equal(res.status, 403, route + " " + JSON.stringify(headers));
      assert.equal(res.headers.get("set-cookie"), null);
      assert.ok(!body.includes(bridgeToken) && !body.includes("album") && !body.includes("id,name"), body);
    }
  }
  assert.equal((await fetch(launchSrc, { redirect: "manual" })).status, 403, "the frame's ticket is used");
  // Another frame of the launch asks for a fresh ticket: used once, for the launch's cookie.
  const instanceId = await appFrame.evaluate(() => JSON.parse(document.querySelector("script[data-quarnel]").getAttribute("data-quarnel")).instanceId);
  const fresh = await page.evaluate((id) => window.go.desktopapp.App.AppsWebLaunchURL(id), instanceId);
  assert.ok(fresh.url.startsWith(appOrigin + "/?__quarnel_launch=ticket-"), fresh.url);
  const traded = await fetch(fresh.url, { redirect: "manual" });
  assert.equal(traded.status, 200);
  assert.match(traded.headers.get("set-cookie") || "", /^quarnel_origin_\d+=session-[0-9a-f]{32}; Path=\/; HttpOnly; SameSite=Strict$/);
  const cookie = traded.headers.get("set-cookie").split(";")[0];
  assert.equal((await fetch(appOrigin + "/", { headers: { Cookie: cookie } })).status, 200);
  assert.equal((await fetch(fresh.url, { redirect: "manual" })).status, 403);
  assert.equal(new URL(appFrame.url()).searchParams.has("__quarnel_launch"), false);
  // Another local page (here the interface's own document) framing the origin: the browser
  // sends the launch's cookie (one site), but marks the load as another site's: 403.
  await page.evaluate((u) => {
    const f = document.createElement("iframe");
    f.id = "foreign-frame";
    f.src = u;
    document.body.appendChild(f);
  }, appOrigin + "/");
  let foreign = null;
  await until(async () => {
    foreign = page.frames().find((f) => f !== appFrame && f.url() === appOrigin + "/");
    return foreign && (await foreign.evaluate(() => document.body && document.body.innerText).catch(() => "")).includes("Forbidden Web Runtime origin");
  });
  assert.equal(await foreign.evaluate(() => typeof window.Quarnel), "undefined");
  await page.evaluate(() => document.getElementById("foreign-frame").remove());
  // The browser's console line of that refusal is expected.
  await until(() => pageErrors.some((e) => e.includes("403 (Forbidden) (" + appOrigin + "/)")));
  pageErrors.splice(0, pageErrors.length, ...pageErrors.filter((e) => !e.includes("403 (Forbidden) (" + appOrigin + "/)")));

  // A sandboxed Canvas command at Workspace Write (an AI client's reach) forging the same
  // headers meets the same refusal.
  await page.locator("#tab-canvas").click();
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  let project = null;
  await until(async () => {
    project = (await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap())).currentProject;
    return !!(project && project.rootPath);
  });
  const mcpToken = JSON.parse(fs.readFileSync(path.join(base, "canvas/state.json"), "utf8")).config.token;
  client = new Client({ name: "webapps-flow-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), { requestInit: { headers: { Authorization: "Bearer " + mcpToken } } }));
  for (const forgedHeader of ["Origin: " + appOrigin, "Sec-Fetch-Site: same-origin"]) {
    const ran = await client.callTool({ name: "run_canvas_command", arguments: { canvasId: project.id, command: "curl", args: ["-s", "-i", "-H", forgedHeader, appOrigin + "/"] } });
    assert.notEqual(ran.isError, true, JSON.stringify(ran).slice(0, 2000));
    const stdout = String(ran.structuredContent && ran.structuredContent.stdout);
    assert.match(stdout, /^HTTP\/1\.1 403 /, stdout);
    assert.ok(!stdout.includes(bridgeToken) && !/set-cookie/i.test(stdout) && !stdout.includes("album"), stdout);
  }
  await page.locator("#tab-apps").click();

  // The reloaded document is the one without the mark the old one had.
  await appFrame.evaluate(() => {
    window.__beforeReload = true;
    location.reload();
  });
  await until(() => appFrame.evaluate(() => window.__beforeReload === undefined && typeof window.Quarnel === "object").catch(() => false));
  assert.equal((await bridgeCall(appFrame, "Quarnel.web.getStatus()")).result?.status, "ready");
  assert.equal(await appFrame.evaluate(() => document.cookie), "");

  await page.locator("#tab-chat").click();
  const made = page.locator(`#chat-app-canvases li.chat-app-canvas[data-canvas="${handed.result.canvasId}"]`);
  await made.waitFor();
  assert.equal(await page.locator("#chat-app-canvases li.chat-app-canvas").count(), 2);
  assert.equal(await made.locator(".chat-app-canvas-name").textContent(), handed.result.name);
  await made.locator("button.open-chat-app-canvas").click();
  await page.locator(`#chat-canvas[data-canvas="${handed.result.canvasId}"]`).waitFor();
  assert.match(await page.locator("#chat-messages").textContent(), /在的/);
  await page.locator("#tab-apps").click();

  // The shared service: this app declares none, and the program says so.
  await tools.locator("input.webapp-shared-action").fill("send");
  await tools.locator("button.send-webapp-shared").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("应用未声明共享服务或实例已关闭"));
  assert.equal(await tools.locator("pre.webapp-shared-result").isVisible(), false);
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/AppsWebSharedRequest 500")));
  await screenshot("webapps-tools-zh-CN");

  // Closed and launched again: no question this time.
  await launch.locator("button.close-app").click();
  await page.locator("#no-app-launches").waitFor();
  await row.locator("button.launch-app").click();
  await page.locator("#app-launches section.app-panel").waitFor();
  assert.equal(await shownDialog().count(), 0);

  // ---- (en-US) the reset removes the profile and closes the launch ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.querySelector("#app-list button.launch-app")?.textContent === "Launch");
  assert.equal(await row.locator(".app-name").textContent(), "Album");
  assert.equal(await row.locator("button.reset-app-permissions").textContent(), "Reset data permissions");
  const enTools = page.locator("#app-launches details.webapp-tools");
  assert.equal(await enTools.locator("summary").textContent(), "App files and shared service");
  assert.equal(await enTools.locator("button.import-webapp-chat").textContent(), "Import as a WeChat chat canvas");
  await row.locator("button.reset-app-permissions").click();
  const confirm = page.locator("dialog.modal:not(.shell-dialog)");
  assert.match(await confirm.locator("p").textContent(), /^Reset the data permissions of Album\?/);
  await confirm.locator("button.primary").click();
  await page.locator("#no-app-launches").waitFor();
  assert.equal(await page.locator("#no-app-launches").textContent(), "No app is running.");
  assert.equal(await page.locator("#app-launches section.app-panel").count(), 0);
  await until(() => !fs.existsSync(profileFile));
  await screenshot("webapps-reset-en-US");

  // The next launch asks again; cancelled, it fails with the program's message.
  await row.locator("button.launch-app").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "Photos (read-write)");
  await shownDialog().locator(".shell-dialog-cancel").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("尚未授权必需的数据目录: 照片"));
  assert.equal(fs.existsSync(profileFile), false);
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/AppsLaunch 500")));

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "webapps-failure" });
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
