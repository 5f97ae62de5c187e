// A private session bus for tests (dbus-daemon on a socket in a temporary folder) with, on
// request, a fake notification server that owns org.freedesktop.Notifications and records
// every Notify call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/script_server.h"
#include "testlib/test_support.h"

namespace quarnel::app {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

class PrivateSessionBus {
 public:
  // Starts the bus, and the notification server on it when asked; it owns its name before
  // this returns.
  static Result<std::unique_ptr<PrivateSessionBus>> Start(bool withNotificationServer) {
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
    bus->address_ = "unix:path=" + bus->dir_.Sub("bus");
    // The services the bus starts (the accessibility bus launcher among them) put their
    // sockets in the runtime folder of the bus's environment, else under $HOME/.cache: a
    // folder of this bus's own keeps a test beside another from reaching the other's.
    const std::string runtime = bus->dir_.Sub("run");
    if (::mkdir(runtime.c_str(), 0700) != 0) return Fail("cannot make " + runtime);
    auto daemon = testing::ScriptServer::Start(
        {"dbus-daemon", "--session", "--nofork", "--address=" + bus->address_, "--print-address"}, "unix:",
        {"XDG_RUNTIME_DIR=" + runtime});
    if (!daemon) return Fail(daemon.error());
    bus->daemon_ = std::move(*daemon);
    bus->record_ = bus->dir_.Sub("notify.jsonl");
    testing::WriteFileOrDie(bus->record_, "");
    if (withNotificationServer) {
      if (auto st = bus->startNotificationServer(); !st) return Fail(st.error());
    }
    return bus;
  }

  // Starts the fake notification server; it owns its name when this returns.
  Status startNotificationServer(double slowDelaySeconds = 1) {
    // Debian's own interpreter: python3-dbus and python3-gi are Debian's packages, and the
    // python3 first on PATH may be another installation.
    auto server = testing::ScriptServer::Start(
        {kDebianPython, testing::TestSourceDir() + "/tests/app/support/fake_notification_server.py", "--address",
         address_, "--record", record_, "--delay", std::to_string(slowDelaySeconds)},
        "READY");
    if (!server) return Fail(server.error());
    server_ = std::move(*server);
    return Ok();
  }
  // Ends the fake notification server; its name leaves the bus with it.
  void stopNotificationServer() { server_.reset(); }

  const std::string& address() const { return address_; }

  // The Notify calls so far, oldest first.
  std::vector<json> calls() const {
    std::vector<json> out;
    for (const auto& line : Split(testing::ReadFileOrEmpty(record_), "\n")) {
      if (TrimSpace(line).empty()) continue;
      out.push_back(json::parse(line));
    }
    return out;
  }
  // Waits (generously) until at least n calls have arrived; the calls then.
  std::vector<json> waitCalls(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto got = calls();
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = calls();
    }
    return got;
  }

 private:
  PrivateSessionBus() = default;
  testing::TempDir dir_;
  std::string address_;
  std::string record_;
  std::unique_ptr<testing::ScriptServer> daemon_;
  std::unique_ptr<testing::ScriptServer> server_;
};

// Skips (fails under CI) when the bus or the fake server cannot run here.
#define QUARNEL_REQUIRE_SESSION_BUS_TOOLS()  \
  do {                                       \
    QUARNEL_REQUIRE_PROGRAM("dbus-daemon");  \
    QUARNEL_REQUIRE_PROGRAM("python3");      \
  } while (0)

}  // namespace quarnel::app
