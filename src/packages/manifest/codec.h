// The one reader and the one writer of app.json's record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// Decodes app.json bytes into a fresh manifest by the reading rules alone (no validation,
// no defaults). Failures read "解析 app.json 失败: " followed by the decoder's text.
Result<Manifest> DecodeManifest(std::string_view bytes);

// The manifest's JSON text in its written form (key order, "always"/"if set", map keys in
// byte order): compact when indent < 0, else indented by that many spaces.
std::string EncodeManifest(const Manifest& manifest, int indent);

}  // namespace quarnel::packages
