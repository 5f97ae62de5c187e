// The records that packing and the source-protection builds share: the pack mode, the
// options of one build, its progress reports and the record of what was built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// "normal": the project is packed unchanged; "python": its Python web backend is compiled
// and the package carries the compiled backend in place of the sources.
using QNAppPackMode = std::string;
inline constexpr std::string_view kQNAppPackModeNormal = "normal";
inline constexpr std::string_view kQNAppPackModePython = "python";

// "" and "normal" give "normal", "python" gives "python"; anything else (other letter cases
// and blanks included) fails with "不支持的 QNAPP 打包方式: <mode>".
Result<QNAppPackMode> NormalizeQNAppPackMode(std::string_view mode);

// One progress report; the interface stamps operationId.
struct QNAppBuildProgress {
  std::string operationId;
  std::string stage;  // "environment", "compile", "release", "merge", "package", ...
  std::string line;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("operationId", s.operationId, kAlways);
    v("stage", s.stage, kAlways);
    v("line", s.line, kIfSet);
  }
};

// How a compiled backend was made.
struct QNAppBuildInfo {
  std::string compiler;  // "nuitka"
  std::string entry;     // the configuration's python.entry
  std::string os;
  std::string arch;
  std::vector<PlatformSpec> targets;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("compiler", s.compiler, kAlways);
    v("entry", s.entry, kAlways);
    v("os", s.os, kAlways);
    v("arch", s.arch, kAlways);
    v("targets", s.targets, kIfSet);
  }
};

// Runs the compile command in place of the build command runner: (token, interpreter,
// arguments, working folder, environment as "NAME=value", one call per output line).
using QNAppCompilerRunner =
    std::function<Status(const CancelToken&, const std::string&, const std::vector<std::string>&, const std::string&,
                         const std::vector<std::string>&, const std::function<void(std::string_view)>&)>;

// The options of one pack or build; kept in memory only.
struct QNAppBuildOptions {
  QNAppPackMode Mode;
  CancelToken Context;            // a default token never ends
  std::string PythonExecutable;   // empty: the managed build interpreter
  std::string RuntimeRoot;        // empty: the default build runtime root
  std::function<void(const QNAppBuildProgress&)> Progress;  // may be empty
  std::vector<PlatformSpec> Targets;       // platforms to pack
  std::vector<std::string> ArtifactPaths;  // .qnbuild files of other platforms to merge

  // Internal. Replaces the runner of the compile command; when set, PythonExecutable is used
  // as given without the readiness check.
  QNAppCompilerRunner runCompiler;
  // Internal. The platform to build for; absent: the one this program runs on.
  std::optional<PlatformSpec> platform;

  // The platform to build for: `platform` when set, else HostOS()/HostArch().
  PlatformSpec currentPlatform() const;
  // Hands a report to Progress when there is one.
  void report(std::string_view stage, std::string_view line) const;
};

}  // namespace quarnel::packages
