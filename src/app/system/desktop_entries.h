// The desktop entries of this build: "quarnel.desktop" (the program, handler of quarnel://
// links, offered for ZIP files) and "quarnel-share.desktop" (the share hand-in, offered under
// "Open with" for ZIP files, hidden from menus). At every start they are written with the
// running build's absolute paths into the user's applications folder, and the program becomes
// the handler of quarnel:// links unless the user already has a working one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::app {

inline constexpr std::string_view kDesktopEntryMarker = "X-Quarnel-Managed=true";
inline constexpr const char* kDesktopEntryID = "quarnel.desktop";
inline constexpr const char* kShareDesktopEntryID = "quarnel-share.desktop";
inline constexpr const char* kSkipDesktopRegistration = "QUARNEL_SKIP_DESKTOP_REGISTRATION";

// One argument of an Exec line: quoted (with ", `, $ and \ escaped) when it holds a reserved
// character, "%" doubled, then written with the string escape of desktop entry values
// (a backslash doubled). A control character cannot be written: an error.
Result<std::string> desktopExecArgument(std::string_view arg);

// A string value of a desktop entry key: backslash, line feed, tab and carriage return
// escaped, a leading space written as "\s".
std::string desktopStringValue(std::string_view value);

// "$XDG_DATA_HOME/applications" for an absolute XDG_DATA_HOME, else "~/.local/share/applications".
Result<std::string> userApplicationsDir();

// The two entries' texts for the programs' absolute paths.
Result<std::string> quarnelDesktopEntry(const std::string& program);
Result<std::string> quarnelShareDesktopEntry(const std::string& shareProgram);

struct DesktopRegistration {
  std::string program;       // absolute path of quarnel
  std::string shareProgram;  // absolute path of quarnel-share ("" when it is not built beside it)
};

// What a registration did, for the log and the tests.
struct DesktopRegistrationReport {
  std::vector<std::string> written;  // entry files written
  std::vector<std::string> skipped;  // "<id>: <why>"
  bool handlerSet = false;           // xdg-mime default was run for x-scheme-handler/quarnel
};

// Writes the entries into "$XDG_DATA_HOME/applications" (an absolute XDG_DATA_HOME, else
// "~/.local/share"): not an id that a folder of $XDG_DATA_DIRS (default
// "/usr/local/share:/usr/share") already provides, never over a file without the marker (the
// user's own). Then update-desktop-database on the folder when it is installed, and
// "xdg-mime default quarnel.desktop x-scheme-handler/quarnel" only when
// "xdg-mime query default x-scheme-handler/quarnel" names nothing or an entry that no longer
// exists. Nothing at all when QUARNEL_SKIP_DESKTOP_REGISTRATION is "1".
Result<DesktopRegistrationReport> registerDesktopEntries(const DesktopRegistration& r);

}  // namespace quarnel::app
