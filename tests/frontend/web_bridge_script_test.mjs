// The web bridge script alone in Chromium, under a parent page the test writes: a small
// loopback server serves the script as the program embeds it, an app page that loads it with
// its configuration, and a parent that frames that page and plays the frame host by hand.
// Shown: requests made before the host is ready wait and go out in order on the first "init";
// the 33rd pending request and a time-out (shortened by the test hook) reject with their
// texts; another token is ignored; locale messages; frozen objects; package-relative asset
// paths; a page outside a frame gets no window.Quarnel and keeps its launch parameter. In page
// mode: the host API's methods with their arguments, and none of the web mode's cookie shim,
// download-link hand-off or launch-parameter step.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { waitLong, exitWhenMissing, loadPackages, sourceDir, launchChromium } from "./harness.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const bridge = fs.readFileSync(path.join(sourceDir, "src/webapps/assets/web-bridge.js"), "utf8");
const config = { instanceId: "inst-1", token: "tok-1", locale: "en-US" };
const attr = JSON.stringify(config).replace(/"/g, "&quot;");
const appPage = `<!doctype html><html><head><script src="/bridge.js" data-quarnel="${attr}"></script></head><body>app</body></html>`;
// The parent records every message of the frame and lets the test post to it.
const parentPage = `<!doctype html><html><body><script>
  window.received = [];
  window.addEventListener("message", (e) => { if (e.source === frames[0]) window.received.push(e.data); });
  window.toFrame = (msg) => frames[0].postMessage({ channel: "quarnel:web:v1", instanceId: "inst-1", token: "tok-1", ...msg }, "*");
</script><iframe src="/app.html?__quarnel_launch=abc&keep=1"></iframe></body></html>`;

// Page mode, the script inline as a launch page holds it.
const pageAttr = JSON.stringify({ ...config, mode: "page" }).replace(/"/g, "&quot;");
const pageModePage = `<!doctype html><html><head><base href="/pkg/"><script data-quarnel="${pageAttr}">\n${bridge}\n</script></head><body><a id="dl" href="/file.txt" download="f.txt">f</a></body></html>`;
const pageParent = parentPage.replace('src="/app.html?__quarnel_launch=abc&keep=1"', 'src="/page.html?__quarnel_launch=abc"');

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  const body = { "/": parentPage, "/app.html": appPage, "/bridge.js": bridge, "/page-parent.html": pageParent, "/page.html": pageModePage }[url.pathname];
  if (body === undefined) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": url.pathname.endsWith(".js") ? "text/javascript" : "text/html" }).end(body);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = "http://127.0.0.1:" + server.address().port;

let browser = null;
try {
  browser = await launchChromium(chromium, { loopbackOnly: false });
  const page = await browser.newPage();
  page.setDefaultTimeout(waitLong);

  // ---- outside a frame: no window.Quarnel, the launch parameter stays ----
  await page.goto(origin + "/app.html?__quarnel_launch=abc");
  assert.equal(await page.evaluate(() => typeof window.Quarnel), "undefined");
  assert.equal(await page.evaluate(() => location.search), "?__quarnel_launch=abc");

  // ---- inside a frame ----
  await page.goto(origin + "/");
  const frame = page.frames().find((f) => f.url().includes("/app.html"));
  await frame.waitForFunction(() => typeof window.Quarnel === "object");
  assert.equal(await frame.evaluate(() => location.search), "?keep=1");
  assert.equal(await frame.evaluate(() => Object.isFrozen(Quarnel) && Object.isFrozen(Quarnel.web) && Object.isFrozen(Quarnel.browser) && Object.isFrozen(Quarnel.canvas)), true);
  assert.equal(await frame.evaluate(() => Quarnel.getLocale() + " " + document.documentElement.lang), "en-US en-US");
  await page.waitForFunction(() => window.received.some((m) => m.type === "ready"));
  const ready = await page.evaluate(() => window.received.find((m) => m.type === "ready"));
  assert.deepEqual(ready, { type: "ready", channel: "quarnel:web:v1", instanceId: "inst-1", token: "tok-1" });

  // Requests before the host is ready wait; the 33rd is refused at once.
  const early = await frame.evaluate(() => {
    window.calls = [];
    for (let i = 0; i < 32; i++) window.calls.push(Quarnel.web.download("/f" + i, i % 2 ? "n" : undefined).then((r) => ({ r }), (e) => ({ e: e.message })));
    return Quarnel.getHostVersion().then(() => "answered", (e) => e.message);
  });
  assert.equal(early, "Too many pending Host requests");
  assert.equal(await page.evaluate(() => window.received.filter((m) => m.type === "request").length), 0);

  // Another token is ignored: the host stays not ready.
  await page.evaluate(() => frames[0].postMessage({ channel: "quarnel:web:v1", instanceId: "inst-1", token: "other", type: "init", locale: "zh-CN" }, "*"));
  await page.evaluate(() => window.toFrame({ type: "response", id: 999, result: 1 })); // an unknown id: ignored
  assert.equal(await frame.evaluate(() => Quarnel.getLocale()), "en-US");

  // The first "init" sends them in order, then "ready" again.
  await page.evaluate(() => window.toFrame({ type: "init", locale: "en-US" }));
  await page.waitForFunction(() => window.received.filter((m) => m.type === "request").length === 32);
  const requests = await page.evaluate(() => window.received.filter((m) => m.type === "request"));
  assert.deepEqual(requests.map((m) => m.id), Array.from({ length: 32 }, (_, i) => i + 1));
  assert.deepEqual(requests[0].args, ["/f0", ""]);
  assert.deepEqual(requests[1].args, ["/f1", "n"]);
  assert.equal(requests[0].method, "web.download");

  // Answers resolve and reject by id.
  await page.evaluate(() => {
    window.toFrame({ type: "response", id: 1, result: { saved: true } });
    window.toFrame({ type: "response", id: 2, error: "存储失败" });
    for (let id = 3; id <= 32; id++) window.toFrame({ type: "response", id, result: null });
  });
  const answers = await frame.evaluate(() => Promise.all(window.calls));
  assert.deepEqual(answers[0], { r: { saved: true } });
  assert.deepEqual(answers[1], { e: "存储失败" });

  // A time-out, shortened by the test hook.
  const timedOut = await frame.evaluate(() => {
    window.__quarnelBridgeTimeoutScale = 0.0001;
    const p = Quarnel.getCapabilities().then(() => "answered", (e) => e.message);
    window.__quarnelBridgeTimeoutScale = 1;
    return p;
  });
  assert.equal(timedOut, "Quarnel Host request timed out");

  // Arguments as the channel carries them.
  await frame.evaluate(() => {
    Quarnel.browser.fill("mdac-registration-v1", { a: 1 });
    Quarnel.browser.prefill({ b: 2 });
    Quarnel.web.sharedRequest("upload");
    Quarnel.canvas.importWeChatArchive("/x.zip");
  });
  await page.waitForFunction(() => window.received.filter((m) => m.type === "request").length === 37);
  const later = (await page.evaluate(() => window.received.filter((m) => m.type === "request"))).slice(33);
  assert.deepEqual(later.map((m) => [m.method, m.args]), [
    ["browser.fill", ["mdac-registration-v1", '{"a":1}']],
    ["browser.prefill", ['{"b":2}']],
    ["web.sharedRequest", ["upload", "{}"]],
    ["canvas.importWeChatArchive", ["/x.zip", ""]],
  ]);

  // Locale: exactly "en-US", anything else is zh-CN; listeners are called, a throwing one
  // does not stop the others; a handler that is not a function is ignored.
  await frame.evaluate(() => {
    window.locales = [];
    Quarnel.onLocaleChange(() => {
      throw new Error("listener");
    });
    Quarnel.onLocaleChange((l) => window.locales.push(l));
    window.noop = Quarnel.onLocaleChange("not a function");
  });
  await page.evaluate(() => window.toFrame({ type: "locale", locale: "fr-FR" }));
  await frame.waitForFunction(() => window.locales.length === 1);
  assert.deepEqual(await frame.evaluate(() => [window.locales, document.documentElement.lang, typeof window.noop]), [["zh-CN"], "zh-CN", "function"]);

  // Status and app actions.
  await frame.evaluate(() => {
    window.statuses = [];
    window.actions = [];
    Quarnel.web.onStatusChange((s) => window.statuses.push(s));
    window.addEventListener("quarnel:app-action", (e) => window.actions.push(e.detail));
  });
  await page.evaluate(() => {
    window.toFrame({ type: "status", status: { status: "exited", error: "boom" } });
    window.toFrame({ type: "app-action", action: { kind: "open", id: 7 } });
  });
  await frame.waitForFunction(() => window.statuses.length === 1 && window.actions.length === 1);
  assert.deepEqual(await frame.evaluate(() => [window.statuses, window.actions]), [[{ status: "exited", error: "boom" }], [{ kind: "open", id: 7 }]]);

  // Package-relative asset addresses.
  const assets = await frame.evaluate(async () => {
    const out = [];
    for (const p of ["img/a.png", "/abs.png", "a/../b.png", "a\\b.png", 5]) out.push(await Quarnel.assetURL("any", p).catch((e) => e.message));
    return out;
  });
  const bad = "Expected a package-relative asset path";
  assert.deepEqual(assets, [origin + "/img/a.png", bad, bad, bad, bad]);

  // ---- page mode ----
  await page.goto(origin + "/page-parent.html");
  const pageFrame = page.frames().find((f) => f.url().includes("/page.html"));
  await pageFrame.waitForFunction(() => typeof window.Quarnel === "object");
  assert.deepEqual(await pageFrame.evaluate(() => Object.keys(Quarnel).sort()), [
    "ai", "assetURL", "cancelJob", "chooseDirectory", "chooseFile", "chooseFiles", "copyDiagnostics", "data", "exportDiagnostics",
    "exportFile", "getCapabilities", "getDiagnostics", "getHostVersion", "getJob", "getJobLogs", "getLocale",
    "getRuntimeStatus", "getStagedFile", "hasCapability", "listJobs", "notifications", "onLocaleChange", "openExternalURL", "openFile",
    "removeStagedFile", "requireRuntime", "revealFile", "runJob",
  ]);
  // The AI and notification objects are the web mode's, frozen alike.
  assert.deepEqual(await pageFrame.evaluate(() => Object.keys(Quarnel.ai).sort()), [
    "checkPermission", "getStatus", "imageGenerate", "model3DCancelTask", "model3DGenerate", "model3DGetTask", "textGenerate",
    "videoCancelTask", "videoCreate", "videoGetTask", "visionAnalyze",
  ]);
  assert.deepEqual(await pageFrame.evaluate(() => Object.keys(Quarnel.notifications).sort()), [
    "checkPermission", "getStatus", "listOwnFeatures", "registerFeature", "removeAppFeature", "sendApp", "updateAppFeature",
  ]);
  assert.equal(await pageFrame.evaluate(() => Object.isFrozen(Quarnel.ai) && Object.isFrozen(Quarnel.notifications)), true);
  assert.equal(await pageFrame.evaluate(() => Object.isFrozen(Quarnel)), true);
  assert.deepEqual(await pageFrame.evaluate(() => Object.keys(Quarnel.data).sort()), [
    "actionRun", "checkPermission", "datasetFind", "localDelete", "localFind", "localGet", "localPut", "schema",
  ]);
  assert.equal(await pageFrame.evaluate(() => Object.isFrozen(Quarnel.data)), true);
  // No cookie shim, no launch-parameter step, no download hand-off.
  assert.equal(await pageFrame.evaluate(() => Object.getOwnPropertyDescriptor(document, "cookie")), undefined);
  assert.equal(await pageFrame.evaluate(() => location.search), "?__quarnel_launch=abc");
  assert.equal(await pageFrame.evaluate(() => {
    let prevented = null;
    document.addEventListener("click", (e) => {
      prevented = e.defaultPrevented;
      e.preventDefault();
    });
    document.getElementById("dl").click();
    return prevented;
  }), false);
  await page.evaluate(() => window.toFrame({ type: "init", locale: "zh-CN" }));
  await pageFrame.evaluate(() => {
    Quarnel.runJob({ commandId: "c", args: ["a"] });
    Quarnel.chooseFile();
    Quarnel.getJob("job-1");
    Quarnel.listJobs({ status: "completed" });
    Quarnel.exportFile({ jobId: "job-1", fileRef: "out.txt" });
    Quarnel.getDiagnostics();
  });
  await page.waitForFunction(() => window.received.filter((m) => m.type === "request").length === 6);
  const pageRequests = await page.evaluate(() => window.received.filter((m) => m.type === "request"));
  assert.deepEqual(pageRequests.map((m) => [m.method, m.args]), [
    ["runJob", [{ commandId: "c", args: ["a"] }]],
    ["chooseFile", [{}]],
    ["getJob", ["job-1"]],
    ["listJobs", [{ status: "completed" }]],
    ["exportFile", [{ jobId: "job-1", fileRef: "out.txt" }]],
    ["getDiagnostics", []],
  ]);
  assert.equal(await pageFrame.evaluate(() => Quarnel.assetURL("any", "img/a.png")), origin + "/pkg/img/a.png");

  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  server.close();
}
