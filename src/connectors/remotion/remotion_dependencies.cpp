/*
 * Installs npm packages for a Remotion project into a prefix outside the project and keeps the
 * project's package.json in step. dependenciesInstall screens a request and queues a job; the job
 * opens a log and calls installProjectDependencies, which checks each declaration and spec, runs
 * npm in a temporary folder and then swaps that folder for the current prefix. Packages that the
 * shared runtime provides are kept out of both the prefix and the project file. The order matters:
 * the project and the current prefix change only after npm and the checks on its result have
 * succeeded, and a failed swap is rolled back.
 */
#include "connectors/remotion/remotion_dependencies.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/json_exact.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas_tools/path_containment.h"
#include "connectors/connector_error.h"
#include "connectors/connector_context.h"
#include "connectors/connector_install_command.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_project.h"
#include "connectors/remotion/remotion_provider.h"
#include "connectors/remotion/remotion_runtime.h"

namespace quarnel::connectors {

namespace {

constexpr std::string_view kFilePrefix = "file:";
// Both script texts must match byte for byte before pruneStarterScripts drops them, so they have
// to stay equal to what a starter project contains.
constexpr const char* kStarterDevScript = "remotion studio src/index.ts";
constexpr const char* kStarterRenderScript = "remotion render src/index.ts Main";

// Lower-case letters, digits, "-" and "~" may stand anywhere, "." and "_" anywhere but first:
// "lodash.merge" passes, while ".bin" and "Foo" fail.
bool packageNamePartValid(std::string_view part) {
  if (part.empty()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '~';
    if (!plain && (i == 0 || (c != '.' && c != '_'))) return false;
  }
  return true;
}

// Checks a scoped name in two parts: for "@a/b" the slash is at 2, so the scope is "a" and the
// rest "b". Without a leading "@" a slash is refused, since no part may contain one.
bool packageNameValid(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  if (name.front() == '@') {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos || !packageNamePartValid(name.substr(1, slash - 1))) return false;
    name.remove_prefix(slash + 1);
  }
  return packageNamePartValid(name);
}

// Accepts versions, ranges and tags such as "^1.2.3" or "latest". As ":", "/" and "#" are not in
// the set, URLs, git references, aliases and file: paths fail. An empty version passes, so a
// caller that needs one must test for it.
bool packageVersionValid(std::string_view version) {
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(" .-+^~<>=*|").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Error remotionDependenciesInvalidProjectPath(std::string_view message, std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError("INVALID_PROJECT_PATH", message, kRemotionConnectorID, false, std::move(cause));
}

Error sharedVersionError(std::string_view name, std::string_view version) {
  return Error(std::string(name) + " 由共享 Runtime 提供，版本必须为 " + std::string(version));
}

// lstat's answer: whether the path exists; a failure other than its absence is returned.
Result<bool> pathExists(const std::string& p) {
  // lstat does not follow links, so a dangling link counts as present.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::System("lstat", p, errno));
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::System("rename", from + " " + to, errno));
  return Ok();
}

// The map is walked in key order, so equal lists always encode to equal text.
ordered_json dependencyObject(const std::map<std::string, std::string>& list) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, version] : list) out[name] = version;
  return out;
}

}  // namespace

std::pair<std::string, std::string> canvasRemotionPackageNameVersion(std::string_view spec) {
  const std::string s = TrimSpace(spec);
  const size_t at = s.rfind('@');
  if (at == std::string::npos || at == 0) return {s, ""};
  return {s.substr(0, at), s.substr(at + 1)};
}

// Screens one spec before any work starts. Only a spec that begins with "file:" gets the folder
// checks here; for "name@file:path", canvasRemotionInstallSpec passes in the "file:" part by
// itself. Full name and version rules for registry packages are applied in
// installProjectDependencies.
Status validateCanvasRemotionPackageSpec(const CanvasConnectorToolCallContext& project, std::string_view baseDir,
                                         std::string_view spec) {
  const std::string s = TrimSpace(spec);
  // The length 3 is needed because the set starts with a NUL byte; built from the plain literal,
  // the view would be empty and nothing would match.
  if (s.empty() || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Fail(kRemotionInvalidPackageSpec);
  }
  if (s.starts_with(kFilePrefix)) {
    const std::string rel = TrimSpace(std::string_view(s).substr(kFilePrefix.size()));
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') {
      return Fail("file: 依赖必须是相对 Remotion 项目的路径");
    }
    if (TrimSpace(project.ProjectRoot).empty()) return Fail(remotionDependenciesInvalidProjectPath("file: 依赖越出当前 Canvas"));
    auto root = path::Abs(project.ProjectRoot);
    if (!root) return Fail(root.error());
    // The path is relative to baseDir but has to stay in the Canvas root: with root /c and baseDir
    // /c/video, "file:../lib" gives /c/lib and passes, while "file:../../x" gives /x and fails.
    auto target = path::Abs(path::Join({baseDir, rel}));
    if (!target) return Fail(target.error());
    if (!PathInsideRoot(*root, *target)) return Fail(remotionDependenciesInvalidProjectPath("file: 依赖越出当前 Canvas"));
    // The test above compares paths as text only; this one resolves links, so a folder inside the
    // root that links outside it is refused.
    if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(*root, *target); !st) {
      return Fail(remotionDependenciesInvalidProjectPath("file: 依赖包含越界符号链接", st.error()));
    }
    return Ok();
  }
  auto [name, version] = canvasRemotionPackageNameVersion(s);
  // A pinned package named without a version fails as well, because its version is then empty and
  // not equal to kRemotionVersion.
  if (isCanvasRemotionPinnedPackage(name) && version != kRemotionVersion) return Fail(canvasRemotionExactPinError(name));
  return Ok();
}

bool canvasRemotionRegistryPackageValid(std::string_view name, std::string_view version) {
  return packageNameValid(name) && packageVersionValid(version);
}

// Keeps each top-level key raw in fields, so keys this code does not know survive a rewrite, and
// decodes the two dependency lists into deps and dev. A JSON null gives an empty manifest and a
// missing list an empty map; any other non-object is an error.
Result<canvasRemotionPackageManifest> readCanvasRemotionPackageManifest(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = ParseOrderedJSONExact(*text);
  if (!doc) return Fail(doc.error());
  canvasRemotionPackageManifest manifest;
  if (doc->is_null()) return manifest;
  if (!doc->is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + doc->type_name() + " into a map of raw values");
  }
  for (auto& [key, value] : doc->items()) manifest.fields[key] = value;
  for (auto [key, into] : {std::pair{"dependencies", &manifest.deps}, std::pair{"devDependencies", &manifest.dev}}) {
    auto it = manifest.fields.find(key);
    if (it == manifest.fields.end()) continue;
    auto list = decodeCanvasRemotionDependencies(it->second);
    if (!list) return Fail(Error(std::string(key) + ": " + list.error().text()).WithCause(list.error()));
    *into = std::move(*list);
  }
  return manifest;
}

// Edits to deps and dev reach the text only here, where they replace the raw lists in fields. Both
// keys are written even when their lists are empty.
Result<std::string> canvasRemotionPackageManifest::encode() {
  fields["dependencies"] = dependencyObject(deps);
  fields["devDependencies"] = dependencyObject(dev);
  ordered_json doc = ordered_json::object();
  for (const auto& [key, value] : fields) doc[key] = value;  // byte order of keys
  auto text = TryEncodeJSON(doc, 2);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

bool canvasRemotionPackageManifest::pruneStarterScripts() {
  auto it = fields.find("scripts");
  if (it == fields.end()) return false;
  const ordered_json& scripts = it->second;
  // Exactly two entries are required, so a project that added a script of its own keeps all of
  // them.
  if (!scripts.is_object() || scripts.size() != 2) return false;
  for (const auto& [name, text] : scripts.items()) {
    if (!text.is_string()) return false;
  }
  auto dev = scripts.find("dev");
  auto render = scripts.find("render");
  if (dev == scripts.end() || render == scripts.end()) return false;
  if (dev->get<std::string>() != kStarterDevScript || render->get<std::string>() != kStarterRenderScript) return false;
  // scripts, dev and render refer into this entry, so none of them may be used after the erase.
  fields.erase(it);
  return true;
}

// Turns a spec into npm's argument. A local spec yields the package name, the folder and the text
// as written, with the name taken from the spec or else from the folder's package.json. Anything
// else is passed on unchanged with the other fields empty, and an empty name is how the caller
// recognises it.
Result<canvasRemotionInstallTarget> canvasRemotionInstallSpec(const CanvasConnectorToolCallContext& project,
                                                              const std::string& projectDir, std::string_view spec) {
  const std::string s = TrimSpace(spec);
  auto [name, version] = canvasRemotionPackageNameVersion(s);
  std::string local;
  if (version.starts_with(kFilePrefix)) {
    local = version;
  } else if (s.starts_with(kFilePrefix)) {
    local = s;
    // The split above took path text for the name, as in "file:../ui", which has no "@" at all.
    // Clearing it makes the folder's package.json supply the name.
    name.clear();
  } else {
    return canvasRemotionInstallTarget{std::string(spec), "", "", ""};
  }
  // Must come before the read below, so that no package.json outside the Canvas root is opened.
  if (auto st = validateCanvasRemotionPackageSpec(project, projectDir, local); !st) return Fail(st.error());
  const std::string folder = path::Join({projectDir, TrimSpace(std::string_view(local).substr(kFilePrefix.size()))});
  if (name.empty()) {
    auto manifest = ReadJSONFile(path::Join({folder, "package.json"}));
    // Wrong types are turned into a failed result, so one line below wraps read errors and shape
    // errors alike. A missing or null name is no failure at this point; it leaves name empty and
    // gets its own message.
    if (manifest && !manifest->is_object()) {
      manifest = Fail(std::string("json: cannot unmarshal ") + manifest->type_name() + " into package.json");
    }
    if (manifest) {
      auto it = manifest->find("name");
      if (it != manifest->end() && it->is_string()) {
        name = TrimSpace(it->get<std::string>());
      } else if (it != manifest->end() && !it->is_null()) {
        manifest = Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into the string value of name");
      }
    }
    if (!manifest) return Fail(Error("file: 依赖缺少 package.json: " + manifest.error().text()).WithCause(manifest.error()));
    if (name.empty()) return Fail("file: 依赖缺少 package name");
  }
  if (!packageNameValid(name)) return Fail(kRemotionInvalidPackageSpec);
  // npm runs with the temporary prefix as its working folder, where a path relative to the project
  // would lead elsewhere; the argument therefore carries the joined folder.
  return canvasRemotionInstallTarget{name + "@file:" + folder, local, name, folder};
}

// Takes the project from its declared dependencies plus specs to a finished prefix and a matching
// package.json. With specs empty it reinstalls what the project already lists. dev applies to the
// requested packages, while declared ones enter the prefix under the list they are in.
Status canvasRemotionProvider::installProjectDependencies(const CancelToken& cancel, const std::string& projectDir,
                                                          const std::vector<std::string>& specs, bool dev,
                                                          const CanvasConnectorToolCallContext& project,
                                                          const canvasRemotionOutputWriter& out) {
  // Held to the end, the npm run included, so installs of this provider run one after another; two
  // at once could mix up the renames and the project file.
  std::unique_lock depsLock(depsMu_);
  auto write = [&out](std::string_view text) {
    if (out) out(text);
  };
  const std::string root = manager_.rootDir();
  const std::string packagePath = path::Join({projectDir, "package.json"});

  // The project's declarations, checked.
  auto manifest = readCanvasRemotionPackageManifest(packagePath);
  if (!manifest) return Fail(manifest.error());
  if (auto st = validateCanvasRemotionPinnedDependencies(manifest->deps, manifest->dev); !st) return st;

  // The prefix's lists: shared packages leave the project (the runtime has them), local ones
  // point at their absolute folders, the rest is copied once it is a plain registry spec.
  std::map<std::string, std::string> prefixDeps, prefixDev;
  std::map<std::string, std::string> localVersions;  // name -> "file:..." as written
  // Matters only on the path without npm, where an untouched package.json is not rewritten; after
  // an npm run the file is written in any case.
  bool changed = false;
  for (auto [list, prefixList] : {std::pair{&manifest->deps, &prefixDeps}, std::pair{&manifest->dev, &prefixDev}}) {
    for (auto it = list->begin(); it != list->end();) {
      const auto& [name, version] = *it;
      if (auto shared = canvasRemotionSharedPackageVersion(name)) {
        if (version != *shared) return Fail(sharedVersionError(name, *shared));
        // erase returns the next entry and ends name and version, which refer into the removed
        // one; that is why this path skips the ++it below.
        it = list->erase(it);
        changed = true;
        continue;
      }
      if (isCanvasRemotionPinnedPackage(name) && version != kRemotionVersion) {
        return Fail(canvasRemotionExactPinError(name));
      }
      if (!packageNameValid(name)) return Fail(name + ": " + kRemotionInvalidPackageSpec);
      if (version.starts_with(kFilePrefix)) {
        // Joining the name on gives the "name@file:path" form, so the folder is checked but the
        // name stays the one the project declares.
        auto target = canvasRemotionInstallSpec(project, projectDir, name + "@" + version);
        if (!target) return Fail(target.error());
        (*prefixList)[name] = "file:" + target->folder;
        // The prefix gets the resolved folder while the project must keep its relative text, so
        // the text is remembered for the merge after npm.
        localVersions[name] = version;
      } else {
        if (!packageVersionValid(version)) return Fail(name + ": " + kRemotionInvalidPackageSpec);
        (*prefixList)[name] = version;
      }
      ++it;
    }
  }
  if (manifest->pruneStarterScripts()) changed = true;

  // The request, in its order: never an npm option, never a spec npm would fetch from
  // anywhere but the registry or a checked folder of the Canvas.
  std::vector<std::string> installArgs;
  for (const auto& raw : specs) {
    const std::string spec = TrimSpace(raw);
    if (spec.starts_with("-")) return Fail(kRemotionInvalidPackageSpec);
    auto [name, version] = canvasRemotionPackageNameVersion(spec);
    // A shared package asked for at its exact version is already there and needs no argument.
    // Without a version the comparison fails, so the request is refused and not silently matched.
    if (auto shared = canvasRemotionSharedPackageVersion(name)) {
      if (version != *shared) return Fail(sharedVersionError(name, *shared));
      continue;
    }
    const bool local = version.starts_with(kFilePrefix) || spec.starts_with(kFilePrefix);
    if (!local) {
      // "lodash@" splits into "lodash" and an empty version, which the version check accepts, so
      // the trailing "@" is refused separately.
      if (!canvasRemotionRegistryPackageValid(name, version) || spec.ends_with("@")) {
        return Fail(kRemotionInvalidPackageSpec);
      }
      if (isCanvasRemotionPinnedPackage(name) && version != kRemotionVersion) {
        return Fail(canvasRemotionExactPinError(name));
      }
    }
    auto target = canvasRemotionInstallSpec(project, projectDir, spec);
    if (!target) return Fail(target.error());
    // Registry packages come back with an empty name and are not recorded; for them the merge
    // takes the version npm wrote.
    if (!target->name.empty()) localVersions[target->name] = target->versionText;
    installArgs.push_back(target->npmArgument);
  }

  // An install cut short between its two renames left only the old prefix aside.
  const std::string prefix = remotionProjectDependenciesDir(root, projectDir);
  const std::string previous = prefix + ".previous";
  auto prefixExists = pathExists(prefix);
  if (!prefixExists) return Fail(prefixExists.error());
  // If both folders exist, the new prefix was already in place when the earlier run stopped; the
  // leftover is then cleared just before the next swap.
  if (!*prefixExists) {
    auto previousExists = pathExists(previous);
    if (!previousExists) return Fail(previousExists.error());
    if (*previousExists) {
      if (auto st = renamePath(previous, prefix); !st) return st;
      prefixExists = true;
    }
  }

  // Nothing is left that the shared runtime does not provide, so no npm run is needed and a prefix
  // from earlier installs is removed after the preview is stopped.
  if (prefixDeps.empty() && prefixDev.empty() && installArgs.empty()) {
    write(kRemotionSharedRuntimeNotice);
    if (*prefixExists) {
      (void)previewStop(project.CanvasID);
      if (auto st = RemoveTreePath(prefix); !st) return st;
    }
    if (changed) {
      auto bytes = manifest->encode();
      if (!bytes) return Fail(bytes.error());
      if (auto st = WriteFileAtomic(packagePath, *bytes, 0644); !st) return st;
    }
    return Ok();
  }

  // The new prefix is built beside the old one and removed unless it takes its place.
  const std::string parent = path::Dir(prefix);
  if (auto st = MkdirAll(parent, 0700); !st) return st;
  // The folder is made in the prefix's own parent because rename cannot move a folder to another
  // file system. mkdtemp writes the final name over the X characters, hence the mutable string.
  std::string tempTemplate = path::Join({parent, std::string(kRemotionProjectDependenciesTempPrefix) + "XXXXXX"});
  if (::mkdtemp(tempTemplate.data()) == nullptr) return Fail(Error::System("mkdtemp", tempTemplate, errno));
  const std::string temp = tempTemplate;
  bool tempPlaced = false;
  // Holds references, so it sees tempPlaced change later. It is declared after temp and tempPlaced
  // and is therefore destroyed before them, on every return below.
  struct tempRemover {
    const std::string& path;
    const bool& placed;
    ~tempRemover() {
      if (!placed) (void)RemoveTreePath(path);
    }
  } removeTemp{temp, tempPlaced};

  ordered_json prefixManifest = {
      {"dependencies", dependencyObject(prefixDeps)},
      {"devDependencies", dependencyObject(prefixDev)},
      {"name", kRemotionProjectDependenciesName},
      {"private", true},
      {"version", "1.0.0"},
  };
  // Written before npm starts, as this file tells npm which declared packages to install besides
  // the arguments.
  if (auto st = writeCanvasConnectorJSON(path::Join({temp, "package.json"}), prefixManifest); !st) return st;

  std::vector<std::string> env = remotionEnvironment(temp);
  if (env.empty()) return Fail("准备 Remotion 运行环境失败");
  proc::SpawnOptions spawn;
  spawn.path = remotionNodePath(root);
  // --save-exact makes npm record requested packages at exact versions, which the merge below
  // copies to the project. --legacy-peer-deps stops npm from adding peer packages on its own,
  // which could bring second copies of shared packages into this prefix.
  spawn.argv = {spawn.path,      remotionNPMCLIPath(root), "install",      "--prefix", temp, "--save-exact",
                "--legacy-peer-deps", "--no-audit",        "--no-fund"};
  if (dev) spawn.argv.push_back("--save-dev");
  spawn.argv.insert(spawn.argv.end(), installArgs.begin(), installArgs.end());
  spawn.env = std::move(env);
  spawn.cwd = temp;
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  // Output arrives through two pipes, and the lock keeps each chunk whole should both be read at
  // the same time.
  std::mutex writeMu;
  auto npm = runCanvasConnectorProcess(cancel, std::move(spawn), [&](int fd) {
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is tried again; end of file and any other read error both end this
      // reader, and the outcome of the install comes from the process result.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(writeMu);
      write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  // A return here or in the steps before the swap leaves the project file and the current prefix
  // alone; only the temporary folder is removed.
  if (!npm) return npm;

  if (auto st = validateCanvasRemotionPackageTree(temp); !st) return st;
  auto installed = readCanvasRemotionPackageManifest(path::Join({temp, "package.json"}));
  if (!installed) return Fail(installed.error());

  // The project lists what npm recorded, under the list npm put it in.
  for (const auto& [name, version] : installed->deps) {
    // Lets a package change lists: if "zod" stood under devDependencies and npm recorded it under
    // dependencies, the old entry goes here and the merge adds the new one. A name npm has in both
    // lists stays in both.
    if (!installed->dev.contains(name)) manifest->dev.erase(name);
  }
  for (const auto& [name, version] : installed->dev) {
    if (!installed->deps.contains(name)) manifest->deps.erase(name);
  }
  for (auto [from, into] : {std::pair{&installed->deps, &manifest->deps}, std::pair{&installed->dev, &manifest->dev}}) {
    for (const auto& [name, version] : *from) {
      // A shared package that npm recorded in the prefix is not written to the project, which
      // would undo the removal above.
      if (canvasRemotionSharedPackageVersion(name)) continue;
      // Local packages get back the text as written, such as "file:../ui", in place of the
      // absolute folder npm was given, so the project file does not depend on where the project
      // lies.
      auto local = localVersions.find(name);
      (*into)[name] = local != localVersions.end() ? local->second : version;
    }
  }
  // Encoded before the swap, so that a failure here cannot leave a new prefix beside an old
  // project file.
  auto bytes = manifest->encode();
  if (!bytes) return Fail(bytes.error());

  // The swap: the old prefix aside, the new one in, the project file, then the old one gone.
  (void)previewStop(project.CanvasID);
  // A folder cannot be renamed onto one that has content, so a leftover must be gone before the
  // current prefix can take this name.
  if (auto st = RemoveTreePath(previous); !st) return st;
  auto hadPrefix = pathExists(prefix);
  if (!hadPrefix) return Fail(hadPrefix.error());
  // A first install has nothing to set aside, and the rollbacks below then have nothing to put
  // back.
  if (*hadPrefix) {
    if (auto st = renamePath(prefix, previous); !st) return st;
  }
  if (auto st = renamePath(temp, prefix); !st) {
    if (*hadPrefix) (void)renamePath(previous, prefix);
    return st;
  }
  // The folder now lives under the prefix's name, so the remover is switched off and later
  // failures have to clean up by themselves.
  tempPlaced = true;
  // The project file comes last. If it cannot be written, the new prefix is removed and the old
  // one put back, so that file and prefix still describe the same packages.
  if (auto st = WriteFileAtomic(packagePath, *bytes, 0644); !st) {
    (void)RemoveTreePath(prefix);
    if (*hadPrefix) (void)renamePath(previous, prefix);
    return st;
  }
  // The install has already succeeded, so a failed removal is ignored; the next swap clears the
  // leftover first.
  if (*hadPrefix) (void)RemoveTreePath(previous);
  return Ok();
}

// Returns up to the last n bytes, or the last 65536 when n is zero or negative. With the default,
// a file of 100000 bytes is read from 34464 and one of 100 bytes from 0. The cut is by bytes, so
// the text may start in the middle of a line or character.
Result<std::string> canvasConnectorTailFD(int fd, int64_t n, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", shown, errno));
  if (n <= 0) n = 65536;
  const int64_t size = st.st_size;
  const int64_t from = size > n ? size - n : 0;
  return readFileRange(fd, from, n);
}

Result<std::string> canvasConnectorTailFile(const std::string& path, int64_t n) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(Error::System("open", path, errno));
  return canvasConnectorTailFD(fd.get(), n, path);
}

// Checks what can be judged at once, so that a bad request fails in the call itself, and leaves
// the rest to a queued job. installProjectDependencies checks the specs again, since the project
// and its links may have changed while the job waited.
Result<CanvasConnectorJob> canvasRemotionProvider::dependenciesInstall(const CanvasConnectorToolCallContext& project,
                                                                       std::string_view projectDirectory,
                                                                       const std::vector<std::string>& specs, bool dev) {
  auto ws = remotionWorkspace(project, projectDirectory);
  if (!ws) return Fail(ws.error());
  if (!canvasConnectorRegularFile(path::Join({ws->absolutePath, "package.json"}))) {
    return Fail("请先调用 project_init 创建 Remotion 项目");
  }
  // The message spells out the limit as 100, so it and kRemotionInstallMaxPackages have to be
  // changed together.
  if (specs.size() > kRemotionInstallMaxPackages) return Fail("单次最多安装 100 个 npm 依赖");
  for (const auto& spec : specs) {
    if (spec.size() > kRemotionPackageSpecMaxBytes) return Fail("npm package spec 过长");
    if (auto st = validateCanvasRemotionPackageSpec(project, ws->absolutePath, spec); !st) return Fail(st.error());
  }
  std::shared_ptr<lifetime> life = lifetime_;
  // The body owns copies of its inputs, because it can run after this call has returned. It
  // reaches the provider only through life: a null provider ends the job, and the shared lock,
  // held for the whole run, makes anyone who wants life->mu exclusively wait until the install is
  // over.
  auto body = [life, project, relativeDir = ws->relativePath, projectDir = ws->absolutePath, specs, dev](
                  const CancelToken& cancel, const canvasConnectorJobHandle& job) -> canvasConnectorJobResult {
    std::shared_lock alive(life->mu);
    if (life->provider == nullptr) return {{}, Fail(cancel.Done() ? cancel.Err() : Error("Remotion Connector 已关闭"))};
    return life->provider->runDependencyInstall(cancel, job, project, relativeDir, projectDir, specs, dev);
  };
  return jobs_.StartWithQueue(kRemotionConnectorID, kRemotionConnectorID, "queued", std::move(body), project.CanvasID,
                              project.ProjectID, project.ProjectName, project.ProjectRoot);
}

// Runs the install with its output going to a log in the project, then reports the log and, on
// success, package.json as outputs. Once the log is open, failures carry it as well, so a failed
// job can still be read up.
canvasConnectorJobResult canvasRemotionProvider::runDependencyInstall(
    const CancelToken& cancel, const canvasConnectorJobHandle& job, const CanvasConnectorToolCallContext& project,
    const std::string& relativeDir, const std::string& projectDir, const std::vector<std::string>& specs, bool dev) {
  job.Update("installing dependencies", 0.05);

  // The log is made new inside the project, in its folder opened beneath the Canvas root.
  const std::string logDirRel = path::Join({relativeDir, ".quarnel", "jobs", job.id});
  const std::string logDirAbs = path::Join({projectDir, ".quarnel", "jobs", job.id});
  const std::string logRel = path::Join({logDirRel, kRemotionInstallLogName});
  const std::string logAbs = path::Join({logDirAbs, kRemotionInstallLogName});
  auto dir = openCanvasConnectorProjectFolder(project, canvasConnectorProjectFile{logDirRel, logDirAbs}, true);
  if (!dir) return {{}, Fail(dir.error())};
  // Opened relative to the folder handle, so a later change to the path cannot redirect it. O_EXCL
  // and O_NOFOLLOW refuse an existing file or link, and O_RDWR is needed because the tail is read
  // back through this same descriptor.
  UniqueFD log(::openat(dir->fd.get(), kRemotionInstallLogName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log.get() < 0) return {{}, Fail(Error::System("open", logAbs, errno))};
  (void)::fchmod(log.get(), 0600);

  std::mutex logMu;
  // Log write errors are dropped in the callback, so a full disk shortens the log but does not by
  // itself abort the install.
  Status installed = installProjectDependencies(cancel, projectDir, specs, dev, project, [&](std::string_view text) {
    std::lock_guard lock(logMu);
    (void)WriteAllFD(log.get(), text, logAbs);
  });

  (void)::fsync(log.get());
  CanvasConnectorJobOutput logOutput{logRel, "log", "text/plain"};
  struct stat st {};
  if (::fstat(log.get(), &st) == 0) logOutput.Size = st.st_size;
  std::string tail;
  // Only a failed install needs the tail, which becomes the start of the error message. It must be
  // read before the descriptor is closed below.
  if (!installed) {
    if (auto text = canvasConnectorTailFD(log.get(), kRemotionInstallLogTailBytes, logAbs)) tail = TrimSpace(*text);
  }
  // Released so that the result of close can be checked without the destructor closing the
  // descriptor again. A close error is reported only when the install succeeded; otherwise the
  // install's own error matters more.
  const int fd = log.release();
  if (::close(fd) != 0 && installed) return {{logOutput}, Fail(Error::System("close", logAbs, errno))};

  // Comes before the install's result, so a cancelled job reports the cancellation and not a
  // failed install, even if npm's error is already known.
  if (cancel.Done()) return {{logOutput}, Fail(cancel.Err())};
  if (!installed) {
    const std::string message =
        firstNonEmptyString({tail, installed.error().text()}) + "\n完整日志: " + logRel;
    return {{logOutput}, Fail(newCanvasConnectorError("DEPENDENCY_INSTALL_FAILED", message, kRemotionConnectorID, true,
                                                       installed.error()))};
  }
  job.Update("dependencies installed", 1);
  std::vector<CanvasConnectorJobOutput> outputs{logOutput};
  const std::string manifestAbs = path::Join({projectDir, "package.json"});
  // Lists package.json only when it can be found; if not, the job still succeeds with the log
  // alone.
  if (::stat(manifestAbs.c_str(), &st) == 0) {
    outputs.push_back(
        CanvasConnectorJobOutput{path::Join({relativeDir, "package.json"}), "manifest", "application/json", st.st_size});
  }
  return {outputs, Ok()};
}

}  // namespace quarnel::connectors
