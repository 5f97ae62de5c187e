#include "canvas/mcp/activity_hint.h"

#include "base/strings.h"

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

canvasMCPActivityHint canvasMCPActivityHintFromBody(std::string_view body) {
  if (TrimSpace(body).empty()) return {};
  auto parsed = ParseJSON(body);
  if (!parsed) return {};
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
