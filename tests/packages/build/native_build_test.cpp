// The source-protection build of a real project folder with a stand-in compiler (through the
// build's compiler seam) that checks what it was given and writes a gcc-built ELF and a
// support file where the real compiler puts its output; the snapshot and release-tree copies
// on trees with links, special files, sources and keys.
#include "packages/build/native_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <thread>

#include "base/host_platform.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/build/build_environment.h"
#include "testlib/test_support.h"
#include "native_build_fixture.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
using TestDir = quarnel::testing::TempDir;
using testing::NativeBuildFixture;

TEST(QNAppNativeBuild, CompilesASnapshotIntoAReleaseTree) {
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  auto built = prepareQNAppNativeBuild(f.project, f.Options());
  ASSERT_TRUE(built) << built.error().text();
  // The snapshot, the compiler output, the report and the release tree sit side by side in one
  // temporary folder, so the other paths can be derived from releaseDir.
  const std::string snapshot = path::Dir(built->releaseDir) + "/source";

  // The compile command, its folder and its environment.
  EXPECT_EQ(f.python, "/opt/build/python");
  // The compiler works in the copy, so edits to the project during a build do not reach it.
  EXPECT_EQ(f.dir, snapshot);
  const std::string temp = path::Dir(built->releaseDir);
  EXPECT_EQ(f.args, (std::vector<std::string>{"-m", "nuitka", "--mode=standalone", "--disable-ccache",
                                              "--output-dir=" + temp + "/native", "--output-filename=server",
                                              "--python-flag=no_docstrings",
                                              "--report=" + temp + "/compilation-report.xml",
                                              "--include-package=pkg_a", "--include-package=pkg_b",
                                              snapshot + "/main.py"}));
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(f.env.size(), 2u);
  // Both search folders, the root first and then src, lie inside the snapshot; a path into the
  // project would let unsaved or later edits into the build.
  EXPECT_EQ(f.env.back(), "PYTHONPATH=" + snapshot + ":" + snapshot + "/src");
  EXPECT_EQ(f.env[f.env.size() - 2], "NUITKA_CACHE_DIR=" + qnappBuildCacheDir(f.d.Sub("runtime")));
  EXPECT_TRUE(fs::exists(snapshot + "/src/lib.py"));
  // The left-out folder also holds a link to /etc, so this build shows that links in skipped
  // folders do not stop it.
  EXPECT_FALSE(fs::exists(snapshot + "/node_modules"));
  EXPECT_TRUE(path::Base(temp).starts_with("quarnel-qnapp-build-"));

  // The release tree.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(built->releaseDir)) {
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), built->releaseDir).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // The sources are gone, and so are static/.DS_Store and static/sub/qnapp.build.json, which the
  // fixture planted inside a packed asset folder.
  EXPECT_EQ(files, (std::vector<std::string>{"app.json", "backend/lib/support.dat", "backend/server", "index.html",
                                             "qnapp.native.json", "static/app.js"}));
  EXPECT_EQ(built->files, 6);
  int64_t bytes = 0;
  // The total takes in the generated app.json and qnapp.native.json, not just the copied files.
  for (const auto& file : files) bytes += static_cast<int64_t>(fs::file_size(built->releaseDir + "/" + file));
  EXPECT_EQ(built->bytes, bytes);
  struct stat st {};
  ASSERT_EQ(::stat((built->releaseDir + "/backend/server").c_str(), &st), 0);
  // 0100 is the owner's execute bit, without which the packed backend could not be started.
  EXPECT_NE(st.st_mode & 0100, 0u);
  auto manifest = loadManifestFromDirectory(built->releaseDir);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->entry, "index.html");
  // The project declares every platform with wildcards; the release narrows that to the one it was
  // compiled for.
  EXPECT_EQ(manifest->platforms.size(), 1u);
  EXPECT_EQ(manifest->platforms[0].os, "linux");
  ASSERT_NE(manifest->web(), nullptr);
  // The launch command turns from python3 main.py --port into backend/server --port. The script
  // name is dropped because it is compiled in, and the Python path, adapter and runtime
  // requirement go with it.
  EXPECT_EQ(manifest->web()->executable, "backend/server");
  EXPECT_EQ(manifest->web()->args, (std::vector<std::string>{"--port"}));
  EXPECT_TRUE(manifest->web()->pythonPath.empty());
  EXPECT_TRUE(manifest->web()->pythonAdapter.empty());
  EXPECT_TRUE(manifest->runtime->requirements.empty());
  const json receipt = json::parse(ReadFileOrEmpty(built->releaseDir + "/qnapp.native.json"));
  EXPECT_FALSE(receipt.dump().find("static/app.js") == std::string::npos) << receipt.dump();

  EXPECT_EQ(built->info.compiler, "nuitka");
  EXPECT_EQ(built->info.entry, "main.py");
  EXPECT_EQ(built->info.os, "linux");
  ASSERT_EQ(built->info.targets.size(), 1u);
  std::vector<std::string> stages;
  // Joins stage and line with a colon, so a line printed by the compiler shows up as
  // compile:Nuitka: compiling.
  for (const auto& p : f.progress) stages.push_back(p.stage + (p.line.empty() ? "" : ":" + p.line));
  EXPECT_EQ(stages, (std::vector<std::string>{"environment", "compile", "compile:Nuitka: compiling", "release"}));

  // On success the caller owns the temporary folder; it stays until this call.
  built->Cleanup();
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(QNAppNativeBuild, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(NativeBuildFixture&)> arrange;
    std::string error;  // a prefix of the message; "" for success
  };
  // The first cases spoil the project, the later ones the compile or its output. The suffixes .H
  // and .PEM are in upper case to show that the match ignores case. Empty errors mark changes the
  // build has to tolerate.
  const std::vector<Case> cases = {
      {"no build configuration", [](NativeBuildFixture& f) { fs::remove(f.project + "/qnapp.build.json"); },
       "源码保护打包需要项目根目录中的 qnapp.build.json；普通打包无需此配置"},
      {"a link among packed files",
       [](NativeBuildFixture& f) { fs::create_symlink(f.project + "/main.py", f.project + "/static/link.py"); },
       "QNAPP项目目录包含符号链接，暂不支持打包。"},
      {"a pipe among packed files",
       [](NativeBuildFixture& f) { ASSERT_EQ(::mkfifo((f.project + "/static/pipe").c_str(), 0644), 0); },
       "QNAPP项目目录包含不支持的特殊文件: static/pipe"},
      {"a source in an asset", [](NativeBuildFixture& f) { WriteFileOrDie(f.project + "/static/x.py", "x"); },
       "发布目录含源码或开发文件，已停止打包: x.py"},
      {"a header in an asset", [](NativeBuildFixture& f) { WriteFileOrDie(f.project + "/static/x.H", "x"); },
       "发布目录含源码或开发文件，已停止打包: x.H"},
      {"a key in an asset", [](NativeBuildFixture& f) { WriteFileOrDie(f.project + "/static/cert.PEM", "x"); },
       "发布目录含源码或开发文件，已停止打包: cert.PEM"},
      {"the compiler fails",
       [](NativeBuildFixture& f) { f.during = [](const std::string&) -> Status { return Fail(Error("exit status 1\nboom")); }; },
       "Python 编译失败（未生成 QNAPP）: exit status 1\nboom"},
      {"no executable", [](NativeBuildFixture& f) { f.writeOutput = false; }, "编译器没有生成预期的可执行文件"},
      {"not an executable",
       [](NativeBuildFixture& f) {
         f.during = [](const std::string& dist) -> Status {
           // Overwrites the program at the expected path, so the file exists and the refusal has
           // to come from its contents: a hundred x characters are no ELF header.
           WriteFileOrDie(dist + "/server", std::string(100, 'x'));
           return Ok();
         };
       },
       "编译产物与目标平台 linux/amd64 不匹配"},
      {"a saved source while compiling",
       [&](NativeBuildFixture& f) {
         // Capturing f by reference is sound because the fixture outlives the build within the
         // same loop pass. The write hits the project after the snapshot was taken, so the
         // compiled code would no longer match it.
         f.during = [&f](const std::string&) -> Status {
           WriteFileOrDie(f.project + "/main.py", "print('changed')\n");
           return Ok();
         };
       },
       "编译期间项目内容已变化，请保存后重新构建"},
      {"a change in a left-out folder while compiling",
       [&](NativeBuildFixture& f) {
         // node_modules is not part of the snapshot, so a change there cannot affect the result
         // and must not fail the build.
         f.during = [&f](const std::string&) -> Status {
           WriteFileOrDie(f.project + "/node_modules/pkg/index.js", "changed");
           return Ok();
         };
       },
       ""},
      {"a file link in the output",
       [](NativeBuildFixture& f) {
         f.during = [](const std::string& dist) -> Status {
           // A link to a file inside the output is accepted and becomes a regular file in the
           // release; the loop below checks that copy.
           fs::create_symlink(dist + "/lib/support.dat", dist + "/support-link");
           return Ok();
         };
       },
       ""},
      {"a folder link in the output",
       [](NativeBuildFixture& f) {
         f.during = [](const std::string& dist) -> Status {
           // Refused although the target lies inside the output; links to folders are not followed
           // at all.
           fs::create_directory_symlink(dist + "/lib", dist + "/lib-link");
           return Ok();
         };
       },
       "发布文件不支持目录符号链接: lib-link"},
      {"a link to a source in the output",
       [](NativeBuildFixture& f) {
         f.during = [](const std::string& dist) -> Status {
           // The link comes before lib/ in the walk.
           WriteFileOrDie(dist + "/lib/module.py", "x");
           // The link's own name gives no hint of a source, so the check has to look at the
           // target's name. The message must name the link: a refusal of lib/module.py itself
           // would read module.py instead.
           fs::create_symlink(dist + "/lib/module.py", dist + "/a-module-data");
           return Ok();
         };
       },
       "发布目录含源码或开发文件，已停止打包: a-module-data"},
      {"a link out of the output",
       [](NativeBuildFixture& f) {
         f.during = [](const std::string& dist) -> Status {
           // The target lies outside the compiler's output folder, and copying it would pack a
           // file of the build machine.
           fs::create_symlink("/etc/hostname", dist + "/outside");
           return Ok();
         };
       },
       "发布文件符号链接越界: outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's damage from reaching the next.
    NativeBuildFixture f;
    REQUIRE_COMPONENT(f.why);
    c.arrange(f);
    auto built = prepareQNAppNativeBuild(f.project, f.Options());
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().text();
      // Tied to the case by its name; renaming the case would silently drop these checks.
      if (std::string(c.name) == "a file link in the output") {
        const std::string copied = built->releaseDir + "/backend/support-link";
        EXPECT_FALSE(fs::is_symlink(copied));
        EXPECT_EQ(ReadFileOrEmpty(copied), "support");
      }
      // Must come before the leftover check, since a successful build keeps its folder. A failed
      // one returns no result to clean up, so it has to remove the folder itself.
      built->Cleanup();
    } else {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().text().starts_with(c.error)) << built.error().text();
    }
    EXPECT_TRUE(f.TempLeftovers().empty());
  }
}

TEST(QNAppNativeBuild, CancelledCompileEndsTheCompilerGroup) {
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  std::stop_source stop;
  QNAppBuildOptions options = f.Options();
  options.Context = CancelToken(stop.get_token());
  options.Progress = [&](const QNAppBuildProgress& p) {
    // The word comes from the shell command below, which prints it after writing the pid file, so
    // the pid is on disk before the stop is requested.
    if (p.line == "started") stop.request_stop();
  };
  options.runCompiler = [&](const CancelToken& cancel, const std::string&, const std::vector<std::string>&,
                            const std::string& workdir, const std::vector<std::string>& env,
                            const std::function<void(std::string_view)>& onLine) {
    return runQNAppBuildCommand(cancel, "/bin/sh",
                                {"-c", "sleep 600 & echo $! > '" + f.d.Sub("pid") + "'; echo started; wait"}, workdir,
                                env, onLine);
  };
  auto built = prepareQNAppNativeBuild(f.project, options);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "Python 编译失败（未生成 QNAPP）: context canceled");
  const std::string pid = TrimSpace(ReadFileOrEmpty(f.d.Sub("pid")));
  // An empty pid would give a path that does not exist, and ended() would then report success
  // without having looked at a process.
  ASSERT_FALSE(pid.empty());
  // The group was sent its kill before the build returned; a grandchild on a loaded machine may
  // still be on its way out. Left running, the sleep would last ten minutes.
  auto ended = [&] {
    // An empty read means the process is gone. In the stat line the state follows the command name
    // in brackets, so a bracket, a space and Z mark a zombie: dead, but not yet collected by its
    // parent.
    const std::string stat = ReadFileOrEmpty("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  // Sixty seconds is far below the 600 of the sleep, so the process cannot pass by running out on
  // its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended()) << ReadFileOrEmpty("/proc/" + pid + "/stat");
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(QNAppReleaseTree, SingleFileLandsAtTheDestination) {
  TestDir d;
  WriteFileOrDie(d.Sub("src/readme.txt"), "hello");
  // Set explicitly so that the expected mode does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(d.Sub("src/readme.txt").c_str(), 0640), 0);
  // The destination is the new file's own path, not a folder to put it in: readme.txt arrives as
  // readme.
  ASSERT_TRUE(copyQNAppReleaseTree({}, d.Sub("src/readme.txt"), d.Sub("out/docs/readme")));
  EXPECT_EQ(ReadFileOrEmpty(d.Sub("out/docs/readme")), "hello");
  // 0640 is read and write for the owner and read for the group; the copy must keep exactly these
  // bits.
  EXPECT_EQ(fs::status(d.Sub("out/docs/readme")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Debug symbols and build configurations are skipped silently.
  WriteFileOrDie(d.Sub("tree/app.pdb"), "x");
  // In upper case and one folder down, so the match has to ignore case and apply at any depth of
  // the tree.
  WriteFileOrDie(d.Sub("tree/sub/QNAPP.BUILD.JSON"), "x");
  WriteFileOrDie(d.Sub("tree/sub/keep.txt"), "x");
  // Success is part of the check: these files are left out, whereas a source or a key in a packed
  // folder stops the build.
  ASSERT_TRUE(copyQNAppReleaseTree({}, d.Sub("tree"), d.Sub("copy")));
  EXPECT_TRUE(fs::exists(d.Sub("copy/sub/keep.txt")));
  EXPECT_FALSE(fs::exists(d.Sub("copy/app.pdb")));
  EXPECT_FALSE(fs::exists(d.Sub("copy/sub/QNAPP.BUILD.JSON")));
  // A cancelled token stops the copy.
  std::stop_source stop;
  // Stopped before the call, so the copy has to notice the token by itself and report the
  // cancellation, not success.
  stop.request_stop();
  auto cancelled = copyQNAppReleaseTree(CancelToken(stop.get_token()), d.Sub("tree"), d.Sub("copy2"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kContextCanceled);
}

}  // namespace
}  // namespace quarnel::packages
