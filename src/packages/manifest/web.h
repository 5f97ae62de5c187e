// The web runtime declaration (`runtime.web`): its rules, its resolution for one platform and
// the fingerprint that ties the user's approvals to one exact manifest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// Ok when the manifest declares no `runtime.web` or every rule of the declaration holds;
// else the first failing rule's message. Never changes the manifest.
Status validateWebRuntime(const Manifest& manifest);

// A declaration resolved for one platform: a copy whose `executable` is that platform's
// native target (empty when there is none, with `status` saying so).
struct PlatformWebRuntime {
  WebRuntimeSpec spec;
  Status status;
};

// The declaration for os/arch: without native targets the copy as it is; with them the copy
// with the first exactly matching target's executable, or an empty executable and "应用没有
// <os>/<arch> 的原生产物". Without a declaration: "应用未配置 Web 后端".
PlatformWebRuntime webRuntimeForPlatform(const WebRuntimeSpec* declared, std::string_view os,
                                         std::string_view arch);

// The declaration as it applies on the platform this program runs on; none without one.
std::optional<WebRuntimeSpec> webRuntimeSpec(const Manifest& manifest);

// SHA-256 (64 lower-case hex digits) of the program's operating-system name, a line feed and
// the whole manifest in its compact written form. Any change of the manifest, or another
// operating system, gives another value.
std::string WebPermissionsFingerprint(const Manifest& manifest);

}  // namespace quarnel::packages
