// How the binding answers a failed operation, seen from the page and from an outside client
// against the real program (`quarnel --headless` on a fresh home, Debian's Chromium driven by
// playwright-core): a file dialog the user cancels is answered 409 with its record, and the
// page shows no error and its console no server error; arguments that do not fit are answered
// 400 with their record; a fault (the tunnel started without cloudflared installed) is answered
// 500 and shown as it was before.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, until, openPage, reportFailure,
  startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-binding-status-")));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
const { quarnel, out } = startProgram(home, "quarnel-binding-status-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
// Every console message of the page that says the server answered with an error status.
const statusLines = [];
// Every answer of the binding the page got: "<path> <status> <body>".
const answers = [];

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const address = new URL(url);
  ({ browser, page } = await openPage(chromium, { pageErrors, failedCalls }));
  page.on("console", (msg) => {
    if (/responded with a status of/.test(msg.text())) statusLines.push(msg.text() + " " + (msg.location().url || ""));
  });
  page.on("response", async (res) => {
    if (!res.url().includes("/bind/")) return;
    const body = await res.text().catch(() => "");
    answers.push(new URL(res.url()).pathname + " " + res.status() + " " + body);
  });
  await page.goto(url);
  await waitForInterface(page);

  // ---- a dialog closed without a choice: 409 with the cancellation's record, no error shown ----
  await page.locator("#tab-apps").click();
  await page.locator("#app-import-dialog").click();
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  await dialog.locator(".shell-dialog-cancel").click();
  await page.waitForFunction(() => !document.querySelector("#app-import-dialog").disabled);
  await until(() => answers.some((a) => a.startsWith("/bind/AppsImportDialog ")));
  assert.deepEqual(
    answers.filter((a) => a.startsWith("/bind/AppsImportDialog ")).map((a) => {
      const [, status, body] = a.match(/^\S+ (\d+) (.*)$/s);
      return [Number(status), JSON.parse(body)];
    }),
    [[409, { error: { code: "CANCELLED", message: "已取消导入" } }]],
  );
  assert.equal(await page.locator("#notice").isHidden(), true);
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/AppsImportDialog 409")));

  // ---- arguments that do not fit, from an outside client: 400 with their record ----
  const bind = (operation, body) =>
    fetch(new URL("/bind/" + operation, address), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quarnel-Token": address.searchParams.get("token") },
      body,
    }).then(async (res) => ({ status: res.status, body: await res.json() }));
  const invalid = [
    ["AppsImportDialog", "[7]", { code: "INVALID_ARGUMENT", message: "AppsImportDialog: argument 1 must be a string, got number" }],
    ["AppsImportDialog", "[]", { code: "INVALID_ARGUMENT", message: "AppsImportDialog: expected 1 argument, got 0" }],
  ];
  for (const [operation, body, error] of invalid) {
    assert.deepEqual(await bind(operation, body), { status: 400, body: { error } }, operation + " " + body);
  }
  // The shell's own refusal of a missing secret stays what it was.
  const noSecret = await fetch(new URL("/bind/AppsList", address), { method: "POST", body: "[]" });
  assert.equal(noSecret.status, 403);

  // ---- a fault: 500, shown in the page as before ----
  await page.locator("#tab-mcp").click();
  await page.locator("#start-tunnel").click();
  await page.locator("#notice.error").waitFor();
  const tunnelError = await page.locator("#notice .notice-text").textContent();
  assert.match(tunnelError, /cloudflared|Cloudflare/);
  await until(() => answers.some((a) => a.startsWith("/bind/CanvasStartCloudflareTunnel ")));
  assert.ok(answers.some((a) => a.startsWith("/bind/CanvasStartCloudflareTunnel 500 ")), answers.join("\n"));
  await until(() => statusLines.some((l) => l.includes("CanvasStartCloudflareTunnel")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/CanvasStartCloudflareTunnel 500")));

  // The console's only server error is the fault's; the cancellation is no server error.
  const serverErrors = statusLines.filter((l) => /status of 5\d\d/.test(l));
  assert.deepEqual(serverErrors.map((l) => l.includes("/bind/CanvasStartCloudflareTunnel")), [true], serverErrors.join("\n"));
  assert.ok(!statusLines.some((l) => l.includes("/bind/AppsImportDialog") && /status of 5\d\d/.test(l)), statusLines.join("\n"));

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "binding-status-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
