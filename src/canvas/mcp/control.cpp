// Control of the Canvas's local MCP server: its start when the program starts together with
// the restore of the managed tunnel, the restart on request, the replacement of the MCP
// settings (with the stops that follow a lowered permission level) and the hosted relay's
// last-contact stamp.
//
// Binding the fixed port may end stale copies of this program and wait for them (seconds),
// so it always runs with the Canvas lock released; everything decided before is checked again
// once the lock is held again, because a concurrent save may have changed it.
#include "canvas/mcp/local_server.h"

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

void CanvasMCPServer::startMCPControlTaskLocked(std::function<void()> task) {
  if (canvas_.core().closingLocked()) return;
  std::lock_guard tasks(mcpStoppedMu_);
  mcpTasks_.emplace_back(std::move(task));
}

// ---- Serving on the wanted port ----

Result<bool> CanvasMCPServer::serveMCPOnWantedPortLocked(std::unique_lock<std::shared_mutex>& lock) {
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  auto wantedPort = [this, &config] { return config.PreferredPort > 0 ? config.PreferredPort : mcpDefaultPort_; };
  if (canvas_.core().closingLocked() || !config.Enabled) return false;
  const int wanted = wantedPort();
  if (mcpServer_ && mcpStarted_ && config.CurrentPort == wanted) return false;
  // A server on another port, or one whose serving failed, goes before the port is bound.
  if (mcpServer_ || mcpStarted_) stopMCPServerLocked();

  lock.unlock();
  auto listener = mcp::listenCanvasMCPFixedLocal(wanted);
  lock.lock();

  // A stale attempt changes nothing; its listener closes when it goes out of scope.
  if (canvas_.core().closingLocked() || !config.Enabled || wantedPort() != wanted) return false;
  if (!listener) {
    if (mcpServer_ && mcpStarted_ && config.CurrentPort == wanted) return false;
    setMCPStartErrorLocked(wanted, listener.error());
    return Fail(listener.error());
  }
  if (mcpStarted_) return false;  // another caller started it meanwhile
  if (auto st = startMCPServerWithListenerLocked(std::move(*listener), wanted); !st) return Fail(st.error());
  return true;
}

std::vector<int> CanvasMCPServer::releaseStaleCanvasPortsUnlocked(std::unique_lock<std::shared_mutex>& lock,
                                                                int preferredPort,
                                                                const std::vector<int>& furtherPorts) {
  lock.unlock();
  std::vector<int> killed = mcp::releaseStaleCanvasPorts(preferredPort, furtherPorts);
  lock.lock();
  return killed;
}

void CanvasMCPServer::appendReleasedListenersLogLocked(std::string_view toolName, const std::vector<int>& pids) {
  auto id = randomID("canvas-log");
  if (!id) {
    log::Warn("Canvas log entry left out: " + id.error().text());
    return;
  }
  CanvasLogEntry entry;
  entry.id = std::move(*id);
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = std::string(toolName);
  entry.canvasId = canvas_.core().currentProjectIDLocked();
  entry.callType = "mcp_server";
  entry.result = mcp::formatCanvasKilledPIDs(pids);
  canvas_.callRecord().appendLogLocked(std::move(entry));
}

// ---- Start-up ----

void CanvasMCPServer::StartMCPServerAsync() {
  std::shared_lock lock(canvas_.core().stateMutex());
  startMCPControlTaskLocked([this] { startMCPServerAtStartup(); });
}

void CanvasMCPServer::startMCPServerAtStartup() {
  std::lock_guard lifecycle(mcpLifecycleMu_);
  startMCPServerAtStartupLocked();
}

void CanvasMCPServer::startMCPServerAtStartupLocked() {
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  // Whatever the outcome, the attempt has run once this returns (mu_ is held again then).
  struct attemptMark {
    CanvasMCPServer* self;
    ~attemptMark() {
      self->mcpStartAttempted_ = true;
      self->mcpStartAttemptCv_.notify_all();
    }
  } mark{this};
  if (canvas_.core().closingLocked() || !config.Enabled) return;
  if (mcpStarted_ && config.CurrentPort == config.PreferredPort) return;
  auto started = serveMCPOnWantedPortLocked(lock);
  if (started && !*started) return;
  // Nobody waits for the start-up: a failure goes to the status, the settings and the file.
  if (!started) config.PublicLastError = started.error().text();
  if (auto st = canvas_.persistSnapshotsLocked({}, true); !st) {
    log::Warn("Canvas state not saved after the MCP server start: " + st.error().text());
  }
  emitMCPRuntimeChangedLocked();
}

CanvasMCPServer::MCPServerStartState CanvasMCPServer::WaitMCPServerStartAttempt(std::chrono::milliseconds timeout) {
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  MCPServerStartState state;
  state.enabled = config.Enabled;
  if (!state.enabled) return state;
  const bool attempted =
      mcpStartAttemptCv_.wait_for(lock, timeout, [this] { return mcpStartAttempted_ || canvas_.core().closingLocked(); });
  state.enabled = config.Enabled;
  state.running = mcpStarted_ && config.CurrentPort > 0;
  if (state.running) {
    state.url = fmt::format("http://127.0.0.1:{}/mcp", config.CurrentPort);
  } else if (!attempted) {
    state.reason = "the start has not finished yet";
  } else {
    state.reason = currentMCPStatusLocked().LastError;
    if (state.reason.empty()) {
      state.reason = canvas_.core().closingLocked() ? "the program is closing" : "the start did not run";
    }
  }
  return state;
}

void CanvasMCPServer::RestoreMCPRuntimeAsync() {
  std::unique_lock lock(canvas_.core().stateMutex());
  if (canvas_.core().closingLocked() || customRuntimeRestoreInFlight_) return;
  customRuntimeRestoreInFlight_ = true;
  CanvasTunnel& tunnel = canvas_.tunnel();
  tunnel.setCustomRuntimeRestoreStateLocked(tunnel.shouldRestoreCustomMCPRuntimeLocked() ? "restoring" : "idle", "");
  emitMCPRuntimeChangedLocked();
  startMCPControlTaskLocked([this] { runMCPRuntimeRestore(); });
}

void CanvasMCPServer::runMCPRuntimeRestore() {
  Status tunnel;
  bool closing = false;
  {
    std::lock_guard lifecycle(mcpLifecycleMu_);
    startMCPServerAtStartupLocked();
    bool wanted = false;
    bool serving = false;
    {
      std::shared_lock lock(canvas_.core().stateMutex());
      wanted = canvas_.tunnel().shouldRestoreCustomMCPRuntimeLocked();
      serving = mcpStarted_;
      closing = canvas_.core().closingLocked();
    }
    if (!closing && wanted) {
      if (serving) {
        // Takes mu_ itself.
        if (auto started = canvas_.tunnel().StartCloudflareTunnel(); !started) tunnel = Fail(started.error());
      } else {
        tunnel = Fail(kRestoreServerDown);
      }
    }
  }
  // The status shows the tunnel client as found now; the probe runs processes, so no lock.
  if (!closing) (void)canvas_.tunnel().refreshCloudflareProbe();

  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  customRuntimeRestoreInFlight_ = false;
  if (canvas_.core().closingLocked()) return;
  if (!managedTunnelConfigured(config)) {
    canvas_.tunnel().setCustomRuntimeRestoreStateLocked("idle", "");
  } else if (tunnel && mcpStarted_ && canvas_.tunnel().canvasCloudflareManagedRunningLocked()) {
    canvas_.tunnel().setCustomRuntimeRestoreStateLocked("ready", "");
  } else {
    std::string text = TrimSpace(config.CloudflareLastError);
    const bool lastErrorBlank = text.empty();
    if (text.empty() && !tunnel) text = TrimSpace(tunnel.error().text());
    if (text.empty() && !mcpStarted_) text = kRestoreServerDown;
    if (text.empty()) text = kRestoreTunnelDown;
    canvas_.tunnel().setCustomRuntimeRestoreStateLocked("failed", text);
    if (lastErrorBlank) {
      config.CloudflareLastError = text;
      if (auto st = canvas_.persistSnapshotsLocked({}, true); !st) {
        log::Warn("Canvas state not saved after the tunnel restore: " + st.error().text());
      }
    }
  }
  emitMCPRuntimeChangedLocked();
}

// ---- Restart ----

Result<CanvasBootstrap> CanvasMCPServer::RestartMCPServer() {
  std::lock_guard lifecycle(mcpLifecycleMu_);
  return restartMCPServerLocked();
}

Result<CanvasBootstrap> CanvasMCPServer::restartMCPServerLocked() {
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  const int remembered = config.CurrentPort;
  stopMCPServerLocked();
  config.PublicLastError.clear();

  std::vector<int> killed = releaseStaleCanvasPortsUnlocked(lock, config.PreferredPort, {remembered});
  if (!killed.empty()) appendReleasedListenersLogLocked("CanvasRestartMCPServer", killed);

  // A server that cannot listen is shown in the status; the restart itself goes on.
  if (config.Enabled) {
    if (auto started = serveMCPOnWantedPortLocked(lock); !started) config.PublicLastError = started.error().text();
  }
  if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
  return canvas_.bootstrapLocked();
}

// ---- Settings ----

Result<mcp::CanvasMCPConfig> CanvasMCPServer::GetMCPConfig() const {
  std::shared_lock lock(canvas_.core().stateMutex());
  return canvas_.core().configLocked();
}

Result<CanvasBootstrap> CanvasMCPServer::SaveMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError) {
  bool writeRevoked = false;
  bool fullAccessWithdrawn = false;
  bool fullAccessGranted = false;
  bool levelChanged = false;  // Full Access granted or withdrawn
  Result<CanvasBootstrap> saved = [&]() -> Result<CanvasBootstrap> {
    std::unique_lock lock(canvas_.core().stateMutex());
    mcp::CanvasMCPConfig& c = canvas_.core().configLocked();

    // The hosted relay and the custom MCP exclude each other: nothing is stored.
    if (input.OfficialEnabled && c.CustomEnabled && !c.OfficialEnabled) {
      if (withError != nullptr) *withError = canvas_.bootstrapLocked();
      return Fail(kOfficialNeedsCustomOff);
    }
    if (input.CustomEnabled && c.OfficialEnabled && !c.CustomEnabled) {
      if (withError != nullptr) *withError = canvas_.bootstrapLocked();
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
      if (oldCloudflareEnabled && !c.CloudflareEnabled) canvas_.tunnel().stopCloudflareTunnelLocked();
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
      canvas_.tunnel().stopCloudflareTunnelLocked();
      stopMCPServerLocked();
      // A start failure of a server that is switched off is no longer shown.
      mcpErrorCode_.clear();
      mcpOccupiedPort_ = 0;
      mcpOccupiedPID_ = 0;
      c.CurrentConnectionMode = "local_only";
      (void)releaseStaleCanvasPortsUnlocked(lock, oldPreferredPort, {oldCurrentPort});
    }

    if (!canvas_.tunnel().shouldRestoreCustomMCPRuntimeLocked()) {
      canvas_.tunnel().setCustomRuntimeRestoreStateLocked("idle", "");
    }
    if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
    fullAccessGranted = !hadFullAccess && fullAccessActive(c);
    // Only a change of Full Access moves the connectors' blockers.
    levelChanged = fullAccessGranted || fullAccessWithdrawn;
    emitMCPRuntimeChangedLocked();
    return canvas_.bootstrapLocked();
  }();

  // The connectors' Full Access blockers follow the saved level without a connect: lifted
  // when it was granted, set by the suspension below when it was withdrawn; the interface
  // hears of the change either way.
  if (saved && fullAccessGranted && canvas_.connectorManager()) canvas_.connectorManager()->LiftFullAccessBlock();
  if (saved && levelChanged) canvas_.connectorGate().emitConnectorSnapshotChanged();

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

Status CanvasMCPServer::stopWorkAfterPermissionChange(bool writeRevoked, bool fullAccessWithdrawn) {
  if (!writeRevoked && !fullAccessWithdrawn) return Ok();
  canvas_.connectorGate().cancelConnectorApprovals();
  if (canvas_.connectorManager()) {
    std::shared_lock lock(canvas_.core().stateMutex());
    startMCPControlTaskLocked([this] { canvas_.connectorManager()->SuspendForPermissionChange(); });
  }
  commands::commandRuntimeExecutionService* commandRuntime = canvas_.commandRuntime();
  if (!commandRuntime) return Ok();
  std::vector<Status> stops;
  if (writeRevoked) {
    stops.push_back(commandRuntime->stopForegroundProcessesMatching(nullptr));
    stops.push_back(
        commandRuntime->stopManagedProcessesMatching([](const commands::managedCommandProcess&) { return true; }));
  } else {
    stops.push_back(commandRuntime->stopForegroundFullAccessProcesses());
    stops.push_back(commandRuntime->stopManagedFullAccessProcesses());
    stops.push_back(commandRuntime->stopManagedProcessesByRootAlias("home"));
    stops.push_back(commandRuntime->stopManagedLegacyHostProcesses());
  }
  return JoinStatuses(stops);
}

Status CanvasMCPServer::MarkOfficialMCPReachable(SystemTime at) {
  std::unique_lock lock(canvas_.core().stateMutex());
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  if (at == SystemTime{}) at = canvas_.clock().Now();
  if (auto stored = ParseRFC3339(TrimSpace(config.OfficialLastReachableAt));
      stored && at - *stored < kOfficialReachableInterval) {
    return Ok();
  }
  config.OfficialLastReachableAt = FormatRFC3339NanoUTC(at);
  return canvas_.saveStateLocked();
}

// ---- Close ----

Status CanvasMCPServer::shutdownMCPRuntime() {
  std::lock_guard lifecycle(mcpLifecycleMu_);
  std::unique_lock lock(canvas_.core().stateMutex());
  const bool hadErrorCode = !mcpErrorCode_.empty();
  // Preview runtimes are taken out of the preview table and stopped with the Canvas lock
  // released.
  canvas_.previews().stopAllPreviewRuntimesLocked();
  canvas_.tunnel().stopCloudflareTunnelLocked();
  stopMCPServerLocked();
  // The server's start failure is no longer current once it is stopped.
  if (hadErrorCode) canvas_.core().configLocked().PublicLastError.clear();
  mcpErrorCode_.clear();
  mcpOccupiedPort_ = 0;
  mcpOccupiedPID_ = 0;
  return canvas_.saveStateLocked();
}

}  // namespace quarnel::canvas
