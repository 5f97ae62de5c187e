// HTTP/1.1 on a plain socket for the streaming proxy: a socket with a read buffer and
// bounded waits, the parsing of request and response heads, and the body framings
// (declared length, chunked, until close) read as a stream. No Boost types here: the
// streaming server and the backend transport share it, and neither holds a body whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/http.h"

namespace quarnel::net {

// A body read as it arrives. Read gives 0 at the end; a failure is final.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the body early; what the source holds (a connection) is let go. Harmless twice.
  virtual void Close() {}
};

using WireClock = std::chrono::steady_clock;
using WireDeadline = std::optional<WireClock::time_point>;

// A connected blocking socket (owned) with the bytes read past what was consumed.
class WireConn {
 public:
  explicit WireConn(int fd) : fd_(fd) {}
  ~WireConn();
  WireConn(const WireConn&) = delete;
  WireConn& operator=(const WireConn&) = delete;

  int fd() const { return fd_; }
  // Reads a message head, up to and including the blank line: waits up to `first_byte` for
  // its first byte, then up to `whole` for the rest; more than `max_bytes` fails with
  // "http: head too large". A close before any byte fails with "EOF" (code "EOF").
  Result<std::string> ReadHead(size_t max_bytes, std::chrono::milliseconds first_byte,
                               std::chrono::milliseconds whole, WireDeadline deadline = std::nullopt);
  // Up to n bytes, from the buffer first; 0 at the peer's end of stream.
  Result<size_t> ReadSome(char* buf, size_t n, WireDeadline deadline = std::nullopt);
  // One line without its CRLF (or LF), at most max_bytes.
  Result<std::string> ReadLine(size_t max_bytes, WireDeadline deadline = std::nullopt);
  Status WriteAll(std::string_view data, WireDeadline deadline = std::nullopt);
  // The bytes read but not consumed, leaving none.
  std::string TakeBuffered();
  bool HasBuffered() const { return pos_ < buf_.size(); }
  // Wakes every waiting read or write of another thread; they fail from then on.
  void Shutdown();
  // True when the peer closed or sent something unasked (an idle connection gone stale).
  bool Stale() const;

 private:
  Status WaitFor(short events, WireDeadline deadline);
  Result<size_t> Fill(WireDeadline deadline);
  Result<size_t> RecvInto(char* dst, size_t n, WireDeadline deadline, bool ready);
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  std::chrono::microseconds rcvTimeout_{0};  // the socket's receive timeout as set; 0: none
};

struct RequestHead {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.<minor>
  Headers headers;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  int minor = 1;
  Headers headers;
};

Result<RequestHead> ParseRequestHead(std::string_view head);
Result<ResponseHead> ParseResponseHead(std::string_view head);

// How a message's body is delimited.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;
};

// The framing of a request (RFC 9112 §6): chunked, a valid Content-Length, else none.
// An invalid or conflicting length fails.
Result<BodyFraming> RequestFraming(const Headers& h);
// The framing of a response to `method` with its status.
Result<BodyFraming> ResponseFraming(const Headers& h, std::string_view method, int status);

// A body read from a WireConn with its framing. The conn must outlive it.
class WireBody : public BodySource {
 public:
  WireBody(WireConn* conn, BodyFraming framing, WireDeadline deadline = std::nullopt)
      : conn_(conn), framing_(framing), left_(framing.length), deadline_(deadline) {
    if (framing.kind == BodyFraming::kNone || (framing.kind == BodyFraming::kLength && framing.length == 0)) {
      done_ = true;
    }
  }
  Result<size_t> Read(char* buf, size_t n) override;
  // True once the whole body was read (the connection is then at the next message).
  bool Complete() const { return done_; }
  void SetDeadline(WireDeadline d) { deadline_ = d; }

 private:
  WireConn* conn_;
  BodyFraming framing_;
  uint64_t left_;
  WireDeadline deadline_;
  bool done_ = false;
  bool inChunk_ = false;
  std::optional<Error> failed_;
};

// Header names that concern one connection only (RFC 9110 §7.6.1), and every name the
// Connection header lists, removed from `h`.
void RemoveHopByHop(Headers& h);
// True when the Connection header lists `token` (case-insensitively).
bool ConnectionHas(const Headers& h, std::string_view token);

}  // namespace quarnel::net
