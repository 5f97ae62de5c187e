// The rules that decide whether a web app's folder grants are acceptable, and the path
// helpers that keep a backend's paths inside its package: run when grants are stored, when
// they are read back and before every start of a backend.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "packages/manifest/record.h"

namespace quarnel::webapps::web {

// One app's approved grants, bound to the manifest that was approved.
struct WebPermissionProfile {
  // WebPermissionsFingerprint of the approved manifest.
  std::string fingerprint;
  // Data-directory id to the granted folder (absolute, links resolved).
  std::map<std::string, std::string> directories;
  // Only in memory: a deferred-setup app that runs this once without grants.
  bool unconfigured = false;
};

// The rules for one granted folder, the first failure returned: an absolute path without
// NUL, CR or LF; already resolved (its links resolve to itself); an existing directory;
// neither "/", nor the home folder, the base directory or a folder holding one of them; not
// inside the base directory; not one of the system folders of this platform (exact paths:
// their sub-folders pass).
Status validateGrantPath(const std::string& path, const std::string& baseDir);

// The rule set for a set of grants (id to folder): the manifest declares runtime.web; the
// fingerprint is the manifest's current one; an unconfigured launch only for a deferred
// setup without grants, without Internet and with read-only directories; otherwise every
// required directory granted, each grant a valid folder (validateGrantPath) that does not
// overlap another, and no grant for an undeclared id.
Status validateGrants(const std::string& fingerprint, const std::map<std::string, std::string>& grants,
                      bool unconfigured, const packages::Manifest& manifest, const std::string& baseDir);

// A path of the app package: `rel` ("" for the package itself) joined under the app
// directory without leaving it ("路径越界"), links resolved; the result must still lie in the
// resolved app directory, else "Web 应用路径通过符号链接跳出了应用包". Resolution errors are
// returned as they are.
Result<std::string> webBundlePath(const std::string& appDir, const std::string& rel);

// Writes the value as two-space indented JSON without a trailing line feed, atomically, file
// mode 0600, missing parent folders made 0700. On failure the file keeps its old content.
Status writeWebJSON(const std::string& path, const ordered_json& value);

}  // namespace quarnel::webapps::web
