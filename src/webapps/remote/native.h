// The entry points of the native remote web views and their calling side. Each entry point
// takes and answers JSON texts, runs its step on the remote view controller's thread and
// waits for it (inline when called there); the registry of records by instance id and every
// record, each placed by its own newest placement, live on that thread only.
//
// The application starts the controller with its host (dialogs, opener, whether a shell
// exists) and stops it at shutdown; without a running controller every entry point answers
// that views open only in the desktop program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "webapps/automation/remote_automation.h"
#include "webapps/remote/remote_web_records.h"
#include "webapps/remote/view.h"
#include "webapps/remote/view_host.h"

namespace quarnel::webapps::remote {

inline constexpr const char* kRemoteNotInDesktop = "原生网站视图只能在 Quarnel 桌面应用中打开";
inline constexpr const char* kRemoteShellNotReady = "Quarnel主窗口尚未就绪";
inline constexpr const char* kRemoteBadProfile = "网站存储标识无效";
inline constexpr const char* kRemoteViewClosed = "网站视图已关闭";
inline constexpr const char* kRemoteViewClosedReopen = "网站视图已关闭，请重新打开";
inline constexpr const char* kRemoteClearing = "网站数据正在清理，请稍后重试";
inline constexpr const char* kRemoteNoWindow = "远程网站窗口不存在";
inline constexpr const char* kRemoteAuthClosed = "Website view is closed";
inline constexpr const char* kRemoteAuthNeedsChromium = "Chromium is required";
// "远程网站视图需要 Chromium 浏览器: <the finder's or the start's error>"
std::string remoteNeedsChromium(const std::string& why);

struct RemoteViewsOptions {
  std::string chromium;  // the browser to run; empty: FindChromium
};

// Starts the process-wide controller; fails when one runs.
Status StartRemoteViews(std::shared_ptr<RemoteViewHost> host, RemoteViewsOptions options = {});
// Closes every record, ends every browser and stops the controller; nothing when none runs.
void StopRemoteViews();
// Whether the caller is on the controller's thread.
bool OnRemoteViewThread();

// Error text or none.
std::optional<std::string> QNRemoteOpen(const std::string& configJSON);
std::optional<std::string> QNRemotePresent(const std::string& instanceId, const std::string& viewportJSON);
// The status JSON, or none when there is no record.
std::optional<std::string> QNRemoteStatus(const std::string& instanceId);
std::optional<std::string> QNRemoteAction(const std::string& instanceId, const std::string& action);
std::optional<std::string> QNRemoteAuthorize(const std::string& instanceId, const std::string& launchJSON);
void QNRemoteClose(const std::string& instanceId);
// One input event of the interface's viewer (see input.h); an error text or none once
// the event was handed to the page's session.
std::optional<std::string> QNRemoteInput(const std::string& instanceId, const std::string& eventJSON);
// A copy ("copy") or cut ("cut") of the interface's viewer: the text the site had selected,
// for the user's clipboard, or the refusal's text (as for keys). Waits at most
// kRemoteCopyAnswerLimit; refused on the controller thread.
inline constexpr std::chrono::seconds kRemoteCopyAnswerLimit{10};
Result<std::string> QNRemoteCopy(const std::string& instanceId, bool cut);

// The automation call (automation/remote_automation.h): instance id, document id, adapter id, script,
// payload JSON (an object whose top-level keys become the script's named arguments). Answers
// the script's compact JSON object or one of the BROWSER_ codes; none when no answer could be
// made. Waits at most kAutomationAnswerLimit; on the controller thread it answers
// "BROWSER_OPERATION_FAILED" at once, and without Chromium "BROWSER_UNAVAILABLE".
std::optional<std::string> QNRemoteAutomation(const std::string& instanceId, uint64_t documentId,
                                              const std::string& adapterId, const std::string& script,
                                              const std::string& payloadJSON);

// The frames of a record while it is visible, for the interface's viewer; the sink runs on
// the controller thread and must not block. A token for unsubscribing; 0 without a controller.
int QNRemoteSubscribeFrames(const std::string& instanceId, RemoteFrameSink sink);
void QNRemoteUnsubscribeFrames(int token);

namespace remoteweb {

// The calling side: records written as JSON, an error text answered becomes the error
// with exactly that text (an empty text is success).
quarnel::Status platformOpen(const Config& config);
quarnel::Status platformPresent(const std::string& instanceId, const Viewport& viewport);
// "远程网站窗口不存在" with an empty Status when there is none.
Result<Status> platformStatus(const std::string& instanceId);
quarnel::Status platformAction(const std::string& instanceId, const std::string& action);
quarnel::Status platformAuthorize(const std::string& instanceId, const std::string& url, const std::string& ticket,
                                  const std::string& expiresAt);
void platformClose(const std::string& instanceId);

}  // namespace remoteweb

}  // namespace quarnel::webapps::remote
