// quarnel-netguard: runs a program (the sandbox launcher of an agent command) under a seccomp
// filter that keeps the network use of the program and all its descendants on the local
// machine, and serves the filter's notifications from outside the filter.
//
//   quarnel-netguard [--listen-port P [--outbound none|public] [--resolv-conf FILE]] -- PROGRAM [ARGUMENT...]
//
// Without options the guard keeps the agent policy below. With --listen-port it keeps the
// app-backend policy instead (an app's backend serves one port to the program's proxy and
// nothing else):
// - IP binds only to port P on 127.0.0.1, ::1 or the unspecified address, performed here on
//   a duplicate after the socket was tied to the loopback device (so a wildcard bind is
//   reachable from this machine only); any other port, 0 included, is refused, and so is
//   listen on a socket not bound to P (it would pick a port of its own).
// - "--outbound none" (the default): every IP connect is refused, IP datagram sockets cannot
//   be made, sends with MSG_FASTOPEN and IP sends that name a destination are refused:
//   no outbound traffic at all, loopback included. Sockets are tied to the loopback device
//   as in the agent policy.
// - "--outbound public": sockets are not tied to a device until they bind; connect, and
//   sendto, sendmsg and sendmmsg that name a destination, are performed here on a duplicate
//   after the check; destinations on this machine's loopback, the unspecified address and
//   their IPv4-mapped forms are refused, except port 53 of a name server of the resolver
//   configuration (read once at start; --resolv-conf names another file than
//   /etc/resolv.conf); control messages on IP sockets are refused. Other machines, the
//   machine's own LAN addresses among them, are reachable.
// Unix sockets, netlink, io_uring and the terminal ioctls follow the agent policy in both.
//
// How the local-only rule is kept:
// - Every IPv4 and IPv6 socket the filtered processes create is made here instead, bound to
//   the loopback device (SO_BINDTODEVICE "lo") and put into the process in place of its own.
//   Undoing that binding needs CAP_NET_RAW in the host's network namespace, which a sandboxed
//   process never has. Such a socket cannot reach another machine through connect or sendto,
//   whatever address it is given, and a server bound to a wildcard address is reachable only
//   over the loopback device.
// - connect is performed here on a duplicate of the process's socket, with the address read
//   once from the process's memory, so a thread that changes the address after the check
//   cannot change what happens. IP destinations other than loopback (or the unspecified
//   address, which means this machine) are refused with EPERM at once instead of timing out;
//   an IP address shorter than its family needs is refused with EINVAL. Unix-domain connects
//   to abstract names are allowed only for names the filtered processes bound themselves
//   (the host's abstract sockets, such as X11's, stay out of reach); a path is resolved
//   inside the process's own root. A netlink connect to multicast groups is refused.
// - sendmsg and sendmmsg are performed here too (send.cpp), with the whole message read once:
//   a control message naming an outgoing interface (IP_PKTINFO, IPV6_PKTINFO) would replace
//   the loopback binding, so only the loopback device (or none) may be named there, and
//   destinations follow the connect rules.
// - Sends that need no look into the process's memory stay in the kernel: write, and send or
//   sendto without an address on a connected socket go where the connect made here sent
//   them. In the agent policy every sendto passes (the loopback binding keeps IP datagrams on
//   this machine whatever address they name); in the app-backend policy the filter passes
//   sendto only when its address argument is NULL and MSG_FASTOPEN is not set. sendmsg and
//   sendmmsg always come here, connected socket or not: their address and control messages
//   lie in the process's memory, which the filter cannot read, and a check here followed by
//   letting the call proceed would have the kernel read that memory a second time, after
//   another thread could have changed it (an IP_PKTINFO naming another interface slipped in
//   after the check routes around the loopback binding). Serving them is kept cheap instead:
//   the kernel hands the notification and its answer over on one CPU, and the pidfds of the
//   callers are kept.
// - bind is performed here for IP and abstract or unnamed unix addresses (recording the
//   abstract names); a bind to a unix path is left to the kernel in the process's own view of
//   the file system.
// - Other address families than unix, IP and the routing netlink family are refused, and so
//   is io_uring, which could open or connect sockets without the system calls above.
// - The ioctls that push input into a terminal (TIOCSTI) or act on the console (TIOCLINUX)
//   are refused with EPERM: a command must not type into the user's terminal.
// What this does not cover: every service listening on this machine's loopback stays
// reachable (that is the point, and it includes a local DNS resolver, through which names
// can still be looked up); datagrams sent with sendto on a unix socket to an abstract name
// are not checked (only connect and sendmsg are); a bind to a unix path is left to the
// kernel, so a racing thread can turn it into a bind to an abstract name (squatting a name,
// not reaching a service); an IP datagram sent with sendto to another machine is dropped by
// the loopback device rather than refused; programs of another ABI (32-bit) cannot make
// system calls.
// Ends with the program's exit status (128 + the signal number when a signal ended it), or
// 125 when the filter cannot be set up.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <net/if.h>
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
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/netguard/guard.h"

using namespace quarnel::commands::netguard;

namespace {

constexpr int kSetupFailed = 125;

// Asks the kernel to hand a notification and its answer over on the CPU of the side that
// made it (Linux 6.6 on; the system headers here may be older). A notified call is a
// hand-off: the process waits while this program serves it, and this program waits while
// the process runs, so neither needs a CPU of its own, and each notified call spares two
// wake-ups of an idle CPU.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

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

std::vector<sock_filter> buildFilter(bool backend) {
  enum { kAllow, kNotify, kNoSys, kNoFamily, kNoPerm, kSocket, kNetlink, kIoctl, kSendto };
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
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmmsg, kNotify, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, kIoctl, FilterBuilder::kNext);
  if (backend) {
    f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_listen, kNotify, FilterBuilder::kNext);
    f.jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, kSendto, FilterBuilder::kNext);
  }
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
  f.label(kIoctl);
  // The kernel takes an ioctl's request as a 32-bit number: its upper half is ignored, so
  // the lower half alone is compared (this is the half at the argument's offset here).
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, kNoPerm, FilterBuilder::kNext);
  f.jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, kNoPerm, kAllow);
  if (backend) {
    // sendto goes to the guard when it names a destination (either half of the pointer set)
    // or asks for TCP Fast Open; a plain send on a connected socket stays in the kernel.
    f.label(kSendto);
    f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4]));
    f.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, FilterBuilder::kNext, kNotify);
    f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4]) + 4);
    f.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, FilterBuilder::kNext, kNotify);
    f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3]));
    f.jump(BPF_JMP | BPF_JSET | BPF_K, MSG_FASTOPEN, kNotify, kAllow);
  }
  f.label(kAllow);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  f.label(kNotify);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  f.label(kNoSys);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  f.label(kNoFamily);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  f.label(kNoPerm);
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  return f.build();
}

// ---------------------------------------------------------------------------------------
// Serving notifications.

// One notified connect or bind: the process's socket duplicated into this program and the
// address copied out of the process's memory.
struct Call {
  Target target;
  Fd sock;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
};

// Fills the call from the notification; on failure returns the errno to answer with.
int loadCall(const seccomp_notif& req, Call& call) {
  const int fd = static_cast<int>(req.data.args[0]);
  const uint64_t addrPtr = req.data.args[1];
  const int64_t len = static_cast<int>(req.data.args[2]);
  if (len < 0 || static_cast<size_t>(len) > sizeof(sockaddr_storage)) return EINVAL;
  call.addrlen = static_cast<socklen_t>(len);
  if (int err = openTarget(req, call.target); err != 0) return err;
  if (len > 0 && !readMemory(call.target, &call.addr, addrPtr, static_cast<size_t>(len))) return EFAULT;
  // The ids and memory read above belong to the process that made the call only if it is
  // still waiting for the answer.
  if (!stillValid(call.target.id)) return ESRCH;
  call.sock = Fd(takeDescriptor(call.target, fd));
  if (!call.sock.valid()) return errno != 0 ? errno : EBADF;
  return 0;
}

void handleConnect(seccomp_notif req) {
  Call call;
  if (int err = loadCall(req, call); err != 0) return respond(req.id, 0, err);
  const sockaddr_storage& a = call.addr;
  if (g_policy.backend) {
    int domain = 0;
    socklen_t dlen = sizeof(domain);
    if (getsockopt(call.sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0) return respond(req.id, 0, errno);
    if (domain == AF_INET || domain == AF_INET6) {
      if (!g_policy.publicOutbound) return respond(req.id, 0, EPERM);
      if (int err = backendDestinationError(a, call.addrlen, /*unspecIsIPv4=*/false); err != 0) {
        return respond(req.id, 0, err);
      }
      int rc = connect(call.sock.get(), reinterpret_cast<const sockaddr*>(&a), call.addrlen);
      return respond(req.id, 0, rc == 0 ? 0 : errno);
    }
  } else if (int err = ipDestinationError(a, call.addrlen, /*unspecIsIPv4=*/false); err != 0) {
    return respond(req.id, 0, err);
  }
  if (a.ss_family == AF_NETLINK && call.addrlen >= sizeof(sockaddr_nl) &&
      reinterpret_cast<const sockaddr_nl&>(a).nl_groups != 0) {
    // Sending to multicast groups is a privilege the kernel would check against this
    // program, not against the process.
    return respond(req.id, 0, EPERM);
  }
  switch (unixNameKind(a, call.addrlen)) {
    case UnixName::kPath: {
      UnixPathAddress via;
      if (int err = openUnixPath(call.target, a, call.addrlen, via); err != 0) return respond(req.id, 0, err);
      int rc = connect(call.sock.get(), reinterpret_cast<const sockaddr*>(&via.addr), via.len);
      return respond(req.id, 0, rc == 0 ? 0 : errno);
    }
    case UnixName::kAbstract:
      if (!knownAbstractName(abstractName(a, call.addrlen))) return respond(req.id, 0, EPERM);
      break;
    case UnixName::kNone:
      break;
  }
  int rc = connect(call.sock.get(), reinterpret_cast<const sockaddr*>(&a), call.addrlen);
  respond(req.id, 0, rc == 0 ? 0 : errno);
}

void handleBind(const seccomp_notif& req) {
  Call call;
  if (int err = loadCall(req, call); err != 0) return respond(req.id, 0, err);
  if (unixNameKind(call.addr, call.addrlen) == UnixName::kPath) {
    // The socket file is made by the kernel in the process's own file system view.
    return respond(req.id, 0, 0, /*proceed=*/true);
  }
  if (g_policy.backend) {
    int domain = 0;
    socklen_t dlen = sizeof(domain);
    if (getsockopt(call.sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0) return respond(req.id, 0, errno);
    if (domain == AF_INET || domain == AF_INET6) {
      if (int err = backendBindError(call.addr, call.addrlen, domain == AF_INET); err != 0) {
        return respond(req.id, 0, err);
      }
      if (int err = tieToLoopback(call.sock.get()); err != 0) return respond(req.id, 0, err);
    }
  }
  int rc = bind(call.sock.get(), reinterpret_cast<const sockaddr*>(&call.addr), call.addrlen);
  int err = rc == 0 ? 0 : errno;
  if (rc == 0 && call.addr.ss_family == AF_UNIX) rememberBoundName(call.sock.get());
  respond(req.id, 0, err);
}

// Backend policy: listen only on an IP socket bound to the listening port (on the loopback
// device); performed here on a duplicate, so the socket checked is the socket that listens.
void handleListen(const seccomp_notif& req) {
  Target target;
  if (int err = openTarget(req, target); err != 0) return respond(req.id, 0, err);
  Fd sock(takeDescriptor(target, static_cast<int>(req.data.args[0])));
  if (!sock.valid()) return respond(req.id, 0, errno != 0 ? errno : EBADF);
  if (!stillValid(target.id)) return respond(req.id, 0, ESRCH);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return respond(req.id, 0, errno);
  if (a.ss_family == AF_INET || a.ss_family == AF_INET6) {
    const uint16_t port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                                 : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    if (port != g_policy.listenPort || tieToLoopback(sock.get()) != 0) return respond(req.id, 0, EPERM);
  }
  int rc = listen(sock.get(), static_cast<int>(req.data.args[1]));
  respond(req.id, 0, rc == 0 ? 0 : errno);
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
  if (g_policy.backend && !g_policy.publicOutbound && kind == SOCK_DGRAM) return respond(req.id, 0, EPERM);
  if (protocol != 0 && protocol != (kind == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP)) {
    return respond(req.id, 0, EPROTONOSUPPORT);
  }
  int sock = socket(domain, kind | SOCK_CLOEXEC | (flags & SOCK_NONBLOCK), protocol);
  if (sock < 0) return respond(req.id, 0, errno);
  // With public outbound traffic a socket is tied to the loopback device only when it binds.
  const bool tie = !(g_policy.backend && g_policy.publicOutbound);
  if (tie && setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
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

// Ends this program with the child's status once the child ends (on a thread of its own, so
// that serving needs no other wait than the one for the next notification).
void exitWithChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[noreturn]] void serve(pid_t child) {
  seccomp_notif_sizes sizes{};
  size_t notifSize = sizeof(seccomp_notif);
  if (seccompCall(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
    notifSize = std::max<size_t>(notifSize, sizes.seccomp_notif);
    g_respSize = std::max<size_t>(sizeof(seccomp_notif_resp), sizes.seccomp_notif_resp);
  }
  try {
    std::thread(exitWithChild, child).detach();
  } catch (const std::system_error& e) {
    kill(child, SIGKILL);
    fail("thread", e.code().value());
  }
  std::vector<unsigned char> buf(notifSize);
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    auto* req = reinterpret_cast<seccomp_notif*>(buf.data());
    // Waits for the next notification. A failure: interrupted, the process gone meanwhile,
    // or no filtered process left at all, which the listener then reports as a hang-up:
    // nothing more to serve, and the child's end (collected on the other thread) ends this
    // program. Never a busy loop of failing receives meanwhile.
    if (ioctl(g_listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      pollfd p{g_listener, POLLIN, 0};
      if (poll(&p, 1, -1) == 1 && (p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
        for (;;) pause();
      }
      continue;
    }
    if (req->data.nr == SYS_socket) {
      handleSocket(*req);
    } else if (req->data.nr == SYS_bind) {
      handleBind(*req);
    } else if (req->data.nr == SYS_listen) {
      handleListen(*req);
    } else if (req->data.nr == SYS_sendmsg || req->data.nr == SYS_sendmmsg || req->data.nr == SYS_sendto) {
      // Sent here without waiting; a send that must wait goes on to a thread of its own.
      handleSend(*req);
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

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: quarnel-netguard [--listen-port P [--outbound none|public] [--resolv-conf FILE]] -- "
          "PROGRAM [ARGUMENT...]\n");
  _exit(kSetupFailed);
}

// Reads the options before "--" into the policy; returns the index of the program.
int parseOptions(int argc, char** argv) {
  const char* outbound = nullptr;
  const char* resolvConf = "/etc/resolv.conf";
  bool listen = false;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (argv[i][0] != '-') return i;  // no options and no "--": the program itself
    if (i + 1 >= argc) usage();
    const char* value = argv[i + 1];
    if (strcmp(argv[i], "--listen-port") == 0) {
      char* end = nullptr;
      long port = strtol(value, &end, 10);
      if (end == value || *end != '\0' || port < 1 || port > 65535) usage();
      g_policy.listenPort = static_cast<uint16_t>(port);
      listen = true;
    } else if (strcmp(argv[i], "--outbound") == 0) {
      outbound = value;
    } else if (strcmp(argv[i], "--resolv-conf") == 0) {
      resolvConf = value;
    } else {
      usage();
    }
  }
  if (i < argc) ++i;  // past "--"
  if (outbound != nullptr && !listen) usage();
  if (listen) {
    g_policy.backend = true;
    if (outbound == nullptr || strcmp(outbound, "none") == 0) {
      g_policy.publicOutbound = false;
    } else if (strcmp(outbound, "public") == 0) {
      g_policy.publicOutbound = true;
      if (!loadNameServers(resolvConf, g_policy)) fail(resolvConf, errno);
    } else {
      usage();
    }
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  const int first = parseOptions(argc, argv);
  if (first >= argc) usage();
  int up[2];    // child -> guard: the listener's descriptor number, or the errno
  int down[2];  // guard -> child: the listener was taken over
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) fail("pipe", errno);

  pid_t child = fork();
  if (child < 0) fail("fork", errno);
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    auto program = buildFilter(g_policy.backend);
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
  if (int lo = static_cast<int>(if_nametoindex("lo")); lo > 0) g_loopbackIndex = lo;
  // Older kernels refuse the flag (EINVAL): the hand-off then wakes the other side wherever
  // the scheduler puts it, as before.
  (void)ioctl(g_listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  if (write(down[1], "x", 1) != 1) fail("write", errno);
  close(up[0]);
  close(down[1]);
  close(pidfd);
  serve(child);
}
