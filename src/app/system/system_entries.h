// The planning rules of an installed app's system entry: a launcher the user starts from the
// desktop's menus, outside the program, that opens the program (or hands over to the running
// one) with "--launch-app=<app id>". Here an entry is a desktop entry in the user's
// applications folder with a launcher script and an icon in the entry's own folder under the
// base directory; the macOS and Windows rows stay as planning rules only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/installed_app.h"

namespace quarnel::app {

// The entry id prefix of app launchers ("app.quarnel.apps.<id>.desktop").
inline constexpr std::string_view kSystemEntryPrefix = "app.quarnel.apps.";
inline constexpr const char* kSystemEntryPlatform = "linux";

// "en" for "EN-us", "zh" for "zh_Hans_CN"; "" stays "".
std::string localeLanguageCode(std::string_view locale);
// The value for the locale: the normalised locale's, the first (by key) of the same language,
// the other program locale's, the first non-blank; trimmed; "" for none or a blank locale.
std::string localizedManifestValue(const std::map<std::string, std::string>& values, std::string_view locale);
// The eleven characters / \ : * ? " < > | LF CR become spaces, white space runs one space,
// leading and trailing dots and spaces go.
std::string sanitizeSystemEntryLabel(std::string_view label);
// The cleaned names an entry may carry, best first, without repeats; ["QNAPP"] when none.
std::vector<std::string> systemEntryDisplayNameCandidates(std::string_view locale, const packages::InstalledApp& app);
// "windows": parts joined with "\" (separators at the joins dropped, empty later parts
// skipped); any other platform: the ordinary path join.
std::string joinPathForPlatform(std::string_view platform, const std::vector<std::string>& parts);
// The prefix and the app id trimmed, lower-cased, "_" and blanks as "-".
std::string systemEntryBundleIdentifier(std::string_view appID);

struct systemEntryPlan {
  packages::SystemEntryState state;
  std::string entryDir;      // <base>/system_entries/<app id>
  std::string metadataPath;  // metadata.json there
  std::string iconPath;      // icon.png there (icon.ico for "windows")
  std::string launcherPath;  // quarnel-launcher there
};

// Where the user's entries live: the home folder and the applications folder of desktop
// entries.
struct systemEntryPlaces {
  std::string home;
  std::string applications;
};

// The plan for the platform: "linux" a desktop entry <applications>/<identifier>.desktop,
// "darwin" <home>/Applications/<name>.app, "windows" <home>\Desktop\<name>.lnk, any other
// "unsupported" without a location. "appId 无效: <id>" for an invalid id.
Result<systemEntryPlan> buildSystemEntryPlanForPlatformWithLocale(std::string_view platform,
                                                                  const systemEntryPlaces& places,
                                                                  const std::string& baseDir, std::string_view locale,
                                                                  const packages::InstalledApp& app);
// The locations a plan would have under each name candidate, without repeats.
std::vector<std::string> systemEntryCandidateLocations(std::string_view platform, const systemEntryPlaces& places,
                                                       std::string_view locale, const packages::InstalledApp& app);
// Only these are ever deleted: a ".desktop" file directly in the applications folder whose
// name begins with the prefix.
bool isManagedSystemEntryPath(std::string_view path, const systemEntryPlaces& places);

// The desktop entry's text; "" never: an argument that cannot be written is an error.
Result<std::string> systemEntryDesktopEntry(const std::string& displayName, const std::string& launcherPath,
                                            const std::string& iconPath, const std::string& appID);
// The launcher script: execs the host program when it is executable, else "quarnel" on PATH,
// else exits 1; both values single-quoted, so the shell takes them literally.
std::string systemEntryLauncherScript(const std::string& hostBinary, const std::string& appID);

}  // namespace quarnel::app
