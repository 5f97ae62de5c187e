// Input of the interface's viewer for a shown remote view: one mouse, wheel, key, text,
// composition or pasted-files event in CSS pixels of the view's page (the placeholder's part
// that the view covers), checked and turned into the DevTools input command that the page's
// session dispatches. Text typed through an input method arrives as compositions (the text
// being composed, shown in the site's field as it grows) and ends as text inserted.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::webapps::remote {

inline constexpr const char* kRemoteBadInput = "无效的网站视图输入";
inline constexpr const char* kRemoteNotShown = "网站视图未显示";
inline constexpr const char* kRemoteNoKeyboardFocus = "网站视图没有键盘焦点";

// Longest text of one event; the viewer sends typed text a key or a paste at a time.
inline constexpr size_t kRemoteInputTextLimit = 64 * 1024;
// Files of one paste: at most this many, of at most this many bytes together.
inline constexpr size_t kRemotePasteFileCount = 16;
inline constexpr size_t kRemotePasteBytesLimit = 8 * 1024 * 1024;

// One file the user pasted into the viewer, handed to the site as its paste event carries it.
struct RemotePastedFile {
  std::string name;   // the file's name, without folders
  std::string type;   // its MIME type as the interface's clipboard gave it; may be empty
  std::string bytes;  // its content
};

struct RemoteInput {
  std::string type;    // "mouse", "wheel", "key", "text", "composition" or "files"
  std::string action;  // mouse: "down", "up", "move"; key: "down", "up"
  double x = 0, y = 0;
  std::string button = "none";  // "none", "left", "middle", "right", "back", "forward"
  int clickCount = 0;
  double deltaX = 0, deltaY = 0;
  std::string key, code, text;
  int keyCode = 0;
  int modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8
  // composition: the caret or selection within `text` in UTF-16 units; -1 is its end.
  int selectionStart = -1, selectionEnd = -1;
  std::vector<RemotePastedFile> files;  // "files"

  bool keyboard() const { return type == "key" || type == "text" || type == "composition" || type == "files"; }
};

// Reads the viewer's JSON event: {"type", "action", "x", "y", "button", "clickCount",
// "deltaX", "deltaY", "key", "code", "keyCode", "text", "modifiers", "selectionStart",
// "selectionEnd", "files": [{"name", "type", "data" (base64)}]}. Anything else, a coordinate
// that is not finite, a text above the limit, or files beyond their count or size is
// "无效的网站视图输入". A file's name keeps only its last path element.
Result<RemoteInput> parseRemoteInput(const json& event);

// The DevTools command of an event on a page of width x height CSS pixels: the method
// (Input.dispatchMouseEvent, Input.dispatchKeyEvent, Input.insertText or
// Input.imeSetComposition) and its parameters. Pointer coordinates are kept within the page.
// Pasted files have no input command: the view hands them to the page's paste event.
std::pair<std::string, json> remoteInputCommand(const RemoteInput& input, int width, int height);

}  // namespace quarnel::webapps::remote
