// The link through which local agent programs reach the command-line tool `quarnel-cli` under
// the command name `quarnel`: where the shipped tool is, whether the link is in place, and
// making it, with the administrator's consent when the folder is not ours to write.
//
// The administrator step runs a fixed shell script through the authorisation runner
// (pkexec): the paths travel as the script's arguments and are never quoted into command
// text, and `ln` without -f never replaces an entry that appeared meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::canvas_tools {

inline constexpr const char* kCanvasAgentCLIDefaultInstallPath = "/usr/local/bin/quarnel";
inline constexpr const char* kCanvasAgentCLIDefaultRunner = "/usr/bin/pkexec";
inline constexpr const char* kCanvasAgentCLIToolName = "quarnel-cli";
// The script the runner starts with /bin/sh: $1 the folder, $2 the source, $3 the link.
inline constexpr const char* kCanvasAgentCLIInstallScript = R"(mkdir -p -- "$1" && ln -s -- "$2" "$3")";
inline constexpr const char* kCanvasAgentCLIInstallScriptName = "quarnel-cli-install";

// JSON fields in this order; sourcePath, installPath and reason left out when empty.
struct CanvasAgentCLIStatus {
  bool supported = true;
  bool installed = false;
  std::string sourcePath;
  std::string installPath;
  std::string reason;
};
void to_json(ordered_json& j, const CanvasAgentCLIStatus& v);
void to_json(json& j, const CanvasAgentCLIStatus& v);

// Where the link goes and who asks for the administrator's consent.
struct canvasAgentCLISettings {
  std::string installPath = kCanvasAgentCLIDefaultInstallPath;
  std::string runner = kCanvasAgentCLIDefaultRunner;
};

// The program's link settings: the defaults until replaced (tests point them at temporary
// folders and a fake runner).
canvasAgentCLISettings canvasAgentCLICurrentSettings();
void setCanvasAgentCLISettings(canvasAgentCLISettings settings);

// The tool beside the running executable (its links resolved when possible).
Result<std::string> canvasAgentCLIDefaultSourcePath();
// QUARNEL_CLI_PATH trimmed, made absolute against the working folder and cleaned, when it is
// not blank; else the default.
Result<std::string> canvasAgentCLISourcePath();

// The status of the link at the settings' install path. Never fails: problems are told in
// `reason`.
CanvasAgentCLIStatus canvasAgentCLIStatus(const canvasAgentCLISettings& settings);

// Access denied or operation not permitted anywhere in the failure's chain.
bool canvasAgentCLIPermissionError(const Error& err);

// The text in single quotes for a POSIX shell, every single quote inside written as '\''.
std::string canvasAgentCLIShellQuote(std::string_view text);

// Runs the runner with /bin/sh, the script, its name and the three paths as arguments and
// waits for it. Exit 0 is success; 126 (the dialog dismissed) "已取消 CLI 管理员授权"; any
// other failure "管理员授权安装 CLI 失败: " with the collected output, else the run's failure;
// no runner "找不到管理员授权组件 pkexec: " with the cause.
Status installCanvasAgentCLIWithAdministratorPrivileges(const std::string& runner, const std::string& sourcePath,
                                                        const std::string& installPath);

// Installs the link when needed and answers the resulting status; on failure the status read
// before the attempt (or after the administrator step) comes with the error. Nothing at the
// install path is ever replaced or removed.
struct canvasAgentCLIInstallResult {
  CanvasAgentCLIStatus status;
  Status error;
};
canvasAgentCLIInstallResult installCanvasAgentCLI(const canvasAgentCLISettings& settings);

}  // namespace quarnel::canvas_tools
