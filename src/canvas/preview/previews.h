// The project previews of the Canvas: for each web project a loopback static server (or an
// inline document, or nothing with a message), started and reused on demand, the usage marks
// of the interface and of MCP calls, the release when nobody shows a preview any more, and
// the keeper task that stops a preview once the MCP activity session that kept it is over.
// CanvasService builds it and stops it in its close; it reaches the Canvas only through
// CanvasService's public methods.
//
// Locks: the preview table and the usage marks are guarded by the Canvas lock
// (CanvasCore::stateMutex()); the keeper's wake and stop flags by previewKeeperMu_, which is
// taken after the Canvas lock (or alone), never before it. Reading whether MCP activity keeps
// a preview takes the call record lock after the Canvas lock. A server is stopped with the
// Canvas lock released. The lock order is the one at the top of canvas/service/core.h.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "canvas/preview/project_preview.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;
class canvasPreviewRuntime;

class CanvasPreviews {
 public:
  explicit CanvasPreviews(CanvasService& canvas);
  ~CanvasPreviews();
  CanvasPreviews(const CanvasPreviews&) = delete;
  CanvasPreviews& operator=(const CanvasPreviews&) = delete;

  // ---- The interface's preview (canvas/preview/project_preview.cpp) ----

  // The interface's preview of the current project: registers the query, re-reads the project
  // from disk without the Canvas lock, then computes and stores its preview. A release or the
  // close arriving meanwhile answers mode "none" with "画布已关闭". Takes the Canvas lock
  // itself.
  Result<CanvasPreviewStatus> PreviewStatus();
  // The interface no longer shows the canvas's preview: its server stops now, or when the
  // last MCP call on the canvas ends. Always succeeds. Takes the Canvas lock itself.
  Status ReleasePreview(std::string_view canvasID);

  // ---- The preview of one project, for the Canvas's operations and tools ----

  // The preview of one project, which may start or reuse its static server; the caller stores
  // it. Requires the Canvas lock for writing; releases it while an old server stops, so
  // whatever was read under it before must be read again.
  CanvasPreviewStatus computePreviewStatusLocked(const CanvasProject& project);
  // The preview status computePreviewStatusLocked would answer, when it can be told under the
  // Canvas lock held for reading (no server to start, stop or mark); nothing otherwise.
  std::optional<CanvasPreviewStatus> peekPreviewStatusLocked(const CanvasProject& project) const;
  // Starts or reuses the project's static server; not ready when none runs for it. Requires
  // the Canvas lock for writing (released while an old server stops).
  CanvasPreviewStatus ensureStaticWebPreviewLocked(const CanvasProject& project);
  // Takes the canvas's runtime out and stops it with the Canvas lock released meanwhile.
  // Requires the Canvas lock for writing.
  void stopPreviewRuntimeLocked(std::string_view canvasID);
  // Stops the canvas's runtime and forgets its usage marks when nothing holds them. Requires
  // the Canvas lock for writing (released while the server stops).
  void releasePreviewLocked(std::string_view canvasID);
  // Opening a project: drops its pending release and, with a running server, marks the
  // interface as its user. Requires the Canvas lock for writing.
  void notePreviewProjectOpenedLocked(std::string_view canvasID);
  // The pending release of the canvas, once MCP activity no longer keeps its preview; for the
  // end of an MCP call. Requires the Canvas lock for writing (released while the server
  // stops).
  void releasePendingPreviewLocked(const std::string& canvasID);
  // The number of running preview runtimes. Requires the Canvas lock (either mode).
  size_t runtimeCountLocked() const { return previews_.size(); }

  // ---- The close's steps ----

  // Stops the keeper and waits for it. Never call it holding the Canvas lock.
  void stopPreviewKeeper();
  // Every runtime is taken out and stopped with the Canvas lock released meanwhile. Requires
  // the Canvas lock for writing.
  void stopAllPreviewRuntimesLocked();

 private:
  friend struct PreviewTestPeer;  // the preview tests' own way in

  // ---- Private steps (canvas/preview/project_preview.cpp) ----
  std::shared_ptr<canvasPreviewRequest> beginPreviewRequestLocked(const std::string& canvasID);
  void finishPreviewRequest(const std::string& canvasID, const std::shared_ptr<canvasPreviewRequest>& request);
  void markPreviewUIUserLocked(const std::string& canvasID);
  void trackPreviewUserLocked(const std::string& canvasID);
  void trimPreviewReferencesLocked(const std::string& canvasID);
  // Whether MCP activity keeps the canvas's preview: a call in flight on it, or its activity
  // session (90 s after the last call began) not over. Requires the Canvas lock (either
  // mode); takes the call record lock.
  bool previewKeptByMCPLocked(const std::string& canvasID) const;
  // Releases every pending preview MCP activity no longer keeps; answers when the next kept
  // one's session ends (nothing when none is kept). Takes the Canvas lock for writing.
  std::optional<SystemTime> sweepKeptPreviews();
  // Starts the preview keeper on first use and has it sweep now. May be called holding the
  // Canvas lock.
  void wakePreviewKeeper();
  void runPreviewKeeper(std::stop_token stop);

  // Constant after construction.
  CanvasService& canvas_;

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  std::map<std::string, std::shared_ptr<canvasPreviewRuntime>> previews_;  // guarded by the Canvas lock
  // Interface queries in flight per canvas; an empty set is removed. Guarded by the Canvas lock.
  std::map<std::string, std::set<std::shared_ptr<canvasPreviewRequest>>> previewStarts_;
  std::set<std::string> previewUIUsers_;  // guarded by the Canvas lock; the interface shows the preview
  // Guarded by the Canvas lock; stop once MCP activity no longer keeps it.
  std::set<std::string> previewReleasePending_;

  // The preview keeper: a task that sleeps until the next kept preview's session ends, then
  // stops the previews whose sessions are over. Taken after the Canvas lock, never before it.
  std::mutex previewKeeperMu_;
  std::condition_variable_any previewKeeperCv_;
  bool previewKeeperWake_ = false;     // guarded by previewKeeperMu_
  bool previewKeeperStopped_ = false;  // guarded by previewKeeperMu_; set by the close
  std::jthread previewKeeper_;         // guarded by previewKeeperMu_ (started once)
};

}  // namespace quarnel::canvas
