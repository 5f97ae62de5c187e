/* sandbox_probe: small system-call probes that the command sandbox tests run inside the
 * sandbox (or under the network guard alone). Each probe prints one line per attempt:
 * "<name> ok" (or a count), or "<name> errno <number>".
 *
 *   sandbox_probe pktinfo HOST PORT IFINDEX   UDP datagrams to an IPv4 HOST naming the
 *                                             outgoing interface: IP_PKTINFO on an IPv4
 *                                             socket, IPV6_PKTINFO on an IPv6 socket to the
 *                                             v4-mapped HOST, and sendmmsg with IP_PKTINFO
 *   sandbox_probe loopback PORT               the same kinds of datagrams to 127.0.0.1:PORT
 *   sandbox_probe unix                        sendmsg on unix sockets: descriptors, own
 *                                             credentials, a path and an abstract name, a
 *                                             stream larger than the socket buffer
 *   sandbox_probe udp STEP...                 one IPv4 UDP socket and the steps in order:
 *                                             connect=HOST:PORT, send=TEXT, write=TEXT,
 *                                             sendto-null=TEXT (no address), sendmsg=TEXT
 *                                             (no name), sendmmsg=TEXT (TEXT-1 and TEXT-2,
 *                                             no names), sendto=HOST:PORT=TEXT,
 *                                             sendmsg-to=HOST:PORT=TEXT, and wait (prints
 *                                             "waiting" and reads a line from standard input)
 *   sandbox_probe tiocsti TEXT                pushes TEXT into the controlling terminal
 *   sandbox_probe openw PATH...               opens each PATH for writing (O_WRONLY) and
 *                                             closes it again without writing anything
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void report(const char* name, long rc) {
  if (rc < 0) {
    printf("%s errno %d\n", name, errno);
  } else {
    printf("%s ok\n", name);
  }
  fflush(stdout);
}

static void setV4(struct sockaddr_in* a, const char* host, int port) {
  memset(a, 0, sizeof(*a));
  a->sin_family = AF_INET;
  a->sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, host, &a->sin_addr);
}

/* A control buffer holding one IP_PKTINFO or IPV6_PKTINFO message. */
union Control {
  char buf[CMSG_SPACE(sizeof(struct in6_pktinfo))];
  struct cmsghdr align;
};

static size_t pktinfoV4(union Control* c, int ifindex) {
  memset(c, 0, sizeof(*c));
  struct cmsghdr* h = (struct cmsghdr*)c->buf;
  h->cmsg_level = IPPROTO_IP;
  h->cmsg_type = IP_PKTINFO;
  h->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
  struct in_pktinfo info;
  memset(&info, 0, sizeof(info));
  info.ipi_ifindex = ifindex;
  memcpy(CMSG_DATA(h), &info, sizeof(info));
  return CMSG_SPACE(sizeof(struct in_pktinfo));
}

static size_t pktinfoV6(union Control* c, int ifindex) {
  memset(c, 0, sizeof(*c));
  struct cmsghdr* h = (struct cmsghdr*)c->buf;
  h->cmsg_level = IPPROTO_IPV6;
  h->cmsg_type = IPV6_PKTINFO;
  h->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
  struct in6_pktinfo info;
  memset(&info, 0, sizeof(info));
  info.ipi6_ifindex = ifindex;
  /* Towards an IPv4 destination the source address must be v4-mapped too (here: any). */
  inet_pton(AF_INET6, "::ffff:0.0.0.0", &info.ipi6_addr);
  memcpy(CMSG_DATA(h), &info, sizeof(info));
  return CMSG_SPACE(sizeof(struct in6_pktinfo));
}

/* One datagram with an optional control buffer. */
static long sendOne(int s, void* to, socklen_t tolen, const char* text, union Control* c, size_t clen) {
  struct iovec iov = {(void*)text, strlen(text)};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = to;
  m.msg_namelen = tolen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (c != NULL) {
    m.msg_control = c->buf;
    m.msg_controllen = clen;
  }
  return sendmsg(s, &m, 0);
}

/* Two datagrams in one sendmmsg, both with the interface named; prints the count. */
static void sendTwo(const char* name, struct sockaddr_in* to, const char* prefix, int ifindex) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    report(name, -1);
    return;
  }
  union Control c[2];
  char text[2][64];
  struct iovec iov[2];
  struct mmsghdr mm[2];
  memset(mm, 0, sizeof(mm));
  for (int i = 0; i < 2; ++i) {
    snprintf(text[i], sizeof(text[i]), "%s-%d", prefix, i + 1);
    iov[i].iov_base = text[i];
    iov[i].iov_len = strlen(text[i]);
    mm[i].msg_hdr.msg_name = to;
    mm[i].msg_hdr.msg_namelen = sizeof(*to);
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_control = c[i].buf;
    mm[i].msg_hdr.msg_controllen = pktinfoV4(&c[i], ifindex);
  }
  int n = sendmmsg(s, mm, 2, 0);
  if (n < 0) {
    report(name, -1);
  } else {
    printf("%s %d sent, lengths %u %u\n", name, n, mm[0].msg_len, mm[1].msg_len);
    fflush(stdout);
  }
  close(s);
}

static void v4Datagram(const char* name, const char* host, int port, const char* text, int ifindex) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    report(name, -1);
    return;
  }
  struct sockaddr_in to;
  setV4(&to, host, port);
  union Control c;
  size_t clen = ifindex >= 0 ? pktinfoV4(&c, ifindex) : 0;
  report(name, sendOne(s, &to, sizeof(to), text, ifindex >= 0 ? &c : NULL, clen));
  close(s);
}

static void mappedDatagram(const char* name, const char* host, int port, const char* text, int ifindex) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) {
    report(name, -1);
    return;
  }
  struct sockaddr_in6 to;
  memset(&to, 0, sizeof(to));
  to.sin6_family = AF_INET6;
  to.sin6_port = htons((unsigned short)port);
  char mapped[64];
  snprintf(mapped, sizeof(mapped), "::ffff:%s", host);
  inet_pton(AF_INET6, mapped, &to.sin6_addr);
  union Control c;
  size_t clen = pktinfoV6(&c, ifindex);
  report(name, sendOne(s, &to, sizeof(to), text, &c, clen));
  close(s);
}

static int pktinfo(const char* host, int port, int ifindex) {
  v4Datagram("v4", host, port, "pktinfo-v4", ifindex);
  mappedDatagram("v6", host, port, "pktinfo-v6", ifindex);
  struct sockaddr_in to;
  setV4(&to, host, port);
  sendTwo("mmsg", &to, "pktinfo-mmsg", ifindex);
  return 0;
}

static int loopback(int port) {
  const int lo = (int)if_nametoindex("lo");
  v4Datagram("plain", "127.0.0.1", port, "lo-plain", -1);
  v4Datagram("pktinfo-lo", "127.0.0.1", port, "lo-pktinfo", lo);
  v4Datagram("pktinfo-any", "127.0.0.1", port, "lo-any", 0);
  mappedDatagram("v6-mapped", "127.0.0.1", port, "lo-v6", lo);
  struct sockaddr_in to;
  setV4(&to, "127.0.0.1", port);
  sendTwo("mmsg", &to, "lo-mmsg", lo);
  return 0;
}

/* ---- unix sockets ---- */

/* Receives one datagram; returns its length and fills the first passed descriptor or the
 * credentials when the message carries them. */
static long receive(int s, char* buf, size_t len, int* fd, struct ucred* cred) {
  union {
    char buf[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } c;
  struct iovec iov = {buf, len};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = c.buf;
  m.msg_controllen = sizeof(c.buf);
  long n = recvmsg(s, &m, MSG_DONTWAIT);
  if (n < 0) return n;
  for (struct cmsghdr* h = CMSG_FIRSTHDR(&m); h != NULL; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level != SOL_SOCKET) continue;
    if (h->cmsg_type == SCM_RIGHTS && fd != NULL) memcpy(fd, CMSG_DATA(h), sizeof(int));
    if (h->cmsg_type == SCM_CREDENTIALS && cred != NULL) memcpy(cred, CMSG_DATA(h), sizeof(*cred));
  }
  return n;
}

static void passDescriptor(void) {
  int pair[2], pipefd[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0 || pipe(pipefd) != 0) {
    report("rights", -1);
    return;
  }
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } c;
  memset(&c, 0, sizeof(c));
  struct cmsghdr* h = (struct cmsghdr*)c.buf;
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(h), &pipefd[1], sizeof(int));
  struct iovec iov = {"fd", 2};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = c.buf;
  m.msg_controllen = sizeof(c.buf);
  if (sendmsg(pair[0], &m, 0) < 0) {
    report("rights", -1);
    return;
  }
  close(pipefd[1]);
  char buf[16];
  int got = -1;
  if (receive(pair[1], buf, sizeof(buf), &got, NULL) < 0 || got < 0) {
    printf("rights no-descriptor\n");
    return;
  }
  /* The received descriptor is the pipe's write end: what goes in comes out of ours. */
  if (write(got, "through", 7) != 7) {
    report("rights", -1);
    return;
  }
  close(got);
  char out[16] = {0};
  ssize_t n = read(pipefd[0], out, sizeof(out) - 1);
  printf("rights %s\n", n == 7 && strcmp(out, "through") == 0 ? "ok" : "wrong-descriptor");
  close(pipefd[0]);
  close(pair[0]);
  close(pair[1]);
}

static void passCredentials(void) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
    report("creds", -1);
    return;
  }
  int on = 1;
  setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  union {
    char buf[CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } c;
  memset(&c, 0, sizeof(c));
  struct cmsghdr* h = (struct cmsghdr*)c.buf;
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_CREDENTIALS;
  h->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  struct ucred own = {getpid(), getuid(), getgid()};
  memcpy(CMSG_DATA(h), &own, sizeof(own));
  struct iovec iov = {"cred", 4};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = c.buf;
  m.msg_controllen = sizeof(c.buf);
  long rc = sendmsg(pair[0], &m, 0);
  if (rc >= 0) {
    char buf[16];
    struct ucred got = {0, (uid_t)-1, (gid_t)-1};
    rc = receive(pair[1], buf, sizeof(buf), NULL, &got);
    if (rc >= 0 && (got.uid != own.uid || got.gid != own.gid)) {
      printf("creds wrong-ids\n");
      return;
    }
  }
  report("creds", rc);
  /* Someone else's process id is refused, as the kernel refuses it. */
  own.pid = getpid() + 1;
  memcpy(CMSG_DATA(h), &own, sizeof(own));
  report("creds-other-pid", sendmsg(pair[0], &m, 0));
  close(pair[0]);
  close(pair[1]);
}

/* A datagram to a named socket; the name is a path (relative to the working folder) or,
 * with a leading '@', an abstract name. `bound` says whether the probe binds it first. */
static void namedDatagram(const char* name, const char* where, int bound) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  socklen_t len;
  if (where[0] == '@') {
    memcpy(a.sun_path + 1, where + 1, strlen(where + 1));
    len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(where));
  } else {
    unlink(where);
    strncpy(a.sun_path, where, sizeof(a.sun_path) - 1);
    len = (socklen_t)sizeof(a);
  }
  int r = socket(AF_UNIX, SOCK_DGRAM, 0);
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (r < 0 || s < 0) {
    report(name, -1);
    return;
  }
  if (bound && bind(r, (struct sockaddr*)&a, len) != 0) {
    report(name, -1);
    return;
  }
  long rc = sendOne(s, &a, len, "named", NULL, 0);
  if (rc >= 0) {
    char buf[16];
    rc = receive(r, buf, sizeof(buf), NULL, NULL);
  }
  report(name, rc);
  close(r);
  close(s);
  if (where[0] != '@') unlink(where);
}

/* Several megabytes in one sendmsg over a unix stream: more than the socket buffer, so the
 * send waits for the reader (a child process) as a blocking send does. */
static void bigStream(void) {
  enum { kTotal = 6 << 20 };
  int pair[2], back[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe(back) != 0) {
    report("stream", -1);
    return;
  }
  pid_t reader = fork();
  if (reader == 0) {
    close(pair[0]);
    static char buf[65536];
    long total = 0;
    ssize_t n;
    while ((n = read(pair[1], buf, sizeof(buf))) > 0) total += n;
    (void)!write(back[1], &total, sizeof(total));
    _exit(0);
  }
  close(pair[1]);
  char* data = malloc(kTotal);
  memset(data, 'x', kTotal);
  struct iovec iov[2] = {{data, kTotal / 2}, {data + kTotal / 2, kTotal / 2}};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  long sent = 0;
  while (sent < kTotal) {
    /* A short send is legal: send the rest. */
    long skip = sent;
    struct iovec rest[2];
    int k = 0;
    for (int i = 0; i < 2; ++i) {
      if (skip >= (long)iov[i].iov_len) {
        skip -= (long)iov[i].iov_len;
        continue;
      }
      rest[k].iov_base = (char*)iov[i].iov_base + skip;
      rest[k].iov_len = iov[i].iov_len - (size_t)skip;
      skip = 0;
      ++k;
    }
    m.msg_iov = rest;
    m.msg_iovlen = (size_t)k;
    long n = sendmsg(pair[0], &m, 0);
    if (n < 0) {
      report("stream", -1);
      break;
    }
    sent += n;
  }
  close(pair[0]);
  long total = -1;
  (void)!read(back[0], &total, sizeof(total));
  waitpid(reader, NULL, 0);
  if (sent == kTotal) printf("stream %s\n", total == kTotal ? "ok" : "short");
  free(data);
}

static int unixProbes(void) {
  passDescriptor();
  passCredentials();
  namedDatagram("path", "probe.sock", 1);
  char abstractName[64];
  snprintf(abstractName, sizeof(abstractName), "@quarnel-probe-%d", (int)getpid());
  namedDatagram("abstract", abstractName, 1);
  snprintf(abstractName, sizeof(abstractName), "@quarnel-probe-unbound-%d", (int)getpid());
  namedDatagram("abstract-not-ours", abstractName, 0);
  bigStream();
  return 0;
}

/* ---- the steps of one UDP socket ---- */

/* Splits "HOST:PORT[=TEXT]" into an address and the text after "=" (or ""). */
static int parseTarget(const char* spec, struct sockaddr_in* to, const char** text) {
  char host[64];
  const char* colon = strchr(spec, ':');
  if (colon == NULL || (size_t)(colon - spec) >= sizeof(host)) return -1;
  memcpy(host, spec, (size_t)(colon - spec));
  host[colon - spec] = '\0';
  setV4(to, host, atoi(colon + 1));
  const char* eq = strchr(colon, '=');
  *text = eq == NULL ? "" : eq + 1;
  return 0;
}

static int udpSteps(int n, char** steps) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    report("socket", -1);
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    const char* step = steps[i];
    const char* eq = strchr(step, '=');
    char name[32];
    const size_t nameLen = eq == NULL ? strlen(step) : (size_t)(eq - step);
    if (nameLen >= sizeof(name)) return 2;
    memcpy(name, step, nameLen);
    name[nameLen] = '\0';
    const char* arg = eq == NULL ? "" : eq + 1;
    struct sockaddr_in to;
    const char* text = arg;
    struct iovec iov = {(void*)arg, strlen(arg)};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (strcmp(name, "wait") == 0) {
      printf("waiting\n");
      fflush(stdout);
      char line[64];
      if (fgets(line, sizeof(line), stdin) == NULL) return 1;
    } else if (strcmp(name, "connect") == 0) {
      if (parseTarget(arg, &to, &text) != 0) return 2;
      report(name, connect(s, (struct sockaddr*)&to, sizeof(to)));
    } else if (strcmp(name, "send") == 0) {
      report(name, send(s, arg, strlen(arg), 0));
    } else if (strcmp(name, "write") == 0) {
      report(name, write(s, arg, strlen(arg)));
    } else if (strcmp(name, "sendto-null") == 0) {
      report(name, sendto(s, arg, strlen(arg), 0, NULL, 0));
    } else if (strcmp(name, "sendmsg") == 0) {
      report(name, sendmsg(s, &m, 0));
    } else if (strcmp(name, "sendmmsg") == 0) {
      char texts[2][64];
      struct iovec iovs[2];
      struct mmsghdr ms[2];
      memset(ms, 0, sizeof(ms));
      for (int k = 0; k < 2; ++k) {
        snprintf(texts[k], sizeof(texts[k]), "%s-%d", arg, k + 1);
        iovs[k].iov_base = texts[k];
        iovs[k].iov_len = strlen(texts[k]);
        ms[k].msg_hdr.msg_iov = &iovs[k];
        ms[k].msg_hdr.msg_iovlen = 1;
      }
      int sent = sendmmsg(s, ms, 2, 0);
      if (sent < 0) report(name, -1);
      else printf("%s %d\n", name, sent);
      fflush(stdout);
    } else if (strcmp(name, "sendto") == 0 || strcmp(name, "sendmsg-to") == 0) {
      if (parseTarget(arg, &to, &text) != 0) return 2;
      iov.iov_base = (void*)text;
      iov.iov_len = strlen(text);
      m.msg_name = &to;
      m.msg_namelen = sizeof(to);
      if (strcmp(name, "sendto") == 0) {
        report(name, sendto(s, text, strlen(text), 0, (struct sockaddr*)&to, sizeof(to)));
      } else {
        report(name, sendmsg(s, &m, 0));
      }
    } else {
      return 2;
    }
  }
  return 0;
}

/* ---- the terminal ---- */

static int tiocsti(const char* text) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    report("open-tty", -1);
    return 0;
  }
  long rc = 0;
  for (const char* p = text; *p != '\0' && rc == 0; ++p) rc = ioctl(fd, TIOCSTI, p);
  report("tiocsti", rc);
  char sub = 0; /* TIOCL_GETSHIFTSTATE-style subcode; meaningless on a pseudo-terminal */
  report("tioclinux", ioctl(fd, TIOCLINUX, &sub));
  close(fd);
  return 0;
}

/* Opens each path for writing and closes it at once: nothing is ever written. */
static int openForWriting(int n, char** paths) {
  for (int i = 0; i < n; ++i) {
    int fd = open(paths[i], O_WRONLY | O_CLOEXEC | O_NOCTTY);
    report(paths[i], fd);
    if (fd >= 0) close(fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "pktinfo") == 0) return pktinfo(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "loopback") == 0) return loopback(atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "unix") == 0) return unixProbes();
  if (argc >= 3 && strcmp(argv[1], "udp") == 0) return udpSteps(argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], "tiocsti") == 0) return tiocsti(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "openw") == 0) return openForWriting(argc - 2, argv + 2);
  fprintf(stderr, "usage: sandbox_probe pktinfo HOST PORT IFINDEX | loopback PORT | unix | udp STEP... | tiocsti TEXT | "
          "openw PATH...\n");
  return 2;
}
