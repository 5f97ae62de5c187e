// The files the phone page loads from "/phone-bridge/assets/", embedded into the program at
// build time from src/phone_bridge/assets (nothing is read from disk when they are served).
#pragma once

#include <optional>
#include <string_view>

namespace quarnel::phone_bridge {

// The embedded file of that name, if there is one.
std::optional<std::string_view> phoneBridgeAsset(std::string_view name);

}  // namespace quarnel::phone_bridge
