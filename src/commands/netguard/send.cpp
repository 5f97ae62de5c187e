// sendmsg and sendmmsg of the filtered processes, performed by the network guard.
//
// The guard makes every such send itself, on a duplicate of the process's socket, with the
// message (header, address, data and control messages) read once from the process's memory:
// what is checked is what is sent, whatever another thread of the process changes meanwhile.
//
// Rules, by the socket's family:
// - IP: a destination address must be this machine (loopback or the unspecified address).
//   A control message that names the outgoing interface (IP_PKTINFO, IPV6_PKTINFO and its
//   RFC 2292 form) may name only the loopback device or none (0): the kernel takes such an
//   interface in place of the socket's loopback binding. Of the other control messages only
//   those that choose no route and need no privilege pass (TTL and hop limit, TOS and
//   traffic class, don't-fragment, UDP segmentation, timestamping, transmit time); the rest
//   (IP options, routing headers, next hop, marks, priorities) are refused, as the guard
//   would send them with its own privileges.
// - Unix: a path is looked up in the process's own root and working folder; an abstract
//   name must be one the filtered processes bound. Passed descriptors (SCM_RIGHTS) are the
//   process's own, duplicated here; claimed credentials (SCM_CREDENTIALS) must be the
//   process's own ids, and go out with this program's process id (the one a receiver sees
//   for every message sent from here).
// - Netlink: no multicast group as destination.
// - Any other family (a socket the program inherited) is refused.
// The app-backend policy (guard.h) changes the IP rules: without public outbound traffic a
// send with MSG_FASTOPEN or a named destination is refused; with it a named destination
// must be another machine (or a name server's port 53) and no control message is allowed.
// There sendto that names a destination comes here as well, as a message of its own.
// Refusals answer EPERM; malformed input gets the kernel's own answer (EINVAL, EMSGSIZE,
// EFAULT, ENOBUFS).
//
// A send that would block on a socket the caller lets block continues on a thread of its
// own, and the process waits for the answer as it would wait in the kernel. SIGPIPE goes to
// the calling thread as the kernel would send it.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/netguard/guard.h"

namespace quarnel::commands::netguard {

namespace {

constexpr size_t kMaxIov = 1024;                // UIO_MAXIOV: iovecs a message, messages a batch
constexpr size_t kMaxControl = 64 * 1024;       // control bytes a message (optmem_max order)
constexpr size_t kMaxMessageBytes = 4u << 20;   // data copied a message
constexpr size_t kMaxCallBytes = 16u << 20;     // data copied a sendmmsg call
constexpr size_t kMaxPassedFds = 253;           // SCM_MAX_FD

// One message as it will be sent from here.
struct Message {
  sockaddr_storage name{};
  socklen_t nameLen = 0;
  UnixPathAddress unixPath;  // a unix path destination, opened in the process's own root
  std::vector<char> data;
  std::vector<char> control;  // checked and translated
  std::vector<Fd> passed;     // our duplicates of the descriptors in `control`
  uint64_t lenAddr = 0;       // sendmmsg: the message's msg_len in the process's memory
  size_t sent = 0;            // bytes gone so far
  bool started = false;       // the first part (with address and control data) went
  int err = 0;
};

struct SendCall {
  Target target;
  Fd sock;
  int domain = 0;
  int type = 0;  // SO_TYPE, asked only when it matters (see isStream)
  int flags = 0;
  bool batch = false;
  std::vector<Message> messages;
  size_t next = 0;         // the message being sent
  bool sigpipe = false;    // a send failed with EPIPE without MSG_NOSIGNAL
  std::optional<TargetIds> ids;  // read when a message claims credentials
};

bool isIp(int domain) { return domain == AF_INET || domain == AF_INET6; }

// True for a stream socket, whose sends may go in parts. Asked only where a datagram and a
// stream differ (a message above the copy limit, a send that went in part): every system call
// here is one more on each send.
bool isStream(SendCall& c) {
  if (c.type == 0) {
    socklen_t len = sizeof(c.type);
    if (getsockopt(c.sock.get(), SOL_SOCKET, SO_TYPE, &c.type, &len) != 0) c.type = -1;
  }
  return c.type == SOCK_STREAM;
}

bool allowedInterface(long ifindex) { return ifindex == 0 || ifindex == g_loopbackIndex; }

void appendControl(std::vector<char>& out, int level, int type, const void* data, size_t len) {
  const size_t at = out.size();
  out.resize(at + CMSG_SPACE(len), 0);
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(len);
  h.cmsg_level = level;
  h.cmsg_type = type;
  memcpy(out.data() + at, &h, sizeof(h));
  memcpy(out.data() + at + CMSG_LEN(0), data, len);
}

int ipControl(const cmsghdr& h, const char* data, size_t len, Message& m) {
  // With public outbound traffic a control message could choose a route or a source that
  // the socket's checks never saw.
  if (g_policy.backend && g_policy.publicOutbound) return EPERM;
  auto pass = [&] {
    appendControl(m.control, h.cmsg_level, h.cmsg_type, data, len);
    return 0;
  };
  if (h.cmsg_level == SOL_IP) {
    switch (h.cmsg_type) {
      case IP_PKTINFO: {
        in_pktinfo info{};
        if (len < sizeof(info)) return EINVAL;
        memcpy(&info, data, sizeof(info));
        return allowedInterface(info.ipi_ifindex) ? pass() : EPERM;
      }
      case IP_TTL:
      case IP_TOS:
        return pass();
    }
    return EPERM;
  }
  if (h.cmsg_level == SOL_IPV6) {
    switch (h.cmsg_type) {
      case IPV6_PKTINFO:
      case IPV6_2292PKTINFO: {
        in6_pktinfo info{};
        if (len < sizeof(info)) return EINVAL;
        memcpy(&info, data, sizeof(info));
        return allowedInterface(static_cast<long>(info.ipi6_ifindex)) ? pass() : EPERM;
      }
      case IPV6_HOPLIMIT:
      case IPV6_2292HOPLIMIT:
      case IPV6_TCLASS:
      case IPV6_DONTFRAG:
        return pass();
    }
    return EPERM;
  }
  if (h.cmsg_level == SOL_UDP && h.cmsg_type == UDP_SEGMENT) return pass();
  if (h.cmsg_level == SOL_SOCKET &&
      (h.cmsg_type == SO_TIMESTAMPING_OLD || h.cmsg_type == SO_TIMESTAMPING_NEW || h.cmsg_type == SCM_TXTIME)) {
    return pass();
  }
  return EPERM;
}

// Control messages on unix and netlink sockets.
int localControl(SendCall& c, const cmsghdr& h, const char* data, size_t len, Message& m) {
  if (h.cmsg_level != SOL_SOCKET) return 0;  // the kernel skips them on these sockets
  if (h.cmsg_type == SCM_RIGHTS) {
    const size_t count = len / sizeof(int);
    if (count == 0) return 0;
    if (count > kMaxPassedFds) return EINVAL;
    std::vector<int> ours;
    for (size_t i = 0; i < count; ++i) {
      int theirs;
      memcpy(&theirs, data + i * sizeof(int), sizeof(int));
      int fd = takeDescriptor(c.target, theirs);
      if (fd < 0) return EBADF;
      m.passed.emplace_back(fd);
      ours.push_back(fd);
    }
    appendControl(m.control, SOL_SOCKET, SCM_RIGHTS, ours.data(), ours.size() * sizeof(int));
    return 0;
  }
  if (h.cmsg_type == SCM_CREDENTIALS) {
    ucred cred{};
    if (h.cmsg_len != CMSG_LEN(sizeof(cred))) return EINVAL;
    memcpy(&cred, data, sizeof(cred));
    if (!c.ids) {
      TargetIds ids;
      if (!readTargetIds(c.target, ids)) return ESRCH;
      c.ids = ids;
    }
    const TargetIds& ids = *c.ids;
    const bool ownUid = std::find(std::begin(ids.uids), std::end(ids.uids), cred.uid) != std::end(ids.uids);
    const bool ownGid = std::find(std::begin(ids.gids), std::end(ids.gids), cred.gid) != std::end(ids.gids);
    if (cred.pid != ids.nsTgid || !ownUid || !ownGid) return EPERM;
    cred.pid = getpid();
    appendControl(m.control, SOL_SOCKET, SCM_CREDENTIALS, &cred, sizeof(cred));
    return 0;
  }
  return EINVAL;
}

int loadControl(SendCall& c, const std::vector<char>& in, Message& m) {
  size_t off = 0;
  while (in.size() - off >= sizeof(cmsghdr)) {
    cmsghdr h;
    memcpy(&h, in.data() + off, sizeof(h));
    if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > in.size() - off) return EINVAL;
    const char* data = in.data() + off + CMSG_LEN(0);
    const size_t len = h.cmsg_len - CMSG_LEN(0);
    if (int err = isIp(c.domain) ? ipControl(h, data, len, m) : localControl(c, h, data, len, m); err != 0) {
      return err;
    }
    off += CMSG_ALIGN(h.cmsg_len);
    if (off >= in.size()) break;
  }
  return 0;
}

int loadName(SendCall& c, Message& m) {
  if (m.nameLen == 0) return 0;
  switch (c.domain) {
    case AF_INET:
    case AF_INET6: {
      const int family = m.name.ss_family;
      if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) return EAFNOSUPPORT;
      if (g_policy.backend) {
        if (!g_policy.publicOutbound) return EPERM;
        return backendDestinationError(m.name, m.nameLen, c.domain == AF_INET);
      }
      return ipDestinationError(m.name, m.nameLen, c.domain == AF_INET);
    }
    case AF_UNIX:
      switch (unixNameKind(m.name, m.nameLen)) {
        case UnixName::kPath:
          return openUnixPath(c.target, m.name, m.nameLen, m.unixPath);
        case UnixName::kAbstract:
          return knownAbstractName(abstractName(m.name, m.nameLen)) ? 0 : EPERM;
        case UnixName::kNone:
          return 0;
      }
      return 0;
    case AF_NETLINK: {
      sockaddr_nl nl{};
      memcpy(&nl, &m.name, std::min<size_t>(sizeof(nl), m.nameLen));
      return m.nameLen >= sizeof(nl) && nl.nl_groups != 0 ? EPERM : 0;
    }
  }
  return EPERM;
}

// Reads ranges of the target's memory grouped by message (local[i] and remote[i] are
// message i's): in as few system calls as the range limit allows, and when a read fails,
// message by message to find the first that cannot be read. Returns that message's index,
// or local.size() when everything was read.
size_t readGrouped(const Target& t, const std::vector<std::vector<iovec>>& local,
                   const std::vector<std::vector<iovec>>& remote) {
  constexpr size_t kMaxRanges = 1024;
  size_t first = 0;
  while (first < local.size()) {
    // The next run of messages whose ranges fit one call (a message alone always fits:
    // it has at most three ranges of header data, or its iovecs).
    std::vector<iovec> l, r;
    size_t end = first;
    while (end < local.size() && l.size() + local[end].size() <= kMaxRanges &&
           r.size() + remote[end].size() <= kMaxRanges) {
      l.insert(l.end(), local[end].begin(), local[end].end());
      r.insert(r.end(), remote[end].begin(), remote[end].end());
      ++end;
    }
    if (end == first) return first;
    if (!readMemory(t, l, r)) {
      for (size_t i = first; i < end; ++i) {
        if (!readMemory(t, local[i], remote[i])) return i;
      }
    }
    first = end;
  }
  return local.size();
}

// Reads and checks the messages described by the headers (already copied from the process).
// As in the kernel, a batch goes up to the first bad message: the messages before it are
// kept in c.messages, and the bad one's errno is returned only when it is the first.
// `direct`, for sendto, is the one message's data range itself (not read from the process).
int loadMessages(SendCall& c, const std::vector<msghdr>& hs, uint64_t headers, const iovec* direct) {
  const size_t count = hs.size();
  std::vector<Message> ms(count);
  std::vector<std::vector<iovec>> iov(count);
  std::vector<std::vector<char>> control(count);
  size_t usable = count;  // messages [0, usable) are still good
  int firstErr = 0;
  auto stopAt = [&](size_t i, int err) {
    if (i < usable) {
      usable = i;
      firstErr = err;
    }
  };

  // The sizes, then the address, the iovecs and the control data of every message.
  std::vector<std::vector<iovec>> local(count), remote(count);
  for (size_t i = 0; i < usable; ++i) {
    const msghdr& h = hs[i];
    Message& m = ms[i];
    m.lenAddr = headers + i * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len);
    const int nameLen = h.msg_name == nullptr ? 0 : static_cast<int>(h.msg_namelen);
    if (nameLen < 0) stopAt(i, EINVAL);
    else if (h.msg_iovlen > kMaxIov) stopAt(i, EMSGSIZE);
    else if (h.msg_controllen > kMaxControl) stopAt(i, ENOBUFS);
    if (i >= usable) break;
    m.nameLen = static_cast<socklen_t>(std::min<size_t>(static_cast<size_t>(nameLen), sizeof(sockaddr_storage)));
    iov[i].resize(h.msg_iovlen);
    control[i].resize(h.msg_controllen);
    if (m.nameLen > 0) {
      local[i].push_back({&m.name, m.nameLen});
      remote[i].push_back({h.msg_name, m.nameLen});
    }
    if (direct != nullptr) {
      iov[i] = {*direct};
    } else if (!iov[i].empty()) {
      local[i].push_back({iov[i].data(), iov[i].size() * sizeof(iovec)});
      remote[i].push_back({h.msg_iov, iov[i].size() * sizeof(iovec)});
    }
    if (!control[i].empty()) {
      local[i].push_back({control[i].data(), control[i].size()});
      remote[i].push_back({h.msg_control, control[i].size()});
    }
  }
  local.resize(usable);
  remote.resize(usable);
  if (size_t bad = readGrouped(c.target, local, remote); bad < usable) stopAt(bad, EFAULT);

  // The data, each message's gathered into one buffer: at most so much a message and a
  // call. A stream takes what fits (a short send); a datagram goes whole or not at all.
  local.assign(usable, {});
  remote.assign(usable, {});
  size_t used = 0;
  for (size_t i = 0; i < usable; ++i) {
    size_t total = 0;
    for (const auto& v : iov[i]) {
      if (v.iov_len > static_cast<size_t>(SSIZE_MAX) - total) {
        stopAt(i, EINVAL);
        break;
      }
      total += v.iov_len;
    }
    if (i >= usable) break;
    size_t take = total;
    if (take > kMaxMessageBytes) {
      if (!isStream(c)) {
        stopAt(i, EMSGSIZE);
        break;
      }
      take = kMaxMessageBytes;
    }
    if (i > 0 && used + take > kMaxCallBytes) {
      stopAt(i, 0);  // the rest waits for the program's next call
      break;
    }
    used += take;
    ms[i].data.resize(take);
    if (take > 0) local[i].push_back({ms[i].data.data(), take});
    size_t left = take;
    for (const auto& v : iov[i]) {
      if (left == 0) break;
      const size_t part = std::min(left, v.iov_len);
      if (part > 0) remote[i].push_back({v.iov_base, part});
      left -= part;
    }
  }
  local.resize(usable);
  remote.resize(usable);
  if (size_t bad = readGrouped(c.target, local, remote); bad < usable) stopAt(bad, EFAULT);

  // The checks, in order.
  for (size_t i = 0; i < usable; ++i) {
    int err = loadName(c, ms[i]);
    if (err == 0) err = loadControl(c, control[i], ms[i]);
    if (err != 0) stopAt(i, err);
  }
  if (usable == 0) return firstErr;
  ms.resize(usable);
  c.messages = std::move(ms);
  return 0;
}

// Reads and checks the whole call; returns the errno to answer with, or 0.
int loadSend(const seccomp_notif& req, SendCall& c) {
  c.batch = req.data.nr == SYS_sendmmsg;
  const bool single = req.data.nr == SYS_sendto;
  const int fd = static_cast<int>(req.data.args[0]);
  const uint64_t headers = req.data.args[1];
  c.flags = static_cast<int>(c.batch || single ? req.data.args[3] : req.data.args[2]);
  size_t count = c.batch ? std::min<size_t>(static_cast<unsigned>(req.data.args[2]), kMaxIov) : 1;

  if (int err = openTarget(req, c.target); err != 0) return err;
  c.sock = Fd(takeDescriptor(c.target, fd));
  if (!c.sock.valid()) return errno != 0 ? errno : EBADF;
  socklen_t len = sizeof(int);
  if (getsockopt(c.sock.get(), SOL_SOCKET, SO_DOMAIN, &c.domain, &len) != 0) return errno;
  if (!isIp(c.domain) && c.domain != AF_UNIX && c.domain != AF_NETLINK) return EPERM;
  if (c.flags & MSG_ZEROCOPY) {
    // Our copy of the data is freed when the call is answered: no zero-copy sends. Without
    // SO_ZEROCOPY on the socket the kernel ignores the flag; with it, ENOBUFS is the answer
    // that tells the program to send by copy.
    int zerocopy = 0;
    len = sizeof(zerocopy);
    if (getsockopt(c.sock.get(), SOL_SOCKET, SO_ZEROCOPY, &zerocopy, &len) == 0 && zerocopy != 0) return ENOBUFS;
    c.flags &= ~MSG_ZEROCOPY;
  }

  if (g_policy.backend && !g_policy.publicOutbound && isIp(c.domain) && (c.flags & MSG_FASTOPEN)) {
    // A Fast Open send connects.
    return EPERM;
  }

  std::vector<msghdr> hs(count);
  iovec direct{};
  if (single) {
    // sendto(fd, buf, len, flags, addr, addrlen): one message with the buffer as its data.
    direct = iovec{reinterpret_cast<void*>(req.data.args[1]), static_cast<size_t>(req.data.args[2])};
    hs[0].msg_name = reinterpret_cast<void*>(req.data.args[4]);
    hs[0].msg_namelen = static_cast<socklen_t>(req.data.args[5]);
    hs[0].msg_iovlen = 1;
  } else if (c.batch) {
    std::vector<mmsghdr> ms(count);
    if (count > 0 && !readMemory(c.target, ms.data(), headers, ms.size() * sizeof(mmsghdr))) return EFAULT;
    for (size_t i = 0; i < count; ++i) hs[i] = ms[i].msg_hdr;
  } else if (!readMemory(c.target, hs.data(), headers, sizeof(msghdr))) {
    return EFAULT;
  }
  if (count > 0) {
    if (int err = loadMessages(c, hs, headers, single ? &direct : nullptr); err != 0) return err;
  }
  // Everything above was the calling process's only if its call is still waiting.
  return stillValid(c.target.id) ? 0 : ESRCH;
}

// Fills the header for sending (the rest of) a message: the address and control data go
// with its first part only.
void sendHeader(Message& m, msghdr& h, iovec& iov) {
  iov = iovec{m.data.data() + m.sent, m.data.size() - m.sent};
  h = msghdr{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  if (m.started) return;
  if (m.unixPath.file.valid()) {
    h.msg_name = &m.unixPath.addr;
    h.msg_namelen = m.unixPath.len;
  } else if (m.nameLen > 0) {
    h.msg_name = &m.name;
    h.msg_namelen = m.nameLen;
  }
  if (!m.control.empty()) {
    h.msg_control = m.control.data();
    h.msg_controllen = m.control.size();
  }
}

int sendFlags(const SendCall& c, const Message& m, bool wait) {
  int flags = c.flags | MSG_NOSIGNAL;
  if (m.started) flags &= ~MSG_FASTOPEN;
  if (!wait) flags |= MSG_DONTWAIT;
  return flags;
}

// Sends (the rest of) message c.next. 0 when all of it went; otherwise the errno, with
// `m.sent` telling how much of a stream went before.
int sendOne(SendCall& c, bool wait) {
  Message& m = c.messages[c.next];
  for (;;) {
    msghdr h;
    iovec iov;
    sendHeader(m, h, iov);
    ssize_t n = sendmsg(c.sock.get(), &h, sendFlags(c, m, wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    m.started = true;
    m.sent += static_cast<size_t>(n);
    if (m.sent >= m.data.size() || !isStream(c)) return 0;
  }
}

// Sends the datagrams from c.next on in one call; moves c.next past those that went. 0 when
// at least one went, else the errno of message c.next.
int sendDatagrams(SendCall& c, bool wait) {
  const size_t count = c.messages.size() - c.next;
  std::vector<mmsghdr> hs(count);
  std::vector<iovec> iovs(count);
  for (size_t i = 0; i < count; ++i) sendHeader(c.messages[c.next + i], hs[i].msg_hdr, iovs[i]);
  int n;
  do {
    n = sendmmsg(c.sock.get(), hs.data(), static_cast<unsigned>(count), sendFlags(c, c.messages[c.next], wait));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  for (int i = 0; i < n; ++i) {
    Message& m = c.messages[c.next++];
    m.started = true;
    m.sent = hs[i].msg_len;
  }
  return 0;
}

// True when the caller's send would wait: neither MSG_DONTWAIT nor a non-blocking socket.
bool callerWaits(const SendCall& c) {
  if (c.flags & MSG_DONTWAIT) return false;
  int fl = fcntl(c.sock.get(), F_GETFL);
  return fl >= 0 && !(fl & O_NONBLOCK);
}

void answer(SendCall& c) {
  const size_t done = c.next;
  const int err = done < c.messages.size() ? c.messages[done].err : 0;
  // A signal and the lengths of a batch go to the thread and memory behind the ids only while
  // the call still waits (else the ids may be another process's by now). A plain answer
  // needs no such look first: the kernel refuses an answer to a call that no longer waits.
  const bool touchesTarget = c.sigpipe || (c.batch && done > 0);
  if (touchesTarget && !stillValid(c.target.id)) return;
  if (c.sigpipe) (void)syscall(SYS_tgkill, c.target.tgid, c.target.tid, SIGPIPE);
  if (!c.batch) {
    if (done == 1) return respond(c.target.id, static_cast<int64_t>(c.messages[0].sent), 0);
    return respond(c.target.id, 0, err);
  }
  if (done == 0) return respond(c.target.id, 0, err);
  std::vector<unsigned> lens(done);
  std::vector<iovec> local, remote;
  for (size_t i = 0; i < done; ++i) {
    lens[i] = static_cast<unsigned>(c.messages[i].sent);
    local.push_back({&lens[i], sizeof(unsigned)});
    remote.push_back({reinterpret_cast<void*>(c.messages[i].lenAddr), sizeof(unsigned)});
  }
  (void)writeMemory(c.target, local, remote);  // as the kernel, a fault here loses only the lengths
  respond(c.target.id, static_cast<int64_t>(done), 0);
}

// Sends the messages from c.next on and answers. Without `wait` nothing blocks: where the
// caller would wait, the rest goes to a thread of its own that does.
void runSend(std::shared_ptr<SendCall> c, bool wait) {
  while (c->next < c->messages.size()) {
    // Several datagrams go in one call; a stream goes message by message, each whole before
    // the next.
    const bool several = c->messages.size() - c->next > 1 && !isStream(*c);
    int err = several ? sendDatagrams(*c, wait) : sendOne(*c, wait);
    if (err == 0) {
      if (!several) ++c->next;
      continue;
    }
    if (err == EAGAIN && !wait && callerWaits(*c)) {
      try {
        std::thread([c] { runSend(c, true); }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread: the caller gets what a non-blocking send would have given.
      }
    }
    // Part of a stream went: that part is the message's result, and the call ends there.
    Message& m = c->messages[c->next];
    if (m.sent > 0) {
      ++c->next;
    } else {
      m.err = err;
      if (err == EPIPE && !(c->flags & MSG_NOSIGNAL)) c->sigpipe = true;
    }
    break;
  }
  answer(*c);
}

}  // namespace

void handleSend(const seccomp_notif& req) {
  auto call = std::make_shared<SendCall>();
  if (int err = loadSend(req, *call); err != 0) return respond(req.id, 0, err);
  if (call->messages.empty()) return respond(req.id, 0, 0);  // sendmmsg of no message
  if ((call->flags & MSG_FASTOPEN) && callerWaits(*call)) {
    // A TCP Fast Open send connects first: without waiting it would end before the
    // connection does, with an answer the caller does not expect.
    try {
      std::thread([call] { runSend(call, true); }).detach();
      return;
    } catch (const std::system_error&) {
      return respond(req.id, 0, EAGAIN);
    }
  }
  runSend(std::move(call), false);
}

}  // namespace quarnel::commands::netguard
