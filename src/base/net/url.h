// The program's one URL parser: absolute URLs and URL references in the classic generic
// syntax (scheme, opaque part, user information, host with port, path, query, fragment),
// with percent-escapes checked and decoded per component, and the canonical text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarnel::net {

struct URL {
  std::string scheme;  // lower case; "" for a reference without one
  // The part after "scheme:" when it does not begin with "/" ("mailto:a@b", "https:host").
  std::string opaque;
  bool hasUser = false;  // an "@" in the authority
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  // Host and optional ":port" as written (decoded); an IPv6 literal keeps its brackets and
  // zone ("[fe80::1%en0]:8080").
  std::string host;
  bool omitHost = false;  // "scheme:/path": a rooted path without "//"
  std::string path;       // decoded
  // The path as written when that differs from the path's default escaping ("/a%2Fb"), else
  // empty; see EscapedPath.
  std::string rawPath;
  bool forceQuery = false;  // a lone "?" at the end
  std::string rawQuery;     // as written, without "?"
  std::string fragment;     // decoded
  std::string rawFragment;  // like rawPath, for the fragment

  // The host name without port and brackets ("example.com", "::1").
  std::string Hostname() const;
  // The port text after the last ":" of the host, when it is all digits; else "".
  std::string Port() const;
  // The escaped path: rawPath when it is a valid escaping of path, else the default one.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The canonical text: lower-case scheme, escaped user information, host, escaped path,
  // raw query and escaped fragment.
  std::string String() const;
  // The query's parameters in order (keys and values decoded, "+" as space); pairs that are
  // malformed (a bad escape, a ";") are skipped.
  std::vector<std::pair<std::string, std::string>> Query() const;
  bool HasQueryParam(std::string_view key) const;
  // The reference resolved against this URL as its base (RFC 3986 section 5.2): a reference
  // with a scheme or host stands alone, an empty one keeps the base's query (and fragment
  // when it has none), a relative path is merged with the base's; dot segments are removed.
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a URL reference. Fails on control characters (below U+0020 and
// U+007F), a missing scheme before ":" (":x"), a colon in the first segment of a relative
// path, a malformed percent-escape, an invalid character in the host, a port that is not
// digits, a "[" host without "]" and invalid user information. The messages name the
// problem ("net/url: invalid control character in URL", "invalid port \":x\" after host").
Result<URL> ParseURL(std::string_view raw);

// The code of the error a request to a placeholder host fails with at once.
inline constexpr const char* kNotConfiguredCode = "NOT_CONFIGURED";

// True for a host name under the reserved ".invalid" domain ("invalid" itself included; any
// case, a trailing dot allowed): the program's placeholders for services the build or the
// user has not named. Such a host is never looked up or connected to.
bool IsPlaceholderHost(std::string_view host);

// For a URL whose host is a placeholder (IsPlaceholderHost): the error every user of it
// answers with at once, coded kNotConfiguredCode: "<service> 未配置：<host> 是占位地址". Ok for any
// other URL, an unparsable one included (its own use reports that).
Status CheckConfiguredURL(std::string_view url, std::string_view service);

// Decodes a query component ("+" as space); fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace quarnel::net
