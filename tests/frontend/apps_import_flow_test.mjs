// Packages coming in from the Apps view against the real program: `quarnel --headless` on a
// fresh home whose signing identity signed the fixture packages (qnapp_sign_probe), Debian's
// Chromium driven by playwright-core, and the python3 cloud stand-in serving the market's
// tickets and package files. A .qnapp dropped on the view installs, shows in the list and
// launches; an encrypted one waits for its import password; the file dialog imports the chosen
// package; the market installs an app by its id, a skill by its id (and uninstalls it) and an
// app by an app code; the texts in both locales.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, exited, mcpState, until, openPage, reportFailure,
  saveScreenshot, scriptAnswers, skipOrFail, startCloud, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const signProbe = process.env.QUARNEL_SIGN_PROBE || "";
if (!signProbe || !fs.existsSync(signProbe) || !fs.existsSync("/usr/bin/python3")) skipOrFail("qnapp_sign_probe (QUARNEL_SIGN_PROBE) and python3 are needed");
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-apps-import-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

// A page app project, packed and signed with the identity of the program's base folder.
function pack(appId, name, text, password = "") {
  const project = path.join(home, "projects", appId);
  writeJSON(path.join(project, "app.json"), {
    schemaVersion: 1, appId, name, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
    commands: { process: { executable: "/bin/true" } },
  });
  fs.writeFileSync(path.join(project, "index.html"), `<!doctype html><html><body><p id="out">${text}</p></body></html>`);
  const out = path.join(home, "pkgs", appId + ".qnapp");
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const run = spawnSync(signProbe, [base, project, out, ...(password ? [password] : [])], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return out;
}
const dropId = "dropped.fixture";
const dropped = pack(dropId, "拖入的应用", "written by the dropped app");
const lockedId = "locked.fixture";
const locked = pack(lockedId, "加密的应用", "locked app", "open-sesame");
const dialogId = "dialog.fixture";
pack(dialogId, "对话框应用", "chosen in the dialog");
const marketId = "market.fixture";
const marketPkg = pack(marketId, "市场应用", "from the market");
const codeId = "code.fixture";
const codePkg = pack(codeId, "应用码应用", "from an app code");
const skillZip = path.join(home, "skill.zip");
assert.equal(
  spawnSync("python3", ["-c", "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr('foo/SKILL.md','---\\nname: foo\\ndescription: a skill\\n---\\n# Foo\\n'); z.close()", skillZip]).status,
  0,
);
const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

const { cloud, cloudBase } = await startCloud(path.join(home, "cloud-requests.jsonl"));
const script = (answers) => scriptAnswers(cloudBase, answers);
const { quarnel, out } = startProgram(home, "quarnel-apps-import-stderr.log", { env: { QUARNEL_API_BASE_URL: cloudBase } });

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
const row = (id) => page.locator(`#app-list li.app-row[data-app-id="${id}"]`);

// Drops the file on the view's drop area as a user's drag from the desktop would.
async function drop(file) {
  const data = fs.readFileSync(file).toString("base64");
  await page.evaluate(
    ([b64, name]) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], name, { type: "application/octet-stream" }));
      const area = document.getElementById("app-import-drop");
      area.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      area.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    [data, path.basename(file).toUpperCase()],
  );
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1000 }, pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);
  await page.locator("#tab-apps").click();
  await page.locator("#app-import").waitFor();
  assert.equal(await page.locator("#app-import h3").textContent(), "导入与市场安装");
  assert.equal(await page.locator("#app-import-drop").textContent(), "把 .qnapp 应用包拖到这里");

  // ---- a dropped package installs, shows in the list and launches ----
  await drop(dropped);
  await row(dropId).waitFor();
  assert.equal(await row(dropId).locator(".app-name").textContent(), "拖入的应用");
  await row(dropId).locator("button.launch-app").click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${dropId}"]`);
  await panel.waitFor();
  const frame = await (await panel.locator("iframe").elementHandle()).contentFrame();
  await frame.waitForFunction(() => document.getElementById("out")?.textContent === "written by the dropped app");
  await screenshot("apps-import-dropped-zh-CN");

  // ---- an encrypted package waits for its password ----
  await drop(locked);
  // The note first says the file is being read and is cleared again before the preview: the
  // password button, shown after the password note is set, marks the waiting state.
  await page.locator("#app-import-pending:not([hidden])").waitFor();
  assert.equal(await page.locator("#app-import-note").textContent(), "LOCKED.FIXTURE.QNAPP 已加密，请输入导入密码后再导入。");
  assert.equal(await row(lockedId).count(), 0);
  await page.locator("#app-import-password").fill("open-sesame");
  await page.locator("#app-import-pending").click();
  await row(lockedId).waitFor();
  assert.equal(await page.locator("#app-import-note").isHidden(), true);
  assert.equal(await page.locator("#app-import-password").inputValue(), "");

  // ---- the file dialog: the chosen package imported ----
  await page.locator("#app-import-dialog").click();
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "导入 .qnapp 应用包");
  await dialog.locator(".shell-dialog-path").fill(path.join(home, "pkgs"));
  await dialog.locator(".shell-dialog-path").press("Enter");
  await dialog.locator(`.shell-dialog-entry[data-name="${dialogId}.qnapp"]`).dblclick();
  await row(dialogId).waitFor();
  // Closed without a choice: a cancellation, shown as no error.
  await page.locator("#app-import-dialog").click();
  await dialog.waitFor();
  await dialog.locator(".shell-dialog-cancel").click();
  await page.waitForFunction(() => !document.querySelector("#app-import-dialog").disabled);
  // The answer is recorded once its body has been read.
  await until(() => failedCalls.some((c) => c.includes("已取消导入")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.includes("已取消导入")));

  // ---- the market: an app by id, a skill by id, an app by code ----
  await script([
    { path: `market/apps/${marketId}/download-ticket`, json: { code: 0, message: "ok", data: { download_url: "/files/market.qnapp", package_sha256: sha256(marketPkg) } } },
    { path: "/files/market.qnapp", file: marketPkg },
  ]);
  await page.locator("#market-app-id").fill(marketId);
  await page.locator("#market-install-app").click();
  await row(marketId).waitFor();

  await script([
    { path: "market/skills/foo/download-ticket", json: { code: 0, message: "ok", data: { download_url: "/files/foo.zip", package_sha256: sha256(skillZip), name: "Foo", version: "1.0" } } },
    { path: "/files/foo.zip", file: skillZip },
  ]);
  await page.locator("#market-skill-id").fill("foo");
  await page.locator("#market-install-skill").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("Skill foo 已安装"));
  await page.locator("#market-skill-id").fill("foo");
  await page.locator("#market-uninstall-skill").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("Skill foo 已卸载"));

  await script([
    { path: "market/app-codes/resolve", json: { code: 0, message: "ok", data: { app_code_id: "ac-9", code: "C0DE", package_url: "/files/code.qnapp", package_sha256: sha256(codePkg) } } },
    { path: "/files/code.qnapp", file: codePkg },
  ]);
  await page.locator("#market-app-code").fill("C0DE");
  await page.locator("#market-install-code").click();
  await row(codeId).waitFor();
  const asked = fs.readFileSync(path.join(home, "cloud-requests.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const actions = asked.filter((r) => r.path.includes("install-log")).map((r) => JSON.parse(r.body).action);
  assert.deepEqual(actions, ["install_start", "install_success"]);
  // A market failure shows the program's text.
  await script([{ path: "market/apps/gone.app/download-ticket", json: { code: 0, message: "ok", data: { download_url: "/files/gone.qnapp" } } }, { path: "/files/gone.qnapp", status: 404 }]);
  await page.locator("#market-app-id").fill("gone.app");
  await page.locator("#market-install-app").click();
  await page.waitForFunction(() => (document.getElementById("notice")?.textContent || "").includes("下载失败（404）"));
  await until(() => failedCalls.some((c) => c.startsWith("/bind/MarketInstall 500")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/MarketInstall 500")));
  assert.equal(fs.readdirSync(path.join(base, "tmp")).filter((n) => n.startsWith("drag-import-")).length, 0);
  await screenshot("apps-import-market-zh-CN");

  // ---- English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-apps")?.textContent === "Apps");
  assert.equal(await page.locator("#app-import h3").textContent(), "Import and market installs");
  assert.equal(await page.locator("#app-import-dialog").textContent(), "Choose a .qnapp file…");
  assert.equal(await page.locator("#market-install-code").textContent(), "Install by app code");
  await screenshot("apps-import-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "apps-import-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  cloud.stdin.end();
  await exited(cloud);
  fs.rmSync(home, { recursive: true, force: true });
}
