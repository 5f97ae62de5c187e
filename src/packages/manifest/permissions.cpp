/*
 * Folds the spellings of a notification capability into two kinds; unknown text is not rejected
 * here.
 */
#include "packages/manifest/permissions.h"

#include "base/strings.h"

namespace quarnel::packages {

std::string normalizeNotificationCapability(std::string_view capability) {
  const std::string c = TrimSpace(capability);
  if (c == "schedule" || c == "notification.schedule") return "schedule";
  return "send";
}

}  // namespace quarnel::packages
