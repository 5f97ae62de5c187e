// A remote website in the interface's viewer against the real program: `quarnel --headless`
// on a fresh home whose apps folder holds two remote-web apps for loopback sites served here.
// The Apps view launches one; the placeholder draws the site's frames, a click forwarded
// through the viewer follows the site's link, typed keys, an input method's Chinese text and
// a pasted clipboard reach the site's field, a selection copied in the site reaches the
// clipboard, a window the site opens with its opener loads in the view, which "reload" and
// "home" from the viewer's menu load again, and a download named "a/b/report.zip" is offered
// as "report.zip". Every navigation is waited for as the viewer's "ready" with a new document.
// With the second app launched too, both panels show their sites and each takes a click. The
// viewer's two routes refuse a request without the secret, from another origin, and for an
// instance that is no live launch.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, until, openPage, reportFailure,
  saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

// ---- the site: a red link over the top of its first page, a field and a button that opens
// a window with its opener on the second, a download link on the third ----
const requests = [];
const pages = {
  "/": `<!doctype html><html><head><title>Start</title><style>body{margin:0}</style></head><body>
<a id="go" href="/next" style="display:block;width:100%;height:300px;background:#d02020"></a></body></html>`,
  "/next": `<!doctype html><html><head><title>Next</title><style>body{margin:0}</style></head><body>
<input id="t" style="position:absolute;left:0;top:0;width:300px;height:40px;font-size:20px">
<button id="pop" style="position:absolute;left:0;top:100px;width:300px;height:60px" onclick="window.open('/popped')">open</button>
<script>document.getElementById("t").addEventListener("input", (e) => fetch("/typed?" + encodeURIComponent(e.target.value)));</script>
</body></html>`,
  "/popped": `<!doctype html><html><head><title>Popped</title><style>body{margin:0}</style></head><body>
<a id="dl" href="/report" style="display:block;width:100%;height:300px;background:#2040d0"></a></body></html>`,
  "/two": `<!doctype html><html><head><title>Two</title><style>body{margin:0}</style></head><body>
<div id="b" style="width:100%;height:300px;background:#20a040" onclick="fetch('/clicked-two')"></div></body></html>`,
};
const site = http.createServer((req, res) => {
  requests.push(req.url);
  if (req.url === "/report") {
    res.writeHead(200, { "Content-Type": "application/zip", "Content-Disposition": 'attachment; filename="a/b/report.zip"' });
    res.end("PK-report");
    return;
  }
  const body = pages[req.url];
  res.writeHead(body ? 200 : 204, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  res.end(body || "");
});
await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
const siteURL = `http://127.0.0.1:${site.address().port}/`;
const count = (url) => requests.filter((u) => u === url).length;

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-remote-view-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const appId = "remote.site";
writeJSON(path.join(base, "apps", appId, "app.json"), {
  schemaVersion: 1, appId, name: "远程站点", version: "1.0.0", minQuarnelVersion: "1.8.0",
  permissions: ["web.network"], runtime: { remoteWeb: { url: siteURL, storage: "ephemeral" } },
});
const secondId = "remote.second";
writeJSON(path.join(base, "apps", secondId, "app.json"), {
  schemaVersion: 1, appId: secondId, name: "第二站点", version: "1.0.0", minQuarnelVersion: "1.8.0",
  permissions: ["web.network"], runtime: { remoteWeb: { url: siteURL + "two", storage: "ephemeral" } },
});

const { quarnel, out } = startProgram(home, "quarnel-remote-view-stderr.log");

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

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const origin = new URL(url).origin;
  const secret = new URL(url).searchParams.get("token");
  ({ browser, page } = await openPage(chromium, {
    loopbackOnly: false, viewport: { width: 1280, height: 1000 }, pageErrors, consoleErrors: false,
    grant: ["clipboard-read", "clipboard-write"], origin,
  }));
  await page.goto(url);
  await waitForInterface(page);
  await page.locator("#tab-apps").click();
  const row = page.locator(`#app-list li.app-row[data-app-id="${appId}"]`);
  await row.locator("button.launch-app").click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  const holder = panel.locator(".remote-placeholder");
  const canvas = panel.locator("canvas.remote-canvas");
  const documentOf = async (p) => Number(await p.locator(".remote-placeholder").getAttribute("data-document"));
  // A navigation of the view: its next document shown, ready, in the panel's placeholder.
  const navigated = async (p, after) => {
    await until(async () => {
      const holderOf = p.locator(".remote-placeholder");
      return (await holderOf.getAttribute("data-state")) === "ready" && Number(await holderOf.getAttribute("data-document")) > after;
    });
  };

  // ---- the site's picture in the placeholder, and the keyboard focus with the viewer ----
  await page.waitForFunction(() => document.querySelector(".remote-placeholder")?.dataset.state === "ready");
  await page.waitForFunction(() => {
    const c = document.querySelector("canvas.remote-canvas");
    if (!c || c.hidden || c.width === 0) return false;
    const [r, g, b] = c.getContext("2d").getImageData(20, 20, 1, 1).data;
    return r > 180 && g < 80 && b < 80;
  });
  assert.ok(Number(await holder.getAttribute("data-frames")) >= 1);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("remote-input")), true);
  assert.equal(await page.evaluate(() => document.activeElement?.closest(".remote-placeholder") !== null), true);
  await screenshot("remote-view-start");

  // ---- the routes: the secret, the origin and a live launch ----
  const instanceId = await panel.getAttribute("data-instance");
  assert.ok(instanceId, "the panel names its launch");
  const framesOf = (id) => `${origin}/remote-view/${encodeURIComponent(id)}/frames`;
  assert.equal((await fetch(framesOf(instanceId))).status, 403);
  assert.equal((await fetch(framesOf(instanceId), { headers: { "X-Quarnel-Token": "0".repeat(64) } })).status, 403);
  assert.equal((await fetch(framesOf(instanceId), { headers: { "X-Quarnel-Token": secret, Origin: "http://evil.test" } })).status, 403);
  assert.equal((await fetch(`${origin}/remote-view/${instanceId}/input`, { method: "POST", body: "{}", headers: { Origin: "http://127.0.0.1:1" } })).status, 403);
  assert.equal((await fetch(framesOf("no-such-launch"), { headers: { "X-Quarnel-Token": secret } })).status, 404);
  const badInput = await fetch(`${origin}/remote-view/${instanceId}/input`, { method: "POST", headers: { "X-Quarnel-Token": secret }, body: '{"type":"touch"}' });
  assert.equal(badInput.status, 400);

  // ---- a click through the viewer follows the link ----
  const box = await canvas.boundingBox();
  let doc = await documentOf(panel);
  await page.mouse.click(box.x + 100, box.y + 100);
  await until(() => count("/next") === 1);
  await navigated(panel, doc);
  await page.waitForFunction(() => {
    const c = document.querySelector("canvas.remote-canvas");
    const [r, g, b] = c.getContext("2d").getImageData(400, 200, 1, 1).data;
    return r > 200 && g > 200 && b > 200;
  });

  // ---- typed keys reach the site's field ----
  await page.mouse.click(box.x + 100, box.y + 20);
  await page.keyboard.type("hello");
  await until(() => requests.includes("/typed?hello"));

  // ---- an input method's Chinese text: the composition, then its commit ----
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.imeSetComposition", { text: "zhong wen", selectionStart: 9, selectionEnd: 9 });
  await until(() => requests.includes("/typed?" + encodeURIComponent("hellozhong wen")));
  await cdp.send("Input.insertText", { text: "中文" });
  await until(() => requests.includes("/typed?" + encodeURIComponent("hello中文")));

  // ---- Ctrl+V pastes the clipboard's text into the site's field ----
  await page.evaluate(() => navigator.clipboard.writeText("粘贴"));
  await page.keyboard.press("Control+V");
  await until(() => requests.includes("/typed?" + encodeURIComponent("hello中文粘贴")));

  // ---- a selection copied in the site reaches the clipboard ----
  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Control+C");
  await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "hello中文粘贴");
  assert.equal(await panel.locator(".remote-input-error").isHidden(), true);

  // ---- a window the site opens with its opener loads in the view; reload and home ----
  const menu = async (action) => {
    await holder.click({ button: "right", position: { x: 5, y: 5 } });
    await panel.locator(`.remote-menu-item[data-action="${action}"]`).click();
  };
  doc = await documentOf(panel);
  await page.mouse.click(box.x + 100, box.y + 130);
  await until(() => count("/popped") === 1);
  await navigated(panel, doc);
  doc = await documentOf(panel);
  await menu("reload");
  await until(() => count("/popped") === 2);
  await navigated(panel, doc);
  doc = await documentOf(panel);
  await menu("home");
  await until(() => count("/") === 2);
  await navigated(panel, doc);
  await page.waitForFunction(() => {
    const c = document.querySelector("canvas.remote-canvas");
    if (!c || c.hidden) return false;
    const [r, g, b] = c.getContext("2d").getImageData(20, 20, 1, 1).data;
    return r > 180 && g < 80 && b < 80;
  });

  // ---- a download the site names "a/b/report.zip" is offered as "report.zip" ----
  doc = await documentOf(panel);
  await page.mouse.click(box.x + 100, box.y + 100);
  await navigated(panel, doc);
  await page.waitForFunction(() => {
    const c = document.querySelector("canvas.remote-canvas");
    if (!c || c.hidden) return false;
    const [r, g, b] = c.getContext("2d").getImageData(20, 130, 1, 1).data;
    return r > 200 && g > 200 && b > 200;
  });
  doc = await documentOf(panel);
  await page.mouse.click(box.x + 100, box.y + 130);
  await until(() => count("/popped") === 3);
  await navigated(panel, doc);
  // The click goes where the page's link is drawn, once it is.
  await page.waitForFunction(() => {
    const c = document.querySelector("canvas.remote-canvas");
    if (!c || c.hidden) return false;
    const [r, g, b] = c.getContext("2d").getImageData(20, 20, 1, 1).data;
    return r < 80 && g < 120 && b > 180;
  });
  await page.mouse.click(box.x + 100, box.y + 100);
  const saveDialog = page.locator("dialog.shell-dialog[open]");
  await saveDialog.waitFor();
  assert.equal(await saveDialog.locator(".shell-dialog-name").inputValue(), "report.zip");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, home);
  await saveDialog.locator(".shell-dialog-pick").click();
  await until(() => fs.existsSync(path.join(home, "report.zip")) && fs.readFileSync(path.join(home, "report.zip"), "utf8") === "PK-report");

  // ---- two remote apps at once: both panels show their sites, each takes a click ----
  await page.locator(`#app-list li.app-row[data-app-id="${secondId}"] button.launch-app`).click();
  const second = page.locator(`#app-launches section.app-panel[data-app-id="${secondId}"]`);
  await second.waitFor();
  await page.setViewportSize({ width: 1280, height: 1600 });
  await until(async () => (await second.locator(".remote-placeholder").getAttribute("data-state")) === "ready" &&
    (await holder.getAttribute("data-state")) === "ready");
  await until(async () => !(await canvas.isHidden()) && !(await second.locator("canvas.remote-canvas").isHidden()));
  const secondBox = await second.locator("canvas.remote-canvas").boundingBox();
  await page.mouse.click(secondBox.x + 100, secondBox.y + 100);
  await until(() => count("/clicked-two") === 1);
  // The first shows the page with the download link: its click asks where to save again.
  const firstBox = await canvas.boundingBox();
  await page.mouse.click(firstBox.x + 100, firstBox.y + 100);
  await until(() => count("/report") === 2);
  await saveDialog.waitFor();
  // While the dialog shows, neither view is drawn (the program's views would cover it).
  await second.locator("canvas.remote-canvas").waitFor({ state: "hidden" });
  await saveDialog.locator(".shell-dialog-cancel").click();
  await saveDialog.waitFor({ state: "detached" }).catch(() => saveDialog.waitFor({ state: "hidden" }));
  // The views are drawn again by their next status round, once their frames stream again; a
  // click before that lands on the placeholder, and no input goes out.
  await until(async () => !(await canvas.isHidden()) && !(await second.locator("canvas.remote-canvas").isHidden()));
  assert.equal(await second.locator(".remote-input-error").isHidden(), true);
  assert.equal(await panel.locator(".remote-input-error").isHidden(), true);
  await screenshot("remote-view-two-apps");
  // A refusal of the input route shows in the panel it was given in, until input goes through.
  await page.route("**/remote-view/*/input", (route) =>
    route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: { message: "网站视图未显示" } }) }));
  await page.mouse.click(secondBox.x + 50, secondBox.y + 50);
  await second.locator(".remote-input-error").waitFor();
  assert.equal(await second.locator(".remote-input-error").textContent(), "网站视图未显示");
  assert.equal(await panel.locator(".remote-input-error").isHidden(), true);
  await page.unrouteAll({ behavior: "wait" });
  await page.mouse.click(secondBox.x + 100, secondBox.y + 100);
  await until(() => count("/clicked-two") >= 2);
  await second.locator(".remote-input-error").waitFor({ state: "hidden" });
  await second.locator("button.close-app").click();
  await page.waitForFunction((id) => !document.querySelector(`#app-launches section.app-panel[data-app-id="${id}"]`), secondId);

  // ---- closing the panel ends the view and gives the focus back; a status call in flight
  // is answered before the launch goes (held here so the close surely overtakes it) ----
  const order = [];
  await page.route("**/bind/AppsRemoteWebStatus", async (route) => {
    order.push("status");
    await new Promise((r) => setTimeout(r, 600));
    const res = await route.fetch();
    order.push("status " + res.status());
    await route.fulfill({ response: res });
  });
  page.on("request", (r) => {
    if (r.url().endsWith("/bind/AppsClose")) order.push("close");
  });
  await until(() => order.includes("status"));
  await panel.locator("button.close-app").click();
  await page.waitForFunction((id) => !document.querySelector(`#app-launches section.app-panel[data-app-id="${id}"]`), appId);
  assert.equal((await fetch(framesOf(instanceId), { headers: { "X-Quarnel-Token": secret } })).status, 404);
  assert.ok(order.includes("close"), order.join(", "));
  // Every held status call answered.
  await until(() => order.filter((o) => o === "status").length === order.filter((o) => o.startsWith("status ")).length);
  await page.unrouteAll({ behavior: "wait" });
  assert.deepEqual(order.filter((o) => o.startsWith("status ") && o !== "status 200"), [], order.join(", "));
  assert.ok(order.lastIndexOf("status 200") < order.indexOf("close"), order.join(", "));

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, screenshot: "remote-view-failure" });
  console.error("site requests: " + requests.join(" "));
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  site.close();
  fs.rmSync(home, { recursive: true, force: true });
}
