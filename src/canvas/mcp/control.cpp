// Control of the Canvas's local MCP server: its start when the program starts together with
// the restore of the managed tunnel, the restart on request, the replacement of the MCP
// settings (with the stops that follow a lowered permission level) and the hosted relay's
// last-contact stamp.
//
// Binding the fixed port may end stale copies of this program and wait for them (seconds),
// so it always runs with mu_ released; everything decided before is checked again once mu_
// is held again, because a concurrent save may have changed it.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/port_listeners.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRestoreServerDown = "本地 MCP 服务未能启动，无法恢复 Tunnel 连接";
constexpr const char* kRestoreTunnelDown = "Tunnel 连接未能恢复";
constexpr const char* kOfficialNeedsCustomOff = "请先关闭自定义 MCP，再开启官方原生 MCP。";
constexpr const char* kCustomNeedsOfficialOff = "请先关闭官方原生 MCP，再开启自定义 MCP。";
// The relay's last-contact stamp is written at most this often.
constexpr auto kOfficialReachableInterval = 30min;

// The custom MCP is set to run over the managed tunnel (the closing test left out).
bool managedTunnelConfigured(const mcp::CanvasMCPConfig& c) {
  return c.Enabled && c.CustomEnabled && c.CloudflareEnabled && c.CustomConnectionTransport == "cloudflare_managed" &&
         !c.OfficialEnabled;
}

bool fullAccessActive(const mcp::CanvasMCPConfig& c) {
  return mcp::normalizeCanvasPermissionLevel(c.PermissionLevel) == 6 && c.FullAccessConfirmed &&
         c.FullAccessConsentVersion == 2;
}

}  // namespace

// ---- Tasks ----

void CanvasService::startMCPControlTaskLocked(std::function<void()> task) {
  if (closing_) return;
  std::lock_guard tasks(mcpStoppedMu_);
  mcpTasks_.emplace_back(std::move(task));
}

// ---- Serving on the wanted port ----

Result<bool> CanvasService::serveMCPOnWantedPortLocked(std::unique_lock<std::shared_mutex>& lock) {
  auto wantedPort = [this] { return config_.PreferredPort > 0 ? config_.PreferredPort : mcpDefaultPort_; };
  if (closing_ || !config_.Enabled) return false;
  const int wanted = wantedPort();
  if (mcpServer_ && mcpStarted_ && config_.CurrentPort == wanted) return false;
  // A server on another port, or one whose serving failed, goes before the port is bound.
  if (mcpServer_ || mcpStarted_) stopMCPServerLocked();

  lock.unlock();
  auto listener = mcp::listenCanvasMCPFixedLocal(wanted);
  lock.lock();

  // A stale attempt changes nothing; its listener closes when it goes out of scope.
  if (closing_ || !config_.Enabled || wantedPort() != wanted) return false;
  if (!listener) {
    if (mcpServer_ && mcpStarted_ && config_.CurrentPort == wanted) return false;
    setMCPStartErrorLocked(wanted, listener.error());
    return Fail(listener.error());
  }
  if (mcpStarted_) return false;  // another caller started it meanwhile
  if (auto st = startMCPServerWithListenerLocked(std::move(*listener), wanted); !st) return Fail(st.error());
  return true;
}

std::vector<int> CanvasService::releaseStaleCanvasPortsUnlocked(std::unique_lock<std::shared_mutex>& lock,
                                                                int preferredPort,
                                                                const std::vector<int>& furtherPorts) {
  lock.unlock();
  std::vector<int> killed = mcp::releaseStaleCanvasPorts(preferredPort, furtherPorts);
  lock.lock();
  return killed;
}

void CanvasService::appendReleasedListenersLogLocked(std::string_view toolName, const std::vector<int>& pids) {
  auto id = randomID("canvas-log");
  if (!id) {
    log::Warn("Canvas log entry left out: " + id.error().text());
    return;
  }
  CanvasLogEntry entry;
  entry.id = std::move(*id);
  entry.time = FormatRFC3339(clock_->Now());
  entry.toolName = std::string(toolName);
  entry.canvasId = currentProjectID_;
  entry.callType = "mcp_server";
  entry.result = mcp::formatCanvasKilledPIDs(pids);
  appendLogLocked(std::move(entry));
}

// ---- Start-up ----

void CanvasService::StartMCPServerAsync() {
  std::shared_lock lock(mu_);
  startMCPControlTaskLocked([this] { startMCPServerAtStartup(); });
}

void CanvasService::startMCPServerAtStartup() {
  std::lock_guard lifecycle(mcpLifecycleMu_);
  startMCPServerAtStartupLocked();
}

void CanvasService::startMCPServerAtStartupLocked() {
  std::unique_lock lock(mu_);
  // Whatever the outcome, the attempt has run once this returns (mu_ is held again then).
  struct attemptMark {
    CanvasService* self;
    ~attemptMark() {
      self->mcpStartAttempted_ = true;
      self->mcpStartAttemptCv_.notify_all();
    }
  } mark{this};
  if (closing_ || !config_.Enabled) return;
  if (mcpStarted_ && config_.CurrentPort == config_.PreferredPort) return;
  auto started = serveMCPOnWantedPortLocked(lock);
  if (started && !*started) return;
  // Nobody waits for the start-up: a failure goes to the status, the settings and the file.
  if (!started) config_.PublicLastError = started.error().text();
  if (auto st = persistSnapshotsLocked({}, true); !st) {
    log::Warn("Canvas state not saved after the MCP server start: " + st.error().text());
  }
  emitMCPRuntimeChangedLocked();
}

CanvasService::MCPServerStartState CanvasService::WaitMCPServerStartAttempt(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  MCPServerStartState state;
  state.enabled = config_.Enabled;
  if (!state.enabled) return state;
  const bool attempted = mcpStartAttemptCv_.wait_for(lock, timeout, [this] { return mcpStartAttempted_ || closing_; });
  state.enabled = config_.Enabled;
  state.running = mcpStarted_ && config_.CurrentPort > 0;
  if (state.running) {
    state.url = fmt::format("http://127.0.0.1:{}/mcp", config_.CurrentPort);
  } else if (!attempted) {
    state.reason = "the start has not finished yet";
  } else {
    state.reason = currentMCPStatusLocked().LastError;
    if (state.reason.empty()) state.reason = closing_ ? "the program is closing" : "the start did not run";
  }
  return state;
}

void CanvasService::RestoreMCPRuntimeAsync() {
  std::unique_lock lock(mu_);
  if (closing_ || customRuntimeRestoreInFlight_) return;
  customRuntimeRestoreInFlight_ = true;
  tunnel_->setCustomRuntimeRestoreStateLocked(tunnel_->shouldRestoreCustomMCPRuntimeLocked() ? "restoring" : "idle",
                                               "");
  emitMCPRuntimeChangedLocked();
  startMCPControlTaskLocked([this] { runMCPRuntimeRestore(); });
}

void CanvasService::runMCPRuntimeRestore() {
  Status tunnel;
  bool closing = false;
  {
    std::lock_guard lifecycle(mcpLifecycleMu_);
    startMCPServerAtStartupLocked();
    bool wanted = false;
    bool serving = false;
    {
      std::shared_lock lock(mu_);
      wanted = tunnel_->shouldRestoreCustomMCPRuntimeLocked();
      serving = mcpStarted_;
      closing = closing_;
    }
    if (!closing && wanted) {
      if (serving) {
        // Takes mu_ itself.
        if (auto started = tunnel_->StartCloudflareTunnel(); !started) tunnel = Fail(started.error());
      } else {
        tunnel = Fail(kRestoreServerDown);
      }
    }
  }
  // The status shows the tunnel client as found now; the probe runs processes, so no lock.
  if (!closing) (void)tunnel_->refreshCloudflareProbe();

  std::unique_lock lock(mu_);
  customRuntimeRestoreInFlight_ = false;
  if (closing_) return;
  if (!managedTunnelConfigured(config_)) {
    tunnel_->setCustomRuntimeRestoreStateLocked("idle", "");
  } else if (tunnel && mcpStarted_ && tunnel_->canvasCloudflareManagedRunningLocked()) {
    tunnel_->setCustomRuntimeRestoreStateLocked("ready", "");
  } else {
    std::string text = TrimSpace(config_.CloudflareLastError);
    const bool lastErrorBlank = text.empty();
    if (text.empty() && !tunnel) text = TrimSpace(tunnel.error().text());
    if (text.empty() && !mcpStarted_) text = kRestoreServerDown;
    if (text.empty()) text = kRestoreTunnelDown;
    tunnel_->setCustomRuntimeRestoreStateLocked("failed", text);
    if (lastErrorBlank) {
      config_.CloudflareLastError = text;
      if (auto st = persistSnapshotsLocked({}, true); !st) {
        log::Warn("Canvas state not saved after the tunnel restore: " + st.error().text());
      }
    }
  }
  emitMCPRuntimeChangedLocked();
}

// ---- Restart ----

Result<CanvasBootstrap> CanvasService::RestartMCPServer() {
  std::lock_guard lifecycle(mcpLifecycleMu_);
  return restartMCPServerLocked();
}

Result<CanvasBootstrap> CanvasService::restartMCPServerLocked() {
  std::unique_lock lock(mu_);
  const int remembered = config_.CurrentPort;
  stopMCPServerLocked();
  config_.PublicLastError.clear();

  std::vector<int> killed = releaseStaleCanvasPortsUnlocked(lock, config_.PreferredPort, {remembered});
  if (!killed.empty()) appendReleasedListenersLogLocked("CanvasRestartMCPServer", killed);

  // A server that cannot listen is shown in the status; the restart itself goes on.
  if (config_.Enabled) {
    if (auto started = serveMCPOnWantedPortLocked(lock); !started) config_.PublicLastError = started.error().text();
  }
  if (auto st = saveStateLocked(); !st) return Fail(st.error());
  return bootstrapLocked();
}

// ---- Settings ----

Result<mcp::CanvasMCPConfig> CanvasService::GetMCPConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

Result<CanvasBootstrap> CanvasService::SaveMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError) {
  bool writeRevoked = false;
  bool fullAccessWithdrawn = false;
  bool fullAccessGranted = false;
  bool levelChanged = false;  // Full Access granted or withdrawn
  Result<CanvasBootstrap> saved = [&]() -> Result<CanvasBootstrap> {
    std::unique_lock lock(mu_);
    mcp::CanvasMCPConfig& c = config_;

    // The hosted relay and the custom MCP exclude each other: nothing is stored.
    if (input.OfficialEnabled && c.CustomEnabled && !c.OfficialEnabled) {
      if (withError != nullptr) *withError = bootstrapLocked();
      return Fail(kOfficialNeedsCustomOff);
    }
    if (input.CustomEnabled && c.OfficialEnabled && !c.CustomEnabled) {
      if (withError != nullptr) *withError = bootstrapLocked();
      return Fail(kCustomNeedsOfficialOff);
    }

    const std::string oldPublicURL = TrimSpace(c.PublicURL);
    const std::string oldToken = TrimSpace(c.Token);
    const int oldPreferredPort = c.PreferredPort;
    const int oldCurrentPort = c.CurrentPort;
    const bool oldCloudflareEnabled = c.CloudflareEnabled;
    if (TrimSpace(input.Token).empty()) input.Token = c.Token;
    const int oldLevel = mcp::normalizeCanvasPermissionLevel(c.PermissionLevel);
    const bool hadFullAccess = fullAccessActive(c);

    auto normalized = mcp::normalizeCanvasMCPConfig(std::move(input));
    if (!normalized) return Fail(normalized.error());
    const mcp::CanvasMCPConfig& in = *normalized;
    const int newLevel = mcp::normalizeCanvasPermissionLevel(in.PermissionLevel);
    writeRevoked = (oldLevel == 5 || oldLevel == 6) && newLevel < 5;
    fullAccessWithdrawn = hadFullAccess && newLevel != 6;

    // Fields the user edits.
    c.Enabled = in.Enabled;
    c.OfficialEnabled = in.OfficialEnabled;
    c.OfficialChatGPTMCPName = in.OfficialChatGPTMCPName;
    c.OfficialGeminiMCPName = in.OfficialGeminiMCPName;
    c.CustomEnabled = in.CustomEnabled;
    c.CustomChatGPTMCPName = in.CustomChatGPTMCPName;
    c.CustomGeminiMCPName = in.CustomGeminiMCPName;
    c.AutoApprove = in.AutoApprove;
    c.PermissionLevel = in.PermissionLevel;
    c.FullAccessConfirmed = in.FullAccessConfirmed;
    c.FullAccessConsentVersion = in.FullAccessConsentVersion;
    c.FullAccessConfirmedAt = in.FullAccessConfirmedAt;
    c.PreferredPort = in.PreferredPort;
    c.Token = in.Token;
    c.PublicURL = TrimSpace(in.PublicURL);
    c.CloudflareEnabled = in.CloudflareEnabled;
    c.CloudflareTunnelName = TrimSpace(in.CloudflareTunnelName);
    c.CustomConnectionTransport = in.CustomConnectionTransport;
    c.CloudflareOriginPort = in.CloudflareOriginPort;
    c.PermissionSemanticsVersion = 3;

    // The Gemini endpoint only with a URL; a new URL is not verified yet.
    if (const std::string geminiURL = TrimSpace(in.CustomGeminiPublicURL); !geminiURL.empty()) {
      const bool changed = geminiURL != TrimSpace(c.CustomGeminiPublicURL);
      c.CustomGeminiPublicURL = geminiURL;
      c.CustomGeminiPublicVerified = in.CustomGeminiPublicVerified;
      c.CustomGeminiPublicVerifiedAt = TrimSpace(in.CustomGeminiPublicVerifiedAt);
      c.CustomGeminiPublicLastError = TrimSpace(in.CustomGeminiPublicLastError);
      if (changed) {
        c.CustomGeminiPublicVerified = false;
        c.CustomGeminiPublicVerifiedAt.clear();
        c.CustomGeminiPublicLastError.clear();
      }
    }

    // The relay's own fields: a blank input keeps what is stored.
    for (auto [field, value] : {std::pair{&c.OfficialServerURL, &in.OfficialServerURL},
                                std::pair{&c.OfficialTokenExpiresAt, &in.OfficialTokenExpiresAt},
                                std::pair{&c.OfficialLastReachableAt, &in.OfficialLastReachableAt}}) {
      if (std::string v = TrimSpace(*value); !v.empty()) *field = std::move(v);
    }

    // The tunnel token lives in its own file, never in the settings.
    c.CloudflareRunCommand.clear();
    c.CloudflareTunnelToken.clear();
    c.CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;

    // A public check holds only for the URL and token it was made with.
    if (TrimSpace(c.PublicURL).empty()) {
      c.PublicVerified = false;
      c.PublicVerifiedAt.clear();
      c.CurrentConnectionMode = "local_only";
    }
    if (TrimSpace(c.PublicURL) != oldPublicURL || TrimSpace(c.Token) != oldToken) {
      c.PublicVerified = false;
      c.PublicVerifiedAt.clear();
      c.PublicLastError.clear();
      if (TrimSpace(c.PublicURL).empty()) c.CurrentConnectionMode = "local_only";
    }

    if (c.Enabled) {
      if (oldCloudflareEnabled && !c.CloudflareEnabled) tunnel_->stopCloudflareTunnelLocked();
      if (c.PreferredPort != oldPreferredPort) {
        stopMCPServerLocked();
        const int newPreferredPort = c.PreferredPort;
        std::vector<int> killed = releaseStaleCanvasPortsUnlocked(lock, oldPreferredPort, {oldCurrentPort});
        for (int pid : releaseStaleCanvasPortsUnlocked(lock, newPreferredPort, {})) {
          if (std::find(killed.begin(), killed.end(), pid) == killed.end()) killed.push_back(pid);
        }
        if (!killed.empty()) appendReleasedListenersLogLocked("CanvasSaveMCPConfig", killed);
      }
      if (auto started = serveMCPOnWantedPortLocked(lock); !started) c.PublicLastError = started.error().text();
    } else {
      tunnel_->stopCloudflareTunnelLocked();
      stopMCPServerLocked();
      // A start failure of a server that is switched off is no longer shown.
      mcpErrorCode_.clear();
      mcpOccupiedPort_ = 0;
      mcpOccupiedPID_ = 0;
      c.CurrentConnectionMode = "local_only";
      (void)releaseStaleCanvasPortsUnlocked(lock, oldPreferredPort, {oldCurrentPort});
    }

    if (!tunnel_->shouldRestoreCustomMCPRuntimeLocked()) tunnel_->setCustomRuntimeRestoreStateLocked("idle", "");
    if (auto st = saveStateLocked(); !st) return Fail(st.error());
    fullAccessGranted = !hadFullAccess && fullAccessActive(c);
    // Only a change of Full Access moves the connectors' blockers.
    levelChanged = fullAccessGranted || fullAccessWithdrawn;
    emitMCPRuntimeChangedLocked();
    return bootstrapLocked();
  }();

  // The connectors' Full Access blockers follow the saved level without a connect: lifted
  // when it was granted, set by the suspension below when it was withdrawn; the interface
  // hears of the change either way.
  if (saved && fullAccessGranted && connectorManager_) connectorManager_->LiftFullAccessBlock();
  if (saved && levelChanged) connectorGate_->emitConnectorSnapshotChanged();

  // Work the new level no longer allows stops once mu_ is free.
  if (!writeRevoked && !fullAccessWithdrawn) return saved;
  Status stopped = stopWorkAfterPermissionChange(writeRevoked, fullAccessWithdrawn);
  if (stopped) return saved;
  if (saved) {
    if (withError != nullptr) *withError = std::move(*saved);
    return Fail(stopped.error());
  }
  return Fail(Error::Join({saved.error(), stopped.error()}));
}

Status CanvasService::stopWorkAfterPermissionChange(bool writeRevoked, bool fullAccessWithdrawn) {
  if (!writeRevoked && !fullAccessWithdrawn) return Ok();
  connectorGate_->cancelConnectorApprovals();
  if (connectorManager_) {
    std::shared_lock lock(mu_);
    startMCPControlTaskLocked([this] { connectorManager_->SuspendForPermissionChange(); });
  }
  if (!commandRuntime_) return Ok();
  std::vector<Status> stops;
  if (writeRevoked) {
    stops.push_back(commandRuntime_->stopForegroundProcessesMatching(nullptr));
    stops.push_back(commandRuntime_->stopManagedProcessesMatching([](const commands::managedCommandProcess&) { return true; }));
  } else {
    stops.push_back(commandRuntime_->stopForegroundFullAccessProcesses());
    stops.push_back(commandRuntime_->stopManagedFullAccessProcesses());
    stops.push_back(commandRuntime_->stopManagedProcessesByRootAlias("home"));
    stops.push_back(commandRuntime_->stopManagedLegacyHostProcesses());
  }
  return JoinStatuses(stops);
}

Status CanvasService::MarkOfficialMCPReachable(SystemTime at) {
  std::unique_lock lock(mu_);
  if (at == SystemTime{}) at = clock_->Now();
  if (auto stored = ParseRFC3339(TrimSpace(config_.OfficialLastReachableAt));
      stored && at - *stored < kOfficialReachableInterval) {
    return Ok();
  }
  config_.OfficialLastReachableAt = FormatRFC3339NanoUTC(at);
  return saveStateLocked();
}

}  // namespace quarnel::canvas
