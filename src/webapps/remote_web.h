// The host side of a remote-website view: the checks before a view opens, its opening and
// closing, and the name of its persistent website data. Views are opened for launches of
// apps whose manifest declares `runtime.remoteWeb`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "webapps/remote_web_records.h"

namespace quarnel::webapps::remoteweb {

inline constexpr const char* kRemoteConfigIncomplete = "远程网站视图配置不完整";
inline constexpr const char* kRemoteViewUnavailable = "远程网站视图尚不可用";

// The identifier of the persistent website data of `key` under a base directory: the first
// 16 bytes of SHA-256("quarnel.remote-web.v1" NUL base NUL key) as lower-case hex, cut
// 8-4-4-4-12 and joined with "-".
std::string ProfileID(std::string_view baseDir, std::string_view key);

// Checks the configuration (instance id, profile id, URL and allowed origins present:
// "远程网站视图配置不完整"). The interface has no viewer for remote views yet, so a complete
// configuration is refused with "远程网站视图尚不可用" rather than opened where no one sees it.
quarnel::Status Open(const Config& config);
// Closes the view of the instance; an id without a view is nothing to do.
void Close(const std::string& instanceId);

}  // namespace quarnel::webapps::remoteweb
