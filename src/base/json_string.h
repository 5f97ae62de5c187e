// Pieces of EncodeJSON's output for writers that produce it piece by piece (base/json_canonical.h,
// the chat import's files): one string value, and one value as it stands nested in a document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel {

// Appends the string quoted and escaped as EncodeJSON writes it: "<" ">" "&" U+2028 U+2029
// as \u003c \u003e \u0026 \u2028 \u2029, control characters escaped, invalid UTF-8 replaced
// by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// Appends the escaped characters (no quotes) of s that start in its first `maxInput` bytes
// (the last may run on past them); the number of bytes of s escaped, 0 only for an empty s
// or a zero `maxInput`. A text escaped piece by piece reads as AppendJSONString's.
size_t AppendJSONStringPiece(std::string& out, std::string_view s, size_t maxInput);

// TryEncodeJSON(value, -1), and where the encoding of the value of the object's member `key`
// stands in it (its offset and size; size 0 when the value is no object or has no such
// member): a writer can reuse that piece (an escaped text) without escaping it again.
struct EncodedJSONWithMember {
  std::string text;
  size_t offset = 0;
  size_t size = 0;
};
Result<EncodedJSONWithMember> TryEncodeJSONMarkingMember(const json& value, std::string_view key);

// TryEncodeJSON of a value as it is written `depth` levels deep in an indented document: its
// inner lines and its closing bracket carry that level's indentation (the first line none),
// so that a writer can put a document together value by value.
Result<std::string> TryEncodeJSONNested(const ordered_json& value, int indent, int depth);

}  // namespace quarnel
