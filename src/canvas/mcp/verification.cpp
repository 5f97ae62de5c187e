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

// Where one client's public URL and the outcome of its last check are kept.
struct publicURLFields {
  std::string (*normalize)(std::string_view);
  std::string mcp::CanvasMCPConfig::*url;
  bool mcp::CanvasMCPConfig::*verified;
  std::string mcp::CanvasMCPConfig::*verifiedAt;
  std::string mcp::CanvasMCPConfig::*lastError;
};

constexpr publicURLFields kChatGPTFields{mcp::normalizeCanvasPublicMCPURL, &mcp::CanvasMCPConfig::PublicURL,
                                         &mcp::CanvasMCPConfig::PublicVerified,
                                         &mcp::CanvasMCPConfig::PublicVerifiedAt,
                                         &mcp::CanvasMCPConfig::PublicLastError};
constexpr publicURLFields kGeminiFields{mcp::normalizeCanvasGeminiPublicMCPURL,
                                        &mcp::CanvasMCPConfig::CustomGeminiPublicURL,
                                        &mcp::CanvasMCPConfig::CustomGeminiPublicVerified,
                                        &mcp::CanvasMCPConfig::CustomGeminiPublicVerifiedAt,
                                        &mcp::CanvasMCPConfig::CustomGeminiPublicLastError};

// Whether the configuration still holds the normalized `url` for the client.
bool holdsURL(const mcp::CanvasMCPConfig& c, const publicURLFields& f, const std::string& url) {
  return f.normalize(c.*f.url) == url;
}

// Marks the client's URL as not verified, with the error shown for it.
void clearVerified(mcp::CanvasMCPConfig& c, const publicURLFields& f, std::string lastError) {
  c.*f.verified = false;
  (c.*f.verifiedAt).clear();
  c.*f.lastError = std::move(lastError);
}

}  // namespace

Result<CanvasBootstrap> CanvasService::failVerificationLocked(Error err, CanvasBootstrap* withError) {
  if (auto st = saveStateLocked(); !st) err = Error::Join({err, st.error()});
  emitMCPRuntimeChangedLocked();
  if (withError != nullptr) *withError = bootstrapLocked();
  return Fail(std::move(err));
}

Result<CanvasBootstrap> CanvasService::finishVerificationLocked(std::unique_lock<std::shared_mutex>& lock, bool gemini,
                                                                const std::string& url, CanvasBootstrap* withError) {
  const publicURLFields& f = gemini ? kGeminiFields : kChatGPTFields;
  auto snapshot = mcp::normalizeCanvasMCPConfig(config_);
  if (!snapshot) return failVerificationLocked(snapshot.error(), withError);
  const mcp::CanvasMCPConfig s = std::move(*snapshot);
  lock.unlock();

  // Without the lock: the token file and the network.
  Status checked = validateCanvasCloudflareBackfill(canvasCloudflareTokenSaved(dirs_.root, s), s);
  const bool originFailure = !checked;
  if (checked) checked = checkCanvasPublicEndpoint(s.*f.url, gemini, s.CloudflareEnabled);

  // The outcome, written only while the configuration still holds the URL checked.
  lock.lock();
  const bool current = holdsURL(config_, f, url);
  if (!checked) {
    const std::string message = originFailure ? checked.error().text() : mcp::canvasPublicVerifyUserMessage(checked.error());
    if (!current) {
      if (withError != nullptr) *withError = bootstrapLocked();
      return Fail(message);
    }
    clearVerified(config_, f, message);
    // The mode stays while the ChatGPT URL is verified (a failed ChatGPT check has just cleared it).
    if (!originFailure && !config_.PublicVerified) config_.CurrentConnectionMode = "local_only";
    return failVerificationLocked(Error(message), withError);
  }
  if (!current) return bootstrapLocked();
  config_.*f.verified = true;
  config_.*f.verifiedAt = FormatRFC3339(clock_->Now());
  (config_.*f.lastError).clear();
  config_.CustomEnabled = true;
  const verifiedMode m =
      modeAfterVerification(config_.CloudflareEnabled, tunnel_->canvasCloudflareManagedRunningLocked());
  config_.CurrentConnectionMode = m.mode;
  config_.CustomConnectionTransport = m.transport;
  if (m.ready) tunnel_->setCustomRuntimeRestoreStateLocked("ready", "");
  if (auto st = saveStateLocked(); !st) return failVerificationLocked(st.error(), withError);
  emitMCPRuntimeChangedLocked();
  return bootstrapLocked();
}

Result<CanvasBootstrap> CanvasService::VerifyMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError) {
  const std::string url = mcp::normalizeCanvasPublicMCPURL(input.PublicURL);
  std::unique_lock lock(mu_);

  // 1.
  if (TrimSpace(url).empty()) {
    config_.PublicURL.clear();
    clearVerified(config_, kChatGPTFields, kPublicURLEmpty);
    config_.CurrentConnectionMode = "local_only";
    return failVerificationLocked(Error(kPublicURLEmpty), withError);
  }
  // 2. and 3. The URL and token stay stored also when the hosted relay refuses the check.
  config_.Token = firstNonEmptyString({input.Token, config_.Token});
  config_.PublicURL = url;
  if (config_.OfficialEnabled) {
    clearVerified(config_, kChatGPTFields, kRelayOn);
    config_.CurrentConnectionMode = "official_managed_bridge";
    return failVerificationLocked(Error(kRelayOn), withError);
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
    return failVerificationLocked(normalized.error(), withError);
  }
  // 5. The start releases mu_ while it binds the port.
  if (config_.Enabled) {
    if (auto started = serveMCPOnWantedPortLocked(lock); !started) {
      if (holdsURL(config_, kChatGPTFields, url)) clearVerified(config_, kChatGPTFields, started.error().text());
      return failVerificationLocked(started.error(), withError);
    }
  }
  // 6. to 10. The check from outside and its outcome.
  return finishVerificationLocked(lock, false, url, withError);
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

  // 2. The connection mode is not touched here.
  if (TrimSpace(url).empty()) {
    config_.CustomGeminiPublicURL.clear();
    clearVerified(config_, kGeminiFields, kGeminiURLEmpty);
    return failVerificationLocked(Error(kGeminiURLEmpty), withError);
  }
  // 3.
  config_.CustomGeminiPublicURL = url;
  if (config_.OfficialEnabled) {
    clearVerified(config_, kGeminiFields, kRelayOn);
    config_.CurrentConnectionMode = "official_managed_bridge";
    return failVerificationLocked(Error(kRelayOn), withError);
  }
  // 4. The token, the tunnel name and the tunnel secrets stay as they are.
  config_.Enabled = true;
  config_.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  config_.CloudflareOriginPort =
      firstPort({config_.CloudflareOriginPort, config_.CurrentPort, config_.PreferredPort});
  if (auto normalized = mcp::normalizeCanvasMCPConfig(config_); normalized) {
    config_ = std::move(*normalized);
  } else {
    return failVerificationLocked(normalized.error(), withError);
  }
  // 5.
  if (auto started = serveMCPOnWantedPortLocked(lock); !started) {
    if (holdsURL(config_, kGeminiFields, url)) clearVerified(config_, kGeminiFields, started.error().text());
    return failVerificationLocked(started.error(), withError);
  }
  // 5. to 8. The check from outside and its outcome.
  return finishVerificationLocked(lock, true, url, withError);
}

}  // namespace quarnel::canvas
