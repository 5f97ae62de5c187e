// Handing a path to the desktop: opening a file or folder with the application the desktop
// associates with it.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel {

// Makes the path absolute (keeping it as given when that fails) and looks it up (a missing
// path returns the file system's error and starts nothing); then runs the opener program
// (the desktop's "xdg-open" unless another is named) with the path as its only argument, in
// a process group of its own, and waits for it. A failing opener gives
// "打开文件失败: <error>: <its trimmed output>" with the failure kept as the cause.
Status openInDefaultApplication(const std::string& path, const std::string& opener = "xdg-open");

}  // namespace quarnel
