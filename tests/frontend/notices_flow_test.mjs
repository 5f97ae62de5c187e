// Notices against the real program (`quarnel --headless` on a fresh home whose Canvas MCP port
// another program holds; Debian's Chromium driven by playwright-core): a failure in one view
// shows in that view only and waits there while another view is shown; a view's failed action
// that then succeeds takes its notice down; the page-wide notice that the MCP server is not
// running shows in every view, in both locales, until a restart brings the server up.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, saveScreenshot,
  reportFailure, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-notices-")));
const mcpPort = await freePort();
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(mcpPort));

// Another program on the MCP port, so the server cannot start.
const holder = net.createServer();
await new Promise((resolve, reject) => {
  holder.once("error", reject);
  holder.listen(mcpPort, "127.0.0.1", resolve);
});

const { quarnel, out } = startProgram(home, "quarnel-notices-stderr.log", { runtimeDir: true });

let browser = null;
let page = null;
const pageErrors = [];
const screenshot = (name) => saveScreenshot(page, name);

const downZh = "Canvas MCP 服务没有运行，AI 客户端现在连不上它；原因和重启按钮在“MCP”页。";
const downEn = "The Canvas MCP server is not running, so AI clients cannot reach it; the MCP view says why and can restart it.";

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1100 }, pageErrors }));
  const textOf = (selector) => page.locator(selector).textContent();
  const noticeShown = () => page.locator("#notice").isVisible();
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await textOf("#locale"), "zh-CN");

  // ---- the page-wide notice: the server is down, whatever the view ----
  await page.locator("#page-notice.error", { hasText: downZh }).waitFor();
  assert.equal(await noticeShown(), false);

  // ---- Notifications: the test of a channel whose webhook nothing answers fails there ----
  await page.locator("#tab-notifications").click();
  await page.locator('#ntf-channels li.channel[data-type="local"]').waitFor();
  await page.locator("#ntf-new-channel").click();
  await page.locator("#ntf-channel-type").selectOption("feishu");
  await page.locator("#ntf-channel-name").fill("团队群");
  await page.locator("#ntf-channel-webhook").fill(`http://127.0.0.1:${await freePort()}/open-apis/bot/v2/hook/TOKEN-x`);
  await page.locator("#ntf-save-channel").click();
  const channel = page.locator('#ntf-channels li.channel[data-type="feishu"]');
  await channel.waitFor();
  await channel.locator("button.test-channel").click();
  await page.locator("#notice.error").waitFor();
  const channelError = await textOf("#notice .notice-text");
  assert.ok(channelError.length > 0);
  assert.equal(await textOf("#page-notice .notice-text"), downZh);

  // ---- Connectors: the Notifications failure is not shown there ----
  await page.locator("#tab-connectors").click();
  await page.locator("#connector-add-ssh").waitFor();
  assert.equal(await noticeShown(), false);
  assert.equal(await textOf("#page-notice .notice-text"), downZh);
  // The tab of Notifications says a failure waits there.
  assert.equal(await page.locator("#tab-notifications.has-failure").getAttribute("title"), "这一页有一条失败提示");
  assert.equal(await page.locator(".tab.has-failure").count(), 1);
  // An SSH host made there: no failure shows, neither its own nor the one of Notifications.
  const addHost = async (alias, name) => {
    await page.locator("#connector-add-ssh").click();
    const addForm = page.locator("#connector-add-form form");
    await addForm.locator('[data-field="alias"]').fill(alias);
    await addForm.locator('[data-field="displayName"]').fill(name);
    await addForm.locator('[data-field="host"]').fill("127.0.0.1");
    await addForm.locator('[data-field="port"]').fill("22");
    await addForm.locator('[data-field="username"]').fill("tester");
    await addForm.locator('[data-field="password"]').fill("pw-Secret-1");
    await page.locator("#connector-add-submit").click();
  };
  const hostCard = (name) => page.locator('li.connector[data-kind="ssh"]').filter({ hasText: name });
  await addHost("lab-1", "Lab box");
  await hostCard("Lab box").waitFor();
  assert.equal(await noticeShown(), false);
  // A second host under the same alias fails in Connectors ...
  await addHost("lab-1", "Second box");
  await page.locator("#notice.error").waitFor();
  const sshError = await textOf("#notice .notice-text");
  assert.notEqual(sshError, channelError);
  // ... and under an alias of its own it is made, and the failure goes.
  await page.locator('#connector-add-form form [data-field="alias"]').fill("lab-2");
  await page.locator("#connector-add-submit").click();
  await hostCard("Second box").waitFor();
  await page.locator("#notice.error").waitFor({ state: "hidden" });
  assert.ok(!((await textOf("#notice")) || "").includes(channelError));
  await screenshot("notices-connectors-zh-CN");

  // ---- back in Notifications its failure still shows, until the view's next success ----
  await page.locator("#tab-notifications").click();
  assert.equal(await textOf("#notice.error .notice-text"), channelError);
  await page.locator('#ntf-channels li.channel[data-type="local"] button.test-channel').click();
  await page.locator("#notice.info").waitFor();
  assert.ok(!(await textOf("#notice")).includes(channelError));
  await page.locator("#tab-canvas").click();
  assert.equal(await page.locator(".tab.has-failure").count(), 0);

  // ---- English: the page-wide notice in the page's language, in every view ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.locator("#page-notice", { hasText: downEn }).waitFor();
  for (const view of ["files", "log", "canvas"]) {
    await page.locator("#tab-" + view).click();
    assert.equal(await textOf("#page-notice .notice-text"), downEn, view);
  }

  // ---- the port comes free: a restart brings the server up and the page-wide notice goes ----
  await new Promise((resolve) => holder.close(resolve));
  await page.locator("#tab-mcp").click();
  await page.locator("#restart-mcp").click();
  await page.locator("#mcp-state.ok").waitFor();
  await page.locator("#page-notice").waitFor({ state: "hidden" });
  await screenshot("notices-mcp-en-US");

  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, screenshot: "notices-failure" });
} finally {
  holder.close();
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
