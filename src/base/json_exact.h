// Exact numbers in JSON: a parse mode that keeps the digits of numbers as they were written.
//
// The standard decoder turns a decimal such as 1.10 into a double (written back as 1.1) and
// an integer beyond 64 bits into a double that loses digits. Documents that the program only
// passes on (redacted answers, previews, stored requests) must keep every digit. In exact
// mode every decimal, every number with an exponent and every integer outside the 64-bit
// range is kept as its raw text in a tagged node that JSON text itself can never produce (a
// binary node with a subtype of its own); integers that fit 64 bits stay plain integers.
// EncodeJSON and TryEncodeJSON write such a node back as its text unchanged; they are its
// only writers (nlohmann's dump() would write a binary object).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel {

// The binary subtype that marks an exact number ("QRNM").
inline constexpr std::uint64_t kExactJSONNumberSubtype = 0x51524e4d;

// Parses a text as one JSON value in exact mode; the parser's message on failure.
Result<json> ParseJSONExact(std::string_view text);
// The same keeping the members of every object in the order they were written.
Result<ordered_json> ParseOrderedJSONExact(std::string_view text);
// Whole mode: only an integer too long for 64 bits is kept as an exact node; decimals and
// exponents are doubles as ParseJSON gives them. For texts whose readers take doubles where a
// fraction is written yet must not lose the digits of a long whole number (the interface's
// operation arguments).
Result<json> ParseJSONExactWhole(std::string_view text);

// A node holding the given number text. The text must be a valid JSON number; it is not
// checked here.
json MakeExactJSONNumber(std::string_view text);
bool IsExactJSONNumber(const json& v);
// The raw text of an exact number; "" for any other value.
std::string ExactJSONNumberText(const json& v);

// True when a JSON number's text is an integer literal (no fraction, no exponent).
bool IsJSONIntegerLiteral(std::string_view text);

// True for plain numbers and exact numbers.
bool IsJSONNumber(const json& v);
// The value of a plain or exact number as a double; nullopt for anything else.
std::optional<double> JSONNumberAsDouble(const json& v);

}  // namespace quarnel
