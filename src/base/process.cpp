/*
 * Runs a child program to its end while capturing bounded output, and looks up executables and
 * running processes. RunProcess spawns the child in its own group; then a single poll loop on the
 * calling thread feeds input, collects output, watches for the exit and applies the deadline,
 * cancellation and drain limit. begin_stop signals the group, reap records how the leader ended
 * and kills what is left of the group, and the pipes are drained after that. The token overload
 * turns a token's deadline into a time-out, and RunProcessOutput folds the result through
 * status().
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the output pipes may stay open after the group was killed before the run gives
// up on them (a descendant that left the group can hold them).
constexpr auto kPipeDrainLimit = std::chrono::seconds(2);

// Sole owner of a descriptor. Moving leaves -1 behind and Close may be called again, so each
// descriptor is closed once; the poll loop also uses valid() as its record of which pipes are
// still open.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs this process starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::System("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Any one of the three execute bits is enough; whether this user may run the file is not tested.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Appends up to the limit; reports whether anything was dropped. With `keepTail` the oldest
// bytes make room instead, so the buffer holds the last `limit` bytes.
void AppendLimited(std::string& buf, const char* data, size_t n, size_t limit, bool& truncated,
                   bool keepTail = false) {
  if (keepTail) {
    // The new data alone fills the buffer, so older bytes go entirely. With limit 4, "ab" followed
    // by "cdefg" leaves "defg". Exactly limit bytes into an empty buffer drop nothing and do not
    // set truncated.
    if (n >= limit) {
      if (n > limit || !buf.empty()) truncated = true;
      buf.assign(data + (n - limit), limit);
      return;
    }
    if (buf.size() + n > limit) {
      // Drops just enough of the oldest bytes: with limit 4, "abc" followed by "de" loses one byte
      // and becomes "bcde".
      buf.erase(0, buf.size() + n - limit);
      truncated = true;
    }
    buf.append(data, n);
    return;
  }
  if (buf.size() >= limit) {
    if (n > 0) truncated = true;
    return;
  }
  size_t room = limit - buf.size();
  if (n > room) {
    truncated = true;
    n = room;
  }
  buf.append(data, n);
}

}  // namespace

Status ProcessResult::status() const {
  // Time-out and cancellation come before the exit data, because a stopped child often ends by a
  // signal and would otherwise be reported as "signal: killed". They stay failures even when the
  // child exits with 0 after being told to stop.
  if (timed_out) return Fail("context deadline exceeded");
  if (canceled) return Fail("context canceled");
  proc::ExitStatus st;
  st.exited = term_signal == 0;
  st.code = exit_code;
  st.signal = term_signal;
  if (st.Success()) return Ok();
  return Fail(st.String());
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_list) {
  std::string n(name);
  auto not_found = [&] {
    return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", quote(n))));
  };
  if (n.empty()) return not_found();
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(Error(fmt::format("exec: {}: no such executable file", quote(n))));
  }
  std::string list;
  // A given but empty list searches nothing; only nullopt falls back to the environment.
  if (path_list) {
    list = std::string(*path_list);
  } else if (const char* p = std::getenv("PATH")) {
    list = p;
  }
  for (const auto& dir : Split(list, ":")) {
    // Only absolute folders count: an empty or relative element would make the answer
    // depend on the working folder, so a project could plant its own "npm" or "python3".
    if (!path::IsAbs(dir)) continue;
    std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Result<ProcessResult> RunProcess(const ProcessOptions& options, std::stop_token stop) {
  if (options.program.empty()) return Fail("fork/exec: no program given");

  const bool separate = options.error_output == ErrorOutputMode::kSeparate;
  proc::SpawnOptions spawn;
  spawn.path = options.program;
  spawn.argv.push_back(options.program);
  for (const auto& a : options.args) spawn.argv.push_back(a);
  spawn.env = options.env;
  spawn.cwd = options.dir;
  // Makes the child's pid the id of its group, which is what kill_group signals.
  spawn.new_process_group = true;
  spawn.new_session = options.new_session;
  spawn.stdin_mode = options.input.empty() ? proc::Stdio::kNull : proc::Stdio::kPipe;
  spawn.stdout_mode = proc::Stdio::kPipe;
  switch (options.error_output) {
    case ErrorOutputMode::kCombined: spawn.stderr_mode = proc::Stdio::kStdout; break;
    case ErrorOutputMode::kSeparate: spawn.stderr_mode = proc::Stdio::kPipe; break;
    case ErrorOutputMode::kDiscard: spawn.stderr_mode = proc::Stdio::kNull; break;
  }

  // The waker lets a cancellation interrupt the wait below at once.
  auto wake_pipe = MakePipe();
  // The waker is made before the child starts, so failing here leaves no process behind.
  if (!wake_pipe) return Fail(wake_pipe.error());
  ::fcntl(wake_pipe->write.get(), F_SETFL, O_NONBLOCK);

  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  const pid_t pid = child.pid();
  Fd out_fd(child.ReleaseStdout());
  Fd err_fd(separate ? child.ReleaseStderr() : -1);
  Fd in_fd(child.ReleaseStdin());

  ProcessResult result;
  result.pid = pid;
  // Runs before the start time is taken and before output is read, so time spent here does not
  // count against the time-out but does delay the draining of the pipes.
  if (options.on_started) options.on_started(pid);

  // Runs on the thread that requests the stop, or right here when the stop was already requested.
  // It is declared after wake_pipe and so destroyed before it, which keeps the descriptor open for
  // as long as the callback can run.
  std::stop_callback on_stop(stop, [fd = wake_pipe->write.get()] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  });

  // A blocking write could deadlock: the child stuck on a full output pipe while this loop is
  // stuck on its full input pipe.
  if (in_fd.valid()) ::fcntl(in_fd.get(), F_SETFL, O_NONBLOCK);
  size_t input_written = 0;

  const auto start = SteadyClock::now();
  const bool has_deadline = options.timeout.count() > 0;
  const auto deadline = start + options.timeout;
  bool exited = false;
  bool stopping = false;         // the group was sent its stop signal
  bool killed = false;           // the kill signal went out
  SteadyClock::time_point kill_at{};   // when the kill signal follows the terminate signal
  SteadyClock::time_point drain_until{};

  auto kill_group = [&](int sig) { (void)proc::SignalGroup(pid, sig); };
  // Takes effect once. Callers set timed_out or canceled only while stopping is false, so the
  // first reason wins and the two are never both set. With a time-out of 5 s and a grace of 2 s,
  // SIGTERM goes out at 5 s and SIGKILL at about 7 s.
  auto begin_stop = [&] {
    if (stopping) return;
    stopping = true;
    if (options.kill_grace.count() > 0) {
      kill_group(SIGTERM);
      kill_at = SteadyClock::now() + options.kill_grace;
    } else {
      kill_group(SIGKILL);
      killed = true;
    }
  };
  auto reap = [&](bool block) {
    auto r = block ? child.WaitFor(std::chrono::hours(24 * 365)) : child.WaitFor(std::chrono::milliseconds(0));
    // A good result without a value means the child is still running. A failed wait counts as
    // ended so that the loop can finish, leaving exit_code at -1.
    if (r && !r->has_value()) return;
    exited = true;
    if (r) {
      const auto& st = **r;
      if (st.exited) {
        result.exit_code = st.code;
      } else {
        result.term_signal = st.signal;
      }
    }
    // Leftovers of the group would keep the pipes open: a finished run ends them.
    kill_group(SIGKILL);
    drain_until = SteadyClock::now() + kPipeDrainLimit;
  };

  char buf[65536];
  while (true) {
    bool out_open = out_fd.valid();
    bool err_open = err_fd.valid();
    // Both conditions are needed: a child may close its output and keep running, and output may
    // still sit in the pipes after it has ended.
    if (exited && !out_open && !err_open) break;
    auto now = SteadyClock::now();
    if (exited && now >= drain_until) break;
    if (!exited && stop.stop_requested() && !stopping) {
      result.canceled = true;
      begin_stop();
    }
    if (!exited && has_deadline && now >= deadline && !stopping) {
      result.timed_out = true;
      begin_stop();
    }
    if (!exited && stopping && !killed && now >= kill_at) {
      kill_group(SIGKILL);
      killed = true;
    }

    const int pidfd = exited ? -1 : child.pidfd();
    std::vector<pollfd> fds;
    // -1 marks a descriptor that is not polled this round; ready() answers false for it.
    int idx_out = -1, idx_err = -1, idx_pid = -1, idx_wake = -1, idx_in = -1;
    if (out_open) { idx_out = static_cast<int>(fds.size()); fds.push_back({out_fd.get(), POLLIN, 0}); }
    if (err_open) { idx_err = static_cast<int>(fds.size()); fds.push_back({err_fd.get(), POLLIN, 0}); }
    if (pidfd >= 0) { idx_pid = static_cast<int>(fds.size()); fds.push_back({pidfd, POLLIN, 0}); }
    // The wake byte is never read, so the pipe stays readable. Once a stop has begun it is left
    // out, or poll would return at once every time.
    if (!stopping) { idx_wake = static_cast<int>(fds.size()); fds.push_back({wake_pipe->read.get(), POLLIN, 0}); }
    if (in_fd.valid()) { idx_in = static_cast<int>(fds.size()); fds.push_back({in_fd.get(), POLLOUT, 0}); }

    // Wake for the next due moment: the deadline, the kill after the grace, the drain limit,
    // and without a process descriptor a short poll of the child.
    auto wait = std::chrono::milliseconds(-1);
    auto consider = [&](SteadyClock::time_point t) {
      // The cast rounds down, so one millisecond is added to avoid waking just before the due
      // moment: 2.7 ms left becomes a wait of 3 ms.
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) +
               std::chrono::milliseconds(1);
      // A moment already past must become 0, since poll takes a negative wait as no limit.
      if (d.count() < 0) d = std::chrono::milliseconds(0);
      if (wait.count() < 0 || d < wait) wait = d;
    };
    if (!exited && has_deadline && !stopping) consider(deadline);
    if (!exited && stopping && !killed) consider(kill_at);
    if (exited) consider(drain_until);
    if (!exited && pidfd < 0) consider(now + std::chrono::milliseconds(20));

    int pr = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) {
      begin_stop();
      if (!exited) reap(true);
      break;
    }
    if (pr <= 0) {
      // This path skips the check at the end of the loop, so without a process descriptor the
      // child has to be looked at here.
      if (!exited && pidfd < 0) reap(false);
      continue;
    }
    auto ready = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };
    if (ready(idx_out)) {
      ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Reading goes on after the limit is reached, with the surplus dropped, so the child never
        // blocks on a full pipe.
        AppendLimited(result.output, buf, static_cast<size_t>(n), options.output_limit,
                      result.output_truncated, options.keep_output_tail);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_fd.Close();
      }
    }
    if (ready(idx_err)) {
      ssize_t n = ::read(err_fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Each stream has the full limit to itself, but both report through the same
        // output_truncated flag.
        AppendLimited(result.error_output, buf, static_cast<size_t>(n), options.output_limit,
                      result.output_truncated, options.keep_output_tail);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        err_fd.Close();
      }
    }
    if (ready(idx_in)) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        in_fd.Close();
      } else {
        ssize_t n = ::write(in_fd.get(), options.input.data() + input_written,
                            options.input.size() - input_written);
        // A pipe may take only part of the data; the next round goes on from this offset. Closing
        // after the last byte gives the child its end of input.
        if (n > 0) input_written += static_cast<size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) ||
            input_written >= options.input.size()) {
          in_fd.Close();
        }
      }
    }
    if (ready(idx_wake) && !exited && !stopping) {
      result.canceled = true;
      begin_stop();
    }
    // Done after the reads. Output still in the pipes is not lost, because the loop keeps draining
    // until they close or the drain limit passes.
    if (!exited && (ready(idx_pid) || pidfd < 0)) reap(false);
  }
  if (!exited) reap(true);
  return result;
}

Result<ProcessResult> RunProcess(const ProcessOptions& options, const CancelToken& cancel) {
  if (cancel.Done()) return Fail(cancel.Err());
  auto remaining = cancel.Remaining();
  if (!remaining) return RunProcess(options, cancel.stop_token());
  ProcessOptions bounded = options;
  // The token may run out between the Done() test and here. Zero would mean no time-out at all, so
  // the shortest real one is used.
  if (remaining->count() <= 0) remaining = std::chrono::milliseconds(1);
  // The shorter limit wins: 30 s in the options and 12 s left on the token give 12 s, as does an
  // option of 0.
  if (bounded.timeout.count() <= 0 || *remaining < bounded.timeout) bounded.timeout = *remaining;
  return RunProcess(bounded, cancel.stop_token());
}

ProcessOutcome RunProcessOutput(const ProcessOptions& options, std::stop_token stop) {
  auto r = RunProcess(options, std::move(stop));
  if (!r) return {"", Fail(r.error())};
  // Output captured before a failure, time-out or cancellation is still handed back beside the
  // failing status.
  return {std::move(r->output), r->status()};
}

ProcessOutcome RunProcessOutput(const ProcessOptions& options, const CancelToken& cancel) {
  auto r = RunProcess(options, cancel);
  if (!r) return {"", Fail(r.error())};
  return {std::move(r->output), r->status()};
}

Result<std::string> ProcessExecutable(int pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::System("readlink", link, errno));
  // readlink adds no terminating zero; its return value is the only sign of where the path ends.
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(buf, kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::vector<int>> ListProcessIDs() {
  std::vector<int> ids;
  DIR* d = ::opendir("/proc");
  if (!d) return Fail(Error::System("open", "/proc", errno));
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the last character count, which skips entries such as "self".
    // The list is a snapshot, and a process in it may be gone before the caller uses its id.
    if (end && *end == '\0' && v > 0) ids.push_back(static_cast<int>(v));
  }
  ::closedir(d);
  return ids;
}

}  // namespace quarnel
