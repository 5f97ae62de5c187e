// The notification view and the window's toasts against the real program: `quarnel --headless`
// on a fresh home with a fixture page app declaring "notification.send", the python3 webhook
// stub of the notification bridge tests recording group-bot posts, an MCP client of the Canvas
// MCP server, Debian's Chromium driven by playwright-core. In the page the user saves a Feishu
// channel pointing at the stub (afterwards only its mask shows) and tests it (the stub records
// the test message), allows the fixture app to send; the app's send (made through the binding
// under the app's id) reaches the stub and shows a toast naming the app, whose markup title
// stays text and whose open-app action launches the app with the action; the log lists the
// deliveries under the app's id; the app's own frame in the Apps view sends through its
// window.Quarnel and the stub gets that post too. A Canvas proposal's toast shows Approve and Reject, and
// Approve decides the proposal. The page runs in Chinese first and in English after the switch.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, exited, mcpState, openPage, saveScreenshot,
  skipOrFail, startProgram, startWebhookStub, stopProgram, lineReader, jsonLines, sourceDir,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";
import { bridgeCall, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/python3")) skipOrFail("python3 is not installed");
if (!fs.existsSync("/usr/bin/dbus-daemon")) skipOrFail("dbus-daemon is not installed (run scripts/setup.sh)");
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const testMessage = "【Quarnel】通知桥测试\n这是一条测试消息。";
const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-notifications-")));
const base = path.join(home, ".quar-nel");
const mcpPort = await freePort();
writeJSON(path.join(base, "canvas/state.json"), mcpState(mcpPort));

// The fixture app: a page app declaring "notification.send" and "notification.schedule".
const appId = "notify.fixture";
const appName = "Notify <i>fixture</i>";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: appName, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
  permissions: ["notification.send", "notification.schedule"],
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><html><body><p>notify fixture</p></body></html>");

// The webhook stub, every post recorded.
const record = path.join(home, "webhook-requests.jsonl");
const { stub, stubPort, posts } = await startWebhookStub(record);
const hookPath = "/open-apis/bot/v2/hook/TOKEN-never-shown";

// The desktop's notifications: a private session bus (Debian's dbus-daemon) with the test
// notification server of the program's own tests, which records every Notify call.
const busAddress = "unix:path=" + path.join(home, "session-bus");
const busDaemon = spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--address=" + busAddress, "--print-address"], { stdio: ["ignore", "pipe", "inherit"] });
await lineReader(busDaemon.stdout).until((l) => l.startsWith("unix:"), "with the bus address");
const notifyRecord = path.join(home, "notify.jsonl");
fs.writeFileSync(notifyRecord, "");
const notifyServer = spawn("/usr/bin/python3", [path.join(sourceDir, "tests/app/support/fake_notification_server.py"), "--address", busAddress, "--record", notifyRecord], { stdio: ["ignore", "pipe", "inherit"] });
await lineReader(notifyServer.stdout).until((l) => l.includes("READY"), "from the notification server");
const notifyCalls = () => jsonLines(notifyRecord);

const { quarnel, out } = startProgram(home, "quarnel-notifications-stderr.log", {
  env: { TZ: "Asia/Shanghai", DBUS_SESSION_BUS_ADDRESS: busAddress },
  runtimeDir: true,
});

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
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  await out.until((l) => l.startsWith("Canvas MCP server:"), "with the MCP address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- (zh-CN) a Feishu channel at the stub: saved, only its mask shown, tested ----
  await page.locator("#tab-notifications").click();
  assert.equal(await page.locator("#tab-notifications").textContent(), "通知桥");
  await page.locator('#ntf-channels li.channel[data-type="local"]').waitFor();
  await page.locator("#ntf-new-channel").click();
  await page.locator("#ntf-channel-type").selectOption("feishu");
  await page.locator("#ntf-channel-name").fill("团队 <b>群</b>");
  await page.locator("#ntf-channel-webhook").fill(`http://127.0.0.1:${stubPort}${hookPath}`);
  // The allowed apps are chosen from the installed ones (the typed list follows the boxes).
  const fixtureBox = page.locator(`#ntf-channel-app-choices input.ntf-app-choice[data-app-id="${appId}"]`);
  await fixtureBox.check();
  assert.equal(await page.locator("#ntf-channel-apps").inputValue(), appId);
  await page.locator("#ntf-save-channel").click();
  const channel = page.locator('#ntf-channels li.channel[data-type="feishu"]');
  await channel.waitFor();
  const storedApps = async () => (await app("NotificationBridgeGetSnapshot")).settings.channels.find((c) => c.type === "feishu").allowedAppIds;
  assert.deepEqual(await storedApps(), [appId]);
  // Opened again, the box shows the choice; cleared, the channel is every app's again.
  await channel.locator("button.edit-channel").click();
  await fixtureBox.waitFor();
  await until(async () => await fixtureBox.isChecked());
  await fixtureBox.uncheck();
  assert.equal(await page.locator("#ntf-channel-apps").inputValue(), "");
  await page.locator("#ntf-save-channel").click();
  await page.locator("#ntf-channel-apps").waitFor({ state: "detached" });
  await until(async () => JSON.stringify(await storedApps()) === JSON.stringify(["*"]));
  assert.equal(await channel.locator(".channel-name").textContent(), "团队 <b>群</b>");
  assert.equal(await channel.locator("b").count(), 0);
  const mask = await channel.locator(".webhook-mask").textContent();
  assert.ok(mask && !mask.includes("TOKEN-never-shown"), "the mask shows the token: " + mask);
  assert.ok(!(await page.content()).includes("TOKEN-never-shown"), "the page holds the webhook");
  assert.ok(!JSON.stringify(await app("NotificationBridgeGetSnapshot")).includes("TOKEN-never-shown"));
  const channelId = await channel.getAttribute("data-id");

  await channel.locator("button.test-channel").click();
  await until(() => posts().length === 1);
  assert.equal(posts()[0].path, hookPath);
  assert.ok(JSON.parse(posts()[0].body).content.text.includes(testMessage), posts()[0].body);
  await screenshot("notifications-channel-zh-CN");

  // ---- the local channel's test: its toast in the window and on the desktop ----
  const localChannel = page.locator('#ntf-channels li.channel[data-type="local"]');
  await localChannel.locator("button.test-channel").click();
  await page.locator("#notice", { hasText: "测试通知已显示在窗口角落和桌面通知中" }).waitFor();
  const testToast = page.locator("#toasts .toast", { hasText: "这是一条测试消息。" });
  await testToast.waitFor();
  assert.equal(await testToast.locator(".toast-title").textContent(), "通知桥测试");
  assert.ok(notifyCalls().some((c) => c.summary === "通知桥测试" && c.body.includes("这是一条测试消息。")), JSON.stringify(notifyCalls()));
  await testToast.locator("button.toast-close").click();
  await testToast.waitFor({ state: "detached" });
  // Without a notification server the test still shows its toast and says why the desktop
  // showed nothing.
  notifyServer.kill("SIGTERM");
  await exited(notifyServer);
  await localChannel.locator("button.test-channel").click();
  const why = page.locator("#notice", { hasText: "测试通知已显示在窗口角落，但桌面没有显示它：" });
  await why.waitFor();
  assert.match(await why.textContent(), /org\.freedesktop\./);
  await page.locator("#toasts .toast", { hasText: "这是一条测试消息。" }).waitFor();

  // ---- the app allowed to send; its send reaches the stub and shows a toast ----
  await page.locator("#ntf-refresh").click();
  const appRow = page.locator(`#ntf-permissions li.ntf-app[data-app-id="${appId}"]`);
  await appRow.waitFor();
  assert.equal(await appRow.locator(".app-name").textContent(), appName);
  const send = appRow.locator('.ntf-app-capability[data-capability="send"]');
  assert.equal(await send.locator(".decision").textContent(), "每次询问");
  await send.locator("button.allow").click();
  await page.waitForFunction((id) =>
    document.querySelector(`#ntf-permissions li.ntf-app[data-app-id="${id}"] .ntf-app-capability .decision`)?.textContent === "已允许", appId);

  const title = '<img src=x onerror="window.__pwned=1">到货提醒';
  const result = await app("NotificationBridgeSendApp", appId, {
    title, content: "快递已到", level: "warning", channels: ["local", channelId],
    actionType: "open-app", actionLabel: "查看", actionPayload: { view: "inbox", id: 7 },
  });
  assert.equal(result.success, true, JSON.stringify(result));
  assert.deepEqual([...result.deliveredChannels].sort(), ["local", channelId].sort());
  await until(() => posts().length === 2);
  assert.ok(JSON.parse(posts()[1].body).content.text.includes("到货提醒"), posts()[1].body);

  const toast = page.locator("#toasts .toast", { hasText: "到货提醒" });
  await toast.waitFor();
  assert.equal(await toast.locator(".toast-title").textContent(), title);
  assert.equal(await toast.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await toast.locator(".toast-source").textContent(), appName);
  assert.equal(await toast.locator(".toast-level").textContent(), "警告");
  assert.equal(await toast.locator(".toast-content").textContent(), "快递已到");
  await screenshot("notifications-toast-zh-CN");

  // Its open-app action launches the app in the Apps view with the action.
  await toast.locator("button.toast-action.open-app").click();
  await page.locator("#view-apps").waitFor({ state: "visible" });
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  assert.deepEqual(JSON.parse(await panel.getAttribute("data-app-action")), { view: "inbox", id: 7 });
  await toast.waitFor({ state: "detached" });

  // The log lists both deliveries under the app's id.
  await page.locator("#tab-notifications").click();
  await page.locator("#ntf-refresh").click();
  await until(async () => (await page.locator(`#ntf-log-table tr.log-entry[data-app-id="${appId}"]`).count()) === 2);
  const channels = await page.locator(`#ntf-log-table tr.log-entry[data-app-id="${appId}"]`).evaluateAll((rows) => rows.map((r) => r.dataset.channelId).sort());
  assert.deepEqual(channels, ["local", channelId].sort());

  // The app's own frame (a page app in the Apps view) sends through its window.Quarnel, as
  // the app of its launch whatever app id the message names.
  await page.locator("#tab-apps").click();
  const frame = await bridgeFrame(page, (u) => u.includes(`/__quarnel_app_asset/${appId}/`));
  const fromFrame = await bridgeCall(frame, "Quarnel.notifications.sendApp(arg)", { appId: "someone.else", title: "来自应用页面", content: "页面发出", channels: [channelId] });
  assert.equal(fromFrame.result && fromFrame.result.success, true, JSON.stringify(fromFrame));
  await until(() => posts().length === 3);
  assert.ok(JSON.parse(posts()[2].body).content.text.includes("来自应用页面"), posts()[2].body);
  const status = await bridgeCall(frame, "Quarnel.notifications.getStatus()");
  assert.equal(typeof status.result, "object", JSON.stringify(status));
  await page.locator("#tab-notifications").click();
  await page.locator("#ntf-refresh").click();
  await until(async () => (await page.locator(`#ntf-log-table tr.log-entry[data-app-id="${appId}"]`).count()) === 3);

  // ---- a scheduled feature of the app: bridge-side settings saved, run now ----
  const schedule = appRow.locator('.ntf-app-capability[data-capability="schedule"]');
  await schedule.locator("button.allow").click();
  await page.waitForFunction((id) =>
    document.querySelector(`#ntf-permissions li.ntf-app[data-app-id="${id}"] .ntf-app-capability[data-capability="schedule"] .decision`)?.textContent === "已允许", appId);
  const registered = await app("NotificationBridgeRegisterFeature", appId, {
    featureId: "digest", name: "每日摘要", triggerType: "schedule", entry: "check", schedule: { type: "interval", everyMinutes: 30 },
  });
  assert.equal(registered.id, appId + ":digest");
  const feature = page.locator(`#ntf-features li.feature[data-id="${appId}:digest"]`);
  await feature.waitFor();
  assert.equal(await feature.locator(".feature-name").textContent(), "每日摘要");
  assert.match(await feature.locator(".feature-facts").textContent(), /每 30 分钟/);
  await feature.locator("input.feature-retry").check();
  await feature.locator(`input.feature-channel[value="${channelId}"]`).check();
  await feature.locator("button.save-feature").click();
  await until(async () => {
    const f = (await app("NotificationBridgeGetSnapshot")).features.find((x) => x.id === appId + ":digest");
    return f && f.retryEnabled === true && (f.bridgeChannels || []).includes(channelId);
  });
  const postsBefore = posts().length;
  await page.locator(`#ntf-features li.feature[data-id="${appId}:digest"] button.run-feature`).click();
  await page.locator(`#ntf-features li.feature[data-id="${appId}:digest"] .feature-run.ok`).waitFor();
  await until(() => posts().length === postsBefore + 1);
  assert.ok(JSON.parse(posts()[postsBefore].body).content.text.includes("每日摘要"), posts()[postsBefore].body);
  await page.locator(`#ntf-features li.feature[data-id="${appId}:digest"] .feature-last`).waitFor();

  // A toast without actions can be closed.
  await app("NotificationBridgeSendApp", appId, { title: "plain note", content: "x", channels: ["local"] });
  const plain = page.locator("#toasts .toast", { hasText: "plain note" });
  await plain.waitFor();
  assert.equal(await plain.locator("button.toast-action").count(), 0);
  await plain.locator("button.toast-close").click();
  await plain.waitFor({ state: "detached" });

  // ---- a Canvas proposal's toast: Approve decides it ----
  await page.locator("#tab-canvas").click();
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  let project = null;
  await until(async () => {
    project = (await app("CanvasGetBootstrap")).currentProject;
    return !!(project && project.rootPath);
  });
  const token = JSON.parse(fs.readFileSync(path.join(base, "canvas/state.json"), "utf8")).config.token;
  client = new Client({ name: "notifications-flow-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), { requestInit: { headers: { Authorization: "Bearer " + token } } }));
  const changed = "<!doctype html><p>proposed by the test</p>\n";
  const proposed = await client.callTool({ name: "propose_canvas_patch", arguments: { canvasId: project.id, summary: "toast test", updatedFiles: { "index.html": changed }, sourceClient: "notifications-test" } });
  assert.notEqual(proposed.isError, true, JSON.stringify(proposed).slice(0, 2000));
  const proposal = page.locator("#toasts .toast", { hasText: "Canvas MCP 待审批" });
  await proposal.waitFor();
  assert.equal(await proposal.locator("button.toast-action.canvas-proposal-approve").textContent(), "批准");
  assert.equal(await proposal.locator("button.toast-action.canvas-proposal-reject").textContent(), "拒绝");
  await proposal.locator("button.toast-action.canvas-proposal-approve").click();
  await until(() => fs.readFileSync(path.join(project.rootPath, "index.html"), "utf8") === changed);
  await proposal.waitFor({ state: "detached" });

  // ---- the page in English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-notifications")?.textContent === "Notifications");
  await page.locator("#tab-notifications").click();
  await page.locator('#ntf-channels li.channel[data-type="feishu"] .secret-state').waitFor();
  assert.equal(await page.locator('#ntf-channels li.channel[data-type="feishu"] .secret-state').textContent(), "no signing secret");
  await screenshot("notifications-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("PASSED");
} catch (err) {
  console.error("FAILED: " + (err && err.stack ? err.stack : err));
  if (page) await saveScreenshot(page, "notifications-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel, { checkExit: false });
  stub.kill("SIGTERM");
  await exited(stub);
  notifyServer.kill("SIGTERM");
  busDaemon.kill("SIGTERM");
  await exited(busDaemon);
  fs.rmSync(home, { recursive: true, force: true });
}
