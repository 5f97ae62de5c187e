// One running cloudflared tunnel process: started in a process group of its own with the
// token in its environment (never on its command line, which every local user can read),
// its output kept as a bounded ring of the last bytes, a watch that reaps it and drains its
// output, and the waits a stop uses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"

namespace quarnel::mcp {

inline constexpr const char* kCanvasCloudflareNotClosed = "Cloudflare Tunnel 未能完全关闭，已取消本次重启";
inline constexpr const char* kCanvasCloudflareUnexpectedExit = "cloudflared exited unexpectedly";
// Bytes of the process's output kept: only its last lines are ever used.
inline constexpr size_t kCanvasCloudflareOutputBytes = 16 * 1024;

// The last `capacity` bytes written to it.
class canvasCloudflareOutputRing {
 public:
  explicit canvasCloudflareOutputRing(size_t capacity = kCanvasCloudflareOutputBytes) : capacity_(capacity) {}
  void Append(std::string_view data);
  // The kept bytes; when older bytes were dropped, the first (partial) line is dropped too.
  std::string Contents() const;

 private:
  size_t capacity_;
  std::string buf_;
  bool dropped_ = false;
};

// The arguments of the tunnel run: "tunnel", "--no-autoupdate", "run". The token goes in the
// environment.
std::vector<std::string> canvasCloudflareTunnelArgs();
// The program's environment without TUNNEL_TOKEN and NO_COLOR, then "NO_COLOR=1" and
// "TUNNEL_TOKEN=<token>".
std::vector<std::string> canvasCloudflareTunnelEnv(std::string_view token);

// The last line of the trimmed output that is not blank after trimming, else the trimmed
// fallback.
std::string canvasCloudflareLastLine(std::string_view output, std::string_view fallback);

// How the process ended, as the watch saw it.
struct CanvasCloudflareExit {
  bool canceled = false;  // the runtime's cancellation ended it
  Status wait;            // Ok for exit status 0, else "exit status 1", "signal: killed", ...
  std::string output;     // the kept output
};

class canvasCloudflareRuntime {
 public:
  // Starts `executable` with the tunnel arguments and environment in a new process group,
  // standard output and error into one pipe, standard input from /dev/null.
  static Result<std::shared_ptr<canvasCloudflareRuntime>> Start(const std::string& executable,
                                                                std::string_view token);
  ~canvasCloudflareRuntime();
  canvasCloudflareRuntime(const canvasCloudflareRuntime&) = delete;
  canvasCloudflareRuntime& operator=(const canvasCloudflareRuntime&) = delete;

  // The process id, which is also its process group id.
  pid_t pid() const { return pid_; }

  // The cancellation handle: kills the process (the process alone) and marks the end as
  // canceled. Later calls do nothing.
  void Cancel();
  bool Canceled() const;

  // Reaps the process and drains its output until the output closes (every holder of the
  // pipe has ended), then marks it exited and answers how it ended. Called once, on the
  // watcher task. A stop request abandons the output of a pipe still held elsewhere; the
  // process itself is killed and reaped first when it still runs.
  CanvasCloudflareExit Watch(std::stop_token stop);

  // The "exited" signal: closed once Watch has reaped the process and drained its output.
  bool Exited() const;

  // True when nothing of the process group is alive and the process has exited.
  bool WaitCompleted() const;

  // Fields kept for the service; guarded by the service's lock, not by this object.
  std::vector<std::string> logs;  // the start line, then the output's lines when it ended
  bool done = false;              // the process has ended
  std::string exitErr;            // why it ended
  std::string startedAt;          // RFC 3339 with seconds

 private:
  canvasCloudflareRuntime() = default;

  proc::Child child_;
  pid_t pid_ = -1;
  int outFd_ = -1;  // the read end of the output pipe; owned by Watch once it runs

  mutable std::mutex mu_;
  bool canceled_ = false;  // guarded by mu_
  bool reaped_ = false;    // guarded by mu_; once set the pid may be reused, so no signal goes to it
  bool exited_ = false;    // guarded by mu_
};

// Waits for the runtime to end: every 50 ms checks WaitCompleted until `timeout` (5 s when 0
// or less) has passed, then kills the process group and checks for `killWait` more; fails
// with kCanvasCloudflareNotClosed when it did not end. No runtime is done at once.
Status waitForCanvasCloudflareRuntimeStop(const std::shared_ptr<canvasCloudflareRuntime>& runtime,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds killWait = std::chrono::seconds(2));

// The background tasks of the tunnel (watchers, delayed group kills). Destruction requests
// every task to stop and joins it; finished tasks are joined when the next one starts.
class canvasCloudflareTaskSet {
 public:
  canvasCloudflareTaskSet() = default;
  ~canvasCloudflareTaskSet();
  canvasCloudflareTaskSet(const canvasCloudflareTaskSet&) = delete;
  canvasCloudflareTaskSet& operator=(const canvasCloudflareTaskSet&) = delete;

  void Start(std::function<void(std::stop_token)> task);

 private:
  struct entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<entry> tasks_;  // guarded by mu_
};

}  // namespace quarnel::mcp
