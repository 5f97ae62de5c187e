// The phone page's transfer script: the phone's side of the resumable transfer protocol.
// A plain browser script (no modules, no build step); it publishes one global object,
// QuarnelPhoneTransfers: request ids, the retry rule, the request routine, the hash-worker
// client, file fingerprints, the stored resume tokens of batches, and TransferClient, which
// uploads picked files in checked chunks, continues them after a reload, acts on transfers,
// polls the listing and starts downloads; and the display's numbers, labels, error texts,
// icons and file types. The views (panel, summary, timeline) come with the page.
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

  // ---- labels, numbers, icons and file types (the display side) ----

  const STRINGS = {
    zh: {
      uploadBatch: "手机→电脑", downloadBatch: "电脑→手机", title: "传输任务", files: "个文件", pause: "暂停", resume: "继续",
      retry: "重试", cancel: "取消", cancelCleanup: "取消并清理", receive: "开始接收", waitingReconnect: "等待重新连接",
      reselect: "重选原文件以续传", reconnect: "恢复到当前连接", zip: "准备ZIP", download: "接收ZIP", previous: "上一页", next: "下一页",
      empty: "暂无传输任务", waiting: "等待接收", queued: "排队中", uploading: "上传中", preparing: "准备ZIP中", verifying: "校验中",
      paused: "已暂停", failed: "失败", cancelled: "已取消", expired: "已过期", completed: "电脑已校验接收", ready: "可下载",
      transferring: "传出中", sent: "服务端已传出", foreground: "上传时请保持页面在前台。中断后可重新选择原文件继续。",
      downloadHint: "下载由手机浏览器管理，网页无法确认文件已保存。",
      storage: "浏览器存储不可用，请保持此页打开；重连后可在电脑选择旧批次恢复。", source: "请重新选择名称、大小和内容一致的原文件。",
      preparingFiles: "正在检查所选文件", transferred: "已交给浏览器", zipHint: "生成ZIP需要接近整批大小的电脑临时空间。", seconds: "秒",
      unknown: "未知错误",
    },
    en: {
      uploadBatch: "Phone → computer", downloadBatch: "Computer → phone", title: "Transfers", files: "files", pause: "Pause", resume: "Resume",
      retry: "Retry", cancel: "Cancel", cancelCleanup: "Cancel & remove partial file", receive: "Start receiving",
      waitingReconnect: "Waiting to reconnect", reselect: "Select original files to resume", reconnect: "Reconnect this batch",
      zip: "Prepare ZIP", download: "Receive ZIP", previous: "Previous", next: "Next", empty: "No transfers", waiting: "Waiting for download",
      queued: "Queued", uploading: "Uploading", preparing: "Preparing ZIP", verifying: "Verifying", paused: "Paused", failed: "Failed",
      cancelled: "Cancelled", expired: "Expired", completed: "Verified on computer", ready: "Ready to download", transferring: "Transmitting",
      sent: "Sent by server", foreground: "Keep this page open while uploading. After an interruption, select the original files to continue.",
      downloadHint: "Downloads are managed by your browser. This page cannot confirm they were saved.",
      storage: "Browser storage is unavailable. Keep this page open; after reconnecting, recover the batch on the computer.",
      source: "Select the original file with the same name, size and content.", preparingFiles: "Checking selected files",
      transferred: "Handed to browser", zipHint: "Preparing ZIP needs temporary disk space close to the batch size.", seconds: "s",
      unknown: "Unknown error",
    },
  };

  // The label set of a locale: English for one beginning with "en", Chinese otherwise.
  function transferStrings(locale) {
    return Object.assign({}, englishLocale(locale) ? STRINGS.en : STRINGS.zh);
  }

  const ERROR_LABELS = {
    DISK_FULL: "Not enough free space on the computer (1 GiB reserve required).",
    SOURCE_CHANGED: "The source file changed or moved. Select it again.",
    FILE_HASH_MISMATCH: "The complete file checksum differs. Check the original file.",
    CHUNK_HASH_MISMATCH: "Chunk checksum mismatch.",
    RECOVERY_FORBIDDEN: "Recover this batch on the computer after scanning again.",
    SESSION_CHANGED: "The connection changed. Scan again.",
    UPLOAD_DATA_MISSING: "Partial data is missing. Cancel this task and start again.",
    TRANSFER_EXPIRED: "This task expired after seven days of inactivity.",
    CLEANUP_FAILED: "Partial data could not be removed. Check file permissions and try Cancel & remove partial file again.",
    TRANSFER_IO_ERROR: "The transfer stopped. Check storage and reconnect before retrying.",
  };

  // The English text of an error code; any other code gives the label set's `source` text.
  function transferErrorLabel(code, labels) {
    if (Object.prototype.hasOwnProperty.call(ERROR_LABELS, code)) return ERROR_LABELS[code];
    return (labels || STRINGS.en).source;
  }

  function stepped(value, units) {
    let v = Number(value);
    if (!Number.isFinite(v) || v < 0) v = 0;
    let i = 0;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    return (i === 0 ? String(Math.round(v)) : v.toFixed(1)) + " " + units[i];
  }

  // 1500 gives "1.5 KB": steps of 1000, one decimal except for bytes.
  function transferBytes(n) {
    return stepped(n, ["B", "KB", "MB", "GB", "TB"]);
  }

  // Bytes per second as bits per second: 1000 gives "8.0 kb/s".
  function transferSpeed(bytesPerSecond) {
    const v = Number(bytesPerSecond);
    return stepped(Number.isFinite(v) ? v * 8 : 0, ["b/s", "kb/s", "Mb/s", "Gb/s", "Tb/s"]);
  }

  // Constant markup only: no text of a transfer ever goes into it.
  const ICON_PATHS = {
    upload: '<path d="M7 17 17 7"/><path d="M8 7h9v9"/>',
    download: '<path d="M7 7l10 10"/><path d="M17 8v9H8"/>',
    pause: '<path d="M9 6v12"/><path d="M15 6v12"/>',
    resume: '<path d="M8 5l11 7-11 7z" fill="currentColor"/>',
    cancel: '<path d="M6 6l12 12"/><path d="M18 6 6 18"/>',
    check: '<path d="M5 12.5l4.5 4.5L19 7"/>',
    file: '<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4"/><path d="M9 12h6"/><path d="M9 16h6"/>',
    video: '<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4"/><path d="M10 11v6l5-3z"/>',
    bundle: '<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4"/><path d="M11 5v2m0 2v2m0 2v2m0 2v2"/>',
  };

  function transferIcon(name) {
    const paths = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : ICON_PATHS.file;
    return (
      '<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + paths + "</svg>"
    );
  }

  const FILE_TYPES = [
    ["image", (m) => m.startsWith("image/"), ["png", "jpg", "jpeg", "gif", "webp", "bmp", "heic", "heif", "avif", "svg"]],
    ["video", (m) => m.startsWith("video/"), ["mp4", "mov", "mkv", "avi", "webm", "m4v", "mpeg", "mpg", "wmv"]],
    ["audio", (m) => m.startsWith("audio/"), ["mp3", "wav", "m4a", "flac", "aac", "ogg", "opus", "aif", "aiff", "wma"]],
    ["archive", (m) => m.includes("zip") || m.includes("compressed") || m.includes("archive"), ["zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz"]],
    ["doc", (m) => m.startsWith("text/"), ["pdf", "doc", "docx", "docm", "dot", "dotx", "odt", "rtf", "xls", "xlsx", "xlsm", "xlt", "xltx", "csv", "ods", "ppt", "pptx", "pptm", "pps", "ppsx", "odp", "txt", "md", "log"]],
  ];

  // An item's own type, else by its MIME type, else by the text after the last "." of its name.
  function phoneBridgeFileType(item) {
    const it = item || {};
    if (it.type) return it.type;
    const mime = String(it.mimeType || "").toLowerCase();
    const name = String(it.name || "").toLowerCase();
    const dot = name.lastIndexOf(".");
    const ext = dot >= 0 ? name.slice(dot + 1) : name;
    for (const [type, byMime, exts] of FILE_TYPES) {
      if (byMime(mime) || exts.includes(ext)) return type;
    }
    return "other";
  }

  const ENDED = new Set(["completed", "sent", "cancelled", "expired"]);
  const MOVING_FOR_POLL = new Set(["queued", "uploading", "preparing", "transferring", "verifying"]);
  const DONE = new Set(["completed", "sent"]);
  const API = "/api/phone-bridge/transfers";

  function englishLocale(locale) {
    return /^en/i.test(String(locale || ""));
  }

  // The client of one pairing: uploads in checked chunks (two at a time), their actions, the
  // resume tokens of batches, the polled listing, bundles and downloads.
  class TransferClient {
    constructor(options) {
      const o = options || {};
      this.getAuth = o.getAuth || (() => ({ sid: "", token: "" }));
      this.locale = o.locale || "zh-CN";
      this.onChange = o.onChange || (() => {});
      this.onComplete = o.onComplete || (() => {});
      this.onError = o.onError || (() => {});
      this.pickFiles = o.pickFiles || (() => {});
      this.legacy = !!o.legacy;
      this.workerURL = o.workerURL;
      this.page = { batches: [], transfers: [], total: 0, hasMore: false, completedCount: 0 };
      this.offset = 0;
      this.sources = new Map();
      this.taskBatches = new Map();
      this.jobs = [];
      this.running = new Map();
      this.workers = new Set();
      let storage = null;
      try {
        storage = o.storage !== undefined ? o.storage : scope.localStorage;
      } catch {
        storage = null;
      }
      this.tokens = new TransferTokenStore(storage);
      this.knownTasks = new Map();
      this.localUpdates = new Map();
      this.revision = 0;
      this.bundles = new Map();
      this.clearedIDs = new Set();
      this.preparing = null;
      this.closed = false;
      this.refreshSeq = 0;
      this.timelineOffset = 100;
      this.fileEntries = [];
      this.pollTimer = null;
      this.notifyTimer = null;
      this.lastNotify = 0;
      this.clearing = false;
    }

    get storageWarning() {
      return this.tokens.warning;
    }

    request(path, options) {
      return transferRequest(this.getAuth, path, options);
    }

    // ---- notification ----
    notify(force) {
      if (this.closed) return;
      const now = Date.now();
      const deliver = () => {
        this.notifyTimer = null;
        this.lastNotify = Date.now();
        try {
          this.onChange(this.page, this);
        } catch (err) {
          this.onError(err);
        }
      };
      if (force || now - this.lastNotify >= 250) {
        if (this.notifyTimer !== null) {
          scope.clearTimeout(this.notifyTimer);
          this.notifyTimer = null;
        }
        deliver();
      } else if (this.notifyTimer === null) {
        this.notifyTimer = scope.setTimeout(deliver, 250 - (now - this.lastNotify));
      }
    }

    // A local change: newer than any listing fetched before it.
    show(task) {
      if (!task || !task.id) return;
      this.revision++;
      this.localUpdates.set(task.id, { revision: this.revision, task });
      this.knownTasks.set(task.id, task);
      if (task.direction === "bundle") this.bundles.set(task.id, task);
      const i = this.page.transfers.findIndex((t) => t.id === task.id);
      if (i >= 0) this.page.transfers[i] = task;
      else this.page.transfers.unshift(task);
      this.notify();
    }

    rememberTokens(batches) {
      for (const b of batches || []) if (b && b.resumeToken) this.tokens.remember(b.id, b.resumeToken);
    }

    // ---- start, polling, refresh ----
    async start() {
      for (const [batchID, entry] of this.tokens.entries()) {
        try {
          await this.request(API + "/" + encodeURIComponent(batchID) + "/rebind", { method: "POST", body: { resumeToken: entry.token } });
        } catch (err) {
          if (err && (err.status === 404 || err.status === 410)) this.tokens.forget(batchID);
        }
      }
      this.tokens.write();
      try {
        await this.refresh();
      } catch (err) {
        this.onError(err);
      }
      this.schedulePoll();
    }

    pollInterval() {
      const moving = this.running.size > 0 || this.page.transfers.some((t) => MOVING_FOR_POLL.has(t.state));
      return moving ? 1000 : 5000;
    }

    schedulePoll() {
      if (this.closed) return;
      this.pollTimer = scope.setTimeout(async () => {
        const hidden = scope.document && scope.document.visibilityState === "hidden";
        if (!hidden) {
          try {
            await this.refresh();
          } catch (err) {
            this.onError(err);
          }
        }
        this.schedulePoll();
      }, this.pollInterval());
    }

    async refresh() {
      const seq = ++this.refreshSeq;
      const noted = this.revision;
      const listed = await this.request(API + "?offset=" + this.offset + "&limit=100&activeFirst=true");
      const page = listed || {};
      const transfers = Array.isArray(page.transfers) ? page.transfers : [];
      const onPage = new Set(transfers.map((t) => t.id));
      const extra = [];
      for (const [id, b] of this.bundles) {
        if (onPage.has(id) || (b.historyCleared && ENDED.has(b.state))) continue;
        try {
          extra.push(await this.request(API + "/" + encodeURIComponent(id)));
        } catch (err) {
          if (err && (err.status === 403 || err.status === 404 || err.status === 410)) this.bundles.delete(id);
          else throw err;
        }
      }
      if (this.closed || seq !== this.refreshSeq) return;
      const batches = (Array.isArray(page.batches) ? page.batches : []).map((b) => Object.assign({}, b));
      const batchByID = new Map(batches.map((b) => [b.id, b]));
      let completedCount = Number(page.completedCount) || 0;
      const kept = [];
      for (const t of transfers.concat(extra)) {
        if (t.historyCleared || this.clearedIDs.has(t.id)) {
          this.clearedIDs.add(t.id);
          t.historyCleared = true;
        }
        const local = this.localUpdates.get(t.id);
        let form = t;
        if (local && (local.revision > noted || ["completed", "cancelled", "expired"].includes(local.task.state))) {
          form = Object.assign({}, t, local.task);
          const b = batchByID.get(t.batchId);
          if (b && t.direction !== "bundle") {
            b.committedBytes += (form.committedBytes || 0) - (t.committedBytes || 0);
            b.completedFiles += (DONE.has(form.state) ? 1 : 0) - (DONE.has(t.state) ? 1 : 0);
          }
          completedCount += (DONE.has(form.state) ? 1 : 0) - (DONE.has(t.state) ? 1 : 0);
        } else if (local) {
          this.localUpdates.delete(t.id);
        }
        this.knownTasks.set(form.id, form);
        if (form.batchId) this.taskBatches.set(form.id, form.batchId);
        if (form.direction === "bundle") this.bundles.set(form.id, form);
        if (onPage.has(form.id)) kept.push(form);
      }
      this.page = { batches, transfers: kept, total: Number(page.total) || 0, hasMore: !!page.hasMore, completedCount: Math.max(0, completedCount) };
      this.rememberTokens(batches);
      this.notify(true);
    }

    // Every listing page of 100, until there is no more.
    async fullList() {
      const all = [];
      for (let offset = 0; ; ) {
        const page = await this.request(API + "?offset=" + offset + "&limit=100");
        const transfers = (page && page.transfers) || [];
        this.rememberTokens(page && page.batches);
        all.push(...transfers);
        if (!page || !page.hasMore || transfers.length === 0) break;
        offset += transfers.length;
      }
      return all;
    }

    // ---- uploads ----
    async uploadFiles(picked) {
      const files = Array.from(picked || []);
      if (files.length > 10000) {
        throw new Error(englishLocale(this.locale) ? "Select at most 10000 files per batch." : "每批最多选择10000个文件。");
      }
      if (files.length === 0) return;
      const list = await this.fullList();
      const prints = new Array(files.length);
      let checked = 0;
      this.preparing = { checked, total: files.length };
      this.notify();
      const lanes = Math.min(2, files.length);
      let next = 0;
      await Promise.all(
        Array.from({ length: lanes }, async () => {
          const worker = new HashWorkerClient(this.workerURL);
          this.workers.add(worker);
          try {
            for (let i = next++; i < files.length; i = next++) {
              prints[i] = await transferFingerprint(worker, files[i]);
              this.preparing = { checked: ++checked, total: files.length };
              this.notify();
            }
          } finally {
            worker.close();
            this.workers.delete(worker);
          }
        }),
      );
      this.preparing = null;
      const taken = new Set();
      const fresh = [];
      files.forEach((file, i) => {
        const name = String(file.name || "").replace(/[\\/]/g, "_");
        const match = list.find(
          (t) => !taken.has(t.id) && t.direction === "upload" && !ENDED.has(t.state) && t.state !== "completed" && t.name === name && t.size === file.size && t.fingerprint === prints[i],
        );
        if (match) {
          taken.add(match.id);
          this.sources.set(match.id, file);
          this.taskBatches.set(match.id, match.batchId);
          this.knownTasks.set(match.id, match);
          this.enqueue(match.id);
        } else {
          fresh.push({ file, fingerprint: prints[i] });
        }
      });
      if (fresh.length) {
        const body = {
          requestId: transferRequestID(),
          direction: "upload",
          files: fresh.map(({ file, fingerprint }) => ({ name: file.name, size: file.size, mimeType: file.type || "", lastModified: file.lastModified || 0, fingerprint })),
        };
        const made = await retryTransfer(() => this.request(API, { method: "POST", body }));
        if (made && made.batch) this.rememberTokens([made.batch]);
        const transfers = (made && made.transfers) || [];
        fresh.forEach(({ file }, i) => {
          const t = transfers[i];
          if (!t) return;
          this.sources.set(t.id, file);
          this.taskBatches.set(t.id, t.batchId);
          this.knownTasks.set(t.id, t);
          this.enqueue(t.id);
        });
      }
      this.offset = 0;
      try {
        await this.refresh();
      } catch (err) {
        this.onError(err);
      }
      this.pump();
    }

    enqueue(id) {
      if (this.jobs.includes(id) || this.running.has(id)) return;
      this.jobs.push(id);
    }

    pump() {
      while (!this.closed && this.running.size < 2 && this.jobs.length) {
        const id = this.jobs.shift();
        const controller = new AbortController();
        this.running.set(id, controller);
        this.upload(id, controller.signal)
          .catch(async (err) => {
            if (controller.signal.aborted) return;
            let after = null;
            try {
              after = await this.request(API + "/" + encodeURIComponent(id) + "/control", { method: "POST", body: { action: "pause" } });
            } catch {
              after = null;
            }
            if (after && after.state === "completed") {
              this.sources.delete(id);
              this.show(after);
              this.onComplete(after);
              return;
            }
            const known = this.knownTasks.get(id) || { id };
            const state = after && (after.state === "cancelled" || after.state === "expired") ? after.state : "paused";
            const code = (err && err.code) || (after && after.errorCode) || known.errorCode || "";
            let message = err && err.message ? err.message : String(err);
            if (englishLocale(this.locale) && Object.prototype.hasOwnProperty.call(ERROR_LABELS, code)) {
              message = ERROR_LABELS[code];
              if (err && typeof err === "object") err.message = message;
            }
            this.show(Object.assign({}, known, after || {}, { state, errorCode: code, errorMessage: message }));
            this.onError(err);
          })
          .finally(() => {
            if (this.running.get(id) === controller) this.running.delete(id);
            this.refresh().catch(() => {});
            this.pump();
          });
      }
    }

    async findTransfer(id) {
      const batchID = this.taskBatches.get(id);
      if (batchID) {
        const page = await this.request(API + "?batchId=" + encodeURIComponent(batchID) + "&offset=0&limit=100");
        const t = ((page && page.transfers) || []).find((x) => x.id === id);
        if (t) return t;
      }
      return (await this.fullList()).find((x) => x.id === id);
    }

    async upload(id, signal) {
      const file = this.sources.get(id);
      if (!file) throw new Error(transferStrings(this.locale).source);
      const worker = new HashWorkerClient(this.workerURL);
      this.workers.add(worker);
      try {
        await this.request(API + "/" + encodeURIComponent(id) + "/control", { method: "POST", body: { action: "resume" }, signal });
        let t = await this.findTransfer(id);
        if (!t) throw new Error("Task not found");
        this.show(t);
        if (t.state === "completed") {
          this.sources.delete(id);
          this.onComplete(t);
          return;
        }
        await worker.call("reset", id);
        for (let start = 0; start < file.size; start += TRANSFER_CHUNK_BYTES) {
          if (signal.aborted) throw signal.reason !== undefined ? signal.reason : new Error("Paused");
          const slice = file.slice(start, Math.min(file.size, start + TRANSFER_CHUNK_BYTES));
          const bytes = await slice.arrayBuffer();
          const hash = await worker.call("chunk", id, bytes);
          if (start >= (t.committedBytes || 0)) {
            t = await retryTransfer(() => this.sendChunk(id, start, slice, hash, signal), signal);
            this.show(t);
          } else {
            this.show(Object.assign({}, t, { state: "verifying" }));
          }
        }
        const whole = await worker.call("finish", id);
        this.show(Object.assign({}, t, { state: "verifying" }));
        const done = await retryTransfer(() => this.request(API + "/" + encodeURIComponent(id) + "/complete", { method: "POST", body: { sha256: whole }, signal }), signal);
        this.sources.delete(id);
        this.show(done);
        this.onComplete(done);
      } finally {
        worker.close();
        this.workers.delete(worker);
      }
    }

    // One chunk PUT, 90 s at most.
    async sendChunk(id, offset, slice, hash, signal) {
      const { sid, token } = this.getAuth();
      const base = scope.location ? scope.location.href : "http://localhost/";
      const url = new URL(API + "/" + encodeURIComponent(id) + "/chunk", base);
      url.searchParams.set("sid", sid || "");
      const controller = new AbortController();
      const onAbort = () => controller.abort();
      signal.addEventListener("abort", onAbort, { once: true });
      const timer = scope.setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
      try {
        let res;
        try {
          res = await scope.fetch(url.href, {
            method: "PUT",
            headers: { Authorization: "Bearer " + (token || ""), "Upload-Offset": String(offset), "X-Chunk-SHA256": hash, "Content-Type": "application/octet-stream" },
            body: slice,
            signal: controller.signal,
          });
        } catch {
          if (signal.aborted) throw new Error("Paused");
          throw new Error("Connection interrupted");
        }
        const text = await res.text();
        let data;
        try {
          data = JSON.parse(text);
        } catch {
          if (res.status >= 200 && res.status <= 299) throw new Error("Invalid response");
          data = null;
        }
        if (res.status < 200 || res.status > 299) throw answerError((data && data.error) || "Upload failed", res.status, data && data.code);
        return data;
      } finally {
        scope.clearTimeout(timer);
        signal.removeEventListener("abort", onAbort);
      }
    }

    // ---- actions ----
    async control(id, action) {
      const known = this.knownTasks.get(id) || {};
      const upload = known.direction === "upload";
      if ((action === "resume" || action === "retry") && upload && !this.sources.has(id)) {
        this.pickFiles();
        return;
      }
      const run = this.running.get(id);
      if (run) run.abort(new Error("Paused"));
      this.jobs = this.jobs.filter((j) => j !== id);
      const after = await this.request(API + "/" + encodeURIComponent(id) + "/control", { method: "POST", body: { action } });
      if (action === "cancel") this.sources.delete(id);
      this.show(after);
      if (action === "resume" || action === "retry") {
        if (after.direction === "upload" && this.sources.has(id)) {
          while (this.running.has(id)) await new Promise((r) => scope.setTimeout(r, 100));
          this.enqueue(id);
          this.pump();
        } else if (after.direction === "upload") {
          this.pickFiles();
        } else if (after.direction === "bundle") {
          await this.prepareBundle(after.batchId);
        }
      }
      await this.refresh();
    }

    async controlBatch(batchID, action) {
      const members = [...this.knownTasks.values()].filter((t) => t.batchId === batchID);
      const uploads = members.filter((t) => t.direction === "upload");
      if (action === "resume" && uploads.length && !uploads.some((t) => this.sources.has(t.id))) {
        this.pickFiles();
        return;
      }
      for (const t of members) {
        const run = this.running.get(t.id);
        if (run) run.abort(new Error("Paused"));
        if (action === "cancel") this.sources.delete(t.id);
      }
      const ids = new Set(members.map((t) => t.id));
      this.jobs = this.jobs.filter((j) => !ids.has(j));
      await this.request(API + "/" + encodeURIComponent(batchID) + "/control-batch", { method: "POST", body: { action } });
      for (const t of members) {
        if (ENDED.has(t.state)) continue;
        let state;
        if (action === "cancel") state = "cancelled";
        else if (action === "pause") state = "paused";
        else if (t.direction === "download") state = "waiting";
        else if (t.direction === "bundle" && t.sha256) state = "ready";
        else state = "queued";
        const changed = Object.assign({}, t, { state });
        if (action === "resume" || action === "retry") {
          changed.errorCode = "";
          changed.errorMessage = "";
        }
        this.show(changed);
      }
      this.notify(true);
      await this.refresh();
      if (action === "resume") {
        for (const t of uploads) if (this.sources.has(t.id) && !ENDED.has(t.state)) this.enqueue(t.id);
        this.pump();
      }
    }

    async prepareBundle(batchID) {
      const bundle = await this.request(API + "/" + encodeURIComponent(batchID) + "/bundle", { method: "POST", body: {} });
      this.show(bundle);
      this.offset = 0;
      await this.refresh();
      return bundle;
    }

    // The browser downloads the file or the bundle; the listing tells the progress.
    downloadURL(t) {
      const { sid, token } = this.getAuth();
      const path = t.downloadUrl || (t.fileId ? "/api/phone-bridge/download/" + encodeURIComponent(t.fileId) : "");
      const base = scope.location ? scope.location.href : "http://localhost/";
      const url = new URL(path, base);
      url.searchParams.set("sid", sid || "");
      url.searchParams.set("accessToken", token || "");
      return url.pathname + url.search;
    }

    download(t) {
      const a = scope.document.createElement("a");
      a.href = this.downloadURL(t);
      a.download = t.name || "";
      a.rel = "noopener noreferrer";
      a.style.display = "none";
      scope.document.body.appendChild(a);
      a.click();
      a.remove();
    }

    // Entries of the older file lists of the session.
    setFiles(downloads, uploads) {
      const entry = (item, direction) => ({
        id: "file:" + direction + ":" + item.fileId,
        fileId: item.fileId,
        direction,
        name: item.name,
        mimeType: item.mimeType,
        size: item.size || 0,
        committedBytes: direction === "upload" ? item.size || 0 : 0,
        state: direction === "upload" ? "completed" : "waiting",
        createdAt: item.createdAt,
        updatedAt: item.createdAt,
        historyCleared: !!item.historyCleared,
        downloadUrl: item.downloadUrl || "/api/phone-bridge/download/" + encodeURIComponent(item.fileId),
      });
      this.fileEntries = [...(downloads || []).map((d) => entry(d, "download")), ...(uploads || []).map((u) => entry(u, "upload"))];
      this.notify();
    }

    async clearCompleted() {
      if (this.legacy || this.clearing) return;
      this.clearing = true;
      try {
        const answer = await this.request(API + "/clear-completed", { method: "POST", body: {} });
        for (const id of (answer && answer.clearedIds) || []) {
          this.clearedIDs.add(id);
          this.localUpdates.delete(id);
          const known = this.knownTasks.get(id);
          if (known) known.historyCleared = true;
          const b = this.bundles.get(id);
          if (b) b.historyCleared = true;
        }
        this.page.transfers = this.page.transfers.filter((t) => !(this.clearedIDs.has(t.id) && DONE.has(t.state)));
        this.page.completedCount = 0;
        this.timelineOffset = 100;
        this.offset = 0;
        await this.refresh();
      } finally {
        this.clearing = false;
      }
    }

    // ---- timeline and summaries ----
    timelineHasMore() {
      return this.timelineOffset < (this.page.total || 0);
    }

    async loadMoreTimeline() {
      const page = await this.request(API + "?offset=" + this.timelineOffset + "&limit=100&activeFirst=true");
      const transfers = (page && page.transfers) || [];
      for (const t of transfers) {
        if (this.localUpdates.has(t.id)) continue;
        this.knownTasks.set(t.id, t);
        if (t.direction === "bundle") this.bundles.set(t.id, t);
      }
      this.rememberTokens(page && page.batches);
      this.timelineOffset = page && page.hasMore ? this.timelineOffset + transfers.length : Math.max(this.timelineOffset, Number(page && page.total) || 0);
      this.notify();
    }

    timelineTasks() {
      const byID = new Map();
      for (const t of this.knownTasks.values()) byID.set(t.id, t);
      for (const t of this.page.transfers) byID.set(t.id, t);
      for (const t of this.bundles.values()) if (!byID.has(t.id)) byID.set(t.id, t);
      const fileURLs = new Map(this.fileEntries.filter((e) => e.direction === "download").map((e) => [e.fileId, e.downloadUrl]));
      return [...byID.values()].map((t) => {
        const out = Object.assign({}, t);
        if (this.clearedIDs.has(t.id)) out.historyCleared = true;
        if (t.direction === "download" && !out.downloadUrl && fileURLs.has(t.fileId)) out.downloadUrl = fileURLs.get(t.fileId);
        return out;
      });
    }

    activeTasks() {
      const rank = (s) => (s === "uploading" || s === "transferring" ? 0 : s === "verifying" ? 1 : s === "preparing" ? 2 : s === "paused" || s === "failed" ? 3 : s === "queued" ? 4 : 5);
      const byID = new Map();
      for (const t of this.knownTasks.values()) byID.set(t.id, t);
      for (const t of this.page.transfers) byID.set(t.id, t);
      return [...byID.values()]
        .filter((t) => !ENDED.has(t.state) && t.state !== "ready" && (t.direction !== "download" || t.state === "transferring"))
        .sort((a, b) => rank(a.state) - rank(b.state));
    }

    close() {
      this.closed = true;
      if (this.pollTimer !== null) scope.clearTimeout(this.pollTimer);
      if (this.notifyTimer !== null) scope.clearTimeout(this.notifyTimer);
      this.jobs = [];
      for (const c of this.running.values()) c.abort(new Error("Closed"));
      for (const w of this.workers) w.close();
      this.workers.clear();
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
    TransferClient,
    transferBytes,
    transferSpeed,
    transferStrings,
    transferErrorLabel,
    transferIcon,
    phoneBridgeFileType,
  });
})(typeof self !== "undefined" ? self : globalThis);
