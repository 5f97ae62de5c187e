/*
 * Builds Chromium's command line, starts the browser in a process session of its own with two
 * pipes for DevTools traffic, and kills that whole session at the end. Start returns a browser
 * only after Browser.getVersion was answered; afterwards commands go out through Send, while
 * answers, events and the pipe's end come back as steps given to the owner's post function. Those
 * steps share an alive flag with the browser, which the destructor clears so that late steps do
 * nothing. End and the destructor share the ending flag, so the tree is reaped once.
 */
#include "webapps/remote/cdp_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/json.h"
#include "base/test_switches.h"
#include "base/strings.h"

namespace quarnel::webapps::remote {

namespace {

using namespace std::chrono_literals;

constexpr size_t kLogLimit = 64 * 1024;

// The session must be empty: Target.setAutoAttach sent to a page's session is not watched, the
// same command sent to the browser itself is. A root Fetch.enable is not watched either.
bool watchedMethod(const std::string& method, const std::string& session) {
  return session.empty() && (HasPrefix(method, "Target.") || HasPrefix(method, "Browser."));
}

}  // namespace

std::vector<std::string> cdpBrowserArguments(const CdpBrowserOptions& options, bool asRoot,
                                             const std::string& testSetting) {
  std::vector<std::string> args = {
      "--headless",
      // Commands and events on descriptors 3 and 4 only: no local process can reach a port.
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.userDataDir,
      // Saved site passwords stay in the profile, never in the user's keyring.
      "--password-store=basic",
      // History navigations load again, so the navigation policy sees them.
      "--disable-back-forward-cache",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
      "--disable-breakpad",
      "--no-pings",
      "--mute-audio",
      "--disable-dev-shm-usage",
  };
  // Chromium's own sandbox cannot start as root (CI containers); as a normal user it stays on.
  if (asRoot) args.push_back("--no-sandbox");
  // A setting that does not parse or is no object is ignored, and a member counts only when it is
  // a non-empty string, so the list stays the fixed one otherwise.
  if (!testSetting.empty()) {
    auto parsed = ParseJSON(testSetting);
    if (parsed && parsed->is_object()) {
      if (auto v = parsed->find("spkiList"); v != parsed->end() && v->is_string() && !v->get<std::string>().empty()) {
        args.push_back("--ignore-certificate-errors-spki-list=" + v->get<std::string>());
      }
      if (auto v = parsed->find("hostResolverRules");
          v != parsed->end() && v->is_string() && !v->get<std::string>().empty()) {
        args.push_back("--host-resolver-rules=" + v->get<std::string>());
      }
    }
  }
  args.push_back("about:blank");
  return args;
}

std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  if (sid <= 0) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps names that are a whole positive number: "self" stops at its first character, "12x"
    // leaves a rest.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    // "<pid> (<name>) <state> <ppid> <pgrp> <session> ...": the name may hold anything but
    // ends at the last ")". Zombies count as gone.
    auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // The fields start after the name, so 0 is the state and 3 the session: "812 (a) b) S 1 812
    // 812" gives "S" and "812".
    auto fields = Split(TrimSpace(std::string_view(*stat).substr(close + 1)), " ");
    if (fields.size() < 4 || fields[0] == "Z" || fields[0] == "X") continue;
    if (std::strtol(fields[3].c_str(), nullptr, 10) == sid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

Result<std::unique_ptr<CdpBrowser>> CdpBrowser::Start(const CdpBrowserOptions& options, Post post, Event on_event,
                                                      Ended on_ended) {
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return Fail(Error::System("pipe", errno));
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    // Saved first because the closes below may overwrite errno.
    int err = errno;
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return Fail(Error::System("pipe", err));
  }
  const char* test = TestSwitch(kRemoteWebTestBrowserEnv);
  proc::SpawnOptions o;
  o.path = options.program;
  o.argv = {options.program};
  for (auto& a : cdpBrowserArguments(options, ::geteuid() == 0, test != nullptr ? test : "")) o.argv.push_back(a);
  // The child leads its new session, so its pid is also the session id that Reap looks for.
  o.new_session = true;
  o.stdin_mode = proc::Stdio::kNull;
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kStdout;
  // Order matters: the browser reads commands on descriptor 3 and writes answers on 4.
  o.extra_fds = {to_browser[0], from_browser[1]};
  // The child's ends are closed here whether or not it started: a write end kept open in this
  // process would hold back the end of file when the browser exits.
  auto child = proc::Spawn(o);
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  if (!child) {
    ::close(to_browser[1]);
    ::close(from_browser[0]);
    return Fail(child.error());
  }
  // From here a failed return destroys this object, and its destructor kills the started process.
  std::unique_ptr<CdpBrowser> browser(new CdpBrowser());
  browser->post_ = post;
  browser->pid_ = child->pid();
  int out = child->ReleaseStdout();
  browser->child_ = std::move(*child);
  CdpBrowser* self = browser.get();
  browser->drain_ = std::jthread([self, out] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(self->log_mu_);
      self->log_.append(chunk, static_cast<size_t>(n));
      // Drops the oldest bytes: 65000 kept and 4096 read make 69096, so 3560 go and 65536 stay.
      if (self->log_.size() > kLogLimit) self->log_.erase(0, self->log_.size() - kLogLimit);
    }
    ::close(out);
  });
  // Held by the callbacks as a shared copy, since a posted step may run after the browser object
  // is gone and must then have something valid to ask.
  auto alive = browser->alive_;
  auto pipe = DevToolsPipe::Open(
      to_browser[1], from_browser[0],
      [post, on_event, alive](const std::string& method, const json& params, const std::string& session) {
        post([on_event, alive, method, params, session] {
          if (alive->load()) on_event(method, params, session);
        });
      },
      [post, on_ended, alive](const std::string& reason) {
        post([on_ended, alive, reason] {
          if (alive->load()) on_ended(reason);
        });
      });
  if (!pipe) return Fail(pipe.error());
  browser->pipe_ = std::move(*pipe);
  // A slow, loaded machine may take a while to bring the browser up.
  auto version = browser->pipe_->Call("Browser.getVersion", json::object(), "", 60s);
  if (!version) {
    std::string log = browser->Log();
    Error e = Error::Wrap("start Chromium: ", version.error());
    if (!TrimSpace(log).empty()) {
      e = Error(fmt::format("{} ({})", e.message(), ClipForMessage(TrimSpace(log), 400)));
    }
    return Fail(e);
  }
  return browser;
}

CdpBrowser::~CdpBrowser() {
  // Cleared before anything else, so steps already posted do not reach the owner's callbacks
  // during the teardown. The pipe is dropped only after the reaping, which still uses it, and the
  // log thread is joined last, when its writers have been killed.
  alive_->store(false);
  if (!ending_.exchange(true)) {
    Reap(0ms);
  } else if (reaper_.joinable()) {
    reaper_.join();
  }
  pipe_.reset();
  if (drain_.joinable()) drain_.join();
}

Result<int> CdpBrowser::Send(const std::string& method, const json& params, const std::string& session,
                             DevToolsReply reply) {
  if (!pipe_) return Fail(std::string(kDevToolsPipeEnded));
  const bool watch = watchedMethod(method, session);
  auto alive = alive_;
  auto post = post_;
  // The id is known only after the pipe took the command, while the answer may arrive before that.
  // Send therefore has to run on the owner's thread: the posted step then reads the id after this
  // function has stored it.
  auto id = std::make_shared<int>(0);
  auto sent = pipe_->Send(method, params, session,
                          [this, alive, post, reply = std::move(reply), id, watch](Result<json> r) mutable {
                            post([this, alive, reply = std::move(reply), id, watch, r = std::move(r)]() mutable {
                              if (!alive->load()) return;
                              if (watch) watched_.erase(*id);
                              if (reply) reply(std::move(r));
                            });
                          });
  if (!sent) return sent;
  *id = *sent;
  if (watch) watched_[*sent] = {method, std::chrono::steady_clock::now()};
  return sent;
}

Result<json> CdpBrowser::CallNow(const std::string& method, const json& params) {
  if (!pipe_) return Fail(std::string(kDevToolsPipeEnded));
  return pipe_->Call(method, params, "", std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserCommandLimit));
}

std::optional<std::string> CdpBrowser::Overdue(std::chrono::steady_clock::time_point now) const {
  for (auto& [id, entry] : watched_) {
    // Strictly more than the limit: a command sent 10 s ago still passes, one sent 10.25 s ago is
    // reported.
    if (now - entry.second > kBrowserCommandLimit) return entry.first;
  }
  return std::nullopt;
}

void CdpBrowser::End(std::chrono::milliseconds grace) {
  // The first call fixes the grace; a later one with a shorter grace changes nothing.
  if (ending_.exchange(true)) return;
  reaper_ = std::jthread([this, grace] { Reap(grace); });
}

void CdpBrowser::Reap(std::chrono::milliseconds grace) {
  if (grace > 0ms && pipe_ && !pipe_->ended()) {
    (void)pipe_->Send("Browser.close", json::object());
    auto done = child_.WaitFor(grace);
    (void)done;
  }
  // The browser and every helper it started share its session.
  for (int round = 0; round < 50; ++round) {
    (void)proc::SignalGroup(pid_, SIGKILL);
    // Listed afresh in each round, because a helper may have left the process group or been
    // started since the last look. The rounds stop early once the session is empty and the child
    // has been waited for.
    auto left = sessionMembers(pid_);
    for (pid_t p : left) ::kill(p, SIGKILL);
    if (!child_.waited()) (void)child_.WaitFor(100ms);
    if (left.empty() && child_.waited()) break;
  }
  if (!child_.waited()) (void)child_.Wait();
  // Set last, since the controller destroys a retiring browser once it sees this.
  finished_.store(true);
}

std::string CdpBrowser::Log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

}  // namespace quarnel::webapps::remote
