// The manager's synthesis operations for the interface: the start that connects the speech
// connector on demand, the job look-up of the current Canvas, and the output and reference
// files handed to the interface or saved where the user chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_provider.h"

namespace quarnel::connectors {

namespace {


// Reads from the start of the descriptor at most `limit` bytes.
Result<std::string> readUpTo(int fd, int64_t limit, const std::string& shown) {
  std::string out;
  char buf[64 * 1024];
  // Each pass asks only for the bytes still missing and reads at offset out.size(), so a short
  // read is simply continued and the descriptor's own position does not move. With a limit of
  // 100000, the first full read takes 65536 bytes and the next asks for 34464; a limit of zero
  // gives an empty string.
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", shown, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Fills the payload's data URL from the file when it holds at most `cap` bytes; a file that
// grew past the cap while being read keeps the count of bytes read and no data URL.
Status fillDataURL(CanvasTTSOutputPayload& payload, int fd, int64_t cap, const std::string& shown,
                   const std::string& mimeType) {
  // The extra byte tells a file that just fits from one that is too large. With a cap of 10, a
  // 10-byte file comes back as 10 bytes and is encoded, while a longer one comes back as 11, and
  // Size then says 11 whatever the file's real length.
  auto bytes = readUpTo(fd, cap + 1, shown);
  if (!bytes) return Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > cap) {
    payload.Size = static_cast<int64_t>(bytes->size());
    return Ok();
  }
  // The caller's type wins, then a guess from the path and the bytes, then the generic type, so
  // the data URL has a type in each case. The guess reads payload.Path, which must be set before
  // the call.
  std::string type = TrimSpace(mimeType);
  if (type.empty()) type = mimeFromPathAndData(payload.Path, std::string_view(*bytes));
  if (type.empty()) type = "application/octet-stream";
  payload.DataURL = "data:" + type + ";base64," + Base64Encode(*bytes);
  return Ok();
}

}  // namespace

// Makes at most two passes: one that finds no ready session connects and goes round again, and the
// next can then start the job. A session of another kind passes the ready test but yields no
// provider, so with one in place both passes fall through to the not-connected error.
Result<CanvasConnectorJob> canvasConnectorManager::startTTSSynthesis(const CanvasConnectorToolCallContext& work,
                                                                      const canvasTTSSynthesisRequest& request) {
  // Returns a shared pointer so that the provider stays alive once mu_ is released; the synthesis
  // start then runs without the manager's lock.
  auto liveProvider = [&]() -> std::shared_ptr<canvasTTSProvider> {
    std::shared_lock lock(mu_);
    auto rt = runtimes_.find(kTTSInstanceID);
    if (rt == runtimes_.end() || !rt->second.Client) return nullptr;
    if (rt->second.State != state::kConnected && rt->second.State != state::kDegraded) return nullptr;
    // A session of another kind counts as ready; the start below finds out it is not ours.
    auto provider = std::dynamic_pointer_cast<canvasTTSProvider>(rt->second.Client);
    return provider;
  };
  auto ready = [&] {
    std::shared_lock lock(mu_);
    auto rt = runtimes_.find(kTTSInstanceID);
    return rt != runtimes_.end() && rt->second.Client &&
           (rt->second.State == state::kConnected || rt->second.State == state::kDegraded);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ready()) {
      // The job outlives the interface's call: the connect runs on the manager's own stop.
      canvasConnectorCallContext ctx;
      ctx.cancel = CancelToken(stopToken());
      auto connected = Connect(ctx, kTTSInstanceID);
      if (!connected.status) return Fail(connected.status.error());
      continue;
    }
    // The session may have been closed or replaced between the ready test and this lock, so the
    // provider is looked up again under it. The lock is held until startSynthesis returns, which
    // is when the job is enqueued, not finished.
    std::lock_guard op(operationLock(kTTSInstanceID));
    if (auto provider = liveProvider()) return provider->startSynthesis(work, request);
  }
  return Fail(newCanvasConnectorError(code::kNotConnected, "TTS Connector 当前未连接", kTTSInstanceID, true));
}

Result<CanvasConnectorJob> canvasConnectorManager::getTTSJob(const CanvasConnectorToolCallContext& work,
                                                              std::string_view jobID) {
  const std::string id = TrimSpace(jobID);
  if (id.empty()) return Fail("TTS 任务 ID 不能为空");
  auto job = jobs_->Get(kTTSInstanceID, work.CanvasID, id);
  if (!job || !EqualFold(job->ConnectorID, kTTSInstanceID) || job->CanvasID != work.ProjectID) {
    return Fail(newCanvasConnectorError("JOB_NOT_FOUND", "TTS 任务不存在或不属于当前 Canvas", kTTSInstanceID, true));
  }
  return cloneCanvasConnectorJob(*job);
}

Result<canvasConnectorManager::TTSOutputFile> canvasConnectorManager::resolveTTSOutput(
    const CanvasConnectorToolCallContext& work, std::string_view jobID, std::string_view outputPath) {
  auto job = getTTSJob(work, jobID);
  if (!job) return Fail(job.error());
  auto file = canvasConnectorProjectPath(work, false, outputPath);
  if (!file) return Fail(file.error());
  // Points into job->Outputs, so the entry has to be copied into the result before the job is
  // moved there at the end.
  const CanvasConnectorJobOutput* found = nullptr;
  // A path inside the project is not enough: it must be listed by this job, otherwise the call
  // would hand out other project files. The first matching entry is used.
  for (const auto& output : job->Outputs) {
    if (TrimSpace(output.Path) == file->relativePath) {
      found = &output;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(newCanvasConnectorError("TTS_OUTPUT_NOT_FOUND", "该文件不是此 TTS 任务的输出", kTTSInstanceID, false));
  }
  TTSOutputFile out;
  out.output = *found;
  out.file = *file;
  // The file is opened once, beneath the project root, and every later step reads that
  // descriptor.
  UniqueFD root(::open(TrimSpace(work.ProjectRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(Error::System("open", work.ProjectRoot, errno));
  out.fd = UniqueFD(openBeneath(root.get(), file->relativePath));
  if (out.fd.get() < 0) return Fail(Error::System("open", file->absolutePath, errno));
  // The descriptor is examined, not the path, so the type and size belong to the very file that is
  // read later even if the path is replaced meanwhile.
  struct stat st{};
  if (::fstat(out.fd.get(), &st) != 0) return Fail(Error::System("stat", file->absolutePath, errno));
  if (S_ISDIR(st.st_mode)) return Fail("TTS 输出不是文件");
  if (!S_ISREG(st.st_mode)) return Fail(Error::System("open", file->absolutePath, EINVAL));
  // The size recorded with the job gives way to the file's present size, which ReadTTSOutput
  // compares with its cap.
  out.output.Size = st.st_size;
  if (TrimSpace(out.output.MimeType).empty()) out.output.MimeType = mimeFromPathAndData(file->relativePath);
  out.job = std::move(*job);
  return out;
}

Result<CanvasTTSOutputPayload> canvasConnectorManager::ReadTTSOutput(const CanvasConnectorToolCallContext& work,
                                                                    std::string_view jobID, std::string_view outputPath) {
  auto resolved = resolveTTSOutput(work, jobID, outputPath);
  if (!resolved) return Fail(resolved.error());
  CanvasTTSOutputPayload payload;
  payload.JobID = resolved->job.ID;
  payload.Path = resolved->output.Path;
  payload.MimeType = resolved->output.MimeType;
  payload.Size = resolved->output.Size;
  // Output that is not audio, or is over the cap, is still a success: the caller gets the path,
  // type and size without a data URL. A file of exactly the cap is read, and fillDataURL checks
  // again in case it has grown since.
  if (resolved->output.Kind != "audio" || payload.Size > kCanvasTTSOutputDataURLMax) return payload;
  if (auto st = fillDataURL(payload, resolved->fd.get(), kCanvasTTSOutputDataURLMax, resolved->file.absolutePath,
                            resolved->output.MimeType);
      !st) {
    return Fail(st.error());
  }
  return payload;
}

// Copies the output into a temporary file beside the destination and renames it into place, so a
// failed copy leaves an existing destination untouched. The job and output are checked first,
// before any folder is created.
Status canvasConnectorManager::SaveTTSOutput(const CanvasConnectorToolCallContext& work, std::string_view jobID,
                                             std::string_view outputPath, std::string_view destination) {
  auto resolved = resolveTTSOutput(work, jobID, outputPath);
  if (!resolved) return Fail(resolved.error());
  const std::string dest = TrimSpace(destination);
  if (dest.empty()) return Fail("保存路径不能为空");
  struct stat st{};
  // A failing stat is ignored because the destination usually does not exist yet.
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail("保存路径必须是文件");
  if (auto made = MkdirAll(path::Dir(dest), 0755); !made) return Fail(made.error());

  // Keeping the temporary file in the destination's folder keeps the rename within one directory;
  // "/a/b.wav" is written as "/a/b.wav.quarnel-tmp".
  const std::string temporary = dest + ".quarnel-tmp";
  // A leftover from an interrupted save has to go first, since O_EXCL below refuses an existing
  // name. ENOENT is the ordinary case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", temporary, errno));
  // A fresh file: a link or file put in its place meanwhile is not followed or reused.
  UniqueFD out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return Fail(Error::System("open", temporary, errno));
  // Failures in the loop are kept here instead of returned, so that the close and the removal of
  // the temporary file below still happen.
  Status copied = Ok();
  {
    char buf[256 * 1024];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(resolved->fd.get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copied = Fail(Error::System("read", resolved->file.absolutePath, errno));
        break;
      }
      if (n == 0) break;
      if (auto w = WriteAllFD(out.get(), std::string_view(buf, static_cast<size_t>(n)), temporary); !w) {
        copied = Fail(w.error());
        break;
      }
      at += n;
    }
  }
  // Closed by hand because close can report a delayed write error, which must stop the rename. Its
  // errno is saved at once, as the unlink below may overwrite it.
  const int closed = ::close(out.release());
  const int closeErrno = errno;
  if (!copied || closed != 0) {
    ::unlink(temporary.c_str());
    // A copy failure came first and takes precedence over a close failure.
    if (!copied) return copied;
    return Fail(Error::System("close", temporary, closeErrno));
  }
  // rename(2) replaces the destination in one step; when it fails the destination is as it
  // was, and only the temporary file goes.
  if (::rename(temporary.c_str(), dest.c_str()) != 0) {
    // The error is built before the unlink, which could change errno.
    Error err = Error::System("rename", dest, errno);
    ::unlink(temporary.c_str());
    return Fail(err);
  }
  return Ok();
}

Result<CanvasTTSOutputPayload> canvasConnectorManager::ReadTTSVoiceAudio(std::string_view voiceID) {
  const std::string id = TrimSpace(voiceID);
  if (id.empty()) return Fail("声线 ID 不能为空");
  if (auto st = ttsVoices_.ensureStore(); !st) return Fail(st.error());
  auto library = ttsVoices_.load();
  if (!library) return Fail(library.error());
  auto voice = library->Voices.find(id);
  // The ID becomes a folder name in the path below, so even an ID found in the library is refused
  // unless it is plain, with the same error as an unknown voice.
  if (voice == library->Voices.end() || !canvasTTSVoiceIDIsPlain(id)) {
    return Fail(newCanvasConnectorError("VOICE_NOT_FOUND", "声线不存在", kTTSInstanceID, false));
  }
  // Archived voices can still be played: a non-empty DeletedAt only switches to the folder for
  // trashed voices.
  const std::string folder =
      voice->second.DeletedAt.empty() ? ttsActiveVoicesDir(rootDir_) : ttsTrashedVoicesDir(rootDir_);
  const std::string file = path::Join({folder, id, "reference.wav"});
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
  UniqueFD fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::System("open", file, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", file, errno));
  if (S_ISDIR(st.st_mode)) return Fail("声线参考音频不是文件");
  CanvasTTSOutputPayload payload;
  payload.VoiceID = id;
  // A fixed display path, the same for active and archived voices; it is not the path that was
  // opened.
  payload.Path = "voices/tts/" + id + "/reference.wav";
  payload.MimeType = "audio/wav";
  payload.Size = st.st_size;
  if (payload.Size > kCanvasTTSVoiceDataURLMax) return payload;
  if (auto filled = fillDataURL(payload, fd.get(), kCanvasTTSVoiceDataURLMax, file, "audio/wav"); !filled) {
    return Fail(filled.error());
  }
  return payload;
}

}  // namespace quarnel::connectors
