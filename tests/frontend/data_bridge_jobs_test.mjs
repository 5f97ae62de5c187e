// The Data Bridge view's job list as records reach it, checked in Node without a page: a
// record merges into its job or joins the list at the top, and one that arrives late (after
// the job has moved on, as the program's merged events can) leaves the job as it is.
//
// Exit status 0 passed, 1 failed.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { sourceDir } from "./harness.mjs";

// The modules the view imports read the page's runtime and document when they load; bare
// stand-ins are enough here (nothing is drawn).
globalThis.window = { quarnelRuntime: { hasToken: true, RefusedError: Error, refusedText: "" } };
globalThis.document = { documentElement: {}, getElementById: () => null };

const { mergeJob } = await import(pathToFileURL(path.join(sourceDir, "frontend/views/data_bridge.js")).href);

const job = (status, progress, more = {}) => ({ jobId: "sync-1", status, progress, ...more });
const other = { jobId: "sync-0", status: "completed", progress: 1 };

// known record, arriving record, the record the list keeps
const cases = [
  ["a step forward", job("running", 0.3), job("running", 0.7, { currentStep: "write-dataset" }), job("running", 0.7, { currentStep: "write-dataset" })],
  ["queued to running", job("queued", 0), job("running", 0.1), job("running", 0.1)],
  ["running to completed", job("running", 0.7, { currentStep: "write-dataset" }), job("completed", 1, { currentStep: "completed" }), job("completed", 1, { currentStep: "completed" })],
  ["the same step again", job("running", 0.7), job("running", 0.7, { rowsSynced: 2 }), job("running", 0.7, { rowsSynced: 2 })],
  ["a late step after completion", job("completed", 1, { currentStep: "completed" }), job("running", 0.7, { currentStep: "write-dataset" }), job("completed", 1, { currentStep: "completed" })],
  ["a late step after a failure", job("failed", 0, { error: "boom" }), job("running", 0.3), job("failed", 0, { error: "boom" })],
  ["an earlier step late", job("running", 0.7), job("running", 0.3), job("running", 0.7)],
  ["the queued reply after the first step", job("running", 0.1), job("queued", 0), job("running", 0.1)],
  ["running after a cancel was asked", job("canceling", 0.3), job("running", 0.7), job("canceling", 0.3)],
  ["cancelled after canceling", job("canceling", 0.3), job("cancelled", 0), job("cancelled", 0)],
];

let failed = 0;
for (const [name, known, arriving, kept] of cases) {
  try {
    const list = [other, known];
    const merged = mergeJob(list, arriving);
    assert.deepEqual(merged, [other, kept]);
    assert.deepEqual(list, [other, known], "the list given was changed");
    console.log("ok   " + name);
  } catch (err) {
    failed++;
    console.error("FAIL " + name + "\n" + (err && err.stack ? err.stack : err));
  }
}
try {
  assert.deepEqual(mergeJob([other], job("queued", 0)), [job("queued", 0), other]);
  console.log("ok   a new job joins the list at the top");
} catch (err) {
  failed++;
  console.error("FAIL a new job joins the list at the top\n" + (err && err.stack ? err.stack : err));
}
process.exit(failed ? 1 : 0);
