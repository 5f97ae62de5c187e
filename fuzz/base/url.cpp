// The program's one URL parser over any bytes: a URL it accepts has a canonical text that it
// accepts again and that stays the same when parsed and written once more; its parts, its
// query and its resolution against a base (and of a base against it) never fail.
#include "base/net/url.h"
#include "base/strings.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::net;

void touch(const URL& u) {
  (void)u.Hostname();
  (void)u.Port();
  (void)u.EscapedPath();
  (void)u.EscapedFragment();
  (void)u.Query();
  (void)u.HasQueryParam("a");
}

}  // namespace

QUARNEL_FUZZ_TARGET(url) {
  // A line break splits a reference from the base it is resolved against.
  const size_t nl = input.find('\n');
  const std::string ref = input.substr(0, nl);
  const std::string base = nl == std::string::npos ? "http://a/b/c/d;p?q" : input.substr(nl + 1);

  auto u = ParseURL(ref);
  if (!u) {
    if (u.error().text().empty()) Broken("failure without a message");
  } else {
    touch(*u);
    const std::string text = u->String();
    auto again = ParseURL(text);
    if (!again) Broken("canonical text " + quarnel::quote(text) + " does not parse: " + again.error().text());
    const std::string text2 = again->String();
    if (text2 != text) Broken("canonical text not stable: " + quarnel::quote(text) + " then " + quarnel::quote(text2));
    (void)QueryUnescape(u->rawQuery);
  }
  auto b = ParseURL(base);
  if (!b || !u) return;
  touch(*b);
  const URL resolved = b->ResolveReference(*u);
  touch(resolved);
  (void)resolved.String();
  (void)u->ResolveReference(*b).String();
}
