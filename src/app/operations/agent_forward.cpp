/*
 * Delivers a prompt to one of a fixed table of desktop programs and registers the operations that
 * start a delivery. An operation builds its prompt through the canvas service, resolves the target
 * key, then calls the forwarder, which drives an agentDesktop for the clipboard, the opening and
 * the pasting. One path pastes and retries, the other stops once the program is open and the
 * prompt copied. Both public deliveries hold the same mutex to the end, waits included, so a
 * second call blocks until the first is finished. Trouble with opening or pasting comes back in
 * the detail of a successful result, while a failed copy or a stop is an error.
 */
#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/agent_forward.h"
#include "app/operations/canvas_forward.h"
#include "base/strings.h"
#include "canvas/tools/tool_operations.h"

namespace quarnel::app {

// Built on first use and kept until the program ends, so the reference stays valid. Keys must be
// written in lower case here, because the lookup lowers only what the caller passes.
const std::vector<agentForwardTarget>& agentForwardTargets() {
  static const std::vector<agentForwardTarget> targets = {
      {"workbuddy", "WorkBuddy", "com.tencent.workbuddy.mac"},
      {"codex", "Codex", "com.openai.codex"},
      {"claude", "Claude", "com.anthropic.claudefordesktop"},
      {"antigravity", "Antigravity", "com.google.antigravity"},
  };
  return targets;
}

// " Claude " becomes "claude" and matches; the display name and bundle identifier are not
// compared. The row is returned as a copy.
Result<agentForwardTarget> lookupAgentForwardTarget(std::string_view key) {
  const std::string k = ToLower(TrimSpace(key));
  for (const auto& t : agentForwardTargets()) {
    if (t.key == k) return t;
  }
  return Fail(kAgentTargetUnsupported);
}

void to_json(json& j, const WeChatAgentForwardResult& v) {
  j = json{{"target", v.target}, {"opened", v.opened}, {"pasted", v.pasted}, {"needsAccessibility", v.needsAccessibility}};
  if (!v.detail.empty()) j["detail"] = v.detail;
}

// Only kNotFrontmost sets retry, so every other status ends the attempt loop. kNothingPasted has
// no case of its own and shares the default answer with values outside the enum.
pasteAttemptResult pasteAttemptFromStatus(int status) {
  switch (static_cast<pasteStatus>(status)) {
    case pasteStatus::kPasted: return {true, false, false, ""};
    case pasteStatus::kNotFrontmost: return {false, true, false, "目标应用未处于前台"};
    case pasteStatus::kNotTrusted: return {false, false, true, kAgentNotTrusted};
    case pasteStatus::kNoSingleInput:
      return {false, false, false, "无法安全定位或聚焦目标应用的输入框；请点击输入框后按 Ctrl+V 粘贴"};
    case pasteStatus::kClipboardUnverified:
      return {false, false, false, "无法验证系统剪贴板内容；请点击“复制并打开”重试"};
    // Not retried: the text may already be in the input, and another paste could put it there
    // twice.
    case pasteStatus::kUnconfirmed:
      return {false, false, false,
              "已向目标应用发送粘贴指令，但无法确认文本进入输入框。请先检查目标应用；如果仍为空，再按 Ctrl+V 粘贴。"};
    default: return {false, false, false, "无法自动粘贴，请在目标应用按 Ctrl+V"};
  }
}

// The clock is held by reference and must outlive the forwarder; the desktop is shared.
agentForwarder::agentForwarder(std::shared_ptr<agentDesktop> desktop, Clock& clock)
    : desktop_(std::move(desktop)), clock_(clock) {}

Status agentForwarder::copyWeChatForwardPrompt(std::string_view prompt) {
  if (prompt.empty()) return Fail(kAgentPromptEmpty);
  if (!desktop_->copyPrompt(prompt)) return Fail(kAgentClipboardFailed);
  return Ok();
}

Status agentForwarder::openWeChatAgentTarget(const agentForwardTarget& target) {
  // The optional carries the failure text, so a value here means the program did not open.
  if (auto failure = desktop_->openTarget(target)) {
    return Fail(fmt::format("无法打开目标应用 {}（请确认已安装）: {}", target.bundleID, TrimSpace(*failure)));
  }
  return Ok();
}

bool agentForwarder::checkWeChatForwardAccessibility() { return desktop_->accessibilityTrusted(); }

pasteAttemptResult agentForwarder::pasteWeChatPrompt(const agentForwardTarget& target, std::string_view prompt,
                                                     std::stop_token stop) {
  // Asked again on each attempt, so permission lost between attempts ends the loop with
  // needsAccessibility set.
  if (!checkWeChatForwardAccessibility()) return {false, false, true, kAgentNotTrusted};
  return pasteAttemptFromStatus(desktop_->pastePrompt(target, prompt, clock_, std::move(stop)));
}

Result<WeChatAgentForwardResult> agentForwarder::forwardCanvasAgentPrompt(const agentForwardTarget& target,
                                                                          std::string_view prompt,
                                                                          std::stop_token stop) {
  // The mutex is not recursive; forwardWeChatPromptToApp relies on this lock and must not take it
  // again.
  std::lock_guard lock(deliveryMu_);
  auto r = forwardWeChatPromptToApp(target, prompt, std::move(stop));
  if (!r) return r;
  // The steps below leave target empty, so each result that is not an error gets its name here,
  // including one whose opening failed.
  r->target = target.displayName;
  return r;
}

Result<WeChatAgentForwardResult> agentForwarder::forwardWeChatPromptToApp(const agentForwardTarget& target,
                                                                          std::string_view prompt,
                                                                          std::stop_token stop) {
  WeChatAgentForwardResult r;
  // The clipboard holds the prompt even when the target cannot be opened.
  if (auto st = copyWeChatForwardPrompt(prompt); !st) return Fail(st.error());
  if (auto st = openWeChatAgentTarget(target); !st) {
    r.detail = st.error().text();
    return r;
  }
  r.opened = true;
  // A false return means the stop came during the wait; the call then fails, though the program is
  // already open.
  if (!clock_.SleepFor(kAgentOpenSettle, stop)) return Fail(kAppShuttingDown);
  // The clipboard may have changed while the program opened and settled, so the prompt is written
  // and checked again before any paste, by hand or by key.
  if (auto st = copyWeChatForwardPrompt(prompt); !st) return Fail(st.error());
  if (!checkWeChatForwardAccessibility()) {
    r.needsAccessibility = true;
    r.detail = kAgentPasteByHand;
    return r;
  }
  // The wait follows every retry answer, the last included: 25 times 200 ms gives about 5 s of
  // waiting, plus the time of the attempts themselves.
  for (int attempt = 0; attempt < kAgentPasteAttempts; ++attempt) {
    const pasteAttemptResult a = pasteWeChatPrompt(target, prompt, stop);
    if (a.pasted) {
      r.pasted = true;
      return r;
    }
    if (!a.retry) {
      r.needsAccessibility = a.needsAccessibility;
      r.detail = a.detail;
      return r;
    }
    if (!clock_.SleepFor(kAgentRetryWait, stop)) return Fail(kAppShuttingDown);
  }
  // Reached only when all the attempts answered that the target was not in front; opened stays
  // true and pasted false.
  r.detail = kAgentNotFrontmostAfterAttempts;
  return r;
}

// Opening comes first and its failure does not end the call: the copy still runs, so the user can
// paste by hand. If the copy then fails, the error replaces the result, opening detail included.
Result<WeChatAgentForwardResult> agentForwarder::copyAgentPromptAndOpen(const agentForwardTarget& target,
                                                                        std::string_view prompt,
                                                                        std::stop_token stop) {
  std::lock_guard lock(deliveryMu_);
  WeChatAgentForwardResult r;
  r.target = target.displayName;
  if (auto st = openWeChatAgentTarget(target); !st) {
    r.detail = st.error().text();
  } else {
    r.opened = true;
    if (!clock_.SleepFor(kAgentOpenSettle, stop)) return Fail(kAppShuttingDown);
  }
  if (auto st = copyWeChatForwardPrompt(prompt); !st) return Fail(st.error());
  return r;
}

// The registered handlers keep a reference to app, so it must outlive the table. The prompt
// builders are local to this function and are therefore captured by copy.
void bindAgentForwardOperations(App& app, OperationTable& b) {
  using canvas::CanvasService;
  using ops = canvas::canvasToolOperations;
  using S = std::string;
  using V = std::vector<std::string>;
  // The task prompt in the locale the interface passes.
  auto buildPrompt = [&app](const S& canvasID, const S& task, const V& ids, const S& locale) -> Result<std::string> {
    auto answer = forwardToCanvas(app, [&](CanvasService& c) { return ops::BuildCanvasAgentPrompt(c, canvasID, task, ids, locale); });
    if (!answer) return Fail(answer.error());
    return answer->get<std::string>();
  };
  // The chat canvas's analysis prompt, always in its Chinese form.
  auto chatPrompt = [&app](const S& canvasID, const S& instruction) -> Result<std::string> {
    auto answer = forwardToCanvas(app, [&](CanvasService& c) { return ops::buildWeChatForwardPrompt(c, canvasID, instruction, false); });
    if (!answer) return Fail(answer.error());
    return answer->get<std::string>();
  };
  bindOperation<S, S, V, S>(b, "CanvasBuildAgentPrompt", [buildPrompt](const S& id, const S& task, const V& ids, const S& locale) {
    return buildPrompt(id, task, ids, locale);
  });
  // The web canvas forwards build the prompt first: its error wins over an unknown target.
  for (const bool paste : {true, false}) {
    bindOperation<S, S, S, V, S>(
        b, paste ? "CanvasForwardToAgent" : "CanvasCopyAgentPromptAndOpen",
        [&app, buildPrompt, paste](const S& id, const S& key, const S& task, const V& ids, const S& locale)
            -> Result<WeChatAgentForwardResult> {
          auto prompt = buildPrompt(id, task, ids, locale);
          if (!prompt) return Fail(prompt.error());
          auto target = lookupAgentForwardTarget(key);
          if (!target) return Fail(target.error());
          return paste ? app.agentForward().forwardCanvasAgentPrompt(*target, *prompt, app.stopToken())
                       : app.agentForward().copyAgentPromptAndOpen(*target, *prompt, app.stopToken());
        });
  }
  // The chat forwards look the target up first.
  for (const bool paste : {true, false}) {
    bindOperation<S, S, S>(
        b, paste ? "WeChatForwardToAgent" : "WeChatCopyForwardPrompt",
        [&app, chatPrompt, paste](const S& id, const S& key, const S& instruction) -> Result<WeChatAgentForwardResult> {
          // A failing engine is reported before an unknown key, and an unknown key before any
          // prompt is built.
          if (auto st = app.ensureEngine(); !st) return Fail(st.error());
          auto target = lookupAgentForwardTarget(key);
          if (!target) return Fail(target.error());
          auto prompt = chatPrompt(id, instruction);
          if (!prompt) return Fail(prompt.error());
          return paste ? app.agentForward().forwardCanvasAgentPrompt(*target, *prompt, app.stopToken())
                       : app.agentForward().copyAgentPromptAndOpen(*target, *prompt, app.stopToken());
        });
  }
}

}  // namespace quarnel::app
