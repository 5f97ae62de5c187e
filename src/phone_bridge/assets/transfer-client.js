// The phone page's transfer script: the phone's side of the resumable transfer protocol.
// A plain browser script (no modules, no build step); it publishes one global object,
// QuarnelPhoneTransfers. This part holds the protocol's building blocks: request ids, the
// retry rule, the request routine, the hash-worker client, file fingerprints and the stored
// resume tokens of batches.
"use strict";
(function (scope) {
  const TRANSFER_CHUNK_BYTES = 8388608;
  const TRANSFER_STORAGE_KEY = "quarnel.phoneBridge.transferBatches.v2";
  const TOKEN_LIFETIME_MS = 604800000; // 7 days
  const REQUEST_TIMEOUT_MS = 90000;
  const FINGERPRINT_EDGE = 65536;

  // "pb_req_" and 32 lower-case hexadecimal digits from the browser's random source (present
  // also where the page is not a secure context, unlike crypto.randomUUID).
  function transferRequestID() {
    const bytes = new Uint8Array(16);
    scope.crypto.getRandomValues(bytes);
    let hex = "";
    for (const b of bytes) hex += b.toString(16).padStart(2, "0");
    return "pb_req_" + hex;
  }

  // Worth another try: no status (the network failed), 408, 429, or 5xx except 507.
  function recoverableTransferError(err) {
    const status = err && typeof err.status === "number" ? err.status : 0;
    if (!status) return true;
    return status === 408 || status === 429 || (status >= 500 && status !== 507);
  }

  function abortError(signal) {
    if (signal && signal.reason !== undefined) return signal.reason;
    return new Error("Aborted");
  }

  // Waits ms, ended at once by an abort.
  function wait(ms, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(abortError(signal));
        return;
      }
      const onAbort = () => {
        scope.clearTimeout(timer);
        reject(abortError(signal));
      };
      const timer = scope.setTimeout(() => {
        if (signal) signal.removeEventListener("abort", onAbort);
        resolve();
      }, ms);
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  // Runs op up to six times; recoverable failures are tried again after 1, 2, 4, 8 and 16 s.
  async function retryTransfer(op, signal) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await op();
      } catch (err) {
        if ((signal && signal.aborted) || !recoverableTransferError(err) || attempt >= 6) throw err;
        await wait(Math.min(16000, 1000 * Math.pow(2, attempt - 1)), signal);
      }
    }
  }

  // An error carrying the answer's status and code.
  function answerError(message, status, code) {
    const err = new Error(message);
    err.status = status;
    if (code) err.code = code;
    return err;
  }

  // One call to the desktop: sid in the query, the bearer token, JSON in and out; 90 s at
  // most except for completions; a caller's signal cancels it too.
  async function transferRequest(auth, path, options) {
    const o = options || {};
    const { sid, token } = auth();
    const url = new URL(path, scope.location ? scope.location.href : "http://localhost/");
    url.searchParams.set("sid", sid || "");
    const headers = { Authorization: "Bearer " + (token || "") };
    let body = o.body;
    if (body !== undefined && typeof body !== "string") body = JSON.stringify(body);
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const controller = new AbortController();
    const onAbort = () => controller.abort(o.signal.reason);
    if (o.signal) {
      if (o.signal.aborted) controller.abort(o.signal.reason);
      else o.signal.addEventListener("abort", onAbort, { once: true });
    }
    const limited = !/\/complete$/.test(url.pathname);
    const timer = limited ? scope.setTimeout(() => controller.abort(new Error("Request timed out")), REQUEST_TIMEOUT_MS) : null;
    try {
      let res;
      try {
        res = await scope.fetch(url.href, { method: o.method || "GET", headers, body, signal: controller.signal });
      } catch (err) {
        if (o.signal && o.signal.aborted) throw abortError(o.signal);
        throw new Error(err && err.message ? err.message : "Connection interrupted");
      }
      const text = await res.text();
      let data = null;
      try {
        data = text ? JSON.parse(text) : null;
      } catch {
        data = null;
      }
      if (res.status < 200 || res.status > 299) {
        throw answerError((data && data.error) || res.statusText || "HTTP " + res.status, res.status, data && data.code);
      }
      return data;
    } finally {
      if (timer !== null) scope.clearTimeout(timer);
      if (o.signal) o.signal.removeEventListener("abort", onAbort);
    }
  }

  // The page's side of one hash worker: numbered calls answered in order.
  class HashWorkerClient {
    constructor(url) {
      this.worker = new scope.Worker(url || "/phone-bridge/assets/hash-worker.js");
      this.next = 1;
      this.pending = new Map();
      this.worker.onmessage = (event) => {
        const m = event.data || {};
        const call = this.pending.get(m.id);
        if (!call) return;
        this.pending.delete(m.id);
        if (m.error !== undefined) call.reject(new Error(m.error));
        else call.resolve(m.value);
      };
      this.worker.onerror = (event) => this.failAll(new Error((event && event.message) || "Hash worker failed"));
    }

    call(type, key, buffer) {
      return new Promise((resolve, reject) => {
        const id = this.next++;
        this.pending.set(id, { resolve, reject });
        const message = { id, type, key, buffer };
        // The buffer is handed over, not copied.
        if (buffer instanceof ArrayBuffer) this.worker.postMessage(message, [buffer]);
        else this.worker.postMessage(message);
      });
    }

    failAll(err) {
      const calls = [...this.pending.values()];
      this.pending.clear();
      for (const c of calls) c.reject(err);
    }

    close() {
      this.worker.terminate();
      this.failAll(new Error("Closed"));
    }
  }

  // SHA-256 of the first 64 KiB and of the bytes from max(64 KiB, size - 64 KiB) to the end: a
  // file of at most 128 KiB is hashed whole, once.
  async function transferFingerprint(worker, file) {
    const size = file.size;
    const head = await file.slice(0, Math.min(size, FINGERPRINT_EDGE)).arrayBuffer();
    const key = "fingerprint";
    await worker.call("reset", key);
    await worker.call("chunk", key, head);
    if (size > FINGERPRINT_EDGE) {
      const tail = await file.slice(Math.max(FINGERPRINT_EDGE, size - FINGERPRINT_EDGE), size).arrayBuffer();
      await worker.call("chunk", key, tail);
    }
    return worker.call("finish", key);
  }

  // The resume tokens of batches kept in local storage: {batch id: {token, updated}}. Any
  // storage failure only sets `warning`.
  class TransferTokenStore {
    constructor(storage, now) {
      this.storage = storage;
      this.now = now || (() => Date.now());
      this.warning = false;
      this.saved = {};
      if (!storage) this.warning = true;
      try {
        const raw = storage ? storage.getItem(TRANSFER_STORAGE_KEY) : null;
        const parsed = raw ? JSON.parse(raw) : {};
        if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) this.saved = parsed;
      } catch {
        this.warning = true;
      }
    }

    // Remembers the token of a batch seen with one, drops entries older than 7 days, writes.
    remember(batchID, token) {
      if (!batchID || !token) return;
      this.saved[batchID] = { token, updated: this.now() };
      const limit = this.now() - TOKEN_LIFETIME_MS;
      for (const [id, entry] of Object.entries(this.saved)) {
        if (!entry || typeof entry.updated !== "number" || entry.updated < limit) delete this.saved[id];
      }
      this.write();
    }

    forget(batchID) {
      delete this.saved[batchID];
    }

    entries() {
      return Object.entries(this.saved).filter(([, e]) => e && typeof e.token === "string" && e.token);
    }

    write() {
      try {
        this.storage.setItem(TRANSFER_STORAGE_KEY, JSON.stringify(this.saved));
      } catch {
        this.warning = true;
      }
    }
  }

  scope.QuarnelPhoneTransfers = Object.assign(scope.QuarnelPhoneTransfers || {}, {
    TRANSFER_CHUNK_BYTES,
    TRANSFER_STORAGE_KEY,
    transferRequestID,
    recoverableTransferError,
    retryTransfer,
    transferRequest,
    HashWorkerClient,
    transferFingerprint,
    TransferTokenStore,
  });
})(typeof self !== "undefined" ? self : globalThis);
