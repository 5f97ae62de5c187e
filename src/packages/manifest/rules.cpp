/*
 * Decides app ids, package paths, permission matches and version order by text alone, without
 * state or file access. Text is trimmed before it is judged, except for the permission that a
 * caller asks about. CompareVersions settles development versions first and only then compares the
 * number lists that versionParts builds.
 */
#include "packages/manifest/rules.h"

#include <fmt/format.h>

#include <charconv>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::packages {

namespace {

bool isAppIDLead(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAppIDChar(char c) { return isAppIDLead(c) || c == '-' || c == '_' || c == '.'; }

// A decimal integer with an optional sign, within 64 bits; anything else reads 0.
int64_t decimalOrZero(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so the plus is dropped by hand.
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece has to be consumed: "8rc1" stops at "r" and reads 0, as does a number too
  // large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool IsValidAppID(std::string_view id) {
  // The same rule as ^[a-z0-9][a-z0-9-_.]{1,63}$ on the trimmed text; every accepted
  // character is one byte, so the length bound counts bytes.
  const std::string s = TrimSpace(id);
  if (s.size() < 2 || s.size() > 64) return false;
  if (!isAppIDLead(s.front())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!isAppIDChar(s[i])) return false;
  }
  return true;
}

Status validateBundleRelativePath(std::string_view value, std::string_view label) {
  const std::string v = TrimSpace(value);
  if (v.empty()) return Ok();
  if (v.starts_with("/")) return Fail(fmt::format("{} 必须是应用包内的相对路径", label));
  // Cleaning comes before the checks so that inner steps are resolved: "a/../../b" becomes "../b"
  // and fails, while "a/../b" becomes "b" and passes.
  const std::string cleaned = path::Clean(v);
  if (cleaned == "." || cleaned == "..") return Fail(fmt::format("{} 必须是应用包内的相对路径", label));
  if (cleaned.starts_with("../")) return Fail(fmt::format("{} 不能跳出应用包目录", label));
  return Ok();
}

bool hasDeclaredPermission(const std::vector<std::string>& entries, std::string_view wanted) {
  auto declared = [&](std::string_view p) {
    for (const auto& e : entries) {
      if (TrimSpace(e) == p) return true;
    }
    return false;
  };
  if (declared(wanted)) return true;
  // The family forms count only as declared entries; asking for "data.read" is met by "data", but
  // asking for "data" is not met by "data.read".
  if (wanted.starts_with("data.")) return declared("data.*") || declared("data");
  if (wanted.starts_with("notification.")) return declared("notification.*") || declared("notification");
  return false;
}

bool isDevelopmentVersion(std::string_view version) {
  const std::string v = ToLower(TrimSpace(version));
  return v == "dev" || v.ends_with("-dev");
}

std::vector<int64_t> versionParts(std::string_view version) {
  std::string v = TrimSpace(version);
  if (v.starts_with("v")) v.erase(0, 1);
  if (const size_t dash = v.find('-'); dash != std::string::npos) v.resize(dash);
  std::vector<int64_t> parts;
  for (const auto& piece : Split(v, ".")) parts.push_back(decimalOrZero(piece));
  if (parts.empty()) parts.push_back(0);
  return parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const bool devA = isDevelopmentVersion(a);
  const bool devB = isDevelopmentVersion(b);
  if (devA) return devB ? 0 : 1;
  if (devB) return -1;
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  // Parts compare as numbers, so "1.10" is newer than "1.9.3". The shorter list is padded with
  // zeros, which makes "v1.8.0-beta" equal to "1.8".
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace quarnel::packages
