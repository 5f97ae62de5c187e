// The managed Cloudflare tunnel of the Canvas: the pasted token, the managed cloudflared
// (install, and reinstall with its roll-back), the tunnel process in front of the local MCP
// server with its watcher and its stop, the cached probe of the client, and the restore
// state of a custom MCP that runs over the tunnel. CanvasService builds it and stops it in
// its close; it reaches the Canvas only through CanvasService's public methods.
//
// Locks: it has no lock of its own. Its state is guarded by the Canvas lock
// (CanvasCore::stateMutex()); the probe cache and the task set own their synchronization.
// The operations without the Locked suffix take the Canvas lock themselves (never while a
// child process is waited for); the lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/mcp/status.h"
#include "canvas/service/bootstrap.h"
#include "canvas/tunnel/cloudflared_binary.h"
#include "canvas/tunnel/cloudflared_runtime.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasTunnel {
 public:
  explicit CanvasTunnel(CanvasService& canvas);
  ~CanvasTunnel();
  CanvasTunnel(const CanvasTunnel&) = delete;
  CanvasTunnel& operator=(const CanvasTunnel&) = delete;

  // ---- Operations of the interface (canvas/tunnel/control.cpp) ----

  // Stores a pasted token in the token file; neither starts nor restarts the tunnel.
  Result<CanvasBootstrap> SaveCloudflareTunnelSecret(std::string_view input);
  // Installs the managed cloudflared unless one is found (managed or on the search path).
  Result<CanvasBootstrap> InstallCloudflared();
  // Replaces the managed cloudflared with a fresh download and, for a non-blank input, the
  // saved token; a failure puts back the executable, the token file and the configuration.
  Result<CanvasBootstrap> ReinstallCloudflared(std::string_view input);
  // Starts the managed tunnel (one process per service) in front of the local MCP server.
  Result<CanvasBootstrap> StartCloudflareTunnel();
  // Stops the managed tunnel and waits for its process group to end.
  Result<CanvasBootstrap> StopCloudflareTunnel();

  // ---- Probe and status ----

  // The tunnel client as last probed; never starts a process, so it may be read under the
  // Canvas lock.
  mcp::CanvasCloudflareProbeSnapshot cloudflareProbeSnapshot() const { return cloudflareProbe_.Snapshot(); }
  // Probes the executable and running tunnel processes now (child processes, a few seconds
  // at most) and caches the result. Takes no Canvas lock; never call it holding the Canvas
  // lock.
  mcp::CanvasCloudflareProbeSnapshot refreshCloudflareProbe();
  // Sets the tunnel fields of a status (installed, path, version, running, process seen,
  // token saved, origin URL, tunnel name, last error, restore state) from the managed runtime,
  // the configuration and the cached probe, and the connection mode "cloudflare_managed_tunnel"
  // while the custom endpoint runs over the managed tunnel. Requires the Canvas lock; starts
  // no process.
  void fillCloudflareStatusLocked(CanvasMCPStatus& status) const;

  // ---- Steps of the MCP server control, the verifications and the close ----

  // True while a tunnel runtime exists whose process started and has not ended. Requires the
  // Canvas lock.
  bool canvasCloudflareManagedRunningLocked() const;
  // The custom MCP is set to run over the managed tunnel and the service is not closing.
  // Requires the Canvas lock.
  bool shouldRestoreCustomMCPRuntimeLocked() const;
  // Stores the custom-runtime restore state ("ready", "restoring", "failed", else "idle");
  // the message is kept only with "failed". True when either changed. Requires the Canvas
  // lock for writing.
  bool setCustomRuntimeRestoreStateLocked(std::string_view state, std::string_view message);
  // Takes the runtime out, cancels it and has its process group terminated (and killed a
  // little later); the connection mode becomes "local_only". Requires the Canvas lock for
  // writing; a later step takes every preview runtime out and stops it.
  void stopCloudflareTunnelLocked();

 private:
  friend struct TunnelTestPeer;       // the tunnel tests' own way in
  friend struct VerifyTestPeer;       // the verification and restart tests' own way in
  friend struct MCPControlTestPeer;   // the MCP control tests' own way in

  // ---- Private steps (canvas/tunnel/control.cpp) ----
  // Takes the runtime out, cancels it and kills its whole process group at once; the
  // configuration and restore state stay. Requires the Canvas lock for writing.
  void stopCloudflareTunnelForReinstallLocked();
  // Records the failure in CloudflareLastError, saves, and answers it. Takes the Canvas lock.
  Result<CanvasBootstrap> cloudflareOperationError(Error err);
  // The restart hook when set, else StartCloudflareTunnel. Takes the Canvas lock itself.
  Status restartCloudflareAfterReinstall();
  struct cloudflareReinstallRollback;
  Result<CanvasBootstrap> rollbackCloudflareReinstall(const cloudflareReinstallRollback& ctx, Error err);
  Result<CanvasBootstrap> startCloudflareTunnelLocked(const Result<mcp::CanvasCloudflareBinary>& binary);
  void watchCloudflareRuntimeLocked(std::shared_ptr<mcp::canvasCloudflareRuntime> runtime);
  void appendCloudflareLogLocked(std::string_view toolName, std::string_view result);
  void storeCloudflareBinaryProbe(const Result<mcp::CanvasCloudflareBinary>& binary);

  // Constant after construction.
  CanvasService& canvas_;
  // Waits of a stop (tests shorten them before the first stop).
  std::chrono::milliseconds cloudflareStopTimeout_{5000};     // the stop's wait for the group
  std::chrono::milliseconds cloudflareKillWait_{2000};        // after the forced kill
  std::chrono::milliseconds cloudflareGroupKillDelay_{1500};  // terminate, then kill what is left

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  std::shared_ptr<mcp::canvasCloudflareRuntime> cloudflare_;  // guarded by the Canvas lock; null when none runs
  // Stages a new executable for the reinstall; empty: mcp::stageManagedCloudflared.
  std::function<Result<std::string>(std::string_view root)> cloudflareStageInstaller_;  // guarded by the Canvas lock
  // Used in place of StartCloudflareTunnel by the reinstall when set.
  std::function<Status()> cloudflareRestartHook_;   // guarded by the Canvas lock
  std::string customRuntimeRestoreState_ = "idle";  // guarded by the Canvas lock
  std::string customRuntimeRestoreError_;           // guarded by the Canvas lock

  // Owns its own synchronization.
  mcp::canvasCloudflareProbeCache cloudflareProbe_;
  // Watchers and delayed kills; owns its own synchronization. Declared last so that it is
  // destroyed first: its tasks use the fields above.
  mcp::canvasCloudflareTaskSet cloudflareTasks_;
};

}  // namespace quarnel::canvas
