// The ordered background writer of "state.json" and the project state files, and the one
// persistence operation every change of Canvas state goes through.
#include "canvas/state/writer.h"

#include "base/paths.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// Encodes the Canvas state and writes it to disk on one worker thread, so callers can let go of
// the service lock meanwhile. persistSnapshotsLocked picks the projects whose sanitized records
// changed and hands them over as one request. prepare() numbers the request, enqueue() admits it
// in number order, and run() writes it and fulfils its promise. A prepared request must also be
// enqueued, because later requests and close() wait for its turn. The snapshot, revision and
// in-flight maps decide what a later call may skip.
void to_json(ordered_json& j, const canvasStateFile& v) {
  j = ordered_json::object();
  if (v.schemaVersion != 0) j["schemaVersion"] = v.schemaVersion;
  j["config"] = v.config;
  if (!v.currentProjectId.empty()) j["currentProjectId"] = v.currentProjectId;
  if (!v.recentProjects.empty()) j["recentProjects"] = v.recentProjects;
  if (!v.logs.empty()) j["logs"] = v.logs;
}

// Each reference is the index its text takes in `texts`, read before the push. Starting from an
// empty `texts`, html with a and c filled and b empty, then react with d filled, gives a, c and d
// the references 0, 1 and 2, while b keeps its value from the shell.
ordered_json encodeCanvasProjectForState(const CanvasProject& project, JSONTexts& texts) {
  // The record without its texts (the keys stay, so the map is written), then each text put
  // in as a reference.
  CanvasProject shell = project;
  for (auto& [rel, text] : shell.workspace.html) text = canvasSharedText();
  for (auto& [rel, text] : shell.workspace.react) text = canvasSharedText();
  ordered_json encoded = shell;
  const auto refer = [&](const char* key, const canvasTextMap& map) {
    if (map.empty()) return;
    ordered_json& values = encoded["workspace"][key];
    for (const auto& [rel, text] : map) {
      if (text.empty()) continue;
      values[rel] = JSONTextReference(texts.size());
      texts.push_back(text.shared());
    }
  };
  refer("html", project.workspace.html);
  refer("react", project.workspace.react);
  return encoded;
}

// ---- The writer ----

canvasStateWriter::canvasStateWriter(canvasStateWriteFunc write)
    : write_(write ? std::move(write)
                   : canvasStateWriteFunc([](const std::string& path, const ordered_json& payload,
                                             const JSONTexts& texts) { return writeJSONFileAtomic(path, payload, texts); })) {
  // Started in the body, when every member that run() uses is already initialised.
  worker_ = std::thread([this] { run(); });
}

canvasStateWriter::~canvasStateWriter() {
  close();
  if (worker_.joinable()) worker_.join();
}

Result<std::shared_ptr<canvasStateWriteRequest>> canvasStateWriter::prepare(std::vector<canvasStateWrite> writes) {
  std::lock_guard lock(mu_);
  // A refusal comes before a number is taken, so it leaves no gap that enqueue() would wait on
  // forever.
  if (closed_) return Fail(kCanvasStateWriterClosed);
  auto request = std::make_shared<canvasStateWriteRequest>();
  request->revision = ++revision_;
  request->writes = std::move(writes);
  request->result = request->done.get_future().share();
  return request;
}

void canvasStateWriter::enqueue(const std::shared_ptr<canvasStateWriteRequest>& request) {
  std::unique_lock lock(mu_);
  // If revision 3 arrives while nextSubmission_ is 2, it waits until 2 is queued. All waiters
  // share one condition variable, so a single wake-up could reach a thread whose turn it is not;
  // hence notify_all.
  changed_.wait(lock, [&] { return request->revision == nextSubmission_ && queue_.size() < kQueueCapacity; });
  queue_.push_back(request);
  ++nextSubmission_;
  changed_.notify_all();
}

void canvasStateWriter::close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    // Every prepared request still gets its place, so no persistence waits forever.
    changed_.wait(lock, [&] { return revision_ < nextSubmission_; });
    // closed_ alone must not end the worker: with revision_ at 5 and nextSubmission_ at 5, request
    // 5 is numbered but not yet queued.
    queueClosed_ = true;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return done_; });
}

void canvasStateWriter::run() {
  for (;;) {
    std::shared_ptr<canvasStateWriteRequest> request;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || queueClosed_; });
      // An empty queue at this point means queueClosed_ is set, so requests queued before the
      // close are still written.
      if (queue_.empty()) {
        done_ = true;
        changed_.notify_all();
        return;
      }
      request = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();  // a place in the queue is free
    }
    Status result = Ok();
    for (const auto& write : request->writes) {
      // Runs without the lock, so callers can queue while the disk works. The first failure ends
      // the request: its later files are not written.
      if (auto st = write_(write.path, write.payload, write.texts); !st) {
        result = st;
        break;
      }
    }
    request->done.set_value(std::move(result));
  }
}

// ---- Persistence ----

size_t canvasStateWriter::queueLength() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

CanvasService::PerformanceCounters CanvasService::performanceCounters() const {
  PerformanceCounters c;
  std::shared_lock lock(mu_);
  c.loadedProjects = static_cast<int64_t>(projects_.size());
  c.previews = static_cast<int64_t>(previews_->runtimeCountLocked());
  c.projectSnapshots = static_cast<int64_t>(projectStateSnapshots_.size());
  // Takes the writer's mutex inside the service lock, the same order as prepare().
  if (stateWriter_) c.writerQueue = static_cast<int64_t>(stateWriter_->queueLength());
  c.activeMCPCalls = callRecord_->mcpActiveCallsOnCanvases();
  return c;
}

void CanvasService::startStateWriter() { stateWriter_ = std::make_unique<canvasStateWriter>(writeStateFile_); }

void CanvasService::closeStateWriter() {
  // The closed writer is kept: without it persistSnapshotsLocked would write directly, whereas now
  // it fails in prepare().
  if (stateWriter_) stateWriter_->close();
}

canvasStateFile CanvasService::globalStateSnapshotLocked() const {
  canvasStateFile state;
  state.schemaVersion = kCanvasStateSchemaVersion;
  state.config = config_;
  sanitizeCanvasCloudflareSecretFields(state.config);
  state.currentProjectId = currentProjectID_;
  state.recentProjects = recentProjectSummariesLocked();
  state.logs = callRecord_->logsSnapshot();
  return state;
}

Status CanvasService::saveStateLocked() {
  // Copied because persistSnapshotsLocked gives up the lock midway, when projects_ may change.
  std::vector<CanvasProject> cached;
  cached.reserve(projects_.size());
  for (const auto& [id, project] : projects_) cached.push_back(project);
  return persistSnapshotsLocked(cached, true);
}

// Call with mu_ held exclusively. It is released while the files are written and held again on
// return, so what the caller read under the lock may be out of date afterwards.
Status CanvasService::persistSnapshotsLocked(const std::vector<CanvasProject>& projects, bool includeGlobal) {
  struct claim {
    std::string id;
    CanvasProject snapshot;
  };
  std::vector<canvasStateWrite> writes;
  std::vector<claim> claims;
  for (const auto& project : projects) {
    if (project.id.empty()) continue;
    // The id names the file: one that is not a plain path element is refused before any write.
    auto id = checkCanvasProjectID(project.id);
    if (!id) return Fail(id.error());
    auto path = directories().projectStatePath(*id);
    if (!path) return Fail(path.error());
    // The records are compared, not their encodings: an unchanged project is neither encoded
    // nor written (its texts, shared with the last written record, compare by pointer).
    CanvasProject sanitized = sanitizeCanvasProjectForState(project);
    auto snapshot = projectStateSnapshots_.find(*id);
    // While a write is pending, the stored snapshot is not yet known to be on disk, so even an
    // equal record is written again.
    if (snapshot != projectStateSnapshots_.end() && !projectStateInFlight_.contains(*id) &&
        snapshot->second == sanitized) {
      continue;
    }
    canvasStateWrite write{std::move(*path), ordered_json::object(), {}};
    write.payload["schemaVersion"] = kCanvasStateSchemaVersion;
    write.payload["project"] = encodeCanvasProjectForState(sanitized, write.texts);
    writes.push_back(std::move(write));
    claims.push_back({std::move(*id), std::move(sanitized)});
  }
  if (includeGlobal) {
    ordered_json global = globalStateSnapshotLocked();
    // Last in the request, so a failed project write keeps "state.json" from being replaced.
    writes.push_back({path::Join({dirs_.root, "state.json"}), std::move(global), {}});
  }
  if (writes.empty()) return Ok();

  // During construction there is no writer: the writes are made here, in order.
  if (!stateWriter_) {
    for (const auto& write : writes) {
      Status st = writeStateFile_ ? writeStateFile_(write.path, write.payload, write.texts)
                                  : writeJSONFileAtomic(write.path, write.payload, write.texts);
      if (!st) return st;
    }
    return Ok();
  }

  auto request = stateWriter_->prepare(std::move(writes));
  if (!request) return Fail(request.error());
  const uint64_t revision = (*request)->revision;
  // Claimed before the lock is released, so a concurrent call sees these projects as in flight.
  for (auto& c : claims) {
    projectStateSnapshots_[c.id] = std::move(c.snapshot);
    projectStateRevisions_[c.id] = revision;
    ++projectStateInFlight_[c.id];
  }

  mu_.unlock();
  stateWriter_->enqueue(*request);
  Status result = (*request)->result.get();
  mu_.lock();

  for (const auto& c : claims) {
    // Counts overlapping requests: two for one project go from 2 to 1 to 0, where the entry is
    // erased, so its presence means a pending write.
    if (auto it = projectStateInFlight_.find(c.id); it != projectStateInFlight_.end() && --it->second <= 0) {
      projectStateInFlight_.erase(it);
    }
    // A failed write drops the snapshot (unless a later request claimed it), so the next
    // persistence writes the project again.
    if (!result) {
      // If revision 7 fails after revision 8 claimed the project, the stored revision is 8 and the
      // snapshot stays.
      if (auto rev = projectStateRevisions_.find(c.id); rev != projectStateRevisions_.end() && rev->second == revision) {
        projectStateSnapshots_.erase(c.id);
      }
    }
  }
  trimLoadedProjectsLocked();
  return result;
}

}  // namespace quarnel::canvas
