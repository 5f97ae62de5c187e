// The managed Cloudflare tunnel of the Canvas: saving the pasted token, installing and
// reinstalling the managed cloudflared, starting the tunnel process in front of the local MCP
// server, watching it until it ends, and stopping it with a delayed kill of its process group.
//
// Nothing here waits for a child process while holding the Canvas lock: the executable's
// version probe runs before the lock is taken, the tunnel process is only started under it,
// and the waits of a stop run with the Canvas lock released.
#include "canvas/tunnel/tunnel.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/canvas_service.h"
#include "canvas/tunnel/run_token.h"
#include "canvas/tunnel/token.h"
#include "canvas/tunnel/cloudflared_install.h"

namespace quarnel::canvas {

namespace {

// The closing and official-MCP texts are only returned to the caller. The missing-executable,
// unexpected-exit and reinstall-parse texts are also stored as CloudflareLastError.
constexpr const char* kClosingError = "Quarnel 正在退出，不能启动 Cloudflare Tunnel";
constexpr const char* kOfficialOnError = "请先关闭官方原生 MCP，再开启自定义 MCP。";
constexpr const char* kNoBinaryError = "未检测到 cloudflared，请先完成一键安装。";
constexpr const char* kUnexpectedExit = "Cloudflare Tunnel 进程意外退出";
constexpr const char* kReinstallParseError =
    "无法从输入内容中解析 Cloudflare Token。请粘贴原始 Token、service install 命令或带 --token 的 tunnel run 命令。";

// A step that never ran still has its default Status, which counts as success, so it reads "<nil>"
// just like a step that worked.
std::string resultText(const Status& st) { return st ? "<nil>" : st.error().text(); }

}  // namespace

// What the reinstall needs to put everything back.
struct CanvasTunnel::cloudflareReinstallRollback {
  // Becomes true once the new executable is in place. Until then a rollback must leave the managed
  // executable alone.
  bool replaced = false;
  mcp::CanvasCloudflareReplacement replacement;
  // Taken before the new token is written, so a rollback can restore the token file as it was.
  mcp::CanvasCloudflareFileSnapshot tokenSnapshot;
  // A copy of the whole record from before the reinstall changes any of it.
  mcp::CanvasMCPConfig config;
  // Decides whether the tunnel is started again, both after a successful reinstall and after a
  // rollback.
  bool wasRunning = false;
};

CanvasTunnel::CanvasTunnel(CanvasService& canvas) : canvas_(canvas) {}

CanvasTunnel::~CanvasTunnel() = default;

// ---- Small steps ----

bool CanvasTunnel::canvasCloudflareManagedRunningLocked() const {
  // The done flag is set by the watcher under the Canvas lock. A process that has just died
  // therefore counts as running until its watcher gets that lock.
  return cloudflare_ != nullptr && cloudflare_->pid() > 0 && !cloudflare_->done;
}

// Tells whether the configuration wants the managed tunnel up, not whether it is up. It turns
// false while the service closes, so an exit during shutdown is not reported as a failed restore.
bool CanvasTunnel::shouldRestoreCustomMCPRuntimeLocked() const {
  const mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  return !canvas_.core().closingLocked() && config.Enabled && config.CustomEnabled && config.CloudflareEnabled &&
         config.CustomConnectionTransport == "cloudflare_managed" && !config.OfficialEnabled;
}

// Any state other than "ready", "restoring" or "failed" becomes "idle", and a message is kept only
// with "failed". For example, ("ready", "x") stores "ready" with an empty error. The result is
// true when either stored value changed.
bool CanvasTunnel::setCustomRuntimeRestoreStateLocked(std::string_view state, std::string_view message) {
  std::string s = TrimSpace(state);
  if (s != "ready" && s != "restoring" && s != "failed") s = "idle";
  std::string m = s == "failed" ? TrimSpace(message) : std::string();
  const bool changed = s != customRuntimeRestoreState_ || m != customRuntimeRestoreError_;
  customRuntimeRestoreState_ = std::move(s);
  customRuntimeRestoreError_ = std::move(m);
  return changed;
}

// The caller must hold the Canvas lock. Callers append before they save the state.
void CanvasTunnel::appendCloudflareLogLocked(std::string_view toolName, std::string_view result) {
  auto id = randomID("canvas-log");
  if (!id) {
    // A log entry is not worth failing the operation for, so a missing ID costs only this entry
    // and a warning.
    log::Warn("Canvas log entry left out: " + id.error().text());
    return;
  }
  CanvasLogEntry entry;
  entry.id = std::move(*id);
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.publicUrl = canvas_.core().configLocked().PublicURL;
  entry.toolName = std::string(toolName);
  entry.callType = "cloudflare";
  entry.result = std::string(result);
  canvas_.callRecord().appendLogLocked(std::move(entry));
}

void CanvasTunnel::storeCloudflareBinaryProbe(const Result<mcp::CanvasCloudflareBinary>& binary) {
  // Starting from the current snapshot carries over the fields not set here, such as
  // processDetected, which a look at the executable alone cannot tell.
  mcp::CanvasCloudflareProbeSnapshot snap = cloudflareProbe_.Snapshot();
  snap.probed = true;
  snap.installed = binary.has_value();
  snap.binaryPath = binary ? binary->path : std::string();
  snap.version = binary ? binary->version : std::string();
  snap.probedAt = std::chrono::system_clock::now();
  cloudflareProbe_.Store(std::move(snap));
}

mcp::CanvasCloudflareProbeSnapshot CanvasTunnel::refreshCloudflareProbe() {
  return cloudflareProbe_.Refresh(canvas_.rootDir());
}

void CanvasTunnel::fillCloudflareStatusLocked(CanvasMCPStatus& st) const {
  // Uses the stored probe result and starts no process, so the status can be filled while the
  // Canvas lock is held.
  const mcp::CanvasCloudflareProbeSnapshot probe = cloudflareProbe_.Snapshot();
  const bool managed = canvasCloudflareManagedRunningLocked();
  const mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  st.CloudflareInstalled = probe.installed;
  st.CloudflareBinaryPath = probe.installed ? probe.binaryPath : std::string();
  st.CloudflareVersion = probe.installed ? probe.version : std::string();
  st.CloudflareManagedRunning = managed;
  st.CloudflareProcessDetected = managed || probe.processDetected;
  // Our own process counts as running whatever the probe says. A process that was merely detected
  // counts only when an executable was found too.
  st.CloudflareRunning = managed || (probe.processDetected && probe.installed);
  st.CloudflareTokenSaved = canvasCloudflareTokenSaved(canvas_.rootDir(), config);
  st.CloudflareOriginURL = canvasCloudflareOriginBaseURL(config);
  st.CloudflareTunnelName = config.CloudflareTunnelName;
  st.CloudflareLastError = config.CloudflareLastError;
  st.CustomRuntimeRestoreState = customRuntimeRestoreState_;
  st.CustomRuntimeRestoreError = customRuntimeRestoreError_;
  // The mode is overwritten only for a live managed tunnel that the configuration enables.
  // Otherwise the value the caller put there stays.
  if (!config.OfficialEnabled && config.CustomEnabled && config.CloudflareEnabled && managed) {
    st.ConnectionMode = "cloudflare_managed_tunnel";
  }
}

// ---- Token ----

Result<CanvasBootstrap> CanvasTunnel::SaveCloudflareTunnelSecret(std::string_view input) {
  // Replaces the stored token without touching the tunnel process. A tunnel that is already
  // running keeps the token it was started with until it is stopped and started again.
  std::unique_lock lock(canvas_.core().stateMutex());
  auto written = mcp::writeCanvasCloudflareToken(canvas_.rootDir(), input);
  if (!written) {
    // The result of this save is ignored so that the caller gets the reason the token was refused,
    // not a later save error.
    canvas_.core().configLocked().CloudflareLastError = written.error().text();
    (void)canvas_.saveStateLocked();
    return Fail(written.error());
  }
  // Must come after the successful write, because until then the legacy fields may hold the only
  // copy of the token.
  sanitizeCanvasCloudflareSecretFields(canvas_.core().configLocked());
  canvas_.core().configLocked().CloudflareLastError.clear();
  appendCloudflareLogLocked("CanvasSaveCloudflareTunnelSecret", "secret_saved");
  if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
  return canvas_.bootstrapLocked();
}

// ---- Install ----

Result<CanvasBootstrap> CanvasTunnel::InstallCloudflared() {
  // 1. An executable that is already there (managed or on the search path) is used as is.
  auto found = mcp::canvasCloudflareBinaryStatus(canvas_.rootDir());
  storeCloudflareBinaryProbe(found);
  // Nothing is downloaded and no log entry is written in this case; only an earlier error is
  // cleared.
  if (found) {
    std::unique_lock lock(canvas_.core().stateMutex());
    canvas_.core().configLocked().CloudflareLastError.clear();
    if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
    return canvas_.bootstrapLocked();
  }

  // 2. The download may take minutes: no lock.
  Status installed = mcp::installManagedCloudflared(canvas_.rootDir());
  // The first probe found nothing, so its stored result is out of date once the install succeeds.
  // After a failed install it still holds.
  if (installed) storeCloudflareBinaryProbe(mcp::canvasCloudflareBinaryStatus(canvas_.rootDir()));

  // 3. and 4.
  std::unique_lock lock(canvas_.core().stateMutex());
  if (!installed) {
    canvas_.core().configLocked().CloudflareLastError = installed.error().text();
    (void)canvas_.saveStateLocked();
    return Fail(installed.error());
  }
  canvas_.core().configLocked().CloudflareLastError.clear();
  appendCloudflareLogLocked("CanvasInstallCloudflared", "installed");
  if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
  return canvas_.bootstrapLocked();
}

// ---- Start ----

Result<CanvasBootstrap> CanvasTunnel::StartCloudflareTunnel() {
  // The executable and its version are probed before the lock (the probe runs it).
  auto binary = mcp::canvasCloudflareBinaryStatus(canvas_.rootDir());
  // A failed probe is stored and passed on rather than returned here, so that the checks on
  // closing, official MCP, configuration and token are reported first.
  storeCloudflareBinaryProbe(binary);

  std::unique_lock lock(canvas_.core().stateMutex());
  auto answer = startCloudflareTunnelLocked(binary);
  // Sent after failures too, since a failed start may already have changed the last error, the
  // enabled flag or the server.
  canvas_.mcpServer().emitMCPRuntimeChangedLocked();
  return answer;
}

Result<CanvasBootstrap> CanvasTunnel::startCloudflareTunnelLocked(const Result<mcp::CanvasCloudflareBinary>& binary) {
  // 1.
  if (canvas_.core().closingLocked()) return Fail(kClosingError);
  // This refusal and the one before it leave the configuration and its last error untouched.
  // Failures from here on mostly go through record, which stores them.
  if (canvas_.core().configLocked().OfficialEnabled) return Fail(kOfficialOnError);

  // Stores the error for the status display and returns it. A failing save is ignored so that it
  // cannot hide the original error.
  auto record = [this](Error err) -> Result<CanvasBootstrap> {
    canvas_.core().configLocked().CloudflareLastError = err.text();
    (void)canvas_.saveStateLocked();
    return Fail(std::move(err));
  };

  // 2.
  if (auto normalized = mcp::normalizeCanvasMCPConfig(canvas_.core().configLocked()); normalized) {
    canvas_.core().configLocked() = std::move(*normalized);
  } else {
    return record(normalized.error());
  }

  // 3. and 4. A token found in the legacy fields moves into the token file.
  auto token = resolveCanvasCloudflareToken(canvas_.rootDir(), canvas_.core().configLocked());
  // The token is resolved before the executable is checked, so with both missing the user is asked
  // for the token first.
  if (!token) return record(token.error());
  // A failed write does not stop the start, because the token is already in hand. The legacy
  // fields are then left alone, so the next start can still find the token there.
  if (mcp::writeCanvasCloudflareToken(canvas_.rootDir(), *token)) {
    sanitizeCanvasCloudflareSecretFields(canvas_.core().configLocked());
  }

  // 5.
  if (!binary) return record(Error(kNoBinaryError));

  // 6.
  if (!canvas_.core().configLocked().Enabled) canvas_.core().configLocked().Enabled = true;
  // The server must be up before the port is read below, because the tunnel forwards to the port
  // it serves.
  if (auto st = canvas_.mcpServer().ensureMCPServerLocked(); !st) return record(st.error());

  // 7. The origin always follows the served port.
  int port = canvas_.core().configLocked().CurrentPort > 0 ? canvas_.core().configLocked().CurrentPort
             : canvas_.core().configLocked().PreferredPort > 0 ? canvas_.core().configLocked().PreferredPort
                                         : mcp::kCanvasMCPDefaultPort;
  // The current port wins, then the preferred one, then the default. With a current port of 0 and
  // a preferred port of 9000, both the current port and the origin port become 9000.
  canvas_.core().configLocked().CurrentPort = port;
  canvas_.core().configLocked().CloudflareOriginHost = mcp::kCanvasCloudflareOriginHost;
  canvas_.core().configLocked().CloudflareOriginPort = port;

  // 8.
  if (auto st = validateCanvasCloudflareBackfill(true, canvas_.core().configLocked()); !st) return record(st.error());

  // 9.
  if (canvasCloudflareManagedRunningLocked()) {
    // A live tunnel is kept as it is: no second process is started and a token changed since its
    // start is not applied. Only the enabled flag and the last error are brought up to date.
    canvas_.core().configLocked().CloudflareEnabled = true;
    canvas_.core().configLocked().CloudflareLastError.clear();
    if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
    return canvas_.bootstrapLocked();
  }

  // 10. The token goes in the environment, never on the command line.
  auto runtime = mcp::canvasCloudflareRuntime::Start(binary->path, *token);
  // cloudflare_ has not been assigned yet, so a failed start leaves no half-started runtime
  // behind.
  if (!runtime) return record(runtime.error());

  // 11. A runtime that ended by itself is replaced; its late watcher changes nothing.
  const std::string version = TrimSpace(binary->version);
  (*runtime)->logs.push_back((version.empty() ? std::string("cloudflared") : version) + " 已启动");
  (*runtime)->startedAt = FormatRFC3339(canvas_.clock().Now());
  // The assignment and the start of the watcher happen under one hold of the lock. Even if the
  // process dies at once, its watcher has to wait for the lock and then finds its own runtime
  // here, so the exit is recorded.
  cloudflare_ = *runtime;
  watchCloudflareRuntimeLocked(*runtime);

  // 12.
  canvas_.core().configLocked().CloudflareEnabled = true;
  // These fields are set before the restore check below, which reads CloudflareEnabled and
  // CustomConnectionTransport. Checked earlier, a first start could miss the "ready" state.
  canvas_.core().configLocked().CloudflareLastError.clear();
  canvas_.core().configLocked().CurrentConnectionMode = "cloudflare_managed_tunnel";
  canvas_.core().configLocked().CustomConnectionTransport = "cloudflare_managed";
  if (shouldRestoreCustomMCPRuntimeLocked()) setCustomRuntimeRestoreStateLocked("ready", "");

  // 13. and 14. A failed save leaves the tunnel running and watched.
  appendCloudflareLogLocked("CanvasStartCloudflareTunnel", "started");
  if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
  return canvas_.bootstrapLocked();
}

// The task shares ownership of the runtime, so the runtime outlives its removal from cloudflare_
// by a stop or a reinstall. The caller holds the Canvas lock; the task takes it for itself later.
void CanvasTunnel::watchCloudflareRuntimeLocked(std::shared_ptr<mcp::canvasCloudflareRuntime> runtime) {
  cloudflareTasks_.Start([this, runtime](std::stop_token stop) {
    // Blocks until the process ends or is cancelled. It has to run without the Canvas lock, or
    // every other operation would stall for the life of the tunnel.
    mcp::CanvasCloudflareExit exit = runtime->Watch(stop);
    std::unique_lock lock(canvas_.core().stateMutex());
    if (cloudflare_ != runtime) return;  // stopped or replaced: newer state wins
    // From here on canvasCloudflareManagedRunningLocked answers false, so a later start launches a
    // new process.
    runtime->done = true;
    if (const std::string output = TrimSpace(exit.output); !output.empty()) {
      for (auto& line : Split(output, "\n")) runtime->logs.push_back(std::move(line));
    }
    if (exit.canceled) {
      // A cancellation changes nothing more.
    } else if (!exit.wait) {
      // The wait reported an error. The stored last error is worked out from the process output
      // together with that error, while exitErr keeps the wait error itself.
      runtime->exitErr = exit.wait.error().text();
      canvas_.core().configLocked().CloudflareLastError =
          mcp::canvasCloudflareLastLine(exit.output, exit.wait.error().text());
      // CloudflareEnabled stays true because the user still wants the tunnel. That is why the
      // check below can hold and report the restore as "failed".
      canvas_.core().configLocked().CurrentConnectionMode = "local_only";
      if (shouldRestoreCustomMCPRuntimeLocked()) {
        setCustomRuntimeRestoreStateLocked("failed", canvas_.core().configLocked().CloudflareLastError);
      }
    } else {
      // The process ended without an error, but nobody asked it to stop. A tunnel is meant to run
      // until it is cancelled, so this counts as a failure as well.
      runtime->exitErr = mcp::kCanvasCloudflareUnexpectedExit;
      canvas_.core().configLocked().CloudflareLastError = kUnexpectedExit;
      canvas_.core().configLocked().CurrentConnectionMode = "local_only";
      if (shouldRestoreCustomMCPRuntimeLocked()) {
        setCustomRuntimeRestoreStateLocked("failed", canvas_.core().configLocked().CloudflareLastError);
      }
    }
    (void)canvas_.saveStateLocked();
    canvas_.mcpServer().emitMCPRuntimeChangedLocked();
  });
}

// ---- Stop ----

void CanvasTunnel::stopCloudflareTunnelLocked() {
  // Emptying cloudflare_ first makes the watcher's identity check fail, so the end of this process
  // cannot overwrite the state that the stop sets.
  if (std::shared_ptr<mcp::canvasCloudflareRuntime> runtime = std::move(cloudflare_)) {
    cloudflare_.reset();
    // Read before the cancel, which may itself change the runtime. The pid test matters because on
    // POSIX a group of 0 means the caller's own process group.
    const bool running = runtime->pid() > 0 && !runtime->Exited();
    runtime->Cancel();
    if (running) {
      // The pid doubles as the group id, which relies on the tunnel process leading its own group.
      const pid_t group = runtime->pid();
      (void)proc::SignalGroup(group, SIGTERM);
      // Whatever of the group ignores the terminate signal is killed a little later (at once
      // when the service goes away first).
      const auto delay = cloudflareGroupKillDelay_;
      // The task captures only the group id and the delay, so it needs neither the runtime nor the
      // Canvas lock.
      cloudflareTasks_.Start([group, delay](std::stop_token stop) {
        (void)CancelToken(stop).Wait(delay);
        // Children may outlive the leader, so the test asks about the whole group and not just the
        // tunnel process.
        if (proc::GroupAlive(group)) (void)proc::SignalGroup(group, SIGKILL);
      });
    }
  }
  // Set even when no tunnel was running. Clearing the enabled flag, saving and notifying are left
  // to the caller.
  canvas_.core().configLocked().CurrentConnectionMode = "local_only";
}

Result<CanvasBootstrap> CanvasTunnel::StopCloudflareTunnel() {
  std::shared_ptr<mcp::canvasCloudflareRuntime> previous;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    // Copied before the stop, which empties cloudflare_; the wait further down needs the runtime.
    previous = cloudflare_;
    stopCloudflareTunnelLocked();
    // Records that the user turned the tunnel off, so shouldRestoreCustomMCPRuntimeLocked no
    // longer asks for it to be brought back.
    canvas_.core().configLocked().CloudflareEnabled = false;
    canvas_.core().configLocked().CloudflareLastError.clear();
    setCustomRuntimeRestoreStateLocked("idle", "");
    appendCloudflareLogLocked("CanvasStopCloudflareTunnel", "stopped");
    if (auto st = canvas_.saveStateLocked(); !st) return Fail(st.error());
    canvas_.mcpServer().emitMCPRuntimeChangedLocked();
  }

  // The wait runs without the lock so that the watcher can finish.
  if (auto st = mcp::waitForCanvasCloudflareRuntimeStop(previous, cloudflareStopTimeout_, cloudflareKillWait_); !st) {
    // The tunnel stays disabled in the configuration even though its process did not end in time;
    // only the error is added.
    std::unique_lock lock(canvas_.core().stateMutex());
    canvas_.core().configLocked().CloudflareLastError = st.error().text();
    (void)canvas_.saveStateLocked();
    canvas_.mcpServer().emitMCPRuntimeChangedLocked();
    return Fail(st.error());
  }
  // The lock was free during the wait, so the answer shows the state as it is now, including what
  // other operations changed meanwhile.
  std::unique_lock lock(canvas_.core().stateMutex());
  return canvas_.bootstrapLocked();
}

// ---- Reinstall ----

void CanvasTunnel::stopCloudflareTunnelForReinstallLocked() {
  // Unlike stopCloudflareTunnelLocked, this kills at once and leaves the connection mode alone.
  // The reinstall swaps the executable and the token under the same hold of the lock, so there is
  // no room for a grace period.
  std::shared_ptr<mcp::canvasCloudflareRuntime> runtime = std::move(cloudflare_);
  cloudflare_.reset();
  if (!runtime) return;
  const bool running = runtime->pid() > 0 && !runtime->Exited();
  runtime->Cancel();
  // The whole group goes, so that no child of the old process is left behind.
  if (running) (void)proc::SignalGroup(runtime->pid(), SIGKILL);
}

// Takes the Canvas lock itself, so a caller that holds it must release it first or it would block
// on itself.
Result<CanvasBootstrap> CanvasTunnel::cloudflareOperationError(Error err) {
  std::unique_lock lock(canvas_.core().stateMutex());
  canvas_.core().configLocked().CloudflareLastError = err.text();
  (void)canvas_.saveStateLocked();
  return Fail(std::move(err));
}

// Call it without the Canvas lock, since StartCloudflareTunnel takes that lock exclusively.
Status CanvasTunnel::restartCloudflareAfterReinstall() {
  std::function<Status()> hook;
  {
    std::shared_lock lock(canvas_.core().stateMutex());
    // Copied so that the hook runs after the shared lock is released. When a hook is set, it
    // replaces the normal start.
    hook = cloudflareRestartHook_;
  }
  if (hook) return hook();
  auto started = StartCloudflareTunnel();
  if (!started) return Fail(started.error());
  return Ok();
}

// Stages the new executable first, while the old tunnel keeps running, and then swaps executable
// and token in one locked section. After the swap has been tried, a failure goes through
// rollbackCloudflareReinstall; before it, nothing has been changed but the last error.
Result<CanvasBootstrap> CanvasTunnel::ReinstallCloudflared(std::string_view rawInput) {
  // 1. A pasted input must carry a token; nothing is downloaded otherwise.
  const std::string input = TrimSpace(rawInput);
  std::string token;
  // Blank input means "keep the saved token", which is looked up further down. "cloudflared
  // service install abcd1234" gives abcd1234, while the same command ending in "abc" is refused
  // because fewer than 8 characters remain.
  if (!input.empty()) {
    auto extracted = mcp::extractCanvasCloudflareToken(input);
    if (!extracted || TrimSpace(*extracted).empty()) return cloudflareOperationError(Error(kReinstallParseError));
    token = TrimSpace(*extracted);
  }

  // Another install or reinstall waits until this one has finished or rolled back.
  auto installLock = mcp::lockCanvasCloudflareInstall();

  // 2. and 3.
  std::function<Result<std::string>(std::string_view)> stager;
  mcp::CanvasMCPConfig config;
  {
    std::shared_lock lock(canvas_.core().stateMutex());
    stager = cloudflareStageInstaller_;
    // This copy serves only the token lookup, which can then read the token file without holding
    // the lock.
    config = canvas_.core().configLocked();
  }
  if (token.empty()) {
    auto saved = resolveCanvasCloudflareToken(canvas_.rootDir(), config);
    if (!saved) return cloudflareOperationError(saved.error());
    token = std::move(*saved);
  }

  // 4. Staging holds no lock; the staging file goes on every way out until it is in place.
  auto staged = stager ? stager(canvas_.rootDir()) : mcp::stageManagedCloudflared(canvas_.rootDir());
  if (!staged) return cloudflareOperationError(staged.error());
  struct stagedCleanup {
    std::string path;
    bool keep = false;
    ~stagedCleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{*staged};

  cloudflareReinstallRollback ctx;
  Status outcome;  // of steps 8 to 10
  {
    // 5.
    std::unique_lock lock(canvas_.core().stateMutex());
    // Read afresh rather than taken from the earlier copy, because staging ran unlocked and the
    // settings or the tunnel may have changed meanwhile.
    ctx.config = canvas_.core().configLocked();
    ctx.wasRunning = canvasCloudflareManagedRunningLocked();

    // 6.
    auto snapshot = mcp::snapshotCanvasCloudflareFile(mcp::canvasCloudflareTokenFilePath(canvas_.rootDir()));
    if (!snapshot) {
      // cloudflareOperationError takes the same lock. The old tunnel has not been stopped yet, so
      // no rollback is needed.
      lock.unlock();
      return cloudflareOperationError(snapshot.error());
    }
    ctx.tokenSnapshot = std::move(*snapshot);

    // 7.
    if (ctx.wasRunning) stopCloudflareTunnelForReinstallLocked();

    // 8. and 9.
    auto replaced = mcp::replaceManagedCloudflared(canvas_.rootDir(), *staged);
    if (replaced) {
      // Set before the token is written, so that a failed token write also brings the old
      // executable back.
      ctx.replaced = true;
      ctx.replacement = *replaced;
      cleanup.keep = true;
      if (auto written = mcp::writeCanvasCloudflareToken(canvas_.rootDir(), token); !written) {
        outcome = Fail(written.error());
      }
    } else {
      outcome = Fail(replaced.error());
    }

    // 10.
    if (outcome) {
      sanitizeCanvasCloudflareSecretFields(canvas_.core().configLocked());
      canvas_.core().configLocked().CloudflareLastError.clear();
      appendCloudflareLogLocked("CanvasReinstallCloudflared", "reinstalled");
      // A failed save becomes the outcome and leads to the same rollback as a failed swap.
      outcome = canvas_.saveStateLocked();
    }
  }
  // Runs after failures too, since the executable may have changed either way. It stays outside
  // the lock because it starts the executable.
  storeCloudflareBinaryProbe(mcp::canvasCloudflareBinaryStatus(canvas_.rootDir()));

  // 11.
  if (!outcome) return rollbackCloudflareReinstall(ctx, outcome.error());

  // 12.
  if (ctx.wasRunning) {
    // A tunnel that was stopped before the reinstall stays stopped. If one was running and cannot
    // be brought back, the whole reinstall is undone.
    if (auto st = restartCloudflareAfterReinstall(); !st) {
      return rollbackCloudflareReinstall(ctx, Error::Wrap("重新安装后恢复 Tunnel 连接失败：", st.error()));
    }
  }

  // 13. and 14.
  std::unique_lock lock(canvas_.core().stateMutex());
  canvas_.core().configLocked().CloudflareLastError.clear();
  if (auto st = canvas_.saveStateLocked(); !st) {
    // The rollback takes the lock itself, so it has to be released first.
    lock.unlock();
    return rollbackCloudflareReinstall(ctx, Error::Wrap("重新安装后保存配置失败：", st.error()));
  }
  CanvasBootstrap boot = canvas_.bootstrapLocked();
  lock.unlock();
  // Comes last because a rollback needs the backup described by the replacement until the final
  // save has succeeded.
  mcp::finishManagedCloudflaredReplacement(ctx.replacement);
  return boot;
}

// Runs while the reinstall still holds the install lock, but without the Canvas lock. It always
// returns a failure, even when everything was put back.
Result<CanvasBootstrap> CanvasTunnel::rollbackCloudflareReinstall(const cloudflareReinstallRollback& ctx, Error err) {
  Status binaryResult;
  Status tokenResult;
  {
    // 1. to 4.
    std::unique_lock lock(canvas_.core().stateMutex());
    // A restart that got far enough may have a tunnel running on the new executable; it has to go
    // before the files are put back.
    stopCloudflareTunnelForReinstallLocked();
    if (ctx.replaced) {
      binaryResult = mcp::rollbackManagedCloudflared(ctx.replacement.managedPath, ctx.replacement.backupPath,
                                                     ctx.replacement.hadBackup);
    }
    // Done whether or not the new token was written; restoring an unchanged file does no harm.
    tokenResult = mcp::restoreCanvasCloudflareFile(ctx.tokenSnapshot);
    canvas_.core().configLocked() = ctx.config;
    // Must follow the line above, which would otherwise replace the error with the old record's
    // value.
    canvas_.core().configLocked().CloudflareLastError = err.text();
    (void)canvas_.saveStateLocked();
  }
  storeCloudflareBinaryProbe(mcp::canvasCloudflareBinaryStatus(canvas_.rootDir()));

  // 5. The previous executable and token bring the previous tunnel back.
  Status reconnect;
  if (ctx.wasRunning) reconnect = restartCloudflareAfterReinstall();

  // 6. to 8.
  std::unique_lock lock(canvas_.core().stateMutex());
  // Written a second time because the restart clears the last error when it succeeds and stores
  // its own when it fails.
  canvas_.core().configLocked().CloudflareLastError = err.text();
  (void)canvas_.saveStateLocked();
  if (!binaryResult || !tokenResult || !reconnect) {
    // With err "X" and only the token step failing with "T", the text ends in "binary=<nil>,
    // token=T, reconnect=<nil>". The first error is attached as the cause.
    Error joined(fmt::format("{}；回滚结果：binary={}, token={}, reconnect={}", err.text(), resultText(binaryResult),
                             resultText(tokenResult), resultText(reconnect)));
    joined.WithCause(err);
    canvas_.core().configLocked().CloudflareLastError = joined.text();
    (void)canvas_.saveStateLocked();
    return Fail(std::move(joined));
  }
  return Fail(std::move(err));
}

}  // namespace quarnel::canvas
