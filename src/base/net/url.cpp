/*
 * Turns URL text into a URL value, writes it back and resolves references against a base. ParseURL
 * cuts off the fragment, parseWithoutFragment splits scheme, query and authority, and setPath
 * stores what remains, with unescape applying each component's escape rules. Path and fragment are
 * held decoded, beside a raw spelling kept only where default escaping would give different text.
 * EscapedPath and EscapedFragment use that spelling only while it still decodes to the stored
 * value. The query stays raw until Query splits and decodes it.
 */
#include "base/net/url.h"

#include <fmt/format.h>

#include "base/hex_digit.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

// Which component a text belongs to; each allows a different set of bare characters.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides whether a byte must be written as "%XX" in the given component; unescape also uses it to
// refuse bare characters in hosts and zones. Bytes of 0x80 and above always need escaping.
bool shouldEscape(unsigned char c, Part mode) {
  if (isAlnum(c)) return false;
  // Not the whole host set: "-", "_", "." and "~" pass in the next switch, while "/", "?" and "@"
  // go through it to the final true.
  if (mode == Part::kHost || mode == Part::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // A delimiter is escaped only where it would end or split its component: a bare "?" in a
      // path would start the query, and a ":" in a user name would start the password.
      switch (mode) {
        case Part::kPath: return c == '?';
        case Part::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent: return true;
        case Part::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Part::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return Error(fmt::format("invalid URL escape {}", quote(s))); }

// Works in two passes: the first refuses bad escapes and, for hosts and zones, bad bare
// characters; the second decodes. Input that fails therefore yields an error and no partial text.
Result<std::string> unescape(std::string_view s, Part mode) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must exist, so "%4" at the end of the text fails here. The decoding pass
      // reads s[i + 1] and s[i + 2] without a check because of this.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      // Hosts allow escapes only for bytes of multi-byte characters (and "%25" in a zone).
      if (mode == Part::kHost && HexDigitValue(s[i + 1]) < 8 && esc != "%25") return Fail(escapeError(esc));
      if (mode == Part::kZone) {
        // A zone also takes escapes of the ASCII bytes a host may hold as they are; and, like
        // the host, of the bytes of multi-byte characters, which it holds raw and which the
        // canonical text writes escaped (so that text parses again).
        const unsigned char v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        // "%2F" in a zone is refused, since a host may not hold a bare "/"; "%20" is let through
        // by the explicit test for a space.
        if (esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Part::kHost)) return Fail(escapeError(esc));
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up are accepted in a host; escape writes them as "%XX", which the check
    // above takes back because their first hex digit is at least 8.
    if ((mode == Part::kHost || mode == Part::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return Fail(fmt::format("invalid character {} in host name", quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      // Skips the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else if (s[i] == '+' && mode == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Part mode) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The counterpart of unescape's "+" rule: in a query component a space becomes "+", and a real
    // "+" becomes "%2B", so the two stay distinct.
    if (c == ' ' && mode == Part::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether s is a valid escaped form for the component: bare characters it allows, the
// sub-delimiters and "%".
bool validEncoded(std::string_view s, Part mode) {
  // The digits after a "%" are not looked at here; the callers run unescape on the text next, and
  // that refuses a broken escape.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes too, so "host:" is accepted and has an empty port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool containsCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The scheme and the rest; no scheme when the text does not begin with a letter followed
// by scheme characters and ":".
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot begin a scheme, so "1a:b" is treated as having none; after the
      // first letter, as in "h2:x", it is part of the scheme.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<std::string> parseHost(std::string_view host) {
  // Brackets enclose an IPv6 address, whose own colons must not be taken for the port separator,
  // so only the text after the last "]" is checked as a port.
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Fail(fmt::format("invalid port {} after host", quote(colonPort)));
    // An IPv6 zone is written "%25zone" inside the brackets.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces have different escape rules. "[fe80::1%25en0]:80" splits into "[fe80::1",
      // "%25en0" and "]:80", and is stored as "[fe80::1%en0]:80"; escape later writes the "%" as
      // "%25" again.
      auto h1 = unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = unescape(host.substr(close), Part::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Fail(fmt::format("invalid port {} after host", quote(colonPort)));
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates user info from host, so "a@b@host" gives user "a@b" and host "host";
  // String writes the inner one as "%40".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  u.hasUser = true;
  // The first ":" ends the name, so "u:p:q" has the password "p:q". Splitting comes before
  // decoding, which lets an escaped "%3A" belong to the name.
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name) return Fail(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!pass) return Fail(pass.error());
    // Set even for an empty password, so that "u:@h" keeps its colon when written back.
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return Ok();
}

Status setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Part::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // "/a%20b" is what escape produces for "/a b", so no raw spelling is needed. "/a%2Fb" decodes to
  // "/a/b", which escapes differently, so the original is kept to preserve the encoded slash.
  u.rawPath = escape(u.path, Part::kPath) == p ? "" : std::string(p);
  return Ok();
}

Result<URL> parseWithoutFragment(std::string_view raw) {
  if (containsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme = ToLower(split->first);
  std::string_view rest = split->second;
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // With a scheme but no slash, as in "mailto:x", the rest is kept undecoded in opaque, and host
    // and path stay empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return Fail(st.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omitHost = true;
  }
  if (auto st = setPath(u, rest); !st) return Fail(st.error());
  return u;
}

// The host and port split at the last ":" when what follows is a valid port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  // "[::1]" has no port: the text from its last colon, ":1]", is not all digits. "[::1]:80" gives
  // "::1" and "80" once the brackets are stripped below.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first, because a "?", "/" or ":" after the "#" must not be read as a
  // delimiter.
  const size_t hash = raw.find('#');
  auto u = parseWithoutFragment(raw.substr(0, hash));
  if (!u) return Fail(Error::Wrap(fmt::format("parse {}: ", quote(raw.substr(0, hash))), u.error()));
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = raw.substr(hash + 1);
  // An empty fragment leaves no trace: "a#" parses the same as "a".
  if (frag.empty()) return u;
  auto decoded = unescape(frag, Part::kFragment);
  if (!decoded) return Fail(Error::Wrap(fmt::format("parse {}: ", quote(raw)), decoded.error()));
  u->fragment = std::move(*decoded);
  u->rawFragment = escape(u->fragment, Part::kFragment) == frag ? "" : std::string(frag);
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Part::kQueryComponent); }

std::string URL::Hostname() const { return std::string(splitHostPort(host).first); }

std::string URL::Port() const { return std::string(splitHostPort(host).second); }

std::string URL::EscapedPath() const {
  // The path field decides. If it was changed after parsing, rawPath no longer decodes to it and
  // is ignored in favour of a fresh escaping.
  if (!rawPath.empty() && validEncoded(rawPath, Part::kPath)) {
    auto p = unescape(rawPath, Part::kPath);
    if (p && *p == path) return rawPath;
  }
  // Default escaping would turn the "*" into "%2A".
  if (path == "*") return "*";
  return escape(path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Part::kFragment)) {
    auto f = unescape(rawFragment, Part::kFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Part::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || hasUser) {
      // An authority is left out only if the URL was read without one and still has neither host
      // nor user; setting a host later brings the "//" back.
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) {
          out += "//";
          authority = true;
        }
        if (hasUser) {
          out += escape(username, Part::kUserPassword);
          if (hasPassword) {
            out += ':';
            out += escape(password, Part::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, Part::kHost);
      }
    }
    std::string p = EscapedPath();
    // A path that begins with "//" with no authority written before it would read back as a
    // host (after a scheme always, without one unless a third slash follows): its second
    // slash is written escaped, which reads back as the same path.
    if (!authority && p.starts_with("//") && (!scheme.empty() || !p.starts_with("///"))) {
      p = "/%2F" + p.substr(2);
    }
    // A relative path placed straight after a host would merge with its name, so a slash is put
    // between them.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with ":" would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

// Pairs come out in their written order, duplicates included. "a" and "a=" both give an empty
// value; a pair that contains ";" or fails to decode is dropped without an error.
std::vector<std::pair<std::string, std::string>> URL::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

bool URL::HasQueryParam(std::string_view key) const {
  for (const auto& [k, v] : Query()) {
    if (k == key) return true;
  }
  return false;
}

namespace {

// Merges a reference path into the base path and removes "." and ".." segments; the result
// begins with "/" unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the base's last slash: "/a/b/c" with "../d"
    // becomes "/a/b/../d" before the dot segments are removed.
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view{} : base.substr(0, slash + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // The empty segment before a leading "/" makes dst carry one slash too many while it grows:
  // "/a/b/../d" goes through "//a/b" and "//a" to "//a/d". The last step removes the extra slash,
  // giving "/a/d".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so ".." stops at the root, and first is set again to keep the
      // next segment from adding a second slash: "/../a" gives "/a".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so its slash is kept: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  // Starts from the reference, so whatever is not overwritten below, such as its query and
  // fragment, comes from there.
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A reference with its own scheme, host or user takes nothing more from the base; only its dot
  // segments are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    (void)setPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUser = url.hasPassword = false;
    url.username.clear();
    url.password.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // An empty reference, or one with just a fragment, keeps the base's query. A bare "?" sets
  // forceQuery and so drops it.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.rawFragment = rawFragment;
    }
  }
  // An opaque base has no path to merge with, so "mailto:x" with "#f" keeps "x" and gains the
  // fragment.
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.hasUser = url.hasPassword = false;
    url.username.clear();
    url.password.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // From here the authority is the base's. The paths are merged in escaped form, so an encoded
  // slash is not a separator: "/a%2Fb/c" with "d" gives "/a%2Fb/d".
  url.host = host;
  url.hasUser = hasUser;
  url.username = username;
  url.hasPassword = hasPassword;
  url.password = password;
  (void)setPath(url, resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

bool IsPlaceholderHost(std::string_view host) {
  std::string h = ToLower(host);
  // One trailing dot, the fully qualified form, is dropped, so "x.invalid." matches too. The
  // suffix test includes the dot, so "myinvalid" does not.
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "invalid" || h.ends_with(".invalid");
}

Status CheckConfiguredURL(std::string_view url, std::string_view service) {
  auto parsed = ParseURL(url);
  // Text that does not parse is passed as Ok; the only failure reported here is a placeholder
  // host.
  if (!parsed) return Ok();
  const std::string host = parsed->Hostname();
  if (!IsPlaceholderHost(host)) return Ok();
  return Fail(Error(kNotConfiguredCode, fmt::format("{} 未配置：{} 是占位地址", service, host)));
}

}  // namespace quarnel::net
