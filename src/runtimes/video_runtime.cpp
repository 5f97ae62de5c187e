/*
 * Probes and installs the video runtime, which joins Python packages, Node packages, ffmpeg and a
 * browser. The probe fills component states, version labels and missing ids side by side and
 * derives the status from a count of ready parts, corrected by the missing list. The installer
 * runs npm, then Playwright's own command line, then asks Playwright where its browser lies. It
 * saves the resulting paths last, and FindFFmpeg and FindChromium read them from there on later
 * probes.
 */
#include "runtimes/video_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "runtimes/component_store.h"
#include "runtimes/managed_node.h"
#include "runtimes/platform_runtime.h"
#include "runtimes/runtime_install.h"
#include "runtimes/runtime_runner.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::runtimes {
namespace {

constexpr auto kChromiumQueryLimit = std::chrono::seconds(10);
constexpr const char* kChromiumQueryScript =
    "const { chromium } = require(process.argv[1]); process.stdout.write(String(chromium.executablePath()||''));";

void VideoRuntimeAppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env) {
    // The size test keeps the index of "=" in range, and the "=" test stops "PATH" from matching
    // "PATHEXT=x". The first matching entry wins.
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=') {
      return kv.substr(name.size() + 1);
    }
  }
  return "";
}

// The environment with one entry per name set to the value, replacing or appending.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name, const std::string& value) {
  for (auto& kv : env) {
    // Comparing with the "=" included keeps longer names that share the prefix untouched.
    if (HasPrefix(kv, name + "=")) {
      kv = name + "=" + value;
      return env;
    }
  }
  env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::vector<std::string> videoRuntimeNPMPackages() { return {"remotion", "@remotion/renderer", "@remotion/bundler"}; }

// Gives versions one spelling: "18.2.0" becomes "v18.2.0", "v18.2.0" stays, and blank text stays
// empty rather than turning into a lone "v".
std::string withVersionPrefix(const std::string& text) {
  std::string t = TrimSpace(text);
  if (!t.empty() && t[0] != 'v') t = "v" + t;
  return t;
}

// Keeps the first occurrence, so earlier folders retain their precedence: {"/a", " /b ", "", "/a"}
// gives "/a:/b". Dropping blanks matters because an empty PATH element means the current folder.
std::string joinUniquePathList(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p = TrimSpace(raw);
    if (!p.empty()) VideoRuntimeAppendUnique(out, p);
  }
  return JoinStrings(out, ":");
}

// The managed folder comes first, and npmPackageVersion takes the first hit, so a managed package
// hides a global one of the same name.
std::vector<std::string> videoRuntimePackageRoots() {
  std::vector<std::string> roots;
  const std::string modules = ManagedVideoNodeModulesDir();
  if (!modules.empty() && IsDir(modules)) roots.push_back(modules);
  if (auto global = NPMGlobalRoot(); global && !TrimSpace(*global).empty()) VideoRuntimeAppendUnique(roots, *global);
  return roots;
}

Result<std::string> npmInstalledPackageVersion(const std::string& root, const std::string& name) {
  std::vector<std::string> parts = {root};
  // A scoped name spans two folders: "@remotion/renderer" is read from
  // <root>/@remotion/renderer/package.json.
  for (const auto& piece : Split(TrimSpace(name), "/")) parts.push_back(piece);
  parts.push_back("package.json");
  const std::string file = path::JoinAll(parts);
  struct stat st {};
  // Only a path that does not exist counts as "not found". Other stat failures fall through to
  // ReadFile, whose error then tells the real cause.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Fail(kNPMPackageNotFound);
  auto data = ReadFile(file);
  if (!data) return Fail(data.error());
  auto parsed = ParseJSON(*data);
  if (!parsed) return Fail(parsed.error());
  std::string version;
  if (parsed->is_object()) {
    auto it = parsed->find("version");
    if (it != parsed->end() && it->is_string()) version = TrimSpace(it->get<std::string>());
  } else {
    return Fail(fmt::format("json: cannot decode {}", file));
  }
  // A manifest without a usable version string is treated like an absent package.
  if (version.empty()) return Fail(kNPMPackageNotFound);
  return withVersionPrefix(version);
}

Result<std::string> npmPackageVersion(const std::vector<std::string>& roots, const std::string& name) {
  std::optional<Error> last;
  for (const auto& root : roots) {
    auto v = npmInstalledPackageVersion(root, name);
    if (v) return v;
    // An unreadable or malformed manifest in one root does not end the search, but its error is
    // remembered and reported in place of "not found" if no later root has the package.
    if (v.error().text() != kNPMPackageNotFound) last = v.error();
  }
  if (last) return Fail(*last);
  return Fail(kNPMPackageNotFound);
}

std::vector<std::string> managedVideoCommandEnv(const std::string& nodePath, const std::string& npmPath,
                                                const std::string& browsersDir,
                                                const std::string& nodeModulesDir) {
  const std::vector<std::string> process = ProcessEnvironment();
  std::vector<std::string> out;
  // Names listed here are already written by this function, so the copy loop below skips their
  // inherited entries.
  std::set<std::string> seen = {"PATH", "PLAYWRIGHT_BROWSERS_PATH"};

  // The folders of the chosen node and npm lead PATH, so scripts started by npm find this node
  // before another one.
  std::vector<std::string> pathList = {path::Dir(nodePath), path::Dir(npmPath)};
  for (const auto& p : Split(EnvValue(process, "PATH"), ":")) pathList.push_back(p);
  out.push_back("PATH=" + joinUniquePathList(pathList));
  out.push_back("PLAYWRIGHT_BROWSERS_PATH=" + browsersDir);
  if (!TrimSpace(nodeModulesDir).empty()) {
    std::vector<std::string> nodePaths = {nodeModulesDir};
    std::string inherited = EnvValue(process, "NODE_PATH");
    if (!TrimSpace(inherited).empty()) {
      for (const auto& p : Split(inherited, ":")) nodePaths.push_back(p);
    }
    out.push_back("NODE_PATH=" + joinUniquePathList(nodePaths));
    // Marked only when it was set above; with a blank modules folder the inherited NODE_PATH is
    // copied unchanged.
    seen.insert("NODE_PATH");
  }
  for (const auto& kv : process) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The insert fails for a name already seen, which both protects the values set above and keeps
    // only the first of duplicate inherited entries.
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  return out;
}

Status ensureManagedVideoPackageManifest(const std::string& npmPrefix) {
  const std::string file = path::Join({npmPrefix, "package.json"});
  struct stat st {};
  // An existing manifest is left as it is, since npm records the installed dependencies in it.
  if (::stat(file.c_str(), &st) == 0) return Ok();
  ordered_json j = ordered_json::object();
  j["name"] = "quarnel-video-runtime";
  j["private"] = true;
  return WriteFileAtomic(file, EncodeJSON(j, 2) + "\n", 0644);
}

Result<std::string> resolveManagedChromiumPath(const std::string& nodePath, const std::string& npmPrefix,
                                               const std::vector<std::string>& env) {
  std::stop_source stop;
  const CancelToken cancel = CancelToken::WithTimeout(stop.get_token(), kChromiumQueryLimit);
  // With "node -e" the first extra argument is process.argv[1], here the Playwright folder the
  // script loads. The environment must carry the same PLAYWRIGHT_BROWSERS_PATH as the download, or
  // the answer would point elsewhere.
  auto out = runCommandWithEnv(cancel, env, nodePath,
                               {"-e", kChromiumQueryScript, path::Join({npmPrefix, "node_modules/playwright"})});
  if (!out) return Fail(out.error());
  std::string p = TrimSpace(*out);
  if (p.empty()) return Fail(kVideoChromiumUnresolved);
  struct stat st {};
  // Playwright computes this path without promising that the browser is there, so the file is
  // tested before it is accepted.
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::System("stat", p, errno));
  return p;
}

PlatformRuntime checkVideoPlatformRuntime(const platformRuntimeSpec& spec) {
  PlatformRuntime r = runtimeRecordFromSpec(spec);
  std::vector<ComponentState> states;
  std::vector<std::string> labels, missing;
  size_t ready = 0;
  // The 8 are Python, Node, npm, the three npm packages, ffmpeg and Chromium. With 5 Python
  // packages 13 parts must be ready; a change to videoRuntimeNPMPackages has to change this number
  // too.
  const size_t expected = spec.Packages.size() + 8;

  if (auto v = python3Version()) {
    states.push_back({"python", *v, kComponentInstalled, "", ""});
    labels.push_back("Python " + *v);
    ++ready;
  } else {
    states.push_back({"python", "", kComponentMissing, "", ""});
    missing.push_back("python");
  }
  for (const auto& pkg : spec.Packages) {
    if (auto v = pythonPackageVersion(pkg)) {
      states.push_back({pkg, *v, kComponentInstalled, "", ""});
      ++ready;
      if (pkg == "moviepy" || pkg == "imageio-ffmpeg") labels.push_back(pkg + " " + *v);
    } else {
      states.push_back({pkg, "", kComponentMissing, "", ""});
      missing.push_back(pkg);
    }
  }
  // Not added to the ready count; if the package is absent, the missing list lowers the status
  // instead.
  if (auto v = pythonPackageVersion("imageio-ffmpeg")) {
    states.push_back({"imageio-ffmpeg", *v, kComponentInstalled, "", ""});
  } else {
    states.push_back({"imageio-ffmpeg", "", kComponentMissing, "", ""});
    missing.push_back("imageio-ffmpeg");
  }
  for (auto& s : NodeComponentStates()) states.push_back(std::move(s));

  if (auto node = FindNode()) {
    ++ready;
    std::string line = firstVersionOutput(*node, {"--version"});
    if (!line.empty()) labels.push_back("Node " + withVersionPrefix(line));
  } else {
    missing.push_back("node");
  }

  const auto npmPackages = videoRuntimeNPMPackages();
  // Without npm the packages are not looked for at all and are reported missing together with it.
  if (!FindNPM()) {
    missing.push_back("npm");
    for (const auto& p : npmPackages) missing.push_back(p);
  } else {
    ++ready;
    if (auto v = NPMVersion(); v && !TrimSpace(*v).empty()) labels.push_back("npm " + withVersionPrefix(*v));
    auto roots = videoRuntimePackageRoots();
    if (roots.empty()) {
      for (const auto& p : npmPackages) missing.push_back(p);
    } else {
      for (const auto& p : npmPackages) {
        if (auto v = npmPackageVersion(roots, p)) {
          states.push_back({p, *v, kComponentInstalled, "", ""});
          ++ready;
          if (p == "remotion") labels.push_back("Remotion " + *v);
        } else {
          states.push_back({p, "", kComponentMissing, "", ""});
          missing.push_back(p);
        }
      }
    }
  }

  // Being found is what counts: a tool that prints no version is still ready and installed, only
  // without a label or version.
  auto tool = [&](const std::string& id, Result<std::string> found, const char* arg) {
    ComponentState s{id, "", kComponentMissing, "", ""};
    if (found) {
      s.status = kComponentInstalled;
      ++ready;
      std::string line = firstVersionOutput(*found, {arg});
      if (!line.empty()) {
        labels.push_back(line);
        s.version = runtimeToolVersion(line);
      }
    } else {
      missing.push_back(id);
    }
    states.push_back(std::move(s));
  };
  tool("ffmpeg", FindFFmpeg(), "-version");
  tool("chromium", FindChromium(), "--version");

  if (ready < expected) {
    // A partly present runtime can be repaired; only one that is not built in and has no ready
    // part at all is called missing.
    r.status = (spec.Builtin || ready > 0) ? kRuntimeRepairRequired : kRuntimeMissing;
  } else {
    r.status = spec.Builtin ? kRuntimeBuiltin : kRuntimeInstalled;
  }
  // Brings in components that the count does not cover, such as the entries from
  // NodeComponentStates. Ids added twice this way are merged below.
  for (const auto& s : states) {
    if (s.status != kComponentInstalled) missing.push_back(s.id);
  }
  // The count can be complete while a component is missing, for instance when FindNode succeeds
  // but a managed Node component is not installed. Such a runtime must not be shown as ready.
  if (!missing.empty() && runtimeReady(r.status)) r.status = kRuntimeRepairRequired;

  std::vector<std::string> uniqueLabels, uniqueMissing;
  for (const auto& l : labels) VideoRuntimeAppendUnique(uniqueLabels, l);
  for (const auto& m : missing) VideoRuntimeAppendUnique(uniqueMissing, m);
  r.componentStates = std::move(states);
  r.version = JoinStrings(uniqueLabels, " / ");
  r.missingComponents = std::move(uniqueMissing);
  r.hint = runtimeHint(spec.Hint, r.status, r.missingComponents);
  return r;
}

Status installManagedVideoRuntime(const RuntimeProgress& log) {
  // The hold is a local, so it lasts until the function returns, on failure as well as on success.
  ExecutionComponentsHold hold = AcquireExecutionComponents();
  auto say = [&](const std::string& line) {
    if (log) log(kProgressSystem, line);
  };

  auto node = FindNode();
  if (!node) return Fail(node.error());
  auto npm = FindNPM();
  if (!npm) return Fail(npm.error());

  const std::string prefix = ManagedVideoNPMPrefixDir();
  const std::string modules = ManagedVideoNodeModulesDir();
  const std::string browsers = ManagedVideoBrowsersDir();
  if (prefix.empty() || modules.empty() || browsers.empty()) return Fail(kVideoDirsUnknown);
  if (auto st = MkdirAll(prefix, 0755); !st) return st;
  if (auto st = MkdirAll(browsers, 0755); !st) return st;
  // Written before npm runs, so the prefix already has a package of its own to install into.
  if (auto st = ensureManagedVideoPackageManifest(prefix); !st) return st;

  const std::vector<std::string> env = managedVideoCommandEnv(*node, *npm, browsers, modules);
  // Keeps the npm step from downloading browsers; the separate Playwright step does that, with the
  // plain environment.
  const std::vector<std::string> npmEnv = WithEnv(env, "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1");

  std::vector<std::string> npmArgs = {"install", "--prefix", prefix, "--no-fund", "--no-audit"};
  for (const auto& p : videoRuntimeNPMPackages()) npmArgs.push_back(p);
  npmArgs.push_back("playwright");
  auto command = NPMCommand(npmArgs);
  if (!command) return Fail(command.error());

  // Applies to each of the two commands separately, so together they may take up to twice this
  // time.
  const auto limit = runtimeInstallLimits().videoCommand;
  say("> npm " + JoinStrings(npmArgs, " "));
  if (auto st = runStreamingCommandWithEnv(CancelToken::WithTimeout(std::stop_token(), limit), log, npmEnv,
                                           command->first, command->second);
      !st) {
    // A failed npm run may still have changed packages, so cached answers are dropped on this path
    // as well.
    InvalidateToolLookupCache();
    return st;
  }
  InvalidateToolLookupCache();

  const std::string cli = path::Join({modules, "playwright/cli.js"});
  struct stat st {};
  // The next step runs this script through node, so its absence is reported here with an error of
  // its own.
  if (::stat(cli.c_str(), &st) != 0) return Fail(kVideoPlaywrightCLIMissing);

  const std::vector<std::string> browserArgs = {cli, "install", "chromium"};
  say("> " + *node + " " + JoinStrings(browserArgs, " "));
  {
    std::stop_source stop;
    // Uses env and not npmEnv: with the skip variable set, this command would not fetch the
    // browser.
    if (auto run = runStreamingCommandWithEnv(CancelToken::WithTimeout(stop.get_token(), limit), log, env, *node,
                                              browserArgs);
        !run) {
      return run;
    }
  }

  // The uncached lookup is used, so the path saved below comes from a search made after the
  // install.
  auto ffmpeg = FindFFmpeg();
  if (!ffmpeg) return Fail(ffmpeg.error());
  auto chromium = resolveManagedChromiumPath(*node, prefix, env);
  if (!chromium) return Fail(chromium.error());
  // Saved only after both paths are resolved, so a failure in an earlier step leaves the previous
  // metadata in place.
  if (auto saved = SaveManagedVideoMetadata(*ffmpeg, *chromium, prefix, modules, browsers, nowRFC3339()); !saved) {
    return saved;
  }
  // FindFFmpeg consults the metadata just saved, so an answer cached during the install could be
  // out of date.
  InvalidateToolLookupCache();
  say("[Done] Quarnel 托管视频组件已就绪。");
  return Ok();
}

}  // namespace quarnel::runtimes
