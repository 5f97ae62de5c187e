// On Linux, files and URLs opened with the program arrive as command-line arguments: a bare
// path of a ZIP archive, or a "quarnel://" URL. They are taken out of the argument list
// before the start-up options are read and go to the file-open and URL-open handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::app {

inline constexpr const char* kHeadlessFlag = "--headless";
// What the update's apply script starts the new program with: it takes the interface handover
// of the runtime folder and, without a window, writes its address there.
inline constexpr const char* kAfterUpdateFlag = "--after-update";

struct OpenArguments {
  std::vector<std::string> options;  // what the start-up options are read from
  std::vector<std::string> files;    // ZIP archives opened with the program
  std::vector<std::string> urls;     // "quarnel://" URLs opened with the program
  bool headless = false;             // "--headless" was given
  bool afterUpdate = false;          // "--after-update" was given
};

// Splits the arguments (without the program path). An argument is an opened file when it
// does not begin with "-" and ends in ".zip" in any case, an opened URL when it begins with
// "quarnel://" in any case, "--headless" is the headless switch and "--after-update" marks the
// start by an update; each is taken out.
// A "file:" URL (desktops hand local files to "%u" so) is an opened file too: its
// percent-decoded path when the host is empty or "localhost"; other hosts and undecodable
// paths are dropped. The values of "--launch-app" and "--import-wechat" given as the
// following argument stay with their option.
OpenArguments splitOpenArguments(const std::vector<std::string>& args);

}  // namespace quarnel::app
