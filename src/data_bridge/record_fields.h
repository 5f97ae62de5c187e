// Reads a few top-level fields of a stored JSON object without building the rest of it.
//
// A find looks at the fields its filter and its order name, and at whole objects only for
// the page it returns. The quick reader walks the text once, checking it as strictly as the
// full decoder does, and decodes only the values of the named fields. A text it is not sure
// of (an escaped key, deep nesting, a number that might overflow, anything malformed) is
// decoded whole with decodeJSONMap instead, so the values, and the failure of a text that
// is not a JSON object, are exactly the full decoder's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data_bridge/bridge_value.h"

namespace quarnel::data_bridge {

class RecordFieldReader {
 public:
  explicit RecordFieldReader(std::vector<std::string> names) : names_(std::move(names)) {}

  const std::vector<std::string>& names() const { return names_; }

  // Sets values[i] to the value of names()[i] in the object `text` (null when the object
  // lacks it; the later of repeated keys). Fails as decodeJSONMap fails on the text.
  Status read(std::string_view text, std::vector<Value>& values) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace quarnel::data_bridge
