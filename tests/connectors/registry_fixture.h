// A connector registry for the tests: the Python server of fixtures/registry_server.py on a
// loopback port, answering routes the test writes and recording every request.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

// Why python3 cannot run the fixture, or "".
inline std::string RegistryFixtureUnavailable() {
  auto found = LookPath("python3");
  return found ? "" : "python3 is not installed";
}

// The constructor starts the server and waits for it to write its port to a file; after that, test
// and server share only files. A failed or too slow start does not throw: port_ stays 0 and up()
// returns false, so a test must check up() before using Url().
class RegistryFixture {
 public:
  explicit RegistryFixture(const quarnel::testing::TempDir& dir)
      : routes_(dir.Sub("registry-routes.json")), record_(dir.Sub("registry-record.jsonl")) {
    // Written before the spawn, so the server can find a valid, empty route table from its first
    // moment.
    quarnel::testing::WriteFileOrDie(routes_, "{}");
    const char* src = std::getenv("QUARNEL_TEST_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tests/connectors/fixtures/registry_server.py";
    const std::string portFile = dir.Sub("registry-port");
    proc::SpawnOptions o;
    o.path = "python3";
    o.argv = {"python3", script, routes_, record_, portFile};
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    // Generous: Python starts slowly on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string text = quarnel::testing::ReadFileOrEmpty(portFile);
      if (!text.empty()) {
        port_ = std::atoi(text.c_str());
        break;
      }
      // Doubles as the pause between polls, at most 20 ms each. Once the child has ended there is
      // no point in waiting out the 60 seconds.
      if (auto ended = child_.WaitFor(std::chrono::milliseconds(20)); ended && *ended) break;
    }
  }
  ~RegistryFixture() {
    // A child already waited for is left alone, because its pid may by then belong to another
    // process. A failed spawn leaves no pid to signal.
    if (child_.pid() > 0 && !child_.waited()) {
      (void)proc::SignalGroup(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  bool up() const { return port_ > 0; }
  std::string Url(const std::string& path = "/catalog") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces every route: path -> {status, body, padTo, location}.
  void Routes(const json& routes) const {
    // The rename replaces the file in one step, so a server reading at that moment sees the old
    // routes or the new ones, never half a document.
    quarnel::testing::WriteFileOrDie(routes_ + ".tmp", routes.dump());
    std::rename((routes_ + ".tmp").c_str(), routes_.c_str());
  }
  // The registry envelope around a document.
  static std::string Envelope(const json& data, int code = 0, const std::string& message = "") {
    return json{{"code", code}, {"message", message}, {"data", data}}.dump();
  }
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty(record_), "\n")) {
      if (line.empty()) continue;
      // Parsing without exceptions lets a line that is not complete JSON be skipped, such as one
      // the server is still writing.
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::string routes_;
  std::string record_;
  proc::Child child_;
  int port_ = 0;
};

}  // namespace quarnel::connectors::testing
