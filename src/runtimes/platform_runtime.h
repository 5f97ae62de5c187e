// The five platform runtimes the interface shows: named bundles of tools that apps and
// Canvas features run on (Python with a set of distributions, the shared managed Node/npm,
// ffmpeg, the video tool chain). This file holds the fixed catalogue, the status record,
// the probes that decide each runtime's status and the rules for what an app needs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runtimes/component_store.h"

namespace quarnel::runtimes {

inline constexpr const char* kBaseRuntimeID = "base-runtime";
inline constexpr const char* kCanvasSupportRuntimeID = "canvas-support-runtime";
inline constexpr const char* kAIImageRuntimeID = "ai-image-runtime";
inline constexpr const char* kVideoRuntimeID = "video-runtime";
inline constexpr const char* kAdvancedAnalysisRuntimeID = "advanced-analysis-runtime";

inline constexpr const char* kRuntimeBuiltin = "builtin";
inline constexpr const char* kRuntimeInstalled = "installed";
inline constexpr const char* kRuntimeRepairRequired = "repair_required";
inline constexpr const char* kRuntimeMissing = "missing";
inline constexpr const char* kRuntimeUnchecked = "unchecked";

// One row of the catalogue; never serialised.
struct platformRuntimeSpec {
  std::string ID;
  std::string Name;
  std::string Desc;
  bool Builtin = false;
  bool Installable = false;
  std::string Hint;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Packages;    // Python distributions installed with pip and probed
  std::vector<std::string> Components;  // component names shown for the runtime
};

// The status of one runtime as the interface receives it and its status file stores it.
struct PlatformRuntime {
  std::string id;
  std::string name;
  std::string desc;
  bool builtin = false;
  bool installable = false;
  std::string status;
  std::string version;                        // parts joined by " / "
  std::string hint;                           // omitted when empty
  std::vector<std::string> capabilities;      // always written
  std::vector<std::string> components;        // omitted when empty
  std::vector<std::string> missingComponents;  // omitted when empty
  std::vector<ComponentState> componentStates;  // omitted when empty
  std::string checkedAt;                      // omitted when empty
  bool operator==(const PlatformRuntime&) const = default;
};
void to_json(ordered_json& j, const PlatformRuntime& r);
void to_json(json& j, const PlatformRuntime& r);
void from_json(const json& j, PlatformRuntime& r);

// A runtime is ready when its status is "builtin" or "installed".
bool runtimeReady(const std::string& status);

// A fresh copy of the five rows, in catalogue order.
std::vector<platformRuntimeSpec> platformRuntimeSpecs();
// The rows by id.
std::map<std::string, platformRuntimeSpec> runtimeSpecByID();
// The record a check starts from: the row's fields, its capabilities, and "python" followed
// by its components (duplicates dropped, first kept).
PlatformRuntime runtimeRecordFromSpec(const platformRuntimeSpec& spec);

// ---- Probes ----

// "python" or not: ffmpeg and Chromium probes read the first line of a tool's version
// output. Runs under a shared hold of the execution components, 5 s, own process group;
// "" when the run fails.
std::string firstVersionOutput(const std::string& executable, const std::vector<std::string>& args);

// The interpreter's version ("v3.11.2"), or the lookup or run failure.
Result<std::string> python3Version();
// The installed version of a distribution ("v10.0.0"), or the run failure.
Result<std::string> pythonPackageVersion(const std::string& name);
// The version word of a tool's banner line ("ffmpeg version 5.1 ..." -> "5.1"), or "".
std::string runtimeToolVersion(const std::string& text);
// The hint shown with a status: the missing components named before the row's hint.
std::string runtimeHint(const std::string& hint, const std::string& status,
                        const std::vector<std::string>& missing);
// "Python v3.11 / Pillow v10 / ..." from the kept names and versions.
std::string formatRuntimeVersion(const std::string& runtimeID, const std::string& pythonVersion,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& versions);

PlatformRuntime checkPythonPlatformRuntime(const platformRuntimeSpec& spec);
PlatformRuntime checkCanvasSupportRuntime(const platformRuntimeSpec& spec);
// The video probe for "video-runtime", canvas support's for its row, the Python check else.
PlatformRuntime probePlatformRuntime(const platformRuntimeSpec& spec);

// ---- What an app needs ----

struct runtimeRequirement {
  std::string ID;
  bool Optional = false;
  bool operator==(const runtimeRequirement&) const = default;
};

// One environment dependency an app declares (or the built-in table gives), as the check,
// the install and the requirement inference read it.
struct envDependencySpec {
  std::string id;
  std::string label;
  std::string color;
  std::string name;
  std::string desc;
  bool isSystem = false;
  std::string cmd;
  std::string checkScript;
  std::vector<std::string> packages;
};

// Trimmed ids, blanks dropped, one entry per id (optional only when every entry was),
// sorted by id.
std::vector<runtimeRequirement> uniqueRuntimeRequirements(const std::vector<runtimeRequirement>& in);
// "base-runtime" plus every runtime one of whose keywords appears in a spec's search text;
// nothing for no specs.
std::vector<runtimeRequirement> inferRuntimeRequirementsFromEnvSpecs(
    const std::vector<envDependencySpec>& specs);

}  // namespace quarnel::runtimes
