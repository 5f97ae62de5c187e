// Runs of the bridge script: the browser it needs, the entry file, compositions lists and
// render jobs, and the provider's Close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/dir_handle.h"
#include "base/ids.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/relative_path.h"
#include "commands/sandbox.h"
#include "connectors/connector_error.h"
#include "connectors/connector_install_command.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_project.h"
#include "connectors/remotion/remotion_provider.h"
#include "connectors/remotion/remotion_render.h"
#include "runtimes/component_store.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

namespace {

// Equals 4 MiB, or 4,194,304 bytes. A longer line on the bridge's standard output ends the message
// loop in runBridge, and the remaining output goes to drain.
constexpr size_t kBridgeLineLimit = size_t{4} << 20;
// Bounds the diagnostic text kept in memory. The readers go on reading past it and drop the bytes,
// because a child whose pipe is full would stop at its next write.
constexpr size_t kBridgeStderrLimit = size_t{4} << 20;

// stat follows symbolic links, so a link to a regular file passes too. A failed stat counts as
// "no", whatever its reason.
bool regularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the descriptor to its end, throwing the bytes away.
void drain(int fd) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Gives a message member as text whatever its JSON type: "abc" loses its quotes, null or absent
// becomes empty, and 12 or an object becomes its JSON text. An error sent as an object can thus
// still be reported.
std::string textOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

// For a still the codec is not looked at, so the default codec that renderStart fills in does no
// harm there.
Result<std::pair<std::string, std::string>> canvasRemotionOutputType(std::string_view codec, std::string_view imageFormat,
                                                                     bool still) {
  if (still) {
    if (imageFormat == "jpeg") return std::pair<std::string, std::string>{"jpg", "image/jpeg"};
    return std::pair<std::string, std::string>{"png", "image/png"};
  }
  // std::less<> lets find take the string_view without building a std::string. The codec enum in
  // canvasRemotionRenderSchema lists the same names, so a new codec has to be added in both
  // places.
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> table = {
      {"h264", {"mp4", "video/mp4"}},        {"h265", {"mp4", "video/mp4"}},   {"vp8", {"webm", "video/webm"}},
      {"vp9", {"webm", "video/webm"}},       {"gif", {"gif", "image/gif"}},    {"prores", {"mov", "video/quicktime"}},
      {"mp3", {"mp3", "audio/mpeg"}},        {"wav", {"wav", "audio/wav"}},    {"aac", {"aac", "audio/aac"}},
  };
  auto it = table.find(codec);
  if (it == table.end()) return Fail("不支持的 codec: " + std::string(codec));
  return it->second;
}

Result<std::string> remotionEntry(const std::string& projectDir, std::string_view requested) {
  std::string entry = TrimSpace(requested);
  if (entry.empty()) entry = "src/index.ts";
  auto rel = canvas_tools::normalizeCanvasRelativePath(entry);
  if (!rel) return Fail(rel.error());
  auto file = safeJoin(projectDir, {*rel});
  if (!file) return Fail(file.error());
  // regularFile follows links, so at this point a link leading out of the project can still pass;
  // the containment check below resolves links and refuses it. Testing existence first gives a
  // missing file its own message.
  if (!regularFile(*file)) return Fail("Remotion entryPoint 不存在");
  if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(projectDir, *file); !st) return Fail(st.error());
  return *file;
}

// Tries the sources from cheapest to dearest: the managed video metadata, a browser already in the
// runtime, one found on the system, and at last a download. The mutex is held throughout, so of
// two renders starting together the second waits and then finds the browser the first one fetched.
Result<std::string> canvasRemotionProvider::ensureBrowser(const CancelToken& cancel) {
  std::lock_guard lock(browserMu_);
  const std::string root = manager_.rootDir();
  if (auto metadata = runtimes::LoadManagedVideoMetadata(); metadata && regularFile(metadata->chromiumPath)) {
    return metadata->chromiumPath;
  }
  if (auto managed = remotionManagedBrowserPath(root); !managed.empty()) return managed;
  if (auto found = runtimes::FindChromium(); found && regularFile(*found)) return *found;

  // Remotion fetches one into the runtime and says where.
  const std::string prefix = remotionNPMPrefixDir(root);
  // The script runs in the npm prefix, which is where node resolves the require of a script given
  // with -e. It writes browser-path.txt there, with a path relative to that folder.
  proc::SpawnOptions spawn;
  spawn.path = remotionNodePath(root);
  spawn.argv = {spawn.path, "-e",
                "(async()=>{try{const r=require('@remotion/renderer');const b=await r.ensureBrowser({logLevel:'error'});"
                "const p=b&&(b.path||b.executablePath);if(!p)throw new Error('Remotion browser path unavailable');"
                "require('fs').writeFileSync('browser-path.txt',require('path').relative(process.cwd(),p));}"
                "catch(e){console.error(String(e&&e.stack||e));process.exitCode=1;}})();"};
  spawn.env = remotionEnvironment(prefix);
  spawn.cwd = prefix;
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  // Joined with standard output so that one reader collects both and a failure message can quote
  // them.
  spawn.stderr_mode = proc::Stdio::kStdout;
  std::string output;
  std::mutex outputMu;
  auto run = runCanvasConnectorProcess(cancel.WithTimeout(options_.browserDeadline), std::move(spawn), [&](int fd) {
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard l(outputMu);
      // The size is tested before the append, so the text may pass the limit by less than one
      // read: at 4,194,303 bytes a full read of 16,384 is still added, giving 4,210,687.
      if (output.size() < kBridgeStderrLimit) output.append(buf, static_cast<size_t>(n));
    }
  });
  if (!run) {
    return Fail(Error("准备共享 Remotion 浏览器失败: " + run.error().text() + ": " + TrimSpace(output)).WithCause(run.error()));
  }
  // A clean exit does not prove there is a browser, so the path is looked up again before it is
  // returned.
  if (auto managed = remotionManagedBrowserPath(root); !managed.empty()) return managed;
  return Fail("共享 Remotion 浏览器路径不可用");
}

// Writes the input to a file, starts node on the bridge and reads JSON messages from its standard
// output, one a line, on the calling thread. A second thread collects standard error and a third
// enforces cancellation and the deadline. It blocks until the process has been reaped. job may be
// null, as for compositions lists, and then progress messages are dropped.
Result<json> canvasRemotionProvider::runBridge(const CancelToken& cancel, const std::string& projectDir,
                                               const json& input, const canvasConnectorJobHandle* job) {
  // Held in shared mode until the run ends: bridges may run side by side, while anyone who wants
  // depsMu_ exclusively waits for them.
  std::shared_lock deps(depsMu_);
  if (auto browser = ensureBrowser(cancel); !browser) return Fail(browser.error());
  const std::string root = manager_.rootDir();

  // The random part keeps runs in the same project folder from using one another's input file.
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  const std::string inputPath = path::Join({projectDir, ".remotion-input-" + *suffix + ".json"});
  {
    // O_EXCL makes the open fail if the name exists, even as a link, and 0600 keeps the input
    // props readable by the owner only. The enclosing block closes the descriptor before the
    // bridge starts.
    UniqueFD fd(::open(inputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(Error::System("open", inputPath, errno));
    if (auto st = WriteAllFD(fd.get(), EncodeJSON(input, -1), inputPath); !st) {
      (void)::unlink(inputPath.c_str());
      return Fail(st.error());
    }
  }
  // Removes the input file on every return from here on. Being declared before the child, it is
  // destroyed after it.
  struct inputRemover {
    const std::string& path;
    ~inputRemover() { (void)::unlink(path.c_str()); }
  } removeInput{inputPath};

  proc::SpawnOptions spawn;
  spawn.path = remotionNodePath(root);
  spawn.argv = {spawn.path, remotionActiveBridgePath(root), inputPath};
  spawn.env = remotionEnvironment(projectDir);
  spawn.cwd = projectDir;
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  // Kept apart from standard output, which carries the messages.
  spawn.stderr_mode = proc::Stdio::kPipe;
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  const int pid = child.pid();

  // The watcher: a context that ends first asks the group to stop, then kills it after the grace.
  std::mutex m;
  // The _any variant is needed for waits that also end when a stop_token is triggered.
  std::condition_variable_any cv;
  bool exited = false;
  std::jthread watcher([&] {
    std::unique_lock l(m);
    std::stop_token stop = cancel.stop_token();
    if (cancel.deadline()) {
      cv.wait_until(l, stop, *cancel.deadline(), [&] { return exited; });
    } else {
      cv.wait(l, stop, [&] { return exited; });
    }
    if (exited) return;
    // Unlocked while signalling, so the thread that reaps the child can set exited without waiting
    // for the kill.
    l.unlock();
    (void)commands::TerminateProcessTree(pid, false);
    l.lock();
    // An empty token cannot be triggered. After a cancellation `stop` already is, and waiting on
    // it again would return at once and cut the grace period to nothing.
    std::stop_token never;
    if (!cv.wait_for(l, never, options_.terminateGrace, [&] { return exited; })) {
      l.unlock();
      (void)commands::TerminateProcessTree(pid, true);
    }
  });
  // Only the reader thread touches this until it is joined, so it needs no lock.
  std::string stderrText;
  std::jthread stderrReader([&stderrText, fd = child.stderr_fd()] {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (stderrText.size() < kBridgeStderrLimit) {
        // Cuts the last piece to fit exactly: with 4,194,300 bytes held and 10 read, 4 are kept.
        stderrText.append(buf, std::min(static_cast<size_t>(n), kBridgeStderrLimit - stderrText.size()));
      }
    }
  });

  // Stays an empty object if the bridge succeeds without sending a result.
  json result = json::object();
  std::optional<Error> bridgeError;
  {
    LineReader lines(child.stdout_fd(), LineLimit{kBridgeLineLimit, LongLinePolicy::kEnd});
    for (;;) {
      auto line = lines.Next();
      if (!line || !line->has_value()) break;  // the end, a read failure or an over-long line
      auto value = ParseJSON(**line);
      // Lines that are not JSON objects are skipped, so stray prints on standard output do not
      // break the run.
      if (!value || !value->is_object()) continue;
      const std::string type = textOf(value->value("type", json()));
      if (type == "error") {
        // The group is killed at once, which also spoils the exit status; this is why bridgeError
        // is examined before the status below.
        bridgeError = newCanvasConnectorError("RENDER_FAILED", textOf(value->value("error", json())),
                                              kRemotionConnectorID, true);
        (void)commands::TerminateProcessTree(pid, true);
        break;
      }
      if (type == "result") {
        auto inner = value->find("result");
        if (inner != value->end()) {
          if (inner->is_object()) result = *inner;
        } else {
          // The bridge may also write the result's members beside "type".
          json flat = *value;
          // For example {"type":"result","compositions":[]} gives {"compositions":[]}.
          flat.erase("type");
          result = std::move(flat);
        }
      } else if (type == "progress" && job != nullptr) {
        const json p = value->value("progress", json());
        job->Update(textOf(value->value("stage", json())), p.is_number() ? p.get<double>() : 0);
      }
    }
  }
  // Whatever is left of standard output is read and thrown away, so the bridge never blocks.
  drain(child.stdout_fd());
  // Waiting comes after the drain, since a bridge blocked on a full pipe would not exit. exited is
  // set only after this, so the watcher still covers a bridge that hangs meanwhile.
  auto status = child.Wait();
  {
    // Set under the mutex so that the change cannot fall between the watcher's test of exited and
    // its going to sleep, where the wake-up would be lost.
    std::lock_guard l(m);
    exited = true;
  }
  cv.notify_all();
  watcher.join();
  stderrReader.join();
  (void)commands::TerminateProcessTree(pid, true);  // what the bridge left in its group

  // The order matters. A cancelled run also ends with a killed process, so cancellation is
  // reported first, then the bridge's own error, then a failed wait, and last a bad exit status.
  if (cancel.Done()) return Fail(cancel.Err());
  if (bridgeError) return Fail(*bridgeError);
  if (!status) return Fail(status.error());
  if (!status->Success()) {
    Error exitError(status->String());
    return Fail(newCanvasConnectorError("RENDER_FAILED", firstNonEmptyString({TrimSpace(stderrText), exitError.text()}),
                                        kRemotionConnectorID, true, exitError));
  }
  return result;
}

Result<ordered_json> canvasRemotionProvider::compositionsList(const CancelToken& cancel,
                                                              const CanvasConnectorToolCallContext& project,
                                                              std::string_view projectDirectory,
                                                              std::string_view entryPoint, const json& inputProps) {
  auto ws = remotionWorkspace(project, projectDirectory);
  if (!ws) return Fail(ws.error());
  auto entry = remotionEntry(ws->absolutePath, entryPoint);
  if (!entry) return Fail(entry.error());
  json input = {{"action", "compositions"}, {"entryPoint", *entry}, {"inputProps", inputProps}};
  auto result = runBridge(cancel, ws->absolutePath, input, nullptr);
  if (!result) return Fail(result.error());
  // Goes through text to get from json to ordered_json. The two members set next replace any of
  // the same name sent by the bridge.
  ordered_json answer = ordered_json::parse(result->dump());
  answer["ok"] = true;
  answer["projectDirectory"] = ws->relativePath;
  return answer;
}

// Checks the whole request before queueing, so bad arguments fail the call itself and not a job
// later. The render runs in the job body, which captures copies of what it needs.
Result<CanvasConnectorJob> canvasRemotionProvider::renderStart(const CanvasConnectorToolCallContext& project,
                                                               const canvasRemotionRenderRequest& request, bool still) {
  auto ws = remotionWorkspace(project, request.ProjectDirectory);
  if (!ws) return Fail(ws.error());
  auto entry = remotionEntry(ws->absolutePath, request.EntryPoint);
  if (!entry) return Fail(entry.error());
  if (TrimSpace(request.CompositionID).empty()) return Fail("compositionId 不能为空");
  std::string codec = ToLower(TrimSpace(request.Codec));
  std::string imageFormat = ToLower(TrimSpace(request.ImageFormat));
  if (imageFormat.empty()) imageFormat = "png";
  if (still && imageFormat != "png" && imageFormat != "jpeg") return Fail("imageFormat 仅支持 png 或 jpeg");
  if (codec.empty()) codec = "h264";
  auto type = canvasRemotionOutputType(codec, imageFormat, still);
  if (!type) return Fail(type.error());

  json input = {{"action", "render"},         {"entryPoint", *entry},          {"inputProps", request.InputProps},
                {"compositionId", request.CompositionID}, {"codec", codec}, {"imageFormat", imageFormat},
                {"still", still},             {"concurrency", request.Concurrency}};
  if (request.Frame) input["frame"] = *request.Frame;
  // The body holds the shared lifetime and not `this`, because it may run after the provider is
  // gone.
  std::shared_ptr<lifetime> life = lifetime_;
  auto body = [life, relativeDir = ws->relativePath, projectDir = ws->absolutePath, input, extension = type->first,
               mime = type->second, still, codec](const CancelToken& cancel,
                                                  const canvasConnectorJobHandle& job) -> canvasConnectorJobResult {
    // Kept for the whole render: code that takes this mutex exclusively to clear the provider
    // pointer has to wait until the body is done with it.
    std::shared_lock alive(life->mu);
    if (life->provider == nullptr) return {{}, Fail(cancel.Done() ? cancel.Err() : Error("Remotion Connector 已关闭"))};
    canvasRemotionProvider& self = *life->provider;
    // The same file twice: this path goes into the job's output, the next is used on disk. With
    // the folder "video/remotion", job id "a1" and h264 it is
    // "video/remotion/output/a1/render.mp4".
    const std::string relative = path::Join({relativeDir, "output", job.id, "render." + extension});
    const std::string output = path::Join({projectDir, "output", job.id, "render." + extension});
    // The renderer takes the container from the output's extension and refuses a name whose
    // extension does not fit the codec, so the temporary name keeps it.
    const std::string temp = path::Join({projectDir, "output", job.id, "render.tmp." + extension});
    if (auto st = MkdirAll(path::Dir(output), 0755); !st) return {{}, st};
    (void)::unlink(temp.c_str());
    // Clears a partial file after a failure. After a successful rename the temporary name no
    // longer exists and the unlink does nothing.
    struct tempRemover {
      const std::string& path;
      ~tempRemover() { (void)::unlink(path.c_str()); }
    } removeTemp{temp};
    json withOutput = input;
    withOutput["output"] = temp;
    auto ran = self.runBridge(cancel, projectDir, withOutput, &job);
    if (!ran) return {{}, Fail(ran.error())};
    // Both names are in one folder, so the rename is a single step and the final name appears only
    // after the bridge has succeeded.
    if (::rename(temp.c_str(), output.c_str()) != 0) return {{}, Fail(Error::System("rename", temp, errno))};
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0) return {{}, Fail(Error::System("stat", output, errno))};
    std::string kind = "video";
    // A gif comes from a codec render but counts as an image. Of the other codecs, mp3 has the
    // type "audio/mpeg" and becomes audio, while h264 stays video.
    if (still || codec == "gif") {
      kind = "image";
    } else if (mime.starts_with("audio/")) {
      kind = "audio";
    }
    return {{CanvasConnectorJobOutput{relative, kind, mime, st.st_size}}, Ok()};
  };
  return jobs_.StartWithQueue(kRemotionConnectorID, kRemotionConnectorID, "queued", std::move(body), project.CanvasID,
                              project.ProjectID, project.ProjectName, project.ProjectRoot);
}

// Cancels the connector's jobs before taking the preview lock, then marks the provider closed and
// kills the previews. A failed kill does not stop the loop; the first such error is returned and
// the preview list is emptied regardless.
Status canvasRemotionProvider::Close() {
  jobs_.CancelConnector(kRemotionConnectorID);
  std::lock_guard lock(previewMu_);
  closed_ = true;
  Status first = Ok();
  for (const auto& [canvasID, preview] : previews_) {
    if (auto st = commands::TerminateProcessTree(preview.pid, true); !st && first) first = st;
  }
  previews_.clear();
  return first;
}

}  // namespace quarnel::connectors
