// The folder a "python" pack packs, on real builds through the stand-in compiler (gcc and
// MinGW executables) and real .qnbuild artifacts: this platform alone, a merged tree with a
// Windows artifact, and the refusals that leave nothing behind.
#include "packages/build/prepare_build.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "packages/archive/native_executable.h"
#include "packages/build/native_artifact.h"
#include "native_build_fixture.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::WriteFileOrDie;
using testing::NativeBuildFixture;

// Exports the project's Windows build to <d>/win.qnbuild.
std::string exportWindows(NativeBuildFixture& f) {
  const std::string out = f.d.Sub("win.qnbuild");
  // The fixture says windows while the options are made and the export runs, and goes back to
  // linux before the result is checked, so later builds in the test are for linux.
  f.os = "windows";
  auto options = f.Options();
  auto info = ExportQNAppNativeArtifact(f.project, out, options);
  f.os = "linux";
  EXPECT_TRUE(info) << (info ? "" : info.error().text());
  // Clears what the export recorded, so that later checks of stages and compiler runs see the pack
  // under test alone.
  f.args.clear();
  f.progress.clear();
  return out;
}

std::string platformsOf(const std::vector<PlatformSpec>& targets) {
  std::string out;
  // The comma is added once out has text, so two targets give "windows/amd64,linux/amd64" with
  // none at either end.
  for (const auto& t : targets) out += (out.empty() ? "" : ",") + t.os + "/" + t.arch;
  return out;
}

std::vector<std::string> stagesOf(const NativeBuildFixture& f) {
  std::vector<std::string> out;
  for (const auto& p : f.progress) {
    // Progress records that carry a line are skipped; those with an empty line give the order of
    // the stages.
    if (p.line.empty()) out.push_back(p.stage);
  }
  return out;
}

TEST(PrepareQNAppBuild, OneTargetIsTheNativeBuildItself) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  auto prepared = PrepareQNAppBuild(f.project, f.Options());
  ASSERT_TRUE(prepared) << prepared.error().text();
  // There is no "merge" stage: with one target the native build's folder is handed over as it is.
  EXPECT_EQ(stagesOf(f), (std::vector<std::string>{"environment", "compile", "release"}));
  // The folder's name tells which path was taken; a merged tree has "qnapp-multi-native-" in its
  // name.
  EXPECT_NE(prepared->dir.find("quarnel-qnapp-build-"), std::string::npos) << prepared->dir;
  auto manifest = ReadJSONFile(prepared->dir + "/app.json");
  ASSERT_TRUE(manifest);
  // One target uses the plain executable member and has no nativeTargets; a merged manifest is the
  // other way round.
  EXPECT_EQ((*manifest)["runtime"]["web"]["executable"], "backend/server");
  EXPECT_FALSE((*manifest)["runtime"]["web"].contains("nativeTargets"));
  EXPECT_EQ(platformsOf(prepared->info.targets), "linux/amd64");
  EXPECT_GT(prepared->files, 3);
  // The prepared folder stays until the caller calls Cleanup, after which nothing temporary may be
  // left.
  prepared->Cleanup();
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(PrepareQNAppBuild, MergesOneBackendPerTargetInTheListedOrder) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  // The artifact comes from the same unchanged project, since a pack accepts it only if its source
  // fingerprint matches.
  const std::string artifact = exportWindows(f);
  auto options = f.Options();
  // The current platform listed last keeps its place.
  options.Targets = {PlatformSpec{"windows", "amd64"}, PlatformSpec{"linux", "amd64"}};
  // Only the Windows target needs an artifact; the Linux one is compiled during the pack.
  options.ArtifactPaths = {artifact};
  auto prepared = PrepareQNAppBuild(f.project, options);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(stagesOf(f), (std::vector<std::string>{"environment", "compile", "release", "merge"}));
  const std::string& dir = prepared->dir;
  EXPECT_NE(dir.find("qnapp-multi-native-"), std::string::npos) << dir;
  // Each platform has its own folder under backend, so programs and support files of different
  // platforms cannot overwrite one another. The web files stay at the root, once for all targets.
  EXPECT_TRUE(verifyQNAppNativeExecutable(dir + "/backend/linux-amd64/server", "linux", "amd64"));
  EXPECT_TRUE(verifyQNAppNativeExecutable(dir + "/backend/windows-amd64/server.exe", "windows", "amd64"));
  EXPECT_EQ(ReadFileOrEmpty(dir + "/backend/linux-amd64/lib/support.dat"), "support");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/index.html"), "<h1>demo</h1>");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/static/app.js"), "console.log(1)");
  EXPECT_FALSE(fs::exists(dir + "/backend/server"));

  auto manifest = ReadJSONFile(dir + "/app.json");
  ASSERT_TRUE(manifest);
  const json& web = (*manifest)["runtime"]["web"];
  // Passes when the member is absent or empty. contains comes first because [] on a const json
  // must not be given a key that is absent.
  EXPECT_FALSE(web.contains("executable") && web["executable"] != "") << web.dump();
  // Array comparison checks order too: windows comes first, as in options.Targets, although linux
  // is the platform that was built here.
  EXPECT_EQ(web["nativeTargets"], json::parse(R"([{"os":"windows","arch":"amd64","executable":"backend/windows-amd64/server.exe"},
    {"os":"linux","arch":"amd64","executable":"backend/linux-amd64/server"}])"));
  EXPECT_EQ(web["args"], json::parse(R"(["--port"])"));
  EXPECT_FALSE(web.contains("pythonAdapter"));
  EXPECT_FALSE(web.contains("pythonPath"));
  EXPECT_FALSE((*manifest)["runtime"].contains("requirements"));
  EXPECT_EQ((*manifest)["platforms"], json::parse(R"([{"os":"windows","arch":"amd64"},{"os":"linux","arch":"amd64"}])"));
  EXPECT_EQ((*manifest)["entry"], "index.html");

  // The merged receipt lists every file of the merged tree.
  auto receipt = ReadJSONFile(dir + "/qnapp.native.json");
  ASSERT_TRUE(receipt);
  // The receipt names the platform that did the build, even though the tree holds programs for
  // both.
  EXPECT_EQ((*receipt)["platform"], json::parse(R"({"os":"linux","arch":"amd64"})"));
  auto hashes = nativeReleaseHashes(dir);
  ASSERT_TRUE(hashes);
  // Both counts leave out the root receipt, so they can be compared directly.
  EXPECT_EQ((*receipt)["files"].size(), hashes->size());
  EXPECT_TRUE((*receipt)["files"].contains("backend/windows-amd64/server.exe"));
  EXPECT_EQ(platformsOf(prepared->info.targets), "windows/amd64,linux/amd64");
  // The extra one is the receipt itself, which is a file of the tree but is not in hashes.
  EXPECT_EQ(prepared->files, static_cast<int64_t>(hashes->size()) + 1);

  // Only the merged tree is left until the caller cleans up.
  EXPECT_EQ(f.TempLeftovers(), (std::vector<std::string>{dir}));
  prepared->Cleanup();
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(PrepareQNAppBuild, AnEntryThatWasTheCompiledProgramBecomesTheReceipt) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  auto manifest = loadManifestFromDirectory(f.project);
  ASSERT_TRUE(manifest);
  manifest->entry = "main.py";
  // The manifest is changed before the export, because app.json is part of the source fingerprint
  // and a later change would make the artifact stale.
  ASSERT_TRUE(WriteManifest(f.project + "/app.json", *manifest));
  const std::string artifact = exportWindows(f);
  auto options = f.Options();
  options.Targets = {PlatformSpec{"linux", "amd64"}, PlatformSpec{"windows", "amd64"}};
  options.ArtifactPaths = {artifact};
  auto prepared = PrepareQNAppBuild(f.project, options);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto merged = ReadJSONFile(prepared->dir + "/app.json");
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["entry"], "qnapp.native.json");
  // Windows is listed second this time, so its entry is at index 1.
  EXPECT_EQ((*merged)["runtime"]["web"]["nativeTargets"][1]["executable"], "backend/windows-amd64/server.exe");
}

TEST(PrepareQNAppBuild, RefusalsLeaveNothingBehind) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  // The one artifact serves all the blocks below, so a block that edits main.py has to put its
  // text back, or the next one would fail on the fingerprint instead of its own cause.
  const std::string artifact = exportWindows(f);
  // Makes new options on each call, so a Context or Progress set in one block does not reach the
  // next.
  const auto both = [&] {
    auto options = f.Options();
    options.Targets = {PlatformSpec{"linux", "amd64"}, PlatformSpec{"windows", "amd64"}};
    options.ArtifactPaths = {artifact};
    return options;
  };

  {  // Cancelled at the merge: the copies stop with the token's error.
    std::stop_source stop;
    auto options = both();
    options.Context = CancelToken(stop.get_token());
    options.Progress = [&](const QNAppBuildProgress& p) {
      // The stop is requested from inside the progress call, so the token is live through the
      // compile and trips as the merge is announced.
      if (p.stage == "merge") stop.request_stop();
    };
    auto prepared = PrepareQNAppBuild(f.project, options);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), "context canceled");
    EXPECT_TRUE(f.TempLeftovers().empty());
  }
  {  // The project changes while the trees are merged.
    auto options = both();
    options.Progress = [&](const QNAppBuildProgress& p) {
      // The compile is over by now, so the change is caught only if the project is checked again
      // once the merge has been announced.
      if (p.stage == "merge") WriteFileOrDie(f.project + "/main.py", "print('changed')\n");
    };
    auto prepared = PrepareQNAppBuild(f.project, options);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), "合并期间项目内容已变化，请保存后重新构建");
    EXPECT_TRUE(f.TempLeftovers().empty());
    WriteFileOrDie(f.project + "/main.py", "print('server')\n");
  }
  {  // The project changes after the artifacts matched and before the snapshot is taken.
    auto options = both();
    options.Progress = [&](const QNAppBuildProgress& p) {
      // "environment" is the first stage reported, after the artifact was accepted. The error
      // therefore differs from the merge case and asks for the artifact to be imported again.
      if (p.stage == "environment") WriteFileOrDie(f.project + "/main.py", "print('changed')\n");
    };
    auto prepared = PrepareQNAppBuild(f.project, options);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), "编译期间项目发生变化，请重新导入同一份源码的产物");
    EXPECT_TRUE(f.TempLeftovers().empty());
    WriteFileOrDie(f.project + "/main.py", "print('server')\n");
  }
  {  // An artifact exported before an asset changed fails before anything compiles.
    // The asset held console.log(1) at the export. The Python source is the same, yet the artifact
    // is refused, because the fingerprint covers the whole packed project.
    WriteFileOrDie(f.project + "/static/app.js", "console.log(2)");
    // Earlier blocks ran the compiler, so without this the check that args is empty would fail on
    // their records.
    f.args.clear();
    auto prepared = PrepareQNAppBuild(f.project, both());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(),
              "额外平台产物无法匹配: 平台产物的应用、版本、源码指纹或系统架构不匹配，请从同一份项目重新导出");
    EXPECT_TRUE(f.args.empty()) << "the compiler ran";
    EXPECT_TRUE(f.TempLeftovers().empty());
  }
}

}  // namespace
}  // namespace quarnel::packages
