#include "base/system_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/mime.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/spool_file.h"
#include "base/strings.h"

namespace quarnel {

namespace {

// The part of the opener's output that goes into an error message.
constexpr size_t kOpenerOutputLimit = 64u << 10;

using openerFailure = OpenerFailure;

}  // namespace

std::optional<OpenerFailure> runOpener(const std::vector<std::string>& argv) {
  auto spool = OpenSpoolFile("quarnel-open");
  if (!spool) return openerFailure{spool.error(), ""};
  auto child = SpawnWithOutputTo(argv, spool->get(), proc::Stdio::kNull);
  if (!child) return openerFailure{child.error(), ""};
  auto ended = child->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kSystemOpenWait));
  if (!ended) return openerFailure{ended.error(), ""};
  if (!ended->has_value()) {
    // Still running: it counts as started. The orphan reaper takes its status once it ends;
    // one that ended just now is reaped here.
    proc::UntrackOwnedChild(child->pid());
    (void)child->WaitFor(std::chrono::milliseconds(0));
    return std::nullopt;
  }
  const proc::ExitStatus status = **ended;
  if (status.Success()) return std::nullopt;
  return openerFailure{Error(status.String()), TrimSpace(ReadSpoolFile(spool->get(), kOpenerOutputLimit))};
}

namespace {

// The command line that opens the path with the desktop's default application.
std::vector<std::string> openerCommand(const std::string& target) {
  if (auto gio = LookPath("gio")) return {*gio, "open", target};
  return {"xdg-open", target};
}

Status wrapFailure(std::string_view what, openerFailure failure) {
  return Fail(Error(fmt::format("{}: {}: {}", what, failure.error.text(), failure.output)).WithCause(failure.error));
}

// The program's own guess at a file's MIME type from its name and first bytes, without its
// parameters; "inode/directory" for a folder.
std::string guessedType(const std::string& file, bool isDir) {
  if (isDir) return "inode/directory";
  std::string head;
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) head.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  std::string type = mimeFromPathAndData(file, head);
  if (size_t semi = type.find(';'); semi != std::string::npos) type = TrimSpace(type.substr(0, semi));
  return type;
}

// The MIME type the opener said it found no application for, or nullopt when its output is no
// such complaint: gio's "Failed to find default application for content type ‘image/png’" and
// "No application is registered as handling this file", xdg-open's "no method available".
// Without a type in the complaint, the program's own guess.
std::optional<std::string> missingApplicationType(const std::string& output, const std::string& file) {
  const std::string lower = ToLower(output);
  const bool missing = lower.find("failed to find default application") != std::string::npos ||
                       lower.find("no application is registered") != std::string::npos ||
                       lower.find("no method available") != std::string::npos;
  if (!missing) return std::nullopt;
  const std::string marker = "content type ";
  if (size_t at = lower.find(marker); at != std::string::npos) {
    std::string rest = output.substr(at + marker.size());
    // The type is quoted: ‘…’ (UTF-8) or '…'.
    for (std::string_view quote : {"\u2018", "'"}) {
      if (rest.starts_with(quote)) {
        rest.erase(0, quote.size());
        size_t end = rest.find_first_of("'\xE2\n");
        std::string type = TrimSpace(rest.substr(0, end));
        if (!type.empty()) return type;
      }
    }
  }
  return guessedType(file, false);
}

// gio's answer when the default application is a terminal program (its desktop entry says
// Terminal=true) and no terminal emulator is installed or known to it.
bool needsMissingTerminal(const std::string& output) {
  return ToLower(output).find("unable to find terminal required for application") != std::string::npos;
}

// The absolute path, or the path as given when it cannot be made absolute, with its lookup.
Result<std::pair<std::string, bool>> lookUp(const std::string& p) {
  std::string target = path::Abs(p).value_or(p);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    const int err = errno;
    Error cause = Error::System("stat", target, err);
    if (err != ENOENT) return Fail(std::move(cause));
    return Fail(Error(std::string(kPathNotFoundCode), "文件不存在: " + target).WithCause(std::move(cause)));
  }
  return std::pair<std::string, bool>(std::move(target), S_ISDIR(st.st_mode));
}

}  // namespace

std::string fileURIOfPath(const std::string& absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status openInDefaultApplication(const std::string& p) {
  auto found = lookUp(p);
  if (!found) return Fail(found.error());
  if (auto failure = runOpener(openerCommand(found->first))) {
    // A default application that runs in a terminal, with none to run it in: another default
    // application is the way out.
    if (needsMissingTerminal(failure->output)) {
      return Fail(Error(std::string(kOpenAppNeedsTerminalCode),
                        fmt::format("打开文件失败：{0} 文件的默认应用需要在终端中运行，但系统找不到可用的终端。"
                                    "请为这种文件选择另一个默认应用，例如用 xdg-mime default <应用>.desktop {0} 指定",
                                    guessedType(found->first, found->second)))
                      .WithCause(failure->error));
    }
    // No application for the file's type: one line that names the type and what to do.
    if (!found->second) {
      if (auto type = missingApplicationType(failure->output, found->first)) {
        return Fail(Error(std::string(kOpenNoDefaultApplicationCode),
                          fmt::format("打开文件失败：没有可以打开 {0} 文件的默认应用。请安装能打开这种文件的应用，"
                                      "或用 xdg-mime default <应用>.desktop {0} 指定默认应用",
                                      *type))
                        .WithCause(failure->error));
      }
    }
    return wrapFailure("打开文件失败", std::move(*failure));
  }
  return Ok();
}

Status openURLWithDesktop(const std::string& url) {
  if (auto failure = runOpener(openerCommand(url))) return wrapFailure("打开链接失败", std::move(*failure));
  return Ok();
}

Status revealInFileManager(const std::string& p) {
  auto found = lookUp(p);
  if (!found) return Fail(found.error());
  const auto& [target, isDir] = *found;
  std::string folder = target;
  if (!isDir) {
    if (auto gdbus = LookPath("gdbus")) {
      const std::string items = "['" + fileURIOfPath(target) + "']";
      auto failure = runOpener({*gdbus, "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                "--object-path", "/org/freedesktop/FileManager1", "--method",
                                "org.freedesktop.FileManager1.ShowItems", items, ""});
      if (!failure) return Ok();
    }
    folder = path::Dir(target);
  }
  if (auto failure = runOpener(openerCommand(folder))) return wrapFailure("打开文件夹失败", std::move(*failure));
  return Ok();
}

}  // namespace quarnel
