// JSON-RPC 2.0 messages as MCP carries them, shared by the server and the client sides and
// by every transport (streamable HTTP bodies, standard input and output lines): decoding a
// text into messages with the standard error codes, and encoding requests, notifications
// and responses.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quarnel::mcp::jsonrpc {

// The standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error member of a response.
struct RpcError {
  int code = 0;
  std::string message;
  json data;  // null when absent

  json ToJson() const;
};

enum class Kind { kRequest, kNotification, kResponse };

// One decoded message. A request has an id and a method, a notification only a method, a
// response an id and either a result or an error.
struct Message {
  Kind kind = Kind::kNotification;
  json id;             // a string or a number; null for a notification (and for an error
                       // response to a message whose id could not be read)
  std::string method;  // requests and notifications
  json params;         // null when absent
  json result;         // successful responses
  std::optional<RpcError> error;  // failed responses

  bool IsRequest() const { return kind == Kind::kRequest; }
  bool IsNotification() const { return kind == Kind::kNotification; }
  bool IsResponse() const { return kind == Kind::kResponse; }
  json ToJson() const;
};

// A message that could not be taken: the error to answer with and the id to answer to (null
// when the message had no usable id).
struct Rejected {
  json id;
  RpcError error;
};

// Checks one JSON value as a message: an object with "jsonrpc" "2.0" and the members of a
// request, notification or response; anything else is an invalid request (-32600).
std::expected<Message, Rejected> ParseMessage(json value);

// A whole body or line: one message, or a batch (a JSON array) of them.
struct Decoded {
  bool batch = false;
  std::vector<std::expected<Message, Rejected>> items;
};
// Text that is not JSON is a parse error (-32700); an empty batch is an invalid request.
std::expected<Decoded, RpcError> Decode(std::string_view text);
// The same for a body the caller gives up: a large string in it keeps the body's memory.
std::expected<Decoded, RpcError> DecodeTaking(std::string&& text);

// Builders.
Message MakeRequest(json id, std::string method, json params = nullptr);
Message MakeNotification(std::string method, json params = nullptr);
json ResultResponse(const json& id, json result);
json ErrorResponse(const json& id, const RpcError& error);
json ErrorResponse(const json& id, int code, std::string message);

// A member of a result object given as the compact JSON of its value.
struct EncodedMember {
  std::string_view key;
  std::string_view json;
};
// The compact JSON of a response (EncodeJSON(reply, -1), byte for byte) as if its result
// object held each member with the value whose compact JSON is given: the texts go in as
// they are, in their places among the result's keys, in the place of the result's own
// members of those keys. The keys differ from each other; the result must be an object.
std::string EncodeResponseWithEncodedMembers(const json& reply, const std::vector<EncodedMember>& members);

// A key under which a request id can be looked up: ids 1 and "1" differ.
std::string IdKey(const json& id);

}  // namespace quarnel::mcp::jsonrpc
