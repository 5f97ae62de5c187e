// The client transport over a child's standard input and output: one JSON-RPC message per
// line each way. The child runs in a process group of its own with its standard error
// discarded; closing ends it in stages (end of input, then the group is sent SIGTERM, then
// SIGKILL, each stage waiting `close_stage`) and always reaps it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client.h"

namespace quarnel::mcp {

struct CommandTransportOptions {
  std::string executable;
  std::vector<std::string> args;  // after the executable
  std::vector<std::string> env;   // the child's whole environment, "KEY=value"
  std::string working_dir;        // empty: ours
  // The wait of each closing stage; after the last one closing fails with
  // "unresponsive subprocess".
  std::chrono::milliseconds close_stage{5000};
};

std::unique_ptr<ClientTransport> NewCommandTransport(CommandTransportOptions options);

// The child's output cut into messages as it arrives in chunks: each complete line without
// its trailing carriage return, spaces and tabs, empty lines skipped. Fails with
// kMessageTooLarge once a line, or the unfinished rest, passes max_bytes.
class StdioLineSplitter {
 public:
  explicit StdioLineSplitter(size_t max_bytes) : max_bytes_(max_bytes) {}
  Status Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line);

 private:
  size_t max_bytes_;
  std::string buffer_;  // the unfinished last line
};

}  // namespace quarnel::mcp
