// A self-update from the page, the whole way: the program built with the tests' update key is
// installed as a self-contained install (bin/quarnel, share/frontend, the install marker) and
// started without a display; the cloud stand-in offers version 99.0.0, a loopback host serves
// the package (the same program with marked interface files) and its signature made with the
// test key; the page (Debian's Chromium driven by playwright-core) checks, installs, and once
// the old program has ended and the apply script started the new one, reconnects by itself:
// it shows the new install's interface, still at the same address and secret, which the new
// program also wrote to the runtime folder's private interface-address file.
//
// Environment: as page_flow_test.mjs, and QUARNEL_UPDATE_PROGRAM (the keyed program).
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import {
  artifacts, exited, exitWhenMissing, freePort, lineReader, loadPackages, mcpState, openPage, reportFailure,
  saveScreenshot, scriptAnswers, skipOrFail, sourceDir, startCloud, until, waitForInterface, writeJSON,
} from "./harness.mjs";

exitWhenMissing();
// Where the run's time goes, for a slow run's report.
const began = Date.now();
const phase = (what) => console.log(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}`);
const keyed = process.env.QUARNEL_UPDATE_PROGRAM || "";
if (!keyed || !fs.existsSync(keyed)) skipOrFail("the keyed quarnel_update_keyed program is not built");
for (const tool of ["/usr/bin/tar", "/usr/bin/setsid", "/usr/bin/bash"]) {
  if (!fs.existsSync(tool)) skipOrFail(tool + " is not installed");
}
const { chromium } = await loadPackages();

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-update-")));
const home = path.join(root, "home");
const runtimeDir = path.join(home, "run");
fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
fs.chmodSync(runtimeDir, 0o700);
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));

// An install of the keyed program at `dir`; `marker` goes into its interface's head.
function writeInstall(dir, marker) {
  fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
  const program = path.join(dir, "bin/quarnel");
  const stripped = spawnSync("strip", ["--strip-debug", "-o", program, keyed]);
  if (stripped.status !== 0) fs.copyFileSync(keyed, program);
  fs.chmodSync(program, 0o755);
  fs.cpSync(path.join(sourceDir, "frontend"), path.join(dir, "share/frontend"), { recursive: true });
  const index = path.join(dir, "share/frontend/index.html");
  fs.writeFileSync(index, fs.readFileSync(index, "utf8").replace("<head>", `<head>\n  <meta name="quarnel-test-install" content="${marker}">`));
  fs.writeFileSync(path.join(dir, "quarnel-install.json"), '{"format":1}\n');
}
const installed = path.join(root, "install/quarnel");
writeInstall(installed, "installed");
phase("installed");

// The package: the same program as quarnel-99.0.0/, signed with the test key.
const served = path.join(root, "served");
fs.mkdirSync(served);
writeInstall(path.join(root, "stage/quarnel-99.0.0"), "updated");
const packed = spawnSync("tar", ["-czf", path.join(served, "q.tar.gz"), "-C", path.join(root, "stage"), "quarnel-99.0.0"]);
assert.equal(packed.status, 0, String(packed.stderr));
const packageBytes = fs.readFileSync(path.join(served, "q.tar.gz"));
const digest = crypto.createHash("sha256").update(packageBytes).digest("hex");
const key = crypto.createPrivateKey(fs.readFileSync(path.join(sourceDir, "tests/frontend/fixtures/update_test_key.pem")));
const signature = crypto.sign(null, Buffer.from(`quarnel-update-v1\nlinux\n99.0.0\n${digest}\n`), key);
fs.writeFileSync(path.join(served, "q.tar.gz.sig"), signature.toString("base64") + "\n");
phase("package made and signed");

const host = http.createServer((req, res) => {
  const name = path.basename(new URL(req.url, "http://x").pathname);
  const file = path.join(served, name);
  if (!fs.existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  const body = fs.readFileSync(file);
  res.writeHead(200, { "Content-Length": body.length, "Content-Type": "application/octet-stream" });
  res.end(body);
});
await new Promise((resolve) => host.listen(0, "127.0.0.1", resolve));
const packageURL = `http://127.0.0.1:${host.address().port}/q.tar.gz`;

const { cloud, cloudBase } = await startCloud(path.join(root, "cloud-requests.jsonl"));
await scriptAnswers(cloudBase, [{
  path: "/api/v1/quarnel/client/update",
  json: { code: 0, message: "ok", data: { platform: "linux", available: true, latest_version: "99.0.0", title: "测试版", download_url: packageURL, artifact_kind: "tar.gz", sha256: digest, size: packageBytes.length } },
}]);

// The installed program, started without a display on a port of the tests' range.
const interfacePort = await freePort();
const env = {
  HOME: home, PATH: "/usr/bin:/bin", QUARNEL_LOCALE: "zh-CN", QUARNEL_SKIP_DESKTOP_REGISTRATION: "1",
  XDG_RUNTIME_DIR: runtimeDir, QUARNEL_API_BASE_URL: cloudBase, QUARNEL_INTERFACE_PORT: String(interfacePort),
};
fs.mkdirSync(artifacts, { recursive: true });
const stderrLog = fs.openSync(path.join(artifacts, "quarnel-update-stderr.log"), "w");
const quarnel = spawn(path.join(installed, "bin/quarnel"), [], { env, stdio: ["ignore", "pipe", stderrLog] });
const out = lineReader(quarnel.stdout);

// The processes running the installed program now (the new one is no child of this test).
function installedProcesses() {
  const program = path.join(installed, "bin/quarnel");
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === program) found.push(Number(pid));
    } catch (_) {
      // gone, or not ours to look at
    }
  }
  return found;
}

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const addressFile = path.join(runtimeDir, "quarnel/interface-address");

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  assert.ok(url.startsWith(`http://127.0.0.1:${interfacePort}/?token=`), url);
  // A program started by hand prints its address and writes no file.
  assert.equal(fs.existsSync(addressFile), false);

  ({ browser, page } = await openPage(chromium, { pageErrors, consoleErrors: false, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await page.locator('meta[name="quarnel-test-install"]').getAttribute("content"), "installed");

  // ---- check, install, confirm ----
  await page.locator("#check-update").click();
  await page.waitForFunction(() => document.getElementById("update-answer")?.dataset.available === "true");
  assert.equal(await page.locator("#update-answer").textContent(), "发现新版本 99.0.0 测试版");
  assert.deepEqual(failedCalls, []);
  await page.locator("#start-update").click();
  const question = page.locator("dialog.modal:not(.shell-dialog)");
  await question.locator("button.primary").click();
  phase("update started");

  // The old program quits by itself once the apply script runs.
  let giveUp = null;
  const end = await Promise.race([exited(quarnel), new Promise((resolve) => (giveUp = setTimeout(() => resolve(null), 120_000)))]);
  clearTimeout(giveUp);
  assert.ok(end, "the installed program did not quit after the update");
  assert.equal(end.code, 0, JSON.stringify(end));
  phase("the installed program ended");
  assert.equal(await page.locator("#update-progress").getAttribute("data-status"), "reconnecting");
  assert.match(await page.locator("#update-progress").textContent(), /^更新已完成，正在等待 Quarnel 99\.0\.0 启动/);

  // ---- the page finds the new program by itself and loads its interface ----
  await page.waitForFunction(() => document.querySelector('meta[name="quarnel-test-install"]')?.content === "updated", null, { timeout: 180_000 });
  await waitForInterface(page);
  phase("the page runs on the new program");
  // Calls the quitting program answered with its shutdown are no fault; from here on, every
  // call goes to the new program.
  failedCalls.length = 0;
  // The secret went back out of the address.
  assert.equal(new URL(page.url()).search, "");
  assert.equal(new URL(page.url()).origin, new URL(url).origin);
  await saveScreenshot(page, "update-reconnected-zh-CN");

  // The install was swapped, the handover taken, and the address written for this user alone.
  assert.match(fs.readFileSync(path.join(installed, "share/frontend/index.html"), "utf8"), /content="updated"/);
  assert.equal(fs.existsSync(installed + ".old"), false);
  assert.equal(fs.existsSync(path.join(runtimeDir, "quarnel/update-handover.json")), false);
  await until(() => fs.existsSync(addressFile));
  assert.equal(fs.readFileSync(addressFile, "utf8"), url + "\n");
  assert.equal(fs.statSync(addressFile).mode & 0o777, 0o600);

  // A second start says where the address is.
  const second = spawnSync(path.join(installed, "bin/quarnel"), ["--headless"], { env, encoding: "utf8", timeout: 60_000 });
  assert.equal(second.status, 0, second.stderr);
  assert.match(second.stdout, new RegExp(`Its interface address is in ${addressFile.replace(/[.]/g, "\\.")}\\.`));

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "update-reconnect-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  if (quarnel.exitCode === null && quarnel.signalCode === null) {
    quarnel.kill("SIGTERM");
    await exited(quarnel);
  }
  // The new program, started by the update's script: ended by its process id.
  for (const pid of installedProcesses()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch (_) {
      // already gone
    }
  }
  await until(() => installedProcesses().length === 0).catch((err) => {
    console.error(err.message);
    process.exitCode = 1;
  });
  phase("the new program ended");
  if (!process.exitCode && fs.existsSync(addressFile)) {
    console.error("the address file outlived the program");
    process.exitCode = 1;
  }
  cloud.stdin.end();
  host.close();
  fs.rmSync(root, { recursive: true, force: true });
}
