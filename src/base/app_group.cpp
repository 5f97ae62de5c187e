#include "base/app_group.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"

#ifndef QUARNEL_TEAM_ID
#define QUARNEL_TEAM_ID "QRNLDEV001"
#endif

namespace quarnel {

std::string_view quarnelTeamID() { return QUARNEL_TEAM_ID; }

std::string quarnelAppGroupID() { return fmt::format("{}.quarnel", quarnelTeamID()); }

std::optional<std::string> quarnelGroupContainerPathFor(std::string_view xdgDataHome, std::string_view home) {
  std::string data = TrimSpace(xdgDataHome);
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

}  // namespace quarnel
