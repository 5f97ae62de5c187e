// pty_launcher: starts a command the way the program starts agent commands, from a session
// whose controlling terminal is a pseudo-terminal the test holds, so that the test can see
// whether the command reaches that terminal.
//
//   pty_launcher TTY MODE ROOT TEMP SUPERVISOR_DIR PROGRAM [ARGUMENT...]
//
// Must be started as the leader of a session of its own; TTY becomes its controlling
// terminal. MODE is "plain" (under the supervisor, as at full access), "sandboxed" (under the
// supervisor inside the sandbox) or "guard" (the network guard alone in front of PROGRAM, in
// this very session: the guard's system-call filter is then the only barrier). The command's
// standard output and error are copied to the launcher's; it ends with the command's status.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "commands/command_launch.h"
#include "commands/sandbox.h"

namespace {

using namespace quarnel;

void copyAll(int from, int to) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(from, buf, sizeof(buf))) > 0) (void)!::write(to, buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: pty_launcher TTY MODE ROOT TEMP SUPERVISOR_DIR PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  int tty = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
    std::perror("pty_launcher: controlling terminal");
    return 3;
  }
  ::close(tty);
  const std::string mode = argv[2];
  const std::vector<std::string> args(argv + 7, argv + argc);

  if (mode == "guard") {
    std::vector<std::string> words = {commands::commandNetguardPath(), "--", argv[6]};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    std::perror("pty_launcher: exec the network guard");
    return 3;
  }

  commands::commandLaunchSpec spec;
  spec.root = argv[3];
  spec.workDir = argv[3];
  spec.tempDir = argv[4];
  spec.supervisorDir = argv[5];
  spec.program = {argv[6], args, {"PATH=/usr/bin:/bin", std::string("HOME=") + argv[4], "LANG=C"}};
  spec.sandbox.strictSandbox = mode == "sandboxed";
  auto launch = commands::prepareSupervisedCommand(spec, "supervisor: ");
  if (!launch) {
    std::fprintf(stderr, "pty_launcher: %s\n", launch.error().text().c_str());
    return 3;
  }
  auto child = proc::Spawn(commands::supervisedSpawnOptions(launch->command, proc::Stdio::kNull));
  if (!child) {
    std::fprintf(stderr, "pty_launcher: %s\n", child.error().text().c_str());
    return 3;
  }
  launch->command.pid = child->pid();
  launch->supervisor->Started();
  copyAll(child->stdout_fd(), 1);
  copyAll(child->stderr_fd(), 2);
  auto st = child->Wait();
  (void)launch->supervisor->Close();
  if (!st) return 3;
  return st->exited ? st->code : 128 + st->signal;
}
