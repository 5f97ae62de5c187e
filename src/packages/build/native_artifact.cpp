/*
 * Carries a compiled release tree between machines as one archive and checks on arrival that it
 * belongs to the local project. Export builds the current platform, zips the tree into a temporary
 * file, puts that through the same inspection an import gets and only then renames it into place.
 * Reading extracts into a temporary folder and compares the receipt with values worked out afresh
 * from the project folder, so both machines need the same project content. Selection settles the
 * target list, then pairs artifacts with targets by trying inspections.
 */
#include "packages/build/native_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/tree_walk.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/native_executable.h"
#include "packages/archive/zip_archive.h"
#include "packages/archive/zip_rules.h"
#include "packages/build/build_config.h"
#include "packages/build/native_build.h"
#include "packages/container/zip_writer.h"
#include "packages/manifest/native_platforms.h"
#include "packages/zip_names.h"

namespace quarnel::packages {

namespace {

bool samePlatform(const PlatformSpec& a, const PlatformSpec& b) { return a.os == b.os && a.arch == b.arch; }

// Reads the receipt at the tree's root: at most 1 MiB, one JSON value, strictly decoded.
Result<qnappNativeReceipt> readArtifactReceipt(const std::string& tree) {
  const std::string file = path::Join({tree, "qnapp.native.json"});
  // O_NOFOLLOW makes a symbolic link at this name fail to open, and O_NONBLOCK keeps a pipe from
  // blocking here until a writer comes. Type and size are then taken from the open descriptor, so
  // they describe the very file that is read.
  UniqueFD fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error("平台产物缺少构建记录；请使用新版 Quarnel 导出 .qnbuild"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxQNAppNativeReceiptBytes) {
    return Fail(Error("平台产物记录过大"));
  }
  const std::string text = readFileRange(fd.get(), 0, kMaxQNAppNativeReceiptBytes);
  // The first JSON value, then nothing but white space.
  std::istringstream in(text);
  size_t end = 0;
  try {
    json first;
    in >> first;
    // tellg() gives -1 once parsing has run into the end of the stream, so nothing can be left
    // over. For "{} x" it gives 2, and the search below finds the x and refuses the text.
    const auto at = in.tellg();
    end = at < 0 ? text.size() : static_cast<size_t>(at);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("平台产物记录无效: ") + e.what()));
  }
  if (text.find_first_not_of(" \t\r\n", end) != std::string::npos) return Fail(Error("平台产物记录格式错误"));
  DecodeOptions strict;
  strict.refuseUnknownKeys = true;
  auto receipt = DecodeRecordJSON<qnappNativeReceipt>(std::string_view(text).substr(0, end), strict);
  if (!receipt) return Fail(Error::Wrap("平台产物记录无效: ", receipt.error()));
  return receipt;
}

}  // namespace

Result<std::vector<PlatformSpec>> qnappNativeSelections(const std::string& projectDir,
                                                        const QNAppBuildOptions& options) {
  auto config = ReadQNAppBuildConfig(projectDir);
  if (!config) return Fail(config.error());
  if (!*config) return Fail(Error(std::string("源码保护打包需要 ") + kQNAppBuildConfigFile));
  auto manifest = loadManifestFromDirectory(projectDir);
  if (!manifest) return Fail(manifest.error());
  const PlatformSpec current = options.currentPlatform();
  std::vector<PlatformSpec> targets = options.Targets.empty() ? std::vector<PlatformSpec>{current} : options.Targets;
  std::vector<PlatformSpec> seen;
  for (const auto& target : targets) {
    for (const auto& earlier : seen) {
      if (samePlatform(earlier, target)) return Fail(Error("重复的编译平台: " + target.os + "/" + target.arch));
    }
    seen.push_back(target);
    if (auto st = validateQNAppBuildManifest(**config, target.os, target.arch, *manifest); !st) {
      return Fail(st.error());
    }
  }
  bool hasCurrent = false;
  for (const auto& target : targets) hasCurrent = hasCurrent || samePlatform(target, current);
  if (!hasCurrent) {
    return Fail(Error("请保留本机编译目标 " + current.os + "/" + current.arch + "，再导入其他平台产物"));
  }
  // The targets are distinct by now and the current one is among them, so size - 1 of them need an
  // artifact: three targets take two.
  if (targets.size() != options.ArtifactPaths.size() + 1) {
    return Fail(Error("每个额外平台都需要一个匹配的 .qnbuild 产物"));
  }
  return targets;
}

// Tries each artifact on the targets still free and takes the first that passes inspection. That
// is enough, since a receipt names one platform and the targets are distinct, so at most one can
// fit. A try can extract and hash the whole archive, so the cost grows with artifacts times
// targets.
Status ValidateQNAppNativeSelections(const std::string& projectDir, const QNAppBuildOptions& options) {
  auto targets = qnappNativeSelections(projectDir, options);
  if (!targets) return Fail(targets.error());
  const PlatformSpec current = options.currentPlatform();
  std::vector<bool> matched(targets->size(), false);
  for (const auto& artifact : options.ArtifactPaths) {
    std::optional<Error> last;
    bool found = false;
    for (size_t i = 0; i < targets->size() && !found; ++i) {
      const PlatformSpec& target = (*targets)[i];
      if (matched[i] || samePlatform(target, current)) continue;
      auto inspected = InspectQNAppNativeArtifact(projectDir, artifact, target.os, target.arch);
      if (inspected) {
        matched[i] = true;
        found = true;
      } else {
        last = inspected.error();
      }
    }
    if (!found) return Fail(Error("平台产物不匹配: " + (last ? last->text() : std::string())));
  }
  return Ok();
}

Result<QNAppNativeArtifact> readQNAppNativeArtifact(const std::string& projectDir, const std::string& artifactPath,
                                                    std::string_view os, std::string_view arch) {
  // 1. to 4.
  if (!IsNativeBackendPlatform(os, arch)) return Fail(Error("不支持的产物平台"));
  auto archive = ZipArchive::OpenFile(artifactPath);
  if (!archive) return Fail(Error::Wrap("无法读取平台产物: ", archive.error()));
  const auto& entries = (*archive)->entries();
  if (auto st = validateZipEntries(entries); !st) return Fail(st.error());
  std::set<std::string> names;
  for (const auto& entry : entries) {
    // Names are compared cleaned and lower-cased, so App.json beside app.json is refused: on a
    // file system that ignores letter case one would overwrite the other. This has to come before
    // the extraction.
    const std::string name = ToLower(cleanZipName(entry.name));
    if (name.empty() || !names.insert(name).second) return Fail(Error("平台产物包含空路径或重复路径"));
  }
  // 5. to 8. The extraction folder goes with any failure.
  auto tree = TempDir::Make("qnapp-native-artifact-");
  if (!tree) return Fail(tree.error());
  QNAppNativeArtifact out;
  out.tree = std::move(*tree);
  const std::string dir = out.tree.path();
  if (auto st = extractZip(**archive, entries, dir); !st) return Fail(st.error());
  auto receipt = readArtifactReceipt(dir);
  if (!receipt) return Fail(receipt.error());
  // 9. to 11.
  auto manifest = loadManifestFromDirectory(projectDir);
  if (!manifest) return Fail(manifest.error());
  auto config = ReadQNAppBuildConfig(projectDir);
  if (!config || !*config) return Fail(Error("项目构建配置无效"));
  if (auto st = validateQNAppBuildManifest(**config, os, arch, *manifest); !st) return Fail(st.error());
  auto fingerprint = qnappSourceFingerprint(projectDir);
  if (!fingerprint) return Fail(fingerprint.error());
  // Apart from the schema number, the values are compared with the caller's platform and the local
  // project. An edited source changes the fingerprint, so the artifact is refused even when app
  // and version still agree.
  if (receipt->schemaVersion != 1 || receipt->platform.os != os || receipt->platform.arch != arch ||
      receipt->appId != manifest->appId || receipt->version != manifest->version ||
      receipt->sourceSha256 != *fingerprint) {
    return Fail(Error("平台产物的应用、版本、源码指纹或系统架构不匹配，请从同一份项目重新导出"));
  }
  // 12.
  const PlatformSpec platform{std::string(os), std::string(arch)};
  // The local manifest gets the same rewriting as in the build, so both sides describe the
  // compiled backend. An absent declaration becomes "null", which makes absence on one side only a
  // mismatch too.
  const Manifest expected = rewriteQNAppNativeManifest(*manifest, **config, platform);
  const std::string want = expected.web() ? EncodeRecordJSON(*expected.web(), -1) : "null";
  const std::string got = receipt->web ? EncodeRecordJSON(*receipt->web, -1) : "null";
  if (want != got) return Fail(Error("平台产物的运行声明与当前项目不一致"));
  // 13. and 14.
  auto hashes = nativeReleaseHashes(dir);
  if (!hashes) return Fail(hashes.error());
  // The whole records are compared, so an entry found on one side only fails like a differing
  // digest.
  if (*hashes != receipt->files) return Fail(Error("平台产物文件完整性校验失败"));
  const std::string executable = path::Join({dir, "backend", qnappNativeOutputName(**config, os)});
  if (auto st = verifyQNAppNativeExecutable(executable, os, arch); !st) return Fail(st.error());
  // 15. A trial copy through the release rules.
  {
    // The copy is thrown away at the end of the block. It is made for its refusals: a .py file or
    // a link leading out of the tree fails here already.
    auto trial = TempDir::Make("qnapp-artifact-check-");
    if (!trial) return Fail(trial.error());
    if (auto st = copyQNAppReleaseTree({}, dir, trial->path()); !st) return Fail(st.error());
  }
  out.receipt = std::move(*receipt);
  return out;
}

Result<QNAppNativeArtifactInfo> InspectQNAppNativeArtifact(const std::string& projectDir,
                                                          const std::string& artifactPath, std::string_view os,
                                                          std::string_view arch) {
  // The extracted tree belongs to this local object and goes on return; only plain values are
  // copied out.
  auto artifact = readQNAppNativeArtifact(projectDir, artifactPath, os, arch);
  if (!artifact) return Fail(artifact.error());
  struct stat st {};
  if (::stat(artifactPath.c_str(), &st) != 0) return Fail(Error::System("stat", artifactPath, errno));
  QNAppNativeArtifactInfo info;
  info.path = artifactPath;
  info.appId = artifact->receipt.appId;
  info.version = artifact->receipt.version;
  info.os = std::string(os);
  info.arch = std::string(arch);
  info.sourceSha256 = artifact->receipt.sourceSha256;
  info.bytes = st.st_size;
  return info;
}

Result<QNAppNativeArtifactInfo> ExportQNAppNativeArtifact(const std::string& projectDir, const std::string& outputPath,
                                                         const QNAppBuildOptions& options) {
  // 1.
  const std::string base = path::Base(outputPath);
  // Only the part from the last dot counts: App.QNBUILD passes, app.qnbuild.zip does not. Tested
  // first, since the build can take long.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || ToLower(base.substr(dot)) != ".qnbuild") {
    return Fail(Error("平台产物需要 .qnbuild 扩展名"));
  }
  // 2.
  QNAppBuildOptions buildOptions = options;
  buildOptions.Targets.clear();
  buildOptions.ArtifactPaths.clear();
  auto build = prepareQNAppNativeBuild(projectDir, buildOptions);
  if (!build) return Fail(build.error());
  // 3. The temporary file goes unless it became the output.
  const std::string outDir = path::Dir(outputPath);
  if (auto st = MkdirAll(outDir, 0755); !st) return Fail(st.error());
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  // The temporary file lies in the output's own folder because rename() cannot cross file systems.
  const std::string temp = path::Join({outDir, ".qnbuild-" + *suffix + ".tmp"});
  {
    // O_EXCL fails when the name exists, so the file is surely this call's own. The remover is set
    // up only afterwards and never deletes a file that was there before.
    UniqueFD created(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!created.ok()) return Fail(Error::System("open", temp, errno));
  }
  // Declared outside the writer's block, so the writer is gone before the file is unlinked.
  struct tempRemover {
    const std::string& path;
    bool keep = false;
    ~tempRemover() {
      if (!keep) (void)::unlink(path.c_str());
    }
  } removeTemp{temp};
  // 4. and 5.
  const CancelToken& cancel = options.Context;
  options.report("writeArtifact", "");
  {
    ZipFileWriter zip(cancel);
    if (auto st = zip.Open(temp); !st) return Fail(st.error());
    auto walked = WalkTreeNoFollow(build->releaseDir, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
      if (e.IsDir()) return TreeWalkStep::kContinue;
      if (cancel.Done()) return Fail(cancel.Err());
      if (auto st = zip.AddFile(e.rel, e.path, e.st); !st) return Fail(st.error());
      return TreeWalkStep::kContinue;
    });
    if (!walked) return Fail(walked.error());
    if (auto st = zip.Close(); !st) return Fail(st.error());
  }
  // 6. to 9.
  options.report("verifyArtifact", "");
  const PlatformSpec platform = options.currentPlatform();
  // The project's fingerprint is worked out again here, so edits made since the build fail the
  // export instead of yielding a file that no longer fits.
  auto info = InspectQNAppNativeArtifact(projectDir, temp, platform.os, platform.arch);
  if (!info) return Fail(info.error());
  // Last point where cancelling leaves an earlier output untouched. rename() then replaces it in
  // one step, so a reader finds the old file or the new one.
  if (cancel.Done()) return Fail(cancel.Err());
  if (::rename(temp.c_str(), outputPath.c_str()) != 0) return Fail(Error::System("rename", temp, errno));
  removeTemp.keep = true;
  // 10.
  info->path = outputPath;
  return info;
}

}  // namespace quarnel::packages
