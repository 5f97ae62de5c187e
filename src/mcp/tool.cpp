/*
 * Builds tool results and content objects, turns results and tool descriptions into the JSON an
 * MCP client reads, and parses such results back. FromJson sorts an object's keys into the fields
 * and puts unknown ones in extra; ToJson writes the fields first, then the extra keys still free.
 * ProtocolError puts a JSON-RPC code into the error's code string and ProtocolErrorCode recovers
 * it, so both share one prefix.
 */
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
  // Encoded before the next line moves the value away.
  r.content.push_back(TextContent(EncodeJSON(value, -1)));
  r.structured_content = std::move(value);
  return r;
}

ToolResult ToolResult::FromJson(const json& result) {
  ToolResult r;
  // Anything but an object yields an empty result with is_error false, not a failure.
  if (!result.is_object()) return r;
  for (const auto& [key, value] : result.items()) {
    if (key == "content") {
      if (value.is_array()) r.content.assign(value.begin(), value.end());
    } else if (key == "structuredContent") {
      r.structured_content = value;
    } else if (key == "isError") {
      // The type test comes first because get<bool> throws on a non-boolean; the string "true"
      // therefore counts as false.
      r.is_error = value.is_boolean() && value.get<bool>();
    } else if (key == "_meta") {
      r.meta = value;
    } else {
      if (!r.extra.is_object()) r.extra = json::object();
      r.extra[key] = value;
    }
  }
  return r;
}

// The temporary copy selects the moving overload below, which leaves this result intact.
json ToolResult::ToJson() const& { return ToolResult(*this).ToJson(); }

json ToolResult::ToJson() && {
  json out = {{"content", json::array()}};
  for (auto& item : content) out["content"].push_back(std::move(item));
  if (!structured_content.is_null()) out["structuredContent"] = std::move(structured_content);
  if (is_error) out["isError"] = true;
  if (!meta.is_null()) out["_meta"] = std::move(meta);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // A key already written wins: with is_error set, an "isError" in extra is dropped.
      if (!out.contains(it.key())) out[it.key()] = std::move(it.value());
    }
  }
  return out;
}

json TextContent(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

json ImageContent(std::string base64_data, std::string mime_type) {
  return json{{"type", "image"}, {"data", std::move(base64_data)}, {"mimeType", std::move(mime_type)}};
}

Error ProtocolError(int code, std::string message) {
  return Error(std::string(kProtocolErrorPrefix) + std::to_string(code), std::move(message));
}

// "JSONRPC_-32602" loses its prefix and gives -32602. The number must fill the rest:
// "JSONRPC_12x", a bare "JSONRPC_" and a value beyond int all give nullopt.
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
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      if (!out.contains(key)) out[key] = value;
    }
  }
  return out;
}

}  // namespace quarnel::mcp
