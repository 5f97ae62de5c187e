// The interface page against the real program: `quarnel --headless` on a fresh home, Debian's
// Chromium driven by playwright-core, the official MCP TypeScript SDK client with the token
// the page shows, and `quarnel-cli` calling a connector (the MCP reference server over stdio)
// whose call waits for the Approve button of the page.
//
// Environment: QUARNEL_PROGRAM and QUARNEL_CLI_PROGRAM (the two programs),
// QUARNEL_TEST_SOURCE_DIR (for third_party/npm), QUARNEL_TEST_ARTIFACTS_DIR (screenshots).
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  cliProgram, exitWhenMissing, loadPackages, freePort, writeJSON, until, exited, mcpState, openPage,
  referenceCatalog, reportFailure, saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

// ---- a fresh home: the MCP server on a free port with confirmed Full Access, and one
// connector (the reference server over stdio) that asks for approval on every call ----

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-page-"));
const mcpPort = await freePort();
const canvasDir = path.join(home, ".quar-nel/canvas");
writeJSON(path.join(canvasDir, "state.json"), mcpState(mcpPort));
writeJSON(path.join(canvasDir, "connectors/registry/catalog.json"), referenceCatalog());
writeJSON(path.join(canvasDir, "connectors/state.json"), { schemaVersion: 5, instances: { every: { enabled: true } }, manifests: {} });

const { quarnel, out, env } = startProgram(home, "quarnel-stderr.log");

let browser = null;
let client = null;
let page = null;
const cliOut = [];
const failedCalls = [];
const pageErrors = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (page, name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const mcpLine = await out.until((l) => l.startsWith("Canvas MCP server:"), "with the MCP address");
  const mcpURL = `http://127.0.0.1:${mcpPort}/mcp`;
  assert.equal(mcpLine, "Canvas MCP server: " + mcpURL);
  const origin = new URL(url).origin;

  // An operation's failure is the page's to show (and the browser logs its status); script
  // errors and refused resources are faults of the page.
  ({ browser, page } = await openPage(chromium, {
    viewport: { width: 1024, height: 860 },
    grant: ["clipboard-read", "clipboard-write"],
    origin,
    pageErrors,
    failedCalls,
  }));
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const textOf = (selector) => page.locator(selector).textContent();

  // ---- the page starts: the secret leaves the address and is kept nowhere ----
  const response = await page.goto(url);
  const csp = response.headers()["content-security-policy"] || "";
  assert.match(csp, /default-src 'self'/);
  assert.match(csp, /frame-ancestors 'none'/);
  await waitForInterface(page);
  assert.equal(page.url(), origin + "/");
  assert.equal(await textOf("#locale"), "zh-CN");
  assert.deepEqual(await page.evaluate(() => [sessionStorage.length, localStorage.length, document.cookie]), [0, 0, ""]);

  // ---- Canvas: a new web project, its file tree, editing and saving index.html ----
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  await page.locator("#project-name").waitFor();
  const indexEntry = page.locator('#file-tree [data-path="index.html"]');
  await indexEntry.waitFor();
  await indexEntry.click();
  await page.waitForFunction(() => document.getElementById("editor").value.includes("<"));
  const marker = "page-flow-" + Date.now();
  const html = `<!doctype html>\n<html lang="zh-CN">\n<head><meta charset="utf-8"><title>落地页</title></head>\n<body><h1>你好，${marker}</h1></body>\n</html>\n`;
  await page.locator("#editor").fill(html);
  assert.equal(await page.locator("#save-file").isEnabled(), true);
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("save-file").disabled && document.getElementById("editor-note").textContent === "已保存");
  const root = (await textOf("#project-path")).trim();
  assert.ok(path.isAbsolute(root), "project path shown: " + root);
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), html);
  // The preview link serves the saved page.
  const previewHref = await page.locator("#preview-link").getAttribute("href");
  assert.match(previewHref, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.ok((await (await fetch(previewHref)).text()).includes(marker), "preview serves the saved page");

  // Names from outside are text: a project named like markup stays a name.
  const hostile = '<img src=x onerror="window.__pwned=1">名字';
  await page.locator("#rename-project").click();
  await page.locator("dialog.modal input").fill(hostile);
  await page.locator("dialog.modal button.primary").click();
  await page.waitForFunction((name) => document.getElementById("project-name").textContent === name, hostile);
  await page.waitForFunction(
    (name) => [...document.querySelectorAll("#recent-list .recent-name")].some((e) => e.textContent === name),
    hostile,
  );
  assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.locator("#rename-project").click();
  await page.locator("dialog.modal input").fill("落地页");
  await page.locator("dialog.modal button.primary").click();
  await page.waitForFunction(() => document.getElementById("project-name").textContent === "落地页");
  // "Open" with nothing typed opens nothing and says what to type; typing takes the hint away.
  const openButton = page.locator("form:has(#open-path) button[type=submit]");
  await openButton.click();
  await page.locator("#open-path-hint").waitFor();
  assert.equal(await textOf("#open-path-hint"), "请先输入要打开的文件夹的完整路径，例如 /home/你的用户名/my-site，然后再点“打开”。");
  assert.equal(await page.locator("#open-path").getAttribute("aria-invalid"), "true");
  assert.equal(await textOf("#project-name"), "落地页");
  await page.locator("#open-path").fill("/");
  await page.locator("#open-path-hint").waitFor({ state: "hidden" });
  await page.locator("#open-path").fill("");

  // Folders and files: create, rename, delete.
  await page.locator("#new-folder").click();
  await page.locator("dialog.modal input").fill("docs");
  await page.locator("dialog.modal button.primary").click();
  await page.locator('#file-tree [data-path="docs"]').click();
  await page.locator("#new-file").click();
  await page.locator("dialog.modal input").fill("notes.md");
  await page.locator("dialog.modal button.primary").click();
  await page.locator('#file-tree [data-path="docs/notes.md"]').waitFor();
  assert.ok(fs.statSync(path.join(root, "docs/notes.md")).isFile());
  await page.getByRole("button", { name: "重命名 docs/notes.md" }).click();
  await page.locator("dialog.modal input").fill("docs/readme.md");
  await page.locator("dialog.modal button.primary").click();
  await page.locator('#file-tree [data-path="docs/readme.md"]').waitFor();
  assert.ok(fs.existsSync(path.join(root, "docs/readme.md")) && !fs.existsSync(path.join(root, "docs/notes.md")));
  await page.getByRole("button", { name: "删除 docs", exact: true }).click();
  await page.locator("dialog.modal button.primary").click();
  await page.locator('#file-tree [data-path="docs"]').waitFor({ state: "detached" });
  assert.equal(fs.existsSync(path.join(root, "docs")), false);
  await indexEntry.click();
  await page.waitForFunction((m) => document.getElementById("editor").value.includes(m), marker);
  await screenshot(page, "canvas-zh-CN");

  // ---- MCP: the address and the token an AI client needs ----
  await page.locator("#tab-mcp").click();
  await page.waitForFunction((u) => document.getElementById("mcp-url")?.textContent === u, mcpURL);
  await page.locator("#mcp-state.ok").waitFor();
  await page.locator("#copy-mcp-url").click();
  await page.waitForFunction((u) => navigator.clipboard.readText().then((t) => t === u), mcpURL);
  const stored = JSON.parse(fs.readFileSync(path.join(canvasDir, "state.json"), "utf8")).config.token;
  const shownMasked = await textOf("#mcp-token");
  assert.ok(!shownMasked.includes(stored) && shownMasked.includes("•"), "token shown masked: " + shownMasked);
  await page.locator("#copy-mcp-token").click();
  await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t.startsWith("canvas-token-")));
  const token = await clipboard();
  assert.equal(token, stored);
  await screenshot(page, "mcp-zh-CN");

  // The official SDK client, with what the page gave, reads the work context of the project.
  const bootstrap = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap());
  const projectId = bootstrap.currentProject.id;
  client = new Client({ name: "page-flow-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(mcpURL), {
      requestInit: { headers: { Authorization: "Bearer " + token } },
    }),
  );
  const context1 = await client.callTool({ name: "get_work_context", arguments: {} });
  assert.notEqual(context1.isError, true, JSON.stringify(context1).slice(0, 2000));
  assert.ok(JSON.stringify(context1).includes(projectId), "work context names the project");

  // The call reaches the page's tool-call log and the MCP activity.
  await page.waitForFunction(() => [...document.querySelectorAll("#mcp-activity li")].some((li) => li.textContent.includes("get_work_context")));
  // Once the call has ended the one count of calls in progress, in the status line, reads 0,
  // the call's line says it finished, and no line of the list carries a count of its own.
  await page.waitForFunction(() => document.getElementById("mcp-active-calls")?.textContent === "进行中的调用：0");
  await page.waitForFunction(() => [...document.querySelectorAll("#mcp-activity li")].some((li) => /get_work_context( · .*)? · 已结束$/.test(li.textContent)));
  assert.equal(await page.locator("#mcp-activity li", { hasText: "进行中的调用" }).count(), 0);
  await page.locator("#tab-log").click();
  // The row names the operation readably (the internal name stays as its title) and the
  // client by the name it gave in its initialize request.
  await page.waitForFunction(() => [...document.querySelectorAll("#canvas-log-rows td.tool")].some((td) => td.title === "get_work_context"));
  const contextRow = page.locator("#canvas-log-rows tr", { has: page.locator('td.tool[title="get_work_context"]') }).first();
  assert.equal(await contextRow.locator("td.tool").textContent(), "获取工作上下文");
  assert.equal(await contextRow.locator("td.client").textContent(), "page-flow-test");
  // Every event is one sentence, its fields behind a disclosure.
  const logLine = page.locator('#events li.event[data-kind="canvas:log-appended"]').first();
  await logLine.waitFor();
  assert.match(await logLine.locator("summary").textContent(), /^\d{1,2}:\d{2}:\d{2} 工具调用：/);
  assert.equal(await logLine.locator("dl.event-fields").isVisible(), false);
  await logLine.locator("summary").click();
  assert.match(await logLine.locator("dl.event-fields").textContent(), /"toolName":/);

  // ---- an AI client writes the open file: the editor follows, unless it holds unsaved edits ----
  await page.locator("#tab-canvas").click();
  const aiWrite = async (content) => {
    const r = await client.callTool({ name: "write_canvas_file", arguments: { path: "index.html", content, overwrite: true } });
    assert.notEqual(r.isError, true, JSON.stringify(r).slice(0, 2000));
  };
  await aiWrite("<p>from the AI, first</p>\n");
  await page.waitForFunction(
    () =>
      document.getElementById("editor").value === "<p>from the AI, first</p>\n" &&
      document.getElementById("editor-note").textContent === "文件已被修改，已重新载入。",
  );
  await page.locator("#editor").fill("<p>mine</p>\n");
  await page.evaluate(() => {
    window.__rowBefore = document.querySelector('#file-tree [data-path="index.html"]');
  });
  await aiWrite("<p>from the AI, second</p>\n");
  await page.waitForFunction(() => document.querySelector('#file-tree [data-path="index.html"]') !== window.__rowBefore);
  assert.equal(await page.locator("#editor").inputValue(), "<p>mine</p>\n");
  assert.equal(await textOf("#editor-note"), "有未保存的修改");
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("editor-note").textContent === "已保存");
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), "<p>mine</p>\n");
  await page.locator("#editor").fill(html);
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("editor-note").textContent === "已保存");

  // ---- Connectors: connect from the page, then an agent's call waits for Approve ----
  await page.locator("#tab-connectors").click();
  const card = page.locator('#connector-list [data-id="every"]');
  await card.waitFor();
  await card.locator("button.connect").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.dataset.state === "connected");
  // The state word follows the page's locale.
  assert.equal(await page.locator('#connector-list [data-id="every"] .state').textContent(), "已连接");
  await screenshot(page, "connectors-zh-CN");

  await page.locator("#tab-log").click(); // the prompt comes whatever view is open
  const cli = spawn(cliProgram, ["agent", "call", "--request-stdin"], { env, stdio: ["pipe", "pipe", "pipe"] });
  cli.stdout.on("data", (d) => cliOut.push(d));
  cli.stderr.on("data", (d) => cliOut.push(d));
  cli.stdin.end(JSON.stringify({ schemaVersion: 1, instanceId: "every", toolName: "echo", arguments: { message: "from the page" } }));
  const prompt = page.locator("#prompts .prompt.approval");
  await prompt.waitFor();
  assert.match(await prompt.textContent(), /echo/);
  assert.match(await prompt.textContent(), /from the page/);
  assert.equal(await textOf("#approval-count"), "1");
  await screenshot(page, "approval-zh-CN");
  await prompt.locator("button.approve").click();
  const cliEnd = await exited(cli);
  const reply = JSON.parse(Buffer.concat(cliOut).toString("utf8"));
  assert.equal(cliEnd.code, 0, JSON.stringify(reply));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.content[0].text, "Echo: from the page");
  await prompt.waitFor({ state: "detached" });
  assert.equal(await page.locator("#approval-count").count(), 0);

  // Deny: the waiting call ends with the refusal.
  const denied = spawn(cliProgram, ["agent", "call", "--request-stdin"], { env, stdio: ["pipe", "pipe", "pipe"] });
  const deniedOut = [];
  denied.stdout.on("data", (d) => deniedOut.push(d));
  denied.stdin.end(JSON.stringify({ schemaVersion: 1, instanceId: "every", toolName: "echo", arguments: { message: "no" } }));
  await prompt.waitFor();
  await prompt.locator("button.deny").click();
  const deniedEnd = await exited(denied);
  const deniedReply = JSON.parse(Buffer.concat(deniedOut).toString("utf8"));
  assert.notEqual(deniedEnd.code, 0);
  assert.equal(deniedReply.ok, false);
  assert.match(JSON.stringify(deniedReply), /Connector 调用已被用户拒绝/);
  await prompt.waitFor({ state: "detached" });

  // Both calls are in the tool-call log beside the MCP tool calls: the approved one, its end,
  // and the denied one, each naming its connector and tool.
  await page.waitForFunction(() => document.querySelectorAll('#canvas-log-rows tr[data-call-type="connector"]').length >= 3);
  const connectorRows = await page.$$eval('#canvas-log-rows tr[data-call-type="connector"]', (rows) =>
    rows.map((r) => [...r.querySelectorAll("td")].slice(1).map((td) => td.textContent)),
  );
  assert.deepEqual(
    connectorRows.slice(0, 3).map((r) => [r[0], r[1], r[4].split(":")[0]]),
    [
      ["agent", "Connector every · echo", "已拒绝"],
      ["agent", "Connector every · echo", "已完成"],
      ["你", "批准了 agent 对 Connector every · echo 的调用", "已批准"],
    ],
  );
  assert.match(connectorRows[0][4], /Connector 调用已被用户拒绝/);
  // The AI client's writes name their file.
  assert.ok(
    await page.$$eval('#canvas-log-rows tr', (rows) =>
      rows.some((r) => r.querySelector("td.tool")?.title === "write_canvas_file" && r.querySelector("td.file")?.textContent === "index.html"),
    ),
  );
  await screenshot(page, "log-zh-CN");

  // Disconnect from the page.
  await page.locator("#tab-connectors").click();
  await card.locator("button.disconnect").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.dataset.state !== "connected");
  await card.locator("button.connect").waitFor();
  await page.locator("#tab-log").click();

  // A cancelled choice is no error to show; any other failure text is shown as it came.
  await page.evaluate(() =>
    import("/lib/ui.js").then((ui) => {
      ui.clearNotice();
      ui.showError(new Error("已取消选择"));
    }),
  );
  assert.equal(await page.locator("#notice").isHidden(), true);
  await page.evaluate(() => import("/lib/ui.js").then((ui) => ui.showError(new Error("路径不能为空"))));
  assert.equal(await textOf("#notice .notice-text"), "路径不能为空");
  await page.locator("#notice button").click();
  await page.locator("#notice").waitFor({ state: "hidden" });

  // ---- MCP settings: a new port is saved, and the server moves there ----
  const movedPort = await freePort();
  const movedURL = `http://127.0.0.1:${movedPort}/mcp`;
  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-port").fill(String(movedPort));
  // An AI client's call meanwhile redraws the view from the program's state, but not the
  // settings being edited.
  await page.evaluate(() => {
    window.__tokenBefore = document.getElementById("mcp-token");
  });
  await client.callTool({ name: "get_work_context", arguments: {} });
  await page.waitForFunction(() => document.getElementById("mcp-token") !== window.__tokenBefore);
  assert.equal(await page.locator("#mcp-port").inputValue(), String(movedPort));
  await page.locator("#save-mcp").click();
  await page.waitForFunction(
    (u) => document.getElementById("mcp-url")?.textContent === u && document.getElementById("mcp-state")?.classList.contains("ok"),
    movedURL,
  );
  const savedConfig = JSON.parse(fs.readFileSync(path.join(canvasDir, "state.json"), "utf8")).config;
  assert.equal(savedConfig.preferredPort, movedPort);
  assert.equal(savedConfig.permissionLevel, 6);
  const moved = new Client({ name: "page-flow-test-moved", version: "1.0.0" });
  await moved.connect(new StreamableHTTPClientTransport(new URL(movedURL), { requestInit: { headers: { Authorization: "Bearer " + token } } }));
  const context2 = await moved.callTool({ name: "get_work_context", arguments: {} });
  assert.ok(JSON.stringify(context2).includes(projectId));
  await moved.close();

  // Restart keeps the server at its address; the tunnel without cloudflared says what is missing.
  await page.locator("#restart-mcp").click();
  await page.waitForFunction(
    (u) => document.getElementById("mcp-url")?.textContent === u && document.getElementById("mcp-state")?.classList.contains("ok"),
    movedURL,
  );
  await page.evaluate(() => import("/lib/ui.js").then((ui) => ui.clearNotice()));
  await page.locator("#start-tunnel").click();
  await page.locator("#notice.error").waitFor();
  const tunnelError = await textOf("#notice .notice-text");
  assert.match(tunnelError, /cloudflared|Cloudflare/);
  // The program's own text, as the operation answered it (and the only failure of the flow).
  await until(() => failedCalls.some((c) => c.startsWith("/bind/CanvasStartCloudflareTunnel 500") && c.includes(tunnelError)));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/CanvasStartCloudflareTunnel")));
  assert.equal(await textOf("#tunnel-installed"), "未安装 cloudflared。");

  // ---- the other locale: the program is told, the page redraws ----
  // The redraw comes between the press and the release of a click on a tab: the tab is the
  // same button afterwards (released where its new label put it), so the click lands and its
  // view shows.
  const centre = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  await page.mouse.move(...(await centre("#tab-apps")));
  await page.mouse.down();
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Quarnel is running.");
  await page.waitForFunction(() => document.getElementById("tab-apps").textContent === "Apps");
  await page.mouse.move(...(await centre("#tab-apps")));
  await page.mouse.up();
  await page.waitForFunction(() => !document.getElementById("view-apps").hidden);
  assert.equal(await page.locator("#tab-apps").getAttribute("aria-selected"), "true");
  assert.equal(await page.locator('#nav [aria-selected="true"]').count(), 1);
  assert.equal(await page.evaluate(() => window.go.desktopapp.App.ResourceLocale()), "en-US");
  await page.locator("#tab-canvas").click();
  await page.waitForFunction(() => document.getElementById("create-project").textContent === "New project");
  await indexEntry.click();
  await screenshot(page, "canvas-en-US");
  await page.locator("#tab-mcp").click();
  await page.waitForFunction(() => document.getElementById("copy-mcp-token")?.textContent === "Copy token");
  await screenshot(page, "mcp-en-US");

  // ---- pages whose event stream is down catch up with the dialogs once it is back ----
  // Their stream's connection is reset until the route goes (an empty answer would not do: the
  // page takes any answer for an open stream and reads the dialogs then). The first page asks
  // for a folder meanwhile: the page away misses the event.
  const shownFolderDialog = 'dialog.shell-dialog[open][data-kind="open-directory"]';
  const dropped = (route) => route.abort("connectionreset");
  const away = await page.context().newPage();
  await away.route("**/events", dropped);
  await away.goto(url);
  await away.locator('#status.error[data-events="lost"]').waitFor();
  const asked = page.evaluate(() =>
    window.go.desktopapp.App.CanvasOpenProject("", "folder").then((r) => ({ ok: r }), (e) => ({ err: e.message })));
  await page.locator(shownFolderDialog).waitFor();
  await away.unroute("**/events", dropped);
  await away.locator(shownFolderDialog).waitFor();
  // A page that loads with its stream down shows the dialog (read at load); the first page
  // cancels it meanwhile, and once its stream is back the page drops it too.
  const late = await page.context().newPage();
  await late.route("**/events", dropped);
  await late.goto(url);
  await late.locator(shownFolderDialog).waitFor();
  await page.locator(shownFolderDialog + " .shell-dialog-cancel").click();
  assert.deepEqual(await asked, { err: "已取消选择" });
  // The cancelled call's failure is the one wanted (recorded once its body is read).
  await until(() => failedCalls.some((c) => c.startsWith("/bind/CanvasOpenProject 409")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/CanvasOpenProject 409")));
  await away.locator(shownFolderDialog).waitFor({ state: "detached" });
  assert.equal(await late.locator(shownFolderDialog).count(), 1);
  await late.unroute("**/events", dropped);
  await late.locator(shownFolderDialog).waitFor({ state: "detached" });
  await away.close();
  await late.close();

  // ---- a dialog's first listing answered after the folder typed meanwhile ----
  // The dialog stays at the folder typed: the late listing of its first folder is not shown.
  const typed = path.join(fs.realpathSync(home), "typed-folder");
  fs.mkdirSync(typed);
  let releaseFirst;
  const firstHeld = new Promise((resolve) => (releaseFirst = resolve));
  let firstShown;
  const firstDelivered = new Promise((resolve) => (firstShown = resolve));
  let listings = 0;
  const holdFirst = async (route) => {
    if (++listings > 1) return route.continue();
    const response = await route.fetch();
    await firstHeld;
    await route.fulfill({ response });
    firstShown();
  };
  await page.route("**/bind/ShellListDirectory", holdFirst);
  const askedAgain = page.evaluate(() =>
    window.go.desktopapp.App.CanvasOpenProject("", "folder").then((r) => ({ ok: r }), (e) => ({ err: e.message })));
  await page.locator(shownFolderDialog).waitFor();
  await page.locator(shownFolderDialog + " .shell-dialog-path").fill(typed);
  await page.locator(shownFolderDialog + " .shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, typed);
  releaseFirst();
  await firstDelivered;
  // The late answer has reached the page; give its handler a turn of the page's tasks.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  assert.equal(await page.locator(shownFolderDialog).getAttribute("data-folder"), typed);
  assert.equal(await page.locator(shownFolderDialog + " .shell-dialog-path").inputValue(), typed);
  await page.unroute("**/bind/ShellListDirectory", holdFirst);
  await page.locator(shownFolderDialog + " .shell-dialog-cancel").click();
  assert.deepEqual(await askedAgain, { err: "已取消选择" });
  await until(() => failedCalls.some((c) => c.startsWith("/bind/CanvasOpenProject 409")));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith("/bind/CanvasOpenProject 409")));

  // ---- (en-US) "New folder" in a folder dialog: made in the folder shown, then picked ----
  const places = path.join(fs.realpathSync(home), "places");
  fs.mkdirSync(places);
  const dropFailed = async (name) => {
    await until(() => failedCalls.some((c) => c.startsWith(name)));
    failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !c.startsWith(name)));
  };
  const folderDialog = page.locator(shownFolderDialog);
  // Folders are made only for a folder or save dialog that waits.
  const unasked = await page.evaluate((dir) =>
    window.go.desktopapp.App.ShellMakeDirectory("no-such-request", dir, "x").then((r) => ({ ok: r }), (e) => ({ err: e.message })), places);
  assert.deepEqual(unasked, { err: "对话框不存在或已关闭" });
  assert.equal(fs.existsSync(path.join(places, "x")), false);
  await dropFailed("/bind/ShellMakeDirectory");
  const receiveAsked = page.evaluate(() =>
    window.go.desktopapp.App.PhoneBridgeChooseDirectory("").then((r) => ({ ok: r }), (e) => ({ err: e.message })));
  await folderDialog.waitFor();
  await folderDialog.locator(".shell-dialog-path").fill(places);
  await folderDialog.locator(".shell-dialog-path").press("Enter");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, places);
  assert.equal(await folderDialog.locator(".shell-dialog-new-folder").textContent(), "New folder");
  assert.equal(await folderDialog.locator(".shell-dialog-new-name").getAttribute("aria-label"), "New folder name");
  // This dialog's operation takes only folders that exist: a typed new one is refused in the dialog.
  await folderDialog.locator(".shell-dialog-path").fill(path.join(places, "not-made"));
  await folderDialog.locator(".shell-dialog-pick").click();
  await page.waitForFunction(() => document.querySelector("dialog.shell-dialog[open] .shell-dialog-error")?.textContent === "The selected item is not a folder");
  await dropFailed("/bind/ShellAnswerDialog");
  // A name that would leave the folder shown is refused, and nothing is made.
  await folderDialog.locator(".shell-dialog-new-name").fill("../escaped");
  await folderDialog.locator(".shell-dialog-new-folder").click();
  await page.waitForFunction(() =>
    (document.querySelector("dialog.shell-dialog[open] .shell-dialog-error")?.textContent || "").startsWith("The file name is not valid."));
  await dropFailed("/bind/ShellMakeDirectory");
  assert.equal(fs.existsSync(path.join(home, "escaped")), false);
  const made = path.join(places, "新的 folder");
  await folderDialog.locator(".shell-dialog-new-name").fill("新的 folder");
  await folderDialog.locator(".shell-dialog-new-folder").click();
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, made);
  assert.ok(fs.statSync(made).isDirectory());
  await folderDialog.locator(".shell-dialog-pick").click();
  assert.deepEqual(await receiveAsked, { ok: made });

  // ---- (en-US) a typed folder that does not exist yet, where the operation makes its folder ----
  const notYet = path.join(places, "not-yet");
  const placeAsked = page.evaluate(() =>
    window.go.desktopapp.App.CanvasChooseMigrationDirectory("en-US").then((r) => ({ ok: r }), (e) => ({ err: e.message })));
  await folderDialog.waitFor();
  assert.equal(await folderDialog.locator(".shell-dialog-title").textContent(), "Choose where to save the canvas");
  await page.waitForFunction(() => !!document.querySelector("dialog.shell-dialog[open]")?.dataset.folder);
  await folderDialog.locator(".shell-dialog-path").fill(notYet);
  await folderDialog.locator(".shell-dialog-pick").click();
  assert.deepEqual(await placeAsked, { ok: notYet });
  assert.equal(fs.existsSync(notYet), false, "the dialog only answers; the operation makes the folder");

  assert.deepEqual(pageErrors, []);
  // Nothing of the flow above fails.
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  // What the page showed when it failed.
  await reportFailure(err, { page, pageErrors, screenshot: "failure" });
  if (cliOut.length) console.error("quarnel-cli: " + Buffer.concat(cliOut).toString("utf8"));
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
