/*
 * Starts, runs and recovers the jobs that execute a workflow or upload a file on a ComfyUI server.
 * A starter validates its arguments, fingerprints the request and queues a body under an
 * idempotency key. When the body runs, it first checks that the server address is unchanged. A
 * workflow body submits the prompt, polls the history until the prompt ends and downloads the
 * outputs into a folder named after the job. Recovery joins this path at the history wait, with
 * the prompt id and directory from the job metadata, and so submits nothing again.
 */
#include "connectors/compute/compute_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/dir_handle.h"
#include "base/files.h"
#include "base/files_link.h"
#include "base/ids.h"
#include "base/json_exact.h"
#include "base/net/http.h"
#include "base/paths.h"
#include "base/sha256_bounded.h"
#include "base/strings.h"
#include "connectors/compute/comfyui_history.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_transfers.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComputeJobsComputeID = "compute";
constexpr const char* kDefaultOutputDirectory = "media/comfyui";
constexpr size_t kMaxIdempotencyKeyBytes = 128;

// Returns a reference to the member, or to a shared null when the value is no object or lacks the
// key, so lookups can be chained without checks. The reference points into `v`, which must outlive
// it.
const json& computeJobsMember(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string compact(const json& v) { return EncodeJSON(v, -1); }

Status checkIdempotencyKey(std::string_view key) {
  // The limit counts bytes: 42 three-byte characters (126 bytes) pass and 43 (129 bytes) do not.
  // Trimming serves only the blank check, and the key is stored as given, so "a" and "a " are
  // different keys.
  if (TrimSpace(key).empty() || key.size() > kMaxIdempotencyKeyBytes) {
    return Fail("idempotencyKey 必填且不能超过 128 个字符");
  }
  return Ok();
}

Clock& computeClock(const canvasComputeEnvironment& env) { return env.clock != nullptr ? *env.clock : SystemClock(); }

// The extension of the last path element from its last "." ("" without one).
std::string computeJobsExtensionOf(std::string_view p) {
  // Only the last path element counts, so "a.b/c" has no extension, while "x/c.tar.GZ" gives ".GZ"
  // with its case kept.
  const std::string base = path::Base(p);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// A name must be one plain path element, and ".." is refused anywhere, even in "a..b.png". The
// explicit length keeps the NUL and the characters after it in the set, since a view built from
// the literal alone would end at the NUL.
bool validOutputFilename(std::string_view f) {
  return !f.empty() && f.find("..") == std::string_view::npos &&
         f.find_first_of(std::string_view("/\\:\0\r\n", 7)) == std::string_view::npos;
}
// Unlike a file name, a subfolder may be empty and may contain "/": "a/b" passes, while "/a" and
// "a/../b" do not.
bool validOutputSubfolder(std::string_view s) {
  return s.find("..") == std::string_view::npos && !HasPrefix(s, "/") &&
         s.find_first_of(std::string_view("\\:\0\r\n", 6)) == std::string_view::npos;
}

// Collects the references below one value; false once the walk must stop with `err`.
bool walkOutputs(const json& v, std::vector<canvasComfyOutputRef>& out, std::set<std::string>& seen,
                 size_t maxFiles, Error& err) {
  if (v.is_object()) {
    // An object with a string "filename" is a file reference and is not searched further. Other
    // objects and arrays are walked member by member, whatever node or output name they sit under.
    if (const json& f = computeJobsMember(v, "filename"); f.is_string()) {
      canvasComfyOutputRef ref;
      ref.Filename = f.get<std::string>();
      if (const json& s = computeJobsMember(v, "subfolder"); s.is_string()) ref.Subfolder = s.get<std::string>();
      if (const json& t = computeJobsMember(v, "type"); t.is_string()) ref.Type = TrimSpace(t.get<std::string>());
      if (ref.Type.empty()) ref.Type = "output";
      // The path is checked before the type, so an invalid path fails the walk even for a type
      // that would be skipped.
      if (!validOutputFilename(ref.Filename) || !validOutputSubfolder(ref.Subfolder)) {
        err = Error("ComfyUI 返回无效的产物路径");
        return false;
      }
      // References of other types, such as "input", are passed over without an error.
      if (ref.Type != "output" && ref.Type != "temp") return true;
      // The same file may be listed by several nodes, and only its first mention is kept. The
      // joined key is unambiguous because neither the type nor the file name can contain "/" at
      // this point.
      if (!seen.insert(ref.Type + "/" + ref.Subfolder + "/" + ref.Filename).second) return true;
      ref.Kind = computeFileKind(computeJobsExtensionOf(ref.Filename));
      out.push_back(std::move(ref));
      // Tested after the insertion, so exactly maxFiles references pass and one more fails.
      // Duplicates do not count.
      if (out.size() > maxFiles) {
        err = Error("一次任务产物不能超过 1000 个文件");
        return false;
      }
      return true;
    }
    // json keeps members in byte order of their names.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!walkOutputs(it.value(), out, seen, maxFiles, err)) return false;
    }
    return true;
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!walkOutputs(item, out, seen, maxFiles, err)) return false;
    }
  }
  return true;
}

// Cancellation and the passed deadline share this code and differ only in their cause.
// waitEndedByContext recognises both by it, so the code has to stay the same in the two places.
Error computeTimeout(const Error& cause) {
  return newCanvasConnectorError("COMPUTE_TIMEOUT", "等待 ComfyUI 任务中断或超时", kComputeJobsComputeID, true, cause);
}

// Whether a failed wait ended because the job was cancelled or the wait's bound passed: the
// prompt would hold the server, so it is asked to drop it.
bool waitEndedByContext(const Error& err) {
  // Goes by the error code, so a refused history query or a failed execution, which have codes of
  // their own, do not trigger a cancel request.
  return err.Find([](const Error& e) { return e.code() == "COMPUTE_TIMEOUT"; }) != nullptr;
}

// What a compute job records for its idempotent restart: the server, the key with the
// request's fingerprint, and the project it writes into.
canvasConnectorJobMetadata computeJobMetadata(const std::string& instanceID, const std::string& idempotencyKey,
                                              const std::string& fingerprint,
                                              const CanvasConnectorToolCallContext& project) {
  // The workflow id and the output directory are left to startComputeWorkflow, because an upload
  // has neither.
  canvasConnectorJobMetadata meta;
  meta.ProviderInstanceID = instanceID;
  meta.IdempotencyKey = idempotencyKey;
  meta.RequestHash = fingerprint;
  meta.CanvasID = project.CanvasID;
  meta.ProjectID = project.ProjectID;
  meta.ProjectName = project.ProjectName;
  meta.ProjectRoot = project.ProjectRoot;
  return meta;
}

}  // namespace

// ---- pure rules ----

std::string computeFingerprintText(const canvasComputeRunRequest& r) {
  // The text is put together by hand so that the order of its members is fixed. Its hash is kept
  // in job metadata: if order, names or spacing changed, a repeated request would no longer match
  // the hash recorded for its key. An absent workflow or an empty directory is left out entirely.
  std::string out = "{\"serverId\":" + compact(r.ServerID) + ",\"templateId\":" + compact(r.TemplateID);
  if (r.Workflow) out += ",\"workflow\":" + compact(*r.Workflow);
  if (!r.OutputDirectory.empty()) out += ",\"outputDirectory\":" + compact(r.OutputDirectory);
  out += ",\"idempotencyKey\":" + compact(r.IdempotencyKey) + "}";
  return out;
}

// The digest of the file is part of the text, so the same key and path with changed content count
// as a different request.
std::string computeFingerprintText(const canvasComputeUploadRequest& r, std::string_view sha256) {
  // A map of three members: its keys in byte order.
  return "{\"action\":\"upload_file\",\"input\":{\"serverId\":" + compact(r.ServerID) + ",\"path\":" + compact(r.Path) +
         ",\"idempotencyKey\":" + compact(r.IdempotencyKey) + "},\"sha256\":" + compact(std::string(sha256)) + "}";
}

std::string computeFingerprint(std::string_view fingerprintText) { return SHA256Hex(fingerprintText); }

Result<std::string> computeFileDigest(const std::string& absolutePath) {
  const int64_t limit = canvasComputeEnv().limits.otherBytes;
  // Without O_NONBLOCK a FIFO in the project would block the open until a writer came.
  UniqueFD fd(::open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Fail(Error::System("open", absolutePath, errno));
  // The checks look at the open descriptor and not at the path, so they concern the very file that
  // is hashed, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", absolutePath, errno));
  if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) > limit) {
    return Fail("素材必须是普通文件且不超过 8 GiB");
  }
  // The file may grow after the size check. Reading up to one byte past the limit reveals that: a
  // size equal to the limit passes, and limit + 1 is refused.
  auto digest = fdSHA256(fd.get(), absolutePath, limit + 1);
  if (!digest) return Fail(digest.error());
  if (digest->size > limit) return Fail("素材超过 8 GiB");
  return std::move(digest->hex);
}

// Expects the extension with its dot and ignores case, so ".PNG" is an image. An unknown or empty
// extension gives "file". The kind also selects the upload method in startComputeUpload.
std::string computeFileKind(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kKinds = {
      {".png", "image"},  {".jpg", "image"},  {".jpeg", "image"},   {".gif", "image"},   {".webp", "image"},
      {".mp4", "video"},  {".mov", "video"},  {".mkv", "video"},    {".webm", "video"},  {".mp3", "audio"},
      {".wav", "audio"},  {".aac", "audio"},  {".m4a", "audio"},    {".ogg", "audio"},   {".opus", "audio"},
      {".flac", "audio"}, {".glb", "model3d"}, {".gltf", "model3d"}, {".obj", "model3d"}, {".fbx", "model3d"},
      {".stl", "model3d"}, {".ply", "model3d"}};
  auto it = kKinds.find(ToLower(ext));
  return it == kKinds.end() ? "file" : it->second;
}

Result<std::vector<canvasComfyOutputRef>> canvasComputeOutputRefs(const json& entry) {
  std::vector<canvasComfyOutputRef> out;
  const json& outputs = computeJobsMember(entry, "outputs");
  // An entry without outputs gives an empty list and no error, so a prompt that produced no files
  // can still succeed.
  if (!outputs.is_object()) return out;
  std::set<std::string> seen;
  Error err;
  if (!walkOutputs(outputs, out, seen, canvasComputeEnv().limits.maxOutputFiles, err)) return Fail(err);
  return out;
}

// ---- responses and files ----

void computeSetHTTPError(const canvasConnectorJobHandle& job, const Error& err) {
  // Only an error that carries an HTTP answer has something to show. For others, such as a failed
  // connection, the response already on the job stays as it is.
  auto httpErr = asCanvasComputeHTTPError(err);
  if (!httpErr || job.manager == nullptr) return;
  CanvasCloudHTTPResponse preview = cloudResponsePreview(httpErr->Status, httpErr->ContentType, httpErr->Body);
  job.manager->update(job.id, [&](CanvasConnectorJob& j) { j.Response = preview; });
}

void computeSetResponse(const canvasConnectorJobHandle& job, const json& value, std::string_view token) {
  if (job.manager == nullptr) return;
  std::vector<std::string> credentials;
  // A blank token is not passed on as a credential to be masked.
  if (!TrimSpace(token).empty()) credentials.emplace_back(token);
  // The value is shown in the form of a successful JSON answer, even where it was assembled here
  // and not received as such.
  CanvasCloudHTTPResponse preview =
      cloudResponsePreview(200, "application/json", cloudRedactJSONOrText(compact(value), credentials));
  job.manager->update(job.id, [&](CanvasConnectorJob& j) { j.Response = preview; });
}

// Writes the bytes to a temporary file in the same directory and publishes it under its final name
// only once it is written and closed. A failure before that leaves an existing file of that name
// untouched.
Status saveComputeJSONAt(int dirfd, const std::string& shownDir, const std::string& name, std::string_view bytes) {
  // The temporary file takes ownership of the descriptor it is given. It gets a duplicate, so the
  // caller's own stays open.
  UniqueFD dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir.ok()) return Fail(Error::System("open", shownDir, errno));
  auto temp = TempFileAt::Create(std::move(dir), ".quarnel-compute-", 0644, shownDir);
  if (!temp) return Fail(temp.error());
  if (auto st = WriteAllFD(temp->fd(), bytes, temp->shownPath()); !st) return st;
  // Closed before publishing, because a write error may only be reported by the close.
  if (auto st = temp->Close(); !st) return st;
  return publishComputeFileAt(temp->dirfd(), shownDir, path::Base(temp->shownPath()), name, SHA256Hex(bytes));
}

// The variant for a plain path: the parent directory must already exist, as it is opened and not
// created.
Status saveComputeJSON(const std::string& target, std::string_view bytes) {
  const std::string dir = path::Dir(target);
  UniqueFD dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.ok()) return Fail(Error::System("create temp", dir, errno));
  return saveComputeJSONAt(dirfd.get(), dir, path::Base(target), bytes);
}

// ---- the history wait ----

Result<json> waitForHistory(const canvasComfyUIClient& client, const CancelToken& cancel, std::string_view promptID,
                            canvasComputeMessageQueue* messages, const canvasConnectorJobHandle& job) {
  // The id becomes a segment of the request path below, so it is checked before any request is
  // made.
  if (!computeRemoteSegment(promptID)) return Fail("ComfyUI prompt_id 无效");
  const canvasComputeEnvironment env = canvasComputeEnv();
  Clock& clock = computeClock(env);
  const std::string id(promptID);

  // Progress messages are read on a task of their own while the wait sleeps between polls.
  std::stop_source readerStop;
  std::thread reader;
  if (messages != nullptr) {
    // The thread uses `id`, `job` and the queue by reference, so it must end before this function
    // returns. Its stop source is separate from the job's cancellation, because it also has to
    // stop when the wait succeeds.
    reader = std::thread([&, stop = CancelToken(readerStop.get_token())] {
      while (!stop.Done()) {
        // The short timeout brings the loop back regularly to notice a stop or a closed queue.
        auto m = messages->Pop(stop, std::chrono::milliseconds(200));
        if (m) {
          updateCanvasComputeProgress(*m, id, job);
        } else if (messages->Closed() && messages->Size() == 0) {
          return;  // the source closed: only the polls remain
        }
      }
    });
  }
  // Stops and joins the reader on every return path. It is declared after the thread and so
  // destroyed before it; destroying a thread that is still joinable would terminate the process.
  struct Join {
    std::stop_source& stop;
    std::thread& t;
    ~Join() {
      stop.request_stop();
      if (t.joinable()) t.join();
    }
  } join{readerStop, reader};

  // The polls run on the compute clock: one per tick until the bound passes. The job's
  // cancellation ends the sleep at once.
  const SystemTime deadline = clock.Now() + env.limits.historyWait;
  const Duration tick = std::chrono::duration_cast<Duration>(env.limits.historyTick);
  for (;;) {
    const SystemTime now = clock.Now();
    if (now < deadline) {
      // The last sleep is cut to the time left: with a tick of 2 s and 0.5 s to go it lasts 0.5 s.
      // The first poll comes only after a full tick.
      const bool slept = clock.SleepFor(std::min<Duration>(tick, deadline - now), cancel.stop_token());
      if (!slept || cancel.Done()) return Fail(computeTimeout(cancel.Done() ? cancel.Err() : Error(kContextCanceled)));
    }
    // Checked again after the sleep, so no request starts once the bound has passed.
    if (clock.Now() >= deadline) return Fail(computeTimeout(Error(kContextDeadlineExceeded)));

    json answer;
    if (auto st = client.readJSON(cancel, "GET", "/history/" + net::PathEscape(id), nullptr, &answer); !st) {
      // A 4xx answer will not improve with waiting, so 401 or 404 ends the job. 429, 5xx and
      // transport errors lead to another poll.
      if (auto httpErr = asCanvasComputeHTTPError(st.error());
          httpErr && httpErr->Status >= 400 && httpErr->Status <= 499 && httpErr->Status != 429) {
        computeSetHTTPError(job, st.error());
        return Fail(canvasComputeRemoteError("COMPUTE_HISTORY_FAILED", "无法查询 ComfyUI 任务", st.error()));
      }
      // A request cut off by cancellation also gets here, and the next sleep then ends the wait.
      continue;  // offline, busy or unreadable: the next tick asks again
    }
    if (!answer.is_object()) continue;
    const json& entry = computeJobsMember(answer, id.c_str());
    // The answer is keyed by prompt id. A prompt without an entry has not reached the history yet,
    // so polling goes on.
    if (!entry.is_object()) continue;
    const json& status = computeJobsMember(entry, "status");
    std::string statusText;
    if (const json& s = computeJobsMember(status, "status_str"); s.is_string()) statusText = ToLower(TrimSpace(s.get<std::string>()));
    // The error status is tested before completion, so it wins even if the entry is also marked
    // completed.
    if (statusText == "error") {
      json response = json::object();
      response["promptId"] = id;
      response["status"] = status.is_object() ? status : json();
      response["outputs"] = computeJobsMember(entry, "outputs");
      // The answer is put on the job before failing, because the error text refers the user to it
      // for the node errors.
      computeSetResponse(job, response, client.redactionToken());
      return Fail(newCanvasConnectorError("COMPUTE_REMOTE_FAILED", "ComfyUI 执行失败，节点错误详见 response", kComputeJobsComputeID,
                                          true));
    }
    const json& completed = computeJobsMember(status, "completed");
    // Either sign of success is enough. An entry with neither is still in progress and is polled
    // again.
    if ((completed.is_boolean() && completed.get<bool>()) || statusText == "success") return entry;
  }
}

// ---- outputs ----

canvasConnectorJobResult downloadHistoryOutputs(const canvasComfyUIClient& client, const CancelToken& cancel,
                                                const canvasConnectorJobHandle& job, const json& entry,
                                                std::string_view outputDirectory,
                                                const CanvasConnectorToolCallContext& project) {
  // Works in a fixed order: collect the references, open the job folder, publish the response,
  // download the files, write result.json. If a download fails, the result has the failed status
  // together with the outputs finished before it.
  canvasConnectorJobResult result;
  auto refs = canvasComputeOutputRefs(entry);
  if (!refs) {
    result.status = Fail(refs.error());
    return result;
  }
  std::string base = TrimSpace(outputDirectory);
  if (base.empty()) base = kDefaultOutputDirectory;
  // The job id keeps the files of different jobs apart: with the default directory, job "j1"
  // writes below media/comfyui/j1.
  const std::string jobRel = path::Join({base, job.id});
  auto jobDir = canvasConnectorProjectPath(project, false, jobRel);
  if (!jobDir) {
    result.status = Fail(jobDir.error());
    return result;
  }
  // The job folder is made and opened beneath the project root; every later step acts on the
  // handles of it and of its folders.
  auto jobFolder = openCanvasConnectorProjectFolder(project, *jobDir, true);
  if (!jobFolder) {
    result.status = Fail(jobFolder.error());
    return result;
  }

  // Only the outputs and the status of the history entry are kept. They go on the job before the
  // downloads, so they can be seen even when a file fails.
  json kept = json::object();
  kept["outputs"] = computeJobsMember(entry, "outputs");
  kept["status"] = computeJobsMember(entry, "status");
  computeSetResponse(job, kept, client.redactionToken());

  const size_t n = refs->size();
  for (size_t i = 0; i < n; ++i) {
    const canvasComfyOutputRef& ref = (*refs)[i];
    // Downloads cover the progress from 0.85 to 0.98. With two files the second starts at 0.85 +
    // 0.13 * 1 / 2 = 0.915. With no files the loop is not entered, so there is no division by
    // zero.
    job.Update("downloading", 0.85 + 0.13 * static_cast<double>(i) / static_cast<double>(n));
    // The type is a folder of its own, so an "output" and a "temp" file with the same name do not
    // overwrite each other.
    auto folder = canvasConnectorProjectPath(project, false, path::Join({jobDir->relativePath, ref.Type, ref.Subfolder}));
    if (!folder) {
      result.status = Fail(folder.error());
      return result;
    }
    // The full file path is resolved only to have the project rules applied to it. The download
    // itself uses the folder handle and the name.
    if (auto file = canvasConnectorProjectPath(project, false, folder->relativePath + "/" + ref.Filename); !file) {
      result.status = Fail(file.error());
      return result;
    }
    auto dir = openCanvasConnectorProjectFolder(project, *folder, true);
    if (!dir) {
      result.status = Fail(dir.error());
      return result;
    }
    auto out = downloadOutput(client, cancel, folder->relativePath, folder->absolutePath, dir->fd.get(), ref.Filename,
                              ref.Subfolder, ref.Type, ref.Kind);
    if (!out) {
      result.status = Fail(out.error());
      return result;
    }
    result.outputs.push_back(std::move(*out));
  }

  // Written after all downloads, so result.json exists only for a job whose files arrived. The
  // token is masked here as well, because this copy stays in the project.
  const std::string bytes = EncodeJSON(computeRedactValue(kept, client.redactionToken()), 2);
  if (auto st = saveComputeJSONAt(jobFolder->fd.get(), jobDir->absolutePath, "result.json", bytes); !st) {
    result.status = st;
    return result;
  }
  CanvasConnectorJobOutput record;
  record.Path = jobDir->relativePath + "/result.json";
  record.Kind = "file";
  record.MimeType = "application/json";
  // Size and hash come from the same bytes that were written, not from reading the file back.
  record.Size = static_cast<int64_t>(bytes.size());
  record.SHA256 = SHA256Hex(bytes);
  result.outputs.push_back(std::move(record));
  return result;
}

// ---- run and recovery bodies ----

canvasConnectorJobResult ExecuteWorkflow(const canvasComfyUIClient& client, const CancelToken& cancel,
                                         const canvasConnectorJobHandle& job, const json& workflow,
                                         std::string_view outputDirectory, const CanvasConnectorToolCallContext& project) {
  canvasConnectorJobResult result;
  job.Update("submitting", 0.05);
  // A run whose client id cannot be made stops here, before anything is submitted.
  auto clientID = randomID("quarnel-compute");
  if (!clientID) {
    result.status = Fail(clientID.error());
    return result;
  }
  // Opened before the submission, so that early progress messages are not missed. The shared
  // client id ties the socket to the prompt. The socket may be null, and then the polls alone
  // follow the job.
  std::unique_ptr<canvasComputeWebSocket> socket = client.openWebSocket(cancel, *clientID);

  json body = json::object();
  body["prompt"] = workflow;
  body["client_id"] = *clientID;
  json answer;
  Status submitted = client.readJSON(cancel, "POST", "/prompt", &body, &answer);
  // An answer that is not an object cannot contain a prompt id, so it is treated like a failed
  // submission.
  if (submitted && !answer.is_object()) submitted = Fail("ComfyUI 提交响应不是 JSON 对象");
  if (!submitted) {
    computeSetHTTPError(job, submitted.error());
    // The prompt is not sent again: after a broken connection the server may already have accepted
    // it, and a repeat would run the workflow twice.
    result.status = Fail(canvasComputeRemoteError("COMPUTE_SUBMIT_FAILED", "提交失败或结果不明确，未自动重复提交",
                                                  submitted.error()));
    return result;
  }
  std::string promptID;
  if (const json& p = computeJobsMember(answer, "prompt_id"); p.is_string()) promptID = p.get<std::string>();
  // Checked before it is recorded, since the id is later used in request paths. The whole answer
  // is put on the job so that the user can see what the server replied.
  if (!computeRemoteSegment(promptID)) {
    computeSetResponse(job, answer, client.redactionToken());
    result.status = Fail("ComfyUI 未返回有效的 prompt_id，详见 response；未自动重试");
    return result;
  }
  // Recorded as soon as the server accepts the prompt and before the long wait, because recovery
  // can find the prompt only by this id.
  job.SetRemotePromptID(promptID);
  json accepted = json::object();
  accepted["promptId"] = promptID;
  accepted["submission"] = answer;
  computeSetResponse(job, accepted, client.redactionToken());
  job.Update("running", 0.1);

  // The queue belongs to the socket. The wait joins its reader thread before it returns, so the
  // socket can be closed right after.
  auto entry = waitForHistory(client, cancel, promptID, socket ? &socket->messages() : nullptr, job);
  if (socket) socket->Close();
  if (!entry) {
    if (waitEndedByContext(entry.error())) client.cancelPromptBestEffort(promptID);
    result.status = Fail(entry.error());
    return result;
  }
  return downloadHistoryOutputs(client, cancel, job, *entry, outputDirectory, project);
}

canvasConnectorJobResult Recover(const canvasComfyUIClient& client, const CancelToken& cancel,
                                 const canvasConnectorJobHandle& job, const CanvasConnectorToolCallContext& project,
                                 const canvasConnectorJobMetadata& metadata) {
  canvasConnectorJobResult result;
  // No socket is opened, so progress messages are not followed and only the polls tell when the
  // prompt ends. If it finished in the meantime, the first successful poll finds it.
  auto entry = waitForHistory(client, cancel, metadata.RemotePromptID, nullptr, job);
  if (!entry) {
    if (waitEndedByContext(entry.error())) client.cancelPromptBestEffort(metadata.RemotePromptID);
    result.status = Fail(entry.error());
    return result;
  }
  // The directory comes from the metadata, so the files go where the original request wanted them.
  return downloadHistoryOutputs(client, cancel, job, *entry, metadata.OutputDirectory, project);
}

// ---- starters ----

Result<CanvasConnectorJob> startComputeWorkflow(canvasConnectorManager& manager,
                                                const CanvasConnectorToolCallContext& project, std::string_view serverID,
                                                std::string_view templateID, const std::optional<json>& workflow,
                                                std::string_view outputDirectory, std::string_view idempotencyKey) {
  // Everything that can be refused is checked before a job exists, so an invalid request returns
  // an error and leaves no failed job behind.
  if (auto st = checkIdempotencyKey(idempotencyKey); !st) return Fail(st.error());
  auto instance = computeConnectedInstance(manager, serverID);
  if (!instance) return Fail(instance.error());

  const auto config = canvasComputeInstanceConfigFromJSON(instance->ComputeConfig);
  // Points into `config`, which therefore has to live as long as the template is used. An
  // unreadable configuration leaves it null and is reported like a missing template.
  const CanvasComputeTemplate* tmpl = nullptr;
  if (config) {
    if (auto it = config->Bindings.find(std::string(templateID)); it != config->Bindings.end()) tmpl = &it->second;
  }
  if (tmpl == nullptr || !tmpl->Enabled) {
    return Fail(newCanvasConnectorError("COMPUTE_TEMPLATE_DISABLED", "模板不存在或未启用", kComputeJobsComputeID, true));
  }
  // The caller's workflow replaces the stored one, and an absent or null one selects the
  // template's. The template must be enabled in either case.
  const json& chosen = workflow && !workflow->is_null() ? *workflow : tmpl->Workflow;
  if (auto st = validateCanvasComputeWorkflow(chosen); !st) return Fail(st.error());
  auto object = canvasComputeWorkflowObject(chosen);
  if (!object) return Fail(object.error());

  canvasComputeRunRequest request;
  // Taken from the record and not from the argument, so different spellings of one server lead to
  // the same fingerprint.
  request.ServerID = instance->InstanceID;
  request.TemplateID = std::string(templateID);
  request.Workflow = object->object;
  request.OutputDirectory = TrimSpace(outputDirectory);
  // The default is filled in before the fingerprint is made, so leaving the directory out and
  // naming media/comfyui are the same request.
  if (request.OutputDirectory.empty()) request.OutputDirectory = kDefaultOutputDirectory;
  request.IdempotencyKey = std::string(idempotencyKey);
  // Only the check matters here. downloadHistoryOutputs resolves the path again when the job
  // writes.
  if (auto dir = canvasConnectorProjectPath(project, false, request.OutputDirectory); !dir) return Fail(dir.error());
  const std::string fingerprint = computeFingerprint(computeFingerprintText(request));

  // The client outlives this call, so it is built with an empty token. Its requests take the token
  // of the running job.
  auto client = newComfyUIClient(CancelToken(), manager.secureCredentials(), *instance, canvasComputeEnv().clientOptions);
  if (!client) return Fail(client.error());

  canvasConnectorJobMetadata meta = computeJobMetadata(instance->InstanceID, request.IdempotencyKey, fingerprint, project);
  meta.WorkflowID = request.TemplateID;
  meta.OutputDirectory = request.OutputDirectory;

  // The body may run long after this function has returned, so it holds copies. The manager is
  // held by pointer and must outlive its jobs.
  canvasConnectorJobBody body = [m = &manager, c = *client, instanceID = instance->InstanceID,
                                 serverURL = instance->ServerURL, wf = object->object,
                                 outDir = request.OutputDirectory,
                                 project](const CancelToken& cancel, const canvasConnectorJobHandle& job) {
    auto current = computeConnectedInstance(*m, instanceID);
    // The server may be disconnected or given a new address while the job waits in the queue. The
    // workflow would then reach a machine the user did not choose.
    if (!current || current->ServerURL != serverURL) {
      return canvasConnectorJobResult{{}, Fail("排队期间算力服务器连接发生变化，请重新确认")};
    }
    return ExecuteWorkflow(*c, cancel, job, wf, outDir, project);
  };
  auto started = manager.jobs().StartWithQueueMetadataIdempotent(kComputeJobsComputeID, instance->InstanceID, "queued",
                                                                  std::move(body), project, meta);
  // A conflict means that the key already belongs to a request with another fingerprint.
  if (started.conflict) return Fail("idempotencyKey 已用于不同请求");
  return std::move(started.job);
}

Result<CanvasConnectorJob> startComputeUpload(canvasConnectorManager& manager,
                                              const CanvasConnectorToolCallContext& project, std::string_view serverID,
                                              std::string_view relPath, std::string_view idempotencyKey) {
  if (auto st = checkIdempotencyKey(idempotencyKey); !st) return Fail(st.error());
  auto instance = computeConnectedInstance(manager, serverID);
  if (!instance) return Fail(instance.error());
  auto file = canvasConnectorProjectPath(project, false, relPath);
  if (!file) return Fail(file.error());
  // Hashed before queuing, because the digest enters the fingerprint and lets the body notice a
  // changed file.
  auto digest = computeFileDigest(file->absolutePath);
  if (!digest) return Fail(digest.error());

  canvasComputeUploadRequest request;
  request.ServerID = instance->InstanceID;
  // Uses the resolved relative path, so that the fingerprint does not depend on how the caller
  // wrote it.
  request.Path = file->relativePath;
  request.IdempotencyKey = std::string(idempotencyKey);
  const std::string fingerprint = computeFingerprint(computeFingerprintText(request, *digest));

  auto client = newComfyUIClient(CancelToken(), manager.secureCredentials(), *instance, canvasComputeEnv().clientOptions);
  if (!client) return Fail(client.error());

  const canvasConnectorJobMetadata meta =
      computeJobMetadata(instance->InstanceID, request.IdempotencyKey, fingerprint, project);

  canvasConnectorJobBody body = [m = &manager, c = *client, instanceID = instance->InstanceID,
                                 serverURL = instance->ServerURL, relative = file->relativePath, sha = *digest,
                                 project](const CancelToken& cancel, const canvasConnectorJobHandle& job) {
    canvasConnectorJobResult result;
    auto current = computeConnectedInstance(*m, instanceID);
    if (!current || current->ServerURL != serverURL) {
      result.status = Fail("上传前服务器连接发生变化");
      return result;
    }
    // Resolved and hashed again right before the upload. A file that was edited, removed or made
    // unreadable while queued is refused, so the upload matches the fingerprint.
    auto resolved = canvasConnectorProjectPath(project, false, relative);
    if (!resolved) {
      result.status = Fail(resolved.error());
      return result;
    }
    auto again = computeFileDigest(resolved->absolutePath);
    if (!again || *again != sha) {
      result.status = Fail("排队期间素材文件发生变化");
      return result;
    }
    const std::string kind = computeFileKind(computeJobsExtensionOf(relative));
    // Audio and images have upload methods of their own. The rest, such as "clip.mp4" or a file of
    // unknown kind, goes through the general one with the size limit.
    Result<std::string> uploaded = kind == "audio"   ? uploadAudio(*c, cancel, resolved->absolutePath, job.id)
                                   : kind == "image" ? uploadImage(*c, cancel, resolved->absolutePath, job.id)
                                                     : uploadInputFile(*c, cancel, resolved->absolutePath, job.id,
                                                                       canvasComputeEnv().limits.otherBytes,
                                                                       "素材超过 8 GiB");
    if (!uploaded) {
      result.status = Fail(canvasComputeRemoteError("COMPUTE_UPLOAD_FAILED", "ComfyUI 素材上传失败", uploaded.error()));
      return result;
    }
    // An upload produces no local outputs. Its result is this response, with the name the server
    // gave the file, which a workflow can then refer to.
    json response = json::object();
    response["serverId"] = instanceID;
    response["filename"] = *uploaded;
    response["type"] = "input";
    response["sourcePath"] = relative;
    computeSetResponse(job, response, c->redactionToken());
    return result;
  };
  auto started = manager.jobs().StartWithQueueMetadataIdempotent(kComputeJobsComputeID, instance->InstanceID, "uploading",
                                                                  std::move(body), project, meta);
  if (started.conflict) return Fail("idempotencyKey 已用于不同上传内容");
  return std::move(started.job);
}

// ---- recovery ----

void canvasConnectorManager::recoverComputeJobs() {
  // Nothing is resumed once the manager is closed. This matters for the hook below too, which can
  // call this method again later.
  if (closed()) return;
  canvasConnectorJobManager& jobManager = jobs();
  jobManager.setRecoveryHook([this] { recoverComputeJobs(); });
  for (const auto& [jobID, meta] : jobManager.RecoverableComputeJobs()) {
    // Captures the metadata by value because the loop variable is gone by the time the body runs.
    canvasConnectorJobBody body = [this, meta](const CancelToken& cancel, const canvasConnectorJobHandle& job) {
      canvasConnectorJobResult result;
      // The client is built when the body runs, not when it is queued, so a server that cannot be
      // reached fails only its own job and not the whole loop.
      auto client = computeClientForInstance(*this, cancel, meta.ProviderInstanceID);
      if (!client) {
        result.status = Fail(newCanvasConnectorError("COMPUTE_RECOVERY_FAILED", "无法重新接管 ComfyUI 任务", kComputeJobsComputeID,
                                                     true, client.error()));
        return result;
      }
      // No user call stands behind a recovered job, so the project it writes into is rebuilt from
      // the metadata saved at the start.
      CanvasConnectorToolCallContext project{meta.CanvasID, meta.ProjectID, meta.ProjectName, meta.ProjectRoot};
      return Recover(**client, cancel, job, project, meta);
    };
    (void)jobManager.Resume(jobID, meta.ProviderInstanceID, std::move(body));
  }
}

}  // namespace quarnel::connectors
