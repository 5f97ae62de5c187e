#include "client_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/ids.h"
#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

}  // namespace

std::string EverythingDir() {
  return SourceDir() + "/third_party/npm/node_modules/@modelcontextprotocol/server-everything";
}

std::string EverythingUnavailable() {
  if (SourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (NodePath().empty()) return "node is not installed";
  if (!std::filesystem::exists(EverythingDir() + "/dist/index.js")) {
    return "@modelcontextprotocol/server-everything is not installed under third_party/npm (run scripts/setup.sh)";
  }
  return "";
}

std::string NodePath() {
  auto p = LookPath("node");
  return p ? *p : "";
}

std::string FixturePath(const std::string& name) { return SourceDir() + "/tests/mcp/fixtures/" + name; }

std::string NewMarker() {
  auto token = RandomHexToken(8);
  return "QUARNEL_TEST_MARKER=" + (token ? *token : std::string("none"));
}

std::vector<pid_t> ProcessesWithMarker(const std::string& marker_entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = quarnel::testing::ReadFileOrEmpty(entry.path().string() + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, marker_entry) == 0) {
        // A zombie keeps its environment file empty, so a match is a live process.
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

ClientOptions TestClientOptions(std::chrono::milliseconds keep_alive) {
  ClientOptions o;
  o.implementation.name = "quarnel-connector-test";
  o.implementation.version = "1.8.2";
  o.keep_alive = keep_alive;
  return o;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quarnel::mcp::testing
