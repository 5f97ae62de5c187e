// Input of the interface's viewer for a shown remote view: one mouse, wheel, key or text event
// in CSS pixels of the view's page (the placeholder's part that the view covers), checked and
// turned into the DevTools input command that the page's session dispatches.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::webapps::remote {

inline constexpr const char* kRemoteBadInput = "无效的网站视图输入";
inline constexpr const char* kRemoteNotShown = "网站视图未显示";
inline constexpr const char* kRemoteNoKeyboardFocus = "网站视图没有键盘焦点";

// Longest text of one event; the viewer sends typed text a key or a paste at a time.
inline constexpr size_t kRemoteInputTextLimit = 64 * 1024;

struct RemoteInput {
  std::string type;    // "mouse", "wheel", "key" or "text"
  std::string action;  // mouse: "down", "up", "move"; key: "down", "up"
  double x = 0, y = 0;
  std::string button = "none";  // "none", "left", "middle", "right", "back", "forward"
  int clickCount = 0;
  double deltaX = 0, deltaY = 0;
  std::string key, code, text;
  int keyCode = 0;
  int modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8

  bool keyboard() const { return type == "key" || type == "text"; }
};

// Reads the viewer's JSON event: {"type", "action", "x", "y", "button", "clickCount",
// "deltaX", "deltaY", "key", "code", "keyCode", "text", "modifiers"}. Anything else, a
// coordinate that is not finite, or a text above the limit is "无效的网站视图输入".
Result<RemoteInput> parseRemoteInput(const json& event);

// The DevTools command of an event on a page of width x height CSS pixels: the method
// (Input.dispatchMouseEvent, Input.dispatchKeyEvent or Input.insertText) and its parameters.
// Pointer coordinates are kept within the page.
std::pair<std::string, json> remoteInputCommand(const RemoteInput& input, int width, int height);

}  // namespace quarnel::webapps::remote
