/*
 * Produces the folder to be packed, either this platform's compiled tree or a merge of several
 * platforms' trees. Imported artifacts are matched to targets first, then the local build runs,
 * and its receipt becomes the reference for the source fingerprint and the shared files. In a
 * merge the shared files are copied once and each backend goes into its own folder, after which a
 * new app.json and then a new receipt are written. Temporary folders are owned by objects
 * throughout, so an early return cleans up and success hands one folder to the caller.
 */
#include "packages/build/prepare_build.h"

#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/tree_walk.h"
#include "packages/archive/manifest_files.h"
#include "packages/build/native_artifact.h"
#include "packages/build/native_build.h"
#include "packages/build/native_receipt.h"
#include "packages/signer_analysis.h"

namespace quarnel::packages {

namespace {

bool prepareBuildSamePlatform(const PlatformSpec& a, const PlatformSpec& b) { return a.os == b.os && a.arch == b.arch; }

// A tree's qnapp.native.json; keys this build does not know are passed over.
Result<qnappNativeReceipt> readTreeReceipt(const std::string& tree) {
  auto text = ReadFile(path::Join({tree, kQNAppNativeReceiptFile}));
  if (!text) return Fail(text.error());
  return DecodeRecordJSON<qnappNativeReceipt>(*text);
}

// The files every platform shares: all but app.json and the backend.
std::map<std::string, std::string> commonFiles(const qnappNativeReceipt& receipt) {
  // The result holds paths with their digests, so comparing two such maps finds missing, extra and
  // altered files at once. "backend/run" is dropped, while "static/backend/run" stays because only
  // the start of the path is tested.
  std::map<std::string, std::string> out;
  for (const auto& [rel, digest] : receipt.files) {
    if (rel == "app.json" || rel.starts_with("backend/")) continue;
    out.emplace(rel, digest);
  }
  return out;
}

std::string lastElement(const std::string& p) {
  // "backend/bin/server" gives "server"; a name without a slash, or an empty one, comes back
  // unchanged.
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<QNAppPreparedBuild> PrepareQNAppBuild(const std::string& projectDir, const QNAppBuildOptions& options) {
  // 1.
  auto targets = qnappNativeSelections(projectDir, options);
  if (!targets) return Fail(targets.error());
  const PlatformSpec current = options.currentPlatform();

  // 2. Every artifact is matched and extracted before anything compiles; the extracted trees
  // go when the preparation returns.
  std::vector<std::optional<QNAppNativeArtifact>> matched(targets->size());
  // Slot i of `matched` belongs to target i. Each artifact takes the first free target it can be
  // read for: with B and C open, one that fits C leaves only B for the next. The current platform
  // is passed over because its tree comes from the local build.
  for (const auto& artifactPath : options.ArtifactPaths) {
    std::optional<Error> last;
    bool found = false;
    for (size_t i = 0; i < targets->size() && !found; ++i) {
      const PlatformSpec& target = (*targets)[i];
      if (matched[i] || prepareBuildSamePlatform(target, current)) continue;
      auto artifact = readQNAppNativeArtifact(projectDir, artifactPath, target.os, target.arch);
      if (artifact) {
        matched[i] = std::move(*artifact);
        found = true;
      } else {
        last = artifact.error();
      }
    }
    // `last` stays empty when no open target was left to try, and the message then ends after the
    // colon.
    if (!found) return Fail(Error("额外平台产物无法匹配: " + (last ? last->text() : std::string())));
  }

  // 3. and 4.
  auto native = prepareQNAppNativeBuild(projectDir, options);
  if (!native) return Fail(native.error());
  // With one target the native build's folder is already the result. Moving `temp` into `owned`
  // keeps the folder alive after `native` is destroyed here.
  if (targets->size() == 1) {
    QNAppPreparedBuild out;
    out.dir = native->releaseDir;
    out.info = native->info;
    out.files = native->files;
    out.bytes = native->bytes;
    out.owned = std::move(native->temp);
    return out;
  }

  // 5. to 7. From here on a failure removes the merge folder and the native build's folder
  // (both owned by locals).
  options.report("merge", "");
  const std::string& release = native->releaseDir;
  auto releaseManifest = loadManifestFromDirectory(release);
  if (!releaseManifest) return Fail(releaseManifest.error());
  // The web section is dereferenced below, both to copy it and to replace it in the merged
  // manifest, so its absence must end the merge here.
  if (!releaseManifest->web()) return Fail(Error("编译产物的 app.json 缺少 runtime.web"));
  auto mergeDir = TempDir::Make("qnapp-multi-native-");
  if (!mergeDir) return Fail(mergeDir.error());
  const std::string merge = mergeDir->path();
  const CancelToken& cancel = options.Context;

  // 8. and 9.
  auto currentReceipt = readTreeReceipt(release);
  if (!currentReceipt) return Fail(currentReceipt.error());
  // This tree's shared files are the reference that the loop below holds each target to. Copying
  // goes by the receipt's list, so a file the receipt does not name is not carried over.
  const auto common = commonFiles(*currentReceipt);
  for (const auto& [rel, digest] : common) {
    if (auto st = copyQNAppReleaseTree(cancel, path::Join({release, rel}), path::Join({merge, rel})); !st) {
      return Fail(st.error());
    }
  }

  // 10. and 11.
  WebRuntimeSpec web = *releaseManifest->web();
  // Kept before the field is cleared, because the manifest's entry is compared with it further
  // down.
  const std::string oldExecutable = web.executable;
  // These values describe a single backend, and the merged tree has one per platform. The target
  // list is emptied as well and filled again by the loop, in target order.
  web.executable.clear();
  web.pythonAdapter.clear();
  web.pythonPath.clear();
  web.nativeTargets.clear();
  for (size_t i = 0; i < targets->size(); ++i) {
    const PlatformSpec& target = (*targets)[i];
    const bool isCurrent = prepareBuildSamePlatform(target, current);
    // Catches a target for which no artifact was given, and must come before `matched[i]` is
    // dereferenced on the next line.
    if (!isCurrent && !matched[i]) return Fail(Error("额外平台产物无法匹配: " + target.os + "/" + target.arch));
    const std::string tree = isCurrent ? release : matched[i]->tree.path();
    auto receipt = readTreeReceipt(tree);
    if (!receipt) return Fail(receipt.error());
    // Equal fingerprints mean both backends were recorded against the same sources. The current
    // tree passes trivially, being compared with its own receipt.
    if (receipt->sourceSha256 != currentReceipt->sourceSha256) {
      return Fail(Error("编译期间项目发生变化，请重新导入同一份源码的产物"));
    }
    if (commonFiles(*receipt) != common) return Fail(Error("不同平台的公共资源不一致，请使用同一份项目重新构建"));
    // For "linux" and "arm64" the tree's "backend" folder is copied to "backend/linux-arm64", and
    // an executable recorded as "backend/server" is listed as "backend/linux-arm64/server".
    const std::string folder = target.os + "-" + target.arch;
    if (auto st = copyQNAppReleaseTree(cancel, path::Join({tree, "backend"}), path::Join({merge, "backend", folder}));
        !st) {
      return Fail(st.error());
    }
    const std::string executable = receipt->web ? receipt->web->executable : std::string();
    web.nativeTargets.push_back(WebNativeTarget{target.os, target.arch, "backend/" + folder + "/" + lastElement(executable)});
  }

  // 12. and 13.
  Manifest merged = *releaseManifest;
  merged.runtime->web = web;
  merged.runtime->requirements.clear();
  merged.platforms = *targets;
  // An entry that named the old executable would point at a path the merge has moved, so it is set
  // to the receipt, which is written at the merged root below. Other entries are kept.
  if (merged.entry == oldExecutable) merged.entry = kQNAppNativeReceiptFile;
  // app.json goes first because the receipt records the digest of each file in the tree, this one
  // included.
  if (auto st = WriteManifest(path::Join({merge, "app.json"}), merged); !st) return Fail(st.error());
  if (auto st = writeQNAppNativeReceipt(merge, currentReceipt->sourceSha256, current.os, current.arch, merged); !st) {
    return Fail(st.error());
  }

  // 14. and 15.
  if (auto st = validateProjectFiles(merge, merged); !st) return Fail(st.error());
  // Hashes the project again after the copying. A project that can no longer be read gives the
  // same message as one that has changed.
  auto now = qnappSourceFingerprint(projectDir);
  if (!now || *now != currentReceipt->sourceSha256) return Fail(Error("合并期间项目内容已变化，请保存后重新构建"));

  // 16.
  native->Cleanup();
  QNAppPreparedBuild out;
  out.info = native->info;
  out.info.targets = *targets;
  // Counts what really stands in the merged folder, app.json and the new receipt included.
  auto walked = WalkTreeNoFollow(merge, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    if (!e.IsDir()) {
      ++out.files;
      out.bytes += e.st.st_size;
    }
    return TreeWalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  out.dir = merge;
  // From here the returned object removes the folder; `merge` is a separate copy of the path, so
  // the move does not affect it.
  out.owned = std::move(*mergeDir);
  return out;
}

}  // namespace quarnel::packages
