// A web app's AI and notification calls through the interface's frame host, against the real
// program: `quarnel --headless` on a fresh home with an installed web app (a Python backend)
// declaring text and vision generation and both notification capabilities, the python3 fake
// provider of the AI bridge tests and the webhook stub of the notification bridge tests,
// Debian's Chromium driven by playwright-core. The app is launched from the Apps view; inside
// its frame window.Quarnel.ai.checkPermission asks the user in the prompt area (the app's
// name), Allow once lets textGenerate answer the stub's text under the launch's session, and
// the usage log lists the call under the app's id; Deny leaves the app refused.
// window.Quarnel.notifications.checkPermission asks likewise, Allow lets sendApp reach the stub
// and show the window's toast naming the app, and the log lists it under the app's id. A
// message naming another session or app id fails the argument check, and the interface's own
// operations answer "Web Bridge method is not allowed".
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, exited, mcpState, jsonLines, onePageBackend,
  openPage, saveScreenshot, skipOrFail, startFakeProvider, startProgram, startWebhookStub, stopProgram,
} from "./harness.mjs";
import { bridgeCall, rawRequest, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/bwrap") || !fs.existsSync("/usr/bin/python3")) skipOrFail("bubblewrap and python3 run the app's backend and the stubs (run scripts/setup.sh)");
const { chromium } = await loadPackages();
const refused = "Web Bridge method is not allowed";

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-bridge-rows-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const appId = "rows.fixture";
const appName = "行 <b>rows</b>";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: appName, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  runtime: { web: { executable: "python3", pythonAdapter: "http-server", args: ["server.py"] } },
  capabilities: { ai: { features: ["ai.text.generate", "ai.vision.analyze"] } },
  permissions: ["ai.text.generate", "ai.vision.analyze", "notification.send", "notification.schedule"],
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><title>rows</title>");
fs.writeFileSync(path.join(appDir, "server.py"), onePageBackend("<!doctype html><html><head><title>rows app</title></head><body><p id=app>rows app</p></body></html>"));

// The fake provider and the webhook stub.
const providerRecord = path.join(home, "provider.jsonl");
const { fake, fakePort } = await startFakeProvider(providerRecord);
const { stub, stubPort, posts: hookPosts } = await startWebhookStub(path.join(home, "hook.jsonl"));
const providerRequests = () => jsonLines(providerRecord);

const { quarnel, out } = startProgram(home, "quarnel-bridge-rows-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];

const screenshot = (name) => saveScreenshot(page, name);
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, consoleErrors: false }));
  await page.goto(url);
  await waitForInterface(page);

  // The AI bridge: text and vision at the fake provider; a Feishu channel at the stub.
  const cfg = await app("AIBridgeGetConfig");
  cfg.providers = cfg.providers.map(({ configured, ...p }) => p);
  for (const id of ["stub-text", "stub-vision"]) cfg.providers.push({ id, type: "openai-compatible", name: id, baseUrl: `http://127.0.0.1:${fakePort}/v1`, timeoutMs: 60000 });
  cfg.featureMapping["ai.text.generate"] = { enabled: true, providerId: "stub-text", model: "m-text", endpoint: "" };
  cfg.featureMapping["ai.vision.analyze"] = { enabled: true, providerId: "stub-vision", model: "m-vision", endpoint: "" };
  await app("AIBridgeSaveConfig", cfg);
  await app("AIBridgeSetProviderKey", "stub-text", "sk-text");
  await app("AIBridgeSetProviderKey", "stub-vision", "sk-vision");
  const channel = await app("NotificationBridgeSaveChannel", { type: "feishu", name: "Team", enabled: true, webhook: `http://127.0.0.1:${stubPort}/hook/T1` });

  // ---- the app launched from the Apps view ----
  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator("#app-launches section.app-panel");
  await panel.waitFor();
  const iframe = panel.locator("iframe.web-app-frame");
  await page.waitForFunction(() => document.querySelector("#app-launches .webapp-status")?.dataset.status === "ready");
  const appOrigin = new URL(await iframe.getAttribute("src")).origin;
  const frame = await bridgeFrame(page, (url) => url.startsWith(appOrigin));
  assert.equal(await frame.evaluate(() => Object.isFrozen(window.Quarnel.ai) && Object.isFrozen(window.Quarnel.notifications)), true);

  // ---- AI: the prompt names the app; Allow once; the stub's text; the usage log ----
  const question = page.locator("#prompts section.prompt.question");
  const checking = bridgeCall(frame, 'Quarnel.ai.checkPermission("ai.text.generate")');
  await question.waitFor();
  assert.equal(await question.locator(".prompt-text").textContent(), `“${appName}”请求使用文本生成。`);
  assert.equal(await question.locator("b").count(), 0);
  await screenshot("bridge-rows-ai-prompt-zh-CN");
  await question.locator('button.prompt-choice[data-value="once"]').click();
  const allowed = await checking;
  assert.equal(allowed.result && allowed.result.allowed, true, JSON.stringify(allowed));
  await question.waitFor({ state: "detached" });

  await fetch(`http://127.0.0.1:${fakePort}/__script`, { method: "POST", body: JSON.stringify([{ json: { choices: [{ message: { role: "assistant", content: "text from the stub" } }] } }]) });
  const text = await bridgeCall(frame, 'Quarnel.ai.textGenerate({ messages: [{ role: "user", content: "hello" }] })');
  assert.equal(text.result && text.result.text, "text from the stub", JSON.stringify(text));
  assert.ok(providerRequests().some((r) => r.headers.Authorization === "Bearer sk-text"));
  const logs = await app("AIBridgeListUsageLogs", 10);
  assert.ok(logs.some((e) => e.appId === appId && e.feature === "ai.text.generate" && e.success), JSON.stringify(logs));
  await page.locator("#tab-ai-bridge").click();
  await page.locator("#ai-refresh").click();
  await page.locator(`#ai-usage-table tr.usage-entry[data-app-id="${appId}"]`).first().waitFor();
  await page.locator("#tab-apps").click();

  // Deny leaves the app refused, and the next check asks no more.
  const denying = bridgeCall(frame, 'Quarnel.ai.checkPermission("ai.vision.analyze")');
  await question.waitFor();
  await question.locator('button.prompt-choice[data-value="deny"]').click();
  const denied = await denying;
  assert.equal(denied.result && denied.result.allowed, false, JSON.stringify(denied));
  assert.equal(denied.result.needsPrompt, false);
  const again = await bridgeCall(frame, 'Quarnel.ai.checkPermission("ai.vision.analyze")');
  assert.equal(again.result.allowed, false);
  assert.equal(await question.count(), 0);
  const vision = await bridgeCall(frame, 'Quarnel.ai.visionAnalyze({ prompt: "what is this" })');
  assert.ok(vision.error, JSON.stringify(vision));

  // Another session id in front of the request, and the interface's own operations: refused.
  const asked = providerRequests().length;
  for (const [method, args] of [
    ["ai.textGenerate", ["ai-session-of-another-app", { messages: [{ role: "user", content: "x" }] }]],
    ["ai.allowOnce", ["ai.text.generate"]],
    ["ai.setAppPermission", [appId, "ai.vision.analyze", "allow"]],
    ["ai.getConfig", []],
    ["ai.checkPermission", ["ai.nothing"]],
  ]) {
    assert.deepEqual(await rawRequest(frame, method, args), { error: refused }, method);
  }
  assert.equal(providerRequests().length, asked);

  // ---- notifications: the prompt; Allow; the send reaches the stub and shows the toast ----
  const sendCheck = bridgeCall(frame, 'Quarnel.notifications.checkPermission("send")');
  await question.waitFor();
  assert.equal(await question.locator(".prompt-text").textContent(), `“${appName}”请求发送通知的权限。`);
  await question.locator('button.prompt-choice[data-value="allow"]').click();
  const sendAllowed = await sendCheck;
  assert.equal(sendAllowed.result && sendAllowed.result.allowed, true, JSON.stringify(sendAllowed));

  const sent = await bridgeCall(frame, `Quarnel.notifications.sendApp({ title: "行的提醒", content: "rows content", channels: ["local", ${JSON.stringify(channel.id)}] })`);
  assert.equal(sent.result && sent.result.success, true, JSON.stringify(sent));
  await until(() => hookPosts().length === 1);
  assert.ok(JSON.parse(hookPosts()[0].body).content.text.includes("行的提醒"));
  const toast = page.locator("#toasts .toast", { hasText: "行的提醒" });
  await toast.waitFor();
  assert.equal(await toast.locator(".toast-source").textContent(), appName);
  const entries = await app("NotificationBridgeListLogs", 10);
  assert.deepEqual(entries.filter((e) => e.sourceAppId === appId).map((e) => e.channelId).sort(), ["local", channel.id].sort());
  await screenshot("bridge-rows-toast-zh-CN");

  // Deny for scheduled features leaves the app refused.
  const scheduleCheck = bridgeCall(frame, 'Quarnel.notifications.checkPermission("schedule")');
  await question.waitFor();
  await question.locator('button.prompt-choice[data-value="deny"]').click();
  const scheduleDenied = await scheduleCheck;
  assert.equal(scheduleDenied.result && scheduleDenied.result.allowed, false, JSON.stringify(scheduleDenied));

  const posted = hookPosts().length;
  for (const [method, args] of [
    ["notifications.sendApp", ["another.app", { title: "t", content: "c", channels: [channel.id] }]],
    ["notifications.setAppPermission", [appId, "schedule", "allow"]],
    ["notifications.runFeatureNow", [appId + ":x"]],
    ["notifications.saveChannel", [{ type: "feishu", name: "x", enabled: true }]],
    ["notifications.checkPermission", ["admin"]],
  ]) {
    assert.deepEqual(await rawRequest(frame, method, args), { error: refused }, method);
  }
  assert.equal(hookPosts().length, posted);

  // The app's own features, under its id.
  const own = await bridgeCall(frame, "Quarnel.notifications.listOwnFeatures()");
  assert.deepEqual(own.result, [], JSON.stringify(own));

  assert.deepEqual(pageErrors, []);
  console.log("PASSED");
} catch (err) {
  console.error("FAILED: " + (err && err.stack ? err.stack : err));
  if (page) await screenshot("bridge-rows-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel, { checkExit: false });
  fake.stdin.end();
  await exited(fake);
  stub.kill("SIGTERM");
  await exited(stub);
  fs.rmSync(home, { recursive: true, force: true });
}
