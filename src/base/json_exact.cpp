/*
 * Keeps a number's text as the bytes of a binary node tagged with kExactJSONNumberSubtype; the tag
 * tells such a node from other binary data and lets its digits be read back unchanged.
 */
#include "base/json_exact.h"

#include <cstdlib>
#include <vector>

namespace quarnel {

json MakeExactJSONNumber(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return json::binary(std::move(bytes), kExactJSONNumberSubtype);
}

bool IsExactJSONNumber(const json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kExactJSONNumberSubtype;
}

std::string ExactJSONNumberText(const json& v) {
  if (!IsExactJSONNumber(v)) return "";
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

bool IsJSONIntegerLiteral(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

bool IsJSONNumber(const json& v) { return v.is_number() || IsExactJSONNumber(v); }

// An exact node goes through strtod, so digits beyond a double's precision are rounded away; text
// in which strtod finds no number gives nullopt.
std::optional<double> JSONNumberAsDouble(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!IsExactJSONNumber(v)) return std::nullopt;
  const std::string text = ExactJSONNumberText(v);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return d;
}

}  // namespace quarnel
