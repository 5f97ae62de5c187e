// The command-line grammar of launch intents: "--launch-app <id>" asks to open one
// installed app, "--import-wechat <path.zip>" (repeatable) asks to import chat-record
// archives. Both options are also accepted joined with "=". Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::app {

inline constexpr std::string_view kLaunchAppFlag = "--launch-app";
inline constexpr std::string_view kImportWeChatFlag = "--import-wechat";

// What the command line asks for: an app id (empty when none) and archive paths.
struct StartupOptions {
  std::string app_id;
  std::vector<std::string> archives;
};

// The app id of the first "--launch-app" occurrence (later ones are ignored); empty when
// there is none. Fails with "--launch-app 缺少 appId" when the option is the last argument
// and "--launch-app 参数无效: <value>" for an invalid id.
Result<std::string> extractLaunchAppID(const std::vector<std::string>& args);
// The archive paths of every "--import-wechat" occurrence, cleaned (not made absolute),
// without duplicates, in order of first appearance. Fails with
// "--import-wechat 缺少 ZIP 文件路径" when the option is the last argument and
// "--import-wechat 仅支持 ZIP 文件: <path>" for a path that does not end in ".zip".
Result<std::vector<std::string>> extractWeChatArchivePaths(const std::vector<std::string>& args);
// Both passes over the arguments (without the program path). The first error ends parsing
// and then nothing is returned, even what the other pass found.
Result<StartupOptions> parseStartupOptions(const std::vector<std::string>& args);
// The archive list re-read as if each path were given with "--import-wechat": trimmed,
// ".zip" only, cleaned, de-duplicated; nullopt when any fails or none is left.
std::optional<std::vector<std::string>> normalizeWeChatArchiveList(const std::vector<std::string>& paths);

}  // namespace quarnel::app
