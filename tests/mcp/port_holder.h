// Real processes that hold a loopback TCP port for the port-handling tests: another program
// (a Python listener), or a second copy of the running test binary (the same executable),
// which listens when started with QUARNEL_TEST_HOLD_PORT set.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"
#include "testlib/loopback_port.h"

namespace quarnel::mcp::testing {

// A port that was free a moment ago (testlib).
using quarnel::testing::FreeLoopbackPort;

// Why the outside tools these tests need (python3, lsof) are missing, or "".
std::string PortToolsUnavailable();

class PortHolder {
 public:
  // A Python program listening on 127.0.0.1:port.
  static Result<PortHolder> Python(int port);
  // This test binary again, listening on 127.0.0.1:port; with `home` set, under that HOME
  // (another profile of the same program) instead of this process's.
  static Result<PortHolder> SelfCopy(int port, const std::string& home = "");

  PortHolder(PortHolder&&) = default;
  PortHolder& operator=(PortHolder&&) = default;
  // Kills and reaps the process when it still runs.
  ~PortHolder();

  int pid() const { return child_.pid(); }
  // True while the process has not ended (it is reaped as soon as it ends).
  bool Running();

 private:
  PortHolder() = default;
  static Result<PortHolder> Start(proc::SpawnOptions options);
  proc::Child child_;
  bool ended_ = false;
};

// Runs at the start-up of every test binary that links this file: when QUARNEL_TEST_HOLD_PORT
// is set, listens on that port, says "ready" on standard output and sleeps until it is
// ended, never reaching the tests.
void HoldPortIfAsked();

}  // namespace quarnel::mcp::testing
