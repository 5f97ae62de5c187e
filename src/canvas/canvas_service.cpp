#include "canvas/canvas_service.h"

#include "base/paths.h"
#include "runtimes/default_dirs.h"

namespace quarnel::canvas {

bool isDefaultEngineBaseDir(const std::string& baseDir) {
  auto def = runtimes::DefaultBaseDir();
  if (!def) return false;
  return sameCleanPath(baseDir, *def);
}

Result<canvasStorageDirs> resolveCanvasStorageDirs(const std::string& baseDir) {
  std::string baseCanvas = path::Join({baseDir, "canvas"});
  if (!isDefaultEngineBaseDir(baseDir)) {
    std::string projects = path::Join({baseCanvas, "projects"});
    return canvasStorageDirs{baseCanvas, projects, projects};
  }
  auto data = runtimes::DefaultQuarnelDataDir();
  if (!data) return Fail(data.error());
  std::string dataCanvas = path::Join({*data, "canvas"});
  canvasStorageDirs dirs;
  dirs.projects = path::Join({dataCanvas, "projects"});
  dirs.legacyProjects = path::Join({baseCanvas, "projects"});
  dirs.root = fileExists(path::Join({baseCanvas, "state.json"})) ? baseCanvas : dataCanvas;
  return dirs;
}

CanvasService::CanvasService(std::string baseDir, canvasStorageDirs dirs, EventSink* sink,
                             std::unique_ptr<connectors::canvasConnectorManager> connectors)
    : baseDir_(std::move(baseDir)),
      dirs_(std::move(dirs)),
      sink_(sink),
      connectorManager_(std::move(connectors)) {}

CanvasService::~CanvasService() { (void)Close(); }

void CanvasService::RestoreMCPRuntimeAsync() {}

void CanvasService::StartConnectorRuntimeAsync() {}

Status CanvasService::Close() {
  std::call_once(closeOnce_, [this] { closeResult_ = closeCanvasResources(); });
  return closeResult_;
}

Status CanvasService::closeCanvasResources() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
  }
  std::vector<Status> results;
  if (connectorManager_) results.push_back(connectorManager_->Close());
  return JoinStatuses(results);
}

Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink) {
  auto dirs = resolveCanvasStorageDirs(baseDir);
  if (!dirs) return Fail(dirs.error());
  const std::string& root = dirs->root;
  // The Canvas root and its shared folders are ordinary user data (0755); the connectors
  // folder, which holds credentials, is made private by the connector manager.
  std::vector<std::string> folders = {
      root,
      path::Join({root, "bin"}),
      path::Join({root, "project_state"}),
      dirs->projects,
      path::Join({root, "tmp"}),
  };
  if (sameCleanPath(root, path::Join({baseDir, "canvas"}))) folders.push_back(dirs->legacyProjects);
  folders.push_back(path::Join({root, "global_skills"}));
  folders.push_back(path::Join({root, "external_uploads"}));
  for (const auto& folder : folders) {
    if (auto st = MkdirAll(folder, 0755); !st) return Fail(st.error());
  }
  auto connectors = connectors::newCanvasConnectorManager(path::Join({root, "connectors"}), nullptr);
  if (!connectors) return Fail(connectors.error());
  return std::make_unique<CanvasService>(baseDir, std::move(*dirs), sink, std::move(*connectors));
}

}  // namespace quarnel::canvas
