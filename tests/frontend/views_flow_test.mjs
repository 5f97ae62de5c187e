// The page's views of proposals, image canvases, Markdown pictures, project moves, runtimes,
// staged files and jobs against the real program: `quarnel --headless` on a fresh home, Debian's Chromium
// driven by playwright-core, and the official MCP TypeScript SDK client as the AI client. The
// page runs in Chinese first and in English after the switch; the program's own dialogs are
// answered in the page. Every view visited shows one language only (page_language.mjs).
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, mcpState, dialogHelpers, openPage, png,
  reportFailure, saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-views-"));
const mcpPort = await freePort();
const canvasDir = path.join(home, ".quar-nel/canvas");
writeJSON(path.join(canvasDir, "state.json"), mcpState(mcpPort));
// Pictures to add to an image canvas, and a folder to move a project into.
fs.mkdirSync(path.join(home, "pics"));
fs.writeFileSync(path.join(home, "pics/red.png"), png(64, 48, [220, 30, 30]));
fs.mkdirSync(path.join(home, "sites"));
// An installed app whose commands write log lines and a result file, or wait to be cancelled.
const appId = "views.fixture";
writeJSON(path.join(home, ".quar-nel/apps", appId, "app.json"), {
  schemaVersion: 1,
  appId,
  name: "Views fixture",
  version: "1.0.0",
  entry: "index.html",
  commands: {
    make: { executable: "/bin/sh", baseArgs: ["make.sh"] },
    wait: { executable: "/bin/sh", baseArgs: ["wait.sh"] },
  },
});
fs.writeFileSync(path.join(home, ".quar-nel/apps", appId, "index.html"), "<!doctype html><title>fixture</title>");
fs.writeFileSync(
  path.join(home, ".quar-nel/apps", appId, "make.sh"),
  'echo "第一步 step one"\necho "step two"\nprintf "结果 result of the fixture\\n" > "$QUARNEL_OUTPUT_DIR/result.txt"\n',
);
fs.writeFileSync(path.join(home, ".quar-nel/apps", appId, "wait.sh"), 'echo "waiting"\nexec sleep 120\n');
// An app whose job takes text files (its dialog offers only those), and one that declares no
// job (nothing can be staged for it, so the Files view does not offer it).
const textAppId = "views.texts";
writeJSON(path.join(home, ".quar-nel/apps", textAppId, "app.json"), {
  schemaVersion: 1, appId: textAppId, name: "Text taker", version: "1.0.0", entry: "index.html",
  fileDialog: { title: "选择文本", filters: [{ displayName: "Text", pattern: "*.txt" }] },
  commands: { process: { executable: "/bin/true" } },
});
fs.writeFileSync(path.join(home, ".quar-nel/apps", textAppId, "index.html"), "<!doctype html><title>texts</title>");
const noJobAppId = "views.nojob";
writeJSON(path.join(home, ".quar-nel/apps", noJobAppId, "app.json"), {
  schemaVersion: 1, appId: noJobAppId, name: "No job", version: "1.0.0", entry: "index.html", commands: {},
  runtime: { web: { executable: "python3", pythonAdapter: "http-server", args: ["server.py"] } },
});
fs.writeFileSync(path.join(home, ".quar-nel/apps", noJobAppId, "index.html"), "<!doctype html><title>no job</title>");
fs.writeFileSync(path.join(home, "pics/note.txt"), "a note\n");

// The desktop opener stands in as a script that records what it is asked to open.
const opened = path.join(home, "opened.txt");
fs.mkdirSync(path.join(home, "bin"));
fs.writeFileSync(path.join(home, "bin/gio"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
const openedLines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8") : "");

const { quarnel, out } = startProgram(home, "quarnel-views-stderr.log", { env: { PATH: path.join(home, "bin") + ":/usr/bin:/bin" } });

let browser = null;
let client = null;
let page = null;
const pageErrors = [];
const failedCalls = [];

// Each view visited is kept as a screenshot, and its visible text is checked for one language
// (page_language.mjs); what mixes in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};

// The program's dialog shown in the page: goes to a folder, then picks an entry or the folder.
const { shownDialog, dialogGoTo } = dialogHelpers(() => page);

async function newProject(type) {
  const before = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject?.id || ""));
  await page.locator("#new-project-type").selectOption(type);
  await page.locator("#create-project").click();
  let id = "";
  await until(async () => {
    id = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject?.id || ""));
    return id !== "" && id !== before;
  });
  // The page draws the new project on a later event: wait until it shows the new project's
  // folder, so that callers reading #project-path never get the previous project's.
  const rootPath = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject?.rootPath || ""));
  await page.waitForFunction((p) => document.getElementById("project-path")?.textContent === p, rootPath);
  await page.locator("#project-name").waitFor();
  return id;
}

async function callTool(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.notEqual(r.isError, true, name + ": " + JSON.stringify(r).slice(0, 2000));
  return r.structuredContent ?? JSON.parse(r.content[0].text);
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  await out.until((l) => l.startsWith("Canvas MCP server:"), "with the MCP address");
  const mcpURL = `http://127.0.0.1:${mcpPort}/mcp`;

  // Opening a result that was deleted fails on purpose (the page shows why).
  // Cancelling the stage dialog answers the cancellation.
  const ignoreFailure = (name, body) =>
    (name.endsWith("/ResultsOpen") && body.includes("PATH_NOT_FOUND")) || (name.endsWith("/FilesStageDialog") && body.includes("已取消选择"));
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, failedCalls, ignoreFailure }));
  const response = await page.goto(url);
  // Pictures only from this server and from blob: addresses the page makes.
  assert.match(response.headers()["content-security-policy"] || "", /img-src 'self' blob: data: http:\/\/127\.0\.0\.1:\*;/);
  await waitForInterface(page);

  const token = JSON.parse(fs.readFileSync(path.join(canvasDir, "state.json"), "utf8")).config.token;
  assert.ok(token, "the MCP token is stored");
  client = new Client({ name: "views-flow-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpURL), { requestInit: { headers: { Authorization: "Bearer " + token } } }));

  // ---- (zh-CN) a patch proposal of an AI client: shown with its diff, approved, written ----
  const webId = await newProject("html");
  const root = (await page.locator("#project-path").textContent()).trim();
  const original = fs.readFileSync(path.join(root, "index.html"), "utf8");
  const lines = original.split("\n");
  const changed = [...lines.slice(0, 2), "<!-- 由 AI 提议 -->", ...lines.slice(3)].join("\n");
  const removedLine = lines[2];
  const hostile = '<img src=x onerror="window.__pwned=1">改标题';
  await callTool("propose_canvas_patch", { canvasId: webId, summary: hostile, updatedFiles: { "index.html": changed }, sourceClient: "views-test" });
  const proposal = page.locator("#proposal-list li.proposal.patch").first();
  await proposal.waitFor();
  assert.equal(await proposal.locator(".proposal-title").textContent(), hostile);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await proposal.locator(".proposal-outcome").textContent(), "待处理");
  await proposal.locator("button.show-changes").click();
  await proposal.locator(".diff-line.add").first().waitFor();
  assert.deepEqual(await proposal.locator(".diff-line.add").allTextContents(), ["+ <!-- 由 AI 提议 -->\n"]);
  if (removedLine !== undefined) assert.deepEqual(await proposal.locator(".diff-line.del").allTextContents(), ["- " + removedLine + "\n"]);
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), original, "nothing written before the approval");
  await screenshot("proposal-zh-CN");
  await proposal.locator("button.approve-proposal").click();
  await page.waitForFunction(() => document.querySelector("#proposal-list li.proposal.patch .proposal-outcome")?.textContent === "已应用");
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), changed);
  assert.equal(await proposal.locator("button.approve-proposal").count(), 0);

  // A rejected proposal writes nothing and says so in place. Another proposal arrives between
  // the press and the release of the click (the list is drawn again, the new one on top): the
  // button pressed is the same one afterwards, so the click lands.
  await callTool("propose_canvas_patch", { canvasId: webId, summary: "second", updatedFiles: { "index.html": "<p>never</p>\n" }, sourceClient: "views-test" });
  const second = page.locator("#proposal-list li.proposal.patch", { hasText: "second" });
  const rejectSecond = second.locator("button.reject-proposal");
  const centre = async (locator) => {
    const box = await locator.boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  await page.mouse.move(...(await centre(rejectSecond)));
  await page.mouse.down();
  await callTool("propose_canvas_patch", { canvasId: webId, summary: "while pressed", updatedFiles: { "index.html": "<p>later</p>\n" }, sourceClient: "views-test" });
  await page.locator("#proposal-list li.proposal.patch", { hasText: "while pressed" }).waitFor();
  await page.mouse.move(...(await centre(rejectSecond)));
  await page.mouse.up();
  await page.waitForFunction(() => [...document.querySelectorAll("#proposal-list li.proposal .proposal-outcome")].some((e) => e.textContent === "已拒绝"));
  // The one that came meanwhile goes too (its toast would stand over later buttons).
  await page.locator("#proposal-list li.proposal.patch", { hasText: "while pressed" }).locator("button.reject-proposal").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#proposal-list li.proposal")].filter((e) => e.textContent.includes("已拒绝")).length === 2);
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), changed);
  // An approval that cannot be written (a link out of the project) fails in place and writes
  // nothing outside.
  const outside = path.join(home, "outside.html");
  fs.writeFileSync(outside, "<p>outside</p>\n");
  fs.symlinkSync(outside, path.join(root, "link.html"));
  await callTool("propose_canvas_patch", { canvasId: webId, summary: "third", updatedFiles: { "link.html": "<p>escaped</p>\n" }, sourceClient: "views-test" });
  const third = page.locator("#proposal-list li.proposal.patch", { hasText: "third" });
  await third.locator("button.approve-proposal").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#proposal-list li.proposal.status-error .proposal-outcome")].some((e) => e.textContent.startsWith("失败：")));
  assert.equal(fs.readFileSync(outside, "utf8"), "<p>outside</p>\n");
  await until(() => failedCalls.some((c) => c.startsWith("/bind/CanvasDecideProposal 403")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/CanvasDecideProposal 403")));

  // A file written behind the program's back shows after a reload from disk.
  fs.writeFileSync(path.join(root, "outside.txt"), "written outside\n");
  await page.locator("#refresh-project").click();
  await page.locator('#file-tree [data-path="outside.txt"]').waitFor();

  // ---- (zh-CN) a Markdown picture: pasted, stored in the project, shown in the preview ----
  const mdId = await newProject("markdown");
  const mdRoot = (await page.locator("#project-path").textContent()).trim();
  await page.locator('#file-tree [data-path="new.md"]').click();
  await page.locator("#markdown-preview").waitFor();
  await page.waitForFunction(() => document.getElementById("editor").value.length > 0);
  const pasted = png(20, 10, [20, 120, 220]);
  await page.locator("#editor").focus();
  await page.evaluate(() => {
    const ed = document.getElementById("editor");
    ed.setSelectionRange(ed.value.length, ed.value.length);
  });
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "截图.png", { type: "image/png" }));
    document.getElementById("editor").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, pasted.toString("base64"));
  await page.waitForFunction(() => /!\[截图\]\(\.\/files\/img-\d{5}\.png\)/.test(document.getElementById("editor").value));
  const link = /!\[截图\]\((\.\/files\/img-\d{5}\.png)\)/.exec(await page.locator("#editor").inputValue())[1];
  assert.deepEqual(fs.readFileSync(path.join(mdRoot, link)), pasted, "the picture is stored in the project");
  await page.waitForFunction(() => {
    const img = document.querySelector("#markdown-preview img");
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth === 20;
  });
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("editor-note").textContent === "已保存");
  assert.ok(fs.readFileSync(path.join(mdRoot, "new.md"), "utf8").includes(link));
  // A picture link out of the project is shown as its text, never loaded.
  await page.locator("#editor").fill("# 标题\n\n![外部](../../etc/passwd) ![远程](http://127.0.0.1:1/x.png)\n");
  await page.waitForFunction(() => document.querySelector("#markdown-preview h1")?.textContent === "标题");
  assert.equal(await page.locator("#markdown-preview img").count(), 0);
  await screenshot("markdown-zh-CN");
  await page.locator("#editor").fill(fs.readFileSync(path.join(mdRoot, "new.md"), "utf8"));

  // ---- (zh-CN) runtimes: listed with their status, a health check answers ----
  await page.locator("#tab-runtimes").click();
  await page.locator("#runtime-list li.runtime").first().waitFor();
  const runtimes = await page.evaluate(() => window.go.desktopapp.App.RuntimesList());
  assert.equal(await page.locator("#runtime-list li.runtime").count(), runtimes.length);
  for (const r of runtimes) {
    const row = page.locator(`#runtime-list li.runtime[data-id="${r.id}"]`);
    assert.equal(await row.locator(".runtime-status").getAttribute("data-status"), r.status);
    assert.notEqual((await row.locator(".runtime-status").textContent()).trim(), "");
  }
  const firstRow = page.locator("#runtime-list li.runtime").first();
  await firstRow.locator("button.health-runtime").click();
  await firstRow.locator(".runtime-health").waitFor();
  assert.notEqual((await firstRow.locator(".runtime-health").textContent()).trim(), "");
  await screenshot("runtimes-zh-CN");

  // ---- (zh-CN) files and jobs: a staged file, a job's lines and its result, a cancelled job ----
  await page.locator("#tab-files").click();
  // The apps offered are the installed ones that declare a job.
  await page.locator("#stage-app option").first().waitFor({ state: "attached" });
  const offered = await page.locator("#stage-app option").evaluateAll((os) => os.map((o) => o.value).sort());
  assert.deepEqual(offered, [appId, textAppId]);
  // The text app's dialog offers its text files only, and the view says so beforehand.
  await page.locator("#stage-app").selectOption(textAppId);
  await page.waitForFunction(() => document.getElementById("stage-accepts")?.textContent === "这个应用的任务接受：Text (*.txt)");
  await page.locator("#stage-file").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择文本");
  await dialogGoTo(path.join(home, "pics"));
  await shownDialog().locator('.shell-dialog-entry[data-name="note.txt"]').waitFor();
  assert.equal(await shownDialog().locator('.shell-dialog-entry[data-name="red.png"]').count(), 0);
  await shownDialog().locator(".shell-dialog-cancel").click();
  await shownDialog().waitFor({ state: "detached" });
  // The fixture declares no file kinds: the images of the program's default dialog.
  await page.locator("#stage-app").selectOption(appId);
  await page.waitForFunction(() => /^这个应用没有声明输入文件类型/.test(document.getElementById("stage-accepts")?.textContent || ""));
  await page.locator("#stage-file").click();
  await shownDialog().waitFor();
  await dialogGoTo(path.join(home, "pics"));
  await shownDialog().locator('.shell-dialog-entry[data-name="red.png"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  const staged = page.locator("#staged-files li.staged-file").first();
  await staged.waitFor();
  assert.equal(await staged.locator(".staged-name").textContent(), "red.png");
  const stagedPath = (await staged.locator("p.path").first().textContent()).trim();
  assert.deepEqual(fs.readFileSync(stagedPath), fs.readFileSync(path.join(home, "pics/red.png")));

  const made = page.evaluate((id) => window.go.desktopapp.App.JobsRun({ appId: id, commandId: "make" }), appId);
  const job = page.locator("#job-list li.job").first();
  await page.waitForFunction(() => /step two/.test(document.querySelector("#job-list li.job .job-log")?.textContent || ""));
  assert.match(await job.locator(".job-log").textContent(), /第一步 step one/);
  const madeInfo = await made;
  assert.equal(madeInfo.ok, true, JSON.stringify(madeInfo));
  await page.waitForFunction(() => document.querySelector("#job-list li.job .job-state")?.textContent === "已完成");
  const result = job.locator('li.result-file', { hasText: "result.txt" });
  await result.locator("button.preview-result").click();
  await page.waitForFunction(() => document.querySelector("#job-list .result-text")?.textContent === "结果 result of the fixture\n");
  const resultPath = await result.getAttribute("data-path");
  await result.locator("button.open-result").click();
  await until(() => openedLines() === "open " + resultPath + "\n");
  await result.locator("button.save-result").click();
  await shownDialog().waitFor();
  await dialogGoTo(home);
  await shownDialog().locator(".shell-dialog-name").fill("saved-result.txt");
  await shownDialog().locator(".shell-dialog-pick").click();
  // The file appears before its bytes are written: read it once the page says it was saved.
  await page.waitForFunction(() => (document.body.textContent || "").includes("已保存到"));
  assert.equal(fs.readFileSync(path.join(home, "saved-result.txt"), "utf8"), "结果 result of the fixture\n");
  // Once the result is deleted, "Open" says it is missing and opens nothing.
  fs.rmSync(resultPath);
  await result.locator("button.open-result").click();
  // The notice reads as its first piece; the whole text, path and all, waits under Details.
  await page.waitForFunction(() => document.querySelector("#notice.error .notice-text")?.textContent === "文件不存在");
  assert.ok((await page.locator("#notice details.failure-details pre").allTextContents()).includes("文件不存在: " + resultPath));
  assert.equal(openedLines(), "open " + resultPath + "\n");
  await page.locator("#notice button.link").click();

  const waited = page.evaluate((id) => window.go.desktopapp.App.JobsRun({ appId: id, commandId: "wait" }).catch((e) => ({ error: e.message })), appId);
  const waiting = page.locator("#job-list li.job.job-running").first();
  await page.waitForFunction(() => /waiting/.test(document.querySelector("#job-list li.job.job-running .job-log")?.textContent || ""));
  await waiting.locator("button.cancel-job").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#job-list li.job .job-state")].some((e) => e.textContent === "已取消"));
  await waited;
  await screenshot("files-zh-CN");

  // ---- the other locale from here on ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Quarnel is running.");
  await page.waitForFunction(() => document.getElementById("tab-runtimes").textContent === "Runtimes");
  await page.locator("#tab-runtimes").click();
  await firstRow.locator("button.health-runtime").waitFor();
  assert.equal(await firstRow.locator("button.health-runtime").textContent(), "Health check");
  await screenshot("runtimes-en-US");
  await page.locator("#tab-files").click();
  await page.waitForFunction(() => document.querySelector("#job-list li.job.job-completed .job-state")?.textContent === "Completed");
  assert.equal(await page.locator("#job-list li.job.job-completed button.preview-result").first().textContent(), "Hide preview");
  // The missing result in English: the sentence of its code, the code and the program's text
  // under a closed Details that opens on a click.
  await page.locator(`#job-list li.result-file[data-path="${resultPath}"] button.open-result`).click();
  await page.waitForFunction(() => document.querySelector("#notice.error .notice-text")?.textContent === "The file or folder does not exist.");
  await screenshot("files-missing-result-en-US");
  const missingDetails = page.locator("#notice details.failure-details");
  await missingDetails.locator("summary", { hasText: "Details" }).click();
  const missingShown = await missingDetails.locator("pre").allTextContents();
  assert.equal(missingShown[0], "PATH_NOT_FOUND");
  assert.ok(missingShown.some((d) => d.endsWith(resultPath)), JSON.stringify(missingShown));
  await page.locator("#notice button.link").click();

  // ---- (en-US) an image canvas: a picture added, an annotation drawn, read by an AI client ----
  await page.locator("#tab-canvas").click();
  await newProject("image");
  await page.locator("#image-empty").waitFor();
  await page.locator("#import-images").click();
  await shownDialog().waitFor();
  await dialogGoTo(path.join(home, "pics"));
  await shownDialog().locator('.shell-dialog-entry[data-name="red.png"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.waitForFunction(() => {
    const img = document.getElementById("image-current");
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth === 64;
  });
  const imageId = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject.id));
  assert.ok(await page.locator("#image-versions li.version").count() >= 1);
  const overlay = await page.locator("#image-overlay").boundingBox();
  await page.mouse.move(overlay.x + overlay.width * 0.25, overlay.y + overlay.height * 0.25);
  await page.mouse.down();
  await page.mouse.move(overlay.x + overlay.width * 0.5, overlay.y + overlay.height * 0.4, { steps: 5 });
  await page.mouse.move(overlay.x + overlay.width * 0.75, overlay.y + overlay.height * 0.75, { steps: 5 });
  await page.mouse.up();
  await page.locator("dialog.modal:not(.shell-dialog) input").fill("Make this part blue");
  await page.locator("dialog.modal:not(.shell-dialog) button.primary").click();
  await page.locator("#annotation-list li").first().waitFor();
  assert.equal(await page.locator("#annotation-list .annotation-desc").first().textContent(), "Make this part blue");
  await page.locator("#image-overlay .annotation-box.saved").first().waitFor();
  const annotations = await callTool("get_image_annotations", { canvasId: imageId });
  assert.equal(annotations.items.length, 1, JSON.stringify(annotations));
  const a = annotations.items[0];
  assert.equal(a.desc, "Make this part blue");
  assert.equal(a.type, "rect");
  for (const [got, want] of [[a.x, 0.25], [a.y, 0.25], [a.w, 0.5], [a.h, 0.5]]) assert.ok(Math.abs(got - want) < 0.05, JSON.stringify(a));
  // A click without a drag draws nothing.
  await page.mouse.click(overlay.x + 5, overlay.y + 5);
  assert.equal(await page.locator("dialog.modal:not(.shell-dialog)").count(), 0);
  await screenshot("image-canvas-en-US");
  // Removed in the page, gone for the AI client.
  await page.locator("#annotation-list button.remove-annotation").first().click();
  await page.locator("#annotation-empty").waitFor();
  assert.deepEqual((await callTool("get_image_annotations", { canvasId: imageId })).items ?? [], []);

  // A generated picture of an AI client waits with its picture; approved, it becomes a version.
  const versionsBefore = await page.locator("#image-versions li.version").count();
  const pm = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject.workspace.pm));
  await callTool("add_generated_image_layer", {
    canvasId: imageId,
    targetImageId: pm.imageId,
    mimeType: "image/png",
    imageBase64: png(64, 48, [30, 180, 60]).toString("base64"),
    note: "greener",
    sourceClient: "views-test",
  });
  const resultProposal = page.locator("#proposal-list li.proposal.result", { hasText: "greener" });
  await resultProposal.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector("#proposal-list li.proposal.result img.proposal-image");
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth === 64;
  });
  await resultProposal.locator("button.approve-proposal").click();
  await page.waitForFunction(() => document.querySelector("#proposal-list li.proposal.result .proposal-outcome")?.textContent === "Applied");
  await until(async () => (await page.locator("#image-versions li.version").count()) === versionsBefore + 1);
  // An edit request of an AI client is listed with its status and accepted.
  await callTool("propose_image_edit_request", {
    canvasId: imageId,
    targetImageId: pm.imageId,
    editType: "replace",
    region: { x: 0.1, y: 0.1, width: 0.3, height: 0.3 },
    instruction: "Put a tree here",
    preserveOutsideRegion: true,
    sourceClient: "views-test",
  });
  const editRequest = page.locator("#image-edit-requests li.proposal", { hasText: "Put a tree here" });
  await editRequest.waitFor();
  assert.equal(await editRequest.locator(".proposal-outcome").textContent(), "Waiting");
  await editRequest.locator("button.approve-proposal").click();
  await page.waitForFunction(() => document.querySelector("#image-edit-requests li.proposal .proposal-outcome")?.textContent === "Accepted");

  // The picture shown is saved where the save dialog says. An AI client's request arrives
  // between the press and the release of the click and redraws the panel: the button is the
  // same one afterwards, so the click lands.
  // Toasts stand over the page's lower right, where they may cover the button: those shown so
  // far are closed, so that the one the request below brings stands alone.
  while ((await page.locator("section.toast").count()) > 0) await page.locator("section.toast button.toast-close").first().click();
  const saveBox = await page.locator("#save-version").boundingBox();
  await page.mouse.move(saveBox.x + saveBox.width / 2, saveBox.y + saveBox.height / 2);
  await page.mouse.down();
  await callTool("propose_image_edit_request", {
    canvasId: imageId,
    targetImageId: pm.imageId,
    editType: "replace",
    region: { x: 0.5, y: 0.5, width: 0.2, height: 0.2 },
    instruction: "Add a cloud",
    preserveOutsideRegion: true,
    sourceClient: "views-test",
  });
  await page.locator("#image-edit-requests li.proposal", { hasText: "Add a cloud" }).waitFor();
  const saveBoxAfter = await page.locator("#save-version").boundingBox();
  await page.mouse.move(saveBoxAfter.x + saveBoxAfter.width / 2, saveBoxAfter.y + saveBoxAfter.height / 2);
  const underRelease = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.id || document.elementFromPoint(x, y)?.className || "",
    [saveBoxAfter.x + saveBoxAfter.width / 2, saveBoxAfter.y + saveBoxAfter.height / 2]);
  assert.equal(underRelease, "save-version", "what stands where the click is released");
  await page.mouse.up();
  await shownDialog().waitFor();
  await dialogGoTo(home);
  await shownDialog().locator(".shell-dialog-name").fill("saved-picture.png");
  await shownDialog().locator(".shell-dialog-pick").click();
  await until(() => fs.existsSync(path.join(home, "saved-picture.png")) && fs.statSync(path.join(home, "saved-picture.png")).size >= 8);
  assert.deepEqual(fs.readFileSync(path.join(home, "saved-picture.png")).subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));

  // ---- (en-US) a QNAPP project moves out of its temporary folder into one the user names ----
  await newProject("qnapp");
  assert.equal(await page.locator("#project-head .badge").textContent(), "QNAPP");
  assert.equal(await page.locator("#project-head .badge").getAttribute("data-type"), "qnapp");
  const tempRoot = (await page.locator("#project-path").textContent()).trim();
  await page.locator("#migrate-project").click();
  await shownDialog().waitFor();
  await dialogGoTo(path.join(home, "sites"));
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.locator("dialog.modal:not(.shell-dialog) input").fill("my-app");
  await page.locator("dialog.modal:not(.shell-dialog) button.primary").click();
  const movedRoot = path.join(home, "sites", "my-app");
  await page.waitForFunction((p) => document.getElementById("project-path")?.textContent === p, movedRoot);
  assert.ok(fs.statSync(movedRoot).isDirectory());
  assert.notEqual(movedRoot, tempRoot);
  await page.locator("#migrate-project").waitFor({ state: "detached" });
  // ... and downloads as a ZIP archive where the save dialog says.
  await page.locator("#download-project").click();
  await shownDialog().waitFor();
  await dialogGoTo(home);
  await shownDialog().locator(".shell-dialog-name").fill("my-app.zip");
  await shownDialog().locator(".shell-dialog-pick").click();
  await until(() => fs.existsSync(path.join(home, "my-app.zip")) && fs.statSync(path.join(home, "my-app.zip")).size > 0);
  assert.equal(fs.readFileSync(path.join(home, "my-app.zip")).subarray(0, 2).toString("latin1"), "PK");
  await screenshot("qnapp-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "views-failure" });
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
