// Pack modes, qnapp.build.json read from real project folders (links, FIFOs and size limits
// included), the build path rule and the manifest conditions of a compiled build.
#include "packages/build/build_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/host_platform.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/build/build_records.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// One message answers for a wrong schemaVersion, a malformed outputName and one that begins with
// python in either letter case.
constexpr const char* kSchemaError = "编译配置需要 schemaVersion:1 和有效的 python.outputName（不能以 python 开头）";
// Shared by links, FIFOs, folders and files above 65536 bytes; a file of exactly that size is
// still read.
constexpr const char* kNotPlain = "qnapp.build.json 必须是小于 64 KiB 的普通 JSON 文件";

// The mode is compared exactly, without trimming or case folding, and an empty one means normal.
// The refused text is appended as given, so a mode with a leading space leaves two spaces after
// the colon.
TEST(PackModeTest, OnlyTheTwoModesAsWritten) {
  struct Case {
    std::string mode;
    std::string want;  // the mode, or the error
  } cases[] = {{"", "normal"},
               {"normal", "normal"},
               {"python", "python"},
               {"Python", "不支持的 QNAPP 打包方式: Python"},
               {" python", "不支持的 QNAPP 打包方式:  python"},
               {"NORMAL", "不支持的 QNAPP 打包方式: NORMAL"},
               {"native", "不支持的 QNAPP 打包方式: native"}};
  for (const auto& c : cases) {
    auto m = NormalizeQNAppPackMode(c.mode);
    EXPECT_EQ(m ? *m : m.error().text(), c.want) << quote(c.mode);
  }
}

// Without a callback, report has to drop its event, since calling an empty std::function would
// throw. The platform is the host's until one is assigned.
TEST(BuildOptionsTest, PlatformIsTheHostsUnlessOverriddenAndReportsNeedNoCallback) {
  QNAppBuildOptions options;
  EXPECT_EQ(options.currentPlatform().os, HostOS());
  EXPECT_EQ(options.currentPlatform().arch, HostArch());
  EXPECT_EQ(HostOS(), "linux");
  options.report("compile", "ignored without a callback");
  options.platform = PlatformSpec{"darwin", "arm64"};
  EXPECT_EQ(options.currentPlatform().os, "darwin");
  std::vector<QNAppBuildProgress> seen;
  options.Progress = [&](const QNAppBuildProgress& p) { seen.push_back(p); };
  options.report("compile", "line 1");
  // One event, not two: the report made before the callback was set is not replayed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(EncodeRecordJSON(seen[0], -1), R"({"operationId":"","stage":"compile","line":"line 1"})");
  EXPECT_FALSE(options.Context.Done());
}

// A project folder with a Python entry, a source folder, an asset, and links that lead inside
// and outside it.
class BuildConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(project_.Sub("main.py"), "print('hi')\n");
    WriteFileOrDie(project_.Sub("src/lib.py"), "");
    WriteFileOrDie(project_.Sub("static/logo.png"), "png");
    // The reserved name is backend in small letters and the comparison is case-sensitive, so this
    // one is allowed as an asset.
    WriteFileOrDie(project_.Sub("Backend"), "not reserved");
    // A folder with a .py name passes the suffix check, so it shows that the entry must also be a
    // file.
    ASSERT_TRUE(MkdirAll(project_.Sub("pkg.py"), 0755));
    WriteFileOrDie(outside_.Sub("secret/x.py"), "");
    ASSERT_EQ(::symlink(outside_.Sub("secret").c_str(), project_.Sub("out").c_str()), 0);
    // The link text is relative to the project folder, so inlink resolves to the project's own
    // src.
    ASSERT_EQ(::symlink("src", project_.Sub("inlink").c_str()), 0);
  }

  // Accepted as it stands, so a row that changes one member gets its error from that change. It is
  // built anew on each call, and callers may edit their copy freely.
  static json validConfig() {
    return json{{"schemaVersion", 1},
                {"python", {{"entry", "main.py"}, {"outputName", "app_python"}}},
                {"assets", json::array()},
                {"targets", {{{"os", "linux"}, {"arch", "amd64"}}}}};
  }

  std::string configPath() const { return project_.Sub("qnapp.build.json"); }
  void writeConfig(const std::string& text) const { WriteFileOrDie(configPath(), text); }

  // The read's error text, "" when it succeeded with a configuration.
  std::string readError() const {
    auto c = ReadQNAppBuildConfig(project_.path());
    if (!c) return c.error().text();
    // Success has two forms: a configuration, or an empty result when the project has no such
    // file. The marker keeps the second apart from an accepted file.
    return *c ? "" : "<none>";
  }

  TestDir project_;
  TestDir outside_;
};

TEST_F(BuildConfigTest, ReadsTheFileAndItsMembersIgnoringLetterCase) {
  // No file has been written yet: a project without the configuration is not an error.
  EXPECT_EQ(readError(), "<none>");
  // Member names match in any letter case, here SCHEMAVERSION, Entry and outputname, but the
  // values keep theirs. static and static/logo.png overlap and both are kept, so assets has three
  // elements.
  writeConfig(R"({"SCHEMAVERSION": 1, "python": {"Entry": "main.py", "outputname": "server",
      "sourcePaths": ["src", "inlink"], "includePackages": ["a.b_c", "_x"]},
      "assets": ["static", "static/logo.png", "Backend"],
      "targets": [{"os": "linux", "arch": "amd64"}, {"os": "darwin", "arch": "arm64"}, {"os": "windows", "arch": "amd64"}, {"os": "darwin", "arch": "amd64"}]}
)");
  auto c = ReadQNAppBuildConfig(project_.path());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->schemaVersion, 1);
  EXPECT_EQ((*c)->python.entry, "main.py");
  EXPECT_EQ((*c)->python.outputName, "server");
  // Paths are kept as written: inlink is not replaced by the src it leads to.
  EXPECT_EQ((*c)->python.sourcePaths, (std::vector<std::string>{"src", "inlink"}));
  EXPECT_EQ((*c)->assets.size(), 3u);
  ASSERT_EQ((*c)->targets.size(), 4u);
  EXPECT_EQ((*c)->targets[1].os, "darwin");
}

TEST_F(BuildConfigTest, FileMustBeOneSmallRegularJSONObject) {
  // Trailing spaces pad this text to the wanted size: 65536 - valid.size() of them make exactly
  // 65536 bytes, and white space after the object is allowed.
  const std::string valid = validConfig().dump();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // "" when read, else the error or its beginning (ending in "…")
  } cases[] = {
      {"exactly 64 KiB", [&] { writeConfig(valid + std::string(65536 - valid.size(), ' ')); }, ""},
      {"one byte more", [&] { writeConfig(valid + std::string(65537 - valid.size(), ' ')); }, kNotPlain},
      {"trailing line feed", [&] { writeConfig(valid + "\n"); }, ""},
      {"two objects", [&] { writeConfig(valid + "\n" + valid); }, "qnapp.build.json 只能包含一个 JSON 对象"},
      {"stray text", [&] { writeConfig(valid + " x"); }, "qnapp.build.json 只能包含一个 JSON 对象"},
      {"an empty object after it", [&] { writeConfig(valid + "{}"); }, "qnapp.build.json 只能包含一个 JSON 对象"},
      {"cut short", [&] { writeConfig(valid.substr(0, 20)); }, "qnapp.build.json: …"},
      {"an array", [&] { writeConfig("[]"); }, "qnapp.build.json: 顶层的值必须是对象"},
      {"empty", [&] { writeConfig(""); }, "qnapp.build.json: …"},
      {"a link to a valid file",
       [&] {
         // The link's target is valid and small, so the refusal comes from the link itself.
         WriteFileOrDie(outside_.Sub("valid.json"), valid);
         ASSERT_EQ(::symlink(outside_.Sub("valid.json").c_str(), configPath().c_str()), 0);
       },
       kNotPlain},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(configPath().c_str(), 0644), 0); }, kNotPlain},
      {"a folder", [&] { ASSERT_TRUE(MkdirAll(configPath(), 0755)); }, kNotPlain},
  };
  // Each row first clears the path: unlink removes a file, a link or a FIFO, rmdir an empty
  // folder, and the call that does not apply fails without effect. Left in place, an old link
  // would make mkfifo fail, and an old FIFO could block the next write until someone read from it.
  for (const auto& c : cases) {
    ::unlink(configPath().c_str());
    ::rmdir(configPath().c_str());
    c.make();
    // For the FIFO row, returning at all is part of the check: a blocking open for reading would
    // wait for a writer that does not come.
    const std::string got = readError();
    if (c.want.ends_with("…")) {
      // The wording after the colon is left open, but some has to be there. The ellipsis takes
      // several bytes in UTF-8, so its length is computed, not taken as 1.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Where a row breaks more than one rule, its message shows which is applied first. main.PY does
// not exist, yet it gets the .py message, so the suffix is checked before the file is looked up.
// The asset backend does not exist either and is refused as reserved. ./main.py ends in .py and
// therefore gets as far as the path rule.
TEST_F(BuildConfigTest, RulesInTheirOrder) {
  const std::string missing = "lstat " + project_.Sub("missing.py") + ": no such file or directory";
  // Limits are shown from both sides. An outputName of one letter and 63 hyphens has 64 characters
  // and passes, 65 letters do not; app_python passes because python is not at its start. x.py/main
  // fails because the last component's suffix counts. ./app.json is refused by the path rule, so a
  // second spelling does not get round the reserved names.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;  // "" when accepted
  } cases[] = {
      {"valid", [](json&) {}, ""},
      {"unknown top-level key", [](json& j) { j["extra"] = 1; }, "qnapp.build.json: 未知字段 extra"},
      {"unknown key in python", [](json& j) { j["python"]["bogus"] = true; }, "qnapp.build.json: 未知字段 python.bogus"},
      {"unknown key in a target", [](json& j) { j["targets"][0]["variant"] = "x"; },
       "qnapp.build.json: 未知字段 targets[0].variant"},
      {"a number as the entry", [](json& j) { j["python"]["entry"] = 5; },
       "qnapp.build.json: python.entry 的值必须是文本"},
      {"schema 2", [](json& j) { j["schemaVersion"] = 2; }, kSchemaError},
      {"no schema", [](json& j) { j.erase("schemaVersion"); }, kSchemaError},
      {"Python3", [](json& j) { j["python"]["outputName"] = "Python3"; }, kSchemaError},
      {"python-app", [](json& j) { j["python"]["outputName"] = "python-app"; }, kSchemaError},
      {"app_python", [](json& j) { j["python"]["outputName"] = "app_python"; }, ""},
      {"64 characters", [](json& j) { j["python"]["outputName"] = "a" + std::string(63, '-'); }, ""},
      {"65 characters", [](json& j) { j["python"]["outputName"] = std::string(65, 'a'); }, kSchemaError},
      {"a digit first", [](json& j) { j["python"]["outputName"] = "1app"; }, kSchemaError},
      {"a dot", [](json& j) { j["python"]["outputName"] = "app.bin"; }, kSchemaError},
      {"main.PY", [](json& j) { j["python"]["entry"] = "main.PY"; }, "python.entry 必须是项目内的 .py 入口"},
      {"main", [](json& j) { j["python"]["entry"] = "main"; }, "python.entry 必须是项目内的 .py 入口"},
      {"a dot only in a folder", [](json& j) { j["python"]["entry"] = "x.py/main"; },
       "python.entry 必须是项目内的 .py 入口"},
      {"./main.py", [](json& j) { j["python"]["entry"] = "./main.py"; },
       "编译路径必须是项目内的相对路径: \"./main.py\""},
      {"a backslash", [](json& j) { j["python"]["entry"] = "a\\b.py"; },
       "编译路径必须是项目内的相对路径: \"a\\\\b.py\""},
      {"a line feed", [](json& j) { j["python"]["entry"] = "a\nb.py"; },
       "编译路径必须是项目内的相对路径: \"a\\nb.py\""},
      {"missing entry", [](json& j) { j["python"]["entry"] = "missing.py"; }, missing},
      {"a folder named .py", [](json& j) { j["python"]["entry"] = "pkg.py"; }, "Python 编译入口不存在: pkg.py"},
      {"an entry through a link out", [](json& j) { j["python"]["entry"] = "out/x.py"; },
       "编译路径越出项目目录: out/x.py"},
      {"an entry through a link inside", [](json& j) { j["python"]["entry"] = "inlink/lib.py"; }, ""},
      {"a source file", [](json& j) { j["python"]["sourcePaths"] = {"src", "main.py"}; },
       "Python sourcePaths 必须是目录: main.py"},
      {"a source through a link out", [](json& j) { j["python"]["sourcePaths"] = {"out"}; },
       "编译路径越出项目目录: out"},
      {"a source through a link inside", [](json& j) { j["python"]["sourcePaths"] = {"inlink"}; }, ""},
      {"asset backend", [](json& j) { j["assets"] = {"backend"}; }, "保留的发布路径不能用于 assets: backend"},
      {"asset backend/x", [](json& j) { j["assets"] = {"backend/x"}; }, "保留的发布路径不能用于 assets: backend/x"},
      {"asset app.json", [](json& j) { j["assets"] = {"app.json"}; }, "保留的发布路径不能用于 assets: app.json"},
      {"asset qnapp.native.json", [](json& j) { j["assets"] = {"qnapp.native.json"}; },
       "保留的发布路径不能用于 assets: qnapp.native.json"},
      {"asset Backend", [](json& j) { j["assets"] = {"Backend"}; }, ""},
      {"asset ./app.json", [](json& j) { j["assets"] = {"./app.json"}; },
       "编译路径必须是项目内的相对路径: \"./app.json\""},
      {"asset through a link out", [](json& j) { j["assets"] = {"static", "out"}; }, "编译路径越出项目目录: out"},
      {"packages a.b_c and _x", [](json& j) { j["python"]["includePackages"] = {"a.b_c", "_x"}; }, ""},
      {"package 1abc", [](json& j) { j["python"]["includePackages"] = {"1abc"}; }, "无效的 Python 包名: 1abc"},
      {"package a..b", [](json& j) { j["python"]["includePackages"] = {"a..b"}; }, "无效的 Python 包名: a..b"},
      {"package a-b without targets",
       [](json& j) {
         // Two faults at once: the name is bad and targets is gone. The package message wins, so
         // names are checked before targets.
         j["python"]["includePackages"] = {"a-b"};
         j.erase("targets");
       },
       "无效的 Python 包名: a-b"},
      {"package ending in a dot", [](json& j) { j["python"]["includePackages"] = {"a."}; }, "无效的 Python 包名: a."},
      {"no targets", [](json& j) { j.erase("targets"); }, "编译配置必须明确声明 targets"},
      {"empty targets", [](json& j) { j["targets"] = json::array(); }, "编译配置必须明确声明 targets"},
      {"linux/arm64", [](json& j) { j["targets"].push_back({{"os", "linux"}, {"arch", "arm64"}}); },
       "不支持的编译目标: linux/arm64"},
      {"Darwin/amd64", [](json& j) { j["targets"] = {{{"os", "Darwin"}, {"arch", "amd64"}}}; },
       "不支持的编译目标: Darwin/amd64"},
      {"every supported target",
       [](json& j) {
         // linux and arm64 each occur in this accepted list, yet linux/arm64 is refused above: the
         // pair counts, not its halves.
         j["targets"] = {{{"os", "darwin"}, {"arch", "arm64"}},
                         {{"os", "darwin"}, {"arch", "amd64"}},
                         {{"os", "windows"}, {"arch", "amd64"}},
                         {{"os", "linux"}, {"arch", "amd64"}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    json j = validConfig();
    c.edit(j);
    writeConfig(j.dump(2));
    EXPECT_EQ(readError(), c.want) << c.name;
  }
}

TEST_F(BuildConfigTest, BuildPathStaysInsideTheProject) {
  // A path must already be in its cleaned form: a/../b is refused although it would clean to b.
  // a//b names nothing in the project and still gets this message, so the form is checked before
  // the disk.
  for (const char* bad : {"", ".", "./a", "a/", "a//b", "a/./b", "a/../b", "a\\b", "a:b", "/etc", "..", "../x"}) {
    auto p = qnappBuildPath(project_.path(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "编译路径必须是项目内的相对路径: " + quote(bad));
  }
  // The length is given because a plain literal would end at the NUL and become the well-formed
  // path a.
  auto nul = qnappBuildPath(project_.path(), std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "编译路径必须是项目内的相对路径: \"a\\x00b\"");

  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // resolved form.
  auto root = path::EvalSymlinks(project_.path());
  ASSERT_TRUE(root);
  auto src = qnappBuildPath(project_.path(), "src");
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_EQ(*src, *root + "/src");
  auto inside = qnappBuildPath(project_.path(), "inlink/lib.py");
  ASSERT_TRUE(inside) << inside.error().text();
  // The result is the resolved location under src, not the path through inlink.
  EXPECT_EQ(*inside, *root + "/src/lib.py");
  auto out = qnappBuildPath(project_.path(), "out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "编译路径越出项目目录: out");
  auto missing = qnappBuildPath(project_.path(), "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();

  // A project reached through a link of its own still contains its files.
  const std::string alias = outside_.Sub("alias");
  // The project folder has to be resolved as well as the file: main.py resolves to a path below
  // the real root, which does not begin with the alias, so a comparison with the unresolved alias
  // would refuse it.
  ASSERT_EQ(::symlink(project_.path().c_str(), alias.c_str()), 0);
  auto viaAlias = qnappBuildPath(alias, "main.py");
  ASSERT_TRUE(viaAlias) << viaAlias.error().text();
  EXPECT_EQ(*viaAlias, *root + "/main.py");
}

// The starting point of the manifest rows, accepted as it stands: a local web app with no
// commands, no workingDir and a platform of wildcards. It is returned by value, so a row can
// change its copy without affecting the others.
Manifest pythonWebManifest() {
  Manifest m;
  m.schemaVersion = 1;
  m.appId = "demo.app";
  m.name = "Demo";
  m.version = "1.0.0";
  m.entry = "index.html";
  m.platforms = {PlatformSpec{"*", "*"}};
  m.runtime.emplace();
  m.runtime->web.emplace();
  m.runtime->web->executable = "python3";
  m.runtime->web->args = {"main.py"};
  return m;
}

// A build is accepted when the manifest describes a local web app without commands, starts
// python.entry with Python from the project root, asks for no runtime such as node-runtime, and
// the requested platform is found both in the configuration's targets and in the manifest's
// platforms.
TEST(BuildManifestTest, ConditionsOfACompiledBuild) {
  QNAppBuildConfig config;
  config.schemaVersion = 1;
  config.python.entry = "main.py";
  config.python.outputName = "server";
  // windows/amd64 is not listed here, so its row is refused even though the manifest's wildcards
  // match it.
  config.targets = {PlatformSpec{"linux", "amd64"}, PlatformSpec{"darwin", "arm64"}};
  const std::string web = "Python 编译目前适用于 runtime.web 且 commands 为空的本地网站应用";
  const std::string launch = "runtime.web 必须从项目根目录用 Python 启动 python.entry，脚本路径是 args 的第一个参数";
  // The same wording serves both lists: a platform missing from config.targets and one that the
  // manifest does not declare.
  const std::string linuxMissing = "项目没有声明当前编译平台 linux/amd64；请在对应平台分别构建";
  // A workingDir of . counts as the project root, like an empty one. Marking node-runtime optional
  // does not get it accepted. In platforms, * matches the requested os or arch, while an empty os
  // does not.
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string os, arch;
    std::string want;
  } cases[] = {
      {"valid", [](Manifest&) {}, "linux", "amd64", ""},
      {"no runtime", [](Manifest& m) { m.runtime.reset(); }, "linux", "amd64", web},
      {"no web", [](Manifest& m) { m.runtime->web.reset(); }, "linux", "amd64", web},
      {"remote web too", [](Manifest& m) { m.runtime->remoteWeb.emplace(); }, "linux", "amd64", web},
      {"commands", [](Manifest& m) { m.commands["run"] = CommandSpec{}; }, "linux", "amd64", web},
      {"/usr/bin/python3 ./main.py",
       [](Manifest& m) {
         // The folder in front of the executable does not matter, and ./main.py is accepted as
         // main.py. That is looser than python.entry in the build configuration, where ./main.py
         // is refused.
         m.runtime->web->executable = "/usr/bin/python3";
         m.runtime->web->args = {"./main.py"};
       },
       "linux", "amd64", ""},
      {"python3.11", [](Manifest& m) { m.runtime->web->executable = "python3.11"; }, "linux", "amd64", ""},
      {"upper-case Python", [](Manifest& m) { m.runtime->web->executable = "bin/Python3"; }, "linux", "amd64", ""},
      {"node", [](Manifest& m) { m.runtime->web->executable = "node"; }, "linux", "amd64", launch},
      {"-u first", [](Manifest& m) { m.runtime->web->args = {"-u", "main.py"}; }, "linux", "amd64", launch},
      {"no args", [](Manifest& m) { m.runtime->web->args.clear(); }, "linux", "amd64", launch},
      {"another script", [](Manifest& m) { m.runtime->web->args = {"other.py"}; }, "linux", "amd64", launch},
      {"workingDir .", [](Manifest& m) { m.runtime->web->workingDir = "."; }, "linux", "amd64", ""},
      {"workingDir sub", [](Manifest& m) { m.runtime->web->workingDir = "sub"; }, "linux", "amd64", launch},
      {"python and base runtimes",
       [](Manifest& m) { m.runtime->requirements = {{"python-runtime", false}, {"base-runtime", true}}; }, "linux",
       "amd64", ""},
      {"optional node runtime",
       [](Manifest& m) { m.runtime->requirements = {{"python-runtime", false}, {"node-runtime", true}}; }, "linux",
       "amd64", "编译模式不支持额外的运行时需求: node-runtime"},
      {"wildcards match another target", [](Manifest&) {}, "darwin", "arm64", ""},
      {"not among the targets", [](Manifest&) {}, "windows", "amd64",
       "项目没有声明当前编译平台 windows/amd64；请在对应平台分别构建"},
      {"an empty os matches nothing", [](Manifest& m) { m.platforms = {PlatformSpec{"", "*"}}; }, "linux", "amd64",
       linuxMissing},
      {"no platforms", [](Manifest& m) { m.platforms.clear(); }, "linux", "amd64", linuxMissing},
      {"exact platform", [](Manifest& m) { m.platforms = {PlatformSpec{"linux", "amd64"}}; }, "linux", "amd64", ""},
      {"exact platform, other target", [](Manifest& m) { m.platforms = {PlatformSpec{"linux", "amd64"}}; },
       "darwin", "arm64", "项目没有声明当前编译平台 darwin/arm64；请在对应平台分别构建"},
      {"wildcard arch", [](Manifest& m) { m.platforms = {PlatformSpec{"darwin", "*"}}; }, "darwin", "arm64", ""},
  };
  for (const auto& c : cases) {
    Manifest m = pythonWebManifest();
    c.edit(m);
    auto st = validateQNAppBuildManifest(config, c.os, c.arch, m);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::packages
