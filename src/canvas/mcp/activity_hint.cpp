#include "canvas/mcp/activity_hint.h"

#include <utility>
#include <vector>

#include "base/json_long_strings.h"
#include "base/strings.h"
#include "base/strings_view.h"

namespace quarnel::mcp {

std::string canvasMCPActivityStringField(const json& object, std::string_view key) {
  if (!object.is_object() || object.empty()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return TrimSpace(it->get_ref<const std::string&>());
}

std::optional<json> canvasMCPActivityMapField(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (TrimSpace(text).empty()) return std::nullopt;
    auto parsed = ParseJSON(text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

canvasMCPActivityHint canvasMCPActivityHintFromEnvelope(const json& value) {
  canvasMCPActivityHint hint;
  if (!value.is_object()) return hint;
  auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return hint;
  hint.toolName = canvasMCPActivityStringField(*params, "name");
  if (auto args = canvasMCPActivityMapField(*params, "arguments")) {
    hint.canvasID = canvasMCPActivityStringField(*args, "canvasId");
    if (hint.canvasID.empty()) hint.canvasID = canvasMCPActivityStringField(*args, "targetCanvasId");
  }
  return hint;
}

namespace {

// Reads a request body into a document that keeps only what a hint is made of: for the value
// itself, or each element of a batch, params.name and params.arguments (its canvasId and
// targetCanvasId, or the whole text when arguments is a string). Everything else is passed
// over as it is read, so a large call is not built a second time beside the one the MCP
// handler builds.
class HintDocumentBuilder {
 public:
  explicit HintDocumentBuilder(json& root) : root_(root) {}

  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool v) { return Scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return Scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return Scalar(json(v)); }
  bool string(std::string& v) {
    const bool wasLong = std::exchange(nextIsLong_, false);
    // A long string whose value was not read, where the hint keeps it: the body is read again
    // as it is (the parse stops here, the document is made anew).
    if (wasLong && Slot(false).first != nullptr) {
      keptLong = true;
      return false;
    }
    return Scalar(json(std::move(v)));
  }
  // The next string value is a long one whose value was not read (see LongStringSAX).
  void long_string() { nextIsLong_ = true; }
  bool keptLong = false;
  bool binary(json::binary_t&) { return Scalar(json(nullptr)); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Role { kBatch, kEnvelope, kParams, kArguments, kSkip };
  struct Frame {
    json* node;  // null while skipping
    Role role;
    std::string key;  // the member being read, in objects
  };

  // Where the next value goes and what it would be; null node: passed over.
  std::pair<json*, Role> Slot(bool object) {
    if (frames_.empty()) return {&root_, object ? Role::kEnvelope : Role::kBatch};
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::kBatch:
        f.node->push_back(nullptr);
        return {&f.node->back(), object ? Role::kEnvelope : Role::kSkip};
      case Role::kEnvelope:
        if (f.key == "params") return {&(*f.node)["params"], object ? Role::kParams : Role::kSkip};
        break;
      case Role::kParams:
        if (f.key == "name") return {&(*f.node)["name"], Role::kSkip};
        if (f.key == "arguments") return {&(*f.node)["arguments"], object ? Role::kArguments : Role::kSkip};
        break;
      case Role::kArguments:
        if (f.key == "canvasId" || f.key == "targetCanvasId") return {&(*f.node)[f.key], Role::kSkip};
        break;
      case Role::kSkip:
        break;
    }
    return {nullptr, Role::kSkip};
  }

  bool Scalar(json value) {
    if (auto [node, role] = Slot(false); node != nullptr) *node = std::move(value);
    return true;
  }

  bool Open(bool object) {
    auto [node, role] = Slot(object);
    // A kept member that holds a container it does not look into stays null (not a string,
    // not an object), which gives the same hint as the container would.
    if (node != nullptr) *node = role == Role::kSkip ? json(nullptr) : (object ? json::object() : json::array());
    frames_.push_back(Frame{role == Role::kSkip ? nullptr : node, role, {}});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  json& root_;
  std::vector<Frame> frames_;
  bool nextIsLong_ = false;
};

}  // namespace

canvasMCPActivityHint canvasMCPActivityHintFromBody(std::string_view body) {
  if (TrimSpaceView(body).empty()) return {};  // a view: a large body is not copied
  json doc;
  bool read = false;
  // A large call's long strings (the text a tool writes) are checked in one pass, not read
  // character by character nor kept; the text is read as it is when one of them is faulty
  // or is a value the hint is made of.
  if (auto longs = ExtractLongJSONStrings(body, kLongJSONStringBytes, false)) {
    HintDocumentBuilder builder(doc);
    LongStringSAX<HintDocumentBuilder> sax(builder, *longs);
    try {
      read = json::sax_parse(longs->skeleton.begin(), longs->skeleton.end(), &sax);
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) doc = json();
  }
  if (!read) {
    HintDocumentBuilder builder(doc);
    try {
      if (!json::sax_parse(body.begin(), body.end(), &builder)) return {};
    } catch (const std::exception&) {
      return {};
    }
  }
  auto parsed = &doc;
  if (!parsed->is_array()) return canvasMCPActivityHintFromEnvelope(*parsed);
  std::string firstTool;
  for (const auto& element : *parsed) {
    canvasMCPActivityHint hint = canvasMCPActivityHintFromEnvelope(element);
    if (firstTool.empty() && !hint.toolName.empty()) firstTool = hint.toolName;
    if (!hint.canvasID.empty()) return hint;
  }
  return canvasMCPActivityHint{firstTool, ""};
}

canvasMCPActivityHint canvasMCPActivityHintFromRequest(const net::HttpRequest& request) {
  if (request.method == "GET" || request.method == "DELETE" || request.body.empty()) return {};
  return canvasMCPActivityHintFromBody(request.body);
}

std::string canvasMCPRequestIDFromHeaders(const net::Headers& headers) {
  return firstNonEmptyString({headers.Get("X-Quarnel-Request-ID"), headers.Get("X-Request-ID")});
}

}  // namespace quarnel::mcp
