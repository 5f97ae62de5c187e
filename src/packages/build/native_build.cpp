/*
 * Compiles a project's Python backend and lays out the tree a package carries in place of the
 * sources. The work runs on a snapshot: configuration, manifest and fingerprint are read again
 * from it, the compiler is pointed at it, and the compiled folder and the assets are copied into a
 * release tree under strict rules. The rewritten manifest follows, and the receipt comes last,
 * once a second fingerprint of the live project has shown that it still matches the snapshot.
 */
#include "packages/build/native_build.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"
#include "base/tree_walk.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/native_executable.h"
#include "packages/archive/package_files.h"
#include "packages/build/build_environment.h"
#include "packages/build/native_receipt.h"
#include "packages/manifest/shared_service.h"
#include "packages/signer_analysis.h"

namespace quarnel::packages {

namespace {

constexpr const char* kTempPrefix = "quarnel-qnapp-build-";

bool hasSuffix(const std::string& lowerName, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (lowerName.ends_with(s)) return true;
  }
  return false;
}

// The entry name of python.entry: its last element without ".py".
std::string entryName(const std::string& entry) {
  std::string base = path::Base(entry);
  // The size test keeps a file named just ".py" from getting an empty name. "web/Main.PY" gives
  // "Main".
  if (base.size() > 3 && ToLower(base).ends_with(".py")) base.resize(base.size() - 3);
  return base;
}

}  // namespace

// The compile arguments, the rewritten manifest and the checks of the finished executable all take
// the name from here, so that they cannot disagree.
std::string qnappNativeOutputName(const QNAppBuildConfig& config, std::string_view os) {
  return os == "windows" ? config.python.outputName + ".exe" : config.python.outputName;
}

std::vector<std::string> qnappCompileArguments(const QNAppBuildConfig& config, std::string_view os,
                                               const std::string& snapshot, const std::string& nativeDir,
                                               const std::string& reportPath) {
  std::vector<std::string> args = {"-m",
                                   "nuitka",
                                   "--mode=standalone",
                                   "--disable-ccache",
                                   "--output-dir=" + nativeDir,
                                   "--output-filename=" + qnappNativeOutputName(config, os),
                                   "--python-flag=no_docstrings",
                                   "--report=" + reportPath};
  if (os == "darwin") args.emplace_back("--clang");
  if (os == "windows") {
    args.emplace_back("--msvc=latest");
    args.emplace_back("--windows-console-mode=disable");
  }
  for (const auto& package : config.python.includePackages) args.push_back("--include-package=" + package);
  args.push_back(path::Join({snapshot, config.python.entry}));
  return args;
}

std::vector<std::string> qnappCompileEnvironment(const QNAppBuildConfig& config, std::string_view runtimeRoot,
                                                 const std::string& snapshot) {
  auto env = qnappCompilerEnvironment(runtimeRoot);
  std::string pythonPath = "PYTHONPATH=" + snapshot;
  // Python searches PYTHONPATH from left to right, so a module at the snapshot's root wins over
  // one of the same name in a source path. With snapshot /t/source and "lib" the value is
  // /t/source:/t/source/lib.
  for (const auto& source : config.python.sourcePaths) pythonPath += ":" + path::Join({snapshot, source});
  env.push_back(std::move(pythonPath));
  return env;
}

Status copyQNAppProjectSnapshot(const std::string& projectDir, const std::string& snapshot) {
  if (auto st = MkdirAll(snapshot, 0755); !st) return st;
  return WalkTreeNoFollow(projectDir, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    // Tested before the type checks, so a link or pipe at a left-out path does not stop the build.
    if (shouldSkipQNAppProjectPath(e.rel)) return TreeWalkStep::kSkipDir;
    if (e.IsSymlink()) return Fail(Error("QNAPP项目目录包含符号链接，暂不支持打包。"));
    const std::string target = path::Join({snapshot, e.rel});
    if (e.IsDir()) {
      if (auto st = MkdirAll(target, e.st.st_mode & 07777); !st) return Fail(st.error());
      return TreeWalkStep::kContinue;
    }
    // A pipe or device is never opened: reading one could hang the build.
    if (!e.IsRegular()) return Fail(Error("QNAPP项目目录包含不支持的特殊文件: " + e.rel));
    if (auto st = copySignerFile(e.path, target, e.st.st_mode & 07777); !st) return Fail(st.error());
    return TreeWalkStep::kContinue;
  });
}

Status copyQNAppReleaseTree(const CancelToken& cancel, const std::string& source, const std::string& destination) {
  struct stat top {};
  if (::lstat(source.c_str(), &top) != 0) return Fail(Error::System("lstat", source, errno));
  struct stat followed {};
  const bool sourceIsDir = ::stat(source.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
  // The real path of the folder that links may not leave. For a single file it is the parent
  // folder, so a link may lead to a neighbour but no higher.
  auto containment = path::EvalSymlinks(sourceIsDir ? source : path::Dir(source));
  if (!containment) return Fail(containment.error());

  // One entry: its path from the source, its own path, and what the walk saw.
  auto visit = [&](const std::string& rel, const std::string& entryPath, const struct stat& seen) -> Result<TreeWalkStep> {
    if (cancel.Done()) return Fail(cancel.Err());
    std::string file = entryPath;
    struct stat st = seen;
    // A link is replaced by a copy of the file it leads to, under the link's own name. Both paths
    // are fully resolved before the comparison, so a link that looks local but leads out through
    // another link is refused. A dangling link does not resolve and is refused as well.
    if (S_ISLNK(st.st_mode)) {
      auto resolved = path::EvalSymlinks(entryPath);
      if (!resolved || !webPathWithin(*resolved, *containment)) return Fail(Error("发布文件符号链接越界: " + rel));
      if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return Fail(Error("发布文件不支持目录符号链接: " + rel));
      }
      file = *resolved;
    }
    // This is the name of the resolved file: a link data.txt leading to main.py is refused as
    // source.
    const std::string name = ToLower(path::Base(file));
    // Refusal comes before skipping and before the type is looked at, so even a folder named lib.c
    // stops the copy, while qnapp.build.json is merely left out.
    if (hasSuffix(name, {".py", ".pyc", ".pyo", ".pyx", ".pyi", ".c", ".cpp", ".h", ".pem", ".key"})) {
      return Fail(Error("发布目录含源码或开发文件，已停止打包: " + rel));
    }
    if (shouldSkipQNAppProjectPath(rel) || name == "qnapp.build.json" || hasSuffix(name, {".pdb", ".dsym"})) {
      return TreeWalkStep::kSkipDir;
    }
    // A rel of "." stands for the source itself, so a single file lands under exactly the
    // destination's name.
    const std::string target = rel == "." ? destination : path::Join({destination, rel});
    if (S_ISDIR(st.st_mode)) {
      // Folders get 0755 whatever their source mode; files keep theirs, which the backend needs to
      // stay executable.
      if (auto made = MkdirAll(target, 0755); !made) return Fail(made.error());
      return TreeWalkStep::kContinue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(Error("发布目录只能包含普通文件: " + rel));
    if (auto copied = copySignerFile(file, target, st.st_mode & 07777); !copied) return Fail(copied.error());
    return TreeWalkStep::kContinue;
  };

  if (!sourceIsDir) {
    auto r = visit(".", source, top);
    if (!r) return Fail(r.error());
    return Ok();
  }
  if (auto made = MkdirAll(destination, 0755); !made) return made;
  return WalkTreeNoFollow(source, [&](const TreeWalkEntry& e) { return visit(e.rel, e.path, e.st); });
}

// Works on its own copy of the manifest. Reading an artifact repeats this rewriting on the local
// project and compares the web part with the receipt, so a change here can make .qnbuild files
// written earlier fail.
Manifest rewriteQNAppNativeManifest(Manifest manifest, const QNAppBuildConfig& config, const PlatformSpec& platform) {
  const std::string executable = "backend/" + qnappNativeOutputName(config, platform.os);
  if (manifest.runtime && manifest.runtime->web) {
    auto& web = *manifest.runtime->web;
    web.executable = executable;
    // Just the first argument goes: {"main.py", "--debug"} becomes {"--debug"}. An empty list is
    // left alone, since erasing at begin() of an empty vector is undefined.
    if (!web.args.empty()) web.args.erase(web.args.begin());
    web.pythonPath.clear();
    web.pythonAdapter.clear();
  }
  if (manifest.runtime) manifest.runtime->requirements.clear();
  manifest.platforms = {platform};
  // The suffix test minds letter case, so "Main.PY" is replaced only when it equals python.entry.
  // An entry meeting neither test is kept.
  if (manifest.entry == config.python.entry || manifest.entry.ends_with(".py")) manifest.entry = executable;
  return manifest;
}

Result<QNAppNativeBuild> prepareQNAppNativeBuild(const std::string& projectDir, const QNAppBuildOptions& options) {
  // 1. and 2.
  auto projectConfig = ReadQNAppBuildConfig(projectDir);
  if (!projectConfig) return Fail(projectConfig.error());
  if (!*projectConfig) {
    return Fail(Error(std::string("源码保护打包需要项目根目录中的 ") + kQNAppBuildConfigFile + "；普通打包无需此配置"));
  }
  const CancelToken& cancel = options.Context;
  const PlatformSpec platform = options.currentPlatform();
  auto projectManifest = loadManifestFromDirectory(projectDir);
  if (!projectManifest) return Fail(projectManifest.error());
  if (auto st = validateQNAppBuildManifest(**projectConfig, platform.os, platform.arch, *projectManifest); !st) {
    return Fail(st.error());
  }
  // 3. and 4.
  options.report("environment", "");
  std::string python = options.PythonExecutable;
  if (!options.runCompiler) {
    auto ready = readyQNAppBuildPython(cancel, options);
    if (!ready) return Fail(ready.error());
    python = *ready;
  }
  // 5. to 9. From here on the temporary folder goes with any failure.
  QNAppNativeBuild build;
  auto temp = TempDir::Make(kTempPrefix);
  if (!temp) return Fail(temp.error());
  build.temp = std::move(*temp);
  const std::string snapshot = path::Join({build.temp.path(), "source"});
  const std::string nativeDir = path::Join({build.temp.path(), "native"});
  const std::string reportPath = path::Join({build.temp.path(), "compilation-report.xml"});
  const std::string release = path::Join({build.temp.path(), "release"});
  if (auto st = copyQNAppProjectSnapshot(projectDir, snapshot); !st) return Fail(st.error());
  // Read again from the copy, since the project can change while it is being copied. From here on
  // configuration, manifest, fingerprint and compiled sources come from one fixed state.
  auto snapshotConfig = ReadQNAppBuildConfig(snapshot);
  if (!snapshotConfig || !*snapshotConfig) {
    return Fail(Error("编译快照的构建配置无效: " +
                      (snapshotConfig ? std::string("缺少 ") + kQNAppBuildConfigFile : snapshotConfig.error().text())));
  }
  const QNAppBuildConfig& config = **snapshotConfig;
  auto manifest = loadManifestFromDirectory(snapshot);
  if (!manifest) return Fail(manifest.error());
  if (auto st = validateQNAppBuildManifest(config, platform.os, platform.arch, *manifest); !st) return Fail(st.error());
  auto fingerprint = qnappSourceFingerprint(snapshot);
  if (!fingerprint) return Fail(fingerprint.error());

  // 10. and 11.
  options.report("compile", "");
  const auto args = qnappCompileArguments(config, platform.os, snapshot, nativeDir, reportPath);
  const auto env = qnappCompileEnvironment(config, options.RuntimeRoot, snapshot);
  const auto onLine = [&options](std::string_view line) { options.report("compile", line); };
  Status compiled = options.runCompiler ? options.runCompiler(cancel, python, args, snapshot, env, onLine)
                                        : runQNAppBuildCommand(cancel, python, args, snapshot, env, onLine);
  if (!compiled) return Fail(Error::Wrap("Python 编译失败（未生成 QNAPP）: ", compiled.error()));
  if (cancel.Done()) return Fail(cancel.Err());

  // 12.
  const std::string outputName = qnappNativeOutputName(config, platform.os);
  // With python.entry "web/main.py" this is native/main.dist; the entry's own folder does not
  // appear in it.
  const std::string dist = path::Join({nativeDir, entryName(config.python.entry) + ".dist"});
  const std::string executable = path::Join({dist, outputName});
  struct stat st {};
  // Success of the command is not enough: a regular file has to be at the expected place before
  // anything is copied.
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error("编译器没有生成预期的可执行文件"));
  }
  if (auto verified = verifyQNAppNativeExecutable(executable, platform.os, platform.arch); !verified) {
    return Fail(verified.error());
  }
  // 13. to 15.
  options.report("release", "");
  if (auto copied = copyQNAppReleaseTree(cancel, dist, path::Join({release, "backend"})); !copied) {
    return Fail(copied.error());
  }
  // Assets come from the snapshot and keep their relative path beside backend/. They pass the same
  // rules as the compiled files, so a .py inside one stops the build.
  for (const auto& asset : config.assets) {
    if (auto copied = copyQNAppReleaseTree(cancel, path::Join({snapshot, asset}), path::Join({release, asset}));
        !copied) {
      return Fail(copied.error());
    }
  }
  const Manifest rewritten = rewriteQNAppNativeManifest(*manifest, config, platform);
  if (auto written = WriteManifest(path::Join({release, "app.json"}), rewritten); !written) {
    return Fail(written.error());
  }
  if (auto checked = validateProjectFiles(release, rewritten); !checked) return Fail(checked.error());
  // 16. and 17.
  auto now = qnappSourceFingerprint(projectDir);
  // Compares the live project with the snapshot. Had a source been saved during the compile, the
  // receipt would carry a fingerprint the project no longer has, and reading the artifact back
  // would refuse it.
  if (!now || *now != *fingerprint) return Fail(Error("编译期间项目内容已变化，请保存后重新构建"));
  // Written after the other files, since reading an artifact compares the receipt's file record
  // with the tree; a file added later would break the match.
  if (auto receipt = writeQNAppNativeReceipt(release, *fingerprint, platform.os, platform.arch, rewritten); !receipt) {
    return Fail(receipt.error());
  }
  // 18. and 19.
  build.info.compiler = "nuitka";
  build.info.entry = config.python.entry;
  build.info.os = platform.os;
  build.info.arch = platform.arch;
  build.info.targets = {platform};
  // Counted after the receipt is written, so both totals include it and app.json.
  auto walked = WalkTreeNoFollow(release, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    if (!e.IsDir()) {
      ++build.files;
      build.bytes += e.st.st_size;
    }
    return TreeWalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  build.releaseDir = release;
  return build;
}

}  // namespace quarnel::packages
