// The result record of one foreground command, as the Canvas command tool returns it to the
// AI client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/runtime_error.h"

namespace quarnel::commands {

inline constexpr int kCommandResultSchemaVersion = 2;

struct commandRuntimeResult {
  int SchemaVersion = kCommandResultSchemaVersion;
  std::string CommandID;
  std::string Command;            // left out when empty
  std::vector<std::string> Args;  // left out when empty
  bool OK = false;
  std::string Status = "error";   // success, exit, timeout, cancelled or error
  std::string CanvasID;           // left out when empty
  std::string RootAlias;
  std::string CommandFilesystemScope;  // left out when empty
  std::string Cwd;
  std::optional<int> ExitCode;    // null when unknown
  std::string Signal;             // left out when empty
  bool TimedOut = false;
  bool Cancelled = false;
  std::string Stdout;
  std::string Stderr;
  int64_t StdoutBytes = 0;
  int64_t StderrBytes = 0;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  int64_t DurationMs = 0;
  std::optional<commandRuntimeError> Error;  // left out when absent
};

// The record's JSON object with the keys in declaration order.
ordered_json commandRuntimeErrorJSON(const commandRuntimeError& err);
ordered_json commandRuntimeResultJSON(const commandRuntimeResult& result);
// The result as a string-keyed map of JSON values (the structured output of the Canvas command
// tools); an empty object when the record cannot be encoded.
json commandRuntimeResultMap(const commandRuntimeResult& result);

}  // namespace quarnel::commands
