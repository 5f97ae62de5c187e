/*
 * Reads typed values out of one JSON object and remembers the first thing that did not fit. The
 * constructor settles on an object or an error; the typed reads then look their key up through
 * find and hand a value of the wrong type to mismatch, which fills the shared error. A caller has
 * to check ok() after its reads, since a failed read looks the same as an empty value.
 */
#include "connectors/tool_arguments.h"

#include <fmt/format.h>

#include "base/json_exact.h"
#include "base/strings.h"

namespace quarnel::connectors {

// The failing paths leave obj_ null, so find answers nothing even in the lenient mode when the
// bytes held no object.
argDecoder::argDecoder(std::string_view bytes, bool lenient) : lenient_(lenient) {
  if (TrimSpace(bytes).empty()) {
    obj_ = json::object();
    return;
  }
  // Exact reading keeps a decimal such as 1.5 apart from the integers, so an integer field
  // refuses it.
  auto parsed = ParseJSONExact(bytes);
  if (!parsed) {
    err_ = parsed.error();
    return;
  }
  if (parsed->is_null()) {
    obj_ = json::object();
  } else if (!parsed->is_object()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into the tool arguments object", parsed->type_name()));
  } else {
    obj_ = std::move(*parsed);
  }
}

std::string argDecoder::str(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    mismatch(key, *v, "string");
    return "";
  }
  return v->get<std::string>();
}

int64_t argDecoder::integer(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return 0;
  // Checked before the signed case because is_number_integer is true for unsigned values as well;
  // 9223372036854775808, one above INT64_MAX, would turn negative in the cast.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      mismatch(key, *v, "int");
      return 0;
    }
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_integer()) {
    mismatch(key, *v, "int");
    return 0;
  }
  return v->get<int64_t>();
}

double argDecoder::number(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return 0;
  auto d = JSONNumberAsDouble(*v);
  if (!d) {
    mismatch(key, *v, "float64");
    return 0;
  }
  return *d;
}

bool argDecoder::boolean(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    mismatch(key, *v, "bool");
    return false;
  }
  return v->get<bool>();
}

std::vector<std::string> argDecoder::strings(const char* key) {
  const json* v = find(key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) {
    mismatch(key, *v, "[]string");
    return out;
  }
  for (const auto& item : *v) {
    // A null item keeps its place as an empty string; one item of another type discards the whole
    // list.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      mismatch(key, item, "string");
      return {};
    }
  }
  return out;
}

std::optional<int64_t> argDecoder::optionalInteger(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  // Worked out apart from integer(), whose 0 can mean a real 0 or a refused value.
  const bool integral = v->is_number_integer() &&
                        (!v->is_number_unsigned() || v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  const int64_t n = integer(key);  // records the mismatch when it is not one
  if (!integral) return std::nullopt;
  return n;
}

std::optional<json> argDecoder::object(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) {
    mismatch(key, *v, "map[string]interface {}");
    return std::nullopt;
  }
  return *v;
}

std::optional<json> argDecoder::value(const char* key) {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

const json* argDecoder::find(const char* key) const {
  if ((!err_.empty() && !lenient_) || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // A null is answered as absent, so the readers never see one as a field's value.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void argDecoder::mismatch(const char* key, const json& v, const char* type) {
  if (!err_.empty()) return;
  const char* kind = IsJSONNumber(v) ? "number" : v.type_name();
  // A string under "port" read as an integer gives "json: cannot unmarshal string into field port
  // of type int".
  err_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, key, type));
}

}  // namespace quarnel::connectors
