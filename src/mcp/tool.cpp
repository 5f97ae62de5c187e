#include "mcp/tool.h"

#include <charconv>

#include "base/strings.h"

namespace quarnel::mcp {

namespace {
constexpr std::string_view kProtocolErrorPrefix = "JSONRPC_";
}  // namespace

ToolResult ToolResult::Text(std::string text) {
  ToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  return r;
}

ToolResult ToolResult::ErrorText(std::string text) {
  ToolResult r = Text(std::move(text));
  r.is_error = true;
  return r;
}

ToolResult ToolResult::Structured(json value) {
  ToolResult r;
  r.content.push_back(TextContent(EncodeJSON(value, -1)));
  r.structured_content = std::move(value);
  return r;
}

json ToolResult::ToJson() const {
  json out = {{"content", json::array()}};
  for (const auto& item : content) out["content"].push_back(item);
  if (!structured_content.is_null()) out["structuredContent"] = structured_content;
  if (is_error) out["isError"] = true;
  if (!meta.is_null()) out["_meta"] = meta;
  return out;
}

json TextContent(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

json ImageContent(std::string base64_data, std::string mime_type) {
  return json{{"type", "image"}, {"data", std::move(base64_data)}, {"mimeType", std::move(mime_type)}};
}

Error ProtocolError(int code, std::string message) {
  return Error(std::string(kProtocolErrorPrefix) + std::to_string(code), std::move(message));
}

std::optional<int> ProtocolErrorCode(const Error& error) {
  std::string_view code = error.code();
  if (!HasPrefix(code, kProtocolErrorPrefix)) return std::nullopt;
  code.remove_prefix(kProtocolErrorPrefix.size());
  int value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return value;
}

json Tool::Describe() const {
  json out = {{"name", name}};
  if (!title.empty()) out["title"] = title;
  if (!description.empty()) out["description"] = description;
  out["inputSchema"] = input_schema.is_null() ? json{{"type", "object"}} : input_schema;
  if (!output_schema.is_null()) out["outputSchema"] = output_schema;
  if (!annotations.is_null()) out["annotations"] = annotations;
  if (!meta.is_null()) out["_meta"] = meta;
  return out;
}

}  // namespace quarnel::mcp
