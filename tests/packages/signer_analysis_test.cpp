// The signer's analysis of real project folders: what a package will carry and leave out,
// the manifest's paths, the build readiness in both pack modes, and the file name offered.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/build/native_receipt.h"
#include "packages/manifest/validate.h"
#include "packages/build/python_fingerprint.h"
#include "packages/package_test_support.h"
#include "packages/signer.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::kPythonFingerprint;
using testing::RunPython;
using testing::ShellQuote;

// Lays out project folders on disk, has a QNAppSignerService analyse them, and compares the
// returned record or the exact error text. Files that a package should carry are written through
// the fixture's packed, which keeps a running count of files and bytes to hold against the
// estimates; files that should be left out are written directly and stay uncounted. Table tests
// make a new folder for each case, so cases cannot affect one another. The last two tests call the
// path check and the file name builder without a project. Several expectations name linux/amd64 as
// the current platform, so the tests must run there.
constexpr const char* kLinkRefused = "QNAPP项目目录包含符号链接，暂不支持打包。";

// A local web app with a Python backend, runnable on every platform.
json webManifest() {
  // A project using this manifest must contain index.html, or the analysis stops at the missing
  // entry. main.py may be absent as long as no build configuration is involved.
  return json{{"schemaVersion", 1},
              {"appId", "demo.app"},
              {"name", "Demo"},
              {"version", "1.0.0"},
              {"entry", "index.html"},
              {"minQuarnelVersion", "1.8.0"},
              {"platforms", {{{"os", "*"}, {"arch", "*"}}}},
              {"runtime", {{"web", {{"executable", "python3"}, {"args", {"main.py"}}}}}}};
}

json buildConfig(const std::vector<std::pair<std::string, std::string>>& targets) {
  // Starting from an array keeps an empty target list as [] where an untouched json value would be
  // written as null.
  json t = json::array();
  for (const auto& [os, arch] : targets) t.push_back({{"os", os}, {"arch", arch}});
  return json{{"schemaVersion", 1},
              {"python", {{"entry", "main.py"}, {"outputName", "server"}}},
              {"assets", {"static"}},
              {"targets", t}};
}

// The fixture holds one project and its tally. signer_ is built from base_'s path, so base_ has to
// stay declared before it.
class SignerAnalysisTest : public ::testing::Test {
 protected:
  // Writes a file of the project and counts it among the packed files.
  void packed(const std::string& rel, const std::string& content) {
    WriteFileOrDie(project_.Sub(rel), content);
    files_ += 1;
    // Counts bytes, not characters. Writing the same path twice would count it twice, so a test
    // should pack each path once.
    bytes_ += static_cast<int64_t>(content.size());
  }
  // The same dump is written and counted, so the manifest is part of the tally. The name can be
  // manifest.json, which the signer also accepts.
  void writeManifest(const json& j, const std::string& name = "app.json") { packed(name, j.dump(2)); }

  Result<QNAppSignerPackageAnalysis> analyze(const std::string& mode = "normal") {
    // Passes the temporary folder's path on unchanged; the first test expects to get it back as
    // sourcePath in just that form.
    return signer_.AnalyzePackageForMode(project_.path(), mode);
  }
  std::string analyzeError(const std::string& mode = "normal") {
    auto a = analyze(mode);
    return a ? std::string() : a.error().text();
  }

  TestDir base_;
  TestDir project_;
  TestDir scratch_;
  QNAppSignerService signer_{base_.path()};
  int64_t files_ = 0;
  int64_t bytes_ = 0;
};

TEST_F(SignerAnalysisTest, RealProjectInBothModes) {
  writeManifest(webManifest());
  packed("index.html", "<!doctype html><p>demo</p>");
  packed("main.py", "import http.server\n");
  packed("static/logo.svg", "<svg/>");
  packed("src/util.py", "X = 1\n");
  packed("src/qnapp.build.json", "{}");  // only the root one is left out
  // Written directly and not through packed, since the configuration at the root steers the build
  // and is not carried in the package.
  WriteFileOrDie(project_.Sub("qnapp.build.json"), buildConfig({{"linux", "amd64"}, {"darwin", "arm64"}}).dump(2));
  WriteFileOrDie(project_.Sub("node_modules/left-pad/index.js"), "module.exports = 1;");
  // A link among the packed files would make the analysis fail. This one is tolerated because the
  // whole node_modules folder is skipped.
  ASSERT_EQ(::symlink("index.js", project_.Sub("node_modules/left-pad/main.js").c_str()), 0);
  WriteFileOrDie(project_.Sub(".git/HEAD"), "ref: refs/heads/main");
  WriteFileOrDie(project_.Sub(".cache/a/b"), "cached");
  // A temporary file inside a folder that is otherwise packed: the file is skipped by itself,
  // while dist/app.js beside it still counts.
  WriteFileOrDie(project_.Sub("dist/app.js.swp"), "swap");
  packed("dist/app.js", "console.log(1)");

  auto normal = analyze("normal");
  ASSERT_TRUE(normal) << normal.error().text();
  auto real = path::EvalSymlinks(project_.path());
  ASSERT_TRUE(real);
  EXPECT_EQ(normal->sourcePath, project_.path());
  EXPECT_EQ(normal->sourceName, path::Base(project_.path()));
  EXPECT_EQ(normal->appId, "demo.app");
  EXPECT_EQ(normal->name, "Demo");
  EXPECT_EQ(normal->version, "1.0.0");
  EXPECT_EQ(normal->entry, "index.html");
  EXPECT_EQ(normal->suggestedFilename, "Demo-1.0.0-signed.qnapp");
  EXPECT_EQ(normal->estimatedFiles, files_);
  EXPECT_EQ(normal->estimatedBytes, bytes_);
  // A skipped folder appears once under its own path, so .cache/a/b shows up as .cache. The list
  // is sorted.
  EXPECT_EQ(normal->skippedPaths, (std::vector<std::string>{".cache", ".git", "dist/app.js.swp", "node_modules",
                                                            "qnapp.build.json"}));
  // The 5 counts entries of skippedPaths, not files: node_modules is one entry though it holds a
  // file and a link.
  EXPECT_EQ(normal->warnings, (std::vector<std::string>{"检测到 5 个开发目录或临时文件，打包时会自动跳过。"}));
  EXPECT_EQ(normal->warning, normal->warnings.front());
  EXPECT_EQ(normal->buildError, "");
  ASSERT_TRUE(normal->build);
  // os and arch at the top are those of the machine running the analysis, while targets repeats
  // the configuration in its own order.
  EXPECT_EQ(EncodeRecordJSON(*normal->build, -1),
            R"({"compiler":"nuitka","entry":"main.py","os":"linux","arch":"amd64",)"
            R"("targets":[{"os":"linux","arch":"amd64"},{"os":"darwin","arch":"arm64"}]})");

  // The record the interface gets, in its key order.
  auto encoded = ParseOrderedJSON(EncodeRecordJSON(*normal, 2));
  ASSERT_TRUE(encoded);
  std::vector<std::string> keys;
  for (auto& [k, v] : encoded->items()) keys.push_back(k);
  // buildError is empty for this project and its key is missing from the record, so the interface
  // has to treat an absent key as no error.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourcePath", "sourceName", "suggestedFilename", "appId", "name",
                                            "version", "entry", "sourceStatus", "sourceLabel", "sourceSummary",
                                            "warning", "warnings", "estimatedFiles", "estimatedBytes", "skippedPaths",
                                            "actionLabel", "canSelfSign", "platforms", "build"}));
  EXPECT_EQ((*encoded)["sourceStatus"], "project_dir");
  EXPECT_EQ((*encoded)["sourceLabel"], "项目目录");
  EXPECT_EQ((*encoded)["sourceSummary"], "已识别为 QNAPP 项目目录，Quarnel 会先打包，再使用当前开发者身份签名。");
  EXPECT_EQ((*encoded)["actionLabel"], "打包并签名");
  EXPECT_EQ((*encoded)["canSelfSign"], true);
  EXPECT_EQ((*encoded)["platforms"].dump(), R"([{"os":"*","arch":"*"}])");

  auto python = analyze("python");
  ASSERT_TRUE(python) << python.error().text();
  // A protected build holds a program for one platform, so this mode adds the current os and arch
  // to the offered name.
  EXPECT_EQ(python->suggestedFilename, "Demo-1.0.0-signed-linux-amd64.qnapp");
  EXPECT_EQ(python->estimatedFiles, normal->estimatedFiles);

  // Its source fingerprint (qnapp.build.json counted, the left-out paths not) is the one
  // python3 computes over the same tree.
  REQUIRE_COMPONENT(testing::PythonModulesMissing("hashlib"));
  auto fp = qnappSourceFingerprint(project_.path());
  ASSERT_TRUE(fp) << fp.error().text();
  // RunPython writes its script into the folder it is given. That must be scratch_, because a new
  // file in the project would change the tree python3 is about to fingerprint.
  auto py = RunPython(scratch_.path(), kPythonFingerprint, ShellQuote(project_.path()));
  ASSERT_EQ(py.status, 0) << py.output;
  // Trimming removes the line end that the script's printed result carries.
  EXPECT_EQ(*fp, TrimSpace(py.output));
}

TEST_F(SignerAnalysisTest, LeftOutPathsAreListedNotCounted) {
  json m = webManifest();
  // Prepares the check below that missing platforms are written as an empty list.
  m.erase("platforms");
  writeManifest(m);
  packed("index.html", "page");
  WriteFileOrDie(project_.Sub("node_modules/a/b.js"), "b");
  WriteFileOrDie(project_.Sub(".git/config"), "c");
  WriteFileOrDie(project_.Sub("dist/app.js.swp"), "s");
  WriteFileOrDie(project_.Sub("Thumbs.db"), "t");
  auto a = analyze();
  ASSERT_TRUE(a) << a.error().text();
  // Sorted by byte value, so the dot comes before the capital T and that before the small letters.
  EXPECT_EQ(a->skippedPaths, (std::vector<std::string>{".git", "Thumbs.db", "dist/app.js.swp", "node_modules"}));
  EXPECT_EQ(a->warning, "检测到 4 个开发目录或临时文件，打包时会自动跳过。");
  // The two files are app.json and index.html.
  EXPECT_EQ(a->estimatedFiles, 2);
  EXPECT_EQ(a->estimatedBytes, bytes_);
  // There is no qnapp.build.json, so no build is described, and in normal mode that is no error.
  EXPECT_FALSE(a->build);
  // A manifest without platforms gives an empty list, never null.
  EXPECT_NE(EncodeRecordJSON(*a, -1).find(R"("platforms":[])"), std::string::npos);

  // Nothing left out: no warning, no skipped paths in the record.
  TestDir clean;
  WriteFileOrDie(clean.Sub("app.json"), m.dump());
  WriteFileOrDie(clean.Sub("index.html"), "page");
  auto b = signer_.AnalyzePackage(clean.path());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->skippedPaths.empty());
  EXPECT_TRUE(b->warning.empty());
  const std::string text = EncodeRecordJSON(*b, -1);
  EXPECT_EQ(text.find("skippedPaths"), std::string::npos);
  // Searching for the bare word covers both keys, "warning" and "warnings".
  EXPECT_EQ(text.find("warning"), std::string::npos);
}

// A project may have manifest.json alone, and the package then carries an app.json generated from
// it. The estimate has to include that file even though it is not on disk.
TEST_F(SignerAnalysisTest, ManifestJSONProjectCountsTheGeneratedAppJSON) {
  const json m = webManifest();
  writeManifest(m, "manifest.json");
  packed("index.html", "page");
  auto a = analyze();
  ASSERT_TRUE(a) << a.error().text();
  auto parsed = ParseManifest(m.dump(2));
  ASSERT_TRUE(parsed);
  // Parsing and writing the manifest again gives the generated file's content; its size can differ
  // from that of the source text, so it is measured here.
  auto generated = marshalManifestBytes(*parsed);
  ASSERT_TRUE(generated);
  // Two files on disk, manifest.json and index.html, plus the generated one make 3.
  EXPECT_EQ(a->estimatedFiles, files_ + 1);
  EXPECT_EQ(a->estimatedBytes, bytes_ + static_cast<int64_t>(generated->size()));

  // app.json wins over manifest.json.
  json other = webManifest();
  other["name"] = "From app.json";
  writeManifest(other);
  auto b = analyze();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->name, "From app.json");
  // Now app.json is on disk and counted by packed, so nothing is added for a generated one. The
  // total is again 3, with manifest.json still among the files.
  EXPECT_EQ(b->estimatedFiles, files_);
}

TEST_F(SignerAnalysisTest, ManifestAndPathFailures) {
  // make fills an empty folder whose path it is given. An empty want means the analysis succeeds,
  // and a want ending in "…" is a prefix that some further detail must follow.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"no manifest", [](const std::string& r) { WriteFileOrDie(r + "/index.html", "x"); },
       "未找到QNAPP配置文件，请确认拖入的是QNAPP项目根目录。"},
      {"app.json is a folder",
       [](const std::string& r) {
         // The manifest.json next to it is valid, so the error shows that an unreadable app.json
         // ends the search and does not fall back to the other name.
         ASSERT_TRUE(MkdirAll(r + "/app.json", 0755));
         WriteFileOrDie(r + "/manifest.json", webManifest().dump());
       },
       "读取QNAPP配置文件失败: …"},
      {"an invalid manifest", [](const std::string& r) { WriteFileOrDie(r + "/app.json", "{\"appId\": 1}"); },
       "解析 app.json 失败: …"},
      {"entry ./main.html",
       [](const std::string& r) {
         json m = webManifest();
         // The leading "./" is accepted, and main.html is looked up as the entry; index.html is
         // not needed here.
         m["entry"] = "./main.html";
         WriteFileOrDie(r + "/app.json", m.dump());
         WriteFileOrDie(r + "/main.html", "x");
       },
       ""},
      {"entry in node_modules",
       [](const std::string& r) {
         json m = webManifest();
         m["entry"] = "node_modules/x/index.js";
         WriteFileOrDie(r + "/app.json", m.dump());
         // The entry does exist, so what fails is its place in a skipped folder and not its
         // absence.
         WriteFileOrDie(r + "/node_modules/x/index.js", "x");
       },
       "入口文件位于会被自动排除的开发目录中，请移动到可打包目录后再试。"},
      {"entry missing",
       [](const std::string& r) { WriteFileOrDie(r + "/app.json", webManifest().dump()); },
       "未找到入口文件，请检查app.json中的入口配置。"},
      {"entry a folder",
       [](const std::string& r) {
         WriteFileOrDie(r + "/app.json", webManifest().dump());
         // The name exists but is a folder, which counts as no entry file.
         ASSERT_TRUE(MkdirAll(r + "/index.html", 0755));
       },
       "未找到入口文件，请检查app.json中的入口配置。"},
      {"icon missing",
       [](const std::string& r) {
         json m = webManifest();
         // The icon is not written, and the analysis still succeeds: a missing icon is tolerated,
         // unlike a missing entry.
         m["icon"] = "assets/icon.png";
         WriteFileOrDie(r + "/app.json", m.dump());
         WriteFileOrDie(r + "/index.html", "x");
       },
       ""},
      {"icon in a hidden folder",
       [](const std::string& r) {
         json m = webManifest();
         // This icon does not exist either, yet it is refused, because the check on skipped
         // folders looks at the path alone.
         m["icon"] = ".assets/icon.png";
         WriteFileOrDie(r + "/app.json", m.dump());
         WriteFileOrDie(r + "/index.html", "x");
       },
       "图标文件位于会被自动排除的开发目录中，请移动到可打包目录后再试。"},
      {"a link in src",
       [](const std::string& r) {
         WriteFileOrDie(r + "/app.json", webManifest().dump());
         WriteFileOrDie(r + "/index.html", "x");
         WriteFileOrDie(r + "/src/a.js", "x");
         // The target is a file in the same folder, so even a link that stays inside the project
         // is refused.
         ASSERT_EQ(::symlink("a.js", (r + "/src/b.js").c_str()), 0);
       },
       kLinkRefused},
      {"a link in node_modules",
       [](const std::string& r) {
         WriteFileOrDie(r + "/app.json", webManifest().dump());
         WriteFileOrDie(r + "/index.html", "x");
         ASSERT_TRUE(MkdirAll(r + "/node_modules", 0755));
         // This link leaves the project, but it lies in a skipped folder and so does no harm to
         // the analysis.
         ASSERT_EQ(::symlink("/etc", (r + "/node_modules/etc").c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    TestDir project;
    c.make(project.path());
    auto a = signer_.AnalyzePackage(project.path());
    const std::string got = a ? std::string() : a.error().text();
    if (c.want.ends_with("…")) {
      // The size is taken from the string because "…" takes more than one byte in UTF-8; cutting
      // one byte would leave a broken character in the prefix.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      // The length check makes sure that a reason follows the fixed words.
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(SignerAnalysisTest, PathsThatAreNoProjectFolder) {
  // The capital letters show that the extension is matched without regard to case. An existing
  // package gets its own message, while another plain file is told to choose a folder.
  WriteFileOrDie(scratch_.Sub("old.QNAPP"), "package");
  WriteFileOrDie(scratch_.Sub("notes.txt"), "text");
  const std::string resign = "当前签名工具只支持 QNAPP 项目文件夹，不支持对已有 .qnapp 重新签名。";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"", "请选择 QNAPP 项目文件夹"},
               {" \t ", "请选择 QNAPP 项目文件夹"},
               {scratch_.Sub("old.QNAPP"), resign},
               {"  " + scratch_.Sub("old.QNAPP") + " ", resign},
               {scratch_.Sub("notes.txt"), "请选择 QNAPP 项目文件夹"}};
  for (const auto& c : cases) {
    auto a = signer_.AnalyzePackage(c.path);
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error().text(), c.want) << c.path;
  }
  auto missing = signer_.AnalyzePackage(scratch_.Sub("none"));
  ASSERT_FALSE(missing);
  // A path that does not exist keeps its error kind, so callers can tell it from a path of the
  // wrong sort.
  EXPECT_TRUE(missing.error().IsNotExist());
  // The mode is checked first.
  auto mode = signer_.AnalyzePackageForMode(scratch_.Sub("none"), "Python");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().text(), "不支持的 QNAPP 打包方式: Python");
}

TEST_F(SignerAnalysisTest, BuildReadinessByMode) {
  const std::string otherPlatform = "项目没有声明当前编译平台 linux/amd64；请在对应平台分别构建";
  struct Case {
    std::string name;
    // Changes the default manifest and configuration before they are written; resetting config
    // means that no qnapp.build.json is written at all.
    std::function<void(json& manifest, std::optional<json>& config)> edit;
    std::string normalBuildError;          // buildError in mode "normal"
    std::string pythonError;               // "" when mode "python" succeeds
    std::vector<std::string> targets;      // build targets as "os/arch", when there is a build
  } cases[] = {
      {"no configuration", [](json&, std::optional<json>& c) { c.reset(); }, "",
       "源码保护打包需要项目根目录中的 qnapp.build.json", {}},
      {"fits this machine", [](json&, std::optional<json>&) {}, "", "", {"linux/amd64"}},
      {"built for another platform only",
       [](json&, std::optional<json>& c) { (*c)["targets"] = {{{"os", "darwin"}, {"arch", "arm64"}}}; },
       otherPlatform, "无法使用源码保护打包: " + otherPlatform, {}},
      {"targets the manifest does not declare",
       [](json& m, std::optional<json>& c) {
         // The manifest allows linux/amd64 alone while the configuration also lists windows/amd64.
         // The extra target is dropped without an error, leaving one.
         m["platforms"] = {{{"os", "linux"}, {"arch", "amd64"}}};
         (*c)["targets"] = {{{"os", "linux"}, {"arch", "amd64"}}, {{"os", "windows"}, {"arch", "amd64"}}};
       },
       "", "", {"linux/amd64"}},
      {"an unreadable configuration",
       [](json&, std::optional<json>& c) { (*c)["python"]["outputName"] = "python-server"; },
       "编译配置需要 schemaVersion:1 和有效的 python.outputName（不能以 python 开头）",
       "无法使用源码保护打包: 编译配置需要 schemaVersion:1 和有效的 python.outputName（不能以 python 开头）", {}},
      {"a node backend",
       [](json& m, std::optional<json>&) { m["runtime"]["web"]["executable"] = "node"; },
       "runtime.web 必须从项目根目录用 Python 启动 python.entry，脚本路径是 args 的第一个参数",
       "无法使用源码保护打包: runtime.web 必须从项目根目录用 Python 启动 python.entry，脚本路径是 args 的第一个参数",
       {}},
  };
  for (const auto& c : cases) {
    TestDir project;
    json manifest = webManifest();
    std::optional<json> config = buildConfig({{"linux", "amd64"}});
    c.edit(manifest, config);
    WriteFileOrDie(project.Sub("app.json"), manifest.dump(2));
    WriteFileOrDie(project.Sub("index.html"), "page");
    // The configuration names main.py as its entry and static as an asset folder, so both must
    // exist for the cases that are to succeed.
    WriteFileOrDie(project.Sub("main.py"), "print(1)");
    WriteFileOrDie(project.Sub("static/a.css"), "");
    if (config) WriteFileOrDie(project.Sub("qnapp.build.json"), config->dump(2));

    // An empty mode gives the normal behaviour, as the file name without a platform shows.
    auto normal = signer_.AnalyzePackageForMode(project.path(), "");
    ASSERT_TRUE(normal) << c.name << ": " << normal.error().text();
    // In normal mode a build problem does not fail the analysis; it is reported in buildError and
    // build stays empty. Python mode fails with the same text behind a prefix, except that a
    // missing configuration is silent in normal mode and has its own message here.
    EXPECT_EQ(normal->buildError, c.normalBuildError) << c.name;
    EXPECT_EQ(normal->suggestedFilename, "Demo-1.0.0-signed.qnapp") << c.name;
    if (!c.targets.empty()) {
      ASSERT_TRUE(normal->build) << c.name;
      std::vector<std::string> targets;
      for (const auto& t : normal->build->targets) targets.push_back(t.os + "/" + t.arch);
      EXPECT_EQ(targets, c.targets) << c.name;
    } else {
      EXPECT_FALSE(normal->build) << c.name;
    }

    auto python = signer_.AnalyzePackageForMode(project.path(), "python");
    EXPECT_EQ(python ? std::string() : python.error().text(), c.pythonError) << c.name;
    if (python) {
      EXPECT_EQ(python->suggestedFilename, "Demo-1.0.0-signed-linux-amd64.qnapp") << c.name;
    }
  }
}

TEST_F(SignerAnalysisTest, NativeTargetsMustBeExecutablesOfTheirPlatform) {
  json m = webManifest();
  m["platforms"] = {{{"os", "linux"}, {"arch", "amd64"}}};
  // Replaces the whole web section, so the Python start command is gone and the backend is the
  // listed program for each platform.
  m["runtime"]["web"] = {{"nativeTargets", {{{"os", "linux"}, {"arch", "amd64"}, {"executable", "backend/linux-amd64/server"}}}}};
  WriteFileOrDie(project_.Sub("app.json"), m.dump(2));
  WriteFileOrDie(project_.Sub("index.html"), "page");
  WriteFileOrDie(project_.Sub("backend/linux-amd64/server"), "#!/bin/sh\n# a shell script, long enough to be looked at as a program: " + std::string(80, '#') + "\n");
  auto text = signer_.AnalyzePackage(project_.path());
  ASSERT_FALSE(text);
  // Looks just for the platform's name, so the rest of the message may change.
  EXPECT_NE(text.error().text().find("linux/amd64"), std::string::npos) << text.error().text();

  // A real x86-64 ELF program passes.
  ASSERT_TRUE(copyFile("/bin/true", project_.Sub("backend/linux-amd64/server")));
  auto elf = signer_.AnalyzePackage(project_.path());
  EXPECT_TRUE(elf) << elf.error().text();
}

// No project folder is passed, so the verdict rests on the text of the path alone. Blank means
// that nothing was named and passes. Other paths are trimmed and cleaned first:
// "a/../../main.html" becomes "../main.html" and is refused as outside, while "./" leaves no file
// name and is refused as invalid.
TEST(ProjectPathTest, PathsTheManifestNames) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"main.html", ""},
      {"./main.html", ""},
      {" ./pages/a.html ", ""},
      {"./", "入口文件配置无效。"},
      {".", "入口文件配置无效。"},
      {"../main.html", "入口文件必须位于应用项目目录内。"},
      {"/abs/main.html", "入口文件必须位于应用项目目录内。"},
      {"a/../../main.html", "入口文件必须位于应用项目目录内。"},
      {"..", "入口文件必须位于应用项目目录内。"},
      {"node_modules/x/index.js", "入口文件位于会被自动排除的开发目录中，请移动到可打包目录后再试。"},
      {"a/.hidden/x.html", "入口文件位于会被自动排除的开发目录中，请移动到可打包目录后再试。"},
      {"page.html.swp", "入口文件位于会被自动排除的开发目录中，请移动到可打包目录后再试。"},
  };
  for (const auto& c : cases) {
    // The second argument is the label that opens each message; the signer uses another one for
    // icons.
    auto st = validateProjectPathWillBePackaged(c.path, "入口文件");
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << quote(c.path);
  }
}

TEST(SuggestedFilenameTest, NamesMadeSafe) {
  struct Case {
    std::string name, version, suffix, want;
  } cases[] = {
      {" My: App?? ", "1.2.0", "signed", "My-App-1.2.0-signed.qnapp"},
      {"", "1.0.0", "", "qnapp-1.0.0-signed.qnapp"},
      {"a/b\\c*d|e", "", "signed", "a-b-c-d-e-signed.qnapp"},
      {"<\"Quoted\">", " 2.0 ", " beta ", "Quoted-2.0-beta.qnapp"},
      {"line\nbreak\r\nhere", "1", "signed", "line-break-here-1-signed.qnapp"},
      {"many   spaces\t\u3000here", "1", "signed", "many-spaces-here-1-signed.qnapp"},
      {"a -- b", "1", "signed", "a-b-1-signed.qnapp"},
      {"...", "1", "signed", "qnapp-1-signed.qnapp"},
      {"..name..", "1", "signed", "name-1-signed.qnapp"},
      {". dotted .", "1", "signed", "-dotted--1-signed.qnapp"},  // dashes joined before the ends are cut
      {"??", "", "", "qnapp-signed.qnapp"},
      {"演示应用", "1.0.0", "signed", "演示应用-1.0.0-signed.qnapp"},
      {"v", "1.0/x", "signed", "v-1.0/x-signed.qnapp"},  // the version is not cleaned
  };
  for (const auto& c : cases) {
    // For ". dotted ." the spaces become dashes, giving ".-dotted-.", and cutting the dots leaves
    // "-dotted-". Joining "-1-signed" to that makes the double dash in the expected name.
    EXPECT_EQ(suggestedQNAppFilename(c.name, c.version, c.suffix), c.want) << quote(c.name);
  }
}

}  // namespace
}  // namespace quarnel::packages
