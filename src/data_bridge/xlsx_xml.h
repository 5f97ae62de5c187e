// Names in the parts of a workbook, which may carry a namespace prefix ("x:row").
#pragma once

#include <string_view>

namespace quarnel::data_bridge {

// The local part of an XML name: what follows its last ":".
inline std::string_view xmlLocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace quarnel::data_bridge
