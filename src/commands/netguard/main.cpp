// quarnel-netguard: runs a program (the sandbox launcher of an agent command) under a seccomp
// filter that keeps the network use of the program and all its descendants on the local
// machine, and serves the filter's notifications from outside the filter.
//
//   quarnel-netguard -- PROGRAM [ARGUMENT...]
//
// How the local-only rule is kept:
// - Every IPv4 and IPv6 socket the filtered processes create is made here instead, bound to
//   the loopback device (SO_BINDTODEVICE "lo") and put into the process in place of its own.
//   Undoing that binding needs CAP_NET_RAW in the host's network namespace, which a sandboxed
//   process never has. Such a socket cannot send to or receive from another machine, whatever
//   address it is given later (connect, sendto, sendmsg), and a server bound to a wildcard
//   address is reachable only over the loopback device.
// - connect is performed here on a duplicate of the process's socket, with the address read
//   once from the process's memory, so a thread that changes the address after the check
//   cannot change what happens. IP destinations other than loopback (or the unspecified
//   address, which means this machine) are refused with EPERM at once instead of timing out.
//   Unix-domain connects to abstract names are allowed only for names the filtered processes
//   bound themselves (the host's abstract sockets, such as X11's, stay out of reach); a path
//   is resolved inside the process's own root.
// - bind is performed here for IP and abstract or unnamed unix addresses (recording the
//   abstract names); a bind to a unix path is left to the kernel in the process's own view of
//   the file system.
// - Other address families than unix, IP and the routing netlink family are refused, and so
//   is io_uring, which could open or connect sockets without the system calls above.
// What this does not cover: every service listening on this machine's loopback stays
// reachable (that is the point, and it includes a local DNS resolver, through which names
// can still be looked up); datagrams sent with sendto or sendmsg on a unix socket to an
// abstract name are not checked (only connect is); a bind to a unix path is left to the
// kernel, so a racing thread can turn it into a bind to an abstract name (squatting a name,
// not reaching a service); an IP datagram to another machine is dropped by the loopback
// device rather than refused; programs of another ABI (32-bit) cannot make system calls.
// Ends with the program's exit status (128 + the signal number when a signal ended it), or
// 125 when the filter cannot be set up.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "quarnel-netguard supports x86_64 and aarch64"
#endif

[[noreturn]] void fail(const char* what, int err) {
  fprintf(stderr, "quarnel-netguard: %s: %s\n", what, strerror(err));
  _exit(kSetupFailed);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int pidfd, int fd) { return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }
long seccompCall(unsigned op, unsigned flags, void* args) { return syscall(SYS_seccomp, op, flags, args); }

// A BPF program with forward jumps to named labels.
class FilterBuilder {
 public:
  static constexpr int kNext = -1;
  void stmt(uint16_t code, uint32_t k) { add(code, k, kNext, kNext); }
  void jump(uint16_t code, uint32_t k, int jt, int jf) { add(code, k, jt, jf); }
  void label(int id) { labels_[id] = code_.size(); }
  std::vector<sock_filter> build() const {
    std::vector<sock_filter> out = code_;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].jt = offset(i, targets_[i].first);
      out[i].jf = offset(i, targets_[i].second);
    }
    return out;
  }

 private:
  void add(uint16_t code, uint32_t k, int jt, int jf) {
    code_.push_back(sock_filter{code, 0, 0, k});
    targets_.emplace_back(jt, jf);
  }
  uint8_t offset(size_t at, int target) const {
    if (target == kNext) return 0;
    return static_cast<uint8_t>(labels_.at(target) - (at + 1));
  }
  std::vector<sock_filter> code_;
  std::vector<std::pair<int, int>> targets_;
  std::map<int, size_t> labels_;
};

std::vector<sock_filter> buildFilter() {
  enum { kAllow, kNotify, kNoSys, kNoFamily, kSocket, kNetlink };
  FilterBuilder f;
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  // System calls of another ABI (32-bit programs) are refused as a whole.
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, FilterBuilder::kNext, kNoSys);
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  f.jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, kNoSys, FilterBuilder::kNext);  // x32
#endif
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, kSocket, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_bind, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, kNoSys, kAllow);
  f.label(kSocket);
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, kAllow, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, kNetlink, kNoFamily);
  f.label(kNetlink);
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]));
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_ROUTE, kAllow, kNoFamily);
  f.label(kAllow);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  f.label(kNotify);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  f.label(kNoSys);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  f.label(kNoFamily);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  return f.build();
}

// ---------------------------------------------------------------------------------------
// Serving notifications.

int g_listener = -1;
size_t g_respSize = sizeof(seccomp_notif_resp);

// Abstract unix names bound by the filtered processes: the only abstract names they may
// connect to.
std::mutex g_namesMu;
std::set<std::string> g_abstractNames;

void respond(uint64_t id, int64_t val, int err, bool proceed = false) {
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

// The thread group of a thread id, from /proc.
pid_t threadGroupOf(pid_t tid) {
  char p[64];
  snprintf(p, sizeof(p), "/proc/%d/status", tid);
  FILE* f = fopen(p, "re");
  if (f == nullptr) return -1;
  char line[256];
  pid_t tgid = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "Tgid:", 5) == 0) {
      tgid = static_cast<pid_t>(strtol(line + 5, nullptr, 10));
      break;
    }
  }
  fclose(f);
  return tgid;
}

// One notified call: the process's socket duplicated into this program and, when the call
// has one, its address copied out of the process's memory.
struct Call {
  uint64_t id = 0;
  pid_t tid = 0;
  int sock = -1;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  ~Call() {
    if (sock >= 0) close(sock);
  }
};

// Fills the call from the notification; on failure returns the errno to answer with.
int loadCall(const seccomp_notif& req, Call& call) {
  call.id = req.id;
  call.tid = static_cast<pid_t>(req.pid);
  const int fd = static_cast<int>(req.data.args[0]);
  const uint64_t addrPtr = req.data.args[1];
  const int64_t len = static_cast<int>(req.data.args[2]);
  if (len < 0 || static_cast<size_t>(len) > sizeof(sockaddr_storage)) return EINVAL;
  call.addrlen = static_cast<socklen_t>(len);
  if (len > 0) {
    iovec local{&call.addr, static_cast<size_t>(len)};
    iovec remote{reinterpret_cast<void*>(addrPtr), static_cast<size_t>(len)};
    ssize_t n = process_vm_readv(call.tid, &local, 1, &remote, 1, 0);
    if (n != len) return EFAULT;
  }
  pid_t tgid = threadGroupOf(call.tid);
  if (tgid <= 0) return ESRCH;
  int pidfd = pidfdOpen(tgid);
  if (pidfd < 0) return ESRCH;
  // The ids read above belong to the process that made the call only if it is still
  // waiting for the answer.
  if (!stillValid(call.id)) {
    close(pidfd);
    return ESRCH;
  }
  call.sock = pidfdGetfd(pidfd, fd);
  int err = errno;
  close(pidfd);
  if (call.sock < 0) return err != 0 ? err : EBADF;
  return 0;
}

bool loopbackOrLocal(const sockaddr_storage& a, socklen_t len) {
  if (a.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return (ip >> 24) == 127 || ip == INADDR_ANY;
  }
  if (a.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      uint32_t v4 = (uint32_t(ip.s6_addr[12]) << 24) | (uint32_t(ip.s6_addr[13]) << 16) |
                    (uint32_t(ip.s6_addr[14]) << 8) | uint32_t(ip.s6_addr[15]);
      return (v4 >> 24) == 127 || v4 == 0;
    }
    return false;
  }
  // A too short address: the kernel refuses it on its own.
  return true;
}

enum class UnixName { kNone, kAbstract, kPath };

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

// Connects the process's unix socket to a path as the process sees it: the path is opened
// (without following links out of the process's root) and the socket connected through
// the opened file.
int connectUnixPath(Call& call) {
  auto& un = reinterpret_cast<sockaddr_un&>(call.addr);
  const size_t maxLen = call.addrlen - offsetof(sockaddr_un, sun_path);
  std::string path(un.sun_path, strnlen(un.sun_path, maxLen));
  char base[64];
  snprintf(base, sizeof(base), "/proc/%d/%s", call.tid, path[0] == '/' ? "root" : "cwd");
  int dirfd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return ESRCH;
  if (!stillValid(call.id)) {
    close(dirfd);
    return ESRCH;
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  int target = static_cast<int>(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how)));
  int err = errno;
  close(dirfd);
  if (target < 0) return err;
  sockaddr_un via{};
  via.sun_family = AF_UNIX;
  snprintf(via.sun_path, sizeof(via.sun_path), "/proc/self/fd/%d", target);
  socklen_t viaLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(via.sun_path) + 1);
  int rc = connect(call.sock, reinterpret_cast<sockaddr*>(&via), viaLen);
  err = errno;
  close(target);
  return rc == 0 ? 0 : err;
}

void handleConnect(seccomp_notif req) {
  Call call;
  if (int err = loadCall(req, call); err != 0) return respond(req.id, 0, err);
  const sockaddr_storage& a = call.addr;
  if ((a.ss_family == AF_INET || a.ss_family == AF_INET6) && !loopbackOrLocal(a, call.addrlen)) {
    return respond(call.id, 0, EPERM);
  }
  switch (unixNameKind(a, call.addrlen)) {
    case UnixName::kPath:
      return respond(call.id, 0, connectUnixPath(call));
    case UnixName::kAbstract: {
      std::lock_guard lock(g_namesMu);
      if (g_abstractNames.count(abstractName(a, call.addrlen)) == 0) return respond(call.id, 0, EPERM);
      break;
    }
    case UnixName::kNone:
      break;
  }
  int rc = connect(call.sock, reinterpret_cast<const sockaddr*>(&a), call.addrlen);
  respond(call.id, 0, rc == 0 ? 0 : errno);
}

void handleBind(const seccomp_notif& req) {
  Call call;
  if (int err = loadCall(req, call); err != 0) return respond(req.id, 0, err);
  if (unixNameKind(call.addr, call.addrlen) == UnixName::kPath) {
    // The socket file is made by the kernel in the process's own file system view.
    return respond(call.id, 0, 0, /*proceed=*/true);
  }
  int rc = bind(call.sock, reinterpret_cast<const sockaddr*>(&call.addr), call.addrlen);
  int err = rc == 0 ? 0 : errno;
  if (rc == 0 && call.addr.ss_family == AF_UNIX) rememberBoundName(call.sock);
  respond(call.id, 0, err);
}

void handleSocket(const seccomp_notif& req) {
  const int domain = static_cast<int>(req.data.args[0]);
  const int type = static_cast<int>(req.data.args[1]);
  const int protocol = static_cast<int>(req.data.args[2]);
  const int kind = type & 0xf;
  const int flags = type & ~0xf;
  if ((flags & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != 0) return respond(req.id, 0, EINVAL);
  if (kind == SOCK_RAW) return respond(req.id, 0, EPERM);
  if (kind != SOCK_STREAM && kind != SOCK_DGRAM) return respond(req.id, 0, ESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != (kind == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP)) {
    return respond(req.id, 0, EPROTONOSUPPORT);
  }
  int sock = socket(domain, kind | SOCK_CLOEXEC | (flags & SOCK_NONBLOCK), protocol);
  if (sock < 0) return respond(req.id, 0, errno);
  if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
    close(sock);
    return respond(req.id, 0, EPERM);
  }
  seccomp_notif_addfd add{};
  add.id = req.id;
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<uint32_t>(sock);
  add.newfd = 0;
  add.newfd_flags = (flags & SOCK_CLOEXEC) ? O_CLOEXEC : 0;
  int installed = ioctl(g_listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
  if (installed < 0 && errno == EINVAL) {
    // Kernels before 5.14: install, then answer with the number.
    add.flags = 0;
    installed = ioctl(g_listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (installed >= 0) respond(req.id, installed, 0);
  }
  if (installed < 0 && errno != ENOENT) respond(req.id, 0, errno);
  close(sock);
}

[[noreturn]] void serve(int pidfd, pid_t child) {
  seccomp_notif_sizes sizes{};
  size_t notifSize = sizeof(seccomp_notif);
  if (seccompCall(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
    notifSize = std::max<size_t>(notifSize, sizes.seccomp_notif);
    g_respSize = std::max<size_t>(sizeof(seccomp_notif_resp), sizes.seccomp_notif_resp);
  }
  std::vector<unsigned char> buf(notifSize);
  bool listening = true;
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {listening ? g_listener : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    if (fds[0].revents & POLLIN) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      listening = false;  // no filtered process is left
      continue;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    std::fill(buf.begin(), buf.end(), 0);
    auto* req = reinterpret_cast<seccomp_notif*>(buf.data());
    if (ioctl(g_listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;  // gone meanwhile
    if (req->data.nr == SYS_socket) {
      handleSocket(*req);
    } else if (req->data.nr == SYS_bind) {
      handleBind(*req);
    } else if (req->data.nr == SYS_connect) {
      // A connect may block for as long as the process's socket allows.
      try {
        std::thread(handleConnect, *req).detach();
      } catch (const std::system_error&) {
        respond(req->id, 0, EAGAIN);
      }
    } else {
      respond(req->id, -1, ENOSYS);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
  if (first >= argc) {
    fprintf(stderr, "usage: quarnel-netguard -- PROGRAM [ARGUMENT...]\n");
    return kSetupFailed;
  }
  int up[2];    // child -> guard: the listener's descriptor number, or the errno
  int down[2];  // guard -> child: the listener was taken over
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) fail("pipe", errno);

  pid_t child = fork();
  if (child < 0) fail("fork", errno);
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    auto program = buildFilter();
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    int msg[2] = {-1, 0};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      msg[1] = errno;
    } else {
      long fd = seccompCall(SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
      if (fd < 0 && errno == EINVAL) {
        fd = seccompCall(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
      }
      msg[0] = static_cast<int>(fd);
      msg[1] = fd < 0 ? errno : 0;
    }
    if (write(up[1], msg, sizeof(msg)) != sizeof(msg)) _exit(kSetupFailed);
    if (msg[0] < 0) {
      fprintf(stderr, "quarnel-netguard: seccomp: %s\n", strerror(msg[1]));
      _exit(kSetupFailed);
    }
    char ack = 0;
    if (read(down[0], &ack, 1) != 1) _exit(kSetupFailed);
    close(msg[0]);
    close(up[1]);
    close(down[0]);
    execvp(argv[first], argv + first);
    fprintf(stderr, "quarnel-netguard: exec %s: %s\n", argv[first], strerror(errno));
    _exit(127);
  }

  close(up[1]);
  close(down[0]);
  int msg[2] = {-1, 0};
  ssize_t n = read(up[0], msg, sizeof(msg));
  int pidfd = pidfdOpen(child);
  const int pidfdErr = errno;
  if (n != sizeof(msg) || msg[0] < 0 || pidfd < 0) {
    if (pidfd < 0) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (pidfd < 0) fail("pidfd_open", pidfdErr);
    _exit(kSetupFailed);
  }
  g_listener = pidfdGetfd(pidfd, msg[0]);
  if (g_listener < 0) {
    int err = errno;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    fail("pidfd_getfd", err);
  }
  if (write(down[1], "x", 1) != 1) fail("write", errno);
  close(up[0]);
  close(down[1]);
  serve(pidfd, child);
}
