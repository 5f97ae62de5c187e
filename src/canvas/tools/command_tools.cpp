// The command and managed-process tools: who may run what in which root folder of a canvas,
// the dangerous-command check below Full Access, and the hand-over to the command runtime,
// which sandboxes the command and owns the processes and their logs. The Canvas lock is held
// only for the short decisions, never while a command runs.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/config.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/filesystem_tools.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/tool_schema.h"
#include "commands/runtime_error.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

// Used when a call gives no positive timeout; the conversion functions further down turn all three
// constants into milliseconds.
constexpr auto kDefaultCommandTimeout = 120s;
constexpr auto kMaxCommandTimeout = 900s;
constexpr auto kDefaultStartupTimeout = 10s;

Error sandboxUnavailable() {
  return canvas_tools::newCanvasMCPError("COMMAND_SANDBOX_UNAVAILABLE", "命令执行服务尚未初始化", true);
}

// The stored level counted as 1, 5 or 6.
int countedLevel(const mcp::CanvasMCPConfig& config) {
  const int level = mcp::normalizeCanvasPermissionLevel(config.PermissionLevel);
  if (level == 1 || level == 6) return level;
  // Whatever is neither 1 nor 6 folds into 5, so the code below can decide between sandbox and
  // host with a single comparison against 6.
  return 5;
}

// Leaves the map unset, unlike `answered`. That absence is what lets `commandToolAnswer` build a
// failure map from the call's own arguments where the tool asks for one.
canvasToolMapResult commandToolsFailed(Error error) { return canvasToolMapResult{std::nullopt, std::move(error)}; }

// Keeps the map next to a failed status, so a command that failed can still report what its result
// holds. An Ok status becomes a default-constructed Error.
canvasToolMapResult answered(json map, const Status& status) {
  return canvasToolMapResult{std::move(map), status ? Error() : status.error()};
}

// An empty list is written as null and not as []; ports 3000 and 8080 give [3000, 8080].
json nullWhenEmpty(const auto& list) {
  if (list.empty()) return json(nullptr);
  json out = json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// Also called with a default-constructed page when a log read fails, so the answer has the same
// keys on success and failure.
json logsPageMap(const commands::managedLogsPage& page) {
  return json{{"processId", page.ProcessID},
              {"canvasId", page.CanvasID},
              {"stdout", page.Stdout},
              {"stderr", page.Stderr},
              {"stdoutNextCursor", page.StdoutNextCursor},
              {"stderrNextCursor", page.StderrNextCursor},
              {"stdoutStartCursor", page.StdoutStartCursor},
              {"stderrStartCursor", page.StderrStartCursor},
              {"truncated", page.Truncated}};
}

// Keeps string values and drops the rest without an error: {"PORT": "80", "DEBUG": 1} yields PORT
// alone. A missing record, or one that is not an object, gives an empty map.
std::map<std::string, std::string> argStringMap(const json& args, std::string_view key) {
  std::map<std::string, std::string> out;
  auto record = canvas_tools::canvasToolArgRecord(args, key);
  if (!record || !record->is_object()) return out;
  for (auto it = record->begin(); it != record->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

// Keeps "not given" apart from "given": a missing key or an explicit null yields nullopt, anything
// else goes through the list reader. The start request carries that difference on to the runtime.
std::optional<std::vector<std::string>> argOptionalStrings(const json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::nullopt;
  return canvas_tools::canvasToolArgStrings(args, key);
}

// The range is tested on the 64-bit value before it is narrowed, so a huge number cannot wrap
// round into a valid port. 8080 stays 8080, 70000 becomes -1, and 0 passes through.
std::vector<int> argPorts(const json& args, std::string_view key) {
  std::vector<int> out;
  for (int64_t v : canvas_tools::canvasToolArgInts(args, key)) {
    // Out-of-range values are handed on as an impossible port for the runtime to refuse.
    out.push_back(v < 0 || v > 65535 ? -1 : static_cast<int>(v));
  }
  return out;
}

// Only reads the arguments. Trimming the command, defaulting the startup timeout and checking
// permissions are left to `startRuntimeProcessTool`, so values here are still as the caller sent
// them.
canvasStartRuntimeProcessInput startInput(const json& a) {
  using canvas_tools::canvasToolArgInt;
  using canvas_tools::canvasToolArgString;
  canvasStartRuntimeProcessInput in;
  in.canvasId = canvasToolArgString(a, "canvasId");
  in.rootAlias = canvasToolArgString(a, "rootAlias");
  in.command = canvasToolArgString(a, "command");
  in.args = argOptionalStrings(a, "args");
  in.cwd = canvasToolArgString(a, "cwd");
  in.env = argStringMap(a, "env");
  in.expectedPorts = argPorts(a, "expectedPorts");
  in.startupTimeoutMs = canvasToolArgInt(a, "startupTimeoutMs");
  in.processKey = canvasToolArgString(a, "processKey");
  return in;
}

}  // namespace

// Zero or a negative number means the default, and large values are cut to the maximum: 0 gives
// 120000 ms, 5000 stays 5000 ms, 1000000 gives 900000 ms.
std::chrono::milliseconds canvasCommandTimeout(int64_t timeoutMs) {
  if (timeoutMs <= 0) return kDefaultCommandTimeout;
  if (timeoutMs >= std::chrono::milliseconds(kMaxCommandTimeout).count()) return kMaxCommandTimeout;
  return std::chrono::milliseconds(timeoutMs);
}

// Zero or a negative number gives 10000 ms; a positive value is passed on as it is, with no upper
// limit applied here.
std::chrono::milliseconds canvasStartupTimeout(int64_t startupTimeoutMs) {
  if (startupTimeoutMs <= 0) return kDefaultStartupTimeout;
  return std::chrono::milliseconds(startupTimeoutMs);
}

// Callers also pass a default-constructed snapshot when a lookup fails, so a client finds the same
// keys in each answer. Missing values such as the exit code of a process without one are written
// as null, which differs from an exit code of 0.
json runtimeProcessSnapshotMap(const commands::managedProcessSnapshot& s) {
  json error = nullptr;
  if (s.Error) error = json{{"code", s.Error->Code}, {"message", s.Error->Message}, {"retryable", s.Error->Retryable}};
  return json{{"processId", s.ProcessID},
              {"canvasId", s.CanvasID},
              {"taskId", s.TaskID},
              {"rootAlias", s.RootAlias},
              {"cwd", s.Cwd},
              {"command", s.Command},
              {"args", nullWhenEmpty(s.Args)},
              {"processKey", s.ProcessKey},
              {"expectedPorts", nullWhenEmpty(s.ExpectedPorts)},
              {"status", s.Status},
              {"exitCode", s.ExitCode ? json(*s.ExitCode) : json(nullptr)},
              {"startedAt", s.StartedAt},
              {"finishedAt", s.FinishedAt},
              {"error", std::move(error)},
              {"commandFilesystemScope", s.CommandFilesystemScope}};
}

// ---- Preparing a command root ----

Result<canvasCommandRoot> canvasToolOperations::prepareCanvasCommandRoot(CanvasService& service,
                                                                          std::string_view canvasID,
                                                                          std::string_view rootAlias) {
  // The gate names run_canvas_command for both command tools; the root follows the alias.
  auto root = service.prepareCanvasFilesystemRoot(canvasID, rootAlias, 5, "run_canvas_command");
  if (!root) return Fail(root.error());
  canvasCommandRoot out;
  {
    // Held just for the config read and released before the function returns, so no caller carries
    // it into a command run.
    std::shared_lock lock(service.mu_);
    out.level = countedLevel(service.config_);
  }
  // Path and alias come from the prepared root, not from the caller's argument. The later
  // comparisons with "canvas", "home" and "host" use this alias.
  out.rootPath = root->RootPath;
  out.rootAlias = root->RootAlias;
  out.project = std::move(root->Project);
  return out;
}

// Checks the root again just before the runtime is called and returns the permission level as it
// is now. Callers must build the request from this value, since the setting can change between
// preparing and starting. It takes the real tool name, while the preparation step uses one name
// for both tools.
Result<int> canvasToolOperations::recheckCanvasCommandRoot(CanvasService& service, std::string_view toolName,
                                                           const canvas_tools::canvasFilesystemRoot& root) {
  if (auto st = service.recheckCanvasFilesystemRoot(5, toolName, root); !st) return Fail(st.error());
  std::shared_lock lock(service.mu_);
  return countedLevel(service.config_);
}

namespace {

// The fields a foreground command and a managed process request share: where it runs, what
// it runs and how far the sandbox lets it reach (level 6 runs on the host with the network).
template <class Request, class Input>
void fillCanvasCommandRequest(Request& req, const canvasCommandRoot& prepared, const std::string& command,
                              const Input& input, int level) {
  // The project's own id goes into the request, not the canvas id string the caller sent.
  req.CanvasID = prepared.project.id;
  req.RootAlias = prepared.rootAlias;
  req.RootPath = prepared.rootPath;
  req.Command = command;
  // The two inputs differ here: the foreground command has a plain list, the process start an
  // optional one. The template lets each request take its own form.
  req.Args = input.args;
  req.Cwd = input.cwd;
  req.Env = input.env;
  // The level and the three flags below must agree, so all are derived from one argument. Level 5
  // gives no network, strict sandbox and no host run; level 6 gives the reverse of each. Level 1
  // gets the same sandbox flags as 5.
  req.PermissionLevel = level;
  req.AllowNetwork = level == 6;
  req.StrictSandbox = level != 6;
  req.LegacyHost = level == 6;
}

}  // namespace

// ---- run_canvas_command ----

canvasToolMapResult canvasToolOperations::runCanvasCommandTool(CanvasService& service, const CancelToken& ctx,
                                                               const canvasRunCommandInput& input) {
  // The cheap refusals come first: root, empty command, dangerous command, runtime and project
  // type are all settled before the home lock is waited for, so a call that cannot run does not
  // queue behind a long command.
  auto prepared = prepareCanvasCommandRoot(service, input.canvasId, input.rootAlias);
  if (!prepared) return commandToolsFailed(prepared.error());
  // The trimmed text is used for the danger check and for the request alike, so what was checked
  // is what runs. A command of spaces alone counts as empty.
  const std::string command = TrimSpace(input.command);
  if (command.empty()) {
    return commandToolsFailed(canvas_tools::newCanvasMCPError("COMMAND_NOT_FOUND", "command 不能为空", false));
  }
  if (prepared->level != 6) {
    if (auto st = canvas_tools::canvasCommandLooksDangerous(command, input.args); !st) return commandToolsFailed(st.error());
  }
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  const auto timeout = canvasCommandTimeout(input.timeoutMs);
  // A non-empty word marks a project whose files may change only through `write_canvas_file`. The
  // level plays no part in this test, so level 6 is refused as well.
  if (const std::string word = canvasChatPlatformWord(prepared->project.projectType); !word.empty()) {
    return commandToolsFailed(
        canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布只允许通过 write_canvas_file 更新 analysis.html", false));
  }
  // Copies the project instead of moving it, because `prepared` is still needed for the request
  // and for the commit after the run.
  const canvas_tools::canvasFilesystemRoot root{prepared->project, prepared->rootPath, prepared->rootAlias};
  // Home and host commands take turns for their whole run; canvas commands run side by side.
  std::unique_ptr<canvasProjectLock> homeLock;
  if (root.RootAlias == "home" || root.RootAlias == "host") {
    // The pointer is declared outside this block so that the lock outlives it and spans the
    // recheck, the run and the building of the answer. For other roots it stays null and nothing
    // is locked.
    homeLock = std::make_unique<canvasProjectLock>(service, kCanvasHomeRootLockKey);
    homeLock->Lock();
  }
  // Must come after the lock is taken. The wait can last as long as another caller's command, up
  // to 900 seconds, and the permission level or the root may have changed meanwhile.
  auto recheckedLevel = recheckCanvasCommandRoot(service, "run_canvas_command", root);
  if (!recheckedLevel) return commandToolsFailed(recheckedLevel.error());
  const int level = *recheckedLevel;

  commands::commandRuntimeRequest req;
  fillCanvasCommandRequest(req, *prepared, command, input, level);
  req.Stdin = input.stdinText;
  req.Timeout = timeout;
  // Runs without the service lock held. Result and status come back separately, so the result is
  // reported even when the status is a failure.
  commands::commandRuntimeRun run = runtime->foreground(ctx, std::move(req));

  if (level == 6) {
    // Overwrites the scope the runtime reported, so the answer states that the command ran on the
    // host.
    run.result.CommandFilesystemScope = "host";
    return answered(commands::commandRuntimeResultMap(run.result), run.status);
  }
  // Starts from the command's own outcome; the commit below may turn a success into a failure but
  // never replaces an earlier error.
  Status status = run.status;
  if (root.RootAlias == "canvas") {
    // The command may have changed the project's files whatever its outcome.
    auto committed = service.commitCanvasFilesystemMutation(prepared->project.id, "run_canvas_command", nullptr);
    // The first error wins: if the command itself failed, a failing commit is not reported over
    // it. If only the commit fails, the caller gets that error together with the command's full
    // result.
    if (!committed && status) status = Fail(committed.error());
  }
  return answered(commands::commandRuntimeResultMap(run.result), status);
}

// ---- start_runtime_process ----

canvasToolMapResult canvasToolOperations::startRuntimeProcessTool(CanvasService& service, const CancelToken& ctx,
                                                                  const canvasStartRuntimeProcessInput& input) {
  // Follows the same order of checks as the foreground command but takes no home lock, because a
  // managed process is meant to stay running after this call and would otherwise keep other home
  // commands waiting.
  auto prepared = prepareCanvasCommandRoot(service, input.canvasId, input.rootAlias);
  if (!prepared) return commandToolsFailed(prepared.error());
  const std::string command = TrimSpace(input.command);
  if (prepared->level != 6) {
    // Missing arguments count as an empty list for this check only; the request further down still
    // receives the optional as it was given.
    if (auto st = canvas_tools::canvasCommandLooksDangerous(command, input.args.value_or(std::vector<std::string>{}));
        !st) {
      return commandToolsFailed(st.error());
    }
  }
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  if (const std::string word = canvasChatPlatformWord(prepared->project.projectType); !word.empty()) {
    return commandToolsFailed(
        canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布不允许运行常驻进程，只能更新 analysis.html", false));
  }
  const auto startup = canvasStartupTimeout(input.startupTimeoutMs);
  const canvas_tools::canvasFilesystemRoot root{prepared->project, prepared->rootPath, prepared->rootAlias};
  // Last gate before the start. The level it returns decides the sandbox flags and the scope in
  // the answer, not the one read during preparation.
  auto recheckedLevel = recheckCanvasCommandRoot(service, "start_runtime_process", root);
  if (!recheckedLevel) return commandToolsFailed(recheckedLevel.error());
  const int level = *recheckedLevel;

  commands::managedStartRequest req;
  fillCanvasCommandRequest(req, *prepared, command, input, level);
  req.ExpectedPorts = input.expectedPorts;
  req.StartupTimeout = startup;
  req.ProcessKey = input.processKey;
  commands::managedProcessResult started = runtime->startManagedProcess(ctx, std::move(req));
  // Makes sure a failed start shows its reason inside the snapshot too. Without this, the map's
  // "error" would be null while the call itself reports a failure. An error already set by the
  // runtime is kept.
  if (!started.status && !started.snapshot.Error) {
    started.snapshot.Error = commands::commandRuntimeErrorFrom(started.status.error());
  }
  // Set for failed starts too, so the answer names the scope that was asked for even when nothing
  // is running.
  started.snapshot.CommandFilesystemScope = level == 6 ? "host" : "canvas";
  return answered(runtimeProcessSnapshotMap(started.snapshot), started.status);
}

// ---- get, list, read_logs, stop ----

canvasToolMapResult canvasToolOperations::getRuntimeProcessTool(CanvasService& service, std::string_view canvasID,
                                                                std::string_view processID) {
  // The reading operations pass 0 as the level, whereas stopping a process passes 5 like the
  // command tools.
  auto project = service.prepareCanvasFilesystemTool(canvasID, 0, "get_runtime_process");
  if (!project) return commandToolsFailed(project.error());
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  // The lookup is tied to the prepared project's id, so a process id alone is not enough to name a
  // process.
  auto snapshot = runtime->getManagedProcess(project->id, processID);
  // A failed lookup still returns a map, filled with defaults, beside the error.
  // `commandToolAnswer` therefore has something to carry and does not build one from the
  // arguments.
  if (!snapshot) return answered(runtimeProcessSnapshotMap({}), Fail(snapshot.error()));
  return answered(runtimeProcessSnapshotMap(*snapshot), Ok());
}

canvasToolMapResult canvasToolOperations::listRuntimeProcessesTool(CanvasService& service,
                                                                   std::string_view canvasID) {
  auto project = service.prepareCanvasFilesystemTool(canvasID, 0, "list_runtime_processes");
  if (!project) return commandToolsFailed(project.error());
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  // Created as an array up front so that a canvas without processes answers [] and not null,
  // unlike the argument and port lists inside each snapshot.
  json processes = json::array();
  for (const auto& snapshot : runtime->listManagedProcesses(project->id)) {
    processes.push_back(runtimeProcessSnapshotMap(snapshot));
  }
  return answered(json{{"canvasId", project->id}, {"processes", std::move(processes)}}, Ok());
}

canvasToolMapResult canvasToolOperations::readRuntimeProcessLogsTool(CanvasService& service,
                                                                     std::string_view canvasID,
                                                                     std::string_view processID,
                                                                     int64_t stdoutCursor, int64_t stderrCursor,
                                                                     int64_t maxBytes) {
  auto project = service.prepareCanvasFilesystemTool(canvasID, 0, "read_runtime_process_logs");
  if (!project) return commandToolsFailed(project.error());
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  // Cursors and byte limit go on as the caller sent them; no range is applied at this level. Each
  // stream has its own cursor, so stdout and stderr can be read at different positions.
  auto page = runtime->readManagedLogs(project->id, processID, stdoutCursor, stderrCursor, maxBytes);
  if (!page) return answered(logsPageMap({}), Fail(page.error()));
  return answered(logsPageMap(*page), Ok());
}

canvasToolMapResult canvasToolOperations::stopRuntimeProcessTool(CanvasService& service, std::string_view canvasID,
                                                                 std::string_view processID) {
  // Stopping changes something, so it asks for level 5 where the reading operations ask for 0.
  auto project = service.prepareCanvasFilesystemTool(canvasID, 5, "stop_runtime_process");
  if (!project) return commandToolsFailed(project.error());
  commands::commandRuntimeExecutionService* runtime = service.commandRuntime();
  if (runtime == nullptr) return commandToolsFailed(sandboxUnavailable());
  // The runtime's own lookup takes its lock only to find the record; the stop comes after.
  std::shared_ptr<commands::managedCommandProcess> proc = runtime->findManagedProcess(TrimSpace(processID));
  // The lookup above takes only a process id, so the owner has to be compared here; otherwise one
  // canvas could stop another's process. An unknown id and a foreign one give the same error, so
  // the answer does not reveal that the process exists elsewhere.
  if (!proc || proc->CanvasID != project->id) {
    return commandToolsFailed(canvas_tools::newCanvasMCPError("PROCESS_NOT_FOUND", "未找到当前 Canvas 的受管进程", false));
  }
  Status stopped = runtime->stopManagedProcess(proc, true);
  // Taken after the stop, and also when the stop failed, so the map describes the process as it
  // stands afterwards.
  auto snapshot = runtime->getManagedProcess(project->id, processID);
  Status status = stopped;
  // A stop error takes precedence; the snapshot's error is reported only when the stop itself
  // succeeded.
  if (status && !snapshot) status = Fail(snapshot.error());
  json map = runtimeProcessSnapshotMap(snapshot ? *snapshot : commands::managedProcessSnapshot{});
  // True only if both the stop and the snapshot read after it succeeded. The key is added here and
  // does not appear in the other process answers.
  map["stopped"] = static_cast<bool>(status);
  return answered(std::move(map), status);
}

// ---- Registration ----

namespace {

// The answer of a command or process tool: the map with its JSON as text, or the failure
// result carrying the map (the failure map of the call's fields when there is none).
mcp::ToolResult commandToolAnswer(const canvasToolMapResult& result, const json& args, bool failureMapWhenNone) {
  if (result.ok()) {
    json map = result.map.value_or(json::object());
    // The text is encoded before the map is moved into the structured content, so both forms carry
    // the same data. Swapping the two steps would encode a moved-from value.
    mcp::ToolResult out = mcp::ToolResult::Text(EncodeJSON(map, -1));
    out.structured_content = std::move(map);
    return out;
  }
  std::optional<json> map = result.map;
  // Applies when an operation failed before it had a result, for example at the permission gate. A
  // map that is already there is never replaced, because it says more than the call's arguments
  // do.
  if (!map && failureMapWhenNone) {
    map = canvasCommandFailureOutput(canvas_tools::canvasToolArgString(args, "canvasId"),
                                     canvas_tools::canvasToolArgString(args, "rootAlias"),
                                     canvas_tools::canvasToolArgString(args, "cwd"), result.error);
  }
  return canvasCommandToolFailure(map, result.error);
}

using processOperation = std::function<canvasToolMapResult(mcp::ToolCallContext&, const json&)>;

// The five process operations by tool name.
std::vector<std::pair<std::string, processOperation>> processOperations(CanvasService& service) {
  using canvas_tools::canvasToolArgInt;
  using canvas_tools::canvasToolArgString;
  // The lambdas keep this pointer and are stored in registered tools, so the service must outlive
  // the server's handlers.
  CanvasService* s = &service;
  return {
      {"start_runtime_process",
       [s](mcp::ToolCallContext& ctx, const json& a) {
         // Of the five operations only the start receives the call's stop signal, as a cancel
         // token.
         return canvasToolOperations::startRuntimeProcessTool(*s, CancelToken(ctx.stop), startInput(a));
       }},
      {"get_runtime_process",
       [s](mcp::ToolCallContext&, const json& a) {
         return canvasToolOperations::getRuntimeProcessTool(*s, canvasToolArgString(a, "canvasId"),
                                                            canvasToolArgString(a, "processId"));
       }},
      {"list_runtime_processes",
       [s](mcp::ToolCallContext&, const json& a) {
         return canvasToolOperations::listRuntimeProcessesTool(*s, canvasToolArgString(a, "canvasId"));
       }},
      {"read_runtime_process_logs",
       [s](mcp::ToolCallContext&, const json& a) {
         return canvasToolOperations::readRuntimeProcessLogsTool(
             *s, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "processId"),
             canvasToolArgInt(a, "stdoutCursor"), canvasToolArgInt(a, "stderrCursor"), canvasToolArgInt(a, "maxBytes"));
       }},
      {"stop_runtime_process",
       [s](mcp::ToolCallContext&, const json& a) {
         return canvasToolOperations::stopRuntimeProcessTool(*s, canvasToolArgString(a, "canvasId"),
                                                             canvasToolArgString(a, "processId"));
       }},
  };
}

// Runs one process operation, records it under `name` and answers.
mcp::ToolResult runProcessTool(CanvasService& service, const std::string& name, const processOperation& op,
                               mcp::ToolCallContext& ctx, const json& args) {
  // Both the direct process tools and the combined tool come through here, so a process operation
  // is recorded and answered in the same way by either route.
  canvasToolMapResult result = op(ctx, args);
  // Recording takes a pointer to an error, or null on success. The copy serves that purpose and is
  // moved back before the answer is built.
  Error err = result.error;
  service.recordCanvasFilesystemToolRequest(&ctx, name, "process", result.map, result.ok() ? nullptr : &err,
                                            canvas_tools::canvasToolArgString(args, "canvasId"));
  result.error = std::move(err);
  // Only the start gets a failure map built from the arguments; for the other four a refusal
  // without a map stays without one.
  return commandToolAnswer(result, args, name == "start_runtime_process");
}

}  // namespace

std::vector<mcp::Tool> canvasToolOperations::canvasCommandAndArchiveTools(CanvasService& service) {
  using canvas_tools::canvasToolArgInt;
  using canvas_tools::canvasToolArgOptionalBool;
  using canvas_tools::canvasToolArgString;
  std::vector<mcp::Tool> tools;
  CanvasService* s = &service;
  // A tool missing from the table is left out of the list without an error, and the other one is
  // still built.
  if (const auto* d = findCanvasFilesystemTool("extract_archive_to_canvas")) {
    mcp::Tool tool = canvasFilesystemMCPTool(*d);
    tool.handler = [s](mcp::ToolCallContext& ctx, const json& a) -> Result<mcp::ToolResult> {
      Result<json> output = extractArchiveToCanvasTool(
          *s, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "archivePath"),
          canvasToolArgString(a, "targetDir"), canvasToolArgInt(a, "stripComponents"),
          canvasToolArgOptionalBool(a, "overwrite"));
      // Copied out so the recorder can be given a pointer, then put back into the result before
      // answering. Successes and failures are both recorded.
      Error err = output ? Error() : output.error();
      s->recordCanvasFilesystemToolRequest(&ctx, "extract_archive_to_canvas", "write",
                                           output ? std::optional<json>(*output) : std::nullopt,
                                           output ? nullptr : &err, canvasToolArgString(a, "canvasId"));
      if (!output) output = Fail(std::move(err));
      return canvasFileToolAnswer(std::move(output));
    };
    tools.push_back(std::move(tool));
  }
  if (const auto* d = findCanvasFilesystemTool("run_canvas_command")) {
    mcp::Tool tool = canvasFilesystemMCPTool(*d);
    tool.handler = [s](mcp::ToolCallContext& ctx, const json& a) -> Result<mcp::ToolResult> {
      canvasRunCommandInput in;
      in.canvasId = canvasToolArgString(a, "canvasId");
      in.rootAlias = canvasToolArgString(a, "rootAlias");
      in.command = canvasToolArgString(a, "command");
      // Unlike the process start, this does not keep a missing list apart from an empty one, as
      // the input holds a plain list.
      in.args = canvas_tools::canvasToolArgStrings(a, "args");
      in.cwd = canvasToolArgString(a, "cwd");
      in.timeoutMs = canvasToolArgInt(a, "timeoutMs");
      in.env = argStringMap(a, "env");
      in.stdinText = canvasToolArgString(a, "stdin");
      // Goes through the same result type as the process tools, so a failure can carry the
      // command's output along with the error.
      canvasToolMapResult result = runCanvasCommandTool(*s, CancelToken(ctx.stop), in);
      Error err = result.error;
      s->recordCanvasFilesystemToolRequest(&ctx, "run_canvas_command", "command", result.map,
                                           result.ok() ? nullptr : &err, in.canvasId);
      result.error = std::move(err);
      return commandToolAnswer(result, a, true);
    };
    tools.push_back(std::move(tool));
  }
  return tools;
}

void canvasToolOperations::registerCanvasManagedRuntimeProcessTools(CanvasService& service, mcp::Server& server) {
  std::vector<mcp::Tool> tools;
  CanvasService* s = &service;
  for (auto& [name, op] : processOperations(service)) {
    const auto* d = findCanvasFilesystemTool(name);
    if (d == nullptr) continue;  // every name is in the table
    mcp::Tool tool = canvasFilesystemMCPTool(*d);
    // Name and operation are captured by value because the list they come from lives only as long
    // as this loop, while the handler is called much later. The operation can be moved since the
    // list is not used again.
    tool.handler = [s, name = name, op = std::move(op)](mcp::ToolCallContext& ctx,
                                                         const json& a) -> Result<mcp::ToolResult> {
      return runProcessTool(*s, name, op, ctx, a);
    };
    tools.push_back(std::move(tool));
  }
  // Registration failure is logged and not returned, and the combined tool below is registered
  // regardless.
  if (auto st = server.AddTools(std::move(tools)); !st) {
    log::Error(fmt::format("canvas: registering the runtime process tools failed: {}", st.error().text()));
  }
  registerCanvasManagedRuntimeProcessToolBridge(service, server);
}

// Offers the five operations behind one tool, chosen by its "operation" argument. It adds no
// checks of its own beyond that name: permission, recording and answering happen on the same path
// as for the separate tools, under the name of the chosen one.
void canvasToolOperations::registerCanvasManagedRuntimeProcessToolBridge(CanvasService& service,
                                                                         mcp::Server& server) {
  const auto* d = findCanvasFilesystemTool("a_runtime_process");
  if (d == nullptr) return;
  mcp::Tool tool = canvasFilesystemMCPTool(*d);
  CanvasService* s = &service;
  tool.handler = [s](mcp::ToolCallContext& ctx, const json& a) -> Result<mcp::ToolResult> {
    static const std::map<std::string, std::string> kTools = {{"start", "start_runtime_process"},
                                                              {"get", "get_runtime_process"},
                                                              {"list", "list_runtime_processes"},
                                                              {"read_logs", "read_runtime_process_logs"},
                                                              {"stop", "stop_runtime_process"}};
    // Case and surrounding spaces are ignored: " Read_Logs " becomes "read_logs" and leads to
    // `read_runtime_process_logs`. A missing value matches no key and ends in the error below.
    const std::string operation = ToLower(TrimSpace(canvas_tools::canvasToolArgString(a, "operation")));
    auto target = kTools.find(operation);
    if (target == kTools.end()) {
      Error err = canvas_tools::newCanvasMCPError("INVALID_RUNTIME_PROCESS_OPERATION",
                                                  "operation 必须是 start、get、list、read_logs 或 stop", false,
                                                  "operation");
      canvasToolMapResult result = commandToolsFailed(err);
      // The failure map is built here so that it can be recorded as well; that is why the answer
      // below passes false for building one.
      result.map = canvasCommandFailureOutput(canvas_tools::canvasToolArgString(a, "canvasId"),
                                              canvas_tools::canvasToolArgString(a, "rootAlias"),
                                              canvas_tools::canvasToolArgString(a, "cwd"), err);
      s->recordCanvasFilesystemToolRequest(&ctx, "runtime_process", "process", result.map, &err,
                                           canvas_tools::canvasToolArgString(a, "canvasId"));
      result.error = std::move(err);
      return commandToolAnswer(result, a, false);
    }
    // The list is rebuilt for each call and lives until the loop ends. The operation finishes
    // inside the return expression, so the references stay valid while it runs.
    for (const auto& [name, op] : processOperations(*s)) {
      if (name == target->second) return runProcessTool(*s, name, op, ctx, a);
    }
    return Fail("runtime process operation missing");  // every target is in the list
  };
  if (auto st = server.AddTool(std::move(tool)); !st) {
    log::Error(fmt::format("canvas: registering a_runtime_process failed: {}", st.error().text()));
  }
}

}  // namespace quarnel::canvas
