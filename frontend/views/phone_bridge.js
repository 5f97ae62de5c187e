// The Phone Bridge view: the bridge's settings (switch, port, receive folder, limits) and its
// LAN server's state, the pairing code with its QR picture and address, the bound device
// with Disconnect, and the files that came from phones or were added here, each opened,
// revealed, saved, read as text (texts and links up to 1 MiB), previewed (images) or deleted;
// and the message log, followed live from "phone-bridge:messages" with its own cursor: send,
// save as file, delete, clear, load older; and the resumable transfers: batches with their
// transfers and progress, paused, resumed or cancelled one by one or a batch at a time, a
// batch of another pairing handed to the bound phone, finished ones cleared. Everything is drawn from the program's events;
// what the device sends is only ever text nodes, a preview is shown only when its bytes are
// a picture, and a link it sends is opened through the program, never followed by the page.
import { h, replace, replaceKeepingFocus, shortTime, copyText, sizeText, shownName, fillText } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, stateWord } from "../lib/i18n.js";
import { chatImportControl } from "../lib/phone_chat_import.js";
import { run, ask, confirmDialog, showError, showInfo } from "../lib/ui.js";
import { dataURLImageURL, release } from "../lib/images.js";

// The largest text or link record shown in the page.
const textLimit = 1 << 20;
const qrPrefix = "data:image/png;base64,";

// A record holding text the page may show: a text or link the device sent, or a local text.
export function isTextRecord(f) {
  return /^text\/plain\b/i.test(String(f.mimeType || "")) || /\.(txt|url)$/i.test(String(f.name || ""));
}

// The address of a link record ("[InternetShortcut]" with a "URL=" line), or "".
export function linkOfRecord(text) {
  const lines = String(text || "").split(/\r?\n/);
  if (lines[0].trim() !== "[InternetShortcut]") return "";
  const line = lines.find((l) => l.startsWith("URL="));
  return line ? line.slice(4).trim() : "";
}

// A request id for a message typed here: letters, digits and "-" only (the log's rule).
export function newMessageRequestID() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return "pbmsg-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Merges a page read after the reader's cursor into the messages held: a reset page replaces
// them; otherwise deleted ids go and new messages join, kept in sequence order, once each.
export function mergeMessagePage(held, page) {
  if (!page) return held;
  const incoming = Array.isArray(page.messages) ? page.messages : [];
  if (page.reset) return incoming.slice();
  const deleted = new Set(Array.isArray(page.deletedIds) ? page.deletedIds : []);
  const byID = new Map();
  for (const m of held) if (!deleted.has(m.id)) byID.set(m.id, m);
  for (const m of incoming) if (!deleted.has(m.id)) byID.set(m.id, m);
  return [...byID.values()].sort((a, b) => Number(a.sequence) - Number(b.sequence));
}

// The UTF-8 text inside a base64 data URL.
function textOfDataURL(dataUrl) {
  const text = String(dataUrl || "");
  const comma = text.indexOf(",");
  if (!text.startsWith("data:") || comma < 0 || !/;base64$/.test(text.slice(0, comma))) throw new Error(t("pbNotText"));
  const bytes = Uint8Array.from(atob(text.slice(comma + 1)), (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8").decode(bytes);
}

// Transfers that are moving or about to: the page reads the listing again while any exist.
// Where a file came from, in the page's words: added here, from a phone, from a desktop
// device. Another value is the caller's own (a file added through the binding may carry any)
// and shows as it is.
const sourceTypeTexts = { local: () => t("pbSourceLocal"), phone: () => t("pbSourcePhone"), device: () => t("pbSourceDevice") };

function sourceTypeText(type) {
  const known = Object.prototype.hasOwnProperty.call(sourceTypeTexts, type);
  return h("span", { class: "pb-file-source-type", dataset: { sourceType: type }, attrs: known ? {} : { "data-user-text": "" }, text: known ? sourceTypeTexts[type]() : type });
}

const activeStates = new Set(["queued", "uploading", "verifying", "preparing", "transferring"]);
// Which controls a transfer in a state offers.
export function transferActions(state) {
  if (state === "completed") return [];
  if (state === "cancelled" || state === "expired") return [];
  if (state === "sent") return ["cancel"];
  if (state === "paused" || state === "failed") return ["resume", "cancel"];
  return ["pause", "cancel"];
}

export function transferPercent(t) {
  const size = Number(t && t.size) || 0;
  const done = Number(t && t.committedBytes) || 0;
  if (size <= 0) return t && (t.state === "completed" || t.state === "sent") ? 100 : 0;
  return Math.min(100, Math.floor((done * 100) / size));
}

export function createPhoneBridgeView(section, pageNav) {
  const state = {
    snapshot: null, // the last PhoneBridgeSnapshot
    texts: new Map(), // file id -> { text, link } or { error }
    previews: new Map(), // file id -> { url } or { error }
    previewURLs: new Set(), // blob: addresses of the previews shown
    messages: [], // the log as read, in sequence order
    cursor: "", // where the next read continues
    deviceId: "", // this desktop's message device id
    olderMore: false, // older messages exist before the first held
    following: null, // the read in progress (one at a time)
    followAgain: false, // a change came while reading
    transfers: null, // the last PhoneBridgeTransferPage
    transfersReading: null, // the listing in progress (one at a time)
    chosen: new Set(), // file ids picked to be sent together
  };
  const refs = {};
  // The code typed into the join form, until the join succeeds.
  let typedJoinCode = "";

  const config = () => (state.snapshot && state.snapshot.config) || {};
  const session = () => (state.snapshot && state.snapshot.session) || {};

  function statusText(status) {
    const key = { waiting: "pbStatusWaiting", connected: "pbStatusConnected", transferring: "pbStatusTransferring", sleeping: "pbStatusSleeping", disconnected: "pbStatusDisconnected", error: "pbStatusError" }[status];
    return key ? t(key) : status || t("unknown");
  }

  // ---- settings ----

  // Redrawn from the program's settings unless the user changed the form and has not saved
  // yet (force: after a save).
  function drawSettings(force) {
    if (!refs.settings) return;
    if (refs.settings.dataset.edited === "1" && !force) return;
    refs.settings.dataset.edited = "";
    const c = config();
    const enabled = h("input", { type: "checkbox", id: "pb-enabled", checked: !!c.enabled });
    const port = h("input", { type: "number", id: "pb-port", min: "1", max: "65535", value: String(c.port || "") });
    const autoPort = h("input", { type: "checkbox", id: "pb-auto-port", checked: !!c.autoPortSwitch });
    const dir = h("input", { type: "text", id: "pb-receive-dir", class: "wide", value: String(c.receiveDir || ""), attrs: { "aria-label": t("pbReceiveDir") } });
    const locale = h("select", { id: "pb-locale" }, h("option", { value: "zh-CN", text: "中文" }), h("option", { value: "en-US", text: "English" }));
    locale.value = c.locale === "en-US" ? "en-US" : "zh-CN";
    const allowQNAPP = h("input", { type: "checkbox", id: "pb-allow-qnapp", checked: !!c.allowQNAPP });
    const qrTTL = h("input", { type: "number", id: "pb-qr-ttl", min: "0", value: String(c.qrCodeTTLSeconds || 0) });
    const maxSize = h("input", { type: "number", id: "pb-max-size", min: "1", value: String(c.maxFileSizeMB || 0) });
    const taskTTL = h("input", { type: "number", id: "pb-task-ttl", min: "0", value: String(c.sendTaskTTLMinute || 0) });
    const save = h("button", { type: "submit", id: "pb-save", class: "primary", text: t("saveSettings"), disabled: !has("PhoneBridgeSaveConfig") });
    const choose = h("button", {
      type: "button",
      id: "pb-choose-dir",
      text: t("pbChooseDir"),
      disabled: !has("PhoneBridgeChooseDirectory"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            dir.value = await call("PhoneBridgeChooseDirectory", dir.value);
            refs.settings.dataset.edited = "1";
          }),
      },
    });
    const reveal = h("button", {
      type: "button",
      id: "pb-reveal-dir",
      text: t("pbRevealDir"),
      disabled: !has("ResultsReveal"),
      on: { click: (e) => run(e.currentTarget, () => call("ResultsReveal", c.receiveDir || dir.value)) },
    });
    const number = (input) => {
      const n = Number.parseInt(input.value, 10);
      return Number.isFinite(n) ? n : 0;
    };
    refs.settings.oninput = refs.settings.onchange = () => {
      refs.settings.dataset.edited = "1";
    };
    refs.settings.onsubmit = (e) => {
      e.preventDefault();
      run(save, async () => {
        // The typed folder is resolved (and made) by the program before it is stored.
        const receiveDir = dir.value.trim() === "" ? "" : await call("PhoneBridgeEnsureDirectory", dir.value);
        const next = {
          transferConfigVersion: c.transferConfigVersion || 0,
          enabled: enabled.checked,
          port: number(port),
          receiveDir,
          locale: locale.value,
          autoPortSwitch: autoPort.checked,
          allowQNAPP: allowQNAPP.checked,
          qrCodeTTLSeconds: number(qrTTL),
          maxFileSizeMB: number(maxSize),
          sendTaskTTLMinute: number(taskTTL),
        };
        const snap = await call("PhoneBridgeSaveConfig", next);
        refs.settings.dataset.edited = "";
        apply(snap, true);
        showInfo(t("saved"));
      });
    };
    replace(
      refs.settings,
      h("label", { class: "check" }, enabled, h("span", { text: t("pbEnable") })),
      h("div", { class: "toolbar small" }, h("label", { class: "stack" }, h("span", { text: t("port") }), port), h("label", { class: "check" }, autoPort, h("span", { text: t("pbAutoPort") }))),
      h("label", { class: "stack" }, h("span", { text: t("pbReceiveDir") }), dir),
      h("div", { class: "buttons" }, choose, reveal),
      h("label", { class: "stack" }, h("span", { text: t("pbLocale") }), locale),
      h("label", { class: "check" }, allowQNAPP, h("span", { text: t("pbAllowQNAPP") })),
      h(
        "div",
        { class: "toolbar small" },
        h("label", { class: "stack" }, h("span", { text: t("pbQRTTL") }), qrTTL),
        h("label", { class: "stack" }, h("span", { text: t("pbMaxSize") }), maxSize),
        h("label", { class: "stack" }, h("span", { text: t("pbTaskTTL") }), taskTTL),
      ),
      h("div", { class: "buttons" }, save),
    );
  }

  function drawServer() {
    if (!refs.server) return;
    const c = config();
    const s = session();
    if (!c.enabled) {
      replace(refs.server, h("p", { id: "pb-status", class: "muted", dataset: { status: "off" }, text: t("pbOff") }));
      return;
    }
    const bad = s.status === "error";
    replace(
      refs.server,
      h("p", null, t("pbStatus"), " ", h("span", { id: "pb-status", class: ["badge", bad ? "warn" : "ok"], dataset: { status: s.status || "" }, text: statusText(s.status) })),
      h("p", { id: "pb-address", class: "path", text: t("pbAddress", { host: s.host || c.host || "—", port: s.port || c.port || "—" }) }),
      s.errorMessage ? h("p", { id: "pb-error", class: "error", text: t("pbLastError", { error: s.errorMessage }) }) : null,
    );
  }

  // ---- pairing and the bound device ----

  function drawPairing() {
    if (!refs.pairing) return;
    const c = config();
    const s = session();
    if (!c.enabled || !s.sessionId) {
      replace(refs.pairing, h("p", { class: "muted", text: t("pbPairingOff") }));
      return;
    }
    const address = h("input", { type: "text", id: "pb-qr-url", class: "wide", value: String(s.qrUrl || ""), readOnly: true, attrs: { "aria-label": t("pbPairAddress") } });
    const qr = String(s.qrDataUrl || "").startsWith(qrPrefix) ? h("img", { id: "pb-qr", class: "qr", src: s.qrDataUrl, alt: t("pbQRAlt"), width: 200, height: 200 }) : null;
    replace(
      refs.pairing,
      h(
        "p",
        null,
        t("pbPairCode"),
        " ",
        h("strong", { id: "pb-pair-code", class: "pair-code", text: s.pairCode || "—" }),
        s.pairCodeExpiresAt ? h("span", { class: "muted", text: " " + t("pbExpires", { time: shortTime(s.pairCodeExpiresAt) }) }) : null,
        " ",
        boostButton(s),
      ),
      s.cloudDiscoveryActive ? h("p", { id: "pb-boost-state", class: "muted", text: t("pbBoostActive", { time: shortTime(s.cloudDiscoveryExpiresAt) }) }) : null,
      s.cloudDiscoveryError ? h("p", { id: "pb-boost-error", class: "error", text: s.cloudDiscoveryError }) : null,
      qr,
      h("label", { class: "stack" }, h("span", { text: t("pbPairAddress") }), address),
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          id: "pb-copy-url",
          text: t("copyLink"),
          disabled: !s.qrUrl,
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                if (has("ClipboardCopyText")) await call("ClipboardCopyText", address.value);
                else if (!(await copyText(address.value))) throw new Error(t("copyFailed"));
                showInfo(t("copied"));
              }),
          },
        }),
        h("button", {
          type: "button",
          id: "pb-new-code",
          text: t("pbNewCode"),
          disabled: !has("PhoneBridgeCreateSession"),
          on: { click: (e) => run(e.currentTarget, () => call("PhoneBridgeCreateSession", { targetAppId: s.targetAppId || "", locale: c.locale || "" })) },
        }),
      ),
      h("p", { class: "muted", text: t("pbPairingHelp") }),
    );
  }

  // Boost: the pair code is registered at the cloud discovery service for 30 s, so that a
  // desktop the local network hides can still find this one; its failure text shows in the
  // session (cloudDiscoveryError) until the next boost.
  function boostButton(s) {
    if (!has("PhoneBridgeBoostDiscovery") || s.status === "connected" || s.status === "transferring") return null;
    return h("button", {
      type: "button",
      id: "pb-boost",
      class: "small",
      text: t("pbBoost"),
      attrs: { title: t("pbBoostHelp") },
      disabled: !s.pairCode,
      on: { click: (e) => run(e.currentTarget, () => call("PhoneBridgeBoostDiscovery", { ttlSeconds: 30, locale: document.documentElement.lang || "" })) },
    });
  }

  function drawDevice() {
    if (!refs.device) return;
    const s = session();
    const bound = s.status === "connected" || s.status === "transferring";
    if (!bound) {
      // The join form is redrawn on every state change: a code being typed keeps its focus.
      replaceKeepingFocus(refs.device, h("p", { id: "pb-no-device", class: "muted", text: t("pbNoDevice") }), joinForm());
      return;
    }
    const where = s.peerHost ? s.peerHost + (s.peerPort ? ":" + s.peerPort : "") : "";
    replace(
      refs.device,
      h("p", null, h("strong", { id: "pb-device-name", text: s.deviceName || t("pbUnnamedDevice") })),
      h("p", { class: "muted", text: [s.deviceType, s.role, where].filter(Boolean).join(" · ") }),
      h("div", { class: "buttons" }, h("button", { type: "button", id: "pb-disconnect", text: t("pbDisconnect"), disabled: !has("PhoneBridgeDisconnect"), on: { click: (e) => run(e.currentTarget, () => call("PhoneBridgeDisconnect")) } })),
    );
  }

  // Joining another desktop's bridge by the code it shows; the failure text stays under the
  // form until the next try.
  function joinForm() {
    if (!has("PhoneBridgeConnectByCode") || !config().enabled) return null;
    // The code typed so far outlives a redraw of the form.
    const code = h("input", {
      type: "text",
      id: "pb-join-code",
      inputMode: "numeric",
      autocomplete: "off",
      value: typedJoinCode,
      attrs: { "aria-label": t("pbJoinCode"), maxlength: "12" },
      on: { input: (e) => (typedJoinCode = e.currentTarget.value) },
    });
    const failure = h("p", { id: "pb-join-error", class: "error", hidden: true });
    const form = h(
      "form",
      {
        id: "pb-join",
        class: "toolbar small",
        on: {
          submit: (e) => {
            e.preventDefault();
            failure.hidden = true;
            const button = form.querySelector("button");
            run(button, async () => {
              try {
                await call("PhoneBridgeConnectByCode", { code: code.value, locale: document.documentElement.lang || "" });
                typedJoinCode = "";
                showInfo(t("pbJoined"));
              } catch (err) {
                failure.textContent = err && err.message ? err.message : String(err);
                failure.hidden = false;
              }
            });
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("pbJoinCode") }), code),
      h("button", { type: "submit", id: "pb-join-submit", text: t("pbJoin") }),
    );
    return h("div", null, h("p", { class: "muted", text: t("pbJoinHelp") }), form, failure);
  }

  // ---- files ----

  async function showText(button, f) {
    if (state.texts.has(f.id)) {
      state.texts.delete(f.id);
      drawFiles();
      return;
    }
    await run(button, async () => {
      try {
        const payload = await call("PhoneBridgeReadFile", f.id);
        const text = textOfDataURL(payload && payload.dataUrl);
        state.texts.set(f.id, { text, link: linkOfRecord(text) });
      } catch (err) {
        state.texts.set(f.id, { error: err && err.message ? err.message : String(err) });
      }
      drawFiles();
    });
  }

  async function sendToApp(button, f) {
    const appId = await ask(t("pbSendToAppAsk"), f.targetAppId || "");
    if (!appId) return;
    await run(button, () => call("PhoneBridgeSendToApp", [f.id], appId));
  }

  function phoneBound() {
    const s = session();
    return s.status === "connected" || s.status === "transferring";
  }

  // One request id per sending, so that a retried click never makes a second batch.
  function sendRequestID() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return "ui-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async function sendToPhone(button, f) {
    await run(button, async () => {
      await call("PhoneBridgeSendToPhone", { fileIds: [f.id], sessionId: session().sessionId || "" });
      showInfo(t("pbSentToPhoneDone", { n: 1 }));
      await loadTransfers();
    });
  }

  async function sendChosen(button) {
    const ids = [...state.chosen];
    if (ids.length === 0) return;
    await run(button, async () => {
      const made = await call("PhoneBridgeCreateTransferBatch", { direction: "download", requestId: sendRequestID(), sessionId: session().sessionId || "", fileIds: ids });
      state.chosen.clear();
      showInfo(t("pbSentToPhoneDone", { n: made && Array.isArray(made.transfers) ? made.transfers.length : ids.length }));
      drawFiles();
      await loadTransfers();
    });
  }

  async function togglePreview(button, f) {
    if (state.previews.has(f.id)) {
      const p = state.previews.get(f.id);
      if (p.url) {
        URL.revokeObjectURL(p.url);
        state.previewURLs.delete(p.url);
      }
      state.previews.delete(f.id);
      drawFiles();
      return;
    }
    await run(button, async () => {
      try {
        const preview = await call("PhoneBridgeGetFilePreview", f.id);
        const url = dataURLImageURL(preview && preview.dataUrl, state.previewURLs);
        state.previews.set(f.id, url ? { url } : { error: t("pbNotText") });
      } catch (err) {
        state.previews.set(f.id, { error: err && err.message ? err.message : String(err) });
      }
      drawFiles();
    });
  }

  function fileRow(f) {
    const shown = state.texts.get(f.id);
    const preview = state.previews.get(f.id);
    const previewable = f.type === "image" && has("PhoneBridgeGetFilePreview");
    const readable = isTextRecord(f) && Number(f.size) <= textLimit && has("PhoneBridgeReadFile");
    const marks = [f.sentToPhone ? t("pbSentToPhone") : "", f.sentToApp ? t("pbSentToApp") : ""].filter(Boolean).join(" · ");
    const onPath = (op) => (e) => run(e.currentTarget, () => call(op, f.realPath));
    const pick = has("PhoneBridgeCreateTransferBatch")
      ? h("input", {
          type: "checkbox",
          class: "pb-file-pick",
          checked: state.chosen.has(f.id),
          "aria-label": t("pbChooseFile", { name: shownName(f.name) || f.id }),
          on: {
            change: (e) => {
              if (e.currentTarget.checked) state.chosen.add(f.id);
              else state.chosen.delete(f.id);
              drawChosen();
            },
          },
        })
      : null;
    return h(
      "li",
      { class: ["card", "pb-file"], dataset: { id: f.id } },
      h("div", { class: "toolbar small" }, pick, h("strong", { class: "pb-file-name", attrs: { "data-user-text": "" }, text: shownName(f.name) || f.id }), h("span", { class: "badge", dataset: { kind: f.type || "file" }, text: stateWord("fileKind", f.type || "file") })),
      // The source is the name the phone gave itself.
      h("p", { class: "muted pb-file-meta" }, [sizeText(f.size), f.mimeType].filter(Boolean).join(" · "), f.source ? [" · ", h("span", { attrs: { "data-user-text": "" }, text: f.source })] : null, f.sourceType ? [" · ", sourceTypeText(f.sourceType)] : null, f.createdAt ? " · " + shortTime(f.createdAt) : null),
      f.targetAppId ? h("p", { class: "muted", text: t("pbTargetApp", { id: f.targetAppId }) }) : null,
      marks ? h("p", { class: "ok pb-file-marks", text: marks }) : null,
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "button", class: "pb-open", text: t("open"), disabled: !f.realPath || !has("ResultsOpen"), on: { click: onPath("ResultsOpen") } }),
        h("button", { type: "button", class: "pb-reveal", text: t("pbRevealFile"), disabled: !f.realPath || !has("ResultsReveal"), on: { click: onPath("ResultsReveal") } }),
        h("button", { type: "button", class: "pb-save-as", text: t("saveAs"), disabled: !f.realPath || !has("ResultsSaveAs"), on: { click: onPath("ResultsSaveAs") } }),
        readable ? h("button", { type: "button", class: "pb-show-text", text: shown ? t("pbHideText") : t("pbShowText"), on: { click: (e) => showText(e.currentTarget, f) } }) : null,
        previewable ? h("button", { type: "button", class: "pb-preview", text: preview ? t("pbHidePreview") : t("pbShowPreview"), on: { click: (e) => togglePreview(e.currentTarget, f) } }) : null,
        has("PhoneBridgeSendToPhone") ? h("button", { type: "button", class: "pb-send-phone", text: t("pbSendToPhone"), disabled: !phoneBound(), on: { click: (e) => sendToPhone(e.currentTarget, f) } }) : null,
        has("AppsList") && has("PhoneBridgeSendToApp") ? h("button", { type: "button", class: "pb-send-app", text: t("pbSendToApp"), on: { click: (e) => sendToApp(e.currentTarget, f) } }) : null,
        h("button", { type: "button", class: "pb-delete", text: t("delete"), disabled: !has("PhoneBridgeDeleteFile"), on: { click: (e) => run(e.currentTarget, () => call("PhoneBridgeDeleteFile", f.id)) } }),
      ),
      chatImportControl(f, pageNav),
      preview && preview.url ? h("img", { class: "pb-preview-image", src: preview.url, alt: t("pbPreviewAlt", { name: shownName(f.name) || f.id }) }) : null,
      preview && preview.error ? h("p", { class: "error pb-preview-error", text: preview.error }) : null,
      shown && shown.error ? h("p", { class: "error", text: shown.error }) : null,
      shown && !shown.error ? h("pre", { class: "pb-file-text events", text: shown.text }) : null,
      shown && shown.link
        ? h(
            "div",
            { class: "buttons" },
            h("button", { type: "button", class: "pb-open-link", text: t("pbOpenLink"), disabled: !has("OpenExternalURL"), on: { click: (e) => run(e.currentTarget, () => call("OpenExternalURL", shown.link)) } }),
          )
        : null,
    );
  }

  function drawFiles() {
    if (!refs.files) return;
    const files = (state.snapshot && state.snapshot.files) || [];
    // Texts and previews of records that went are forgotten.
    for (const id of [...state.texts.keys()]) if (!files.some((f) => f.id === id)) state.texts.delete(id);
    for (const [id, p] of [...state.previews]) {
      if (files.some((f) => f.id === id)) continue;
      if (p.url) {
        URL.revokeObjectURL(p.url);
        state.previewURLs.delete(p.url);
      }
      state.previews.delete(id);
    }
    for (const id of [...state.chosen]) if (!files.some((f) => f.id === id)) state.chosen.delete(id);
    drawChosen();
    if (files.length === 0) {
      replace(refs.files, h("li", { class: "muted", id: "pb-no-files", text: t("pbNoFiles") }));
      return;
    }
    replace(refs.files, files.map(fileRow));
  }

  function drawChosen() {
    if (!refs.sendChosen) return;
    refs.sendChosen.disabled = state.chosen.size === 0 || !phoneBound();
    refs.sendChosen.textContent = state.chosen.size ? t("pbSendChosenN", { n: state.chosen.size }) : t("pbSendChosen");
  }

  // ---- transfers ----

  // Reads the listing (active transfers first); a second call while one runs waits for it.
  async function loadTransfers() {
    if (!has("PhoneBridgeGetTransfers")) return;
    if (state.transfersReading) return state.transfersReading;
    state.transfersReading = (async () => {
      try {
        state.transfers = await call("PhoneBridgeGetTransfers", { activeFirst: true, limit: 100 });
        drawTransfers();
      } finally {
        state.transfersReading = null;
      }
    })();
    return state.transfersReading;
  }

  async function controlTransfer(button, request) {
    await run(button, async () => {
      try {
        await call("PhoneBridgeControlTransfer", request);
      } finally {
        await loadTransfers();
      }
    });
  }

  function stateText(st) {
    const key = "pbTransferState_" + st;
    const text = t(key);
    return text === key ? st : text;
  }

  function transferRow(tr) {
    const actions = has("PhoneBridgeControlTransfer") ? transferActions(tr.state) : [];
    const percent = transferPercent(tr);
    return h(
      "li",
      { class: ["pb-transfer"], dataset: { id: tr.id, state: tr.state } },
      h("div", { class: "toolbar small" }, h("strong", { class: "pb-transfer-name" }, tr.direction === "bundle" ? fillText(t("pbBundleName"), { name: shownName(tr.name) || tr.id }, ["name"]) : h("span", { attrs: { "data-user-text": "" }, text: shownName(tr.name) || tr.id })), h("span", { class: "badge pb-transfer-state", text: stateText(tr.state) })),
      h("progress", { class: "pb-transfer-progress", max: 100, value: percent }),
      h("p", { class: "muted pb-transfer-meta", text: [sizeText(tr.committedBytes) + " / " + sizeText(tr.size), percent + "%", shortTime(tr.updatedAt)].filter(Boolean).join(" · ") }),
      tr.errorMessage ? h("p", { class: "error pb-transfer-error", text: tr.errorMessage }) : null,
      actions.length
        ? h(
            "div",
            { class: "buttons" },
            actions.map((a) => h("button", { type: "button", class: "pb-transfer-" + a, text: t("pbTransfer_" + a), on: { click: (e) => controlTransfer(e.currentTarget, { transferId: tr.id, action: a }) } })),
          )
        : null,
    );
  }

  function batchCard(b, transfers) {
    const s = session();
    const bound = s.status === "connected" || s.status === "transferring";
    const control = has("PhoneBridgeControlTransfer");
    const batchButton = (a) => h("button", { type: "button", class: "pb-batch-" + a, text: t("pbBatch_" + a), on: { click: (e) => controlTransfer(e.currentTarget, { batchId: b.id, action: a }) } });
    const zip =
      b.direction === "download" && has("PhoneBridgePrepareDownloadBundle")
        ? h("button", {
            type: "button",
            class: "pb-batch-zip",
            text: t("pbBatchZip"),
            on: {
              click: (e) =>
                run(e.currentTarget, async () => {
                  try {
                    await call("PhoneBridgePrepareDownloadBundle", b.id);
                  } finally {
                    await loadTransfers();
                  }
                }),
            },
          })
        : null;
    return h(
      "li",
      { class: ["card", "pb-batch"], dataset: { id: b.id } },
      h(
        "div",
        { class: "toolbar small" },
        h("strong", { text: b.direction === "upload" ? t("pbBatchFromPhone") : t("pbBatchToPhone") }),
        h("span", { class: "muted pb-batch-meta", text: [t("pbBatchFiles", { done: b.completedFiles, n: b.fileCount }), sizeText(b.committedBytes) + " / " + sizeText(b.size), shortTime(b.createdAt)].join(" · ") }),
        b.currentSession ? null : h("span", { class: "badge pb-batch-elsewhere", text: t("pbBatchOtherPairing") }),
      ),
      control
        ? h(
            "div",
            { class: "buttons" },
            batchButton("pause"),
            batchButton("resume"),
            batchButton("cancel"),
            bound && !b.currentSession ? batchButton("rebind") : null,
            zip,
          )
        : zip,
      h("ul", { class: "pb-transfer-list" }, transfers.length ? transfers.map(transferRow) : h("li", { class: "muted", text: t("pbBatchNothingShown") })),
    );
  }

  function drawTransfers() {
    if (!refs.transfers) return;
    const page = state.transfers || {};
    const batches = Array.isArray(page.batches) ? page.batches : [];
    const transfers = Array.isArray(page.transfers) ? page.transfers : [];
    if (refs.clearFinished) refs.clearFinished.disabled = !has("PhoneBridgeClearCompletedTransfers") || !(page.completedCount > 0);
    if (batches.length === 0) {
      replace(refs.transfers, h("li", { class: "muted", id: "pb-no-transfers", text: t("pbNoTransfers") }));
      return;
    }
    replace(
      refs.transfers,
      batches.map((b) => batchCard(b, transfers.filter((tr) => tr.batchId === b.id))),
      page.hasMore ? h("li", { class: "muted", text: t("pbTransfersMore", { n: page.total - transfers.length }) }) : null,
    );
  }

  // ---- messages ----

  // Reads what changed since the cursor (every page of it); a change that comes meanwhile
  // makes one more round.
  async function followMessages() {
    if (!has("PhoneBridgeGetMessages")) return;
    if (state.following) {
      state.followAgain = true;
      return state.following;
    }
    state.following = (async () => {
      try {
        do {
          state.followAgain = false;
          if (!state.cursor) {
            await loadMessages();
            continue;
          }
          for (let guard = 0; guard < 1000; guard++) {
            const page = await call("PhoneBridgeGetMessages", { afterCursor: state.cursor });
            state.messages = mergeMessagePage(state.messages, page);
            state.cursor = page.cursor || "";
            state.deviceId = page.deviceId || state.deviceId;
            // A reset page is the newest messages of a new history: older ones may exist
            // before it, and nothing follows it.
            if (page.reset) {
              state.olderMore = !!page.hasMore;
              break;
            }
            if (!page.hasMore) break;
          }
        } while (state.followAgain);
      } finally {
        state.following = null;
      }
      drawMessages();
    })();
    return state.following;
  }

  // The newest page, from scratch.
  async function loadMessages() {
    if (!has("PhoneBridgeGetMessages")) return;
    const page = await call("PhoneBridgeGetMessages", {});
    state.messages = Array.isArray(page.messages) ? page.messages : [];
    state.cursor = page.cursor || "";
    state.deviceId = page.deviceId || "";
    state.olderMore = !!page.hasMore;
    drawMessages();
  }

  async function loadOlder() {
    const first = state.messages[0];
    if (!first) return;
    const page = await call("PhoneBridgeGetMessages", { before: Number(first.sequence) });
    const older = Array.isArray(page.messages) ? page.messages : [];
    state.messages = mergeMessagePage(older, { messages: state.messages });
    state.olderMore = !!page.hasMore;
    drawMessages();
  }

  function messageRow(m) {
    const mine = !!state.deviceId && m.senderId === state.deviceId;
    const who = mine ? t("pbThisDesktop") : m.senderName || m.senderDeviceType || t("pbUnnamedDevice");
    return h(
      "li",
      { class: ["card", "pb-message", mine ? "mine" : "theirs"], dataset: { id: m.id, sequence: String(m.sequence) } },
      h("div", { class: "toolbar small" }, h("strong", { class: "pb-message-sender", text: who }), h("span", { class: "muted", text: shortTime(m.createdAt) })),
      h("pre", { class: "pb-message-text", text: m.text }),
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          class: "pb-export-message",
          text: t("pbExportMessage"),
          disabled: !has("PhoneBridgeExportMessage"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                const f = await call("PhoneBridgeExportMessage", m.id);
                showInfo(t("pbMessageExported", { name: shownName(f && f.name) }));
              }),
          },
        }),
        h("button", { type: "button", class: "pb-delete-message", text: t("delete"), disabled: !has("PhoneBridgeDeleteMessage"), on: { click: (e) => run(e.currentTarget, () => call("PhoneBridgeDeleteMessage", m.id)) } }),
      ),
    );
  }

  function drawMessages() {
    if (!refs.messages) return;
    const rows = state.messages.length === 0 ? [h("li", { class: "muted", id: "pb-no-messages", text: t("pbNoMessages") })] : state.messages.map(messageRow);
    replace(refs.messages, rows);
    if (refs.older) refs.older.hidden = !state.olderMore || state.messages.length === 0;
  }

  function buildMessageForm() {
    const text = h("textarea", { id: "pb-message-text", rows: 3, class: "wide", attrs: { "aria-label": t("pbMessageText") } });
    const send = h("button", { type: "submit", id: "pb-send-message", class: "primary", text: t("pbSendMessage"), disabled: !has("PhoneBridgeSendMessage") });
    const form = h("form", { id: "pb-message-form" }, text, h("div", { class: "buttons" }, send));
    // One request id per typed text, so that a send retried after a failure is not stored
    // twice; a new text gets a new id.
    let requestId = "";
    let forText = null;
    form.onsubmit = (e) => {
      e.preventDefault();
      if (text.value.trim() === "") return;
      run(send, async () => {
        if (forText !== text.value) {
          requestId = newMessageRequestID();
          forText = text.value;
        }
        const s = session();
        const linked = s.status === "connected" || s.status === "transferring";
        await call("PhoneBridgeSendMessage", { sessionId: linked ? s.sessionId || "" : "", requestId, text: text.value });
        text.value = "";
        forText = null;
        showInfo(t("pbMessageSent"));
        await followMessages();
      });
    };
    return form;
  }

  // ---- the whole view ----

  function apply(snap, forceSettings) {
    if (!snap || typeof snap !== "object") return;
    state.snapshot = snap;
    draw(forceSettings);
  }

  function draw(forceSettings) {
    drawSettings(forceSettings);
    drawServer();
    drawPairing();
    drawDevice();
    drawFiles();
    drawTransfers();
    drawMessages();
  }

  function build() {
    refs.settings = h("form", { id: "pb-settings", class: "settings" });
    refs.server = h("div", { id: "pb-server" });
    refs.pairing = h("div", { id: "pb-pairing" });
    refs.device = h("div", { id: "pb-device" });
    refs.files = h("ul", { id: "pb-files", class: "cards" });
    refs.messages = h("ul", { id: "pb-messages", class: "cards" });
    refs.older = h("button", { type: "button", id: "pb-load-older", text: t("pbLoadOlder"), hidden: true, on: { click: (e) => run(e.currentTarget, loadOlder) } });
    const clearMessages = h("button", {
      type: "button",
      id: "pb-clear-messages",
      text: t("pbClearMessages"),
      disabled: !has("PhoneBridgeClearMessages"),
      on: {
        click: async (e) => {
          const button = e.currentTarget;
          if (!(await confirmDialog(t("pbClearMessagesConfirm"), t("pbClearMessages")))) return;
          await run(button, () => call("PhoneBridgeClearMessages"));
        },
      },
    });
    refs.transfers = h("ul", { id: "pb-transfers", class: "cards" });
    refs.clearFinished = h("button", {
      type: "button",
      id: "pb-clear-finished",
      text: t("pbClearFinished"),
      disabled: true,
      on: {
        click: async (e) => {
          await run(e.currentTarget, async () => {
            const cleared = await call("PhoneBridgeClearCompletedTransfers");
            showInfo(t("pbFinishedCleared", { n: (cleared && cleared.clearedCount) || 0 }));
            await loadTransfers();
          });
          // The button is offered only while finished transfers are shown.
          drawTransfers();
        },
      },
    });
    const refreshTransfers = h("button", { type: "button", id: "pb-refresh-transfers", text: t("refresh"), disabled: !has("PhoneBridgeGetTransfers"), on: { click: (e) => run(e.currentTarget, loadTransfers) } });
    const add = h("button", {
      type: "button",
      id: "pb-add-files",
      text: t("pbAddFiles"),
      disabled: !has("PhoneBridgeImportFilesDialog"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const added = await call("PhoneBridgeImportFilesDialog");
            showInfo(t("pbFilesAdded", { n: Array.isArray(added) ? added.length : 0 }));
          }),
      },
    });
    refs.sendChosen = has("PhoneBridgeCreateTransferBatch")
      ? h("button", { type: "button", id: "pb-send-chosen", text: t("pbSendChosen"), disabled: true, on: { click: (e) => sendChosen(e.currentTarget) } })
      : null;
    const clear = h("button", {
      type: "button",
      id: "pb-clear-files",
      text: t("pbClearFiles"),
      disabled: !has("PhoneBridgeClearFiles"),
      on: {
        click: async (e) => {
          const button = e.currentTarget;
          if (!(await confirmDialog(t("pbClearConfirm"), t("pbClearFiles")))) return;
          await run(button, () => call("PhoneBridgeClearFiles"));
        },
      },
    });
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("navPhoneBridge") }), h("span", { class: "spacer" }), h("button", { type: "button", id: "pb-refresh", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } })),
      h("p", { id: "pb-plain-http", class: "warn", text: t("pbPlainHTTP") }),
      h(
        "div",
        { class: "columns two" },
        h("div", null, h("section", { class: "card" }, h("h2", { text: t("settings") }), refs.settings), h("section", { class: "card" }, h("h2", { text: t("pbServer") }), refs.server)),
        h("div", null, h("section", { class: "card" }, h("h2", { text: t("pbPairing") }), refs.pairing), h("section", { class: "card" }, h("h2", { text: t("pbDevice") }), refs.device)),
      ),
      h(
        "section",
        { class: "card", id: "pb-message-log" },
        h("div", { class: "toolbar" }, h("h2", { text: t("pbMessages") }), h("span", { class: "spacer" }), clearMessages),
        refs.older,
        refs.messages,
        buildMessageForm(),
      ),
      h("section", { class: "card" }, h("div", { class: "toolbar" }, h("h2", { text: t("files") }), h("span", { class: "spacer" }), refs.sendChosen, add, clear), refs.files),
      h("section", { class: "card", id: "pb-transfer-section" }, h("div", { class: "toolbar" }, h("h2", { text: t("pbTransfers") }), h("span", { class: "spacer" }), refreshTransfers, refs.clearFinished), refs.transfers),
    );
    draw(true);
  }

  async function load() {
    if (!has("PhoneBridgeGetState")) return;
    apply(await call("PhoneBridgeGetState"));
    await loadMessages();
    await loadTransfers();
  }

  on("phone-bridge:state", (payload) => {
    apply(payload);
    loadTransfers().catch((err) => showError(err, null, section));
  });
  on("phone-bridge:connected", (p) => showInfo(t("pbConnected", { name: (p && p.deviceName) || t("pbUnnamedDevice") }), section));
  on("phone-bridge:disconnected", () => showInfo(t("pbDisconnected"), section));
  // A notice says only that something changed; the page reads from its own cursor.
  on("phone-bridge:messages", () => followMessages().catch((err) => showError(err, null, section)));
  on("phone-bridge:files-received", (p) => showInfo(t("pbFilesReceived", { n: Array.isArray(p) ? p.length : 1 }), section));
  onLocaleChange(build);
  build();
  // Transfers send no events: while any is moving, the listing is read again now and then.
  setInterval(() => {
    const moving = state.transfers && Array.isArray(state.transfers.transfers) && state.transfers.transfers.some((tr) => activeStates.has(tr.state));
    if (moving && section.isConnected && document.visibilityState === "visible") loadTransfers().catch(() => {});
  }, 2000);

  return {
    start: () => load().catch((err) => showError(err, null, section)),
  };
}
