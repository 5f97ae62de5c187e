/*
 * Hashes a project's sources and a compiled release tree, and writes the record that ties the two
 * together. Both walks send regular files through one digest helper and gather the results in a
 * sorted map, so the order in which a walk meets its entries does not matter. The source walk
 * folds its map into a single fingerprint. The release walk returns its map whole, and the receipt
 * stores it beside a fingerprint passed in by the caller.
 */
#include "packages/build/native_receipt.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "base/tree_walk.h"
#include "packages/archive/package_files.h"
#include "packages/build/build_config.h"

namespace quarnel::packages {

namespace {

// The digest of a regular file a walk met; `refused` when something else stands there now.
Result<std::string> walkedFileDigest(const TreeWalkEntry& e, const std::string& refused) {
  auto fd = OpenWalkedFile(e);
  // The walk saw a regular file, but it can be replaced before this open. That one error code
  // becomes the caller's message, so both moments of detection read alike; other errors pass
  // through.
  if (!fd) {
    if (fd.error().code() == kNotWalkedFileCode) return Fail(Error(refused));
    return Fail(fd.error());
  }
  auto digest = fdSHA256(fd->get(), e.path);
  if (!digest) return Fail(digest.error());
  return std::move(digest->hex);
}

}  // namespace

Result<std::string> qnappSourceFingerprint(const std::string& projectDir) {
  std::map<std::string, std::string> digests;
  auto walked = WalkTreeNoFollow(projectDir, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    const ProjectPathDecision d = qnappProjectPathDecision(e.rel);
    // Tested before the entry's type, so a link at a left-out path does not fail the fingerprint.
    // The suffix is compared in lower case: "App.QNBUILD" is left out too.
    const bool leftOut = d.skip || HasSuffix(ToLower(d.path), ".qnbuild") || d.path == kQNAppNativeReceiptFile;
    if (leftOut) return TreeWalkStep::kSkipDir;
    if (e.IsDir()) return TreeWalkStep::kContinue;
    const std::string refused = "源码指纹不支持符号链接或特殊文件: " + d.path;
    if (!e.IsRegular()) return Fail(Error(refused));
    auto digest = walkedFileDigest(e, refused);
    if (!digest) return Fail(digest.error());
    digests[d.path] = std::move(*digest);
    return TreeWalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  SHA256Hasher hasher;
  for (const auto& [path, digest] : digests) {
    hasher.Update(path);
    // The explicit length keeps the NUL byte; a bare "\0" literal would convert to an empty view.
    // A POSIX path cannot contain NUL, so path and digest cannot run together.
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(digest);
    hasher.Update("\n");
  }
  return hasher.FinishHex();
}

Result<std::string> qnappFileDigest(const std::string& path) {
  auto digest = fileSHA256Hex(path);
  if (!digest) return Fail(digest.error());
  return std::move(digest->hex);
}

Result<std::map<std::string, std::string>> nativeReleaseHashes(const std::string& treeRoot) {
  std::map<std::string, std::string> digests;
  auto walked = WalkTreeNoFollow(treeRoot, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    // A receipt cannot hold its own digest, so the root one is passed over;
    // "sub/qnapp.native.json" is still hashed. Directories add no entry, so an empty one leaves no
    // trace in the result.
    if (e.IsDir() || e.rel == kQNAppNativeReceiptFile) return TreeWalkStep::kContinue;
    const std::string refused = "平台产物只能包含普通文件: " + e.rel;
    if (!e.IsRegular()) return Fail(Error(refused));
    auto digest = walkedFileDigest(e, refused);
    if (!digest) return Fail(digest.error());
    digests[e.rel] = std::move(*digest);
    return TreeWalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  return digests;
}

Status writeQNAppNativeReceipt(const std::string& treeRoot, std::string_view sourceSha256, std::string_view os,
                               std::string_view arch, const Manifest& manifest) {
  if (manifest.web() == nullptr) return Fail("应用清单没有声明 runtime.web，无法写入编译回执");
  // Hashed before the receipt is written, so the rest of the tree must already be final, app.json
  // included.
  auto files = nativeReleaseHashes(treeRoot);
  if (!files) return Fail(files.error());
  qnappNativeReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.appId = manifest.appId;
  receipt.version = manifest.version;
  receipt.sourceSha256 = std::string(sourceSha256);
  receipt.platform = PlatformSpec{std::string(os), std::string(arch)};
  receipt.web = *manifest.web();
  receipt.files = std::move(*files);
  return WriteFileAtomic(path::Join({treeRoot, kQNAppNativeReceiptFile}), EncodeRecordJSON(receipt, 2) + "\n", 0644);
}

}  // namespace quarnel::packages
