#include "base/net/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

struct StreamServer::State {
  StreamServerOptions options;
  StreamHandler handler;
  std::vector<UniqueFD> listeners;
  UniqueFD wake;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  size_t active = 0;
  struct Live {
    std::shared_ptr<WireConn> conn;
    std::shared_ptr<std::stop_source> stop;
  };
  std::map<uint64_t, Live> conns;

  void AcceptLoop(std::shared_ptr<State> self);
  void ServeConn(std::shared_ptr<WireConn> conn, uint64_t id, std::shared_ptr<std::stop_source> stop);
};

void StreamServer::State::AcceptLoop(std::shared_ptr<State> self) {
  std::vector<pollfd> fds;
  for (const auto& l : listeners) fds.push_back({l.get(), POLLIN, 0});
  fds.push_back({wake.get(), POLLIN, 0});
  for (;;) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    if (r < 0) {
      if (options.on_serve_error) options.on_serve_error(Error::System("poll", errno).MarkNetwork());
      return;
    }
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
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
      auto conn = std::make_shared<WireConn>(fd);
      auto stop = std::make_shared<std::stop_source>();
      uint64_t id;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        id = ++nextID;
        conns[id] = {conn, stop};
        ++active;
      }
      std::thread([self, conn, id, stop] { self->ServeConn(conn, id, stop); }).detach();
    }
  }
}

void StreamServer::State::ServeConn(std::shared_ptr<WireConn> conn, uint64_t id, std::shared_ptr<std::stop_source> stop) {
  StreamConnInfo info{id, conn->fd(), LocalText(conn->fd()), PeerText(conn->fd())};
  if (options.on_conn_state) options.on_conn_state(info, StreamConnState::kNew);
  bool admitted = !options.admit || options.admit(info);
  bool first = true;
  while (admitted) {
    auto raw = conn->ReadHead(options.max_head_bytes, first ? options.read_head_timeout : options.idle_timeout,
                              options.read_head_timeout);
    first = false;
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
    req.cancel = CancelToken(stop->get_token());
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
    if (w.taken()) break;
    if (!w.Finish()) break;
    // A body the handler left unread is not drained: the connection ends instead.
    if (body && !body->Complete()) break;
    std::lock_guard lock(mu);
    if (closed) break;
  }
  conn->Shutdown();
  {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  if (options.on_conn_state) options.on_conn_state(info, StreamConnState::kClosed);
  conn.reset();
  {
    std::lock_guard lock(mu);
    --active;
  }
  cv.notify_all();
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
  state->acceptor = std::thread([s = state.get(), self = state] { s->AcceptLoop(self); });
  return std::unique_ptr<StreamServer>(new StreamServer(state));
}

void StreamServer::Close() {
  std::vector<State::Live> live;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      uint64_t one = 1;
      (void)!::write(state_->wake.get(), &one, sizeof one);
    }
    for (auto& [id, l] : state_->conns) live.push_back(l);
  }
  if (state_->acceptor.joinable() && state_->acceptor.get_id() != std::this_thread::get_id()) {
    state_->acceptor.join();
    // The ports are free once Close returns.
    state_->listeners.clear();
  }
  for (auto& l : live) {
    l.stop->request_stop();
    l.conn->Shutdown();
  }
}

size_t StreamServer::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

StreamServer::~StreamServer() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->active == 0; });
}

}  // namespace quarnel::net
