// The folder that the desktop program and the share hand-off program both use: the Linux
// stand-in of an app-group container, "$XDG_DATA_HOME/<group id>" (XDG_DATA_HOME only when it
// is absolute, else "~/.local/share"). The group id is "<team id>.quarnel", the team id one
// build setting of both programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// The build's team id and the group id made from it ("<team id>.quarnel").
std::string_view quarnelTeamID();
std::string quarnelAppGroupID();

// The container folder from the given XDG_DATA_HOME and home folder (either may be empty);
// nullopt when neither gives an absolute folder. Touches no file.
std::optional<std::string> quarnelGroupContainerPathFor(std::string_view xdgDataHome, std::string_view home);

// The container folder of this process's user, from $XDG_DATA_HOME and the home folder; fails
// with "无法访问 Quarnel 共享容器 <group id>" when there is no home folder to put it in.
// Creates nothing.
Result<std::string> quarnelGroupContainerPath();

// Where the share inbox lies inside the container (the same for its writer and its reader).
inline constexpr std::string_view kWeChatInboxRelativePath = "Library/Application Support/Quarnel/WeChatInbox";

// The local path of a "file:" URL ("file:///a%20b/x.zip" gives "/a b/x.zip"); nullopt when
// the text is not a file URL of this machine (a host other than empty or "localhost") or its
// path does not decode.
std::optional<std::string> localPathOfFileURL(std::string_view url);

}  // namespace quarnel
