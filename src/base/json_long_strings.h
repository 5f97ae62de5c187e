#pragma once
// Long strings of a JSON text read in one pass each. The library's lexer reads a string one
// character at a time into a growing buffer, so a document holding one large text (a file
// written through a tool call) costs its size twice over and most of the parse time. Here the
// long strings are found, checked and decoded beforehand with the lexer's own rules, and the
// parser reads a skeleton of the text in which each of them is an empty string; a SAX wrapper
// puts the decoded value back where the parser reports that string. Any long string the check
// refuses leaves the text to the library as it is, so errors and their messages stay its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarnel {

// Strings from this many bytes of JSON text on are read beforehand.
inline constexpr size_t kLongJSONStringBytes = 64 * 1024;

struct JSONLongStrings {
  // The text with each long string replaced by "".
  std::string skeleton;
  // Each long string: its position among all the text's strings (keys included), its value.
  std::vector<std::pair<size_t, std::string>> values;
};

// The long strings of `text`; std::nullopt when it has none, or when one of them is not a
// valid JSON string (the library then reads the text as it is and reports the fault). With
// `decode` false they are only checked, and their values are left empty.
std::optional<JSONLongStrings> ExtractLongJSONStrings(std::string_view text,
                                                      size_t minBytes = kLongJSONStringBytes, bool decode = true);

// The same for a text the caller gives up, which is then only taken when the whole of it is
// valid JSON (the skeleton is accepted by the library): the largest long string is decoded
// over the text's own bytes and its value takes over the text's memory, so a request holding
// one large string costs that string once, not twice. `text` is left empty when the long
// strings are returned, and untouched when std::nullopt is (no long string, a faulty one, or a
// fault elsewhere: the library then reads the text as it is and reports the fault).
std::optional<JSONLongStrings> TakeLongJSONStrings(std::string& text, size_t minBytes = kLongJSONStringBytes);

// ParseJSON (base/json.h) for a text the caller gives up (a request body): the value of its
// largest long string takes over the text's memory instead of being copied out of it.
Result<nlohmann::json> ParseJSONTaking(std::string&& text);

// Decodes the JSON string token `token` (its quotes included) into `out` with the library's
// rules (escapes, surrogate pairs, control characters and well-formed UTF-8); false when the
// library would refuse it.
bool DecodeJSONStringToken(std::string_view token, std::string& out);

// The length of the leading run of p[0, n) that a JSON string holds as it is, with no look of
// its own: printable ASCII (DEL included) other than the quote and the backslash, and with
// `html` other than the "<", ">" and "&" the encoder escapes too. Checks sixteen bytes at a
// time, so a long text with few escapes is scanned at memory speed.
size_t JSONStringPlainRun(const char* p, size_t n, bool html = false);

// Passes a SAX handler's events on, the strings of the skeleton that stand for long strings
// replaced by their values (moved out of `strings`); a handler with a long_string() method
// hears of each such string value just before it gets it.
template <class SAX>
class LongStringSAX {
 public:
  LongStringSAX(SAX& inner, JSONLongStrings& strings) : inner_(inner), strings_(strings) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(std::int64_t v) { return inner_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return inner_.number_unsigned(v); }
  bool number_float(double v, const std::string& raw) { return inner_.number_float(v, raw); }
  bool string(std::string& v) {
    const bool substituted = Fill(v);
    if constexpr (requires { inner_.long_string(); }) {
      if (substituted) inner_.long_string();
    }
    return inner_.string(v);
  }
  template <class B>
  bool binary(B& v) {
    return inner_.binary(v);
  }
  bool start_object(std::size_t n) { return inner_.start_object(n); }
  bool key(std::string& k) {
    (void)Fill(k);
    return inner_.key(k);
  }
  bool end_object() { return inner_.end_object(); }
  bool start_array(std::size_t n) { return inner_.start_array(n); }
  bool end_array() { return inner_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    return inner_.parse_error(pos, token, e);
  }

 private:
  // Puts a long string's value in place of its stand-in; true when it did.
  bool Fill(std::string& v) {
    const bool substituted = next_ < strings_.values.size() && strings_.values[next_].first == index_;
    if (substituted) v = std::move(strings_.values[next_++].second);
    ++index_;
    return substituted;
  }

  SAX& inner_;
  JSONLongStrings& strings_;
  size_t index_ = 0;  // strings seen so far
  size_t next_ = 0;   // the next long string to put back
};

}  // namespace quarnel
