// The parts of quarnel-netguard shared by its notification handlers: answering a
// notification, reaching the process that made the call (its memory, its descriptors, its
// view of the file system), and the rules on addresses.
#pragma once

#include <linux/seccomp.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::commands::netguard {

// The listener of the filter's notifications (set once before serving).
extern int g_listener;
// The size of a notification answer on this kernel (set once before serving).
extern size_t g_respSize;
// The loopback device's interface index (set once before serving).
extern int g_loopbackIndex;

// Answers a notification: with `val` when err is 0, else with the error; or lets the call
// proceed in the kernel as made.
void respond(uint64_t id, int64_t val, int err, bool proceed = false);
// True while the notification is still waiting for its answer: the process that made the
// call is alive and still in it, so ids and memory read since the notification were its own.
bool stillValid(uint64_t id);

// A descriptor of ours, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The process that made a notified call: the calling thread and a pidfd of its thread
// group. Everything read through it is trustworthy only once stillValid confirms the
// notification afterwards.
struct Target {
  uint64_t id = 0;
  pid_t tid = 0;
  pid_t tgid = 0;
  // Shared with the cache of leaders' pidfds (target.cpp) when `cached`.
  std::shared_ptr<const Fd> pidfd;
  bool cached = false;
};

// Opens the target of a notification; on failure returns the errno to answer with.
int openTarget(const seccomp_notif& req, Target& target);
// Duplicates one of the target's descriptors into this program; -1 with errno on failure.
int takeDescriptor(Target& target, int fd);
// Reads the listed ranges of the target's memory into the local buffers; false unless every
// byte was read.
bool readMemory(const Target& target, const std::vector<iovec>& local, const std::vector<iovec>& remote);
bool readMemory(const Target& target, void* local, uint64_t remote, size_t len);
// Writes local buffers into ranges of the target's memory; false unless every byte went.
bool writeMemory(const Target& target, const std::vector<iovec>& local, const std::vector<iovec>& remote);

// The ids of the target's thread group as the kernel checks claimed credentials: its process
// id in its own PID namespace, and its real, effective and saved user and group ids.
struct TargetIds {
  pid_t nsTgid = -1;
  uid_t uids[3] = {};
  gid_t gids[3] = {};
};
bool readTargetIds(const Target& target, TargetIds& ids);

// The errno for an IP destination address of `len` bytes: 0 for this machine (loopback or
// the unspecified address, which means this machine), EPERM for any other address, EINVAL
// when the address is shorter than its family needs (a sockaddr_in6 may leave out the scope
// id: 24 bytes are enough). AF_UNSPEC is an IPv4 address when `unspecIsIPv4` (the reading
// of UDP and TCP Fast Open sends on IPv4 sockets); other families get 0 (not an IP address).
int ipDestinationError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4);

// The policy the guard keeps. Without options it is the agent policy (every IP socket on
// the loopback device, destinations on this machine only); with --listen-port it is the
// app-backend policy: IP binds only to the one listening port on a loopback or unspecified
// address, listen only on a socket bound there, and outbound traffic either none at all or
// only to other machines (see backend.cpp).
struct Policy {
  bool backend = false;
  uint16_t listenPort = 0;
  // Backend only: outbound IP traffic to other machines is allowed (never to this machine's
  // loopback, except port 53 of a listed name server).
  bool publicOutbound = false;
  // Backend only: the name servers of the resolver configuration, read once at start.
  std::vector<sockaddr_storage> nameServers;
};
// Set once before serving.
extern Policy g_policy;

// Reads the "nameserver" lines of a resolver configuration into the policy; false when the
// file cannot be read (a missing file leaves the list empty and is no failure).
bool loadNameServers(const char* path, Policy& policy);
// Backend policy: the errno for binding an IP socket to the address (0 when allowed):
// only the listening port on 127.0.0.1, ::1 or the unspecified address of the socket's
// family; EINVAL when the address is shorter than its family needs. AF_UNSPEC is IPv4 when
// `unspecIsIPv4`.
int backendBindError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4);
// Backend policy with public outbound traffic: the errno for an IP destination (0 when
// allowed): EPERM for loopback, the unspecified address and their IPv4-mapped forms, except
// port 53 of a listed name server; other machines are allowed. AF_UNSPEC is IPv4 when
// `unspecIsIPv4`, else no address at all (0).
int backendDestinationError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4);
// Ties an IP socket of ours to the loopback device unless it is already; EPERM when it is
// tied to another device or the tie fails.
int tieToLoopback(int sock);

// Unix-domain socket names.
enum class UnixName { kNone, kAbstract, kPath };
UnixName unixNameKind(const sockaddr_storage& a, socklen_t len);
std::string abstractName(const sockaddr_storage& a, socklen_t len);
// Records the abstract name a socket of ours is bound to (if it is one).
void rememberBoundName(int sock);
// True for abstract names the filtered processes bound themselves.
bool knownAbstractName(const std::string& name);

// A unix path address as the target sees it: the path opened in the target's own root and
// working folder (without following links out of that root), and an address that reaches
// the same socket from this program ("/proc/self/fd/N" of the opened file). Returns the
// errno on failure.
struct UnixPathAddress {
  Fd file;
  sockaddr_un addr{};
  socklen_t len = 0;
};
int openUnixPath(const Target& target, const sockaddr_storage& a, socklen_t len, UnixPathAddress& out);

// sendmsg and sendmmsg: performed here, on a duplicate of the target's socket, with the
// message read once from the target's memory.
// With the backend policy also sendto that names a destination or asks for TCP Fast Open,
// taken as a sendmsg of one message.
void handleSend(const seccomp_notif& req);

}  // namespace quarnel::commands::netguard
