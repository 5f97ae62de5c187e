// Drives pb_node, a phone bridge service in a process of its own: operations as JSON lines
// on its standard input, answers and events read from its standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"

namespace quarnel::phone_bridge::testing {

class PbNode {
 public:
  struct Options {
    std::string base;
    std::string home;            // HOME of the process (the receive folder's home)
    std::string interfacesFile;  // a fake interface list; the system's when empty
    std::vector<std::string> execPrefix;  // e.g. to run inside a network namespace
    std::string listen = "127.0.0.1";     // the LAN server's and the responder's address
    std::vector<std::string> env;         // extra environment entries ("NAME=value")
    // The responder's UDP port: in the host's namespace a free loopback one when 0, else the
    // program's own (17889) when 0.
    int discoveryPort = 0;
    // The longest wait for one address of its HTTP scans; the program's own when 0.
    int scanRequestMs = 0;
  };
  // Starts pb_node and waits for its ready line; ok() tells whether that worked.
  explicit PbNode(Options options);
  // Sends "close" when it still runs, then waits for it to end (killing it after a guard).
  ~PbNode();

  bool ok() const { return ready_; }
  // Ends the process with SIGKILL at once (a crash) and reaps it.
  void Kill();
  pid_t pid() const { return child_.pid(); }
  // Sends an operation and waits for its answer line ({"id", "result"} or {"id", "error"}).
  json Call(const std::string& op, json fields = json::object());
  // Waits for an event of that name after the index-th line read; returns its line number
  // and payload.
  std::optional<std::pair<size_t, json>> WaitEvent(const std::string& name, size_t after = 0,
                                                   std::chrono::seconds wait = std::chrono::seconds(60));
  std::vector<json> Lines();

 private:
  void readLoop();
  proc::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  bool eof_ = false;
  bool ready_ = false;
  bool killed_ = false;
  int nextID_ = 1;
};

}  // namespace quarnel::phone_bridge::testing
