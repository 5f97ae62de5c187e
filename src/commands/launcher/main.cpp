// quarnel-launcher: runs a program so that none of its descendants outlives it. Used where
// the program cannot give a command a cgroup of its own; it sits between the command
// supervisor (or the job runner) and the command.
//
//   quarnel-launcher [--status-fd N] [--kill-on-term] [--argv0 NAME] -- PROGRAM [ARGUMENT...]
//
// - The launcher is a child subreaper: a process of the command that double-forks, even into
//   a session of its own, is adopted here rather than by the program.
// - The command starts in the launcher's process group (the supervisor's), so that stopping
//   that group stops the command as before. The launcher itself then moves to a group of its
//   own: a kill of the command's group leaves it standing to finish its work.
// - When the command ends, every descendant left is killed (SIGKILL, repeated until none is
//   left and all are reaped), and the launcher exits with the command's status as a shell
//   reports it (the exit code, or 128 plus the signal). With --status-fd, a command that left
//   descendants in its process group has that status written on descriptor N first (one
//   line), so that the supervisor knows the command tried to leave work behind; the
//   descriptor is not passed to the command.
// - SIGTERM, SIGINT and SIGHUP (the supervisor forwards a stop): descendants that left the
//   command's process group never see the group's signal, so they get SIGTERM here; the
//   command gets it too when it left the group itself. With --kill-on-term (a job runner,
//   whose stop is a kill) everything is killed at once instead.
// - When the launcher's parent dies (the supervisor was killed), everything is killed at
//   once.
// Exit status 127 with a message when the program cannot be started, 125 for bad usage.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The parent's death is told by this signal (set with PR_SET_PDEATHSIG).
constexpr int kParentDied = SIGUSR1;

struct ProcEntry {
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// A process's parent and group from /proc/PID/stat; false when it is gone.
bool readStat(pid_t pid, ProcEntry* entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
  char* close_paren = strrchr(buf, ')');
  if (close_paren == nullptr) return false;
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
  *entry = {static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)};
  return true;
}

// Every process's parent and group, from the whole of /proc.
std::map<pid_t, ProcEntry> readProcesses() {
  std::map<pid_t, ProcEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    ProcEntry entry;
    if (readStat(static_cast<pid_t>(pid), &entry)) out[static_cast<pid_t>(pid)] = entry;
  }
  closedir(d);
  return out;
}

// The children of a process, from the children lists of its threads
// (/proc/PID/task/TID/children); false when the kernel keeps no such lists.
bool childrenOf(pid_t pid, std::vector<pid_t>* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
  DIR* d = opendir(path);
  if (d == nullptr) return errno == ENOENT;  // gone meanwhile: no children
  bool listed = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char file[384];
    snprintf(file, sizeof file, "%s/%s/children", path, e->d_name);
    FILE* f = fopen(file, "re");
    if (f == nullptr) {
      if (errno != ENOENT) listed = false;
      continue;
    }
    long child = 0;
    while (fscanf(f, "%ld", &child) == 1) out->push_back(static_cast<pid_t>(child));
    fclose(f);
  }
  closedir(d);
  return listed;
}

// True when the kernel keeps the children lists of threads.
bool childListsKept() {
  char file[64];
  snprintf(file, sizeof file, "/proc/self/task/%ld/children", static_cast<long>(getpid()));
  return access(file, R_OK) == 0;
}

// The launcher's descendants (children first), each with its group. Walked down through the
// children lists where the kernel keeps them (a look at the descendants only), else found
// among every process of /proc.
std::vector<std::pair<pid_t, pid_t>> descendants() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::vector<pid_t> todo = {getpid()};
  static bool lists = childListsKept();
  if (lists) {
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      std::vector<pid_t> kids;
      if (!childrenOf(p, &kids)) {
        lists = false;
        out.clear();
        todo = {getpid()};
        break;
      }
      for (pid_t kid : kids) {
        ProcEntry entry;
        if (!readStat(kid, &entry)) continue;
        out.emplace_back(kid, entry.pgrp);
        todo.push_back(kid);
      }
    }
    if (lists) return out;
  }
  const auto all = readProcesses();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, e] : all) children.emplace(e.ppid, pid);
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.emplace_back(it->second, all.at(it->second).pgrp);
      todo.push_back(it->second);
    }
  }
  return out;
}

int shellStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 1;
}

// Kills every descendant and reaps until none is left: a descendant whose parent dies is
// adopted here and killed on the next round.
void killAll() {
  for (;;) {
    for (const auto& [pid, group] : descendants()) kill(pid, SIGKILL);
    int ws;
    pid_t r = waitpid(-1, &ws, 0);
    if (r < 0 && errno == ECHILD) return;
  }
}

// Reaps every child that has ended; records the command's status when it is among them.
void reapEnded(pid_t command, bool* commandDone, int* commandStatus) {
  for (;;) {
    int ws;
    pid_t r = waitpid(-1, &ws, WNOHANG);
    if (r <= 0) return;
    if (r == command) {
      *commandDone = true;
      *commandStatus = shellStatus(ws);
    }
  }
}

void writeStatus(int fd, int status) {
  char line[16];
  int n = snprintf(line, sizeof line, "%d\n", status);
  ssize_t w;
  do {
    w = write(fd, line, static_cast<size_t>(n));
  } while (w < 0 && errno == EINTR);
}

int usage() {
  fprintf(stderr, "usage: quarnel-launcher [--status-fd N] [--kill-on-term] [--argv0 NAME] -- PROGRAM [ARGUMENT...]\n");
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  int statusFd = -1;
  bool killOnTerm = false;
  const char* argv0 = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "--status-fd") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long fd = strtol(argv[++i], &end, 10);
      if (fd < 0 || end == nullptr || *end != '\0' || fcntl(static_cast<int>(fd), F_GETFD) < 0) return usage();
      statusFd = static_cast<int>(fd);
    } else if (strcmp(argv[i], "--kill-on-term") == 0) {
      killOnTerm = true;
    } else if (strcmp(argv[i], "--argv0") == 0 && i + 1 < argc) {
      argv0 = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  const char* program = argv[i];
  std::vector<char*> args(argv + i, argv + argc);
  if (argv0 != nullptr) args[0] = const_cast<char*>(argv0);
  args.push_back(nullptr);

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fprintf(stderr, "quarnel-launcher: cannot become a child subreaper: %s\n", strerror(errno));
    return 125;
  }
  // Every signal that matters is taken synchronously below.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, kParentDied}) sigaddset(&handled, sig);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &handled, &original);
  // A status report to a supervisor that stopped reading must not end the launcher before
  // it has killed what it holds.
  signal(SIGPIPE, SIG_IGN);
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, kParentDied);
  bool parentGone = getppid() != parent;
  if (statusFd >= 0) fcntl(statusFd, F_SETFD, FD_CLOEXEC);
  const pid_t group = getpgrp();

  const pid_t command = fork();
  if (command < 0) {
    fprintf(stderr, "quarnel-launcher: fork: %s\n", strerror(errno));
    return 127;
  }
  if (command == 0) {
    prctl(PR_SET_PDEATHSIG, 0);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &original, nullptr);
    execvp(program, args.data());
    fprintf(stderr, "quarnel-launcher: exec %s: %s\n", program, strerror(errno));
    _exit(127);
  }
  // Out of the command's group, so that a kill of that group leaves the launcher to finish.
  setpgid(0, 0);

  bool commandDone = false;
  int commandStatus = 0;
  bool stopping = false;
  while (!commandDone && !parentGone) {
    siginfo_t info{};
    int sig = sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      reapEnded(command, &commandDone, &commandStatus);
    } else if (sig == kParentDied) {
      parentGone = true;
    } else if (killOnTerm) {
      parentGone = true;  // the same at once: kill everything
    } else if (!stopping) {
      stopping = true;
      // The group's stop does not reach what left the group: it is passed on here.
      for (const auto& [pid, pgrp] : descendants()) {
        if (pgrp != group) kill(pid, SIGTERM);
      }
    }
  }
  if (parentGone) {
    killAll();
    if (!commandDone) commandStatus = 128 + SIGKILL;
    return commandStatus;
  }
  reapEnded(command, &commandDone, &commandStatus);
  // The usual end: nothing left, nothing to look for.
  siginfo_t child{};
  if (waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return commandStatus;
  if (statusFd >= 0 && !stopping) {
    // Left in the command's group, as a background job of its shell: the supervisor is told.
    // What left the group is ended without a word, as a cgroup container ends it.
    bool leftInGroup = false;
    for (const auto& [pid, pgrp] : descendants()) leftInGroup = leftInGroup || pgrp == group;
    if (leftInGroup) writeStatus(statusFd, commandStatus);
  }
  killAll();
  return commandStatus;
}
