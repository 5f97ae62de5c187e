// A cloud model service set up in the Connectors view from two pasted cURL examples and called
// through `a_cloudmodels` by the MCP SDK client, against the real program (`quarnel --headless`
// on a fresh home with Full Access confirmed) and a loopback picture provider
// (fixtures/image_provider.py) that serves only requests carrying its token and records them:
//   - the service is added (Test and Connect wait for its examples) and its two named
//     examples pasted, the second one with a "$ "
//     prompt and line continuations as documentation shows them, the token typed apart;
//   - refused saves (a nameless example, an option the program does not take, a second host)
//     say why and lose nothing that was typed;
//   - the saved service lists what was read (names, request ids, methods, endpoints,
//     parameters, where the token goes), its form shows the stored examples with {{token}},
//     and the token is nowhere in the page nor in any file of the home in the clear;
//   - Test sends a HEAD with the token and shows the provider's answer; Connect connects;
//   - the SDK client lists and describes the service, submits a task, queries it by the id
//     the first answer gave, and saves the picture into the current project, each call
//     approved in the page; the provider got both requests with the token in place;
//   - the form saved again with a new description keeps the service connected and tested;
//   - the English page, where another example is added and removed again, and one without a
//     command is saved as a note;
//   - all along, the answers of the connector list and of approvals come late, after the
//     events that followed them.
//
// Environment: as page_flow_test.mjs.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, until, openPage, jsonLines,
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram, startImageProvider, artifacts, waitLong,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/python3")) skipOrFail("python3 is not installed (run scripts/setup.sh)");
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-cloud-models-")));
const mcpPort = await freePort();
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(mcpPort));
const token = "sk-test-" + crypto.randomBytes(16).toString("hex");
const record = path.join(home, "provider-requests.jsonl");
const { provider, providerBase } = await startImageProvider(record, token);
const logName = "quarnel-cloud-models-stderr.log";
const { quarnel, out } = startProgram(home, logName, { runtimeDir: true });

let browser = null;
let page = null;
let client = null;
const pageErrors = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const textOf = (locator) => locator.first().textContent();
const textsOf = (locator) => locator.allTextContents();

// The examples as a provider's documentation shows them.
const submitExample = `curl ${providerBase}/v1/images/generations \\
  -H "Content-Type: application/json" \\
  -H "Authorization: Bearer {{token}}" \\
  -d '{
    "model": "pic-1",
    "prompt": "a lighthouse at dusk",
    "size": "4x4"
  }'`;
const queryExample = `$ curl ${providerBase}/v1/tasks/{task_id} \\
    -H "Authorization: Bearer {{token}}"`;

// Every file under the folder whose bytes hold the text.
function filesHolding(folder, text) {
  const found = [];
  const needle = Buffer.from(text);
  for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch (err) {
      if (err.code === "ENOENT") continue; // a temporary file renamed meanwhile
      throw err;
    }
    if (bytes.includes(needle)) found.push(file);
  }
  return found;
}

// One action of a_cloudmodels from the SDK client, approved in the page's prompt as the user
// does (a call the gate refuses before asking is answered without a prompt).
async function bridge(action, args) {
  const started = Date.now();
  const pending = client
    .callTool({ name: "a_cloudmodels", arguments: args ? { action, arguments: args } : { action } }, undefined, { timeout: waitLong })
    .catch((err) => {
      // Which call failed, and after how long: the SDK's own error names neither.
      throw new Error(`a_cloudmodels ${action}: ${err.message} after ${Date.now() - started} ms`, { cause: err });
    });
  const prompt = page.locator("#prompts .prompt.approval");
  const first = await Promise.race([
    prompt.waitFor().then(() => "prompt", () => "none"),
    pending.then(() => "answer", () => "answer"),
  ]);
  if (first === "prompt") {
    const id = await prompt.getAttribute("data-approval-id");
    assert.match(await prompt.textContent(), /a_cloudmodels|cloudmodels/);
    await prompt.locator("button.approve").click();
    await page.locator(`#prompts .prompt.approval[data-approval-id="${id}"]`).waitFor({ state: "detached" });
  }
  const r = await pending;
  assert.notEqual(r.isError, true, action + ": " + JSON.stringify(r).slice(0, 3000));
  return r.structuredContent ?? JSON.parse(r.content[0].text);
}

// Waits for a job of the service to end; its last record.
async function ended(jobId) {
  for (;;) {
    const { job } = await bridge("job_wait", { jobId, timeoutSeconds: 60 });
    if (!["queued", "running"].includes(job.state)) return job;
  }
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1400 }, pageErrors }));
  // The answers of the connector list and of approvals are held back a second, so that they
  // come after the change events that follow them: an answer older than what the page shows
  // must never hide a newer approval or state.
  for (const op of ["CanvasListConnectors", "CanvasResolveConnectorApproval"]) {
    await page.route("**/bind/" + op, async (route) => {
      const answer = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await route.fulfill({ response: answer });
    });
  }
  let saveCalls = 0;
  page.on("request", (req) => {
    if (new URL(req.url()).pathname.endsWith("/CanvasSaveCloudConfig")) saveCalls++;
  });
  await page.goto(url);
  await waitForInterface(page);

  // The current project, where a saved product lands.
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  let root = "";
  await until(async () => {
    root = await page.evaluate(() => window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject?.rootPath || ""));
    return root !== "";
  });

  // ---- the service and its examples ----
  await page.locator("#tab-connectors").click();
  await page.locator("#connector-add-cloudmodels").click();
  const addForm = page.locator("#connector-add-form form");
  await addForm.locator('[data-field="alias"]').fill("pictures");
  await addForm.locator('[data-field="displayName"]').fill("Picture service");
  await page.locator("#connector-add-submit").click();
  const card = page.locator('li.connector[data-id="cloudmodels-pictures"]');
  await card.waitFor();
  // A new service opens its form, and says that it has no examples yet.
  await card.locator("details.connector-config[open]").waitFor();
  assert.equal(await textOf(card.locator(".cloud-read-none")), "还没有保存调用示例：在“配置”里粘贴官方 cURL 示例并保存。");
  // Test and Connect can only fail yet: they wait, saying why.
  for (const button of ["button.connect", "button.test-connection"]) {
    assert.equal(await card.locator(button).isDisabled(), true, button);
    assert.equal(await card.locator(button).getAttribute("title"), "还没有保存调用示例：在“配置”里粘贴官方 cURL 示例并保存。", button);
  }
  assert.match(await textOf(card.locator(".cloud-examples > p")), /在需要 Token 的地方写 \{\{token\}\}/);

  const entries = card.locator(".cloud-example-entry");
  await card.locator('[data-field="machineDescription"]').fill("Pictures: submit a task, then fetch it by its id");
  await entries.nth(0).locator('[data-field="exampleName"]').fill("Submit a picture task");
  await entries.nth(0).locator('[data-field="exampleCurl"]').fill(submitExample);
  await card.locator("button.add-example").click();
  await until(async () => (await entries.count()) === 2);
  await card.locator('[data-field="token"]').fill(token);

  // Refused saves: the page's own check before anything is sent, then the program's; each
  // says why and keeps what was typed.
  const refused = [
    { name: "", curl: queryExample, sent: 0, notice: "请为每条 cURL 示例填写名称" },
    { name: "Get the task result", curl: queryExample + " -k", sent: 1, notice: "第 2 条示例：请移除 --insecure / -k；云端服务需要有效的 HTTPS 证书" },
    {
      name: "Get the task result",
      curl: queryExample.replace("127.0.0.1", "localhost"),
      sent: 1,
      notice: "同一服务的 cURL 请求必须使用同一主机；不同渠道请分别创建服务",
    },
  ];
  for (const bad of refused) {
    await entries.nth(1).locator('[data-field="exampleName"]').fill(bad.name);
    await entries.nth(1).locator('[data-field="exampleCurl"]').fill(bad.curl);
    const before = saveCalls;
    await card.locator("button.save-config").click();
    await until(async () => (await page.locator("#notice .notice-text").textContent().catch(() => "")) === bad.notice);
    assert.equal(saveCalls - before, bad.sent, bad.notice);
    await page.locator("#notice button").click();
    assert.equal(await entries.nth(0).locator('[data-field="exampleCurl"]').inputValue(), submitExample, bad.notice);
    assert.equal(await entries.nth(1).locator('[data-field="exampleCurl"]').inputValue(), bad.curl, bad.notice);
    assert.equal(await card.locator('[data-field="token"]').inputValue(), token, bad.notice);
    assert.equal(await card.locator(".cloud-read-none").count(), 1, bad.notice);
  }

  await entries.nth(1).locator('[data-field="exampleCurl"]').fill(queryExample);
  await card.locator("button.save-config").click();
  await card.locator('.cloud-read[data-count="2"]').waitFor();
  assert.deepEqual(await textsOf(card.locator(".cloud-read-name")), ["Submit a picture task", "Get the task result"]);
  assert.deepEqual(await textsOf(card.locator(".cloud-read-id")), ["request-1", "request-2"]);
  assert.deepEqual(await textsOf(card.locator(".cloud-read-endpoint")), [
    `POST ${providerBase}/v1/images/generations`,
    `GET ${providerBase}/v1/tasks/{task_id}`,
  ]);
  const paramsOf = (i) => textsOf(card.locator(".cloud-read-example").nth(i).locator(".cloud-read-params li"));
  assert.deepEqual(await paramsOf(0), ["正文参数：model, prompt, size", "Token 位置：请求头 Authorization"]);
  assert.deepEqual(await paramsOf(1), ["地址占位符：{task_id}", "Token 位置：请求头 Authorization"]);
  assert.equal(await textOf(card.locator(".cloud-read-facts")), `2 条请求 · ${providerBase} · Token 已加密保存`);
  // The form holds what the program stored: the canonical commands under their names, the
  // token as {{token}}; the token field is empty again.
  assert.equal(await entries.count(), 2);
  const storedSubmit = await entries.nth(0).locator('[data-field="exampleCurl"]').inputValue();
  assert.ok(storedSubmit.startsWith(`curl -X POST '${providerBase}/v1/images/generations'`), storedSubmit);
  assert.ok(storedSubmit.includes("-H 'Authorization: Bearer {{token}}'"), storedSubmit);
  assert.equal(await entries.nth(1).locator('[data-field="exampleName"]').inputValue(), "Get the task result");
  assert.equal(await card.locator('[data-field="token"]').inputValue(), "");
  assert.ok(!(await page.content()).includes(token), "the token is not in the page");
  await screenshot("cloud-models-saved-zh-CN");

  // ---- Test and Connect ----
  assert.equal(await card.locator("button.connect").isDisabled(), false);
  await card.locator("button.test-connection").click();
  await card.locator('.test-result[data-ok="true"]').waitFor();
  assert.equal(await textOf(card.locator(".test-result")), "服务地址可达；未验证凭据、模型或生成接口，未发送生成请求 — HTTP 405");
  const head = jsonLines(record).filter((r) => r.method === "HEAD");
  assert.equal(head.length, 1, JSON.stringify(head));
  assert.equal(head[0].path, "/v1/images/generations");
  assert.equal(head[0].headers.Authorization, "Bearer " + token);
  assert.equal(head[0].body, "");
  await until(async () => (await textOf(card.locator(".cloud-read-facts"))).includes("上次测试通过"));

  await card.locator("button.connect").click();
  await page.waitForFunction(() => document.querySelector('li.connector[data-id="cloudmodels-pictures"] .state')?.dataset.state === "connected");
  await screenshot("cloud-models-connected-zh-CN");

  // ---- the service through a_cloudmodels ----
  const mcpToken = JSON.parse(fs.readFileSync(path.join(home, ".quar-nel/canvas/state.json"), "utf8")).config.token;
  client = new Client({ name: "cloud-models-test", version: "1.0.0" });
  const connecting = Date.now();
  await client
    .connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), {
        requestInit: { headers: { Authorization: "Bearer " + mcpToken } },
      }),
      { timeout: waitLong },
    )
    .catch((err) => {
      throw new Error(`MCP initialize: ${err.message} after ${Date.now() - connecting} ms`, { cause: err });
    });
  const { services } = await bridge("service_list");
  assert.deepEqual(
    services.map((s) => [s.serviceId, s.name, s.description, s.requestCount]),
    [["cloudmodels-pictures", "Picture service", "Pictures: submit a task, then fetch it by its id", 2]],
  );
  const described = await bridge("service_describe", { serviceId: "cloudmodels-pictures" });
  assert.deepEqual(described.examples.map((e) => [e.id, e.method, e.url]), [
    ["request-1", "POST", `${providerBase}/v1/images/generations`],
    ["request-2", "GET", `${providerBase}/v1/tasks/{task_id}`],
  ]);
  assert.match(described.instructions, /## Submit a picture task\ncurl -X POST/);
  assert.match(described.instructions, /## Get the task result\ncurl -X GET/);
  assert.ok(!JSON.stringify(described).includes(token));

  const submitted = await bridge("request", {
    serviceId: "cloudmodels-pictures",
    exampleId: "request-1",
    body: { model: "pic-1", prompt: "a red lighthouse", size: "3x2" },
    idempotencyKey: "submit-1",
  });
  const submitJob = await ended(submitted.job.id);
  assert.equal(submitJob.state, "succeeded", JSON.stringify(submitJob));
  assert.equal(submitJob.response.statusCode, 200, JSON.stringify(submitJob.response));
  const task = submitJob.response.body;
  assert.equal(task.status, "queued");
  assert.match(task.id, /^task_\d+$/);

  const queried = await bridge("request", {
    serviceId: "cloudmodels-pictures",
    exampleId: "request-2",
    urlParameters: { "{task_id}": task.id },
    idempotencyKey: "query-1",
  });
  const queryJob = await ended(queried.job.id);
  assert.equal(queryJob.state, "succeeded", JSON.stringify(queryJob));
  const result = queryJob.response.body;
  assert.deepEqual([result.id, result.status, result.prompt, result.size], [task.id, "succeeded", "a red lighthouse", "3x2"]);

  const saving = await bridge("save_output", {
    sourceJobId: queryJob.id,
    pointer: "/data/0/b64_json",
    encoding: "base64",
    path: "cloud/lighthouse.png",
    idempotencyKey: "save-1",
  });
  const saveJob = await ended(saving.job.id);
  assert.equal(saveJob.state, "succeeded", JSON.stringify(saveJob));
  const picture = fs.readFileSync(path.join(root, "cloud/lighthouse.png"));
  assert.deepEqual([...picture.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.deepEqual([picture.readUInt32BE(16), picture.readUInt32BE(20)], [3, 2], "the picture of the size asked for");

  // What the provider got: both requests with the token put in place of {{token}}.
  const sent = jsonLines(record).filter((r) => r.method !== "HEAD");
  assert.deepEqual(sent.map((r) => [r.method, r.path, r.headers.Authorization]), [
    ["POST", "/v1/images/generations", "Bearer " + token],
    ["GET", "/v1/tasks/" + task.id, "Bearer " + token],
  ]);
  assert.deepEqual(JSON.parse(sent[0].body), { model: "pic-1", prompt: "a red lighthouse", size: "3x2" });

  // Saving the form again with only the description changed leaves the examples as they were
  // stored: the service stays connected and keeps its test.
  await card.locator('[data-field="machineDescription"]').fill("Pictures of up to 99×99 pixels");
  const resaved = page.waitForResponse((r) => r.url().endsWith("/CanvasSaveCloudConfig"));
  await card.locator("button.save-config").click();
  assert.equal((await resaved).status(), 200);
  assert.deepEqual((await bridge("service_list")).services.map((s) => [s.serviceId, s.description]), [
    ["cloudmodels-pictures", "Pictures of up to 99×99 pixels"],
  ]);
  const listed = (await page.evaluate(() => window.go.desktopapp.App.CanvasListConnectors())).items.find((i) => i.instanceId === "cloudmodels-pictures");
  assert.equal(listed.state, "connected");
  assert.ok(listed.cloudConfig.testedAt, JSON.stringify(listed.cloudConfig));

  // The token in the clear nowhere: not in the home's files (the program's data, the
  // credential store) nor in the program's error output.
  assert.deepEqual(filesHolding(home, token).filter((f) => f !== record), []);
  assert.ok(!fs.readFileSync(path.join(artifacts, logName), "utf8").includes(token));

  // ---- the English page: another example added and removed again ----
  await page.locator("#locale-select").selectOption("en-US");
  await until(async () => (await textOf(card.locator(".cloud-read h4"))) === "Requests read from the examples");
  assert.deepEqual(await paramsOf(0), ["Body parameters: model, prompt, size", "Token goes into: header Authorization"]);
  assert.deepEqual(await paramsOf(1), ["URL placeholders: {task_id}", "Token goes into: header Authorization"]);
  assert.match(await textOf(card.locator(".cloud-read-facts")), new RegExp(`^2 requests · ${providerBase.replace(/\./g, "\\.")} · token saved, encrypted · last test passed `));
  assert.equal(await textOf(card.locator(".cloud-examples legend")), "Official cURL examples");
  assert.match(await textOf(card.locator(".cloud-examples > p")), /Write \{\{token\}\} where the token goes/);
  await card.locator("button.add-example").click();
  await until(async () => (await entries.count()) === 3);
  assert.equal(await entries.nth(2).locator('[data-field="exampleCurl"]').inputValue(), "");
  assert.equal(await textOf(entries.nth(2).locator("button.remove-example")), "Remove this example");
  await entries.nth(2).locator("button.remove-example").click();
  await until(async () => (await entries.count()) === 2);
  assert.equal(await entries.nth(0).locator('[data-field="exampleCurl"]').inputValue(), storedSubmit);
  // An example without a command is kept as a note, and the card says so.
  await card.locator("button.add-example").click();
  await until(async () => (await entries.count()) === 3);
  await entries.nth(2).locator('[data-field="exampleName"]').fill("Setup notes");
  await entries.nth(2).locator('[data-field="exampleCurl"]').fill("Sizes up to 99x99 are served; results stay for an hour.");
  await card.locator("button.save-config").click();
  await card.locator(".cloud-read-note").waitFor();
  assert.equal(
    await textOf(card.locator(".cloud-read-note")),
    "“Setup notes” holds no command beginning with curl: it is kept as a note (agents read it with the rest), not as a request.",
  );
  assert.equal(await card.locator(".cloud-read").getAttribute("data-count"), "2");
  assert.deepEqual(await textsOf(card.locator(".cloud-read-name")), ["Submit a picture task", "Get the task result"]);
  const noted = (await page.evaluate(() => window.go.desktopapp.App.CanvasListConnectors())).items.find((i) => i.instanceId === "cloudmodels-pictures");
  assert.ok(noted.cloudConfig.instructions.endsWith("## Setup notes\nSizes up to 99x99 are served; results stay for an hour."), noted.cloudConfig.instructions);
  await screenshot("cloud-models-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("cloud models flow: passed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, screenshot: "cloud-models-failure" });
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close();
  await stopProgram(quarnel, { checkExit: false });
  provider.stdin.end();
}
