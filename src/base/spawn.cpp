#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "base/process.h"

extern char** environ;

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
#endif

namespace quarnel::proc {

namespace {

// The step of a child's start that failed, as the child reports it to the parent.
constexpr int kStepExec = 0;   // any step but the working folder: "fork/exec <program>: ..."
constexpr int kStepChdir = 1;  // the working folder: "chdir <folder>: ..."
constexpr int kStepCgroup = 2; // the cgroup: "join cgroup: ..."
// clone3's arguments up to the cgroup field (the kernel's struct clone_args, version 2).
struct clone_args_v2 {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// What Spawn and the orphan reaper share. Made once and never destroyed: the reaper is a
// detached thread that may still be scanning while the process exits and runs the
// destructors of static objects.
struct SpawnShared {
  // Pids started through Spawn (or marked by TrackOwnedChild) and not yet reaped by their
  // owner. The orphan reaper leaves these alone so that their owners' Wait gets the status.
  std::mutex owned_mu;
  std::set<pid_t> owned;  // guarded by owned_mu
  // Held shared by Spawn from fork until the new pid is tracked, and exclusively by the
  // orphan reaper while it scans, so that the reaper never takes a fresh child's status.
  std::shared_mutex spawn_mu;
};

SpawnShared& Shared() {
  static SpawnShared* const shared = new SpawnShared;
  return *shared;
}

// The write end of the orphan reaper's wake-up pipe once the reaper runs, -1 before. Read
// by the SIGCHLD handler too (a lock-free atomic is safe there).
std::atomic<int> g_reaper_wake{-1};

// Makes the orphan reaper look at our children again. Besides SIGCHLD it is needed when
// an owner reaps its child: the kernel's children list, which the reaper reads, can skip
// an entry while another is removed from it, and the zombie skipped then gets no second
// SIGCHLD.
void WakeOrphanReaper() {
  const int fd = g_reaper_wake.load(std::memory_order_acquire);
  if (fd < 0) return;
  char b = 1;
  ssize_t w = ::write(fd, &b, 1);  // a full pipe already means "look again"
  (void)w;
}

bool IsOwned(pid_t pid) {
  SpawnShared& s = Shared();
  std::lock_guard lock(s.owned_mu);
  return s.owned.count(pid) > 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.exited = true;
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
    st.code = -1;
  }
  return st;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

std::string SignalWords(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return fmt::format("signal {}", sig);
  }
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  std::string value;
  for (const auto& kv : env) {
    if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=') {
      value = kv.substr(key.size() + 1);  // the last one wins, as for a shell
    }
  }
  return value;
}

}  // namespace

void TrackOwnedChild(pid_t pid) {
  SpawnShared& s = Shared();
  std::lock_guard lock(s.owned_mu);
  s.owned.insert(pid);
}

void UntrackOwnedChild(pid_t pid) {
  SpawnShared& s = Shared();
  {
    std::lock_guard lock(s.owned_mu);
    s.owned.erase(pid);
  }
  // Reaped by its owner (the reaper's next read of the children list is whole again) or
  // handed to the reaper (which may have passed it over as owned when it ended).
  WakeOrphanReaper();
}

std::string ExitStatus::String() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) return "signal: " + SignalWords(signal);
  return "exit status unknown";
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_), waited_(o.waited_), status_(o.status_) {
  o.pid_ = -1;
  o.pidfd_ = o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    CloseAll();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    waited_ = o.waited_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
  }
  return *this;
}

Child::~Child() { CloseAll(); }

void Child::CloseAll() {
  CloseFd(pidfd_);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }

int Child::ReleaseStdin() { return std::exchange(stdin_fd_, -1); }
int Child::ReleaseStdout() { return std::exchange(stdout_fd_, -1); }
int Child::ReleaseStderr() { return std::exchange(stderr_fd_, -1); }

Result<std::optional<ExitStatus>> Child::Reap(int flags) {
  if (waited_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return Fail("process not started");
  int ws = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &ws, flags);
    if (r == pid_) break;
    if (r == 0) return std::optional<ExitStatus>();
    if (r < 0 && errno == EINTR) continue;
    return Fail(Error::System("wait", errno));
  }
  waited_ = true;
  status_ = FromWaitStatus(ws);
  UntrackOwnedChild(pid_);
  CloseFd(pidfd_);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> Child::Wait() {
  auto r = Reap(0);
  if (!r) return Fail(r.error());
  return **r;
}

Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = Reap(WNOHANG);
    if (!r || r->has_value()) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
    } else {
      // Without pidfd support the kernel gives no descriptor to wait on: short steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5) + 1));
    }
  }
}

Result<Child> Spawn(const SpawnOptions& o) {
  if (o.path.empty()) return Fail("fork/exec: no program given");
  if (o.stdio_fd < 0 && (o.stdin_mode == Stdio::kFd || o.stdout_mode == Stdio::kFd || o.stderr_mode == Stdio::kFd)) {
    return Fail("fork/exec " + o.path + ": no descriptor given for a stream");
  }
  std::vector<std::string> argv = o.argv.empty() ? std::vector<std::string>{o.path} : o.argv;
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::string prog = o.path;
  if (prog.find('/') == std::string::npos) {
    std::string path_env = o.env ? EnvValue(env, "PATH") : "";
    auto found = o.env ? LookPath(prog, std::string_view(path_env)) : LookPath(prog);
    if (!found) return Fail(found.error());
    prog = *found;
  }

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  auto make_pipe = [&](int* p) -> Status {
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::System("pipe", errno));
    return Ok();
  };
  std::vector<std::pair<bool, int*>> wanted = {{o.stdin_mode == Stdio::kPipe, in_pipe},
                                               {o.stdout_mode == Stdio::kPipe, out_pipe},
                                               {o.stderr_mode == Stdio::kPipe, err_pipe},
                                               {true, exec_pipe}};
  for (auto& [want, p] : wanted) {
    if (!want) continue;
    if (auto s = make_pipe(p); !s) {
      close_all();
      return Fail(s.error());
    }
  }

  const int nextra = static_cast<int>(o.extra_fds.size());
  std::vector<int> extra = o.extra_fds;
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  const char* cprog = prog.c_str();
  const bool new_session = o.new_session;
  const bool new_group = o.new_process_group && !new_session;
  const Stdio in_mode = o.stdin_mode, out_mode = o.stdout_mode, err_mode = o.stderr_mode;
  const int stdio_fd = o.stdio_fd;
  const int cgroup_fd = o.cgroup_fd;

  std::shared_lock spawn_lock(Shared().spawn_mu);
  // Into a cgroup, the child is made there by the kernel (clone3 with CLONE_INTO_CGROUP):
  // moving a running process in through cgroup.procs takes the kernel's cgroup write lock,
  // which waits for an RCU grace period (tens of milliseconds on a busy machine). Where
  // clone3 cannot do that, the child joins by writing cgroup.procs itself.
  bool joined = false;
  pid_t pid = -1;
  if (cgroup_fd >= 0) {
    clone_args_v2 args{};
    args.flags = kCloneIntoCgroup;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(cgroup_fd);
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    joined = pid >= 0;
  }
  if (!joined) pid = ::fork();
  if (pid < 0) {
    int err = errno;
    spawn_lock.unlock();
    close_all();
    return Fail(Error::System("fork/exec " + prog, err));
  }
  if (pid == 0) {
#if defined(__SANITIZE_THREAD__)
    // The child is alone until exec, but a ThreadSanitizer build would weigh its descriptor
    // calls against what the parent's other threads did before the fork, and report (and
    // hang) in the child.
    __tsan_ignore_thread_begin();
#endif
    // Child: only async-signal-safe calls from here to exec.
    // Reports the failed step and its errno to the parent, then ends.
    auto fail = [&](int err, int step = kStepExec) {
      const int report[2] = {err, step};
      ssize_t w = ::write(exec_pipe[1], report, sizeof report);
      (void)w;
      ::_exit(127);
    };
    if (cgroup_fd >= 0 && !joined) {
      // Before any descriptor is moved: the folder's descriptor may sit in a target slot.
      int procs = ::openat(cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
      if (procs < 0) fail(errno, kStepCgroup);
      if (::write(procs, "0", 1) != 1) fail(errno, kStepCgroup);
      ::close(procs);
    }
    if (new_session && ::setsid() < 0) fail(errno);
    if (new_group && ::setpgid(0, 0) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::signal(sig, SIG_DFL);
    }
    // Lift every descriptor we map above the target slots first, so that the dup2 calls
    // below cannot overwrite one another.
    const int high = 3 + nextra + 16;
    auto lift = [&](int fd) -> int {
      if (fd < 0) return fd;
      int n = ::fcntl(fd, F_DUPFD_CLOEXEC, high);
      if (n < 0) fail(errno);
      return n;
    };
    int child_in = lift(in_mode == Stdio::kPipe ? in_pipe[0] : -1);
    int child_out = lift(out_mode == Stdio::kPipe ? out_pipe[1] : -1);
    int child_err = lift(err_mode == Stdio::kPipe ? err_pipe[1] : -1);
    for (int i = 0; i < nextra; ++i) extra[i] = lift(extra[i]);
    const bool wants_fd = in_mode == Stdio::kFd || out_mode == Stdio::kFd || err_mode == Stdio::kFd;
    int child_fd = lift(wants_fd ? stdio_fd : -1);
    int devnull = -1;
    if (in_mode == Stdio::kNull || out_mode == Stdio::kNull || err_mode == Stdio::kNull) {
      devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull < 0) fail(errno);
      devnull = lift(devnull);
    }
    auto map = [&](Stdio mode, int piped, int target) {
      int src = -1;
      switch (mode) {
        case Stdio::kInherit: return;
        case Stdio::kNull: src = devnull; break;
        case Stdio::kPipe: src = piped; break;
        case Stdio::kStdout: src = 1; break;
        case Stdio::kFd: src = child_fd; break;
      }
      if (::dup2(src, target) < 0) fail(errno);
    };
    map(in_mode == Stdio::kStdout ? Stdio::kNull : in_mode, child_in, 0);
    map(out_mode == Stdio::kStdout ? Stdio::kInherit : out_mode, child_out, 1);
    map(err_mode, child_err, 2);
    for (int i = 0; i < nextra; ++i) {
      if (::dup2(extra[i], 3 + i) < 0) fail(errno);
    }
    if (cwd && ::chdir(cwd) != 0) fail(errno, kStepChdir);
    // Close every other descriptor but the exec-status pipe (which closes on exec).
    const int keep = exec_pipe[1];
    const int first = 3 + nextra;
#ifdef SYS_close_range
    if (keep > first) ::syscall(SYS_close_range, first, keep - 1, 0);
    ::syscall(SYS_close_range, std::max(first, keep + 1), ~0U, 0);
#else
    for (int fd = first; fd < 4096; ++fd) {
      if (fd != keep) ::close(fd);
    }
#endif
    ::execve(cprog, cargv.data(), cenv.data());
    fail(errno);
  }

  // Parent. Set the group here too so that it is in place before anyone signals it. A new
  // session is made by the child alone (setsid fails in a process that already leads a
  // group); it is in place before Spawn returns, as the child reports only after it.
  if (new_group) ::setpgid(pid, pid);
  TrackOwnedChild(pid);
  spawn_lock.unlock();
  CloseFd(exec_pipe[1]);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  int report[2] = {0, kStepExec};  // errno, step
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  CloseFd(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    UntrackOwnedChild(pid);
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    // A missing working folder is not a missing program: name the folder.
    if (report[1] == kStepChdir) return Fail(Error::System("chdir", o.cwd, report[0]));
    if (report[1] == kStepCgroup) return Fail(Error::System("join cgroup", report[0]));
    return Fail(Error::System("fork/exec " + prog, report[0]));
  }

  Child c;
  c.pid_ = pid;
  c.pidfd_ = PidfdOpen(pid);
  c.stdin_fd_ = in_pipe[1];
  c.stdout_fd_ = out_pipe[0];
  c.stderr_fd_ = err_pipe[0];
  return c;
}

Status SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 0) return Ok();
  if (::kill(-pgid, sig) != 0 && errno != ESRCH) return Fail(Error::System("kill", errno));
  return Ok();
}

bool GroupAlive(pid_t pgid) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, 0) == 0;
}

namespace {

std::once_flag g_reaper_once;
int g_sigchld_pipe[2] = {-1, -1};

void OnSigchld(int) {
  int saved = errno;
  WakeOrphanReaper();
  errno = saved;
}

// Reaps zombies among our children that no owner waits for: processes adopted as subreaper
// (orphaned grandchildren). Reading /proc avoids taking statuses that owners need.
void ReapOrphansOnce() {
  std::unique_lock spawn_lock(Shared().spawn_mu);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) {
      if (IsOwned(pid)) continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string line;
      std::getline(stat, line);
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos || close_paren + 2 >= line.size()) continue;
      if (line[close_paren + 2] != 'Z') continue;
      int ws;
      ::waitpid(pid, &ws, WNOHANG);
    }
  }
}

}  // namespace

void EnableSubreaper() {
  std::call_once(g_reaper_once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      log::Warn(fmt::format("cannot become a child subreaper: {}", std::strerror(errno)));
      return;
    }
    if (::pipe2(g_sigchld_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::Warn(fmt::format("cannot start the orphan reaper: {}", std::strerror(errno)));
      return;
    }
    g_reaper_wake.store(g_sigchld_pipe[1], std::memory_order_release);
    struct sigaction sa{};
    sa.sa_handler = OnSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
    // A detached thread for the life of the process, woken by SIGCHLD and by owners' reaps.
    // The time-out only covers a child that ended before the handler was in place.
    std::thread([] {
      char buf[64];
      for (;;) {
        ReapOrphansOnce();
        pollfd p{g_sigchld_pipe[0], POLLIN, 0};
        ::poll(&p, 1, 5000);
        while (::read(g_sigchld_pipe[0], buf, sizeof buf) > 0) {
        }
      }
    }).detach();
  });
}

}  // namespace quarnel::proc
