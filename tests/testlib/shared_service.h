// A web app's shared service for tests: PHP's built-in server (php -S on 127.0.0.1, a port of
// its own choosing) running shared_service_router.php, its answers chosen through files of a
// state folder, every request it got read back.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/script_server.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

class PhpSharedService {
 public:
  // "" when it runs, else why it could not start. `state` is an empty folder of the test.
  std::string Start(const std::string& state) {
    state_ = state;
    if (!LookPath("php")) return "missing: php-cli";
    const char* src = std::getenv("QUARNEL_TEST_SOURCE_DIR");
    const std::string router = std::string(src ? src : ".") + "/tests/testlib/shared_service_router.php";
    if (ReadFileOrEmpty(router).empty()) return "no router at " + router + " (QUARNEL_TEST_SOURCE_DIR)";
    auto server = ScriptServer::Start({"sh", "-c", "exec php -S 127.0.0.1:0 \"$0\" 2>&1", router}, "[",
                                      {"SHARED_SERVICE_STATE=" + state});
    if (!server) return "cannot start php: " + server.error().text();
    server_ = std::move(*server);
    const std::string& line = server_->ready();
    const size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) return "unexpected line: " + line;
    port_ = std::atoi(line.c_str() + at + 10);
    return port_ > 0 ? "" : "unexpected line: " + line;
  }

  // The declared service URL.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/svc/"; }
  std::string launchURL() const { return url() + "__qnapp__/launch"; }
  // "grant", "200", "no-header" or "no-cookie".
  void SignIn(const std::string& mode) { WriteFileOrDie(state_ + "/signin", mode); }
  // "echo", "401", "403", "500-json", "500-html" or "reset".
  void Action(const std::string& mode) { WriteFileOrDie(state_ + "/action", mode); }

  // Every request so far, in arrival order: method, uri, headers (lower-case names), body.
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : Split(ReadFileOrEmpty(state_ + "/requests.jsonl"), "\n")) {
      if (!TrimSpace(line).empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  std::string state_;
  std::unique_ptr<ScriptServer> server_;
  int port_ = 0;
};

}  // namespace quarnel::testing
