// Standard serving of one file's content over HTTP: conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), byte ranges (one range as
// 206 with Content-Range, several as multipart/byteranges, unsatisfiable ones as 416), and
// HEAD answered with the headers alone. The content is read from an open descriptor with
// positioned reads, so a range of a large file costs only its own bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"
#include "base/net/http_server.h"

namespace quarnel::net {

// "Mon, 02 Jan 2006 15:04:05 GMT" (the HTTP date form, always UTC).
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// Reads an HTTP date in any of its three historical forms (IMF-fixdate, RFC 850, asctime);
// nullopt when it is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text);

// One byte range of content: its first byte and its length.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// How a Range header reads against content of `size` bytes.
struct ParsedRanges {
  enum class Kind { kNone, kRanges, kInvalid, kNoOverlap };
  Kind kind = Kind::kNone;  // kNone: no header; kNoOverlap: every range starts past the end
  std::vector<ByteRange> ranges;
};
// Parses "bytes=a-b, c-, -n". Ranges are clipped to the content; a range that starts at or
// past the end is dropped, and when nothing is left the answer is kNoOverlap.
ParsedRanges ParseByteRanges(std::string_view header, int64_t size);

// Most ranges one request may ask for; more are answered with the whole content.
inline constexpr size_t kMaxServedRanges = 100;
// The ranges ServeContent answers: none (the whole content) when more than kMaxServedRanges
// were asked for or they add up to more than the content; otherwise sorted, with
// overlapping and adjacent ranges merged. A request cannot make the answer larger than the
// content it names, however it repeats its ranges.
std::vector<ByteRange> CoalesceByteRanges(std::vector<ByteRange> ranges, int64_t size);

// What ServeContent serves.
struct ServedContent {
  int fd = -1;       // open for reading; read with pread, the file offset left alone
  int64_t size = 0;  // bytes of content
  // The type; when empty, the name's extension decides, then the first 512 bytes.
  std::string content_type;
  std::string name;  // for the type only
  // Sent as Last-Modified and compared with the conditional headers; none leaves both out.
  std::optional<std::chrono::system_clock::time_point> modified;
  // The entity tag as sent ("\"abc\"" or "W/\"abc\""); when set it goes out as ETag and is
  // compared with If-Match and If-Range strongly (a weak tag never matches there) and with
  // If-None-Match weakly. Without one only "*" matches.
  std::string etag;
  // Sent with every answer, error answers included (Cache-Control, for example).
  Headers headers;
};

// The type ServeContent sends: content_type when set, else by the name's extension, else
// sniffed from the first 512 bytes.
std::string ServedContentType(const ServedContent& content);

// Answers the request (GET or HEAD; the caller refuses other methods) with the content.
// Every byte of the answer goes through `w` (Send for small answers, StartStream and Write
// for the rest), so a wrapping writer sees the status, the headers and the body.
void ServeContent(const HttpRequest& req, ResponseWriter& w, const ServedContent& content);

// A plain-text error answer in the standard form: the message and a line feed,
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff", with the extra headers.
void SendTextError(ResponseWriter& w, int status, std::string_view message, const Headers& extra = {});

}  // namespace quarnel::net
