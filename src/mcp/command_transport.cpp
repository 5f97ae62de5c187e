/*
 * Talks to an MCP server running as a child process, one message per line over its standard input
 * and output. Start spawns the child and then a reader thread, which cuts the output into lines
 * and hands them to the session's handlers. Send writes on the caller's thread, one message at a
 * time under write_mu_. Close shuts the child's input, ends the process in stages, and only then
 * wakes the reader through a pipe, joins it and closes the remaining descriptors.
 */
#include "mcp/command_transport.h"

#include "base/pipe_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/spawn.h"

namespace quarnel::mcp {

namespace {

using namespace std::chrono_literals;

// The -1 makes a second call harmless and is how Send sees that the input is closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class CommandTransport final : public ClientTransport {
 public:
  explicit CommandTransport(CommandTransportOptions options) : options_(std::move(options)) {}
  ~CommandTransport() override { (void)Close(); }

  Status Start(const CancelToken&, TransportHandlers handlers) override {
    handlers_ = std::move(handlers);
    proc::SpawnOptions spawn;
    spawn.path = options_.executable;
    spawn.argv.push_back(options_.executable);
    spawn.argv.insert(spawn.argv.end(), options_.args.begin(), options_.args.end());
    spawn.env = options_.env;
    spawn.cwd = options_.working_dir;
    spawn.new_process_group = true;
    spawn.stdin_mode = proc::Stdio::kPipe;
    spawn.stdout_mode = proc::Stdio::kPipe;
    spawn.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(spawn);
    if (!child) return Fail(child.error());
    child_ = std::move(*child);
    // Set before the steps that can still fail, so that the Close on that path ends the child.
    started_ = true;
    stdin_fd_ = child_.ReleaseStdin();
    stdout_fd_ = child_.ReleaseStdout();
    // The reader watches for the child's end through a descriptor of its own: Close reaps
    // the child, which closes the child's pidfd, before the reader has stopped.
    if (child_.pidfd() >= 0) reader_pidfd_ = ::fcntl(child_.pidfd(), F_DUPFD_CLOEXEC, 0);
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      Error err = Error::System("pipe", errno);
      (void)Close();
      return Fail(std::move(err));
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    // Started last, since the loop uses the handlers and descriptors set above without a lock.
    reader_ = std::thread([this] { ReadLoop(); });
    return Ok();
  }

  Status Send(const CancelToken& cancel, std::string message, const std::string&) override {
    message.push_back('\n');
    // Held for the whole message: a line may take several writes, and another sender's bytes must
    // not land between them.
    std::lock_guard lock(write_mu_);
    if (stdin_fd_ < 0) return Fail("the server's standard input is closed");
    // Writing to a pipe nobody reads raises SIGPIPE, which by default ends the process. Held back,
    // the write fails with EPIPE instead.
    ScopedPipeSignalBlock no_sigpipe;
    std::string_view rest = message;
    while (!rest.empty()) {
      ssize_t n = ::write(stdin_fd_, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The child is not reading: wait for room, giving up with the token or at close.
        if (cancel.Done() || closing_) {
          // If nothing has gone out yet the stream is still whole, so only this message fails and
          // later ones can be sent.
          if (rest.size() != message.size()) {
            // Half a line went out: the stream cannot carry another message.
            CloseFd(stdin_fd_);
            if (handlers_.on_closed) handlers_.on_closed(Error("a message to the server was cut short"));
          }
          return Fail(cancel.Done() ? cancel.Err() : Error("the transport is closing"));
        }
        // The wait is cut into 100 ms slices so that the token and closing_ are looked at again
        // even if the child never reads.
        pollfd p{stdin_fd_, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
        continue;
      }
      Error err = Error::System("write to the server", errno);
      if (errno == EPIPE && handlers_.on_closed) handlers_.on_closed(Error("the server closed its input"));
      return Fail(std::move(err));
    }
    return Ok();
  }

  Status Close() override {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return close_status_;
    closed_ = true;
    if (!started_) return close_status_;
    // Set before write_mu_ is taken: a Send stuck on a full pipe holds that lock and lets go once
    // it sees the flag.
    closing_ = true;
    {
      std::lock_guard lock(write_mu_);
      CloseFd(stdin_fd_);
    }
    // The reader is still running here and keeps draining the output, so a child blocked on a full
    // pipe can finish writing and exit.
    close_status_ = EndChild();
    if (wake_write_ >= 0) {
      char b = 1;
      (void)!::write(wake_write_, &b, 1);
    }
    // Joined before the descriptors are closed, so the reader cannot poll a number that has been
    // closed or reused.
    if (reader_.joinable()) reader_.join();
    CloseFd(stdout_fd_);
    CloseFd(reader_pidfd_);
    CloseFd(wake_read_);
    CloseFd(wake_write_);
    return close_status_;
  }

 private:
  // Standard input is already closed: wait, then SIGTERM the group, wait, SIGKILL, wait.
  Status EndChild() {
    // The child leads its own group, so its pid is the group id. Copied now because child_ may be
    // moved away below.
    const pid_t pgid = child_.pid();
    bool ended = false;
    // Stage 0 only waits, as the closed input may be enough. With a close_stage of 5000 ms the
    // three waits take at most about 15 s.
    for (int stage = 0; stage < 3 && !ended; ++stage) {
      if (stage == 1) (void)proc::SignalGroup(pgid, SIGTERM);
      if (stage == 2) (void)proc::SignalGroup(pgid, SIGKILL);
      auto waited = child_.WaitFor(options_.close_stage);
      // A failed wait also ends the loop; only a wait that returns without a status moves on to
      // the next stage.
      ended = !waited || waited->has_value();
    }
    // Whatever the child left in its group goes with it.
    if (proc::GroupAlive(pgid)) (void)proc::SignalGroup(pgid, SIGKILL);
    if (ended) return Ok();
    // Still not gone: reap it whenever it ends.
    std::thread([child = std::move(child_)]() mutable { (void)child.Wait(); }).detach();
    return Fail("unresponsive subprocess");
  }

  void ReadLoop() {
    StdioLineSplitter lines(kMaxClientMessageBytes);
    char chunk[65536];
    const int pidfd = reader_pidfd_;
    while (true) {
      pollfd fds[3] = {{stdout_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {pidfd, POLLIN, 0}};
      // Without a pidfd the third entry is left out, and the end of the output is what shows that
      // the child is gone.
      const int n = ::poll(fds, pidfd >= 0 ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Closed(Error::System("poll", errno));
      }
      if (fds[1].revents != 0) return;  // Close is running
      // Handled before the exit check below, so output the child wrote just before exiting is
      // delivered first.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Closed(Error::System("read from the server", errno));
        }
        if (got == 0) return Closed(Error("the server closed its output"));
        if (auto st = lines.Feed(std::string_view(chunk, static_cast<size_t>(got)),
                                 [this](std::string_view line) {
                                   if (handlers_.on_message) handlers_.on_message(line);
                                 });
            !st) {
          return Closed(st.error());
        }
        continue;
      }
      // Needed besides end of file: a process the child started can keep the output open after the
      // child has gone.
      if (pidfd >= 0 && fds[2].revents != 0) return Closed(Error("the server process exited"));
    }
  }

  void Closed(Error reason) {
    if (handlers_.on_closed) handlers_.on_closed(std::move(reason));
  }

  const CommandTransportOptions options_;
  TransportHandlers handlers_;  // set by Start before the reader runs
  proc::Child child_;
  bool started_ = false;
  // Atomic because Close sets it without write_mu_ while Send reads it.
  std::atomic<bool> closing_{false};

  std::mutex write_mu_;
  int stdin_fd_ = -1;  // guarded by write_mu_
  int stdout_fd_ = -1;  // the reader's
  int reader_pidfd_ = -1;  // the reader's: a copy of the child's pidfd, -1 without one
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread reader_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  Status close_status_;  // guarded by close_mu_
};

}  // namespace

Status StdioLineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line) {
  // The kept rest holds no newline, so the search starts at the new bytes. With "ab" kept and
  // "c\nd" arriving, it starts at 2, finds the newline at 3, delivers "abc" and keeps "d".
  size_t scan = buffer_.size();
  buffer_.append(chunk);
  size_t start = 0;
  for (size_t nl = buffer_.find('\n', scan); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    std::string_view line(buffer_.data() + start, nl - start);
    start = nl + 1;
    // Measured before trimming, so trailing blanks count towards the limit.
    if (line.size() > max_bytes_) return Fail(std::string(kMessageTooLarge));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    // The view points into buffer_ and is valid only during the call; a callback that keeps the
    // text must copy it.
    if (!line.empty()) on_line(line);
  }
  buffer_.erase(0, start);
  // Stops a line that never ends from growing the buffer without bound.
  if (buffer_.size() > max_bytes_) return Fail(std::string(kMessageTooLarge));
  return Ok();
}

std::unique_ptr<ClientTransport> NewCommandTransport(CommandTransportOptions options) {
  return std::make_unique<CommandTransport>(std::move(options));
}

}  // namespace quarnel::mcp
