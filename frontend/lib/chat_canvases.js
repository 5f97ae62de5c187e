// Chat canvases made outside the Chat canvases view (an app's archive hand-off, the Apps
// view's own import): the view that made one announces it here, and the Chat canvases view
// lists it at once so the user can open it. Also which received files are chat archives.

const listeners = new Set();

// Tells every listener of a new canvas { canvasId, name, projectType? } (an app's hand-off
// makes WeChat canvases); a record without an id is ignored.
export function announceChatCanvas(canvas) {
  if (!canvas || typeof canvas.canvasId !== "string" || canvas.canvasId === "") return;
  const record = {
    canvasId: canvas.canvasId,
    name: typeof canvas.name === "string" ? canvas.name : "",
    projectType: canvas.projectType === "whatsapp" ? "whatsapp" : "wechat",
  };
  for (const fn of listeners) {
    try {
      fn(record);
    } catch (err) {
      console.error(err);
    }
  }
}

// Calls fn(canvas) for each canvas announced from now on; answers the function that stops it.
export function onChatCanvasAnnounced(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Whether a received file's record (a phone-bridge file) is a ZIP archive, by its type or its
// name: the files a chat canvas can be made from.
export function isZipRecord(f) {
  return !!f && (String(f.mimeType || "").toLowerCase() === "application/zip" || /\.zip$/i.test(String(f.name || "")));
}
