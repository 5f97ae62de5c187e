// The Log as the user reads it, against the real program (`quarnel --headless`, Debian's
// Chromium, the official MCP TypeScript SDK client, `quarnel-cli` calling the reference
// connector): after the user's own actions in the page, an AI client's writes and proposal,
// the proposal approved from its toast and a connector call approved in the page, every row
// says who did what on which project by name, and the program's events read as sentences with
// their fields behind a closed disclosure. The page runs in English first and in Chinese after
// the switch; in each, the Log's visible text is in the page's language outside user data. A
// file dialog the page opens is an event sentence with its title. Last, the names the program
// gives its connectors, runtimes, project kinds and Data Bridge states are walked in both
// locales.
//
// Environment: QUARNEL_PROGRAM, QUARNEL_CLI_PROGRAM, QUARNEL_TEST_SOURCE_DIR,
// QUARNEL_TEST_ARTIFACTS_DIR. Exit status 0 passed, 1 failed, 77 skipped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, cliProgram, exitWhenMissing, loadPackages, freePort, writeJSON, exited, mcpState, openPage, until,
  referenceCatalog, reportFailure, saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-log-"));
const mcpPort = await freePort();
const canvasDir = path.join(home, ".quar-nel/canvas");
writeJSON(path.join(canvasDir, "state.json"), mcpState(mcpPort));
writeJSON(path.join(canvasDir, "connectors/registry/catalog.json"), referenceCatalog());
writeJSON(path.join(canvasDir, "connectors/state.json"), { schemaVersion: 5, instances: { every: { enabled: true } }, manifests: {} });

const { quarnel, out, env } = startProgram(home, "log-flow-stderr.log", { env: { QUARNEL_LOCALE: "en-US" } });

let browser = null;
let client = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const cliOut = [];

// The visible text of an element's subtree outside the elements marked as user data, one
// string per text node.
function visibleOwnText(selector) {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    const texts = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest("[data-user-text]") || !n.textContent.trim()) continue;
      if (!el.checkVisibility()) continue;
      texts.push(n.textContent.trim());
    }
    return texts;
  }, selector);
}

// The cells of the log's row for a tool name (the newest such row).
async function rowOf(toolName) {
  const row = page.locator("#canvas-log-rows tr", { has: page.locator(`td.tool[title="${toolName}"]`) }).first();
  await row.waitFor();
  return {
    by: await row.locator("td.client").textContent(),
    what: await row.locator("td.tool").textContent(),
    project: await row.locator("td.log-project").textContent(),
    file: await row.locator("td.file").textContent(),
    row,
  };
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  await out.until((l) => l.startsWith("Canvas MCP server:"), "with the MCP address");
  const mcpURL = `http://127.0.0.1:${mcpPort}/mcp`;
  const origin = new URL(url).origin;
  ({ browser, page } = await openPage(chromium, {
    viewport: { width: 1280, height: 900 },
    grant: ["clipboard-read", "clipboard-write"],
    origin,
    pageErrors,
    failedCalls,
  }));
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await page.locator("#locale").textContent(), "en-US");

  // ---- the user's own actions: a new project, named in Chinese, and a saved file ----
  const siteName = "日志站点 Log";
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  await page.locator("#project-name").waitFor();
  await page.locator("#rename-project").click();
  await page.locator("dialog.modal input").fill(siteName);
  await page.locator("dialog.modal button.primary").click();
  await page.waitForFunction((name) => document.getElementById("project-name").textContent === name, siteName);
  await page.locator('#file-tree [data-path="index.html"]').click();
  await page.waitForFunction(() => document.getElementById("editor").value.includes("<"));
  await page.locator("#editor").fill("<!doctype html>\n<p>mine</p>\n");
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("save-file").disabled);
  const root = (await page.locator("#project-path").textContent()).trim();

  // ---- an AI client with the token the page copies: two writes and a proposal ----
  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-state.ok").waitFor();
  await page.locator("#copy-mcp-token").click();
  await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t.startsWith("canvas-token-")));
  const token = await page.evaluate(() => navigator.clipboard.readText());
  const projectId = (await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap())).currentProject.id;
  client = new Client({ name: "log-flow-client", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpURL), { requestInit: { headers: { Authorization: "Bearer " + token } } }));
  const callTool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.notEqual(r.isError, true, name + ": " + JSON.stringify(r).slice(0, 2000));
  };
  await callTool("write_canvas_file", { path: "notes.md", content: "# notes\n", overwrite: true });
  await callTool("write_canvas_file", { path: "notes.md", content: "# notes, again\n", overwrite: true });
  const proposed = "<!doctype html>\n<p>from the AI</p>\n";
  await callTool("propose_canvas_patch", { canvasId: projectId, summary: "A greeting", updatedFiles: { "index.html": proposed }, sourceClient: "log-flow-client" });

  // The proposal's toast is the page's own, in English: approved by clicking it.
  const toast = page.locator("#toasts section.toast[data-proposal-id]");
  await toast.waitFor();
  assert.equal(await toast.locator(".toast-title").textContent(), "Canvas MCP: a proposal awaits your decision");
  await page.waitForFunction(() => document.querySelector("#toasts section.toast[data-proposal-id] .toast-content")?.textContent.startsWith("log-flow-client proposed"));
  assert.equal(await toast.locator(".toast-content").textContent(), `log-flow-client proposed a file change for the project “${siteName}”. Approve it to apply it.`);
  assert.equal(await toast.locator("button.canvas-proposal-reject").textContent(), "Reject");
  await toast.locator("button.canvas-proposal-approve").click();
  await toast.waitFor({ state: "detached" });
  assert.equal(fs.readFileSync(path.join(root, "index.html"), "utf8"), proposed);

  // ---- a connector call the user approves in the page ----
  await page.locator("#tab-connectors").click();
  const card = page.locator('#connector-list [data-id="every"]');
  await card.locator("button.connect").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.dataset.state === "connected");
  await page.locator("#tab-log").click();
  const cli = spawn(cliProgram, ["agent", "call", "--request-stdin"], { env, stdio: ["pipe", "pipe", "pipe"] });
  cli.stdout.on("data", (d) => cliOut.push(d));
  cli.stderr.on("data", (d) => cliOut.push(d));
  cli.stdin.end(JSON.stringify({ schemaVersion: 1, instanceId: "every", toolName: "echo", arguments: { message: "hello" } }));
  await page.locator("#prompts .prompt.approval button.approve").click();
  assert.equal((await exited(cli)).code, 0, Buffer.concat(cliOut).toString("utf8"));

  // ---- the Log in English ----
  await page.waitForFunction(() => document.querySelectorAll('#canvas-log-rows tr[data-call-type="connector"]').length >= 2);
  const decision = await rowOf("CanvasDecideProposal");
  assert.deepEqual([decision.by, decision.what, decision.project], ["You", "Approved the file change proposed by log-flow-client", siteName]);
  assert.equal(await decision.row.locator('td.tool [data-user-text]').textContent(), "log-flow-client");
  const write = await rowOf("write_canvas_file");
  assert.deepEqual([write.by, write.what, write.project, write.file], ["log-flow-client", "Write canvas file", siteName, "notes.md"]);
  const created = await rowOf("CanvasCreateWebProject");
  assert.deepEqual([created.by, created.what, created.project], ["You", "Created a web project", siteName]);
  const saved = await rowOf("CanvasSaveFile");
  assert.deepEqual([saved.by, saved.what, saved.project, saved.file], ["You", "Saved a file", siteName, "index.html"]);
  assert.deepEqual((await rowOf("CanvasRenameProject")).what, "Renamed the project");
  const approvedCall = page.locator('#canvas-log-rows tr[data-call-type="connector"]', { hasText: "Approved" }).first();
  assert.deepEqual(
    [await approvedCall.locator("td.client").textContent(), await approvedCall.locator("td.tool").textContent()],
    ["You", "Approved the call of Connector every · echo by agent"],
  );
  // The internal names stay only as the cells' titles.
  const shown = (await visibleOwnText("#view-log")).join("\n");
  for (const internal of ["CanvasDecideProposal", "CanvasSaveFile", "CanvasCreateWebProject", projectId]) assert.ok(!shown.includes(internal), internal + " shown in: " + shown.split("\n").filter((s) => s.includes(internal)).join(" / "));

  // The program's events as sentences; the fields behind a closed disclosure.
  const proposalEvent = page.locator('#events li.event[data-kind="canvas:proposal-created"]').first();
  assert.match(await proposalEvent.locator("summary").textContent(), new RegExp(`^\\d{2}:\\d{2}:\\d{2} log-flow-client proposed a file change for ${siteName}$`));
  assert.equal(await proposalEvent.locator("dl.event-fields").isVisible(), false);
  await proposalEvent.locator("summary").click();
  assert.ok((await proposalEvent.locator("dl.event-fields dt").allTextContents()).includes("proposalId"));
  assert.ok((await proposalEvent.locator("dl.event-fields dd").allTextContents()).includes(projectId));
  // The fields are the program's own data, as it sent them; closed again.
  await proposalEvent.locator("summary").click();
  await proposalEvent.locator("dl.event-fields").waitFor({ state: "hidden" });
  const decidedEvent = page.locator('#events li.event[data-kind="canvas:proposal-updated"]').first();
  assert.match(await decidedEvent.locator("summary").textContent(), new RegExp(`The file change proposed for ${siteName}: approved$`));
  // The numbers of the list fit left of its lines, up to the last line it keeps.
  const room = await page.evaluate(() => {
    const list = document.getElementById("events");
    const probe = document.createElement("span");
    probe.textContent = "200. ";
    probe.style.font = getComputedStyle(list.firstElementChild).font;
    probe.style.position = "absolute";
    document.body.appendChild(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    return { need, have: parseFloat(getComputedStyle(list).paddingLeft) };
  });
  assert.ok(room.have >= room.need, JSON.stringify(room));
  // No Chinese on the English page outside user data.
  const cjk = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;
  assert.deepEqual((await visibleOwnText("#view-log")).filter((s) => cjk.test(s)), []);
  await saveScreenshot(page, "log-en-US");

  // ---- the same Log in Chinese ----
  await page.locator("#locale-select").selectOption("zh-CN");
  await page.waitForFunction(() => document.getElementById("tab-log").textContent === "日志");
  const decisionZh = await rowOf("CanvasDecideProposal");
  assert.deepEqual([decisionZh.by, decisionZh.what, decisionZh.project], ["你", "批准了 log-flow-client 提议的文件修改", siteName]);
  const writeZh = await rowOf("write_canvas_file");
  assert.deepEqual([writeZh.by, writeZh.what], ["log-flow-client", "写入画布文件"]);
  assert.deepEqual((await rowOf("CanvasCreateWebProject")).what, "新建网页项目");
  const approvedZh = page.locator('#canvas-log-rows tr[data-call-type="connector"]', { hasText: "批准了" }).first();
  assert.equal(await approvedZh.locator("td.tool").textContent(), "批准了 agent 对 Connector every · echo 的调用");
  assert.match(await page.locator('#events li.event[data-kind="canvas:proposal-created"] summary').first().textContent(), new RegExp(`log-flow-client 对 ${siteName} 提出了文件修改提议$`));
  // No English of the page's own texts left on the Chinese page.
  const english = await page.evaluate(() =>
    import("/lib/texts/log.js").then(({ logTexts }) =>
      Object.entries(logTexts["en-US"])
        .filter(([key, text]) => logTexts["zh-CN"][key] !== text)
        .flatMap(([, text]) => text.split(/\{\w+\}/))
        .map((s) => s.trim())
        .filter((s) => /[A-Za-z]{4,}/.test(s) && !/^(Connector|Quarnel|MCP)$/.test(s)),
    ),
  );
  const shownZh = await visibleOwnText("#view-log");
  assert.deepEqual(english.filter((phrase) => shownZh.some((s) => s.includes(phrase))), []);
  // Nor any other English word: the Latin words left are names of products and protocols.
  const allowed = new Set(["Connector", "MCP", "Quarnel", "Canvas", "QNAPP", "SQLite"]);
  assert.deepEqual(shownZh.flatMap((s) => s.match(/[A-Za-z]{3,}/g) || []).filter((w) => !allowed.has(w)), []);
  assert.equal((await rowOf("propose_canvas_patch")).what, "提议画布补丁");
  await saveScreenshot(page, "log-zh-CN");

  // A file dialog the page opens is one sentence naming its title, its closing another.
  await page.locator("#tab-data-bridge").click();
  await page.locator("#db-choose-path").click();
  const fileDialog = page.locator("dialog.shell-dialog[open]");
  await fileDialog.waitFor();
  const dialogTitle = await fileDialog.locator(".shell-dialog-title").textContent();
  await fileDialog.locator(".shell-dialog-cancel").click();
  // The cancelled choice is the call's refusal (recorded once its body is read), no error.
  const cancelled = (c) => c.startsWith("/bind/DataBridgeChooseLocalDBPath 4");
  await until(() => failedCalls.some(cancelled));
  failedCalls.splice(0, failedCalls.length, ...failedCalls.filter((c) => !cancelled(c)));
  await page.locator("#tab-log").click();
  const opened = page.locator('#events li.event[data-kind="shell:dialog-requested"] summary').first();
  await opened.waitFor();
  assert.ok((await opened.textContent()).endsWith(" 打开了文件对话框：" + dialogTitle), await opened.textContent());
  const closed = page.locator('#events li.event[data-kind="shell:dialog-closed"] summary').first();
  await closed.waitFor();
  assert.match(await closed.textContent(), /^\d{2}:\d{2}:\d{2} 对话框已关闭$/);

  // ---- the names the program gives, in the page's language, in both locales ----
  const names = {
    "zh-CN": {
      compute: "AI 算力", cloud: "云端模型服务", blenderDesc: "通过 bpy 与 stdio JSON-RPC 全面读取、创建和修改 Blender 3D 场景",
      runtime: "基础运行环境", recent: "单文件 HTML / 静态网页", badge: "网页", ssl: ["默认", "尽量加密", "不加密", "必须加密"], actions: "数据动作",
      baseUrl: "接口地址", ready: "就绪 · 本地数据库文件可正常连接，可供 SQLite 工具访问。",
    },
    "en-US": {
      compute: "AI compute", cloud: "Cloud model services", blenderDesc: "Reads, creates and changes Blender 3D scenes through bpy and stdio JSON-RPC",
      runtime: "Base runtime", recent: "Single HTML file / static web page", badge: "Web page", ssl: ["Default", "preferred", "off", "required"], actions: "Actions",
      baseUrl: "Base URL", ready: "ready · The local database file can be opened and is available to the SQLite tools.",
    },
  };
  for (const locale of ["zh-CN", "en-US"]) {
    const want = names[locale];
    if ((await page.locator("#locale").textContent()) !== locale) {
      await page.locator("#locale-select").selectOption(locale);
      await page.waitForFunction((l) => document.getElementById("locale").textContent === l, locale);
    }
    const words = [];
    await page.locator("#tab-canvas").click();
    const recent = page.locator("#recent-list li", { has: page.locator(".recent-name", { hasText: siteName }) }).locator(".recent-type");
    words.push(["recent", await recent.textContent(), want.recent]);
    words.push(["badge", await page.locator("#project-head .badge").textContent(), want.badge]);
    await page.locator("#tab-connectors").click();
    await page.locator('#connector-list [data-id="compute"] h3.connector-name').waitFor();
    words.push(["compute", await page.locator('#connector-list [data-id="compute"] h3.connector-name').textContent(), want.compute]);
    words.push(["cloud", await page.locator('#connector-list [data-id="cloudmodels"] h3.connector-name').textContent(), want.cloud]);
    words.push(["blender", await page.locator('#connector-list [data-id="blender"] p.connector-desc').textContent(), want.blenderDesc]);
    // A connector of the catalog the user's home carries keeps its own name and description.
    words.push(["every", await page.locator('#connector-list [data-id="every"] h3.connector-name').textContent(), "Everything every"]);
    await page.locator("#tab-runtimes").click();
    const runtimeName = page.locator('[data-id="base-runtime"] .runtime-name');
    await runtimeName.waitFor();
    words.push(["runtime", await runtimeName.textContent(), want.runtime]);
    await page.locator("#tab-data-bridge").click();
    await page.locator("#db-copy-ssl").waitFor();
    words.push(["ssl", await page.locator("#db-copy-ssl option").allTextContents(), want.ssl.slice(1)]);
    words.push(["actions", await page.locator("#view-data-bridge h2", { hasText: want.actions }).count(), 1]);
    const local = page.locator("#db-local-status");
    if ((await local.getAttribute("data-status")) === "ready") words.push(["ready", await local.textContent(), want.ready]);
    await page.locator("#tab-ai-bridge").click();
    const baseUrl = page.locator("#view-ai-bridge .provider label span", { hasText: want.baseUrl }).first();
    await baseUrl.waitFor();
    words.push(["baseUrl", await baseUrl.textContent(), want.baseUrl]);
    assert.deepEqual(words.map((w) => [w[0], w[1]]), words.map((w) => [w[0], w[2]]), locale);
    await saveScreenshot(page, "names-" + locale);
  }

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "log-flow-failure" });
  if (cliOut.length) console.error("quarnel-cli: " + Buffer.concat(cliOut).toString("utf8"));
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
