// The speech worker process: its start with the ready handshake, one exchange, the stop.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/line_reader.h"
#include "base/paths.h"
#include "base/pipe_signal.h"
#include "base/strings.h"
#include "commands/environment.h"
#include "commands/sandbox.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_provider.h"
#include "connectors/uv.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

namespace {


// A message's key as text: its string value, "" for anything else.
std::string ttsWorkerTextOf(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A line decoded as a JSON object, or the decoding failure.
Result<json> decodeMessage(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed) return Fail(parsed.error());
  // Rejecting arrays and bare values here lets callers look up keys by name without testing the
  // type again.
  if (!parsed->is_object()) return Fail("json: cannot unmarshal a non-object into a worker message");
  return *parsed;
}

// The one result of the first-line reader, handed over once; the reader never waits to
// deliver it, so a host that stopped waiting leaves nothing blocked.
struct firstLineSlot {
  std::mutex mu;
  // The _any variant is needed because the wait in startWorkerLocked also takes a stop token.
  std::condition_variable_any cv;
  std::optional<Result<json>> result;  // guarded by mu

  void deliver(Result<json> r) {
    {
      std::lock_guard lock(mu);
      // The first result wins; a second delivery is dropped.
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

}  // namespace

// The worker's standard output with the reader over it; shared with the first-line reader,
// which lets go of it once it has handed over its result.
struct canvasTTSProvider::workerOutput {
  // pipe is declared before lines, so the reader over the descriptor is destroyed before the
  // descriptor closes.
  explicit workerOutput(int fd)
      : pipe(fd), lines(fd, LineLimit{kTTSWorkerLineLimit, LongLinePolicy::kEnd}, kTTSWorkerReadBuffer) {}
  UniqueFD pipe;
  LineReader lines;
};

// Decides whether a failed attempt is worth repeating on the CPU. On "mps" any failure qualifies,
// on "cuda" only one whose text names the GPU: "CUDA out of memory" gives true, "file not found"
// gives false. Any other device, "cpu" included, gives false.
bool canvasTTSShouldFallbackToCPU(std::string_view device, const Error& err) {
  const std::string d = ToLower(TrimSpace(device));
  if (d == "mps") return true;
  if (d != "cuda") return false;
  const std::string text = ToLower(err.text());
  for (const char* word : {"out of memory", "cuda", "cublas", "cudnn"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

canvasTTSProvider::canvasTTSProvider(canvasConnectorManager& manager, bool qualityCPU, canvasTTSProviderOptions options)
    : manager_(manager), jobs_(manager.jobs()), options_(options), qualityCPU_(qualityCPU) {}

canvasTTSProvider::~canvasTTSProvider() {
  std::lock_guard lock(workerMu_);
  closed_ = true;
  (void)stopWorkerLocked();
}

// The device has its own mutex because workerMu_ is held for a whole exchange, and a reader here
// should not wait that long.
std::string canvasTTSProvider::device() const {
  std::lock_guard lock(deviceMu_);
  return device_;
}

void canvasTTSProvider::setDevice(std::string device) {
  std::lock_guard lock(deviceMu_);
  device_ = std::move(device);
}

Result<std::vector<std::string>> canvasTTSProvider::ttsEnvironment() const {
  const std::string dir = manager_.rootDir();
  const std::string repository = ttsRepositoryDir(dir);
  // Read once per start: a running worker keeps the environment it was spawned with, so a change
  // of either flag takes effect only after the worker is stopped.
  const bool cpu = forceCPU_.load() || qualityCPU_.load();
  std::map<std::string, std::string> extra{
      {"PATH", canvasConnectorCommandPath(ttsPythonPath(dir))},
      {"PYTHONPATH", repository + ":" + path::Join({repository, "third_party", "Matcha-TTS"})},
      {"TOKENIZERS_PARALLELISM", "false"},
      {"PYTORCH_ENABLE_MPS_FALLBACK", "1"},
  };
  if (cpu) extra["CUDA_VISIBLE_DEVICES"] = "";
  if (auto ffmpeg = runtimes::CachedFindFFmpeg(); ffmpeg && !ffmpeg->empty()) extra["FFMPEG_PATH"] = *ffmpeg;
  auto env = commands::commandRuntimeHostEnvironment(repository, extra);
  if (!env) return Fail(env.error());
  if (cpu) env->push_back("QUARNEL_TTS_FORCE_CPU=1");
  return env;
}

void canvasTTSProvider::recordRuntimeDevice(std::string_view device) {
  (void)manager_.SetRuntimeDevice(kTTSInstanceID, device, "TTS worker 设备: ");
}

Status canvasTTSProvider::startWorker(const CancelToken& ctx) {
  std::lock_guard lock(workerMu_);
  return startWorkerLocked(ctx);
}

// Needs workerMu_ held. The members are filled only after the ready message has been accepted, so
// a failed start leaves the provider without a worker and a later call can try again.
Status canvasTTSProvider::startWorkerLocked(const CancelToken& ctx) {
  if (closed_) return Fail("TTS Connector 已关闭");
  // A set command_ means an earlier start passed its handshake, so that worker is reused.
  if (command_) return Ok();
  const std::string dir = manager_.rootDir();
  auto env = ttsEnvironment();
  if (!env) return Fail(Error(fmt::format("准备 TTS 运行环境失败: {}", env.error().text())).WithCause(env.error()));

  proc::SpawnOptions spawn;
  spawn.path = ttsPythonPath(dir);
  spawn.argv = {spawn.path, ttsWorkerPath(dir)};
  spawn.env = std::move(*env);
  spawn.cwd = ttsRepositoryDir(dir);
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kPipe;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  const int pid = child.pid();

  // Standard error carries diagnostics: read to its end and dropped.
  std::thread([fd = UniqueFD(child.ReleaseStderr())] {
    // Without this reader the worker would block on its own diagnostics once the pipe's buffer was
    // full.
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  }).detach();

  // Shared ownership, because after a timeout this function returns while the detached reader may
  // still be inside Next.
  auto output = std::make_shared<workerOutput>(child.ReleaseStdout());
  auto slot = std::make_shared<firstLineSlot>();
  std::thread([output, slot] {
    auto line = output->lines.Next();
    if (!line) {
      slot->deliver(Fail(line.error()));
    } else if (!*line) {
      slot->deliver(Fail("TTS worker 未返回就绪状态"));
    } else {
      slot->deliver(decodeMessage(**line));
    }
  }).detach();

  // For the failure paths after the spawn, before child is moved into command_. Wait reaps the
  // process so that no zombie stays behind.
  auto endTree = [&] {
    (void)commands::TerminateProcessTree(pid, true);
    (void)child.Wait();
  };
  std::optional<Result<json>> first;
  bool timedOut = false;
  {
    std::unique_lock lock(slot->mu);
    // The earlier of the ready timeout and the context's deadline ends the wait. With a 60 s
    // timeout and 10 s left in the context, byDeadline is set and the caller gets the context's
    // error instead of the start timeout message.
    auto until = std::chrono::steady_clock::now() + options_.readyTimeout;
    bool byDeadline = false;
    if (ctx.deadline() && *ctx.deadline() < until) {
      until = *ctx.deadline();
      byDeadline = true;
    }
    std::stop_token stop = ctx.stop_token();
    // The predicate has the last word: a result delivered just as the wait is stopped or runs out
    // still counts.
    const bool got = slot->cv.wait_until(lock, stop, until, [&] { return slot->result.has_value(); });
    if (got) {
      first = std::move(slot->result);
    } else if (!ctx.Done() && !byDeadline) {
      timedOut = true;
    }
  }
  if (!first) {
    endTree();
    if (timedOut) return Fail("TTS worker 启动超时");
    return Fail(ctx.Err());
  }
  // The optional says that the reader delivered something; the Result inside says whether that was
  // a message or a failure.
  if (!*first) {
    endTree();
    return Fail(first->error());
  }
  const json& message = **first;
  if (ttsWorkerTextOf(message, "type") != "ready") {
    endTree();
    return Fail("TTS worker 启动协议无效");
  }
  std::string device = TrimSpace(ttsWorkerTextOf(message, "device"));
  if (device.empty()) device = "cpu";
  stdin_.reset(child.ReleaseStdin());
  // The same LineReader is kept, because it may already have buffered bytes past the ready line.
  // The first-line thread calls Next once, so the exchange is now its only user.
  stdout_ = std::move(output);
  command_.emplace(std::move(child));
  workerPID_.store(pid);
  setDevice(device);
  recordRuntimeDevice(device);
  return Ok();
}

// Needs workerMu_ held; does nothing and returns Ok when no worker runs. The recorded device is
// left as it was, which the fallback decision in executeWorker relies on.
Status canvasTTSProvider::stopWorkerLocked() {
  stdin_.reset();
  Status ended = Ok();
  if (command_) {
    ended = commands::TerminateProcessTree(command_->pid(), true);
    (void)command_->Wait();
  }
  command_.reset();
  stdout_.reset();
  workerPID_.store(-1);
  return ended;
}

Status canvasTTSProvider::closeWorker() {
  std::lock_guard lock(workerMu_);
  closed_ = true;
  return stopWorkerLocked();
}

// Holds workerMu_ throughout, so requests reach the worker one at a time. There is at most one
// repeat, on the CPU.
Result<json> canvasTTSProvider::executeWorker(const CancelToken& ctx, const json& request,
                                               const canvasConnectorJobHandle& job) {
  std::lock_guard lock(workerMu_);
  std::string computeMode;
  if (auto it = request.find("computeMode"); it != request.end() && it->is_string()) computeMode = it->get<std::string>();
  const bool fast = EqualFold(TrimSpace(computeMode), "fast");
  // The compute mode is fixed at spawn, so a change needs a new worker. With qualityCPU_ true, a
  // "fast" request gives true != false and restarts it, unless forceCPU_ already holds it on the
  // CPU. A missing mode counts as not fast and keeps that worker.
  if (qualityCPU_.load() != !fast && !(forceCPU_.load() && fast)) {
    (void)stopWorkerLocked();
    qualityCPU_.store(!fast);
  }
  auto result = executeWorkerAttemptLocked(ctx, request, job);
  if (result || ctx.Done() || forceCPU_.load()) return result;
  if (!canvasTTSShouldFallbackToCPU(device(), result.error())) return result;
  job.Update(kTTSCPUFallbackStage, 0);
  (void)stopWorkerLocked();
  // Set before the second attempt because ttsEnvironment reads it at the start. It is not reset
  // here, so later requests stay on the CPU too.
  forceCPU_.store(true);
  return executeWorkerAttemptLocked(ctx, request, job);
}

Result<json> canvasTTSProvider::executeWorkerAttemptLocked(const CancelToken& ctx, const json& request,
                                                            const canvasConnectorJobHandle& job) {
  if (auto st = startWorkerLocked(ctx); !st) return Fail(st.error());
  const int pid = command_->pid();
  {
    // Compact output escapes line breaks inside strings, so the request is exactly one line.
    // Invalid UTF-8 is replaced instead of making dump throw.
    std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    ScopedPipeSignalBlock noPipeSignal;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(stdin_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is captured first, since stopping the worker may overwrite it.
        Error err = Error::System("write", "TTS worker stdin", errno);
        (void)stopWorkerLocked();
        return Fail(err);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the worker's tree when the job's context ends before the attempt is over.
  std::mutex watchMu;
  // Reading the worker's output takes no token, so cancelling works by killing the process, which
  // ends the output and thereby the loop below.
  std::condition_variable_any watchCV;
  bool over = false;
  std::jthread watcher([&, pid] {
    std::unique_lock lock(watchMu);
    std::stop_token stop = ctx.stop_token();
    auto done = [&] { return over; };
    if (ctx.deadline()) {
      watchCV.wait_until(lock, stop, *ctx.deadline(), done);
    } else {
      watchCV.wait(lock, stop, done);
    }
    if (!over) (void)commands::TerminateProcessTree(pid, true);
  });
  // Has to run before each way out: the watcher listens to the job's token, not to the jthread's,
  // so its destructor alone would wait until the job's context ended. Joining before the worker is
  // reaped also keeps the watcher from signalling a reused pid.
  auto finish = [&] {
    {
      std::lock_guard lock(watchMu);
      over = true;
    }
    watchCV.notify_all();
    watcher.join();
  };

  for (;;) {
    auto line = stdout_->lines.Next();
    if (!line || !*line) break;  // the end of the output, a read failure or an overlong line
    auto message = decodeMessage(**line);
    // A line that is no JSON object, such as a stray print, is skipped and the exchange goes on.
    if (!message) continue;
    const std::string type = ttsWorkerTextOf(*message, "type");
    if (type == "progress") {
      std::string stage = ttsWorkerTextOf(*message, "stage");
      double progress = 0;
      if (auto it = message->find("progress"); it != message->end() && it->is_number()) progress = it->get<double>();
      job.Update(stage, progress);
    } else if (type == "done") {
      finish();
      auto files = message->find("files");
      return files != message->end() ? *files : json(nullptr);
    } else if (type == "error") {
      // A reported error leaves the worker running for the next request; executeWorker may still
      // choose the CPU from this text.
      finish();
      std::string text = TrimSpace(ttsWorkerTextOf(*message, "error"));
      if (text.empty()) text = "语音生成失败";
      return Fail(newCanvasConnectorError("TTS_FAILED", text, kTTSInstanceID, true));
    }
  }
  finish();
  (void)stopWorkerLocked();
  // A worker killed by the watcher looks like one that exited by itself; the context tells them
  // apart.
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail("TTS worker 意外退出");
}

}  // namespace quarnel::connectors
