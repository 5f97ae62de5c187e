/*
 * Decides where a command runs, which executable its name means and which environment it gets.
 * Below full access the PATH is made of project, managed Node and fixed system folders, and the
 * environment is built from nothing with its folders under the command's temporary folder; at full
 * access both draw on the program's own. The executable lookup and the environment share the same
 * PATH builders, so a change there affects both. Caller input is trimmed, then checked, and a
 * forbidden key or path is refused with a runtime error instead of being corrected.
 */
#include "commands/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/path_containment.h"
#include "commands/runtime_error.h"
#include "runtimes/component_store.h"

extern char** environ;

namespace quarnel::commands {

namespace {

// The system folders of the command PATH. The macOS-only folders of the original layout
// (Homebrew, Xcode) have no counterpart here; /usr/local/bin stands in for Homebrew.
const std::vector<std::string>& systemCommandDirs() {
  static const std::vector<std::string> dirs = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return dirs;
}

// The root's own tools, then the managed Node.js when its folder is known.
std::vector<std::string> projectAndManagedDirs(const std::string& root) {
  // Order is precedence in the lookup: a tool in the root's node_modules/.bin wins over one of the
  // same name in the managed Node or a system folder.
  std::vector<std::string> dirs = {path::Join({root, "node_modules", ".bin"})};
  std::string node = runtimes::ManagedNodeCurrentDir();
  if (!TrimSpace(node).empty()) {
    dirs.push_back(node);
    dirs.push_back(path::Join({node, "bin"}));
  }
  return dirs;
}

// A letter or "_" followed by letters, digits or "_" (ASCII only).
bool validEnvKey(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<std::string> sortedEnvList(const std::map<std::string, std::string>& env) {
  // std::map<std::string, ...> orders keys by bytes already.
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Status statDirectory(const std::string& p, std::string_view notDirMessage) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::System("stat", p, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(std::string(notDirMessage));
  return Ok();
}

Error mapped(const Error& err) {
  auto rec = commandRuntimeErrorFrom(err);
  return rec ? rec->toError() : err;
}

}  // namespace

// Only tidies: " Canvas " and an empty alias both give "canvas", while an unknown name comes back
// in lower case for the caller to judge.
std::string normalizeCommandRootAlias(std::string_view alias) {
  std::string a = ToLower(TrimSpace(alias));
  if (a.empty() || a == "." || a == "canvas") return "canvas";
  return a;
}

Status ensureDirectoryRoot(const std::string& root) { return statDirectory(root, "命令根目录不是目录"); }

Result<commandDirectory> resolveCommandDirectoryForPermission(const std::string& root,
                                                              std::string_view cwdIn, bool fullAccess) {
  std::string cwd = TrimSpace(cwdIn);
  if (cwd.empty() || cwd == "." || cwd == "./") return commandDirectory{".", root};
  if (cwd[0] == '/' || cwd[0] == '\\') {
    if (!fullAccess) {
      return FailRuntime("PATH_TRAVERSAL_BLOCKED", "cwd 必须是命令根目录内的相对目录", false);
    }
    std::string cleaned = path::Clean(cwd);
    if (auto st = statDirectory(cleaned, "cwd 不是目录"); !st) return Fail(st.error());
    return commandDirectory{cleaned, cleaned};
  }
  std::string rel = cwd;
  if (HasPrefix(rel, "./")) rel = rel.substr(2);
  // Cleaning first folds inner steps, so the prefix test sees the real start: "a/../../b" becomes
  // "../b" and is refused, while "a/../b" becomes "b". A name like "..x" does not climb and
  // passes.
  rel = path::Clean(rel);
  if (rel == ".." || HasPrefix(rel, "../")) {
    return FailRuntime("PATH_TRAVERSAL_BLOCKED", "cwd 路径越界", false);
  }
  auto joined = safeJoin(root, {rel});
  if (!joined) return Fail(mapped(joined.error()));
  // The text check above cannot see symbolic links, so the joined path goes through the
  // containment check as well, and before statDirectory, so that a path failing it gets no
  // further.
  if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *joined); !st) {
    return Fail(mapped(st.error()));
  }
  if (auto st = statDirectory(*joined, "cwd 不是目录"); !st) return Fail(st.error());
  return commandDirectory{rel, *joined};
}

// The first occurrence keeps its place, since PATH order is lookup order. Entries are compared
// after cleaning, and one that cleans to "." is left out.
std::string uniqueCommandRuntimePaths(const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    std::string t = TrimSpace(d);
    if (t.empty()) continue;
    std::string c = path::Clean(t);
    if (c == "." || !seen.insert(c).second) continue;
    kept.push_back(c);
  }
  return JoinStrings(kept, ":");
}

std::string commandRuntimePath(const std::string& root) {
  std::vector<std::string> dirs = projectAndManagedDirs(root);
  for (const auto& d : systemCommandDirs()) dirs.push_back(d);
  return uniqueCommandRuntimePaths(dirs);
}

// Full access adds the program's own PATH in place of the fixed system folders; with PATH unset
// only the project and managed folders remain.
std::string commandRuntimePathForPermission(const std::string& root, int level) {
  if (normalizeCommandPermissionLevel(level) != kPermissionFullAccess) return commandRuntimePath(root);
  std::vector<std::string> dirs = projectAndManagedDirs(root);
  const char* own = std::getenv("PATH");
  if (own) {
    for (auto& d : Split(own, ":")) dirs.push_back(std::move(d));
  }
  return uniqueCommandRuntimePaths(dirs);
}

Result<std::string> resolveCommandRuntimeExecutableForPermission(const std::string& root,
                                                                 std::string_view commandIn, int level) {
  std::string command = TrimSpace(commandIn);
  if (command.empty()) return FailRuntime("COMMAND_NOT_FOUND", "command 不能为空", false);
  std::vector<std::string> candidates;
  if (command[0] == '/') {
    candidates.push_back(path::Clean(command));
  } else {
    if (path::Base(command) != command || command.find('/') != std::string::npos ||
        command.find('\\') != std::string::npos) {
      return FailRuntime("COMMAND_NOT_FOUND", "命令必须是受控 PATH 中的可执行文件名", false);
    }
    for (const auto& dir : Split(commandRuntimePathForPermission(root, level), ":")) {
      if (TrimSpace(dir).empty()) continue;
      candidates.push_back(path::Join({dir, command}));
    }
  }
  // The first candidate that is a regular file with an execute bit wins; folders and plain files
  // of that name are passed over. Links are resolved, so the returned base name can differ from
  // the one asked for.
  for (const auto& candidate : candidates) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (auto resolved = path::EvalSymlinks(candidate)) return *resolved;
  }
  return FailRuntime("COMMAND_NOT_FOUND", "未在当前执行环境 PATH 中找到命令: " + command, false);
}

// Compared in upper case, so "npm_config_cache" matches too. The word tests look anywhere in the
// key: "my_token_file" is refused because of TOKEN, and "no_proxy" because of PROXY.
bool commandEnvironmentReserved(std::string_view keyIn) {
  static const std::set<std::string, std::less<>> reserved = {
      "PATH", "HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "TMPDIR",
      "TMP", "TEMP", "GOCACHE", "GOMODCACHE", "XDG_CACHE_HOME", "NPM_CONFIG_CACHE", "PIP_CACHE_DIR",
      "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "OS", "PROGRAMDATA", "PROGRAMFILES",
      "PROGRAMFILES(X86)", "PROGRAMW6432", "ALLUSERSPROFILE", "PUBLIC", "NODE_OPTIONS", "BASH_ENV",
      "ENV", "ZDOTDIR", "PYTHONHOME", "PYTHONPATH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
      "RUBYOPT", "PERL5OPT"};
  std::string key = ToUpper(TrimSpace(keyIn));
  if (reserved.contains(key)) return true;
  for (std::string_view prefix : {"DYLD_", "LD_", "QUARNEL_"}) {
    if (HasPrefix(key, prefix)) return true;
  }
  for (std::string_view part : {"PROXY", "TOKEN", "COOKIE", "API_KEY"}) {
    if (key.find(part) != std::string::npos) return true;
  }
  return false;
}

bool commandEnvironmentInternalSecret(std::string_view key) {
  return HasPrefix(ToUpper(TrimSpace(key)), "QUARNEL_");
}

Result<std::vector<std::string>> commandRuntimeEnvironmentForPermission(
    const std::string& root, const std::string& tempDir, const std::map<std::string, std::string>& extra,
    int level) {
  if (normalizeCommandPermissionLevel(level) == kPermissionFullAccess) {
    return commandRuntimeHostEnvironment(root, extra);
  }
  const std::string home = path::Join({tempDir, "home"});
  const std::string tmp = path::Join({tempDir, "tmp"});
  // Nothing is inherited from the program's environment; a variable the command needs has to be
  // listed here or come in extra.
  std::map<std::string, std::string> env = {
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"CI", "1"},
      {"NO_COLOR", "1"},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"no_proxy", "localhost,127.0.0.1,::1"},
      {"PATH", commandRuntimePath(root)},
      {"HOME", home},
      {"TMPDIR", tmp},
      {"TMP", tmp},
      {"TEMP", tmp},
      {"GOCACHE", path::Join({tempDir, "go-build"})},
      {"GOMODCACHE", path::Join({tempDir, "go-mod"})},
      {"XDG_CACHE_HOME", path::Join({tempDir, "cache"})},
      {"npm_config_cache", path::Join({tempDir, "npm"})},
      {"PIP_CACHE_DIR", path::Join({tempDir, "pip"})},
  };
  for (const auto& [rawKey, value] : extra) {
    std::string key = TrimSpace(rawKey);
    if (key.empty()) continue;
    // A NUL would end the value early in the C strings a process is started with. LANG, CI and
    // NO_COLOR are not reserved and may be overridden, but the folder variables are, so the
    // folders made below stay under tempDir.
    if (!validEnvKey(key) || value.find('\0') != std::string::npos || commandEnvironmentReserved(key)) {
      return FailRuntime("ENV_KEY_NOT_ALLOWED", "环境变量不可覆盖受控键: " + key, false);
    }
    env[key] = value;
  }
  // TMP and TEMP name the same folder as TMPDIR and need no entry of their own. Mode 0700 gives
  // new folders to this user alone.
  for (const char* key : {"TMPDIR", "GOCACHE", "GOMODCACHE", "XDG_CACHE_HOME", "npm_config_cache",
                          "PIP_CACHE_DIR", "HOME"}) {
    if (auto st = MkdirAll(env[key], 0700); !st) return Fail(st.error());
  }
  return sortedEnvList(env);
}

Result<std::vector<std::string>> commandRuntimeHostEnvironment(
    const std::string& root, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (TrimSpace(key).empty() || commandEnvironmentInternalSecret(key)) continue;
    env[key] = std::string(entry.substr(eq + 1));
  }
  // Set after the inherited variables, so it replaces the program's PATH, and before extra, which
  // at this level may replace it in turn.
  env["PATH"] = commandRuntimePathForPermission(root, kPermissionFullAccess);
  for (const auto& [rawKey, value] : extra) {
    std::string key = TrimSpace(rawKey);
    if (key.empty()) continue;
    // Among well-formed keys only those starting with QUARNEL_ are barred at this level; PATH,
    // HOME and token variables, refused below full access, are accepted.
    if (!validEnvKey(key) || value.find('\0') != std::string::npos ||
        commandEnvironmentInternalSecret(key)) {
      return FailRuntime("ENV_KEY_NOT_ALLOWED", "环境变量不可覆盖 Quarnel 内部控制键: " + key, false);
    }
    env[key] = value;
  }
  return sortedEnvList(env);
}

Result<std::string> commandRuntimeCurrentUserHome() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  if (TrimSpace(*home).empty()) return Fail("用户 Home 目录为空");
  std::string cleaned = path::Clean(*home);
  std::string resolved = path::EvalSymlinks(cleaned).value_or(cleaned);
  if (auto st = statDirectory(resolved, "用户 Home 目录不是目录"); !st) return Fail(st.error());
  return resolved;
}

// Strips login mode from a shell's options and puts an export of pathText ahead of a -c script, so
// a PATH set by a start-up file does not stay in force. {"-l", "-c", "ls"} becomes {"-c", "export
// PATH='...'; ls"}, and "-lc" becomes "-c". Programs other than the four shells get their
// arguments back unchanged.
std::vector<std::string> normalizeCommandShellArgs(std::string_view executableBase,
                                                   const std::vector<std::string>& args,
                                                   std::string_view pathText) {
  std::string name = path::Base(executableBase);
  std::string lower = ToLower(name);
  std::string ext = path::Ext(name);
  if (!ext.empty() && HasSuffix(lower, ext)) lower.resize(lower.size() - ext.size());
  if (lower != "sh" && lower != "bash" && lower != "zsh" && lower != "dash") return args;

  // Holds positions in args. They are removed only at the end, because out[i] and out[i + 1] below
  // rely on the original numbering.
  std::set<size_t> login;
  auto withoutLogin = [&](std::vector<std::string> in) {
    std::vector<std::string> out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (!login.contains(i)) out.push_back(std::move(in[i]));
    }
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-l" || a == "--login") {
      login.insert(i);
      continue;
    }
    bool asksForScript = a.size() > 1 && a[0] == '-' && !HasPrefix(a, "--") &&
                         a.find('c', 1) != std::string::npos && i + 1 < args.size();
    // The first argument that is neither a login flag nor a -c group followed by a script ends the
    // scan, so in {"run.sh", "-l"} the -l belongs to the script and stays.
    if (!asksForScript) return withoutLogin(args);
    std::vector<std::string> out = args;
    if (a.find('l', 1) != std::string::npos) {
      std::string letters;
      for (char c : a.substr(1)) {
        if (c != 'l') letters += c;
      }
      out[i] = "-" + letters;
    }
    std::string quoted = "'";
    for (char c : pathText) {
      if (c == '\'') {
        // Inside single quotes a quote cannot be escaped, so it closes the string, adds an escaped
        // quote and opens the string again: it's becomes 'it'\''s'.
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += "'";
    out[i + 1] = "export PATH=" + quoted + "; " + args[i + 1];
    return withoutLogin(std::move(out));
  }
  return withoutLogin(args);
}

}  // namespace quarnel::commands
