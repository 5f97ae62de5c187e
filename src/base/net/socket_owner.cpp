/*
 * Finds the user behind a TCP connection with one netlink question, and ties a listening loopback
 * port to a process group through the socket's inode. ServerEndOwner and ClientEndOwner read both
 * addresses of a descriptor with Ends and pass them to TcpSocketOwner in opposite orders. The
 * listener check takes two calls: ListeningInodeIPv4Loopback yields the inode, which
 * ProcessGroupHoldsSocket then seeks among the open descriptors under /proc. Nothing is kept
 * between calls, so an answer describes only the moment of asking.
 */
#include "base/net/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/net/socket_table.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

// An address as the kernel's socket tables print it (the raw 32-bit words, then the port),
// for messages that name a socket.
std::string TableAddress(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return fmt::format("{:08X}:{:04X}", a->sin_addr.s_addr, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  uint32_t w[4];
  std::memcpy(w, &a->sin6_addr, sizeof w);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
}

// Fills both ends of a connected IPv4 or IPv6 socket; false for an unconnected socket or another
// family.
bool Ends(int fd, sockaddr_storage* local, sockaddr_storage* peer) {
  socklen_t l1 = sizeof *local, l2 = sizeof *peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(local), &l1) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &l2) == 0 && local->ss_family == peer->ss_family &&
         (local->ss_family == AF_INET || local->ss_family == AF_INET6);
}

}  // namespace

// sock_diag's exact lookup by both addresses and ports: no table is read, so the cost does
// not grow with the machine's connections.
Result<uid_t> TcpSocketOwner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  // Checked first because the casts below choose the layout of both addresses from own's family
  // alone.
  if (own.ss_family != peer.ss_family || (own.ss_family != AF_INET && own.ss_family != AF_INET6)) {
    return Fail("socket owner: the two ends must be both IPv4 or both IPv6");
  }
  // Header and request lie back to back and go out as one message of 16 + 56 = 72 bytes. Zeroing
  // leaves the interface unspecified.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up this one socket instead of listing them.
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = own.ss_family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // Matches by addresses and ports alone; a zero cookie would be compared with the socket's own.
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (own.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&own);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&peer);
    // Both structures hold ports in network order, so no conversion is made. An IPv4 address fills
    // only the first of the four address words.
    ask.req.id.idiag_sport = a->sin_port;
    ask.req.id.idiag_dport = b->sin_port;
    std::memcpy(ask.req.id.idiag_src, &a->sin_addr, sizeof a->sin_addr);
    std::memcpy(ask.req.id.idiag_dst, &b->sin_addr, sizeof b->sin_addr);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&own);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&peer);
    ask.req.id.idiag_sport = a->sin6_port;
    ask.req.id.idiag_dport = b->sin6_port;
    std::memcpy(ask.req.id.idiag_src, &a->sin6_addr, sizeof a->sin6_addr);
    std::memcpy(ask.req.id.idiag_dst, &b->sin6_addr, sizeof b->sin6_addr);
  }
  const UniqueFD nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) return Fail(Error::System("socket(NETLINK_SOCK_DIAG)", errno));
  sockaddr_nl kernel{};
  // The port id left at zero addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return Fail(Error::System("sock_diag request", errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::System("sock_diag answer", errno));
  auto notFound = [&] {
    return Fail(Error("ENOENT",
                      fmt::format("no socket {} -> {} in this machine's tables", TableAddress(own), TableAddress(peer))));
  };
  // NLMSG_NEXT subtracts each message's size from len, so it must be a signed variable of its own.
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
      // The kernel sends errno values negated: "no such socket" gets its own message, others are
      // turned positive for Error::System.
      if (e->error == -ENOENT) return notFound();
      return Fail(Error::System("sock_diag answer", -e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listener on the same address; only the connection itself
    // counts, and a closed one waiting out its time (owned by no one) is not it.
    if (m->id.idiag_sport != ask.req.id.idiag_sport || m->id.idiag_dport != ask.req.id.idiag_dport ||
        m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT) {
      return notFound();
    }
    return static_cast<uid_t>(m->idiag_uid);
  }
  return Fail("sock_diag answer: no socket record");
}

Result<uid_t> ServerEndOwner(int fd) {
  sockaddr_storage local{}, peer{};
  if (!Ends(fd, &local, &peer)) return Fail(Error::System("getpeername", errno));
  return TcpSocketOwner(local, peer);
}

Result<uid_t> ClientEndOwner(int fd) {
  sockaddr_storage local{}, peer{};
  if (!Ends(fd, &local, &peer)) return Fail(Error::System("getpeername", errno));
  return TcpSocketOwner(peer, local);
}

bool PeerIsCurrentUser(int fd) {
  auto uid = ClientEndOwner(fd);
  // A failed lookup counts as not the current user.
  return uid && *uid == ::geteuid();
}

Result<uint64_t> ListeningInodeIPv4Loopback(int port) {
  const std::string want = fmt::format("0100007F:{:04X}", port);
  uint64_t inode = 0;
  auto found = ScanSocketTable("/proc/net/tcp", [&](const SocketTableRow& r) {
    if (r.state != 0x0A || r.local != want) return false;  // 0x0A: LISTEN
    inode = r.inode;
    return true;
  });
  // Only an unreadable table is an error; without a matching row the result is a successful 0.
  if (!found) return Fail(found.error());
  return inode;
}

bool ProcessGroupHoldsSocket(pid_t pgid, uint64_t inode) {
  // Inode 0 is how ListeningInodeIPv4Loopback says that nothing listens, so it must match no
  // process.
  if (pgid <= 0 || inode == 0) return false;
  const std::string target = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool held = false;
  while (!held) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // One line, read through the stream so that a process ending meanwhile (its files then
    // fail to read with ESRCH) leaves the line empty instead of throwing from the buffer.
    std::ifstream statFile(dir + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    // Also skips the empty line left by a process that has ended.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Parsing starts after the last ")": "12 (a) b) S 1 40" leaves " S 1 40", so pgrp is 40.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    // A process whose descriptors may not be listed is passed over, so false means only that no
    // readable one matched.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char link[128];
      // readlinkat adds no terminator, hence the comparison by length. "." and ".." are no links
      // and fail here. A target has at most 29 characters, so a cut-off longer link cannot equal
      // it.
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      if (std::string_view(link, static_cast<size_t>(n)) == target) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

}  // namespace quarnel::net
