/*
 * Tests how platform runtimes are described, checked, recorded, listed and logged. The rule tests
 * feed small helpers with tables of input and expected output. RuntimeCheckTest turns a catalogue
 * entry into a record with a status, versions and missing names, using a managed Python
 * environment and a controlled PATH. RuntimeStatusTest then covers what happens to such a record
 * on disk: it is saved, read back for the list view with its Node part refreshed, and accompanied
 * by a log that rotates by size.
 */
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "runtimes/platform_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtimes/app_environment.h"
#include "runtimes/managed_node.h"
#include "runtimes/runtime_env_fixture.h"
#include "runtimes/runtime_fakes.h"
#include "runtimes/runtime_runner.h"
#include "runtimes/runtime_status.h"
#include "runtimes/video_runtime.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::RunShell;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteExecutable;
using testing::WriteFileOrDie;

using Names = std::vector<std::string>;

// Adds "?" to optional entries, so one list of strings compares order, names and the optional flag
// together.
Names Ids(const std::vector<runtimeRequirement>& reqs) {
  Names out;
  for (const auto& r : reqs) out.push_back(r.ID + (r.Optional ? "?" : ""));
  return out;
}

// Standard error is mixed into the output, so a failing command yields its error text here, not an
// empty string. Without a newline find gives npos and the whole output is used.
std::string FirstLine(const std::string& cmd) {
  auto r = RunShell(cmd, testing::ShellErrors::kCombine);
  return TrimSpace(r.output.substr(0, r.output.find('\n')));
}

// ---- Pure rules ----

TEST(PlatformRuntimeRules, CatalogueRowsAndRecordShape) {
  auto specs = platformRuntimeSpecs();
  ASSERT_EQ(specs.size(), 5u);
  Names ids;
  for (const auto& s : specs) ids.push_back(s.ID);
  EXPECT_EQ(ids, (Names{"base-runtime", "canvas-support-runtime", "ai-image-runtime", "video-runtime",
                        "advanced-analysis-runtime"}));
  EXPECT_EQ(specs[1].Packages.size(), 15u);
  EXPECT_EQ(specs[1].Components.size(), 18u);
  // A fresh copy on every call.
  specs[0].Name = "changed";
  // Asks again after changing the first copy: the catalogue's own name must not have been touched.
  EXPECT_EQ(platformRuntimeSpecs()[0].Name, "基础运行环境");

  // "python" first, duplicates dropped; keys in order, empty optional keys left out.
  PlatformRuntime r = runtimeRecordFromSpec(runtimeSpecByID().at("base-runtime"));
  EXPECT_EQ(r.components, (Names{"python", "Pillow", "typer", "rich"}));
  r.status = "missing";
  // ordered_json keeps the order in which keys were added; plain json would sort them, and the
  // exact text comparison below would fail.
  ordered_json j = r;
  // An indent of -1 gives one line without blanks. Note that "version" is written even when empty,
  // while an empty hint is left out.
  EXPECT_EQ(EncodeJSON(j, -1),
            R"({"id":"base-runtime","name":"基础运行环境","desc":"让常见的图片处理、基础工具和脚本功能可以直接运行。",)"
            R"("builtin":true,"installable":true,"status":"missing","version":"","capabilities":["python",)"
            R"("image-basic","cli-basic"],"components":["python","Pillow","typer","rich"]})");
  r.componentStates = {{"python", "", "missing", "", ""}};
  // The empty version, message and time disappear from a component's state; id and status remain.
  EXPECT_EQ(json(r)["componentStates"], json::parse(R"([{"id":"python","status":"missing"}])"));
}

TEST(PlatformRuntimeRules, ToolVersionHintAndVersionText) {
  const std::pair<std::string, std::string> versions[] = {
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers", "5.1.9-0+deb12u1"},
      {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)", "156.0.8078.149"},
      {"v20.1", "20.1"},
      {"Some Tool Copyright 2024 v1.0", ""},
      {"tool VERSION", ""},
      {"", ""},
  };
  for (const auto& [text, want] : versions) EXPECT_EQ(runtimeToolVersion(text), want) << text;

  // The real Debian tools' banners.
  if (!testing::FindOnPath("ffmpeg").empty()) {
    // The banner reads "ffmpeg version X ...", so the third word is the expected answer, whatever
    // release is installed.
    std::string line = FirstLine("ffmpeg -version");
    EXPECT_EQ(runtimeToolVersion(line), Split(line, " ")[2]) << line;
  }
  if (!testing::FindOnPath("chromium").empty()) {
    // Chromium's warnings go to standard error, which FirstLine would mix in, so the shell drops
    // them before the first line is taken.
    std::string line = FirstLine("chromium --version 2>/dev/null");
    EXPECT_EQ(runtimeToolVersion(line), Split(line, " ")[1]) << line;
  }

  struct HintCase {
    std::string hint, status;
    Names missing;
    std::string want;
  };
  // Missing names are put before the hint for "missing" and "repair_required", each name once: a,
  // b, a gives a and b. For "installed" the list is ignored.
  const HintCase hints[] = {
      {"H", "missing", {}, "H"},
      {"", "missing", {"a", "b", "a"}, "缺少组件：a、b"},
      {"H", "repair_required", {"ffmpeg", "node"}, "缺少组件：ffmpeg、node。 H"},
      {"H", "installed", {"node"}, "H"},
  };
  for (const auto& c : hints) EXPECT_EQ(runtimeHint(c.hint, c.status, c.missing), c.want) << c.want;

  // A blank Python version empties the whole text, so no package versions are shown without an
  // interpreter.
  EXPECT_EQ(formatRuntimeVersion("x", " ", {}, {}), "");
  // Packages and versions are paired by position. Two names and one version give the Pillow part
  // alone; typer is left out, not shown without a number.
  EXPECT_EQ(formatRuntimeVersion("base-runtime", "v3.11.2", {"Pillow", "typer"}, {"v9.4.0"}),
            "Python v3.11.2 / Pillow v9.4.0");
}

TEST(PlatformRuntimeRules, RequirementsMergeAndInference) {
  // Ids are trimmed before they are merged, and a required entry outweighs an optional one with
  // the same id, so the "?" is gone.
  EXPECT_EQ(Ids(uniqueRuntimeRequirements({{"video-runtime", true}, {" video-runtime ", false}})),
            (Names{"video-runtime"}));
  // Entries that are optional throughout stay optional, and the result is sorted by id, not by
  // input order.
  EXPECT_EQ(Ids(uniqueRuntimeRequirements({{"video-runtime", true}, {"base-runtime", true}, {"video-runtime", true}})),
            (Names{"base-runtime?", "video-runtime?"}));
  EXPECT_TRUE(uniqueRuntimeRequirements({{" ", false}, {"", true}}).empty());

  // No dependencies mean no runtimes at all; base-runtime is added once there is at least one
  // spec.
  EXPECT_TRUE(inferRuntimeRequirementsFromEnvSpecs({}).empty());
  envDependencySpec ff;
  ff.id = "media";
  ff.name = "Media";
  // This one package name is enough to call for video-runtime in addition to the base.
  ff.packages = {"ffmpeg-python"};
  EXPECT_EQ(Ids(inferRuntimeRequirementsFromEnvSpecs({ff})), (Names{"base-runtime", "video-runtime"}));
  EXPECT_EQ(Ids(inferRuntimeRequirementsFromEnvSpecs(*legacyEnvDependencySpecs("tolvarine"))),
            (Names{"ai-image-runtime", "base-runtime"}));
  EXPECT_EQ(Ids(inferRuntimeRequirementsFromEnvSpecs(*legacyEnvDependencySpecs("mekorasp"))),
            (Names{"advanced-analysis-runtime", "base-runtime", "canvas-support-runtime"}));
  EXPECT_FALSE(legacyEnvDependencySpecs("other").has_value());
}

TEST(PlatformRuntimeRules, LineWriterSplitsCutsAndFlushes) {
  struct Case {
    std::string name;
    Names chunks;
    Names want;  // lines after the final flush
  };
  // In the last row 10,000 characters are cut to 8,192. The other 1,808 are dropped up to the
  // newline and do not turn up as a line of their own.
  const Case cases[] = {
      {"crlf stripped", {"a\r\n"}, {"a"}},
      {"bare newline is an empty line", {"\n", "b\n"}, {"", "b"}},
      {"split across chunks", {"he", "llo\nwor", "ld\n"}, {"hello", "world"}},
      {"unterminated last line", {"x\ny"}, {"x", "y"}},
      {"long line cut", {std::string(10000, 'z') + "\nnext\n"}, {std::string(8192, 'z'), "next"}},
  };
  for (const auto& c : cases) {
    Names got;
    commandLineWriter w("stdout", [&](const std::string& stream, const std::string& line) {
      EXPECT_EQ(stream, "stdout");
      got.push_back(line);
    });
    // The whole chunk is reported as taken even when part of a long line is thrown away, so a
    // caller sees no short write.
    for (const auto& chunk : c.chunks) EXPECT_EQ(w.Write(chunk), chunk.size());
    // Delivers an unterminated last line. After text that ended in a newline it adds nothing, as
    // the first row shows with "a" alone.
    w.flush();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PlatformRuntimeRules, VideoPathsEnvironmentAndPackageLookup) {
  // Entries are trimmed, blanks dropped, and the first of two equal paths keeps its place.
  EXPECT_EQ(joinUniquePathList({" /a ", "", "/b", "/a"}), "/a:/b");
  EXPECT_EQ(withVersionPrefix(" 4.0.1 "), "v4.0.1");
  EXPECT_EQ(withVersionPrefix("v1"), "v1");
  EXPECT_EQ(withVersionPrefix(" "), "");

  // /usr/bin stands here twice so that the expected PATH below also proves that repeats are
  // removed.
  ScopedEnv path("PATH", "/usr/bin:/bin:/usr/bin");
  ScopedEnv nodePath("NODE_PATH", "/np");
  ScopedEnv skip("PLAYWRIGHT_BROWSERS_PATH", "/elsewhere");
  auto env = managedVideoCommandEnv("/n/bin/node", "/n/bin/npm", "/b", "/m");
  // Returns the value of one variable and counts its entries. More than one would leave it to the
  // started program which value counts.
  auto value = [&](const std::string& name) {
    std::string found;
    int count = 0;
    for (const auto& kv : env) {
      if (HasPrefix(kv, name + "=")) {
        found = kv.substr(name.size() + 1);
        ++count;
      }
    }
    EXPECT_LE(count, 1) << name;
    return found;
  };
  // node and npm share a folder, so /n/bin appears once, ahead of the inherited entries.
  EXPECT_EQ(value("PATH"), "/n/bin:/usr/bin:/bin");
  // The browsers path replaces the inherited one, whereas NODE_PATH below keeps the inherited
  // entry behind the managed folder.
  EXPECT_EQ(value("PLAYWRIGHT_BROWSERS_PATH"), "/b");
  EXPECT_EQ(value("NODE_PATH"), "/m:/np");

  // Scoped names nest; the first root that has the package answers.
  TempDir dir;
  WriteFileOrDie(dir.Sub("managed/remotion/package.json"), R"({"version":"4.0.1"})");
  WriteFileOrDie(dir.Sub("global/@remotion/bundler/package.json"), R"({"version":" 4.0.2 "})");
  WriteFileOrDie(dir.Sub("global/remotion/package.json"), R"({"version":"3.0.0"})");
  WriteFileOrDie(dir.Sub("managed/@remotion/renderer/package.json"), "not json");
  WriteFileOrDie(dir.Sub("managed/empty/package.json"), R"({"version":""})");
  // The order matters: remotion exists in both roots, and the managed 4.0.1 must be reported, not
  // the global 3.0.0.
  const Names roots = {dir.Sub("managed"), dir.Sub("global")};
  EXPECT_EQ(npmPackageVersion(roots, "remotion").value_or("?"), "v4.0.1");
  EXPECT_EQ(npmPackageVersion(roots, "@remotion/bundler").value_or("?"), "v4.0.2");
  auto bad = npmPackageVersion(roots, "@remotion/renderer");
  ASSERT_FALSE(bad);
  // A package file that cannot be parsed must be distinguishable from an absent package, so its
  // error may not be the "not found" text.
  EXPECT_NE(bad.error().text(), kNPMPackageNotFound);
  // A package file with an empty version is treated like a package that is not there.
  EXPECT_EQ(npmPackageVersion(roots, "empty").error().text(), kNPMPackageNotFound);
  EXPECT_EQ(npmPackageVersion(roots, "absent").error().text(), kNPMPackageNotFound);
}

// ---- Checks against Debian's Python in a managed environment ----

class RuntimeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created here and not as a plain member initializer, so that its error can be examined before
    // a test body runs. It is declared after root_ and so is destroyed before the folder it was
    // built in.
    env_ = std::make_unique<testing::ManagedPythonFixture>(root_.path());
    REQUIRE_COMPONENT(env_->error);
  }
  TempDir root_;
  TempDir base_;
  // Limits lookups to the system folders, so tools from elsewhere on the developer's PATH do not
  // change the results.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::unique_ptr<testing::ManagedPythonFixture> env_;
};

TEST_F(RuntimeCheckTest, BaseRuntimeIsBuiltinWithDebiansDistributions) {
  REQUIRE_COMPONENT(std::string(FirstLine("/usr/bin/python3 -c 'import PIL, typer, rich' && echo ok") == "ok"
                                    ? ""
                                    : "Debian's python3-pil, python3-typer and python3-rich are required"));
  // Asks Debian's interpreter for the installed version. The expected text then follows the
  // machine's packages and needs no edit when they are updated.
  auto ver = [](const char* dist) {
    return "v" + FirstLine(std::string("/usr/bin/python3 -c 'import importlib.metadata as m; print(m.version(\"") +
                           dist + "\"))'");
  };
  // The command prints "Python 3.x.y"; the second word is the number.
  const std::string python = "v" + Split(FirstLine("/usr/bin/python3 --version"), " ")[1];
  EXPECT_EQ(python3Version().value_or("?"), python);

  PlatformRuntime r = checkPythonPlatformRuntime(runtimeSpecByID().at("base-runtime"));
  EXPECT_EQ(r.status, "builtin");
  EXPECT_EQ(r.hint, "平台默认提供，适合大多数基础应用。");
  EXPECT_EQ(r.version, "Python " + python + " / Pillow " + ver("Pillow") + " / typer " + ver("typer") +
                           " / rich " + ver("rich"));
  EXPECT_TRUE(r.missingComponents.empty());
  // One state for Python and one for each of the three packages, with Python at index 0 and Pillow
  // next.
  ASSERT_EQ(r.componentStates.size(), 4u);
  EXPECT_EQ(r.componentStates[1].id, "Pillow");

  // A runtime whose distributions are all absent but Python is there needs repair.
  env_->SystemSitePackages(false);
  PlatformRuntime ai = checkPythonPlatformRuntime(runtimeSpecByID().at("ai-image-runtime"));
  // Python itself is present, and that makes the result "repair required" rather than "missing"
  // even though none of the packages are there.
  EXPECT_EQ(ai.status, "repair_required");
  EXPECT_EQ(ai.missingComponents, (Names{"rembg", "onnxruntime"}));
  PlatformRuntime base = checkPythonPlatformRuntime(runtimeSpecByID().at("base-runtime"));
  // The same entry was "builtin" above. Cutting off the system packages is the single change, so
  // the status follows what is found and not the catalogue.
  EXPECT_EQ(base.status, "repair_required");
  EXPECT_EQ(base.hint, "缺少组件：Pillow、typer、rich。 平台默认提供，适合大多数基础应用。");
}

TEST_F(RuntimeCheckTest, CanvasSupportNamesFFmpegAndNodeWhenAbsent) {
  env_->SystemSitePackages(false);
  const auto spec = runtimeSpecByID().at("canvas-support-runtime");
  // Writes just the metadata of each package. That is enough here because versions are read from
  // the metadata, not by importing the package.
  for (const auto& p : spec.Packages) env_->WriteDistInfo(p, "1.2.3");
  // The distribution name goes into the script as a quoted literal.
  EXPECT_EQ(pythonPackageVersion("PyYAML").value_or("?"), "v1.2.3");
  // Written unquoted, this name would run as code and answer PyYAML's version.
  EXPECT_FALSE(pythonPackageVersion("PyYAML\") + (\"").has_value());

  {
    TempDir emptyPath;
    // An empty folder as PATH hides ffmpeg, node and npm until the end of this block, when the old
    // value returns.
    ScopedEnv noTools("PATH", emptyPath.path());
    // Without this a tool path remembered from an earlier lookup could still be answered.
    InvalidateToolLookupCache();
    PlatformRuntime r = checkCanvasSupportRuntime(spec);
    EXPECT_EQ(r.status, "repair_required");
    EXPECT_EQ(r.missingComponents, (Names{"ffmpeg", "node", "npm"}));
    EXPECT_EQ(r.hint, "缺少组件：ffmpeg、node、npm。 需要处理常见文件、压缩包或媒体时安装。");
    // Python, the 15 packages, and ffmpeg, node and npm: 19 states in all.
    EXPECT_EQ(r.componentStates.size(), 1u + 15u + 3u);
  }

  QUARNEL_REQUIRE_PROGRAM("ffmpeg");
  PlatformRuntime r = checkCanvasSupportRuntime(spec);
  const std::string line = FirstLine("ffmpeg -version");
  EXPECT_NE(r.version.find(" / " + line), std::string::npos) << r.version;
  // Index 0 is Python and 1 to 15 are the packages, so the first tool is at 16.
  EXPECT_EQ(r.componentStates[16].id, "ffmpeg");
  EXPECT_EQ(r.componentStates[16].version, runtimeToolVersion(line));
  EXPECT_EQ(r.missingComponents, (Names{"node", "npm"}));
}

TEST_F(RuntimeCheckTest, VideoCheckCountsASystemNodeButNamesTheManagedOne) {
  env_->SystemSitePackages(false);
  TempDir bin;
  // A Node and npm on PATH (no managed copy); npm's global root holds Remotion.
  WriteExecutable(bin.Sub("node"), "#!/bin/sh\necho v20.1.0\n");
  // Answers the two npm calls needed here, the version and the global root. It uses shell builtins
  // because PATH below has no system folders.
  WriteExecutable(bin.Sub("npm"), "#!/bin/sh\ncase \"$1\" in --version) echo 10.2.0;; root) echo " +
                                      bin.Sub("global") + ";; esac\n");
  WriteFileOrDie(bin.Sub("global/remotion/package.json"), R"({"version":"4.0.1"})");
  // With this single folder on PATH, ffmpeg and chromium cannot be found either, which is why both
  // are expected among the missing names.
  ScopedEnv path("PATH", bin.path());
  PlatformRuntime r = checkVideoPlatformRuntime(runtimeSpecByID().at("video-runtime"));
  EXPECT_EQ(r.status, "repair_required");
  // moviepy and imageio-ffmpeg absent, managed node/npm missing, two scoped packages absent.
  EXPECT_EQ(r.missingComponents, (Names{"moviepy", "imageio-ffmpeg", "@remotion/renderer", "@remotion/bundler",
                                        "ffmpeg", "chromium", "node", "npm"}));
  // The version text shows the node and npm found on PATH, though both names are in the missing
  // list above because the managed copies are absent.
  EXPECT_NE(r.version.find("Node v20.1.0 / npm v10.2.0 / Remotion v4.0.1"), std::string::npos) << r.version;

  // Without npm the three packages are missing names with no states.
  fs::remove(bin.Sub("npm"));
  r = checkVideoPlatformRuntime(runtimeSpecByID().at("video-runtime"));
  for (const auto& s : r.componentStates) EXPECT_NE(s.id, "remotion");
  EXPECT_NE(std::find(r.missingComponents.begin(), r.missingComponents.end(), "remotion"),
            r.missingComponents.end());
}

// ---- Status files, list view and logs ----

class RuntimeStatusTest : public ::testing::Test {
 protected:
  TempDir base_;
  // The runtime root is the "runtimes" folder below the base, the same place where the status
  // files and logs are expected, so base_ must be declared first.
  ScopedEnv root_{"QUARNEL_RUNTIME_ROOT", base_.Sub("runtimes")};
  std::string StatusFile(const std::string& id) { return base_.Sub("runtimes/status/" + id + ".json"); }
};

TEST_F(RuntimeStatusTest, InvalidStatusFilesListAsUnchecked) {
  const auto spec = runtimeSpecByID().at("base-runtime");
  PlatformRuntime stored = runtimeRecordFromSpec(spec);
  stored.status = "builtin";
  stored.hint = "kept";
  PlatformRuntime recorded = recordRuntimeStatus(base_.path(), stored);
  // The input had no check time; recording adds it, so the returned record and not the input is
  // compared with the list view below.
  EXPECT_FALSE(recorded.checkedAt.empty());
  struct stat st {};
  ASSERT_EQ(::stat(StatusFile("base-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(runtimeListStatus(base_.path(), spec), recorded);

  // Valid JSON, but its id does not belong to the file's name, so it must not be shown as the base
  // runtime.
  PlatformRuntime foreign = stored;
  foreign.id = "video-runtime";
  ordered_json fj = foreign;
  // The valid record is padded with blanks, which JSON allows, so the size is the one thing that
  // can get it rejected: 1,048,577 bytes is one more than 1 MiB.
  const std::string oversized = EncodeJSON(ordered_json(recorded), -1);
  const std::pair<std::string, std::string> bad[] = {
      {"another id", EncodeJSON(fj, -1)},
      {"1,048,577 bytes", oversized + std::string(1048577 - oversized.size(), ' ')},
      {"not JSON", "{"},
  };
  for (const auto& [name, content] : bad) {
    WriteFileOrDie(StatusFile("base-runtime"), content);
    PlatformRuntime r = runtimeListStatus(base_.path(), spec);
    EXPECT_EQ(r.status, "unchecked") << name;
    EXPECT_EQ(r.hint, "") << name;
    // The component names come from the catalogue entry, so they are complete even when the stored
    // file is unusable.
    EXPECT_EQ(r.components, (Names{"python", "Pillow", "typer", "rich"})) << name;
  }
  // Exactly the limit is still read.
  WriteFileOrDie(StatusFile("base-runtime"), oversized + std::string(1048576 - oversized.size(), ' '));
  EXPECT_EQ(runtimeListStatus(base_.path(), spec).status, "builtin");
}

TEST_F(RuntimeStatusTest, NodePartIsReadAfreshForCanvasSupportAndVideo) {
  const auto canvas = runtimeSpecByID().at("canvas-support-runtime");
  // No status file exists yet. Node and npm are nevertheless looked up and reported missing, while
  // Python stays unchecked.
  PlatformRuntime r = runtimeListStatus(base_.path(), canvas);
  EXPECT_EQ(r.status, "unchecked");
  // An unchecked runtime gets no hint, although two names are in its missing list.
  EXPECT_EQ(r.hint, "");
  ASSERT_EQ(r.componentStates.size(), 3u);
  EXPECT_EQ(r.componentStates[0], (ComponentState{"python", "", "unchecked", "", ""}));
  EXPECT_EQ(r.componentStates[1].id, "node");
  EXPECT_EQ(r.missingComponents, (Names{"node", "npm"}));

  // A stored "installed" record whose Node has gone is listed as needing repair.
  PlatformRuntime stored = runtimeRecordFromSpec(canvas);
  stored.status = "installed";
  // The node and npm parts at the end must be cut out once Node is found to be gone; the Python
  // and ffmpeg parts have to survive as stored.
  stored.version = "Python v3 / ffmpeg version 5 / node 22.19.0 / npm 10.9.3";
  stored.componentStates = {{"python", "v3", "installed", "", ""},
                            {"node", "22.19.0", "installed", "", ""},
                            {"npm", "10.9.3", "installed", "", ""}};
  saveRuntimeStatus(base_.path(), stored);
  r = runtimeListStatus(base_.path(), canvas);
  EXPECT_EQ(r.status, "repair_required");
  EXPECT_EQ(r.missingComponents, (Names{"node", "npm"}));
  EXPECT_EQ(r.hint, "缺少组件：node、npm。 需要处理常见文件、压缩包或媒体时安装。");
  EXPECT_EQ(r.version, "Python v3 / ffmpeg version 5");

  // A stored "missing" video record with nothing missing after the refresh but Node's.
  const auto video = runtimeSpecByID().at("video-runtime");
  PlatformRuntime v = runtimeRecordFromSpec(video);
  // Python's presence was never stored, yet the list answers "repair required" and not the stored
  // "missing", because the refresh of the Node part changes the status.
  v.status = "missing";
  saveRuntimeStatus(base_.path(), v);
  EXPECT_EQ(runtimeListStatus(base_.path(), video).status, "repair_required");
}

TEST_F(RuntimeStatusTest, LogsRotateOverOneMebibyteAndOpenThroughTheFileManager) {
  const std::string log = base_.Sub("runtimes/logs/base-runtime/runtime.log");
  appendRuntimeLog(base_.path(), "base-runtime", "system", "  first line  ");
  std::string text = ReadFileOrEmpty(log);
  // Compares the end of the line, since what stands before the stream name differs from run to
  // run. The blanks around the message are trimmed.
  EXPECT_TRUE(HasSuffix(text, " [system] first line\n")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path::Dir(log).c_str(), &st), 0);
  // The folder is closed to other users as well as the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Exactly 1 MiB is not over the limit. The size is looked at before the line is added, so the
  // file may end up larger than the limit until the next write.
  WriteFileOrDie(log, std::string(1048576, 'x'));
  appendRuntimeLog(base_.path(), "base-runtime", "stdout", "kept");
  EXPECT_FALSE(fs::exists(log + ".previous"));
  EXPECT_GT(fs::file_size(log), 1048576u);
  WriteFileOrDie(log, std::string(1048577, 'y'));
  appendRuntimeLog(base_.path(), "base-runtime", "stderr", "after rotation");
  // The old file is moved as a whole and keeps its 1,048,577 bytes; the new line starts a fresh
  // log.
  EXPECT_EQ(fs::file_size(log + ".previous"), 1048577u);
  EXPECT_TRUE(HasSuffix(ReadFileOrEmpty(log), " [stderr] after rotation\n"));

  // The id is taken as given: surrounding blanks name no runtime and write nothing.
  appendRuntimeLog(base_.path(), " base-runtime", "system", "lost");
  EXPECT_FALSE(fs::exists(base_.Sub("runtimes/logs/ base-runtime")));
  auto st2 = RuntimeOpenLogs(base_.path(), " base-runtime");
  ASSERT_FALSE(st2);
  // Two blanks follow the colon, one from the message and one from the id, which shows that the id
  // was not trimmed.
  EXPECT_EQ(st2.error().text(), "unknown runtime:  base-runtime");

  // A stand-in gio records the folder it was asked to open.
  TempDir bin;
  WriteExecutable(bin.Sub("gio"), "#!/bin/sh\necho \"$@\" >> " + bin.Sub("calls") + "\n");
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(RuntimeOpenLogs(base_.path(), "video-runtime"));
  // Nothing has been logged for this runtime, so opening its logs has to create the folder first.
  EXPECT_TRUE(fs::is_directory(base_.Sub("runtimes/logs/video-runtime")));
  EXPECT_EQ(ReadFileOrEmpty(bin.Sub("calls")), "open " + base_.Sub("runtimes/logs/video-runtime") + "\n");

  auto removal = RuntimeRemoveWindowsSandboxSetup(base_.path());
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().text(), "Windows sandbox setup is only available on Windows");
  // The refused removal leaves no log folder behind.
  EXPECT_FALSE(fs::exists(base_.Sub("runtimes/logs/canvas-support-runtime")));
  // The health check refuses the untrimmed id too, but its message does not repeat the id as the
  // one above does.
  EXPECT_EQ(RuntimeHealthCheck(base_.path(), " base-runtime").error().text(), "unknown runtime");
}

}  // namespace
}  // namespace quarnel::runtimes
