// Records whose JSON form is described once, as a table of their fields (key, member, kind and
// when it is left out, in the order the keys are written), read and written by one codec.
//
//   struct Trace { std::string startedAt; int64_t ms = 0; };
//   constexpr JSONField kTraceFields[] = {
//       JSONFieldOf<&Trace::startedAt>("started_at"),
//       JSONFieldOf<&Trace::ms>("ms", JSONOmit::kIfEmpty),
//   };
//   constexpr auto kTrace = JSONTableOf<Trace>("Trace", kTraceFields);
//   ordered_json o = WriteJSONRecord(kTrace, trace);
//
// Writing is the same for every family of records. Reading follows the rules every family
// shares (a missing or null key leaves the field as it is, a value of another JSON type fails,
// the first failure ends the read); the message of a failure is the family's own, made by its
// JSONReadRules.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel {

// Sets o[key] = v unless v is empty: a text, list or map field left out of the record's JSON
// while it holds nothing.
template <class J, class V>
void PutIfSet(J& o, const char* key, const V& v) {
  if (!v.empty()) o[key] = v;
}

// The member a field names, and how it stands in JSON.
enum class JSONKind : uint8_t {
  kText,       // std::string
  kBool,       // bool
  kInt,        // int
  kInt64,      // int64_t
  kMaybeInt,   // std::optional<int>; absent is empty
  kMaybeInt64, // std::optional<int64_t>; absent is empty
  kNumber,     // double; read from a number of any kind
  kTexts,      // std::vector<std::string>
  kTextMap,    // std::map<std::string, std::string>; keys written sorted
  kTextLists,  // std::map<std::string, std::vector<std::string>>; keys written sorted
  kBytes,      // std::string of bytes, Base64 in JSON
  kObject,     // json holding an object; written only when it is a non-empty object
  kRecord,     // a nested record held by value
  kOptional,   // std::optional of a nested record
  kRecords,    // std::vector of a nested record
};

enum class JSONOmit : uint8_t {
  kNever,        // always written (an absent optional record as null)
  kIfEmpty,      // left out when empty, zero, false or absent
  kNullIfEmpty,  // written as null when empty
};

struct JSONRecordType;

struct JSONField {
  const char* key;
  JSONKind kind;
  JSONOmit omit;
  void* (*member)(void* record);  // the member in a record of the table's type
  const JSONRecordType* type;     // the nested record's table (record kinds only)
};

// A record type's fields, and what the codec needs to hold it in an optional or a vector.
struct JSONRecordType {
  const char* name;  // for messages
  std::span<const JSONField> fields;
  void* (*emplace)(void* optional);  // sets the optional to a fresh record
  const void* (*value)(const void* optional);  // nullptr when absent
  void (*clear)(void* vector);
  void* (*append)(void* vector);  // appends a fresh record
  size_t (*count)(const void* vector);
  const void* (*item)(const void* vector, size_t i);
};

template <class R>
struct JSONTable : JSONRecordType {};

namespace json_fields_detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// The member at the end of a path of member pointers (a field of a field).
template <auto First, auto... Rest>
void* memberAt(void* record) {
  auto& m = static_cast<typename MemberOf<decltype(First)>::Class*>(record)->*First;
  if constexpr (sizeof...(Rest) == 0) {
    return &m;
  } else {
    return memberAt<Rest...>(&m);
  }
}

template <auto First, auto... Rest>
struct PathType {
  using Type = typename PathType<Rest...>::Type;
};
template <auto Last>
struct PathType<Last> {
  using Type = typename MemberOf<decltype(Last)>::Type;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr JSONKind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return JSONKind::kText;
  else if constexpr (std::is_same_v<T, bool>) return JSONKind::kBool;
  else if constexpr (std::is_same_v<T, int>) return JSONKind::kInt;
  else if constexpr (std::is_same_v<T, int64_t>) return JSONKind::kInt64;
  else if constexpr (std::is_same_v<T, std::optional<int>>) return JSONKind::kMaybeInt;
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return JSONKind::kMaybeInt64;
  else if constexpr (std::is_same_v<T, double>) return JSONKind::kNumber;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return JSONKind::kTexts;
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return JSONKind::kTextMap;
  else if constexpr (std::is_same_v<T, std::map<std::string, std::vector<std::string>>>) return JSONKind::kTextLists;
  else if constexpr (std::is_same_v<T, json>) return JSONKind::kObject;
  else if constexpr (IsOptional<T>::value) return JSONKind::kOptional;
  else if constexpr (IsVector<T>::value) return JSONKind::kRecords;
  else return JSONKind::kRecord;
}

}  // namespace json_fields_detail

// The field at a member (or a path of members: JSONFieldOf<&Pull::heartbeat, &Beat::id>),
// its kind taken from the member's type. A nested record's field names the record's table.
template <auto... Path>
constexpr JSONField JSONFieldOf(const char* key, JSONOmit omit = JSONOmit::kNever,
                                const JSONRecordType* type = nullptr) {
  using T = typename json_fields_detail::PathType<Path...>::Type;
  return JSONField{key, json_fields_detail::kindOf<T>(), omit, &json_fields_detail::memberAt<Path...>, type};
}

// A text member that holds bytes, written as Base64.
template <auto... Path>
constexpr JSONField JSONBytesFieldOf(const char* key, JSONOmit omit = JSONOmit::kNever) {
  static_assert(std::is_same_v<typename json_fields_detail::PathType<Path...>::Type, std::string>);
  return JSONField{key, JSONKind::kBytes, omit, &json_fields_detail::memberAt<Path...>, nullptr};
}

// Tables put together from pieces that several records share, in the order given.
template <size_t... N>
constexpr std::array<JSONField, (N + ...)> JSONFieldsJoined(const JSONField (&... pieces)[N]) {
  std::array<JSONField, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(pieces, pieces + N, out.begin() + at), at += N), ...);
  return out;
}

template <class R>
constexpr JSONTable<R> JSONTableOf(const char* name, std::span<const JSONField> fields) {
  return JSONTable<R>{{
      name,
      fields,
      [](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
      [](const void* o) -> const void* {
        const auto& opt = *static_cast<const std::optional<R>*>(o);
        return opt ? &*opt : nullptr;
      },
      [](void* v) { static_cast<std::vector<R>*>(v)->clear(); },
      [](void* v) -> void* { return &static_cast<std::vector<R>*>(v)->emplace_back(); },
      [](const void* v) -> size_t { return static_cast<const std::vector<R>*>(v)->size(); },
      [](const void* v, size_t i) -> const void* { return &(*static_cast<const std::vector<R>*>(v))[i]; },
  }};
}

// ---- Writing ----

// Puts the fields' keys into `o` in table order.
void PutJSONFields(ordered_json& o, std::span<const JSONField> fields, const void* record);
ordered_json WriteJSONFields(const JSONRecordType& type, const void* record);

template <class R>
ordered_json WriteJSONRecord(const JSONTable<R>& table, const R& record) {
  return WriteJSONFields(table, &record);
}

// ---- Reading ----

// Where a value of the wrong JSON type stands.
struct JSONReadPlace {
  const JSONRecordType* record;  // the record being read
  std::string_view path;         // the record's place: "" at the top, "channels[2]", "a.b"
  const JSONField* field;        // nullptr: the record's value itself is not an object
  // With no field: the field that holds the record, a nested or listed one (nullptr at the top).
  const JSONField* parent;
  // 0: the field's value; 1: an element of it; 2: an element of an element (a text in one of
  // the lists of a kTextLists field).
  int depth = 0;
  std::string_view cause;  // a value of the right type that does not decode (bad Base64)
};

// A family's reading rules: its message for a value of the wrong type, and the two points on
// which the families read differently.
struct JSONReadRules {
  Error (*mismatch)(const JSONReadPlace& place, const json& got);
  bool nullTextItems = true;     // a null element of a text list or map reads as "" (else fails)
  bool int64RangeCheck = false;  // an unsigned integer beyond int64 fails (else wraps)
};

// Reads the object `data` into `record` (fields of keys that are missing or null are left as
// they are); the first failure ends the read, leaving the record partly filled.
Status ReadJSONFields(const JSONRecordType& type, const json& data, void* record, const JSONReadRules& rules,
                      std::string_view path = {}, const JSONField* parent = nullptr);

template <class R>
Status ReadJSONRecord(const JSONTable<R>& table, const json& data, R& record, const JSONReadRules& rules) {
  return ReadJSONFields(table, data, &record, rules);
}

// The child path of a record's place: "key" at the top, else "path.key".
std::string JSONChildPath(std::string_view path, std::string_view key);

}  // namespace quarnel
