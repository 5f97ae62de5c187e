/*
 * Decides which of the catalogue's tool bundles are usable by running their tools, and works out
 * which bundles an app needs by matching words in its declared dependencies. A check copies a
 * catalogue row into a record, probes Python and then each package, and derives status, version
 * text and hint from what answered. The canvas row builds on that Python result with ffmpeg and
 * Node, while the video row goes to its own probe. Within a check the hint comes last, because it
 * is built from the final status and missing list.
 */
#include "runtimes/platform_runtime.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/process.h"
#include "base/strings.h"
#include "runtimes/managed_node.h"
#include "runtimes/python_env.h"
#include "runtimes/tool_lookup.h"
#include "runtimes/video_runtime.h"

namespace quarnel::runtimes {
namespace {

constexpr auto kPythonVersionTimeout = std::chrono::seconds(5);
// Applies to each process, not to a whole check. The canvas row has 15 packages probed one after
// another, so their limits alone add up to 15 x 8 = 120 s.
constexpr auto kPythonPackageTimeout = std::chrono::seconds(8);
constexpr auto kVersionProbeTimeout = std::chrono::seconds(5);
constexpr auto kProbeKillGrace = std::chrono::milliseconds(500);

// One template serves both JSON types so the two encodings can't drift apart; ordered_json keeps
// the key order written here, json sorts the keys. Status and version are written even when empty,
// and the keys skipped when empty are read back as empty by from_json.
template <class J>
void RuntimeToJSON(J& j, const PlatformRuntime& r) {
  j = J::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["desc"] = r.desc;
  j["builtin"] = r.builtin;
  j["installable"] = r.installable;
  j["status"] = r.status;
  j["version"] = r.version;
  if (!r.hint.empty()) j["hint"] = r.hint;
  j["capabilities"] = r.capabilities;
  if (!r.components.empty()) j["components"] = r.components;
  if (!r.missingComponents.empty()) j["missingComponents"] = r.missingComponents;
  if (!r.componentStates.empty()) {
    J states = J::array();
    for (const auto& s : r.componentStates) {
      J one;
      to_json(one, s);
      states.push_back(std::move(one));
    }
    j["componentStates"] = std::move(states);
  }
  if (!r.checkedAt.empty()) j["checkedAt"] = r.checkedAt;
}

// An absent key and an explicit null both read as "". A value of another type makes get throw, so
// a malformed record fails instead of being half accepted.
std::string PlatformRuntimeTakeString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

std::vector<std::string> TakeStrings(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

bool TakeBool(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null() && it->get<bool>();
}

// Trimmed of blanks and slashes at both ends.
std::string TrimBlanksAndSlashes(std::string_view s) {
  auto isTrim = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // [b, e) is the part kept. Both loops stop when the ends meet, so text made only of blanks and
  // slashes gives "" and s[e - 1] is never read at e == 0.
  size_t b = 0, e = s.size();
  while (b < e && isTrim(s[b])) ++b;
  while (e > b && isTrim(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void AppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Gives versions one spelling: "3.11.2\n" becomes "v3.11.2" and "v3.11.2" stays as it is. Empty
// text stays empty, so a missing version never turns into a bare "v".
std::string WithV(std::string s) {
  s = TrimSpace(s);
  if (!s.empty() && s[0] != 'v') s = "v" + s;
  return s;
}

// Runs the interpreter in its own process group with a limit; combined output.
ProcessOutcome RunInterpreter(const std::string& python, std::vector<std::string> args,
                              std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.program = python;
  opts.args = std::move(args);
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 1 << 20;
  opts.timeout = limit;
  opts.kill_grace = kProbeKillGrace;
  return RunProcessOutput(opts);
}

}  // namespace

void to_json(ordered_json& j, const PlatformRuntime& r) { RuntimeToJSON(j, r); }
void to_json(json& j, const PlatformRuntime& r) { RuntimeToJSON(j, r); }

void from_json(const json& j, PlatformRuntime& r) {
  if (!j.is_object()) throw std::runtime_error("json: cannot decode platform runtime: not an object");
  // Clears whatever the caller's record held. Without it, the component states appended below
  // would be added to old ones.
  r = PlatformRuntime{};
  r.id = PlatformRuntimeTakeString(j, "id");
  r.name = PlatformRuntimeTakeString(j, "name");
  r.desc = PlatformRuntimeTakeString(j, "desc");
  r.builtin = TakeBool(j, "builtin");
  r.installable = TakeBool(j, "installable");
  r.status = PlatformRuntimeTakeString(j, "status");
  r.version = PlatformRuntimeTakeString(j, "version");
  r.hint = PlatformRuntimeTakeString(j, "hint");
  r.capabilities = TakeStrings(j, "capabilities");
  r.components = TakeStrings(j, "components");
  r.missingComponents = TakeStrings(j, "missingComponents");
  if (auto it = j.find("componentStates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("json: componentStates is not a list");
    for (const auto& s : *it) r.componentStates.push_back(s.get<ComponentState>());
  }
  r.checkedAt = PlatformRuntimeTakeString(j, "checkedAt");
}

bool runtimeReady(const std::string& status) {
  return status == kRuntimeBuiltin || status == kRuntimeInstalled;
}

std::vector<platformRuntimeSpec> platformRuntimeSpecs() {
  // Rows are filled by position, in the field order of platformRuntimeSpec. The last two lists
  // differ in effect: Packages are probed one by one with Python and decide the status, while
  // Components are only names to show. A tool added to Components alone is therefore displayed but
  // not checked by the Python check.
  return {
      {kBaseRuntimeID, "基础运行环境", "让常见的图片处理、基础工具和脚本功能可以直接运行。", true, true,
       "平台默认提供，适合大多数基础应用。",
       {"python", "image-basic", "cli-basic"},
       {"Pillow", "typer", "rich"},
       {"python", "Pillow", "typer", "rich"}},
      {kCanvasSupportRuntimeID, "画布支撑环境",
       "为画布的运行提供全方位的网页调试、文档处理、图片和媒体处理功能。", false, true,
       "需要处理常见文件、压缩包或媒体时安装。",
       {"document-read", "pdf-read-render", "office-read", "html-markdown", "text-encoding",
        "archive-zip-7z", "image-processing", "media-transcode", "node", "npm", "project-build"},
       {"pypdf", "PyMuPDF", "python-docx", "python-pptx", "openpyxl", "odfpy", "beautifulsoup4", "lxml",
        "Markdown", "PyYAML", "charset-normalizer", "filetype", "py7zr", "mutagen", "imageio-ffmpeg"},
       {"pypdf", "PyMuPDF", "python-docx", "python-pptx", "openpyxl", "odfpy", "beautifulsoup4", "lxml",
        "Markdown", "PyYAML", "charset-normalizer", "filetype", "py7zr", "mutagen", "imageio-ffmpeg",
        "ffmpeg", "node", "npm"}},
      {kAIImageRuntimeID, "AI 图像增强环境", "用于抠图、去背和图片增强这类 AI 功能。", false, true,
       "需要时再安装即可。",
       {"background-removal", "onnx-inference", "image-enhancement"},
       {"rembg", "onnxruntime"},
       {"rembg", "onnxruntime"}},
      {kVideoRuntimeID, "视频处理环境", "用于 GIF、逐帧处理和视频相关功能。", false, true, "需要时再安装即可。",
       {"gif-generation", "frame-extraction", "video-processing"},
       {"moviepy"},
       {"node", "npm", "chromium", "ffmpeg", "imageio-ffmpeg", "moviepy", "remotion", "@remotion/renderer",
        "@remotion/bundler"}},
      {kAdvancedAnalysisRuntimeID, "高级分析环境", "用于表格分析、数据整理和预测类功能。", false, true,
       "需要时再安装即可。",
       {"tabular-analysis", "xlsx-processing", "forecasting-support"},
       {"pandas", "numpy", "openpyxl"},
       {"pandas", "numpy", "openpyxl"}},
  };
}

// The map iterates in id order, not catalogue order, so callers that need the display order must
// use platformRuntimeSpecs.
std::map<std::string, platformRuntimeSpec> runtimeSpecByID() {
  std::map<std::string, platformRuntimeSpec> out;
  for (auto& s : platformRuntimeSpecs()) out.emplace(s.ID, s);
  return out;
}

PlatformRuntime runtimeRecordFromSpec(const platformRuntimeSpec& spec) {
  PlatformRuntime r;
  r.id = spec.ID;
  r.name = spec.Name;
  r.desc = spec.Desc;
  r.builtin = spec.Builtin;
  r.installable = spec.Installable;
  r.capabilities = spec.Capabilities;
  // "python" goes in first, so the base row, which lists it again, still shows it once. Status,
  // version and hint stay empty here for the check to fill.
  r.components.push_back("python");
  for (const auto& c : spec.Components) AppendUnique(r.components, c);
  return r;
}

// ---- Probes ----

std::string firstVersionOutput(const std::string& executable, const std::vector<std::string>& args) {
  // Taken before the program starts and kept until return, so the hold covers the whole run of the
  // tool.
  ExecutionComponentsHold hold = AcquireExecutionComponents();
  if (TrimSpace(executable).empty()) return "";  // "command required"
  ProcessOptions opts;
  opts.program = executable;
  opts.args = args;
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 1 << 20;
  opts.timeout = kVersionProbeTimeout;
  opts.kill_grace = kProbeKillGrace;
  auto outcome = RunProcessOutput(opts);
  if (!outcome.status) return "";
  std::string trimmed = TrimSpace(outcome.output);
  // With no line break find gives npos and substr keeps the whole text. The second trim removes a
  // carriage return left at the end of the first line.
  return TrimSpace(trimmed.substr(0, trimmed.find('\n')));
}

Result<std::string> python3Version() {
  auto python = FindPython();
  if (!python) return Fail(python.error());
  auto outcome = RunInterpreter(*python, {"--version"}, kPythonVersionTimeout);
  if (!outcome.status) return Fail(outcome.status.error());
  std::string out = outcome.output;
  // 7 is the length of "Python ": "Python 3.11.2\n" becomes "3.11.2\n", and WithV trims it to
  // "v3.11.2".
  if (HasPrefix(out, "Python ")) out = out.substr(7);
  return WithV(out);
}

Result<std::string> pythonPackageVersion(const std::string& name) {
  auto python = FindPython();
  if (!python) return Fail(python.error());
  // Reads the installed distribution's metadata without importing the package, so names must be
  // distribution names such as "beautifulsoup4", not module names such as "bs4". A distribution
  // that isn't installed raises in the script, which ends the interpreter with an error.
  std::string script = "import importlib.metadata as m; print(m.version(" + quote(name) + "))";
  auto outcome = RunInterpreter(*python, {"-c", script}, kPythonPackageTimeout);
  if (!outcome.status) return Fail(outcome.status.error());
  return WithV(outcome.output);
}

std::string runtimeToolVersion(const std::string& text) {
  std::vector<std::string> words;
  {
    std::string cur;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!cur.empty()) words.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so the clear is what guarantees that the
        // next word starts empty.
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  }
  auto dropV = [](std::string w) {
    if (!w.empty() && w[0] == 'v') w.erase(0, 1);
    return w;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string lower = ToLower(words[i]);
    if (lower == "version") return i + 1 < words.size() ? dropV(words[i + 1]) : "";
    if (lower == "copyright") return "";
    std::string w = dropV(words[i]);
    if (!w.empty() && w[0] >= '0' && w[0] <= '9') return w;
  }
  return "";
}

std::string runtimeHint(const std::string& hint, const std::string& status,
                        const std::vector<std::string>& missing) {
  if (missing.empty()) return hint;
  std::vector<std::string> unique;
  for (const auto& m : missing) AppendUnique(unique, m);
  std::string text = "缺少组件：" + JoinStrings(unique, "、");
  if (TrimSpace(hint).empty()) return text;
  // Only a runtime that isn't ready gets both texts. A ready one keeps its plain hint even if the
  // missing list has entries.
  if (!runtimeReady(status)) return text + "。 " + hint;
  return hint;
}

std::string formatRuntimeVersion(const std::string& /*runtimeID*/, const std::string& pythonVersion,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& versions) {
  std::vector<std::string> parts;
  if (!TrimSpace(pythonVersion).empty()) parts.push_back("Python " + pythonVersion);
  // The lists are parallel: versions[i] belongs to names[i], and extra entries in the longer one
  // are ignored. Pillow with v10.0.0 after Python v3.11.2 gives "Python v3.11.2 / Pillow v10.0.0".
  for (size_t i = 0; i < names.size() && i < versions.size(); ++i) {
    parts.push_back(names[i] + " " + versions[i]);
  }
  return JoinStrings(parts, " / ");
}

PlatformRuntime checkPythonPlatformRuntime(const platformRuntimeSpec& spec) {
  PlatformRuntime r = runtimeRecordFromSpec(spec);
  std::vector<std::string> missing;
  std::vector<ComponentState> states;
  // Counts the interpreter plus each package that answered, so a full house is 1 + the number of
  // packages: 4 for the base row with its three.
  size_t ready = 0;

  std::string pythonVersion;
  if (auto v = python3Version()) {
    pythonVersion = *v;
    states.push_back({"python", *v, kComponentInstalled, "", ""});
    ++ready;
  } else {
    states.push_back({"python", "", kComponentMissing, "", ""});
    missing.push_back("python");
  }

  std::vector<std::string> names, versions;
  for (const auto& pkg : spec.Packages) {
    if (auto v = pythonPackageVersion(pkg)) {
      states.push_back({pkg, *v, kComponentInstalled, "", ""});
      ++ready;
      // Both lists grow together and only for packages that answered, which keeps their indexes
      // matched for formatRuntimeVersion.
      names.push_back(pkg);
      versions.push_back(*v);
    } else {
      states.push_back({pkg, "", kComponentMissing, "", ""});
      missing.push_back(pkg);
    }
  }
  r.componentStates = std::move(states);

  // A builtin row is never reported as missing: with nothing working it still asks for repair.
  // Other rows are missing only when neither Python nor any package answered; a partial result
  // means repair.
  if (ready == 1 + spec.Packages.size()) {
    r.status = spec.Builtin ? kRuntimeBuiltin : kRuntimeInstalled;
  } else if (spec.Builtin || ready > 0) {
    r.status = kRuntimeRepairRequired;
  } else {
    r.status = kRuntimeMissing;
  }
  r.version = formatRuntimeVersion(spec.ID, pythonVersion, names, versions);
  r.missingComponents = missing;
  r.hint = runtimeHint(spec.Hint, r.status, missing);
  return r;
}

PlatformRuntime checkCanvasSupportRuntime(const platformRuntimeSpec& spec) {
  // Supplies the Python states, the version text and a status that knows nothing yet of ffmpeg or
  // Node; the steps below extend all three.
  PlatformRuntime r = checkPythonPlatformRuntime(spec);

  ComponentState ffmpegState{"ffmpeg", "", kComponentMissing, "", ""};
  if (auto ffmpeg = FindFFmpeg()) {
    // Finding the program is enough to count as installed. If its version run yields nothing, the
    // state keeps an empty version and the version text gains no part.
    ffmpegState.status = kComponentInstalled;
    std::string line = TrimSpace(firstVersionOutput(*ffmpeg, {"-version"}));
    if (!line.empty()) {
      ffmpegState.version = runtimeToolVersion(line);
      // The text gets the full banner line, the state only the version word. Trimming drops the
      // leading " / " that appears when no Python part came before it.
      r.version = TrimBlanksAndSlashes(r.version + " / " + line);
    }
  }
  r.componentStates.push_back(ffmpegState);
  for (auto& s : NodeComponentStates()) r.componentStates.push_back(std::move(s));

  // Rebuilt from the states, because the Python check's list lacks ffmpeg and Node. Any status
  // other than installed puts a component on the list.
  r.missingComponents.clear();
  for (const auto& s : r.componentStates) {
    if (s.status != kComponentInstalled) AppendUnique(r.missingComponents, s.id);
    // Python, its packages and ffmpeg are already in the version text, so only these ids are
    // added; otherwise the others would appear twice. A node state of 22.19.0 adds " / node
    // 22.19.0".
    if (!s.version.empty() && (s.id == "node" || s.id == "npm" || HasPrefix(s.id, "windows-"))) {
      r.version = TrimBlanksAndSlashes(r.version + " / " + s.id + " " + s.version);
    }
  }
  // Only "installed" is lowered. Thus a row whose Python side is entirely absent stays "missing"
  // even when ffmpeg and Node are present.
  if (!r.missingComponents.empty() && r.status == kRuntimeInstalled) r.status = kRuntimeRepairRequired;
  // Replaces the hint of the Python check, which named only Python parts. It must follow the
  // status change, since the hint depends on whether the runtime is ready.
  r.hint = runtimeHint(spec.Hint, r.status, r.missingComponents);
  return r;
}

// A runtime that depends on more than Python needs its own branch here, because the fallback reads
// only the row's Packages.
PlatformRuntime probePlatformRuntime(const platformRuntimeSpec& spec) {
  if (spec.ID == kVideoRuntimeID) return checkVideoPlatformRuntime(spec);
  if (spec.ID == kCanvasSupportRuntimeID) return checkCanvasSupportRuntime(spec);
  return checkPythonPlatformRuntime(spec);
}

// ---- What an app needs ----

std::vector<runtimeRequirement> uniqueRuntimeRequirements(const std::vector<runtimeRequirement>& in) {
  std::map<std::string, bool> optional;  // sorted by id in byte order
  for (const auto& r : in) {
    std::string id = TrimSpace(r.ID);
    if (id.empty()) continue;
    auto [it, inserted] = optional.emplace(id, r.Optional);
    // One required entry makes the id required for good: optional then required gives required, in
    // either order.
    if (!inserted) it->second = it->second && r.Optional;
  }
  std::vector<runtimeRequirement> out;
  for (const auto& [id, opt] : optional) out.push_back({id, opt});
  return out;
}

std::vector<runtimeRequirement> inferRuntimeRequirementsFromEnvSpecs(
    const std::vector<envDependencySpec>& specs) {
  if (specs.empty()) return {};
  // Keywords must be lower case, as they are searched for in lower-cased text. The match is by
  // substring, so "imageio-ffmpeg" selects both the canvas and the video runtime, the latter also
  // through "ffmpeg".
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kKeywords = {
      {kCanvasSupportRuntimeID,
       {"pypdf", "pymupdf", "python-docx", "python-pptx", "openpyxl", "odfpy", "beautifulsoup4", "beautifulsoup",
        "lxml", "markdown", "pyyaml", "charset-normalizer", "filetype", "py7zr", "mutagen", "imageio-ffmpeg",
        "node", "npm"}},
      {kAIImageRuntimeID, {"rembg", "onnxruntime"}},
      {kVideoRuntimeID, {"imageio-ffmpeg", "moviepy", "ffmpeg", "gifsicle", "remotion", "chromium"}},
      {kAdvancedAnalysisRuntimeID, {"pandas", "numpy", "xlrd"}},
  };
  std::vector<std::string> texts;
  for (const auto& s : specs) {
    // Only packages, id, name and check script are searched; a tool mentioned just in the label,
    // description or command has no effect. The spaces keep the end of one field from forming a
    // keyword with the start of the next.
    texts.push_back(ToLower(JoinStrings(s.packages, " ") + " " + s.id + " " + s.name + " " + s.checkScript));
  }
  std::vector<runtimeRequirement> out = {{kBaseRuntimeID, false}};
  for (const auto& [runtime, words] : kKeywords) {
    bool hit = false;
    for (const auto& t : texts) {
      for (const char* w : words) {
        if (t.find(w) != std::string::npos) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (hit) out.push_back({runtime, false});
  }
  // Sorts the result by id, so the base runtime added first need not come first: with pandas
  // declared, "advanced-analysis-runtime" precedes "base-runtime".
  return uniqueRuntimeRequirements(out);
}

}  // namespace quarnel::runtimes
