// The Canvas workspace service: the one object behind the Canvas. It keeps what is its own:
// the storage folders, the connector manager with its agent endpoint and the command runtime,
// the projects with their cache and recent list, the persistence of the Canvas state, the
// file-operation sequence with permission levels and root aliases, and the registration of the
// MCP tools. Every other part is a facet, a class of its own in its concern folder (reached
// through the accessors below), which the service builds and closes in a fixed order.
//
// The Canvas lock and the state it guards are the core's (canvas/service/core.h), which also
// holds the one lock order of the Canvas and what each lock guarantees to MCP tool calls.
#pragma once

#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/time.h"
#include "canvas/service/bootstrap.h"
#include "canvas/service/connector_gate.h"
#include "canvas/service/connector_operations.h"
#include "canvas/service/core.h"
#include "canvas/mcp/status.h"
#include "canvas/service/project_lock_table.h"
#include "canvas/service/project_snapshot.h"
#include "canvas/service/recent.h"
#include "canvas/service/skills.h"
#include "canvas/service/storage_dirs.h"
#include "canvas/state/writer.h"
#include "canvas_model/types.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/relative_path.h"
#include "commands/execution_service.h"
#include "connectors/agent_bridge.h"
#include "connectors/connector_manager.h"
#include "canvas/mcp/config.h"
#include "canvas/chat/chat.h"
#include "canvas/preview/previews.h"
#include "canvas/tunnel/tunnel.h"
#include "canvas/tools/file_tools.h"
#include "canvas/tools/ingress.h"
#include "canvas/service/directories.h"
#include "canvas/service/directory_migration.h"
#include "canvas/service/log_persister.h"
#include "canvas/workspace/proposals.h"
#include "canvas/workspace/project_files.h"
#include "canvas/workspace/project_saves.h"
#include "canvas/workspace/create.h"
#include "canvas/mcp/call_record.h"
#include "canvas/mcp/local_server.h"
#include "canvas/mcp/oauth_server.h"
#include "canvas/mcp/verification.h"
#include "canvas/mcp/work_context.h"
#include "mcp/tool.h"

namespace quarnel::mcp {
class Server;
}  // namespace quarnel::mcp

namespace quarnel::canvas {

// A project id names files and folders, so it must be one plain path element: the trimmed
// id, non-empty, without "/", "\" or NUL, and neither "." nor "..". Returns the trimmed id;
// anything else fails before a path is built.
Result<std::string> checkCanvasProjectID(std::string_view id);

// ---- Persistence: what tests and embedders may replace at construction ----
struct CanvasServiceOptions {
  Clock* clock = nullptr;               // timers and times; nullptr: the system clock
  canvasStateWriteFunc writeStateFile;  // writes one state file; empty: writeJSONFileAtomic
  std::string importCAFile;             // extra CA file trusted by URL imports (tests only)
  std::string oauthCAFile;              // CA file OAuth client-document fetches trust; empty: the system's
};

class canvasProjectLock;

// The Canvas lock and the state it guards are the private base CanvasCore: the service's own
// steps use its fields as their own, the facets reach them through core().
class CanvasService : public connectors::canvasAgentHost, private CanvasCore {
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

  // Figures for the performance diagnostics, read under mu_ for reading (the MCP calls then
  // under callRecordMu_, the writer's queue under the writer's lock); writerQueue is absent
  // when there is no state writer.
  struct PerformanceCounters {
    int64_t loadedProjects = 0;
    int64_t previews = 0;
    int64_t activeMCPCalls = 0;
    int64_t projectSnapshots = 0;
    std::optional<int64_t> writerQueue;
  };
  PerformanceCounters performanceCounters() const;

  // Starts the connector runtime on a task of its own (once): refreshes the registry within
  // 8 s, then, with confirmed Full Access only, resumes compute jobs and connects the
  // auto-start instances. Its contexts end when the connector manager closes.
  void StartConnectorRuntimeAsync();

  // Runs the close steps once; every call, from any task, waits until they have finished and
  // returns the same joined error.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& rootDir() const { return dirs_.root; }
  const std::string& projectRootDir() const { return dirs_.projects; }
  const std::string& legacyProjectRootDir() const { return dirs_.legacyProjects; }
  const canvasStorageDirs& storageDirs() const { return dirs_; }
  // The Canvas clock. Needs no lock (constant after construction).
  Clock& clock() const { return *clock_; }
  // The event sink, or nullptr; constant (no lock).
  EventSink* sink() const { return sink_; }

  // A copy of the MCP configuration.
  mcp::CanvasMCPConfig mcpConfig() const;

  // ---- The agent endpoint's host (connectors::canvasAgentHost) ----
  // The connector list and the call gate are the connector gate's (ListConnectors,
  // callConnectorToolWithRequest there).
  connectors::CanvasConnectorSnapshot ListConnectors() const override;
  // Confirmed Full Access; when it is not and a connector session is live, every session is
  // suspended first. Takes mu_ for reading (never call it holding mu_).
  bool connectorFullAccess() override;
  // False once the Canvas is closing. Takes mu_ for reading.
  bool agentHostRunning() const override;
  connectors::canvasConnectorManager* agentConnectorManager() const override { return connectorManager_.get(); }
  Result<json> callConnectorToolWithRequest(const connectors::canvasConnectorCallContext& ctx,
                                            const mcp::ToolCallContext* request, std::string_view instanceID,
                                            std::string_view toolName, std::string_view arguments,
                                            std::string_view workspaceRoot) override;

  // ---- Persistence: state files, project cache, recent list, log, bootstrap ----
  // Writes the state files of those projects that differ from what was last written and,
  // with includeGlobal, "state.json", in the order of the calls. Requires mu_ for writing;
  // releases it while the writer works (unless there is nothing to write) and holds it again
  // on return, so whatever was read under mu_ before must be read again.
  Status persistSnapshotsLocked(const std::vector<CanvasProject>& projects, bool includeGlobal);
  // Every cached project and "state.json". Requires mu_ for writing (released meanwhile).
  Status saveStateLocked();

  // The cached project, else the one read from its state file (then cached and marked as
  // used). Requires mu_ for writing.
  Result<CanvasProject> loadProjectStateLocked(std::string_view id);
  // Puts the id first in the cache order and trims the cache. Requires mu_ for writing.
  void markProjectLoadedLocked(std::string_view id);
  // A new project (canvas/workspace/create.cpp; also for the folder import, the image canvases
  // and the chat canvases) becomes the current one: cached, put first on the recent list (which marks
  // it loaded) and saved; then one "workspace" log entry (time: its creation) with the tool,
  // result and file path. Answers a copy. Requires mu_ for writing (released while saving).
  // When saving fails the registration is undone: the project leaves the cache and the recent
  // list, the previous current project comes back (unless another task changed it meanwhile)
  // and a project state file the failed save wrote is removed. `logEntry` false writes no
  // log entry.
  Result<CanvasProject> adoptNewProjectLocked(CanvasProject project, std::string_view toolName,
                                              std::string_view result, std::string_view filePath,
                                              bool logEntry = true);
  // "当前没有打开的画布" on any failure. Requires mu_ for writing.
  Result<CanvasProject> currentProjectLocked();
  // The current project for a blank id; "未找到画布项目: %s" on any failure. Requires mu_
  // for writing.
  Result<CanvasProject> projectByIDLocked(std::string_view id);
  // The snapshot of the project projectByIDLocked answers, taken under mu_ held for reading
  // when the project is cached (for writing only to load it); read it after the lock is gone.
  // Takes mu_ itself.
  Result<canvasProjectSnapshotPtr> projectSnapshot(std::string_view id);
  // Whether any task holds or awaits the per-project lock of the key; takes only its own lock.
  bool projectLockActive(std::string_view key) const;

  // A page of the recent summaries; never fails. Takes mu_ for reading.
  CanvasRecentProjectsPage ListRecentProjects(int offset, int limit) const;
  // Pins or unpins an entry, persists "state.json" and answers the bootstrap.
  Result<CanvasBootstrap> SetRecentProjectPinned(std::string_view id, bool pinned);
  // Drops the entries of the id and persists; the project itself is untouched.
  Status RemoveRecentProject(std::string_view id);
  Status ClearRecentProjects();
  // Marks the project as used and puts its fresh summary into the recent list (nothing is
  // persisted). Call after storing the project in the cache. Requires mu_ for writing.
  CanvasProject touchRecentLocked(const CanvasProject& project);
  // The cleaned, de-duplicated, refreshed and sorted list. Requires mu_ (reading suffices).
  std::vector<CanvasRecentProject> recentProjectSummariesLocked() const;

  // The bootstrap, with the current image canvas's image data read again when missing.
  Result<CanvasBootstrap> GetBootstrap();
  // Requires mu_; for writing unless the global skill list is cached
  // (CanvasSkills::globalSkillsCachedLocked), because filling it changes the skill registry.
  CanvasBootstrap bootstrapLocked();
  // Takes mu_ for reading; never fails.
  Result<CanvasMCPRuntimeSnapshot> GetMCPRuntimeSnapshot() const;

  // ---- The managed layout in the project directory (canvas/workspace/managed_layout.cpp) ----
  // The folders and ".quarnel/project.json" (QNAPP and chat projects), or the project
  // directory alone (blank projects). Require mu_ for writing.
  Status initializeManagedProjectLocked(const CanvasProject& project);
  Status initializeBlankProjectLocked(const CanvasProject& project);

  // ---- Canvas MCP tools: registration (canvas/mcp/tools.cpp) ----
  // Registers the Canvas tools on a new MCP server, the work-context tools first.
  void registerCanvasTools(mcp::Server& server);
  // Records one call of a file, import, command or process tool: takes mu_ for reading and
  // logs the call under the request's source client with the canvas id as the client sent it.
  // A Canvas MCP error in `error` receives the request id, as the client then sees it.
  void recordCanvasFilesystemToolRequest(const mcp::ToolCallContext* request, std::string_view toolName,
                                         std::string_view callType, const std::optional<json>& resultMap,
                                         Error* error, std::string_view canvasID, std::string_view filePath = {});
  // Arms the running server's manifest timer: 500 ms later the work-context tools are
  // registered again. While armed, further calls do nothing; a server that is no longer the
  // running one is ignored. Takes mu_ for reading.
  void refreshCanvasMCPToolManifest(const mcp::Server* server);
  // The manifest timer of a new server; it holds the server weakly. Needs no lock.
  std::shared_ptr<canvasMCPManifestTimer> makeMCPManifestTimer(std::weak_ptr<mcp::Server> server);
  // Sets the preview of the cached project with the id, when it is cached. Requires mu_ for
  // writing.
  void storePreviewStatusLocked(const std::string& canvasID, const CanvasPreviewStatus& status);

  // ---- The file-operation sequence: prepare, resolve, commit (canvas/workspace/operation_sequence.cpp) ----
  // The target of an MCP call: a cached project for an explicit id, else the current one.
  struct canvasMCPTarget {
    canvasProjectSnapshotPtr project;  // the cached snapshot; never null
    bool implicit = false;  // no id was given and the current project was used
  };
  // CANVAS_NOT_FOUND "未找到 Canvas ID: %s" or CANVAS_NOT_ACTIVE "当前没有打开的画布" (both
  // retryable). Requires mu_ for writing (the current project may be loaded).
  Result<canvasMCPTarget> currentMCPProjectLocked(std::string_view canvasID);
  // The same answer when it can be told under mu_ held for reading: a cached target, or
  // CANVAS_NOT_FOUND for an explicit id that is not cached (currentMCPProjectLocked loads only
  // the current project). Nothing when the current project must be loaded first.
  std::optional<Result<canvasMCPTarget>> peekMCPTargetLocked(std::string_view canvasID) const;
  // The target for a reader: resolved under mu_ held for reading, and for writing only when
  // the current project must be loaded. The snapshot is kept after the lock is released, so
  // the reader works on it without a lock and without a copy. Takes mu_ itself.
  Result<canvasMCPTarget> mcpTargetSnapshot(std::string_view canvasID);
  // The target with a blank root filled: its directory (image canvases) or workspace folder.
  Result<CanvasProject> currentFilesystemProjectLocked(std::string_view canvasID);
  // Calls the test hook between the checks and the disk work of a persist step, when one is
  // set. Needs no lock (the hook is constant after construction).
  void runDiskStepHook(std::string_view stage) const {
    if (diskStepHook_) diskStepHook_(stage);
  }
  // The permission gate: passes when the normalised level is at least the required one.
  // Requires mu_.
  Status requireCanvasPermissionLocked(int requiredLevel, std::string_view operation) const;
  // Gate (level > 0) and target under mu_ (taken here); answers only id, kind, projectType,
  // rootPath and entryFile.
  Result<CanvasProject> prepareCanvasFilesystemTool(std::string_view canvasID, int requiredLevel,
                                                    std::string_view operation);
  // The path resolved inside the project's root (its workspace folder when the root is blank).
  // Needs no lock; the caller holds the project's lock.
  Result<canvas_tools::canvasResolvedPath> resolveCanvasProjectPathLocked(std::string_view path,
                                                                         const CanvasProject& project) const;
  // A change applied to the freshly read project inside a commit.
  using canvasProjectMutation = std::function<CanvasProject(CanvasProject)>;
  // Re-reads the project under mu_ (taken here), applies the change and persists and announces
  // it (persistCanvasFilesystemMutationLocked).
  Result<CanvasProject> commitCanvasFilesystemMutation(std::string_view canvasID, std::string_view reason,
                                                       const canvasProjectMutation& mutation);
  // "canvas:workspace-updated" {canvasId, canvasName, canvasKind, reason, updatedAt,
  // projectType}. Requires mu_.
  void emitCanvasWorkspaceEventLocked(std::string_view reason, const CanvasProject& project);

  // ---- Permission levels and root aliases (canvas/workspace/filesystem_roots.cpp) ----
  // Level 6 with the confirmation, consent version 2 and a valid confirmation time. Requires mu_.
  bool currentCanvasFullAccessActiveLocked() const;
  // Gate (level > 0), target and the root the alias names ("canvas", "home" or "host"; the
  // latter two need active Full Access), under mu_ (taken here).
  Result<canvas_tools::canvasFilesystemRoot> prepareCanvasFilesystemRoot(std::string_view canvasID,
                                                                        std::string_view alias, int requiredLevel,
                                                                        std::string_view operation);
  // The read-path policy over the home and host roots, then the root of the alias it chose
  // (level 0). Answers the root and the path relative to it (empty for the root itself).
  Result<std::pair<canvas_tools::canvasFilesystemRoot, std::string>> prepareCanvasReadPath(
      std::string_view canvasID, std::string_view alias, std::string_view path, bool allowRoot,
      std::string_view operation);
  // Under the root lock: the gate again, Full Access still active for "home" and "host", the
  // project still in the prepared folder for "canvas". Takes mu_.
  Status recheckCanvasFilesystemRoot(int requiredLevel, std::string_view operation,
                                     const canvas_tools::canvasFilesystemRoot& root);
  // The lock key of a prepared root: the trimmed project id for "canvas", the one shared key
  // for "home" and "host".
  static std::string canvasFilesystemRootLockKey(const canvas_tools::canvasFilesystemRoot& root);
  // The root lock, not yet taken.
  std::unique_ptr<canvasProjectLock> canvasFilesystemRootLock(const canvas_tools::canvasFilesystemRoot& root);
  // The commit of a change under the root: only "canvas" commits (commitCanvasFilesystemMutation);
  // "home" and "host" answer the prepared project unchanged.
  Result<CanvasProject> commitCanvasRootMutation(std::string_view operation, const canvasProjectMutation& mutation,
                                                 const canvas_tools::canvasFilesystemRoot& root);

  // ---- The facets: each a class of its own in its concern folder (its header says what it
  // holds and which locks it takes), built and closed by the service in a fixed order ----
  // canvas/mcp/
  CanvasMCPServer& mcpServer() const { return *localMCPServer_; }                        // local_server.h
  CanvasOAuthServer& oauth() const { return *oauthServer_; }                             // oauth_server.h
  CanvasPublicVerification& verification() const { return *verification_; }              // verification.h
  CanvasWorkContext& workContext() const { return *workContext_; }                       // work_context.h
  CanvasCallRecord& callRecord() const { return *callRecord_; }                          // call_record.h
  // canvas/service/
  CanvasLogPersister& logPersister() const { return *logPersister_; }                    // log_persister.h
  CanvasConnectorGate& connectorGate() const { return *connectorGate_; }                 // connector_gate.h
  CanvasConnectorOperations& connectorOps() const { return *connectorOps_; }             // connector_operations.h
  CanvasProjectDirectories& directories() const { return *directories_; }                // directories.h
  CanvasSkills& skills() const { return *skills_; }                                      // skills.h
  CanvasDirectoryMigration& directoryMigration() const { return *directoryMigration_; }  // directory_migration.h
  // canvas/tunnel/
  CanvasTunnel& tunnel() const { return *tunnel_; }                                      // tunnel.h
  // canvas/preview/
  CanvasPreviews& previews() const { return *previews_; }                                // previews.h
  // canvas/workspace/
  CanvasProjectFiles& projectFiles() const { return *projectFiles_; }                    // project_files.h
  CanvasProjectSaves& saves() const { return *saves_; }                                  // project_saves.h
  CanvasProjectCreation& creation() const { return *creation_; }                         // create.h
  CanvasProposals& proposals() const { return *proposals_; }                             // proposals.h
  // canvas/chat/
  CanvasChat& chat() const { return *chat_; }                                            // chat.h
  // canvas/tools/
  CanvasFileTools& fileTools() const { return *fileTools_; }                             // file_tools.h
  CanvasIngress& ingress() const { return *ingress_; }                                   // ingress.h

  // ---- For the facets: the Canvas lock and the state it guards (canvas/service/core.h) ----
  CanvasCore& core() { return *this; }
  const CanvasCore& core() const { return *this; }

 private:
  friend struct VerifyTestPeer;  // the verification and restart tests' own way in
  friend Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink);
  friend struct TunnelTestPeer;  // the tunnel tests' own way in
  friend struct CanvasServiceTestPeer;  // tests reach the locked operations through it
  friend struct MCPServerTestPeer;      // the MCP server tests' own way in
  friend struct PersistenceTestPeer;    // the persistence tests' own way in
  friend struct DiskTestPeer;           // the projects-on-disk tests' own way in
  friend struct SavesTestPeer;          // the saves, creation and generated-result tests' own way in
  friend struct MCPControlTestPeer;     // the MCP control tests' own way in
  friend struct PreviewTestPeer;        // the preview tests' own way in
  friend struct MCPToolsTestPeer;       // the Canvas tool tests' own way in
  friend struct FileSequenceTestPeer;   // the file-operation sequence tests' own way in
  friend struct FileToolsTestPeer;      // the file tool tests' own way in
  friend struct ProjectFlowsTestPeer;   // the decision, asset, starter, migration and export tests' own way in
  friend struct IngressTestPeer;        // the ingress, upload, batch and import tool tests' own way in
  friend class canvasProjectLock;       // takes its lock from the per-project lock table
  friend struct canvasToolOperations;   // command, process, archive and text-range operations
  friend Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink,
                                                                 CanvasServiceOptions options);

  CanvasService(std::string baseDir, canvasStorageDirs dirs, EventSink* sink,
                std::unique_ptr<commands::commandRuntimeExecutionService> commandRuntime,
                mcp::CanvasMCPConfig config);

  // Construction steps.
  Status loadState();
  void seedProjectStateSnapshots();
  void startStateWriter();

  // Close steps.
  Status closeCanvasResources();
  void closeStateWriter();

  // ---- Persistence (private steps) ----
  // Second pass over a state file of the first layout: every project record goes into its
  // own state file, with progress events. Requires mu_ for writing, during construction.
  Status migrateLegacyCanvasProjects(const std::string& path, int64_t total);
  // The content of "state.json" now. Requires mu_.
  canvasStateFile globalStateSnapshotLocked() const;
  // Evicts least recently used projects that are not busy while more than 8 are cached.
  // Requires mu_ for writing.
  void trimLoadedProjectsLocked();

  // ---- Canvas MCP tools (private steps) ----
  // Registers (again) the work-context tools as one change, so connected sessions receive one
  // tool-list change.
  void registerCanvasWorkContextTools(mcp::Server& server);
  // Registers the file tools (canvas/tools/filesystem_tools.cpp) as one change.
  void registerCanvasFilesystemTools(mcp::Server& server);

  // ---- The file-operation sequence (private steps) ----
  // Drops a web project's listing cache, sets the updated time, caches the project, touches
  // the recent list, writes its state file and "state.json" and, when both succeeded, emits
  // "canvas:workspace-updated". Requires mu_ for writing (released while writing).
  Result<CanvasProject> persistCanvasFilesystemMutationLocked(std::string_view reason, CanvasProject project);

  // The fields are declared in the order they are built (and destroyed in reverse); each says
  // what guards it. The Canvas lock mu_ and the state it guards are the core's (the base).

  // Constant after construction.
  const std::string baseDir_;
  const canvasStorageDirs dirs_;
  EventSink* const sink_;  // may be null: no events are emitted

  // Owns its own synchronization; closed by the Canvas close.
  const std::unique_ptr<commands::commandRuntimeExecutionService> commandRuntime_;
  // Owns its own synchronization. Declared before the connector manager and the agent endpoint,
  // whose callbacks reach it, so that it outlives them.
  const std::unique_ptr<CanvasConnectorGate> connectorGate_;
  // Owns its own synchronization; set during construction, null only when construction failed.
  std::unique_ptr<connectors::canvasConnectorManager> connectorManager_;
  // Null when the endpoint could not start.
  std::unique_ptr<connectors::canvasAgentBridge> agentBridge_;
  const std::unique_ptr<CanvasConnectorOperations> connectorOps_;  // no state of its own
  // The connector runtime's start-up task (registry refresh, compute recovery, auto-start);
  // started once, joined by the close after the connector manager has closed.
  std::mutex connectorRuntimeTaskMu_;
  std::thread connectorRuntimeTask_;  // guarded by connectorRuntimeTaskMu_
  // Joins the start-up task (after the connector manager has closed, so that it ends soon).
  void joinConnectorRuntimeTask();

  const std::unique_ptr<CanvasSkills> skills_;                  // its state guarded by mu_
  const std::unique_ptr<CanvasProjectDirectories> directories_;  // the overrides by their own lock
  // The chat canvases with their attachment server (guarded by its own lock) and test hooks.
  const std::unique_ptr<CanvasChat> chat_;

  // Persistence. Constant after construction (set by NewCanvasService before any task starts).
  Clock* clock_ = &SystemClock();
  canvasStateWriteFunc writeStateFile_;  // empty: writeJSONFileAtomic
  // The ordered writer; owns its own synchronization; absent during construction.
  std::unique_ptr<canvasStateWriter> stateWriter_;
  std::map<std::string, uint64_t> projectStateRevisions_;  // guarded by mu_; revision of the last request per id
  std::map<std::string, int> projectStateInFlight_;        // guarded by mu_; unfinished requests per id
  // The tool-call log and the MCP activity of calls with the emitter of their events; owns its
  // own synchronization (the call record lock and the event order lock); its emitter is
  // stopped by the close.
  const std::unique_ptr<CanvasCallRecord> callRecord_;
  // The per-project locks by key; owns its own synchronization.
  canvasProjectLockTable projectLocks_;
  // Its task and signals by its own lock, the result of its last write guarded by mu_; started
  // last by the construction, stopped by the close.
  const std::unique_ptr<CanvasLogPersister> logPersister_;

  bool constructed_ = false;  // set once construction succeeded; only then does close run
  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_

  // The local MCP server, its control and its state (guarded by mu_ and its own locks).
  const std::unique_ptr<CanvasMCPServer> localMCPServer_;
  const std::unique_ptr<CanvasOAuthServer> oauthServer_;           // owns its own synchronization
  const std::unique_ptr<CanvasPublicVerification> verification_;  // its state guarded by mu_
  // The work context's tools and its machine lookup caches (own synchronization).
  const std::unique_ptr<CanvasWorkContext> workContext_;
  // The preview table and usage marks (guarded by mu_) and the preview keeper.
  const std::unique_ptr<CanvasPreviews> previews_;

  // Constant after construction: called between the checks and the disk work of a persist
  // step (tests swap folders there).
  std::function<void(std::string_view stage)> diskStepHook_;
  // No lock of their own (the ingress's test hooks and CA file are constant after construction).
  const std::unique_ptr<CanvasFileTools> fileTools_;
  const std::unique_ptr<CanvasIngress> ingress_;
  // No lock of their own: the proposals work under mu_; the migration's rename hook is
  // constant after construction; the projects on disk, the saves and the creation work under
  // mu_ and the per-project lock.
  const std::unique_ptr<CanvasProposals> proposals_;
  const std::unique_ptr<CanvasDirectoryMigration> directoryMigration_;
  const std::unique_ptr<CanvasProjectFiles> projectFiles_;
  const std::unique_ptr<CanvasProjectSaves> saves_;
  const std::unique_ptr<CanvasProjectCreation> creation_;
  // Owns its tasks; its state is guarded by mu_. Declared last so that it is destroyed first:
  // its tasks use the fields above.
  const std::unique_ptr<CanvasTunnel> tunnel_;
};

// Builds the Canvas in order: storage folders, command runtime, the record with a fresh MCP
// configuration, the global skill registry, the state, the connector manager, the last-written
// snapshots, the state writer, the agent endpoint (whose failure only leaves it out) and the
// log persister. A failure after the command runtime was made closes it and is returned as is.
Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink);
// The same with a replaced clock or state-file writer.
Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink,
                                                        CanvasServiceOptions options);

}  // namespace quarnel::canvas
