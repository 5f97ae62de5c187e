/*
 * Answers a request for the content of one open file descriptor. ServeContent works in a fixed
 * order: validators go into the headers, preconditions may end the request with 412 or 304, the
 * Range header is parsed and merged, and only then is the status chosen. The condition checks
 * share a three-way result, so that an absent or unusable header differs from a failed one and the
 * next check can take over. Small answers in one piece are read into memory first, so a failed
 * read can still become a 500; the rest are streamed after a Content-Length worked out beforehand.
 */
#include "base/net/file_serving.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

using ModTimeClock = std::chrono::system_clock;

// Answers up to this size are read and sent whole; larger ones go from the file to the
// connection (by sendfile where the writer can).
constexpr int64_t kWholeAnswerLimit = 64 * 1024;

// The outcome of one conditional header: absent (or not applicable), true or false.
enum class Cond { kNone, kTrue, kFalse };

// HTTP dates carry whole seconds, so both sides of a comparison are cut to seconds. A file
// modified at 10.7 s is announced as 10; without the cut, the 10 a client sends back would look
// older than the file.
int64_t truncatedSeconds(ModTimeClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The entity tags of an If-Match / If-None-Match list: "*" or quoted tags, each perhaps "W/".
struct listedTag {
  bool star = false;
  bool weak = false;
  std::string opaque;  // with its quotes
};

// Commas and blanks are plain separators here, so empty entries vanish. The list W/"a", "b" gives
// a weak "a" and a strong "b". A comma between quotes stays in its tag, because the search runs to
// the closing quote.
std::vector<listedTag> parseTagList(std::string_view list) {
  std::vector<listedTag> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    listedTag t;
    if (list[i] == '*') {
      t.star = true;
      ++i;
    } else {
      if (list.substr(i, 2) == "W/") {
        t.weak = true;
        i += 2;
      }
      if (i >= list.size() || list[i] != '"') break;  // malformed: what was read so far counts
      const size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) break;
      t.opaque = std::string(list.substr(i, close - i + 1));
      i = close + 1;
    }
    out.push_back(std::move(t));
  }
  return out;
}

struct ownTag {
  bool weak = false;
  std::string opaque;
};

// Only the W/ mark is cut off; the quotes stay, since parseTagList keeps them too and the two
// opaque strings are compared as they are.
ownTag splitTag(std::string_view etag) {
  ownTag t;
  if (HasPrefix(etag, "W/")) {
    t.weak = true;
    etag.remove_prefix(2);
  }
  t.opaque = std::string(etag);
  return t;
}

// Whether the list names the content's tag: "*" always; a tag by the strong comparison
// (neither weak, same opaque tag) or the weak one (same opaque tag).
bool tagListMatches(std::string_view list, const std::string& etag, bool strong) {
  const ownTag own = splitTag(etag);
  for (const auto& t : parseTagList(list)) {
    if (t.star) return true;
    // Content without a tag can be matched by a star only; the loop goes on because a star may
    // still follow.
    if (etag.empty()) continue;
    if (strong && (t.weak || own.weak)) continue;
    if (t.opaque == own.opaque) return true;
  }
  return false;
}

// Uses the strong comparison, so content tagged W/"a" fails against a list holding "a" and
// ServeContent answers 412.
Cond checkIfMatch(const HttpRequest& req, const std::string& etag) {
  std::string im = req.headers.Get("If-Match");
  if (TrimSpace(im).empty()) return Cond::kNone;
  return tagListMatches(im, etag, true) ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfUnmodifiedSince(const HttpRequest& req, const std::optional<ModTimeClock::time_point>& modified) {
  std::string ius = req.headers.Get("If-Unmodified-Since");
  // With no known modification time, or a date that does not parse, the condition counts as absent
  // rather than failed.
  if (ius.empty() || !modified) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  return truncatedSeconds(*modified) <= truncatedSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

// The sense is reversed: a tag that matches means the client already has this content, so a match
// gives kFalse. The weak comparison is enough for that, and W/"a" matches "a".
Cond checkIfNoneMatch(const HttpRequest& req, const std::string& etag) {
  std::string inm = req.headers.Get("If-None-Match");
  if (TrimSpace(inm).empty()) return Cond::kNone;
  return tagListMatches(inm, etag, false) ? Cond::kFalse : Cond::kTrue;
}

// Here kFalse means not modified since the given date, which ServeContent turns into a 304. The
// method test keeps that answer to GET and HEAD.
Cond checkIfModifiedSince(const HttpRequest& req, const std::optional<ModTimeClock::time_point>& modified) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string ims = req.headers.Get("If-Modified-Since");
  if (ims.empty() || !modified) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  return truncatedSeconds(*modified) <= truncatedSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// kNone leaves the Range header in force; kFalse makes ServeContent drop it and send the whole
// content. Dates must be equal to the second, not merely no later, because the part has to join
// the very copy the client holds.
Cond checkIfRange(const HttpRequest& req, const std::optional<ModTimeClock::time_point>& modified,
                  const std::string& etag) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string ir = TrimSpace(req.headers.Get("If-Range"));
  if (ir.empty()) return Cond::kNone;
  // An entity tag is compared strongly: a weak one never matches.
  if (HasPrefix(ir, "\"") || HasPrefix(ir, "W/")) {
    const ownTag own = splitTag(etag);
    return !etag.empty() && !own.weak && ir == own.opaque ? Cond::kTrue : Cond::kFalse;
  }
  if (!modified) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  return truncatedSeconds(*modified) == truncatedSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

void sendStatusOnly(ResponseWriter& w, int status, const Headers& headers) {
  HttpResponse r;
  r.status = status;
  r.headers = headers;
  (void)w.Send(r);
}

// The whole string must be consumed, so "5x" fails, and a number too large for 64 bits fails
// through ec instead of wrapping.
std::optional<int64_t> parseNonNegative(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The last position is inclusive: start 0 and length 5 of 10 bytes give "bytes 0-4/10".
std::string contentRangeOf(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Sends [offset, offset+length) of the descriptor on the stream (by the writer's own way of
// sending a file); false when the peer went or the file ended or failed early.
bool streamRange(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  if (w.Closed()) return false;
  return w.WriteFile(fd, offset, length).has_value();
}

}  // namespace

std::string ServedContentType(const ServedContent& c) {
  if (!c.content_type.empty()) return c.content_type;
  if (std::string byExt = MimeTypeByExtension(ToLower(path::Ext(path::Base(c.name)))); !byExt.empty()) {
    return byExt;
  }
  // The last resort is to judge by the first 512 bytes. pread leaves the descriptor's own offset
  // alone, and a failed or empty read is judged as empty content.
  char head[512];
  ssize_t n = ::pread(c.fd, head, sizeof head, 0);
  return DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

// The names come from fixed tables because the header needs English ones, whereas strftime would
// follow the process locale.
std::string FormatHTTPTime(ModTimeClock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(truncatedSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<ModTimeClock::time_point> ParseHTTPTime(std::string_view text) {
  const std::string s(TrimSpace(text));
  // The month and day names are English whatever the process locale: parsed by hand.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month = [](std::string_view m) -> int {
    for (int i = 0; i < 12; ++i) {
      if (m == kMonths[i]) return i;
    }
    return -1;
  };
  std::tm tm{};
  char mon[4] = {};
  char wday[16] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  // %n stores its count only when everything before it matched, the closing GMT included.
  // Comparing it with the length therefore rejects both a missing GMT and trailing text, which the
  // count of 7 fields alone would let through. The widths 3 and 15 leave room for the terminating
  // zero in mon and wday.
  bool ok = false;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm,
                  &ss, &used) == 7 &&
      static_cast<size_t>(used) == s.size()) {
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh,
                         &mm, &ss, &used) == 7 &&
             static_cast<size_t>(used) == s.size()) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years as the 1900s or 2000s.
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm, &ss,
                         &year, &used) == 7 &&
             static_cast<size_t>(used) == s.size()) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    ok = true;
  }
  if (!ok) return std::nullopt;
  const int m = month(mon);
  // Second 60 is let through for leap seconds. The month is -1 when the name is not one of the
  // twelve, spelled exactly so.
  if (m < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  std::time_t secs = timegm(&tm);
  return ModTimeClock::time_point(std::chrono::seconds(secs));
}

// One malformed range voids the whole header, while a range starting past the end is merely
// skipped. For 10 bytes, "bytes=0-1,50-60" yields just the first range, and "bytes=50-60" alone
// yields kNoOverlap.
ParsedRanges ParseByteRanges(std::string_view header, int64_t size) {
  ParsedRanges out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!HasPrefix(header, kPrefix)) {
    out.kind = ParsedRanges::Kind::kInvalid;
    return out;
  }
  bool noOverlap = false;
  for (const auto& raw : Split(header.substr(kPrefix.size()), ",")) {
    std::string ra = TrimSpace(raw);
    if (ra.empty()) continue;
    const size_t dash = ra.find('-');
    if (dash == std::string::npos) {
      out.kind = ParsedRanges::Kind::kInvalid;
      out.ranges.clear();
      return out;
    }
    std::string start = TrimSpace(std::string_view(ra).substr(0, dash));
    std::string end = TrimSpace(std::string_view(ra).substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // "-n": the last n bytes.
      auto n = end.empty() || end[0] == '-' ? std::nullopt : parseNonNegative(end);
      if (!n) {
        out.kind = ParsedRanges::Kind::kInvalid;
        out.ranges.clear();
        return out;
      }
      // A suffix longer than the content means all of it: for 10 bytes, "-3" gives start 7 and
      // length 3, and "-20" gives start 0 and length 10.
      int64_t last = std::min(*n, size);
      r.start = size - last;
      r.length = size - r.start;
    } else {
      auto first = parseNonNegative(start);
      if (!first) {
        out.kind = ParsedRanges::Kind::kInvalid;
        out.ranges.clear();
        return out;
      }
      if (*first >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *first;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseNonNegative(end);
        if (!e || r.start > *e) {
          out.kind = ParsedRanges::Kind::kInvalid;
          out.ranges.clear();
          return out;
        }
        // The end is inclusive and is cut to the last byte: for 10 bytes, "2-5" has length 4, and
        // "8-99" has length 9 - 8 + 1 = 2.
        r.length = std::min(*e, size - 1) - r.start + 1;
      }
    }
    out.ranges.push_back(r);
  }
  if (noOverlap && out.ranges.empty()) {
    out.kind = ParsedRanges::Kind::kNoOverlap;
    return out;
  }
  out.kind = ParsedRanges::Kind::kRanges;
  return out;
}

// An empty result tells ServeContent to send the whole content with 200. The sum is taken before
// merging, so overlaps count twice: for 100 bytes, 0-49 and 40-99 add up to 110 and are refused.
std::vector<ByteRange> CoalesceByteRanges(std::vector<ByteRange> ranges, int64_t size) {
  if (ranges.size() > kMaxServedRanges) return {};
  int64_t sum = 0;
  for (const auto& r : ranges) {
    // Comparing with what is left, instead of adding first, keeps the sum from overflowing.
    if (r.length > size - sum) return {};  // more bytes than the content holds
    sum += r.length;
  }
  // Once sorted by start, a range can only touch the last one kept, so a single pass merges
  // everything. The parts may thus go out in another order than the client asked for.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start != b.start ? a.start < b.start : a.length < b.length;
  });
  std::vector<ByteRange> out;
  for (const auto& r : ranges) {
    // Ranges that merely touch are joined as well: 0-4 ends at offset 5, where 5-9 starts, and the
    // two become one range of length 10. The larger end is kept in case the later range lies
    // inside the earlier one.
    if (!out.empty() && r.start <= out.back().start + out.back().length) {
      const int64_t end = std::max(out.back().start + out.back().length, r.start + r.length);
      out.back().length = end - out.back().start;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

void SendTextError(ResponseWriter& w, int status, std::string_view message, const Headers& extra) {
  HttpResponse r;
  r.status = status;
  r.headers = extra;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type for the message than plain text.
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  (void)w.Send(r);
}

void ServeContent(const HttpRequest& req, ResponseWriter& w, const ServedContent& content) {
  Headers headers = content.headers;
  if (content.modified) headers.Set("Last-Modified", FormatHTTPTime(*content.modified));
  if (!content.etag.empty()) headers.Set("ETag", content.etag);

  // Preconditions, in the order the HTTP semantics give them.
  Cond match = checkIfMatch(req, content.etag);
  // The date is consulted only when If-Match is absent; an If-Match that holds settles the matter.
  if (match == Cond::kNone) match = checkIfUnmodifiedSince(req, content.modified);
  if (match == Cond::kFalse) {
    sendStatusOnly(w, 412, headers);
    return;
  }
  switch (checkIfNoneMatch(req, content.etag)) {
    case Cond::kFalse:
      sendStatusOnly(w, req.method == "GET" || req.method == "HEAD" ? 304 : 412, headers);
      return;
    case Cond::kNone:
      // Reached only without If-None-Match, so a tag that differs is never overruled by a date
      // that has not changed.
      if (checkIfModifiedSince(req, content.modified) == Cond::kFalse) {
        sendStatusOnly(w, 304, headers);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string rangeHeader = req.headers.Get("Range");
  // Only a failed If-Range drops the ranges; an absent one leaves them in force.
  if (!rangeHeader.empty() && checkIfRange(req, content.modified, content.etag) == Cond::kFalse) rangeHeader.clear();

  const std::string ctype = ServedContentType(content);
  const int64_t size = content.size;
  ParsedRanges parsed = ParseByteRanges(rangeHeader, size);
  if (parsed.kind == ParsedRanges::Kind::kNoOverlap && size == 0) {
    // Some clients add a Range to every request; an empty file is answered whole.
    parsed = ParsedRanges{};
  }
  if (parsed.kind == ParsedRanges::Kind::kNoOverlap || parsed.kind == ParsedRanges::Kind::kInvalid) {
    Headers h = headers;
    if (parsed.kind == ParsedRanges::Kind::kNoOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
    SendTextError(w, 416, parsed.kind == ParsedRanges::Kind::kNoOverlap ? "invalid range: failed to overlap"
                                                                        : "invalid range",
                  h);
    return;
  }
  // Too many ranges, or more bytes asked for than the whole holds: a confused client or an
  // attempt to make the server work; the whole content is sent instead.
  std::vector<ByteRange> ranges = CoalesceByteRanges(std::move(parsed.ranges), size);

  headers.Set("Accept-Ranges", "bytes");
  int status = 200;
  int64_t sendSize = size;
  int64_t offset = 0;
  std::vector<std::string> partHeads;  // several ranges: each part's delimiter and header
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    offset = ranges[0].start;
    sendSize = ranges[0].length;
    headers.Set("Content-Range", contentRangeOf(ranges[0], size));
    headers.Set("Content-Type", ctype);
  } else if (ranges.size() > 1) {
    status = 206;
    // The boundary has to be settled before the loop, because its length is counted into sendSize
    // with each part.
    auto token = RandomHexToken(30);
    boundary = token ? *token : std::string("quarnel-byteranges-boundary");
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\n", i == 0 ? "" : "\r\n", boundary,
                                     contentRangeOf(ranges[i], size));
      if (!ctype.empty()) head += fmt::format("Content-Type: {}\r\n", ctype);
      head += "\r\n";
      // Counts the part's header as well as its bytes; the closing delimiter is added after the
      // loop. Any change to what is written below must be made in this sum too, or Content-Length
      // will no longer agree with the body.
      sendSize += static_cast<int64_t>(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    sendSize += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    headers.Set("Content-Type", ctype);
  }

  // A HEAD request goes to the streaming branch, which sends the same headers without reading the
  // file. An answer of exactly 65536 bytes is still read whole; one byte more is streamed.
  if (req.method != "HEAD" && partHeads.empty() && sendSize <= kWholeAnswerLimit) {
    HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body.resize(static_cast<size_t>(sendSize));
    size_t done = 0;
    while (done < r.body.size()) {
      ssize_t got = ::pread(content.fd, r.body.data() + done, r.body.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before the expected size, for instance because it was shortened
      // after the size was taken.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    if (done != r.body.size()) {
      // Nothing has been sent yet, so the status can still change. The content's own headers are
      // used because the local ones were moved into the answer above, and they now include a
      // length or range that no longer applies.
      SendTextError(w, 500, "reading the file failed", content.headers);
      return;
    }
    (void)w.Send(r);
    return;
  }

  // For HEAD this is the length a GET would have, though no body follows.
  headers.Set("Content-Length", std::to_string(sendSize));
  if (!w.StartStream(status, headers)) return;
  if (req.method == "HEAD") return;
  if (partHeads.empty()) {
    (void)streamRange(w, content.fd, offset, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(partHeads[i])) return;
    // The status and length are already out, so a failure can only end the body early; going on
    // would put the next delimiter in the wrong place.
    if (!streamRange(w, content.fd, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(fmt::format("\r\n--{}--\r\n", boundary));
}

}  // namespace quarnel::net
