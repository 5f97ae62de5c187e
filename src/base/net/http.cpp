/*
 * Implements shared HTTP records: a case-insensitive header list, access to a request's query and
 * body, ready-made responses, reason phrases and percent-escaping. Header lookups scan the fields
 * in arrival order, and query lookups walk the raw query anew on each call, decoding as they go,
 * so nothing is indexed or cached. A body comes either from the streaming reader or from the
 * request's own string, and both ways consume it. The escape functions share one routine steered
 * by a mode, while decoding has a lenient form and a strict one that reports bad escapes.
 */
#include "base/net/http.h"

#include "base/net/url_path.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/hex_digit.h"
#include "base/strings.h"

namespace quarnel::net {

// ---- Headers ---------------------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // The old fields go first, so one field of the name remains and stands at the end, not in its
  // old place. Del needs the name, so it must run before the name is moved away.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- HttpRequest -----------------------------------------------------------------------

namespace {

// Calls fn(key, value) for each "key=value" pair of a raw query, both decoded, until fn
// returns true.
template <class Fn>
bool ForEachQueryPair(std::string_view raw, Fn&& fn) {
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or value.
  // In "a=1&&b=x=y&c" the empty piece is skipped, b gets "x=y" because only the first "=" divides,
  // and c gets an empty value.
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    if (fn(key, value)) return true;
  }
  return false;
}

}  // namespace

// An absent parameter and one with an empty value both give ""; HasQuery tells them apart.
std::string HttpRequest::Query(std::string_view name) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    // The value is a local string of ForEachQueryPair, so it can be moved out; returning true then
    // ends the walk at the first match.
    found = std::move(v);
    return true;
  });
  return found;
}

bool HttpRequest::HasQuery(std::string_view name) const {
  return ForEachQueryPair(raw_query, [&](const std::string& k, std::string&) { return k == name; });
}

Result<std::string> BodyReader::ReadUpTo(size_t max_bytes) {
  std::string out;
  // SIZE_MAX is kept as it is, since adding one would wrap to 0 and the loop would read nothing.
  const size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  while (out.size() < want) {
    const size_t old = out.size();
    // The buffer grows by 16384 bytes or doubles, whichever is more, but not past `want`: full
    // reads take it to 16384, 32768, 65536. It is then cut back to what arrived, so the next read
    // appends right behind that.
    out.resize(std::min(want, old + std::max<size_t>(16384, old)));
    auto n = Read(out.data() + old, out.size() - old);
    if (!n) return Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

Result<std::string> HttpRequest::ReadBodyUpTo(size_t max_bytes) const {
  if (body_reader) return body_reader->ReadUpTo(max_bytes);
  // This empties the request although the method is const, so a second call finds an empty string.
  std::string out = TakeBody();
  // Cut to the same max_bytes + 1 that ReadUpTo stops at, so callers detect a long body alike in
  // both cases. The SIZE_MAX test keeps the addition from wrapping.
  if (max_bytes < SIZE_MAX && out.size() > max_bytes + 1) out.resize(max_bytes + 1);
  return out;
}

// ---- HttpResponse ----------------------------------------------------------------------

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Json(int status, const json& body) {
  return Text(status, EncodeJSON(body, -1), "application/json");
}

HttpResponse HttpResponse::Json(int status, const ordered_json& body) {
  return Text(status, EncodeJSON(body, -1), "application/json");
}

std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- Escaping --------------------------------------------------------------------------

namespace {

// The modes differ in which reserved characters survive. For "a/b?c d", kPath gives "a/b%3Fc%20d",
// kPathSegment "a%2Fb%3Fc%20d" and kQueryComponent "a%2Fb%3Fc+d".
enum class EscapeMode { kPath, kPathSegment, kQueryComponent };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Reserved characters: a path segment keeps those that cannot split it.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      if (mode == EscapeMode::kPath) return c == '?';
      return true;
    default:
      // This takes in "%" itself, so text that is already escaped is escaped again: "%20" becomes
      // "%2520".
      return true;
  }
}

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15 for bytes
  // above 127 too: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }

std::string URLPathEscape(std::string_view s) { return Escape(s, EscapeMode::kPath); }

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: in "a%41" the test at index 1 is 3 < 4, and the result
    // is "aA". Decoded bytes are not looked at again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A malformed escape is kept as written.
    out += (c == '+' && plus_as_space) ? ' ' : c;
  }
  return out;
}

// The strict counterpart of PercentDecode: the first malformed escape fails the whole text, and
// "+" stays a plus sign.
Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it
      // stands.
      return Fail(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
    }
    out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace quarnel::net
