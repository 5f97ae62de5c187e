// A web app's shared service: an HTTPS folder on a server the manifest names, offering a
// fixed set of actions. The host signs in there with a launch ticket of the maker's cloud and
// posts each action's JSON with the session cookies the sign-in answered; one session per
// running instance, all its requests (sign-in included) one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "packages/manifest/record.h"
#include "webapps/remote/remote_web_records.h"
#include "webapps/web/cookies.h"

namespace quarnel::webapps::web {

inline constexpr const char* kSharedUnavailable = "应用未声明共享服务或实例已关闭";
inline constexpr const char* kSharedBadPayload = "共享请求必须是小于 64 KiB 的 JSON";
inline constexpr const char* kSharedActionDenied = "共享服务操作未授权";
inline constexpr const char* kSharedBadTicket = "共享服务授权响应无效";
inline constexpr const char* kSharedSignInUnreachable = "共享服务授权连接失败";
inline constexpr const char* kSharedSignInRefused = "共享服务拒绝授权，请检查应用登记与 PHP 配置";
inline constexpr const char* kSharedUnconfirmed = "共享服务结果未确认，请查询发送记录，勿立即重复发送";
inline constexpr const char* kSharedBadAnswer = "共享服务响应异常";
inline constexpr const char* kSharedNotJSON = "共享服务未返回 JSON";
inline constexpr const char* kSharedSessionExpired = "共享服务会话失效，请重新操作；本次未自动重发";

inline constexpr size_t kSharedPayloadLimit = 65536;
inline constexpr size_t kSharedAnswerLimit = 2 << 20;

// Asks the cloud for a launch ticket for the service URL: where to post it, the ticket and
// its expiry.
using SharedTicketFunc =
    std::function<Result<remote::remoteweb::LaunchRequest>(const CancelToken& ctx, const std::string& serviceURL)>;

// The cookies of a signed-in session, kept after RFC 6265 for the one service host: a
// host-only or domain cookie of that host, its path matched, Secure ones over https only.
class webSharedCookies {
 public:
  // Stores the answer's "Set-Cookie" lines for the URL that answered; lines that do not parse
  // or name another domain are left out, an expiry in the past removes.
  void store(const std::vector<std::string>& lines, std::string_view url, SystemTime now);
  // The "Cookie" header for a request to the URL; empty when none applies.
  std::string header(std::string_view url, SystemTime now) const;

 private:
  struct entry {
    webCookie cookie;
    std::string domain;  // lower case, without a leading dot
    bool hostOnly = true;
  };
  std::vector<entry> cookies_;
};

// The shared-service side of one instance.
struct webSharedState {
  std::optional<packages::WebSharedServiceSpec> spec;  // set before the instance serves
  std::timed_mutex mu;                                  // one request of the instance at a time
  std::optional<webSharedCookies> session;              // guarded by mu; none before sign-in
};

// The whole request (steps after the instance was found): payload and action checked, then
// under the state's lock a sign-in when there is no session, then the action's post. The
// answer is the service's JSON object ("ok" false for a status outside 200-299); a rejected
// session (401, 403) is dropped and answered as {"ok": false, "error": {"message": ...}}.
// `instance` is the instance context; `clock` reads the ticket's expiry (null: the system's).
Result<json> sharedServiceRequest(webSharedState& state, const CancelToken& instance, const std::string& action,
                                  const std::string& payload, const SharedTicketFunc& ticket, Clock* clock = nullptr);

}  // namespace quarnel::webapps::web
