// The phone page's transfer script: the phone's side of the resumable transfer protocol.
// A plain browser script (no modules, no build step); it publishes one global object,
// QuarnelPhoneTransfers: request ids, the retry rule, the request routine, the hash-worker
// client, file fingerprints, the stored resume tokens of batches, and TransferClient, which
// uploads picked files in checked chunks, continues them after a reload, acts on transfers,
// polls the listing and starts downloads; and the display's numbers, labels, error texts,
// icons and file types; the views: the transfer panel, the one-line summary, the timeline merge
// and one transfer inside the conversation (the page supplies containers, bubbles and styles).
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


  // ---- views: timeline merge, one transfer in the conversation, panel texts ----

  const PANEL = {
    zh: {
      speed: "速度", remaining: "剩余约{time}", estimating: "正在估算剩余时间…", verifying: "正在校验完整文件…", preparation: "准备文件中",
      minutes: "分钟", hours: "小时", open: "查看传输任务", additional: "另有{count}项", send: "发送", receive: "接收", completed: "已完成",
      sent: "已传出", fileDownload: "开始接收", archiveDownload: "接收ZIP", zipDownload: "接收ZIP（{count}个文件）",
    },
    en: {
      speed: "Speed", remaining: "About {time} left", estimating: "Estimating time…", verifying: "Verifying the complete file…",
      preparation: "Preparing files", minutes: "min", hours: "h", open: "Open transfers", additional: "+{count} more", send: "Send",
      receive: "Receive", completed: "Completed", sent: "Sent", fileDownload: "Start receiving", archiveDownload: "Receive ZIP",
      zipDownload: "Receive ZIP ({count} files)",
    },
  };
  const MOVING = new Set(["uploading", "transferring"]);

  function panelTexts(locale) {
    return englishLocale(locale) ? PANEL.en : PANEL.zh;
  }

  function fill(text, values) {
    return String(text).replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(values, k) ? String(values[k]) : m));
  }

  // Percent of a transfer; a 0-byte one is 100 once `finished` holds its state.
  function transferPercent(t, finished) {
    const size = Number(t.size) || 0;
    if (size > 0) return Math.min(100, Math.floor(((Number(t.committedBytes) || 0) / size) * 100));
    return finished.has(t.state) ? 100 : 0;
  }

  // The text of a transfer's error: the English text of its code in English, else the
  // desktop's message.
  function transferErrorText(t, locale) {
    if (!t.errorCode && !t.errorMessage) return "";
    if (englishLocale(locale) && t.errorCode) return transferErrorLabel(t.errorCode, transferStrings(locale));
    return t.errorMessage || t.errorCode || "";
  }

  // Whether a transfer offers the receive button.
  function receivable(t) {
    if (!t.downloadUrl) return false;
    if (t.direction === "download") return !["cancelled", "expired", "paused", "failed"].includes(t.state);
    if (t.direction === "bundle") return ["ready", "sent", "transferring"].includes(t.state);
    return false;
  }

  // Child elements kept by key between calls: made once, then reused.
  function part(parent, key, tag, className) {
    parent.__parts = parent.__parts || {};
    let el = parent.__parts[key];
    if (!el) {
      el = parent.ownerDocument.createElement(tag || "div");
      if (className) el.className = className;
      parent.__parts[key] = el;
      parent.appendChild(el);
    }
    return el;
  }

  function setText(el, text) {
    const v = String(text == null ? "" : text);
    if (el.textContent !== v) el.textContent = v;
  }

  function setHidden(el, hidden) {
    if (el.hidden !== !!hidden) el.hidden = !!hidden;
  }

  // Buttons rebuilt only when their signature changed.
  function setButtons(el, signature, make) {
    if (el.__signature === signature) return;
    el.__signature = signature;
    el.replaceChildren(...make());
  }

  function iconButton(doc, className, label, icon, onClick) {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = className;
    b.title = label;
    b.setAttribute("aria-label", label);
    b.innerHTML = transferIcon(icon);
    b.addEventListener("click", onClick);
    return b;
  }

  function textButton(doc, className, text, label, onClick) {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = text;
    b.setAttribute("aria-label", label || text);
    b.addEventListener("click", onClick);
    return b;
  }

  // Messages, files and transfers as one list of timeline entries (see the page).
  function mergePhoneBridgeTimeline(messages, files, ownSenderID, filter, transfers, anchors, viewer) {
    const f = filter || "all";
    const who = viewer || "desktop";
    const anchorMap = anchors || new Map();
    const out = [];
    if (f === "all" || f === "messages") {
      for (const m of messages || []) {
        out.push(Object.assign({}, m, { kind: "text", entryId: "text:" + m.id, own: !!ownSenderID && m.senderId === ownSenderID, sortTime: m.createdAt }));
      }
    }
    if (f === "messages") return sortEntries(out);
    const fileByID = new Map((files || []).map((x) => [x.id, x]));
    const latest = new Map();
    const keyed = [];
    for (const t of transfers || []) {
      if (t.state === "cancelled" || t.state === "expired") continue;
      if (t.historyCleared && DONE.has(t.state)) continue;
      if (!t.fileId) {
        keyed.push(t);
        continue;
      }
      const have = latest.get(t.fileId);
      if (!have || String(t.createdAt || "") >= String(have.createdAt || "")) latest.set(t.fileId, t);
    }
    const kept = [...latest.values(), ...keyed];
    const covered = new Set();
    for (const t of kept) {
      const file = t.fileId ? fileByID.get(t.fileId) : undefined;
      const fileKey = t.fileId ? "file:" + t.fileId : "";
      const taskKey = "transfer:" + t.id;
      let anchor = (fileKey && anchorMap.get(fileKey)) || anchorMap.get(taskKey);
      if (!anchor) anchor = { entryId: fileKey || taskKey, createdAt: t.createdAt || (file && file.createdAt) || "" };
      if (file) anchor.hadFile = true;
      anchorMap.set(taskKey, anchor);
      if (fileKey) anchorMap.set(fileKey, anchor);
      if (t.fileId) covered.add(t.fileId);
      if (!file && anchor.hadFile) continue;
      const type = (file && file.type) || phoneBridgeFileType(file || t);
      if (f !== "all" && f !== type) continue;
      const own = who === "phone" ? t.direction === "upload" : t.direction !== "upload";
      out.push(
        Object.assign({}, t, file || {}, {
          kind: "file",
          id: file ? file.id : "transfer:" + t.id,
          name: file ? file.name : t.name,
          transfer: t,
          own,
          fileAvailable: !!file && DONE.has(t.state),
          entryId: anchor.entryId,
          sortTime: anchor.createdAt,
        }),
      );
    }
    for (const file of files || []) {
      if (covered.has(file.id)) continue;
      const type = file.type || phoneBridgeFileType(file);
      if (f !== "all" && f !== type) continue;
      const fromDevice = file.sourceType === "phone" || file.sourceType === "device";
      out.push(Object.assign({}, file, { kind: "file", fileAvailable: true, entryId: "file:" + file.id, own: who === "phone" ? fromDevice : !fromDevice, sortTime: file.createdAt }));
    }
    return sortEntries(out);
  }

  function sortEntries(list) {
    const time = (e) => {
      const v = Date.parse(e.sortTime || e.createdAt || "");
      return Number.isFinite(v) ? v : 0;
    };
    return list.sort((a, b) => time(a) - time(b) || (Number(a.sequence) || 0) - (Number(b.sequence) || 0) || (a.entryId < b.entryId ? -1 : a.entryId > b.entryId ? 1 : 0));
  }

  // One transfer inside the conversation: element `el` is kept and updated in place.
  function renderPhoneTransfer(el, entry, client, options) {
    const o = options || {};
    const t = entry.transfer || entry;
    const labels = transferStrings(o.locale);
    const doc = el.ownerDocument;
    const done = DONE.has(t.state);
    const available = !!entry.fileAvailable;
    const cls = "message-transfer" + (available ? " has-file" : "");
    if (el.className !== cls) el.className = cls;
    el.dataset.transferId = t.id || "";
    el.dataset.state = t.state || "";
    const media = part(el, "media", "div", "message-transfer-media");
    const status = part(el, "status", "div", "message-transfer-status");
    const progress = part(el, "progress", "progress", "message-transfer-progress");
    const error = part(el, "error", "div", "message-transfer-error");
    const actions = part(el, "actions", "div", "message-transfer-actions");

    if (available && o.bubble) {
      if (media.__bubbleFor !== entry.id) {
        media.__bubbleFor = entry.id;
        media.replaceChildren(o.bubble(entry));
      }
    } else {
      media.__bubbleFor = null;
      let ph = media.__placeholder;
      if (!ph || ph.parentNode !== media) {
        ph = doc.createElement("div");
        ph.className = "message-transfer-placeholder";
        media.__placeholder = ph;
        media.replaceChildren(ph);
      }
      const ic = o.icon ? o.icon(entry) : { kind: "file", svg: transferIcon(t.direction === "bundle" ? "bundle" : "file") };
      const icon = part(ph, "icon", "div", "");
      const iconClass = "message-file-icon " + (ic.kind || "file");
      if (icon.className !== iconClass) icon.className = iconClass;
      if (icon.__svg !== ic.svg) {
        icon.__svg = ic.svg;
        icon.innerHTML = ic.svg;
      }
      const copy = part(ph, "copy", "div", "message-file-copy");
      setText(part(copy, "name", "div", "message-file-name"), entry.name || t.name || "");
      setText(part(copy, "meta", "div", "message-file-meta"), done ? transferBytes(t.size) : transferBytes(t.committedBytes) + " / " + transferBytes(t.size));
      const pct = part(ph, "percent", "div", "message-transfer-percent");
      setText(pct, transferPercent(t, DONE) + "%");
      setHidden(pct, done || t.state === "waiting" || t.state === "ready");
    }
    const size = Number(t.size) || 0;
    progress.max = size > 0 ? size : 1;
    progress.value = size > 0 ? Math.min(size, Number(t.committedBytes) || 0) : done ? 1 : 0;
    setHidden(progress, done || t.state === "waiting" || t.state === "ready");

    setText(part(status, "state", "span", "message-transfer-state"), labels[t.state] || t.state || "");
    const sample = client && client.speedOf ? client.speedOf(t) : null;
    setText(part(status, "time", "span", "message-transfer-time"), MOVING.has(t.state) && sample ? transferSpeed(sample.speed) + " · " + client.timing(t) : "");
    setHidden(status, done);
    const err = done ? "" : transferErrorText(t, o.locale);
    setText(error, err);
    setHidden(error, !err);

    const legacy = t.legacy || (client && client.legacy);
    const sig = [t.id, t.state, available, !!(client && client.sources && client.sources.has(t.id)), receivable(t), o.zipBatch ? o.zipBatch.id : "", legacy, o.locale].join("|");
    setButtons(actions, sig, () => {
      const list = [];
      const fail = (err) => (o.onError || (() => {}))(err);
      if (legacy) {
        if (!done) {
          if (t.state === "failed") list.push(textButton(doc, "transfer-button", labels.reselect, "", () => o.legacyControl && o.legacyControl(t, "retry")));
          list.push(textButton(doc, "transfer-button", labels.cancelCleanup, "", () => o.legacyControl && o.legacyControl(t, "cancel")));
        }
      } else if (client && client.taskActions) {
        for (const b of client.taskActions(t, false)) {
          b.className = "transfer-button";
          b.textContent = b.title;
          list.push(b);
        }
      }
      if (!available && receivable(t)) {
        const text = t.direction === "bundle" ? labels.download : labels.receive;
        list.push(textButton(doc, "transfer-button", text, "", () => (o.download ? o.download(t) : client && client.download(t))));
      }
      if (o.zipBatch && client) {
        const batch = o.zipBatch;
        list.push(textButton(doc, "transfer-button", labels.zip, "", () => client.prepareBundle(batch.id).catch(fail)));
      }
      return list;
    });
    setHidden(actions, actions.childElementCount === 0);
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
      this.samples = new Map();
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
      this.sample(task);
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
        this.sample(form);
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

    // ---- speed sampling and the views ----

    // Speed and remaining time of a moving transfer from its last sample; other states drop them.
    sample(t, now) {
      const at = now === undefined ? Date.now() : now;
      const bytes = Number(t.committedBytes) || 0;
      const prev = this.samples.get(t.id);
      const entry = prev ? Object.assign({}, prev) : null;
      if (MOVING.has(t.state)) {
        if (entry && at > entry.time && bytes > entry.bytes) {
          entry.speed = (bytes - entry.bytes) / ((at - entry.time) / 1000);
          entry.remaining = Math.max(0, (Number(t.size) || 0) - bytes) / entry.speed;
        }
      } else if (entry) {
        delete entry.speed;
        delete entry.remaining;
      }
      if (!entry || bytes !== entry.bytes || t.state !== entry.state) {
        this.samples.set(t.id, Object.assign(entry || {}, { time: at, bytes, state: t.state }));
      } else {
        this.samples.set(t.id, entry);
      }
    }

    // {speed, remaining} of a moving transfer with speed data, else null.
    speedOf(t) {
      const e = this.samples.get(t.id);
      if (!e || !MOVING.has(t.state) || typeof e.speed !== "number" || !(e.speed > 0)) return null;
      return { speed: e.speed, remaining: e.remaining };
    }

    timing(t) {
      const p = panelTexts(this.locale);
      const labels = transferStrings(this.locale);
      if (t.state === "verifying") return p.verifying;
      if (!MOVING.has(t.state)) return labels[t.state] || t.state || "";
      const s = this.speedOf(t);
      const remaining = s ? s.remaining : undefined;
      if (!Number.isFinite(remaining)) return p.estimating;
      let unit = 1;
      let name = labels.seconds;
      if (remaining >= 3600) {
        unit = 3600;
        name = p.hours;
      } else if (remaining >= 60) {
        unit = 60;
        name = p.minutes;
      }
      const count = Math.ceil(remaining / unit);
      return fill(p.remaining, { time: count + (englishLocale(this.locale) ? " " : "") + name });
    }

    taskActions(t, mini) {
      if (this.legacy) return [];
      const doc = scope.document;
      const labels = transferStrings(this.locale);
      const cls = mini ? "transfer-mini-control" : "transfer-control";
      const run = (action) => () => this.control(t.id, action).catch((err) => this.onError(err));
      const out = [];
      if (t.direction === "download") {
        if (t.state === "paused" || t.state === "failed") out.push(iconButton(doc, cls, labels.retry, "resume", run("retry")));
        return out;
      }
      if (["queued", "uploading", "verifying", "preparing", "transferring"].includes(t.state)) out.push(iconButton(doc, cls, labels.pause, "pause", run("pause")));
      if (t.state === "paused" || t.state === "failed") {
        const label = t.direction === "upload" && !this.sources.has(t.id) ? labels.reselect : labels.resume;
        out.push(iconButton(doc, cls, label, "resume", run("retry")));
      }
      if (!ENDED.has(t.state)) out.push(iconButton(doc, cls, t.direction === "upload" ? labels.cancelCleanup : labels.cancel, "cancel", run("cancel")));
      return out;
    }

    visibleTasks() {
      if (this.legacy) {
        return this.fileEntries
          .slice()
          .sort((a, b) => String(b.createdAt || "").localeCompare(String(a.createdAt || "")))
          .slice(this.offset, this.offset + 100);
      }
      const list = this.page.transfers.slice();
      const onPage = new Set(list.map((t) => t.id));
      const running = [];
      for (const id of this.running.keys()) {
        const t = this.knownTasks.get(id);
        if (t && !onPage.has(id)) {
          running.push(t);
          onPage.add(id);
        }
      }
      const all = running.concat(list);
      if (this.offset === 0) {
        for (const b of this.bundles.values()) if (!onPage.has(b.id)) all.push(b);
      }
      const urls = new Map(this.fileEntries.filter((e) => e.direction === "download").map((e) => [e.fileId, e.downloadUrl]));
      const shown = all
        .map((t) => {
          const out = Object.assign({}, t);
          if (this.clearedIDs.has(t.id)) out.historyCleared = true;
          if (out.direction === "download" && !out.downloadUrl && urls.has(out.fileId)) out.downloadUrl = urls.get(out.fileId);
          return out;
        })
        .filter((t) => !(t.historyCleared && ENDED.has(t.state)) && t.state !== "cancelled" && t.state !== "expired");
      return shown.map((t, i) => [t, i]).sort((a, b) => (ENDED.has(a[0].state) ? 1 : 0) - (ENDED.has(b[0].state) ? 1 : 0) || a[1] - b[1]).map(([t]) => t);
    }

    // Download batches on the page with more than one file and no live bundle.
    zipBatches() {
      const live = new Set([...this.bundles.values()].filter((b) => b.state !== "cancelled" && b.state !== "expired").map((b) => b.batchId));
      return (this.page.batches || []).filter((b) => b.direction === "download" && (Number(b.fileCount) || 0) > 1 && !live.has(b.id));
    }

    // The transfer panel in `container`.
    render(container) {
      const doc = container.ownerDocument;
      const labels = transferStrings(this.locale);
      const p = panelTexts(this.locale);
      const prep = part(container, "prep", "div", "transfer-preparation");
      const list = part(container, "list", "div", "transfer-task-list");
      const empty = part(container, "empty", "div", "empty-state");
      const zips = part(container, "zips", "div", "transfer-zip-actions");
      const paging = part(container, "paging", "div", "transfer-pagination");
      const storage = part(container, "storage", "div", "transfer-storage");
      setText(prep, this.preparing ? labels.preparingFiles + " " + this.preparing.checked + "/" + this.preparing.total : "");
      setHidden(prep, !this.preparing);
      const tasks = this.visibleTasks();
      list.__cards = list.__cards || new Map();
      const seen = new Set();
      tasks.forEach((t, i) => {
        const key = t.id;
        seen.add(key);
        let card = list.__cards.get(key);
        if (!card) {
          card = doc.createElement("article");
          card.className = "transfer-task-card";
          list.__cards.set(key, card);
        }
        this.renderCard(card, t, labels, p);
        if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
      });
      for (const [key, card] of list.__cards) {
        if (!seen.has(key)) {
          card.remove();
          list.__cards.delete(key);
        }
      }
      setText(empty, labels.empty);
      setHidden(empty, tasks.length > 0 || !!this.preparing);
      const batches = this.legacy ? [] : this.zipBatches();
      setButtons(zips, batches.map((b) => b.id + ":" + b.fileCount).join(",") + "|" + this.locale, () =>
        batches.map((b) => textButton(doc, "transfer-button", fill(p.zipDownload, { count: b.fileCount }), "", () => this.prepareBundle(b.id).catch((err) => this.onError(err)))),
      );
      setHidden(zips, batches.length === 0);
      const hasPrev = this.offset > 0;
      const hasNext = this.legacy ? this.offset + 100 < this.fileEntries.length : !!this.page.hasMore;
      setButtons(paging, [hasPrev, hasNext, this.offset, this.locale].join("|"), () => {
        const out = [];
        const move = (delta) => () => {
          this.offset = Math.max(0, this.offset + delta);
          if (this.legacy) this.notify(true);
          else this.refresh().catch((err) => this.onError(err));
        };
        if (hasPrev) out.push(textButton(doc, "transfer-button", labels.previous, "", move(-100)));
        if (hasNext) out.push(textButton(doc, "transfer-button", labels.next, "", move(100)));
        return out;
      });
      setHidden(paging, !hasPrev && !hasNext);
      setText(storage, labels.storage);
      setHidden(storage, !this.storageWarning || this.legacy);
    }

    renderCard(card, t, labels, p) {
      const doc = card.ownerDocument;
      card.dataset.transferId = t.id;
      card.dataset.state = t.state || "";
      const head = part(card, "head", "div", "transfer-task-head");
      const icon = part(head, "icon", "div", "transfer-file-icon");
      const iconName = t.direction === "bundle" ? "bundle" : /^video\//i.test(t.mimeType || "") || /\.(mp4|mov|mkv|webm)$/i.test(t.name || "") ? "video" : "file";
      if (icon.__name !== iconName) {
        icon.__name = iconName;
        icon.innerHTML = transferIcon(iconName);
      }
      const copy = part(head, "copy", "div", "transfer-task-copy");
      const name = part(copy, "name", "strong", "transfer-task-name");
      setText(name, t.name || "");
      name.title = t.name || "";
      const partial = ["uploading", "transferring", "verifying", "paused", "failed"].includes(t.state);
      setText(part(copy, "size", "div", "transfer-task-size"), (partial ? transferBytes(t.committedBytes) + " / " : "") + transferBytes(t.size) + " · " + (t.direction === "upload" ? p.send : p.receive));
      const actions = part(head, "actions", "div", "transfer-task-actions");
      const progress = part(card, "progress", "progress", "transfer-progress");
      const ended = ENDED.has(t.state);
      const size = Number(t.size) || 0;
      progress.max = size > 0 ? size : 1;
      progress.value = size > 0 ? Math.min(size, Number(t.committedBytes) || 0) : ended ? 1 : 0;
      setHidden(progress, ended || t.state === "waiting" || t.state === "ready");
      const meta = part(card, "meta", "div", "transfer-task-meta");
      const sample = this.speedOf(t);
      const stateText = ended ? "" : sample ? p.speed + ": " + transferSpeed(sample.speed) : p[t.state] || labels[t.state] || t.state || "";
      setText(part(meta, "state", "span", "transfer-task-state"), stateText);
      const created = Date.parse(t.createdAt || "");
      const when = Number.isFinite(created)
        ? new Date(created).toLocaleString(englishLocale(this.locale) ? "en-US" : "zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" })
        : "";
      setText(part(meta, "time", "span", "transfer-task-time"), ["uploading", "transferring", "verifying"].includes(t.state) ? this.timing(t) : when);
      setHidden(meta, ended);
      const err = transferErrorText(t, this.locale);
      const errorLine = part(card, "error", "div", "transfer-task-error");
      setText(errorLine, err);
      setHidden(errorLine, !err);
      const sig = [t.state, !!this.sources.has(t.id), receivable(t), t.downloadUrl || "", this.locale, this.legacy].join("|");
      setButtons(actions, sig, () => {
        const list = this.taskActions(t, false);
        if (receivable(t)) {
          const text = t.direction === "bundle" ? p.archiveDownload : p.fileDownload;
          list.push(textButton(doc, "transfer-button", text, text + ": " + (t.name || ""), () => this.download(t)));
        }
        return list;
      });
    }

    // The one-line summary of the most active transfer in `el`.
    renderSummary(el, open) {
      const labels = transferStrings(this.locale);
      const p = panelTexts(this.locale);
      const main = part(el, "main", "button", "transfer-mini-main");
      main.type = "button";
      main.title = p.open;
      if (!main.__wired) {
        main.__wired = true;
        main.addEventListener("click", () => (el.__open ? el.__open() : undefined));
      }
      el.__open = open;
      const icon = part(main, "icon", "span", "transfer-mini-icon");
      const copy = part(main, "copy", "span", "transfer-mini-copy");
      const titleLine = part(copy, "title", "span", "transfer-mini-title");
      const name = part(titleLine, "name", "strong", "");
      const percent = part(titleLine, "percent", "span", "transfer-mini-percent");
      const meta = part(copy, "meta", "span", "transfer-mini-meta");
      const actions = part(el, "actions", "div", "transfer-mini-actions");
      const active = this.activeTasks();
      const setIcon = (n) => {
        if (icon.__name !== n) {
          icon.__name = n;
          icon.innerHTML = transferIcon(n);
        }
      };
      if (!active.length && !this.preparing) {
        setHidden(el, true);
        return;
      }
      setHidden(el, false);
      if (!active.length) {
        delete el.dataset.transferId;
        delete el.dataset.state;
        setIcon("file");
        setText(name, p.preparation);
        setText(percent, this.preparing.checked + "/" + this.preparing.total);
        setText(meta, labels.preparingFiles);
        setButtons(actions, "none", () => []);
        return;
      }
      const t = active[0];
      el.dataset.transferId = t.id;
      el.dataset.state = t.state || "";
      setIcon(t.direction === "upload" ? "upload" : "download");
      setText(name, t.name || "");
      setText(percent, MOVING.has(t.state) || t.state === "queued" ? transferPercent(t, ENDED) + "%" : labels[t.state] || t.state || "");
      const parts = [];
      const sample = this.speedOf(t);
      if (sample) parts.push(transferSpeed(sample.speed));
      if (t.state === "paused" || t.state === "failed") parts.push(transferBytes(t.committedBytes) + " / " + transferBytes(t.size));
      else parts.push(this.timing(t));
      if (active.length > 1) parts.push(fill(p.additional, { count: active.length - 1 }));
      setText(meta, parts.join(" · "));
      setButtons(actions, [t.id, t.state, this.sources.has(t.id), this.locale].join("|"), () => this.taskActions(t, true));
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
    mergePhoneBridgeTimeline,
    renderPhoneTransfer,
  });
})(typeof self !== "undefined" ? self : globalThis);
