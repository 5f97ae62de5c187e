/*
 * Turns JSON text into checked JSON-RPC messages and builds replies as JSON values or directly as
 * text. Both decoders parse first, then run each value through the same message check, so a text
 * that fails to parse yields one error for the whole, while a bad message inside a batch yields a
 * rejection in its own slot. The response encoder works differently from the builders: it merges
 * values that are already encoded with the rest of the result, so they are not parsed again. No
 * state is kept between calls.
 */
#include "mcp/jsonrpc.h"

#include <algorithm>

#include "base/json_long_strings.h"
#include "base/json_string.h"

namespace quarnel::mcp::jsonrpc {

namespace {

// A number with a fraction part is refused, so 1 and "1" pass but 1.5 and null do not.
bool ValidId(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The error's data stays null, which ToJson leaves out of the reply.
std::unexpected<Rejected> Reject(const json& id, std::string message) {
  return std::unexpected(Rejected{id, RpcError{kInvalidRequest, std::move(message), nullptr}});
}

}  // namespace

json RpcError::ToJson() const {
  json out = {{"code", code}, {"message", message}};
  if (!data.is_null()) out["data"] = data;
  return out;
}

json Message::ToJson() const {
  json out = {{"jsonrpc", "2.0"}};
  switch (kind) {
    case Kind::kRequest:
      out["id"] = id;
      out["method"] = method;
      if (!params.is_null()) out["params"] = params;
      break;
    case Kind::kNotification:
      out["method"] = method;
      if (!params.is_null()) out["params"] = params;
      break;
    case Kind::kResponse:
      out["id"] = id;
      // A set error wins: the result is then not written, so the two never appear together.
      if (error) {
        out["error"] = error->ToJson();
      } else {
        out["result"] = result;
      }
      break;
  }
  return out;
}

// Takes the message by value so that a large params or result is moved, never copied.
std::expected<Message, Rejected> ParseMessage(json value) {
  if (!value.is_object()) return Reject(nullptr, "Invalid Request: a message must be a JSON object");
  // The id to answer a rejected message with: its own when it is usable.
  json id = nullptr;
  auto id_it = value.find("id");
  // An id of an unusable type leaves this null, so the rejections below answer with null instead
  // of echoing it.
  if (id_it != value.end() && ValidId(*id_it)) id = *id_it;

  auto version = value.find("jsonrpc");
  // The type test must come before get_ref, which throws when the value is not a string.
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return Reject(id, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }

  Message msg;
  auto method = value.find("method");
  // The presence of "method" alone decides between a call and a response; a "result" beside it is
  // ignored.
  if (method != value.end()) {
    if (!method->is_string() || method->get_ref<const std::string&>().empty()) {
      return Reject(id, "Invalid Request: \"method\" must be a non-empty string");
    }
    msg.method = method->get<std::string>();
    auto params = value.find("params");
    // An explicit null counts as absent. Scalars are refused, so params is null, an object or an
    // array afterwards.
    if (params != value.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) {
        return Reject(id, "Invalid Request: \"params\" must be an object or an array");
      }
      msg.params = std::move(*params);
    }
    // Only a missing id makes a notification. With "id": null the member is present, so the
    // message goes on to the check below and is rejected.
    if (id_it == value.end()) {
      msg.kind = Kind::kNotification;
      return msg;
    }
    if (!ValidId(*id_it)) return Reject(nullptr, "Invalid Request: \"id\" must be a string or an integer");
    msg.kind = Kind::kRequest;
    msg.id = *id_it;
    return msg;
  }

  auto result = value.find("result");
  auto error = value.find("error");
  if (result == value.end() && error == value.end()) {
    return Reject(id, "Invalid Request: a message needs \"method\", \"result\" or \"error\"");
  }
  if (result != value.end() && error != value.end()) {
    return Reject(id, "Invalid Request: a response cannot hold both \"result\" and \"error\"");
  }
  msg.kind = Kind::kResponse;
  if (id_it == value.end()) return Reject(nullptr, "Invalid Request: a response needs an \"id\"");
  // Presence is tested, not the value, so "result": null is a successful response.
  if (result != value.end()) {
    if (!ValidId(*id_it)) return Reject(nullptr, "Invalid Request: \"id\" must be a string or an integer");
    msg.id = *id_it;
    msg.result = std::move(*result);
    return msg;
  }
  // An error response may carry a null id (the peer could not read ours).
  if (!id_it->is_null() && !ValidId(*id_it)) {
    return Reject(nullptr, "Invalid Request: \"id\" must be a string, an integer or null");
  }
  msg.id = *id_it;
  // Lookups are made only on an object; for other values both iterators are set to end(), and the
  // object test that comes first in the condition below stops them from being compared or read.
  auto code = error->is_object() ? error->find("code") : error->end();
  auto message = error->is_object() ? error->find("message") : error->end();
  if (!error->is_object() || code == error->end() || !code->is_number_integer() || message == error->end() ||
      !message->is_string()) {
    return Reject(id, "Invalid Request: \"error\" must be an object with an integer \"code\" and a \"message\"");
  }
  RpcError e;
  e.code = code->get<int>();
  e.message = message->get<std::string>();
  if (auto data = error->find("data"); data != error->end()) e.data = std::move(*data);
  msg.error = std::move(e);
  return msg;
}

namespace {

// Items keep their order in the batch: [1, {"jsonrpc":"2.0","method":"m"}] gives a rejection
// followed by a notification, and the first does not spoil the second.
std::expected<Decoded, RpcError> DecodeParsed(Result<json> value) {
  if (!value) return std::unexpected(RpcError{kParseError, "Parse error: " + value.error().message(), nullptr});
  Decoded out;
  if (value->is_array()) {
    if (value->empty()) return std::unexpected(RpcError{kInvalidRequest, "Invalid Request: empty batch", nullptr});
    // Set even for an array of one, so a caller can tell [m] from a bare m.
    out.batch = true;
    out.items.reserve(value->size());
    for (auto& item : *value) out.items.push_back(ParseMessage(std::move(item)));
    return out;
  }
  out.items.push_back(ParseMessage(std::move(*value)));
  return out;
}

}  // namespace

std::expected<Decoded, RpcError> Decode(std::string_view text) { return DecodeParsed(ParseJSON(text)); }

std::expected<Decoded, RpcError> DecodeTaking(std::string&& text) {
  return DecodeParsed(ParseJSONTaking(std::move(text)));
}

Message MakeRequest(json id, std::string method, json params) {
  Message m;
  m.kind = Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeNotification(std::string method, json params) {
  Message m;
  m.kind = Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

json ResultResponse(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

namespace {

// An object's member with its key as it is and its value encoded.
struct encodedMember {
  // Points at the key inside the encoded object, which must therefore outlive this entry and stay
  // unchanged.
  const std::string* key;
  std::string value;
};

// The members of an object but those named in `skip`, each value encoded.
std::vector<encodedMember> encodeMembers(const json& object, const std::vector<EncodedMember>& skip) {
  std::vector<encodedMember> out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    const bool skipped =
        std::any_of(skip.begin(), skip.end(), [&](const EncodedMember& m) { return m.key == it.key(); });
    if (!skipped) out.push_back({&it.key(), EncodeJSON(it.value(), -1)});
  }
  return out;
}

// Writes the compact JSON of an object whose members are given encoded (in the object's key
// order, bytewise) with the further members `added` (their keys not among the others), each
// written by `writeValue`, in their places.
template <class WriteValue>
void writeObjectWithMembers(std::string& out, const std::vector<encodedMember>& members,
                            std::vector<EncodedMember> added, WriteValue&& writeValue) {
  // Sorting the additions lets the loop below merge two ordered lists in one pass.
  std::sort(added.begin(), added.end(), [](const EncodedMember& a, const EncodedMember& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  auto name = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
  };
  auto next = added.begin();
  for (const auto& m : members) {
    // Writes the additions that sort before the current member: with members "a" and "c" and an
    // added "b", "b" is held back at "a" and written just before "c".
    for (; next != added.end() && next->key < std::string_view(*m.key); ++next) {
      name(next->key);
      writeValue(*next);
    }
    name(*m.key);
    out += m.value;
  }
  // Additions that sort after the last member, or all of them when there are no members.
  for (; next != added.end(); ++next) {
    name(next->key);
    writeValue(*next);
  }
  out += '}';
}

size_t encodedSize(const std::vector<encodedMember>& members) {
  size_t size = 0;
  // The 4 covers two quotes, a colon and a comma: "id" with value 7 counts 2 + 1 + 4 = 7 bytes.
  // Escapes in a key can exceed this, so the sum is an estimate for reserving and not a limit.
  for (const auto& m : members) size += m.key->size() + m.value.size() + 4;
  return size;
}

}  // namespace

// Two nested merges write into one buffer. For a result {"a":1,"c":3} and a member b with text 2,
// the outer merge writes "id" and "jsonrpc", reaches "result", and the inner one writes
// {"a":1,"b":2,"c":3} there.
std::string EncodeResponseWithEncodedMembers(const json& reply, const std::vector<EncodedMember>& members) {
  auto result = reply.find("result");
  // An error response, or a result that is not an object, is encoded as it stands and the given
  // members are dropped.
  if (!reply.is_object() || result == reply.end() || !result->is_object()) return EncodeJSON(reply, -1);
  // Every other member is encoded first and the whole written once into a buffer of about its
  // final size: the answer is built without copies of copies.
  const std::vector<encodedMember> outer = encodeMembers(reply, {{"result", ""}});
  const std::vector<encodedMember> inner = encodeMembers(*result, members);
  size_t size = encodedSize(outer) + encodedSize(inner) + 64;
  for (const auto& m : members) size += m.key.size() + m.json.size() + 4;
  std::string out;
  out.reserve(size);
  // The outer callback ignores its argument: "result" only marks the place by its key, and the
  // value comes from the nested call.
  writeObjectWithMembers(out, outer, {{"result", ""}}, [&](const EncodedMember&) {
    writeObjectWithMembers(out, inner, members, [&](const EncodedMember& m) { out += m.json; });
  });
  return out;
}

json ErrorResponse(const json& id, const RpcError& error) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error.ToJson()}};
}

json ErrorResponse(const json& id, int code, std::string message) {
  return ErrorResponse(id, RpcError{code, std::move(message), nullptr});
}

// The dumped text keeps the quotes of a string id, which is what sets "1" apart from 1.
std::string IdKey(const json& id) { return id.dump(); }

}  // namespace quarnel::mcp::jsonrpc
