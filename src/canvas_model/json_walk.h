// The Canvas records' JSON forms: each record lists its keys once, in the order they are
// written, in a walk that the writer and the reader both take.
//
//   template <class F, Walked<Status> V>
//   void fields(F& f, V& v) {
//     f.always("running", v.running);  // written as it is
//     f.omit("lastError", v.lastError);  // left out while empty, false or zero
//   }
//   auto w = CanvasJSONWriting(j);  fields(w, status);
//   auto r = CanvasJSONReading(j, "Status");  fields(r, status);
//
// Reading takes the JSON library's conversions: a key missing or null leaves its field as it
// is, a value the library cannot convert throws its type error, and a value that is not an
// object throws std::invalid_argument "json: cannot read <type> into <record>". A record only
// ever written calls the writer alone.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace quarnel::canvas {

// J is json or ordered_json; a record in a list or map is written by its to_json.
template <class J>
struct CanvasJSONWriter {
  J& j;
  template <class V>
  void always(const char* key, const V& v) {
    j[key] = v;
  }
  void omit(const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  }
  void omit(const char* key, bool v) {
    if (v) j[key] = v;
  }
  void omit(const char* key, int v) {
    if (v != 0) j[key] = v;
  }
  void omit(const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  }
  void omit(const char* key, uint64_t v) {
    if (v != 0) j[key] = v;
  }
  void omit(const char* key, double v) {
    if (v != 0) j[key] = v;
  }
  template <class V>
  void omit(const char* key, const std::vector<V>& v) {
    if (!v.empty()) j[key] = v;
  }
  template <class V>
  void omit(const char* key, const std::map<std::string, V>& v) {
    if (!v.empty()) j[key] = v;
  }
};

// Makes `j` an empty object and answers the writer of its keys.
template <class J>
CanvasJSONWriter<J> CanvasJSONWriting(J& j) {
  j = J::object();
  return CanvasJSONWriter<J>{j};
}

// Reads a key into the field when present and not null; a value of the wrong type throws.
template <class J>
struct CanvasJSONReader {
  const J& j;
  template <class V>
  void operator()(const char* key, V& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    it->get_to(out);
  }
  // The writer's two rules read alike.
  template <class V>
  void always(const char* key, V& out) const {
    (*this)(key, out);
  }
  template <class V>
  void omit(const char* key, V& out) const {
    (*this)(key, out);
  }
};

// The reader of `j`'s keys; throws when `j` is not an object, naming the record.
template <class J>
CanvasJSONReader<J> CanvasJSONReading(const J& j, const char* record) {
  if (!j.is_object()) {
    throw std::invalid_argument(fmt::format("json: cannot read {} into {}", j.type_name(), record));
  }
  return CanvasJSONReader<J>{j};
}

// V is the record T: const when the writer walks it, not when the reader fills it.
template <class V, class T>
concept Walked = std::same_as<std::remove_const_t<V>, T>;

}  // namespace quarnel::canvas
