/*
 * Accepts two pack modes, picks the platform a build is for and passes progress to the caller's
 * callback when one is set.
 */
#include "packages/build/build_records.h"

#include "base/host_platform.h"

namespace quarnel::packages {

Result<QNAppPackMode> NormalizeQNAppPackMode(std::string_view mode) {
  if (mode.empty() || mode == kQNAppPackModeNormal) return QNAppPackMode(kQNAppPackModeNormal);
  if (mode == kQNAppPackModePython) return QNAppPackMode(kQNAppPackModePython);
  return Fail(Error("不支持的 QNAPP 打包方式: " + std::string(mode)));
}

PlatformSpec QNAppBuildOptions::currentPlatform() const {
  if (platform) return *platform;
  return PlatformSpec{HostOS(), HostArch()};
}

void QNAppBuildOptions::report(std::string_view stage, std::string_view line) const {
  if (!Progress) return;
  // Both views are copied into strings, so the receiver may keep the report after this call.
  Progress(QNAppBuildProgress{"", std::string(stage), std::string(line)});
}

}  // namespace quarnel::packages
