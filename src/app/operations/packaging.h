// Packing QNAPP projects from the interface: the one build slot of the application object
// (its record, progress events, time limit and cancellation), the developer signer's
// operations, packing with its checks and save dialog, and the build-environment and
// platform-artifact operations. The routines themselves belong to the packages library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"
#include "packages/build/build_records.h"
#include "packages/json_record.h"
#include "packages/signer_analysis.h"

namespace quarnel::app {

class App;

inline constexpr const char* kQNAppBuildRunning = "已有 QNAPP 构建正在进行，请等待完成或取消";
inline constexpr const char* kQNAppBuildIDTooLong = "构建操作 ID 过长";
inline constexpr const char* kQNAppResignRefused = "当前签名工具只支持 QNAPP 项目文件夹，不支持对已有 .qnapp 重新签名。";
inline constexpr const char* kQNAppPasswordMismatch = "两次输入的密码不一致";
inline constexpr const char* kQNAppPasswordTooShort = "导入密码至少需要 6 个字符";
inline constexpr const char* kQNAppArtifactsNeedPython = "平台产物只适用于源码保护打包";
inline constexpr const char* kQNAppPackCancelled = "已取消打包";
inline constexpr const char* kCanvasNotQNApp = "当前画布不是 QNAPP 项目";
inline constexpr const char* kCanvasQNAppNoRoot = "当前 QNAPP 项目缺少根目录";
inline constexpr const char* kSignerUnavailable = "签名服务不可用";
inline constexpr const char* kEventQNAppBuildProgress = "qnapp-build:progress";

// The longest operation id a build accepts, in bytes; the record's line limits.
inline constexpr size_t kQNAppBuildIDMax = 128;
inline constexpr size_t kQNAppBuildLineBytes = 2000;
inline constexpr size_t kQNAppBuildLinesKept = 80;
// The shortest import password, in characters.
inline constexpr size_t kQNAppImportPasswordMin = 6;
// How long one build may run.
inline constexpr std::chrono::seconds kQNAppBuildTimeLimit{1800};

// What the interface sees of the last build. All empty before the first one; a finished
// build's record stays until the next begins.
struct QNAppBuildOperation {
  std::string operationId;
  std::string stage;  // "environment" at the start, the routines' stages, then done/failed/cancelled
  std::vector<std::string> lines;  // the last 80 output lines, each at most 2000 bytes
  bool active = false;
  bool cancelRequested = false;
};
void to_json(json& j, const QNAppBuildOperation& op);

// A reserved build slot: the options the build routine runs with (its token, runtime root and
// progress reporter) and the finishing call, made exactly once with the routine's outcome.
struct QNAppBuildLease {
  packages::QNAppBuildOptions options;
  std::function<void(const Status& outcome)> finish;
};

// The packing request of the interface.
struct QNAppSignerPackOptions {
  std::string mode;  // "normal" (also empty) or "python"
  bool enablePassword = false;
  std::string packagePassword;
  std::string confirmPassword;
  std::string operationId;
  std::vector<packages::PlatformSpec> targets;
  std::vector<std::string> artifactPaths;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("mode", s.mode, packages::kIfSet);
    v("enablePassword", s.enablePassword, packages::kAlways);
    v("packagePassword", s.packagePassword, packages::kIfSet);
    v("confirmPassword", s.confirmPassword, packages::kIfSet);
    v("operationId", s.operationId, packages::kIfSet);
    v("targets", s.targets, packages::kIfSet);
    v("artifactPaths", s.artifactPaths, packages::kIfSet);
  }
};
// The request from its JSON object, keys read as the package records read theirs.
Result<QNAppSignerPackOptions> qnappPackOptionsFromJSON(const json& v);

// The chosen output file with its name cleaned for a package: the stem's path, drive and
// pipe characters become "-", "?", '"', "<" and ">" go, runs of white space become one "-",
// doubled "-" collapse, "." and blanks are trimmed ("qnapp" when nothing is left); the
// extension is kept when it is ".qnapp" in any letter case, else replaced by ".qnapp".
std::string sanitizeQNAppOutputPath(std::string_view path);

// The file name the save dialog proposes for a pack: the analysis's suggested name (trimmed);
// a python pack for more than one target drops the name's "-<os>-<arch>.qnapp" ending of the
// build platform and ends in "-universal.qnapp"; an empty name is the project folder's last
// element.
std::string qnappDefaultPackageName(const packages::QNAppSignerPackageAnalysis& analysis, std::string_view mode,
                                    size_t targets, std::string_view projectDir);

// Packs, signs and saves the project folder: checks, the save dialog, then the build slot
// around the signer's pack.
Result<json> QNAppSignerPackageProject(App& app, const std::string& projectDir, const QNAppSignerPackOptions& options);
// The same in the mode "normal" with the three password values and the operation id.
Result<json> QNAppSignerBuildAndSavePackage(App& app, const std::string& projectDir, bool enablePassword,
                                            const std::string& password, const std::string& confirmation,
                                            const std::string& operationID);
// Packs the Canvas's current project when it is a QNAPP project, without a password.
Result<json> CanvasBuildAndPackageCurrentQNAppProject(App& app, const std::string& operationID);

// The signer, build and packaging operations, added to the table.
void bindPackagingOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
