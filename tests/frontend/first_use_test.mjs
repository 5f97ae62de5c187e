// A first use on an English page against the real program (`quarnel --headless` on a fresh
// home, Debian's Chromium driven by playwright-core): started while another process holds the
// Canvas MCP port, the console and the page say the server is not running and why (an English
// sentence, with the code and the program's Chinese text under Details); then the port comes free, the
// official MCP SDK client writes a file, and the Log names the operation, the file and the
// client; the connector's state words and its Full Access blocker follow the page's locale
// and the saved permission level; the placeholder cloud address is a note, not an error; the
// tunnel's install names the checksum setting; a managed runtime's card shows that it is
// installed, its size, its device and its last log lines; a card lists its queued and running
// jobs; opening a file no application handles names
// its MIME type; a failure notice clears on the same action's next success; a link the window
// could not open offers its address to copy.
//
// Environment: as page_flow_test.mjs.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, referenceCatalog, reportFailure,
  saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";
import { assertPageLanguage } from "./page_language.mjs";

exitWhenMissing();
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-first-use-"));
const mcpPort = await freePort();
const canvasDir = path.join(home, ".quar-nel/canvas");
writeJSON(path.join(canvasDir, "state.json"), mcpState(mcpPort));
writeJSON(path.join(canvasDir, "connectors/registry/catalog.json"), referenceCatalog());
// The speech connector's record as an earlier install left it (the runtime folder itself is
// not there, so nothing here starts a worker).
writeJSON(path.join(canvasDir, "connectors/state.json"), {
  schemaVersion: 5,
  instances: {
    every: { enabled: true },
    tts: {
      enabled: false,
      installCompleted: true,
      diskUsageBytes: 1572864,
      runtimeDevice: "cpu",
      logs: ["10:00:00  开始安装 TTS 托管运行环境", "10:00:01  下载 CosyVoice 源码", "10:00:09  > python -m pip install", "10:00:20  TTS 托管运行环境安装完成"],
    },
  },
  manifests: {},
});

// Another program holds the MCP port before the start.
const holder = net.createServer();
await new Promise((resolve, reject) => {
  holder.once("error", reject);
  holder.listen(mcpPort, "127.0.0.1", resolve);
});

// A name server of the test's own on a spare loopback address counts what it is asked, and
// the program alone sees it as its resolver (started in a mount namespace of its own, where
// /etc/resolv.conf names it; the page's browser keeps the system's). A fresh home with the
// placeholder cloud addresses asks it nothing, at start-up or later. Needs root (CI runs as
// root); elsewhere the count is left out.
const dnsQueries = [];
let dns = null;
let prefix = [];
if (process.getuid() === 0) {
  const onQuery = (msg, from) => {
    // The question's name, for the failure message; the answer: no such name.
    const labels = [];
    for (let at = 12; at < msg.length && msg[at] !== 0; at += msg[at] + 1) labels.push(msg.subarray(at + 1, at + 1 + msg[at]).toString());
    dnsQueries.push(labels.join("."));
    const answer = Buffer.from(msg);
    answer[2] |= 0x80;
    answer[3] = (answer[3] & 0xf0) | 0x03;
    dns.send(answer, from.port, from.address);
  };
  // Port 53 of a loopback address no other run of this test holds (another checkout's suite
  // may run beside this one).
  let dnsAddress = "";
  for (let attempt = 0; attempt < 50 && !dnsAddress; attempt++) {
    const candidate = "127." + (1 + Math.floor(Math.random() * 250)) + "." + Math.floor(Math.random() * 256) + "." + (1 + Math.floor(Math.random() * 254));
    const socket = dgram.createSocket("udp4");
    const bound = await new Promise((resolve, reject) => {
      socket.once("error", (err) => (err.code === "EADDRINUSE" ? resolve(false) : reject(err)));
      socket.bind(53, candidate, () => resolve(true));
    });
    if (bound) {
      dns = socket;
      dns.on("message", onQuery);
      dnsAddress = candidate;
    } else {
      socket.close();
    }
  }
  if (!dnsAddress) throw new Error("no loopback address with a free port 53 for the test's name server");
  const resolvConf = path.join(home, "resolv.conf");
  fs.writeFileSync(resolvConf, "nameserver " + dnsAddress + "\noptions attempts:1\n");
  prefix = ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolvConf];
} else if (process.env.CI === "true") {
  throw new Error("under CI this test runs as root (a resolver of its own for the program)");
}

const { quarnel, out } = startProgram(home, "quarnel-first-use-stderr.log", { env: { QUARNEL_LOCALE: "en_US.UTF-8" }, prefix });

let browser = null;
let client = null;
let page = null;
const pageErrors = [];

const screenshot = (name) => saveScreenshot(page, name);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const mcpLine = await out.until((l) => l.startsWith("Canvas MCP server:"), "with the MCP state");
  assert.equal(mcpLine, `Canvas MCP server: not running (Canvas 本地 MCP 固定端口 ${mcpPort} 已被其他程序占用)`);

  ({ browser, page } = await openPage(chromium, {
    viewport: { width: 1024, height: 860 },
    grant: ["clipboard-read", "clipboard-write"],
    origin: new URL(url).origin,
    timeout: null,
    pageErrors,
  }));
  const textOf = (selector) => page.locator(selector).textContent();
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await textOf("#locale"), "en-US");

  // ---- the MCP view: the taken port as one English sentence, the code and the program's own
  // text under a closed Details ----
  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-error").waitFor();
  const mcpError = await textOf("#mcp-error .failure-sentence");
  assert.ok(mcpError.startsWith("The Canvas MCP server's port is taken by another program."), mcpError);
  const portDetails = page.locator("#mcp-error details.failure-details");
  assert.equal(await portDetails.getAttribute("open"), null, "Details starts closed");
  await assertPageLanguage(page, "mcp (port taken)", "#mcp-error");
  await portDetails.locator("summary", { hasText: "Details" }).click();
  assert.deepEqual(await portDetails.locator("pre").allTextContents(), ["MCP_PORT_IN_USE", `The fixed port ${mcpPort} of the Canvas local MCP is used by another program`, `Canvas 本地 MCP 固定端口 ${mcpPort} 已被其他程序占用`]);
  // Nothing answers at the local address: it is not offered for copying, and the page says why.
  assert.equal(await page.locator("#copy-mcp-url").isDisabled(), true);
  assert.equal(await textOf("#mcp-url-not-served"), "The server is not running, so nothing answers at this address; start or restart it to copy the address.");
  await screenshot("first-use-port-taken-en-US");
  // The Chinese page shows the program's text as it is.
  await page.locator("#locale-select").selectOption("zh-CN");
  await page.waitForFunction(() => !document.getElementById("mcp-error")?.textContent.startsWith("The Canvas"));
  assert.equal(await textOf("#mcp-error .failure-sentence"), `Canvas 本地 MCP 固定端口 ${mcpPort} 已被其他程序占用`);
  assert.equal(await textOf("#mcp-error details.failure-details summary"), "详情");
  assert.deepEqual(await page.locator("#mcp-error details.failure-details pre").allTextContents(), ["MCP_PORT_IN_USE"]);
  await assertPageLanguage(page, "mcp (port taken)", "#mcp-error");
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("mcp-error")?.textContent.startsWith("The Canvas"));

  // The port comes free: a restart brings the server up and the error goes.
  await new Promise((resolve) => holder.close(resolve));
  await page.locator("#restart-mcp").click();
  await page.locator("#mcp-state.ok").waitFor();
  assert.equal(await page.locator("#mcp-error").count(), 0);
  assert.equal(await page.locator("#copy-mcp-url").isDisabled(), false);
  assert.equal(await page.locator("#mcp-url-not-served").count(), 0);

  // ---- the tunnel's install without a checksum names the setting ----
  await page.locator("#install-cloudflared").click();
  await page.locator("#notice.error").waitFor();
  const installNotice = await textOf("#notice .notice-text");
  assert.ok(installNotice.includes("QUARNEL_CLOUDFLARED_SHA256"), installNotice);
  const installDetails = await page.locator("#notice details.failure-details pre").allTextContents();
  assert.equal(installDetails[0], "CLOUDFLARED_CHECKSUM_MISSING");
  assert.ok(installDetails.some((d) => d.includes("SHA-256 校验值")), JSON.stringify(installDetails));
  await page.locator("#notice button.link").click();

  // ---- a failure notice clears on the next success of the same action, not of another ----
  const cleared = await page.evaluate(async () => {
    const ui = await import("/lib/ui.js");
    const a = Object.assign(document.createElement("button"), { id: "probe-a" });
    const b = Object.assign(document.createElement("button"), { id: "probe-b" });
    await ui.run(a, async () => {
      throw new Error("探测失败");
    });
    const shown = !document.getElementById("notice").hidden;
    await ui.run(b, async () => 1);
    const afterOther = !document.getElementById("notice").hidden;
    await ui.run(a, async () => 1);
    return [shown, afterOther, !document.getElementById("notice").hidden];
  });
  assert.deepEqual(cleared, [true, true, false]);

  // ---- a project, and the official SDK client writes into it ----
  await page.locator("#tab-canvas").click();
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  await page.locator('#file-tree [data-path="index.html"]').waitFor();
  const root = (await textOf("#project-path")).trim();
  const stored = JSON.parse(fs.readFileSync(path.join(canvasDir, "state.json"), "utf8")).config.token;
  client = new Client({ name: "first-use-client", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), {
      requestInit: { headers: { Authorization: "Bearer " + stored } },
    }),
  );
  const wrote = await client.callTool({ name: "write_canvas_file", arguments: { path: "notes/first.md", content: "# hi\n", overwrite: true } });
  assert.notEqual(wrote.isError, true, JSON.stringify(wrote).slice(0, 2000));

  // ---- opening a file no application handles names its type ----
  fs.writeFileSync(path.join(root, "shot.png"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0]));
  await page.locator("#refresh-project").click().catch(() => {});
  await page.locator('#file-tree [data-path="shot.png"]').click();
  await page.locator("#open-file-externally").click();
  await page.locator("#notice.error").waitFor();
  const openNotice = await textOf("#notice .notice-text");
  assert.ok(openNotice.startsWith("No application on this system opens this type of file"), openNotice);
  assert.ok((await page.locator("#notice details.failure-details").textContent()).includes("image/png"), "the type is named under Details");
  await page.locator("#notice button.link").click();

  // ---- the Log: a readable operation, its file and the client's own name ----
  await page.locator("#tab-log").click();
  const writeRow = page.locator("#canvas-log-rows tr", { has: page.locator('td.tool[title="write_canvas_file"]') }).first();
  await writeRow.waitFor();
  assert.equal(await writeRow.locator("td.tool").textContent(), "Write canvas file");
  assert.equal(await writeRow.locator("td.file").textContent(), "notes/first.md");
  assert.equal(await writeRow.locator("td.client").textContent(), "first-use-client");
  // The event line: the time and a sentence in English; the data behind a disclosure.
  const eventLine = page.locator('#events li.event[data-kind="canvas:log-appended"]', { hasText: "Write canvas file" }).first();
  assert.match(await eventLine.locator("summary").textContent(), /^\d{2}:\d{2}:\d{2} Tool call: Write canvas file · finished$/);
  await screenshot("first-use-log-en-US");

  // ---- connectors: the placeholder cloud address is a note; state words and the Full
  // Access blocker follow the page's locale and the saved level, without a connect ----
  await page.locator("#tab-connectors").click();
  await page.locator("#cloud-not-configured").waitFor();
  assert.ok((await textOf("#cloud-not-configured")).includes("QUARNEL_API_BASE_URL"));
  assert.equal(await page.locator("#connectors-summary .error").count(), 0);
  const card = page.locator('#connector-list [data-id="every"]');
  await card.locator("button.connect").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.dataset.state === "connected");
  assert.equal(await card.locator(".state").textContent(), "connected");

  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-level").selectOption("5");
  await page.locator("#save-mcp").click();
  await page.locator("#tab-connectors").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .blocker')?.dataset.blocker === "full_access_required");
  assert.match(await card.locator(".blocker").textContent(), /Full Access required/);
  assert.equal(await card.locator(".state").textContent(), "blocked");
  await page.locator("#locale-select").selectOption("zh-CN");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.textContent === "已阻止");
  assert.match(await card.locator(".blocker").textContent(), /需要 Full Access/);
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="every"] .state')?.textContent === "blocked");

  await page.locator("#tab-mcp").click();
  await page.locator("#mcp-level").selectOption("6");
  await page.locator("#save-mcp").click();
  await page.locator("dialog.modal button.primary").click();
  await page.locator("#tab-connectors").click();
  await page.waitForFunction(() => {
    const c = document.querySelector('#connector-list [data-id="every"]');
    return c && !c.querySelector(".blocker") && c.querySelector(".state")?.dataset.state === "disconnected";
  });
  assert.equal(await card.locator(".state").textContent(), "disconnected");
  const tts = page.locator('#connector-list [data-id="tts"]');
  assert.equal(await tts.locator(".runtime").getAttribute("data-installed"), "true");
  assert.equal(await tts.locator(".runtime-facts").textContent(), "Managed runtime installed · 1.5 MiB on disk · device cpu");
  await tts.locator(".runtime-log summary").click();
  // The last three lines: the install's last two and the withdrawal of Full Access above.
  const logLines = await tts.locator(".runtime-log li").allTextContents();
  assert.equal(logLines.length, 3);
  assert.deepEqual(logLines.slice(0, 2), ["10:00:09  > python -m pip install", "10:00:20  TTS 托管运行环境安装完成"]);
  assert.match(logLines[2], /Full Access/);
  assert.equal(await card.locator(".runtime").count(), 0);
  await page.locator("#locale-select").selectOption("zh-CN");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="tts"] .runtime-facts')?.textContent === "托管运行环境已安装 · 占用 1.5 MiB · 设备 cpu");
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="tts"] .runtime-facts')?.textContent.startsWith("Managed"));
  await screenshot("first-use-connectors-en-US");

  // ---- queued and running jobs on a card: the count and each listed job, in both locales.
  // The program's own list is taken as it comes; only the speech connector's record gets two
  // unfinished jobs and a finished one, since no job runs in this home. ----
  assert.equal(await tts.locator(".active-jobs").count(), 0);
  await page.evaluate(() => {
    const app = window.go.desktopapp.App;
    const list = app.CanvasListConnectors;
    app.CanvasListConnectors = async (...args) => {
      const snapshot = await list(...args);
      for (const item of snapshot.items || []) {
        if (item.instanceId !== "tts" && item.id !== "tts") continue;
        item.activeJobs = 2;
        item.jobs = [
          { id: "job-b", connectorId: "tts", state: "running", progress: 0.4, stage: "rendering" },
          { id: "job-c", connectorId: "tts", state: "queued", progress: 0, stage: "queued" },
          { id: "job-a", connectorId: "tts", state: "succeeded", progress: 1, stage: "completed" },
        ];
      }
      return snapshot;
    };
  });
  await page.locator("#refresh-connectors").click();
  await tts.locator(".active-jobs").waitFor();
  assert.equal(await tts.locator(".active-jobs").getAttribute("data-count"), "2");
  assert.equal(await tts.locator(".active-jobs-count").textContent(), "2 active jobs");
  assert.deepEqual(await tts.locator(".active-job-list li").allTextContents(), [
    "job-b · running · rendering · 40%",
    "job-c · queued · queued",
  ]);
  assert.equal(await card.locator(".active-jobs").count(), 0);
  await page.locator("#locale-select").selectOption("zh-CN");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="tts"] .active-jobs-count')?.textContent === "进行中的任务 2 个");
  assert.deepEqual(await tts.locator(".active-job-list li").allTextContents(), [
    "job-b · 运行中 · rendering · 40%",
    "job-c · 排队中 · queued",
  ]);
  await screenshot("first-use-active-jobs-zh-CN");
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="tts"] .active-jobs-count')?.textContent === "2 active jobs");

  // ---- a link the window could not open: its address and a copy button ----
  await page.evaluate(() => import("/lib/ui.js").then((ui) => ui.showLinkFallback("https://example.org/docs?a=1", "exit status 4")));
  assert.equal(await textOf("#notice .notice-text"), "The window cannot open this link; copy the address and open it in a browser:");
  assert.equal(await page.locator("#notice input.link-address").inputValue(), "https://example.org/docs?a=1");
  await page.locator("#notice button.copy-link").click();
  await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t === "https://example.org/docs?a=1"));
  assert.equal(await textOf("#notice button.copy-link"), "Copied");

  assert.deepEqual(pageErrors, []);
  if (dns) assert.deepEqual(dnsQueries, [], "the program looked names up: " + dnsQueries.join(", "));
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, screenshot: "first-use-failure" });
} finally {
  holder.close();
  if (dns) dns.close();
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
