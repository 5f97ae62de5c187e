/*
 * Tells whether the command link leads to the shipped tool, and creates the link when nothing
 * occupies its place. Installing starts from a status reading, refuses an existing entry, then
 * tries to make the folder and the link with the process's own rights. A permission failure in
 * either step leads to the administrator's runner, and the status is read again afterwards. The
 * settings sit behind a mutex and are handed out as copies, so an installation works with the same
 * paths from start to end.
 */
#include "canvas_tools/agent_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstdlib>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace quarnel::canvas_tools {

namespace {

constexpr const char* kOccupied = "/usr/local/bin/quarnel 已被其他文件占用";
constexpr const char* kNotExecutable = "应用包中未找到可执行的 quarnel CLI";

template <class J>
void writeStatus(J& j, const CanvasAgentCLIStatus& v) {
  // Starting from a fresh object drops whatever the value held. Insertion order survives in
  // ordered_json, while json sorts its keys.
  j = J::object();
  j["supported"] = v.supported;
  j["installed"] = v.installed;
  if (!v.sourcePath.empty()) j["sourcePath"] = v.sourcePath;
  if (!v.installPath.empty()) j["installPath"] = v.installPath;
  if (!v.reason.empty()) j["reason"] = v.reason;
}

Error prefixed(std::string_view prefix, Error cause) { return Error::Wrap(prefix, std::move(cause)); }

std::mutex settingsMu;
canvasAgentCLISettings settingsValue;  // guarded by settingsMu

}  // namespace

canvasAgentCLISettings canvasAgentCLICurrentSettings() {
  std::lock_guard lock(settingsMu);
  return settingsValue;
}

void setCanvasAgentCLISettings(canvasAgentCLISettings settings) {
  std::lock_guard lock(settingsMu);
  settingsValue = std::move(settings);
}

void to_json(ordered_json& j, const CanvasAgentCLIStatus& v) { writeStatus(j, v); }
void to_json(json& j, const CanvasAgentCLIStatus& v) { writeStatus(j, v); }

// Failing to resolve links falls back to the path as found; only an unknown executable is an
// error. An executable /opt/app/main gives /opt/app/quarnel-cli.
Result<std::string> canvasAgentCLIDefaultSourcePath() {
  auto exe = ProcessExecutable(static_cast<int>(::getpid()));
  if (!exe) return Fail(exe.error());
  std::string resolved = path::EvalSymlinks(*exe).value_or(*exe);
  return path::Join({path::Dir(resolved), kCanvasAgentCLIToolName});
}

Result<std::string> canvasAgentCLISourcePath() {
  const char* env = std::getenv("QUARNEL_CLI_PATH");
  // An unset variable is a null pointer, which must not reach a string constructor, so it is
  // turned into blank text here.
  const std::string given = env == nullptr ? "" : TrimSpace(env);
  if (given.empty()) return canvasAgentCLIDefaultSourcePath();
  auto abs = path::Abs(given);
  if (!abs) return Fail(abs.error());
  return path::Clean(*abs);
}

CanvasAgentCLIStatus canvasAgentCLIStatus(const canvasAgentCLISettings& settings) {
  CanvasAgentCLIStatus status;
  status.installPath = settings.installPath;
  auto source = canvasAgentCLISourcePath();
  if (!source) {
    status.reason = source.error().text();
    return status;
  }
  status.sourcePath = *source;
  struct stat src {};
  // One execute bit of owner, group or others is enough: mode 0644 gives 0 and is refused, 0755
  // passes.
  if (::stat(source->c_str(), &src) != 0 || S_ISDIR(src.st_mode) || (src.st_mode & 0111) == 0) {
    status.reason = kNotExecutable;
    return status;
  }
  // Nothing usable there (no entry, a link leading nowhere, a folder): simply not installed.
  struct stat target {};
  // The reason stays empty here, and the installer relies on that to choose its own message.
  if (::stat(settings.installPath.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) return status;
  // Device and inode identify the file itself, so a chain of links or a hard link counts as
  // installed too.
  if (target.st_dev == src.st_dev && target.st_ino == src.st_ino) {
    status.installed = true;
    return status;
  }
  struct stat link {};
  if (::lstat(settings.installPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::string dest(4096, '\0');
    const ssize_t n = ::readlink(settings.installPath.c_str(), dest.data(), dest.size());
    // readlink adds no terminator and cuts long targets silently, so a result that fills all 4096
    // bytes may be incomplete and is not compared.
    if (n > 0 && static_cast<size_t>(n) < dest.size()) {
      dest.resize(static_cast<size_t>(n));
      // A relative target counts from the folder holding the link, not from the working folder.
      if (!path::IsAbs(dest)) dest = path::Join({path::Dir(settings.installPath), dest});
      if (path::Clean(dest) == path::Clean(*source)) {
        status.installed = true;
        return status;
      }
    }
  }
  status.reason = kOccupied;
  return status;
}

// Decides whether the administrator step is worth trying. Other failures, such as a read-only file
// system, are reported directly.
bool canvasAgentCLIPermissionError(const Error& err) { return err.HasErrno(EACCES) || err.HasErrno(EPERM); }

std::string canvasAgentCLIShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Status installCanvasAgentCLIWithAdministratorPrivileges(const std::string& runner, const std::string& sourcePath,
                                                        const std::string& installPath) {
  if (::access(runner.c_str(), X_OK) != 0) {
    return Fail(prefixed("找不到管理员授权组件 pkexec: ", Error::System("stat", runner, errno)));
  }
  ProcessOptions options;
  options.program = runner;
  // With sh -c the first argument after the script becomes $0. The script name fills that place;
  // without it the three paths would shift by one.
  options.args = {"/bin/sh", "-c", kCanvasAgentCLIInstallScript, kCanvasAgentCLIInstallScriptName,
                  path::Dir(installPath), sourcePath, installPath};
  options.error_output = ErrorOutputMode::kCombined;
  options.output_limit = 64 * 1024;
  auto run = RunProcess(options);
  if (!run) return Fail(prefixed("管理员授权安装 CLI 失败: ", run.error()));
  if (run->exit_code == 0) return Ok();
  // Tested before the output, so a dismissed dialog gives this message whatever the runner
  // printed.
  if (run->exit_code == 126) return Fail("已取消 CLI 管理员授权");
  const std::string output = TrimSpace(run->output);
  if (!output.empty()) return Fail("管理员授权安装 CLI 失败: " + output);
  return Fail(prefixed("管理员授权安装 CLI 失败: ", run->status().error()));
}

canvasAgentCLIInstallResult installCanvasAgentCLI(const canvasAgentCLISettings& settings) {
  canvasAgentCLIInstallResult out;
  out.status = canvasAgentCLIStatus(settings);
  // A reference, not a copy: it shows the new reading once out.status is assigned again.
  const CanvasAgentCLIStatus& status = out.status;
  if (status.installed) return out;
  auto failWith = [&](Error err) {
    out.error = std::unexpected<Error>(std::move(err));
    return out;
  };
  const std::string source = TrimSpace(status.sourcePath);
  if (source.empty()) return failWith(Error(status.reason.empty() ? "应用包中未找到 quarnel CLI" : status.reason));

  const std::string& installPath = settings.installPath;
  struct stat existing {};
  // lstat also sees a link that leads nowhere, which the status reports without a reason; hence
  // the fallback message.
  if (::lstat(installPath.c_str(), &existing) == 0) {
    return failWith(Error(status.reason.empty() ? kOccupied : status.reason));
  }
  // A missing parent folder gives ENOENT as well, and the next step creates it.
  if (errno != ENOENT) {
    return failWith(prefixed("检查 CLI 安装入口失败: ", Error::System("lstat", installPath, errno)));
  }

  bool administrator = false;
  if (auto made = MkdirAll(path::Dir(installPath), 0755); !made) {
    if (!canvasAgentCLIPermissionError(made.error())) {
      return failWith(prefixed("创建 CLI 安装目录失败: ", made.error()));
    }
    // The link attempt is skipped then, as the runner's script makes the folder too.
    administrator = true;
  }
  if (!administrator) {
    if (::symlink(status.sourcePath.c_str(), installPath.c_str()) == 0) {
      out.status = canvasAgentCLIStatus(settings);
      return out;
    }
    Error err = Error::System("symlink", installPath, errno);
    if (!canvasAgentCLIPermissionError(err)) return failWith(prefixed("创建 CLI 入口失败: ", std::move(err)));
  }

  if (auto st = installCanvasAgentCLIWithAdministratorPrivileges(settings.runner, status.sourcePath, installPath);
      !st) {
    return failWith(prefixed("创建 CLI 入口失败: ", st.error()));
  }
  // The runner's exit code 0 is not enough; the link must also read as installed.
  out.status = canvasAgentCLIStatus(settings);
  if (out.status.installed) return out;
  return failWith(Error(out.status.reason.empty() ? "CLI 入口创建后校验失败" : out.status.reason));
}

}  // namespace quarnel::canvas_tools
