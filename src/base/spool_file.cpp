/*
 * Gives a caller a nameless temporary file, lets a child process write its output into it, and
 * reads the bytes back through the descriptor.
 */
#include "base/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.h"

namespace quarnel {

Result<UniqueFD> OpenSpoolFile(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return OpenSpoolFileIn(env != nullptr && *env != '\0' ? env : "/tmp", prefix);
}

Result<UniqueFD> OpenSpoolFileIn(const std::string& dir, std::string_view prefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFD(fd);
  // Any O_TMPFILE failure leads here, so the errno reported below is mkostemp's.
  std::string name = path::Join({dir, std::string(prefix) + "-XXXXXX"});
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("create temporary file", dir, errno));
  ::unlink(name.c_str());
  return UniqueFD(fd);
}

std::string ReadSpoolFile(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread leaves the file offset alone, which a child given this descriptor shares for its
    // writes.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<proc::Child> SpawnWithOutputTo(const std::vector<std::string>& argv, int outputFd, proc::Stdio stdinMode) {
  proc::SpawnOptions options;
  // argv must hold at least the program.
  options.path = argv.front();
  options.argv = argv;
  options.new_process_group = true;
  options.stdin_mode = stdinMode;
  options.stdout_mode = proc::Stdio::kFd;
  options.stderr_mode = proc::Stdio::kFd;
  // Both streams share one open file and so one offset: their output interleaves instead of
  // overwriting.
  options.stdio_fd = outputFd;
  return proc::Spawn(options);
}

}  // namespace quarnel
