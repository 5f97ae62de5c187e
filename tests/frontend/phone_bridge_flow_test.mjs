// The Phone Bridge view against the real program in a network namespace of the test's own:
// one dummy link eth0 with 192.168.77.1/24, `quarnel --headless`, Debian's Chromium (driven by
// playwright-core) and curl all started inside it, so the bridge's server on every IPv4
// address is reachable from nowhere else. The user switches the bridge on, picks the receive
// folder in the program's in-page folder dialog and saves; the QR picture is decoded with
// zbarimg; curl binds with the pairing address and sends a text the way a phone does (and a
// chat ZIP that becomes a chat canvas from its row and from the Chat canvases view); the
// view shows the device, the text, its deletion and a new pair code after Disconnect. Messages
// go both ways (curl posting as the phone, the page's form as the desktop) and show live;
// one is saved as a file, one deleted, older ones loaded, the log cleared; the pair code is
// boosted at a fake cloud inside the namespace (active, then a refusal shown, revoked at the
// bind); a picture the
// phone uploads is previewed in the page. Desktop files are sent to the phone one by one and
// as a chosen batch, which the page packs as a ZIP the phone then downloads. Each file says
// where it came from in the page's language.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import {
  waitForInterface,
  waitLong, chromiumPath, exitWhenMissing, loadPackages, writeJSON, until, dialogHelpers, jsonLines,
  openPage, reportFailure, saveScreenshot, skipOrFail, startCloud, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();

const lanAddress = "192.168.77.1";
const ip = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => fs.existsSync(p));
const zbarimg = ["/usr/bin/zbarimg"].find((p) => fs.existsSync(p));
const curl = ["/usr/bin/curl"].find((p) => fs.existsSync(p));

if (!zbarimg) skipOrFail("zbarimg is not installed (Debian zbar-tools; run scripts/setup.sh --test)");
if (!curl) skipOrFail("curl is not installed");
if (!ip) skipOrFail("iproute2 is not installed");

// ---- the network namespace ----
const ns = "qpb" + process.pid;
const sinkNs = ns + "s";
const ipRun = (...words) => spawnSync(ip, words, { stdio: "ignore" }).status === 0;
if (!ipRun("netns", "add", ns)) skipOrFail("cannot create a network namespace (needs root and iproute2)");
let sinkMade = false;
function removeNamespaces() {
  ipRun("netns", "del", ns);
  if (sinkMade) ipRun("netns", "del", sinkNs);
}
process.on("exit", removeNamespaces);
const linkReady = (() => {
  if (!ipRun("-n", ns, "link", "set", "lo", "up")) return false;
  let made = ipRun("-n", ns, "link", "add", "eth0", "type", "dummy");
  if (!made) {
    // Kernels without the dummy driver: one end of a veth pair, its peer up in a namespace
    // of its own.
    sinkMade = ipRun("netns", "add", sinkNs);
    made = sinkMade && ipRun("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "qpbpeer", "netns", sinkNs) && ipRun("-n", sinkNs, "link", "set", "qpbpeer", "up");
  }
  // No IPv6 link-local address: one arriving a moment after the link is up would be a
  // network change to Chromium, which drops the page's requests with ERR_NETWORK_CHANGED.
  return (
    made &&
    ipRun("-n", ns, "link", "set", "eth0", "addrgenmode", "none") &&
    ipRun("-n", ns, "addr", "add", lanAddress + "/24", "dev", "eth0") &&
    ipRun("-n", ns, "link", "set", "eth0", "up")
  );
})();
if (!linkReady) {
  removeNamespaces();
  skipOrFail("cannot make the link eth0 in the test's network namespace");
}
const inside = [ip, "netns", "exec", ns];

const { chromium } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-phone-"));
// The Canvas MCP server stays off: nothing but the bridge and the interface listens.
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), { schemaVersion: 2, config: { enabled: false } });
const receiveDir = path.join(home, "phone-inbox");
fs.mkdirSync(receiveDir);
fs.mkdirSync(path.join(home, "outbox"));
fs.writeFileSync(path.join(home, "outbox/报告.txt"), "desktop file\n");
fs.writeFileSync(path.join(home, "outbox/notes.txt"), "second desktop file\n");
// Chromium started inside the namespace (playwright's pipes go through "ip netns exec").
const browserWrapper = path.join(home, "chromium-in-namespace");
fs.writeFileSync(browserWrapper, `#!/bin/sh\nexec ${inside.join(" ")} ${chromiumPath} "$@"\n`, { mode: 0o755 });

// The desktop opener stands in as a script that records what it is asked to open.
const opened = path.join(home, "opened.txt");
fs.mkdirSync(path.join(home, "bin"));
fs.writeFileSync(path.join(home, "bin/gio"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });

// The cloud discovery service of the boost: the fake cloud inside the namespace, every
// request recorded.
const cloudRecord = path.join(home, "cloud-requests.jsonl");
const { cloud, cloudBase } = await startCloud(cloudRecord, { address: lanAddress, prefix: inside });
const cloudRequests = () => jsonLines(cloudRecord);

const { quarnel, out } = startProgram(home, "quarnel-phone-stderr.log", {
  prefix: inside,
  env: { PATH: path.join(home, "bin") + ":/usr/bin:/bin:/usr/sbin:/sbin", QUARNEL_API_BASE_URL: cloudBase },
});

// curl inside the namespace: the answer's status and JSON body.
function curlJSON(method, url, body, headers = {}) {
  const args = [...inside.slice(1), curl, "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", method, "-H", "Content-Type: application/json"];
  for (const [k, v] of Object.entries(headers)) args.push("-H", k + ": " + v);
  args.push("--data-binary", JSON.stringify(body), url);
  const text = execFileSync(inside[0], args, { encoding: "utf8", timeout: waitLong });
  const cut = text.lastIndexOf("\n");
  const status = Number(text.slice(cut + 1));
  let json = null;
  try {
    json = JSON.parse(text.slice(0, cut));
  } catch (_) {
    json = text.slice(0, cut);
  }
  return { status, json };
}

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
const { shownDialog, dialogGoTo } = dialogHelpers(() => page);
const state = () => page.evaluate(() => window.go.desktopapp.App.PhoneBridgeGetState());
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { executablePath: browserWrapper, loopbackOnly: false, viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  const response = await page.goto(url);
  assert.match(response.headers()["content-security-policy"] || "", /img-src 'self' blob: data: http:\/\/127\.0\.0\.1:\*;/);
  await waitForInterface(page);

  // A typed folder is resolved by the program (variables by hand, never a shell) and made.
  const made = await page.evaluate(() => window.go.desktopapp.App.PhoneBridgeEnsureDirectory("$HOME/a/b"));
  assert.equal(made, path.join(home, "a/b"));
  assert.ok(fs.statSync(made).isDirectory());

  // ---- (zh-CN) switched on with a folder picked in the program's dialog ----
  await page.locator("#tab-phone-bridge").click();
  assert.equal((await page.locator("#tab-phone-bridge").textContent()).trim(), "手机互传");
  assert.match(await page.locator("#pb-plain-http").textContent(), /未加密的 HTTP/);
  await page.locator('#pb-status[data-status="off"]').waitFor();
  await page.locator("#pb-enabled").check();
  // A receive folder typed with a variable that is not set is refused, and nothing is made at
  // the root of the file system.
  const typo = "/quarnel-pb-typo-" + process.pid;
  await page.locator("#pb-receive-dir").fill("$QUARNEL_PB_TYPO" + typo);
  await page.locator("#pb-save").click();
  await page.waitForFunction(
    () => document.querySelector("#notice.error .notice-text")?.textContent === "接收目录中的环境变量 QUARNEL_PB_TYPO 没有设置或为空，请填写完整的目录路径",
  );
  assert.equal(fs.existsSync(typo), false);
  await until(() => failedCalls.some((c) => c.startsWith("/bind/PhoneBridgeEnsureDirectory")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/PhoneBridgeEnsureDirectory")));
  await page.locator("#notice button").click();
  await page.locator("#pb-choose-dir").click();
  await shownDialog().waitFor();
  assert.equal((await shownDialog().locator(".shell-dialog-title").textContent()).trim(), "选择 Phone Bridge 接收目录");
  await dialogGoTo(receiveDir);
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.waitForFunction((d) => document.getElementById("pb-receive-dir")?.value === d, receiveDir);
  await page.locator("#pb-save").click();

  // The pair code and a QR picture that rendered; its content is the session's address on
  // the namespace's LAN address.
  await page.waitForFunction(() => /^\d{6}$/.test(document.getElementById("pb-pair-code")?.textContent || ""));
  await page.waitForFunction(() => {
    const img = document.getElementById("pb-qr");
    return img && img.complete && img.naturalWidth > 0;
  });
  const snap = await state();
  assert.equal(snap.config.enabled, true);
  assert.equal(snap.config.receiveDir, receiveDir);
  assert.equal(snap.session.host, lanAddress);
  const qrUrl = snap.session.qrUrl;
  assert.ok(qrUrl.startsWith(`http://${lanAddress}:`), qrUrl);
  assert.equal(await page.locator("#pb-qr-url").inputValue(), qrUrl);
  assert.equal(await page.locator("#pb-pair-code").textContent(), snap.session.pairCode);
  const src = await page.locator("#pb-qr").getAttribute("src");
  assert.ok(src.startsWith("data:image/png;base64,"));
  const qrFile = path.join(home, "qr.png");
  fs.writeFileSync(qrFile, Buffer.from(src.slice(src.indexOf(",") + 1), "base64"));
  const decoded = execFileSync(zbarimg, ["--raw", "-q", qrFile], { encoding: "utf8" }).trim();
  assert.equal(decoded, qrUrl);
  await screenshot("phone-bridge-pairing-zh-CN");

  // ---- the boost: the code registered at the cloud for 30 s, then a refusal shown ----
  await page.locator("#pb-boost").click();
  await page.locator("#pb-boost-state").waitFor();
  assert.match(await page.locator("#pb-boost-state").textContent(), /增强发现已开启/);
  const registered = cloudRequests().filter((r) => r.path.includes("/phone-bridge/discovery/register"));
  assert.equal(registered.length, 1);
  const registerBody = JSON.parse(registered[0].body);
  assert.equal(registerBody.code, snap.session.pairCode);
  assert.equal(registerBody.ttl_seconds, 30);
  assert.equal(registerBody.session_id, snap.session.sessionId);
  curlJSON("POST", cloudBase + "/__script", [{ path: "/discovery/register", status: 409, json: { code: 40901, message: "phone_bridge_discovery_code_conflict", data: null } }]);
  await page.locator("#pb-boost").click();
  await page.locator("#pb-boost-error").waitFor();
  assert.equal(await page.locator("#pb-boost-error").textContent(), "当前连接码刚好被占用，请刷新二维码后再试。");
  await page.locator("#pb-boost").click();
  await page.waitForFunction(() => !document.getElementById("pb-boost-error") && !!document.getElementById("pb-boost-state"));

  // ---- a device binds with the address's sid and token ----
  const address = new URL(qrUrl);
  const sid = address.searchParams.get("sid");
  const token = address.searchParams.get("token");
  assert.ok(sid && token, qrUrl);
  const origin = `http://${lanAddress}:${snap.session.port}`;
  const bound = curlJSON("POST", origin + "/api/phone-bridge/session/bind", { sid, token, deviceName: "curl 手机", deviceType: "phone", messageProtocolVersion: 1 });
  assert.equal(bound.status, 200, JSON.stringify(bound.json));
  await page.waitForFunction(() => document.getElementById("pb-device-name")?.textContent === "curl 手机");
  await page.locator('#pb-status[data-status="connected"]').waitFor();
  // The bind ends the boost, and its code is revoked at the cloud.
  assert.equal(await page.locator("#pb-boost").count(), 0);
  await until(async () => cloudRequests().some((r) => r.path.includes("/phone-bridge/discovery/revoke") && JSON.parse(r.body).code === snap.session.pairCode));

  // ---- a text it sends is listed and read in the page ----
  const text = "来自手机的文字 <b>not bold</b>";
  const sent = curlJSON("POST", origin + "/api/phone-bridge/text?sid=" + encodeURIComponent(sid), { text }, { Authorization: "Bearer " + bound.json.accessToken });
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  const row = page.locator("#pb-files li.pb-file").first();
  await row.waitFor();
  assert.equal(await row.locator(".pb-file-name").textContent(), "phone-note.txt");
  await row.locator("button.pb-show-text").click();
  await page.waitForFunction((want) => document.querySelector("#pb-files .pb-file-text")?.textContent === want, text);
  assert.equal(await page.locator("#pb-files b").count(), 0);
  // Where it came from, in the page's words.
  assert.equal(await row.locator('.pb-file-source-type[data-source-type="phone"]').textContent(), "来自手机");
  await screenshot("phone-bridge-files-zh-CN");
  // Open hands the received file to the desktop.
  const realPath = (await state()).files[0].realPath;
  assert.equal(path.dirname(realPath), receiveDir);
  await row.locator("button.pb-open").click();
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").includes("open " + realPath + "\n"));
  await row.locator("button.pb-delete").click();
  await page.locator("#pb-no-files").waitFor();
  assert.deepEqual((await state()).files, []);

  // A link it sends is shown as text and opened only through the program's opener.
  const link = "https://example.com/a?q=1";
  const linked = curlJSON("POST", origin + "/api/phone-bridge/link?sid=" + encodeURIComponent(sid), { link }, { Authorization: "Bearer " + bound.json.accessToken });
  assert.equal(linked.status, 200, JSON.stringify(linked.json));
  const linkRow = page.locator("#pb-files li.pb-file").first();
  await linkRow.locator("button.pb-show-text").click();
  await linkRow.locator(".pb-file-text").waitFor();
  assert.match(await linkRow.locator(".pb-file-text").textContent(), /URL=https:\/\/example\.com\/a\?q=1/);
  assert.equal(await linkRow.locator("a").count(), 0, "no link element is made from what a device sent");
  await linkRow.locator("button.pb-open-link").click();
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").includes(link));
  await linkRow.locator("button.pb-delete").click();
  await page.locator("#pb-no-files").waitFor();

  // ---- messages both ways, live ----
  const auth = { Authorization: "Bearer " + bound.json.accessToken };
  const messagesURL = origin + "/api/phone-bridge/messages?sid=" + encodeURIComponent(sid);
  const phoneText = "手机的消息 <b>not bold</b>";
  const posted = curlJSON("POST", messagesURL, { sessionId: sid, requestId: "phone-1", text: phoneText }, auth);
  assert.equal(posted.status, 200, JSON.stringify(posted.json));
  const phoneRow = page.locator('#pb-messages li.pb-message[data-id="phone-1"]');
  await phoneRow.waitFor();
  assert.equal(await phoneRow.locator(".pb-message-text").textContent(), phoneText);
  assert.equal(await phoneRow.locator(".pb-message-sender").textContent(), "curl 手机");
  assert.equal(await page.locator("#pb-messages b").count(), 0);
  await page.locator("#pb-message-text").fill("桌面的回复");
  await page.locator("#pb-send-message").click();
  const mineRow = page.locator("#pb-messages li.pb-message.mine");
  await mineRow.waitFor();
  assert.equal(await mineRow.locator(".pb-message-sender").textContent(), "本机");
  assert.equal(await page.locator("#pb-message-text").inputValue(), "");
  // The phone reads the desktop's reply from its own cursor.
  const phonePage = execFileSync(inside[0], [...inside.slice(1), curl, "-sS", "-H", "Authorization: Bearer " + bound.json.accessToken, messagesURL + "&afterCursor=" + encodeURIComponent(bound.json.messageCursor)], { encoding: "utf8", timeout: waitLong });
  assert.deepEqual(JSON.parse(phonePage).messages.map((m) => m.text), [phoneText, "桌面的回复"]);
  await screenshot("phone-bridge-messages-zh-CN");
  // Saved as a file, then deleted: the row goes, the file stays.
  await phoneRow.locator("button.pb-export-message").click();
  await until(async () => (await state()).files.some((f) => f.name === "message-phone-1.txt"));
  await phoneRow.locator("button.pb-delete-message").click();
  await phoneRow.waitFor({ state: "detached" });
  // Older messages load on request.
  for (let i = 0; i < 55; i++) {
    const r = curlJSON("POST", messagesURL, { sessionId: sid, requestId: "bulk-" + i, text: "第 " + i + " 条" }, auth);
    assert.equal(r.status, 200, JSON.stringify(r.json));
  }
  await page.waitForFunction(() => document.querySelector('#pb-messages li.pb-message[data-id="bulk-54"]'));
  await page.locator("#pb-refresh").click();
  await page.waitForFunction(() => document.querySelectorAll("#pb-messages li.pb-message").length === 50);
  await page.locator("#pb-load-older").click();
  await page.waitForFunction(() => document.querySelectorAll("#pb-messages li.pb-message").length === 56);
  assert.equal(await page.locator("#pb-load-older").isHidden(), true);
  await page.locator("#pb-clear-messages").click();
  await page.locator("dialog.modal:not(.shell-dialog) button.primary").click();
  await page.locator("#pb-no-messages").waitFor();
  assert.equal((await state()).messageCount, 0);

  // ---- a picture the phone uploads is previewed ----
  execFileSync(inside[0], [...inside.slice(1), curl, "-sS", "-f", "-H", "Authorization: Bearer " + bound.json.accessToken, "-F", "files=@" + qrFile + ";type=image/png", origin + "/api/phone-bridge/upload?sid=" + encodeURIComponent(sid)], { timeout: waitLong });
  const picRow = page.locator("#pb-files li.pb-file", { hasText: "qr.png" });
  await picRow.locator("button.pb-preview").click();
  await page.waitForFunction(() => {
    const img = document.querySelector("#pb-files img.pb-preview-image");
    return img && img.complete && img.naturalWidth === 256 && img.src.startsWith("blob:");
  });
  await screenshot("phone-bridge-preview-zh-CN");
  await picRow.locator("button.pb-preview").click();
  await page.waitForFunction(() => !document.querySelector("#pb-files img.pb-preview-image"));
  await picRow.locator("button.pb-delete").click();
  await page.locator("#pb-files li.pb-file", { hasText: "qr.png" }).waitFor({ state: "detached" });
  for (const f of (await state()).files) await page.evaluate((id) => window.go.desktopapp.App.PhoneBridgeDeleteFile(id), f.id);
  await page.locator("#pb-no-files").waitFor();

  // ---- a chat ZIP the phone uploads becomes a chat canvas ----
  // For each platform: imported from its row as a new canvas, shown in the Chat canvases view
  // and listed there with its count; then imported again from the Chat canvases view into a
  // new canvas of that platform.
  const chatArchives = [
    { platform: "wechat", file: "家庭群.zip", entry: "聊天记录.txt", text: "·张三\n2024年2月1日 09:05\n你好\n·李四\n2024年2月1日 09:06\n在的\n", senders: ["张三", "李四"] },
    { platform: "whatsapp", file: "WhatsApp Chat - Team.zip", entry: "_chat.txt", text: "[13/02/2024, 10:00:05] Alice: hello\n[13/02/2024, 10:01:00] Bob: hi\n", senders: ["Alice", "Bob"] },
  ];
  for (const c of chatArchives) {
    const chatZip = path.join(home, c.file);
    execFileSync("python3", ["-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\nz.writestr(sys.argv[2], sys.argv[3])\nz.close()", chatZip, c.entry, c.text]);
    execFileSync(inside[0], [...inside.slice(1), curl, "-sS", "-f", "-H", "Authorization: Bearer " + bound.json.accessToken, "-F", "files=@" + chatZip + ";type=application/zip", origin + "/api/phone-bridge/upload?sid=" + encodeURIComponent(sid)], { timeout: waitLong });
    const zipRow = page.locator("#pb-files li.pb-file", { hasText: c.file });
    await zipRow.locator(".pb-chat-platform").selectOption(c.platform);
    await zipRow.locator("button.pb-import-chat").click();
    await page.locator(`#view-chat #chat-canvas[data-platform=${c.platform}]`).waitFor();
    await page.waitForFunction(() => document.querySelectorAll("#chat-messages li.chat-message").length === 2);
    assert.deepEqual(await page.locator("#chat-messages .chat-sender").allTextContents(), c.senders, c.platform);
    const chatId = await page.locator("#chat-canvas").getAttribute("data-canvas");
    await page.waitForFunction((id) => document.querySelector(`#chat-canvases li.chat-canvas-entry[data-canvas="${id}"] .chat-canvas-entry-count`)?.textContent === "2 条消息", chatId);
    assert.equal(await page.locator(`#chat-canvases li.chat-canvas-entry[data-canvas="${chatId}"]`).getAttribute("data-platform"), c.platform);
    await screenshot("phone-bridge-chat-imported-" + c.platform + "-zh-CN");

    await page.locator("#chat-create-" + c.platform).click();
    await page.waitForFunction((id) => { const el = document.getElementById("chat-canvas"); return el && el.dataset.canvas !== id; }, chatId);
    assert.equal(await page.locator("#chat-messages li.chat-message").count(), 0);
    assert.deepEqual(await page.locator("#chat-phone-file option").allTextContents(), [c.file]);
    await page.locator("#chat-import-phone").click();
    await page.waitForFunction(() => document.querySelectorAll("#chat-messages li.chat-message").length === 2);
    assert.deepEqual(await page.locator("#chat-messages .chat-sender").allTextContents(), c.senders, c.platform);
    await page.locator("#tab-phone-bridge").click();
    await zipRow.locator("button.pb-delete").click();
    await page.locator("#pb-no-files").waitFor();
  }

  // ---- a name with a right-to-left override loses it: stored, listed and shown as written ----
  // (the override would show "\u202Eexe.txt" as "txt.exe"); the received file is 0600 in a
  // receive folder whose mode stays the user's.
  const receiveMode = fs.statSync(receiveDir).mode & 0o777;
  const spoofFile = path.join(home, "spoof.txt");
  fs.writeFileSync(spoofFile, "not a program\n");
  execFileSync(inside[0], [...inside.slice(1), curl, "-sS", "-f", "-H", "Authorization: Bearer " + bound.json.accessToken, "-F", "files=@" + spoofFile + ";type=text/plain;filename=\u202Eexe\u200E.txt", origin + "/api/phone-bridge/upload?sid=" + encodeURIComponent(sid)], { timeout: waitLong });
  const spoofRow = page.locator("#pb-files li.pb-file", { hasText: "exe.txt" });
  await spoofRow.waitFor();
  assert.equal(await spoofRow.locator(".pb-file-name").textContent(), "exe.txt");
  assert.equal((await state()).files[0].name, "exe.txt");
  assert.equal(fs.statSync(path.join(receiveDir, "exe.txt")).mode & 0o777, 0o600);
  assert.equal(fs.statSync(receiveDir).mode & 0o777, receiveMode);
  await spoofRow.locator("button.pb-delete").click();
  await page.locator("#pb-no-files").waitFor();

  // ---- a desktop file added through the program's dialog, then every record cleared ----
  await page.locator("#pb-add-files").click();
  await shownDialog().waitFor();
  assert.equal((await shownDialog().locator(".shell-dialog-title").textContent()).trim(), "添加文件到 Phone Bridge");
  await dialogGoTo(path.join(home, "outbox"));
  await shownDialog().locator('.shell-dialog-entry[data-name="报告.txt"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  const localRow = page.locator("#pb-files li.pb-file", { hasText: "报告.txt" });
  await localRow.waitFor();
  assert.equal((await state()).files[0].sourceType, "local");
  await page.locator("#pb-clear-files").click();
  await page.locator("dialog.modal:not(.shell-dialog) button.primary").click();
  await page.locator("#pb-no-files").waitFor();
  assert.ok(fs.existsSync(path.join(home, "outbox/报告.txt")), "clearing keeps the files");

  // ---- the phone's resumable upload, controlled and cleared from the page ----
  const transfersURL = origin + "/api/phone-bridge/transfers?sid=" + encodeURIComponent(sid);
  const batchMade = curlJSON("POST", transfersURL, { requestId: "flow-1", direction: "upload", files: [{ name: "a.bin", size: 3 }, { name: "b.bin", size: 4 }] }, auth);
  assert.equal(batchMade.status, 201, JSON.stringify(batchMade.json));
  const [firstID, secondID] = batchMade.json.transfers.map((tr) => tr.id);
  await page.locator("#pb-refresh-transfers").click();
  const firstRow = page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"]`);
  const secondRow = page.locator(`#pb-transfers li.pb-transfer[data-id="${secondID}"]`);
  await firstRow.waitFor();
  assert.equal(await firstRow.locator(".pb-transfer-state").textContent(), "排队中");
  await firstRow.locator("button.pb-transfer-pause").click();
  await page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"][data-state="paused"]`).waitFor();
  await page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"] button.pb-transfer-resume`).click();
  await page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"][data-state="queued"]`).waitFor();
  await secondRow.locator("button.pb-transfer-cancel").click();
  await page.locator(`#pb-transfers li.pb-transfer[data-id="${secondID}"][data-state="cancelled"]`).waitFor();
  // The phone sends the first file; its completion shows without a click.
  const chunk = (id, bytes) => {
    const sha = crypto.createHash("sha256").update(bytes).digest("hex");
    const args = [...inside.slice(1), curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H", "Authorization: Bearer " + bound.json.accessToken, "-H", "Upload-Offset: 0", "-H", "X-Chunk-SHA256: " + sha, "--data-binary", bytes, origin + "/api/phone-bridge/transfers/" + id + "/chunk?sid=" + encodeURIComponent(sid)];
    return execFileSync(inside[0], args, { encoding: "utf8", timeout: waitLong });
  };
  assert.equal(chunk(firstID, "abc"), "200");
  const completed = curlJSON("POST", origin + "/api/phone-bridge/transfers/" + firstID + "/complete?sid=" + encodeURIComponent(sid), { sha256: crypto.createHash("sha256").update("abc").digest("hex") }, auth);
  assert.equal(completed.status, 200, JSON.stringify(completed.json));
  await page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"][data-state="completed"]`).waitFor();
  assert.equal(await page.locator(`#pb-transfers li.pb-transfer[data-id="${firstID}"] .pb-transfer-progress`).getAttribute("value"), "100");
  await screenshot("phone-bridge-transfers-zh-CN");
  await page.locator("#pb-clear-finished").click();
  await firstRow.waitFor({ state: "detached" });
  await secondRow.waitFor();
  assert.equal(await page.locator("#pb-clear-finished").isDisabled(), true);

  // ---- desktop files sent to the phone: one by its button, chosen ones as a batch, zipped ----
  const curlGet = (url, out) => execFileSync(inside[0], [...inside.slice(1), curl, "-sS", "-o", out, "-w", "%{http_code}", "-H", "Authorization: Bearer " + bound.json.accessToken, url], { encoding: "utf8", timeout: waitLong });
  for (const name of ["报告.txt", "notes.txt"]) {
    await page.locator("#pb-add-files").click();
    await shownDialog().waitFor();
    await dialogGoTo(path.join(home, "outbox"));
    await shownDialog().locator(`.shell-dialog-entry[data-name="${name}"]`).click();
    await shownDialog().locator(".shell-dialog-pick").click();
    await page.locator("#pb-files li.pb-file", { hasText: name }).waitFor();
  }
  const reportRow = page.locator("#pb-files li.pb-file", { hasText: "报告.txt" });
  const notesRow = page.locator("#pb-files li.pb-file", { hasText: "notes.txt" });
  assert.equal(await page.locator("#pb-send-chosen").isDisabled(), true);
  await reportRow.locator("button.pb-send-phone").click();
  const reportID = (await state()).files.find((f) => f.name === "报告.txt").id;
  const reportDownload = page.locator("#pb-transfers li.pb-transfer", { hasText: "报告.txt" });
  await page.locator('#pb-transfers li.pb-transfer[data-state="waiting"]', { hasText: "报告.txt" }).waitFor();
  const fetched = path.join(home, "fetched.txt");
  assert.equal(curlGet(origin + "/api/phone-bridge/download/" + encodeURIComponent(reportID) + "?sid=" + encodeURIComponent(sid), fetched), "200");
  assert.equal(fs.readFileSync(fetched, "utf8"), "desktop file\n");
  await until(async () => {
    await page.locator("#pb-refresh-transfers").click();
    return (await reportDownload.first().getAttribute("data-state")) === "sent";
  });
  // Both chosen and sent together: a batch of two, packed as a ZIP from its card.
  await reportRow.locator("input.pb-file-pick").check();
  await notesRow.locator("input.pb-file-pick").check();
  assert.equal((await page.locator("#pb-send-chosen").textContent()).trim(), "发送所选的 2 个文件到手机");
  await page.locator("#pb-send-chosen").click();
  const twoBatch = page.locator("#pb-transfers li.pb-batch", { hasText: "notes.txt" });
  await twoBatch.waitFor();
  assert.equal(await reportRow.locator("input.pb-file-pick").isChecked(), false);
  await twoBatch.locator("button.pb-batch-zip").click();
  const bundleRow = twoBatch.locator('li.pb-transfer[data-state="ready"]', { hasText: "ZIP" });
  await until(async () => {
    await page.locator("#pb-refresh-transfers").click();
    return (await bundleRow.count()) === 1;
  });
  const bundleID = await bundleRow.getAttribute("data-id");
  const zipFile = path.join(home, "bundle.zip");
  assert.equal(curlGet(origin + "/api/phone-bridge/transfers/" + bundleID + "/download?sid=" + encodeURIComponent(sid), zipFile), "200");
  const listed = execFileSync("python3", ["-c", "import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))", zipFile], { encoding: "utf8" });
  assert.equal(listed.trim(), "['notes.txt', '报告.txt']");
  await page.locator("#pb-refresh-transfers").click();
  await twoBatch.locator('li.pb-transfer[data-state="sent"]', { hasText: "ZIP" }).waitFor();
  await screenshot("phone-bridge-downloads-zh-CN");

  // ---- Disconnect: the device goes and a new pair code is shown ----
  await page.locator("#pb-disconnect").click();
  await page.locator("#pb-no-device").waitFor();
  await page.waitForFunction((old) => {
    const code = document.getElementById("pb-pair-code")?.textContent || "";
    return /^\d{6}$/.test(code) && document.getElementById("pb-qr-url")?.value !== old;
  }, qrUrl);
  const after = await state();
  assert.notEqual(after.session.sessionId, snap.session.sessionId);
  assert.equal(await page.locator("#pb-pair-code").textContent(), after.session.pairCode);

  // ---- Joining another desktop by its code: the refusals show under the form ----
  const joinError = page.locator("#pb-join-error");
  for (const [typed, want] of [
    ["12345", "请输入 6 位连接码"],
    [after.session.pairCode.slice(0, 3) + " " + after.session.pairCode.slice(3), "不能连接本机连接码，请输入另一台设备显示的连接码"],
  ]) {
    await page.locator("#pb-join-code").fill(typed);
    await page.locator("#pb-join-submit").click();
    await page.waitForFunction((w) => {
      const el = document.getElementById("pb-join-error");
      return el && !el.hidden && el.textContent.includes(w);
    }, want);
  }
  assert.equal(await joinError.isVisible(), true);

  // ---- the other locale ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-phone-bridge")?.textContent === "Phone Bridge");
  await page.waitForFunction(() => /plain, unencrypted HTTP/.test(document.getElementById("pb-plain-http")?.textContent || ""));
  assert.equal(await page.locator("#pb-disconnect").count(), 0);
  assert.equal((await page.locator("#pb-new-code").textContent()).trim(), "New pair code");
  assert.equal((await page.locator("#pb-join-submit").textContent()).trim(), "Connect");
  // Boost in English: a refusal in the page's language, then the boost on.
  assert.equal((await page.locator("#pb-boost").textContent()).trim(), "Boost discovery");
  curlJSON("POST", cloudBase + "/__script", [{ path: "/discovery/register", status: 409, json: { code: 40901, message: "phone_bridge_discovery_code_conflict", data: null } }]);
  await page.locator("#pb-boost").click();
  await page.waitForFunction(() => document.getElementById("pb-boost-error")?.textContent === "This code is temporarily occupied. Refresh the QR code and try again.");
  await page.locator("#pb-boost").click();
  await page.waitForFunction(() => /^Boost discovery is on until /.test(document.getElementById("pb-boost-state")?.textContent || ""));
  assert.equal(await page.locator("#pb-boost-error").count(), 0);
  assert.equal((await page.locator("#pb-send-message").textContent()).trim(), "Send");
  assert.equal(await page.locator("#pb-no-messages").textContent(), "No messages yet.");
  assert.equal(await page.locator("#pb-transfer-section h2").textContent(), "Transfers");
  assert.equal(await secondRow.locator(".pb-transfer-state").textContent(), "Cancelled");
  assert.equal((await page.locator("#pb-send-chosen").textContent()).trim(), "Send chosen files to the phone");
  assert.equal((await page.locator("button.pb-batch-zip").first().textContent()).trim(), "Pack as ZIP");
  // Each file's origin in English; a kind the program does not name itself (a caller of the
  // binding may give any) shows as given, marked as not the page's words.
  for (const [sourceType, name, want] of [["local", "notes.txt", "added on this desktop"], ["phone", "from-phone.txt", "from a phone"], ["device", "from-desk.txt", "from a desktop device"], ["scanner", "scan.txt", "scanner"]]) {
    if (sourceType !== "local") await app("PhoneBridgeAddFile", { name, mimeType: "text/plain", dataBase64: Buffer.from(name).toString("base64"), sourceType });
    const origin = page.locator("#pb-files li.pb-file", { hasText: name }).locator(".pb-file-source-type");
    await origin.waitFor();
    assert.equal(await origin.getAttribute("data-source-type"), sourceType);
    assert.equal(await origin.textContent(), want, sourceType);
    assert.equal(await origin.getAttribute("data-user-text"), sourceType === "scanner" ? "" : null, sourceType);
  }
  await screenshot("phone-bridge-en-US");

  assert.deepEqual(pageErrors, []);
  // The only calls that failed are the two refused joins, answered with their texts.
  assert.deepEqual(failedCalls, [
    '/bind/PhoneBridgeBoostDiscovery 500 {"error":{"message":"当前连接码刚好被占用，请刷新二维码后再试。"}}',
    '/bind/PhoneBridgeConnectByCode 500 {"error":{"message":"请输入 6 位连接码"}}',
    '/bind/PhoneBridgeConnectByCode 500 {"error":{"message":"不能连接本机连接码，请输入另一台设备显示的连接码"}}',
    '/bind/PhoneBridgeBoostDiscovery 500 {"error":{"message":"This code is temporarily occupied. Refresh the QR code and try again."}}',
  ]);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "phone-bridge-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  cloud.stdin.end();
  cloud.kill("SIGTERM");
  fs.rmSync(home, { recursive: true, force: true });
  removeNamespaces();
}
