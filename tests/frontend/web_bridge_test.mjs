// A web app's page talking to the host through its bridge, against the real program:
// `quarnel --headless` on a fresh home with an installed web app (a Python backend, no data
// folders), Debian's Chromium driven by playwright-core. The app is launched from the Apps
// view; inside its frame the page's own window.Quarnel calls reach the interface's frame host
// and the program's operations: the host version, the app-facing capabilities, the
// instance's status; refused rows answer "Web Bridge method is not allowed", rows whose
// operation the program does not bind answer the binding's unknown-operation error; the
// cookie shim keeps cookies in the host's jar and out of Chromium's store; the frame
// reaches neither the interface's document nor its binding; the host's limits hold.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, mcpState, openPage, saveScreenshot, skipOrFail,
  startProgram, stopProgram,
} from "./harness.mjs";
import { bridgeCall, rawRequest, bridgeFrame, answeredIds } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/bwrap") || !fs.existsSync("/usr/bin/python3")) skipOrFail("bubblewrap and python3 run the app's backend (run scripts/setup.sh)");
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-bridge-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const appId = "bridge.fixture";
const appDir = path.join(base, "apps", appId);
// The backend's slow routes wait until its release route was asked for, then answer 404 (no
// save dialog follows). The backend's sandbox sees nothing of the test's folders.
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1,
  appId,
  name: "桥",
  nameI18n: { "en-US": "Bridge" },
  version: "1.0.0",
  entry: "index.html",
  minQuarnelVersion: "1.8.0",
  runtime: { web: { executable: "python3", pythonAdapter: "http-server", args: ["server.py"] } },
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><title>bridge</title>");
fs.writeFileSync(
  path.join(appDir, "server.py"),
  `import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
GATES = {}
LOCK = threading.Lock()
def gate(name):
    with LOCK:
        return GATES.setdefault(name, threading.Event())
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        parts = self.path.split("/")
        if self.path.startswith("/release/"):
            gate(parts[2]).set()
        if self.path.startswith("/slow/"):
            gate(parts[2]).wait()
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        b = b"<!doctype html><html><head><title>bridge app</title></head><body><p id=app>bridge app</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
`,
);

const { quarnel, out } = startProgram(home, "quarnel-web-bridge-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const bindAnswers = []; // "<path> <status>" of every binding call

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const interfaceOrigin = new URL(url).origin;
  let context;
  ({ browser, context, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, consoleErrors: false, bindAnswers }));
  await page.goto(url);
  await waitForInterface(page);

  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator("#app-launches section.app-panel");
  await panel.waitFor();
  const iframe = panel.locator("iframe.web-app-frame");
  assert.equal(await iframe.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-forms allow-downloads");
  assert.equal(await iframe.getAttribute("referrerpolicy"), "no-referrer");
  await page.waitForFunction(() => document.querySelector("#app-launches .webapp-status")?.dataset.status === "ready");
  const appOrigin = new URL(await iframe.getAttribute("src")).origin;
  assert.notEqual(appOrigin, interfaceOrigin);
  const frame = await bridgeFrame(page, (url) => url.startsWith(appOrigin));

  // ---- the page's own calls ----
  const version = await bridgeCall(frame, "Quarnel.getHostVersion()");
  assert.equal(version.result.platform, "linux");
  assert.equal(version.result.apiVersion, "2026-07");
  const caps = await bridgeCall(frame, "Quarnel.getCapabilities()");
  const six = ["runtime.web", "locale.sync", "file.export", "file.reveal", "browser.mdac", "browser.form.prefill"];
  assert.deepEqual(caps.result.capabilities.map((c) => c.id).sort(), [...six].sort());
  const status = await bridgeCall(frame, "Quarnel.web.getStatus()");
  assert.equal(status.result.status, "ready");
  assert.equal(await frame.evaluate(() => Object.isFrozen(window.Quarnel) && Object.isFrozen(window.Quarnel.web) && Object.isFrozen(window.Quarnel.browser)), true);
  assert.equal(await frame.evaluate(() => new URL(location.href).searchParams.has("__quarnel_launch")), false);
  assert.equal(await frame.evaluate(() => Quarnel.getLocale()), "zh-CN");
  assert.deepEqual(await bridgeCall(frame, "Quarnel.assetURL('x', '../a')"), { error: "Expected a package-relative asset path" });

  // ---- refused rows, and browser rows of an app that declares no browser profile ----
  const refused = "Web Bridge method is not allowed";
  const cases = [
    ["Quarnel.browser.fill('form-prefill-v1', {})", { error: refused }],
    ["Quarnel.web.sharedRequest('Upload', {})", { error: refused }],
    ["Quarnel.web.sharedRequest('upload', 'x'.repeat(65537))", { error: refused }],
    ["Quarnel.openExternalURL('file:///etc/passwd')", { error: "Expected an HTTP(S) URL" }],
    ["Quarnel.openExternalURL('https://user@example.com/')", { error: "Expected an HTTP(S) URL" }],
    ["Quarnel.browser.open('mdac-registration-v1')", { error: "BROWSER_PERMISSION_DENIED" }],
    ["Quarnel.browser.openTarget('visa')", { error: "BROWSER_PERMISSION_DENIED" }],
    ["Quarnel.browser.getStatus('mdac-registration-v1')", { error: "BROWSER_PERMISSION_DENIED" }],
  ];
  for (const [expr, want] of cases) assert.deepEqual(await bridgeCall(frame, expr), want, expr);
  // A method outside the table, sent by any script of the page: the app's diagnostics,
  // settings and jobs are not its to ask for.
  for (const method of ["getDiagnostics", "GetHostVersion", "runJob", "__proto__"]) {
    assert.deepEqual(await rawRequest(frame, method, ["other.app"]), { error: refused }, method);
  }
  assert.deepEqual(await rawRequest(frame, "getHostVersion", "not a list"), { error: refused });
  // Another token (or instance id): the host drops the message without an answer. A refusal
  // would be answered at once, before the next, well-formed request's answer.
  const dropped = await answeredIds(frame, "web.sharedRequest", ["Upload", "{}"]);
  assert.deepEqual(dropped, [777002]);

  // ---- a download link of the page's own origin goes through the host's download; its
  // failure (the backend answers 404) comes back as the page's event ----
  const failedDownload = await frame.evaluate(
    () =>
      new Promise((resolve) => {
        window.addEventListener("quarnel:web-download-error", (e) => resolve(e.detail), { once: true });
        const a = document.createElement("a");
        a.href = "/slow/link/file.txt";
        a.download = "link.txt";
        a.textContent = "download";
        document.body.appendChild(a);
        a.click();
        fetch("/release/link");
      }),
  );
  assert.equal(typeof failedDownload.message, "string");
  assert.notEqual(failedDownload.message, "");
  assert.ok(bindAnswers.some((a) => a.startsWith("/bind/AppsWebDownload ")));

  // ---- the app's cookies live in the host's jar, not in Chromium's store ----
  await frame.evaluate(() => {
    document.cookie = "a=1; path=/";
  });
  assert.equal(await frame.evaluate(() => document.cookie), "a=1");
  // The browser's store holds only the launch's session cookie of the origin (HttpOnly,
  // SameSite=Strict), never a cookie of the app.
  const stored = await context.cookies();
  assert.deepEqual(stored.map((c) => [c.name, c.httpOnly, c.sameSite, c.path]), [["quarnel_origin_" + new URL(frame.url()).port, true, "Strict", "/"]]);
  assert.match(stored[0].value, /^session-[0-9a-f]{32}$/);
  assert.equal(await frame.evaluate(() => document.cookie.includes("quarnel_origin_")), false);

  // ---- isolation: no parent document, no binding ----
  assert.equal(await frame.evaluate(() => {
    try {
      return String(parent.document.title);
    } catch (e) {
      return "blocked";
    }
  }), "blocked");
  const before = bindAnswers.length;
  const posted = await frame.evaluate(async (target) => {
    try {
      const res = await fetch(target + "/bind/GetHostVersion", { method: "POST", body: "[]", mode: "no-cors" });
      return res.type;
    } catch (e) {
      return "failed";
    }
  }, interfaceOrigin);
  assert.ok(posted === "opaque" || posted === "failed", posted);
  // The app's policy stops the request in the browser, or the binding refuses it: nothing of
  // it ran by the time a later call through the bridge has been answered.
  assert.equal((await bridgeCall(frame, "Quarnel.web.getStatus()")).result.status, "ready");
  await until(() => bindAnswers.slice(before).some((a) => a.startsWith("/bind/AppsWebStatus ")));
  for (const a of bindAnswers.slice(before).filter((x) => x.startsWith("/bind/GetHostVersion "))) assert.equal(a, "/bind/GetHostVersion 403");

  // ---- time-out and the frame host's limit of 16 requests in progress ----
  await frame.evaluate(() => {
    window.__quarnelBridgeTimeoutScale = 0.0001;
    window.__timedOut = Quarnel.web.download(location.origin + "/slow/limit/0", "").then(() => "answered", (e) => e.message);
    window.__quarnelBridgeTimeoutScale = 1;
  });
  assert.equal(await frame.evaluate(() => window.__timedOut), "Quarnel Host request timed out");
  const limited = await frame.evaluate(() => {
    const calls = [];
    for (let i = 1; i <= 16; i++) calls.push(Quarnel.web.download(location.origin + "/slow/limit/" + i, "").then(() => "answered", (e) => e.message));
    window.__slow = calls;
    return calls[15];
  });
  assert.equal(limited, "Too many concurrent Host requests");
  await frame.evaluate(() => fetch("/release/limit").then((r) => r.status));
  const finished = await frame.evaluate(() => Promise.all(window.__slow.slice(0, 15)));
  assert.equal(finished.length, 15);
  for (const f of finished) assert.notEqual(f, "answered");

  // ---- the app's diagnostics exported from its row through the page's save dialog ----
  const shownDialog = () => page.locator("dialog.shell-dialog[open]");
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.export-app-diagnostics`).click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-name").inputValue(), appId + "-diagnostics.md");
  await shownDialog().locator(".shell-dialog-path").fill(home);
  await shownDialog().locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, home);
  await shownDialog().locator(".shell-dialog-pick").click();
  const report = path.join(home, appId + "-diagnostics.md");
  await until(() => fs.existsSync(report) && fs.readFileSync(report, "utf8").endsWith("~~~"));
  const text = fs.readFileSync(report, "utf8");
  const block = JSON.parse(text.slice(text.indexOf("~~~json\n") + 8, text.lastIndexOf("\n~~~")));
  const fresh = await page.evaluate((id) => window.go.desktopapp.App.GetDiagnostics(id), appId);
  for (const key of ["app", "host", "permissions", "recentJobs", "recentErrors"]) assert.deepEqual(block[key], fresh[key], key);
  assert.deepEqual(block.capabilities.capabilities.map((c) => c.id), fresh.capabilities.capabilities.map((c) => c.id));
  if (fs.existsSync("/usr/bin/pandoc")) {
    const { execFileSync } = await import("node:child_process");
    const html = execFileSync("/usr/bin/pandoc", ["-f", "gfm", "-t", "html", report], { encoding: "utf8" });
    assert.match(html, /<h1[^>]*>Quarnel Diagnostics<\/h1>/);
    assert.match(html, /<code[^>]*>/);
    assert.ok(html.includes("&quot;appId&quot;"), "the JSON block is rendered as code");
  } else if (process.env.CI === "true") {
    throw new Error("pandoc is not installed (run scripts/setup.sh)");
  }

  // ---- locale changes reach the page ----
  await page.locator("#locale-select").selectOption("en-US");
  await frame.waitForFunction(() => Quarnel.getLocale() === "en-US" && document.documentElement.lang === "en-US");

  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (page) await saveScreenshot(page, "web-bridge-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
