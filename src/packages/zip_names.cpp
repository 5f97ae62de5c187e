/*
 * Brings archive entry names into one cleaned slash form and tells which of them would still lead
 * outside the target folder. The test knows only "/" as a separator, so names need the cleaning
 * first.
 */
#include "packages/zip_names.h"

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::packages {

std::string cleanZipName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() > 1 && HasPrefix(s, "./")) s.erase(0, 2);
  // Cleaning gathers inner ".." elements at the front: "a\..\..\x" is "a/../../x" by now and
  // becomes "../x", which isUnsafeZipPath refuses.
  s = path::Clean(s);
  if (s == ".") return "";
  return s;
}

bool isUnsafeZipPath(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/') return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 3 && letter(name[0]) && name[1] == ':' && name[2] == '/') return true;
  return name == ".." || HasPrefix(name, "../") || name.find("/../") != std::string_view::npos;
}

}  // namespace quarnel::packages
