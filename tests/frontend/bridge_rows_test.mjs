// The frame host's tables of web-app and page-app requests, checked in Node without a page:
// each row's argument check against a table of cases, the capability filter, the URL check of
// openExternalURL, the operations and arguments each row calls with the launch's own
// instance id or app id, the page rows' ownership checks, the AI, notification and data rows
// shared by both kinds of app, and the registry's refusal of a method registered twice.
//
// Exit status 0 passed, 1 failed.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { sourceDir } from "./harness.mjs";

// The modules the AI, notification and data rows import read the page's runtime and document
// when they load; bare stand-ins are enough here (no prompt is drawn).
globalThis.window = { quarnelRuntime: { hasToken: true, RefusedError: Error, refusedText: "" } };
globalThis.document = { documentElement: {}, getElementById: () => null };

const lib = (p) => pathToFileURL(path.join(sourceDir, "frontend/lib", p)).href;
const { bridgeRow, bridgeMethods, registerBridgeRows } = await import(lib("bridge_rows.js"));
const { checkedExternalURL } = await import(lib("bridge_rows/web.js"));
await import(lib("bridge_rows/page.js"));
await import(lib("bridge_rows/ai.js"));
await import(lib("bridge_rows/notifications.js"));
await import(lib("bridge_rows/data.js"));

let failed = 0;
function test(name, fn) {
  return Promise.resolve()
    .then(fn)
    .then(
      () => console.log("ok   " + name),
      (err) => {
        failed++;
        console.error("FAIL " + name + "\n" + (err && err.stack ? err.stack : err));
      },
    );
}

const long = (n) => "x".repeat(n);

await test("argument checks", () => {
  const cases = [
    ["web.sharedRequest", ["upload", "{}"], true],
    ["web.sharedRequest", ["Upload", "{}"], false],
    ["web.sharedRequest", ["a" + long(32), "{}"], false],
    ["web.sharedRequest", ["upload", long(65536)], true],
    ["web.sharedRequest", ["upload", long(65537)], false],
    ["web.sharedRequest", ["upload", "é".repeat(32769)], false], // 65,538 bytes in UTF-8
    ["web.sharedRequest", ["upload"], false],
    ["browser.prefill", [long(65536)], true],
    ["browser.prefill", [long(65537)], false],
    ["browser.prefill", [{}], false],
    ["browser.openTarget", ["target_1-a"], true],
    ["browser.openTarget", ["1target"], false],
    ["browser.openTarget", ["a" + long(64)], false],
    ["browser.open", ["mdac-registration-v1"], true],
    ["browser.open", ["form-prefill-v1"], false],
    ["browser.getStatus", ["form-prefill-v1"], true],
    ["browser.close", ["form-prefill-v1"], true],
    ["browser.close", ["other"], false],
    ["browser.fill", ["mdac-registration-v1", "{}"], true],
    ["browser.fill", ["form-prefill-v1", "{}"], false],
    ["browser.fill", ["mdac-registration-v1", long(8193)], false],
    ["web.importData", [], true],
    ["web.importData", ["x"], false],
    ["canvas.importWeChatArchive", ["u"], true],
    ["canvas.importWeChatArchive", ["u", "n"], true],
    ["canvas.importWeChatArchive", [], false],
    ["canvas.importWeChatArchive", ["u", "n", "x"], false],
    ["getHostVersion", [], true],
    ["getHostVersion", ["a", "b"], true],
    ["getHostVersion", ["a", "b", "c"], false],
    ["web.download", ["/f", long(8193)], false],
    ["web.saveAs", [1], false],
  ];
  for (const [method, args, want] of cases) {
    const row = bridgeRow("web", method);
    assert.ok(row, method);
    assert.equal(row.check(args), want, method + " " + JSON.stringify(args).slice(0, 60));
  }
  for (const method of ["getDiagnostics", "runJob", "GetHostVersion", "toString", "__proto__", "constructor"]) {
    assert.equal(bridgeRow("web", method), null, method);
  }
  assert.equal(bridgeMethods("web").filter((m) => !/^(ai|notifications|data)\./.test(m)).length, 16);
});

await test("openExternalURL accepts http(s) links without credentials", () => {
  assert.equal(checkedExternalURL("https://example.com/a b"), "https://example.com/a%20b");
  for (const bad of ["file:///etc/passwd", "https://user@example.com/", "https://u:p@example.com/", "javascript:alert(1)", "not a url"]) {
    assert.throws(() => checkedExternalURL(bad), /^Error: Expected an HTTP\(S\) URL$/, bad);
  }
});

await test("rows call their operation with the launch's own instance id", async () => {
  const calls = [];
  const shown = [];
  const ctx = {
    instanceId: "inst-9",
    appId: "app.x",
    call: async (op, ...args) => {
      calls.push([op, ...args]);
      if (op === "GetCapabilities") {
        return { platform: "linux", capabilities: ["job.run", "ai.bridge", "runtime.web", "file.export", "x.y"].map((id) => ({ id, enabled: true })) };
      }
      // The operation answers the canvas record: its id is `id`.
      if (op === "AppsWebImportWeChatArchive") return { id: "c1", name: "n", projectType: "wechat", createdAt: "t" };
      if (op === "AppsBrowserStatus") return { open: true, phase: "ready" };
      return "ok";
    },
    pane: { show: (s) => shown.push(s), hide: () => shown.push("hidden") },
    replaceWebInfo: (info) => calls.push(["replaced", info]),
    canvasCreated: (c) => calls.push(["canvas", c]),
  };
  const caps = await bridgeRow("web", "getCapabilities").call(ctx, []);
  assert.deepEqual(caps.capabilities.map((c) => c.id), ["runtime.web", "file.export"]);
  assert.equal(caps.platform, "linux");
  calls.length = 0;
  await bridgeRow("web", "web.saveAs").call(ctx, ["a.txt"]);
  await bridgeRow("web", "web.revealFile").call(ctx, ["a.txt"]);
  await bridgeRow("web", "web.download").call(ctx, ["http://x/f"]);
  await bridgeRow("web", "web.sharedRequest").call(ctx, ["upload", "{}"]);
  assert.deepEqual(await bridgeRow("web", "canvas.importWeChatArchive").call(ctx, ["u"]), { canvasId: "c1", name: "n" });
  assert.deepEqual(await bridgeRow("web", "web.importData").call(ctx, []), { configured: true });
  await bridgeRow("web", "browser.prefill").call(ctx, ["{}"]);
  await bridgeRow("web", "browser.close").call(ctx, ["form-prefill-v1"]);
  assert.deepEqual(calls, [
    ["AppsWebFileAction", "inst-9", "saveAs", "a.txt"],
    ["AppsWebFileAction", "inst-9", "revealFile", "a.txt"],
    ["AppsWebDownload", "inst-9", "http://x/f", ""],
    ["AppsWebSharedRequest", "inst-9", "upload", "{}"],
    ["AppsWebImportWeChatArchive", "inst-9", "u", ""],
    ["canvas", { canvasId: "c1", name: "n" }],
    ["AppsWebImportData", "inst-9"],
    ["replaced", "ok"],
    ["AppsBrowserPrefill", "inst-9", "{}"],
    ["AppsBrowserStatus", "inst-9", "form-prefill-v1"],
    ["AppsBrowserClose", "inst-9", "form-prefill-v1"],
  ]);
  assert.deepEqual(shown, [{ open: true, phase: "ready" }, "hidden"]);
});

await test("page rows: argument checks", () => {
  const cases = [
    ["getHostVersion", [], true],
    ["getHostVersion", ["x"], false],
    ["hasCapability", ["job.run"], true],
    ["hasCapability", [" "], false],
    ["hasCapability", [1], false],
    ["getJob", ["job-1"], true],
    ["getJob", [long(257)], false],
    ["getJob", [], false],
    ["chooseFile", [], true],
    ["chooseFile", [null], true],
    ["chooseFile", [{ title: "t", accept: [".txt"] }], true],
    ["chooseFile", [["x"]], false],
    ["chooseFile", ["x"], false],
    ["chooseFile", [{}, {}], false],
    ["runJob", [{ args: [long(65536)] }], false],
    ["getDiagnostics", [], true],
    ["getDiagnostics", ["other.app"], true],
    ["getDiagnostics", [{}], false],
  ];
  for (const [method, args, want] of cases) {
    const row = bridgeRow("page", method);
    assert.ok(row, method);
    assert.equal(row.check(args), want, method + " " + JSON.stringify(args).slice(0, 60));
  }
  // Settings, keys, grants, allow-once, the web table's rows and the operations' own names.
  for (const method of ["getSettings", "setApiKey", "grantPermission", "allowOnce", "web.getStatus", "GetHostVersion", "JobsRun", "__proto__"]) {
    assert.equal(bridgeRow("page", method), null, method);
  }
  assert.equal(bridgeMethods("page").filter((m) => !/^(ai|notifications|data)\./.test(m)).length, 22);
});

await test("page rows: the launch's app id, and ids of the app's own alone", async () => {
  const calls = [];
  const owners = { "job-own": "app.x", "job-other": "app.y", "file-own": "app.x", "file-other": "app.y" };
  const ctx = {
    instanceId: "inst-9",
    appId: "app.x",
    call: async (op, ...args) => {
      calls.push([op, ...args]);
      if (op === "JobsGet") return { id: args[0], appId: owners[args[0]] };
      if (op === "GetStagedFile") return { id: args[0], appId: owners[args[0]] };
      return "ok";
    },
  };
  const row = (m) => bridgeRow("page", m);
  await row("chooseFile").call(ctx, [{ appId: "app.y", title: "t" }]);
  await row("listJobs").call(ctx, [{ appId: "app.y", status: "completed" }]);
  await row("listJobs").call(ctx, []);
  await row("getDiagnostics").call(ctx, ["app.y"]);
  await row("exportDiagnostics").call(ctx, []);
  await row("runJob").call(ctx, [{ appId: "app.y", inputFileIds: ["file-own"] }]);
  await row("cancelJob").call(ctx, ["job-own"]);
  await row("exportFile").call(ctx, [{ jobId: "job-own", fileRef: "out.txt", appId: "app.y" }]);
  assert.deepEqual(calls, [
    ["ChooseFile", { appId: "app.x", title: "t" }],
    ["JobsList", { appId: "app.x", status: "completed" }],
    ["JobsList", { appId: "app.x" }],
    ["GetDiagnostics", "app.x"],
    ["ExportDiagnostics", "app.x"],
    ["GetStagedFile", "file-own"],
    ["JobsRun", { appId: "app.x", inputFileIds: ["file-own"] }],
    ["JobsGet", "job-own"],
    ["JobsCancel", "job-own"],
    ["JobsGet", "job-own"],
    ["ExportFile", { jobId: "job-own", fileRef: "out.txt", appId: "app.x" }],
  ]);
  const refusals = [
    ["getJob", ["job-other"]],
    ["getJobLogs", ["job-other"]],
    ["cancelJob", ["job-other"]],
    ["getStagedFile", ["file-other"]],
    ["removeStagedFile", ["file-other"]],
    ["runJob", [{ inputFileIds: ["file-own", "file-other"] }]],
    ["runJob", [{ inputFileIds: "file-own" }]],
    ["openFile", [{ jobId: "job-other", fileRef: "out.txt" }]],
    ["revealFile", [{ jobId: 7 }]],
  ];
  for (const [method, args] of refusals) {
    calls.length = 0;
    await assert.rejects(row(method).call(ctx, args), /^Error: Web Bridge method is not allowed$/, method);
    assert.ok(!calls.some(([op]) => ["JobsRun", "JobsCancel", "GetJobLogs", "RemoveStagedFile", "OpenFile", "RevealFile"].includes(op)), method);
  }
});

await test("the AI, notification and data families: one row serves page and web apps", async () => {
  for (const family of ["ai.", "notifications.", "data."]) {
    const web = bridgeMethods("web").filter((m) => m.startsWith(family));
    const page = bridgeMethods("page").filter((m) => m.startsWith(family));
    assert.ok(web.length > 0, family);
    assert.deepEqual(page, web, family);
    for (const m of web) assert.equal(bridgeRow("page", m), bridgeRow("web", m), m);
  }
  assert.equal(bridgeMethods("page").filter((m) => m.startsWith("ai.")).length, 11);
  assert.equal(bridgeMethods("page").filter((m) => m.startsWith("notifications.")).length, 7);
  // Each calls under the launch's own AI session or app id, whatever the message names.
  const calls = [];
  const ctx = { instanceId: "inst-1", appId: "page.app", bridgeSessionId: "ai-session-1", call: async (op, ...args) => (calls.push([op, ...args]), { ok: true }) };
  await bridgeRow("page", "ai.textGenerate").call(ctx, [{ messages: [], sessionId: "other" }]);
  await bridgeRow("page", "notifications.sendApp").call(ctx, [{ appId: "other.app", title: "t" }]);
  assert.deepEqual(calls, [
    ["AIBridgeTextGenerate", "ai-session-1", { messages: [], sessionId: "other" }],
    ["NotificationBridgeSendApp", "page.app", { appId: "other.app", title: "t" }],
  ]);
  await assert.rejects(async () => bridgeRow("page", "ai.getStatus").call({ ...ctx, bridgeSessionId: "" }, []), /^Error: AI_SESSION_INVALID/);
});

await test("a method is registered once", () => {
  registerBridgeRows("test-table", { one: { check: () => true, call: async () => 1 } });
  assert.throws(() => registerBridgeRows("test-table", { one: { check: () => true, call: async () => 2 } }), /registered twice/);
  assert.throws(() => registerBridgeRows("test-table", { two: { call: async () => 2 } }), /needs check and call/);
  assert.deepEqual(bridgeMethods("test-table"), ["one"]);
  // A list of kinds: a method already in one of them leaves both tables unchanged.
  registerBridgeRows(["kind-a", "kind-b"], { shared: { check: () => true, call: async () => 3 } });
  assert.equal(bridgeRow("kind-a", "shared"), bridgeRow("kind-b", "shared"));
  assert.throws(() => registerBridgeRows(["kind-b", "test-table"], { one: { check: () => true, call: async () => 4 } }), /registered twice/);
  assert.deepEqual(bridgeMethods("kind-b"), ["shared"]);
});

if (failed) {
  console.log(failed + " failed");
  process.exit(1);
}
console.log("passed");
