// The Canvas workspace service: the one object behind the Canvas. It keeps the storage
// folders and the project directories, the MCP configuration, the global skill registry, the
// connector manager with its agent endpoint and approvals, the chat attachment server and the
// command runtime, and builds and closes them in a fixed order.
//
// Lock order: mcpLifecycleMu_, then mu_, then the connector tool lock. The directory
// overrides and the approvals have locks of their own that are taken alone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "canvas/canvas_mcp_status.h"
#include "canvas/canvas_types.h"
#include "canvas_tools/canvas_skills.h"
#include "chat_import/chat_asset_server.h"
#include "commands/execution_service.h"
#include "connectors/agent_bridge.h"
#include "connectors/connector_approval.h"
#include "connectors/connector_manager.h"
#include "mcp/canvas_mcp_config.h"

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

// A project id names files and folders, so it must be one plain path element: the trimmed
// id, non-empty, without "/", "\" or NUL, and neither "." nor "..". Returns the trimmed id;
// anything else fails before a path is built.
Result<std::string> checkCanvasProjectID(std::string_view id);

class CanvasService : public connectors::canvasAgentHost {
 public:
  ~CanvasService() override;
  CanvasService(const CanvasService&) = delete;
  CanvasService& operator=(const CanvasService&) = delete;

  // The connector manager, or nullptr.
  connectors::canvasConnectorManager* connectorManager() const { return connectorManager_.get(); }
  // The command execution service, kept for the Canvas's whole life.
  commands::commandRuntimeExecutionService* commandRuntime() const { return commandRuntime_.get(); }
  // The agent endpoint, or nullptr when it could not start.
  connectors::canvasAgentBridge* agentBridge() const { return agentBridge_.get(); }

  // Restores the MCP runtime on a task of its own; the MCP server is not part of this
  // build yet, so there is nothing to restore.
  void RestoreMCPRuntimeAsync();
  // Starts the connector runtime on a task of its own; connectors have no runtime yet.
  void StartConnectorRuntimeAsync();

  // Runs the close steps once; every call, from any task, waits until they have finished and
  // returns the same joined error.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& rootDir() const { return dirs_.root; }
  const std::string& projectRootDir() const { return dirs_.projects; }
  const std::string& legacyProjectRootDir() const { return dirs_.legacyProjects; }
  const canvasStorageDirs& storageDirs() const { return dirs_; }

  // A copy of the MCP configuration.
  mcp::CanvasMCPConfig mcpConfig() const;
  // A copy of the global skill registry.
  canvas_tools::canvasSkillRegistry skillRegistry() const;

  // ---- Project directories (no lock needed; an invalid id fails) ----

  // R/project_state/<trimmed id>.json.
  Result<std::string> projectStatePath(std::string_view id) const;
  // The project directory: its override, else the `managedRootPath` of its state file, else
  // its default directory.
  Result<std::string> projectDir(std::string_view id) const;
  // L/id when the legacy root differs from the projects root and that folder exists, else P/id.
  Result<std::string> defaultProjectDir(std::string_view id) const;
  Result<std::string> projectWorkspaceDir(std::string_view id) const;   // D/workspace
  Result<std::string> projectSystemDir(std::string_view id) const;      // D/.quarnel
  Result<std::string> projectFilesDir(std::string_view id) const;       // D/files
  Result<std::string> projectSkillsDir(std::string_view id) const;      // D/skills
  Result<std::string> projectOutputsDir(std::string_view id) const;     // D/outputs
  Result<std::string> projectCanvasDataDir(std::string_view id) const;  // D/canvas
  Result<std::string> projectVersionsDir(std::string_view id) const;    // D/versions
  Result<std::string> projectGeneratedDir(std::string_view id) const;   // D/generated

  // Records the trimmed `managedRootPath` as the project's directory when it is not blank;
  // a blank one leaves an existing override alone.
  void restoreProjectDirectoryOverride(const CanvasProject& project);
  void setProjectDirectoryOverride(std::string_view id, std::string dir);
  void dropProjectDirectoryOverride(std::string_view id);

  // ---- Tool-call log ----

  // Adds one entry first, keeps the newest 200, reports "canvas:log-appended" and wakes the
  // log persister. Requires mu_ for writing; never fails.
  void appendLogLocked(CanvasLogEntry entry);

  // ---- MCP status ----

  // The live status of the local server, the tunnel and the relay. Requires mu_ (read or
  // write); never starts a process.
  CanvasMCPStatus currentMCPStatusLocked() const;

  // ---- Connectors ----

  // Refuses every waiting connector approval without waiting and reports the change.
  void cancelConnectorApprovals();
  // The connector manager's change callback: republishes connector tools and reports.
  void handleConnectorRuntimeChanged();
  // The connector list as the interface sees it.
  json ListConnectors() const;

 private:
  friend Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink);
  friend struct CanvasServiceTestPeer;  // tests reach the locked operations through it

  CanvasService(std::string baseDir, canvasStorageDirs dirs, EventSink* sink,
                std::unique_ptr<commands::commandRuntimeExecutionService> commandRuntime,
                mcp::CanvasMCPConfig config);

  // Construction steps.
  Status loadSkillRegistry();
  Status loadState();
  void seedProjectStateSnapshots();
  void startStateWriter();
  void startLogPersister();

  // Close steps.
  Status closeCanvasResources();
  void closeChatAssets();
  Status shutdownMCPRuntime();
  Status stopLogPersister();
  void closeStateWriter();

  // Emits "canvas:mcp-runtime-changed" {localRunning, port, errorCode}. Requires mu_.
  void emitMCPRuntimeChangedLocked();
  void emitConnectorSnapshotChanged() const;
  // Requires mu_ (write); a later step takes every preview runtime out and stops it.
  void stopCloudflareTunnelLocked();
  void stopMCPServerLocked();
  // Makes sure the local MCP server runs on the wanted port; records a start failure.
  Status ensureMCPServerLocked();
  Status saveStateLocked();

  // Constant after construction.
  const std::string baseDir_;
  const canvasStorageDirs dirs_;
  EventSink* const sink_;  // may be null: no events are emitted

  // Owns its own synchronization; closed by the Canvas close.
  const std::unique_ptr<commands::commandRuntimeExecutionService> commandRuntime_;
  // Owns its own synchronization; set during construction, null only when construction failed.
  std::unique_ptr<connectors::canvasConnectorManager> connectorManager_;
  // Null when the endpoint could not start.
  std::unique_ptr<connectors::canvasAgentBridge> agentBridge_;

  // Serialises start, stop and restore of the local MCP server and the tunnel; before mu_.
  std::mutex mcpLifecycleMu_;

  mutable std::shared_mutex mu_;
  mcp::CanvasMCPConfig config_;                          // guarded by mu_
  std::string currentProjectID_;                         // guarded by mu_
  std::map<std::string, CanvasProject> projects_;        // guarded by mu_; the project cache
  std::vector<std::string> projectCacheOrder_;           // guarded by mu_
  std::vector<CanvasProjectSkill> globalSkillsCache_;    // guarded by mu_
  bool globalSkillsLoaded_ = false;                      // guarded by mu_
  canvas_tools::canvasSkillRegistry skillRegistry_;      // guarded by mu_
  bool mcpStarted_ = false;                              // guarded by mu_
  std::string mcpErrorCode_;                             // guarded by mu_
  int mcpOccupiedPort_ = 0;                              // guarded by mu_
  int mcpOccupiedPID_ = 0;                               // guarded by mu_
  std::map<std::string, CanvasProject> projectStateSnapshots_;  // guarded by mu_; last written
  std::vector<CanvasLogEntry> logs_;                     // guarded by mu_; newest first
  Status logPersistErr_;                                 // guarded by mu_
  bool closing_ = false;                                 // guarded by mu_

  // Project id to project directory, readable without mu_.
  mutable std::shared_mutex overridesMu_;
  std::map<std::string, std::string> projectDirectoryOverrides_;  // guarded by overridesMu_

  // Connector tools published on the MCP server.
  mutable std::mutex connectorToolMu_;
  std::set<std::string> connectorToolNames_;        // guarded by connectorToolMu_
  std::string connectorToolSignature_;              // guarded by connectorToolMu_
  uint64_t connectorToolManifestVersion_ = 1;       // guarded by connectorToolMu_

  // Waiting connector approvals by id; taken alone.
  mutable std::mutex connectorApprovalMu_;
  std::map<std::string, std::shared_ptr<connectors::canvasConnectorApprovalWaiter>>
      connectorApprovals_;  // guarded by connectorApprovalMu_

  // The chat attachment server, absent until first use and again after close.
  std::mutex chatAssetMu_;
  std::unique_ptr<chat_import::canvasChatAssetServer> chatAssets_;  // guarded by chatAssetMu_

  bool constructed_ = false;  // set once construction succeeded; only then does close run
  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

// Builds the Canvas in order: storage folders, command runtime, the record with a fresh MCP
// configuration, the global skill registry, the state, the connector manager, the last-written
// snapshots, the state writer, the agent endpoint (whose failure only leaves it out) and the
// log persister. A failure after the command runtime was made closes it and is returned as is.
Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink);

}  // namespace quarnel::canvas
