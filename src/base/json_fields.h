// Helpers for writing a record's fields into its JSON object.
#pragma once

#include "base/json.h"

namespace quarnel {

// Sets o[key] = v unless v is empty: a text, list or map field left out of the record's JSON
// while it holds nothing.
template <class J, class V>
void PutIfSet(J& o, const char* key, const V& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace quarnel
