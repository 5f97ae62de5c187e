// The JSON setup file of a web app: a pending import (the chosen file, the folders read out of
// it and the folders the user picked by hand), the shape check of a chat-database key bundle,
// and the localised labels the approval questions show. The steps that read, check and store
// an import are methods of WebServiceManager (setup.cpp).
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::webapps::web {

// The largest setup file read: 4 MiB.
inline constexpr size_t kWebSetupMaxBytes = 4194304;

// The only text a plan has: its contents (and so the keys of a key bundle) never reach a log
// or an error through it.
inline constexpr const char* kWebSetupPlanText = "native JSON setup proposal (contents redacted)";

// One import in progress: made by PrepareJSONSetup, changed by SelectJSONSetupDirectory,
// consumed by ApproveJSONSetup.
struct WebSetupPlan {
  // Base name of the chosen file.
  std::string filename;
  // The proposal: data-directory id to resolved folder.
  std::map<std::string, std::string> directories;
  // WebPermissionsFingerprint of the manifest the plan was made for.
  std::string fingerprint;
  // The chosen file's bytes, at most kWebSetupMaxBytes.
  std::string contents;
  // The file's top-level object.
  json metadata = json::object();
  // Data-directory id to the folder the user picked by hand.
  std::map<std::string, std::string> manual;

  // {"filename", "directories"}: the part of a plan that may be shown.
  ordered_json ToJSON() const;
  std::string String() const { return kWebSetupPlanText; }
};

inline std::ostream& operator<<(std::ostream& os, const WebSetupPlan&) { return os << kWebSetupPlanText; }

// The shape of a key bundle of the user's chat databases: keys beginning with "_" are
// metadata; every other key is a relative database path (not empty, not absolute, no
// backslash, ":", NUL, CR or LF, no ".." part) whose value is an object with an `enc_key` of
// 32 to 256 hexadecimal digits. Nothing is decrypted and no key is shown.
Status validateWebWCDBKeyBundle(const json& object);

// The top-level object of a setup file's bytes, and for the "wcdb-key-bundle" format the
// shape of its key bundle; the failures are the texts the import shows.
Result<json> parseWebSetupContents(std::string_view contents, std::string_view format);

// The translation for the locale, trimmed, when it is not empty; else the label.
std::string WebSetupLabel(const std::string& label, const std::map<std::string, std::string>& translations,
                          std::string_view locale);

}  // namespace quarnel::webapps::web

template <>
struct fmt::formatter<quarnel::webapps::web::WebSetupPlan> : fmt::formatter<std::string_view> {
  auto format(const quarnel::webapps::web::WebSetupPlan&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnel::webapps::web::kWebSetupPlanText, ctx);
  }
};
