// The Packaging view against the real program: `quarnel --headless` on a fresh home, Debian's
// Chromium driven by playwright-core. A QNAPP project folder typed into the view is analysed
// (app, counts, the paths packing leaves out); a password mismatch is refused with the
// program's text; the build environment report shows this machine; the Canvas's "package"
// without a signing identity leads to Packaging, where the identity is made under the name
// typed and the Canvas's project is packed; the package is packed through the page's save
// dialog with its progress lines ending "done" and the file written, then packed and signed
// again from the list of packages made; the Canvas's QNAPP projects are offered as projects;
// and the Canvas offers "package" for a QNAPP canvas. Each saved package verifies as signed by
// the identity made (the program's own import preview of the file's bytes).
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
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

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-packaging-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

// The fixture project: three files packed, a dependency folder and system junk left out.
const project = path.join(home, "projects", "pack fixture");
writeJSON(path.join(project, "app.json"), {
  schemaVersion: 1, appId: "pack.fixture", name: "打包夹具", version: "2.0.1", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
});
fs.writeFileSync(path.join(project, "index.html"), "<!doctype html><title>pack</title><script src=app.js></script>");
fs.writeFileSync(path.join(project, "app.js"), "console.log('packed');");
fs.mkdirSync(path.join(project, "node_modules", "dep"), { recursive: true });
fs.writeFileSync(path.join(project, "node_modules", "dep", "index.js"), "module.exports = 1;");
fs.writeFileSync(path.join(project, ".DS_Store"), "junk");
const outDir = path.join(home, "out");
fs.mkdirSync(outDir);

const { quarnel, out } = startProgram(home, "quarnel-packaging-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const hostArch = { x64: "amd64", arm64: "arm64" }[process.arch] || process.arch;

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const text = (selector) => page.locator(selector).textContent();
// The program's import preview of a package file (read after the step, where it landed).
const preview = (file) =>
  page.evaluate(([name, data]) => window.go.desktopapp.App.AppsPreviewImportData(name, data), [path.basename(file), fs.readFileSync(file).toString("base64")]);
async function saveInDialog(folder, name) {
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  // The program's title, in the page's language.
  const english = (await page.evaluate(() => document.documentElement.lang)) === "en-US";
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), english ? "Save the QNAPP app package" : "保存QNAPP应用包");
  await dialog.locator(".shell-dialog-path").fill(folder);
  await dialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, folder);
  await dialog.locator(".shell-dialog-name").fill(name);
  await dialog.locator(".shell-dialog-pick").click();
}
const noticeHas = (part) => page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), part);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const expectedFailures = [];
  ({ browser, page } = await openPage(chromium, {
    loopbackOnly: false,
    viewport: { width: 1280, height: 1000 },
    pageErrors,
    failedCalls,
    ignoreFailure: (name, body) => expectedFailures.some((e) => name.endsWith(e.op) && body.includes(e.text)),
  }));
  await page.goto(url);
  await waitForInterface(page);

  // ---- the tab and the empty identity ----
  await page.locator("#tab-packaging").click();
  assert.equal(await page.locator("#tab-packaging").textContent(), "打包");
  await page.locator("#pack-identity-none").waitFor();
  assert.equal(await text("#pack-password-state"), "未设置开发者密码。");

  // ---- the typed-in project's analysis ----
  // A refresh of the view that lands while the path is being typed keeps the field, its focus
  // and every key typed.
  await page.locator("#pack-project-path").fill(project.slice(0, 4));
  await page.locator("#pack-project-path").press("End");
  await page.evaluate(() => {
    document.getElementById("pack-project-path").dataset.before = "1";
    document.getElementById("refresh-packaging").click();
  });
  await page.waitForFunction(() => document.getElementById("pack-project-path")?.dataset.before === undefined);
  await page.keyboard.type(project.slice(4));
  assert.equal(await page.locator("#pack-project-path").inputValue(), project);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "pack-project-path");
  await page.locator("#pack-analyze").click();
  await page.locator("#pack-analysis").waitFor();
  assert.equal(await text("#pack-analysis-app"), "打包夹具（pack.fixture） 2.0.1");
  assert.match(await text("#pack-analysis-counts"), /^将打包 3 个文件，共 /);
  assert.deepEqual(await page.locator("#pack-skipped li").allTextContents(), [".DS_Store", "node_modules"]);
  assert.equal(await page.locator(".pack-warning").count(), 1);
  await screenshot("packaging-analysis-zh-CN");

  // ---- the build environment report of this machine ----
  await page.locator("#pack-check-environment").click();
  await page.locator("#pack-env-platform").waitFor();
  assert.equal(await text("#pack-env-platform"), "平台：linux/" + hostArch);
  const ready = await page.locator("#pack-env-ready").getAttribute("data-ready");
  assert.ok(ready === "true" || ready === "false");
  if (ready === "false") assert.match(await text("#pack-env-ready"), /^缺少：/);
  assert.match(await text("#pack-env-compiler"), /^C 编译器：(就绪|未就绪)$/);

  // ---- a password mismatch is the program's refusal, before any dialog ----
  expectedFailures.push({ op: "QNAppSignerBuildAndSavePackage", text: "两次输入的密码不一致" });
  await page.locator("#pack-enable-password").check();
  await page.locator("#pack-import-password").fill("secret-1");
  await page.locator("#pack-confirm-password").fill("secret-2");
  await page.locator("#pack-start").click();
  await noticeHas("两次输入的密码不一致");
  assert.equal(await page.locator("dialog.shell-dialog[open]").count(), 0);
  await page.locator("#pack-enable-password").uncheck();

  // ---- the Canvas's "package" without an identity: Packaging makes one, asking its name ----
  await page.locator("#tab-canvas").click();
  await page.locator("#new-project-type").selectOption("qnapp");
  await page.locator("#create-project").click();
  await page.locator("#package-project").click();
  await page.locator("#pack-canvas-request").waitFor();
  assert.equal(await page.locator("#view-packaging").isVisible(), true);
  assert.equal(await page.locator("dialog.shell-dialog[open]").count(), 0, "no save dialog before an identity exists");
  assert.match(await text("#pack-canvas-request p"), /需要先有签名身份/);
  assert.equal(await page.locator("#pack-canvas-package").isDisabled(), true);
  await page.waitForFunction(() => document.activeElement?.id === "pack-identity-name-input");
  await page.keyboard.type("示例工作室");
  await page.keyboard.press("Enter");
  await page.locator("#pack-identity-fingerprint").waitFor();
  assert.equal(await text("#pack-identity-name"), "显示名称：示例工作室");
  assert.match(await text("#pack-identity-fingerprint"), /^公钥指纹：SHA256:[0-9a-f]{64}$/);
  await page.locator("#pack-canvas-package:not([disabled])").click();
  await saveInDialog(outDir, "canvas app");
  const canvasPacked = path.join(outDir, "canvas-app.qnapp");
  await noticeHas(canvasPacked);
  await page.locator("#pack-canvas-request").waitFor({ state: "detached" });
  const canvasPreview = await preview(canvasPacked);
  assert.equal(canvasPreview.signatureVerified, true);
  assert.equal(canvasPreview.sourceStatus, "self_signed");
  assert.equal(canvasPreview.publisher, "示例工作室");

  // The Canvas's QNAPP project is offered as a project of the view.
  const canvasProject = page.locator("#pack-canvas-projects option").nth(1);
  const canvasRoot = await canvasProject.getAttribute("value");
  assert.ok(canvasRoot && fs.statSync(canvasRoot).isDirectory(), "the Canvas project's folder: " + canvasRoot);
  await page.locator("#pack-canvas-projects").selectOption(canvasRoot);
  await page.waitForFunction((root) => document.getElementById("pack-project-path")?.value === root, canvasRoot);
  await page.waitForFunction(() => (document.getElementById("pack-analysis-app")?.textContent || "打包夹具（pack.fixture） 2.0.1") !== "打包夹具（pack.fixture） 2.0.1");

  // ---- packing the typed-in project through the save dialog ----
  await page.locator("#pack-project-path").fill(project);
  await page.locator("#pack-analyze").click();
  await page.waitForFunction(() => document.getElementById("pack-analysis-app")?.textContent === "打包夹具（pack.fixture） 2.0.1");
  await page.locator("#pack-start").click();
  const dialog = page.locator("dialog.shell-dialog[open]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "保存QNAPP应用包");
  assert.match(await dialog.locator(".shell-dialog-name").inputValue(), /\.qnapp$/);
  await dialog.locator(".shell-dialog-path").fill(outDir);
  await dialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, outDir);
  await dialog.locator(".shell-dialog-name").fill("my app: v1?.zip");
  await dialog.locator(".shell-dialog-pick").click();
  const packed = path.join(outDir, "my-app-v1.qnapp");
  await noticeHas(packed);
  await page.waitForFunction(() => document.getElementById("pack-build-stage")?.dataset.stage === "done");
  assert.equal(await page.locator("#pack-build-stage").getAttribute("data-active"), "false");
  assert.equal(await text("#pack-build-stage"), "构建：完成");
  assert.match(await page.locator("#pack-build-stage").getAttribute("data-operation-id"), /^qnapp-pack-[a-z0-9-]+$/);
  assert.ok(fs.statSync(packed).size > 0);
  assert.equal(await page.locator("#pack-cancel-build").isDisabled(), true);
  assert.equal((await preview(packed)).signatureVerified, true);
  await screenshot("packaging-packed-zh-CN");

  // ---- the package made is packed and signed again from the list ----
  const packedRow = page.locator("#pack-packed li.pack-packed-item", { hasText: packed });
  await packedRow.locator(".pack-sign-again").click();
  await saveInDialog(outDir, "my app again");
  const again = path.join(outDir, "my-app-again.qnapp");
  await noticeHas(again);
  await page.locator("#pack-packed li.pack-packed-item", { hasText: again }).waitFor();
  const againPreview = await preview(again);
  assert.equal(againPreview.signatureVerified, true);
  assert.equal(againPreview.appId, "pack.fixture");
  assert.equal(againPreview.publisher, "示例工作室");
  assert.equal(await page.locator("#pack-resign-note").isVisible(), true);

  // ---- English ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-packaging")?.textContent === "Packaging");
  assert.equal(await text("#pack-start"), "Pack and sign");
  assert.equal(await page.locator("#pack-sign-again, .pack-sign-again").first().textContent(), "Pack and sign again…");
  assert.equal(await text("#pack-resign-note"), "An existing .qnapp file is not signed again as it is: pack and sign it again from its project folder.");
  assert.match(await text("#pack-analysis-counts"), /^3 files to pack, /);
  assert.equal(await text("#pack-env-platform"), "Platform: linux/" + hostArch);
  assert.equal(await text("#pack-build-stage"), "Build: Done");

  // ---- the Canvas offers "package" for a QNAPP canvas ----
  await page.locator("#tab-canvas").click();
  // The canvas shown is a QNAPP one too (made above): the new one has shown once the list of
  // recent projects marks another one current.
  const before = await page.locator("#recent-list li.current").getAttribute("data-id");
  await page.locator("#new-project-type").selectOption("qnapp");
  await page.locator("#create-project").click();
  await page.waitForFunction((id) => {
    const current = document.querySelector("#recent-list li.current");
    return current && current.dataset.id !== id && document.getElementById("package-project");
  }, before);
  assert.equal(await text("#package-project"), "Package");
  expectedFailures.push({ op: "CanvasBuildAndPackageCurrentQNAppProject", text: "已取消保存" });
  // The button is pressed, the project changes meanwhile (an AI client writes one of its files,
  // and the page reads the project again and draws its head again), then the button is
  // released: that is a click all the same.
  const box = await page.locator("#package-project").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const current = await page.locator("#recent-list li.current").getAttribute("data-id");
  await page.evaluate(() => document.querySelectorAll("#recent-list li").forEach((li) => (li.dataset.before = "1")));
  await page.evaluate((id) => window.go.desktopapp.App.CanvasSaveProjectFile(id, "notes.txt", "written meanwhile"), current);
  await page.waitForFunction(() => document.querySelector("#recent-list li.current") && !document.querySelector("#recent-list li[data-before]"));
  await page.mouse.up();
  await dialog.waitFor();
  assert.equal(await dialog.locator(".shell-dialog-title").textContent(), "Save the QNAPP app package");
  await dialog.locator(".shell-dialog-cancel").click();
  await until(async () => (await page.locator("dialog.shell-dialog[open]").count()) === 0);
  // A closed dialog is a cancellation: no failure is shown.
  assert.equal(await page.locator("#notice.error").count(), 0);
  await screenshot("packaging-canvas-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "packaging-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
