// Native platform artifacts (.qnbuild files): one platform's compiled release tree moved from
// the machine that built it to the one that packs the app. A .qnbuild file is a ZIP archive
// with one deflated entry per file of the tree (no folder entries), named by its "/"-separated
// path, with the file's time and mode; its qnapp.native.json receipt ties it to the project's
// sources, manifest and platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/archive/temp_dir.h"
#include "packages/build/build_records.h"
#include "packages/build/native_receipt.h"
#include "packages/json_record.h"

namespace quarnel::packages {

// The largest receipt read from an artifact.
inline constexpr int64_t kMaxQNAppNativeReceiptBytes = 1 << 20;

// What the interface is told about an artifact.
struct QNAppNativeArtifactInfo {
  std::string path;
  std::string appId;
  std::string version;
  std::string os;
  std::string arch;
  std::string sourceSha256;
  int64_t bytes = 0;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("path", s.path, kAlways);
    v("appId", s.appId, kAlways);
    v("version", s.version, kAlways);
    v("os", s.os, kAlways);
    v("arch", s.arch, kAlways);
    v("sourceSha256", s.sourceSha256, kAlways);
    v("bytes", s.bytes, kAlways);
  }
};

// An artifact's tree extracted into "qnapp-native-artifact-*", removed with `tree`.
struct QNAppNativeArtifact {
  TempDir tree;
  qnappNativeReceipt receipt;
};

// The build targets of a python pack: the options' Targets (or the current platform alone),
// each once and each passing the manifest check, the current platform among them, and one
// artifact for every other target.
Result<std::vector<PlatformSpec>> qnappNativeSelections(const std::string& projectDir,
                                                        const QNAppBuildOptions& options);

// Every chosen artifact matches a distinct target other than the current platform.
Status ValidateQNAppNativeSelections(const std::string& projectDir, const QNAppBuildOptions& options);

// Extracts the artifact and checks it against the project for os/arch: archive limits and
// names, the receipt (strict, at most 1 MiB), the app, version, fingerprint and platform, the
// web declaration, every file's digest, the backend executable, and a trial release copy.
Result<QNAppNativeArtifact> readQNAppNativeArtifact(const std::string& projectDir, const std::string& artifactPath,
                                                    std::string_view os, std::string_view arch);

// The same, answering the description and leaving nothing behind.
Result<QNAppNativeArtifactInfo> InspectQNAppNativeArtifact(const std::string& projectDir,
                                                          const std::string& artifactPath, std::string_view os,
                                                          std::string_view arch);

// Builds the current platform and writes its .qnbuild file to `outputPath` (any letter case
// of the extension), verified by inspection before it replaces an earlier file there.
// Reports "writeArtifact" and "verifyArtifact" after the build's own stages.
Result<QNAppNativeArtifactInfo> ExportQNAppNativeArtifact(const std::string& projectDir, const std::string& outputPath,
                                                         const QNAppBuildOptions& options);

}  // namespace quarnel::packages
