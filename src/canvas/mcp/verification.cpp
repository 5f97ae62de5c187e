// Verification of the public MCP URLs (ChatGPT at ".../mcp", Gemini at ".../mcp/gemini"): the
// configuration is prepared and the local server made to run under mu_, the check from
// outside runs on a copy without any lock, and the outcome is written under mu_ again.
//
// Two checks may run at the same time. Each writes its outcome only while the configuration
// still holds the URL it checked; a check of a URL the user has replaced meanwhile answers its
// own outcome and leaves the verified fields of the new URL alone.
#include <fmt/core.h>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/public_verify.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/tunnel/run_token.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kPublicURLEmpty = "公网 URL 不能为空";
constexpr const char* kGeminiURLEmpty = "Gemini Server URL 不能为空";
constexpr const char* kRelayOn = "请先关闭官方原生 MCP，再启用自定义 MCP。";
constexpr const char* kChatGPTNotCustom = "自定义 MCP ChatGPT 请继续使用现有验证方式";

// The first of the ports that is above 0, else the default port.
int firstPort(std::initializer_list<int> ports) {
  for (int p : ports) {
    if (p > 0) return p;
  }
  return mcp::kCanvasMCPDefaultPort;
}

}  // namespace

Status CanvasService::checkCanvasPublicEndpoint(const std::string& url, bool gemini, bool waitForWarmup) {
  std::function<Status(const std::string&, bool, bool)> hook;
  {
    std::shared_lock lock(mu_);
    hook = publicCheckHook_;
  }
  if (hook) return hook(url, gemini, waitForWarmup);
  mcp::canvasPublicVerifyOptions options;
  options.clock = clock_;
  {
    std::lock_guard lock(oauthMu_);
    options.caFile = oauthCAFile_;
  }
  return mcp::verifyCanvasPublicEndpoint(url, gemini ? mcp::canvasPublicClient::Gemini : mcp::canvasPublicClient::ChatGPT,
                                         waitForWarmup, options);
}

namespace {

// The connection mode after a passed check (both clients); requires the service's lock.
struct verifiedMode {
  std::string mode;
  std::string transport;
  bool ready = false;  // the custom runtime's restore state becomes "ready"
};

verifiedMode modeAfterVerification(bool cloudflareEnabled, bool managedRunning) {
  if (cloudflareEnabled && managedRunning) return {"cloudflare_managed_tunnel", "cloudflare_managed", true};
  if (cloudflareEnabled) return {"local_only", "cloudflare_managed", false};
  return {"custom_public_tunnel", "external", false};
}

}  // namespace

Result<CanvasBootstrap> CanvasService::VerifyMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError) {
  const std::string url = mcp::normalizeCanvasPublicMCPURL(input.PublicURL);
  std::unique_lock lock(mu_);
  // Saves, reports and answers the failure with the bootstrap of this moment.
  auto failLocked = [&](Error err) -> Result<CanvasBootstrap> {
    if (auto st = saveStateLocked(); !st) err = Error::Join({err, st.error()});
    emitMCPRuntimeChangedLocked();
    if (withError != nullptr) *withError = bootstrapLocked();
    return Fail(std::move(err));
  };
  auto clearVerifiedLocked = [this](std::string lastError) {
    config_.PublicVerified = false;
    config_.PublicVerifiedAt.clear();
    config_.PublicLastError = std::move(lastError);
  };

  // 1.
  if (TrimSpace(url).empty()) {
    config_.PublicURL.clear();
    clearVerifiedLocked(kPublicURLEmpty);
    config_.CurrentConnectionMode = "local_only";
    return failLocked(Error(kPublicURLEmpty));
  }
  // 2. and 3. The URL and token stay stored also when the hosted relay refuses the check.
  config_.Token = firstNonEmptyString({input.Token, config_.Token});
  config_.PublicURL = url;
  if (config_.OfficialEnabled) {
    clearVerifiedLocked(kRelayOn);
    config_.CurrentConnectionMode = "official_managed_bridge";
    return failLocked(Error(kRelayOn));
  }
  // 4.
  config_.Enabled = input.Enabled || config_.Enabled;
  config_.CloudflareEnabled = input.CloudflareEnabled || config_.CloudflareEnabled;
  config_.CloudflareTunnelName = firstNonEmptyString({input.CloudflareTunnelName, config_.CloudflareTunnelName});
  sanitizeCanvasCloudflareSecretFields(config_);
  config_.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  config_.CloudflareOriginPort = firstPort(
      {input.CloudflareOriginPort, config_.CloudflareOriginPort, config_.CurrentPort, config_.PreferredPort});
  if (auto normalized = mcp::normalizeCanvasMCPConfig(config_); normalized) {
    config_ = std::move(*normalized);
  } else {
    return failLocked(normalized.error());
  }
  // 5. The start releases mu_ while it binds the port.
  if (config_.Enabled) {
    if (auto started = serveMCPOnWantedPortLocked(lock); !started) {
      if (mcp::normalizeCanvasPublicMCPURL(config_.PublicURL) == url) clearVerifiedLocked(started.error().text());
      return failLocked(started.error());
    }
  }
  // 6.
  auto snapshot = mcp::normalizeCanvasMCPConfig(config_);
  if (!snapshot) return failLocked(snapshot.error());
  const mcp::CanvasMCPConfig s = std::move(*snapshot);
  lock.unlock();

  // 7. and 8. Without the lock: the token file and the network.
  Status checked = validateCanvasCloudflareBackfill(canvasCloudflareTokenSaved(dirs_.root, s), s);
  bool originFailure = !checked;
  if (checked) checked = checkCanvasPublicEndpoint(s.PublicURL, false, s.CloudflareEnabled);

  // 9. and 10.
  lock.lock();
  const bool current = mcp::normalizeCanvasPublicMCPURL(config_.PublicURL) == url;
  if (!checked) {
    const std::string message = originFailure ? checked.error().text() : mcp::canvasPublicVerifyUserMessage(checked.error());
    if (!current) {
      if (withError != nullptr) *withError = bootstrapLocked();
      return Fail(message);
    }
    clearVerifiedLocked(message);
    if (!originFailure) config_.CurrentConnectionMode = "local_only";
    return failLocked(Error(message));
  }
  if (!current) return bootstrapLocked();
  config_.PublicVerified = true;
  config_.PublicVerifiedAt = FormatRFC3339(clock_->Now());
  config_.PublicLastError.clear();
  config_.CustomEnabled = true;
  const verifiedMode m = modeAfterVerification(config_.CloudflareEnabled, canvasCloudflareManagedRunningLocked());
  config_.CurrentConnectionMode = m.mode;
  config_.CustomConnectionTransport = m.transport;
  if (m.ready) setCustomRuntimeRestoreStateLocked("ready", "");
  if (auto st = saveStateLocked(); !st) return failLocked(st.error());
  emitMCPRuntimeChangedLocked();
  return bootstrapLocked();
}

Result<CanvasBootstrap> CanvasService::VerifyCustomMCPClient(std::string_view clientKind, std::string_view publicURL,
                                                             CanvasBootstrap* withError) {
  // 1. Nothing is touched for another kind.
  if (ToLower(TrimSpace(clientKind)) != "gemini") {
    if (withError != nullptr) *withError = CanvasBootstrap{};
    return Fail(kChatGPTNotCustom);
  }
  const std::string url = mcp::normalizeCanvasGeminiPublicMCPURL(publicURL);
  std::unique_lock lock(mu_);
  auto failLocked = [&](Error err) -> Result<CanvasBootstrap> {
    if (auto st = saveStateLocked(); !st) err = Error::Join({err, st.error()});
    emitMCPRuntimeChangedLocked();
    if (withError != nullptr) *withError = bootstrapLocked();
    return Fail(std::move(err));
  };
  auto clearVerifiedLocked = [this](std::string lastError) {
    config_.CustomGeminiPublicVerified = false;
    config_.CustomGeminiPublicVerifiedAt.clear();
    config_.CustomGeminiPublicLastError = std::move(lastError);
  };

  // 2. The connection mode is not touched here.
  if (TrimSpace(url).empty()) {
    config_.CustomGeminiPublicURL.clear();
    clearVerifiedLocked(kGeminiURLEmpty);
    return failLocked(Error(kGeminiURLEmpty));
  }
  // 3.
  config_.CustomGeminiPublicURL = url;
  if (config_.OfficialEnabled) {
    clearVerifiedLocked(kRelayOn);
    config_.CurrentConnectionMode = "official_managed_bridge";
    return failLocked(Error(kRelayOn));
  }
  // 4. The token, the tunnel name and the tunnel secrets stay as they are.
  config_.Enabled = true;
  config_.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  config_.CloudflareOriginPort =
      firstPort({config_.CloudflareOriginPort, config_.CurrentPort, config_.PreferredPort});
  if (auto normalized = mcp::normalizeCanvasMCPConfig(config_); normalized) {
    config_ = std::move(*normalized);
  } else {
    return failLocked(normalized.error());
  }
  // 5.
  if (auto started = serveMCPOnWantedPortLocked(lock); !started) {
    if (mcp::normalizeCanvasGeminiPublicMCPURL(config_.CustomGeminiPublicURL) == url) {
      clearVerifiedLocked(started.error().text());
    }
    return failLocked(started.error());
  }
  auto snapshot = mcp::normalizeCanvasMCPConfig(config_);
  if (!snapshot) return failLocked(snapshot.error());
  const mcp::CanvasMCPConfig s = std::move(*snapshot);
  lock.unlock();

  // 5. and 6. Without the lock.
  Status checked = validateCanvasCloudflareBackfill(canvasCloudflareTokenSaved(dirs_.root, s), s);
  const bool originFailure = !checked;
  if (checked) checked = checkCanvasPublicEndpoint(s.CustomGeminiPublicURL, true, s.CloudflareEnabled);

  // 7. and 8.
  lock.lock();
  const bool current = mcp::normalizeCanvasGeminiPublicMCPURL(config_.CustomGeminiPublicURL) == url;
  if (!checked) {
    const std::string message = originFailure ? checked.error().text() : mcp::canvasPublicVerifyUserMessage(checked.error());
    if (!current) {
      if (withError != nullptr) *withError = bootstrapLocked();
      return Fail(message);
    }
    clearVerifiedLocked(message);
    if (!originFailure && !config_.PublicVerified) config_.CurrentConnectionMode = "local_only";
    return failLocked(Error(message));
  }
  if (!current) return bootstrapLocked();
  config_.CustomGeminiPublicVerified = true;
  config_.CustomGeminiPublicVerifiedAt = FormatRFC3339(clock_->Now());
  config_.CustomGeminiPublicLastError.clear();
  config_.CustomEnabled = true;
  const verifiedMode m = modeAfterVerification(config_.CloudflareEnabled, canvasCloudflareManagedRunningLocked());
  config_.CurrentConnectionMode = m.mode;
  config_.CustomConnectionTransport = m.transport;
  if (m.ready) setCustomRuntimeRestoreStateLocked("ready", "");
  if (auto st = saveStateLocked(); !st) return failLocked(st.error());
  emitMCPRuntimeChangedLocked();
  return bootstrapLocked();
}

}  // namespace quarnel::canvas
