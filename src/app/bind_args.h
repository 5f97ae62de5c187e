// Binding typed operations into the operation table: each call's JSON array of positional
// arguments is checked (their number, then each one's kind, in order) and decoded before the
// operation runs; the operation's result is answered as JSON (null for one whose only result
// is its error). Records decode by their JSON keys: missing keys keep their zero values,
// unknown keys are ignored.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell/binding_status.h"
#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

// "null", "boolean", "number", "string", "array" or "object".
const char* jsonKindName(const json& v);

// Refuses an argument list that is not an array of n values.
Status expectArgCount(std::string_view op, const json& args, size_t n);

template <class T>
struct argDecoder;

template <>
struct argDecoder<std::string> {
  static Result<std::string> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_string()) {
      return Fail(kInvalidArgumentCode,
                  fmt::format("{}: argument {} must be a string, got {}", op, i + 1, jsonKindName(v)));
    }
    return v.get<std::string>();
  }
};

template <>
struct argDecoder<bool> {
  static Result<bool> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_boolean()) {
      return Fail(kInvalidArgumentCode,
                  fmt::format("{}: argument {} must be a boolean, got {}", op, i + 1, jsonKindName(v)));
    }
    return v.get<bool>();
  }
};

template <>
struct argDecoder<int> {
  static Result<int> decode(std::string_view op, const json& v, size_t i) {
    if (v.is_number_integer()) {
      const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : v.get<int64_t>();
      if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
      return Fail(kInvalidArgumentCode, fmt::format("{}: argument {} is out of range", op, i + 1));
    }
    return Fail(kInvalidArgumentCode,
                fmt::format("{}: argument {} must be an integer, got {}", op, i + 1, jsonKindName(v)));
  }
};

// A 64-bit integer, passed on as it came.
template <>
struct argDecoder<int64_t> {
  static Result<int64_t> decode(std::string_view op, const json& v, size_t i) {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return Fail(kInvalidArgumentCode, fmt::format("{}: argument {} is out of range", op, i + 1));
      }
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return Fail(kInvalidArgumentCode,
                fmt::format("{}: argument {} must be an integer, got {}", op, i + 1, jsonKindName(v)));
  }
};

// A list of texts; null is the empty list.
template <>
struct argDecoder<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(std::string_view op, const json& v, size_t i) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) {
      return Fail(kInvalidArgumentCode,
                  fmt::format("{}: argument {} must be a list of strings, got {}", op, i + 1, jsonKindName(v)));
    }
    for (const json& item : v) {
      if (!item.is_string()) {
        return Fail(kInvalidArgumentCode,
                    fmt::format("{}: argument {} must be a list of strings, holding {}", op, i + 1, jsonKindName(item)));
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

// A record kept as its JSON object.
template <>
struct argDecoder<json> {
  static Result<json> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(kInvalidArgumentCode,
                  fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    return v;
  }
};

// A record read by its own reader (`read(v)` answering Result<T>): anything but an object is
// refused; the reader's failure comes back naming the operation and the argument.
template <class T, class Reader>
Result<T> decodeRecordArg(std::string_view op, const json& v, size_t i, Reader read) {
  if (!v.is_object()) {
    return Fail(kInvalidArgumentCode,
                fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
  }
  Result<T> r = read(v);
  if (!r) return Fail(kInvalidArgumentCode, fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
  return r;
}

// The decoder of an argument record read by its service's own reader `Read`.
template <class T, auto Read>
struct recordArgDecoder {
  static Result<T> decode(std::string_view op, const json& v, size_t i) {
    return decodeRecordArg<T>(op, v, i, Read);
  }
};

// A record decoded by its from_json.
template <class T>
struct argDecoder {
  static Result<T> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(kInvalidArgumentCode,
                  fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      return Fail(kInvalidArgumentCode, fmt::format("{}: argument {}: {}", op, i + 1, e.what()));
    }
  }
};

// An operation's outcome as the table answers it.
inline Result<json> toAnswer(Result<json> r) { return r; }
inline Result<json> toAnswer(const Status& st) {
  if (!st) return Fail(st.error());
  return json(nullptr);
}
template <class T>
Result<json> toAnswer(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(std::move(*r));
}

// A record that writes itself with toJSON (its own keys and omissions), and a list of them.
template <class T>
concept SelfEncodingRecord = requires(const T& v) { v.toJSON(); };
template <SelfEncodingRecord T>
Result<json> toAnswer(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(r->toJSON());
}
template <SelfEncodingRecord T>
Result<json> toAnswer(Result<std::vector<T>> r) {
  if (!r) return Fail(r.error());
  json out = json::array();
  for (const T& v : *r) out.push_back(json(v.toJSON()));
  return out;
}

// A record written by a free toJSON of its own namespace (found by argument lookup), and a
// list of them.
template <class T>
concept FreeEncodingRecord = !SelfEncodingRecord<T> && requires(const T& v) { toJSON(v); };
template <FreeEncodingRecord T>
Result<json> toAnswer(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(toJSON(*r));
}
template <FreeEncodingRecord T>
Result<json> toAnswer(Result<std::vector<T>> r) {
  if (!r) return Fail(r.error());
  json out = json::array();
  for (const T& v : *r) out.push_back(json(toJSON(v)));
  return out;
}

namespace detail {

template <class... A, class F, size_t... I>
Result<json> callDecoded([[maybe_unused]] std::string_view op, [[maybe_unused]] const json& args, const F& fn,
                         std::index_sequence<I...>) {
  std::tuple<Result<std::decay_t<A>>...> decoded{argDecoder<std::decay_t<A>>::decode(op, args[I], I)...};
  std::optional<Error> refused;
  ((!refused && !std::get<I>(decoded) ? (refused = std::get<I>(decoded).error(), 0) : 0), ...);
  if (refused) return Fail(std::move(*refused));
  return toAnswer(fn(std::move(*std::get<I>(decoded))...));
}

}  // namespace detail

// Binds fn, taking arguments of the types A..., under the name.
template <class... A, class F>
void bindOperation(OperationTable& table, const std::string& name, F fn) {
  table[name] = [name, fn = std::move(fn)](const json& args) -> Result<json> {
    if (auto st = expectArgCount(name, args, sizeof...(A)); !st) return Fail(st.error());
    return detail::callDecoded<A...>(name, args, fn, std::index_sequence_for<A...>{});
  };
}

}  // namespace quarnel::app
