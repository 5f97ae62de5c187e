// The pure rules of a remote web view: the origin of a URL and whether it is declared, the
// same-origin and entry-URL checks of the website sign-in, the view's texts by locale and
// the profile id's shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::webapps::remote {

// scheme "://" host [":" port]: scheme and host in lower case, an IPv6 host in brackets, the
// port left out when it is the scheme's default (https 443, http 80). None for a URL that
// does not parse, has no host, or carries a user name or password.
std::optional<std::string> remoteURLOrigin(std::string_view url);
// Whether the URL's origin is exactly one of the declared origins (case-sensitive).
bool remoteAllows(const std::vector<std::string>& allowedOrigins, std::string_view url);

// The explicit port, else 443 for https and 80 for anything else; 0 for a URL that does not parse.
int remoteEffectivePort(std::string_view url);
// Lower-case schemes and hosts equal, effective ports equal.
bool remoteSameOrigin(std::string_view a, std::string_view b);
// Same origin, equal paths (case-sensitive) and equal queries (absent = empty); fragments
// are not compared.
bool remoteEntryMatch(std::string_view response, std::string_view entry);

// The Chinese text when the locale begins with "zh", else the English one.
std::string remoteText(std::string_view locale, std::string_view zh, std::string_view en);

// The 8-4-4-4-12 hexadecimal form of a UUID (either case).
bool remoteValidUUID(std::string_view s);

// The URL without its fragment, an empty path of a URL with a host written "/" (as the
// browser writes it); the text as it is when it does not parse.
std::string remoteCanonicalURL(const std::string& raw);

// The name a download or a pasted file is offered under: the last path element of the
// suggested name ("a/b/report.zip" -> "report.zip"), control characters turned into "_",
// surrounding spaces and trailing dots dropped; "download" when nothing is left.
std::string remoteDownloadName(std::string_view suggested);

}  // namespace quarnel::webapps::remote
