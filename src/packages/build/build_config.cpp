/*
 * Reads a project's build configuration, checks it against the project folder, and decides whether
 * a manifest's app fits it. ReadQNAppBuildConfig runs a fixed pipeline: bounded read, cut after
 * the first JSON value, strict decode, test for trailing text, then checkConfig. Paths named in
 * the configuration go through qnappBuildPath, which tests the spelling first and the resolved
 * location second. validateQNAppBuildManifest reads no files and relies on a configuration that
 * already passed those checks, since it compares the entry path as plain text.
 */
#include "packages/build/build_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/manifest/native_platforms.h"
#include "packages/manifest/shared_service.h"

namespace quarnel::packages {

namespace {

Error notPlainConfigFile() {
  return Error(fmt::format("{} 必须是小于 64 KiB 的普通 JSON 文件", kQNAppBuildConfigFile));
}

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of the text ends (the whole text when it never ends), found by
// its brackets and strings; the parser then judges the value itself.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && jsonBlank(text[i])) ++i;
  // Blank text has no value; the whole of it goes to the decoder, which reports the error.
  if (i == text.size()) return i;
  const char first = text[i];
  // A number or bare word ends at the first blank or punctuation mark, so "1 2" ends at 1. A stray
  // ":" or "}" at the start gives an empty value for the decoder to refuse.
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !jsonBlank(text[i]) && std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not close the string. A backslash at the very
        // end moves i past the text, and the loop then ends normally.
        ++i;
      } else if (c == '"') {
        inString = false;
        // At depth 0 the string is itself the whole value; deeper, it is only a key or member.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Brace and bracket kinds are not matched here, as the decoder judges that. In {"a":"}"} x
      // the quoted brace is skipped, the value ends at 9, and the x is left over for the caller to
      // refuse.
      if (--depth <= 0) return i + 1;
    }
  }
  return text.size();
}

// The file's bytes: looked at without following a link, then opened without following one
// and without blocking on a FIFO, and looked at again through the descriptor, so a file
// swapped in between is refused too. Nothing when there is no file.
Result<std::optional<std::string>> readConfigBytes(const std::string& path) {
  using None = std::optional<std::string>;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file counts as "no configuration". An empty file yields an empty string
    // instead, which goes on to the decoder.
    if (errno == ENOENT) return None();
    return Fail(Error::System("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxQNAppBuildConfigBytes) return Fail(notPlainConfigFile());
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    // O_NOFOLLOW reports a link at the last component as ELOOP, so a link put there after lstat
    // gets the same message as one found by it.
    if (errno == ELOOP) return Fail(notPlainConfigFile());
    return Fail(Error::System("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxQNAppBuildConfigBytes) return Fail(notPlainConfigFile());
  // One byte more than the limit, so a file that grew after fstat shows itself: 65536 bytes pass,
  // and a 65537th filling the buffer is refused.
  std::string text(static_cast<size_t>(kMaxQNAppBuildConfigBytes) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxQNAppBuildConfigBytes)) return Fail(notPlainConfigFile());
  text.resize(got);
  return None(std::move(text));
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9_-]{0,63}$, not beginning with "python" in any letter case.
bool validOutputName(std::string_view name) {
  // The length test comes before name[0] is read, and it bounds the name at 64 characters in all.
  if (name.empty() || name.size() > 64 || !asciiLetter(name[0])) return false;
  for (char c : name) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '_' && c != '-') return false;
  }
  // Lowercased first, so "Python-app" is refused as well.
  return !HasPrefix(ToLower(name), "python");
}

// ^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$
bool validPackageName(std::string_view name) {
  for (const auto& part : Split(name, ".")) {
    // An empty part comes from a leading, trailing or doubled dot, as in "a..b"; testing for it
    // first also keeps part[0] within bounds.
    if (part.empty() || asciiDigit(part[0])) return false;
    for (char c : part) {
      if (!asciiLetter(c) && !asciiDigit(c) && c != '_') return false;
    }
  }
  return true;
}

// Names the native build writes into the release tree itself.
bool reservedReleasePath(std::string_view item) {
  // Only the folder "backend" and what lies below it are held back; "backend2" passes.
  return item == "app.json" || item == kQNAppBuildConfigFile || item == "qnapp.native.json" || item == "backend" ||
         HasPrefix(item, "backend/");
}

// The resolved path must be a file (regular) or, with `wantDir`, a folder.
bool isKind(const std::string& resolved, bool wantDir) {
  struct stat st {};
  // stat follows links, and a path that cannot be examined counts as the wrong kind.
  if (::stat(resolved.c_str(), &st) != 0) return false;
  return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The first broken rule gives the message, so the order of the checks decides what the user sees.
// Every path is resolved before its kind is tested, which keeps the tests on files inside the
// project.
Status checkConfig(const std::string& projectDir, const QNAppBuildConfig& config) {
  if (config.schemaVersion != 1 || !validOutputName(config.python.outputName)) {
    return Fail("编译配置需要 schemaVersion:1 和有效的 python.outputName（不能以 python 开头）");
  }
  if (path::Ext(config.python.entry) != ".py") return Fail("python.entry 必须是项目内的 .py 入口");
  auto entry = qnappBuildPath(projectDir, config.python.entry);
  if (!entry) return Fail(entry.error());
  if (!isKind(*entry, false)) return Fail("Python 编译入口不存在: " + config.python.entry);
  for (const auto& item : config.python.sourcePaths) {
    auto resolved = qnappBuildPath(projectDir, item);
    if (!resolved) return Fail(resolved.error());
    if (!isKind(*resolved, true)) return Fail("Python sourcePaths 必须是目录: " + item);
  }
  for (const auto& item : config.assets) {
    if (reservedReleasePath(item)) return Fail("保留的发布路径不能用于 assets: " + item);
    // Resolving is the whole test for an asset: it must exist inside the project, but may be a
    // file or a folder.
    auto resolved = qnappBuildPath(projectDir, item);
    if (!resolved) return Fail(resolved.error());
  }
  for (const auto& item : config.python.includePackages) {
    if (!validPackageName(item)) return Fail("无效的 Python 包名: " + item);
  }
  if (config.targets.empty()) return Fail("编译配置必须明确声明 targets");
  for (const auto& t : config.targets) {
    if (!IsNativeBackendPlatform(t.os, t.arch)) return Fail(fmt::format("不支持的编译目标: {}/{}", t.os, t.arch));
  }
  return Ok();
}

}  // namespace

Result<std::optional<QNAppBuildConfig>> ReadQNAppBuildConfig(const std::string& projectDir) {
  using None = std::optional<QNAppBuildConfig>;
  auto bytes = readConfigBytes(path::Join({projectDir, kQNAppBuildConfigFile}));
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return None();
  // A view into `bytes`, which must therefore stay alive and unchanged until the trailing text has
  // been examined.
  const std::string_view text = **bytes;
  const size_t end = firstValueEnd(text);
  DecodeOptions options;
  // A misspelled key becomes an error instead of being silently dropped.
  options.refuseUnknownKeys = true;
  auto config = DecodeRecordJSON<QNAppBuildConfig>(text.substr(0, end), options);
  if (!config) return Fail(Error::Wrap(fmt::format("{}: ", kQNAppBuildConfigFile), config.error()));
  // Runs after the decode, so a faulty first value is reported ahead of anything that follows it.
  // Blanks and newlines at the end are allowed.
  for (size_t i = end; i < text.size(); ++i) {
    if (!jsonBlank(text[i])) return Fail(fmt::format("{} 只能包含一个 JSON 对象", kQNAppBuildConfigFile));
  }
  if (auto st = checkConfig(projectDir, *config); !st) return Fail(st.error());
  return None(std::move(*config));
}

Result<std::string> qnappBuildPath(const std::string& projectDir, std::string_view relative) {
  // Comparing with the cleaned form refuses "./a", "a/" and "a/../b". An absolute path, ".." and
  // "../a" can already be clean, so they need tests of their own. The view is given its length of
  // 5 because the literal contains a NUL, where a plain C string would end and lose CR and LF.
  const bool refused = relative.empty() || relative == "." || path::Clean(relative) != relative ||
                       relative.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos ||
                       HasPrefix(relative, "/") || relative == ".." || HasPrefix(relative, "../");
  if (refused) return Fail("编译路径必须是项目内的相对路径: " + quote(relative));
  auto resolved = path::EvalSymlinks(path::Join({projectDir, relative}));
  if (!resolved) return Fail(resolved.error());
  // The root is resolved too, because a project reached through a link would otherwise not match
  // its own resolved files. If that fails, the path is refused as lying outside.
  auto root = path::EvalSymlinks(projectDir);
  if (!root || !webPathWithin(*resolved, *root)) return Fail("编译路径越出项目目录: " + std::string(relative));
  return resolved;
}

Status validateQNAppBuildManifest(const QNAppBuildConfig& config, std::string_view os, std::string_view arch,
                                  const Manifest& manifest) {
  const WebRuntimeSpec* web = manifest.web();
  // The null test comes first, since `web` is dereferenced below.
  if (web == nullptr || manifest.remoteWeb() != nullptr || !manifest.commands.empty()) {
    return Fail("Python 编译目前适用于 runtime.web 且 commands 为空的本地网站应用");
  }
  // An executable "/usr/bin/python3" with the first argument "./main.py" matches the entry
  // "main.py": the argument is cleaned here, while the entry was required to be clean when the
  // configuration was read. The empty test guards args.front().
  const bool launches = HasPrefix(ToLower(path::Base(web->executable)), "python") && !web->args.empty() &&
                        path::Clean(web->args.front()) == config.python.entry &&
                        (web->workingDir.empty() || web->workingDir == ".");
  if (!launches) return Fail("runtime.web 必须从项目根目录用 Python 启动 python.entry，脚本路径是 args 的第一个参数");
  for (const auto& r : manifest.runtimeRequirements()) {
    if (r.id != "base-runtime" && r.id != "python-runtime") return Fail("编译模式不支持额外的运行时需求: " + r.id);
  }
  bool targeted = false;
  // Targets must name the pair exactly, whereas the manifest's platforms below may use "*" for
  // either half: target linux/amd64 is covered by a platform of "*" and amd64. Both lists have to
  // agree.
  for (const auto& t : config.targets) targeted = targeted || (t.os == os && t.arch == arch);
  bool declared = false;
  for (const auto& p : manifest.platforms) {
    declared = declared || ((p.os == "*" || p.os == os) && (p.arch == "*" || p.arch == arch));
  }
  if (!targeted || !declared) return Fail(fmt::format("项目没有声明当前编译平台 {}/{}；请在对应平台分别构建", os, arch));
  return Ok();
}

}  // namespace quarnel::packages
