// The host side of a remote-website view: the checks before a view opens, its placement,
// status and actions, its closing, and the name of its persistent website data. Views are
// opened for launches of apps whose manifest declares `runtime.remoteWeb`, and for
// browser-automation views with an automation profile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "webapps/remote/remote_web_records.h"

namespace quarnel::webapps::remote::remoteweb {

inline constexpr const char* kRemoteConfigIncomplete = "远程网站视图配置不完整";
inline constexpr const char* kBrowserPolicyDenied = "BROWSER_POLICY_DENIED";
inline constexpr const char* kUnsupportedAction = "不支持的远程网站操作";
inline constexpr const char* kBadRevision = "无效的网站视图更新序号";
inline constexpr const char* kBadViewportSize = "无效的网站视图尺寸";
inline constexpr const char* kNegativeViewportSize = "网站视图尺寸不能为负数";
inline constexpr const char* kNoRemoteWindow = "远程网站窗口不存在";
inline constexpr const char* kAuthorizationUnavailable = "Website authorization provider unavailable";

inline constexpr uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr double kMaxViewportValue = 65536;

// The identifier of the persistent website data of `key` under a base directory: the first
// 16 bytes of SHA-256("quarnel.remote-web.v1" NUL base NUL key) as lower-case hex, cut
// 8-4-4-4-12 and joined with "-".
std::string ProfileID(std::string_view baseDir, std::string_view key);

// Checks a placement and clips its rectangle to the page: revision 1..2^53-1, every value
// finite and within ±65536, sizes not negative; visible only when asked, active and not empty.
Result<Viewport> Normalize(const Viewport& viewport);

// Whether `action` is one the views accept.
bool KnownAction(std::string_view action);

// Checks the configuration (instance id, profile id, URL and allowed origins present; an
// automation profile only with ephemeral storage and its own page) and opens the view, or
// focuses it when it is open.
quarnel::Status Open(const Config& config);
// Places the view after `Normalize`; a refused placement reaches nothing.
quarnel::Status Present(const std::string& instanceId, const Viewport& viewport);
// The view's status; "远程网站窗口不存在" with an empty status when there is none.
Result<Status> GetStatus(const std::string& instanceId);
quarnel::Status Action(const std::string& instanceId, const std::string& action);
// Closes the view of the instance and drops its sign-in; an id without a view is nothing to do.
void Close(const std::string& instanceId);
// Closes every instance that has a sign-in record.
void CloseProtected();

}  // namespace quarnel::webapps::remote::remoteweb
