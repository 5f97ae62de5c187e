// A plain page app talking to the host through its bridge in page mode, against the real
// program: `quarnel --headless` on a fresh home with two installed page apps (each with a
// command, no data folders), Debian's Chromium driven by playwright-core. The app is launched
// from the Apps view; its frame loads the launch page from the asset route into an opaque
// origin, loads its package files (an image, a fetched JSON file, a module) from there, and
// its window.Quarnel reaches the host API through the interface's frame host: version,
// capabilities, runtimes, its jobs and logs, its staged files, the file dialog and its
// diagnostics. Every id the page passes must be its app's own: another app's job or staged
// file is refused, a file path must lie in the app's own folders (its staged file is exported
// through the save dialog, another app's staged or package file is refused), the diagnostics are its own whatever app id it names, settings and unlisted
// methods answer "Web Bridge method is not allowed", and messages with another token are
// dropped. The frame reaches neither the interface's document, its storage nor its binding;
// the route refuses an address without the launch's capability, and the launch page opened
// at the top level runs in an opaque origin too.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, saveScreenshot, startProgram,
  stopProgram, until,
} from "./harness.mjs";
import { bridgeCall, rawRequest, bridgeFrame, answeredIds } from "./frame_bridge.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-page-bridge-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAE0lEQVR4nGP4z8DAAMJA4v9/BgAh7QT8SInSZgAAAABJRU5ErkJggg==", "base64");

function installPageApp(appId, name) {
  const dir = path.join(base, "apps", appId);
  writeJSON(path.join(dir, "app.json"), {
    schemaVersion: 1, appId, name, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
    commands: { process: { executable: "/bin/sh", baseArgs: ["job.sh"] } },
  });
  fs.writeFileSync(path.join(dir, "job.sh"), 'echo "log of ' + appId + '"\necho made > "$QUARNEL_OUTPUT_DIR/out.txt"\n');
  fs.writeFileSync(path.join(dir, "pic.png"), png);
  fs.writeFileSync(path.join(dir, "mod.js"), "export const answer = 'module from the route';\n");
  fs.writeFileSync(
    path.join(dir, "index.html"),
    '<!doctype html><html><head><title>page</title></head><body><p id="out">page app</p><img id="pic" src="pic.png"></body></html>',
  );
  return dir;
}
const appId = "page.bridge";
const otherId = "page.other";
installPageApp(appId, "页面桥");
installPageApp(otherId, "另一个");
const picked = path.join(home, "picked");
fs.mkdirSync(picked);
fs.writeFileSync(path.join(picked, "input.txt"), "chosen by the user\n");

const { quarnel, out } = startProgram(home, "quarnel-page-bridge-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const bindAnswers = []; // "<path> <status>" of every binding call
const refused = "Web Bridge method is not allowed";

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const interfaceOrigin = new URL(url).origin;
  let context;
  ({ browser, context, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, consoleErrors: false, bindAnswers }));
  await page.goto(url);
  await waitForInterface(page);
  // The interface's own calls, as the other app's work would be started.
  const op = (name, ...args) => page.evaluate(({ name, args }) => window.go.desktopapp.App[name](...args), { name, args });

  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  const iframe = panel.locator("iframe.web-app-frame");
  assert.equal(await iframe.getAttribute("sandbox"), "allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  assert.equal(await iframe.getAttribute("referrerpolicy"), "no-referrer");
  const src = await iframe.getAttribute("src");
  assert.match(src, /^\/__quarnel_app_asset\/page\.bridge\/app-instance-[0-9a-f]{32}\/index\.html$/);
  let frame = await bridgeFrame(page, (url) => url.includes("/__quarnel_app_asset/page.bridge/"));

  // ---- an opaque origin whose package files load from the route ----
  assert.equal(await frame.evaluate(() => window.origin), "null");
  await frame.waitForFunction(() => document.getElementById("pic").complete);
  assert.equal(await frame.evaluate(() => document.getElementById("pic").naturalWidth), 2);
  assert.equal(await frame.evaluate(async () => (await (await fetch("app.json")).json()).appId), appId);
  assert.equal(await frame.evaluate(async () => (await import(new URL("mod.js", document.baseURI).href)).answer), "module from the route");
  assert.equal(await frame.evaluate(() => Object.isFrozen(window.Quarnel) && window.Quarnel.web === undefined), true);

  // ---- isolation: no parent document, no storage, no binding ----
  assert.equal(await frame.evaluate(() => {
    try {
      return String(parent.document.title);
    } catch (e) {
      return "blocked";
    }
  }), "blocked");
  assert.equal(await frame.evaluate(() => {
    try {
      return String(window.localStorage.length);
    } catch (e) {
      return "blocked";
    }
  }), "blocked");
  // No cookie shim in page mode: the opaque origin's own refusal stands.
  assert.equal(await frame.evaluate(() => {
    try {
      return String(document.cookie);
    } catch (e) {
      return "blocked";
    }
  }), "blocked");
  const before = bindAnswers.length;
  const posted = await frame.evaluate(async (target) => {
    try {
      const res = await fetch(target + "/bind/GetHostVersion", { method: "POST", body: "[]" });
      return String(res.status);
    } catch (e) {
      return "failed";
    }
  }, interfaceOrigin);
  assert.equal(posted, "failed");

  // ---- the host API through the channel ----
  const version = await bridgeCall(frame, "Quarnel.getHostVersion()");
  assert.equal(version.result.platform, "linux");
  assert.equal(version.result.apiVersion, "2026-07");
  const caps = await bridgeCall(frame, "Quarnel.getCapabilities()");
  assert.ok(caps.result.capabilities.length > 0);
  assert.equal(typeof (await bridgeCall(frame, "Quarnel.hasCapability('runtime.web')")).result, "boolean");
  assert.equal(typeof (await bridgeCall(frame, "Quarnel.getRuntimeStatus()")).result, "object");
  for (const a of bindAnswers.slice(before).filter((x) => x.startsWith("/bind/GetHostVersion "))) assert.equal(a, "/bind/GetHostVersion 200");

  // Its own job: run, read, list and its logs; the app id is the launch's whatever it names.
  const ran = await bridgeCall(frame, "Quarnel.runJob({ appId: 'page.other', commandId: '', args: [] })");
  assert.equal(ran.result.appId, appId, JSON.stringify(ran));
  assert.equal(ran.result.status, "completed");
  const jobId = ran.result.id;
  assert.equal((await bridgeCall(frame, "Quarnel.getJob(arg)", jobId)).result.id, jobId);
  const listed = await bridgeCall(frame, "Quarnel.listJobs({ appId: 'page.other' })");
  assert.ok(listed.result.length >= 1);
  assert.ok(listed.result.every((j) => j.appId === appId));
  assert.match((await bridgeCall(frame, "Quarnel.getJobLogs(arg)", jobId)).result.stdout, /log of page\.bridge/);

  // Its diagnostics, whatever app id it names.
  const diag = await rawRequest(frame, "getDiagnostics", [otherId]);
  assert.equal(diag.result.app.appId, appId);
  assert.equal((await bridgeCall(frame, "Quarnel.getDiagnostics()")).result.app.appId, appId);

  // Another app's job and staged file are not its to use.
  const otherJob = await op("JobsRun", { appId: otherId, commandId: "", args: [] });
  assert.equal(otherJob.appId, otherId);
  const otherFile = await op("FilesStage", { appId: otherId, name: "x.txt", dataBase64: "eA==" });
  const ownFile = await op("FilesStage", { appId, name: "y.txt", dataBase64: "eQ==" });
  const ownership = [
    ["Quarnel.getJob(arg)", otherJob.id],
    ["Quarnel.getJobLogs(arg)", otherJob.id],
    ["Quarnel.cancelJob(arg)", otherJob.id],
    ["Quarnel.exportFile({ jobId: arg, fileRef: 'out.txt' })", otherJob.id],
    ["Quarnel.openFile({ jobId: arg, fileRef: 'out.txt' })", otherJob.id],
    ["Quarnel.getStagedFile(arg)", otherFile.id],
    ["Quarnel.removeStagedFile(arg)", otherFile.id],
    ["Quarnel.runJob({ inputFileIds: [arg] })", otherFile.id],
  ];
  for (const [expr, id] of ownership) assert.deepEqual(await bridgeCall(frame, expr, id), { error: refused }, expr);
  assert.equal((await op("GetStagedFile", otherFile.id)).id, otherFile.id);
  assert.equal((await bridgeCall(frame, "Quarnel.getStagedFile(arg)", ownFile.id)).result.appId, appId);
  assert.equal((await bridgeCall(frame, "Quarnel.removeStagedFile(arg)", ownFile.id)).result, true);

  // ---- exportFile: its own staged file is copied where the save dialog says; another app's
  // staged file and package file are outside its folders ----
  const mine = await op("FilesStage", { appId, name: "mine.txt", dataBase64: Buffer.from("my own bytes").toString("base64") });
  const exportsDir = path.join(home, "exports");
  fs.mkdirSync(exportsDir);
  const exporting = bridgeCall(frame, "Quarnel.exportFile({ sourcePath: arg })", mine.path);
  const saveDialog = page.locator("dialog.shell-dialog[open]");
  await saveDialog.waitFor();
  assert.equal(await saveDialog.locator(".shell-dialog-name").inputValue(), "mine.txt");
  await saveDialog.locator(".shell-dialog-path").fill(exportsDir);
  await saveDialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, exportsDir);
  await saveDialog.locator(".shell-dialog-pick").click();
  const exported = await exporting;
  assert.equal(exported.result && exported.result.outputPath, path.join(exportsDir, "mine.txt"), JSON.stringify(exported));
  assert.equal(fs.readFileSync(path.join(exportsDir, "mine.txt"), "utf8"), "my own bytes");
  const outside = "路径不能跳出宿主管理目录";
  for (const source of [otherFile.path, path.join(base, "apps", otherId, "app.json")]) {
    assert.deepEqual(await bridgeCall(frame, "Quarnel.exportFile({ sourcePath: arg })", source), { error: outside }, source);
    assert.deepEqual(await bridgeCall(frame, "Quarnel.openFile({ sourcePath: arg })", source), { error: outside }, source);
  }
  assert.equal(await page.locator("dialog.shell-dialog[open]").count(), 0);

  // An unknown job's error names the id it gave, never a folder of the user's home.
  const missing = await bridgeCall(frame, "Quarnel.getJob(arg)", "job-00000000000000000000000000000000");
  assert.ok(missing.error, JSON.stringify(missing));
  assert.ok(!missing.error.includes(home), missing.error);

  // Settings, keys, grants, the interface's own operation names and unlisted methods.
  for (const method of ["getSettings", "SettingsGet", "GetHostVersion", "web.getStatus", "setApiKey", "grantPermission", "__proto__"]) {
    assert.deepEqual(await rawRequest(frame, method, []), { error: refused }, method);
  }
  assert.deepEqual(await rawRequest(frame, "getJob", "not a list"), { error: refused });
  assert.deepEqual(await rawRequest(frame, "runJob", [["not an object"]]), { error: refused });

  // Another token or instance id: dropped without an answer.
  const dropped = await answeredIds(frame, "getHostVersion", []);
  assert.deepEqual(dropped, [777002]);

  // ---- the file dialog: the chosen file is staged for this app ----
  const chosen = bridgeCall(frame, "Quarnel.chooseFile({ appId: 'page.other', title: 'Pick one', accept: ['.txt'] })");
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "Pick one");
  await dialog.locator(".shell-dialog-path").fill(picked);
  await dialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, picked);
  await dialog.locator(".shell-dialog-entry", { hasText: "input.txt" }).click();
  await dialog.locator(".shell-dialog-pick").click();
  const staged = await chosen;
  assert.equal(staged.result.appId, appId, JSON.stringify(staged));
  assert.equal(staged.result.name, "input.txt");

  // ---- a reload of the launch page finds its host again ----
  // The frame keeps its address across the reload: the old document is marked, so that only the
  // new one's bridge is waited for.
  await frame.evaluate(() => {
    window.quarnelTestOldDocument = true;
    location.reload();
  });
  await until(async () => await frame.evaluate(() => !window.quarnelTestOldDocument && typeof window.Quarnel === "object").catch(() => false));
  frame = await bridgeFrame(page, (url) => url.includes("/__quarnel_app_asset/page.bridge/"));
  assert.equal((await bridgeCall(frame, "Quarnel.getHostVersion()")).result.platform, "linux");

  // ---- the route: the capability is needed; the page alone is opaque too ----
  const frameURL = new URL(src, interfaceOrigin);
  const withoutCapability = await fetch(new URL(`/__quarnel_app_asset/${appId}/index.html`, interfaceOrigin));
  assert.equal(withoutCapability.status, 404);
  const wrongCapability = await fetch(new URL(`/__quarnel_app_asset/${appId}/app-instance-00000000000000000000000000000000/index.html`, interfaceOrigin));
  assert.equal(wrongCapability.status, 403);
  const top = await context.newPage();
  await top.goto(frameURL.href);
  assert.equal(await top.evaluate(() => window.origin), "null");
  await top.close();

  // ---- closing ends the capability ----
  await panel.locator("button.close-app").click();
  await page.locator("#no-app-launches").waitFor();
  assert.equal((await fetch(frameURL)).status, 403);

  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (page) await saveScreenshot(page, "page-app-bridge-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
