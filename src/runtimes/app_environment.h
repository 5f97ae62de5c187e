// The environments apps declare (Python itself and groups of Python packages): the check of
// each dependency, the install of one with its output streamed as "env:log" events, and the
// built-in dependency table of two older apps that declare none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "runtimes/platform_runtime.h"

namespace quarnel::runtimes {

inline constexpr const char* kEventEnvLog = "env:log";
inline constexpr const char* kPythonDownloadsURL = "https://www.python.org/downloads/";
inline constexpr const char* kEnvCheckStillFailing = "安装命令完成，但依赖检测仍未通过";

// One dependency as the interface sees it.
struct EnvDependency {
  std::string id;
  std::string label;
  std::string color;
  std::string name;
  std::string desc;
  bool isSystem = false;
  std::string cmd;
  std::string status;   // "installed" or "missing"; empty before a check
  std::string version;  // empty when unknown
};
void to_json(json& j, const EnvDependency& d);

struct EnvCheckResult {
  std::string appId;
  bool allInstalled = false;
  std::string checkedAt;
  std::vector<EnvDependency> dependencies;
};
void to_json(json& j, const EnvCheckResult& r);

struct EnvInstallResult {
  std::string appId;
  std::string dependencyId;
  std::string status;             // "installed" or "failed"
  std::string error;              // omitted when empty
  std::vector<std::string> logs;  // at most 200; never null
  EnvDependency dependency;
};
void to_json(json& j, const EnvInstallResult& r);

// The declared record of a spec (status and version empty).
EnvDependency envDependencyFromSpec(const envDependencySpec& spec);

// The built-in table of an app that has one.
std::optional<std::vector<envDependencySpec>> legacyEnvDependencySpecs(const std::string& appID);

// "python": the interpreter's "--version" (5 s); another id with a check script: its
// trimmed output (10 s); anything else stays "missing".
EnvDependency checkEnvDependency(const envDependencySpec& spec);

// Checks each dependency in order.
EnvCheckResult EnvCheck(const std::string& appID, const std::vector<envDependencySpec>& specs);

// Installs one dependency's packages into the managed Python environment under the
// runtime install lock. Errors only for an unknown or system dependency.
Result<EnvInstallResult> EnvInstall(EventSink* sink, const std::string& appID, const std::string& dependencyID,
                                    const std::vector<envDependencySpec>& specs);

}  // namespace quarnel::runtimes
