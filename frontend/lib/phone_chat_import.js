// The import of a chat archive the phone bridge received, from its row in the Phone Bridge
// view: a new WeChat or WhatsApp canvas is made, the archive imported into it, and the canvas
// shown in the Chat canvases view.
import { h } from "./dom.js";
import { call, has } from "./client.js";
import { t, getLocale } from "./i18n.js";
import { run, showInfo } from "./ui.js";
import { isZipRecord } from "./chat_canvases.js";

// When the archive is refused, the empty canvas made for it leaves the recent list again.
async function importAsChat(button, f, platform, pageNav) {
  const whatsApp = platform === "whatsapp";
  await run(button, async () => {
    const made = await call(whatsApp ? "CanvasCreateWhatsAppProject" : "CanvasCreateWeChatProject", getLocale());
    let project;
    try {
      project = await call(whatsApp ? "WhatsAppImportArchiveFromPhoneBridge" : "WeChatImportArchiveFromPhoneBridge", made.id, f.id);
    } catch (err) {
      if (has("CanvasRemoveRecentProject")) await call("CanvasRemoveRecentProject", made.id).catch(() => {});
      throw err;
    }
    showInfo(t("pbChatImported", { name: project.name || project.id }));
    if (pageNav) {
      pageNav.show("chat");
      await pageNav.view("chat").openProject(project);
    }
  });
}

// The platform choice and the import button of a received file's row; nothing for a file that
// is no ZIP archive or where the program cannot import one.
export function chatImportControl(f, pageNav) {
  if (!isZipRecord(f) || !has("WeChatImportArchiveFromPhoneBridge") || !has("CanvasCreateWeChatProject")) return null;
  const platform = h(
    "select",
    { class: "pb-chat-platform", attrs: { "aria-label": t("pbChatPlatform") } },
    h("option", { value: "wechat", text: t("pbChatWeChat") }),
    has("WhatsAppImportArchiveFromPhoneBridge") && has("CanvasCreateWhatsAppProject") ? h("option", { value: "whatsapp", text: t("pbChatWhatsApp") }) : null,
  );
  return h(
    "div",
    { class: "buttons pb-chat-import" },
    platform,
    h("button", { type: "button", class: "pb-import-chat", text: t("pbImportChat"), on: { click: (e) => importAsChat(e.currentTarget, f, platform.value, pageNav) } }),
  );
}
