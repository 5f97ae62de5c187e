// Permission profiles: one small JSON file per app under <base>/web_runtime/permissions that
// binds the folders the user granted to the exact manifest that was approved.
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/web.h"
#include "webapps/web/service_manager.h"

namespace quarnel::webapps::web {

namespace {

constexpr const char* kInvalidAppID = "无效的 appId";

// The profile file's content; anything but an object with a text fingerprint and a map of
// texts is a decoding error.
Result<WebPermissionProfile> decodeProfile(const std::string& text, const std::string& file) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return Fail("decode " + file + ": profile is not a JSON object");
  WebPermissionProfile p;
  // A missing or null fingerprint is no decoding error: it stays empty and is left for Permissions
  // to compare with the manifest's.
  if (auto it = j.find("fingerprint"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("decode " + file + ": fingerprint is not a string");
    p.fingerprint = it->get<std::string>();
  }
  // Absence is normal, since Approve leaves this key out when there are no grants.
  if (auto it = j.find("directories"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("decode " + file + ": directories is not an object");
    for (const auto& [id, folder] : it->items()) {
      if (!folder.is_string()) return Fail("decode " + file + ": directory " + id + " is not a string");
      p.directories[id] = folder.get<std::string>();
    }
  }
  return p;
}

}  // namespace

Result<std::string> WebServiceManager::permissionPath(const std::string& appID) const {
  // Checked here because the id becomes part of a file name; Permissions, Approve and Revoke all
  // get their path through this method.
  if (!packages::IsValidAppID(appID)) return Fail(kInvalidAppID);
  return path::Join({baseDir_, "web_runtime", "permissions", appID + ".json"});
}

// Separates three cases: no file gives an empty, unapproved state; an unreadable or malformed file
// gives an error; a decoded file gives its profile with the verdict in `approved`.
Result<WebPermissionState> WebServiceManager::Permissions(const packages::Manifest& manifest) {
  auto file = permissionPath(manifest.appId);
  if (!file) return Fail(file.error());
  WebPermissionState state;
  auto text = ReadFile(*file);
  if (!text) {
    if (text.error().HasErrno(ENOENT)) return state;
    return Fail(text.error());
  }
  auto profile = decodeProfile(*text, *file);
  if (!profile) return Fail(profile.error());
  // Stored before the verdict, so the caller sees the recorded grants even when they no longer
  // hold.
  state.profile = std::move(*profile);

  // Checked anew on each call, so a changed manifest or a vanished folder withdraws approval
  // without touching the file. The reason for a refusal is not passed on.
  bool approved = state.profile.fingerprint == packages::WebPermissionsFingerprint(manifest) &&
                  validateGrants(state.profile.fingerprint, state.profile.directories, false, manifest, baseDir_);
  if (approved) {
    auto web = packages::webRuntimeSpec(manifest);
    // An app that declares a setup also needs its saved setup to be readable; valid grants alone
    // do not approve it.
    if (web && web->setup) approved = readSavedJSONSetup(manifest).has_value();
  }
  state.approved = approved;
  return state;
}

Status WebServiceManager::Approve(const std::map<std::string, std::string>& grants,
                                  const packages::Manifest& manifest) {
  const std::string fingerprint = packages::WebPermissionsFingerprint(manifest);
  std::map<std::string, std::string> resolved;
  for (const auto& [id, folder] : grants) {
    // Links are resolved before validation because validateGrantPath accepts only paths that
    // resolve to themselves. A grant of "/data/link" pointing to "/mnt/a" is checked and stored as
    // "/mnt/a".
    auto real = path::EvalSymlinks(folder);
    if (!real) return Fail(real.error());
    auto abs = path::Abs(*real);
    if (!abs) return Fail(abs.error());
    resolved[id] = *abs;
  }
  // Nothing is written until the whole set passes, so a refused approval leaves the earlier
  // profile in force.
  if (auto st = validateGrants(fingerprint, resolved, false, manifest, baseDir_); !st) return st;
  auto file = permissionPath(manifest.appId);
  if (!file) return Fail(file.error());
  ordered_json j;
  j["fingerprint"] = fingerprint;
  if (!resolved.empty()) {
    ordered_json dirs = ordered_json::object();
    for (const auto& [id, folder] : resolved) dirs[id] = folder;
    j["directories"] = std::move(dirs);
  }
  return writeWebJSON(*file, j);
}

// Builds the profile in memory only and leaves its directories empty, as validateGrants demands of
// an unconfigured launch. The network and read-only conditions are not tested here but in
// validateGrants.
Result<WebPermissionProfile> WebServiceManager::UnconfiguredProfile(const packages::Manifest& manifest) {
  if (auto st = packages::validateWebRuntime(manifest); !st) return Fail(st.error());
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup || !web->setup->deferred) return Fail("应用未声明延后导入设置");
  WebPermissionProfile p;
  p.fingerprint = packages::WebPermissionsFingerprint(manifest);
  p.unconfigured = true;
  return p;
}

Status WebServiceManager::Revoke(const std::string& appID) {
  // The app is stopped first, so it does not run on with withdrawn grants; if stopping fails, the
  // profile stays.
  if (auto st = StopApp(appID); !st) return st;
  auto file = permissionPath(appID);
  if (!file) return Fail(file.error());
  // A file that is already gone counts as success, so revoking twice works.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", *file, errno));
  return Ok();
}

}  // namespace quarnel::webapps::web
