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
import zlib from "node:zlib";
import { waitLong, artifacts, program, chromiumPath, exitWhenMissing, loadPackages, freePort, writeJSON, lineReader, until, exited, mcpState } from "./harness.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/python3")) {
  console.log((process.env.CI === "true" ? "FAILED: " : "SKIPPED: ") + "python3 makes the chat archives (run scripts/setup.sh)");
  process.exit(process.env.CI === "true" ? 1 : 77);
}
const { chromium } = await loadPackages();

// A PNG of one colour, w × h pixels.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc(h * (1 + 3 * w));
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set([r, g, b], y * (1 + 3 * w) + 1 + 3 * x);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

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

fs.mkdirSync(artifacts, { recursive: true });
const runtimeDir = path.join(home, "run");
fs.mkdirSync(runtimeDir, { mode: 0o700 });
const env = { HOME: home, PATH: "/usr/bin:/bin", QUARNEL_LOCALE: "zh-CN", XDG_RUNTIME_DIR: runtimeDir, TZ: "Asia/Shanghai", QUARNEL_SKIP_DESKTOP_REGISTRATION: "1" };
if (process.env.QUARNEL_FRONTEND_DIR) env.QUARNEL_FRONTEND_DIR = process.env.QUARNEL_FRONTEND_DIR;
const stderrLog = fs.openSync(path.join(artifacts, "quarnel-chat-stderr.log"), "w");
const quarnel = spawn(program, ["--headless", "--import-wechat", first], { env, stdio: ["ignore", "pipe", stderrLog] });
const out = lineReader(quarnel.stdout);

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];

async function screenshot(name) {
  await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
}
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);
const shownCanvas = (id) => page.waitForFunction((i) => document.getElementById("chat-canvas")?.dataset.canvas === i, id);
const metadataValue = (label) => page.locator(`#chat-metadata dd[data-field="${label}"]`).textContent();

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-dev-shm-usage", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  page = await context.newPage();
  page.setDefaultTimeout(waitLong);
  page.on("pageerror", (err) => pageErrors.push("page error: " + err.message));
  page.on("console", (msg) => {
    const where = msg.location().url || "";
    if (msg.type() === "error" && !where.includes("/bind/")) pageErrors.push("console: " + msg.text() + " (" + where + ")");
  });
  page.on("response", async (res) => {
    if (res.url().includes("/bind/") && res.status() >= 400) {
      const body = await res.text().catch(() => "");
      failedCalls.push(new URL(res.url()).pathname + " " + res.status() + " " + body);
    }
  });
  const response = await page.goto(url);
  assert.match(response.headers()["content-security-policy"] || "", /media-src 'self' data: http:\/\/127\.0\.0\.1:\*;/);
  await page.locator("#status.ok").waitFor();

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
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (failedCalls.length) console.error(failedCalls.join("\n"));
  if (page) {
    await screenshot("chat-failure").catch(() => {});
    const notice = await page.locator("#notice").textContent().catch(() => "");
    if (notice) console.error("notice: " + notice);
  }
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  quarnel.kill("SIGTERM");
  const end = await exited(quarnel);
  if (!process.exitCode && end.code !== 0) {
    console.error("quarnel ended with", end);
    process.exitCode = 1;
  }
  fs.rmSync(home, { recursive: true, force: true });
}
