// The chat canvas view: WeChat and WhatsApp canvases made empty or from an archive, an archive
// imported by the program's file dialog or from a file of the page (sent as a data URL), the
// messages and the import's metadata, the participant who is the user and the remembered
// names, attachments (pictures, video and sound by their signed addresses, other files opened
// with the desktop), the analysis page and its download, and the mark that makes a WeChat
// canvas the target of archives handed to the program from outside. Every chat canvas of the
// recent list is listed, newest first with its message count, and chat canvases that apps make
// (announced through chat_canvases.js) are listed apart; each opens by its own record, whichever
// canvas is current. A canvas's messages are drawn one page at a time. A chat archive the
// phone bridge received is imported into the shown canvas from the list of its ZIP files.
//
// Everything in a chat was written by whoever sent it and the analysis page by an agent that
// read it: messages become text nodes only, and the analysis page is shown only through
// quarnelRemoteFrame (a sandboxed frame of an opaque origin), never in the page's own origin,
// where its script would reach every operation of the program.
import { h, replace, shortTime, sizeText } from "../lib/dom.js";
import { call, has, errorText } from "../lib/client.js";
import { t, getLocale, onLocaleChange } from "../lib/i18n.js";
import { run, showError, showInfo, confirmDialog } from "../lib/ui.js";
import { createAgentForwardPanel } from "../lib/agent_forward.js";
import { onChatCanvasAnnounced, isZipRecord } from "../lib/chat_canvases.js";
import { allRecentProjects } from "../lib/recent_projects.js";

// The operations' name part of each platform.
const prefixOf = { wechat: "WeChat", whatsapp: "WhatsApp" };
// Messages drawn at once: a page of them, with buttons to the first, previous, next and last
// page, so that a chat of any length stays quick to draw.
const pageSize = 200;
const imageTypes = new Set(["image", "sticker", "emoji", "gif"]);
const videoTypes = new Set(["video"]);
const audioTypes = new Set(["audio", "voice"]);
const imageExt = /\.(png|jpe?g|gif|webp|bmp|heic)$/i;
const videoExt = /\.(mp4|mov|m4v|webm|3gp)$/i;
const audioExt = /\.(mp3|m4a|aac|ogg|opus|wav|amr)$/i;

// The kinds of message the imports give, by their words in the page.
const messageTypeTexts = {
  text: () => t("chatTypeText"), link: () => t("chatTypeLink"), image: () => t("chatTypeImage"), video: () => t("chatTypeVideo"),
  voice: () => t("chatTypeVoice"), sticker: () => t("chatTypeSticker"), channel: () => t("chatTypeChannel"), file: () => t("chatTypeFile"),
  system: () => t("chatTypeSystem"), deleted: () => t("chatTypeDeleted"), poll: () => t("chatTypePoll"), unknown: () => t("chatTypeUnknown"),
};

// How an attachment is shown: "image", "video", "audio" or "file".
function attachmentKind(m) {
  const type = String(m.type || "").toLowerCase();
  const p = String(m.assetPath || "");
  if (imageTypes.has(type) || imageExt.test(p)) return "image";
  if (videoTypes.has(type) || videoExt.test(p)) return "video";
  if (audioTypes.has(type) || audioExt.test(p)) return "audio";
  return "file";
}

export function createChatView(section) {
  const state = {
    canvasId: "",
    platform: "", // "wechat" or "whatsapp" once a canvas is shown
    name: "",
    data: null, // WeChatCanvasData
    history: [], // WeChatIdentityHistoryItem
    appendTarget: "", // id of the WeChat canvas that archives from outside are appended to
    analysisOpen: false,
    made: [], // { canvasId, name } of chat canvases apps made while the page is open, newest first
    canvases: [], // { id, name, projectType, at, count } of every chat canvas, newest first
    page: 0, // index of the page of messages drawn
    phoneZips: [], // PhoneBridgeFile records of the ZIP files the phone bridge received
  };
  // Message counts already read, by canvas id: { at, count } (read again when the canvas changed).
  const counts = new Map();
  const refs = {};
  let closeAnalysis = null;
  // The asset addresses already signed for this canvas, by attachment path.
  let assetURLs = new Map();

  const op = (name) => prefixOf[state.platform || "wechat"] + name;

  // A canvas record made or changed by an operation: it becomes the one shown.
  async function showCanvas(project) {
    if (!project || !project.id) return;
    if (project.id !== state.canvasId) {
      assetURLs = new Map();
      state.page = 0;
    }
    state.canvasId = project.id;
    state.platform = project.projectType === "whatsapp" ? "whatsapp" : "wechat";
    state.name = project.name || "";
    await reload();
  }

  async function reload() {
    if (!state.canvasId) {
      draw();
      return;
    }
    state.data = await call(op("GetCanvasData"), state.canvasId);
    state.history = (await call(op("ListIdentityHistory"))) || [];
    state.phoneZips = await receivedZips();
    if (closeAnalysis) {
      closeAnalysis();
      closeAnalysis = null;
      state.analysisOpen = false;
    }
    draw();
    // The list's failure is its own: the canvas shown stays shown.
    try {
      await loadCanvases();
    } catch (err) {
      showError(err, null, section);
    }
  }

  // Every chat canvas of the recent list, newest first (by its last change or opening), each
  // with its message count read from its metadata once per change.
  async function loadCanvases() {
    if (!has("CanvasListRecentProjects")) return;
    const items = await allRecentProjects();
    const chats = items
      .filter((p) => p && (p.projectType === "wechat" || p.projectType === "whatsapp"))
      .map((p) => ({ id: p.id, name: p.name || "", projectType: p.projectType, at: p.updatedAt || p.lastOpenedAt || "", newest: newestTime(p) }));
    // The sort keeps the recent list's order among canvases of the same second.
    chats.sort((a, b) => b.newest - a.newest);
    if (state.canvasId && state.data) counts.set(state.canvasId, { at: (chats.find((c) => c.id === state.canvasId) || {}).at, count: messageCount(state.data) });
    await Promise.all(
      chats.map(async (c) => {
        const known = counts.get(c.id);
        if (known && known.at === c.at) return;
        try {
          const data = await call(prefixOf[c.projectType] + "GetCanvasData", c.id);
          counts.set(c.id, { at: c.at, count: messageCount(data) });
        } catch (err) {
          // A canvas whose files cannot be read is still listed; opening it shows why.
          counts.delete(c.id);
        }
      }),
    );
    for (const c of chats) c.count = counts.has(c.id) ? counts.get(c.id).count : null;
    state.canvases = chats;
    drawCanvasList();
  }

  // When a recent entry was last changed or opened, whichever is later (times carry their
  // offsets, so they are compared as instants); 0 when it has neither.
  function newestTime(p) {
    const times = [p.updatedAt, p.lastOpenedAt].map((v) => Date.parse(v || "")).filter((v) => !Number.isNaN(v));
    return times.length ? Math.max(...times) : 0;
  }

  function messageCount(data) {
    const md = (data && data.metadata) || {};
    if (typeof md.messageCount === "number") return md.messageCount;
    return ((data && data.chat && data.chat.messages) || []).length;
  }

  async function create(button, platform) {
    await run(button, async () => {
      const project = await call(platform === "whatsapp" ? "CanvasCreateWhatsAppProject" : "CanvasCreateWeChatProject", getLocale());
      await showCanvas(project);
      showInfo(t("chatCanvasCreated", { name: project.name || project.id }));
    });
  }

  async function createFromArchive(button) {
    await run(button, async () => {
      const project = await call("CanvasCreateWeChatFromArchive", [], getLocale());
      await showCanvas(project);
      showInfo(t("chatImported", { name: project.name || project.id }));
    });
  }

  // Opens a chat canvas by its id, typed: the list of chat canvases says its platform.
  async function openCanvas(button) {
    const id = (refs.idInput && refs.idInput.value.trim()) || "";
    if (!id) return;
    await run(button, async () => {
      await loadCanvases();
      const canvas = state.canvases.find((c) => c.id === id);
      if (!canvas) throw new Error(t("chatNotAChatCanvas", { id }));
      await showCanvas(canvas);
    });
  }

  // Opens a listed chat canvas by its own record { id, name, projectType }, whichever canvas
  // is current; the record's project type says which platform's operations serve it.
  async function openListed(button, canvas) {
    await run(button, () => showCanvas(canvas));
  }

  // A canvas made by an app (announced by the Apps view): an app's archive hand-off always
  // makes a WeChat canvas.
  function openMade(button, canvas) {
    return openListed(button, { id: canvas.canvasId, name: canvas.name, projectType: canvas.projectType || "wechat" });
  }

  // The list of every chat canvas; drawn into its own element so that a change of counts
  // does not redraw the canvas shown.
  function drawCanvasList() {
    if (!refs.canvasList) return;
    if (state.canvases.length === 0) {
      replace(refs.canvasList, h("p", { class: "muted", id: "chat-no-canvases", text: t("chatNoCanvases") }));
      return;
    }
    replace(
      refs.canvasList,
      h(
        "ul",
        { class: "chat-canvas-list" },
        state.canvases.map((c) =>
          h(
            "li",
            { class: ["chat-canvas-entry", c.id === state.canvasId ? "current" : ""], dataset: { canvas: c.id, platform: c.projectType } },
            h("span", { class: "chat-canvas-entry-name", attrs: { "data-user-text": "" }, text: c.name || c.id }),
            " ",
            h("span", { class: "badge chat-canvas-entry-platform", text: c.projectType === "whatsapp" ? "WhatsApp" : t("chatWeChat") }),
            " ",
            h("span", { class: "muted chat-canvas-entry-count", text: c.count === null || c.count === undefined ? t("chatCountUnknown") : t("chatCanvasCount", { n: c.count }) }),
            " ",
            h("button", { type: "button", class: "open-chat-canvas", text: t("chatAppCanvasOpen"), attrs: { "aria-label": t("chatOpenNamed", { name: c.name || c.id }) }, on: { click: (e) => openListed(e.currentTarget, c) } }),
          ),
        ),
      ),
    );
  }

  function madeList() {
    if (state.made.length === 0) return null;
    return h(
      "div",
      { class: "card", id: "chat-app-canvases" },
      h("h3", { text: t("chatAppCanvases") }),
      h(
        "ul",
        { class: "chat-app-canvases" },
        state.made.map((c) =>
          h(
            "li",
            { class: "chat-app-canvas", dataset: { canvas: c.canvasId } },
            h("span", { class: "chat-app-canvas-name", attrs: { "data-user-text": "" }, text: c.name || c.canvasId }),
            " ",
            h("button", { type: "button", class: "open-chat-app-canvas", text: t("chatAppCanvasOpen"), on: { click: (e) => openMade(e.currentTarget, c) } }),
          ),
        ),
      ),
    );
  }

  // The ZIP files the phone bridge has received (none when it is not there or cannot say).
  async function receivedZips() {
    if (!has("PhoneBridgeGetState")) return [];
    try {
      const st = await call("PhoneBridgeGetState");
      return ((st && st.files) || []).filter(isZipRecord);
    } catch (_) {
      return [];
    }
  }

  async function importFromPhone(button, select) {
    const fileId = select.value;
    await run(button, async () => {
      const project = await call(op("ImportArchiveFromPhoneBridge"), state.canvasId, fileId);
      await showCanvas(project);
      showInfo(t("chatImported", { name: project.name || project.id }));
    });
  }

  // The choice of a received ZIP and its import, or why there is none to import.
  function phoneImport() {
    if (!has(op("ImportArchiveFromPhoneBridge")) || !has("PhoneBridgeGetState")) return null;
    const zips = state.phoneZips;
    const select = h(
      "select",
      { id: "chat-phone-file", disabled: zips.length === 0, attrs: { "aria-label": t("chatPhoneFile") } },
      zips.map((f) => h("option", { value: f.id, text: f.name || f.id })),
    );
    const button = h("button", { type: "button", id: "chat-import-phone", text: t("chatImportPhone"), disabled: zips.length === 0, on: { click: (e) => importFromPhone(e.currentTarget, select) } });
    return h(
      "div",
      { class: "buttons", id: "chat-phone-import" },
      h("label", { for: "chat-phone-file", text: t("chatPhoneFile") }),
      select,
      button,
      zips.length === 0 ? h("span", { id: "chat-phone-none", class: "muted", text: t("chatPhoneNone") }) : null,
    );
  }

  async function importByDialog(button) {
    await run(button, async () => {
      const project = await call(op("ImportArchiveIntoCanvas"), state.canvasId, []);
      await showCanvas(project);
      showInfo(t("chatImported", { name: project.name || project.id }));
    });
  }

  function readDataURL(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result || ""));
      reader.onerror = () => reject(reader.error || new Error(t("chatFileUnreadable")));
      reader.readAsDataURL(file);
    });
  }

  async function importFile(input) {
    const file = input.files && input.files[0];
    input.value = "";
    if (!file) return;
    await run(refs.fileButton, async () => {
      const dataURL = await readDataURL(file);
      const project = await call(op("ImportArchiveData"), state.canvasId, file.name, dataURL);
      await showCanvas(project);
      showInfo(t("chatImported", { name: project.name || project.id }));
    });
  }

  async function setIdentity(select) {
    const value = select.value;
    const [status, displayName] = value.startsWith("selected:") ? ["selected", value.slice("selected:".length)] : [value, ""];
    await run(select, async () => {
      state.data = await call(op("SetIdentity"), state.canvasId, status, displayName);
      state.history = (await call(op("ListIdentityHistory"))) || [];
      draw();
    });
  }

  async function deleteHistory(button, item) {
    if (!(await confirmDialog(t("chatForgetNameConfirm", { name: item.displayName }), t("delete")))) return;
    await run(button, async () => {
      state.history = (await call(op("DeleteIdentityHistory"), item.id)) || [];
      draw();
    });
  }

  async function showAnalysis(button) {
    await run(button, async () => {
      const preview = await call(op("GetAnalysisPreview"), state.canvasId);
      if (!preview || !preview.available) {
        showInfo(t("chatNoAnalysis"));
        return;
      }
      if (closeAnalysis) closeAnalysis();
      state.analysisOpen = true;
      refs.analysis.hidden = false;
      // Links of the page are only reported; nothing of it is opened by itself.
      closeAnalysis = window.quarnelRemoteFrame.show(refs.analysisFrame, { url: "", html: preview.html || "" }, (link) =>
        showInfo(t("chatAnalysisLink", { url: link.url })),
      );
      drawAnalysisMeta(preview);
    });
  }

  function hideAnalysis() {
    if (closeAnalysis) closeAnalysis();
    closeAnalysis = null;
    state.analysisOpen = false;
    if (refs.analysis) refs.analysis.hidden = true;
  }

  async function downloadAnalysis(button) {
    await run(button, async () => {
      const saved = await call(op("DownloadAnalysis"), state.canvasId);
      showInfo(t("chatAnalysisSaved", { path: saved }));
    });
  }

  async function openAsset(button, path) {
    await run(button, () => call(op("OpenAsset"), state.canvasId, path));
  }

  function setAppendTarget(checked) {
    state.appendTarget = checked ? state.canvasId : state.appendTarget === state.canvasId ? "" : state.appendTarget;
    draw();
  }

  // ---- archives handed to the program from outside ----

  let importing = false;
  let importAgain = false;

  // Takes the waiting archives and imports them one at a time: appended to the marked WeChat
  // canvas, else each made into a new WeChat canvas. A failure is shown and the next is tried.
  async function consumeImports() {
    if (importing) {
      importAgain = true;
      return;
    }
    importing = true;
    try {
      do {
        importAgain = false;
        let intent = null;
        try {
          intent = await call("ShellConsumeWeChatImportIntent");
        } catch (err) {
          showError(err, null, section);
          return;
        }
        const paths = [...new Set((intent && intent.paths) || [])];
        for (const p of paths) {
          try {
            const target = state.appendTarget;
            const project = target
              ? await call("WeChatAppendArchiveToCanvas", target, [p])
              : await call("CanvasCreateWeChatFromArchive", [p], getLocale());
            await showCanvas(project);
            showInfo(t(target ? "chatAppended" : "chatImported", { name: (project && (project.name || project.id)) || "" }));
          } catch (err) {
            showError({ message: t("chatImportFailed", { path: p, error: errorText(err) }) });
          }
        }
      } while (importAgain);
    } finally {
      importing = false;
    }
  }

  // ---- drawing ----

  function drawAnalysisMeta(preview) {
    if (!refs.analysisMeta) return;
    replace(
      refs.analysisMeta,
      preview.updatedAt ? t("chatAnalysisUpdated", { time: shortTime(preview.updatedAt) }) : "",
      preview.size ? " · " + sizeText(preview.size) : "",
    );
  }

  function attachment(m) {
    const path = m.assetPath;
    const kind = attachmentKind(m);
    if (kind === "file") {
      return h("button", { type: "button", class: "link chat-open-asset", text: t("chatOpenAttachment", { name: path.split("/").pop() }), on: { click: (e) => openAsset(e.currentTarget, path) } });
    }
    const holder = h("div", { class: "chat-asset", dataset: { kind, path } });
    const show = (url) => {
      const el =
        kind === "image"
          ? h("img", { class: "chat-image", attrs: { alt: t("chatImageAlt", { name: path.split("/").pop() }), loading: "lazy" } })
          : h(kind, { class: "chat-media", attrs: { controls: true, preload: "none" } });
      el.src = url;
      replace(holder, el);
    };
    if (assetURLs.has(path)) show(assetURLs.get(path));
    else {
      call("CanvasGetChatAssetURL", state.canvasId, path).then(
        (url) => {
          assetURLs.set(path, url);
          show(url);
        },
        (err) => replace(holder, h("span", { class: "error", text: errorText(err) })),
      );
    }
    return holder;
  }

  // A message's kind in the page's words; a kind an exporter gave that the program does not
  // know shows as given, marked as not the page's words.
  function typeBadge(type) {
    const known = Object.prototype.hasOwnProperty.call(messageTypeTexts, type);
    return h("span", { class: "chat-type badge", dataset: { type }, attrs: known ? {} : { "data-user-text": "" }, text: known ? messageTypeTexts[type]() : type });
  }

  function message(m) {
    return h(
      "li",
      { class: ["chat-message", "type-" + String(m.type || "text")], dataset: { id: m.id || "" } },
      h(
        "div",
        { class: "chat-message-head" },
        m.sender ? h("span", { class: "chat-sender", text: m.sender, attrs: { "data-user-text": "" } }) : h("span", { class: "chat-sender", text: t("chatNoSender") }),
        h("span", { class: "chat-time muted", text: m.timeRaw || "", attrs: { "data-user-text": "" } }),
        typeBadge(String(m.type || "text")),
      ),
      m.text ? h("p", { class: "chat-text", text: m.text, attrs: { "data-user-text": "" } }) : null,
      m.assetPath ? attachment(m) : null,
    );
  }

  function identityChooser(data) {
    const identity = (data.metadata && data.metadata.identity) || { status: "unset" };
    const participants = (data.chat && data.chat.participants) || [];
    const current = identity.status === "selected" ? "selected:" + (identity.displayName || "") : identity.status || "unset";
    const remembered = new Set(state.history.map((i) => i.displayName));
    const select = h(
      "select",
      { id: "chat-identity", attrs: { "aria-label": t("chatWhoAmI") }, disabled: participants.length === 0, on: { change: (e) => setIdentity(e.currentTarget) } },
      h("option", { value: "unset", text: t("chatIdentityUnset") }),
      h("option", { value: "no_self", text: t("chatIdentityNoSelf") }),
      participants.map((p) => h("option", { value: "selected:" + p, text: remembered.has(p) ? t("chatRememberedName", { name: p }) : p })),
    );
    select.value = current;
    return select;
  }

  function historyList() {
    if (state.history.length === 0) return h("p", { class: "muted", id: "chat-identity-history", text: t("chatNoRememberedNames") });
    return h(
      "ul",
      { id: "chat-identity-history", class: "cards" },
      state.history.map((item) =>
        h(
          "li",
          { class: "chat-history-item", dataset: { id: item.id } },
          h("span", { class: "chat-history-name", text: item.displayName }),
          " ",
          h("span", { class: "muted", text: shortTime(item.lastUsedAt) }),
          " ",
          h("button", { type: "button", class: "link chat-forget-name", text: t("delete"), attrs: { "aria-label": t("chatForgetName", { name: item.displayName }) }, on: { click: (e) => deleteHistory(e.currentTarget, item) } }),
        ),
      ),
    );
  }

  function metadata(data) {
    const md = data.metadata || {};
    const identity = md.identity || {};
    const participants = (data.chat && data.chat.participants) || [];
    // Names and file names from the chat are shown as they stand.
    const userText = (text) => h("span", { attrs: { "data-user-text": "" }, text });
    const rows = [
      [t("chatPlatform"), state.platform === "whatsapp" ? "WhatsApp" : t("chatWeChat")],
      [t("chatCanvasId"), state.canvasId],
      [t("chatOriginalFile"), md.originalFileName ? userText(md.originalFileName) : t("none")],
      [t("chatImportedAt"), md.importedAt ? shortTime(md.importedAt) : t("none")],
      [t("chatMessageCount"), String(md.messageCount || 0)],
      [t("chatParticipants"), participants.length ? participants.flatMap((name, i) => (i ? [t("chatListSeparator"), userText(name)] : [userText(name)])) : t("none")],
      [t("chatIdentity"), identity.status === "selected" ? userText(identity.displayName || "") : identity.status === "no_self" ? t("chatIdentityNoSelf") : t("chatIdentityUnset")],
    ];
    if (md.archives && md.archives.length > 1) rows.push([t("chatArchives"), String(md.archives.length)]);
    if (md.missingAttachments) rows.push([t("chatMissingAttachments"), String(md.missingAttachments)]);
    return h(
      "dl",
      { id: "chat-metadata", class: "chat-metadata" },
      rows.map(([k, v]) => [h("dt", { text: k }), h("dd", { dataset: { field: k } }, v)]),
    );
  }

  function draw() {
    // The task box is one element moved into each drawing, and moving an element takes the
    // focus from it: a drawing while something is typed there (an archive handed in from
    // outside finished importing) gives the focus and the caret back.
    const typing = agentForward && agentForward.element.contains(document.activeElement) ? document.activeElement : null;
    const caret = typing && typeof typing.selectionStart === "number" ? [typing.selectionStart, typing.selectionEnd] : null;
    const creating = h(
      "div",
      { class: "buttons" },
      h("button", { type: "button", id: "chat-create-wechat", text: t("chatNewWeChat"), disabled: !has("CanvasCreateWeChatProject"), on: { click: (e) => create(e.currentTarget, "wechat") } }),
      h("button", { type: "button", id: "chat-create-whatsapp", text: t("chatNewWhatsApp"), disabled: !has("CanvasCreateWhatsAppProject"), on: { click: (e) => create(e.currentTarget, "whatsapp") } }),
      h("button", { type: "button", id: "chat-create-wechat-archive", text: t("chatNewWeChatFromArchive"), disabled: !has("CanvasCreateWeChatFromArchive"), on: { click: (e) => createFromArchive(e.currentTarget) } }),
    );
    refs.idInput = h("input", { type: "text", id: "chat-canvas-id", value: state.canvasId, placeholder: t("chatCanvasIdPlaceholder"), attrs: { "aria-label": t("chatCanvasId") } });
    const opening = h(
      "form",
      { class: "buttons", on: { submit: (e) => { e.preventDefault(); openCanvas(document.getElementById("chat-open-canvas")); } } },
      refs.idInput,
      h("button", { type: "submit", id: "chat-open-canvas", text: t("open") }),
    );
    refs.canvasList = h("div", { id: "chat-canvas-list-body" });
    const list = h("div", { class: "card", id: "chat-canvases" }, h("h3", { text: t("chatAllCanvases") }), refs.canvasList);
    const parts = [h("div", { class: "toolbar" }, h("h2", { text: t("navChat") })), h("p", { class: "muted", text: t("chatHelp") }), creating, list, opening];
    const made = madeList();
    if (made) parts.push(made);
    if (state.canvasId && state.data) parts.push(canvasPart(state.data));
    replace(section, parts);
    drawCanvasList();
    if (typing && typing.isConnected && document.activeElement !== typing) {
      typing.focus();
      if (caret) typing.setSelectionRange(caret[0], caret[1]);
    }
  }

  function canvasPart(data) {
    const messages = (data.chat && data.chat.messages) || [];
    const fileInput = h("input", { type: "file", id: "chat-import-file", class: "offscreen", attrs: { accept: ".zip,application/zip", "aria-label": t("chatImportFile") }, on: { change: (e) => importFile(e.currentTarget) } });
    refs.fileButton = h("button", { type: "button", id: "chat-import-file-button", text: t("chatImportFile"), on: { click: () => fileInput.click() } });
    const importing = h(
      "div",
      { class: "buttons" },
      h("button", { type: "button", id: "chat-import-dialog", class: "primary", text: t("chatImportDialog"), on: { click: (e) => importByDialog(e.currentTarget) } }),
      refs.fileButton,
      fileInput,
      state.platform === "wechat"
        ? h(
            "label",
            { class: "inline" },
            h("input", { type: "checkbox", id: "chat-append-target", checked: state.appendTarget === state.canvasId, on: { change: (e) => setAppendTarget(e.currentTarget.checked) } }),
            " ",
            t("chatAppendTarget"),
          )
        : null,
    );
    refs.analysisFrame = h("div", { id: "chat-analysis-frame", class: "chat-analysis-frame" });
    refs.analysisMeta = h("p", { class: "muted", id: "chat-analysis-meta" });
    refs.analysis = h(
      "div",
      { id: "chat-analysis", class: "card", hidden: !state.analysisOpen },
      h("div", { class: "toolbar small" }, h("h3", { text: t("chatAnalysis") }), h("span", { class: "spacer" }), h("button", { type: "button", class: "link", text: t("dismiss"), on: { click: hideAnalysis } })),
      refs.analysisMeta,
      refs.analysisFrame,
    );
    const analysisButtons = h(
      "div",
      { class: "buttons" },
      h("button", { type: "button", id: "chat-show-analysis", text: t("chatShowAnalysis"), on: { click: (e) => showAnalysis(e.currentTarget) } }),
      h("button", { type: "button", id: "chat-download-analysis", text: t("chatDownloadAnalysis"), on: { click: (e) => downloadAnalysis(e.currentTarget) } }),
    );
    refs.messages = h("div", { id: "chat-messages-part" });
    drawMessages(messages);
    return h(
      "div",
      { class: "chat-canvas", id: "chat-canvas", dataset: { canvas: state.canvasId, platform: state.platform } },
      h("h3", { id: "chat-canvas-name", attrs: { "data-user-text": "" }, text: state.name || state.canvasId }),
      importing,
      phoneImport(),
      metadata(data),
      h("label", { class: "stack" }, h("span", { text: t("chatWhoAmI") }), identityChooser(data)),
      h("h4", { text: t("chatRememberedNames") }),
      historyList(),
      analysisButtons,
      refs.analysis,
      agentPanel().element,
      h("h4", { text: t("chatMessages", { n: messages.length }) }),
      refs.messages,
    );
  }

  // One page of the messages with the buttons that move between pages; a move redraws only
  // this part.
  function drawMessages(messages) {
    if (messages.length === 0) {
      replace(refs.messages, h("p", { class: "muted", id: "chat-no-messages", text: t("chatNoMessages") }));
      return;
    }
    const pages = Math.ceil(messages.length / pageSize);
    state.page = Math.min(Math.max(0, state.page), pages - 1);
    const from = state.page * pageSize;
    const drawn = messages.slice(from, from + pageSize);
    const go = (page) => {
      state.page = page;
      drawMessages(messages);
      refs.messages.scrollIntoView({ block: "start" });
    };
    const pager =
      pages > 1
        ? h(
            "div",
            { class: "buttons chat-pager" },
            h("button", { type: "button", class: "chat-page-first", text: t("chatPageFirst"), disabled: state.page === 0, on: { click: () => go(0) } }),
            h("button", { type: "button", class: "chat-page-previous", text: t("chatPagePrevious"), disabled: state.page === 0, on: { click: () => go(state.page - 1) } }),
            h("span", { class: "muted chat-page-range", text: t("chatPageRange", { from: from + 1, to: from + drawn.length, n: messages.length }) }),
            h("button", { type: "button", class: "chat-page-next", text: t("chatPageNext"), disabled: state.page === pages - 1, on: { click: () => go(state.page + 1) } }),
            h("button", { type: "button", class: "chat-page-last", text: t("chatPageLast"), disabled: state.page === pages - 1, on: { click: () => go(pages - 1) } }),
          )
        : null;
    replace(refs.messages, pager, h("ul", { id: "chat-messages", class: "chat-messages" }, drawn.map(message)));
  }

  // The forward of the shown chat canvas's analysis prompt, made on first need.
  let agentForward = null;
  function agentPanel() {
    if (!agentForward) agentForward = createAgentForwardPanel("chat", () => state.canvasId);
    return agentForward;
  }

  onLocaleChange(() => {
    hideAnalysis();
    draw();
  });
  onChatCanvasAnnounced((canvas) => {
    state.made = [canvas, ...state.made.filter((c) => c.canvasId !== canvas.canvasId)];
    draw();
  });
  draw();

  return {
    start() {
      reload().catch((err) => showError(err, null, section));
    },
    onShow() {
      loadCanvases().catch((err) => showError(err, null, section));
    },
    consumeImports,
    // Shows a chat canvas made elsewhere in the page (a received archive imported from the
    // phone bridge), with the list of chat canvases read again.
    openProject: (project) => showCanvas(project),
  };
}
