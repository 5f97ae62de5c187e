// Tells the program's own resource warnings (a nearly full disk on the test machine, say)
// apart from the toasts a test sends, so that a test counting its toasts holds on any machine.
#pragma once

#include "base/json.h"
#include "notify_bridge/resource_notifier.h"

namespace quarnel::testing {

inline bool IsResourceWarning(const json& toast) {
  if (!toast.is_object()) return false;
  const auto title = toast.value("title", "");
  return title == notify_bridge::kResourceWarningTitleZh || title == notify_bridge::kResourceWarningTitleEn;
}

}  // namespace quarnel::testing
