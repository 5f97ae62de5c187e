// Media types and header parameters (Content-Type, Content-Disposition with RFC 2231 extended
// and continued values) over any bytes: the parse fails with a message or gives a lower-case
// type and lower-case parameter names.
#include "base/net/media_type.h"
#include "base/strings.h"
#include "fuzz_input.h"

QUARNEL_FUZZ_TARGET(media_type) {
  using quarnel::fuzz::Broken;
  auto mt = quarnel::net::ParseMediaType(input);
  if (!mt) {
    if (mt.error().text().empty()) Broken("failure without a message");
    return;
  }
  if (mt->type.empty()) Broken("empty type accepted");
  if (quarnel::ToLower(mt->type) != mt->type) Broken("type not lower case: " + mt->type);
  for (const auto& [name, value] : mt->params) {
    if (name.empty()) Broken("empty parameter name");
    if (quarnel::ToLower(name) != name) Broken("parameter name not lower case: " + name);
    if (mt->Param(name) != value) Broken("Param gives another value for " + name);
  }
}
