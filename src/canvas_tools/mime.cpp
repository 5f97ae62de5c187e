/*
 * Reduces media type strings and data URLs to the bare type, working on text alone.
 */
#include "canvas_tools/mime.h"

#include "base/strings.h"

namespace quarnel::canvas_tools {

std::string canvasNormalizeMIMEType(std::string_view type) {
  std::string t = ToLower(TrimSpace(type));
  if (const size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  // The cut can leave a space behind: " Image/PNG ; q=1" becomes "image/png " and only then
  // "image/png".
  return TrimSpace(t);
}

}  // namespace quarnel::canvas_tools

namespace quarnel::canvas_tools {

std::string canvasDataURLMimeType(std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  const std::string trimmed = TrimSpace(text);
  if (!HasPrefix(trimmed, kPrefix)) return "";
  const std::string_view rest = std::string_view(trimmed).substr(kPrefix.size());
  const size_t end = rest.find_first_of(";,");
  if (end == std::string_view::npos) return "";
  return std::string(rest.substr(0, end));
}

}  // namespace quarnel::canvas_tools
