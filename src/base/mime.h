// The program's one MIME guess: a fixed extension table first, then, when bytes are given,
// the WHATWG MIME Sniffing algorithm over at most the first 512 bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// The MIME type for a path and, optionally, the file's bytes. The extension (from the last
// "." of the last path element, compared in lower case) is looked up in the store's own
// table, then in the wider built-in table (which may answer with parameters such as
// "text/html; charset=utf-8"); failing both, non-empty bytes are sniffed; otherwise
// "application/octet-stream".
std::string mimeFromPathAndData(std::string_view path,
                                std::optional<std::string_view> data = std::nullopt);

// The type of a data URL ("data:<type>;..."), trimmed; "" for anything else, including an
// empty type.
std::string mimeFromDataURL(std::string_view text);

// The WHATWG content sniffing of the first 512 bytes; "application/octet-stream" for
// unknown binary content, "text/plain; charset=utf-8" for text.
std::string DetectContentType(std::string_view data);

// The MIME type of a lower-case extension with its dot (".png") from the built-in tables, or
// "" when unknown.
std::string MimeTypeByExtension(std::string_view ext);

// The one preferred extension, with its dot, that the built-in tables give for a MIME type
// (compared without parameters and in lower case): ".jpg" for "image/jpeg", ".html" for
// "text/html"; "" when no table knows the type.
std::string PreferredExtensionForMimeType(std::string_view type);

// The whole file as "data:<mime>;base64,<Base64>", the MIME type sniffed from the bytes when
// the extension does not decide. A read error is returned.
Result<std::string> ResultDataURL(const std::string& path);

}  // namespace quarnel
