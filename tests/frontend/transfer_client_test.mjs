// The phone page's transfer script (src/phone_bridge/assets/transfer-client.js) loaded into a vm
// context as a browser loads a classic script: request ids, the retry rule and its waits, the
// request routine against a real HTTP server, the hash-worker client over the real worker
// script, fingerprints against sha256sum, the stored resume tokens, and TransferClient
// against the bridge itself (pb_node): a 20 MiB file in three checked chunks, and a file whose
// page went away after its first chunk continued by a new page without sending it again.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import vm from "node:vm";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { pbNodeDriver } from "./harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const clientSource = fs.readFileSync(path.join(root, "src/phone_bridge/assets/transfer-client.js"), "utf8");
const workerSource = fs.readFileSync(path.join(root, "src/phone_bridge/assets/hash-worker.js"), "utf8");

// The worker script run in a context of its own, answering through the page's onmessage as a
// dedicated worker would (asynchronously, in order).
class FakeWorker {
  constructor() {
    const ctx = vm.createContext({ Uint8Array, Uint32Array, ArrayBuffer, Map, Math, String });
    vm.runInContext(workerSource, ctx);
    this.handle = ctx.QuarnelHashWorker.handle;
    this.terminated = false;
  }
  postMessage(message) {
    setImmediate(() => {
      if (!this.terminated && this.onmessage) this.onmessage({ data: JSON.parse(JSON.stringify(this.handle(message))) });
    });
  }
  terminate() {
    this.terminated = true;
  }
}

function load(extra = {}) {
  const ctx = vm.createContext({
    Uint8Array, ArrayBuffer, Map, Math, String, JSON, Object, Promise, Error, URL, AbortController,
    crypto: crypto.webcrypto, fetch, setTimeout, clearTimeout, Worker: FakeWorker, Date,
    ...extra,
  });
  vm.runInContext(clientSource, ctx, { filename: "transfer-client.js" });
  return ctx.QuarnelPhoneTransfers;
}

test("request ids and the retry rule", () => {
  const T = load();
  const a = T.transferRequestID();
  assert.match(a, /^pb_req_[0-9a-f]{32}$/);
  assert.notEqual(a, T.transferRequestID());
  assert.equal(T.TRANSFER_CHUNK_BYTES, 8388608);
  assert.equal(T.TRANSFER_STORAGE_KEY, "quarnel.phoneBridge.transferBatches.v2");
  const cases = [[undefined, true], [408, true], [429, true], [500, true], [503, true], [507, false], [400, false], [409, false], [413, false], [404, false]];
  for (const [status, want] of cases) {
    const err = new Error("x");
    if (status !== undefined) err.status = status;
    assert.equal(T.recoverableTransferError(err), want, String(status));
  }
});

test("numbers, labels, error texts, icons and file types", () => {
  const T = load();
  for (const [n, want] of [[0, "0 B"], [999, "999 B"], [1000, "1.0 KB"], [1500000, "1.5 MB"], [-5, "0 B"], ["x", "0 B"], [2.5e15, "2500.0 TB"]]) {
    assert.equal(T.transferBytes(n), want, String(n));
  }
  assert.equal(T.transferSpeed(1000), "8.0 kb/s");
  assert.equal(T.transferSpeed(100), "800 b/s");
  assert.equal(T.transferSpeed(125000000), "1.0 Gb/s");
  const en = T.transferStrings("en-US");
  const zh = T.transferStrings("zh-CN");
  assert.equal(en.completed, "Verified on computer");
  assert.equal(zh.completed, "电脑已校验接收");
  assert.equal(T.transferStrings("EN").title, "Transfers");
  assert.equal(T.transferStrings("fr").title, "传输任务");
  assert.equal(T.transferErrorLabel("DISK_FULL", en), "Not enough free space on the computer (1 GiB reserve required).");
  assert.equal(T.transferErrorLabel("NO_SUCH_CODE", en), "Select the original file with the same name, size and content.");
  assert.equal(T.transferErrorLabel("NO_SUCH_CODE", zh), "请重新选择名称、大小和内容一致的原文件。");
  const icon = T.transferIcon("pause");
  assert.match(icon, /^<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">/);
  assert.equal(T.transferIcon("<script>"), T.transferIcon("file"));
  const types = [
    [{ name: "clip.MOV" }, "video"], [{ name: "README" }, "other"], [{ name: "a.jpg", type: "doc" }, "doc"],
    [{ name: "x", mimeType: "IMAGE/PNG" }, "image"], [{ name: "song.flac" }, "audio"], [{ name: "b", mimeType: "application/x-7z-compressed" }, "archive"],
    [{ name: "notes.md" }, "doc"], [{ name: "pdf" }, "doc"], [{ name: "x.bin", mimeType: "application/octet-stream" }, "other"],
  ];
  for (const [item, want] of types) assert.equal(T.phoneBridgeFileType(item), want, JSON.stringify(item));
});

test("retries wait 1, 2, 4, 8 and 16 s; 507 is not retried; an abort ends a wait at once", async () => {
  const waits = [];
  const T = load({
    setTimeout: (fn, ms) => {
      waits.push(ms);
      setImmediate(fn);
      return waits.length;
    },
    clearTimeout: () => {},
  });
  let calls = 0;
  await assert.rejects(
    T.retryTransfer(async () => {
      calls++;
      throw Object.assign(new Error("boom"), { status: 500 });
    }),
    /boom/,
  );
  assert.equal(calls, 6);
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000]);

  calls = 0;
  await assert.rejects(T.retryTransfer(async () => { calls++; throw Object.assign(new Error("full"), { status: 507 }); }), /full/);
  assert.equal(calls, 1);

  calls = 0;
  assert.equal(await T.retryTransfer(async () => (++calls < 3 ? Promise.reject(new Error("net")) : "ok")), "ok");
  assert.equal(calls, 3);

  // A wait that never ends by itself, ended by the abort.
  const never = load({ setTimeout: () => 1, clearTimeout: () => {} });
  const controller = new AbortController();
  const started = never.retryTransfer(async () => { throw new Error("net"); }, controller.signal);
  setImmediate(() => controller.abort(new Error("Paused")));
  await assert.rejects(started, /Paused/);
  const bare = new AbortController();
  const plain = never.retryTransfer(async () => { throw new Error("net"); }, bare.signal);
  setImmediate(() => bare.abort());
  await assert.rejects(plain, (err) => err && (err.name === "AbortError" || /Abort/.test(err.message)));
});

test("the request routine sends sid and the bearer token and raises the answer's error", async () => {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, type: req.headers["content-type"] || "", body });
      if (req.url.startsWith("/api/phone-bridge/transfers/bad")) {
        res.writeHead(409, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ code: "OFFSET_CONFLICT", error: "偏移不一致" }));
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: true }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    const origin = `http://127.0.0.1:${server.address().port}`;
    const T = load({ location: { href: origin + "/mobile?sid=x" } });
    const auth = () => ({ sid: "pb_sess-1 &", token: "tok" });
    assert.deepEqual(JSON.parse(JSON.stringify(await T.transferRequest(auth, "/api/phone-bridge/transfers?offset=0", {}))), { ok: true });
    await T.transferRequest(auth, "/api/phone-bridge/transfers/b1/bundle", { method: "POST", body: {} });
    await assert.rejects(T.transferRequest(auth, "/api/phone-bridge/transfers/bad/control", { method: "POST", body: { action: "pause" } }), (err) => {
      assert.equal(err.message, "偏移不一致");
      assert.equal(err.status, 409);
      assert.equal(err.code, "OFFSET_CONFLICT");
      return true;
    });
    assert.equal(seen[0].url, "/api/phone-bridge/transfers?offset=0&sid=pb_sess-1+%26");
    assert.equal(seen[0].auth, "Bearer tok");
    assert.equal(seen[0].type, "");
    assert.equal(seen[1].body, "{}");
    assert.equal(seen[1].type, "application/json");
    // A refused connection has no status, so it is worth retrying.
    const closed = load({ location: { href: "http://127.0.0.1:1/mobile" } });
    await assert.rejects(closed.transferRequest(auth, "/x", {}), (err) => closed.recoverableTransferError(err));
  } finally {
    server.close();
  }
});

test("fingerprints through the worker agree with sha256sum of the file's two ends", async (t) => {
  try {
    execFileSync("sha256sum", ["--version"], { stdio: "ignore" });
  } catch {
    if (process.env.CI === "true") throw new Error("sha256sum is not installed");
    t.skip("sha256sum is not installed");
    return;
  }
  const T = load();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "fingerprint-"));
  const worker = new T.HashWorkerClient();
  try {
    for (const size of [0, 1000, 65536, 100000, 131072, 300000]) {
      const data = crypto.randomBytes(size);
      const file = path.join(dir, "f" + size);
      fs.writeFileSync(file, data);
      const from = Math.max(65536, size - 65536);
      const want = execFileSync("sh", ["-c", size <= 65536 ? `sha256sum < "$1"` : `{ head -c 65536 "$1"; tail -c +${from + 1} "$1"; } | sha256sum`, "sh", file], { encoding: "utf8" }).slice(0, 64);
      assert.equal(await T.transferFingerprint(worker, new Blob([data])), want, "size " + size);
    }
    if (fs.statSync(path.join(dir, "f300000")).size === 300000) {
      const big = path.join(dir, "f300000");
      const ends = execFileSync("sh", ["-c", `{ head -c 65536 "$1"; tail -c 65536 "$1"; } | sha256sum`, "sh", big], { encoding: "utf8" }).slice(0, 64);
      assert.equal(await T.transferFingerprint(worker, new Blob([fs.readFileSync(big)])), ends);
    }
  } finally {
    worker.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // Pending calls fail with the worker's error, or "Closed" when it is closed.
  const failing = new T.HashWorkerClient();
  failing.worker.postMessage = () => {};
  const pending = failing.call("reset", "k");
  failing.worker.onerror({});
  await assert.rejects(pending, /Hash worker failed/);
  const closing = new T.HashWorkerClient();
  closing.worker.postMessage = () => {};
  const waiting = closing.call("digest", "", new ArrayBuffer(1));
  closing.close();
  await assert.rejects(waiting, /Closed/);
});

test("resume tokens are kept for seven days and storage failures only warn", () => {
  let now = 1_000_000_000_000;
  const memory = new Map();
  const storage = { getItem: (k) => (memory.has(k) ? memory.get(k) : null), setItem: (k, v) => memory.set(k, String(v)) };
  const T = load();
  const store = new T.TransferTokenStore(storage, () => now);
  assert.equal(store.warning, false);
  store.remember("b1", "t1");
  now += 8 * 86400000;
  store.remember("b2", "t2");
  const kept = JSON.parse(memory.get(T.TRANSFER_STORAGE_KEY));
  assert.deepEqual(Object.keys(kept), ["b2"]);
  assert.equal(kept.b2.token, "t2");
  assert.equal(kept.b2.updated, now);
  const again = new T.TransferTokenStore(storage, () => now);
  assert.deepEqual(JSON.parse(JSON.stringify(again.entries())), [["b2", { token: "t2", updated: now }]]);

  memory.set(T.TRANSFER_STORAGE_KEY, "[1,2]");
  const notObject = new T.TransferTokenStore(storage);
  assert.equal(notObject.warning, false);
  assert.deepEqual(notObject.entries().length, 0);
  memory.set(T.TRANSFER_STORAGE_KEY, "{broken");
  assert.equal(new T.TransferTokenStore(storage).warning, true);
  const full = new T.TransferTokenStore({ getItem: () => null, setItem: () => { throw new Error("QuotaExceededError"); } });
  full.remember("b3", "t3");
  assert.equal(full.warning, true);
  assert.equal(new T.TransferTokenStore(null).warning, true);
});

// ---- against the bridge itself (pb_node) ----

const pbNode = process.env.QUARNEL_PB_NODE || path.join(root, "build/tests/pb_node");

// pb_node on a free loopback port, enabled and bound as a phone; its origin, sid, token and
// receive folder.
async function startBridge(t) {
  if (!fs.existsSync(pbNode)) {
    if (process.env.CI === "true") throw new Error("pb_node is not built: " + pbNode);
    t.skip("pb_node is not built");
    return null;
  }
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "pb-client-"));
  const port = await new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  fs.mkdirSync(path.join(base, "phone_bridge"), { recursive: true });
  fs.mkdirSync(path.join(base, "home"));
  fs.writeFileSync(path.join(base, "phone_bridge/config.json"), JSON.stringify({ transferConfigVersion: 2, enabled: true, port, autoPortSwitch: false, maxFileSizeMB: 1024 }));
  fs.writeFileSync(path.join(base, "interfaces.json"), JSON.stringify([{ name: "lo0", addresses: [{ ip: "127.0.0.1" }] }]));
  const { spawn } = await import("node:child_process");
  const child = spawn(pbNode, ["--base", base, "--interfaces", path.join(base, "interfaces.json")], {
    env: { ...process.env, HOME: path.join(base, "home") },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const { ready, call } = pbNodeDriver(child);
  await ready;
  const state = await call("getState");
  const qr = new URL(state.result.session.qrUrl);
  const origin = `http://127.0.0.1:${port}`;
  const sid = qr.searchParams.get("sid");
  const bound = await (await fetch(origin + "/api/phone-bridge/session/bind", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ sid, token: qr.searchParams.get("token") }) })).json();
  assert.ok(bound.accessToken, JSON.stringify(bound));
  return {
    origin,
    sid,
    token: bound.accessToken,
    receiveDir: path.join(base, "home/Downloads/QuarnelData/PhoneBridge"),
    call,
    async stop() {
      await call("close");
      child.kill("SIGKILL");
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
}

// A fetch that notes the offsets of chunk PUTs.
function countingFetch(offsets) {
  return (url, init) => {
    if (init && init.method === "PUT") offsets.push(Number(init.headers["Upload-Offset"]));
    return fetch(url, init);
  };
}

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

test("a picked file is sent in checked chunks, and after a reload only its missing chunks", async (t) => {
  const bridge = await startBridge(t);
  if (!bridge) return;
  try {
    const offsets = [];
    const T = load({ location: { href: bridge.origin + "/mobile" }, fetch: countingFetch(offsets) });
    const storage = memoryStorage();
    const auth = () => ({ sid: bridge.sid, token: bridge.token });
    const data = crypto.randomBytes(20 * 1048576);
    const completed = [];
    const first = new T.TransferClient({ getAuth: auth, storage, onComplete: (tr) => completed.push(tr), onError: () => {} });
    await first.start();
    await first.uploadFiles([new File([data], "clip.bin", { type: "video/mp4" })]);
    await until(() => completed.length === 1);
    assert.deepEqual(offsets, [0, 8388608, 16777216]);
    assert.equal(completed[0].state, "completed");
    const sha = crypto.createHash("sha256").update(data).digest("hex");
    assert.equal(crypto.createHash("sha256").update(fs.readFileSync(path.join(bridge.receiveDir, "clip.bin"))).digest("hex"), sha);
    first.close();

    // A second file: the page goes away after its first chunk; a new page picks it again.
    offsets.length = 0;
    const second = crypto.randomBytes(20 * 1048576 + 5);
    let cut;
    const cutDone = new Promise((r) => (cut = r));
    const leaving = new T.TransferClient({
      getAuth: auth,
      storage,
      onError: () => {},
      onChange: (page) => {
        if (page.transfers.some((tr) => tr.name === "second.bin" && tr.committedBytes >= 8388608)) cut();
      },
    });
    await leaving.start();
    const picked = new File([second], "second.bin");
    const started = leaving.uploadFiles([picked]);
    await cutDone;
    leaving.close();
    await started.catch(() => {});
    assert.equal(offsets[0], 0);
    const sent = offsets.length;

    const done = [];
    const again = new T.TransferClient({ getAuth: auth, storage, onComplete: (tr) => done.push(tr), onError: () => {} });
    await again.start();
    await again.uploadFiles([new File([second], "second.bin")]);
    await until(() => done.length === 1);
    const resent = offsets.slice(sent);
    assert.ok(!resent.includes(0), "the committed first chunk is not sent again: " + JSON.stringify(resent));
    assert.equal(resent[resent.length - 1], 16777216);
    assert.equal(crypto.createHash("sha256").update(fs.readFileSync(path.join(bridge.receiveDir, "second.bin"))).digest("hex"), crypto.createHash("sha256").update(second).digest("hex"));
    // The batch stays one batch: the continued transfer, not a new one.
    const listed = await bridge.call("getTransfers", { request: {} });
    assert.equal(listed.result.batches.filter((b) => b.direction === "upload").length, 2);
    again.close();
  } finally {
    await bridge.stop();
  }
});

test("the client refuses more than 10000 files before any request", async () => {
  let requests = 0;
  const T = load({ fetch: () => { requests++; return Promise.reject(new Error("no")); } });
  const client = new T.TransferClient({ getAuth: () => ({ sid: "s", token: "t" }), storage: memoryStorage(), locale: "en-US" });
  const many = Array.from({ length: 10001 }, () => ({ name: "x", size: 0 }));
  await assert.rejects(client.uploadFiles(many), /Select at most 10000 files per batch\./);
  const zh = new T.TransferClient({ getAuth: () => ({ sid: "s", token: "t" }), storage: memoryStorage() });
  await assert.rejects(zh.uploadFiles(many), /每批最多选择10000个文件。/);
  assert.equal(requests, 0);
});

async function until(pred) {
  const end = Date.now() + 120000;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error("condition not met: " + pred);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("timeline merge: one entry per file, removed files gone, own sides and order", () => {
  const T = load();
  const messages = [
    { id: "m2", senderId: "phone_1", text: "b", sequence: 2, createdAt: "2026-01-01T00:00:03Z" },
    { id: "m1", senderId: "desk", text: "a", sequence: 1, createdAt: "2026-01-01T00:00:01Z" },
  ];
  const files = [{ id: "f1", name: "a.png", size: 5, createdAt: "2026-01-01T00:00:02Z", sourceType: "desktop" }];
  const transfers = [
    { id: "t-old", fileId: "f1", direction: "download", state: "failed", name: "a.png", size: 5, createdAt: "2026-01-01T00:00:02Z" },
    { id: "t-new", fileId: "f1", direction: "download", state: "sent", name: "a.png", size: 5, createdAt: "2026-01-01T00:00:03Z" },
    { id: "t-up", fileId: "f2", direction: "upload", state: "completed", name: "b.bin", size: 1, createdAt: "2026-01-01T00:00:04Z" },
    { id: "t-gone", direction: "upload", state: "cancelled", name: "c", size: 1, createdAt: "2026-01-01T00:00:05Z" },
    { id: "t-run", direction: "upload", state: "uploading", name: "clip.MOV", size: 10, committedBytes: 4, createdAt: "2026-01-01T00:00:06Z" },
  ];
  const anchors = new Map();
  const uploaded = { id: "f2", name: "b.bin", size: 1, createdAt: "2026-01-01T00:00:04Z", sourceType: "phone" };
  const first = [...T.mergePhoneBridgeTimeline(messages, [...files, uploaded], "phone_1", "all", transfers, anchors, "phone")];
  assert.deepEqual(Array.from(first, (e) => e.entryId), ["text:m1", "file:f1", "text:m2", "file:f2", "transfer:t-run"]);
  const f1 = first[1];
  assert.equal(f1.transfer.id, "t-new", "the newer transfer of the file");
  assert.equal(f1.fileAvailable, true);
  assert.equal(f1.own, false);
  assert.equal(first[2].own, true);
  assert.equal(first[3].own, true);
  assert.equal(first[4].fileAvailable, false);
  // The desktop removed the uploaded file: its entry goes, no placeholder comes back.
  const second = T.mergePhoneBridgeTimeline(messages, files, "phone_1", "all", transfers, anchors, "phone");
  assert.deepEqual(Array.from(second, (e) => e.entryId), ["text:m1", "file:f1", "text:m2", "transfer:t-run"]);
  // Filters: messages only; videos only (clip.MOV by its name).
  assert.deepEqual(Array.from(T.mergePhoneBridgeTimeline(messages, files, "phone_1", "messages", transfers, new Map()), (e) => e.kind), ["text", "text"]);
  assert.deepEqual(Array.from(T.mergePhoneBridgeTimeline(messages, files, "phone_1", "video", transfers, new Map()), (e) => e.entryId), ["transfer:t-run"]);
  // A file without a transfer is its own when the phone sent it.
  const plain = T.mergePhoneBridgeTimeline([], [uploaded, files[0]], "", "all", [], new Map(), "phone");
  assert.deepEqual(Array.from(plain, (e) => [e.entryId, e.own]), [["file:f1", false], ["file:f2", true]]);
});

test("speed samples, time texts, actions and ZIP offers", () => {
  const T = load({ document: { createElement: () => fakeButton() } });
  for (const [locale, secs, want] of [
    ["zh-CN", 59.2, "剩余约60秒"], ["en-US", 61, "About 2 min left"], ["en-US", 3600, "About 1 h left"], ["en-US", 5, "About 5 s left"],
  ]) {
    const c = new T.TransferClient({ locale, storage: memoryStorage() });
    const t = { id: "x", state: "uploading", size: 1000 + secs * 100, committedBytes: 0, direction: "upload" };
    c.sample(t, 0);
    c.sample(Object.assign({}, t, { committedBytes: 1000 }), 10000); // 100 B/s
    assert.equal(c.timing(Object.assign({}, t, { committedBytes: 1000 })), want, locale + " " + secs);
  }
  const c = new T.TransferClient({ locale: "en-US", storage: memoryStorage() });
  assert.equal(c.timing({ id: "n", state: "uploading" }), "Estimating time…");
  assert.equal(c.timing({ id: "n", state: "verifying" }), "Verifying the complete file…");
  assert.equal(c.timing({ id: "n", state: "paused" }), "Paused");
  c.sample({ id: "s", state: "uploading", committedBytes: 0 }, 0);
  c.sample({ id: "s", state: "uploading", committedBytes: 500 }, 1000);
  assert.equal(c.speedOf({ id: "s", state: "uploading" }).speed, 500);
  c.sample({ id: "s", state: "paused", committedBytes: 500 }, 2000);
  assert.equal(c.speedOf({ id: "s", state: "uploading" }), null, "speed data dropped outside moving states");

  const labels = (t) => Array.from(c.taskActions(t, false), (b) => b.title);
  assert.deepEqual(labels({ id: "d", direction: "download", state: "failed" }), ["Retry"]);
  assert.deepEqual(labels({ id: "d", direction: "download", state: "transferring" }), []);
  assert.deepEqual(labels({ id: "u", direction: "upload", state: "uploading" }), ["Pause", "Cancel & remove partial file"]);
  assert.deepEqual(labels({ id: "u", direction: "upload", state: "paused" }), ["Select original files to resume", "Cancel & remove partial file"]);
  c.sources.set("u", {});
  assert.deepEqual(labels({ id: "u", direction: "upload", state: "paused" }), ["Resume", "Cancel & remove partial file"]);
  assert.deepEqual(labels({ id: "b", direction: "bundle", state: "preparing" }), ["Pause", "Cancel"]);
  assert.deepEqual(labels({ id: "b", direction: "bundle", state: "sent" }), []);
  assert.equal(c.taskActions({ id: "b", direction: "bundle", state: "preparing" }, true)[0].className, "transfer-mini-control");

  c.page = { batches: [{ id: "one", direction: "download", fileCount: 1 }, { id: "two", direction: "download", fileCount: 2 }], transfers: [] };
  assert.deepEqual(Array.from(c.zipBatches(), (b) => b.id), ["two"]);
  c.bundles.set("z", { id: "z", batchId: "two", direction: "bundle", state: "preparing" });
  assert.equal(c.zipBatches().length, 0);
  c.bundles.set("z", { id: "z", batchId: "two", direction: "bundle", state: "cancelled" });
  assert.deepEqual(Array.from(c.zipBatches(), (b) => b.id), ["two"]);

  // The panel's list: cleared and cancelled transfers dropped, ended ones last.
  c.page.transfers = [
    { id: "a", state: "completed" }, { id: "b", state: "queued" }, { id: "c", state: "cancelled" }, { id: "d", state: "sent", historyCleared: true }, { id: "e", state: "failed" },
  ];
  c.bundles.clear();
  assert.deepEqual(Array.from(c.visibleTasks(), (t) => t.id), ["b", "e", "a"]);
});

function fakeButton() {
  const el = { attrs: {}, listeners: [], className: "", title: "", setAttribute(k, v) { this.attrs[k] = v; }, addEventListener(k, f) { this.listeners.push(f); } };
  return el;
}
