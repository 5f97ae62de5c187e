#include "base/net/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/net/socket_table.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

// The table's form of an address: the raw 32-bit words as the kernel prints them.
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

Result<uid_t> OwnerOf(const sockaddr_storage& own, const sockaddr_storage& peer) {
  const std::string a = TableAddress(own), b = TableAddress(peer);
  uid_t uid = 0;
  auto found = ScanSocketTable(own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", [&](const SocketTableRow& r) {
    if (r.local != a || r.remote != b) return false;
    uid = r.uid;
    return true;
  });
  if (!found) return Fail(found.error());
  if (!*found) return Fail("no socket " + a + " -> " + b + " in this machine's tables");
  return uid;
}

bool Ends(int fd, sockaddr_storage* local, sockaddr_storage* peer) {
  socklen_t l1 = sizeof *local, l2 = sizeof *peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(local), &l1) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &l2) == 0 && local->ss_family == peer->ss_family &&
         (local->ss_family == AF_INET || local->ss_family == AF_INET6);
}

}  // namespace

Result<uid_t> ServerEndOwner(int fd) {
  sockaddr_storage local{}, peer{};
  if (!Ends(fd, &local, &peer)) return Fail(Error::System("getpeername", errno));
  return OwnerOf(local, peer);
}

Result<uid_t> ClientEndOwner(int fd) {
  sockaddr_storage local{}, peer{};
  if (!Ends(fd, &local, &peer)) return Fail(Error::System("getpeername", errno));
  return OwnerOf(peer, local);
}

bool PeerIsCurrentUser(int fd) {
  auto uid = ClientEndOwner(fd);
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
  if (!found) return Fail(found.error());
  return inode;
}

bool ProcessGroupHoldsSocket(pid_t pgid, uint64_t inode) {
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
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char link[128];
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
