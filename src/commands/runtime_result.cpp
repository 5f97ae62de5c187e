#include "commands/runtime_result.h"

namespace quarnel::commands {

ordered_json commandRuntimeErrorJSON(const commandRuntimeError& err) {
  ordered_json j;
  j["code"] = err.Code;
  j["message"] = err.Message;
  j["retryable"] = err.Retryable;
  return j;
}

ordered_json commandRuntimeResultJSON(const commandRuntimeResult& r) {
  ordered_json j;
  j["schemaVersion"] = r.SchemaVersion;
  j["commandId"] = r.CommandID;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Args.empty()) j["args"] = r.Args;
  j["ok"] = r.OK;
  j["status"] = r.Status;
  if (!r.CanvasID.empty()) j["canvasId"] = r.CanvasID;
  j["rootAlias"] = r.RootAlias;
  if (!r.CommandFilesystemScope.empty()) j["commandFilesystemScope"] = r.CommandFilesystemScope;
  j["cwd"] = r.Cwd;
  j["exitCode"] = r.ExitCode ? ordered_json(*r.ExitCode) : ordered_json(nullptr);
  if (!r.Signal.empty()) j["signal"] = r.Signal;
  j["timedOut"] = r.TimedOut;
  j["cancelled"] = r.Cancelled;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["stdoutBytes"] = r.StdoutBytes;
  j["stderrBytes"] = r.StderrBytes;
  j["stdoutTruncated"] = r.StdoutTruncated;
  j["stderrTruncated"] = r.StderrTruncated;
  j["durationMs"] = r.DurationMs;
  if (r.Error) j["error"] = commandRuntimeErrorJSON(*r.Error);
  return j;
}

json commandRuntimeResultMap(const commandRuntimeResult& result) {
  // The captured output may hold bytes that are not UTF-8; the wire form replaces them, so
  // the map is made from the encoded text rather than from the raw strings.
  auto encoded = TryEncodeJSON(commandRuntimeResultJSON(result), -1);
  if (!encoded) return json::object();
  auto parsed = ParseJSON(*encoded);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

}  // namespace quarnel::commands
