// The restart of the custom MCP service: the custom endpoint off and on again, the local
// server restarted, the managed tunnel reconnected, the public URLs checked again, and the
// state reached checked. Steps already done are not undone after a failure; every failure
// names its step and comes with the current bootstrap so that the interface shows the state.
#include "canvas/mcp/restart_custom.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/verification.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kRelayRunning = "官方 MCP 正在运行，不能按自定义 MCP 流程重启";
constexpr const char* kNothingCustom = "当前没有已开启的自定义 MCP 服务";
constexpr const char* kLocalNotListening = "本地 MCP 服务未恢复监听";
constexpr const char* kTunnelNotStarted = "Cloudflare Tunnel 进程未成功启动";
constexpr const char* kNoURLToCheck = "自定义 MCP 没有可验证的公网 Server URL";

Error wrapped(std::string_view prefix, const Error& err) { return Error::Wrap(prefix, err); }

}  // namespace

// Neither switch has to be on. A restart that fails after step 6 leaves CustomEnabled off, and the
// public URLs or transport kept in the config still allow another try.
bool canvasCustomMCPRestartConfigured(const mcp::CanvasMCPConfig& c) {
  return c.CustomEnabled || c.CloudflareEnabled || !mcp::normalizeCanvasCustomConnectionTransport(c.CustomConnectionTransport).empty() ||
         !TrimSpace(c.PublicURL).empty() || !TrimSpace(c.CustomGeminiPublicURL).empty();
}

// An empty or unknown kind is not an error; it selects the ChatGPT check.
std::string normalizeCanvasRestartMCPClientKind(std::string_view kind) {
  return EqualFold(TrimSpace(kind), "gemini") ? "gemini" : "chatgpt";
}

// The tests run from the switches to the local server to the tunnel, and the first one that fails
// gives the message.
Status validateRestartedCustomMCP(bool managed, const CanvasBootstrap& b) {
  if (!b.mcpConfig.CustomEnabled || b.mcpConfig.OfficialEnabled) return Fail("自定义 MCP 服务没有恢复为开启状态");
  if (!b.mcpStatus.LocalRunning) return Fail(kLocalNotListening);
  if (managed) {
    // The saved switch, the running process and the reported mode must all agree; one of them
    // alone does not prove that the tunnel is back.
    if (!b.mcpConfig.CloudflareEnabled || !b.mcpStatus.CloudflareManagedRunning ||
        b.mcpStatus.ConnectionMode != "cloudflare_managed_tunnel") {
      return Fail("Cloudflare Tunnel 尚未完全恢复");
    }
  } else if (b.mcpStatus.ConnectionMode != "custom_public_tunnel") {
    return Fail("自定义公网 MCP 连接尚未恢复");
  }
  return Ok();
}

// This returns a failure on both paths; the Result type lets callers return it directly. If the
// bootstrap cannot be read either, `withError` is set to an empty one and the two errors are
// joined, the step's own first.
Result<CanvasBootstrap> CanvasPublicVerification::restartFailureBootstrap(Error err, CanvasBootstrap* withError) {
  auto current = canvas_.GetBootstrap();
  if (current) {
    if (withError != nullptr) *withError = std::move(*current);
    return Fail(std::move(err));
  }
  if (withError != nullptr) *withError = CanvasBootstrap{};
  return Fail(Error::Join({err, current.error()}));
}

Result<CanvasBootstrap> CanvasPublicVerification::verifyRestartedCustomMCP(const std::string& clientKind, bool managed,
                                                                           const mcp::CanvasMCPConfig& saved,
                                                                           CanvasBootstrap* withError) {
  // A client is checked if it was verified before the restart or is the one asked for. With
  // PublicVerified set, kind "gemini" and both URLs saved, both clients are checked. `saved`
  // predates the restart, so its flags are not affected by the saves in between.
  const bool chatgpt = saved.PublicVerified || clientKind == "chatgpt";
  const bool gemini = saved.CustomGeminiPublicVerified || clientKind == "gemini";
  const std::string chatgptURL = TrimSpace(saved.PublicURL);
  const std::string geminiURL = TrimSpace(saved.CustomGeminiPublicURL);
  // At least one of the two checks below must run, since the end of the method dereferences
  // `last`.
  if (!(chatgpt && !chatgptURL.empty()) && !(gemini && !geminiURL.empty())) {
    return restartFailureBootstrap(Error(kNoURLToCheck), withError);
  }
  std::optional<CanvasBootstrap> last;
  if (chatgpt && !chatgptURL.empty()) {
    mcp::CanvasMCPConfig c = saved;
    c.Enabled = true;
    c.OfficialEnabled = false;
    // The config to verify has the custom endpoint on, unlike the one stored in step 7.
    c.CustomEnabled = true;
    c.CloudflareEnabled = managed;
    c.CustomConnectionTransport = managed ? "cloudflare_managed" : "external";
    CanvasBootstrap failed;
    auto verified = VerifyMCPConfig(std::move(c), &failed);
    if (!verified) {
      // The verification supplies its own bootstrap with the failure, so that one is passed on
      // instead of reading another. Returning here also means Gemini is not tried after ChatGPT
      // fails.
      if (withError != nullptr) *withError = std::move(failed);
      return Fail(wrapped("ChatGPT 自定义 MCP 公网校验失败: ", verified.error()));
    }
    last = std::move(*verified);
  }
  if (gemini && !geminiURL.empty()) {
    CanvasBootstrap failed;
    auto verified = VerifyCustomMCPClient("gemini", geminiURL, &failed);
    if (!verified) {
      if (withError != nullptr) *withError = std::move(failed);
      return Fail(wrapped("Gemini 自定义 MCP 公网校验失败: ", verified.error()));
    }
    // When both checks ran, the later bootstrap replaces the earlier one as the answer.
    last = std::move(*verified);
  }
  return std::move(*last);
}

Result<CanvasBootstrap> CanvasPublicVerification::RestartCustomMCPService(std::string_view clientKind,
                                                                          CanvasBootstrap* withError) {
  // Held until the method returns, so no other holder of this mutex can act between the steps.
  // Step 8 therefore calls the restart variant named for a lock already taken.
  std::lock_guard lifecycle(canvas_.mcpServer().lifecycleMutex());
  // 1. to 3.
  auto first = canvas_.GetBootstrap();
  if (!first) {
    if (withError != nullptr) *withError = CanvasBootstrap{};
    return Fail(first.error());
  }
  // Both refusals come before anything is stopped or saved, so they leave the service as it was.
  if (first->mcpConfig.OfficialEnabled) {
    if (withError != nullptr) *withError = *first;
    return Fail(kRelayRunning);
  }
  if (!canvasCustomMCPRestartConfigured(first->mcpConfig)) {
    if (withError != nullptr) *withError = *first;
    return Fail(kNothingCustom);
  }
  // 4.
  const std::string kind = normalizeCanvasRestartMCPClientKind(clientKind);
  // Steps 6, 7 and 11 each start from this copy, so the switches turned off in step 6 do not leak
  // into the later configs.
  const mcp::CanvasMCPConfig saved = first->mcpConfig;
  // Either sign is enough: with CloudflareEnabled false but the transport "cloudflare_managed",
  // the restart still handles the tunnel.
  const bool managed =
      saved.CloudflareEnabled || mcp::normalizeCanvasCustomConnectionTransport(saved.CustomConnectionTransport) == "cloudflare_managed";

  // 5.
  if (managed) {
    if (auto stopped = canvas_.tunnel().StopCloudflareTunnel(); !stopped) {
      return restartFailureBootstrap(wrapped("关闭自定义 MCP Tunnel 失败: ", stopped.error()), withError);
    }
  }
  // 6.
  {
    // Only the three switches change; the URLs and the rest of the config are saved as they were.
    mcp::CanvasMCPConfig off = saved;
    off.CustomEnabled = false;
    off.CloudflareEnabled = false;
    off.OfficialEnabled = false;
    if (auto st = canvas_.mcpServer().SaveMCPConfig(std::move(off)); !st) {
      return restartFailureBootstrap(wrapped("关闭自定义 MCP 服务失败: ", st.error()), withError);
    }
  }
  // 7. The custom endpoint stays off until the public check of step 11 passes.
  {
    mcp::CanvasMCPConfig on = saved;
    on.Enabled = true;
    on.OfficialEnabled = false;
    on.CustomEnabled = false;
    // Taken from `managed`, not from the old switch, so a config known only by its transport has
    // the switch on before step 10 starts the tunnel.
    on.CloudflareEnabled = managed;
    on.CustomConnectionTransport = managed ? "cloudflare_managed" : "external";
    if (auto st = canvas_.mcpServer().SaveMCPConfig(std::move(on)); !st) {
      return restartFailureBootstrap(wrapped("恢复自定义 MCP 配置失败: ", st.error()), withError);
    }
  }
  // 8. and 9.
  auto restarted = canvas_.mcpServer().restartMCPServerLocked();
  if (!restarted) return restartFailureBootstrap(wrapped("重启本地 MCP 服务失败: ", restarted.error()), withError);
  // A restart call can succeed without the server listening. This is checked before the tunnel
  // starts, because the tunnel would have nothing to forward to.
  if (!restarted->mcpStatus.LocalRunning) return restartFailureBootstrap(Error(kLocalNotListening), withError);
  // 10.
  if (managed) {
    auto started = canvas_.tunnel().StartCloudflareTunnel();
    if (!started) {
      return restartFailureBootstrap(wrapped("重新连接 Cloudflare Tunnel 失败: ", started.error()), withError);
    }
    if (!started->mcpStatus.CloudflareManagedRunning) {
      return restartFailureBootstrap(Error(kTunnelNotStarted), withError);
    }
  }
  // 11. to 13.
  auto verified = verifyRestartedCustomMCP(kind, managed, saved, withError);
  // The check has already filled `withError`, so its failure is returned as it is; the validation
  // failure below still has to fetch a bootstrap.
  if (!verified) return verified;
  if (auto st = validateRestartedCustomMCP(managed, *verified); !st) {
    return restartFailureBootstrap(st.error(), withError);
  }
  return verified;
}

}  // namespace quarnel::canvas
