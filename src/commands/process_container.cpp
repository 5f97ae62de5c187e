#include "commands/process_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/test_switches.h"
#include "base/spawn.h"
#include "base/strings.h"

namespace quarnel::commands {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLeafPrefix = "quarnel-";
// How long a killed leaf may take to empty before its close fails.
constexpr std::chrono::seconds kLeafDrain{10};

void processContainerCloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The folder of the program's own cgroup in the cgroup v2 tree, from /proc/self/cgroup and
// the cgroup2 mount in /proc/self/mountinfo; nullopt without either.
std::optional<std::string> ownCgroupFolder() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, own;
  bool found = false;
  while (std::getline(cg, line)) {
    if (HasPrefix(line, "0::")) {
      own = line.substr(3);
      found = true;
    }
  }
  if (!found || own.empty() || own[0] != '/') return std::nullopt;
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    // id parent major:minor root mount-point options [optional...] - type source options
    std::istringstream in(line);
    std::string id, parent, dev, root, mountPoint;
    if (!(in >> id >> parent >> dev >> root >> mountPoint)) continue;
    std::string word;
    while (in >> word && word != "-") {
    }
    std::string type;
    if (!(in >> type) || type != "cgroup2") continue;
    // A mount of part of the tree (a cgroup namespace) shows the program's cgroup below
    // its root.
    if (root != "/" && own != root && !HasPrefix(own, root + "/")) continue;
    std::string rel = root == "/" ? own : own.substr(root.size());
    return path::Clean(mountPoint + "/" + rel);
  }
  return std::nullopt;
}

// "populated 0" in the leaf's cgroup.events, read from its open descriptor.
bool leafEmpty(int eventsFd) {
  char buf[256];
  ssize_t n = ::pread(eventsFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  return std::string_view(buf, static_cast<size_t>(n)).find("populated 0") != std::string_view::npos;
}

Status killLeaf(int leafFd, const std::string& name) {
  int fd = ::openat(leafFd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", name + "/cgroup.kill", errno));
  Status st = Ok();
  if (::write(fd, "1", 1) != 1) st = Fail(Error::System("write", name + "/cgroup.kill", errno));
  ::close(fd);
  return st;
}

// Kills what is in the leaf, waits for it to empty (the kernel signals a change of
// cgroup.events as a priority event) and removes it.
Status removeLeaf(int parentFd, int leafFd, const std::string& name) {
  if (auto st = killLeaf(leafFd, name); !st) return st;
  const int events = ::openat(leafFd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  if (events < 0) return Fail(Error::System("open", name + "/cgroup.events", errno));
  const auto deadline = SteadyClock::now() + kLeafDrain;
  Status out = Ok();
  for (;;) {
    if (leafEmpty(events)) {
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
      if (errno != EBUSY) {
        out = Fail(Error::System("remove", name, errno));
        break;
      }
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      out = Fail(fmt::format("进程容器 {} 未能在 {} 秒内清空", name, kLeafDrain.count()));
      break;
    }
    // Woken by the change; the time-out only bounds a missed one.
    pollfd p{events, POLLPRI, 0};
    ::poll(&p, 1, 50);
  }
  ::close(events);
  return out;
}

// The program's own cgroup folder, held open for the life of the program.
struct cgroupPlace {
  std::string dir;
  int fd = -1;
};

class cgroupContainer final : public commandRuntimeProcessContainer {
 public:
  static Result<std::unique_ptr<commandRuntimeProcessContainer>> make(const cgroupPlace& place) {
    static std::atomic<uint64_t> next{0};
    const std::string name = fmt::format("{}{}-{}", kLeafPrefix, ::getpid(), next++);
    if (::mkdirat(place.fd, name.c_str(), 0755) != 0) {
      return Fail(Error::System("mkdir", place.dir + "/" + name, errno));
    }
    int fd = ::openat(place.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Error err = Error::System("open", place.dir + "/" + name, errno);
      ::unlinkat(place.fd, name.c_str(), AT_REMOVEDIR);
      return Fail(err);
    }
    return std::unique_ptr<commandRuntimeProcessContainer>(new cgroupContainer(place.fd, name, fd));
  }
  ~cgroupContainer() override { (void)Close(); }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Ok();
    Status st = removeLeaf(parentFd_, fd_, name_);
    if (!st) return st;  // kept, so that a later close can still end it
    processContainerCloseFd(fd_);
    return Ok();
  }
  Status Kill(int pid) override {
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) {
        if (auto st = killLeaf(fd_, name_); !st) return st;
      }
    }
    return commandRuntimeProcessContainer::Kill(pid);
  }
  int cgroupFd() const override { return fd_; }

 private:
  cgroupContainer(int parentFd, std::string name, int fd) : parentFd_(parentFd), name_(std::move(name)), fd_(fd) {}
  const int parentFd_;  // the program's cgroup folder (owned by the place)
  const std::string name_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_ once shared; -1 once removed
};

class launcherContainer final : public commandRuntimeProcessContainer {
 public:
  explicit launcherContainer(std::string launcher) : launcher_(std::move(launcher)) {}
  // The launcher ends what it holds by itself when the command ends or is stopped.
  Status Close() override { return Ok(); }
  // The job runner's launcher runs with --kill-on-term: the signal makes it kill everything.
  Status Kill(int pid) override {
    if (pid > 0 && ::kill(pid, SIGTERM) != 0 && errno != ESRCH) return Fail(Error::System("kill", errno));
    return Ok();
  }
  std::string launcher() const override { return launcher_; }

 private:
  const std::string launcher_;
};

// Leaves of earlier runs of the program whose process is gone: killed and removed.
void sweepStaleLeaves(const cgroupPlace& place) {
  int fd = ::openat(place.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!HasPrefix(name, kLeafPrefix)) continue;
    std::string_view rest = name.substr(std::string_view(kLeafPrefix).size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    int leaf = ::openat(place.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (leaf < 0) continue;
    if (auto st = removeLeaf(place.fd, leaf, name); !st) log::Warn("stale process container: " + st.error().text());
    ::close(leaf);
  }
}

// Makes a leaf and starts a short process in it.
Status probeCgroup(const cgroupPlace& place) {
  auto container = cgroupContainer::make(place);
  if (!container) return Fail(container.error());
  if (::faccessat((*container)->cgroupFd(), "cgroup.kill", W_OK, 0) != 0) {
    return Fail(Error::System("access cgroup.kill", errno));
  }
  proc::SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", ":"};
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  o.cgroup_fd = (*container)->cgroupFd();
  auto child = proc::Spawn(o);
  if (!child) return Fail(child.error());
  auto st = child->Wait();
  if (!st) return Fail(st.error());
  if (!st->Success()) return Fail("probe " + st->String());
  return (*container)->Close();
}

struct containmentChoice {
  commandContainment kind = commandContainment::kLauncher;
  cgroupPlace place;
  std::string why;  // why the cgroup is not used
};

const containmentChoice& probedContainment() {
  static const containmentChoice choice = [] {
    containmentChoice c;
    auto dir = ownCgroupFolder();
    if (!dir) {
      c.why = "no cgroup v2 tree";
    } else {
      c.place.dir = *dir;
      c.place.fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (c.place.fd < 0) {
        c.why = Error::System("open", *dir, errno).text();
      } else {
        sweepStaleLeaves(c.place);
        if (auto st = probeCgroup(c.place); st) {
          c.kind = commandContainment::kCgroup;
        } else {
          c.why = st.error().text();
        }
      }
    }
    log::Info(c.kind == commandContainment::kCgroup
                  ? fmt::format("process containers: cgroup leaves under {}", c.place.dir)
                  : fmt::format("process containers: quarnel-launcher ({})", c.why));
    return c;
  }();
  return choice;
}

std::optional<commandContainment> forcedContainment() {
  // A test switch (the fallback run where cgroups work): a build not made for tests ignores it.
  const char* v = TestSwitch("QUARNEL_PROCESS_CONTAINMENT");
  if (v == nullptr) return std::nullopt;
  std::string_view s = v;
  if (s == "launcher") return commandContainment::kLauncher;
  if (s == "cgroup") return commandContainment::kCgroup;
  return std::nullopt;
}

}  // namespace

Status commandRuntimeProcessContainer::Kill(int pid) { return TerminateProcessTree(pid, true); }

std::string_view commandContainmentName(commandContainment kind) {
  return kind == commandContainment::kCgroup ? "cgroup" : "launcher";
}

commandContainment commandRuntimeContainment() {
  if (auto forced = forcedContainment()) return *forced;
  return probedContainment().kind;
}

Result<std::unique_ptr<commandRuntimeProcessContainer>> newCommandRuntimeProcessContainer() {
  if (commandRuntimeContainment() == commandContainment::kCgroup) {
    const auto& choice = probedContainment();
    if (choice.kind != commandContainment::kCgroup) return Fail("无法创建进程容器: " + choice.why);
    return cgroupContainer::make(choice.place);
  }
  std::string launcher = commandLauncherPath();
  if (launcher.empty()) return Fail("无法创建进程容器: 找不到 quarnel-launcher");
  return std::unique_ptr<commandRuntimeProcessContainer>(new launcherContainer(std::move(launcher)));
}

void applyCommandRuntimeProcessContainer(const commandRuntimeProcessContainer& container, Command* command) {
  command->cgroup_fd = container.cgroupFd();
  command->descendant_launcher = container.launcher();
}

}  // namespace quarnel::commands
