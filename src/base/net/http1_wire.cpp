/*
 * Reads and writes HTTP/1 messages over a socket, with deadlines on the waits. ReadHead cuts a
 * head off the connection's buffer, a parser turns it into a start line and header fields,
 * RequestFraming or ResponseFraming decides where the body ends, and WireBody::Read draws the body
 * from the same connection. These steps share one buffer and read position, so bytes received
 * beyond one part wait there for the next. A body must therefore be read to its end before the
 * next head is looked for.
 */
#include "base/net/http1_wire.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace quarnel::net {

namespace {

// Both the size of one refill and the smallest caller's read that may bypass the buffer.
constexpr size_t kReadChunk = 16 * 1024;

// Failures of the connection itself are marked as network errors here and at the system calls;
// malformed or oversized input fails with plain errors.
Error TimedOut() { return Error("i/o timeout").MarkNetwork(); }
Error Eof() { return Error("EOF", "EOF").MarkNetwork(); }
Error Unexpected() { return Error("unexpected EOF").MarkNetwork(); }

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The range test comes first for a reason: strchr also matches the terminating NUL, but a zero
    // byte has already been refused by c <= 32.
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// Splits the head into its first line and its header fields.
Result<std::pair<std::string, Headers>> SplitHead(std::string_view head) {
  std::pair<std::string, Headers> out;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      out.first = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    // A line that starts with a blank would continue the previous value; it is refused, not
    // joined.
    if (line[0] == ' ' || line[0] == '\t') return Fail("malformed HTTP header (obsolete line folding)");
    size_t colon = line.find(':');
    // The name must touch its colon: "Host : x" fails because a space is no token character.
    if (colon == std::string_view::npos || !ValidToken(line.substr(0, colon))) {
      return Fail("malformed HTTP header " + quote(line));
    }
    std::string value = TrimSpace(line.substr(colon + 1));
    for (unsigned char c : value) {
      // Lines are split at the line feed and lose one trailing carriage return, so this catches a
      // carriage return inside the value, as in "a\rb".
      if (c == 0 || c == '\r' || c == '\n') return Fail("malformed HTTP header value");
    }
    out.second.Add(std::string(line.substr(0, colon)), std::move(value));
  }
  return out;
}

// Gives the minor version number, which the parsers store in the head.
Result<int> ParseVersion(std::string_view v) {
  if (v == "HTTP/1.1") return 1;
  if (v == "HTTP/1.0") return 0;
  return Fail("unsupported HTTP version " + quote(v));
}

}  // namespace

WireConn::~WireConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status WireConn::WaitFor(short events, WireDeadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - WireClock::now()).count();
      if (left <= 0) return Fail(TimedOut());
      // The count was truncated to whole milliseconds, so one is added to keep poll from waking
      // before the deadline: 7.8 ms left becomes 7, then 8. The upper bound keeps the value within
      // an int.
      ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::System("poll", errno).MarkNetwork());
    if (r == 0) return Fail(TimedOut());
    // Errors and hang-ups also end the wait with success; the receive or send that follows reports
    // them.
    return Ok();
  }
}

// One read of what the peer sent. `ready`: the bytes are likely there already (the rest of
// a body being read), so the read is tried at once without waiting. Otherwise the wait is
// the receive itself, bounded by the socket's receive timeout: one call instead of a poll
// and a read. That timeout is set only when the wait left is shorter than the one set (a
// shorter wait is simply repeated), so a kept-alive connection sets it once; a wait too short
// for the timeout's coarse clock is a poll. An expired deadline fails as the wait would,
// data or not.
Result<size_t> WireConn::RecvInto(char* dst, size_t n, WireDeadline deadline, bool ready) {
  if (deadline && *deadline <= WireClock::now()) return Fail(TimedOut());
  if (ready) {
    for (;;) {
      ssize_t got = ::recv(fd_, dst, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      // Nothing has arrived yet, so the waiting loop below takes over.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(Error::System("read", errno).MarkNetwork());
    }
  }
  // The kernel rounds a receive timeout up to its clock's tick: waits near the deadline poll.
  constexpr auto kTick = std::chrono::milliseconds(20);
  for (;;) {
    bool polled = false;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - WireClock::now());
      if (left.count() <= 0) return Fail(TimedOut());
      // With less than 40 ms left, poll keeps the time. Above that the socket timeout is at least
      // 20 ms, and so cannot become 0, which would mean waiting without limit.
      if (left < 2 * kTick) {
        if (auto st = WaitFor(POLLIN, deadline); !st) return Fail(st.error());
        polled = true;
      } else if (rcvTimeout_.count() == 0 || rcvTimeout_ > left - kTick) {
        // With 10 s left the timeout is 9.98 s. If it runs out, recv fails with EAGAIN, the loop
        // finds about 20 ms left, and poll covers the rest.
        const auto set = left - kTick;
        timeval tv{static_cast<time_t>(set.count() / 1000000), static_cast<suseconds_t>(set.count() % 1000000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
          rcvTimeout_ = set;
        } else {
          if (auto st = WaitFor(POLLIN, deadline); !st) return Fail(st.error());
          polled = true;
        }
      }
    }
    // After a poll the receive must not block, because reported readiness can turn out false and a
    // blocking call could outlast the deadline.
    ssize_t got = ::recv(fd_, dst, n, polled ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline is checked again
    return Fail(Error::System("read", errno).MarkNetwork());
  }
}

Result<size_t> WireConn::Fill(WireDeadline deadline) {
  // Space is reclaimed only once everything buffered was consumed; otherwise new bytes are
  // appended and pos_ stays valid.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const size_t had = buf_.size();
  Result<size_t> n = 0;
  // Received into the buffer's own end, with no zero fill before.
  buf_.resize_and_overwrite(had + kReadChunk, [&](char* data, size_t) {
    n = RecvInto(data + had, kReadChunk, deadline, false);
    // After a failure or at the end of the stream the length falls back to `had`, so earlier bytes
    // are kept.
    return had + (n ? *n : 0);
  });
  return n;
}

Result<std::string> WireConn::ReadHead(size_t max_bytes, std::chrono::milliseconds first_byte,
                                       std::chrono::milliseconds whole, WireDeadline deadline) {
  // Picks the earlier of two deadlines, where none means no limit.
  auto cap = [&](WireDeadline d) -> WireDeadline {
    if (deadline && (!d || *deadline < *d)) return deadline;
    return d;
  };
  // Offsets below are into the buffer as it is now: drop what was consumed first, so that
  // no refill moves the bytes under them.
  buf_.erase(0, pos_);
  pos_ = 0;
  WireDeadline until = first_byte.count() > 0 ? WireDeadline(WireClock::now() + first_byte) : std::nullopt;
  bool started = HasBuffered();
  // Bytes left from an earlier read count as the start of this head, so the limit for the whole
  // head applies from now on.
  if (started && whole.count() > 0) until = WireClock::now() + whole;
  size_t scanned = pos_;
  for (;;) {
    // The search resumes three bytes back because the terminator may be split between reads: if
    // the first 100 bytes end in "\r\n\r", it starts at 97 and finds the match once the "\n"
    // arrives.
    size_t end = buf_.find("\r\n\r\n", scanned > pos_ + 3 ? scanned - 3 : pos_);
    size_t endLen = 4;
    size_t lf = buf_.find("\n\n", scanned > pos_ + 1 ? scanned - 1 : pos_);
    // Heads with bare line feeds are accepted too; whichever terminator comes first ends the head.
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      endLen = 2;
    }
    if (end != std::string::npos) {
      if (end + endLen - pos_ > max_bytes) return Fail("http: head too large");
      std::string head = buf_.substr(pos_, end + endLen - pos_);
      pos_ = end + endLen;
      return head;
    }
    scanned = buf_.size();
    if (buf_.size() - pos_ > max_bytes) return Fail("http: head too large");
    auto n = Fill(cap(until));
    if (!n) return Fail(n.error());
    // A close before the first byte is a plain end, as when a kept-alive peer leaves; a close
    // inside a head is a truncated message.
    if (*n == 0) return Fail(buf_.size() == pos_ && !started ? Eof() : Unexpected());
    if (!started) {
      started = true;
      if (whole.count() > 0) until = WireClock::now() + whole;
    }
  }
}

Result<size_t> WireConn::ReadSome(char* buf, size_t n, WireDeadline deadline) {
  // A result of 0 for n > 0 means that the peer closed, so callers must not take an empty request
  // for the end.
  if (n == 0) return 0;
  // A large read with nothing buffered goes straight into the caller's buffer.
  if (!HasBuffered() && n >= kReadChunk) return RecvInto(buf, n, deadline, true);
  if (!HasBuffered()) {
    auto got = Fill(deadline);
    if (!got) return Fail(got.error());
    if (*got == 0) return 0;
  }
  // Buffered bytes are handed out without waiting for more, so a read may return less than asked.
  size_t take = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string> WireConn::ReadLine(size_t max_bytes, WireDeadline deadline) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_bytes) return Fail("http: line too long");
      return line;
    }
    if (buf_.size() - pos_ > max_bytes) return Fail("http: line too long");
    auto n = Fill(deadline);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Unexpected());
  }
}

Status WireConn::WriteAll(std::string_view data, WireDeadline deadline) {
  while (!data.empty()) {
    // With a deadline the send must not block, and the wait moves to WaitFor. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = WaitFor(POLLOUT, deadline); !st) return st;
      continue;
    }
    // Part of the data may already have been sent by now, so the message cannot simply be written
    // again on this connection.
    if (n < 0) return Fail(Error::System("write", errno).MarkNetwork());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Hands over unread bytes and empties the buffer. The descriptor stays with this object, whose
// destructor still closes it.
std::string WireConn::TakeBuffered() {
  // Whoever takes the socket over reads it as a plain one, without our receive timeout.
  if (rcvTimeout_.count() != 0) {
    timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    rcvTimeout_ = {};
  }
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

void WireConn::Shutdown() {
  // Only shuts the socket down, which wakes a blocked receive; closing waits for the destructor,
  // so the descriptor number cannot be reused in the meantime.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Meant for a connection with no exchange under way, where nothing should arrive. Buffered bytes,
// readable data, a close and a failed poll all count as stale; the zero timeout makes the check
// immediate.
bool WireConn::Stale() const {
  if (HasBuffered()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  auto split = SplitHead(head);
  if (!split) return Fail(split.error());
  auto parts = Split(split->first, " ");
  if (parts.size() != 3 || !ValidToken(parts[0]) || parts[1].empty()) {
    return Fail("malformed HTTP request " + quote(split->first));
  }
  auto minor = ParseVersion(parts[2]);
  if (!minor) return Fail(minor.error());
  // Control characters and DEL are refused, while bytes above 127 pass. The target is not decoded
  // here.
  for (unsigned char c : parts[1]) {
    if (c <= 32 || c == 127) return Fail("malformed HTTP request target");
  }
  RequestHead out;
  out.method = parts[0];
  out.target = parts[1];
  out.minor = *minor;
  out.headers = std::move(split->second);
  return out;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto split = SplitHead(head);
  if (!split) return Fail(split.error());
  std::string_view line = split->first;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail("malformed HTTP response " + quote(line));
  auto minor = ParseVersion(line.substr(0, sp));
  if (!minor) return Fail(minor.error());
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  int status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The whole code must be a number of three characters; the lower bound also refuses "099" and
  // "-12", which from_chars would accept.
  if (ec != std::errc() || p != code.data() + code.size() || code.size() != 3 || status < 100) {
    return Fail("malformed HTTP status code " + quote(code));
  }
  ResponseHead out;
  out.status = status;
  // The reason is optional: "HTTP/1.1 200" gives an empty one, and "HTTP/1.1 404 Not Found" gives
  // "Not Found".
  out.reason = code.size() < rest.size() ? std::string(rest.substr(code.size() + 1)) : "";
  out.minor = *minor;
  out.headers = std::move(split->second);
  return out;
}

namespace {

Result<BodyFraming> LengthOrChunked(const Headers& h, bool* found) {
  *found = true;
  auto te = h.Values("Transfer-Encoding");
  if (!te.empty()) {
    // Only "chunked" as the last (and here the only) coding is understood.
    std::string all = ToLower(JoinStrings(te, ","));
    if (TrimSpace(all) != "chunked") return Fail("unsupported transfer encoding " + quote(all));
    // Two statements of where the body ends could disagree, and then the start of the next message
    // would be uncertain.
    if (h.Has("Content-Length")) return Fail("http: both Transfer-Encoding and Content-Length");
    return BodyFraming{BodyFraming::kChunked, 0};
  }
  auto cl = h.Values("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    for (size_t i = 0; i < cl.size(); ++i) {
      const std::string& v = cl[i];
      uint64_t x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // Signs, trailing text and values beyond 64 bits all fail, and so does a list in one field
      // such as "5, 5".
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Fail("bad Content-Length " + quote(v));
      // Repeated fields are accepted as long as they name the same number.
      if (i > 0 && x != n) return Fail("http: conflicting Content-Length");
      n = x;
    }
    return BodyFraming{BodyFraming::kLength, n};
  }
  *found = false;
  return BodyFraming{};
}

}  // namespace

// Without either header a request gets the default framing; `found` is not needed, unlike in
// ResponseFraming, where it selects reading until the close.
Result<BodyFraming> RequestFraming(const Headers& h) {
  bool found = false;
  return LengthOrChunked(h, &found);
}

Result<BodyFraming> ResponseFraming(const Headers& h, std::string_view method, int status) {
  // These answers carry no body whatever their headers say. A HEAD answer may declare the length a
  // GET would have, and waiting for those bytes would stall.
  if (method == "HEAD" || status / 100 == 1 || status == 204 || status == 304) return BodyFraming{};
  bool found = false;
  auto f = LengthOrChunked(h, &found);
  if (!f) return f;
  if (!found) return BodyFraming{BodyFraming::kUntilClose, 0};
  return f;
}

Result<size_t> WireBody::Read(char* buf, size_t n) {
  // A failure is final: it is kept and returned again, because the position within the message can
  // no longer be relied on.
  if (failed_) return Fail(*failed_);
  if (done_ || n == 0) return 0;
  auto fail = [&](Error e) -> Result<size_t> {
    failed_ = e;
    return Fail(std::move(e));
  };
  switch (framing_.kind) {
    case BodyFraming::kNone:
      return 0;
    case BodyFraming::kUntilClose: {
      auto got = conn_->ReadSome(buf, n, deadline_);
      if (!got) return fail(got.error());
      // The close is the regular end here, so a body cut short by the peer cannot be told from a
      // complete one.
      if (*got == 0) done_ = true;
      return *got;
    }
    case BodyFraming::kLength: {
      // The read is limited to what is left, so bytes of the next message are not handed out as
      // body.
      auto got = conn_->ReadSome(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)), deadline_);
      if (!got) return fail(got.error());
      if (*got == 0) return fail(Unexpected());
      left_ -= *got;
      if (left_ == 0) done_ = true;
      return *got;
    }
    case BodyFraming::kChunked: {
      while (!inChunk_) {
        auto line = conn_->ReadLine(4096, deadline_);
        if (!line) return fail(line.error());
        std::string_view size = *line;
        // Extensions after ";" are ignored and the size is hexadecimal: "1a;x=y" announces 26
        // bytes.
        size = size.substr(0, size.find(';'));
        std::string s = TrimSpace(size);
        uint64_t x = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 16);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fail(Error("malformed chunked encoding"));
        if (x == 0) {
          // Trailer fields, then the blank line.
          for (;;) {
            // Trailer fields are read only to move past them; their contents are dropped.
            auto t = conn_->ReadLine(65536, deadline_);
            if (!t) return fail(t.error());
            if (t->empty()) break;
          }
          done_ = true;
          return 0;
        }
        left_ = x;
        inChunk_ = true;
      }
      // One read stays within one chunk: a 5-byte chunk gives at most 5 bytes even when the caller
      // has room for 100.
      auto got = conn_->ReadSome(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)), deadline_);
      if (!got) return fail(got.error());
      if (*got == 0) return fail(Unexpected());
      left_ -= *got;
      if (left_ == 0) {
        auto crlf = conn_->ReadLine(0, deadline_);
        if (!crlf) return fail(crlf.error());
        inChunk_ = false;
      }
      return *got;
    }
  }
  return 0;
}

// Looks through every Connection field and every comma-separated part, so "keep-alive, Upgrade"
// has the token "upgrade".
bool ConnectionHas(const Headers& h, std::string_view token) {
  for (const auto& v : h.Values("Connection")) {
    for (const auto& part : Split(v, ",")) {
      if (EqualFold(TrimSpace(part), token)) return true;
    }
  }
  return false;
}

void RemoveHopByHop(Headers& h) {
  // Fields named by Connection must go before Connection itself is deleted below, or their names
  // would be lost. Values returns copies, so deleting during the loop is harmless.
  for (const auto& v : h.Values("Connection")) {
    for (const auto& part : Split(v, ",")) {
      std::string name = TrimSpace(part);
      if (!name.empty()) h.Del(name);
    }
  }
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                           "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Del(name);
  }
}

}  // namespace quarnel::net
