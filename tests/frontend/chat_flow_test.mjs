// The chat canvas view against the real program: `quarnel --headless` on a fresh home started
// with a WeChat archive to import, Debian's Chromium driven by playwright-core, archives made
// by python3's zipfile. The page's import loop makes the waiting archive a WeChat canvas at
// start; marked as the append target, that canvas gets the archive a second start hands over.
// A WhatsApp canvas made and filled from a file of the page shows its messages as text, its
// photo by the attachment server's signed address, the chosen participant in the metadata
// and the remembered names; its analysis page runs in the sandboxed frame and reaches nothing
// of the page. Every chat canvas is listed, newest first with its count, and opens from the
// list or its typed id while another canvas is current; a chat of 100,000 messages is drawn a
// page at a time with its first and last message reached; a WhatsApp ZIP handed over by a start
// becomes a WhatsApp canvas. The page runs in Chinese first and
// in English after the switch: a chat without a name of its own is named in the page's
// language when it is made, and every message's kind shows as a word of the page.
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
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram, until,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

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

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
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
  // A chat without a name of its own is named in the page's language when it is made; each
  // message's kind shows as a word.
  assert.match(await page.locator("#chat-canvas-name").textContent(), /^微信聊天 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  assert.deepEqual(await page.locator("#chat-messages .chat-type").allTextContents(), ["文字", "文字"]);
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
  assert.deepEqual(await page.locator("#chat-messages .chat-type").allTextContents(), ["文字", "图片"]);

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

  // ---- every chat canvas is listed, newest first with its count, and opens while another is current ----
  // A new canvas is stamped to the second and the identity change above to the nanosecond: the
  // new one is made in a later second, so that it is the newest by its stamp too.
  const changedAt = Date.parse((await app("CanvasListRecentProjects", 0, 10)).items.find((p) => p.id === whatsAppId).updatedAt);
  await until(async () => Math.floor(Date.now() / 1000) > Math.floor(changedAt / 1000));
  await page.locator("#chat-create-wechat").click();
  await page.waitForFunction((ids) => !ids.includes(document.getElementById("chat-canvas")?.dataset.canvas), [weChatId, whatsAppId]);
  const otherId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  const entry = (id) => page.locator(`#chat-canvases li.chat-canvas-entry[data-canvas="${id}"]`);
  await entry(otherId).waitFor();
  assert.deepEqual(await page.locator("#chat-canvases li.chat-canvas-entry").evaluateAll((els) => els.map((e) => e.dataset.canvas)), [otherId, whatsAppId, weChatId]);
  assert.equal(await entry(weChatId).locator(".chat-canvas-entry-count").textContent(), "3 条消息");
  assert.equal(await entry(whatsAppId).locator(".chat-canvas-entry-count").textContent(), "2 条消息");
  assert.equal(await entry(otherId).locator(".chat-canvas-entry-count").textContent(), "0 条消息");
  await entry(weChatId).locator("button.open-chat-canvas").click();
  await shownCanvas(weChatId);
  assert.deepEqual(await page.locator("#chat-messages .chat-text").allTextContents(), ["你好", "在的", "再见"]);
  assert.equal((await app("CanvasGetBootstrap")).currentProject.id, otherId, "opening from the list leaves the current canvas as it was");
  await entry(whatsAppId).locator("button.open-chat-canvas").click();
  await shownCanvas(whatsAppId);
  await page.locator("#chat-canvas[data-platform=whatsapp]").waitFor();
  assert.equal(await page.locator("#chat-messages li.chat-message").first().locator(".chat-text").textContent(), hostile);
  // The typed id of a canvas that is not the current one opens too.
  await page.locator("#chat-canvas-id").fill(weChatId);
  await page.locator("#chat-open-canvas").click();
  await shownCanvas(weChatId);
  await page.locator("#chat-canvas-id").fill(whatsAppId);
  await page.locator("#chat-open-canvas").click();
  await shownCanvas(whatsAppId);
  await screenshot("chat-list-zh-CN");

  // ---- (en-US) the remembered name is forgotten; the analysis downloads through the dialog ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("chat-create-whatsapp")?.textContent === "New WhatsApp canvas");
  assert.equal(await metadataValue("Me"), "Alice");
  assert.deepEqual(await page.locator("#chat-messages .chat-type").allTextContents(), ["text", "picture"]);
  await page.locator("#chat-identity-history .chat-forget-name").click();
  const confirm = page.locator("dialog.modal:not(.shell-dialog)");
  assert.equal(await confirm.locator("p").textContent(), "Forget the remembered name Alice?");
  await confirm.locator("button.primary").click();
  await page.waitForFunction(() => document.getElementById("chat-identity-history")?.textContent === "No remembered names yet.");

  await page.locator("#chat-download-analysis").click();
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "Download the WhatsApp chat analysis");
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

  // ---- a chat of 100,000 messages is drawn a page at a time; its first and last are reached ----
  const big = path.join(inputs, "WhatsApp Chat - Big.zip");
  execFileSync("python3", ["-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\nz.writestr('_chat.txt', ''.join('[%02d/02/2024, %02d:%02d:%02d] %s: message %d\\n' % (13 + i // 86400, i // 3600 % 24, i // 60 % 60, i % 60, 'Alice' if i % 2 == 0 else 'Bob', i + 1) for i in range(100000)))\nz.close()", big]);
  await page.locator("#chat-create-whatsapp").click();
  await page.waitForFunction((ids) => !ids.includes(document.getElementById("chat-canvas")?.dataset.canvas), [weChatId, whatsAppId, otherId]);
  const bigId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  await page.locator("#chat-no-messages").waitFor();
  await page.locator("#chat-import-file").setInputFiles(big);
  const range = page.locator("#chat-messages-part .chat-page-range");
  await page.waitForFunction(() => document.querySelector("#chat-messages-part .chat-page-range")?.textContent === "Messages 1–200 of 100000", null, { timeout: 120000 });
  assert.equal(await page.locator("#chat-messages li.chat-message").count(), 200);
  assert.equal(await page.locator("#chat-messages .chat-text").first().textContent(), "message 1");
  await page.locator("#chat-messages-part button.chat-page-last").click();
  await page.waitForFunction(() => document.querySelector("#chat-messages-part .chat-page-range")?.textContent === "Messages 99801–100000 of 100000");
  assert.equal(await page.locator("#chat-messages .chat-text").last().textContent(), "message 100000");
  assert.equal(await page.locator("#chat-messages li.chat-message").count(), 200);
  await page.locator("#chat-messages-part button.chat-page-previous").click();
  await page.waitForFunction(() => document.querySelector("#chat-messages-part .chat-page-range")?.textContent === "Messages 99601–99800 of 100000");
  await page.locator("#chat-messages-part button.chat-page-first").click();
  await page.waitForFunction(() => document.querySelector("#chat-messages-part .chat-page-range")?.textContent === "Messages 1–200 of 100000");
  assert.equal(await range.textContent(), "Messages 1–200 of 100000");
  assert.equal(await page.locator("#chat-messages .chat-text").first().textContent(), "message 1");
  await page.waitForFunction((id) => document.querySelector(`#chat-canvases li.chat-canvas-entry[data-canvas="${id}"] .chat-canvas-entry-count`)?.textContent === "100000 messages", bigId);
  await screenshot("chat-big-en-US");

  // ---- a WhatsApp ZIP handed over by a second start becomes a WhatsApp canvas, shown at once ----
  const handOff = spawn(program, ["--import-wechat", whatsApp], { env, stdio: ["ignore", "pipe", "pipe"] });
  assert.equal((await exited(handOff)).code, 0, "the start hands the WhatsApp archive over");
  await page.waitForFunction((ids) => {
    const shown = document.getElementById("chat-canvas");
    return shown?.dataset.platform === "whatsapp" && !ids.includes(shown.dataset.canvas) && document.querySelectorAll("#chat-messages li.chat-message").length === 2;
  }, [weChatId, whatsAppId, otherId, bigId]);
  const handedId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  assert.equal(await page.locator("#chat-messages .chat-text").first().textContent(), hostile);
  assert.equal((await app("WhatsAppGetCanvasData", handedId)).metadata.originalFileName, "WhatsApp Chat - Family.zip");
  await entry(handedId).waitFor();
  assert.equal(await entry(handedId).getAttribute("data-platform"), "whatsapp");

  // ---- a WeChat archive handed over to the English page is named in English; the canvas
  // named on the Chinese page keeps the name it was given ----
  const third = spawn(program, ["--import-wechat", first], { env, stdio: ["ignore", "pipe", "pipe"] });
  assert.equal((await exited(third)).code, 0, "the start hands the WeChat archive over");
  await page.waitForFunction((ids) => {
    const shown = document.getElementById("chat-canvas");
    return shown?.dataset.platform === "wechat" && !ids.includes(shown.dataset.canvas) && document.querySelectorAll("#chat-messages li.chat-message").length === 2;
  }, [weChatId, whatsAppId, otherId, bigId, handedId]);
  const englishId = await page.locator("#chat-canvas").getAttribute("data-canvas");
  const englishName = /^WeChat chat · \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/;
  assert.match(await page.locator("#chat-canvas-name").textContent(), englishName);
  await entry(englishId).waitFor();
  assert.match(await entry(englishId).locator(".chat-canvas-entry-name").textContent(), englishName);
  assert.match((await app("CanvasGetBootstrap")).currentProject.name, englishName);
  assert.match(await entry(weChatId).locator(".chat-canvas-entry-name").textContent(), /^微信聊天 · /);
  assert.deepEqual(await page.locator("#chat-messages .chat-type").allTextContents(), ["text", "text"]);
  await screenshot("chat-wechat-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "chat-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
