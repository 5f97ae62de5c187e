// Media types and dispositions with their parameters, as header fields such as
// Content-Type and Content-Disposition carry them (RFC 2045, RFC 6266), including the
// extended parameters of RFC 2231: "name*" with a charset and percent-escapes, and values
// continued over "name*0", "name*1", ... An extended value wins over the plain one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarnel::net {

struct MediaType {
  std::string type;  // lower case: "form-data", "multipart/form-data"
  // Parameter names in lower case; values decoded (quoted strings unquoted, extended values
  // percent-decoded). An extended value in a charset other than UTF-8 or US-ASCII is dropped.
  std::map<std::string, std::string> params;

  // The parameter's value, "" when absent.
  std::string Param(std::string_view name) const;
};

// Parses "type[/subtype] *(; name=value)". Fails on a type that is not a token (or two
// tokens joined by "/"), a malformed parameter ("mime: invalid media parameter") and a name
// given twice ("mime: duplicate parameter name"). A trailing ";" is allowed.
Result<MediaType> ParseMediaType(std::string_view value);

// The header value of a type (or a disposition) and its parameters, in the order given,
// each written "; name=value" in the plainest form that carries it: the value as it is
// when it is a token; a quoted string (backslash before '"' and '\\') when it is printable
// ASCII and tabs; otherwise the extended form "name*=utf-8''" with every byte that is not a
// token character, and '*', '\'' and '%', written as "%XX". ParseMediaType reads each form
// back to the value. "" when the type or a parameter name is not a token.
std::string FormatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace quarnel::net
