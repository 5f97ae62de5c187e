// The python3 stand-in for the cloud API (envelope_server.py) as a test fixture of the cloud
// client and the application's cloud calls: started on a
// free loopback port, scripted with answers, read back for the requests it got.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/ready_child.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

inline std::string envelopeSourceDir() {
  const char* s = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return s ? s : ".";
}

class EnvelopeServer {
 public:
  ~EnvelopeServer() { stopChild(child_); }

  // "" when it runs, else why it could not start.
  std::string Start(const std::string& recordPath) { return Start(recordPath, {}, "127.0.0.1"); }
  // The same on `listen`, started through the words of execPrefix (a network namespace's
  // "ip netns exec <name>").
  std::string Start(const std::string& recordPath, const std::vector<std::string>& execPrefix,
                    const std::string& listen) {
    record_ = recordPath;
    host_ = listen;
    auto python = LookPath("python3");
    if (!python) return "python3 is not installed";
    proc::SpawnOptions o;
    o.path = *python;
    o.argv = {"python3", envelopeSourceDir() + "/tests/testlib/envelope_server.py", recordPath, listen};
    if (!execPrefix.empty()) {
      auto first = LookPath(execPrefix[0]);
      if (!first) return execPrefix[0] + " is not installed";
      o.path = *first;
      std::vector<std::string> argv = execPrefix;
      argv.push_back(*python);
      argv.insert(argv.end(), o.argv.begin() + 1, o.argv.end());
      o.argv = std::move(argv);
    }
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return "cannot start the envelope server: " + child.error().text();
    child_ = std::make_unique<proc::Child>(std::move(*child));
    std::string line;
    if (auto why = readReadyLine(*child_, line); !why.empty()) return why;
    if (std::sscanf(line.c_str(), "READY %d", &port_) != 1) return "unexpected line: " + line;
    return "";
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // Queues scripted answers.
  void Script(const json& answers) {
    net::ClientRequest r;
    r.method = "POST";
    r.url = baseURL() + "/__script";
    r.body = answers.dump();
    auto resp = net::DoRequest(r);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(resp->status, 204);
  }

  // Every request recorded so far, in arrival order.
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty(record_), "\n")) {
      if (!TrimSpace(line).empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  std::string record_;
  std::string host_ = "127.0.0.1";
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
};

}  // namespace quarnel::testing
