// Where an agent command runs, which program it runs and with which environment. Below Full
// Access (level 6) a command gets a deterministic task environment: a fixed command PATH, its
// own home and cache folders inside its temporary directory, nothing inherited, and only
// directories inside its root. At Full Access it gets the user's environment and PATH (minus
// the program's own QUARNEL_ settings) and may use any absolute directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::commands {

// Trimmed and lower-cased; empty, "." and "canvas" give "canvas".
std::string normalizeCommandRootAlias(std::string_view alias);

// The root must exist (the status failure is returned as it is) and be a directory, else
// "命令根目录不是目录".
Status ensureDirectoryRoot(const std::string& root);

struct commandDirectory {
  std::string shown;     // the working directory as shown to the agent
  std::string absolute;  // the directory the process starts in
};
// The working directory of a command inside its root (any absolute directory at Full Access).
Result<commandDirectory> resolveCommandDirectoryForPermission(const std::string& root,
                                                              std::string_view cwd, bool fullAccess);

// Trims and cleans each entry, drops empty ones, "." and repeats (the first stays), and joins
// the rest with ":".
std::string uniqueCommandRuntimePaths(const std::vector<std::string>& dirs);
// The controlled command PATH below level 6: the root's node_modules/.bin, the managed Node.js
// folder and its bin, then the system folders. The user's own PATH never enters.
std::string commandRuntimePath(const std::string& root);
// The command PATH of the level: at level 6 the root's node_modules/.bin, the managed Node.js
// folder and its bin, then the program's own PATH; below it commandRuntimePath.
std::string commandRuntimePathForPermission(const std::string& root, int level);

// The absolute, link-resolved path of the program a command names: an absolute path, or a bare
// file name looked up on the level's command PATH.
Result<std::string> resolveCommandRuntimeExecutableForPermission(const std::string& root,
                                                                 std::string_view command, int level);

// True for keys that no extra entry may set below level 6.
bool commandEnvironmentReserved(std::string_view key);
// True for the program's own control keys (QUARNEL_...), never passed on or overridden.
bool commandEnvironmentInternalSecret(std::string_view key);

// The environment of a command, sorted by key in byte order. Below level 6 the task
// environment (whose folders are created inside `tempDir`); at level 6 the host environment.
Result<std::vector<std::string>> commandRuntimeEnvironmentForPermission(
    const std::string& root, const std::string& tempDir, const std::map<std::string, std::string>& extra,
    int level);
// The program's own environment without QUARNEL_ keys, with the level-6 command PATH and the
// extra entries on top. Also used for the connectors' children.
Result<std::vector<std::string>> commandRuntimeHostEnvironment(
    const std::string& root, const std::map<std::string, std::string>& extra);

// The user's home directory, cleaned and link-resolved; it must be a directory.
Result<std::string> commandRuntimeCurrentUserHome();

// Below level 6: a login shell (sh, bash, zsh, dash) never re-reads the user's profile, and a
// "-c" script starts by exporting the controlled PATH. Other programs' arguments pass unchanged.
std::vector<std::string> normalizeCommandShellArgs(std::string_view executableBase,
                                                   const std::vector<std::string>& args,
                                                   std::string_view pathText);

}  // namespace quarnel::commands
