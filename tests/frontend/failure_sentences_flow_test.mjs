// Failures as a user meets them, on the Chinese and the English page, against the real program
// (`quarnel --headless` on a fresh home; Debian's Chromium driven by playwright-core):
//   - an SSH host whose real sshd refuses the login: the connection test shows one sentence in
//     the page's language, the program's whole text under a closed "Details";
//   - a runtime installed while the network is out of reach (the program's proxy is a local
//     port nothing listens on, so pip fails the same on any machine): one sentence, and pip's
//     retries under "Details" only;
//   - a dialog cancelled in the page: no failure at all, and the view stays in one language.
// The result's element is checked for one language (page_language.mjs) each time.
//
// Environment: as page_flow_test.mjs.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, lineReader, exited,
  dialogHelpers, reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram, waitLong,
} from "./harness.mjs";
import { assertPageLanguage } from "./page_language.mjs";

exitWhenMissing();
for (const tool of ["/usr/sbin/sshd", "/usr/bin/ssh-keygen"]) if (!fs.existsSync(tool)) skipOrFail(tool + " is not installed (run scripts/setup.sh)");
if (process.getuid() !== 0) skipOrFail("sshd's privilege separation needs root");
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-failures-")));
const mcpPort = await freePort();
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(mcpPort));

// A real sshd on a free loopback port with a key of its own, for an account that does not
// exist: it refuses every login.
const sshdDir = path.join(home, "sshd");
fs.mkdirSync(sshdDir, { mode: 0o755 });
execFileSync("/usr/bin/ssh-keygen", ["-q", "-N", "", "-t", "ed25519", "-C", "host", "-f", path.join(sshdDir, "host")]);
const sshdPort = await freePort();
fs.writeFileSync(
  path.join(sshdDir, "sshd_config"),
  [
    `Port ${sshdPort}`, "ListenAddress 127.0.0.1", `HostKey ${sshdDir}/host`, `PidFile ${sshdDir}/sshd.pid`,
    "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no", "PermitRootLogin no",
    "AuthorizedKeysFile none", "LogLevel INFO", "",
  ].join("\n"),
);
fs.mkdirSync("/run/sshd", { recursive: true });
const sshd = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", path.join(sshdDir, "sshd_config")], { stdio: ["ignore", "ignore", "pipe"] });
const sshdLog = lineReader(sshd.stderr);

// The program reaches the network only through a proxy at a port nothing listens on.
const deadProxy = `http://127.0.0.1:${await freePort()}`;
const { quarnel, out } = startProgram(home, "quarnel-failures-stderr.log", {
  env: { HTTPS_PROXY: deadProxy, HTTP_PROXY: deadProxy, https_proxy: deadProxy, http_proxy: deadProxy },
});

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const screenshot = (name) => saveScreenshot(page, name);
const CJK = /[\u3400-\u9fff]/;

try {
  await sshdLog.until((l) => l.includes(`Server listening on 127.0.0.1 port ${sshdPort}`), "with sshd listening");
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1100 }, pageErrors, failedCalls }));
  const textOf = (locator) => (typeof locator === "string" ? page.locator(locator) : locator).textContent();
  const { shownDialog } = dialogHelpers(() => page);
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await textOf("#locale"), "zh-CN");

  // ---- (zh-CN) an SSH host whose sshd refuses the login ----
  await page.locator("#tab-connectors").click();
  await page.locator("#connector-add-ssh").click();
  const addForm = page.locator("#connector-add-form form");
  await addForm.locator('[data-field="alias"]').fill("refusing-1");
  await addForm.locator('[data-field="displayName"]').fill("拒绝登录的主机");
  await addForm.locator('[data-field="host"]').fill("127.0.0.1");
  await addForm.locator('[data-field="port"]').fill(String(sshdPort));
  await addForm.locator('[data-field="username"]').fill("quarnel-no-such-user");
  await addForm.locator('[data-field="password"]').fill("pw-Refused-1");
  await page.locator("#connector-add-submit").click();
  const card = page.locator('li.connector[data-kind="ssh"]').filter({ hasText: "拒绝登录的主机" });
  await card.waitFor();
  await card.locator("details.connector-config > summary").click();
  // The first test meets an unknown host key: trusted from the page, then tested again.
  await card.locator("button.test-connection").click();
  await card.locator(".test-result button.trust-host").click();
  await card.locator('.test-result[data-ok="false"] button.trust-host').waitFor({ state: "detached" });
  const sshRefused = async () => {
    // A result shown before is marked, so that only the answer of this test is read (the view
    // draws its result anew).
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('li.connector[data-kind="ssh"] .test-result')) el.dataset.before = "1";
    });
    const answered = page.waitForResponse((r) => r.url().includes("/bind/CanvasTestSSHConnector"));
    await card.locator("button.test-connection").click();
    await answered;
    await card.locator('.test-result[data-ok="false"]:not([data-before]) .failure-sentence').waitFor();
    const details = card.locator(".test-result details.failure-details");
    assert.equal(await details.getAttribute("open"), null, "Details starts closed");
    const sentence = await textOf(card.locator(".test-result .failure-sentence"));
    await details.locator("summary").click();
    const shown = await details.locator("pre").allTextContents();
    await details.locator("summary").click();
    return { sentence, shown };
  };
  const zhSSH = await sshRefused();
  assert.ok(CJK.test(zhSSH.sentence), zhSSH.sentence);
  assert.ok(zhSSH.shown.length > 0 && zhSSH.shown.every((d) => d !== zhSSH.sentence), JSON.stringify(zhSSH));
  // The program's own text of the refusal, as it wrote it, is kept.
  assert.ok(zhSSH.shown.some((d) => /SSH/.test(d) && CJK.test(d)), JSON.stringify(zhSSH.shown));
  await assertPageLanguage(page, "connectors (SSH refused)", 'li.connector[data-kind="ssh"] .test-result');
  await screenshot("failures-ssh-zh-CN");

  // ---- (zh-CN) a dialog cancelled: nothing to report ----
  await card.locator("button.choose-key").click();
  await shownDialog().waitFor();
  await shownDialog().locator(".shell-dialog-entry").first().waitFor();
  await assertPageLanguage(page, "the key's open-file dialog", "dialog.shell-dialog[open]");
  // Nothing the dialog lacks shows as a word ("null" under the list).
  assert.ok(!/\bnull\b|\bundefined\b/.test(await shownDialog().innerText()), await shownDialog().innerText());
  await screenshot("failures-dialog-zh-CN");
  await shownDialog().locator(".shell-dialog-cancel").click();
  await shownDialog().waitFor({ state: "detached" });
  assert.equal(await page.locator("#notice.error").count(), 0);

  // ---- (zh-CN) a runtime installed with the network out of reach ----
  await page.locator("#tab-runtimes").click();
  const runtime = page.locator('#runtime-list li.runtime[data-id="ai-image-runtime"]');
  // The failed install's line: one sentence, pip's output under a closed Details.
  const installFailure = async () => {
    const details = runtime.locator(".runtime-health details.failure-details");
    assert.equal(await details.getAttribute("open"), null, "Details starts closed");
    const sentence = await textOf(runtime.locator(".runtime-health-sentence"));
    assert.ok(!/Retrying|exit status/.test(sentence), sentence);
    await details.locator("summary").click();
    const shown = (await details.locator("pre").allTextContents()).join("\n");
    assert.match(shown, /Retrying|ERROR/, "pip's output is kept under Details");
    await details.locator("summary").click();
    return sentence;
  };
  await runtime.locator("button.install-runtime").click();
  // The install over (the card no longer busy) with its failure shown. pip starts, retries
  // the dead proxy with its own back-off and gives up at the machine's pace (minutes on a
  // loaded two-core machine), so this waits for the install's end within the test's budget.
  await page.locator('#runtime-list li.runtime[data-id="ai-image-runtime"][aria-busy="false"] .runtime-health.error .runtime-health-sentence').waitFor({ timeout: 4 * waitLong });
  assert.equal(await installFailure(), "安装没有完成。请检查网络连接（或代理设置）后重试；安装程序的输出在“详情”里。");
  await assertPageLanguage(page, "runtimes (install failed)", '#runtime-list li.runtime[data-id="ai-image-runtime"] .runtime-health');
  await screenshot("failures-runtime-zh-CN");

  // ---- the English page: the same failures, each one sentence in English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.documentElement.lang === "en-US");
  await runtime.locator(".runtime-health-sentence", { hasText: "The install did not finish." }).waitFor();
  assert.equal(
    await installFailure(),
    "The install did not finish. Check the network connection (or the proxy settings) and try again; what the installer wrote is under Details.",
  );
  await assertPageLanguage(page, "runtimes (install failed)", '#runtime-list li.runtime[data-id="ai-image-runtime"] .runtime-health');
  await screenshot("failures-runtime-en-US");

  await page.locator("#tab-connectors").click();
  const enSSH = await sshRefused();
  assert.ok(!CJK.test(enSSH.sentence), "the English sentence: " + enSSH.sentence);
  // Under Details: the English of the program's text and the program's text itself.
  assert.ok(enSSH.shown.some((d) => CJK.test(d)), JSON.stringify(enSSH.shown));
  await assertPageLanguage(page, "connectors (SSH refused)", 'li.connector[data-kind="ssh"] .test-result');
  await screenshot("failures-ssh-en-US");

  // The refusals reached the program's sshd (not a port closed by the kernel).
  await sshdLog.until((l) => /Invalid user quarnel-no-such-user/.test(l), "with sshd refusing the user");

  assert.deepEqual(pageErrors, []);
  console.log("failure sentences flow: passed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "failures-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  sshd.kill("SIGTERM");
  await exited(sshd);
  fs.rmSync(home, { recursive: true, force: true });
}
