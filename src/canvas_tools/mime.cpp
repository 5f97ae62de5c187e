#include "canvas_tools/mime.h"

#include "base/strings.h"

namespace quarnel::canvas_tools {

std::string canvasNormalizeMIMEType(std::string_view type) {
  std::string t = ToLower(TrimSpace(type));
  if (const size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return TrimSpace(t);
}

}  // namespace quarnel::canvas_tools
