// The frame host's data rows, checked in Node without a page: each row's argument check
// against a table of cases (a session id of the message's own in front fails it), the
// operation each row calls with the launch's data session in front of the message's
// arguments, a launch without a data session, a check that needs no prompt answered as the
// bridge gave it, and the interface's own operations absent from both tables.
//
// Exit status 0 passed, 1 failed.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { sourceDir } from "./harness.mjs";

// The modules the rows import read the page's runtime and document when they load; bare
// stand-ins are enough here (no prompt is drawn).
globalThis.window = { quarnelRuntime: { hasToken: true, RefusedError: Error, refusedText: "" } };
globalThis.document = { documentElement: {}, getElementById: () => null };

const lib = (p) => pathToFileURL(path.join(sourceDir, "frontend/lib", p)).href;
const { bridgeRow, bridgeMethods } = await import(lib("bridge_rows.js"));
await import(lib("bridge_rows/data.js"));

let failed = 0;
async function test(name, fn) {
  try {
    await fn();
    console.log("ok   " + name);
  } catch (err) {
    failed++;
    console.error("FAIL " + name + "\n" + (err && err.stack ? err.stack : err));
  }
}

const dataMethods = ["data.localGet", "data.localFind", "data.localPut", "data.localDelete", "data.datasetFind", "data.schema", "data.actionRun", "data.checkPermission"];

await test("both tables hold the data rows and none of the interface's", () => {
  for (const table of ["page", "web"]) {
    assert.deepEqual(bridgeMethods(table).filter((m) => m.startsWith("data.")).sort(), [...dataMethods].sort());
    for (const m of ["data.allowOnce", "data.setAppPermission", "data.setAppGrant", "data.getSettings", "data.saveSource", "data.runSync", "data.listQueryLogs"]) {
      assert.equal(bridgeRow(table, m), null, table + " " + m);
    }
  }
});

await test("argument checks", () => {
  const big = { text: "x".repeat(1 << 20) };
  const cases = [
    ["data.localGet", [{ collection: "notes", id: "1" }], true],
    ["data.localGet", ["sid", { collection: "notes", id: "1" }], false],
    ["data.localGet", [], false],
    ["data.localGet", [[1]], false],
    ["data.localGet", [null], false],
    ["data.localPut", [{ collection: "notes", record: {} }], true],
    ["data.localPut", [{ collection: "notes", record: big }], false],
    ["data.localDelete", [{ collection: "notes", id: "1" }], true],
    ["data.localFind", ["notes"], true],
    ["data.localFind", ["notes", null], true],
    ["data.localFind", ["notes", { limit: 5 }], true],
    ["data.localFind", ["sid", "notes", {}], false],
    ["data.localFind", ["sid", "notes"], false],
    ["data.localFind", [{}], false],
    ["data.datasetFind", ["orders", { where: { id: 1 } }], true],
    ["data.datasetFind", ["orders"], true],
    ["data.datasetFind", ["sid", "orders"], false],
    ["data.datasetFind", ["sid", "orders", {}], false],
    ["data.datasetFind", ["x".repeat(257)], false],
    ["data.schema", ["orders"], true],
    ["data.schema", ["sid", "orders"], false],
    ["data.schema", [7], false],
    ["data.actionRun", ["totals", { params: { min: 1 } }], true],
    ["data.actionRun", ["sid", "totals"], false],
    ["data.checkPermission", [{ permission: "data.read", datasetId: "orders" }], true],
    ["data.checkPermission", ["sid", { permission: "data.read" }], false],
    ["data.checkPermission", ["data.read"], false],
  ];
  for (const [method, args, want] of cases) {
    assert.equal(bridgeRow("page", method).check(args), want, method + " " + JSON.stringify(args).slice(0, 80));
  }
});

// The launch's context; `exact` records which operations went through the exact client (the
// one that keeps whole numbers beyond 2^53 as BigInt values).
function launchCtx(dataSessionId, answers = {}) {
  const calls = [];
  const exact = [];
  const answer = async (op, ...args) => {
    calls.push([op, ...args]);
    return answers[op] !== undefined ? answers[op] : { op };
  };
  return {
    calls,
    exact,
    instanceId: "inst-1",
    appId: "orders.viewer",
    dataSessionId,
    call: answer,
    callExact: async (op, ...args) => {
      exact.push(op);
      return answer(op, ...args);
    },
  };
}

await test("each row calls its operation under the launch's data session", async () => {
  const ctx = launchCtx("data-launch");
  const get = { collection: "notes", id: "n1" };
  const find = { where: { city: "Rome" }, limit: 2 };
  await bridgeRow("page", "data.localGet").call(ctx, [get]);
  await bridgeRow("page", "data.localFind").call(ctx, ["notes"]);
  await bridgeRow("page", "data.localPut").call(ctx, [{ collection: "notes", record: { id: "n1" } }]);
  await bridgeRow("page", "data.localDelete").call(ctx, [get]);
  await bridgeRow("page", "data.datasetFind").call(ctx, ["orders", find]);
  await bridgeRow("page", "data.schema").call(ctx, ["orders"]);
  await bridgeRow("web", "data.actionRun").call(ctx, ["totals"]);
  assert.deepEqual(ctx.calls, [
    ["DataBridgeLocalGet", "data-launch", get],
    ["DataBridgeLocalFind", "data-launch", "notes", null],
    ["DataBridgeLocalPut", "data-launch", { collection: "notes", record: { id: "n1" } }],
    ["DataBridgeLocalDelete", "data-launch", get],
    ["DataBridgeDatasetFind", "data-launch", "orders", find],
    ["DataBridgeSchema", "data-launch", "orders"],
    ["DataBridgeActionRun", "data-launch", "totals", null],
  ]);
  // The rows whose answers or arguments carry app records keep their digits.
  assert.deepEqual(ctx.exact, ["DataBridgeLocalGet", "DataBridgeLocalFind", "DataBridgeLocalPut", "DataBridgeDatasetFind", "DataBridgeActionRun"]);
});

await test("records holding BigInt numbers pass the check and reach the operation unchanged", async () => {
  const big = 123456789012345678901234567890n;
  const record = { collection: "notes", record: { id: "n1", amount: big, list: [-big] } };
  // The size limit counts a BigInt by its digits (quoted): 84 bytes of JSON around the padding.
  const padded = (n) => [{ collection: "notes", record: { pad: "x".repeat(n), amount: big } }];
  const cases = [
    [[record], true],
    [padded((1 << 20) - 84), true],
    [padded((1 << 20) - 83), false],
  ];
  for (const [args, want] of cases) assert.equal(bridgeRow("page", "data.localPut").check(args), want);
  const ctx = launchCtx("data-launch", { DataBridgeLocalPut: record.record });
  const got = await bridgeRow("page", "data.localPut").call(ctx, [record]);
  assert.equal(got.amount, big);
  assert.deepEqual(ctx.calls, [["DataBridgeLocalPut", "data-launch", record]]);
});

await test("a launch without a data session calls nothing", async () => {
  const ctx = launchCtx("");
  await assert.rejects(async () => bridgeRow("page", "data.schema").call(ctx, ["orders"]), /DATA_SESSION_INVALID/);
  await assert.rejects(async () => bridgeRow("page", "data.checkPermission").call(ctx, [{ permission: "data.read" }]), /DATA_SESSION_INVALID/);
  assert.deepEqual(ctx.calls, []);
});

await test("a check that needs no prompt is answered as the bridge gave it", async () => {
  const answer = { allowed: true, needsPrompt: false, permission: "data.read", datasetId: "orders" };
  const ctx = launchCtx("data-launch", { DataBridgeCheckPermission: answer });
  const got = await bridgeRow("page", "data.checkPermission").call(ctx, [{ permission: "data.read", datasetId: "orders", appId: "other.app", extra: 1 }]);
  assert.deepEqual(got, answer);
  assert.deepEqual(ctx.calls, [["DataBridgeCheckPermission", "data-launch", { permission: "data.read", datasetId: "orders", actionId: undefined }]]);
});

if (failed) {
  console.log(failed + " failed");
  process.exit(1);
}
console.log("data rows: passed");
