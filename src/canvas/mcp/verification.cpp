// Verification of the public MCP URLs (ChatGPT at ".../mcp", Gemini at ".../mcp/gemini"): the
// configuration is prepared and the local server made to run under the Canvas lock, the check
// from outside runs on a copy without any lock, and the outcome is written under the Canvas
// lock again.
//
// Two checks may run at the same time. Each writes its outcome only while the configuration
// still holds the URL it checked; a check of a URL the user has replaced meanwhile answers its
// own outcome and leaves the verified fields of the new URL alone.
#include "canvas/mcp/verification.h"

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

Status CanvasPublicVerification::checkCanvasPublicEndpoint(const std::string& url, bool gemini, bool waitForWarmup) {
  std::function<Status(const std::string&, bool, bool)> hook;
  {
    std::shared_lock lock(canvas_.core().stateMutex());
    hook = publicCheckHook_;
  }
  if (hook) return hook(url, gemini, waitForWarmup);
  mcp::canvasPublicVerifyOptions options;
  options.clock = &canvas_.clock();
  options.caFile = canvas_.oauth().oauthDocumentCAFile();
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

CanvasPublicVerification::CanvasPublicVerification(CanvasService& canvas) : canvas_(canvas) {}

Result<CanvasBootstrap> CanvasPublicVerification::failVerificationLocked(Error err, CanvasBootstrap* withError) {
  if (auto st = canvas_.saveStateLocked(); !st) err = Error::Join({err, st.error()});
  canvas_.mcpServer().emitMCPRuntimeChangedLocked();
  if (withError != nullptr) *withError = canvas_.bootstrapLocked();
  return Fail(std::move(err));
}

Result<CanvasBootstrap> CanvasPublicVerification::finishVerificationLocked(std::unique_lock<std::shared_mutex>& lock,
                                                                           bool gemini, const std::string& url,
                                                                           CanvasBootstrap* withError) {
  const publicURLFields& f = gemini ? kGeminiFields : kChatGPTFields;
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  auto snapshot = mcp::normalizeCanvasMCPConfig(config);
  if (!snapshot) return failVerificationLocked(snapshot.error(), withError);
  const mcp::CanvasMCPConfig s = std::move(*snapshot);
  lock.unlock();

  // Without the lock: the token file and the network.
  Status checked = validateCanvasCloudflareBackfill(canvasCloudflareTokenSaved(canvas_.rootDir(), s), s);
  const bool originFailure = !checked;
  if (checked) checked = checkCanvasPublicEndpoint(s.*f.url, gemini, s.CloudflareEnabled);

  // The outcome, written only while the configuration still holds the URL checked.
  lock.lock();
  const bool current = holdsURL(config, f, url);
  if (!checked) {
    const std::string message = originFailure ? checked.error().text() : mcp::canvasPublicVerifyUserMessage(checked.error());
    if (!current) {
      if (withError != nullptr) *withError = canvas_.bootstrapLocked();
      return Fail(message);
    }
    clearVerified(config, f, message);
    // The mode stays while the ChatGPT URL is verified (a failed ChatGPT check has just cleared it).
    if (!originFailure && !config.PublicVerified) config.CurrentConnectionMode = "local_only";
    return failVerificationLocked(Error(message), withError);
  }
  if (!current) return canvas_.bootstrapLocked();
  config.*f.verified = true;
  config.*f.verifiedAt = FormatRFC3339(canvas_.clock().Now());
  (config.*f.lastError).clear();
  config.CustomEnabled = true;
  const verifiedMode m =
      modeAfterVerification(config.CloudflareEnabled, canvas_.tunnel().canvasCloudflareManagedRunningLocked());
  config.CurrentConnectionMode = m.mode;
  config.CustomConnectionTransport = m.transport;
  if (m.ready) canvas_.tunnel().setCustomRuntimeRestoreStateLocked("ready", "");
  if (auto st = canvas_.saveStateLocked(); !st) return failVerificationLocked(st.error(), withError);
  canvas_.mcpServer().emitMCPRuntimeChangedLocked();
  return canvas_.bootstrapLocked();
}

Result<CanvasBootstrap> CanvasPublicVerification::VerifyMCPConfig(mcp::CanvasMCPConfig input,
                                                                  CanvasBootstrap* withError) {
  const std::string url = mcp::normalizeCanvasPublicMCPURL(input.PublicURL);
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();

  // 1.
  if (TrimSpace(url).empty()) {
    config.PublicURL.clear();
    clearVerified(config, kChatGPTFields, kPublicURLEmpty);
    config.CurrentConnectionMode = "local_only";
    return failVerificationLocked(Error(kPublicURLEmpty), withError);
  }
  // 2. and 3. The URL and token stay stored also when the hosted relay refuses the check.
  config.Token = firstNonEmptyString({input.Token, config.Token});
  config.PublicURL = url;
  if (config.OfficialEnabled) {
    clearVerified(config, kChatGPTFields, kRelayOn);
    config.CurrentConnectionMode = "official_managed_bridge";
    return failVerificationLocked(Error(kRelayOn), withError);
  }
  // 4.
  config.Enabled = input.Enabled || config.Enabled;
  config.CloudflareEnabled = input.CloudflareEnabled || config.CloudflareEnabled;
  config.CloudflareTunnelName = firstNonEmptyString({input.CloudflareTunnelName, config.CloudflareTunnelName});
  sanitizeCanvasCloudflareSecretFields(config);
  config.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  config.CloudflareOriginPort = firstPort(
      {input.CloudflareOriginPort, config.CloudflareOriginPort, config.CurrentPort, config.PreferredPort});
  if (auto normalized = mcp::normalizeCanvasMCPConfig(config); normalized) {
    config = std::move(*normalized);
  } else {
    return failVerificationLocked(normalized.error(), withError);
  }
  // 5. The start releases mu_ while it binds the port.
  if (config.Enabled) {
    if (auto started = canvas_.mcpServer().serveMCPOnWantedPortLocked(lock); !started) {
      if (holdsURL(config, kChatGPTFields, url)) clearVerified(config, kChatGPTFields, started.error().text());
      return failVerificationLocked(started.error(), withError);
    }
  }
  // 6. to 10. The check from outside and its outcome.
  return finishVerificationLocked(lock, false, url, withError);
}

Result<CanvasBootstrap> CanvasPublicVerification::VerifyCustomMCPClient(std::string_view clientKind,
                                                                        std::string_view publicURL,
                                                                        CanvasBootstrap* withError) {
  // 1. Nothing is touched for another kind.
  if (ToLower(TrimSpace(clientKind)) != "gemini") {
    if (withError != nullptr) *withError = CanvasBootstrap{};
    return Fail(kChatGPTNotCustom);
  }
  const std::string url = mcp::normalizeCanvasGeminiPublicMCPURL(publicURL);
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();

  // 2. The connection mode is not touched here.
  if (TrimSpace(url).empty()) {
    config.CustomGeminiPublicURL.clear();
    clearVerified(config, kGeminiFields, kGeminiURLEmpty);
    return failVerificationLocked(Error(kGeminiURLEmpty), withError);
  }
  // 3.
  config.CustomGeminiPublicURL = url;
  if (config.OfficialEnabled) {
    clearVerified(config, kGeminiFields, kRelayOn);
    config.CurrentConnectionMode = "official_managed_bridge";
    return failVerificationLocked(Error(kRelayOn), withError);
  }
  // 4. The token, the tunnel name and the tunnel secrets stay as they are.
  config.Enabled = true;
  config.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  config.CloudflareOriginPort =
      firstPort({config.CloudflareOriginPort, config.CurrentPort, config.PreferredPort});
  if (auto normalized = mcp::normalizeCanvasMCPConfig(config); normalized) {
    config = std::move(*normalized);
  } else {
    return failVerificationLocked(normalized.error(), withError);
  }
  // 5.
  if (auto started = canvas_.mcpServer().serveMCPOnWantedPortLocked(lock); !started) {
    if (holdsURL(config, kGeminiFields, url)) clearVerified(config, kGeminiFields, started.error().text());
    return failVerificationLocked(started.error(), withError);
  }
  // 5. to 8. The check from outside and its outcome.
  return finishVerificationLocked(lock, true, url, withError);
}

}  // namespace quarnel::canvas
