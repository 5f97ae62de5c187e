// The sampler's process listing: ps for the processes, lsof for their descriptors, both
// within one time budget.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>

#include <fmt/core.h>

#include "base/spawn.h"
#include "base/strings.h"
#include "engine/performance.h"

namespace quarnel::engine {

namespace {

// Longest unfinished line, in bytes, that the reader holds before it gives up on the program.
constexpr size_t kMaxLine = 64 * 1024;

// Runs of blanks count as one separator, so the padding ps puts between columns yields no empty
// fields. The views point into `line` and live no longer than its text.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f')) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts the number only when it fills the whole field: "12x", an empty field, a value too large
// for T and a minus sign for an unsigned T all fail. One leading plus is dropped first because
// from_chars does not take it.
template <class T>
bool parseWhole(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod needs a terminated string, which a view into a longer line does not give, hence the
  // copy.
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

// Runs a program and hands its output to onLine line by line (lines up to 64 KiB), within
// the token; onLine returning false ends the program. The program's end or the failure.
Result<proc::ExitStatus> runReadingLines(const CancelToken& token, const std::string& program,
                                         std::vector<std::string> argv,
                                         const std::function<bool(std::string_view)>& onLine) {
  proc::SpawnOptions o;
  o.path = program;
  o.argv = std::move(argv);
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kNull;
  auto spawned = proc::Spawn(o);
  if (!spawned) return Fail(spawned.error());
  proc::Child child = std::move(*spawned);
  auto stopChild = [&] {
    (void)proc::SignalGroup(child.pid(), SIGKILL);
  };

  std::string buffer;
  std::optional<Error> readError;
  bool ended = false;  // our side stopped reading early
  const int fd = child.stdout_fd();
  // Each way out of this loop leads to the Wait below, so the child is reaped on failures too.
  for (;;) {
    // Running out of time is not reported as an error here: the child is killed and its exit
    // status returned, so callers have to check Success().
    if (token.Done()) {
      stopChild();
      break;
    }
    // The wait is capped at 250 ms so that a cancellation without a deadline is noticed as well; a
    // nearer deadline shortens it further.
    int waitMs = 250;
    if (auto left = token.Remaining(); left && left->count() < waitMs) waitMs = static_cast<int>(left->count());
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = Error::System("poll", errno);
      stopChild();
      break;
    }
    if (n == 0) continue;
    char chunk[16384];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readError = Error::System("read", errno);
      stopChild();
      break;
    }
    if (got == 0) {
      // The last line may lack its newline; it is handed on when the stream ends.
      if (!buffer.empty() && !ended) (void)onLine(buffer);
      break;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    // Hands on each complete line and moves `start` past it. With "f1\nf2\nf" in the buffer,
    // onLine gets "f1" and "f2", and "f" stays for the next read. The views are valid only during
    // the call, since the buffer is changed right after.
    for (size_t nl; !ended && (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!onLine(std::string_view(buffer).substr(start, nl - start))) {
        ended = true;
        stopChild();
      }
    }
    buffer.erase(0, start);
    if (ended) break;
    // Checked after the complete lines are gone, so only the unfinished tail counts towards the
    // limit.
    if (buffer.size() > kMaxLine) {
      readError = Error("bufio.Scanner: token too long");
      stopChild();
      break;
    }
  }
  auto status = child.Wait();
  // A read failure comes before the exit status, which would only show the kill that followed it.
  if (readError) return Fail(*readError);
  if (!status) return Fail(status.error());
  return *status;
}

}  // namespace

std::optional<performanceProcess> parsePerformanceProcessRow(std::string_view line) {
  auto f = fieldsOf(line);
  if (f.size() < 5) return std::nullopt;
  performanceProcess p;
  uint64_t rss = 0;
  double cpu = 0;
  if (!parseWhole(f[0], p.pid) || !parseWhole(f[1], p.parentPid) || !parseWhole(f[2], rss) ||
      !parseDecimal(f[3], cpu)) {
    return std::nullopt;
  }
  // ps reports KiB: a field of 2048 becomes 2097152 bytes.
  p.rssBytes = rss * 1024;
  p.cpuPercent = cpu;
  // A command name may contain blanks and so span several fields; they are joined again with
  // single spaces, whatever the spacing was.
  std::vector<std::string> name(f.begin() + 4, f.end());
  p.name = JoinStrings(name, " ");
  return p;
}

std::vector<performanceProcess> selectPerformanceProcesses(const std::vector<performanceProcess>& list,
                                                           int64_t ownPid) {
  std::set<int64_t> family{ownPid};
  // Repeats until a pass adds nothing, because a child may be listed before its parent. With own
  // pid 10 and the rows 30 (parent 20) and 20 (parent 10), the first pass adds 20, the second 30
  // and the third ends the loop. It must end, since each further pass needs a new pid from the
  // list.
  for (bool added = true; added;) {
    added = false;
    for (const auto& p : list) {
      if (family.contains(p.parentPid) && !family.contains(p.pid)) {
        family.insert(p.pid);
        added = true;
      }
    }
  }
  std::vector<performanceProcess> out;
  for (const auto& p : list) {
    const std::string lower = ToLower(p.name);
    const bool webLike = lower.find("webview") != std::string::npos || lower.find("webkit") != std::string::npos;
    const bool member = family.contains(p.pid);
    if (!member && !webLike) continue;
    performanceProcess kept = p;
    // Tested first, so the program's own process is "host" even when its name looks web-like.
    if (p.pid == ownPid) {
      kept.kind = "host";
    } else if (member) {
      kept.kind = webLike ? "webview" : "child";
    } else {
      kept.kind = "webview-unattributed";
    }
    out.push_back(std::move(kept));
    if (out.size() >= kPerformanceMaxProcesses) break;
  }
  return out;
}

// For "p10\nf0\nfcwd\nf12" the result is 2: the process line and the named entry "fcwd" are not
// numbered descriptors.
uint64_t countDescriptorLines(std::string_view listing) {
  uint64_t n = 0;
  for (const auto& line : Split(listing, "\n")) {
    if (line.size() >= 2 && line[0] == 'f' && line[1] >= '0' && line[1] <= '9') ++n;
  }
  return n;
}

// Counts while the output streams in, so the listing is never held as a whole.
Result<uint64_t> sampleProcessDescriptors(const CancelToken& token, int64_t pid, const std::string& lsof) {
  uint64_t count = 0;
  auto ended = runReadingLines(token, lsof, {"lsof", "-a", "-p", std::to_string(pid), "-F", "f"},
                               [&](std::string_view line) {
                                 if (line.size() >= 2 && line[0] == 'f' && line[1] >= '0' && line[1] <= '9') ++count;
                                 return true;
                               });
  if (!ended) return Fail(ended.error());
  // Also reached when the time ran out and lsof was killed; the partial count is dropped rather
  // than reported as too low a number.
  if (!ended->Success()) return Fail(fmt::format("descriptor sample pid {}: {}", pid, ended->String()));
  return count;
}

Result<std::vector<performanceProcess>> samplePerformanceProcesses(const CancelToken& token,
                                                                   const performanceSamplerOptions& options) {
  // One deadline covers ps and all the lsof runs together, so slow early processes leave less time
  // for later ones.
  const CancelToken budget = token.WithTimeout(options.listingBudget);
  std::vector<performanceProcess> rows;
  size_t seen = 0;
  auto ended = runReadingLines(budget, options.ps, {"ps", "-axo", "pid=,ppid=,rss=,pcpu=,comm="},
                               [&](std::string_view line) {
                                 // Rows that do not parse count towards the limit too. A ps killed
                                 // here does not end successfully, so the check below fails the
                                 // whole listing instead of returning part of it.
                                 if (++seen > kPerformanceMaxRows) return false;  // ends ps
                                 if (auto p = parsePerformanceProcessRow(line)) rows.push_back(std::move(*p));
                                 return true;
                               });
  if (!ended) return Fail(ended.error());
  if (!ended->Success()) return Fail(Error(ended->String()));

  auto selected = selectPerformanceProcesses(rows, static_cast<int64_t>(::getpid()));
  for (auto& p : selected) {
    // These processes are outside the family, so they keep neither a descriptor count nor an
    // error.
    if (p.kind == "webview-unattributed") continue;
    auto count = sampleProcessDescriptors(budget, p.pid, options.lsof);
    if (count) {
      p.handles = *count;
    } else {
      // A failed count stays with its process and the listing still succeeds. Once the budget is
      // spent, the remaining processes each get such an error.
      p.error = count.error().text();
    }
  }
  return selected;
}

}  // namespace quarnel::engine
