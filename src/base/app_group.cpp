/*
 * Locates the data folder shared by the program group and turns file URLs into local paths. The
 * folder's name comes from the team id, and its parent from the environment, with the home folder
 * as fallback.
 */
#include "base/app_group.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/net/url_path.h"
#include "base/paths.h"
#include "base/strings.h"

#ifndef QUARNEL_TEAM_ID
// Applies when the build sets no id; another value moves the shared folder.
#define QUARNEL_TEAM_ID "QRNLDEV001"
#endif

namespace quarnel {

std::string_view quarnelTeamID() { return QUARNEL_TEAM_ID; }

std::string quarnelAppGroupID() { return fmt::format("{}.quarnel", quarnelTeamID()); }

std::optional<std::string> quarnelGroupContainerPathFor(std::string_view xdgDataHome, std::string_view home) {
  std::string data = TrimSpace(xdgDataHome);
  // A relative value is treated like an unset one. With the home "/home/u" the parent becomes
  // "/home/u/.local/share".
  if (data.empty() || !path::IsAbs(data)) {
    std::string h = TrimSpace(home);
    if (h.empty() || !path::IsAbs(h)) return std::nullopt;
    data = path::Join({h, ".local/share"});
  }
  return path::Join({data, quarnelAppGroupID()});
}

Result<std::string> quarnelGroupContainerPath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  auto home = UserHomeDir();
  auto found = quarnelGroupContainerPathFor(xdg != nullptr ? xdg : "", home ? *home : std::string());
  if (!found) return Fail(fmt::format("无法访问 Quarnel 共享容器 {}", quarnelAppGroupID()));
  return *found;
}

std::optional<std::string> localPathOfFileURL(std::string_view url) {
  const std::string trimmed = TrimSpace(url);
  std::string_view rest = trimmed;
  if (rest.size() < 5 || !EqualFold(rest.substr(0, 5), "file:")) return std::nullopt;
  rest.remove_prefix(5);
  // Cut before decoding, so an encoded "%3F" stays in the name: "/a%3Fb?x" gives "/a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !EqualFold(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!HasPrefix(rest, "/")) return std::nullopt;
  auto decoded = net::PathUnescape(rest);
  // A zero byte would end the path early in C calls, so it is refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return *decoded;
}

}  // namespace quarnel
