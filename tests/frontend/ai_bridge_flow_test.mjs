// The AI bridge view against the real program: `quarnel --headless` on a fresh home with a
// fixture page app declaring text generation, the python3 fake provider of the AI bridge tests
// on loopback, Debian's Chromium driven by playwright-core. Through the binding the provider
// test passes against the fake and fails (as a result, not an error) against a closed port.
// In the page the user adds a provider for text and one for images pointing at the fake, each
// with a key (afterwards only "a key is stored" shows), maps the two features, checks and tests
// them, runs an image trial that the view follows to its end and shows; the app, launched from
// the Apps view, asks from its own frame for text generation (the prompt answered Allow once)
// and generates text; the user allows the app text generation, and finds the app's call in
// the usage log. The page runs in Chinese first and in
// English after the switch, where every result, state and control name is one sentence of the
// page's language and a failing provider test shows its code and text under "Details".
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, exited, mcpState, jsonLines, openPage,
  saveScreenshot, scriptAnswers, skipOrFail, startFakeProvider, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";
import { bridgeCall, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/python3")) skipOrFail("python3 is not installed");
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-ai-bridge-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

// The fixture app: a page app declaring text generation as capability and permission.
const appId = "ai.fixture";
const appName = "AI <b>fixture</b>";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: appName, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
  capabilities: { ai: { features: ["ai.text.generate"] } },
  permissions: ["ai.text.generate"],
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><html><body><p>ai fixture</p></body></html>");

// The fake provider, every request recorded.
const record = path.join(home, "provider-requests.jsonl");
const { fake, fakePort } = await startFakeProvider(record);
const stubURL = `http://127.0.0.1:${fakePort}/v1`;
const script = (answers) => scriptAnswers(`http://127.0.0.1:${fakePort}`, answers);
const requests = () => jsonLines(record);
const tinyPNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

const { quarnel, out } = startProgram(home, "quarnel-ai-bridge-stderr.log", { env: { TZ: "Asia/Shanghai" }, runtimeDir: true });

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const keys = ["sk-text-very-secret", "sk-image-very-secret"];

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
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1100 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- (zh-CN) two providers pointing at the fake, each with a key ----
  await page.locator("#tab-ai-bridge").click();
  assert.equal(await page.locator("#tab-ai-bridge").textContent(), "AI 桥");
  await page.locator("#ai-providers li.provider").first().waitFor();
  for (const [i, id] of ["stub-text", "stub-image"].entries()) {
    await page.locator("#ai-add-provider").click();
    const card = page.locator("#ai-providers li.provider").last();
    await card.locator(".provider-id").fill(id);
    await card.locator(".provider-name").fill("Stub " + id);
    await card.locator(".provider-type").selectOption("openai-compatible");
    await card.locator(".provider-baseUrl").fill(stubURL);
    await card.locator(".provider-key").fill(keys[i]);
    await card.locator("button.set-key").click();
    const saved = page.locator(`#ai-providers li.provider[data-id="${id}"]`);
    await saved.locator(".provider-key-state.ok").waitFor();
    assert.equal(await saved.locator(".provider-key-state").textContent(), "已保存 API Key");
    assert.equal(await saved.locator(".provider-key").inputValue(), "");
  }
  const view = await app("AIBridgeGetConfig");
  for (const key of keys) {
    assert.ok(!JSON.stringify(view).includes(key), "the configuration view holds a key");
    assert.ok(!(await page.content()).includes(key), "the page holds a key");
  }

  // The text and image features mapped to them, then saved.
  for (const [feature, id, model] of [["ai.text.generate", "stub-text", "m-text"], ["ai.image.generate", "stub-image", "m-image"]]) {
    const row = page.locator(`#ai-mapping li.mapping[data-feature="${feature}"]`);
    await row.locator(".mapping-provider").selectOption(id);
    await row.locator(".mapping-model").fill(model);
    await row.locator(".mapping-enabled").check();
  }
  await page.locator("#ai-save-config").click();
  await until(async () => {
    const c = await app("AIBridgeGetConfig");
    return c.featureMapping["ai.text.generate"].providerId === "stub-text" && c.featureMapping["ai.image.generate"].providerId === "stub-image";
  });
  const textRow = page.locator('#ai-mapping li.mapping[data-feature="ai.text.generate"]');
  await textRow.locator("button.verify-feature").click();
  await textRow.locator('.feature-check-result[data-success="true"]').waitFor();
  // The check's time follows when it took a millisecond or more.
  assert.match(await textRow.locator(".feature-check-result").textContent(), /^测试通过(，用时 \d+ 毫秒)?：配置检查通过$/);

  // The provider test passes and its stored state shows. The model chosen in the form just
  // now (not saved by hand) is the one the test sends, and the usage log counts the test.
  await textRow.locator(".mapping-model").fill("m-chosen");
  const before = requests().length;
  const textCard = page.locator('#ai-providers li.provider[data-id="stub-text"]');
  await textCard.locator("button.test-provider").click();
  await page.locator('#ai-providers li.provider[data-id="stub-text"] .provider-test-result[data-success="true"]').waitFor();
  const sent = requests().slice(before).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.map((b) => b.model), ["m-chosen"]);
  assert.equal((await app("AIBridgeGetConfig")).featureMapping["ai.text.generate"].model, "m-chosen");
  const testEntry = page.locator('#ai-usage-table tr.usage-entry[data-app-id="quarnel-smoke-test"]', { hasText: "m-chosen" });
  await testEntry.waitFor();
  assert.match(await page.locator('#ai-providers li.provider[data-id="stub-text"] .provider-test-state').textContent(), /^状态：/);
  assert.ok(requests().some((r) => r.headers.Authorization === "Bearer " + keys[0]), "the fake never saw the text key");
  await screenshot("ai-bridge-providers-zh-CN");

  // ---- through the binding: the test against the fake and against a closed port ----
  const passed = await app("AIBridgeTestProvider", "stub-text");
  assert.equal(passed.success, true, JSON.stringify(passed));
  const closedPort = await freePort();
  const cfg = await app("AIBridgeGetConfig");
  cfg.providers = cfg.providers.map(({ configured, ...p }) => p);
  cfg.providers.push({ id: "closed", type: "openai-compatible", name: "Closed", baseUrl: `http://127.0.0.1:${closedPort}/v1`, timeoutMs: 5000 });
  await app("AIBridgeSaveConfig", cfg);
  await app("AIBridgeSetProviderKey", "closed", "sk-closed");
  const refused = await app("AIBridgeTestProvider", "closed");
  assert.equal(refused.success, false, JSON.stringify(refused));
  assert.ok(refused.message || refused.errorCode, JSON.stringify(refused));

  // ---- an image trial, followed to its end and shown ----
  await script([{ forPath: "/v1/images/generations", json: { data: [{ b64_json: tinyPNG }] } }]);
  await page.locator("#tab-ai-bridge").click();
  const trial = page.locator('#ai-trials li.trial[data-feature="ai.image.generate"]');
  await trial.locator("button.start-trial").click();
  await trial.locator('.trial-status[data-status="succeeded"]').waitFor();
  assert.equal(await trial.locator(".trial-message").textContent(), "试生成成功，能力已就绪");
  await trial.locator("img.trial-image").waitFor();
  assert.match(await trial.locator("img.trial-image").getAttribute("src"), /^data:image\/png;base64,/);
  assert.equal(await trial.locator("img.trial-image").evaluate((img) => img.naturalWidth), 1);
  const resultPath = await trial.locator(".trial-result").textContent();
  assert.ok(fs.existsSync(resultPath), "the trial's file " + resultPath);
  // The trial is a call at the provider: the usage log lists it under the trials' app id.
  await page.locator('#ai-usage-table tr.usage-entry[data-app-id="quarnel-smoke-test"]', { hasText: "m-image" }).waitFor();
  await screenshot("ai-bridge-trial-zh-CN");

  // ---- the page app launched from the Apps view generates text from its own frame: the
  // permission prompt answered Allow once, the call under its launch's AI session ----
  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  const frame = await bridgeFrame(page, (u) => u.includes(`/__quarnel_app_asset/${appId}/`));
  assert.equal(await frame.evaluate(() => typeof window.Quarnel.ai.textGenerate), "function");
  const asked = bridgeCall(frame, "Quarnel.ai.checkPermission('ai.text.generate')");
  const question = page.locator("#prompts section.prompt.question");
  await question.waitFor();
  await question.locator('button.prompt-choice[data-value="once"]').click();
  const granted = await asked;
  assert.equal(granted.result && granted.result.allowed, true, JSON.stringify(granted));
  await script([{ json: { choices: [{ message: { role: "assistant", content: "text for the page app" } }] } }]);
  const generated = await bridgeCall(frame, "Quarnel.ai.textGenerate({ messages: [{ role: 'user', content: 'from the frame' }] })");
  assert.equal(generated.result && generated.result.text, "text for the page app", JSON.stringify(generated));
  assert.ok(requests().some((r) => JSON.stringify(r.body || r).includes("from the frame")), "the provider never saw the frame's prompt");
  await panel.locator("button.close-app").click();
  await page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`).waitFor({ state: "detached" });
  await page.locator("#tab-ai-bridge").click();

  // ---- the app's permission, a call under its launch's session, the usage log ----
  const appRow = page.locator(`#ai-permissions li.ai-app[data-app-id="${appId}"]`);
  await page.locator("#ai-refresh").click();
  await appRow.waitFor();
  assert.equal(await appRow.locator(".app-name").textContent(), appName);
  assert.equal(await appRow.locator("b").count(), 0);
  const feature = appRow.locator('.ai-app-feature[data-feature="ai.text.generate"]');
  assert.equal(await feature.locator(".decision").textContent(), "每次询问");
  await feature.locator("button.allow").click();
  await page.waitForFunction((id) =>
    document.querySelector(`#ai-permissions li.ai-app[data-app-id="${id}"] .ai-app-feature .decision`)?.textContent === "已允许", appId);

  const launch = await app("AppsLaunch", appId);
  assert.ok(launch.bridgeSessionId, JSON.stringify(launch));
  await script([{ json: { choices: [{ message: { role: "assistant", content: "text from the stub" } }] } }]);
  const reply = await app("AIBridgeTextGenerate", launch.bridgeSessionId, { messages: [{ role: "user", content: "hello" }] });
  assert.equal(reply.text, "text from the stub");
  await page.locator("#ai-refresh").click();
  await page.locator(`#ai-usage-table tr.usage-entry[data-app-id="${appId}"]`).first().waitFor();
  assert.match(await page.locator("#ai-usage-count").textContent(), /^共 \d+ 条$/);

  // ---- the page in English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-ai-bridge")?.textContent === "AI bridge");
  await page.locator('#ai-providers li.provider[data-id="stub-text"] .provider-key-state.ok').waitFor();
  assert.equal(await page.locator('#ai-providers li.provider[data-id="stub-text"] .provider-key-state').textContent(), "An API key is stored");
  // Each message is one sentence of the page's language with its values in place.
  const enText = page.locator('#ai-mapping li.mapping[data-feature="ai.text.generate"]');
  assert.match(await enText.locator(".feature-check-result").textContent(), /^Test passed( in \d+ ms)?: The configuration check passed$/);
  assert.equal(await enText.locator("button.verify-feature").getAttribute("aria-label"), "Check the configuration of Text generation");
  assert.match(await page.locator('#ai-providers li.provider[data-id="stub-text"] .provider-test-state').textContent(), /^Status: working, last tested .+$/);
  assert.equal(await page.locator('#ai-providers li.provider[data-id="stub-text"] button.test-provider').getAttribute("aria-label"), "Test Stub stub-text");
  const enTrial = page.locator('#ai-trials li.trial[data-feature="ai.image.generate"]');
  assert.equal(await enTrial.locator(".trial-status").textContent(), "Done");
  assert.equal(await enTrial.locator("button.start-trial").getAttribute("aria-label"), "Start a trial of Image generation");
  const enFeature = page.locator(`#ai-permissions li.ai-app[data-app-id="${appId}"] .ai-app-feature[data-feature="ai.text.generate"]`);
  assert.equal(await enFeature.locator("button.allow").getAttribute("aria-label"), `Allow ${appName} to use Text generation`);
  assert.equal(await enFeature.locator("button.deny").getAttribute("aria-label"), `Deny ${appName} the use of Text generation`);
  // A test that fails reads as one sentence, the code and the provider's own words under "Details".
  const closedCard = page.locator('#ai-providers li.provider[data-id="closed"]');
  await closedCard.locator("button.test-provider").click();
  const failedTest = closedCard.locator('.provider-test-result[data-success="false"]');
  await failedTest.waitFor();
  assert.match(await failedTest.locator(".test-result-text").textContent(), /^Test failed( after \d+ ms)?: \S.*$/);
  const failedWhy = failedTest.locator("details.failure-details");
  assert.equal(await failedWhy.evaluate((d) => d.open), false);
  await failedWhy.locator("summary").click();
  const shownDetails = (await failedWhy.locator("pre").allTextContents()).join("\n");
  if (refused.errorCode) assert.ok(shownDetails.includes(refused.errorCode), shownDetails);
  assert.ok(!(await failedTest.locator(".test-result-text").textContent()).includes(refused.errorCode || "\u0000"), "the code is no part of the sentence");
  // The program's own words are in its own language: closed again, they leave the page English.
  await failedWhy.locator("summary").click();
  await screenshot("ai-bridge-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("PASSED");
} catch (err) {
  console.error("FAILED: " + (err && err.stack ? err.stack : err));
  if (page) await saveScreenshot(page, "ai-bridge-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel, { checkExit: false });
  fake.stdin.end();
  await exited(fake);
  fs.rmSync(home, { recursive: true, force: true });
}
