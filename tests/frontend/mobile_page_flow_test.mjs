// The phone page against the bridge itself: pb_node on loopback serves "/mobile", and Debian's
// Chromium (playwright-core) with an iPhone user agent in a phone-sized viewport opens the
// session's QR address. It binds, lists the files the desktop sends, uploads a 20 MiB file in
// checked chunks with progress, downloads a sent file, shows a desktop message live, sends a
// text the desktop's log then holds, keeps its binding over a reload, refuses the spent QR
// address in a new tab, packs and receives a ZIP of two sent files, finishes an upload broken
// off by a reload without resending its committed chunk, shows its texts in both languages on
// an origin that is no secure context, disconnects, and uploads one request per file to a
// desktop whose transfers are of another version.
//
// Environment: QUARNEL_PB_NODE (the bridge driver), QUARNEL_TEST_SOURCE_DIR (third_party/npm),
// QUARNEL_TEST_ARTIFACTS_DIR (screenshots); for the run across network namespaces
// (tests/phone_bridge/mobile_page_test.cpp) QUARNEL_PB_LAN_ADDRESS and QUARNEL_PB_NODE_PREFIX.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { nodeModules, artifacts, chromiumPath, freePort, until, skipOrFail, launchChromium, png, pbNodeDriver } from "./harness.mjs";

const pbNode = process.env.QUARNEL_PB_NODE || "";
{
  let why = "";
  if (!chromiumPath) why = "chromium is not installed (run scripts/setup.sh)";
  else if (!fs.existsSync(path.join(nodeModules, "playwright-core"))) why = "playwright-core is not installed under third_party/npm";
  else if (!pbNode || !fs.existsSync(pbNode)) why = "pb_node is not built";
  if (why) skipOrFail(why);
}
const { chromium } = await import(pathToFileURL(path.join(nodeModules, "playwright-core/index.mjs")).href);

const IPHONE_UA =
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1";
const sha256 = (buf) => crypto.createHash("sha256").update(buf).digest("hex");

// ---- the bridge: pb_node on a free loopback port, its address list holding only 127.0.0.1 ----
const base = fs.mkdtempSync(path.join(os.tmpdir(), "pb-page-"));
const home = path.join(base, "home");
fs.mkdirSync(path.join(base, "phone_bridge"), { recursive: true });
fs.mkdirSync(home);
const port = await freePort();
fs.writeFileSync(
  path.join(base, "phone_bridge/config.json"),
  JSON.stringify({ transferConfigVersion: 2, enabled: true, port, autoPortSwitch: false, maxFileSizeMB: 1024 }),
);
// In the namespace run the bridge has a LAN address on a veth link of a namespace of its
// own (QUARNEL_PB_LAN_ADDRESS) and starts there (QUARNEL_PB_NODE_PREFIX: the words that enter
// it), while this script and Chromium run in the peer namespace.
const lanAddress = process.env.QUARNEL_PB_LAN_ADDRESS || "127.0.0.1";
const prefix = (process.env.QUARNEL_PB_NODE_PREFIX || "").split(" ").filter(Boolean);
fs.writeFileSync(path.join(base, "interfaces.json"), JSON.stringify([{ name: "lo0", addresses: [{ ip: lanAddress }] }]));
const command = [...prefix, pbNode, "--base", base, "--interfaces", path.join(base, "interfaces.json"), "--listen", lanAddress];
const child = spawn(command[0], command.slice(1), {
  env: { ...process.env, HOME: home },
  stdio: ["pipe", "pipe", "inherit"],
});
const { ready: readyLine, call } = pbNodeDriver(child);
async function result(op, fields) {
  const a = await call(op, fields);
  if (a.error) throw new Error(op + ": " + a.error);
  return a.result;
}

let browser = null;
let page = null;
const pageErrors = [];
try {
  await readyLine;
  const state = await result("getState");
  const qrUrl = state.session.qrUrl;
  const qr = new URL(qrUrl);
  assert.equal(qr.hostname, lanAddress);
  const sid = qr.searchParams.get("sid");
  const receiveDir = path.join(home, "Downloads/QuarnelData/PhoneBridge");

  browser = await launchChromium(chromium, {
    // "phone.test" stands for the desktop's LAN address: an origin that is no secure context,
    // as a phone meets it. No other name resolves.
    args: [`--host-resolver-rules=MAP phone.test ${lanAddress} , MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE ${lanAddress}`],
    loopbackOnly: false,
  });
  const phone = { viewport: { width: 390, height: 844 }, userAgent: IPHONE_UA, isMobile: true, hasTouch: true, acceptDownloads: true };
  const context = await browser.newContext({ ...phone, locale: "zh-CN" });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // The message stream: notices over the page's WebSocket (the page's CSP lets it through).
  let streamFrames = 0;
  page.on("websocket", (ws) => {
    if (ws.url().includes("/api/phone-bridge/messages/stream")) ws.on("framereceived", () => streamFrames++);
  });
  const binds = [];
  const chunkOffsets = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/phone-bridge/session/bind")) binds.push(r.url());
    if (r.method() === "PUT" && r.url().includes("/chunk")) chunkOffsets.push(Number(r.headers()["upload-offset"]));
  });

  // ---- binding: the page connects and keeps its access token in this tab ----
  await page.goto(qrUrl);
  await page.waitForSelector('body[data-status="connected"]', { timeout: 60000 });
  assert.equal(await page.textContent("#statusText"), "已连接");
  assert.equal(await page.textContent("#headerAddress"), `${lanAddress}:${port}`);
  // 127.0.0.1 is a secure context; a LAN address, as a phone meets it, is none.
  assert.equal(await page.evaluate(() => window.isSecureContext), lanAddress === "127.0.0.1");
  assert.equal(await page.textContent("#connectionHint"), "局域网直传 · 本次会话");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
  assert.ok(await page.evaluate((k) => !!sessionStorage.getItem(k), "quarnel.phoneBridge.accessToken:" + sid));
  assert.equal(binds.length, 1);
  // One column of at most 540 px: the phone's width here.
  const width = await page.evaluate(() => document.getElementById("app").getBoundingClientRect().width);
  assert.ok(width <= 390, "column width " + width);
  const snapshot = await result("snapshot");
  assert.equal(snapshot.session.deviceName, "iPhone");

  // A reload keeps the binding: no second bind.
  await page.reload();
  await page.waitForSelector('body[data-status="connected"]', { timeout: 60000 });
  assert.equal(binds.length, 1, "a reload reads the access token back");

  // The spent QR address in a new tab is refused with the host's text.
  const second = await context.newPage();
  await second.goto(qrUrl);
  await second.waitForSelector('body[data-status="error"]', { timeout: 60000 });
  await until(async () => (await second.textContent("#toast")) === "该二维码已被使用，请刷新二维码");
  await second.close();

  // ---- a message from the desktop appears live; a text from the phone reaches the log ----
  await result("sendMessage", { request: { sessionId: sid, requestId: "desk-1", text: "来自电脑 https://example.test/a). <b>x</b>" } });
  await page.waitForSelector(".message-text >> text=来自电脑", { timeout: 60000 });
  await until(() => streamFrames > 0);
  const link = await page.$eval(".message-text a", (a) => [a.getAttribute("href"), a.rel, a.referrerPolicy]);
  assert.deepEqual(link, ["https://example.test/a", "noopener noreferrer", "no-referrer"]);
  assert.equal(await page.$$eval(".message-text b", (l) => l.length), 0, "message texts are text, never markup");
  await page.fill("#messageInput", "手机发来的第一行\n第二行");
  await page.click("#sendButton");
  await until(async () => {
    const log = await result("getMessages", { limit: 50 });
    return (log.messages || []).some((m) => m.text === "手机发来的第一行\n第二行");
  });
  await until(async () => (await page.inputValue("#messageInput")) === "");
  // Enter inserts a line break and sends nothing; on a blank input it does nothing.
  const heldBefore = (await result("getMessages", { limit: 50 })).messages.length;
  await page.press("#messageInput", "Enter");
  assert.equal(await page.inputValue("#messageInput"), "");
  await page.type("#messageInput", "一");
  await page.press("#messageInput", "Enter");
  await page.type("#messageInput", "二");
  assert.equal(await page.inputValue("#messageInput"), "一\n二");
  assert.equal((await result("getMessages", { limit: 50 })).messages.length, heldBefore);
  // 65,536 UTF-8 bytes may be sent; one more disables Send with the limit's text.
  await page.fill("#messageInput", "你".repeat(21845) + "a");
  assert.equal(await page.isDisabled("#sendButton"), false);
  await page.fill("#messageInput", "你".repeat(21845) + "ab");
  assert.equal(await page.isDisabled("#sendButton"), true);
  assert.equal(await page.textContent("#messageHint"), "文本过长，单条消息上限为64KiB");
  await page.fill("#messageInput", "");

  // ---- the desktop sends a file: it is listed and downloads whole ----
  const offered = Buffer.from(crypto.randomBytes(300000));
  const offeredPath = path.join(base, "报告 2026.pdf");
  fs.writeFileSync(offeredPath, offered);
  const imported = await result("importFiles", { paths: [offeredPath] });
  await result("sendToPhone", { request: { fileIds: [imported[0].id], sessionId: sid } });
  const row = page.locator(".timeline-row", { hasText: "报告 2026.pdf" });
  await row.waitFor({ timeout: 60000 });
  const receive = row.locator("button", { hasText: "开始接收" });
  await receive.waitFor({ timeout: 60000 });
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), receive.click()]);
  assert.equal(download.suggestedFilename(), "报告 2026.pdf");
  assert.equal(sha256(fs.readFileSync(await download.path())), sha256(offered));

  // ---- an uploaded image: its thumbnail comes from the preview route, a tap shows it whole ----
  const pngPath = path.join(base, "photo.png");
  fs.writeFileSync(pngPath, png(64, 64, (x, y) => [(x * 4) & 255, (y * 4) & 255, 128]));
  await page.click("#attachButton");
  await page.setInputFiles("#galleryInput", pngPath);
  const thumb = page.locator(".timeline-row img.message-thumb:not([hidden])");
  await thumb.waitFor({ timeout: 60000 });
  assert.match(await thumb.getAttribute("src"), /^data:image\//);
  await thumb.click();
  await page.waitForFunction(() => {
    const img = document.getElementById("lightboxImage");
    return !document.getElementById("lightbox").hidden && img.complete && img.naturalWidth === 64;
  }, null, { timeout: 60000 });
  assert.match(await page.getAttribute("#lightboxImage", "src"), /inline=1/);
  await page.click("#lightbox");
  chunkOffsets.length = 0;

  // ---- an upload in checked chunks, with progress in the timeline and the summary ----
  const data = crypto.randomBytes(20 * 1048576);
  const uploadPath = path.join(base, "clip.mov");
  fs.writeFileSync(uploadPath, data);
  const seen = new Set();
  const watch = setInterval(async () => {
    try {
      const pct = await page.$$eval(".message-transfer-percent:not([hidden]), .transfer-mini-percent", (l) => l.map((e) => e.textContent));
      for (const p of pct) seen.add(p);
    } catch {
      /* the page is between renders */
    }
  }, 50);
  await page.click("#attachButton");
  await page.setInputFiles("#fileInput", uploadPath);
  // The summary of the running upload opens the transfer panel with its card.
  await page.waitForFunction(() => {
    const b = document.querySelector("#transferSummary:not([hidden]) .transfer-mini-main");
    if (b) b.click();
    return !!b;
  }, null, { timeout: 60000 });
  assert.equal(await page.isVisible("#transferSheet"), true);
  await page.locator("#transferPanel .transfer-task-card", { hasText: "clip.mov" }).waitFor({ timeout: 60000 });
  await until(() => fs.existsSync(path.join(receiveDir, "clip.mov")) && sha256(fs.readFileSync(path.join(receiveDir, "clip.mov"))) === sha256(data));
  clearInterval(watch);
  await page.click("#transferSheetClose");
  assert.deepEqual(chunkOffsets, [0, 8388608, 16777216]);
  assert.ok([...seen].some((p) => /^\d+%$/.test(p)), "a percent was shown: " + JSON.stringify([...seen]));
  await page.locator(".timeline-row.own", { hasText: "clip.mov" }).waitFor({ timeout: 60000 });
  await until(async () => (await page.locator(".timeline-row.own .message-transfer.has-file", { hasText: "clip.mov" }).count()) === 1);

  // ---- a batch of two sent files: the ZIP offer packs them, the phone receives the ZIP ----
  const parts = [["a.txt", crypto.randomBytes(70000)], ["b.bin", crypto.randomBytes(90000)]];
  for (const [name, bytes] of parts) fs.writeFileSync(path.join(base, name), bytes);
  await result("createTransferBatch", { request: { direction: "download", requestId: "zip-two", sourcePaths: parts.map(([n]) => path.join(base, n)) } });
  const zipOffer = page.locator(".message-transfer-actions button", { hasText: "准备ZIP" });
  await zipOffer.waitFor({ timeout: 60000 });
  assert.equal(await zipOffer.count(), 1, "one offer for the batch, at its first entry");
  await zipOffer.click();
  const receiveZip = page.locator(".message-transfer-actions button", { hasText: "接收ZIP" });
  await receiveZip.waitFor({ timeout: 60000 });
  const [zipDownload] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), receiveZip.click()]);
  const zipPath = path.join(base, "bundle.zip");
  await zipDownload.saveAs(zipPath);
  const { execFileSync } = await import("node:child_process");
  const listed = JSON.parse(
    execFileSync("python3", ["-c", "import sys, json, zipfile, hashlib; z = zipfile.ZipFile(sys.argv[1]); print(json.dumps({n: hashlib.sha256(z.read(n)).hexdigest() for n in z.namelist()}))", zipPath], { encoding: "utf8" }),
  );
  assert.deepEqual(listed, Object.fromEntries(parts.map(([n, b]) => [n, sha256(b)])));

  // ---- a reload in the middle of an upload: picking the file again sends only what is missing ----
  const big = crypto.randomBytes(20 * 1048576 + 7);
  const bigPath = path.join(base, "long.bin");
  fs.writeFileSync(bigPath, big);
  chunkOffsets.length = 0;
  await page.click("#attachButton");
  await page.setInputFiles("#fileInput", bigPath);
  await until(async () => {
    const listed = await result("getTransfers", { request: {} });
    return (listed.transfers || []).some((tr) => tr.name === "long.bin" && tr.committedBytes >= 8388608);
  });
  await page.reload();
  await page.waitForSelector('body[data-status="connected"]', { timeout: 60000 });
  const before = chunkOffsets.length;
  await page.click("#attachButton");
  await page.setInputFiles("#fileInput", bigPath);
  await until(() => fs.existsSync(path.join(receiveDir, "long.bin")) && sha256(fs.readFileSync(path.join(receiveDir, "long.bin"))) === sha256(big));
  const again = chunkOffsets.slice(before);
  assert.ok(!again.includes(0), "the committed first chunk is not sent again: " + JSON.stringify(again));
  assert.equal(again[again.length - 1], 16777216);
  assert.equal(binds.length, 1);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "mobile-page.png") });

  // ---- English: a new session in en-US ----
  const made = await result("createSession", { request: { locale: "en-US" } });
  const en = await browser.newContext({ ...phone, locale: "zh-CN" });
  const enPage = await en.newPage();
  enPage.on("pageerror", (e) => pageErrors.push(String(e)));
  // Opened as a phone on the LAN opens it: not a secure context (no crypto.subtle, no
  // randomUUID, no clipboard), and the page still binds, hashes and uploads.
  const lanUrl = new URL(made.qrUrl);
  lanUrl.hostname = "phone.test";
  await enPage.goto(lanUrl.href);
  await enPage.waitForSelector('body[data-status="connected"]', { timeout: 60000 });
  assert.equal(await enPage.evaluate(() => window.isSecureContext), false);
  await until(async () => (await enPage.textContent("#toast")) === "Connected. You can start transferring now.");
  const small = crypto.randomBytes(9 * 1048576);
  const smallPath = path.join(base, "lan.bin");
  fs.writeFileSync(smallPath, small);
  await enPage.click("#attachButton");
  await enPage.setInputFiles("#fileInput", smallPath);
  await until(() => fs.existsSync(path.join(receiveDir, "lan.bin")) && sha256(fs.readFileSync(path.join(receiveDir, "lan.bin"))) === sha256(small));
  await enPage.locator(".timeline-row.own", { hasText: "lan.bin" }).waitFor({ timeout: 60000 });
  // A 0-byte file: one completion, no chunk.
  const puts = [];
  enPage.on("request", (r) => {
    if (r.method() === "PUT") puts.push(r.url());
  });
  fs.writeFileSync(path.join(base, "empty.txt"), "");
  await enPage.setInputFiles("#fileInput", path.join(base, "empty.txt"));
  await enPage.locator(".timeline-row.own .message-transfer.has-file", { hasText: "empty.txt" }).waitFor({ timeout: 60000 });
  assert.equal(fs.statSync(path.join(receiveDir, "empty.txt")).size, 0);
  assert.deepEqual(puts, []);
  assert.equal(await enPage.evaluate(() => document.documentElement.lang), "en-US");
  assert.equal(await enPage.textContent("#statusText"), "Connected");
  assert.equal(await enPage.textContent("#headerTitle"), "Quarnel Computer");
  assert.equal(await enPage.textContent("#connectionHint"), "Direct LAN transfer · This connection");
  assert.equal(await enPage.evaluate(() => document.getElementById("timelineEmpty").textContent), "No messages in this session yet. Send text, photos or files to the computer.");
  assert.equal(await enPage.textContent("#sendButton"), "Send");
  // The first page's session ended: its next poll turns it "disconnected".
  await page.waitForSelector('body[data-status="disconnected"]', { timeout: 60000 });
  assert.equal(await page.textContent("#statusText"), "连接已断开");
  // Both catalogues hold the same 58 keys.
  const keys = await enPage.evaluate(() => {
    const t = window.QuarnelPhonePage.texts;
    return [Object.keys(t["zh-CN"]).sort(), Object.keys(t["en-US"]).sort()];
  });
  assert.equal(keys[0].length, 58);
  assert.deepEqual(keys[1], keys[0]);

  // The disconnect button of the info sheet ends the connection and forgets the token.
  await enPage.click("#statusButton");
  assert.equal(await enPage.textContent("#disconnectButton"), "Disconnect");
  await enPage.click("#disconnectButton");
  await enPage.waitForSelector('body[data-status="disconnected"]', { timeout: 60000 });
  await until(async () => (await enPage.textContent("#toast")) === "Disconnected. Refresh the QR code on the computer.");
  assert.equal(await enPage.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith("quarnel.phoneBridge.accessToken:")).length), 0);
  assert.equal(await enPage.locator(".timeline-row").count(), 0, "the lists are cleared");

  // A desktop whose transfers are of another version: one multipart request per file.
  const third = await result("createSession", { request: { locale: "zh-CN" } });
  const old = await browser.newContext(phone);
  await old.route("**/api/phone-bridge/{session/bind,ping}*", async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    if (body && body.session) body.session.transferCapabilities = { version: 1 };
    await route.fulfill({ response: answer, json: body });
  });
  const oldPage = await old.newPage();
  oldPage.on("pageerror", (e) => pageErrors.push(String(e)));
  const multipart = [];
  oldPage.on("request", (r) => {
    if (r.url().includes("/api/phone-bridge/upload")) multipart.push(r.method());
    if (r.url().includes("/api/phone-bridge/transfers")) multipart.push("transfers");
  });
  await oldPage.goto(third.qrUrl);
  await oldPage.waitForSelector('body[data-status="connected"]', { timeout: 60000 });
  const files = [["old-1.txt", crypto.randomBytes(5000)], ["old-2.txt", crypto.randomBytes(6000)]];
  for (const [n, b] of files) fs.writeFileSync(path.join(base, n), b);
  await oldPage.click("#attachButton");
  await oldPage.setInputFiles("#fileInput", files.map(([n]) => path.join(base, n)));
  await until(async () => (await oldPage.textContent("#toast")) === "已上传 2 个文件");
  assert.deepEqual(multipart, ["POST", "POST"]);
  for (const [n, b] of files) assert.equal(sha256(fs.readFileSync(path.join(receiveDir, n))), sha256(b));

  assert.deepEqual(pageErrors, []);
  console.log("PASSED");
} catch (err) {
  console.error(err);
  if (page) {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "mobile-page-failure.png") }).catch(() => {});
  }
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await Promise.race([call("close"), new Promise((r) => setTimeout(r, 5000))]);
  child.kill("SIGKILL");
  fs.rmSync(base, { recursive: true, force: true });
}
