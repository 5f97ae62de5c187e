/*
 * Starts a tunnel process, watches it to its end and provides the bounded waits for stopping it.
 * Start hands the pid, the child and the read end of the output pipe to a shared runtime; Watch
 * then has to run on another thread, because it collects the output, reaps the child and sets the
 * exited state that the stop wait polls for. Cancellation, reaping and destruction share one
 * mutex, so a signal sent to the pid cannot land after it was reaped. Watch works on a background
 * task whose stop token is its way out when the pipe stays open.
 */
#include "canvas/tunnel/cloudflared_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/strings.h"
#include "base/time.h"

extern char** environ;

namespace quarnel::mcp {

namespace {

// The stop token does not wake poll, so this bounds how long Watch takes to notice a stop request
// while nothing else happens.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);

}  // namespace

// ---- Output ring ----

void canvasCloudflareOutputRing::Append(std::string_view data) {
  if (capacity_ == 0) return;
  if (data.size() >= capacity_) {
    buf_.assign(data.substr(data.size() - capacity_));
    dropped_ = true;
    return;
  }
  // Here the new data is shorter than the capacity, so only older bytes can be pushed out: with
  // 16384 allowed, 16000 held and 1000 appended, the first 616 go.
  buf_.append(data);
  if (buf_.size() > capacity_) {
    // Drop whole chunks of the front at once so the buffer does not shift on every append.
    buf_.erase(0, buf_.size() - capacity_);
    dropped_ = true;
  }
}

std::string canvasCloudflareOutputRing::Contents() const {
  if (!dropped_) return buf_;
  const size_t nl = buf_.find('\n');
  // A single line longer than the ring has no later line to start from, so its tail is kept rather
  // than nothing.
  if (nl == std::string::npos) return buf_;
  return buf_.substr(nl + 1);
}

// ---- Arguments and environment ----

std::vector<std::string> canvasCloudflareTunnelArgs() { return {"tunnel", "--no-autoupdate", "run"}; }

std::vector<std::string> canvasCloudflareTunnelEnv(std::string_view token) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // Inherited entries are skipped because a duplicate name would leave it to the child which of
    // the two values it sees.
    if (HasPrefix(kv, "TUNNEL_TOKEN=") || HasPrefix(kv, "NO_COLOR=")) continue;
    env.emplace_back(kv);
  }
  env.emplace_back("NO_COLOR=1");
  env.push_back("TUNNEL_TOKEN=" + std::string(token));
  return env;
}

std::string canvasCloudflareLastLine(std::string_view output, std::string_view fallback) {
  const std::string trimmed = TrimSpace(output);
  const std::vector<std::string> lines = Split(trimmed, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = TrimSpace(*it);
    if (!line.empty()) return line;
  }
  return TrimSpace(fallback);
}

// ---- Runtime ----

Result<std::shared_ptr<canvasCloudflareRuntime>> canvasCloudflareRuntime::Start(const std::string& executable,
                                                                               std::string_view token) {
  proc::SpawnOptions opts;
  opts.path = executable;
  opts.argv = {executable};
  for (auto& a : canvasCloudflareTunnelArgs()) opts.argv.push_back(std::move(a));
  opts.env = canvasCloudflareTunnelEnv(token);
  // With its own group, the pid also addresses the process's descendants, which WaitCompleted and
  // the stop wait rely on.
  opts.new_process_group = true;
  opts.stdin_mode = proc::Stdio::kNull;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kStdout;
  auto child = proc::Spawn(opts);
  if (!child) return Fail(child.error());

  std::shared_ptr<canvasCloudflareRuntime> rt(new canvasCloudflareRuntime());
  rt->pid_ = child->pid();
  rt->outFd_ = child->ReleaseStdout();
  rt->child_ = std::move(*child);
  rt->startedAt = FormatRFC3339(SystemClock().Now());
  return rt;
}

canvasCloudflareRuntime::~canvasCloudflareRuntime() {
  // Watch sets this to -1 when it takes the pipe over, so the descriptor is closed by one of the
  // two, not both.
  if (outFd_ >= 0) ::close(outFd_);
  // A runtime dropped without its watch (the watcher could not start) must not leave the
  // process running or unreaped.
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0 && !child_.waited()) {
    ::kill(pid_, SIGKILL);
    (void)child_.Wait();
  }
}

void canvasCloudflareRuntime::Cancel() {
  std::lock_guard lock(mu_);
  if (canceled_) return;
  canceled_ = true;
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

bool canvasCloudflareRuntime::Canceled() const {
  std::lock_guard lock(mu_);
  return canceled_;
}

bool canvasCloudflareRuntime::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool canvasCloudflareRuntime::WaitCompleted() const {
  // The group can outlive the process, so a surviving descendant keeps this false even after Watch
  // has finished.
  if (pid_ > 0 && proc::GroupAlive(pid_)) return false;
  return Exited();
}

CanvasCloudflareExit canvasCloudflareRuntime::Watch(std::stop_token stop) {
  canvasCloudflareOutputRing ring;
  std::optional<proc::ExitStatus> status;
  Error waitError;
  int out = outFd_;
  outFd_ = -1;
  std::string buf(1 << 14, '\0');

  // A failed wait also counts as reaped: the loop can then end, and no further signal goes to a
  // pid whose state is unknown.
  auto reap = [&](bool block) {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    if (block) {
      auto r = child_.Wait();
      if (r) {
        status = *r;
      } else {
        waitError = r.error();
      }
      reaped_ = true;
      return;
    }
    auto r = child_.WaitFor(std::chrono::milliseconds(0));
    if (!r) {
      waitError = r.error();
      reaped_ = true;
    } else if (*r) {
      status = **r;
      reaped_ = true;
    }
  };
  auto isReaped = [&] {
    std::lock_guard lock(mu_);
    return reaped_;
  };

  // Both conditions are needed: output may still be buffered after the process ends, and a
  // descendant may hold the pipe open longer.
  while (!isReaped() || out >= 0) {
    if (stop.stop_requested()) {
      // The owner is going away: end the process if it still runs and leave the output of a
      // pipe that something outside the process still holds.
      {
        std::lock_guard lock(mu_);
        if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
      }
      reap(true);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int outIdx = -1, pidIdx = -1;
    if (out >= 0) {
      fds[n] = {out, POLLIN, 0};
      outIdx = static_cast<int>(n++);
    }
    const bool reaped = isReaped();
    // Once the process is reaped its pidfd must leave the set, since it stays readable and would
    // make every poll return at once.
    if (!reaped && child_.pidfd() >= 0) {
      fds[n] = {child_.pidfd(), POLLIN, 0};
      pidIdx = static_cast<int>(n++);
    }
    const int rc = ::poll(fds, n, static_cast<int>(kPollInterval.count()));
    if (rc < 0 && errno != EINTR) {
      // Polling cannot fail on valid descriptors; should it, fall back to a plain wait.
      if (out >= 0) {
        ::close(out);
        out = -1;
      }
      reap(true);
      break;
    }
    // A hangup is handled by reading too, because bytes may remain in the pipe; it is closed when
    // read returns 0, or on a real error.
    if (outIdx >= 0 && rc > 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(out, buf.data(), buf.size());
      if (got > 0) {
        ring.Append(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(out);
        out = -1;
      }
    }
    if (!reaped) {
      if (pidIdx >= 0) {
        if (rc > 0 && (fds[pidIdx].revents & POLLIN) != 0) reap(true);
      } else {
        // Without a pidfd the exit cannot wake poll, so each turn checks for it without blocking.
        reap(false);
      }
    }
  }
  if (out >= 0) ::close(out);

  CanvasCloudflareExit exit;
  exit.output = ring.Contents();
  {
    // From here WaitCompleted can turn true, possibly before the caller of Watch has handled the
    // returned result.
    std::lock_guard lock(mu_);
    exit.canceled = canceled_;
    exited_ = true;
  }
  if (!waitError.empty()) {
    exit.wait = Fail(waitError);
  } else if (status && !status->Success()) {
    exit.wait = Fail(status->String());
  }
  return exit;
}

Status waitForCanvasCloudflareRuntimeStop(const std::shared_ptr<canvasCloudflareRuntime>& runtime,
                                          std::chrono::milliseconds timeout, std::chrono::milliseconds killWait) {
  if (!runtime || runtime->pid() <= 0) return Ok();
  if (timeout.count() <= 0) timeout = std::chrono::seconds(5);
  // Checks before looking at the clock, so even a zero wait tests once. With the defaults, 5 s and
  // then 2 s, a failure takes about 7 s.
  auto waitUntil = [&](std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (runtime->WaitCompleted()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kStopCheckInterval);
    }
  };
  if (waitUntil(std::chrono::steady_clock::now() + timeout)) return Ok();
  (void)proc::SignalGroup(runtime->pid(), SIGKILL);
  if (waitUntil(std::chrono::steady_clock::now() + killWait)) return Ok();
  return Fail(kCanvasCloudflareNotClosed);
}

// ---- Tasks ----

canvasCloudflareTaskSet::~canvasCloudflareTaskSet() {
  std::list<entry> tasks;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but joined outside it, so a task that needs the lock
    // cannot block the join.
    tasks.swap(tasks_);
  }
  // All stops are requested before the first join, so the tasks wind down side by side.
  for (auto& t : tasks) t.thread.request_stop();
  // Each jthread joins as the list goes.
}

void canvasCloudflareTaskSet::Start(std::function<void(std::stop_token)> task) {
  std::list<entry> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into the other list and would lead the loop
      // there.
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared, so it stays valid for both the thread and the entry. A task must not
    // throw: an exception leaving a thread ends the program.
    tasks_.push_back(entry{std::jthread([task = std::move(task), finished](std::stop_token stop) {
                             task(stop);
                             finished->store(true);
                           }),
                           finished});
  }
  // The finished ones are joined here, outside the lock.
}

}  // namespace quarnel::mcp
