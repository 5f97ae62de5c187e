// Any bytes as what a web app's cookie jar reads: the first line a request path, the lines up
// to an empty one "Set-Cookie" lines an app answered, the rest the jar's file as it lies on
// disk. The file is loaded, the cookies are stored for the path and the jar's "Cookie" header
// is made. Whatever the bytes: each step passes or fails with a message; a cookie that passes
// the checks is written as a "Set-Cookie" line that reads back as the same cookie; a header
// holds no line break; and a file the jar wrote loads again.
#include <sstream>

#include "base/strings.h"
#include "fuzz_input.h"
#include "webapps/web/cookies.h"

namespace {

using quarnel::fuzz::Broken;
namespace web = quarnel::webapps::web;

// A leading dot of a domain is ignored (RFC 6265 5.2.3); the written form leaves it out.
std::string_view domainOf(std::string_view d) { return d.starts_with('.') ? d.substr(1) : d; }

void checkHeader(const std::string& header) {
  if (header.find_first_of("\r\n") != std::string::npos) Broken("line break in a Cookie header");
}

}  // namespace

QUARNEL_FUZZ_TARGET(web_cookies) {
  std::istringstream in(input);
  std::string path;
  std::getline(in, path);
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::vector<web::webCookie> cookies;
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    auto c = web::parseSetCookie(line);
    if (!c) {
      if (c.error().text().empty()) Broken("cookie failure without a message");
      continue;
    }
    if (web::validCookie(*c)) {
      const std::string rendered = web::renderSetCookie(*c);
      auto again = web::parseSetCookie(rendered);
      if (!again) Broken("rendered cookie does not parse: " + quarnel::quote(rendered));
      if (again->Name != c->Name || again->Value != c->Value || again->Path != c->Path ||
          domainOf(again->Domain) != domainOf(c->Domain) || again->Secure != c->Secure || again->HttpOnly != c->HttpOnly) {
        Broken("rendered cookie reads back differently: " + quarnel::quote(rendered) + " from " +
               c->ToJSON().dump() + " to " + again->ToJSON().dump());
      }
      checkHeader(web::cookieNameValue(*c));
    }
    (void)web::cookieDefaultPath(path);
    (void)web::cookiePathMatch(c->Path, path);
    cookies.push_back(std::move(*c));
  }
  std::string file((std::istreambuf_iterator<char>(in)), {});
  const std::string jarPath = quarnel::fuzz::WriteScratchFile("cookies.json", file);
  auto jar = web::webCookieJar::load(jarPath);
  if (!jar) {
    if (jar.error().text().empty()) Broken("jar failure without a message");
    return;
  }
  checkHeader((*jar)->header(path, false));
  if (auto st = (*jar)->set(cookies, path, false); !st && st.error().text().empty()) {
    Broken("store failure without a message");
  }
  checkHeader((*jar)->header(path, false));
  checkHeader((*jar)->header(path, true));
  auto reloaded = web::webCookieJar::load(jarPath);
  if (!reloaded) Broken("the jar's own file does not load: " + reloaded.error().text());
}
