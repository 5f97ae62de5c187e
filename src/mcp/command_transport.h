// The client transport over a child's standard input and output: one JSON-RPC message per
// line each way. The child runs in a process group of its own with its standard error
// discarded; closing ends it in stages (end of input, then the group is sent SIGTERM, then
// SIGKILL, each stage waiting `close_stage`) and always reaps it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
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

}  // namespace quarnel::mcp
