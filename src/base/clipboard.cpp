#include "base/clipboard.h"

#include "base/pipe_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/spool_file.h"
#include "base/spawn.h"
#include "base/strings.h"

namespace quarnel::clipboard {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The part of a tool's output that goes into an error message.
constexpr size_t kOutputLimit = 64u << 10;

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string readOutput(int fd) { return TrimSpace(ReadSpoolFile(fd, kOutputLimit)); }

// Writes all bytes to the non-blocking descriptor before the deadline. False when the reader
// went away (it ended; its status tells why) or the deadline passed.
bool writeAll(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

// The command line that writes the type (or text) with the session's tool.
std::vector<std::string> writeCommand(Session s, std::string_view type) {
  if (s == Session::kWayland) {
    std::vector<std::string> argv{"wl-copy"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", std::string(type)});
    return argv;
  }
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-i"};
  if (!type.empty()) argv.insert(argv.end() - 1, {"-t", std::string(type)});
  return argv;
}

// Runs the writing tool and feeds it through `feed` (called with a writer of chunks).
std::optional<ToolFailure> runWriter(std::string_view type,
                                     const std::function<Status(const std::function<bool(std::string_view)>&)>& feed) {
  auto session = DetectSession();
  if (!session) return ToolFailure{session.error(), ""};
  auto spool = OpenSpoolFile("quarnel-clip");
  if (!spool) return ToolFailure{spool.error(), ""};
  const int fd = spool->get();
  std::vector<std::string> argv = writeCommand(*session, type);
  auto child = SpawnWithOutputTo(argv, fd, proc::Stdio::kPipe);
  if (!child) return ToolFailure{child.error(), ""};
  const SteadyClock::time_point deadline = SteadyClock::now() + kClipboardToolWait;
  Status fed = Ok();
  {
    ScopedPipeSignalBlock guard;
    const int in = child->stdin_fd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    bool open = true;
    fed = feed([&](std::string_view chunk) {
      if (open && !writeAll(in, chunk, deadline)) open = false;
      return open;
    });
    child->CloseStdin();
  }
  const auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(), std::chrono::milliseconds(100));
  auto ended = child->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  std::optional<ToolFailure> failure;
  if (!ended) {
    failure = ToolFailure{ended.error(), ""};
  } else if (!ended->has_value()) {
    // A foreground process that does not end is stopped alone: its group may already hold
    // the selection's server.
    ::kill(child->pid(), SIGKILL);
    (void)child->Wait();
    failure = ToolFailure{Error(fmt::format("{} did not finish within {}s", argv.front(), kClipboardToolWait.count())),
                          readOutput(fd)};
  } else if (!(*ended)->Success()) {
    failure = ToolFailure{Error((*ended)->String()), readOutput(fd)};
  } else if (!fed) {
    failure = ToolFailure{fed.error(), ""};
  }
  return failure;
}

std::vector<std::string> readCommand(Session s, std::string_view type) {
  if (s == Session::kWayland) {
    std::vector<std::string> argv{"wl-paste", "--no-newline"};
    if (type == "TARGETS") return {"wl-paste", "--list-types"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", std::string(type)});
    return argv;
  }
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
  if (!type.empty()) argv.insert(argv.end() - 1, {"-t", std::string(type)});
  return argv;
}

}  // namespace

Result<Session> DetectSession() {
  if (envSet("WAYLAND_DISPLAY")) return Session::kWayland;
  if (envSet("DISPLAY")) return Session::kX11;
  return Fail(kClipboardUnavailable);
}

// Waits until reading the clipboard gives back what was just written, at most two seconds.
// The writing tool ends before the process it leaves behind serving the selection has told the
// display server that it owns it (xclip forks with that request still unsent), so a read at
// once can still reach the previous owner. Data larger than kConfirmLimit is not compared; a
// clipboard another program took meanwhile only costs the wait.
namespace {

constexpr size_t kConfirmLimit = 8u << 20;

void awaitOwnership(std::string_view type, std::string_view data) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  for (;;) {
    auto back = Read(type);
    if (back && *back == data) return;
    if (SteadyClock::now() >= deadline) return;
    ::usleep(20000);
  }
}

}  // namespace

std::optional<ToolFailure> Write(std::string_view type, std::string_view data) {
  auto failure = runWriter(type, [&](const std::function<bool(std::string_view)>& write) {
    (void)write(data);
    return Ok();
  });
  if (!failure && data.size() <= kConfirmLimit) awaitOwnership(type, data);
  return failure;
}

std::optional<ToolFailure> WriteFile(std::string_view type, const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ToolFailure{Error::System("open", path, errno), ""};
  auto failure = runWriter(type, [&](const std::function<bool(std::string_view)>& write) -> Status {
    std::string buf(64u << 10, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::System("read", path, errno));
      if (n == 0) return Ok();
      if (!write(std::string_view(buf.data(), static_cast<size_t>(n)))) return Ok();
    }
  });
  if (!failure) {
    struct stat st {};
    if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kConfirmLimit) {
      std::string data(static_cast<size_t>(st.st_size), '\0');
      if (::pread(in, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) awaitOwnership(type, data);
    }
  }
  ::close(in);
  return failure;
}

Status SetText(std::string_view text) {
  auto failure = Write("", text);
  if (!failure) return Ok();
  if (failure->output.empty()) return Fail(failure->error);
  return Fail(Error(fmt::format("{}: {}", failure->error.text(), failure->output)).WithCause(failure->error));
}

Result<std::string> Read(std::string_view type) {
  auto session = DetectSession();
  if (!session) return Fail(session.error());
  std::vector<std::string> argv = readCommand(*session, type);
  ProcessOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.error_output = ErrorOutputMode::kSeparate;
  options.output_limit = size_t(1) << 30;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardToolWait);
  auto run = RunProcess(options);
  if (!run) return Fail(run.error());
  if (auto st = run->status(); !st) {
    const std::string why = TrimSpace(run->error_output);
    if (why.empty()) return Fail(st.error());
    return Fail(Error(fmt::format("{}: {}", st.error().text(), why)).WithCause(st.error()));
  }
  return std::move(run->output);
}

Result<std::vector<std::string>> Types() {
  auto text = Read("TARGETS");
  if (!text) return Fail(text.error());
  std::vector<std::string> out;
  for (const std::string& line : Split(*text, "\n")) {
    std::string t = TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quarnel::clipboard
