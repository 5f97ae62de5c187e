// Decoding of a connector tool's arguments into typed fields, as a JSON decoder into a
// record would: keys a record does not name are ignored, null leaves a field empty, a value
// of another type (a fraction for an integer among them) fails with the decoder's message.
// The first failure is kept; later reads answer empty values, or, in the lenient mode,
// go on decoding the keys that decode (for tools that ignore a failed decode and proceed
// with what they could read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

class argDecoder {
 public:
  // Blank bytes and null decode as an empty object; anything but an object fails.
  explicit argDecoder(std::string_view bytes, bool lenient = false);

  bool ok() const { return err_.empty(); }
  const Error& error() const { return err_; }

  std::string str(const char* key);
  int64_t integer(const char* key);
  // A number (integer or fraction) as a double.
  double number(const char* key);
  bool boolean(const char* key);
  std::vector<std::string> strings(const char* key);
  // An integer that may be absent (none when absent or null).
  std::optional<int64_t> optionalInteger(const char* key);
  // A JSON object; none when absent or null.
  std::optional<json> object(const char* key);
  // Any JSON value; none when absent or null.
  std::optional<json> value(const char* key);

 private:
  const json* find(const char* key) const;
  void mismatch(const char* key, const json& v, const char* type);

  json obj_;
  Error err_;
  bool lenient_ = false;
};

}  // namespace quarnel::connectors
