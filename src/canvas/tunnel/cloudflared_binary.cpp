/*
 * Locates the tunnel client, reads its version and looks for running processes.
 * canvasCloudflareBinaryStatus chooses a path and asks canvasCloudflareVersion about it, which
 * runs the file and turns to a search of its bytes when that yields nothing. Refresh joins this
 * with the process search and hands the result to Store. The slow probes run before mu_ is taken,
 * so Snapshot waits for no more than a copy.
 */
#include "canvas/tunnel/cloudflared_binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/strings.h"
#include "canvas/tunnel/token.h"

namespace quarnel::mcp {

namespace {

// The white space of the version pattern: tab, line feed, form feed, carriage return, space.
bool patternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool versionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// The match of "cloudflared\s+version\s+[A-Za-z0-9._+-]+" (any case) that starts at `pos`,
// or 0 when there is none.
size_t matchVersionAt(std::string_view s, size_t pos) {
  // The length test comes first, so a word cut off by the end of the data does not match.
  auto word = [&](size_t i, std::string_view w) {
    return i + w.size() <= s.size() && EqualFold(s.substr(i, w.size()), w);
  };
  auto spaces = [&](size_t i) {
    size_t j = i;
    while (j < s.size() && patternSpace(s[j])) ++j;
    return j;
  };
  size_t i = pos;
  if (!word(i, "cloudflared")) return 0;
  i += 11;
  size_t j = spaces(i);
  // At least one space is required: "cloudflaredversion" is no match.
  if (j == i) return 0;
  if (!word(j, "version")) return 0;
  i = j + 7;
  j = spaces(i);
  if (j == i) return 0;
  size_t k = j;
  while (k < s.size() && versionChar(s[k])) ++k;
  if (k == j) return 0;
  // For "cloudflared version 1.2.3 (x)" at 0: the first word ends at 11, "version" spans 12 to 19,
  // the number 20 to 25, so the result is 25.
  return k - pos;
}

// stat follows links, so a link to a file counts and a dangling one does not. Any stat error also
// gives false, which sends the caller to the search path.
bool existsNotDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string canvasCloudflareVersion(const std::string& executable) {
  ProcessOptions opts;
  opts.program = executable;
  opts.args = {"--version"};
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 64 * 1024;
  opts.timeout = kCanvasCloudflareVersionTimeout;
  auto outcome = RunProcessOutput(opts);
  if (outcome.status) {
    const std::string output = TrimSpace(outcome.output);
    // The whole output was trimmed first, so leading blank lines cannot make this line empty.
    // Without a line feed, find gives npos and the whole text is taken.
    const std::string line = TrimSpace(std::string_view(output).substr(0, output.find('\n')));
    if (!line.empty()) return line;
  }
  return canvasCloudflareVersionFromFile(executable);
}

std::string canvasCloudflareVersionFromFile(const std::string& executable) {
  const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data(kCanvasCloudflareVersionScanBytes, '\0');
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unread zero filler of a shorter file before the search.
  data.resize(have);
  for (size_t pos = 0; pos < data.size(); ++pos) {
    if (const size_t len = matchVersionAt(data, pos); len > 0) return TrimSpace(std::string_view(data).substr(pos, len));
  }
  return "";
}

Result<CanvasCloudflareBinary> canvasCloudflareBinaryStatus(std::string_view root) {
  CanvasCloudflareBinary binary;
  const std::string managed = canvasCloudflareManagedPath(root);
  if (existsNotDir(managed)) {
    binary.path = managed;
  } else {
    auto found = LookPath("cloudflared");
    if (!found) return Fail(found.error());
    binary.path = *found;
  }
  binary.version = canvasCloudflareVersion(binary.path);
  return binary;
}

bool canvasCloudflareProcessDetected() {
  ProcessOptions opts;
  opts.program = "pgrep";
  opts.args = {"-fl", "cloudflared"};
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 64 * 1024;
  opts.timeout = kCanvasCloudflareProcessProbeTimeout;
  auto outcome = RunProcessOutput(opts);
  // pgrep exits with a failure when nothing matches. With -f it compares whole command lines, so
  // the word in another program's arguments counts too.
  return outcome.status && !TrimSpace(outcome.output).empty();
}

CanvasCloudflareProbeSnapshot canvasCloudflareProbeCache::Refresh(std::string_view root) {
  CanvasCloudflareProbeSnapshot snap;
  snap.probed = true;
  // A failed lookup is not passed on: installed stays false, path and version stay empty, and the
  // process search still runs.
  if (auto binary = canvasCloudflareBinaryStatus(root)) {
    snap.installed = true;
    snap.binaryPath = binary->path;
    snap.version = binary->version;
  }
  snap.processDetected = canvasCloudflareProcessDetected();
  snap.probedAt = std::chrono::system_clock::now();
  Store(snap);
  return snap;
}

CanvasCloudflareProbeSnapshot canvasCloudflareProbeCache::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void canvasCloudflareProbeCache::Store(CanvasCloudflareProbeSnapshot snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

}  // namespace quarnel::mcp
