// quarnel-cli: one agent request to the running desktop program (see agent_cli.h).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/agent_cli.h"

namespace {

// Loops because write may take only part of the buffer. An interrupted call is retried; another
// error or a zero return drops the rest.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quarnel::cli::cliIO io;
  io.stdin_fd = 0;
  if (const char* home = std::getenv("HOME"); home != nullptr) io.home = home;
  std::vector<char> cwd(4096);
  // When getcwd fails, io.cwd keeps its default.
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) io.cwd = cwd.data();
  const int code = quarnel::cli::runAgentCLI(args, io);
  // Both texts are written only after the run has ended, io.out before io.err.
  writeAll(1, io.out);
  writeAll(2, io.err);
  return code;
}
