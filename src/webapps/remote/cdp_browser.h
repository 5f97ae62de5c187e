// One headless Chromium driven over the DevTools pipe (descriptors 3 and 4; no debugging
// port for any local process): its start with the program's fixed options, the commands of
// its owner with their answers and events handed to the owner's thread, the watch on
// browser-level commands left unanswered, and its end as a process tree.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/devtools_pipe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/spawn.h"

namespace quarnel::webapps::remote {

// The one environment setting through which tests let the browser trust their test
// certificate and map test host names: a JSON object {"spkiList": "<base64 SPKI hashes,
// comma separated>", "hostResolverRules": "<rules>"}; nothing else of it is read.
inline constexpr const char* kRemoteWebTestBrowserEnv = "QUARNEL_REMOTE_WEB_TEST_BROWSER";

// How long a browser-level command (Target.*, Browser.*, the browser's own Fetch and
// Storage) may stay unanswered before the browser counts as hung and is ended.
inline constexpr std::chrono::seconds kBrowserCommandLimit{10};

struct CdpBrowserOptions {
  std::string program;      // the Chromium executable (FindChromium)
  std::string userDataDir;  // an existing private folder: the browser's profile
};

// The arguments Chromium is started with (without the program itself).
std::vector<std::string> cdpBrowserArguments(const CdpBrowserOptions& options, bool asRoot,
                                             const std::string& testSetting);

class CdpBrowser {
 public:
  // Runs a step on the owner's thread.
  using Post = std::function<void(std::function<void()>)>;
  // Events of the browser, on the owner's thread.
  using Event = std::function<void(const std::string& method, const json& params, const std::string& session)>;
  // The pipe ended (the browser exited or closed it), on the owner's thread, once.
  using Ended = std::function<void(const std::string& reason)>;

  // Starts the browser in a session of its own, its output drained to a bounded log, and
  // waits (on the caller's thread, up to 60 s) until it answers Browser.getVersion.
  static Result<std::unique_ptr<CdpBrowser>> Start(const CdpBrowserOptions& options, Post post, Event on_event,
                                                   Ended on_ended);
  // Ends the browser's tree now (no grace) and waits for it.
  ~CdpBrowser();
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // Sends a command; its answer reaches `reply` on the owner's thread. A command of the
  // browser itself (session "") whose domain is Target or Browser is watched (Overdue).
  Result<int> Send(const std::string& method, const json& params, const std::string& session = "",
                   DevToolsReply reply = {});
  // Sends a command and waits for its answer on the caller's thread (up to
  // kBrowserCommandLimit); only while the browser is being set up, before its owner's
  // thread handles anything of it.
  Result<json> CallNow(const std::string& method, const json& params);
  // The method of a watched command sent more than kBrowserCommandLimit before `now` and
  // still unanswered. Owner's thread.
  std::optional<std::string> Overdue(std::chrono::steady_clock::time_point now) const;

  // Asks the browser to close and ends its tree on a thread of its own: after `grace` the
  // whole session is killed. Finished() turns true once nothing of it runs.
  void End(std::chrono::milliseconds grace);
  bool Finished() const { return finished_.load(); }

  pid_t pid() const { return pid_; }
  bool ended() const { return pipe_ == nullptr || pipe_->ended(); }
  // The last lines the browser wrote (at most 64 KiB).
  std::string Log() const;

 private:
  CdpBrowser() = default;
  void Reap(std::chrono::milliseconds grace);

  Post post_;
  pid_t pid_ = -1;
  proc::Child child_;
  std::unique_ptr<DevToolsPipe> pipe_;

  // Owner's thread only: watched commands by id, with method and send time.
  std::map<int, std::pair<std::string, std::chrono::steady_clock::time_point>> watched_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
  std::jthread drain_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> ending_{false};
  std::jthread reaper_;
};

// Every process whose session id is `sid` (the browser and what it started), from /proc.
std::vector<pid_t> sessionMembers(pid_t sid);

}  // namespace quarnel::webapps::remote
