// Handing a path to the desktop: opening a file or folder with the application the desktop
// associates with it, and showing a folder, or a file selected in its folder, in the file
// manager.
//
// The opener is "gio open <path>" when "gio" is on the search path, else "xdg-open <path>".
// It runs in a process group of its own with its output in an unlinked temporary file (the
// application it starts inherits that file: a pipe would hang our read while the application
// lives, and kill it with SIGPIPE once we closed it). Only the opener's own exit is awaited,
// at most kSystemOpenWait: an opener still running then (a generic desktop's xdg-open waits
// for the application) counts as started and is left to the orphan reaper. Its group is
// never signalled, so the application it started lives on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel {

inline constexpr std::chrono::seconds kSystemOpenWait{5};

// Why an opener failed (how it ended, or why it could not start) and what it wrote, trimmed.
struct OpenerFailure {
  Error error;
  std::string output;
};

// Runs one opener command under the rule above (own process group, output in a spool, at
// most kSystemOpenWait, never signalled); nullopt when it succeeded or still runs after the
// wait.
std::optional<OpenerFailure> runOpener(const std::vector<std::string>& argv);

// Makes the path absolute (keeping it as given when that fails) and looks it up (a missing
// path fails with PATH_NOT_FOUND, "文件不存在: <path>", the file system's error kept as the
// cause, and starts nothing; another lookup failure is the file system's error); then runs
// the opener with the path. A failing opener gives "打开文件失败: <error>: <its trimmed
// output>" with the failure kept as the cause. Two failures get one line with a code that
// names the type and what to do: OPEN_NO_DEFAULT_APP when the desktop has no application for
// a file's type, OPEN_APP_NEEDS_TERMINAL when the default application runs in a terminal and
// the desktop finds none (gio's "Unable to find terminal required for application").
Status openInDefaultApplication(const std::string& path);

inline constexpr std::string_view kOpenNoDefaultApplicationCode = "OPEN_NO_DEFAULT_APP";
inline constexpr std::string_view kOpenAppNeedsTerminalCode = "OPEN_APP_NEEDS_TERMINAL";
inline constexpr std::string_view kPathNotFoundCode = "PATH_NOT_FOUND";

// The same lookup (and missing-path failure); a folder is opened as above, a file is shown selected in its folder
// through the desktop's file manager service (org.freedesktop.FileManager1.ShowItems over
// the session bus, by "gdbus call"), and its folder is opened when that fails (no session
// bus, no file manager). A failing opener gives "打开文件夹失败: <error>: <its output>".
Status revealInFileManager(const std::string& path);

// Hands a URL (a web address or a file URL) to the same opener, unchecked: the desktop opens
// it with its default application. A failing opener gives "打开链接失败: <error>: <its
// trimmed output>" with the failure kept as the cause.
Status openURLWithDesktop(const std::string& url);

// "file://" and the absolute path with every byte but letters, digits, "-._~/" escaped.
std::string fileURIOfPath(const std::string& absolutePath);

}  // namespace quarnel
