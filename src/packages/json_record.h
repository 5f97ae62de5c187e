// Strict reading and ordered writing of the package files' JSON records (app.json and the
// files that follow its rules).
//
// A record type describes its keys once, in the order they are written:
//
//   struct PlatformSpec {
//     std::string os, arch;
//     template <class V, class Self> static void fields(V& v, Self& s) {
//       v("os", s.os, kAlways);
//       v("arch", s.arch, kAlways);
//     }
//   };
//
// Reading: one JSON value and nothing after it but white space. Each key fills the field it
// names exactly or, failing that, the first field whose name matches ignoring case (Unicode
// simple folding); a later key overwrites an earlier one; unknown keys are ignored (or
// refused, by option). null leaves a text, integer or flag as it is and empties a list, map
// or record. A value of another JSON type fails, and an integer field takes only an integer
// token within 64 bits (1.5, 1.0 and 1e3 fail). A record-valued field is std::optional:
// present (even as {}) is declared, absent or null is not. Messages name the key path
// ("runtime.web.startupTimeoutMs 的值必须是整数").
//
// Writing: keys in the order of `fields`; kAlways keys are written even when empty (an
// empty list or map as null), kNonNull keys likewise but an empty list or map as [] or {},
// kIfSet keys are left out when empty (empty text, 0, false, an empty list or map, an absent
// record); a declared record is written even when empty; map keys in byte order.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::packages {

enum class Written { kAlways, kIfSet, kNonNull };
inline constexpr Written kAlways = Written::kAlways;
inline constexpr Written kIfSet = Written::kIfSet;
inline constexpr Written kNonNull = Written::kNonNull;

// A parsed JSON value that keeps an object's members in file order, repeated keys included,
// and tells integer tokens from fractional ones.
struct JsonNode {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string text;  // a string's value, or a fractional number as written
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Parses exactly one JSON value (white space around it allowed; a byte-order mark, trailing
// text or nesting deeper than 10000 levels fail) with the parser's message on failure.
Result<JsonNode> ParseJsonNode(std::string_view text);

struct DecodeOptions {
  bool refuseUnknownKeys = false;  // an unknown key fails ("未知字段 <path>")
};

namespace record_detail {

struct NameCollector {
  std::vector<std::string_view> names;
  template <class F>
  void operator()(std::string_view name, F&, Written) {
    names.push_back(name);
  }
};

}  // namespace record_detail

// A type that lists its keys through a static `fields(visitor, self)`.
template <class T>
concept JsonRecord = requires(T& t, record_detail::NameCollector& v) { T::fields(v, t); };

namespace record_detail {

std::string childPath(const std::string& parent, std::string_view key);
std::string indexPath(const std::string& parent, size_t index);
Error typeError(const std::string& path, const char* want);
// Index of the field a key fills: exact name first, then a case-folded match; -1 if none.
int matchField(const std::vector<std::string_view>& names, std::string_view key);

template <class T>
Status decodeValue(const JsonNode& n, T& out, const std::string& path, const DecodeOptions& opts);

inline Status decodeValue(const JsonNode& n, std::string& out, const std::string& path, const DecodeOptions&) {
  if (n.kind == JsonNode::Kind::kNull) return Ok();
  if (n.kind != JsonNode::Kind::kString) return Fail(typeError(path, "文本"));
  out = n.text;
  return Ok();
}

inline Status decodeValue(const JsonNode& n, bool& out, const std::string& path, const DecodeOptions&) {
  if (n.kind == JsonNode::Kind::kNull) return Ok();
  if (n.kind != JsonNode::Kind::kBool) return Fail(typeError(path, "布尔值"));
  out = n.boolean;
  return Ok();
}

Status decodeInteger(const JsonNode& n, int64_t& out, const std::string& path);
inline Status decodeValue(const JsonNode& n, int64_t& out, const std::string& path, const DecodeOptions&) {
  return decodeInteger(n, out, path);
}

// An unsigned integer token no larger than `max`; a negative or larger value fails.
Status decodeUnsigned(const JsonNode& n, uint64_t& out, uint64_t max, const std::string& path);
inline Status decodeValue(const JsonNode& n, uint64_t& out, const std::string& path, const DecodeOptions&) {
  return decodeUnsigned(n, out, UINT64_MAX, path);
}
inline Status decodeValue(const JsonNode& n, uint32_t& out, const std::string& path, const DecodeOptions&) {
  uint64_t v = out;
  auto st = decodeUnsigned(n, v, UINT32_MAX, path);
  if (st) out = static_cast<uint32_t>(v);
  return st;
}
inline Status decodeValue(const JsonNode& n, uint8_t& out, const std::string& path, const DecodeOptions&) {
  uint64_t v = out;
  auto st = decodeUnsigned(n, v, UINT8_MAX, path);
  if (st) out = static_cast<uint8_t>(v);
  return st;
}

template <class T>
Status decodeValue(const JsonNode& n, std::vector<T>& out, const std::string& path, const DecodeOptions& opts) {
  if (n.kind == JsonNode::Kind::kNull) {
    out.clear();
    return Ok();
  }
  if (n.kind != JsonNode::Kind::kArray) return Fail(typeError(path, "数组"));
  std::vector<T> items;
  items.reserve(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    T item{};
    if (auto st = decodeValue(n.items[i], item, indexPath(path, i), opts); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Status decodeValue(const JsonNode& n, std::map<std::string, T>& out, const std::string& path,
                   const DecodeOptions& opts) {
  if (n.kind == JsonNode::Kind::kNull) {
    out.clear();
    return Ok();
  }
  if (n.kind != JsonNode::Kind::kObject) return Fail(typeError(path, "对象"));
  for (const auto& [key, value] : n.members) {
    T item{};
    if (auto st = decodeValue(value, item, childPath(path, key), opts); !st) return st;
    out[key] = std::move(item);
  }
  return Ok();
}

template <class T>
Status decodeValue(const JsonNode& n, std::optional<T>& out, const std::string& path, const DecodeOptions& opts) {
  if (n.kind == JsonNode::Kind::kNull) {
    out.reset();
    return Ok();
  }
  // A repeated key decodes into the record already there.
  if (!out) {
    T fresh{};
    if (auto st = decodeValue(n, fresh, path, opts); !st) return st;
    out = std::move(fresh);
    return Ok();
  }
  return decodeValue(n, *out, path, opts);
}

// Decodes one member into the field at `target` of the record.
struct FieldDecoder {
  int target;
  const JsonNode& node;
  const std::string& path;
  const DecodeOptions& opts;
  int index = 0;
  Status status{};
  template <class F>
  void operator()(std::string_view name, F& field, Written) {
    if (index++ != target) return;
    status = decodeValue(node, field, childPath(path, name), opts);
  }
};

template <JsonRecord T>
Status decodeRecord(const JsonNode& n, T& out, const std::string& path, const DecodeOptions& opts) {
  if (n.kind == JsonNode::Kind::kNull) return Ok();
  if (n.kind != JsonNode::Kind::kObject) return Fail(typeError(path, "对象"));
  NameCollector names;
  T::fields(names, out);
  for (const auto& [key, value] : n.members) {
    const int field = matchField(names.names, key);
    if (field < 0) {
      if (opts.refuseUnknownKeys) return Fail(Error("未知字段 " + childPath(path, key)));
      continue;
    }
    FieldDecoder dec{field, value, path, opts};
    T::fields(dec, out);
    if (!dec.status) return dec.status;
  }
  return Ok();
}

template <class T>
Status decodeValue(const JsonNode& n, T& out, const std::string& path, const DecodeOptions& opts) {
  static_assert(JsonRecord<T>, "a field type the record reader does not know");
  return decodeRecord(n, out, path, opts);
}

// ---- Writing ----

inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(uint64_t v) { return v == 0; }
inline bool isEmpty(uint32_t v) { return v == 0; }
inline bool isEmpty(uint8_t v) { return v == 0; }
template <class T>
bool isEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::map<std::string, T>& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }
// A record held by value is never left out.
template <JsonRecord T>
bool isEmpty(const T&) { return false; }

// Written as null by a kAlways key: an empty list or map and an absent record.
template <class T>
bool writesNull(const T&) { return false; }
template <class T>
bool writesNull(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool writesNull(const std::map<std::string, T>& v) { return v.empty(); }
template <class T>
bool writesNull(const std::optional<T>& v) { return !v.has_value(); }

inline ordered_json encodeValue(const std::string& v) { return v; }
inline ordered_json encodeValue(bool v) { return v; }
inline ordered_json encodeValue(int64_t v) { return v; }
inline ordered_json encodeValue(uint64_t v) { return v; }
inline ordered_json encodeValue(uint32_t v) { return v; }
inline ordered_json encodeValue(uint8_t v) { return v; }
template <class T>
ordered_json encodeValue(const T& v);
template <class T>
ordered_json encodeValue(const std::vector<T>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& item : v) out.push_back(encodeValue(item));
  return out;
}
template <class T>
ordered_json encodeValue(const std::map<std::string, T>& v) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, item] : v) out[key] = encodeValue(item);
  return out;
}
template <class T>
ordered_json encodeValue(const std::optional<T>& v) {
  return v ? encodeValue(*v) : ordered_json(nullptr);
}

struct FieldEncoder {
  ordered_json& out;
  template <class F>
  void operator()(std::string_view name, const F& field, Written written) {
    if (written == kIfSet && isEmpty(field)) return;
    const bool asNull = written == kAlways && writesNull(field);
    out[std::string(name)] = asNull ? ordered_json(nullptr) : encodeValue(field);
  }
};

template <class T>
ordered_json encodeValue(const T& v) {
  static_assert(JsonRecord<T>, "a field type the record writer does not know");
  ordered_json out = ordered_json::object();
  FieldEncoder enc{out};
  T::fields(enc, v);
  return out;
}

}  // namespace record_detail

// Decodes a JSON text into a fresh record. The top-level value must be an object ("顶层的值
// 必须是对象"); failures carry the parser's message or our own naming the key path.
template <JsonRecord T>
Result<T> DecodeRecordJSON(std::string_view text, const DecodeOptions& opts = {}) {
  auto node = ParseJsonNode(text);
  if (!node) return Fail(node.error());
  if (node->kind != JsonNode::Kind::kObject) return Fail(Error("顶层的值必须是对象"));
  T out{};
  if (auto st = record_detail::decodeRecord(*node, out, "", opts); !st) return Fail(st.error());
  return out;
}

// The record as an ordered JSON value in the written form.
template <JsonRecord T>
ordered_json RecordToJSON(const T& record) {
  return record_detail::encodeValue(record);
}

// The record's JSON text: compact when indent < 0, else indented by that many spaces, with
// the system's escaping (EncodeJSON: "<", ">", "&", U+2028 and U+2029 escaped).
template <JsonRecord T>
std::string EncodeRecordJSON(const T& record, int indent) {
  return EncodeJSON(RecordToJSON(record), indent);
}

}  // namespace quarnel::packages
