// The Canvas's and the MCP view's upkeep controls against the real program: `quarnel
// --headless` on a fresh home with a copy of cloudflared in the Canvas's own bin folder (a
// script that says its version: the real one is a download this machine cannot make), Debian's
// Chromium driven by playwright-core and the MCP SDK client. The recent list is cleared after
// the question, and stays empty when the page is opened again; the active MCP service (the local
// server) restarts and the SDK client reads the work context from it afterwards; reinstalling
// cloudflared without a configured checksum says which setting is missing and leaves the
// installed copy as it was; the texts in both locales.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, reportFailure, saveScreenshot,
  startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-controls-")));
const canvasDir = path.join(home, ".quar-nel/canvas");
const mcpPort = await freePort();
writeJSON(path.join(canvasDir, "state.json"), mcpState(mcpPort));
const cloudflared = path.join(canvasDir, "bin/cloudflared/cloudflared");
fs.mkdirSync(path.dirname(cloudflared), { recursive: true });
fs.writeFileSync(cloudflared, "#!/bin/sh\necho 'cloudflared version 2024.1.0 (built for the test)'\n", { mode: 0o755 });
const digest = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
const cloudflaredDigest = digest(cloudflared);

const { quarnel, out } = startProgram(home, "quarnel-controls-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const expectedFailures = [];
// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const text = (selector) => page.locator(selector).first().textContent();
const noticeHas = (part) => page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), part);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, {
    viewport: { width: 1280, height: 1000 },
    pageErrors,
    failedCalls,
    ignoreFailure: (name, body) => expectedFailures.some((e) => name.endsWith(e.op) && body.includes(e.text)),
  }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- the recent list cleared, after the question ----
  for (const type of ["html", "markdown"]) {
    await page.locator("#new-project-type").selectOption(type);
    await page.locator("#create-project").click();
    await page.waitForFunction((n) => document.querySelectorAll("#recent-list .recent-item").length === n, type === "html" ? 1 : 2);
  }
  assert.equal(await page.locator("#clear-recent").textContent(), "清空最近项目");
  await page.locator("#clear-recent").click();
  const question = page.locator("dialog.modal:not(.shell-dialog)[open]");
  await question.waitFor();
  assert.match(await question.textContent(), /项目文件夹不会被删除/);
  // Answered no, nothing changes.
  await question.locator("button:not(.primary)").first().click();
  await question.waitFor({ state: "detached" });
  assert.equal(await page.locator("#recent-list .recent-item").count(), 2);
  await page.locator("#clear-recent").click();
  await question.locator("button.primary").click();
  await noticeHas("最近项目已清空");
  await page.locator("#recent-list li.muted").waitFor();
  assert.equal(await page.locator("#clear-recent").isDisabled(), true);
  // The page opened again from the printed address (it keeps the secret in memory only).
  await page.goto(url);
  await waitForInterface(page);
  await page.locator("#recent-list li.muted").waitFor();
  assert.equal(await page.locator("#recent-list .recent-item").count(), 0);
  await screenshot("controls-recent-cleared-zh-CN");

  // ---- the active MCP service restarted; the SDK client is served afterwards ----
  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-state.ok").waitFor();
  await page.locator("#mcp-restart-active:not([disabled])").click();
  await noticeHas("当前 MCP 服务已重启");
  await page.locator("#mcp-state.ok").waitFor();
  const token = JSON.parse(fs.readFileSync(path.join(canvasDir, "state.json"), "utf8")).config.token;
  const client = new Client({ name: "controls-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), { requestInit: { headers: { Authorization: "Bearer " + token } } }));
  const context = await client.callTool({ name: "get_work_context", arguments: {} });
  assert.notEqual(context.isError, true, JSON.stringify(context).slice(0, 500));
  await client.close();

  // ---- reinstalling cloudflared without a checksum: the setting named, the copy kept ----
  await page.locator("#tunnel-installed").waitFor();
  assert.match(await text("#tunnel-installed"), /^cloudflared 已安装 cloudflared version 2024\.1\.0/);
  // Without a saved tunnel token the reinstall waits for one to be pasted.
  assert.equal(await page.locator("#reinstall-cloudflared").isDisabled(), true);
  assert.equal(await text("#reinstall-why"), "还没有保存 Tunnel 令牌：请在左边粘贴令牌或命令");
  const tunnelToken = "eyJhIjoidGVzdC1hY2NvdW50IiwidCI6InRlc3QtdHVubmVsIn0";
  await page.locator("#reinstall-token").fill(tunnelToken);
  assert.equal(await page.locator("#reinstall-why").isHidden(), true);
  expectedFailures.push({ op: "CanvasReinstallCloudflared", text: "" });
  await page.locator("#reinstall-cloudflared").click();
  await noticeHas("QUARNEL_CLOUDFLARED_SHA256");
  assert.equal(digest(cloudflared), cloudflaredDigest);
  // Nothing was downloaded, so the pasted token was not kept either.
  for (const f of fs.readdirSync(canvasDir, { recursive: true })) {
    const p = path.join(canvasDir, f);
    if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p, "utf8").includes(tunnelToken), "the token stayed in " + p);
  }
  assert.match(await text("#tunnel-installed"), /2024\.1\.0/);
  await screenshot("controls-mcp-zh-CN");

  // ---- English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("reinstall-cloudflared")?.textContent === "Reinstall cloudflared");
  assert.equal(await text("#mcp-restart-active"), "Restart the active MCP service");
  await page.locator("#tab-canvas").click();
  assert.equal(await text("#clear-recent"), "Clear recent projects");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "controls-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
