// The Canvas workspace service: owns the Canvas data folders and the connector manager.
// Projects, skills, the state writer, the agent endpoint and the command runtime join it as
// the workspace grows.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"
#include "connectors/connector_manager.h"

namespace quarnel::canvas {

// Where the Canvas keeps its data for a base directory B:
// - root: the Canvas root R (state, project states, skills, uploads, connectors);
// - projects: the folder P where new projects go;
// - legacyProjects: the folder L where projects of the old layout may still lie.
struct canvasStorageDirs {
  std::string root;
  std::string projects;
  std::string legacyProjects;
};

// True when the folder is the engine's default base directory (false when that cannot be
// determined).
bool isDefaultEngineBaseDir(const std::string& baseDir);

// With a base other than the default: R = B/canvas and P = L = R/projects. With the default
// base: P = <documents data>/canvas/projects, L = B/canvas/projects, and R = B/canvas when
// the file B/canvas/state.json exists (the old layout), else <documents data>/canvas.
Result<canvasStorageDirs> resolveCanvasStorageDirs(const std::string& baseDir);

class CanvasService {
 public:
  CanvasService(std::string baseDir, canvasStorageDirs dirs, EventSink* sink,
                std::unique_ptr<connectors::canvasConnectorManager> connectors);
  ~CanvasService();
  CanvasService(const CanvasService&) = delete;
  CanvasService& operator=(const CanvasService&) = delete;

  // The connector manager, or nullptr.
  connectors::canvasConnectorManager* connectorManager() const { return connectorManager_.get(); }

  // Restores the MCP runtime on a task of its own; the MCP server is not part of this
  // build yet, so there is nothing to restore.
  void RestoreMCPRuntimeAsync();
  // Starts the connector runtime on a task of its own; connectors have no runtime yet.
  void StartConnectorRuntimeAsync();

  // Closes the workspace's resources once; every call waits for the first and returns its
  // result.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& rootDir() const { return dirs_.root; }
  const canvasStorageDirs& storageDirs() const { return dirs_; }

 private:
  Status closeCanvasResources();

  // Constant after construction.
  const std::string baseDir_;
  const canvasStorageDirs dirs_;
  EventSink* const sink_;  // may be null

  // Owns its own synchronization; null once the Canvas has no connector framework.
  std::unique_ptr<connectors::canvasConnectorManager> connectorManager_;

  mutable std::shared_mutex mu_;
  bool closing_ = false;  // guarded by mu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

// Resolves the Canvas folders for the base directory, creates them (0755; the connectors
// folder 0700) and makes the connector manager. The first failure is returned.
Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink);

}  // namespace quarnel::canvas
