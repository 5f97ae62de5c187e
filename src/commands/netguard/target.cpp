// Reaching the process behind a notification, and the address rules of the network guard.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "commands/netguard/guard.h"

namespace quarnel::commands::netguard {

int g_listener = -1;
int g_loopbackIndex = 1;
size_t g_respSize = sizeof(seccomp_notif_resp);

namespace {

// process_vm_readv and process_vm_writev take at most this many ranges a side (the most a
// message can have, too).
constexpr size_t kMaxRanges = 1024;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Abstract unix names bound by the filtered processes: the only abstract names they may
// connect or send to.
std::mutex g_namesMu;
std::set<std::string> g_abstractNames;

// The values of a "Name:\tA\tB..." line of /proc/PID/status, or none.
std::vector<long> statusValues(const char* text, const char* name) {
  std::vector<long> values;
  const size_t nameLen = strlen(name);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (strncmp(line, name, nameLen) == 0) {
      char* p = const_cast<char*>(line + nameLen);
      for (;;) {
        char* next = nullptr;
        long v = strtol(p, &next, 10);
        if (next == p) break;
        values.push_back(v);
        p = next;
      }
      break;
    }
    line = end == nullptr ? nullptr : end + 1;
  }
  return values;
}

bool readStatus(pid_t tid, std::string& out) {
  char p[64];
  snprintf(p, sizeof(p), "/proc/%d/status", tid);
  int fd = open(p, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return !out.empty();
}

// Moves bytes between our buffers and ranges of the target's memory in one system call;
// true when every byte went.
template <class Call>
bool transfer(Call call, pid_t tid, const std::vector<iovec>& local, const std::vector<iovec>& remote) {
  size_t want = 0, localWant = 0;
  for (const auto& r : remote) want += r.iov_len;
  for (const auto& l : local) localWant += l.iov_len;
  if (want != localWant || local.size() > kMaxRanges || remote.size() > kMaxRanges) return false;
  if (want == 0) return true;
  ssize_t n = call(tid, local.data(), local.size(), remote.data(), remote.size(), 0);
  return n >= 0 && static_cast<size_t>(n) == want;
}

}  // namespace

void respond(uint64_t id, int64_t val, int err, bool proceed) {
  std::vector<unsigned char> buf(std::max(g_respSize, sizeof(seccomp_notif_resp)), 0);
  auto* r = reinterpret_cast<seccomp_notif_resp*>(buf.data());
  r->id = id;
  r->val = proceed ? 0 : val;
  r->error = (proceed || err == 0) ? 0 : -err;
  r->flags = proceed ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  // A process that died meanwhile makes this fail with ENOENT: nothing to do.
  (void)ioctl(g_listener, SECCOMP_IOCTL_NOTIF_SEND, r);
}

bool stillValid(uint64_t id) { return ioctl(g_listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; }

namespace {

// The pidfds of thread-group leaders that made notified calls, by process id: the guard's
// callers are few, and opening a pidfd (and closing it again) is the dearest system call of
// a notified send. A cached pidfd stays right for its number: the number of a process can
// be taken by another only once the process is gone and reaped, and from then on the old
// pidfd reaches no process at all (a duplicate fails), upon which the entry is opened anew.
// Only leaders are cached: a thread's number says nothing about its process once the thread
// has ended while its process lives on.
constexpr size_t kMaxCachedLeaders = 64;
std::mutex g_leadersMu;
std::map<pid_t, std::shared_ptr<const Fd>> g_leaders;  // guarded by g_leadersMu

std::shared_ptr<const Fd> cachedLeader(pid_t pid) {
  std::lock_guard lock(g_leadersMu);
  auto it = g_leaders.find(pid);
  return it == g_leaders.end() ? nullptr : it->second;
}

void cacheLeader(pid_t pid, std::shared_ptr<const Fd> pidfd) {
  std::lock_guard lock(g_leadersMu);
  if (g_leaders.size() >= kMaxCachedLeaders && g_leaders.count(pid) == 0) g_leaders.erase(g_leaders.begin());
  g_leaders[pid] = std::move(pidfd);
}

void forgetLeader(pid_t pid, const std::shared_ptr<const Fd>& pidfd) {
  std::lock_guard lock(g_leadersMu);
  auto it = g_leaders.find(pid);
  if (it != g_leaders.end() && it->second == pidfd) g_leaders.erase(it);
}

// Opens the target without the cache.
int openTargetAnew(Target& target) {
  target.cached = false;
  // Only a thread-group leader has a pidfd of its own number: the common case, without a
  // look into /proc.
  int fd = pidfdOpen(target.tid);
  if (fd >= 0) {
    target.tgid = target.tid;
    target.pidfd = std::make_shared<const Fd>(fd);
    cacheLeader(target.tid, target.pidfd);
    return 0;
  }
  std::string status;
  if (!readStatus(target.tid, status)) return ESRCH;
  auto tgid = statusValues(status.c_str(), "Tgid:");
  if (tgid.size() != 1 || tgid[0] <= 0) return ESRCH;
  fd = pidfdOpen(static_cast<pid_t>(tgid[0]));
  if (fd < 0) return ESRCH;
  target.tgid = static_cast<pid_t>(tgid[0]);
  target.pidfd = std::make_shared<const Fd>(fd);
  return 0;
}

}  // namespace

int openTarget(const seccomp_notif& req, Target& target) {
  target.id = req.id;
  target.tid = static_cast<pid_t>(req.pid);
  if (auto pidfd = cachedLeader(target.tid)) {
    target.tgid = target.tid;
    target.pidfd = std::move(pidfd);
    target.cached = true;
    return 0;
  }
  return openTargetAnew(target);
}

int takeDescriptor(Target& target, int fd) {
  int got = static_cast<int>(syscall(SYS_pidfd_getfd, target.pidfd->get(), fd, 0));
  if (got >= 0 || !target.cached) return got;
  // The cached pidfd may be of a process gone meanwhile whose number the caller now has:
  // the answer is the one a fresh pidfd gives.
  forgetLeader(target.tid, target.pidfd);
  if (int err = openTargetAnew(target); err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_getfd, target.pidfd->get(), fd, 0));
}

bool readMemory(const Target& target, const std::vector<iovec>& local, const std::vector<iovec>& remote) {
  return transfer(process_vm_readv, target.tid, local, remote);
}

bool readMemory(const Target& target, void* local, uint64_t remote, size_t len) {
  return readMemory(target, {iovec{local, len}}, {iovec{reinterpret_cast<void*>(remote), len}});
}

bool writeMemory(const Target& target, const std::vector<iovec>& local, const std::vector<iovec>& remote) {
  return transfer(process_vm_writev, target.tid, local, remote);
}

bool readTargetIds(const Target& target, TargetIds& ids) {
  std::string status;
  if (!readStatus(target.tid, status)) return false;
  auto nsTgid = statusValues(status.c_str(), "NStgid:");
  auto uids = statusValues(status.c_str(), "Uid:");
  auto gids = statusValues(status.c_str(), "Gid:");
  if (nsTgid.empty() || uids.size() < 3 || gids.size() < 3) return false;
  ids.nsTgid = static_cast<pid_t>(nsTgid.back());  // the innermost namespace comes last
  for (int i = 0; i < 3; ++i) {
    ids.uids[i] = static_cast<uid_t>(uids[i]);
    ids.gids[i] = static_cast<gid_t>(gids[i]);
  }
  return true;
}

int ipDestinationError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4) {
  int family = a.ss_family;
  if (family == AF_UNSPEC && unspecIsIPv4) family = AF_INET;
  if (family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return EINVAL;
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return (ip >> 24) == 127 || ip == INADDR_ANY ? 0 : EPERM;
  }
  if (family == AF_INET6) {
    // The kernel takes a sockaddr_in6 without its trailing scope id (24 bytes).
    if (len < offsetof(sockaddr_in6, sin6_scope_id)) return EINVAL;
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return 0;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      uint32_t v4 = (uint32_t(ip.s6_addr[12]) << 24) | (uint32_t(ip.s6_addr[13]) << 16) |
                    (uint32_t(ip.s6_addr[14]) << 8) | uint32_t(ip.s6_addr[15]);
      return (v4 >> 24) == 127 || v4 == 0 ? 0 : EPERM;
    }
    return EPERM;
  }
  return 0;
}

UnixName unixNameKind(const sockaddr_storage& a, socklen_t len) {
  if (a.ss_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return UnixName::kNone;
  const auto& un = reinterpret_cast<const sockaddr_un&>(a);
  return un.sun_path[0] == '\0' ? UnixName::kAbstract : UnixName::kPath;
}

std::string abstractName(const sockaddr_storage& a, socklen_t len) {
  const auto& un = reinterpret_cast<const sockaddr_un&>(a);
  return std::string(un.sun_path, len - offsetof(sockaddr_un, sun_path));
}

void rememberBoundName(int sock) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  if (unixNameKind(a, len) != UnixName::kAbstract) return;
  std::lock_guard lock(g_namesMu);
  g_abstractNames.insert(abstractName(a, len));
}

bool knownAbstractName(const std::string& name) {
  std::lock_guard lock(g_namesMu);
  return g_abstractNames.count(name) > 0;
}

int openUnixPath(const Target& target, const sockaddr_storage& a, socklen_t len, UnixPathAddress& out) {
  const auto& un = reinterpret_cast<const sockaddr_un&>(a);
  const size_t maxLen = len - offsetof(sockaddr_un, sun_path);
  std::string path(un.sun_path, strnlen(un.sun_path, maxLen));
  char base[64];
  snprintf(base, sizeof(base), "/proc/%d/%s", target.tid, path[0] == '/' ? "root" : "cwd");
  Fd dir(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ESRCH;
  // The folder opened is the target's only if the call is still waiting.
  if (!stillValid(target.id)) return ESRCH;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_IN_ROOT answers EAGAIN when a rename anywhere raced a ".." of the lookup; the
  // kernel asks for another try (this program links nothing of base, whose SysOpenat2 does the
  // same).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    out.file = Fd(static_cast<int>(syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof(how))));
    if (out.file.valid() || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (!out.file.valid()) return errno;
  out.addr = sockaddr_un{};
  out.addr.sun_family = AF_UNIX;
  snprintf(out.addr.sun_path, sizeof(out.addr.sun_path), "/proc/self/fd/%d", out.file.get());
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(out.addr.sun_path) + 1);
  return 0;
}

}  // namespace quarnel::commands::netguard
