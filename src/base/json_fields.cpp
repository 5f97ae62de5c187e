/*
 * Converts records to and from JSON by walking tables of JSONField entries, each naming a key, a
 * kind and the way to a member behind an untyped pointer. Writing goes from WriteJSONFields
 * through PutJSONFields to valueOf, reading from ReadJSONFields to fieldReader; both recurse for
 * nested records, optionals and lists of records. Reading also carries a path and a set of rules
 * downwards, and a value of the wrong type ends it with the error that the rules build from that
 * place.
 */
#include "base/json_fields.h"

#include <fmt/core.h>

#include "base/encoding.h"

namespace quarnel {

namespace {

using TextLists = std::map<std::string, std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;

// The cast is unchecked: the member behind the pointer must have exactly the C++ type that the
// switch cases pair with the field's kind, for example std::optional<int> for kMaybeInt.
template <class T>
const T& as(const void* member) {
  return *static_cast<const T*>(member);
}
template <class T>
T& as(void* member) {
  return *static_cast<T*>(member);
}

// Decides whether a field's omit rule applies. Zero and false count as empty, whereas a kMaybeInt
// holding 0 does not, so an optional integer can tell zero from unset.
bool isEmpty(const JSONField& f, const void* m) {
  switch (f.kind) {
    case JSONKind::kText:
    case JSONKind::kBytes: return as<std::string>(m).empty();
    case JSONKind::kBool: return !as<bool>(m);
    case JSONKind::kInt: return as<int>(m) == 0;
    case JSONKind::kInt64: return as<int64_t>(m) == 0;
    case JSONKind::kMaybeInt: return !as<std::optional<int>>(m).has_value();
    case JSONKind::kMaybeInt64: return !as<std::optional<int64_t>>(m).has_value();
    case JSONKind::kNumber: return as<double>(m) == 0;
    case JSONKind::kTexts: return as<std::vector<std::string>>(m).empty();
    case JSONKind::kTextMap: return as<TextMap>(m).empty();
    case JSONKind::kTextLists: return as<TextLists>(m).empty();
    case JSONKind::kObject: {
      // A value that is not an object, such as null or an array, counts as empty too.
      const json& j = as<json>(m);
      return !j.is_object() || j.empty();
    }
    // A nested record is never empty, so it is written even when all of its own fields are left
    // out, then as {}.
    case JSONKind::kRecord: return false;
    case JSONKind::kOptional: return f.type->value(m) == nullptr;
    case JSONKind::kRecords: return f.type->count(m) == 0;
  }
  return false;
}

// An unset optional becomes null here, which shows in the output only for fields with
// JSONOmit::kNever; for the others isEmpty has already caught it.
ordered_json valueOf(const JSONField& f, const void* m) {
  switch (f.kind) {
    case JSONKind::kText: return as<std::string>(m);
    case JSONKind::kBytes: return Base64Encode(as<std::string>(m));
    case JSONKind::kBool: return as<bool>(m);
    case JSONKind::kInt: return static_cast<int64_t>(as<int>(m));
    case JSONKind::kInt64: return as<int64_t>(m);
    case JSONKind::kMaybeInt: {
      const auto& v = as<std::optional<int>>(m);
      return v ? ordered_json(static_cast<int64_t>(*v)) : ordered_json(nullptr);
    }
    case JSONKind::kMaybeInt64: {
      const auto& v = as<std::optional<int64_t>>(m);
      return v ? ordered_json(*v) : ordered_json(nullptr);
    }
    case JSONKind::kNumber: return as<double>(m);
    case JSONKind::kTexts: return as<std::vector<std::string>>(m);
    case JSONKind::kTextMap: {
      // std::map iterates in key order: the keys come out sorted.
      ordered_json o = ordered_json::object();
      for (const auto& [k, v] : as<TextMap>(m)) o[k] = v;
      return o;
    }
    case JSONKind::kTextLists: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, v] : as<TextLists>(m)) o[k] = v;
      return o;
    }
    case JSONKind::kObject: return ordered_json(as<json>(m));
    case JSONKind::kRecord: return WriteJSONFields(*f.type, m);
    case JSONKind::kOptional: {
      const void* v = f.type->value(m);
      return v == nullptr ? ordered_json(nullptr) : WriteJSONFields(*f.type, v);
    }
    case JSONKind::kRecords: {
      ordered_json a = ordered_json::array();
      for (size_t i = 0, n = f.type->count(m); i < n; ++i) a.push_back(WriteJSONFields(*f.type, f.type->item(m, i)));
      return a;
    }
  }
  return nullptr;
}

// Reads one present, non-null value into its field.
class fieldReader {
 public:
  // The reader keeps only a view of the path and references to the type and rules, so the caller's
  // objects must outlive it.
  fieldReader(const JSONRecordType& type, std::string_view path, const JSONReadRules& rules)
      : type_(type), path_(path), rules_(rules) {}

  Status read(const JSONField& f, const json& v, void* m) {
    switch (f.kind) {
      case JSONKind::kText:
        if (!v.is_string()) return mismatch(f, v);
        as<std::string>(m) = v.get<std::string>();
        return Ok();
      case JSONKind::kBool:
        if (!v.is_boolean()) return mismatch(f, v);
        as<bool>(m) = v.get<bool>();
        return Ok();
      case JSONKind::kInt:
      case JSONKind::kInt64:
      case JSONKind::kMaybeInt:
      case JSONKind::kMaybeInt64: return readInteger(f, v, m);
      case JSONKind::kNumber:
        // Integers are accepted as well and converted. An exact number node is binary, not a
        // number to nlohmann, so it is a mismatch here and in readInteger.
        if (!v.is_number()) return mismatch(f, v);
        as<double>(m) = v.get<double>();
        return Ok();
      case JSONKind::kTexts: return readTexts(f, v, as<std::vector<std::string>>(m));
      case JSONKind::kTextMap: return readTextMap(f, v, as<TextMap>(m));
      case JSONKind::kTextLists: return readTextLists(f, v, as<TextLists>(m));
      case JSONKind::kBytes: {
        if (!v.is_string()) return mismatch(f, v);
        auto decoded = Base64Decode(v.get<std::string>());
        if (!decoded) {
          JSONReadPlace place = at(f);
          // The decoder's message is held in a local so that it is still alive while the mismatch
          // rule reads the place.
          const std::string cause = decoded.error().text();
          place.cause = cause;
          return Fail(rules_.mismatch(place, v));
        }
        as<std::string>(m) = std::move(*decoded);
        return Ok();
      }
      case JSONKind::kObject:
        if (!v.is_object()) return mismatch(f, v);
        as<json>(m) = v;
        return Ok();
      case JSONKind::kRecord: return ReadJSONFields(*f.type, v, m, rules_, JSONChildPath(path_, f.key), &f);
      // The optional gets its value before the nested read starts, so it stays engaged even if
      // that read fails.
      case JSONKind::kOptional:
        return ReadJSONFields(*f.type, v, f.type->emplace(m), rules_, JSONChildPath(path_, f.key), &f);
      case JSONKind::kRecords: {
        if (!v.is_array()) return mismatch(f, v);
        // Items read replace the old list instead of adding to it; on a failure the items appended
        // so far remain, including the one that failed.
        f.type->clear(m);
        const std::string list = JSONChildPath(path_, f.key);
        for (size_t i = 0; i < v.size(); ++i) {
          // The index goes into the path, so field "name" of the third item under "rows" is placed
          // at path "rows[2]" with its own key in the field entry.
          const std::string item = fmt::format("{}[{}]", list, i);
          if (auto st = ReadJSONFields(*f.type, v[i], f.type->append(m), rules_, item, &f); !st) return st;
        }
        return Ok();
      }
    }
    return Ok();
  }

 private:
  // The path is that of the enclosing record; the field entry supplies the last step. Depth says
  // how far inside the field the bad value lies: 0 for the field's value, 1 for an element, 2 for
  // a text within a list of kTextLists.
  JSONReadPlace at(const JSONField& f, int depth = 0) const {
    return JSONReadPlace{&type_, path_, &f, nullptr, depth};
  }
  Status mismatch(const JSONField& f, const json& got, int depth = 0) const {
    return Fail(rules_.mismatch(at(f, depth), got));
  }

  Status readInteger(const JSONField& f, const json& v, void* m) const {
    // nlohmann counts unsigned values as integers here, but a number stored as floating point
    // fails, even a whole one such as 3.0.
    if (!v.is_number_integer()) return mismatch(f, v);
    int64_t n = 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      // With int64RangeCheck on, 9223372036854775807 is still accepted and 9223372036854775808 is
      // a mismatch.
      if (rules_.int64RangeCheck && u > static_cast<uint64_t>(INT64_MAX)) return mismatch(f, v);
      n = static_cast<int64_t>(u);
    } else {
      n = v.get<int64_t>();
    }
    switch (f.kind) {
      case JSONKind::kInt: as<int>(m) = static_cast<int>(n); break;
      case JSONKind::kMaybeInt: as<std::optional<int>>(m) = static_cast<int>(n); break;
      case JSONKind::kMaybeInt64: as<std::optional<int64_t>>(m) = n; break;
      default: as<int64_t>(m) = n; break;
    }
    return Ok();
  }

  // A text element of a list or map; false (with `st` set) on a value of another type.
  bool text(const JSONField& f, const json& item, std::string& out, Status& st) const {
    if (item.is_string()) {
      out = item.get<std::string>();
      return true;
    }
    // Null stands for an empty text only where the rules allow it.
    if (item.is_null() && rules_.nullTextItems) {
      out.clear();
      return true;
    }
    st = mismatch(f, item, 1);
    return false;
  }

  Status readTexts(const JSONField& f, const json& v, std::vector<std::string>& out) const {
    if (!v.is_array()) return mismatch(f, v);
    // Elements are gathered aside and moved in at the end, so a bad element leaves the member as
    // it was; the two map readers do the same.
    std::vector<std::string> items;
    Status st = Ok();
    for (const auto& item : v) {
      if (!text(f, item, items.emplace_back(), st)) return st;
    }
    out = std::move(items);
    return Ok();
  }

  Status readTextMap(const JSONField& f, const json& v, TextMap& out) const {
    if (!v.is_object()) return mismatch(f, v);
    TextMap items;
    Status st = Ok();
    for (const auto& [k, item] : v.items()) {
      if (!text(f, item, items[k], st)) return st;
    }
    out = std::move(items);
    return Ok();
  }

  Status readTextLists(const JSONField& f, const json& v, TextLists& out) const {
    if (!v.is_object()) return mismatch(f, v);
    TextLists lists;
    for (const auto& [name, values] : v.items()) {
      if (values.is_null()) {
        // Indexing alone creates the entry: {"a": null, "b": [], "c": ["x"]} gives an empty list
        // for "a", nothing for "b" and one text for "c".
        lists[name];
        continue;
      }
      if (!values.is_array()) return mismatch(f, values, 1);
      // An empty list adds no entry.
      for (const auto& item : values) {
        // A null here is a mismatch whatever nullTextItems says.
        if (!item.is_string()) return mismatch(f, item, 2);
        lists[name].push_back(item.get<std::string>());
      }
    }
    out = std::move(lists);
    return Ok();
  }

  const JSONRecordType& type_;
  std::string_view path_;
  const JSONReadRules& rules_;
};

}  // namespace

// Adds the fields to an object that may already hold others; new keys follow in table order. The
// const_cast is there because the field's accessor takes a mutable pointer, and the record is only
// read through it.
void PutJSONFields(ordered_json& o, std::span<const JSONField> fields, const void* record) {
  for (const auto& f : fields) {
    const void* m = f.member(const_cast<void*>(record));
    if (f.omit != JSONOmit::kNever && isEmpty(f, m)) {
      // kNullIfEmpty keeps the key with a null value; the other omit rules drop the key.
      if (f.omit == JSONOmit::kNullIfEmpty) o[f.key] = nullptr;
      continue;
    }
    o[f.key] = valueOf(f, m);
  }
}

ordered_json WriteJSONFields(const JSONRecordType& type, const void* record) {
  ordered_json o = ordered_json::object();
  PutJSONFields(o, type.fields, record);
  return o;
}

// Fields are read in table order, not in the order of the text, and the first failure stops the
// loop with earlier fields already assigned. A caller that needs all or nothing must read into a
// copy.
Status ReadJSONFields(const JSONRecordType& type, const json& data, void* record, const JSONReadRules& rules,
                      std::string_view path, const JSONField* parent) {
  // No field is given in this place because the record itself has the wrong type; the parent
  // field, when there is one, tells where it was expected.
  if (!data.is_object()) return Fail(rules.mismatch(JSONReadPlace{&type, path, nullptr, parent}, data));
  fieldReader reader(type, path, rules);
  for (const auto& f : type.fields) {
    auto it = data.find(f.key);
    // An absent key and an explicit null both leave the member at its present value, so defaults
    // set beforehand survive and null does not clear an optional.
    if (it == data.end() || it->is_null()) continue;
    if (auto st = reader.read(f, *it, f.member(record)); !st) return st;
  }
  return Ok();
}

// Joins with a dot, "a" and "b" giving "a.b"; at the top level, where the path is empty, the key
// stands alone.
std::string JSONChildPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

}  // namespace quarnel
