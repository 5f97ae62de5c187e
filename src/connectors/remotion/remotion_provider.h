// The live side of the video connector: the provider that exists while the "remotion"
// connector is connected, with the lock over the per-project dependency prefixes, the running
// Studio previews, the environment every Node.js child of the connector gets, and the install
// of a project's extra packages (remotion_dependencies.cpp).
//
// Lock order: depsMu_, then previewMu_. An install holds depsMu_ exclusively for its whole run
// and stops the Canvas's preview (previewMu_) before it swaps or removes a prefix; starting a
// preview and every run of the render bridge hold depsMu_ shared.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_runtime.h"
#include "connectors/connector_tools.h"
#include "connectors/remotion/remotion_render.h"

namespace quarnel::connectors {

class canvasConnectorManager;
class canvasConnectorJobManager;

// Receives a child's output as it arrives.
using canvasRemotionOutputWriter = std::function<void(std::string_view)>;

// A running Studio preview of one Canvas.
struct canvasRemotionPreview {
  int pid = -1;                  // the Studio, leader of its own process group
  std::string CanvasID;
  std::string ProjectDirectory;  // relative to the Canvas project
  std::string URL;               // http://127.0.0.1:<Port>, the proxy in front of the Studio
  int Port = 0;                  // the proxy's port
  int StudioPort = 0;            // the Studio's own loopback port, not handed out
  std::string StartedAt;         // RFC 3339 with nanoseconds, local time
};

// Waits the tests shorten.
struct canvasRemotionProviderOptions {
  std::chrono::milliseconds terminateGrace{2000};             // a stopped bridge's SIGTERM to SIGKILL
  std::chrono::milliseconds browserDeadline{15 * 60 * 1000};  // Remotion fetching its browser
  std::chrono::milliseconds studioReadyTimeout{25000};        // a starting Studio opening its port
  std::chrono::milliseconds studioPollInterval{150};
  std::chrono::milliseconds studioConnectTimeout{200};
};

class canvasRemotionProvider final : public canvasConnectorRuntimeClient {
 public:
  // A provider over the manager's video runtime with no previews.
  explicit canvasRemotionProvider(canvasConnectorManager& manager, canvasRemotionProviderOptions options = {});
  // Stops the previews still running.
  ~canvasRemotionProvider() override;
  canvasRemotionProvider(const canvasRemotionProvider&) = delete;
  canvasRemotionProvider& operator=(const canvasRemotionProvider&) = delete;

  // Starts the Canvas's Studio for the project (depsMu_ shared, then previewMu_ throughout):
  // a live preview of the Canvas is answered as it is, whatever project was asked for; else
  // the Studio starts on a free loopback port with the preload, "--no-open", "--ipv4" and the
  // browser, must answer within studioReadyTimeout ("Remotion Studio 启动失败" when it ends
  // first, "Remotion Studio 启动超时" when killed for its silence), and is put behind its
  // proxy. {ok, url, port, startedAt, projectDirectory}.
  Result<ordered_json> previewStart(const CancelToken& cancel, const CanvasConnectorToolCallContext& project,
                                    std::string_view projectDirectory, std::string_view entryPoint);
  // Under previewMu_: {ok, running: true, url, port, startedAt, projectDirectory}, or
  // {ok, running: false} (forgetting a preview whose Studio has gone).
  ordered_json previewStatus(std::string_view canvasID);
  // Under previewMu_: ends the Canvas's running preview, killing its whole process group, and
  // forgets it; with none nothing changes. Never fails: {ok: true, running: false}.
  ordered_json previewStop(std::string_view canvasID);
  // Under previewMu_: keeps a started preview as the Canvas's running one.
  void trackPreview(std::string_view canvasID, canvasRemotionPreview preview);
  // Whether the Canvas has a running preview.
  bool previewRunning(std::string_view canvasID);

  // The environment of a Node.js child working in `folder`: the command runtime's host
  // environment for the folder with PATH (Node's folder, the shared node_modules/.bin, then
  // the user's PATH entries), NODE_PATH (the shared node_modules, then the folder's project
  // node_modules when that folder exists), REMOTION_NODE_MODULES, REMOTION_EXTRA_NODE_MODULES
  // (that project folder or ""), BROWSER=none, PLAYWRIGHT_BROWSERS_PATH (the managed video
  // metadata's browsers folder, when set), REMOTION_BROWSER_EXECUTABLE (the metadata's
  // Chromium when a regular file, else the runtime's browser, else a Chromium of this machine;
  // set only when found) and FFMPEG_PATH (the metadata's ffmpeg when a regular file, else one
  // found here; set only when found). Empty when the host environment cannot be built.
  std::vector<std::string> remotionEnvironment(const std::string& folder) const;

  // The dependencies_install tool: checks the request (the project's package.json, at most
  // 100 specs of at most 2048 bytes, each passing validateCanvasRemotionPackageSpec) and
  // queues the install on the "remotion" queue; the job writes npm's output to
  // <project>/.quarnel/jobs/<job>/npm-install.log and lists it (and package.json on success).
  Result<CanvasConnectorJob> dependenciesInstall(const CanvasConnectorToolCallContext& project,
                                                 std::string_view projectDirectory,
                                                 const std::vector<std::string>& specs, bool dev);

  // Installs the project's extra packages into its private prefix (remotion_dependencies.h);
  // holds depsMu_ exclusively throughout.
  Status installProjectDependencies(const CancelToken& cancel, const std::string& projectDir,
                                    const std::vector<std::string>& specs, bool dev,
                                    const CanvasConnectorToolCallContext& project,
                                    const canvasRemotionOutputWriter& out);

  // A browser for Remotion (under browserMu_): the managed video runtime's Chromium, the
  // runtime's own, one of this machine, else Remotion fetches one into the runtime.
  Result<std::string> ensureBrowser(const CancelToken& cancel);
  // One run of the bridge in the project folder with the input object (depsMu_ shared):
  // the result object, RENDER_FAILED for an error line or a failed exit, or the context's error.
  // Progress lines update the job when one is given.
  Result<json> runBridge(const CancelToken& cancel, const std::string& projectDir, const json& input,
                         const canvasConnectorJobHandle* job);
  // The bridge's compositions with ok and projectDirectory added.
  Result<ordered_json> compositionsList(const CancelToken& cancel, const CanvasConnectorToolCallContext& project,
                                        std::string_view projectDirectory, std::string_view entryPoint,
                                        const json& inputProps);
  // Checks the request and queues the render on the "remotion" queue; the job writes
  // <project>/output/<job>/render.<ext> through a ".tmp" file.
  Result<CanvasConnectorJob> renderStart(const CanvasConnectorToolCallContext& project,
                                         const canvasRemotionRenderRequest& request, bool still);
  // Cancels the connector's jobs, marks the provider closed and kills every preview's group
  // (not waiting); the first kill error.
  Status Close() override;

  // The framework's side (remotion_tools.cpp): the fixed tool list, and the dispatcher that
  // needs the call's Canvas project (CANVAS_PROJECT_REQUIRED before the name is looked at).
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;

  // The dependency lock, for the runs that read a project's prefix (taken shared).
  std::shared_mutex& depsMu() { return depsMu_; }
  canvasConnectorManager& manager() const { return manager_; }
  canvasConnectorJobManager& jobs() const { return jobs_; }

 private:
  // What a queued job body reaches the provider through: a body runs holding `mu` shared and
  // finds no provider once the provider has gone (its destructor cancels the connector's jobs,
  // then takes `mu` exclusively, so no body outlives it).
  struct lifetime {
    std::shared_mutex mu;
    canvasRemotionProvider* provider = nullptr;  // guarded by mu
  };
  // The body of an install job.
  canvasConnectorJobResult runDependencyInstall(const CancelToken& cancel, const canvasConnectorJobHandle& job,
                                                const CanvasConnectorToolCallContext& project,
                                                const std::string& relativeDir, const std::string& projectDir,
                                                const std::vector<std::string>& specs, bool dev);

  // Constant after construction.
  canvasConnectorManager& manager_;  // not owned
  canvasConnectorJobManager& jobs_;  // the manager's job manager, not owned
  const std::shared_ptr<lifetime> lifetime_ = std::make_shared<lifetime>();
  const canvasRemotionProviderOptions options_;

  // Over every project's dependency prefix: exclusive for an install, shared for its readers.
  std::shared_mutex depsMu_;

  std::mutex previewMu_;
  std::map<std::string, canvasRemotionPreview, std::less<>> previews_;  // guarded by previewMu_: Canvas id -> preview
  bool closed_ = false;                                                 // guarded by previewMu_: set by Close

  // Serialises ensureBrowser. Lock order: depsMu_, previewMu_, browserMu_.
  std::mutex browserMu_;
};

}  // namespace quarnel::connectors
