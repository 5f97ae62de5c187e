// The server runs one accept thread and one thread per connection doing blocking I/O with
// Beast's parser and serializer. Stopping never closes a descriptor under another thread:
// Close and Shutdown shut sockets down (shutdown(2)), which fails the blocked reads and writes
// of the connection's own thread, and that thread closes its socket. Everything a handler
// can still reach after the server stops (the connection record behind its ResponseWriter)
// is shared, and the destructor waits for every connection thread before freeing the rest.
//
// A request is served in three steps: its header is read (under the header read time-out,
// which also bounds how long a kept-alive connection may sit idle between requests unless an
// idle limit of its own is set), the head
// check may answer it before a byte of its body is read, then its body is read (under the
// body read limits and the body limit the head check chose) and the handler runs.
//
// Connections beyond the cap get no thread: the accept thread answers them 503 and lingers on
// them briefly itself.
#include "base/net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"

namespace quarnel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A request body read whole into a string, like Beast's string_body except that each piece is
// appended where it lands: string_body first grows the string with zeros and then copies the
// piece over them, which for a large body is a second pass over every byte.
// Bodies from this size on are held in huge pages where the system offers them.
constexpr size_t kHugePageBodyBytes = size_t{4} << 20;

// Asks for the whole pages of [data, data + size) to be backed by huge pages. Touching fresh
// memory costs a page fault for every 4 KiB page, which under virtualisation costs more than
// the copy that fills it: a large request body is received several times faster in 2 MiB
// pages. Only advice: where huge pages are off, nothing changes.
void AdviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

struct AppendedStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = bhttp::error::buffer_overflow;
          return;
        }
        body_.reserve(static_cast<size_t>(*length));
        if (*length >= kHugePageBodyBytes) AdviseHugePages(body_.data(), body_.capacity());
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

// ---- ResponseWriter --------------------------------------------------------------------

Status ResponseWriter::SendParts(int status, const Headers& headers, std::string_view body) {
  HttpResponse response;
  response.status = status;
  response.headers = headers;
  response.body = std::string(body);
  return Send(response);
}

Status ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  constexpr int64_t kPiece = 256 * 1024;
  std::string piece(static_cast<size_t>(std::clamp<int64_t>(length, 0, kPiece)), '\0');
  while (length > 0) {
    if (Closed()) return Fail(Error::System("http: write response", EPIPE));
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(piece.size())));
    const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::System("http: read served file", errno));
    if (got == 0) return Fail("http: served file ended early");
    if (auto st = Write(std::string_view(piece.data(), static_cast<size_t>(got))); !st) return st;
    offset += got;
    length -= got;
  }
  return Ok();
}

Status ResponseWriter::WriteEvent(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // Each line of the data is a "data:" field of its own; the reader joins them with "\n".
  for (;;) {
    size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return Write(out);
}

// ---- Connection state --------------------------------------------------------------------

namespace {

// How long a connection closed early (over-large body) keeps reading what the client still
// sends, so that the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerMaxBytes = 8 << 20;
// Connections refused for the cap linger the same way, on the accept thread: at most this
// many at once (more are closed at once), each reading at most this much.
constexpr size_t kMaxRefusedLingering = 64;
constexpr size_t kRefusedDrainMaxBytes = 1 << 20;

std::string AddrPort(const asio::ip::address& a, unsigned port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

// One accepted connection. Shared between its serving thread, the server (to close it) and
// the handler's ResponseWriter, so a handler still running after Close touches live memory.
struct Conn {
  Conn(tcp::socket s, std::string remote) : socket(std::move(s)), fd(socket.native_handle()), remote_addr(std::move(remote)) {}
  ~Conn() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Used only by the serving thread (other threads act on `fd` through shutdown(2)).
  tcp::socket socket;
  const int fd;
  const std::string remote_addr;

  std::mutex mu;
  std::condition_variable cv;  // signalled when `closed` turns true
  // Guarded by mu.
  bool fd_open = true;   // false once the serving thread has closed the socket
  bool idle = true;      // waiting for the first byte of a request
  std::thread watcher;   // watches for the peer going away while a handler runs
  int wake_fd = -1;      // eventfd that stops the watcher
  // Set under mu, read without it.
  std::atomic<bool> closed{false};  // server closing, peer gone, or a write failed
  std::atomic<bool> taken{false};   // a handler took the connection over

  // Owned by the server under its lock: the serving thread, joined once it has ended.
  std::thread thread;

  void MarkClosedLocked() { closed = true; }
  void MarkClosed() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Ends both directions at once, from any thread; the serving thread's blocked reads and
  // writes fail and it closes the descriptor itself (so the number is never reused under it).
  void ShutdownSocket() {
    {
      std::lock_guard lk(mu);
      if (fd_open) ::shutdown(fd, SHUT_RDWR);
      closed = true;
    }
    cv.notify_all();
  }
  // True (and marks the connection closed) when the peer has shut its side down.
  bool PeerGone() {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      MarkClosed();
      return true;
    }
    return false;
  }

  void StartWatcher() {
    std::lock_guard lk(mu);
    if (watcher.joinable() || closed) return;
    if (wake_fd < 0) wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return;  // Closed() still polls the socket itself
    try {
      watcher = std::thread([this] { WatchLoop(); });
    } catch (const std::system_error& e) {
      log::Warn(fmt::format("http: cannot start connection watcher: {}", e.what()));
    }
  }
  void WatchLoop() {
    std::array<pollfd, 2> p{pollfd{fd, POLLRDHUP, 0}, pollfd{wake_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p.data(), p.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        MarkClosed();
        return;
      }
    }
  }
  void StopWatcher() {
    std::thread w;
    {
      std::lock_guard lk(mu);
      w = std::move(watcher);
    }
    if (!w.joinable()) return;
    ::eventfd_write(wake_fd, 1);
    w.join();
    eventfd_t v;
    ::eventfd_read(wake_fd, &v);
  }
};

// State shared by the server object, its accept thread and every serving thread.
struct ServerState {
  // The I/O context the sockets belong to (never run: all I/O is blocking); declared first
  // so that it outlives every socket below.
  asio::io_context io;

  // Constant after construction.
  HttpServerOptions options;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends
  // Guarded by mu.
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // open connections
  std::vector<std::shared_ptr<Conn>> finished;      // ended; their threads still to join
  uint64_t next_id = 1;
  // Set under mu, read without it: no new requests are taken (Shutdown or Close began).
  std::atomic<bool> stopping{false};
};

// A blocking stream over the connection's non-blocking socket that waits with poll(2), so
// a read can carry a deadline (the header and body read limits). Meets Beast's
// SyncReadStream and SyncWriteStream.
// Waits for `events` on `fd` until `until` (no limit without one). A readable `wake_fd`
// (when given) ends the wait with operation_aborted. False with `ec` set on time-out,
// wake-up or a poll failure; true when ready or when the socket holds an error condition
// that the next call reports.
bool WaitForSocket(int fd, short events, std::optional<SteadyClock::time_point> until, int wake_fd,
                   beast::error_code& ec) {
  for (;;) {
    int timeout_ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{wake_fd, POLLIN, 0}};
    int n = ::poll(p.data(), wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
    if (wake_fd >= 0 && p[1].revents) {
      ec = asio::error::operation_aborted;
      return false;
    }
    if (n == 0) continue;  // re-check the deadline
    ec = {};
    return true;
  }
}

// The throwing forms of a stream's read_some and write_some (Beast's stream concepts want
// both) over their error-code forms.
template <class Stream, class MutableBuffers>
size_t ReadSomeOrThrow(Stream& s, const MutableBuffers& buffers) {
  beast::error_code ec;
  size_t n = s.read_some(buffers, ec);
  if (ec) throw beast::system_error(ec);
  return n;
}
template <class Stream, class ConstBuffers>
size_t WriteSomeOrThrow(Stream& s, const ConstBuffers& buffers) {
  beast::error_code ec;
  size_t n = s.write_some(buffers, ec);
  if (ec) throw beast::system_error(ec);
  return n;
}

class TimedStream {
 public:
  explicit TimedStream(Conn& conn) : conn_(conn) {}

  // Reads fail with beast::error::timeout past `d`. With a rate, the deadline moves one
  // second later for every `bytes_per_second` bytes read after this call.
  void SetDeadline(std::optional<SteadyClock::time_point> d, size_t bytes_per_second = 0) {
    deadline_ = d;
    bytes_per_second_ = bytes_per_second;
    read_since_deadline_ = 0;
  }
  // Writes fail with beast::error::timeout past `d`.
  void SetWriteDeadline(std::optional<SteadyClock::time_point> d) { write_deadline_ = d; }
  // Marks the connection active on the first byte read (for Shutdown's idle check).
  void WatchFirstByte() { watch_first_byte_ = true; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t n = conn_.socket.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        if (n > 0 && watch_first_byte_) {
          watch_first_byte_ = false;
          std::lock_guard lk(conn_.mu);
          conn_.idle = false;
        }
        read_since_deadline_ += n;
        return n;
      }
      if (!Wait(POLLIN, ReadDeadline(), ec)) return 0;
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return ReadSomeOrThrow(*this, buffers);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t n = conn_.socket.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(POLLOUT, write_deadline_, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return WriteSomeOrThrow(*this, buffers);
  }
  // Up to `count` bytes of the file `fd` from *offset (moved on) to the socket by sendfile,
  // waiting for room until the write deadline; 0 at the file's end. ec is set on failure;
  // errno_out to sendfile's errno when the file cannot be sent so (the caller copies then).
  size_t send_file(int fd, off_t* offset, size_t count, beast::error_code& ec, int& errno_out) {
    errno_out = 0;
    for (;;) {
      const ssize_t n = ::sendfile(conn_.fd, fd, offset, count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!Wait(POLLOUT, write_deadline_, ec)) return 0;
        continue;
      }
      errno_out = errno;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }

 private:
  bool Wait(short events, std::optional<SteadyClock::time_point> deadline, beast::error_code& ec) {
    return WaitForSocket(conn_.fd, events, deadline, -1, ec);
  }

  std::optional<SteadyClock::time_point> ReadDeadline() const {
    if (!deadline_ || bytes_per_second_ == 0) return deadline_;
    const uint64_t rate = bytes_per_second_;
    const uint64_t read = read_since_deadline_;
    return *deadline_ + std::chrono::microseconds(read / rate * 1000000 + read % rate * 1000000 / rate);
  }

  Conn& conn_;
  std::optional<SteadyClock::time_point> deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  size_t bytes_per_second_ = 0;
  uint64_t read_since_deadline_ = 0;
  bool watch_first_byte_ = false;
};

Error WriteError(const beast::error_code& ec) {
  if (ec.category() == beast::system_category()) return Error::System("http: write response", ec.value());
  return Error("http: write response: " + ec.message());
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// Copies the handler's header fields; a field name that is not a token is dropped and line
// breaks inside a value become spaces, so no field can forge another or end the header.
void CopyFields(const Headers& from, bhttp::fields& to) {
  for (const auto& [name, value] : from.fields()) {
    if (!ValidFieldName(name)) {
      log::Warn(fmt::format("http: dropped invalid response header field name {}", quote(name)));
      continue;
    }
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    std::string v = value;
    std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    to.insert(name, v);
  }
}

bool StatusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string ReasonFor(int status) {
  std::string r = StatusText(status);
  return r.empty() ? fmt::format("status code {}", status) : r;
}

// Writes a whole error answer on the server's own account and ends the connection.
void WriteServerError(TimedStream& stream, int status, std::string_view body, const Headers& extra) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonFor(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [name, value] : extra.fields()) res.insert(name, value);
  res.set(bhttp::field::connection, "close");
  res.content_length(body.size());
  bhttp::fields::writer fw{res, res.version(), res.result_int()};
  beast::error_code ec;
  asio::write(stream, beast::buffers_cat(fw.get(), asio::buffer(body.data(), body.size())), ec);
}

// Stops sending, then reads and drops what the client still sends for a short while, so that
// closing with unread data does not reset the connection before the client reads our answer.
void LingerClose(Conn& conn, TimedStream& stream) {
  ::shutdown(conn.fd, SHUT_WR);
  stream.SetDeadline(SteadyClock::now() + kLingerTime);
  std::array<char, 16384> buf;
  size_t total = 0;
  for (;;) {
    beast::error_code ec;
    size_t n = stream.read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
    if (total > kLingerMaxBytes) break;
  }
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The room a body read through the parser asks the socket to fill per call. The parser reads
// into the buffer's spare room, so a buffer left just big enough for the header would take
// the body 512 bytes a call.
constexpr size_t kBodyReadRoom = 65536;

// Reads the rest of a body of declared length straight from the socket into the body's own
// string, each read asking for everything still missing, instead of through the parser's
// buffer (one copy and one small read per call fewer). The header has been read and nothing
// after the body is read: a pipelined next request stays on the socket. The bytes already
// received past the header (in `buffer`, or parsed into the body in eager mode) come first.
// Errors are the parser's: a client that leaves early gives partial_message; a deadline on the
// stream gives beast::error::timeout.
void ReadDeclaredBody(TimedStream& stream, beast::flat_buffer& buffer, std::string& body, uint64_t length,
                      beast::error_code& ec) {
  ec = {};
  const size_t want = static_cast<size_t>(length);
  if (body.size() >= want) return;
  const size_t parsed = body.size();
  // The bound is `want`, not the room the call offers: this library may offer its whole new
  // capacity, which can be more.
  body.resize_and_overwrite(want, [&](char* data, size_t) {
    const size_t n = want;
    size_t have = parsed;
    const size_t buffered = std::min(buffer.size(), n - have);
    if (buffered > 0) {
      std::memcpy(data + have, buffer.data().data(), buffered);
      buffer.consume(buffered);
      have += buffered;
    }
    while (have < n) {
      const size_t got = stream.read_some(asio::buffer(data + have, n - have), ec);
      if (ec) {
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        break;
      }
      have += got;
    }
    return have;
  });
}

// ---- Streamed request bodies -----------------------------------------------------------

// The body of one request on a server that streams bodies. Its reads wait with poll(2) on
// the connection and on an eventfd that Interrupt signals, so another thread can end a
// waiting read at once.
class StreamedBody final : public BodyReader {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  // Takes over the parser that read the request's header (and nothing of its body yet).
  StreamedBody(Conn& conn, TimedStream& writer, beast::flat_buffer& buffer,
               bhttp::request_parser<AppendedStringBody>&& parser, uint64_t limit,
               std::chrono::milliseconds idle, bool send_continue)
      : conn_(conn),
        writer_(writer),
        buffer_(buffer),
        parser_(std::move(parser)),
        limit_(limit),
        idle_(idle),
        send_continue_(send_continue),
        declared_(ToStd(parser_.content_length())) {
    parser_.body_limit(std::numeric_limits<uint64_t>::max());
    if (buffer_.capacity() - buffer_.size() < kBodyReadRoom) buffer_.reserve(buffer_.size() + kBodyReadRoom);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    done_ = parser_.is_done();
  }
  ~StreamedBody() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (ended_) return Fail("http: request body read after the request ended");
    if (failure_) return Fail(*failure_);
    if (done_) return size_t{0};
    if (interrupted_) return Failure(Interrupted());
    if (declared_ && *declared_ > limit_) return Failure(TooLarge());
    if (n == 0) return size_t{0};
    if (send_continue_) {
      send_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(writer_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return Failure(Error("http: request body: " + ec.message()).MarkNetwork());
    }
    for (;;) {
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      beast::error_code ec;
      Source source(*this);
      bhttp::read_some(source, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const size_t got = n - parser_.get().body().size;
      read_ += got;
      if (ec) {
        if (ec == beast::error::timeout) return Failure(interrupted_ ? Interrupted() : TimedOut());
        if (ec == asio::error::operation_aborted) return Failure(Interrupted());
        if (IsParseError(ec)) return Failure(Error("http: request body: malformed: " + ec.message()));
        return Failure(Error("http: request body: " + ec.message()).MarkNetwork());
      }
      if (read_ > limit_) return Failure(TooLarge());
      done_ = parser_.is_done();
      if (got > 0 || done_) return got;
    }
  }

  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }
  void SetDeadline(std::optional<SteadyClock::time_point> deadline) override { deadline_ = deadline; }
  void Interrupt() override {
    interrupted_ = true;
    if (wake_fd_ >= 0) ::eventfd_write(wake_fd_, 1);
  }
  uint64_t BytesRead() const override { return read_; }
  std::optional<uint64_t> DeclaredLength() const override { return declared_; }
  bool Done() const override { return done_; }

  // The handler has returned: later reads fail, and the connection may be kept only when
  // the body was read to its end without a failure.
  void End() { ended_ = true; }
  bool Clean() const { return done_ && !failure_; }

 private:
  // The connection seen through the body's deadlines (Beast's SyncReadStream).
  class Source {
   public:
    explicit Source(StreamedBody& body) : body_(body) {}
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
      for (;;) {
        if (body_.interrupted_) {
          ec = asio::error::operation_aborted;
          return 0;
        }
        size_t n = body_.conn_.socket.read_some(buffers, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
        if (!body_.Wait(ec)) return 0;
      }
    }
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
      return ReadSomeOrThrow(*this, buffers);
    }

   private:
    StreamedBody& body_;
  };

  // Waits for the socket to turn readable, no longer than the idle limit and the deadline.
  bool Wait(beast::error_code& ec) {
    std::optional<SteadyClock::time_point> until = deadline_;
    if (idle_.count() > 0) {
      const auto idle_until = SteadyClock::now() + idle_;
      if (!until || idle_until < *until) until = idle_until;
    }
    if (!WaitForSocket(conn_.fd, POLLIN, until, wake_fd_, ec)) return false;
    if (interrupted_) {
      ec = asio::error::operation_aborted;
      return false;
    }
    return true;
  }

  std::unexpected<Error> Failure(Error e) {
    failure_ = e;
    return Fail(std::move(e));
  }
  static std::optional<uint64_t> ToStd(const boost::optional<uint64_t>& v) {
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
  }
  static Error TooLarge() { return Error("http: request body too large"); }
  static Error TimedOut() { return Error("http: request body read timed out"); }
  static Error Interrupted() { return Error("http: request body read interrupted"); }

  Conn& conn_;
  TimedStream& writer_;
  beast::flat_buffer& buffer_;
  Parser parser_;
  uint64_t limit_;
  const std::chrono::milliseconds idle_;
  bool send_continue_;
  const std::optional<uint64_t> declared_;
  std::optional<SteadyClock::time_point> deadline_;
  int wake_fd_ = -1;
  std::atomic<bool> interrupted_{false};
  std::optional<Error> failure_;
  uint64_t read_ = 0;
  bool done_ = false;
  bool ended_ = false;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ServerState& state, Conn& conn, TimedStream& stream, const HttpRequest& req, unsigned version,
             bool request_keep_alive, const StreamedBody* body = nullptr)
      : state_(state),
        conn_(conn),
        stream_(stream),
        body_(body),
        head_(req.method == "HEAD"),
        version_(version),
        keep_alive_(request_keep_alive) {}

  Status Send(const HttpResponse& response) override {
    return SendParts(response.status, response.headers, response.body);
  }

  Status SendParts(int status, const Headers& headers, std::string_view whole_body) override {
    std::lock_guard lk(write_mu_);
    if (started_) return Fail("http: response already started");
    started_ = true;
    bhttp::response<bhttp::empty_body> res;
    Prepare(res, status, headers);
    const bool with_body = StatusAllowsBody(status);
    if (with_body) res.content_length(whole_body.size());
    std::string_view body = (with_body && !head_) ? whole_body : std::string_view();
    bhttp::fields::writer fw{res, res.version(), res.result_int()};
    beast::error_code ec;
    asio::write(stream_, beast::buffers_cat(fw.get(), asio::buffer(body.data(), body.size())), ec);
    if (ec) return Failed(ec);
    return Ok();
  }

  Status StartStream(int status, const Headers& headers) override {
    std::lock_guard lk(write_mu_);
    if (started_) return Fail("http: response already started");
    started_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res;
    Prepare(res, status, headers);
    body_allowed_ = StatusAllowsBody(status) && !head_;
    if (StatusAllowsBody(status)) {
      // A declared length is kept and the body sent as is; otherwise chunks (HTTP/1.1) or
      // raw bytes up to the close (HTTP/1.0).
      std::string cl = TrimSpace(headers.Get("Content-Length"));
      if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
        declared_length_ = std::stoull(cl);
        res.content_length(*declared_length_);
      } else if (version_ >= 11) {
        chunked_ = true;
        res.chunked(true);
      } else {
        keep_alive_ = false;
        res.keep_alive(false);
      }
    }
    bhttp::fields::writer fw{res, res.version(), res.result_int()};
    beast::error_code ec;
    asio::write(stream_, fw.get(), ec);
    if (ec) return Failed(ec);
    conn_.StartWatcher();
    return Ok();
  }

  Status Write(std::string_view chunk) override {
    std::lock_guard lk(write_mu_);
    if (!streaming_) return Fail("http: Write called before StartStream");
    if (failed_) return Fail(Error::System("http: write response", EPIPE));
    if (chunk.empty() || !body_allowed_) return Ok();
    beast::error_code ec;
    if (chunked_) {
      asio::write(stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), ec);
    } else {
      if (declared_length_ && written_ + chunk.size() > *declared_length_) {
        return Fail("http: wrote more than the declared Content-Length");
      }
      asio::write(stream_, asio::buffer(chunk.data(), chunk.size()), ec);
    }
    if (ec) return Failed(ec);
    written_ += chunk.size();
    return Ok();
  }

  Status WriteFile(int fd, int64_t offset, int64_t length) override {
    {
      std::lock_guard lk(write_mu_);
      if (!streaming_) return Fail("http: Write called before StartStream");
      if (failed_) return Fail(Error::System("http: write response", EPIPE));
      if (length <= 0 || !body_allowed_) return Ok();
      if (!chunked_ && !no_sendfile_) {
        if (declared_length_ && written_ + static_cast<uint64_t>(length) > *declared_length_) {
          return Fail("http: wrote more than the declared Content-Length");
        }
        off_t at = static_cast<off_t>(offset);
        while (length > 0) {
          constexpr int64_t kMaxSend = 1 << 30;
          beast::error_code ec;
          int sendErrno = 0;
          const size_t n = stream_.send_file(fd, &at, static_cast<size_t>(std::min(length, kMaxSend)), ec, sendErrno);
          // A file the kernel cannot send from (EINVAL, ENOSYS) is copied instead, before any
          // of it went out by this way.
          if ((sendErrno == EINVAL || sendErrno == ENOSYS) && at == static_cast<off_t>(offset)) {
            no_sendfile_ = true;
            break;
          }
          if (ec) return Failed(ec);
          if (n == 0) return Fail("http: served file ended early");
          written_ += n;
          length -= static_cast<int64_t>(n);
        }
        if (!no_sendfile_) return Ok();
      }
    }
    return ResponseWriter::WriteFile(fd, offset, length);
  }

  bool Closed() const override { return conn_.closed || conn_.PeerGone(); }

  bool WaitClosed(std::chrono::milliseconds timeout) override {
    if (Closed()) return true;
    conn_.StartWatcher();
    std::unique_lock lk(conn_.mu);
    return conn_.cv.wait_for(lk, timeout, [&] { return conn_.closed.load(); });
  }

  bool Started() const override { return started_; }

  // What was read past the request head, handed over with a taken connection.
  void SetLeftover(beast::flat_buffer* buffer) { leftover_ = buffer; }

  Result<TakenConnection> Takeover() override {
    std::lock_guard lk(write_mu_);
    if (taken_) return Fail("http: connection already taken over");
    if (started_) return Fail("http: cannot take over a connection after its answer began");
    if (body_ && !body_->Done()) return Fail("http: cannot take over a connection with a body still unread");
    started_ = true;
    taken_ = true;
    keep_alive_ = false;
    TakenConnection out{conn_.fd, ""};
    if (leftover_ != nullptr) {
      out.buffered = beast::buffers_to_string(leftover_->data());
      leftover_->consume(leftover_->size());
    }
    conn_.taken = true;
    {
      std::lock_guard slk(state_.mu);
    }
    state_.cv.notify_all();
    return out;
  }

  // Completes the answer after the handler returned: an empty 200 when it sent nothing, the
  // last chunk of a chunked stream.
  void Finish(bool handler_failed) {
    if (taken_) return;  // the handler answered on the connection itself
    if (handler_failed) {
      keep_alive_ = false;
      if (!started_) (void)Send(HttpResponse::Text(500, "Internal Server Error\n"));
      return;  // a broken stream stays unterminated so the client sees it was cut short
    }
    if (!started_) {
      (void)Send(HttpResponse{});
      return;
    }
    std::lock_guard lk(write_mu_);
    if (!streaming_ || failed_) return;
    if (chunked_ && body_allowed_) {
      beast::error_code ec;
      asio::write(stream_, bhttp::make_chunk_last(), ec);
      if (ec) (void)Failed(ec);
    }
    if (declared_length_ && body_allowed_ && written_ != *declared_length_) keep_alive_ = false;
  }

  // Whether the connection may take another request.
  bool KeepAlive() const { return !taken_ && keep_alive_ && !failed_ && !conn_.closed && (!body_ || body_->Clean()); }

 private:
  void Prepare(bhttp::response<bhttp::empty_body>& res, int status, const Headers& headers) {
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    res.reason(ReasonFor(status));
    CopyFields(headers, res);
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
    if (state_.stopping || conn_.closed || HasCloseToken(headers)) keep_alive_ = false;
    // A streamed body not read to its end is not kept for the next request: the connection
    // ends after this answer.
    if (body_ && !body_->Clean()) keep_alive_ = false;
    res.keep_alive(keep_alive_);
  }

  static bool HasCloseToken(const Headers& headers) {
    for (const auto& v : headers.Values("Connection")) {
      for (const auto& token : Split(v, ",")) {
        if (EqualFold(TrimSpace(token), "close")) return true;
      }
    }
    return false;
  }

  Status Failed(const beast::error_code& ec) {
    failed_ = true;
    conn_.MarkClosed();
    return Fail(WriteError(ec));
  }

  ServerState& state_;
  Conn& conn_;
  TimedStream& stream_;
  const StreamedBody* const body_;
  const bool head_;
  const unsigned version_;

  std::mutex write_mu_;  // serialises the writes of handlers that write from several threads
  // Guarded by write_mu_ (started_ is also read by Started()).
  std::atomic<bool> started_{false};
  bool streaming_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool failed_ = false;
  bool taken_ = false;
  bool no_sendfile_ = false;  // the served file could not be sent by sendfile: copied
  bool keep_alive_;
  beast::flat_buffer* leftover_ = nullptr;
  std::optional<uint64_t> declared_length_;
  uint64_t written_ = 0;
};

// Builds the request record from the header Beast parsed (the body is added once read).
std::optional<HttpRequest> ToRequest(const bhttp::request_header<>& msg, const Conn& conn) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view t = req.target;
  // An absolute-form target ("http://host/path") names the path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      size_t slash = t.find('/', scheme.size());
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  req.raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  if (req.raw_path.empty() || (req.raw_path[0] != '/' && req.raw_path != "*")) return std::nullopt;
  req.path = PercentDecode(req.raw_path, false);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = conn.remote_addr;
  req.host = std::string(msg[bhttp::field::host]);
  return req;
}


// Runs the head check, if any, on a request whose header has been read. Returns the body
// limit of the request, or std::nullopt when the check answered (or failed) and the request
// is done; `keep_alive` then says whether the connection may take another one.
std::optional<size_t> RunHeadCheck(ServerState& state, Conn& conn, TimedStream& stream, const HttpRequest& req,
                                   unsigned version, bool request_keep_alive, bool& keep_alive) {
  const HttpServerOptions& options = state.options;
  if (!options.head_check) return options.max_body_bytes;
  ConnWriter writer(state, conn, stream, req, version, request_keep_alive);
  std::optional<size_t> limit;
  bool failed = false;
  try {
    limit = options.head_check(req, writer);
  } catch (const std::exception& e) {
    failed = true;
    log::Error(fmt::format("http: head check for {} {} failed: {}", req.method, quote(req.raw_path), e.what()));
  } catch (...) {
    failed = true;
    log::Error(fmt::format("http: head check for {} {} failed", req.method, quote(req.raw_path)));
  }
  if (!failed && !writer.Started()) return limit.value_or(options.max_body_bytes);
  conn.StopWatcher();
  writer.Finish(failed);
  keep_alive = writer.KeepAlive();
  return std::nullopt;
}

void ServeRequests(ServerState& state, Conn& conn) {
  const HttpServerOptions& options = state.options;
  TimedStream stream(conn);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    {
      std::lock_guard slk(state.mu);
      if (state.stopping) return;
      std::lock_guard lk(conn.mu);
      if (conn.closed) return;
      conn.idle = true;
    }
    // A kept-alive connection waits for its next request under the idle limit; the header
    // limit counts from the first byte. Close and Shutdown end the wait by shutting the socket.
    if (!first && options.idle_timeout.count() > 0 && buffer.size() == 0) {
      beast::error_code ec;
      if (!WaitForSocket(conn.fd, POLLIN, SteadyClock::now() + options.idle_timeout, -1, ec)) return;
    }

    bhttp::request_parser<AppendedStringBody> parser;
    parser.header_limit(options.max_header_bytes);
    // The body limit is known once the head check has run: the declared length is checked then.
    // (No boost::none here: this Beast compares a length with an empty limit as "over" it.)
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    parser.eager(true);

    beast::error_code ec;
    if (options.read_header_timeout.count() > 0) {
      stream.SetDeadline(SteadyClock::now() + options.read_header_timeout);
    }
    stream.WatchFirstByte();
    bhttp::read_header(stream, buffer, parser, ec);
    stream.SetDeadline(std::nullopt);
    stream.SetWriteDeadline(std::nullopt);
    if (options.write_timeout.count() > 0) stream.SetWriteDeadline(SteadyClock::now() + options.write_timeout);
    {
      std::lock_guard lk(conn.mu);
      conn.idle = false;
    }
    auto too_large = [&] {
      WriteServerError(stream, 413, "http: request body too large", options.refusal_headers);
      LingerClose(conn, stream);
    };
    if (ec == bhttp::error::header_limit) {
      WriteServerError(stream, 431, "431 Request Header Fields Too Large", options.refusal_headers);
      return;
    }
    if (IsParseError(ec)) {
      WriteServerError(stream, 400, "400 Bad Request", options.refusal_headers);
      return;
    }
    if (ec) return;  // the client went, stayed silent past the time-out, or we are closing

    const auto& header = parser.get();
    const unsigned version = header.version() >= 11 ? 11 : 10;
    auto req = ToRequest(header, conn);
    if (!req) {
      WriteServerError(stream, 400, "400 Bad Request", options.refusal_headers);
      return;
    }

    // The head check may answer before a byte of the body is read; the connection is then
    // kept only when there is no body left unread.
    const bool has_body = !parser.is_done();
    bool keep_alive_after_check = false;
    const auto body_limit = RunHeadCheck(state, conn, stream, *req, version, header.keep_alive() && !has_body,
                                         keep_alive_after_check);
    if (!body_limit) {
      if (keep_alive_after_check) continue;
      if (has_body) LingerClose(conn, stream);
      return;
    }

    if (auto length = parser.content_length(); length && *length > *body_limit) {
      too_large();
      return;
    }
    if (options.stream_bodies) {
      const bool keep_alive = header.keep_alive();
      const bool send_continue =
          has_body && version >= 11 && EqualFold(TrimSpace(std::string(header[bhttp::field::expect])), "100-continue");
      auto body = std::make_shared<StreamedBody>(conn, stream, buffer, std::move(parser),
                                                 static_cast<uint64_t>(*body_limit), options.body_idle_timeout,
                                                 send_continue);
      req->body_reader = body;
      ConnWriter writer(state, conn, stream, *req, version, keep_alive, body.get());
      writer.SetLeftover(&buffer);
      bool handler_failed = false;
      try {
        state.handler(*req, writer);
      } catch (const std::exception& e) {
        handler_failed = true;
        log::Error(fmt::format("http: handler for {} {} failed: {}", req->method, quote(req->raw_path), e.what()));
      } catch (...) {
        handler_failed = true;
        log::Error(fmt::format("http: handler for {} {} failed", req->method, quote(req->raw_path)));
      }
      body->End();
      req->body_reader.reset();
      conn.StopWatcher();
      writer.Finish(handler_failed);
      if (writer.KeepAlive()) continue;
      // The rest of an unread body is read and dropped for a moment only, so that the client
      // sees the answer rather than a reset; then the connection ends.
      if (!body->Done() && !conn.closed) LingerClose(conn, stream);
      return;
    }
    parser.body_limit(static_cast<uint64_t>(*body_limit));
    if (has_body && version >= 11 && EqualFold(TrimSpace(std::string(header[bhttp::field::expect])), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    if (has_body) {
      if (options.body_read_timeout.count() > 0) {
        stream.SetDeadline(SteadyClock::now() + options.body_read_timeout, options.min_body_bytes_per_second);
      }
      if (auto length = parser.content_length(); length && !parser.chunked()) {
        ReadDeclaredBody(stream, buffer, parser.get().body(), *length, ec);
      } else {
        if (buffer.capacity() - buffer.size() < kBodyReadRoom) buffer.reserve(buffer.size() + kBodyReadRoom);
        bhttp::read(stream, buffer, parser, ec);
      }
      stream.SetDeadline(std::nullopt);
    }
    if (ec == bhttp::error::body_limit) {
      too_large();
      return;
    }
    if (ec == beast::error::timeout) {
      WriteServerError(stream, 408, "http: request body read timed out", options.refusal_headers);
      return;
    }
    if (IsParseError(ec)) {
      WriteServerError(stream, 400, "400 Bad Request", options.refusal_headers);
      return;
    }
    if (ec) return;

    const bool keep_alive = parser.get().keep_alive();
    req->body = std::move(parser.get().body());

    ConnWriter writer(state, conn, stream, *req, version, keep_alive);
    writer.SetLeftover(&buffer);
    bool handler_failed = false;
    try {
      state.handler(*req, writer);
    } catch (const std::exception& e) {
      handler_failed = true;
      log::Error(fmt::format("http: handler for {} {} failed: {}", req->method, quote(req->raw_path), e.what()));
    } catch (...) {
      handler_failed = true;
      log::Error(fmt::format("http: handler for {} {} failed", req->method, quote(req->raw_path)));
    }
    conn.StopWatcher();
    writer.Finish(handler_failed);
    if (!writer.KeepAlive()) return;
  }
}

void ServeConnection(std::shared_ptr<ServerState> state, std::shared_ptr<Conn> conn, uint64_t id) {
  ServeRequests(*state, *conn);
  conn->StopWatcher();
  {
    std::lock_guard lk(conn->mu);
    beast::error_code ec;
    conn->socket.close(ec);
    conn->fd_open = false;
    conn->closed = true;
  }
  conn->cv.notify_all();
  {
    std::lock_guard lk(state->mu);
    state->conns.erase(id);
    state->finished.push_back(conn);
  }
  state->cv.notify_all();
}

}  // namespace

// ---- HttpServer ----------------------------------------------------------------------------

struct HttpServer::Impl {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  tcp::acceptor acceptor{state->io};
  std::string host;
  int port = 0;
  int wake_fd = -1;  // eventfd that stops the accept loop

  std::mutex stop_mu;  // serialises Start and the closing of the listener
  // Guarded by stop_mu.
  std::thread accept_thread;
  bool listener_closed = false;
  // Set, before the accept thread is woken, once the listener is being closed on purpose.
  std::atomic<bool> listener_closing{false};

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // A connection refused for the cap (accept thread only): answered 503 and shut for
  // writing, it lingers until the client closes (or a short time passed), so that closing it
  // with the request unread does not reset it before the client has read the answer.
  struct Refused {
    tcp::socket socket;
    SteadyClock::time_point until;
    size_t drained = 0;
  };
  std::vector<Refused> refused;
  std::string busy_answer;  // the 503 of the cap, made on first use (accept thread only)

  void AcceptLoop() {
    const int listen_fd = acceptor.native_handle();
    std::vector<pollfd> p;
    for (;;) {
      p.assign({pollfd{listen_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}});
      int timeout_ms = -1;
      for (auto& r : refused) {
        p.push_back(pollfd{r.socket.native_handle(), POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(r.until - SteadyClock::now()).count();
        left = std::max<int64_t>(left, 0);
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
      }
      int n = ::poll(p.data(), p.size(), timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        log::Error(fmt::format("http: accept on {}: poll failed: {}", port, err));
        ServeFailed(Error::System(fmt::format("accept tcp {}:{}: poll", host, port), err));
        refused.clear();
        return;
      }
      if (p[1].revents) {
        refused.clear();
        return;
      }
      DrainRefused(p);
      if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      tcp::socket socket(state->io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      ReapFinished();
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
          continue;
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          // Out of resources for now: back off briefly and try again (unless stopped).
          log::Warn(fmt::format("http: accept error: {}; retrying", ec.message()));
          pollfd w{wake_fd, POLLIN, 0};
          if (::poll(&w, 1, 50) > 0) {
            refused.clear();
            return;
          }
          continue;
        }
        log::Error(fmt::format("http: accept error: {}", ec.message()));
        if (ec.category() == beast::system_category()) {
          ServeFailed(Error::System(fmt::format("accept tcp {}:{}", host, port), ec.value()));
        } else {
          ServeFailed(Error(fmt::format("accept tcp {}:{}: {}", host, port, ec.message())));
        }
        refused.clear();
        return;
      }
      if (AtCapacity()) {
        Refuse(std::move(socket));
        continue;
      }
      StartConnection(std::move(socket));
    }
  }

  bool AtCapacity() {
    const size_t cap = state->options.max_connections;
    if (cap == 0) return false;
    std::lock_guard lk(state->mu);
    return state->conns.size() >= cap;
  }

  void Refuse(tcp::socket socket) {
    if (busy_answer.empty()) {
      constexpr std::string_view body = "http: too many connections\n";
      std::string extra;
      for (const auto& [name, value] : state->options.refusal_headers.fields()) {
        extra += fmt::format("{}: {}\r\n", name, value);
      }
      busy_answer = fmt::format(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n"
          "Retry-After: 1\r\nContent-Length: {}\r\n\r\n{}",
          extra, body.size(), body);
    }
    const std::string& kBusy = busy_answer;
    const int fd = socket.native_handle();
    // A new socket's send buffer is empty: the short answer goes out whole without blocking.
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (refused.size() >= kMaxRefusedLingering) return;  // closed at once
    refused.push_back(Refused{std::move(socket), SteadyClock::now() + kLingerTime});
  }

  // Reads and drops what the refused clients still send; closes those that are done, have
  // sent too much or lingered long enough. `p` is the poll set of this round (the refused
  // sockets from its third entry on, in order).
  void DrainRefused(const std::vector<pollfd>& p) {
    if (refused.empty()) return;
    const auto now = SteadyClock::now();
    std::array<char, 16384> buf;
    std::vector<Refused> kept;
    for (size_t i = 0; i < refused.size(); ++i) {
      Refused& r = refused[i];
      bool done = now >= r.until;
      if (!done && i + 2 < p.size() && p[i + 2].revents != 0) {
        for (;;) {
          ssize_t n = ::recv(r.socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) {
            r.drained += static_cast<size_t>(n);
            if (r.drained > kRefusedDrainMaxBytes) {
              done = true;
              break;
            }
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          done = true;  // the client closed, or the connection failed
          break;
        }
      }
      if (!done) kept.push_back(std::move(r));
    }
    refused = std::move(kept);  // the dropped sockets close here
  }

  // Reports a failure that ended the accept loop, unless the server is being stopped.
  void ServeFailed(const Error& err) {
    if (state->stopping || listener_closing || !state->options.on_serve_error) return;
    state->options.on_serve_error(err);
  }

  void StartConnection(tcp::socket socket) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = AddrPort(ep.address(), ep.port());
    auto conn = std::make_shared<Conn>(std::move(socket), std::move(remote));
    std::lock_guard lk(state->mu);
    if (state->stopping) return;
    uint64_t id = state->next_id++;
    state->conns[id] = conn;
    try {
      conn->thread = std::thread(ServeConnection, state, conn, id);
    } catch (const std::system_error& e) {
      log::Warn(fmt::format("http: cannot start a connection thread: {}", e.what()));
      state->conns.erase(id);
    }
  }

  // Joins the threads of connections that have ended.
  void ReapFinished() {
    std::vector<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lk(state->mu);
      done.swap(state->finished);
    }
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void StopAccepting() {
    listener_closing = true;
    std::lock_guard lk(stop_mu);
    if (listener_closed) return;
    listener_closed = true;
    if (accept_thread.joinable()) {
      ::eventfd_write(wake_fd, 1);
      accept_thread.join();
    }
    beast::error_code ec;
    acceptor.close(ec);
  }

  void CloseConnections() {
    std::lock_guard lk(state->mu);
    state->stopping = true;
    for (auto& [id, c] : state->conns) c->ShutdownSocket();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// ---- TcpListener ---------------------------------------------------------------------------

TcpListener::~TcpListener() { Close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)), host_(std::move(other.host_)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
    host_ = std::move(other.host_);
  }
  return *this;
}

void TcpListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpListener> TcpListener::Listen(const std::string& host, int port) {
  const std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
  const std::string op = "listen tcp " + addr;
  if (port < 0 || port > 65535) return Fail(op + ": invalid port");

  asio::io_context io;
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(fmt::format("{}: lookup {}: {}", op, host, ec ? ec.message() : "no such host"));
      }
      // An IPv4 address when the name has one, as a name like "localhost" is usually meant.
      endpoint = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
    }
  }

  auto sys = [&](std::string_view step, const beast::error_code& e) {
    if (e.category() == beast::system_category()) return Error::System(fmt::format("{}: {}", op, step), e.value());
    return Error(fmt::format("{}: {}: {}", op, step, e.message()));
  };
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(sys("socket", ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return Fail(sys("setsockopt", ec));
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(sys("bind", ec));
  acceptor.listen(SOMAXCONN, ec);
  if (ec) return Fail(sys("listen", ec));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return Fail(sys("getsockname", ec));
  TcpListener listener;
  listener.fd_ = acceptor.release(ec);
  if (ec) return Fail(sys("listen", ec));
  listener.port_ = local.port();
  listener.host_ = local.address().to_string();
  return listener;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options, Handler handler) {
  const std::string addr = options.host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", options.host, options.port)
                               : fmt::format("{}:{}", options.host, options.port);
  if (!handler) return Fail("listen tcp " + addr + ": no handler");
  auto listener = TcpListener::Listen(options.host, options.port);
  if (!listener) return Fail(listener.error());
  return Serve(std::move(*listener), std::move(options), std::move(handler));
}

Result<std::unique_ptr<HttpServer>> HttpServer::Serve(TcpListener listener, HttpServerOptions options,
                                                      Handler handler) {
  const std::string op = "serve tcp " + (listener.host_.find(':') != std::string::npos
                                             ? fmt::format("[{}]:{}", listener.host_, listener.port_)
                                             : fmt::format("{}:{}", listener.host_, listener.port_));
  if (!listener.valid()) return Fail(op + ": no listener");
  if (!handler) return Fail(op + ": no handler");
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  const auto address = asio::ip::make_address(listener.host_, ec);
  const tcp protocol = (!ec && address.is_v6()) ? tcp::v6() : tcp::v4();
  impl->acceptor.assign(protocol, listener.fd_, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", op, ec.message())));
  listener.fd_ = -1;  // the acceptor owns it now
  impl->acceptor.non_blocking(true, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", op, ec.message())));
  impl->port = listener.port_;
  impl->host = listener.host_;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Fail(Error::System(op + ": eventfd", errno));

  options.host = impl->host;
  options.port = impl->port;
  impl->state->options = std::move(options);
  impl->state->handler = std::move(handler);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  Close();
  // Handlers may still be running: wait for them (a handler that streams must end once
  // Closed() turns true, or this waits for it), then join every thread.
  {
    std::unique_lock lk(impl_->state->mu);
    impl_->state->cv.wait(lk, [&] { return impl_->state->conns.empty(); });
  }
  impl_->ReapFinished();
}

void HttpServer::Start() {
  std::lock_guard lk(impl_->stop_mu);
  if (impl_->listener_closed || impl_->accept_thread.joinable()) return;
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] { impl->AcceptLoop(); });
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::host() const { return impl_->host; }

std::string HttpServer::BaseURL() const {
  if (impl_->host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", impl_->host, impl_->port);
  return fmt::format("http://{}:{}", impl_->host, impl_->port);
}

bool HttpServer::Shutdown(std::chrono::milliseconds timeout) {
  impl_->StopAccepting();
  auto& state = *impl_->state;
  const auto deadline = SteadyClock::now() + timeout;
  bool all_done;
  {
    std::unique_lock lk(state.mu);
    state.stopping = true;
    // Idle connections go now; running requests are told the server is stopping (their
    // Closed() turns true) and may finish their answers.
    for (auto& [id, c] : state.conns) {
      {
        std::lock_guard clk(c->mu);
        if (c->idle && c->fd_open) ::shutdown(c->fd, SHUT_RDWR);
        c->MarkClosedLocked();
      }
      c->cv.notify_all();
    }
    // A taken connection is the handler's own: it is not waited for (Close ends it).
    all_done = state.cv.wait_until(lk, deadline, [&] {
      return std::all_of(state.conns.begin(), state.conns.end(), [](const auto& c) { return c.second->taken.load(); });
    });
  }
  if (!all_done) impl_->CloseConnections();
  impl_->ReapFinished();
  return all_done;
}

void HttpServer::Close() {
  impl_->StopAccepting();
  impl_->CloseConnections();
}

}  // namespace quarnel::net
