// The chat canvas view against the real program: `quarnel --headless` on a fresh home started
// with a WeChat archive to import, Debian's Chromium driven by playwright-core, archives made
// by python3's zipfile. The page's import loop makes the waiting archive a WeChat canvas at
// start; marked as the append target, that canvas gets the archive a second start hands over.
// A WhatsApp canvas made and filled from a file of the page shows its messages as text, its
// photo by the attachment server's signed address, the chosen participant in the metadata
// and the remembered names; its analysis page runs in the sandboxed frame and reaches nothing
// of the page. The page runs in Chinese first and in English after the switch.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  program, exitWhenMissing, loadPackages, freePort, writeJSON, exited, mcpState, openPage, png,
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/python3")) skipOrFail("python3 makes the chat archives (run scripts/setup.sh)");
const { chromium } = await loadPackages();

// A ZIP of the entries {name: Buffer | string}, written by python3's zipfile.
function zip(file, entries) {
  const spec = Object.fromEntries(Object.entries(entries).map(([k, v]) => [k, Buffer.from(v).toString("base64")]));
  execFileSync("python3", ["-c", "import sys, json, base64, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\nfor k, v in json.loads(sys.argv[2]).items(): z.writestr(k, base64.b64decode(v))\nz.close()", file, JSON.stringify(spec)]);
  return file;
}

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-chat-")));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
const inputs = path.join(home, "inputs");
fs.mkdirSync(inputs);
const weChatText = "·张三\n2024年2月1日 09:05\n你好\n·李四\n2024年2月1日 09:06\n在的\n";
const first = zip(path.join(inputs, "first.zip"), { "聊天记录.txt": weChatText });
const later = zip(path.join(inputs, "later.zip"), { "聊天记录.txt": weChatText + "·张三\n2024年2月1日 09:07\n再见\n" });
const hostile = '<img src=x onerror="window.__pwned=1">';
const whatsApp = zip(path.join(inputs, "WhatsApp Chat - Family.zip"), {
  "_chat.txt": `[13/02/2024, 10:00:05] Alice: ${hostile}\n[13/02/2024, 10:01:00] Bob: \u200e<attached: 00000012-PHOTO.png>\n`,
  "00000012-PHOTO.png": png(40, 30, [30, 160, 60]),
});

const { quarnel, out, env } = startProgram(home, "quarnel-chat-stderr.log", { env: { TZ: "Asia/Shanghai" }, runtimeDir: true, args: ["--import-wechat", first] });

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];

const screenshot = (name) => saveScreenshot(page, name);
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);
const shownCanvas = (id) => page.waitForFunction((i) => document.getElementById("chat-canvas")?.dataset.canvas === i, id);
const metadataValue = (label) => page.locator(`#chat-metadata dd[data-field="${label}"]`).textContent();

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  const response = await page.goto(url);
  assert.match(response.headers()["content-security-policy"] || "", /media-src 'self' data: http:\/\/127\.0\.0\.1:\*;/);
  await waitForInterface(page);

  // ---- (zh-CN) the archive waiting at start becomes a WeChat canvas ----
  await page.locator("#tab-chat").click();
  assert.equal(await page.locator("#tab-chat").textContent(), "聊天画布");
  await page.locator("#chat-canvas[data-platform=wechat]").waitFor();
  const weChatId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  await page.waitForFunction(() => document.querySelectorAll("#chat-messages li.chat-message").length === 2);
  assert.deepEqual(await page.locator("#chat-messages .chat-sender").allTextContents(), ["张三", "李四"]);
  assert.equal(await metadataValue("原始文件"), "first.zip");
  assert.equal(fs.existsSync(first), true, "an archive outside the share inbox stays");

  // Marked as the append target, it gets the archive a second start hands over.
  await page.locator("#chat-append-target").check();
  // Typing in the task box goes on while the handed-over archive redraws the view.
  await page.locator("#chat-agent-task").click();
  await page.keyboard.type("总结");
  const second = spawn(program, ["--import-wechat", later], { env, stdio: ["ignore", "pipe", "pipe"] });
  const secondEnd = await exited(second);
  assert.equal(secondEnd.code, 0, "the second start hands its arguments over");
  await page.waitForFunction(() => document.querySelectorAll("#chat-messages li.chat-message").length === 3);
  await page.keyboard.type("这段对话");
  assert.equal(await page.locator("#chat-agent-task").inputValue(), "总结这段对话");
  await page.locator("#chat-agent-task").fill("");
  assert.equal(await page.locator("#chat-canvas").getAttribute("data-canvas"), weChatId);
  assert.deepEqual(await page.locator("#chat-messages .chat-text").allTextContents(), ["你好", "在的", "再见"]);
  await screenshot("chat-wechat-appended-zh-CN");
  await page.locator("#chat-append-target").uncheck();

  // ---- a WhatsApp canvas made and filled from a file of the page ----
  await page.locator("#chat-create-whatsapp").click();
  await page.locator("#chat-canvas[data-platform=whatsapp]").waitFor();
  const whatsAppId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  assert.notEqual(whatsAppId, weChatId);
  await page.locator("#chat-no-messages").waitFor();
  await page.locator("#chat-import-file").setInputFiles(whatsApp);
  await page.waitForFunction(() => document.querySelectorAll("#chat-messages li.chat-message").length === 2);
  const firstMessage = page.locator("#chat-messages li.chat-message").first();
  assert.equal(await firstMessage.locator(".chat-sender").textContent(), "Alice");
  assert.equal(await firstMessage.locator(".chat-text").textContent(), hostile);
  assert.equal(await firstMessage.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await metadataValue("原始文件"), "WhatsApp Chat - Family.zip");
  // The photo loads by its signed address from the attachment server.
  const photo = page.locator("#chat-messages img.chat-image");
  await photo.waitFor();
  assert.match(await photo.getAttribute("src"), /^http:\/\/127\.0\.0\.1:\d+\//);
  await page.waitForFunction(() => document.querySelector("#chat-messages img.chat-image")?.naturalWidth === 40);

  // The participant chosen as the user shows in the metadata and is remembered.
  await page.locator("#chat-identity").selectOption("selected:Alice");
  await page.waitForFunction(() => document.querySelector("#chat-identity-history .chat-history-name")?.textContent === "Alice");
  assert.equal(await metadataValue("我的身份"), "Alice");
  const data = await app("WhatsAppGetCanvasData", whatsAppId);
  assert.equal(data.metadata.identity.displayName, "Alice");
  await screenshot("chat-whatsapp-zh-CN");

  // ---- the analysis page runs in the sandboxed frame and reaches nothing ----
  const boot = await app("CanvasGetBootstrap");
  const project = [...boot.projects, boot.currentProject].find((p) => p && p.id === whatsAppId);
  const projectCount = boot.projects.length;
  fs.writeFileSync(
    path.join(project.rootPath, "analysis.html"),
    `<!doctype html><html><body><p id="verdict">pending</p><script>
let reached = "no";
try { parent.go.desktopapp.App.CanvasCreateBlankProject("zh-CN"); reached = "yes"; } catch (e) { reached = "blocked"; }
try { parent.document.title = "owned"; reached += " title"; } catch (e) {}
document.getElementById("verdict").textContent = "分析 " + reached;
</script></body></html>`,
  );
  await page.locator("#chat-show-analysis").click();
  const frame = page.frameLocator("#chat-analysis-frame iframe");
  await frame.locator("#verdict", { hasText: "分析 blocked" }).waitFor();
  assert.equal(await page.locator("#chat-analysis-frame iframe").getAttribute("sandbox"), "allow-scripts allow-forms allow-popups");
  assert.notEqual(await page.title(), "owned");
  assert.equal((await app("CanvasGetBootstrap")).projects.length, projectCount);
  await screenshot("chat-analysis-zh-CN");

  // ---- (en-US) the remembered name is forgotten; the analysis downloads through the dialog ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("chat-create-whatsapp")?.textContent === "New WhatsApp canvas");
  assert.equal(await metadataValue("Me"), "Alice");
  await page.locator("#chat-identity-history .chat-forget-name").click();
  const confirm = page.locator("dialog.modal:not(.shell-dialog)");
  assert.equal(await confirm.locator("p").textContent(), "Forget the remembered name Alice?");
  await confirm.locator("button.primary").click();
  await page.waitForFunction(() => document.getElementById("chat-identity-history")?.textContent === "No remembered names yet.");

  await page.locator("#chat-download-analysis").click();
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "下载WhatsApp聊天分析");
  const saveTo = path.join(home, "saved");
  fs.mkdirSync(saveTo);
  await dialog.locator(".shell-dialog-path").fill(saveTo);
  await dialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, saveTo);
  await dialog.locator(".shell-dialog-name").fill("report");
  await dialog.locator(".shell-dialog-pick").click();
  // The file is there once the save says so (the notice), not when it first shows up.
  await page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), path.join(saveTo, "report.html"));
  assert.match(fs.readFileSync(path.join(saveTo, "report.html"), "utf8"), /id="verdict"/);
  await screenshot("chat-download-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "chat-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
