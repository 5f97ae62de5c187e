#include "base/net/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace quarnel::net {

namespace {

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

bool StatusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string Reason(int status) {
  std::string r = StatusText(status);
  return r.empty() ? "status code " + std::to_string(status) : r;
}

// A request body that sends "100 Continue" before its first read when the client waits
// for it.
class ContinueBody final : public BodySource {
 public:
  ContinueBody(WireConn* conn, BodyFraming framing, bool expectContinue)
      : conn_(conn), body_(conn, framing), expect_(expectContinue) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (expect_) {
      expect_ = false;
      if (auto st = conn_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
    }
    return body_.Read(buf, n);
  }
  bool Complete() const { return body_.Complete(); }

 private:
  WireConn* conn_;
  WireBody body_;
  bool expect_;
};

class StreamServerConnWriter final : public ProxyResponseWriter {
 public:
  // The largest first piece of a body copied behind its head into one send.
  static constexpr size_t kJoinedBody = 64 * 1024;

  StreamServerConnWriter(WireConn* conn, bool headRequest, bool keepAlive, std::function<void()> onTakeover)
      : conn_(conn), headRequest_(headRequest), keepAlive_(keepAlive), onTakeover_(std::move(onTakeover)) {}

  Headers& header() override { return header_; }
  bool HeadWritten() const override { return headWritten_; }

  Status WriteHead(int status) override {
    if (headWritten_) return Fail("http: head already written");
    if (taken_) return Fail("http: connection taken over");
    headWritten_ = true;
    if (ConnectionHas(header_, "close")) keepAlive_ = false;
    header_.Del("Connection");
    header_.Del("Transfer-Encoding");
    noBody_ = headRequest_ || !StatusHasBody(status);
    if (!StatusHasBody(status)) header_.Del("Content-Length");
    if (!noBody_ && !header_.Has("Content-Length")) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
    if (!keepAlive_) header_.Set("Connection", "close");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
    for (const auto& [name, value] : header_.fields()) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // A body of a known length follows at once: the head goes out with its first piece, one
    // send (and one packet for a small answer) instead of two. A head of a streamed or empty
    // body goes now, so that the client sees it before the first event.
    if (!noBody_ && !chunked_ && header_.Get("Content-Length") != "0") {
      pendingHead_ = std::move(head);
      return Ok();
    }
    auto st = conn_->WriteAll(head);
    if (!st) failed_ = true;
    return st;
  }

  Status Write(std::string_view data) override {
    if (!headWritten_) {
      if (auto st = WriteHead(200); !st) return st;
    }
    if (failed_) return Fail("http: connection failed");
    if (noBody_ || data.empty()) return Ok();
    Status st;
    if (!pendingHead_.empty()) {
      std::string head = std::move(pendingHead_);
      pendingHead_.clear();
      if (data.size() <= kJoinedBody) {
        head.append(data);
        st = conn_->WriteAll(head);
      } else {
        st = conn_->WriteAll(head);
        if (st) st = conn_->WriteAll(data);
      }
    } else if (chunked_) {
      std::string chunk = fmt::format("{:x}\r\n", data.size());
      chunk.append(data);
      chunk += "\r\n";
      st = conn_->WriteAll(chunk);
    } else {
      st = conn_->WriteAll(data);
    }
    if (!st) failed_ = true;
    return st;
  }

  Result<TakenConnection> Takeover() override {
    if (headWritten_) return Fail("http: cannot take over a connection after its answer began");
    if (taken_) return Fail("http: connection already taken over");
    taken_ = true;
    if (onTakeover_) onTakeover_();
    return TakenConnection{conn_->fd(), conn_->TakeBuffered()};
  }

  void Abort() override {
    failed_ = true;
    conn_->Shutdown();
  }

  // Ends the answer; false when the connection cannot serve another request.
  bool Finish() {
    if (taken_ || failed_) return false;
    if (!headWritten_) {
      header_.Set("Content-Length", "0");
      if (!WriteHead(200)) return false;
    }
    if (!pendingHead_.empty()) {
      const std::string head = std::move(pendingHead_);
      pendingHead_.clear();
      if (!conn_->WriteAll(head)) return false;
    }
    if (chunked_ && !conn_->WriteAll("0\r\n\r\n")) return false;
    return keepAlive_;
  }
  bool taken() const { return taken_; }

 private:
  WireConn* conn_;
  Headers header_;
  bool headRequest_;
  bool keepAlive_;
  bool headWritten_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool taken_ = false;
  std::string pendingHead_;  // written with the first piece of a body of known length
  std::function<void()> onTakeover_;
};

void WriteEarlyError(WireConn& conn, int status, std::string_view message) {
  std::string body = std::string(message) + "\n";
  (void)conn.WriteAll(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, Reason(status), body.size(), body));
}

}  // namespace

// Connections are served by a pool of workers over one epoll set rather than by a thread
// each: a connection waiting for its next request is parked in the set (one-shot, so one
// worker at a time owns it), and a worker that ends an answer takes whichever connection is
// ready next without sleeping when one is. Under load the running workers keep running
// instead of each request waking a thread of its own, and idle kept-alive connections hold
// no thread. The pool grows at once to a small core (half the processors, 2 to 8): more
// workers would mostly sleep in the set, each ready connection waking one of them. A handler
// may still block as long as it likes (a stream, an upload, a taken-over connection): while
// no worker waits in the set, the acceptor watches it every couple of milliseconds, and when
// connections are ready but no request ended since its last look, another worker starts, so
// a ready connection never waits long for blocked ones. A worker beyond the core without
// work for a while ends.
struct StreamServer::State {
  // How long a worker beyond the core waits for work before it ends.
  static constexpr std::chrono::seconds kSpareWorkerIdle{30};
  // How often the acceptor looks at the set while no worker waits there.
  static constexpr std::chrono::milliseconds kWatchEvery{2};

  StreamServerOptions options;
  StreamHandler handler;
  std::vector<UniqueFD> listeners;
  UniqueFD wake;    // eventfd: written once on Close; in the epoll set too, where it stays ready
  UniqueFD epoll;   // parked connections, keyed by their id
  UniqueFD kick;    // eventfd: a worker found none other waiting; the acceptor starts watching
  size_t coreWorkers = 2;
  std::thread acceptor;

  // What the workers share of a connection; the server's map and the worker serving it hold it.
  struct ConnRecord {
    std::shared_ptr<WireConn> conn;
    std::stop_source stop;
    StreamConnInfo info;
  };
  struct Live {
    std::shared_ptr<ConnRecord> rec;
    bool fresh = true;    // not yet announced and admitted
    bool parked = false;  // in the epoll set, owned by no worker
    WireClock::time_point deadline;  // while parked: when it is closed unless it sent something
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closed{false};     // set under mu
  uint64_t nextID = 0;                 // guarded by mu
  std::map<uint64_t, Live> conns;      // guarded by mu
  size_t workers = 0;                  // guarded by mu; started and not ended
  std::atomic<size_t> waiting{0};      // workers waiting in the epoll set
  std::atomic<bool> watching{false};   // the acceptor watches the set (no worker waits there)
  std::atomic<uint64_t> served{0};     // requests ended so far: the workers' progress

  void AcceptLoop(std::shared_ptr<State> self);
  void Work(std::shared_ptr<State> self);
  // Serves the connection `id` a worker took from the set until it waits for its next request
  // (parked again) or ends.
  void ServeReady(uint64_t id, Live live);
  // Puts the connection back in the set, to be closed at `deadline` if nothing comes; false
  // when the server closed meanwhile.
  bool Park(uint64_t id, const ConnRecord& rec, WireClock::time_point deadline, uint32_t events);
  void CloseConn(uint64_t id, const Live& live);
  void SpawnWorker(std::shared_ptr<State> self);  // mu held
  // Closes the parked connections whose wait ran out: their worker sees the end at once.
  void ExpireParked();
};

void StreamServer::State::SpawnWorker(std::shared_ptr<State> self) {
  ++workers;
  std::thread([self] { self->Work(self); }).detach();
}

void StreamServer::State::AcceptLoop(std::shared_ptr<State> self) {
  std::vector<pollfd> fds;
  for (const auto& l : listeners) fds.push_back({l.get(), POLLIN, 0});
  fds.push_back({wake.get(), POLLIN, 0});
  fds.push_back({kick.get(), POLLIN, 0});
  const size_t kickIndex = fds.size() - 1;
  uint64_t servedAtLastLook = served;
  // The parked connections' waits are checked this often: a fraction of the shorter wait.
  const auto shorter = std::min(options.read_head_timeout, options.idle_timeout);
  const int sweepMs = static_cast<int>(std::clamp<long long>(shorter.count() / 4, 10, 1000));
  auto nextSweep = WireClock::now() + std::chrono::milliseconds(sweepMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - WireClock::now()).count();
    if (watching) left = std::min<long long>(left, kWatchEvery.count());
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0) + 1));
    if (r < 0 && errno == EINTR) continue;
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    if (r < 0) {
      if (options.on_serve_error) options.on_serve_error(Error::System("poll", errno).MarkNetwork());
      return;
    }
    if (WireClock::now() >= nextSweep) {
      ExpireParked();
      nextSweep = WireClock::now() + std::chrono::milliseconds(sweepMs);
    }
    if (fds[kickIndex].revents != 0) {
      uint64_t n;
      (void)!::read(kick.get(), &n, sizeof n);
      servedAtLastLook = served;
    } else if (watching) {
      if (waiting > 0) {
        watching = false;
        // A worker that found none waiting just before the store saw the watch still on and
        // sent no kick: looked at again, so that it is not missed.
        if (waiting == 0) watching = true;
      } else {
        pollfd ready{epoll.get(), POLLIN, 0};
        const uint64_t now = served;
        if (now == servedAtLastLook && ::poll(&ready, 1, 0) == 1) {
          std::lock_guard lock(mu);
          if (!closed) SpawnWorker(self);
        }
        servedAtLastLook = now;
      }
    }
    for (size_t i = 0; i < kickIndex - 1; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors for now: wait a little for some to be freed.
          pollfd w{wake.get(), POLLIN, 0};
          ::poll(&w, 1, 20);
          continue;
        }
        if (options.on_serve_error) options.on_serve_error(Error::System("accept", e).MarkNetwork());
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto rec = std::make_shared<ConnRecord>();
      rec->conn = std::make_shared<WireConn>(fd);
      rec->info = StreamConnInfo{0, fd, LocalText(fd), PeerText(fd)};
      std::lock_guard lock(mu);
      if (closed) return;
      const uint64_t id = ++nextID;
      rec->info.id = id;
      Live& live = conns[id];
      live.rec = std::move(rec);
      live.parked = true;
      live.deadline = WireClock::now() + options.read_head_timeout;
      // Ready at once (writable): a worker announces and admits it before anything is read.
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLONESHOT;
      ev.data.u64 = id;
      if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        conns.erase(id);
        continue;
      }
      if (workers == 0) SpawnWorker(self);
    }
  }
}

void StreamServer::State::ExpireParked() {
  const auto now = WireClock::now();
  std::lock_guard lock(mu);
  for (auto& [id, live] : conns) {
    if (live.parked && live.deadline <= now) live.rec->conn->Shutdown();
  }
}

void StreamServer::State::Work(std::shared_ptr<State> self) {
  for (;;) {
    if (closed) break;
    ++waiting;
    epoll_event ev{};
    const int n = ::epoll_wait(epoll.get(), &ev, 1,
                               static_cast<int>(std::chrono::milliseconds(kSpareWorkerIdle).count()));
    const int err = errno;
    --waiting;
    if (closed) break;
    if (n < 0 && err != EINTR) {
      if (options.on_serve_error) options.on_serve_error(Error::System("epoll_wait", err).MarkNetwork());
      break;
    }
    if (n == 0) {
      std::lock_guard lock(mu);
      if (workers > coreWorkers && waiting > 0) break;  // a spare worker without work ends
      continue;
    }
    if (n < 0) continue;
    Live live;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(ev.data.u64);
      if (it == conns.end() || !it->second.parked) continue;  // closed meanwhile
      it->second.parked = false;
      live = it->second;
      // Someone must look at the set while this worker serves: a handler may block for long.
      if (waiting == 0 && !closed) {
        if (workers < coreWorkers) {
          SpawnWorker(self);
        } else if (!watching.exchange(true)) {
          uint64_t one = 1;
          (void)!::write(kick.get(), &one, sizeof one);
        }
      }
    }
    ServeReady(ev.data.u64, std::move(live));
  }
  std::lock_guard lock(mu);
  --workers;
  cv.notify_all();
}

bool StreamServer::State::Park(uint64_t id, const ConnRecord& rec, WireClock::time_point deadline, uint32_t events) {
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (closed || it == conns.end()) return false;
    it->second.parked = true;
    it->second.fresh = false;
    it->second.deadline = deadline;
  }
  // Armed outside the lock: the socket stays open while this worker holds its record, and a
  // connection Close takes meanwhile is shut down, so the event it then gets finds no entry.
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, rec.conn->fd(), &ev) == 0) return true;
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end() || !it->second.parked) return true;  // taken already: no longer ours
  it->second.parked = false;
  return false;
}

void StreamServer::State::CloseConn(uint64_t id, const Live& live) {
  live.rec->conn->Shutdown();
  {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  if (options.on_conn_state) options.on_conn_state(live.rec->info, StreamConnState::kClosed);
  cv.notify_all();
}

void StreamServer::State::ServeReady(uint64_t id, Live live) {
  const std::shared_ptr<ConnRecord> rec = live.rec;
  const std::shared_ptr<WireConn>& conn = rec->conn;
  const StreamConnInfo& info = rec->info;
  if (live.fresh) {
    if (options.on_conn_state) options.on_conn_state(info, StreamConnState::kNew);
    if (options.admit && !options.admit(info)) {
      CloseConn(id, live);
      return;
    }
    // Its first request must come within the head's time from the accept.
    const auto deadline = live.deadline;
    live.fresh = false;
    if (!Park(id, *rec, deadline, EPOLLIN | EPOLLRDHUP)) CloseConn(id, live);
    return;
  }
  for (;;) {
    // The connection is readable (or ended): the wait for the first byte is over.
    auto raw = conn->ReadHead(options.max_head_bytes, options.read_head_timeout, options.read_head_timeout);
    if (!raw) {
      if (raw.error().text() == "http: head too large") {
        WriteEarlyError(*conn, 431, "431 Request Header Fields Too Large");
      }
      break;
    }
    auto head = ParseRequestHead(*raw);
    if (!head) {
      WriteEarlyError(*conn, 400, "400 Bad Request");
      break;
    }
    auto framing = RequestFraming(head->headers);
    if (!framing) {
      WriteEarlyError(*conn, 400, "400 Bad Request: " + framing.error().text());
      break;
    }
    auto hosts = head->headers.Values("Host");
    if (hosts.size() != 1 && head->minor == 1) {
      WriteEarlyError(*conn, 400, "400 Bad Request: missing or repeated Host");
      break;
    }
    bool keepAlive = head->minor == 1 && !ConnectionHas(head->headers, "close");
    ProxyRequest req;
    req.method = head->method;
    req.target = head->target;
    req.host = hosts.empty() ? "" : hosts[0];
    req.remote_addr = info.remote_addr;
    req.headers = std::move(head->headers);
    req.cancel = CancelToken(rec->stop.get_token());
    std::shared_ptr<ContinueBody> body;
    if (framing->kind != BodyFraming::kNone && !(framing->kind == BodyFraming::kLength && framing->length == 0)) {
      body = std::make_shared<ContinueBody>(conn.get(), *framing,
                                            head->minor == 1 && EqualFold(req.headers.Get("Expect"), "100-continue"));
      req.body = body;
      if (framing->kind == BodyFraming::kLength) req.content_length = framing->length;
    }
    req.headers.Del("Expect");
    StreamServerConnWriter w(conn.get(), req.method == "HEAD", keepAlive, [&] {
      if (options.on_conn_state) options.on_conn_state(info, StreamConnState::kTakenOver);
    });
    handler(req, w);
    ++served;
    if (w.taken()) break;
    if (!w.Finish()) break;
    // A body the handler left unread is not drained: the connection ends instead.
    if (body && !body->Complete()) break;
    // A next request already read along (pipelined) is served at once; otherwise the
    // connection waits in the set for its next one.
    if (conn->HasBuffered()) {
      if (closed) break;
      continue;
    }
    if (Park(id, *rec, WireClock::now() + options.idle_timeout, EPOLLIN | EPOLLRDHUP)) return;
    break;
  }
  CloseConn(id, live);
}

Result<UniqueFD> ListenTCP(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return Fail("listen tcp: not a numeric address: " + quote(host));
  }
  const std::string where = family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  UniqueFD fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Fail(Error::System("listen tcp " + where + ": socket", errno).MarkNetwork());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Error::System("listen tcp " + where + ": bind", errno).MarkNetwork());
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Error::System("listen tcp " + where + ": listen", errno).MarkNetwork());
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

namespace {

// The kernel's ephemeral range, from /proc; the usual default when it cannot be read.
std::pair<int, int> ephemeralRange() {
  std::pair<int, int> range{32768, 60999};
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0 && hi >= lo) range = {lo, hi};
    std::fclose(f);
  }
  return range;
}

}  // namespace

Result<int> PickChildPort(const std::string& host) {
  static std::mutex mu;
  static std::map<int, std::chrono::steady_clock::time_point> recent;
  static std::mt19937 rng{std::random_device{}()};
  const auto now = std::chrono::steady_clock::now();
  const auto [ephLo, ephHi] = ephemeralRange();
  std::lock_guard lock(mu);
  std::erase_if(recent, [&](const auto& e) { return now - e.second > std::chrono::minutes(1); });
  std::uniform_int_distribution<int> pick(10000, 20999);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int port = pick(rng);
    if ((port >= ephLo && port <= ephHi) || recent.contains(port)) continue;
    if (!ListenTCP(host, port)) continue;
    recent[port] = now;
    return port;
  }
  auto probe = ListenTCP(host, 0);
  if (!probe) return Fail(probe.error());
  const int port = BoundPort(probe->get());
  recent[port] = now;
  return port;
}

Result<std::unique_ptr<StreamServer>> StreamServer::Serve(std::vector<UniqueFD> listeners, StreamServerOptions options,
                                                          StreamHandler handler) {
  if (listeners.empty()) return Fail("stream server: no listener");
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  state->listeners = std::move(listeners);
  state->wake = UniqueFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake.ok()) return Fail(Error::System("eventfd", errno));
  state->epoll = UniqueFD(::epoll_create1(EPOLL_CLOEXEC));
  if (!state->epoll.ok()) return Fail(Error::System("epoll_create1", errno));
  state->kick = UniqueFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->kick.ok()) return Fail(Error::System("eventfd", errno));
  state->coreWorkers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  // Level-triggered: once written on Close, every waiting worker wakes and sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // no connection has id 0
  if (::epoll_ctl(state->epoll.get(), EPOLL_CTL_ADD, state->wake.get(), &ev) != 0) {
    return Fail(Error::System("epoll_ctl", errno));
  }
  state->acceptor = std::thread([s = state.get(), self = state] { s->AcceptLoop(self); });
  return std::unique_ptr<StreamServer>(new StreamServer(state));
}

void StreamServer::Close() {
  std::vector<State::Live> busy, parked;
  std::vector<uint64_t> parkedIDs;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      uint64_t one = 1;
      (void)!::write(state_->wake.get(), &one, sizeof one);
    }
    // A parked connection has no worker: it is closed here. The others end with their worker.
    for (auto it = state_->conns.begin(); it != state_->conns.end();) {
      if (it->second.parked) {
        parked.push_back(std::move(it->second));
        it = state_->conns.erase(it);
      } else {
        busy.push_back(it->second);
        ++it;
      }
    }
  }
  if (state_->acceptor.joinable() && state_->acceptor.get_id() != std::this_thread::get_id()) {
    state_->acceptor.join();
    // The ports are free once Close returns.
    state_->listeners.clear();
  }
  for (auto& l : busy) {
    l.rec->stop.request_stop();
    l.rec->conn->Shutdown();
  }
  for (auto& l : parked) {
    l.rec->conn->Shutdown();
    // A connection never announced is never reported closed either.
    if (!l.fresh && state_->options.on_conn_state) {
      state_->options.on_conn_state(l.rec->info, StreamConnState::kClosed);
    }
  }
  state_->cv.notify_all();
}

size_t StreamServer::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

StreamServer::~StreamServer() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->conns.empty() && state_->workers == 0; });
}

}  // namespace quarnel::net
