// Joining another desktop from the Phone Bridge view: two network namespaces of the test's own
// joined by a veth pair, the other desktop's bridge (pb_node) at 192.168.77.1 in one, and
// `quarnel --headless` with Debian's Chromium (driven by playwright-core) at 192.168.77.2 in
// the other. The user switches the bridge on, types the other desktop's code into the join
// form and sees the link (its name, role and address); disconnecting tells the other desktop.
// In English the user joins the other desktop's next code the same way. The program, started
// with a low soft limit of open descriptors, has raised it to the hard limit.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  chromiumPath, exitWhenMissing, loadPackages, writeJSON, lineReader, exited, openPage, reportFailure,
  saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();

const pbNode = process.env.QUARNEL_PB_NODE || "";
if (!pbNode || !fs.existsSync(pbNode)) skipOrFail("pb_node is not built");
const ip = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => fs.existsSync(p));
if (!ip) skipOrFail("iproute2 is not installed");

// ---- two namespaces and the veth pair between them ----
const nsA = "qpja" + process.pid;
const nsB = "qpjb" + process.pid;
const ipRun = (...words) => spawnSync(ip, words, { stdio: "ignore" }).status === 0;
if (!ipRun("netns", "add", nsA)) skipOrFail("cannot create a network namespace (needs root and iproute2)");
const removeNamespaces = () => {
  ipRun("netns", "del", nsA);
  ipRun("netns", "del", nsB);
};
process.on("exit", removeNamespaces);
const ready =
  ipRun("netns", "add", nsB) &&
  ipRun("-n", nsA, "link", "set", "lo", "up") &&
  ipRun("-n", nsB, "link", "set", "lo", "up") &&
  ipRun("-n", nsA, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", nsB) &&
  // No IPv6 link-local address: one arriving after the link is up would be a network change
  // to Chromium, which drops the page's requests with ERR_NETWORK_CHANGED.
  ipRun("-n", nsA, "link", "set", "eth0", "addrgenmode", "none") &&
  ipRun("-n", nsB, "link", "set", "eth0", "addrgenmode", "none") &&
  ipRun("-n", nsA, "addr", "add", "192.168.77.1/24", "dev", "eth0") &&
  ipRun("-n", nsB, "addr", "add", "192.168.77.2/24", "dev", "eth0") &&
  ipRun("-n", nsA, "link", "set", "eth0", "up") &&
  ipRun("-n", nsB, "link", "set", "eth0", "up") &&
  // Broadcasts to 255.255.255.255 need a route.
  ipRun("-n", nsA, "route", "add", "default", "dev", "eth0") &&
  ipRun("-n", nsB, "route", "add", "default", "dev", "eth0");
if (!ready) {
  removeNamespaces();
  skipOrFail("cannot link two network namespaces with a veth pair");
}
const inside = (ns) => [ip, "netns", "exec", ns];

const { chromium } = await loadPackages();
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-join-"));
const homeA = path.join(home, "other");
fs.mkdirSync(homeA);

// ---- the other desktop: pb_node, driven by JSON lines ----
const other = spawn(inside(nsA)[0], [...inside(nsA).slice(1), pbNode, "--base", homeA, "--listen", "0.0.0.0"], {
  env: { ...process.env, HOME: homeA },
  stdio: ["pipe", "pipe", "inherit"],
});
const otherOut = lineReader(other.stdout);
let nextID = 1;
async function otherCall(op, fields = {}) {
  const id = nextID++;
  other.stdin.write(JSON.stringify({ id, op, ...fields }) + "\n");
  const line = await otherOut.until((l) => JSON.parse(l).id === id, "answering " + op);
  const answer = JSON.parse(line);
  if (answer.error) throw new Error(op + ": " + answer.error);
  return answer.result;
}
const otherEvents = (name) => otherOut.lines.filter((l) => JSON.parse(l).event === name).length;
const otherEvent = (name, count) => otherOut.until(() => otherEvents(name) >= count, "with event " + name + " #" + count);

// ---- this desktop: the program and Chromium in the other namespace ----
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), { schemaVersion: 2, config: { enabled: false } });
const browserWrapper = path.join(home, "chromium-in-namespace");
fs.writeFileSync(browserWrapper, `#!/bin/sh\nexec ${inside(nsB).join(" ")} ${chromiumPath} "$@"\n`, { mode: 0o755 });
// Started with a low soft limit of open descriptors: the program raises it to the hard limit
// (its scan keeps hundreds of probes in flight).
const prlimit = ["/usr/bin/prlimit", "/bin/prlimit"].find((p) => fs.existsSync(p));
if (!prlimit) skipOrFail("prlimit (util-linux) is not installed");
const hardFiles = fs.readFileSync("/proc/self/limits", "utf8").match(/Max open files\s+\S+\s+(\S+)/)[1];
const { quarnel, out } = startProgram(home, "quarnel-join-stderr.log", {
  prefix: [...inside(nsB), prlimit, "--nofile=256:" + hardFiles],
  env: { PATH: "/usr/bin:/bin:/usr/sbin:/sbin" },
});

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const screenshot = (name) => saveScreenshot(page, name);
const state = () => page.evaluate(() => window.go.desktopapp.App.PhoneBridgeGetState());
const otherName = os.hostname().trim() || "Quarnel Desktop";

// Types the code into the join form and waits until the view shows the link to the other desktop.
async function join(code, joinedText) {
  await page.locator("#pb-join-code").fill(code);
  await page.locator("#pb-join-submit").click();
  await page.locator('#pb-status[data-status="connected"]').waitFor();
  await page.waitForFunction((name) => document.getElementById("pb-device-name")?.textContent === name, otherName);
  // The confirmation may be replaced at once by the connected event's own notice: every
  // notice shown is recorded.
  await page.waitForFunction((want) => (window.noticesShown || []).some((n) => n.includes(want)), joinedText);
  const meta = await page.locator("#pb-device p.muted").first().textContent();
  assert.equal(meta, "desktop · terminal · 192.168.77.1:21853");
  const s = (await state()).session;
  assert.equal(s.role, "terminal");
  assert.equal(s.peerHost, "192.168.77.1");
  assert.equal(s.peerPort, 21853);
}

try {
  const otherReady = await otherOut.until((l) => JSON.parse(l).ready === true, "ready");
  assert.ok(otherReady);
  await otherCall("saveConfig", { config: { enabled: true, port: 21853 } });
  const first = (await otherCall("snapshot")).session;
  assert.match(first.pairCode, /^\d{6}$/);

  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const files = fs.readFileSync(`/proc/${quarnel.pid}/limits`, "utf8").match(/Max open files\s+(\S+)\s+(\S+)/);
  assert.equal(files[1], hardFiles, "the soft limit of open descriptors raised to the hard one");
  assert.equal(files[2], hardFiles);
  ({ browser, page } = await openPage(chromium, { executablePath: browserWrapper, loopbackOnly: false, viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);
  await page.evaluate(() => {
    window.noticesShown = [];
    const box = document.getElementById("notice");
    new MutationObserver(() => {
      if (!box.hidden && box.textContent) window.noticesShown.push(box.textContent);
    }).observe(box, { childList: true, subtree: true, attributes: true });
  });

  // ---- (zh-CN) switched on, then joined by the other desktop's code ----
  await page.locator("#tab-phone-bridge").click();
  await page.locator('#pb-status[data-status="off"]').waitFor();
  await page.locator("#pb-enabled").check();
  await page.locator("#pb-save").click();
  await page.waitForFunction(() => /^\d{6}$/.test(document.getElementById("pb-pair-code")?.textContent || ""));
  assert.equal((await page.locator("#pb-join-submit").textContent()).trim(), "连接");
  await join(first.pairCode.slice(0, 3) + " " + first.pairCode.slice(3), "已连接到对方设备");
  await otherEvent("phone-bridge:connected", 1);
  const known = await otherCall("knownDevices");
  assert.equal(known.length, 1);
  assert.equal(known[0].host, "192.168.77.2");
  await screenshot("phone-bridge-joined-zh-CN");

  // Disconnecting from the page tells the other desktop, and the join form is back.
  await page.locator("#pb-disconnect").click();
  await page.locator("#pb-join-code").waitFor();
  await otherEvent("phone-bridge:disconnected", 1);

  // ---- (en-US) the other desktop's next code, joined again ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-phone-bridge")?.textContent === "Phone Bridge");
  assert.equal((await page.locator("#pb-join-submit").textContent()).trim(), "Connect");
  const next = (await otherCall("snapshot")).session;
  assert.notEqual(next.pairCode, first.pairCode);
  await join(next.pairCode, "Connected to the other device");
  await otherEvent("phone-bridge:connected", 2);
  assert.equal((await page.locator("#pb-disconnect").textContent()).trim(), "Disconnect");
  await screenshot("phone-bridge-joined-en-US");
  await page.locator("#pb-disconnect").click();
  await otherEvent("phone-bridge:disconnected", 2);

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "phone-bridge-join-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  other.stdin.end(JSON.stringify({ id: 0, op: "close" }) + "\n");
  await exited(other);
  fs.rmSync(home, { recursive: true, force: true });
  removeNamespaces();
}
