// Tools: their description, what a handler receives for a call and what it answers with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "mcp/auth.h"

namespace quarnel::mcp {

// The answer to a tools/call. Content items are MCP content objects (see TextContent and
// ImageContent); structured content is any JSON value, left out when null.
struct ToolResult {
  std::vector<json> content;
  json structured_content;  // null: none
  // The compact JSON of structured_content (EncodeJSON(structured_content, -1) to the byte)
  // when the handler has made it already: an answer over HTTP then carries these bytes rather
  // than encoding the value again. Null: none.
  std::shared_ptr<const std::string> structured_content_json;
  // The compact JSON of the content array (EncodeJSON(json(content), -1) to the byte) when
  // the handler has made it already, for the same use. Null: none.
  std::shared_ptr<const std::string> content_json;
  bool is_error = false;
  json meta;  // "_meta"; null: none
  // Further keys of the result object, written as given where the fields above leave them
  // free (a result relayed from another server keeps them); null: none.
  json extra;

  static ToolResult Text(std::string text);
  // A tool error result holding one text item.
  static ToolResult ErrorText(std::string text);
  // A result whose structured content is the value, with the value's JSON (object keys in
  // alphabetical order) as its one text item.
  static ToolResult Structured(json value);
  // The result another server answered, as it stands: content, structuredContent, isError,
  // _meta and every further key.
  static ToolResult FromJson(const json& result);

  json ToJson() const&;
  // The same, moving the content out of the result.
  json ToJson() &&;
};

json TextContent(std::string text);
json ImageContent(std::string base64_data, std::string mime_type);

// What a handler learns about the call. Valid only while the handler runs.
struct ToolCallContext {
  std::string tool_name;
  // After validation (an empty object when the call sent none); the call's own copy, which
  // the handler's `arguments` refers to: a handler may move a large value out of it.
  json arguments;
  json meta;               // the request's params._meta; null when absent
  json request_id;         // the JSON-RPC id of the call
  std::string session_id;  // the MCP session
  std::string protocol_version;
  bool over_http = false;  // false for calls that did not come over HTTP
  net::Headers headers;    // the HTTP request's header fields (empty unless over_http)
  std::optional<TokenInfo> token;  // the verified bearer token, when a bearer middleware ran
  // Fires when the client disconnects, cancels the call (notifications/cancelled), the
  // session ends or the server stops.
  std::stop_token stop;
};

// A handler answers with a result or an error. An error becomes a tool error result holding
// its text, unless it is a ProtocolError, which is answered as a JSON-RPC error.
using ToolHandler = std::function<Result<ToolResult>(ToolCallContext& ctx, const json& arguments)>;

// An error answered as the JSON-RPC error `code` rather than as a tool error result.
Error ProtocolError(int code, std::string message);
// The JSON-RPC code of a ProtocolError.
std::optional<int> ProtocolErrorCode(const Error& error);

struct Tool {
  std::string name;
  std::string title;        // left out when empty
  std::string description;
  json input_schema;        // a JSON Schema of type "object"; null means {"type": "object"}
  json output_schema;       // null: none
  json annotations;         // null: none
  json meta;                // "_meta"; null: none
  // The arguments reach the handler as sent, without the input schema check.
  bool skip_input_validation = false;
  // The handler's structured content goes out without the output schema check.
  bool skip_output_validation = false;
  // Further keys of the tools/list entry, written as given where the fields above leave them
  // free (a tool relayed from another server keeps them); null: none.
  json extra;
  ToolHandler handler;

  // The entry of a tools/list answer.
  json Describe() const;
};

}  // namespace quarnel::mcp
