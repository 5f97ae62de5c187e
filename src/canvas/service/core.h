// The Canvas core: the Canvas lock and the state it guards, which the service and its facets
// share: the MCP configuration, the current project's id, the project cache with its use order,
// the project states as last written, the recent list and the closing flag. CanvasService is
// built on it (a private base): the service's own steps work on these fields as on its own; the
// facets reach them only through CanvasService::core() and the accessors below, each of which
// says which lock it requires. The core takes no lock itself.
//
// Lock order: mcpLifecycleMu_ (CanvasMCPServer's, canvas/mcp/local_server.h), then mu_ (the
// Canvas lock, below), then the connector tool lock (CanvasConnectorGate's connectorToolMu_,
// canvas/service/connector_gate.h), the call record lock (CanvasCallRecord's callRecordMu_,
// canvas/mcp/call_record.h) or the local MCP server's stopped-server lock (mcpStoppedMu_),
// then the event order lock (eventOrderMu_ of CanvasCallRecordEmitter,
// canvas/mcp/call_record_events.h). The directory overrides (CanvasProjectDirectories'
// overridesMu_, canvas/service/directories.h), the approvals (CanvasConnectorGate's
// connectorApprovalMu_) and the OAuth token table (CanvasOAuthServer's oauthMu_,
// canvas/mcp/oauth_server.h) have locks of their own that are taken alone. The connector
// gate's work-context block lock (connectorWorkContextMu_) and session receipt lock
// (connectorContextMu_) are taken after mu_ (when it is held), never with another lock of the
// gate or the connector manager's. The managed tunnel
// (canvas/tunnel/tunnel.h) has no lock of its own: its state is guarded by mu_, as is the local
// MCP server's. The project previews (canvas/preview/previews.h) are guarded by mu_; their
// keeper lock is taken after mu_ (or alone), never before it. The chat canvases' attachment
// server lock (canvas/chat/chat.h) is taken before mu_, never after it. The file tools
// (canvas/tools/file_tools.h) and the ingress (canvas/tools/ingress.h) have no lock of their
// own: their disk steps hold a per-project lock (the root's, or an upload id's), under which
// their re-checks and commits take mu_; they never take it while holding mu_. The proposals
// (canvas/workspace/proposals.h) and the directory migration (canvas/service/directory_migration.h)
// have no lock of their own: the proposals work under mu_; the migration takes the project's
// lock, then mu_. The skills (canvas/service/skills.h) have no lock of their own: their state is
// guarded by mu_. The projects on disk (canvas/workspace/project_files.h) and the saves
// (canvas/workspace/project_saves.h) have no lock of their own: they work under mu_ and the
// per-project lock, taking mu_ while they hold the project's lock, never the project's lock
// while they hold mu_. The creation (canvas/workspace/create.h) has no lock of its own: it
// takes mu_, and for the opening's disk reads the project's lock alone.
// The work context (canvas/mcp/work_context.h) has no lock of its own; its machine lookup
// caches' locks are taken after mu_ (or alone), never before it. The log persister's signal
// lock (CanvasLogPersister's logPersistMu_, canvas/service/log_persister.h) is taken after mu_
// and the call record lock (or alone), never before them. The per-project lock table's lock
// (canvas/service/project_lock_table.h) is taken after mu_ (or alone) for its bookkeeping only,
// never while a task waits for a project's lock.
//
// What each lock guarantees to MCP tool calls:
// - mu_ held for writing: the call is the only one reading or changing Canvas state, so it
//   sees one consistent project and no other call sees its change half done. Every tool that
//   changes a project (and every read that has to fill a cache or start a preview) takes it.
// - mu_ held for reading: the Canvas state does not change while the call reads it, so the
//   call still sees one consistent project; calls that only read run at the same time.
// - CanvasCallRecord's callRecordMu_: one tool-call log entry and its activity event are
//   written as one step, in the order the calls finish, whichever mode of mu_ the call holds.
//   Their events take their places in that order under it and are made and emitted after it,
//   by one emitter at a time in that order (eventOrderMu_): an event of the call record may
//   leave a little after the call that caused it returns, never before an earlier one. A call
//   lets out at most the events up to its own; later ones go to the call record's emitter
//   thread, which takes eventOrderMu_ alone and calls the sink with no lock held. While the
//   sink says that no interface listens, no event is made (the log and activity are kept).
// - CanvasOAuthServer's oauthMu_: the OAuth token table (lookups and the expiry sweep); the
//   bearer verification never takes mu_ for writing.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "canvas/mcp/config.h"
#include "canvas/service/project_snapshot.h"
#include "canvas/service/recent.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasCore {
 public:
  CanvasCore(const CanvasCore&) = delete;
  CanvasCore& operator=(const CanvasCore&) = delete;

  // The Canvas lock (mu_) itself; taking it is the caller's. See the lock order above.
  std::shared_mutex& stateMutex() const { return mu_; }
  // The MCP configuration. Requires mu_ (for writing to change it).
  mcp::CanvasMCPConfig& configLocked() { return config_; }
  // True once the close has begun. Requires mu_.
  bool closingLocked() const { return closing_; }
  // The current project's id, "" for none. Requires mu_.
  const std::string& currentProjectIDLocked() const { return currentProjectID_; }
  // The current project becomes the one of that id. Requires mu_ for writing.
  void setCurrentProjectIDLocked(std::string id) { currentProjectID_ = std::move(id); }
  // The cached current project's name, "" when none is cached. Requires mu_ (either mode).
  std::string currentProjectNameLocked() const {
    auto it = projects_.find(currentProjectID_);
    return it == projects_.end() ? std::string() : it->second->name;
  }
  // The project cache. Requires mu_ (for writing to change it).
  std::map<std::string, canvasProjectSnapshot>& projectsLocked() { return projects_; }
  // The project states as last written, by id. Requires mu_ (for writing to change it).
  std::map<std::string, CanvasProject>& projectStateSnapshotsLocked() { return projectStateSnapshots_; }
  // The recent list in display order. Requires mu_ (for writing to change it).
  std::vector<CanvasRecentProject>& recentProjectsLocked() { return recentProjects_; }

 protected:
  explicit CanvasCore(mcp::CanvasMCPConfig config) : config_(std::move(config)) {}
  ~CanvasCore() = default;

  // The Canvas lock.
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  mcp::CanvasMCPConfig config_;                            // guarded by mu_
  std::string currentProjectID_;                           // guarded by mu_
  std::map<std::string, canvasProjectSnapshot> projects_;  // guarded by mu_; the project cache (snapshots)
  std::vector<std::string> projectCacheOrder_;             // guarded by mu_; most recently used first
  std::map<std::string, CanvasProject> projectStateSnapshots_;  // guarded by mu_; last written
  std::vector<CanvasRecentProject> recentProjects_;        // guarded by mu_; display order
  bool closing_ = false;                                   // guarded by mu_
};

}  // namespace quarnel::canvas
