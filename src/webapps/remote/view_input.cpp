// The viewer's input in a remote view: events dispatched to the page, pasted files handed to
// its paste event, and the site's selection read for a copy or cut.
#include "base/encoding.h"
#include "base/log.h"
#include "webapps/remote/controller.h"
#include "webapps/remote/view.h"

namespace quarnel::webapps::remote {

namespace {

// The focused field's selected text, else the document's selection, in the focused frame as
// far as the page lets frames be entered (frames of other sites keep theirs).
constexpr const char* kSelectionScript = R"JS((() => {
  let doc = document;
  for (let i = 0; i < 16; i++) {
    const a = doc.activeElement;
    let inner = null;
    try { inner = a && a.tagName === "IFRAME" ? a.contentDocument : null; } catch (e) { inner = null; }
    if (!inner) break;
    doc = inner;
  }
  const a = doc.activeElement;
  if (a && (a.tagName === "TEXTAREA" || (a.tagName === "INPUT" && /^(text|search|url|tel|email)$/i.test(a.type)))) {
    try { return String(a.value).slice(a.selectionStart, a.selectionEnd); } catch (e) { return ""; }
  }
  const sel = doc.getSelection ? doc.getSelection() : null;
  return sel ? String(sel) : "";
})())JS";

// Hands pasted files to the focused element of the page as a paste event carrying them, the
// way a browser's own paste of files reaches a site.
constexpr const char* kPasteFilesFunction = R"JS(function (files) {
  let doc = document;
  for (let i = 0; i < 16; i++) {
    const a = doc.activeElement;
    let inner = null;
    try { inner = a && a.tagName === "IFRAME" ? a.contentDocument : null; } catch (e) { inner = null; }
    if (!inner) break;
    doc = inner;
  }
  const data = new DataTransfer();
  for (const f of files) {
    const bin = atob(f.data);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    data.items.add(new File([bytes], f.name, { type: f.type }));
  }
  const target = doc.activeElement || doc.body || doc.documentElement;
  target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true, composed: true }));
  return true;
})JS";

}  // namespace

// ---- Input of the viewer ----

std::optional<std::string> QNRemoteView::input(const RemoteInput& event) {
  if (!visible() || sessionId.empty()) return std::string(kRemoteNotShown);
  if (event.keyboard() && !focusEmulated_) return std::string(kRemoteNoKeyboardFocus);
  if (event.type == "files") {
    pasteFiles(event);
    return std::nullopt;
  }
  auto [method, params] = remoteInputCommand(event, lastMetrics_.first, lastMetrics_.second);
  sendTo(sessionId, method, params);
  return std::nullopt;
}

void QNRemoteView::pasteFiles(const RemoteInput& event) {
  json files = json::array();
  for (const auto& f : event.files) {
    files.push_back({{"name", f.name}, {"type", f.type}, {"data", Base64Encode(f.bytes)}});
  }
  // A world of its own each time: the page's scripts cannot change how the event is made.
  const std::string session = sessionId;
  sendTo(session, "Page.createIsolatedWorld", {{"frameId", targetId}, {"worldName", "quarnel-paste"}},
         [this, session, files = std::move(files), alive = alive_](Result<json> r) {
           if (alive.expired() || session != sessionId || !r || !r->contains("executionContextId")) return;
           sendTo(session, "Runtime.callFunctionOn",
                  {{"functionDeclaration", kPasteFilesFunction},
                   {"executionContextId", (*r)["executionContextId"]},
                   {"arguments", json::array({{{"value", files}}})},
                   {"userGesture", true}},
                  [](const Result<json>& done) {
                    if (!done) log::Warn("remote view: paste files: " + done.error().message());
                  });
         });
}

void QNRemoteView::copySelection(bool cut, const std::shared_ptr<RemoteCopySlot>& slot) {
  if (!visible() || sessionId.empty()) return slot->Set(Fail(kRemoteNotShown));
  if (!focusEmulated_) return slot->Set(Fail(kRemoteNoKeyboardFocus));
  const std::string session = sessionId;
  sendTo(session, "Runtime.evaluate", {{"expression", kSelectionScript}, {"returnByValue", true}},
         [this, session, cut, slot, alive = alive_](Result<json> r) {
           std::string text;
           if (r && r->contains("result")) {
             const json& value = (*r)["result"];
             if (value.value("type", "") == "string") text = value.value("value", "");
           }
           if (text.size() > kRemoteCopyLimit) text.resize(kRemoteCopyLimit);
           slot->Set(std::move(text));
           if (alive.expired() || session != sessionId) return;
           // The key press itself, after the selection was read: the site's copy or cut
           // handlers run, and a cut takes the text out of its field.
           const std::string key = cut ? "x" : "c";
           const int code = cut ? 88 : 67;
           for (const char* type : {"rawKeyDown", "keyUp"}) {
             sendTo(session, "Input.dispatchKeyEvent",
                    {{"type", type}, {"key", key}, {"code", cut ? "KeyX" : "KeyC"}, {"windowsVirtualKeyCode", code},
                     {"modifiers", 2}});
           }
         });
}

}  // namespace quarnel::webapps::remote
