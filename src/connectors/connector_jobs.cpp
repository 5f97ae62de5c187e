/*
 * Runs connector jobs on one worker thread per queue key and keeps their records in memory and in
 * a JSON file. A start stores the record and a stop source and queues the body; the worker marks
 * the job running, calls the body and passes the outcome to finish, which frees the slot. One
 * mutex guards the maps, queues and flags; methods ending in Locked need it held, and the change
 * callback is called with it released. Jobs loaded as recoverable wait without a slot until Resume
 * gives them a new body.
 */
#include "connectors/connector_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/ids.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kJobStateFile = "state.json";
constexpr const char* kCloudResponsesDir = "cloud-responses";
constexpr const char* kInterruptedMessage = "Quarnel 重启，未完成的 Connector 任务已中断";
constexpr const char* kCanceledMessage = "任务已取消";

std::string jobsLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// Any other text, an unknown state included, counts as finished.
bool isUnfinishedState(std::string_view state) { return state == jobstate::kQueued || state == jobstate::kRunning; }

// Reads an optional text member; a member of another type throws (caught by the decoders).
void jobsReadText(const json& v, const char* key, std::string& out) {
  if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<std::string>();
}
// The conversion also takes a floating-point number and cuts its fraction, so 12.9 reads as 12.
void jobsReadInt(const json& v, const char* key, int64_t& out) {
  if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<int64_t>();
}

}  // namespace

// ---- Records ----

ordered_json canvasCloudHTTPResponseToJSON(const CanvasCloudHTTPResponse& r) {
  ordered_json j = ordered_json::object();
  if (!r.Headers.empty()) j["headers"] = r.Headers;
  j["statusCode"] = r.StatusCode;
  j["contentType"] = r.ContentType;
  if (r.Body) j["body"] = *r.Body;
  j["bytes"] = r.Bytes;
  if (r.Truncated) j["truncated"] = true;
  return j;
}

Result<CanvasCloudHTTPResponse> canvasCloudHTTPResponseFromJSON(const json& v) {
  if (!v.is_object()) return Fail("json: cannot unmarshal a non-object into a cloud response");
  CanvasCloudHTTPResponse r;
  try {
    if (auto it = v.find("headers"); it != v.end() && !it->is_null()) {
      r.Headers = it->get<std::map<std::string, std::string>>();
    }
    jobsReadInt(v, "statusCode", r.StatusCode);
    jobsReadText(v, "contentType", r.ContentType);
    if (auto it = v.find("body"); it != v.end() && !it->is_null()) r.Body = *it;
    jobsReadInt(v, "bytes", r.Bytes);
    if (auto it = v.find("truncated"); it != v.end() && !it->is_null()) r.Truncated = it->get<bool>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return r;
}

bool CanvasConnectorJob::unfinished() const { return isUnfinishedState(State); }

ordered_json canvasConnectorJobToJSON(const CanvasConnectorJob& job) {
  ordered_json j = ordered_json::object();
  j["id"] = job.ID;
  j["connectorId"] = job.ConnectorID;
  j["canvasId"] = job.CanvasID;
  j["state"] = job.State;
  j["progress"] = job.Progress;
  j["stage"] = job.Stage;
  j["createdAt"] = job.CreatedAt;
  PutIfSet(j, "startedAt", job.StartedAt);
  PutIfSet(j, "finishedAt", job.FinishedAt);
  if (!job.Outputs.empty()) {
    ordered_json outs = ordered_json::array();
    for (const auto& o : job.Outputs) {
      ordered_json e = ordered_json::object();
      e["path"] = o.Path;
      PutIfSet(e, "kind", o.Kind);
      PutIfSet(e, "mimeType", o.MimeType);
      if (o.Size != 0) e["size"] = o.Size;
      PutIfSet(e, "sha256", o.SHA256);
      if (o.Width != 0) e["width"] = o.Width;
      if (o.Height != 0) e["height"] = o.Height;
      outs.push_back(std::move(e));
    }
    j["outputs"] = std::move(outs);
  }
  if (job.Response) j["response"] = canvasCloudHTTPResponseToJSON(*job.Response);
  if (job.Error) j["error"] = ordered_json{{"code", job.Error->Code}, {"message", job.Error->Message}};
  return j;
}

Result<CanvasConnectorJob> canvasConnectorJobFromJSON(const json& v) {
  if (!v.is_object()) return Fail("json: cannot unmarshal a non-object into a connector job");
  CanvasConnectorJob job;
  try {
    jobsReadText(v, "id", job.ID);
    jobsReadText(v, "connectorId", job.ConnectorID);
    jobsReadText(v, "canvasId", job.CanvasID);
    jobsReadText(v, "state", job.State);
    if (auto it = v.find("progress"); it != v.end() && !it->is_null()) job.Progress = it->get<double>();
    jobsReadText(v, "stage", job.Stage);
    jobsReadText(v, "createdAt", job.CreatedAt);
    jobsReadText(v, "startedAt", job.StartedAt);
    jobsReadText(v, "finishedAt", job.FinishedAt);
    if (auto it = v.find("outputs"); it != v.end() && !it->is_null()) {
      for (const auto& e : *it) {
        CanvasConnectorJobOutput o;
        jobsReadText(e, "path", o.Path);
        jobsReadText(e, "kind", o.Kind);
        jobsReadText(e, "mimeType", o.MimeType);
        jobsReadInt(e, "size", o.Size);
        jobsReadText(e, "sha256", o.SHA256);
        jobsReadInt(e, "width", o.Width);
        jobsReadInt(e, "height", o.Height);
        job.Outputs.push_back(std::move(o));
      }
    }
    if (auto it = v.find("response"); it != v.end() && !it->is_null()) {
      auto r = canvasCloudHTTPResponseFromJSON(*it);
      if (!r) return Fail(r.error());
      job.Response = std::move(*r);
    }
    if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
      CanvasConnectorJobError e;
      jobsReadText(*it, "code", e.Code);
      jobsReadText(*it, "message", e.Message);
      job.Error = std::move(e);
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return job;
}

// The lookups return this copy, so a reader can keep it after the lock is released while the job
// goes on changing.
CanvasConnectorJob cloneCanvasConnectorJob(const CanvasConnectorJob& job) {
  CanvasConnectorJob out = job;
  out.Response.reset();
  if (job.Response) {
    // Through the JSON form, as a reader of the file would see it; a failure drops it.
    if (auto text = TryEncodeJSON(canvasCloudHTTPResponseToJSON(*job.Response), -1)) {
      if (auto parsed = ParseJSON(*text)) {
        if (auto r = canvasCloudHTTPResponseFromJSON(*parsed)) out.Response = std::move(*r);
      }
    }
  }
  return out;
}

ordered_json canvasConnectorJobMetadataToJSON(const canvasConnectorJobMetadata& m) {
  ordered_json j = ordered_json::object();
  PutIfSet(j, "capabilityMode", m.CapabilityMode);
  PutIfSet(j, "providerInstanceId", m.ProviderInstanceID);
  PutIfSet(j, "remotePromptId", m.RemotePromptID);
  PutIfSet(j, "idempotencyKey", m.IdempotencyKey);
  PutIfSet(j, "requestHash", m.RequestHash);
  PutIfSet(j, "workflowId", m.WorkflowID);
  PutIfSet(j, "canvasId", m.CanvasID);
  PutIfSet(j, "projectId", m.ProjectID);
  PutIfSet(j, "projectName", m.ProjectName);
  PutIfSet(j, "projectRoot", m.ProjectRoot);
  PutIfSet(j, "outputDirectory", m.OutputDirectory);
  PutIfSet(j, "cloudSourceJobId", m.CloudSourceJobID);
  PutIfSet(j, "cloudRequestUrl", m.CloudRequestURL);
  return j;
}

Result<canvasConnectorJobMetadata> canvasConnectorJobMetadataFromJSON(const json& v) {
  if (!v.is_object()) return Fail("json: cannot unmarshal a non-object into job metadata");
  canvasConnectorJobMetadata m;
  try {
    jobsReadText(v, "capabilityMode", m.CapabilityMode);
    jobsReadText(v, "providerInstanceId", m.ProviderInstanceID);
    jobsReadText(v, "remotePromptId", m.RemotePromptID);
    jobsReadText(v, "idempotencyKey", m.IdempotencyKey);
    jobsReadText(v, "requestHash", m.RequestHash);
    jobsReadText(v, "workflowId", m.WorkflowID);
    jobsReadText(v, "canvasId", m.CanvasID);
    jobsReadText(v, "projectId", m.ProjectID);
    jobsReadText(v, "projectName", m.ProjectName);
    jobsReadText(v, "projectRoot", m.ProjectRoot);
    jobsReadText(v, "outputDirectory", m.OutputDirectory);
    jobsReadText(v, "cloudSourceJobId", m.CloudSourceJobID);
    jobsReadText(v, "cloudRequestUrl", m.CloudRequestURL);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return m;
}

namespace {

// Weighs a JSON value for the retention budget with fixed costs per node instead of encoding it.
// The object {"a":[1,2]} weighs 185: 48 for the object, 1 for the key, 48 for the member, and 88
// for the array, which is 24 plus 2 times 16 for its slots plus 16 for each number.
int64_t bodyBytes(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return 0;
    case json::value_t::string:
      return static_cast<int64_t>(v.get_ref<const std::string&>().size()) + 16;
    case json::value_t::binary:
      return static_cast<int64_t>(v.get_binary().size()) + 24;
    case json::value_t::object: {
      int64_t n = 48;
      for (auto it = v.begin(); it != v.end(); ++it) n += static_cast<int64_t>(it.key().size()) + bodyBytes(*it) + 48;
      return n;
    }
    case json::value_t::array: {
      int64_t n = 24 + 16 * static_cast<int64_t>(v.size());
      for (const auto& e : v) n += bodyBytes(e);
      return n;
    }
    default:
      return 16;
  }
}

}  // namespace

int64_t canvasConnectorBodyRetainedBytes(const std::optional<json>& body) { return body ? bodyBytes(*body) : 0; }

// Adds the lengths of the texts that can grow to fixed costs per part. A job with 50 bytes of ids
// and stage and one output that has only a 20-byte path weighs 256 + 50 + 96 + 20 = 422.
// pruneLocked adds this value and later subtracts it, so it must depend on the record alone.
int64_t canvasConnectorJobRetainedBytes(const CanvasConnectorJob& job) {
  int64_t n = 256 + static_cast<int64_t>(job.ID.size() + job.ConnectorID.size() + job.CanvasID.size() + job.Stage.size());
  for (const auto& o : job.Outputs) {
    n += 96 + static_cast<int64_t>(o.Path.size() + o.Kind.size() + o.MimeType.size() + o.SHA256.size());
  }
  if (job.Error) n += 32 + static_cast<int64_t>(job.Error->Code.size() + job.Error->Message.size());
  if (job.Response) {
    n += 64 + static_cast<int64_t>(job.Response->ContentType.size()) + canvasConnectorBodyRetainedBytes(job.Response->Body);
    for (const auto& [k, v] : job.Response->Headers) n += 32 + static_cast<int64_t>(k.size() + v.size());
  }
  return n;
}

// ---- Handle ----

void canvasConnectorJobHandle::Update(std::string_view stage, double progress) const {
  // A handle without a manager does nothing, so a body can be called with an empty one.
  if (!manager) return;
  const double clamped = progress < 0 ? 0 : (progress > 1 ? 1 : progress);
  const std::string trimmed = TrimSpace(stage);
  manager->update(id, [&](CanvasConnectorJob& job) {
    // The state is tested inside the change, under the lock, so a report that arrives after the
    // job ended can't alter its progress or stage.
    if (job.State != jobstate::kRunning) return;
    job.Progress = clamped;
    if (!trimmed.empty()) job.Stage = trimmed;
  });
}

void canvasConnectorJobHandle::SetRemotePromptID(std::string_view remotePromptID) const {
  if (!manager) return;
  manager->setRemotePromptID(id, remotePromptID);
}

// ---- Manager ----

canvasConnectorJobManager::canvasConnectorJobManager(std::string rootDir, ChangeCallback onChanged)
    : rootDir_(std::move(rootDir)), onChanged_(std::move(onChanged)) {}

canvasConnectorJobManager::~canvasConnectorJobManager() {
  // The order matters: closing first refuses new starts, resumes and hook runs, so no job can be
  // added after CancelAll has looked.
  stopRecoveryHook();
  CancelAll();
  std::unique_lock lock(mu_);
  destroying_ = true;
  // A body that ignores its token keeps its worker; the records must outlive it.
  changed_.wait(lock, [&] { return workers_.empty(); });
  // The ended threads are joined outside the lock, and they must be joined: destroying a joinable
  // std::thread ends the program.
  std::vector<std::thread> ended;
  ended.swap(endedWorkers_);
  lock.unlock();
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

std::string canvasConnectorJobManager::nowText() const { return FormatRFC3339NanoUTC(SystemClock().Now()); }

// Takes no lock, so it must run before the manager is shared, as the factory does. A record that
// can't be decoded fails the whole load; jobs read before it stay in the map, and the factory then
// drops the manager.
Status canvasConnectorJobManager::load() {
  const std::string file = path::Join({rootDir_, kJobStateFile});
  auto read = ReadJSONFile(file);
  if (!read) {
    if (read.error().IsNotExist()) return Ok();
    return Fail(Error::Wrap("读取 Connector 任务状态失败: ", read.error()));
  }
  auto bad = [](const Error& e) { return Fail(Error::Wrap("读取 Connector 任务状态失败: ", e)); };
  const json& doc = *read;
  if (!doc.is_object()) return bad(Error("json: cannot unmarshal a non-object into the job file"));
  // Metadata is decoded before the jobs because it decides whether an unfinished job can be
  // recovered.
  std::map<std::string, canvasConnectorJobMetadata> metadata;
  if (auto it = doc.find("metadata"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return bad(Error("json: cannot unmarshal metadata"));
    for (auto e = it->begin(); e != it->end(); ++e) {
      auto m = canvasConnectorJobMetadataFromJSON(e.value());
      if (!m) return bad(m.error());
      metadata[e.key()] = std::move(*m);
    }
  }
  const std::string now = nowText();
  if (auto it = doc.find("jobs"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return bad(Error("json: cannot unmarshal jobs"));
    for (auto e = it->begin(); e != it->end(); ++e) {
      auto job = canvasConnectorJobFromJSON(e.value());
      if (!job) return bad(job.error());
      // The bodies ended with the earlier process, so an unfinished job either waits for a new
      // body or is closed as interrupted.
      if (job->unfinished()) {
        auto m = metadata.find(e.key());
        const bool recoverable = job->ConnectorID == "compute" && m != metadata.end() &&
                                 !m->second.ProviderInstanceID.empty() && !m->second.RemotePromptID.empty() &&
                                 !m->second.ProjectRoot.empty();
        if (recoverable) {
          // A job queued here has no queue entry and no stop source; that combination is how the
          // other methods recognise a job awaiting recovery. Its progress is kept.
          job->State = jobstate::kQueued;
          job->Stage = "recovering";
          job->Error.reset();
        } else {
          job->State = jobstate::kFailed;
          job->Stage = "interrupted";
          job->Progress = 0;
          job->FinishedAt = now;
          job->Error = CanvasConnectorJobError{code::kJobInterrupted, kInterruptedMessage};
        }
      }
      jobs_[e.key()] = std::move(*job);
    }
  }
  // Metadata lives and dies with its job.
  for (auto& [id, m] : metadata) {
    if (jobs_.contains(id)) metadata_[id] = std::move(m);
  }
  return Ok();
}

// Writes all jobs and metadata on each call, so a change to one job costs a full rewrite. The
// caller holds the mutex, which keeps two writes from crossing.
void canvasConnectorJobManager::saveLocked() const {
  ordered_json doc = ordered_json::object();
  doc["schemaVersion"] = kConnectorJobFileSchemaVersion;
  ordered_json jobs = ordered_json::object();
  for (const auto& [id, job] : jobs_) jobs[id] = canvasConnectorJobToJSON(job);
  doc["jobs"] = std::move(jobs);
  if (!metadata_.empty()) {
    ordered_json meta = ordered_json::object();
    for (const auto& [id, m] : metadata_) meta[id] = canvasConnectorJobMetadataToJSON(m);
    doc["metadata"] = std::move(meta);
  }
  auto text = TryEncodeJSON(doc, 2);
  if (!text) return;
  text->push_back('\n');
  // The records in memory stay authoritative; the next write replaces the whole file.
  (void)WriteFileAtomic(path::Join({rootDir_, kJobStateFile}), *text, 0600);
}

// Drops the oldest finished jobs until both the count and the byte total fit their limits.
// Unfinished jobs are kept even when they alone exceed a limit, so the loop can end above it.
void canvasConnectorJobManager::pruneLocked() {
  int64_t total = 0;
  for (const auto& [id, job] : jobs_) total += canvasConnectorJobRetainedBytes(job);
  if (jobs_.size() <= kConnectorJobRetainedCount && total <= kConnectorJobRetainedBytes) return;
  // An unfinished job can name another job as its cloud source; that one is kept, however old,
  // until the job naming it has ended.
  std::set<std::string> protectedIDs;
  for (const auto& [id, m] : metadata_) {
    auto job = jobs_.find(id);
    if (job != jobs_.end() && job->second.unfinished() && !m.CloudSourceJobID.empty()) {
      protectedIDs.insert(m.CloudSourceJobID);
    }
  }
  std::vector<std::pair<RFC3339OrderKey, std::string>> candidates;
  // The pairs sort by creation time and then by id. They hold copies of the ids because erasing a
  // job frees the map's own key.
  for (const auto& [id, job] : jobs_) {
    if (job.unfinished() || protectedIDs.contains(id)) continue;
    candidates.emplace_back(rfc3339OrderKey(job.CreatedAt), id);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [key, id] : candidates) {
    // Both limits are tested again before each removal: with room for 3 jobs and 5 finished ones
    // that fit the byte limit, two go.
    if (jobs_.size() <= kConnectorJobRetainedCount && total <= kConnectorJobRetainedBytes) break;
    // Ids come back from a file: only a plain file name may name a response file.
    if (!id.empty() && id.find('/') == std::string::npos && id != "." && id != "..") {
      (void)::unlink(path::Join({rootDir_, kCloudResponsesDir, id + ".bin"}).c_str());
    }
    auto it = jobs_.find(id);
    total -= canvasConnectorJobRetainedBytes(it->second);
    jobs_.erase(it);
    metadata_.erase(id);
  }
}

// A blank canvas matches every canvas, but a blank connector matches only a blank one; List treats
// both as open.
bool canvasConnectorJobManager::matchesLocked(const CanvasConnectorJob& job, std::string_view connectorID,
                                              std::string_view canvasID) const {
  if (!EqualFold(job.ConnectorID, connectorID)) return false;
  const std::string canvas = TrimSpace(canvasID);
  return canvas.empty() || job.CanvasID == canvas;
}

// The connector id serves as the queue key, so the jobs of one connector started this way run one
// after another.
CanvasConnectorJob canvasConnectorJobManager::Start(std::string_view connectorID, std::string_view initialStage,
                                                    canvasConnectorJobBody body, std::string_view canvasID,
                                                    std::string_view projectID, std::string_view projectName,
                                                    std::string_view projectRoot) {
  return StartWithQueue(connectorID, connectorID, initialStage, std::move(body), canvasID, projectID, projectName,
                        projectRoot);
}

CanvasConnectorJob canvasConnectorJobManager::StartWithQueue(std::string_view connectorID, std::string_view queueKey,
                                                             std::string_view initialStage, canvasConnectorJobBody body,
                                                             std::string_view canvasID, std::string_view projectID,
                                                             std::string_view projectName,
                                                             std::string_view projectRoot) {
  CanvasConnectorToolCallContext ctx{std::string(canvasID), std::string(projectID), std::string(projectName),
                                     std::string(projectRoot)};
  return StartWithQueueMetadataIdempotent(connectorID, queueKey, initialStage, std::move(body), ctx, {}).job;
}

CanvasConnectorJob canvasConnectorJobManager::StartWithQueueMetadata(
    std::string_view connectorID, std::string_view queueKey, std::string_view initialStage, canvasConnectorJobBody body,
    const CanvasConnectorToolCallContext& callContext, const canvasConnectorJobMetadata& metadata) {
  return StartWithQueueMetadataIdempotent(connectorID, queueKey, initialStage, std::move(body), callContext, metadata)
      .job;
}

// Starts a job unless the same connector, canvas and idempotency key already name one. The result
// holds the job and two flags: the first is set for a repeat with the same request hash, the
// second for the same key with another hash, in which case the job is empty.
canvasConnectorJobStart canvasConnectorJobManager::StartWithQueueMetadataIdempotent(
    std::string_view connectorID, std::string_view queueKey, std::string_view initialStage, canvasConnectorJobBody body,
    const CanvasConnectorToolCallContext& callContext, const canvasConnectorJobMetadata& metadata) {
  const std::string connector = jobsLowerID(connectorID);
  const std::string canvas = TrimSpace(callContext.CanvasID);
  const std::string key = TrimSpace(metadata.IdempotencyKey);
  std::string stage = TrimSpace(initialStage);
  if (stage.empty()) stage = jobstate::kQueued;

  CanvasConnectorJob job;
  auto id = randomID("connector-job");
  job.ID = id ? *id : std::string();
  job.ConnectorID = connector;
  job.CanvasID = canvas;
  job.State = jobstate::kQueued;
  job.Stage = stage;
  job.CreatedAt = nowText();
  std::stop_source token;

  std::unique_lock lock(mu_);
  // The lookup and the insertion share one lock, so no other start slips in between them. The
  // lookup comes before the slot and closing tests, so a repeat gets its job even when no new one
  // could start; a finished job matches too until it is pruned.
  if (!key.empty()) {
    for (const auto& [jobID, m] : metadata_) {
      auto stored = jobs_.find(jobID);
      if (stored == jobs_.end()) continue;
      if (!EqualFold(stored->second.ConnectorID, connector) || stored->second.CanvasID != canvas ||
          TrimSpace(m.IdempotencyKey) != key) {
        continue;
      }
      if (m.RequestHash == metadata.RequestHash) {
        CanvasConnectorJob copy = cloneCanvasConnectorJob(stored->second);
        lock.unlock();
        token.request_stop();
        return {std::move(copy), true, false};
      }
      lock.unlock();
      token.request_stop();
      return {CanvasConnectorJob{}, false, true};
    }
  }

  // A slot is a stop source in cancels_: queued and running jobs hold one, jobs awaiting recovery
  // don't.
  if (!closing_ && cancels_.size() < kConnectorJobSlots && !job.ID.empty()) {
    jobs_[job.ID] = job;
    // Metadata is kept here only when it names a provider instance, and the idempotency lookup
    // sees kept metadata only.
    if (!metadata.ProviderInstanceID.empty()) metadata_[job.ID] = metadata;
    cancels_[job.ID] = token;
    std::string queue = jobsLowerID(queueKey);
    if (queue.empty()) queue = connector;
    // The worker can't take the job before this lock is released, so pruning and saving still see
    // it queued.
    enqueueLocked(queue, Execution{job.ID, CancelToken(token.get_token()), std::move(body)});
    pruneLocked();
    saveLocked();
    lock.unlock();
    // Called without the lock, so the callback may use the manager's own methods.
    if (onChanged_) onChanged_();
    return {std::move(job), false, false};
  }

  token.request_stop();
  job.State = jobstate::kFailed;
  job.Stage = "rejected";
  job.FinishedAt = nowText();
  if (closing_) {
    job.Error = CanvasConnectorJobError{code::kManagerClosed, "Connector 任务管理器已关闭"};
  } else if (job.ID.empty()) {
    job.Error = CanvasConnectorJobError{code::kJobFailed, id ? std::string() : id.error().text()};
  } else {
    job.Error = CanvasConnectorJobError{code::kQueueFull, "Connector 任务队列已满，请稍后重试"};
  }
  // The rejection is kept as a finished job so that it can be listed, but its metadata is not, so
  // a later try with the same key isn't answered with the rejection.
  if (!job.ID.empty()) jobs_[job.ID] = job;
  pruneLocked();
  saveLocked();
  lock.unlock();
  if (onChanged_) onChanged_();
  return {std::move(job), false, false};
}

// Makes the same comparison as a start without starting anything. An answer of no match holds only
// for this moment, which is why the start looks again under its own lock.
canvasConnectorJobStart canvasConnectorJobManager::FindIdempotent(std::string_view connectorID,
                                                                  std::string_view canvasID,
                                                                  std::string_view idempotencyKey,
                                                                  std::string_view requestHash) const {
  const std::string connector = jobsLowerID(connectorID);
  const std::string canvas = TrimSpace(canvasID);
  const std::string key = TrimSpace(idempotencyKey);
  if (key.empty()) return {};
  std::shared_lock lock(mu_);
  for (const auto& [jobID, m] : metadata_) {
    auto stored = jobs_.find(jobID);
    if (stored == jobs_.end()) continue;
    if (!EqualFold(stored->second.ConnectorID, connector) || stored->second.CanvasID != canvas ||
        TrimSpace(m.IdempotencyKey) != key) {
      continue;
    }
    if (m.RequestHash == requestHash) return {cloneCanvasConnectorJob(stored->second), true, false};
    return {CanvasConnectorJob{}, false, true};
  }
  return {};
}

std::optional<canvasConnectorJobMetadata> canvasConnectorJobManager::Metadata(std::string_view jobID) const {
  std::shared_lock lock(mu_);
  auto it = metadata_.find(std::string(jobID));
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

std::optional<CanvasConnectorJob> canvasConnectorJobManager::Get(std::string_view connectorID,
                                                                 std::string_view canvasID,
                                                                 std::string_view jobID) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(TrimSpace(jobID));
  if (it == jobs_.end() || !matchesLocked(it->second, connectorID, canvasID)) return std::nullopt;
  return cloneCanvasConnectorJob(it->second);
}

std::vector<CanvasConnectorJob> canvasConnectorJobManager::List(std::string_view connectorID,
                                                                std::string_view canvasID, int limit) const {
  const std::string connector = TrimSpace(connectorID);
  const std::string canvas = TrimSpace(canvasID);
  // The pointers lead into jobs_ and are good only under the shared lock. Jobs are cloned after
  // the cut, so those beyond the limit cost no copy.
  std::vector<std::pair<RFC3339OrderKey, const CanvasConnectorJob*>> found;
  std::shared_lock lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (!connector.empty() && !EqualFold(job.ConnectorID, connector)) continue;
    if (!canvas.empty() && job.CanvasID != canvas) continue;
    found.emplace_back(rfc3339OrderKey(job.CreatedAt), &job);
  }
  // Newest first; jobs with equal times come in no fixed order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (limit > 0 && static_cast<size_t>(limit) < found.size()) found.resize(static_cast<size_t>(limit));
  std::vector<CanvasConnectorJob> out;
  out.reserve(found.size());
  for (const auto& [key, job] : found) out.push_back(cloneCanvasConnectorJob(*job));
  return out;
}

// ---- Queues and workers ----

void canvasConnectorJobManager::enqueueLocked(const std::string& queueKey, Execution execution) {
  queues_[queueKey].push_back(std::move(execution));
  // A worker leaves workers_ under the same lock in which it finds its queue empty, so a listed
  // worker is sure to look at the queue again.
  if (workers_.contains(queueKey)) return;
  reapWorkersLocked();
  workers_[queueKey] = std::thread([this, queueKey] { workerLoop(queueKey); });
}

void canvasConnectorJobManager::reapWorkersLocked() {
  // The threads in the list have left their loop (they only return after moving
  // themselves here), so joining them cannot wait long.
  for (auto& t : endedWorkers_) {
    if (t.joinable()) t.join();
  }
  endedWorkers_.clear();
}

// Runs one queue's jobs in order until the queue is empty, then ends; the next job for that key
// gets a new thread.
void canvasConnectorJobManager::workerLoop(std::string queueKey) {
  for (;;) {
    Execution execution;
    {
      std::unique_lock lock(mu_);
      auto q = queues_.find(queueKey);
      if (q == queues_.end() || q->second.empty()) {
        if (q != queues_.end()) queues_.erase(q);
        if (auto w = workers_.find(queueKey); w != workers_.end()) {
          // A thread can't join itself, so it hands over its own handle for a later start or the
          // destructor to join.
          endedWorkers_.push_back(std::move(w->second));
          workers_.erase(w);
        }
        changed_.notify_all();
        return;
      }
      execution = std::move(q->second.front());
      q->second.pop_front();
    }
    runExecution(execution);
  }
}

void canvasConnectorJobManager::runExecution(Execution& execution) {
  // The token ended before the body was called, so the job ends without running it.
  if (execution.token.Done()) {
    finish(execution.id, {}, Fail(execution.token.Err()));
    return;
  }
  update(execution.id, [&](CanvasConnectorJob& job) {
    job.State = jobstate::kRunning;
    if (TrimSpace(job.Stage).empty()) job.Stage = jobstate::kRunning;
    job.StartedAt = nowText();
  });
  canvasConnectorJobResult result;
  if (!execution.run) {
    result.status = Fail("Connector 任务执行器为空");
  } else {
    // An exception that left the worker thread would end the process, so it becomes a failed job.
    try {
      result = execution.run(execution.token, canvasConnectorJobHandle{this, execution.id});
    } catch (const std::exception& e) {
      result = {{}, Fail(fmt::format("Connector 任务异常: {}", e.what()))};
    } catch (...) {
      result = {{}, Fail("Connector 任务异常: unknown exception")};
    }
  }
  // A body may return success although its token ended; the job then counts as ended by the token.
  // An error of the body's own is kept.
  if (result.status && execution.token.Done()) result.status = Fail(execution.token.Err());
  finish(execution.id, result.outputs, result.status);
}

// Records how a job ended. One path leads here for each job: the worker that took it, or the
// canceller that removed it from its queue or found it awaiting recovery.
void canvasConnectorJobManager::finish(const std::string& jobID, const std::vector<CanvasConnectorJobOutput>& outputs,
                                       const Status& status) {
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(jobID);
    if (it == jobs_.end()) return;
    // This frees the slot, and the stop reaches code that still holds the token.
    if (auto c = cancels_.find(jobID); c != cancels_.end()) {
      c->second.request_stop();
      cancels_.erase(c);
    }
    CanvasConnectorJob& job = it->second;
    job.FinishedAt = nowText();
    job.Outputs = outputs;
    if (!status && isCancelled(status.error())) {
      job.State = jobstate::kCanceled;
      job.Stage = "canceled";
      job.Error = CanvasConnectorJobError{code::kJobCanceled, kCanceledMessage};
    } else if (!status) {
      job.State = jobstate::kFailed;
      job.Stage = "failed";
      job.Error = CanvasConnectorJobError{classifyCanvasConnectorError(status.error(), code::kJobFailed).code,
                                          TrimSpace(status.error().text())};
    } else {
      job.State = jobstate::kSucceeded;
      job.Stage = "completed";
      // Only success moves the progress to 1; the other endings keep the last value.
      job.Progress = 1;
      job.Error.reset();
    }
    // The job now counts as finished and may itself be dropped here, so its reference must not be
    // used afterwards.
    pruneLocked();
    saveLocked();
    requestRecoveryLocked();
    // Not idle until its change was told: whoever waits for the job to end then sees that too.
    ++finishNotices_;
  }
  if (onChanged_) onChanged_();
  std::unique_lock lock(mu_);
  --finishNotices_;
  changed_.notify_all();
}

// Applies a change under the exclusive lock, then saves and calls the callback, even when the
// change left the record as it was. The change must not call methods that take the mutex, which is
// already held.
void canvasConnectorJobManager::update(std::string_view jobID, const std::function<void(CanvasConnectorJob&)>& change) {
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(std::string(jobID));
    if (it == jobs_.end()) return;
    // The change works on a copy, so one that throws leaves the stored record as it was.
    CanvasConnectorJob copy = it->second;
    change(copy);
    it->second = std::move(copy);
    saveLocked();
  }
  if (onChanged_) onChanged_();
}

// Saved at once because a restart can recover a compute job only if its prompt id is in the file.
// A missing metadata entry is made, and the change callback is not called.
void canvasConnectorJobManager::setRemotePromptID(const std::string& jobID, std::string_view remotePromptID) {
  const std::string prompt = TrimSpace(remotePromptID);
  if (prompt.empty()) return;
  std::unique_lock lock(mu_);
  metadata_[jobID].RemotePromptID = prompt;
  saveLocked();
}

// ---- Cancelling ----

bool canvasConnectorJobManager::Cancel(std::string_view connectorID, std::string_view canvasID,
                                       std::string_view jobID) {
  const std::string id = TrimSpace(jobID);
  std::optional<std::stop_source> cancel;
  std::vector<std::string> removed;
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !matchesLocked(it->second, connectorID, canvasID)) return false;
    // A copied stop source shares its state with the original, so it can be stopped after the lock
    // is gone.
    if (auto c = cancels_.find(id); c != cancels_.end()) cancel = c->second;
    // Taking the job out under the lock settles who finishes it: this method if it was still
    // queued, the worker if it had already left.
    for (auto& [key, queue] : queues_) {
      for (auto e = queue.begin(); e != queue.end();) {
        if (e->id == id) {
          removed.push_back(e->id);
          e = queue.erase(e);
        } else {
          ++e;
        }
      }
    }
    if (!cancel && it->second.State == jobstate::kQueued) {
      // A job awaiting recovery holds no slot: it ends here.
      it->second.State = jobstate::kCanceled;
      // The canceled state is set before unlocking, so Resume refuses the job in the gap before
      // finish.
      lock.unlock();
      finish(id, {}, Fail(kContextCanceled));
      return true;
    }
  }
  if (!cancel) return false;
  // Stop callbacks run inside request_stop on this thread, so it is called without the lock. A
  // running job is only asked to stop and may still be running on return.
  cancel->request_stop();
  for (const auto& r : removed) finish(r, {}, Fail(kContextCanceled));
  return true;
}

// Collects three groups under one lock: the stop sources of live jobs, the jobs still in a queue,
// and the jobs awaiting recovery. Running jobs are only signalled; their workers finish them.
void canvasConnectorJobManager::cancelMatching(const std::function<bool(const CanvasConnectorJob&)>& match) {
  std::vector<std::stop_source> cancels;
  std::vector<std::string> ended;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, source] : cancels_) {
      auto job = jobs_.find(id);
      if (job != jobs_.end() && match(job->second)) cancels.push_back(source);
    }
    for (auto& [key, queue] : queues_) {
      for (auto e = queue.begin(); e != queue.end();) {
        auto job = jobs_.find(e->id);
        if (job != jobs_.end() && match(job->second)) {
          ended.push_back(e->id);
          e = queue.erase(e);
        } else {
          ++e;
        }
      }
    }
    for (auto& [id, job] : jobs_) {
      // A job just taken from a queue still has its stop source, so it isn't listed twice.
      if (job.State == jobstate::kQueued && !cancels_.contains(id) && match(job)) {
        job.State = jobstate::kCanceled;
        ended.push_back(id);
      }
    }
  }
  for (auto& c : cancels) c.request_stop();
  for (const auto& id : ended) finish(id, {}, Fail(kContextCanceled));
}

void canvasConnectorJobManager::CancelConnector(std::string_view connectorID) {
  const std::string connector = TrimSpace(connectorID);
  cancelMatching([&](const CanvasConnectorJob& job) { return EqualFold(job.ConnectorID, connector); });
}

void canvasConnectorJobManager::CancelAll() {
  cancelMatching([](const CanvasConnectorJob&) { return true; });
}

Status canvasConnectorJobManager::WaitIdle(const CancelToken& cancel, std::string_view connectorID) const {
  const std::string connector = TrimSpace(connectorID);
  auto idle = [&] {
    // The count covers all connectors, so a wait for one also waits for another's callback to
    // return.
    if (finishNotices_ > 0) return false;
    for (const auto& [id, job] : jobs_) {
      // Jobs awaiting recovery count as unfinished, so they hold this wait until they are resumed
      // and end, or are cancelled.
      if (job.unfinished() && (connector.empty() || EqualFold(job.ConnectorID, connector))) return false;
    }
    return true;
  };
  std::shared_lock lock(mu_);
  std::stop_token stop = cancel.stop_token();
  if (cancel.deadline()) {
    if (changed_.wait_until(lock, stop, *cancel.deadline(), idle)) return Ok();
  } else {
    if (changed_.wait(lock, stop, idle)) return Ok();
  }
  return Fail(cancel.Err());
}

// Also true for a job awaiting recovery; the ids are compared as they are, without trimming or
// folding case.
bool canvasConnectorJobManager::HasActiveProvider(std::string_view providerInstanceID) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, m] : metadata_) {
    auto job = jobs_.find(id);
    if (job != jobs_.end() && job->second.unfinished() && m.ProviderInstanceID == providerInstanceID) return true;
  }
  return false;
}

// ---- Recovery ----

std::map<std::string, canvasConnectorJobMetadata> canvasConnectorJobManager::RecoverableComputeJobs() const {
  std::map<std::string, canvasConnectorJobMetadata> out;
  std::shared_lock lock(mu_);
  // The size test also keeps the subtraction below from wrapping around.
  if (closing_ || cancels_.size() >= kConnectorJobSlots) return out;
  const size_t free = kConnectorJobSlots - cancels_.size();
  for (const auto& [id, m] : metadata_) {
    if (out.size() >= free) break;
    auto job = jobs_.find(id);
    if (job == jobs_.end() || cancels_.contains(id) || job->second.ConnectorID != "compute" ||
        !job->second.unfinished() || m.RemotePromptID.empty()) {
      continue;
    }
    out[id] = m;
  }
  return out;
}

// Gives a job awaiting recovery a new body. The conditions are tested here because a list from
// RecoverableComputeJobs may be out of date; on false the body is dropped. Nothing is saved here:
// the worker's change to running does that.
bool canvasConnectorJobManager::Resume(std::string_view jobID, std::string_view queueKey, canvasConnectorJobBody body) {
  std::unique_lock lock(mu_);
  const std::string id(jobID);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || closing_ || !it->second.unfinished() || cancels_.contains(id) ||
      cancels_.size() >= kConnectorJobSlots) {
    return false;
  }
  std::stop_source token;
  cancels_[id] = token;
  std::string queue = jobsLowerID(queueKey);
  if (queue.empty()) queue = it->second.ConnectorID;
  enqueueLocked(queue, Execution{id, CancelToken(token.get_token()), std::move(body)});
  return true;
}

void canvasConnectorJobManager::setRecoveryHook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  if (closing_) return;
  recoveryHook_ = std::move(hook);
}

void canvasConnectorJobManager::requestRecoveryLocked() {
  if (closing_ || !recoveryHook_ || cancels_.size() >= kConnectorJobSlots) return;
  // Requests made while the task runs collapse into this flag and give it one more turn.
  recoveryRequested_ = true;
  if (recoveryRunning_) return;
  recoveryRunning_ = true;
  // The previous task has cleared recoveryRunning_ under the lock and only returns after.
  if (recoveryThread_.joinable()) recoveryThread_.join();
  recoveryThread_ = std::thread([this] { recoveryLoop(); });
}

void canvasConnectorJobManager::recoveryLoop() {
  for (;;) {
    std::function<void()> hook;
    {
      std::unique_lock lock(mu_);
      // The decision to end and the clearing of recoveryRunning_ share one lock, so a request
      // comes either in time for this test or after it, and then starts a new task.
      if (closing_ || !recoveryRequested_ || !recoveryHook_ || cancels_.size() >= kConnectorJobSlots) {
        recoveryRunning_ = false;
        changed_.notify_all();
        return;
      }
      // Cleared before the hook runs, so a request made during the run isn't lost.
      recoveryRequested_ = false;
      hook = recoveryHook_;
    }
    // The hook runs on a copy and without the lock, so it can be replaced meanwhile and can call
    // Resume.
    hook();
  }
}

// Must not be called from the hook, whose end it waits for. A second call finds nothing to wait
// for, so the destructor may follow an earlier one.
void canvasConnectorJobManager::stopRecoveryHook() {
  std::thread task;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    recoveryHook_ = nullptr;
    changed_.wait(lock, [&] { return !recoveryRunning_; });
    task = std::move(recoveryThread_);
  }
  if (task.joinable()) task.join();
}

// Taken under one lock, so the numbers fit together; a queue's length leaves out the job its
// worker is running.
canvasConnectorJobCounters canvasConnectorJobManager::Counters() const {
  canvasConnectorJobCounters c;
  std::shared_lock lock(mu_);
  c.liveCancels = cancels_.size();
  c.jobsHeld = jobs_.size();
  for (const auto& [key, queue] : queues_) c.queueLengths[key] = queue.size();
  return c;
}

// Loads, prunes and saves before anyone else sees the manager, so the file also gets the jobs that
// the load closed as interrupted. A load error returns no manager and leaves the file as it was.
Result<std::unique_ptr<canvasConnectorJobManager>> newCanvasConnectorJobManager(
    const std::string& dir, canvasConnectorJobManager::ChangeCallback onChanged) {
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  auto m = std::make_unique<canvasConnectorJobManager>(dir, std::move(onChanged));
  if (auto st = m->load(); !st) return Fail(st.error());
  std::unique_lock lock(m->mu_);
  m->pruneLocked();
  m->saveLocked();
  lock.unlock();
  return m;
}

}  // namespace quarnel::connectors
