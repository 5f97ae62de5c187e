/*
 * Turns a viewer's JSON event into a checked RemoteInput, and a checked event into one DevTools
 * command. Parsing goes in two passes: field readers first reject wrong JSON types and
 * out-of-range numbers, then a branch per event type applies the rules of that type. The command
 * builder repeats none of those checks except keeping the pointer inside the page, so it relies on
 * events that passed the parser. Nothing here keeps state, so both halves may run on different
 * threads.
 */
#include "webapps/remote/input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/encoding.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::remote {

namespace {

// These names go to DevTools unchanged as the button of a mouse event, so an entry must be one
// that the protocol knows.
constexpr std::array<std::string_view, 6> kButtons = {"none", "left", "middle", "right", "back", "forward"};
constexpr size_t kKeyNameLimit = 64;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A field of the event: absent keeps the default; another JSON type is an error.
template <class T>
bool readField(const json& event, const char* key, T& out) {
  // JSON null counts as absent. The caller's default survives in both cases, which is how the
  // composition branch later recognises an offset that was not given.
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return false;
    out = it->get<double>();
    // The bound applies to coordinates and wheel deltas alike, in both directions: -1000000
    // passes, 1000001 is an error.
    if (!std::isfinite(out) || std::fabs(out) > 1e6) return false;
  } else {
    if (!it->is_number_integer()) return false;
    const auto v = it->get<int64_t>();
    // Negative integers are refused, so -1 in a selection offset can only be the default and never
    // something the viewer sent.
    if (v < 0 || v > 0xFFFF) return false;
    out = static_cast<int>(v);
  }
  return true;
}

// The length of a UTF-8 text in UTF-16 units (the unit of the page's text offsets).
int utf16Length(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing; a lead byte adds one unit, or two from 0xF0 up,
    // where the character needs a surrogate pair. "a中😀" is 8 bytes and gives 1 + 1 + 2 = 4.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool readFiles(const json& event, std::vector<RemotePastedFile>& out) {
  auto it = event.find("files");
  if (it == event.end() || it->is_null()) return true;
  // A present but empty array is an error, unlike an absent one.
  if (!it->is_array() || it->empty() || it->size() > kRemotePasteFileCount) return false;
  size_t total = 0;
  for (const auto& f : *it) {
    if (!f.is_object()) return false;
    RemotePastedFile file;
    if (!readField(f, "name", file.name) || !readField(f, "type", file.type) || file.name.size() > 1024 ||
        file.type.size() > 255) {
      return false;
    }
    auto data = f.find("data");
    if (data == f.end() || !data->is_string()) return false;
    auto bytes = Base64Decode(data->get<std::string>());
    if (!bytes) return false;
    // The limit is on decoded bytes summed over the files, not on the base64 text. Checking after
    // each file stops the loop at the one that passes the limit, before later ones are decoded.
    total += bytes->size();
    if (total > kRemotePasteBytesLimit) return false;
    // Control characters in the MIME type fail the whole event; an empty type passes.
    for (unsigned char c : file.type) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    // The length check above saw the name as sent; from here on only the reduced name is kept.
    file.name = remoteDownloadName(file.name);
    file.bytes = std::move(*bytes);
    out.push_back(std::move(file));
  }
  return true;
}

}  // namespace

Result<RemoteInput> parseRemoteInput(const json& event) {
  if (!event.is_object()) return Fail(kRemoteBadInput);
  RemoteInput in;
  // Every known field is checked whatever the event type, so a mouse event with a malformed "text"
  // fails too. Unknown fields are ignored.
  bool ok = readField(event, "type", in.type) && readField(event, "action", in.action) &&
            readField(event, "x", in.x) && readField(event, "y", in.y) && readField(event, "button", in.button) &&
            readField(event, "clickCount", in.clickCount) && readField(event, "deltaX", in.deltaX) &&
            readField(event, "deltaY", in.deltaY) && readField(event, "key", in.key) &&
            readField(event, "code", in.code) && readField(event, "keyCode", in.keyCode) &&
            readField(event, "text", in.text) && readField(event, "modifiers", in.modifiers) &&
            readField(event, "selectionStart", in.selectionStart) && readField(event, "selectionEnd", in.selectionEnd) &&
            readFiles(event, in.files);
  if (!ok) return Fail(kRemoteBadInput);
  if (in.type == "mouse") {
    // A press or release must name a real button, while a move may carry "none". An absent button
    // defaults to "none", so {"type":"mouse","action":"down"} is refused.
    ok = oneOf(in.action, {"down", "up", "move"}) &&
         std::find(kButtons.begin(), kButtons.end(), in.button) != kButtons.end() && in.clickCount <= 3 &&
         (in.action == "move" || in.button != "none");
  } else if (in.type == "wheel") {
    ok = in.action.empty() || in.action == "scroll";
  } else if (in.type == "key") {
    // The size limits count UTF-8 bytes, not characters. Text may be empty, as for an arrow key.
    ok = oneOf(in.action, {"down", "up"}) && !in.key.empty() && in.key.size() <= kKeyNameLimit &&
         in.code.size() <= kKeyNameLimit && in.text.size() <= 16;
  } else if (in.type == "text") {
    ok = !in.text.empty() && in.text.size() <= kRemoteInputTextLimit;
  } else if (in.type == "composition") {
    // An empty composition ends the one under way without text.
    const int length = utf16Length(in.text);
    // A missing start means the end of the text, and a missing end means the start, a plain caret.
    // For "你好" (length 2) no offsets give 2..2 and start 1 alone gives 1..1, but end 1 alone gives
    // 2..1 and is refused.
    if (in.selectionStart < 0) in.selectionStart = length;
    if (in.selectionEnd < 0) in.selectionEnd = in.selectionStart;
    ok = in.text.size() <= kRemoteInputTextLimit && in.selectionStart <= in.selectionEnd && in.selectionEnd <= length;
  } else if (in.type == "files") {
    ok = !in.files.empty();
  } else {
    ok = false;
  }
  if (in.type != "files" && !in.files.empty()) ok = false;
  if (!ok || in.modifiers > 15) return Fail(kRemoteBadInput);
  return in;
}

std::pair<std::string, json> remoteInputCommand(const RemoteInput& in, int width, int height) {
  // The inner max keeps the upper bound at 0 or more, since std::clamp is undefined when the
  // bounds are reversed. On a page 800 wide, x = 900 becomes 799; with width 0 everything becomes
  // 0.
  const double x = std::clamp(in.x, 0.0, std::max(0, width - 1) * 1.0);
  const double y = std::clamp(in.y, 0.0, std::max(0, height - 1) * 1.0);
  if (in.type == "mouse") {
    const char* type = in.action == "down" ? "mousePressed" : in.action == "up" ? "mouseReleased" : "mouseMoved";
    json p = {{"type", type}, {"x", x}, {"y", y}, {"button", in.button}, {"modifiers", in.modifiers}};
    // An absent count is 0, which DevTools would not treat as a click, so a press or release
    // reports at least 1.
    if (in.action != "move") p["clickCount"] = std::max(1, in.clickCount);
    return {"Input.dispatchMouseEvent", std::move(p)};
  }
  if (in.type == "wheel") {
    return {"Input.dispatchMouseEvent",
            {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", in.deltaX}, {"deltaY", in.deltaY},
             {"modifiers", in.modifiers}}};
  }
  if (in.type == "key") {
    // A key that types text is a keyDown carrying it (the page sees keydown, keypress and
    // input); other keys are raw key downs.
    const char* type = in.action == "up" ? "keyUp" : in.text.empty() ? "rawKeyDown" : "keyDown";
    json p = {{"type", type}, {"key", in.key}, {"code", in.code}, {"modifiers", in.modifiers}};
    // Zero means the viewer gave no key code, so the field is left out rather than sent as a code.
    if (in.keyCode != 0) p["windowsVirtualKeyCode"] = in.keyCode;
    if (in.action == "down" && !in.text.empty()) {
      p["text"] = in.text;
      p["unmodifiedText"] = in.text;
    }
    return {"Input.dispatchKeyEvent", std::move(p)};
  }
  if (in.type == "composition") {
    return {"Input.imeSetComposition",
            {{"text", in.text}, {"selectionStart", in.selectionStart}, {"selectionEnd", in.selectionEnd}}};
  }
  // Any type not matched above ends here, so the caller has to handle a files event before asking
  // for a command.
  return {"Input.insertText", {{"text", in.text}}};
}

}  // namespace quarnel::webapps::remote
