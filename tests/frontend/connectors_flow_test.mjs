// The connector forms, the skills view, the MCP view's public checks and the Canvas task box
// against the real program (`quarnel --headless` on a fresh home with Full Access confirmed,
// on a private Xvfb for its clipboard; Debian's Chromium driven by playwright-core):
//   - Canvas: a web project's task forwarded to "Claude", which has no desktop entry here:
//     the page shows that it was not opened and why, the prompt is on the clipboard, and the
//     prompt preview shows the same text;
//   - Skills: a skill folder imported through the program's folder dialog (answered in the
//     page), selected and saved;
//   - Connectors: the command-line tool's state; an SSH host added (its password never shown
//     back), its key file picked in the program's dialog and its connection tested; a compute
//     server added and a template saved from a workflow file the program read;
//   - the speech connector without a recipe: its card and the Speech view say what a recipe
//     is, and no Install is offered;
//   - MCP: a public address that is not HTTPS refused and its saved error shown;
//   - both locales.
//
// Environment: as page_flow_test.mjs.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, exited, mcpState, until, dialogHelpers, openPage,
  saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
for (const tool of ["/usr/bin/Xvfb", "/usr/bin/xclip"]) if (!fs.existsSync(tool)) skipOrFail(tool + " is not installed (run scripts/setup.sh)");
const { chromium } = await loadPackages();

// A private X server: it writes its display number once it accepts connections.
const xvfb = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
const display = await new Promise((resolve, reject) => {
  let text = "";
  xvfb.stdio[3].setEncoding("utf8");
  xvfb.stdio[3].on("data", (d) => {
    text += d;
    if (text.includes("\n")) resolve(":" + text.trim());
  });
  xvfb.once("exit", () => reject(new Error("Xvfb ended before it reported a display")));
});

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-connectors-")));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
const skillDir = path.join(home, "skills/helper");
fs.mkdirSync(skillDir, { recursive: true });
fs.writeFileSync(path.join(skillDir, "SKILL.md"), "# helper\nSummaries on request.\n");
const keyDir = path.join(home, "keys");
fs.mkdirSync(keyDir);
fs.writeFileSync(path.join(keyDir, "id_test"), "not a real key\n", { mode: 0o600 });
const workflowFile = path.join(home, "flows/Workflow.JSON");
writeJSON(workflowFile, { 3: { class_type: "KSampler", inputs: { seed: 1 } } });

const { quarnel, out } = startProgram(home, "quarnel-connectors-stderr.log", {
  runtimeDir: true,
  env: {
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_DATA_DIRS: path.join(home, "no-system-data"),
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/quarnel-test-no-session-bus",
    QUARNEL_CLI_PATH: "/nonexistent/quarnel-cli",
  },
});

let browser = null;
let page = null;
const pageErrors = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);
const { shownDialog, dialogGoTo } = dialogHelpers(() => page);
const textOf = (selector) => page.locator(selector).first().textContent();

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1400 }, pageErrors }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- Canvas: a web project's task handed to Claude, which is not installed here ----
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  await page.locator("#agent-forward").waitFor();
  await page.locator("#agent-target").selectOption("claude");
  await page.locator("#agent-task").fill("Fix the header");
  await page.locator("#agent-send").click();
  await page.locator('#agent-result [data-opened="false"]').waitFor();
  assert.equal(
    await textOf("#agent-detail"),
    "无法打开目标应用 com.anthropic.claudefordesktop（请确认已安装）: 找不到桌面入口 com.anthropic.claudefordesktop.desktop 或 claude.desktop",
  );
  const clip = execFileSync("/usr/bin/xclip", ["-o", "-selection", "clipboard"], { env: { DISPLAY: display }, encoding: "utf8" });
  assert.ok(clip.includes("Fix the header"), clip);
  assert.ok(clip.startsWith("请作为本机 AI Agent 处理这个 Quarnel 项目"), clip.slice(0, 80));
  // The preview shows the very prompt that was handed over.
  await page.locator("#agent-preview").click();
  await page.locator("#agent-prompt-preview:not([hidden])").waitFor();
  assert.equal((await textOf("#agent-prompt-preview")).trim(), clip.trim());
  await screenshot("agent-forward-zh-CN");

  // ---- Skills: a folder imported through the program's dialog, selected and saved ----
  await page.locator("#tab-skills").click();
  assert.equal(await page.locator("#tab-skills").textContent(), "Skill");
  await page.locator("#skills-import-project-folder").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择 Skill 文件夹");
  await dialogGoTo(skillDir);
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.locator("#notice", { hasText: "已把 Skill 导入当前项目" }).waitFor();
  const skillBox = page.locator('#skills-project-list li[data-id="project:helper"] input.skill-selected');
  await skillBox.waitFor();
  assert.equal(await skillBox.isChecked(), false);
  await skillBox.check();
  await page.locator("#skills-save-selection").click();
  await page.locator("#notice", { hasText: "已保存 Skills 选择：选中 1 个" }).waitFor();
  await until(async () => {
    const p = (await app("CanvasGetBootstrap")).currentProject;
    return (p.skills || []).some((s) => s.id === "project:helper" && s.selected);
  });
  assert.equal(await page.locator('#skills-project-list li[data-id="project:helper"] input.skill-selected').isChecked(), true);
  await screenshot("skills-zh-CN");

  // ---- Connectors: the tool's link, an SSH host and a compute server ----
  await page.locator("#tab-connectors").click();
  await page.locator('#agent-cli-state[data-installed="false"]').waitFor();
  await page.locator("#connector-add-ssh").click();
  const addForm = page.locator("#connector-add-form form");
  await addForm.locator('[data-field="alias"]').fill("lab-1");
  await addForm.locator('[data-field="displayName"]').fill("Lab box");
  await addForm.locator('[data-field="host"]').fill("127.0.0.1");
  await addForm.locator('[data-field="port"]').fill("1");
  await addForm.locator('[data-field="username"]').fill("tester");
  await addForm.locator('[data-field="password"]').fill("pw-Secret-1");
  await page.locator("#connector-add-submit").click();
  const sshCard = page.locator('li.connector[data-kind="ssh"]').filter({ hasText: "Lab box" });
  await sshCard.waitFor();
  await sshCard.locator("details.connector-config > summary").click();
  assert.equal(await sshCard.locator('[data-field="password"]').inputValue(), "", "the password is never shown back");
  assert.ok(!(await page.content()).includes("pw-Secret-1"));
  await sshCard.locator("button.choose-key").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择 SSH 私钥");
  await dialogGoTo(keyDir);
  await shownDialog().locator('.shell-dialog-entry[data-name="id_test"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  await until(async () => (await sshCard.locator('[data-field="privateKeyPath"]').inputValue()) === path.join(keyDir, "id_test"));
  await sshCard.locator("button.test-connection").click();
  await sshCard.locator('.test-result[data-ok="false"]').waitFor();
  assert.ok((await sshCard.locator(".test-result").textContent()).length > 0);

  await page.locator("#connector-add-compute").click();
  await addForm.locator('[data-field="alias"]').fill("render-1");
  await addForm.locator('[data-field="displayName"]').fill("Render box");
  await addForm.locator('[data-field="serverUrl"]').fill("http://127.0.0.1:9");
  await page.locator("#connector-add-submit").click();
  const computeCard = page.locator('li.connector[data-kind="compute"]').filter({ hasText: "Render box" });
  await computeCard.waitFor();
  await computeCard.locator("details.connector-config > summary").click();
  await computeCard.locator('[data-field="id"]').fill("upscale");
  await computeCard.locator('[data-field="name"]').fill("Upscale");
  await computeCard.locator('[data-field="workflowPath"]').fill("  " + workflowFile + " ");
  await computeCard.locator("button.read-workflow").click();
  await until(async () => (await computeCard.locator('[data-field="workflow"]').inputValue()).includes("KSampler"));
  await computeCard.locator("button.save-template").click();
  await computeCard.locator('li.template[data-template="upscale"]').waitFor();
  await screenshot("connectors-zh-CN");

  // ---- the speech runtime without a recipe: no Install that can only fail, and what a
  // recipe is, on its card and in the Speech view ----
  const recipeZh = /只能按“配方”安装：配方是一个 JSON 文件.*QUARNEL_TTS_RUNTIME_RECIPE.*README/;
  const ttsCard = page.locator('#connector-list [data-id="tts"]');
  await ttsCard.waitFor();
  assert.equal(await ttsCard.locator("button.install").count(), 0);
  await ttsCard.locator('.install-unavailable[data-reason="runtime-recipe-missing"]').waitFor();
  assert.match(await ttsCard.locator(".install-unavailable").textContent(), recipeZh);
  await page.locator("#tab-speech").click();
  await page.locator("#speech-recipe:not([hidden])").waitFor();
  assert.match(await textOf("#speech-recipe"), recipeZh);

  // ---- MCP: an address that is not HTTPS is refused and the saved error shown ----
  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-public-chatgpt").fill("http://203.0.113.10");
  await page.locator("#mcp-verify-chatgpt").click();
  await page.locator("#mcp-verify-error-chatgpt").waitFor();
  assert.equal(await textOf("#mcp-verify-error-chatgpt"), "公网 URL 必须使用 HTTPS");
  await page.locator("#mcp-official").waitFor();

  // ---- the English page ----
  await page.locator("#locale-select").selectOption("en-US");
  await until(async () => (await page.locator("#tab-skills").textContent()) === "Skills");
  assert.equal(await textOf("#mcp-verify-chatgpt"), "Verify");
  await page.locator("#tab-canvas").click();
  assert.equal(await textOf("#agent-send"), "Forward");
  assert.equal(await textOf("#agent-copy"), "Copy and open");
  // The Chinese forward's result is still shown (redrawn in English), so it cannot tell that
  // the copy is done: the copy's own answer comes once the clipboard serves the new prompt.
  const copied = page.waitForResponse((r) => r.url().includes("/bind/CanvasCopyAgentPromptAndOpen"));
  await page.locator("#agent-copy").click();
  assert.equal((await copied).status(), 200);
  await page.locator('#agent-result [data-opened="false"]').waitFor();
  const english = execFileSync("/usr/bin/xclip", ["-o", "-selection", "clipboard"], { env: { DISPLAY: display }, encoding: "utf8" });
  assert.ok(english.startsWith("Work as a local AI Agent on this Quarnel project."), english.slice(0, 80));
  await page.locator("#tab-connectors").click();
  assert.equal(await textOf("#connector-add-ssh"), "Add an SSH host");
  const recipeEn = /installs only from a recipe: a JSON file that pins .*QUARNEL_TTS_RUNTIME_RECIPE.*README/;
  assert.match(await page.locator('#connector-list [data-id="tts"] .install-unavailable').textContent(), recipeEn);
  await screenshot("connectors-en-US");
  await page.locator("#tab-speech").click();
  await until(async () => recipeEn.test(await textOf("#speech-recipe")));
  await page.locator("#tab-connectors").click();

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("connectors flow: passed");
} catch (err) {
  if (page) await saveScreenshot(page, "connectors-failure").catch(() => {});
  console.error(err);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await stopProgram(quarnel, { checkExit: false });
  xvfb.kill("SIGTERM");
  await exited(xvfb);
}
