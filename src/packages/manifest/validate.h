// Reading and validating app.json: the one reader every service uses.
#pragma once

#include <string_view>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// Checks the manifest's rules in their fixed order against this program's version and
// platform and returns the first failing rule's message. Never changes the manifest.
Status ValidateManifest(const Manifest& manifest);

// Decodes app.json bytes (DecodeManifest), validates them (ValidateManifest) and gives a
// remote-web app without `entry` the entry "app.json". Errors are returned unchanged.
Result<Manifest> ParseManifest(std::string_view bytes);

}  // namespace quarnel::packages
