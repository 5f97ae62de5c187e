/*
 * Works out how an installed app shows up in the desktop's menus: its name, file location, entry
 * text and launcher script. The functions compute strings or answer a check and write nothing to
 * disk. Names are gathered from the manifest, cleaned and ranked; the plan takes the best one, and
 * the whole ranking yields the other locations an entry could have. On Linux the location depends
 * on the app id, on macOS and Windows on the name. isManagedSystemEntryPath recognises Linux
 * entries by the same prefix the identifier is built with.
 */
#include "app/system/system_entries.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/shell/locale.h"
#include "app/system/desktop_entries.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/manifest/rules.h"

namespace quarnel::app {

namespace {

// Changes ASCII letters only, so the result does not depend on the process locale and the bytes of
// UTF-8 characters stay intact.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool systemEntriesBlank(std::string_view s) { return TrimSpace(s).empty(); }

// A value in single quotes, each quote written as '\''.
std::string shellQuoted(std::string_view v) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string localeLanguageCode(std::string_view locale) {
  std::string s = TrimSpace(locale);
  if (s.empty()) return s;
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  // Without a "-" find answers npos and substr keeps the whole text, so "pt_BR" gives "pt" and
  // "PT" gives "pt" too.
  return lower(TrimSpace(s.substr(0, s.find('-'))));
}

std::string localizedManifestValue(const std::map<std::string, std::string>& values, std::string_view locale) {
  if (values.empty() || systemEntriesBlank(locale)) return "";
  const std::string normalized = normalizeAppLocale(locale);
  // A blank translation counts as a missing one, so the search goes on to the next choice.
  auto at = [&](const std::string& key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? "" : TrimSpace(it->second);
  };
  if (std::string v = at(normalized); !v.empty()) return v;
  // Taken from the locale as given, not the normalised one: when no exact key matched, "fr_FR" can
  // still pick a value stored under "fr-CA". The map is sorted, so the first match is the same on
  // every call.
  const std::string code = localeLanguageCode(locale);
  for (const auto& [key, value] : values) {
    if (!code.empty() && localeLanguageCode(key) == code && !systemEntriesBlank(value)) return TrimSpace(value);
  }
  if (std::string v = at(normalized == "zh-CN" ? "en-US" : "zh-CN"); !v.empty()) return v;
  for (const auto& [key, value] : values) {
    if (!systemEntriesBlank(value)) return TrimSpace(value);
  }
  return "";
}

std::string sanitizeSystemEntryLabel(std::string_view label) {
  std::string s(label);
  for (char& c : s) {
    // Path separators must go because the label becomes a file name in locationFor on macOS and
    // Windows.
    if (std::string_view("/\\:*?\"<>|\n\r").find(c) != std::string_view::npos) c = ' ';
  }
  // Runs of white space become one space; leading and trailing ones go.
  std::string joined;
  // Marks a pending space that is written only when another character follows, which drops blanks
  // at both ends. " a: b. " turns into " a  b. ", then "a b.", and the trim below leaves "a b".
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      space = !joined.empty();
      continue;
    }
    if (space) joined += ' ';
    space = false;
    joined += c;
  }
  // Dots and spaces are trimmed as one set, so ". .x" becomes "x" and a label of dots alone
  // becomes "".
  size_t start = joined.find_first_not_of(". ");
  if (start == std::string::npos) return "";
  size_t end = joined.find_last_not_of(". ");
  return joined.substr(start, end - start + 1);
}

// Repeats are compared after cleaning, so "A/B" and "A B" count as one name. The list is never
// empty, which the plan relies on when it takes front().
std::vector<std::string> systemEntryDisplayNameCandidates(std::string_view locale, const packages::InstalledApp& app) {
  std::vector<std::string> raw = {localizedManifestValue(app.nameI18n, locale), app.name};
  for (const auto& [key, value] : app.nameI18n) raw.push_back(value);
  raw.push_back(app.appId);
  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string clean = sanitizeSystemEntryLabel(r);
    if (clean.empty() || std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(std::move(clean));
  }
  if (out.empty()) out.push_back("QNAPP");
  return out;
}

std::string joinPathForPlatform(std::string_view platform, const std::vector<std::string>& parts) {
  if (platform != "windows") {
    std::string out;
    for (const auto& p : parts) out = out.empty() ? p : path::Join({out, p});
    return out;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    // Only the first part keeps its leading separators, so a root such as "\\server\share"
    // survives. The parts "C:\Users\a\", "\Desktop" and "x.lnk" give "C:\Users\a\Desktop\x.lnk".
    if (!out.empty() || i > 0) {
      size_t start = p.find_first_not_of("\\/");
      p = start == std::string::npos ? "" : p.substr(start);
    }
    if (p.empty()) continue;
    out = out.empty() ? p : out + "\\" + p;
  }
  return out;
}

// The id "My_App" gives "app.quarnel.apps.my-app".
std::string systemEntryBundleIdentifier(std::string_view appID) {
  std::string id = lower(TrimSpace(appID));
  for (char& c : id) {
    if (c == '_' || c == ' ' || c == '\t') c = '-';
  }
  return std::string(kSystemEntryPrefix) + id;
}

namespace {

// The Linux row ignores the name, so a changed translation or locale leaves the entry's path the
// same. An unknown platform gets "", which systemEntryCandidateLocations leaves out.
std::string locationFor(std::string_view platform, const systemEntryPlaces& places, const std::string& name,
                        const std::string& appID) {
  if (platform == "linux") return path::Join({places.applications, systemEntryBundleIdentifier(appID) + ".desktop"});
  if (platform == "darwin") return path::Join({places.home, "Applications", name + ".app"});
  if (platform == "windows") return joinPathForPlatform("windows", {places.home, "Desktop", name + ".lnk"});
  return "";
}

std::string kindFor(std::string_view platform) {
  if (platform == "linux") return "desktop_entry";
  if (platform == "darwin") return "app_bundle";
  if (platform == "windows") return "desktop_shortcut";
  return "unsupported";
}

}  // namespace

Result<systemEntryPlan> buildSystemEntryPlanForPlatformWithLocale(std::string_view platform,
                                                                  const systemEntryPlaces& places,
                                                                  const std::string& baseDir, std::string_view locale,
                                                                  const packages::InstalledApp& app) {
  const std::string id = TrimSpace(app.appId);
  // The check comes before the id is used as a folder name in entryDir, so an invalid id yields no
  // paths at all.
  if (!packages::IsValidAppID(id)) return Fail(fmt::format("appId 无效: {}", id));
  systemEntryPlan plan;
  plan.state.appId = id;
  plan.state.platform = std::string(platform);
  plan.state.kind = kindFor(platform);
  plan.state.displayName = systemEntryDisplayNameCandidates(locale, app).front();
  plan.state.location = locationFor(platform, places, plan.state.displayName, id);
  plan.entryDir = path::Join({baseDir, "system_entries", id});
  plan.metadataPath = path::Join({plan.entryDir, "metadata.json"});
  plan.iconPath = path::Join({plan.entryDir, platform == "windows" ? "icon.ico" : "icon.png"});
  plan.launcherPath = path::Join({plan.entryDir, "quarnel-launcher"});
  return plan;
}

// On Linux the name candidates all lead to the same path, so the list has one element there;
// elsewhere it follows the order of the names.
std::vector<std::string> systemEntryCandidateLocations(std::string_view platform, const systemEntryPlaces& places,
                                                       std::string_view locale, const packages::InstalledApp& app) {
  std::vector<std::string> out;
  for (const auto& name : systemEntryDisplayNameCandidates(locale, app)) {
    std::string loc = locationFor(platform, places, name, TrimSpace(app.appId));
    if (!loc.empty() && std::find(out.begin(), out.end(), loc) == out.end()) out.push_back(std::move(loc));
  }
  return out;
}

bool isManagedSystemEntryPath(std::string_view p, const systemEntryPlaces& places) {
  if (systemEntriesBlank(p) || places.applications.empty() || p.front() != '/' || places.applications.front() != '/') return false;
  // Cleaning comes first, so ".." elements are resolved before the folder is compared, and a file
  // in a subfolder is refused because its Dir differs. The 8 is the length of ".desktop": the name
  // needs at least one character between prefix and suffix, so "app.quarnel.apps..desktop" is
  // refused.
  const std::string clean = path::Clean(std::string(p));
  const std::string name = path::Base(clean);
  return path::Dir(clean) == path::Clean(places.applications) && HasPrefix(name, kSystemEntryPrefix) &&
         HasSuffix(name, ".desktop") && name.size() > kSystemEntryPrefix.size() + 8;
}

Result<std::string> systemEntryDesktopEntry(const std::string& displayName, const std::string& launcherPath,
                                            const std::string& iconPath, const std::string& appID) {
  // Exec has its own quoting rules and can fail, so it is built first; the other values go through
  // desktopStringValue.
  auto exec = desktopExecArgument(launcherPath);
  if (!exec) return Fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.4\nName={}\nExec={}\nIcon={}\nTerminal=false\n"
      "StartupNotify=true\nCategories=Utility;\nX-Quarnel-AppId={}\n",
      desktopStringValue(displayName), *exec, desktopStringValue(iconPath), desktopStringValue(appID));
}

// exec replaces the shell, so the script's exit status is the program's own; exit 1 is reached
// when neither program is found.
std::string systemEntryLauncherScript(const std::string& hostBinary, const std::string& appID) {
  return "#!/bin/sh\n"
         "# Opens an app of Quarnel: the program that made this launcher, else the one on PATH.\n"
         "HOST_BINARY=" + shellQuoted(hostBinary) + "\n" +
         "LAUNCH_ARG=" + shellQuoted("--launch-app=" + appID) + "\n" +
         "if [ -x \"$HOST_BINARY\" ]; then\n"
         "  exec \"$HOST_BINARY\" \"$LAUNCH_ARG\"\n"
         "fi\n"
         "if command -v quarnel >/dev/null 2>&1; then\n"
         "  exec quarnel \"$LAUNCH_ARG\"\n"
         "fi\n"
         "exit 1\n";
}

}  // namespace quarnel::app
