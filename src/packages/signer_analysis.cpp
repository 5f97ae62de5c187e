// The signer's analysis of a project folder before packing, and the project file checks.
#include "packages/signer_analysis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/host_platform.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/tree_walk.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/native_executable.h"
#include "packages/archive/package_files.h"
#include "packages/build/build_config.h"
#include "packages/manifest/validate.h"
#include "packages/signer.h"

namespace quarnel::packages {

namespace {

constexpr const char* kChooseProjectFolder = "请选择 QNAPP 项目文件夹";

// The text split at runs of Unicode white space.
std::vector<std::string> splitAtSpaces(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    // At least one byte is consumed per round, so the loop ends even if the decoder reports a size
    // of 0. Such a byte is kept as text.
    const size_t n = std::max<size_t>(r.size, 1);
    if (IsSpaceRune(r.rune) && r.size > 0) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // gathered.
      cur.clear();
    } else {
      cur.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Removes every leading and trailing character that is one of `set`.
std::string trimChars(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  // Text made up only of characters in the set ends here, so the search from the end below must
  // find something.
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Status validateProjectPathWillBePackaged(std::string_view relativePath, std::string_view label) {
  std::string p = TrimSpace(relativePath);
  if (p.empty()) return Ok();
  if (HasPrefix(p, "./")) p.erase(0, 2);
  const std::string l(label);
  // An empty path here was "./" before the prefix went. It is refused, while a path that was blank
  // from the start has already passed above.
  if (p.empty() || p == ".") return Fail(l + "配置无效。");
  if (HasPrefix(p, "/") || p == ".." || HasPrefix(p, "../") || p.find("/../") != std::string::npos) {
    return Fail(l + "必须位于应用项目目录内。");
  }
  if (shouldSkipQNAppProjectPath(p)) return Fail(l + "位于会被自动排除的开发目录中，请移动到可打包目录后再试。");
  return Ok();
}

Status validateProjectFiles(const std::string& projectDir, const Manifest& manifest) {
  if (auto st = validateProjectPathWillBePackaged(manifest.entry, "入口文件"); !st) return st;
  struct stat st {};
  const std::string entry = path::Join({projectDir, manifest.entry});
  // An empty entry passes the path check but then names the project folder itself, which the
  // folder test refuses. stat follows links, so a link to a file passes here;
  // auditProjectDirectory is what refuses links. Every stat failure, not just a missing file,
  // gives this one message.
  if (::stat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail("未找到入口文件，请检查app.json中的入口配置。");
  }
  if (!TrimSpace(manifest.icon).empty()) {
    if (auto s = validateProjectPathWillBePackaged(manifest.icon, "图标文件"); !s) return s;
  }
  if (const WebRuntimeSpec* web = manifest.web()) {
    for (const auto& target : web->nativeTargets) {
      const std::string executable = path::Join({projectDir, target.executable});
      if (auto s = verifyQNAppNativeExecutable(executable, target.os, target.arch); !s) return s;
    }
  }
  return Ok();
}

// Example: the name "My App: 2/3" becomes "My App- 2-3" after the character switch, "My-App--2-3"
// after the join and "My-App-2-3" after the collapse. With version "1.0" and a blank suffix the
// result is "My-App-2-3-1.0-signed.qnapp".
std::string suggestedQNAppFilename(std::string_view name, std::string_view version, std::string_view suffix) {
  std::string base = TrimSpace(name);
  if (base.empty()) base = "qnapp";
  std::string cleaned;
  // Working byte by byte leaves UTF-8 names intact, because the ASCII characters matched here
  // never occur inside a multi-byte sequence.
  for (char c : base) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '|': cleaned += '-'; break;
      case '?': case '"': case '<': case '>': break;
      case '\n': case '\r': cleaned += ' '; break;
      default: cleaned += c;
    }
  }
  base = JoinStrings(splitAtSpaces(TrimSpace(cleaned)), "-");
  // One replacement can leave a new pair behind, so the search starts over until none is left:
  // "a---b" becomes "a--b", then "a-b".
  for (size_t at; (at = base.find("--")) != std::string::npos;) base.replace(at, 2, "-");
  // Leading dots go too, so the name does not become a hidden file. A name such as "..." is empty
  // after this and falls back to "qnapp".
  base = trimChars(base, ". ");
  if (base.empty()) base = "qnapp";
  if (const std::string v = TrimSpace(version); !v.empty()) base += "-" + v;
  std::string tail = TrimSpace(suffix);
  if (tail.empty()) tail = "signed";
  return base + "-" + tail + ".qnapp";
}

Result<ProjectManifest> QNAppSignerService::readProjectManifest(const std::string& dir) const {
  for (const char* file : {"app.json", "manifest.json"}) {
    const std::string p = path::Join({dir, file});
    auto bytes = ReadFile(p);
    if (!bytes) {
      if (bytes.error().IsNotExist()) continue;
      return Fail(Error::Wrap("读取QNAPP配置文件失败: ", bytes.error()));
    }
    auto manifest = ParseManifest(*bytes);
    if (!manifest) return Fail(manifest.error());
    return ProjectManifest{std::move(*bytes), p, std::move(*manifest)};
  }
  return Fail("未找到QNAPP配置文件，请确认拖入的是QNAPP项目根目录。");
}

// Estimates the package without writing anything. The walk totals the files that stay in and
// gathers the paths left out; a link among the entries that stay in fails the whole audit.
Result<ProjectAudit> QNAppSignerService::auditProjectDirectory(const std::string& dir, const std::string& manifestPath,
                                                               const Manifest& manifest) const {
  ProjectAudit audit;
  std::set<std::string> skipped;
  auto walked = WalkTreeNoFollow(dir, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    const ProjectPathDecision d = qnappProjectPathDecision(e.rel);
    // The build configuration file is named on its own, so it is left out whatever the skip flag
    // says. This test comes before the link test, so a link that is itself skipped, or lies in a
    // skipped folder, does not fail the audit.
    if (d.path == kQNAppBuildConfigFile || d.skip) {
      // The set keeps a path once even if several entries lead to the same decision, and its order
      // gives skippedPaths their byte order.
      skipped.insert(d.path);
      return TreeWalkStep::kSkipDir;
    }
    if (e.IsSymlink()) return Fail("QNAPP项目目录包含符号链接，暂不支持打包。");
    if (!e.IsDir()) {
      audit.files += 1;
      audit.bytes += static_cast<int64_t>(e.st.st_size);
    }
    return TreeWalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  // A project read from manifest.json is packed from a copy that also has an app.json, so the
  // estimate adds that file and its encoded size. A walk that counted 2 files then reports 3.
  if (TrimSpace(path::Base(manifestPath)) != "app.json") {
    auto packed = marshalManifestBytes(manifest);
    if (!packed) return Fail(packed.error());
    audit.files += 1;
    audit.bytes += static_cast<int64_t>(packed->size());
  }
  if (!skipped.empty()) {
    audit.skippedPaths.assign(skipped.begin(), skipped.end());
    audit.warnings.push_back(fmt::format("检测到 {} 个开发目录或临时文件，打包时会自动跳过。", skipped.size()));
  }
  return audit;
}

// Manifest, file and audit problems fail the analysis. A build configuration problem only fills
// buildError, because a project can still be packed without the native build.
Result<QNAppSignerPackageAnalysis> QNAppSignerService::analyzeProjectDirectory(const std::string& dir) const {
  auto project = readProjectManifest(dir);
  if (!project) return Fail(project.error());
  const Manifest& manifest = project->manifest;
  if (auto st = validateProjectFiles(dir, manifest); !st) return Fail(st.error());

  // The build configuration against this machine's platform; a problem is reported, not
  // failed.
  const std::string os = HostOS();
  const std::string arch = HostArch();
  std::optional<QNAppBuildInfo> build;
  std::optional<Error> buildProblem;
  auto config = ReadQNAppBuildConfig(dir);
  // There are three outcomes: a read error becomes the problem to report, an absent file leaves
  // both build and buildProblem empty, and a present one is checked against this machine.
  if (!config) {
    buildProblem = config.error();
  } else if (*config) {
    const QNAppBuildConfig& c = **config;
    if (auto st = validateQNAppBuildManifest(c, os, arch, manifest); !st) buildProblem = st.error();
    QNAppBuildInfo info{"nuitka", c.python.entry, os, arch, {}};
    // Each declared target is checked against the manifest by itself, and those that do not pass
    // are left out of the list without a message.
    for (const auto& t : c.targets) {
      if (validateQNAppBuildManifest(c, t.os, t.arch, manifest)) info.targets.push_back(t);
    }
    build = std::move(info);
  }
  // A configuration that fails for this machine must not be offered as a build. After this line
  // build and buildProblem are never both set, and AnalyzePackageForMode relies on that to choose
  // its message.
  if (buildProblem) build.reset();

  auto audit = auditProjectDirectory(dir, project->path, manifest);
  if (!audit) return Fail(audit.error());

  QNAppSignerPackageAnalysis a;
  a.sourcePath = dir;
  a.sourceName = path::Base(dir);
  a.suggestedFilename = suggestedQNAppFilename(manifest.name, manifest.version, "signed");
  a.appId = manifest.appId;
  a.name = manifest.name;
  a.version = manifest.version;
  a.entry = manifest.entry;
  a.sourceStatus = "project_dir";
  a.sourceLabel = "项目目录";
  a.sourceSummary = "已识别为 QNAPP 项目目录，Quarnel 会先打包，再使用当前开发者身份签名。";
  a.warnings = std::move(audit->warnings);
  // Taken from the result's own list, since the audit's list was moved from on the line before.
  if (!a.warnings.empty()) a.warning = a.warnings.front();
  a.estimatedFiles = audit->files;
  a.estimatedBytes = audit->bytes;
  a.skippedPaths = std::move(audit->skippedPaths);
  a.actionLabel = "打包并签名";
  a.canSelfSign = true;
  a.platforms = manifest.platforms;
  a.build = std::move(build);
  if (buildProblem) a.buildError = buildProblem->text();
  return a;
}

Result<QNAppSignerPackageAnalysis> QNAppSignerService::AnalyzePackage(std::string_view path) const {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(kChooseProjectFolder);
  auto abs = path::Abs(trimmed);
  if (!abs) return Fail(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Fail(Error::System("stat", *abs, errno));
  // The folder test comes before the suffix test, so a project folder whose name ends in ".qnapp"
  // is still analysed as a project.
  if (S_ISDIR(st.st_mode)) return analyzeProjectDirectory(*abs);
  if (HasSuffix(ToLower(*abs), ".qnapp")) {
    return Fail("当前签名工具只支持 QNAPP 项目文件夹，不支持对已有 .qnapp 重新签名。");
  }
  return Fail(kChooseProjectFolder);
}

Result<QNAppSignerPackageAnalysis> QNAppSignerService::AnalyzePackageForMode(std::string_view path,
                                                                             std::string_view mode) const {
  // The mode is settled before the disk is touched, so an unknown mode fails without a folder
  // walk.
  auto packMode = NormalizeQNAppPackMode(mode);
  if (!packMode) return Fail(packMode.error());
  auto analysis = AnalyzePackage(path);
  if (!analysis) return Fail(analysis.error());
  if (*packMode == kQNAppPackModePython) {
    // The reported problem is tested first. build is empty in that case too, and the next message
    // would wrongly say that the configuration file is absent.
    if (!analysis->buildError.empty()) return Fail("无法使用源码保护打包: " + analysis->buildError);
    if (!analysis->build) return Fail(fmt::format("源码保护打包需要项目根目录中的 {}", kQNAppBuildConfigFile));
    std::string name = analysis->suggestedFilename;
    // The 6 is the length of ".qnapp". For os "linux" and arch "arm64", "demo-1.0-signed.qnapp"
    // becomes "demo-1.0-signed-linux-arm64.qnapp", which keeps native packages for different
    // machines apart.
    if (HasSuffix(name, ".qnapp")) name.resize(name.size() - 6);
    analysis->suggestedFilename = name + "-" + analysis->build->os + "-" + analysis->build->arch + ".qnapp";
  }
  return analysis;
}

}  // namespace quarnel::packages
