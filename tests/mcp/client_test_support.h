// Shared by the MCP client tests: where the reference server and the fixtures live, and a way
// to find (and count) the processes a test started by a marker in their environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "mcp/client.h"

namespace quarnel::mcp::testing {

// Folder of @modelcontextprotocol/server-everything under third_party/npm.
std::string EverythingDir();
// Why the reference server cannot run here ("" when it can).
std::string EverythingUnavailable();
// Absolute path of node, or "".
std::string NodePath();
// A fixture under tests/mcp/fixtures.
std::string FixturePath(const std::string& name);

// A fresh "QUARNEL_TEST_MARKER=<random>" entry.
std::string NewMarker();
// Processes whose environment holds the marker entry.
std::vector<pid_t> ProcessesWithMarker(const std::string& marker_entry);

// A client for the tests, with a counter of list-changed notices.
ClientOptions TestClientOptions(std::chrono::milliseconds keep_alive = std::chrono::milliseconds(0));

// Waits (up to `limit`) until `pred` holds; its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quarnel::mcp::testing
