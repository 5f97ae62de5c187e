/*
 * Runs tools in a process group of their own, either streaming their lines to a callback or
 * collecting the output as one string. The streaming run is a single poll loop over both output
 * pipes, the child and a wake pipe; it moves from running to SIGTERM to SIGKILL when the token
 * ends. Leaving the loop takes both the child's exit and the end of its output, or a time limit on
 * that output. The token's error takes precedence over the exit status.
 */
#include "runtimes/runtime_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"

namespace quarnel::runtimes {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex g_timings_mu;
RunnerTimings g_timings;  // guarded by g_timings_mu

// Owns one descriptor.
class Fd {
 public:
  // A negative number means no descriptor. Close may be called repeatedly, and the poll loop uses
  // valid() to see which streams are still open.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

RunnerTimings runnerTimings() {
  std::lock_guard lock(g_timings_mu);
  return g_timings;
}

void SetRunnerTimings(RunnerTimings t) {
  std::lock_guard lock(g_timings_mu);
  g_timings = t;
}

Status runStreamingCommandWithEnv(const CancelToken& cancel, const RuntimeProgress& log,
                                  const std::vector<std::string>& env, const std::string& executable,
                                  const std::vector<std::string>& args) {
  // A token that has already ended starts no process.
  if (cancel.Done()) return Fail(cancel.Err());
  const RunnerTimings timings = runnerTimings();

  // Lines of both streams pass one emitter, one at a time.
  std::mutex emitMu;
  // Keeps the last non-blank error lines for the failure text; older ones are dropped as new ones
  // arrive.
  std::deque<std::string> stderrTail;
  auto emit = [&](const std::string& stream, const std::string& line) {
    std::lock_guard lock(emitMu);
    if (stream == "stderr" && !TrimSpace(line).empty()) {
      stderrTail.push_back(line);
      if (stderrTail.size() > kStderrTailLines) stderrTail.pop_front();
    }
    if (log) log(stream, line);
  };
  commandLineWriter outWriter("stdout", emit);
  commandLineWriter errWriter("stderr", emit);

  // The waker lets the token's stop interrupt the wait at once.
  int wake[2];
  // Non-blocking, so the stop callback cannot hang on a full pipe; if it is full, a waiting byte
  // already does the job.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::System("pipe", errno));
  Fd wakeRead(wake[0]), wakeWrite(wake[1]);

  proc::SpawnOptions spawn;
  spawn.path = executable;
  spawn.argv.push_back(executable);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // An empty list leaves the environment unset in the options instead of passing the child an
  // empty one.
  if (!env.empty()) spawn.env = env;
  // The child's pid is then also its group id, so signals reach the processes it starts as well.
  spawn.new_process_group = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  const pid_t pgid = child.pid();
  Fd outFd(child.ReleaseStdout());
  Fd errFd(child.ReleaseStderr());
  ::fcntl(outFd.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errFd.get(), F_SETFL, O_NONBLOCK);

  // If stop was requested before this point, the callback runs right here, so the request is not
  // lost. Being declared after wakeWrite, it is unregistered before that descriptor closes.
  std::stop_callback onStop(cancel.stop_token(), [fd = wakeWrite.get()] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  });

  bool exited = false;
  proc::ExitStatus exitStatus;
  bool stopping = false, killed = false;
  SteadyClock::time_point killAt{}, outputUntil{};
  // An empty value means the child still runs. A failed wait counts as an exit, so the loop cannot
  // wait forever for a child it can no longer observe. The exit starts the limit on remaining
  // output.
  auto reap = [&](bool block) {
    auto r = block ? child.WaitFor(std::chrono::hours(24 * 365)) : child.WaitFor(std::chrono::milliseconds(0));
    if (r && !r->has_value()) return;
    exited = true;
    if (r) exitStatus = **r;
    outputUntil = SteadyClock::now() + timings.outputCloseWait;
  };
  // Takes effect once; repeated calls must not send SIGTERM again or push the kill moment further
  // away.
  auto beginStop = [&] {
    if (stopping) return;
    stopping = true;
    (void)proc::SignalGroup(pgid, SIGTERM);
    killAt = SteadyClock::now() + timings.killGrace;
  };

  char buf[65536];
  // Reads until the pipe is empty for now. End of file, or an error other than EINTR and EAGAIN,
  // closes the descriptor and so removes it from the next poll.
  auto drain = [&](Fd& fd, commandLineWriter& w) {
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        w.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Close();
    }
  };

  while (true) {
    const auto now = SteadyClock::now();
    if (cancel.Done()) beginStop();
    if (stopping && !killed && now >= killAt) {
      (void)proc::SignalGroup(pgid, SIGKILL);
      killed = true;
    }
    if (exited) {
      // A stopped run ends only once its group is gone or has been killed.
      const bool groupSettled = !stopping || killed || !proc::GroupAlive(pgid);
      // A process left in the background can hold the pipes open after the child has exited;
      // outputUntil keeps it from holding up the run.
      if (groupSettled && ((!outFd.valid() && !errFd.valid()) || now >= outputUntil)) break;
    }

    std::vector<pollfd> fds;
    int iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (outFd.valid()) { iOut = static_cast<int>(fds.size()); fds.push_back({outFd.get(), POLLIN, 0}); }
    if (errFd.valid()) { iErr = static_cast<int>(fds.size()); fds.push_back({errFd.get(), POLLIN, 0}); }
    // Dropped after the exit, because the descriptor of an ended process stays readable and poll
    // would return at once each time.
    const int pidfd = exited ? -1 : child.pidfd();
    if (pidfd >= 0) { iPid = static_cast<int>(fds.size()); fds.push_back({pidfd, POLLIN, 0}); }
    // The wake byte is never read, so the pipe is left out once stopping has begun; otherwise it
    // would keep waking the loop.
    if (!stopping) { iWake = static_cast<int>(fds.size()); fds.push_back({wakeRead.get(), POLLIN, 0}); }

    // Wake for the next due moment: the token's deadline, the kill after the grace, the end
    // of the output wait, and a short poll of the child and of a group being stopped.
    std::chrono::milliseconds wait(-1);
    auto consider = [&](SteadyClock::time_point t) {
      // The cast cuts off fractions, so 0.4 ms left would become 0 and spin; the added 1 ms makes
      // poll return just after the moment. Moments well past give 0, and -1 means no limit.
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
      if (d.count() < 0) d = std::chrono::milliseconds(0);
      if (wait.count() < 0 || d < wait) wait = d;
    };
    if (!stopping && cancel.deadline()) consider(*cancel.deadline());
    // Looks at the group at least every 50 ms, since the end of its last process is not something
    // poll reports here.
    if (stopping && !killed) consider(std::min(killAt, now + std::chrono::milliseconds(50)));
    if (exited) consider(outputUntil);
    // Without a process descriptor the exit can be noticed only by asking every 20 ms.
    if (!exited && pidfd < 0) consider(now + std::chrono::milliseconds(20));

    int pr = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) {
      beginStop();
      (void)proc::SignalGroup(pgid, SIGKILL);
      killed = true;
      if (!exited) reap(true);
      break;
    }
    // Accepts any event, not only POLLIN, because a closed pipe may report just a hang-up and
    // drain must then see the end of file.
    auto ready = [&](int i) { return i >= 0 && pr > 0 && fds[i].revents != 0; };
    if (ready(iOut)) drain(outFd, outWriter);
    if (ready(iErr)) drain(errFd, errWriter);
    if (ready(iWake)) beginStop();
    if (!exited && (ready(iPid) || pidfd < 0)) reap(false);
  }
  if (!exited) reap(true);
  // Nothing of the run's group outlives it.
  (void)proc::SignalGroup(pgid, SIGKILL);
  // Flushed before stderrTail is read, so that a last line without a newline can still reach the
  // error text.
  outWriter.flush();
  errWriter.flush();

  // Checked first, so a run whose token ended reports that, even if the tool exited with success.
  if (cancel.Done()) return Fail(cancel.Err());
  if (exitStatus.Success()) return Ok();
  Error runError(exitStatus.String());
  std::lock_guard lock(emitMu);
  if (stderrTail.empty()) return Fail(std::move(runError));
  std::string tail = JoinStrings(std::vector<std::string>(stderrTail.begin(), stderrTail.end()), "\n");
  if (tail.size() > kStderrTailBytes) tail.resize(kStderrTailBytes);
  Error e(fmt::format("{}: {}", runError.text(), tail));
  e.WithCause(std::move(runError));
  return Fail(std::move(e));
}

Result<std::string> runCommandWithEnv(const CancelToken& cancel, const std::vector<std::string>& env,
                                      const std::string& executable, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.program = executable;
  opts.args = args;
  if (!env.empty()) opts.env = env;
  opts.error_output = ErrorOutputMode::kCombined;
  opts.kill_grace = runnerTimings().killGrace;
  auto outcome = RunProcessOutput(opts, cancel);
  // On failure the collected output is dropped and only the process error is returned.
  if (!outcome.status) return Fail(outcome.status.error());
  return outcome.output;
}

}  // namespace quarnel::runtimes
