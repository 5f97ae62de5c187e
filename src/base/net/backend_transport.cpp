#include "base/net/backend_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

WireDeadline Earliest(WireDeadline a, WireDeadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Result<sockaddr_storage> NumericAddress(const std::string& address, socklen_t* len) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address " + quote(address));
  std::string host = address.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return Fail("invalid port in address " + quote(address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return ss;
  }
  if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  return Fail("the backend transport takes numeric addresses only, not " + quote(address));
}

Result<int> Dial(const std::string& address, WireDeadline deadline, std::chrono::seconds keepAlive) {
  socklen_t len = 0;
  auto addr = NumericAddress(address, &len);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::System("socket", errno).MarkNetwork());
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return Fail(Error::Wrap("dial tcp " + address + ": ", std::move(e)).MarkNetwork());
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0) {
    if (errno != EINPROGRESS) return fail(Error::System("connect", errno));
    for (;;) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        if (left <= 0) return fail(Error("i/o timeout"));
        ms = static_cast<int>(left + 1);
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::System("poll", errno));
      if (r == 0) return fail(Error("i/o timeout"));
      break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(Error::System("connect", err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  int secs = static_cast<int>(keepAlive.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  return fd;
}

using StopCallback = std::stop_callback<std::function<void()>>;

// Waits for backends' answers on one thread of its own instead of each caller sleeping on its
// connection. A thread asleep on a socket is woken by the backend's send, and on a machine
// whose other processors are idle that wake costs the sender several microseconds: measured,
// a single-threaded backend spent about a third of its time waking the proxy's threads, and
// it was the backend that bounded the origin's pace. The watcher takes those wakes off the
// backend: while answers are awaited it keeps looking at its set for a short while after each
// arrival or new wait before it sleeps, so under load a backend's send finds it awake and
// wakes nobody, and the watcher wakes the waiting caller itself. With nothing awaited, or an
// answer that takes long, it sleeps like any waiter.
class AnswerWatcher {
 public:
  // How long the watcher keeps looking after its last arrival or new wait before it sleeps:
  // well past the gap between answers under load (when it is shorter, a slower pace makes
  // the watcher sleep more, which makes the backend slower still), short enough to cost
  // little beside an answer that takes long.
  static constexpr std::chrono::microseconds kLookOn{200};

  AnswerWatcher() = default;
  AnswerWatcher(const AnswerWatcher&) = delete;
  AnswerWatcher& operator=(const AnswerWatcher&) = delete;
  ~AnswerWatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (stop_.ok()) {
      uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Returns once `fd` is readable or closed, once the deadline passed, or at once when the
  // watcher cannot watch it: the caller's own read then decides what it got.
  void WaitReadable(int fd, WireDeadline deadline) {
    {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) return;
    }
    auto slot = std::make_shared<Slot>();
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || failed_ || !StartLocked()) return;
      id = ++next_;
      slots_[id] = slot;
      waits_.store(slots_.size(), std::memory_order_relaxed);
      lastWait_.store(WireClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) {
      while (slot->fired.load(std::memory_order_acquire) == 0) {
        timespec ts{};
        timespec* tp = nullptr;
        if (deadline) {
          const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - WireClock::now()).count();
          if (left <= 0) break;
          ts.tv_sec = static_cast<time_t>(left / 1000000000);
          ts.tv_nsec = static_cast<long>(left % 1000000000);
          tp = &ts;
        }
        ::syscall(SYS_futex, &slot->fired, FUTEX_WAIT_PRIVATE, 0, tp, nullptr, 0);
      }
      // Out of the set before the socket goes back to the pool or is closed.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    std::lock_guard lock(mu_);
    slots_.erase(id);
    waits_.store(slots_.size(), std::memory_order_relaxed);
  }

 private:
  struct Slot {
    std::atomic<uint32_t> fired{0};
  };

  static void Fire(Slot& slot) {
    slot.fired.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &slot.fired, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // The set and its thread, made on the first wait. mu_ held.
  bool StartLocked() {
    if (thread_.joinable()) return true;
    epoll_ = UniqueFD(::epoll_create1(EPOLL_CLOEXEC));
    stop_ = UniqueFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.ok() || !stop_.ok()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // no wait has id 0
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Run() {
    epoll_event evs[64];
    std::vector<std::shared_ptr<Slot>> fired;
    fired.reserve(64);
    auto lastArrival = WireClock::now();
    for (;;) {
      const auto now = WireClock::now();
      const auto lastWait = WireClock::time_point(WireClock::duration(lastWait_.load(std::memory_order_relaxed)));
      const bool lookOn = waits_.load(std::memory_order_relaxed) > 0 && now - std::max(lastArrival, lastWait) < kLookOn;
      const int n = ::epoll_wait(epoll_.get(), evs, 64, lookOn ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) continue;
      lastArrival = WireClock::now();
      // Woken outside the lock, which the callers take to begin and end their waits.
      fired.clear();
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          if (evs[i].data.u64 == 0) return;  // stopping
          // A wait that gave up meanwhile is gone from the map: its arrival is dropped.
          if (auto it = slots_.find(evs[i].data.u64); it != slots_.end()) fired.push_back(it->second);
        }
      }
      for (const auto& slot : fired) Fire(*slot);
    }
    // The set failed: the callers waiting now go on to their own reads, later ones skip it.
    std::lock_guard lock(mu_);
    failed_ = true;
    for (auto& [id, slot] : slots_) Fire(*slot);
  }

  std::mutex mu_;
  bool stopping_ = false;
  bool failed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Slot>> slots_;
  std::atomic<size_t> waits_{0};        // slots_.size(), read by the watcher without the lock
  std::atomic<int64_t> lastWait_{0};    // when the last wait began, on WireClock
  UniqueFD epoll_;
  UniqueFD stop_;
  std::thread thread_;
};

}  // namespace

struct BackendTransport::Pool {
  struct Idle {
    std::unique_ptr<WireConn> conn;
    SteadyClock::time_point since;
  };
  explicit Pool(BackendTransportOptions o) : options(o) {}

  BackendTransportOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<Idle>> idle;
  size_t total = 0;
  bool stopping = false;
  uint64_t puts = 0;  // connections given back so far: the reaper rescans when it moved
  bool reaperUnbounded = false;  // the reaper waits with no expiry ahead (nothing was idle)
  std::thread reaper;
  AnswerWatcher answers;

  std::unique_ptr<WireConn> Get(const std::string& address) {
    std::unique_ptr<WireConn> out;
    std::vector<std::unique_ptr<WireConn>> drop;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(address);
      while (it != idle.end() && !it->second.empty()) {
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        --total;
        if (entry.conn->Stale() || SteadyClock::now() - entry.since >= options.idle_timeout) {
          drop.push_back(std::move(entry.conn));
          continue;
        }
        out = std::move(entry.conn);
        break;
      }
    }
    return out;
  }

  void Put(const std::string& address, std::unique_ptr<WireConn> conn) {
    std::unique_ptr<WireConn> drop;
    bool wake = false;
    {
      std::lock_guard lock(mu);
      auto& list = idle[address];
      if (stopping || list.size() >= options.max_idle_per_host) return;
      if (total >= options.max_idle) {
        // The oldest idle connection of any backend makes room.
        std::deque<Idle>* oldest = nullptr;
        for (auto& [addr, l] : idle) {
          if (!l.empty() && (!oldest || l.front().since < oldest->front().since)) oldest = &l;
        }
        if (!oldest) return;
        drop = std::move(oldest->front().conn);
        oldest->pop_front();
        --total;
      }
      // Connections are given back in time order, so the reaper's next expiry moves only when
      // it has none ahead: waking it for every answer would cost a switch of threads each. A
      // reaper waiting for an expiry that was since taken away wakes then and rescans.
      wake = reaperUnbounded;
      list.push_back({std::move(conn), SteadyClock::now()});
      ++total;
      ++puts;
      if (!reaper.joinable()) reaper = std::thread([this] { Reap(); });
    }
    if (wake) cv.notify_all();
  }

  void CloseIdle() {
    std::map<std::string, std::deque<Idle>> drop;
    std::lock_guard lock(mu);
    drop.swap(idle);
    total = 0;
  }

  // Closes connections idle for longer than the idle limit, waking at the next expiry. The
  // lock is let go while expired connections close: a stop or a connection given back in
  // that time is seen by the wait's condition, not lost with its notice.
  void Reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      const uint64_t seen = puts;
      auto next = SteadyClock::time_point::max();
      std::vector<std::unique_ptr<WireConn>> drop;
      for (auto& [addr, list] : idle) {
        while (!list.empty() && SteadyClock::now() - list.front().since >= options.idle_timeout) {
          drop.push_back(std::move(list.front().conn));
          list.pop_front();
          --total;
        }
        if (!list.empty()) next = std::min(next, list.front().since + options.idle_timeout);
      }
      lock.unlock();
      drop.clear();
      lock.lock();
      auto moved = [&] { return stopping || puts != seen; };
      if (next == SteadyClock::time_point::max()) {
        reaperUnbounded = true;
        cv.wait(lock, moved);
        reaperUnbounded = false;
      } else {
        cv.wait_until(lock, next, moved);
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (reaper.joinable()) reaper.join();
    CloseIdle();
  }
};

namespace {

// The body of a backend answer: gives the connection back to the pool once read to its end
// on a connection that stays open, and closes it otherwise.
class PooledBody final : public BodySource {
 public:
  PooledBody(std::shared_ptr<BackendTransport::Pool> pool, std::string address, std::unique_ptr<WireConn> conn,
             BodyFraming framing, bool reusable, WireDeadline deadline, const CancelToken& cancel)
      : pool_(std::move(pool)),
        address_(std::move(address)),
        conn_(std::move(conn)),
        body_(conn_.get(), framing, deadline),
        reusable_(reusable) {
    WireConn* c = conn_.get();
    if (cancel.stop_token().stop_possible()) {
      stop_ = std::make_unique<StopCallback>(cancel.stop_token(), std::function<void()>([this, c] {
        std::lock_guard lock(mu_);
        if (conn_) c->Shutdown();
      }));
    }
    MaybeRelease();
  }
  ~PooledBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!conn_) return body_.Complete() ? Result<size_t>(0) : Fail("read on closed body");
    auto got = body_.Read(buf, n);
    if (!got) {
      Close();
      return got;
    }
    MaybeRelease();
    return got;
  }

  void Close() override {
    stop_.reset();
    std::lock_guard lock(mu_);
    conn_.reset();
  }

 private:
  void MaybeRelease() {
    if (!body_.Complete() || !conn_) return;
    stop_.reset();
    std::unique_ptr<WireConn> c;
    {
      std::lock_guard lock(mu_);
      c = std::move(conn_);
    }
    if (reusable_) pool_->Put(address_, std::move(c));
  }

  std::shared_ptr<BackendTransport::Pool> pool_;
  std::string address_;
  std::mutex mu_;
  std::unique_ptr<WireConn> conn_;
  WireBody body_;
  bool reusable_;
  std::unique_ptr<StopCallback> stop_;
};

class EmptyBody final : public BodySource {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
};

Status SendBody(WireConn& conn, BodySource& body, std::optional<uint64_t> length, WireDeadline deadline) {
  char buf[64 * 1024];
  uint64_t sent = 0;
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sent += *n;
    if (length && sent > *length) return Fail("http: request body longer than its Content-Length");
    if (length) {
      if (auto st = conn.WriteAll(std::string_view(buf, *n), deadline); !st) return st;
    } else {
      std::string chunk = fmt::format("{:x}\r\n", *n);
      chunk.append(buf, *n);
      chunk += "\r\n";
      if (auto st = conn.WriteAll(chunk, deadline); !st) return st;
    }
  }
  if (length && sent != *length) return Fail("http: request body shorter than its Content-Length");
  if (!length) return conn.WriteAll("0\r\n\r\n", deadline);
  return Ok();
}

}  // namespace

BackendTransport::BackendTransport(BackendTransportOptions options)
    : pool_(std::make_shared<Pool>(options)) {}

BackendTransport::~BackendTransport() { pool_->Stop(); }

void BackendTransport::CloseIdleConnections() { pool_->CloseIdle(); }

size_t BackendTransport::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->total;
}

Result<BackendResponse> BackendTransport::RoundTrip(OutRequest& req) {
  const auto& o = pool_->options;
  if (auto err = req.cancel.Err(); !err.empty()) return Fail(err);
  const WireDeadline ctxDeadline = req.cancel.deadline();
  const bool replayable = req.body == nullptr;

  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  for (const auto& [name, value] : req.headers.fields()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    head += name + ": " + value + "\r\n";
  }
  if (req.body) {
    head += req.content_length ? "Content-Length: " + std::to_string(*req.content_length) + "\r\n"
                               : std::string("Transfer-Encoding: chunked\r\n");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<WireConn> conn = pool_->Get(req.address);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto fd = Dial(req.address, Earliest(ctxDeadline, SteadyClock::now() + o.dial_timeout), o.keep_alive);
      if (!fd) return Fail(fd.error());
      conn = std::make_unique<WireConn>(*fd);
    }
    WireConn* c = conn.get();
    std::unique_ptr<StopCallback> stop;
    if (req.cancel.stop_token().stop_possible()) {
      stop = std::make_unique<StopCallback>(req.cancel.stop_token(), std::function<void()>([c] { c->Shutdown(); }));
    }
    auto canceled = [&]() -> std::optional<Error> {
      if (auto err = req.cancel.Err(); !err.empty()) return err;
      return std::nullopt;
    };
    Status sent = c->WriteAll(head, ctxDeadline);
    if (sent && req.body) sent = SendBody(*c, *req.body, req.content_length, ctxDeadline);
    if (!sent) {
      if (auto err = canceled()) return Fail(*err);
      if (reused && replayable && attempt == 0) continue;
      return Fail(sent.error());
    }
    // The answer's head, skipping interim answers other than a protocol switch. The first
    // one is waited for by the pool's watcher; the time it took counts against the wait for
    // the head.
    WireDeadline headDeadline = ctxDeadline;
    if (!c->HasBuffered()) {
      headDeadline = Earliest(ctxDeadline, SteadyClock::now() + o.response_header_timeout);
      pool_->answers.WaitReadable(c->fd(), headDeadline);
    }
    for (;;) {
      auto raw = c->ReadHead(o.max_response_head_bytes, o.response_header_timeout, o.response_header_timeout,
                             headDeadline);
      headDeadline = ctxDeadline;
      if (!raw) {
        if (auto err = canceled()) return Fail(*err);
        if (reused && replayable && attempt == 0 && raw.error().code() == "EOF") break;
        if (raw.error().text() == "i/o timeout") {
          return Fail(Error("timeout awaiting response headers").MarkNetwork());
        }
        return Fail(raw.error());
      }
      auto parsed = ParseResponseHead(*raw);
      if (!parsed) return Fail(parsed.error());
      if (parsed->status / 100 == 1 && parsed->status != 101) continue;
      BackendResponse out;
      out.status = parsed->status;
      out.headers = std::move(parsed->headers);
      if (out.status == 101) {
        stop.reset();
        std::string rest = c->TakeBuffered();
        int fd = ::dup(c->fd());
        conn.reset();
        if (fd < 0) return Fail(Error::System("dup", errno));
        out.upgraded = std::make_unique<UpgradedConnection>(fd, std::move(rest));
        out.body = std::make_unique<EmptyBody>();
        return out;
      }
      auto framing = ResponseFraming(out.headers, req.method, out.status);
      if (!framing) return Fail(framing.error());
      const bool reusable = parsed->minor == 1 && !ConnectionHas(out.headers, "close") &&
                            framing->kind != BodyFraming::kUntilClose;
      stop.reset();
      out.body = std::make_unique<PooledBody>(pool_, req.address, std::move(conn), *framing, reusable, ctxDeadline,
                                              req.cancel);
      return out;
    }
  }
}

}  // namespace quarnel::net
