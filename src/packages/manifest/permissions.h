// The fixed permission and capability sets of app manifests, shared with the AI, data and
// notification bridges.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarnel::packages {

// AI feature ids: the members of `capabilities.ai.features` and of "ai." permissions.
inline constexpr std::array<std::string_view, 5> kAIBridgeFeatures = {
    "ai.text.generate", "ai.vision.analyze", "ai.image.generate", "ai.model3d.generate", "ai.video.generate"};
// The "data." permissions the data bridge knows.
inline constexpr std::array<std::string_view, 8> kDataBridgePermissions = {
    "data.read", "data.query", "data.action", "data.write", "data.sync", "data.export", "data.schema", "data.admin"};
// The kinds of `capabilities.notification.capabilities` after normalising.
inline constexpr std::array<std::string_view, 2> kNotificationCapabilityKinds = {"send", "schedule"};
// The "notification." permissions.
inline constexpr std::array<std::string_view, 2> kNotificationPermissions = {"notification.send",
                                                                             "notification.schedule"};

template <size_t N>
constexpr bool setContains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto m : set) {
    if (m == v) return true;
  }
  return false;
}

// A notification capability's kind: the trimmed text "schedule" or "notification.schedule"
// gives "schedule"; every other text, the empty one included, gives "send".
std::string normalizeNotificationCapability(std::string_view capability);

}  // namespace quarnel::packages
