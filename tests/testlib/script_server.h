// A helper program that tests run as a server (a python3 stub, a private bus with its fake
// service): started in its own process group, waited for until it prints its first line
// ("LISTENING <port>", "READY ..."), and ended with its whole group when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"

namespace quarnel::testing {

class ScriptServer {
 public:
  // Runs argv (argv[0] looked up on PATH) and waits up to 60 s for a first output line that
  // begins with `readyPrefix`; the line read otherwise is in the error.
  static Result<std::unique_ptr<ScriptServer>> Start(const std::vector<std::string>& argv,
                                                     const std::string& readyPrefix,
                                                     std::vector<std::string> extraEnv = {});
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The first line without its prefix and line feed.
  const std::string& ready() const { return ready_; }
  // The first number of that text ("LISTENING 4321" gives 4321), 0 when there is none.
  int port() const;
  // Ends the group now (also done on destruction).
  void Stop();

 private:
  ScriptServer() = default;
  proc::Child child_;
  std::string ready_;
  bool stopped_ = false;
};

}  // namespace quarnel::testing
