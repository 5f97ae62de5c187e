/*
 * Converts between JSON and Value, compares Values across number kinds and renders them as text,
 * while keeping the digits of integers too long for 64 bits. JSON text goes through
 * parseJSONValue, whose ValueBuilder assembles containers on a stack from parser events; JSON that
 * is already parsed goes through the recursive fromJSON. Both send unsigned integers to
 * wholeNumber and kept literals to numberLiteral, so a number gets the same kind by either route.
 * On the way out, valueToJSON gives ordinary JSON numbers and valueToExactJSON retains the digits
 * of long ones. The functions share no mutable state, and a builder serves a single parse.
 */
#include "data_bridge/bridge_value.h"

#include "base/json_exact.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quarnel::data_bridge {

namespace {

// The value a number kept as text spells, when it spells one.
bool numberTextValue(const std::string& text, double* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars does not accept a leading plus sign, so "+5" is read from the 5 on.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  // The whole text has to be consumed: an empty text, "12abc" and a value out of a double's range
  // such as "1e999" all give false.
  return ptr == last && first != last && ec == std::errc();
}

// The kind tells which of the three value fields counts; the others stay zero. kNone marks
// something that has no numeric value.
struct NumberOf {
  enum Kind { kNone, kSigned, kUnsigned, kFloat } kind = kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

NumberOf numberOf(const Value& v) {
  NumberOf n;
  if (auto p = v.get<int64_t>()) {
    n.kind = NumberOf::kSigned;
    n.i = *p;
  } else if (auto p = v.get<uint64_t>()) {
    n.kind = NumberOf::kUnsigned;
    n.u = *p;
  } else if (auto p = v.get<double>()) {
    n.kind = NumberOf::kFloat;
    n.d = *p;
  } else if (auto p = v.get<NumberText>()) {
    // Text is compared through its double value. Text that spells no number leaves the kind at
    // kNone, which operator== treats as unequal.
    double d = 0;
    if (numberTextValue(p->text, &d)) {
      n.kind = NumberOf::kFloat;
      n.d = d;
    }
  }
  return n;
}

// Integers beyond 2^53 in magnitude may be rounded here, which is why numbersEqual compares pairs
// of integers without it.
double asDouble(const NumberOf& n) {
  switch (n.kind) {
    case NumberOf::kSigned: return static_cast<double>(n.i);
    case NumberOf::kUnsigned: return static_cast<double>(n.u);
    default: return n.d;
  }
}

bool numbersEqual(const NumberOf& a, const NumberOf& b) {
  if (a.kind == NumberOf::kSigned && b.kind == NumberOf::kSigned) return a.i == b.i;
  if (a.kind == NumberOf::kUnsigned && b.kind == NumberOf::kUnsigned) return a.u == b.u;
  // The sign is tested before the cast: -1 cast to uint64_t would be 18446744073709551615 and
  // would equal that unsigned number.
  if (a.kind == NumberOf::kSigned && b.kind == NumberOf::kUnsigned) return a.i >= 0 && static_cast<uint64_t>(a.i) == b.u;
  if (a.kind == NumberOf::kUnsigned && b.kind == NumberOf::kSigned) return b.i >= 0 && static_cast<uint64_t>(b.i) == a.u;
  // Reached when at least one side is a double, so 1 equals 1.0. The integer is rounded first:
  // 9007199254740993 equals the double 9007199254740992.
  return asDouble(a) == asDouble(b);
}

// A non-negative JSON integer: signed when it fits, so that one number has one kind
// whichever way it was parsed; unsigned only beyond the signed range.
Value wholeNumber(uint64_t n) {
  // The JSON parser reports a plain 5 as unsigned, and it becomes a signed 5 here.
  // 9223372036854775808 is one past the signed limit and stays unsigned.
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(n));
  return Value(n);
}

// A number the parser could hold only as a double, from its literal: an integer literal (too
// long for 64 bits) keeps its digits, a decimal or an exponent is the double.
Value numberLiteral(double d, const std::string& text) {
  // "18446744073709551616" is 2^64 and is kept as text, while "1.50" becomes the double 1.5 and
  // loses its trailing zero.
  if (IsJSONIntegerLiteral(text)) return Value(NumberText{text});
  return Value(d);
}

// Builds a Value from the parser's events, keeping each number's written kind.
class ValueBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The return value of each event tells the parser whether to go on; only parse_error stops it.
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(static_cast<int64_t>(n))); }
  bool number_unsigned(number_unsigned_t n) { return put(wholeNumber(static_cast<uint64_t>(n))); }
  bool number_float(number_float_t d, const string_t& text) { return put(numberLiteral(d, text)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  // Required by the parser's event interface; JSON text has no binary values.
  bool binary(binary_t&) { return put(Value()); }
  // An opened container stays on the stack and joins its parent when it is closed. The size
  // argument is ignored.
  bool start_object(std::size_t) {
    stack_.push_back(Frame{Value(ValueMap{}), {}});
    return true;
  }
  // Held in the object's own frame until the value arrives, so it survives while a nested
  // container is built above it.
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{Value(ValueList{}), {}});
    return true;
  }
  bool end_array() { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  // Moves the result out, so it is to be called once, after a parse that succeeded.
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // A container still being filled; the key is used when that container is an object.
  struct Frame {
    Value container;
    std::string key;
  };

  // Places a finished value: with nothing open it is the document itself, otherwise it goes into
  // the innermost open container.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* list = top.container.get<ValueList>()) {
      list->push_back(std::move(v));
    } else if (auto* map = top.container.get<ValueMap>()) {
      // A repeated key keeps the later value, as JSON decoders do.
      (*map)[top.key] = std::move(v);
    }
    return true;
  }
  // The container is moved out before its frame is destroyed, and the frame is removed before put,
  // so that the value lands in the parent. For {"a":[1]} the closed list goes into the object
  // under "a", and the closed object then becomes the root.
  bool pop() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

// Serves both the sorted and the insertion-ordered JSON type, calling itself for the items of
// arrays and objects.
template <class J>
Value fromJSON(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return wholeNumber(j.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::binary: {
      // A number read with its digits (base/json_exact.h), as parseJSONValue keeps one.
      const auto& b = j.get_binary();
      // Binary data without the exact-number mark has no counterpart here and becomes null.
      if (!b.has_subtype() || b.subtype() != kExactJSONNumberSubtype) return Value();
      const std::string text(b.begin(), b.end());
      return numberLiteral(std::strtod(text.c_str(), nullptr), text);
    }
    case nlohmann::json::value_t::string: return Value(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& item : j) list.push_back(fromJSON(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (auto it = j.begin(); it != j.end(); ++it) map[it.key()] = fromJSON(it.value());
      return Value(std::move(map));
    }
    default: return Value();
  }
}

}  // namespace

bool Value::isNumber() const {
  return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_) ||
         std::holds_alternative<double>(v_) || std::holds_alternative<NumberText>(v_);
}

bool Value::operator==(const Value& other) const {
  if (isNumber() && other.isNumber()) {
    // Equal text is settled before any conversion, so an integer too large for a double still
    // equals itself. Differing texts are compared by their double values.
    if (auto a = get<NumberText>(), b = other.get<NumberText>(); a && b && a->text == b->text) return true;
    NumberOf x = numberOf(*this), y = numberOf(other);
    if (x.kind == NumberOf::kNone || y.kind == NumberOf::kNone) return false;
    return numbersEqual(x, y);
  }
  // Reached when at least one side is not a number; values of different types are unequal, so 1
  // and "1" differ.
  return v_ == other.v_;
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  // NaN and infinity must be gone before the search for "e" below, since their printed forms
  // contain no exponent.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back to d, in exponent form, tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  // For 123456 the text is "1.23456e+05", so the exponent is 5 and the plain form "123456" is
  // returned; 1234567 has exponent 6 and stays "1.234567e+06". At the low end 0.0001 is written
  // plainly and 0.00001 gives "1e-05".
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return text;  // "1e+06", "1.5e-05"
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string formatTimeValue(const TimeValue& t) {
  // Moving the instant by the offset makes the UTC formatter print local clock time; the "Z" is
  // then replaced by the offset. 10:00 UTC with an offset of 19800 seconds reads 15:30 and ends in
  // "+05:30".
  const SystemTime shifted = t.instant + std::chrono::seconds(t.offsetSeconds);
  std::string text = FormatRFC3339UTC(shifted);  // "...Z"
  if (t.offsetSeconds == 0) return text;
  text.pop_back();
  int off = t.offsetSeconds;
  char sign = '+';
  // The sign is split off first because division and remainder of a negative number would both be
  // negative. -12600 gives "-" and 12600, hence "-03:30".
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  return text + buf;
}

// Text for display, not for parsing back: strings are unquoted at every depth. The list
// [1,"a",null] gives "[1 a <nil>]" and the object {"a":1} gives "map[a:1]".
std::string defaultText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return formatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          return formatTimeValue(x);
        } else if constexpr (std::is_same_v<T, NumberText>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += defaultText(x[i]);
          }
          return out + "]";
        } else {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, item] : x) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            out += defaultText(item);
          }
          return out + "]";
        }
      },
      v.storage());
}

Value valueFromJSON(const json& j) { return fromJSON(j); }
Value valueFromJSON(const ordered_json& j) { return fromJSON(j); }

ordered_json valueToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for NaN or infinity, so they become null.
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          return formatTimeValue(x);
        } else if constexpr (std::is_same_v<T, NumberText>) {
          // The text is parsed again to give a JSON number. Text that is not a JSON number, such
          // as "+5", is sent as a string instead.
          if (auto parsed = ParseOrderedJSON(x.text); parsed && parsed->is_number()) return *parsed;
          return x.text;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          ordered_json out = ordered_json::array();
          for (const auto& item : x) out.push_back(valueToJSON(item));
          return out;
        } else {
          ordered_json out = ordered_json::object();
          for (const auto& [k, item] : x) out[k] = valueToJSON(item);
          return out;
        }
      },
      v.storage());
}

json valueToExactJSON(const Value& v) {
  if (const auto* n = v.get<NumberText>()) {
    // The parse only checks that the text is a JSON number; the result is built from the text
    // itself, so no digit is lost. Lists and maps below pass their items through this same
    // function.
    if (auto parsed = ParseJSON(n->text); parsed && parsed->is_number()) return MakeExactJSONNumber(n->text);
    return n->text;
  }
  if (const auto* list = v.get<ValueList>()) {
    json out = json::array();
    for (const auto& item : *list) out.push_back(valueToExactJSON(item));
    return out;
  }
  if (const auto* map = v.get<ValueMap>()) {
    json out = json::object();
    for (const auto& [k, item] : *map) out[k] = valueToExactJSON(item);
    return out;
  }
  if (const auto* b = v.get<bool>()) return *b;
  if (const auto* i = v.get<int64_t>()) return *i;
  if (const auto* u = v.get<uint64_t>()) return *u;
  if (const auto* d = v.get<double>()) return std::isfinite(*d) ? json(*d) : json(nullptr);
  if (const auto* s = v.get<std::string>()) return *s;
  if (const auto* b = v.get<Bytes>()) return b->data;
  if (const auto* t = v.get<TimeValue>()) return formatTimeValue(*t);
  // What remains is the null value, as the other types have been handled above.
  return nullptr;
}

Result<Value> parseJSONValue(std::string_view text) {
  ValueBuilder builder;
  bool ok = false;
  // An exception thrown during the parse is turned into an ordinary failure result.
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // The shared parser words the failure the way every other JSON failure reads.
    auto plain = ParseJSON(text);
    if (!plain) return Fail(plain.error());
    return Fail(Error(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

}  // namespace quarnel::data_bridge
