// The one value type of the data bridge for loosely typed values: what app JSON, dataset
// rows, source readers and the find engines hand around. JSON is only the form at the edges.
//
// Whole numbers keep their kind (signed or unsigned 64-bit) so that an id beyond 2^53 stays
// exact; a JSON integer too long even for that is kept as its text. Numbers of different
// kinds compare by value (7 equals 7.0).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::data_bridge {

// A byte string read from a database (BLOB).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A time value with the zone offset it was read with (seconds east of UTC).
struct TimeValue {
  SystemTime instant{};
  int offsetSeconds = 0;
  bool operator==(const TimeValue&) const = default;
};

// A number kept as the text it was written with.
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // keys in ascending byte order

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, TimeValue,
                               NumberText, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T n) : v_(static_cast<int64_t>(n)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T n) : v_(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(TimeValue t) : v_(t) {}
  Value(NumberText n) : v_(std::move(n)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  // A whole number, a floating-point number or a number kept as text.
  bool isNumber() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  // Equal kinds compare as they are; numbers of any kind compare by value (a number kept
  // as text by the value it spells).
  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

// The default text form of a value: "<nil>" for null, "true"/"false", whole numbers in
// decimal, floating-point numbers in their shortest form (plain decimal when the decimal
// exponent lies in -4..5, else exponent form: 1e+06, 1e-05, 1.5e+07), text as it is, bytes
// as their text, a number kept as text as written, a time as RFC 3339 with its offset,
// lists as "[a b]" and objects as "map[a:1 b:2]" with keys in ascending order.
std::string defaultText(const Value& v);
// The shortest-form text of a floating-point number as defaultText writes it.
std::string formatFloat(double d);

// RFC 3339 with whole seconds and the value's own offset ("Z" for UTC).
std::string formatTimeValue(const TimeValue& t);

// JSON at the edges. From JSON: integers keep their kind, an exact number (base/json_exact.h)
// that is whole keeps its digits as a number kept as text, other numbers are doubles. To
// JSON: bytes as text, a time as formatTimeValue, a number kept as text as the number it
// spells, a non-finite double as null.
Value valueFromJSON(const json& j);
Value valueFromJSON(const ordered_json& j);
ordered_json valueToJSON(const Value& v);
// The same for writing out with EncodeJSON (object keys in byte order), except that a number
// kept as text stays exact (MakeExactJSONNumber) where valueToJSON gives a double: stored
// records and the interface's answers of app data keep every digit.
json valueToExactJSON(const Value& v);

// Parses a JSON text into a value, keeping integer literals whole: those that fit 64 bits
// signed or unsigned as whole numbers, longer ones as their text; other numbers as doubles.
// The parser's message on failure.
Result<Value> parseJSONValue(std::string_view text);

}  // namespace quarnel::data_bridge
