// qnapp.build.json, the build configuration of a project packed in the mode "python": how it
// is read, the rule every path named in it passes, and whether an app can be compiled for a
// platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

inline constexpr const char* kQNAppBuildConfigFile = "qnapp.build.json";
// The largest qnapp.build.json that is read.
inline constexpr int64_t kMaxQNAppBuildConfigBytes = 65536;

// What to compile.
struct QNAppPythonBuildSpec {
  std::string entry;                         // project-relative ".py" script of the web backend
  std::vector<std::string> sourcePaths;      // project-relative folders on the module search path
  std::vector<std::string> includePackages;  // dotted module names the compiler must include
  std::string outputName;                    // the executable's name (".exe" added for windows)
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("entry", s.entry, kAlways);
    v("sourcePaths", s.sourcePaths, kIfSet);
    v("includePackages", s.includePackages, kIfSet);
    v("outputName", s.outputName, kAlways);
  }
};

struct QNAppBuildConfig {
  int64_t schemaVersion = 0;  // 1
  QNAppPythonBuildSpec python;
  std::vector<std::string> assets;    // project-relative files or folders copied beside the backend
  std::vector<PlatformSpec> targets;  // the platforms the app is built for
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("schemaVersion", s.schemaVersion, kAlways);
    v("python", s.python, kAlways);
    v("assets", s.assets, kAlways);
    v("targets", s.targets, kAlways);
  }
};

// Reads and checks the project's qnapp.build.json; nothing (and no error) when the project
// has none. The file must be a regular file of at most 64 KiB, looked at without following
// a link and opened without following one ("qnapp.build.json 必须是小于 64 KiB 的普通 JSON
// 文件"); it holds one JSON object whose keys (matched ignoring case) are all known at every
// depth ("qnapp.build.json: <decoder message>", "qnapp.build.json 只能包含一个 JSON 对象").
// Then, in order: schemaVersion and outputName, the entry's ".py" extension, the entry, the
// source paths and the assets through qnappBuildPath, the package names and the targets,
// each failure with its own message.
Result<std::optional<QNAppBuildConfig>> ReadQNAppBuildConfig(const std::string& projectDir);

// The project path `relative` with every link resolved, which must stay inside the project:
// `编译路径必须是项目内的相对路径: "<path>"` for a path that is empty, ".", not clean, absolute,
// leaving the folder or holding "\", ":", NUL, CR or LF; the resolution's own error (a
// missing path); "编译路径越出项目目录: <path>" when a link leads out of the project.
Result<std::string> qnappBuildPath(const std::string& projectDir, std::string_view relative);

// Whether the app the manifest describes can be compiled for os/arch: a local web app
// without commands, started as `<python…> <entry> …` from the project root, needing no
// runtime beyond "base-runtime" and "python-runtime", and built for a platform that is among
// the configuration's targets and the manifest's platforms.
Status validateQNAppBuildManifest(const QNAppBuildConfig& config, std::string_view os, std::string_view arch,
                                  const Manifest& manifest);

}  // namespace quarnel::packages
