// Compact JSON with keys in order, written while the text is read.
//
// EncodeJSON(ParseJSONExact(text), -1) is the form the program stores and passes on for
// documents it only reads through (redacted answers, their previews): compact, the members of
// every object in ascending byte order of their names, a repeated name keeping its last value,
// numbers with the digits they were read with (json_exact.h), strings in the encoder's escapes.
// WriteCompactJSONExact gives the same bytes from one pass of the parser's events without the
// document tree: arrays go straight to the output, each object is written as it comes and put
// in order in place when it closes (a copy only of an object whose members came out of order),
// so a document costs about its own size once beside the input.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// Called with every string value and member name before it is written; it may change the
// text in place. Member names are put in order by their changed text; when two changed names
// coincide, the member whose original name comes later in byte order wins.
using JSONStringRewrite = std::function<void(std::string&)>;

// The compact form of `text` as above; the parser's message when the text is not exactly one
// JSON value. The rewrite, when given, applies to every string and name.
Result<std::string> WriteCompactJSONExact(std::string_view text, const JSONStringRewrite& rewrite = nullptr);

}  // namespace quarnel
