/*
 * Checks command requests, captures output, interprets how a process ended and stops process
 * trees. newCommandRuntimeForeground hands the child to a detached waiter thread, which pumps the
 * streams, collects the exit and then publishes it in Shared; isDone, error and waitDoneUntil read
 * only that state. The stop functions signal the tree, poll until it is gone and kill it when the
 * grace period runs out. With a record at hand, a tree counts as gone only once the waiter has
 * published the end and no process of the group is left.
 */
#include "commands/foreground.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::commands {

namespace {

// The code that marks the failure of an unsuccessful process end; never shown, since the
// mapping of failures reads only the text of such a failure.
constexpr const char* kProcessExitCode = "PROCESS_EXIT";

using SteadyClock = std::chrono::steady_clock;

// Resetting to -1 makes a repeated close harmless and lets the pump use "fd >= 0" as its test for
// an open stream.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- Request rules ----

std::chrono::milliseconds effectiveCommandTimeout(std::chrono::milliseconds requested) {
  // Zero and negative requests get the default. Small positive ones are kept as they are, so 1 ms
  // stays 1 ms.
  if (requested.count() <= 0) return kDefaultCommandTimeout;
  if (requested > kMaxCommandTimeout) return kMaxCommandTimeout;
  return requested;
}

// The first broken rule decides the error: a blank command that also asks for the network below
// Full Access reports COMMAND_NOT_FOUND.
Status validateCommandRuntimeRequest(const commandRuntimeRequest& req) {
  const int level = normalizeCommandPermissionLevel(req.PermissionLevel);
  if (TrimSpace(req.Command).empty()) return FailRuntime("COMMAND_NOT_FOUND", "command 不能为空", false);
  if (TrimSpace(req.RootPath).empty()) return FailRuntime("PATH_NOT_FOUND", "命令根目录不能为空", false);
  if (req.AllowNetwork && level != kPermissionFullAccess) {
    return FailRuntime("NETWORK_NOT_ALLOWED", "当前权限不允许联网", false);
  }
  if (req.LegacyHost && level != kPermissionFullAccess) {
    return FailRuntime("COMMAND_NOT_ALLOWED", "只有 Full Access 可使用旧版 Windows 主机命令范围", false);
  }
  return Ok();
}

// This is a plain substring search over the joined, lower-cased line, so a word counts inside a
// longer one too: "cat daemon.log" is reported as detached.
bool commandLooksDetached(std::string_view command, const std::vector<std::string>& args) {
  std::string line(command);
  for (const auto& a : args) line += " " + a;
  line = ToLower(line);
  for (std::string_view word : {"nohup", "disown", "setsid", "daemon", "start-stop-daemon"}) {
    if (line.find(word) != std::string::npos) return true;
  }
  // "sleep 5 &" matches by its ending and "sleep 5 & echo ok" by the spaced ampersand, while "make
  // && make test" matches neither.
  return HasSuffix(TrimSpace(line), "&") || line.find(" & ") != std::string::npos;
}

std::string normalizeCommandCwdForResult(std::string_view cwd) {
  std::string t = TrimSpace(cwd);
  // Only these spellings of the root are folded into one; "./src" stays "./src".
  if (t.empty() || t == "." || t == "./") return ".";
  return t;
}

bool commandPathWithin(const std::string& root, const std::string& p) {
  // Links are resolved on both sides, so a link inside the root that leads out is judged by its
  // target. A path that cannot be resolved is compared as given.
  auto rel = path::Rel(path::EvalSymlinks(root).value_or(root), path::EvalSymlinks(p).value_or(p));
  // With root "/a/c", "/a/b" gives "../b" and is outside, while a folder named "..data" in the
  // root is inside, because only a whole ".." component counts.
  return rel && *rel != ".." && !HasPrefix(*rel, "../");
}

// ---- Output capture ----

size_t commandOutputWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Counts every byte offered, including those dropped below.
  bytesSeen_ += static_cast<int64_t>(bytes.size());
  if (limit_ > 0) {
    // With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and sets truncated_; a write of 2
    // fills the buffer without setting it. A limit of 0 keeps everything.
    size_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
    if (room == 0) {
      if (!bytes.empty()) truncated_ = true;
    } else if (room < bytes.size()) {
      buffer_.append(bytes.substr(0, room));
      truncated_ = true;
    } else {
      buffer_.append(bytes);
    }
  } else {
    buffer_.append(bytes);
  }
  // Reports the full size even when bytes were dropped, so reaching the limit does not look like a
  // short write.
  return bytes.size();
}

std::string commandOutputWriter::String() const {
  std::lock_guard lock(mu_);
  // The marker is added only on reading and comes on top of the limit.
  return truncated_ ? buffer_ + "\n...[truncated]" : buffer_;
}

int64_t commandOutputWriter::bytesSeen() const {
  std::lock_guard lock(mu_);
  return bytesSeen_;
}

bool commandOutputWriter::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

// ---- Exit outcomes ----

Error commandProcessExitError(const proc::ExitStatus& status) {
  // The status travels as text, from which commandRuntimeExitCode later parses the number.
  return Error(kProcessExitCode, status.String());
}

// Searches the cause chain for the first process end. "exit status 3" gives 3, an end described in
// other words gives -1, and a failure with no process end in its chain gives no value.
std::optional<int> commandRuntimeExitCode(const Error& outcome) {
  for (const Error* e = &outcome; e != nullptr; e = e->cause()) {
    if (e->code() != kProcessExitCode) continue;
    constexpr std::string_view prefix = "exit status ";
    const std::string& m = e->message();
    if (!HasPrefix(m, prefix)) return -1;
    int code = -1;
    auto [ptr, ec] = std::from_chars(m.data() + prefix.size(), m.data() + m.size(), code);
    if (ec != std::errc()) return -1;
    return code;
  }
  return std::nullopt;
}

std::optional<commandRuntimeError> commandRuntimeSandboxStartupFailure(bool sandboxed,
                                                                       const Error& outcome,
                                                                       std::string_view stderrText) {
  // An empty outcome is a success, so a command that merely prints one of the markers and succeeds
  // is not taken for a sandbox failure.
  if (!sandboxed || outcome.empty()) return std::nullopt;
  std::string text = ToLower(TrimSpace(std::string(stderrText) + "\n" + outcome.text()));
  for (std::string_view marker :
       {"quarnel_sandbox_launcher_unavailable", "sandbox_apply:", "sandbox-exec: operation not permitted",
        "creating new namespace failed", "bwrap: creating new namespace",
        "bubblewrap: operation not permitted", "unshare failed: operation not permitted"}) {
    if (text.find(marker) != std::string::npos) {
      // The message uses the standard error text in its own letter case. If that is blank, the
      // outer trim removes the space left after the colon.
      return commandRuntimeError{"COMMAND_SANDBOX_UNAVAILABLE",
                                 TrimSpace("命令沙箱不可用: " + TrimSpace(stderrText)), true};
    }
  }
  return std::nullopt;
}

// ---- The running command and its waiter ----

struct commandRuntimeForeground::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  bool done = false;  // guarded by mu
  Error waitErr;      // guarded by mu; written once before done
};

namespace {

// Copies both output streams into their writers and feeds standard input until both outputs
// have reached end of file. Runs on the waiter task.
void pumpStreams(proc::Child& child, const commandRuntimeForeground::Streams& streams) {
  // Writing to a standard input whose reader is gone must fail with EPIPE, not end the
  // program: the signal is blocked on this task only.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  // The descriptors now belong to this function, which closes each of them on every way out.
  int outFd = child.ReleaseStdout();
  int errFd = child.ReleaseStderr();
  int inFd = child.ReleaseStdin();
  std::string_view pending = streams.stdinText;
  // With nothing to send, closing at once gives the child end of file; a program that reads its
  // input would otherwise wait forever.
  if (inFd >= 0 && pending.empty()) closeFd(inFd);
  // A blocking write of a large input could hang while the child itself is stuck on a full output
  // pipe that nobody drains.
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);

  char buf[65536];
  // Only the outputs keep the loop going; unsent input does not. A descendant that inherited an
  // output and keeps it open holds off end of file, and so the command's end.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed streams get no slot, so the positions shift from round to round; -1 marks a stream
    // that was not polled.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) { outIdx = n; fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { errIdx = n; fds[n++] = {errFd, POLLIN, 0}; }
    if (inFd >= 0) { inIdx = n; fds[n++] = {inFd, POLLOUT, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, commandOutputWriter& w) {
      // Any event leads to a read, a hang-up included, so data still in the pipe is fetched before
      // read returns 0 and the stream is closed.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        w.Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, *streams.stdoutWriter);
    drain(errIdx, errFd, *streams.stderrWriter);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // The reader is gone, so the rest of the input is dropped; this is not a failure of the
      // command.
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        closeFd(inFd);
      } else {
        ssize_t wrote = ::write(inFd, pending.data(), pending.size());
        // A pipe may take only part: if 65536 of 100000 bytes are written, 34464 stay pending for
        // the next round.
        if (wrote > 0) pending.remove_prefix(static_cast<size_t>(wrote));
        if ((wrote < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) closeFd(inFd);
      }
    }
  }
  closeFd(outFd);
  closeFd(errFd);
  closeFd(inFd);
  // Consume a SIGPIPE this task may have caught, so that nothing stays pending.
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
}

}  // namespace

commandRuntimeForeground::commandRuntimeForeground(int pid, bool fullAccess, std::shared_ptr<Shared> shared,
                                                   std::unique_ptr<commandRuntimeProcessContainer> container,
                                                   std::unique_ptr<commandRuntimeSupervisor> supervisor)
    : pid_(pid),
      fullAccess_(fullAccess),
      shared_(std::move(shared)),
      container_(std::move(container)),
      supervisor_(std::move(supervisor)) {}

commandRuntimeForeground::~commandRuntimeForeground() = default;

std::shared_ptr<commandRuntimeForeground> commandRuntimeForeground::newCommandRuntimeForeground(
    proc::Child child, std::unique_ptr<commandRuntimeProcessContainer> container,
    std::unique_ptr<commandRuntimeSupervisor> supervisor, bool fullAccess, Streams streams) {
  auto shared = std::make_shared<Shared>();
  // Read before the child is moved into the thread below.
  const int pid = child.pid();
  std::shared_ptr<commandRuntimeForeground> fg(new commandRuntimeForeground(
      pid, fullAccess, shared, std::move(container), std::move(supervisor)));
  // The waiter owns the process and shares only the done state, so a record dropped early
  // (or a process that cannot be stopped) never blocks its owner.
  std::thread([shared, child = std::move(child), streams = std::move(streams)]() mutable {
    // The streams are finished before the exit is collected, so nothing more is written to the
    // output writers once done is set.
    pumpStreams(child, streams);
    Error outcome;
    auto status = child.Wait();
    if (!status) {
      outcome = status.error();
    } else if (!status->Success()) {
      outcome = commandProcessExitError(*status);
    }
    {
      // Outcome and flag change under one lock, so whoever sees done also sees the final waitErr.
      std::lock_guard lock(shared->mu);
      shared->waitErr = std::move(outcome);
      shared->done = true;
    }
    shared->cv.notify_all();
  }).detach();
  return fg;
}

// Empty both for a success and for a command still running, so it means something only once isDone
// is true.
Error commandRuntimeForeground::error() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waitErr;
}

// The container is moved out under the lock and closed outside it. When a run and an outside stop
// both call this, one closes it and the other gets Ok, possibly before that close has finished.
Status commandRuntimeForeground::closeContainer() {
  std::unique_ptr<commandRuntimeProcessContainer> taken;
  {
    std::unique_lock lock(mu_);
    taken = std::move(container_);
  }
  if (!taken) return Ok();
  return taken->Close();
}

// Same hand-over as closeContainer: one caller closes, later ones get Ok.
Status commandRuntimeForeground::closeSupervisor() {
  std::unique_ptr<commandRuntimeSupervisor> taken;
  {
    std::unique_lock lock(mu_);
    taken = std::move(supervisor_);
  }
  if (!taken) return Ok();
  return taken->Close();
}

bool commandRuntimeForeground::isDone() const {
  std::lock_guard lock(shared_->mu);
  return shared_->done;
}

bool commandRuntimeForeground::waitDoneUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_until(lock, until, [&] { return shared_->done; });
}

// A stop request ends the wait early; the result is still the done state, so false means "not
// ended yet" for a stop and for a passed deadline alike.
bool commandRuntimeForeground::waitDoneUntil(const std::stop_token& stop,
                                             std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_until(lock, stop, until, [&] { return shared_->done; });
}

// ---- Stopping a tree ----

namespace {

// Polls until the end was collected (when `fg` is given) and the group is gone, or the
// deadline passes; true when gone.
bool pollTreeGone(const commandRuntimeForeground* fg, int pid, SteadyClock::time_point deadline) {
  for (;;) {
    // Without a record there is no collected end to wait for, and the process group alone decides.
    bool done = fg == nullptr || fg->isDone();
    // Tested before the deadline, so even a zero grace recognises a tree that is already gone.
    if (done && !ProcessTreeAlive(pid)) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    auto next = std::min(now + kTreePollTick, deadline);
    // Until the end is published, waiting on the record wakes at once when it comes. After that
    // only other members of the group remain, which notify nobody, so plain sleeping between
    // checks has to do.
    if (!done) {
      fg->waitDoneUntil(next);
    } else {
      std::this_thread::sleep_until(next);
    }
  }
}

Result<bool> killAndWait(const commandRuntimeForeground* fg, int pid, std::chrono::milliseconds killWindow) {
  // A failed kill matters only while the tree is alive; it may have ended just before the signal.
  if (auto st = TerminateProcessTree(pid, true); !st && ProcessTreeAlive(pid)) {
    return FailRuntime("PROCESS_CLEANUP_FAILED", "无法强制终止命令进程树: " + st.error().text(), true);
  }
  if (!pollTreeGone(fg, pid, SteadyClock::now() + killWindow)) {
    return FailRuntime("PROCESS_CLEANUP_FAILED", "命令进程树未能在清理窗口内退出", true);
  }
  return true;
}

}  // namespace

Result<bool> waitCommandRuntimeTree(const commandRuntimeForeground& fg, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds killWindow) {
  // False means the tree went within the grace period, true that it had to be killed. The kill
  // window starts only after the grace has run out.
  if (pollTreeGone(&fg, fg.pid(), SteadyClock::now() + grace)) return false;
  return killAndWait(&fg, fg.pid(), killWindow);
}

treeStopOutcome stopForegroundCommandTree(const commandRuntimeForeground& fg) {
  // The gentle signal goes first; as with the kill, its failure is ignored when the tree has
  // already gone.
  if (auto st = TerminateProcessTree(fg.pid(), false); !st && ProcessTreeAlive(fg.pid())) {
    return {"", FailRuntime("PROCESS_CLEANUP_FAILED", "无法停止命令进程树: " + st.error().text(), true)};
  }
  auto forced = waitCommandRuntimeTree(fg, kTreeStopGrace, kTreeKillWindow);
  if (!forced) return {"", Fail(forced.error())};
  // Names the strongest signal that was needed: a tree gone within kTreeStopGrace gives "SIGTERM",
  // one that outlasted it "SIGKILL".
  return {*forced ? "SIGKILL" : "SIGTERM", Ok()};
}

// Sends no gentle signal: what is left of the group gets the grace period to end by itself and is
// then killed. Works from the pid alone, without a foreground record.
Status cleanupDetachedCommandRuntimeTree(int pid, std::chrono::milliseconds grace,
                                         std::chrono::milliseconds killWindow) {
  if (pollTreeGone(nullptr, pid, SteadyClock::now() + grace)) return Ok();
  auto killed = killAndWait(nullptr, pid, killWindow);
  if (!killed) return Fail(killed.error());
  return Ok();
}

}  // namespace quarnel::commands
