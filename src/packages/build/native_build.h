// The source-protection build of a local Python web app for one platform: a snapshot of the
// project compiled into a standalone native program, laid out as a release tree with the
// rewritten app.json and the receipt, in a temporary folder the result owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "packages/archive/temp_dir.h"
#include "packages/build/build_config.h"
#include "packages/build/build_records.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// What a build made. The release tree lives in `temp` (quarnel-qnapp-build-*) until
// Cleanup() or the object's end removes it.
struct QNAppNativeBuild {
  std::string releaseDir;
  QNAppBuildInfo info;
  int64_t files = 0;  // non-folder entries of the release tree
  int64_t bytes = 0;  // their sizes
  TempDir temp;
  void Cleanup() { temp.Remove(); }
};

// Builds the project for the options' current platform; on failure nothing is left on disk.
// Uses Context, PythonExecutable, RuntimeRoot, Progress (stages "environment", "compile" with
// the compiler's lines, "release"), runCompiler and platform.
Result<QNAppNativeBuild> prepareQNAppNativeBuild(const std::string& projectDir, const QNAppBuildOptions& options);

// Copies a release file or folder to `destination`: links resolved within the source (a file
// source: its folder), no folder links, no sources, keys or special files, left-out paths,
// qnapp.build.json and debug symbols skipped. The token is tested at every entry.
Status copyQNAppReleaseTree(const CancelToken& cancel, const std::string& source, const std::string& destination);

// ---- Inner steps, exposed for their tests ----

// The output name for the os: `outputName`, ".exe" added for windows.
std::string qnappNativeOutputName(const QNAppBuildConfig& config, std::string_view os);
// The compiler's arguments after the interpreter.
std::vector<std::string> qnappCompileArguments(const QNAppBuildConfig& config, std::string_view os,
                                               const std::string& snapshot, const std::string& nativeDir,
                                               const std::string& reportPath);
// The compiler environment of the root with PYTHONPATH=<snapshot>[:<snapshot>/<sourcePath>...].
std::vector<std::string> qnappCompileEnvironment(const QNAppBuildConfig& config, std::string_view runtimeRoot,
                                                 const std::string& snapshot);
// The project's packed part copied to `snapshot`: links refused ("QNAPP项目目录包含符号链接，
// 暂不支持打包。"), special files refused unopened ("QNAPP项目目录包含不支持的特殊文件: <path>").
Status copyQNAppProjectSnapshot(const std::string& projectDir, const std::string& snapshot);
// The snapshot's manifest rewritten for the compiled backend.
Manifest rewriteQNAppNativeManifest(Manifest manifest, const QNAppBuildConfig& config, const PlatformSpec& platform);

}  // namespace quarnel::packages
