// The analysis of a project folder before it is packed: the app's identity from its
// manifest, the suggested file name, what the package will carry and leave out, and whether
// the Python source-protection build can run; with the project file checks that packing and
// the native build share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/build/build_records.h"
#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

struct QNAppSignerPackageAnalysis {
  std::string sourcePath;  // absolute
  std::string sourceName;  // the folder's last element
  std::string suggestedFilename;
  std::string appId;
  std::string name;
  std::string version;
  std::string entry;
  std::string sourceStatus;   // "project_dir"
  std::string sourceLabel;    // "项目目录"
  std::string sourceSummary;
  std::string warning;  // the first of warnings
  std::vector<std::string> warnings;
  int64_t estimatedFiles = 0;
  int64_t estimatedBytes = 0;
  std::vector<std::string> skippedPaths;  // byte order
  std::string actionLabel;  // "打包并签名"
  bool canSelfSign = true;
  std::vector<PlatformSpec> platforms;  // the manifest's; [] rather than null
  std::optional<QNAppBuildInfo> build;  // when qnapp.build.json fits this machine
  std::string buildError;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("sourcePath", s.sourcePath, kAlways);
    v("sourceName", s.sourceName, kAlways);
    v("suggestedFilename", s.suggestedFilename, kIfSet);
    v("appId", s.appId, kAlways);
    v("name", s.name, kAlways);
    v("version", s.version, kAlways);
    v("entry", s.entry, kIfSet);
    v("sourceStatus", s.sourceStatus, kAlways);
    v("sourceLabel", s.sourceLabel, kAlways);
    v("sourceSummary", s.sourceSummary, kAlways);
    v("warning", s.warning, kIfSet);
    v("warnings", s.warnings, kIfSet);
    v("estimatedFiles", s.estimatedFiles, kAlways);
    v("estimatedBytes", s.estimatedBytes, kAlways);
    v("skippedPaths", s.skippedPaths, kIfSet);
    v("actionLabel", s.actionLabel, kIfSet);
    v("canSelfSign", s.canSelfSign, kAlways);
    v("platforms", s.platforms, kNonNull);
    v("build", s.build, kIfSet);
    v("buildError", s.buildError, kIfSet);
  }
};

// A project's manifest: app.json, else manifest.json, read whole and parsed.
struct ProjectManifest {
  std::string bytes;
  std::string path;  // the file it came from
  Manifest manifest;
};

// What the audit of a project folder found.
struct ProjectAudit {
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> skippedPaths;  // byte order
  std::vector<std::string> warnings;
};

// A path the manifest names, labelled "入口文件" or "图标文件": empty passes; "<label>配置无效。"
// when only "./" or "." is left, "<label>必须位于应用项目目录内。" when it leaves the folder,
// "<label>位于会被自动排除的开发目录中，请移动到可打包目录后再试。" when packing leaves it out.
Status validateProjectPathWillBePackaged(std::string_view relativePath, std::string_view label);

// The manifest's entry (which must exist and not be a folder), its icon path (which need not
// exist) and the native executables of its web runtime's nativeTargets.
Status validateProjectFiles(const std::string& projectDir, const Manifest& manifest);

// "<name>-<version>-<suffix>.qnapp" with the name made safe for a file name ("qnapp" when
// nothing is left) and the version left out when blank; the suffix defaults to "signed".
std::string suggestedQNAppFilename(std::string_view name, std::string_view version, std::string_view suffix);

}  // namespace quarnel::packages
