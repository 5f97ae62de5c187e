// Forwarding a prompt to a desktop AI program: the task prompt of a web canvas or the
// analysis prompt of a chat canvas is put on the clipboard and checked, the target program is
// opened or brought forward, and where this program may drive the desktop the prompt is
// pasted into the target's text input and read back. Nothing is ever sent: the user reviews
// and sends it in the target.
//
// The delivery's steps are here; what touches the desktop (the clipboard, opening a program,
// the accessibility bus and synthetic keys) is an agentDesktop, the Linux one in
// agent_desktop.h. Every wait goes through the clock given, and forwards are delivered one at
// a time: two at once would share the clipboard and the keyboard, and one prompt could land
// in the other's target.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::app {

class App;

inline constexpr const char* kAgentTargetUnsupported = "不支持的目标 AI 应用";
inline constexpr const char* kAgentPromptEmpty = "转发指令为空，无法复制";
inline constexpr const char* kAgentClipboardFailed = "无法写入或验证系统剪贴板，请重试";
inline constexpr const char* kAgentPasteByHand = "指令已复制，请在目标应用按 Ctrl+V 手动粘贴";
inline constexpr const char* kAgentNotFrontmostAfterAttempts = "目标应用未处于前台，请在目标应用按 Ctrl+V 粘贴";
inline constexpr const char* kAgentNotTrusted = "Quarnel 尚未获得辅助功能权限（需要 X11 会话与 AT-SPI）";

inline constexpr std::chrono::milliseconds kAgentOpenSettle{600};
inline constexpr int kAgentPasteAttempts = 25;
inline constexpr std::chrono::milliseconds kAgentRetryWait{200};
inline constexpr std::chrono::milliseconds kAgentFocusRecheckWait{80};
inline constexpr std::chrono::milliseconds kAgentClickWait{120};
inline constexpr std::chrono::milliseconds kAgentPasteSettle{350};

// One row of the target table.
struct agentForwardTarget {
  std::string key;
  std::string displayName;
  std::string bundleID;
};
// The four targets in table order.
const std::vector<agentForwardTarget>& agentForwardTargets();
// The key trimmed and lower-cased, looked up; anything else "不支持的目标 AI 应用".
Result<agentForwardTarget> lookupAgentForwardTarget(std::string_view key);

// What a forward did; detail is left out of the JSON when empty.
struct WeChatAgentForwardResult {
  std::string target;
  bool opened = false;
  bool pasted = false;
  bool needsAccessibility = false;
  std::string detail;
};
void to_json(json& j, const WeChatAgentForwardResult& v);

// The outcome of one native paste attempt.
enum class pasteStatus : int {
  kPasted = 0,
  kNotFrontmost = 1,
  kNotTrusted = 2,
  kNothingPasted = 3,
  kNoSingleInput = 4,
  kClipboardUnverified = 5,
  kUnconfirmed = 6,
};

// One attempt as the forward reads it.
struct pasteAttemptResult {
  bool pasted = false;
  bool retry = false;
  bool needsAccessibility = false;
  std::string detail;
};
pasteAttemptResult pasteAttemptFromStatus(int status);

// The desktop facilities a forward uses (the native routines).
class agentDesktop {
 public:
  virtual ~agentDesktop() = default;
  // Writes the text to the clipboard and reads it back; true only when both worked and the
  // text read equals it.
  virtual bool copyPrompt(std::string_view prompt) = 0;
  // Opens or brings forward the target's program; nullopt when done, else what the opener
  // (or the lookup of the program) reported.
  virtual std::optional<std::string> openTarget(const agentForwardTarget& target) = 0;
  // Whether this program may read other programs' inputs and send keys.
  virtual bool accessibilityTrusted() = 0;
  // One paste attempt into the target's input: a pasteStatus value. Its own waits go through
  // the clock and end early when stop is requested.
  virtual int pastePrompt(const agentForwardTarget& target, std::string_view prompt, Clock& clock,
                          std::stop_token stop) = 0;
};

// The delivery routines over a desktop and a clock.
class agentForwarder {
 public:
  agentForwarder(std::shared_ptr<agentDesktop> desktop, Clock& clock);

  // The forward: copy, open, 600 ms, copy again, then up to 25 paste attempts with 200 ms
  // between answers that the target is not in front. An opening failure is a result, a copy
  // failure an error; a stop during a wait answers "Quarnel 正在退出".
  Result<WeChatAgentForwardResult> forwardCanvasAgentPrompt(const agentForwardTarget& target,
                                                            std::string_view prompt, std::stop_token stop);
  // Opens and copies without pasting: opened true (and 600 ms), or the opening error as
  // detail; a failing copy fails the call.
  Result<WeChatAgentForwardResult> copyAgentPromptAndOpen(const agentForwardTarget& target,
                                                          std::string_view prompt, std::stop_token stop);

  Status copyWeChatForwardPrompt(std::string_view prompt);
  Status openWeChatAgentTarget(const agentForwardTarget& target);
  bool checkWeChatForwardAccessibility();
  pasteAttemptResult pasteWeChatPrompt(const agentForwardTarget& target, std::string_view prompt,
                                       std::stop_token stop);

 private:
  // The forward's steps after the copy, under deliveryMu_.
  Result<WeChatAgentForwardResult> forwardWeChatPromptToApp(const agentForwardTarget& target,
                                                            std::string_view prompt, std::stop_token stop);

  // Constant after construction.
  const std::shared_ptr<agentDesktop> desktop_;
  Clock& clock_;
  // Held for a whole delivery (copy, open, attempts): one forward at a time.
  std::mutex deliveryMu_;
};

// The Linux desktop (agent_desktop.cpp).
std::shared_ptr<agentDesktop> newLinuxAgentDesktop();

// Adds CanvasBuildAgentPrompt, CanvasForwardToAgent, CanvasCopyAgentPromptAndOpen,
// WeChatForwardToAgent and WeChatCopyForwardPrompt.
void bindAgentForwardOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
