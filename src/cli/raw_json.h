// Reading an agent's request object without rewriting it: every member keeps the JSON text
// the agent wrote (compacted), so numbers stay as written ("1.0", integers beyond 64 bits)
// where a JSON library would rewrite them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::cli {

// The members of a JSON object text: decoded key -> the member's value as compact JSON text
// (white space outside strings removed, "<", ">", "&", U+2028 and U+2029 inside strings
// written as \u003c, \u003e, \u0026, \u2028, \u2029; everything else as written). A repeated
// key keeps its last value.
using rawJSONMembers = std::map<std::string, std::string>;

// What the text holds.
enum class rawJSONKind {
  kInvalid,    // not one valid JSON value
  kNull,       // the value null
  kNotObject,  // a valid value other than an object or null
  kObject,
};

struct rawJSONObject {
  rawJSONKind kind = rawJSONKind::kInvalid;
  rawJSONMembers members;  // for kObject
};

// Scans one JSON value (surrounding white space allowed).
rawJSONObject scanRawJSONObject(std::string_view text);

// The text of a JSON string literal decoded (escapes resolved, a lone surrogate becoming
// U+FFFD); nullopt when it is not one valid string literal.
std::optional<std::string> decodeJSONStringLiteral(std::string_view literal);

// A compact object of the members in key order, the keys written as JSON strings with the
// same escapes.
std::string encodeRawJSONObject(const rawJSONMembers& members);

}  // namespace quarnel::cli
