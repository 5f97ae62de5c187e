// A Remotion project's own npm packages: the rules for requested package names and versions,
// the package.json model, and the install into the project's private prefix with the tests'
// Node and npm standing in for the shared runtime's, against test-made packages on the
// loopback registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_dependencies.h"
#include "connectors/remotion/remotion_provider.h"
#include "management_fixture.h"
#include "remotion_fixture.h"
#include "testlib/https_fixture.h"
#include "testlib/npm_registry.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::DepsFixture;
using testing::finishedJob;
using testing::waitUntil;

// The version starts after the last @ that is not the first character, since a leading @ belongs
// to a scope. So "@remotion/cli" has no version, "x@file:../a@b" splits before the final b, and
// surrounding spaces are dropped before the split.
TEST(RemotionPackageSpec, NameAndVersionSplitAtTheLastInnerAt) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"react", "react", ""},
      {" react@19.1.1 ", "react", "19.1.1"},
      {"@remotion/cli", "@remotion/cli", ""},
      {"@remotion/cli@4.0.523", "@remotion/cli", "4.0.523"},
      {"x@file:../a@b", "x@file:../a", "b"},
      {"file:../pkg", "file:../pkg", ""},
      {"@", "@", ""},
  };
  for (const auto& [spec, name, version] : cases) {
    auto [n, v] = canvasRemotionPackageNameVersion(spec);
    EXPECT_EQ(n, name) << spec;
    EXPECT_EQ(v, version) << spec;
  }
}

// Both halves must pass. The name rules keep out paths, URLs and git shorthands, while the version
// accepts ranges and tags but no other protocol such as npm: or file:. The 215-letter name is one
// over npm's limit of 214.
TEST(RemotionPackageSpec, RegistrySpecsAreNamesAndVersionsOnly) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"left-pad", "", true},
      {"left-pad", "1.3.0", true},
      {"@scope/pkg.js", "^1.2.3 || >=2 <3", true},
      {"a_b", "latest", true},
      {"x", "1.0.0-beta.1+build", true},
      {"Left", "", false},           // upper case
      {".hidden", "", false},
      {"_under", "", false},
      {"../x", "", false},
      {"/abs/x", "", false},
      {"~/x", "", false},
      {"git+https://h/x.git", "", false},
      {"github:u/r", "", false},
      {"https://h/x.tgz", "", false},
      {"x", "npm:y", false},
      {"x", "file:../y", false},
      {"x", "1.0.0;rm", false},
      {"@scope", "", false},
      {"@/x", "", false},
      {std::string(215, 'a'), "", false},
  };
  for (const auto& [name, version, valid] : cases) {
    EXPECT_EQ(canvasRemotionRegistryPackageValid(name, version), valid) << name << " @ " << version;
  }
}

// The project sits two levels below the Canvas root, so "file:../../libs/a" lands in the Canvas
// and "file:../../../outside" lands beside it. This check looks at one spec at a time and needs
// neither npm nor an existing target folder.
TEST(RemotionPackageSpec, FrontCheckConfinesLocalFoldersAndPinsTheFamily) {
  TempDir d;
  const std::string canvas = d.Sub("canvas");
  const std::string project = canvas + "/video/remotion";
  fs::create_directories(project);
  fs::create_directories(canvas + "/libs/a");
  fs::create_directories(d.Sub("outside"));
  // The link's own path lies inside the Canvas but its target does not, so comparing path text
  // alone would accept it. The check has to resolve links, and it reports this case with a message
  // of its own.
  fs::create_directory_symlink(d.Sub("outside"), canvas + "/libs/away");
  CanvasConnectorToolCallContext ctx{"c1", "p1", "Demo", canvas};

  struct Case {
    std::string spec;
    std::string message;  // "" passes
    std::string code;
  };
  const std::vector<Case> cases = {
      {"file:../../libs/a", "", ""},
      {"file:../shared/ui", "", ""},  // anywhere in the Canvas, need not exist yet
      {"FILE:x", "", ""},             // a registry spec to this check
      {"react-spring@^9", "", ""},
      {"@remotion/player@4.0.523", "", ""},
      {"remotion", "remotion 必须精确锁定为 4.0.523", ""},
      {"@remotion/cli", "@remotion/cli 必须精确锁定为 4.0.523", ""},
      {"@remotion/player@4.0.522", "@remotion/player 必须精确锁定为 4.0.523", ""},
      {"react@18.0.0", "", ""},  // the shared versions are the install's business
      {"remotion@4.0.523", "", ""},
      {"", "npm package spec 无效", ""},
      {"a\nb", "npm package spec 无效", ""},
      {std::string("a\0b", 3), "npm package spec 无效", ""},
      {"file:", "file: 依赖必须是相对 Remotion 项目的路径", ""},
      {"file:/etc", "file: 依赖必须是相对 Remotion 项目的路径", ""},
      {"file:\\x", "file: 依赖必须是相对 Remotion 项目的路径", ""},
      {"file:../../../outside", "file: 依赖越出当前 Canvas", "INVALID_PROJECT_PATH"},
      {"file:../../libs/away", "file: 依赖包含越界符号链接", "INVALID_PROJECT_PATH"},
      {"remotion@^4.0.523", "remotion 必须精确锁定为 4.0.523", ""},
      {"@remotion/player", "@remotion/player 必须精确锁定为 4.0.523", ""},
  };
  for (const auto& c : cases) {
    auto st = validateCanvasRemotionPackageSpec(ctx, project, c.spec);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.spec << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.spec;
    EXPECT_EQ(st.error().text(), c.message) << c.spec;
    // An empty code leaves the kind of error unchecked; it does not claim that the error carries
    // none. Only the two escapes from the Canvas, by path and by link, are held to the structured
    // connector error here.
    if (!c.code.empty()) {
      auto ce = asCanvasConnectorError(st.error());
      ASSERT_TRUE(ce) << c.spec;
      EXPECT_EQ(ce->Code, c.code);
      EXPECT_EQ(ce->ConnectorID, "remotion");
      EXPECT_FALSE(ce->Recoverable);
    }
  }
}

// Reading and encoding must form a round trip that loses nothing the user wrote, because an
// install rewrites the project's own package.json through this model.
TEST(RemotionPackageManifest, ReadEncodeAndStarterScripts) {
  TempDir d;
  // Unknown members survive as written (nested order and number digits included); the
  // top-level keys come out in byte order with both dependency objects.
  WriteFileOrDie(d.Sub("package.json"),
                 R"({"zeta": {"b": 1, "a": 1.50}, "name": "demo", "Upper": true, "dependencies": {"y": "1", "x": "2"},
                     "scripts": {"dev": "remotion studio src/index.ts", "render": "remotion render src/index.ts Main"}})");
  auto m = readCanvasRemotionPackageManifest(d.Sub("package.json"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->deps, (std::map<std::string, std::string>{{"x", "2"}, {"y", "1"}}));
  EXPECT_TRUE(m->dev.empty());
  // The first call removes the scripts and returns true; the second finds nothing left and returns
  // false. The return value therefore tells whether the manifest changed.
  EXPECT_TRUE(m->pruneStarterScripts());
  EXPECT_FALSE(m->pruneStarterScripts());
  auto bytes = m->encode();
  ASSERT_TRUE(bytes);
  // Byte order puts "Upper" before the lower-case keys. "devDependencies" appears although the
  // input had none, and "scripts" is gone because both of its entries were pruned. Inside "zeta",
  // b stays ahead of a and 1.50 keeps its zero.
  EXPECT_EQ(*bytes, "{\n"
                    "  \"Upper\": true,\n"
                    "  \"dependencies\": {\n    \"x\": \"2\",\n    \"y\": \"1\"\n  },\n"
                    "  \"devDependencies\": {},\n"
                    "  \"name\": \"demo\",\n"
                    "  \"zeta\": {\n    \"b\": 1,\n    \"a\": 1.50\n  }\n"
                    "}\n");

  // Anything but exactly the two starter scripts stays.
  for (const std::string scripts :
       {R"({"dev": "remotion studio src/index.ts", "render": "remotion render src/index.ts Main", "x": "y"})",
        R"({"dev": "remotion studio src/index.ts"})", R"({"dev": "remotion studio src/index.ts", "render": 1})",
        R"({"dev": "remotion studio", "render": "remotion render src/index.ts Main"})", R"("dev")"}) {
    // The cases are, in turn, an extra script, a missing one, a value that is not a string, a
    // changed command, and a "scripts" that is not an object. Each may be the user's own work, so
    // pruning must return false and leave the member in place.
    WriteFileOrDie(d.Sub("s.json"), R"({"scripts": )" + scripts + "}");
    auto s = readCanvasRemotionPackageManifest(d.Sub("s.json"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->pruneStarterScripts()) << scripts;
    EXPECT_TRUE(s->fields.contains("scripts"));
  }

  // A null dependency object reads as an empty one and does not stop the other object from being
  // read.
  WriteFileOrDie(d.Sub("null.json"), R"({"dependencies": null, "devDependencies": {"a": "1"}})");
  auto n = readCanvasRemotionPackageManifest(d.Sub("null.json"));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->deps.empty());
  EXPECT_EQ(n->dev.at("a"), "1");

  // A version that is not a string fails the whole read, and the message starts with the object at
  // fault so the user can find it.
  WriteFileOrDie(d.Sub("bad.json"), R"({"devDependencies": {"a": 1}})");
  auto bad = readCanvasRemotionPackageManifest(d.Sub("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("devDependencies: ")) << bad.error().text();
  EXPECT_FALSE(readCanvasRemotionPackageManifest(d.Sub("missing.json")));
  WriteFileOrDie(d.Sub("broken.json"), "{");
  EXPECT_FALSE(readCanvasRemotionPackageManifest(d.Sub("broken.json")));
}

// Validation has to finish before npm starts or any file is touched. The existing prefix and the
// empty output at the end of the test show that no request got further than the checks.
TEST(RemotionDependencies, RefusalsChangeNothing) {
  DepsFixture f;
  const std::string original = R"({"name": "demo", "dependencies": {"left-pad": "1.3.0"}})";
  WriteFileOrDie(f.packageJSON, original);
  WriteFileOrDie(f.Prefix() + "/package.json", "{}");  // an earlier prefix
  // Three local folders that lie inside the Canvas but are unusable: one without package.json, one
  // whose package.json has no name, and one whose name would be a path. The last shows that a name
  // read from a folder is checked as strictly as one typed in the request.
  fs::create_directories(f.canvas + "/libs/nopkg");
  WriteFileOrDie(f.canvas + "/libs/noname/package.json", R"({"version": "1.0.0"})");
  WriteFileOrDie(f.canvas + "/libs/badname/package.json", R"({"name": "../evil"})");
  fs::create_directories(f.d.Sub("outside"));

  // Some pairs pin the order of checks. "../evil@file:../../libs/nopkg" gets the bad-spec message,
  // not the one about a missing package.json, so the name is judged before the folder is read.
  // "left-pad@" is refused although "left-pad" would pass: an @ with no version after it is an
  // error.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"-registry=http://x", "npm package spec 无效"},
      {"--foo", "npm package spec 无效"},
      {"react", "react 由共享 Runtime 提供，版本必须为 19.1.1"},
      {"react@19.0.0", "react 由共享 Runtime 提供，版本必须为 19.1.1"},
      {"@remotion/renderer@4.0.522", "@remotion/renderer 由共享 Runtime 提供，版本必须为 4.0.523"},
      {"@remotion/fake@^4.0.523", "@remotion/fake 必须精确锁定为 4.0.523"},
      {"../x", "npm package spec 无效"},
      {"/abs/x", "npm package spec 无效"},
      {"~/x", "npm package spec 无效"},
      {"git+https://h/x.git", "npm package spec 无效"},
      {"github:u/r", "npm package spec 无效"},
      {"x@npm:y", "npm package spec 无效"},
      {"https://h/x.tgz", "npm package spec 无效"},
      {"left-pad@", "npm package spec 无效"},
      {"../evil@file:../../libs/nopkg", "npm package spec 无效"},
      {"file:../../../outside", "file: 依赖越出当前 Canvas"},
      {"file:../../libs/nopkg", "file: 依赖缺少 package.json: open " + f.canvas +
                                     "/libs/nopkg/package.json: no such file or directory"},
      {"file:../../libs/noname", "file: 依赖缺少 package name"},
      {"file:../../libs/badname", "npm package spec 无效"},
  };
  for (const auto& [spec, message] : requests) {
    // A valid spec first: the refusal comes before anything runs, whatever precedes it.
    auto st = f.Install({"left-pad@1.3.0", spec});
    ASSERT_FALSE(st) << spec;
    EXPECT_EQ(st.error().text(), message) << spec;
  }

  // The same rules hold for what package.json already declares, in both dependency objects, even
  // when the request adds nothing. Here a registry spec error is prefixed with the package's name,
  // since the user did not just type it and needs to know which entry to mend.
  const std::vector<std::pair<std::string, std::string>> projects = {
      {R"({"dependencies": {"x": "git+https://h/x.git"}})", "x: npm package spec 无效"},
      {R"({"devDependencies": {"x": "github:u/r"}})", "x: npm package spec 无效"},
      {R"({"dependencies": {"x": "npm:y@1"}})", "x: npm package spec 无效"},
      {R"({"dependencies": {"../x": "1.0.0"}})", "../x: npm package spec 无效"},
      {R"({"dependencies": {"remotion": "^4.0.523"}})", "remotion 必须精确锁定为 4.0.523"},
      {R"({"devDependencies": {"@remotion/fake": "4.0.522"}})", "@remotion/fake 必须精确锁定为 4.0.523"},
      {R"({"dependencies": {"react": "18.0.0"}})", "react 由共享 Runtime 提供，版本必须为 19.1.1"},
      {R"({"dependencies": {"x": "file:../../../outside"}})", "file: 依赖越出当前 Canvas"},
      {R"({"dependencies": {"x": 1}})", "dependencies: json: cannot unmarshal number into the string value of x"},
  };
  for (const auto& [text, message] : projects) {
    WriteFileOrDie(f.packageJSON, text);
    auto st = f.Install({});
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text(), message) << text;
    // The bytes must be identical, not just equal as JSON: a refusal may not even reformat the
    // file.
    EXPECT_EQ(ReadFileOrEmpty(f.packageJSON), text);
  }
  EXPECT_EQ(ReadFileOrEmpty(f.Prefix() + "/package.json"), "{}");
  EXPECT_TRUE(f.Leftovers().empty());
  EXPECT_TRUE(f.output.empty());
}

// Once the packages the shared runtime supplies are taken out, nothing is left to install. The
// install then deletes the old prefix, prints the notice and cleans package.json without starting
// npm.
TEST(RemotionDependencies, SharedPackagesOnlyRemoveThePrefixWithoutNpm) {
  DepsFixture f;  // no Node in the runtime: npm running would fail the test
  WriteFileOrDie(f.packageJSON, R"({"name": "demo", "dependencies": {"remotion": "4.0.523", "react": "19.1.1"},
    "devDependencies": {"typescript": "5.9.2"},
    "scripts": {"dev": "remotion studio src/index.ts", "render": "remotion render src/index.ts Main"}})");
  WriteFileOrDie(f.Prefix() + "/node_modules/old/index.js", "");
  // A running preview of the Canvas: a real process group.
  proc::SpawnOptions o;
  o.path = "/bin/sleep";
  o.argv = {"/bin/sleep", "600"};
  o.stdout_mode = o.stderr_mode = proc::Stdio::kNull;
  auto preview = proc::Spawn(o);
  ASSERT_TRUE(preview);
  f.provider->trackPreview("c1", {preview->pid()});
  // A preview of another Canvas, with no process behind it. It must still count as running
  // afterwards, which shows that the install stops only the previews of its own Canvas.
  f.provider->trackPreview("c2", {-1});

  auto st = f.Install({"react@19.1.1"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(f.output, "Remotion、React 和工具链已由 Quarnel 共享 Runtime 提供；无需在 Canvas 安装依赖。\n");
  EXPECT_FALSE(fs::exists(f.Prefix()));
  // Waiting reaps the child and gives the way it ended. SIGKILL proves that the install stopped
  // it, since sleep would otherwise run for ten minutes and exit normally.
  auto ended = preview->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(f.provider->previewRunning("c1"));
  EXPECT_TRUE(f.provider->previewRunning("c2"));
  // remotion, react and typescript all come from the shared runtime, so both objects end up empty.
  // The two starter scripts were the only ones, so "scripts" disappears as well.
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON),
            "{\n  \"dependencies\": {},\n  \"devDependencies\": {},\n  \"name\": \"demo\"\n}\n");
  struct stat st2 {};
  ASSERT_EQ(::stat(f.packageJSON.c_str(), &st2), 0);
  // The project's file keeps ordinary read permissions, unlike the prefix's private package.json,
  // which another test expects to be 0600.
  EXPECT_EQ(st2.st_mode & 0777, 0644u);

  // Again with nothing to change: the file stays as it is.
  f.output.clear();
  ASSERT_TRUE(f.Install({}));
  EXPECT_EQ(f.output, kRemotionSharedRuntimeNotice);
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON),
            "{\n  \"dependencies\": {},\n  \"devDependencies\": {},\n  \"name\": \"demo\"\n}\n");
}

// A ".previous" folder with no prefix beside it is what remains when a swap stops after moving the
// old prefix aside and before putting the new one in place. The install must move it back first,
// so that it survives even when npm then cannot start.
TEST(RemotionDependencies, InterruptedSwapIsRepairedAndAFailedStartKeepsIt) {
  DepsFixture f;  // no Node: npm cannot start
  const std::string original = R"({"dependencies": {"left-pad": "1.3.0"}})";
  WriteFileOrDie(f.packageJSON, original);
  WriteFileOrDie(f.Prefix() + ".previous/package.json", "old");
  auto st = f.Install({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("fork/exec ")) << st.error().text();
  EXPECT_EQ(ReadFileOrEmpty(f.Prefix() + "/package.json"), "old");
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON), original);
  EXPECT_TRUE(f.Leftovers().empty());
}

// Errors that can be found from the request alone are returned to the caller at once, and only a
// request that passes becomes a job. Failures after that point are reported through the finished
// job instead.
TEST(RemotionDependencyJobs, RequestChecksComeBeforeAnyJob) {
  DepsFixture f;
  auto none = f.provider->dependenciesInstall(f.ctx, "", {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "请先调用 project_init 创建 Remotion 项目");
  WriteFileOrDie(f.packageJSON, "{}");

  // Every one of the 101 specs is also malformed, so getting the count message shows that the
  // number is checked before the contents. The hundred good specs used later sit exactly on the
  // limit.
  std::vector<std::string> tooMany(101, "bad\nspec");
  std::vector<std::string> hundred(100, "left-pad");
  // The long spec is 2041 spaces plus 8 letters, 2049 characters in all. Trimmed, it would be a
  // valid "left-pad", so the length must be measured on the raw text. A lone space is refused
  // because trimming leaves nothing.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {tooMany, "单次最多安装 100 个 npm 依赖"},
      {{"left-pad", std::string(2041, ' ') + "left-pad"}, "npm package spec 过长"},
      {{"a\nb"}, "npm package spec 无效"},
      {{" "}, "npm package spec 无效"},
      {{"file:"}, "file: 依赖必须是相对 Remotion 项目的路径"},
      {{"file:../../../elsewhere"}, "file: 依赖越出当前 Canvas"},
      {{"remotion@^4.0.523"}, "remotion 必须精确锁定为 4.0.523"},
  };
  for (const auto& [specs, message] : cases) {
    auto r = f.provider->dependenciesInstall(f.ctx, "", specs, false);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().text(), message);
  }
  auto dot = f.provider->dependenciesInstall(f.ctx, ".", {}, false);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().text(), "必须使用当前 Canvas 内的相对路径");
  // None of the refusals above may leave a job behind, not even a failed one.
  EXPECT_TRUE(f.provider->jobs().List("remotion", "c1", 0).empty());

  // A hundred specs and a trailing line feed pass the checks; without Node the job then fails
  // with the start error, keeps its (empty) log and names it.
  auto job = f.provider->dependenciesInstall(f.ctx, "", {"left-pad@1.3.0\n"}, false);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->ConnectorID, "remotion");
  auto done = finishedJob(*f.provider, job->ID);
  EXPECT_EQ(done.State, "failed");
  const std::string logRel = "video/remotion/.quarnel/jobs/" + job->ID + "/npm-install.log";
  ASSERT_TRUE(done.Error);
  EXPECT_EQ(done.Error->Code, "DEPENDENCY_INSTALL_FAILED");
  EXPECT_TRUE(done.Error->Message.starts_with("fork/exec ")) << done.Error->Message;
  // The message starts with the cause and ends with the log's path relative to the Canvas, so a
  // reader gets both without opening the job's outputs.
  EXPECT_TRUE(done.Error->Message.ends_with("\n完整日志: " + logRel)) << done.Error->Message;
  ASSERT_EQ(done.Outputs.size(), 1u);
  // The size is left at its default, which fits a log that npm never got to write to.
  EXPECT_EQ(done.Outputs[0], (CanvasConnectorJobOutput{logRel, "log", "text/plain"}));
  struct stat st {};
  ASSERT_EQ(::stat((f.canvas + "/" + logRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Repeating one package a hundred times is allowed. Only acceptance matters here; the job is
  // still waited for, so that it is not running when the fixture goes away.
  auto many = f.provider->dependenciesInstall(f.ctx, "", hundred, false);
  ASSERT_TRUE(many) << many.error().text();
  (void)finishedJob(*f.provider, many->ID);
}

// A limit larger than the file returns all of it, and 0 does not mean an empty tail. With -1 the
// 70003-byte file is cut to 65536 bytes, so a negative limit falls back to a cap instead of
// reading everything.
TEST(RemotionDependencyJobs, TailOfAFile) {
  TempDir d;
  WriteFileOrDie(d.Sub("f"), "0123456789");
  EXPECT_EQ(*canvasConnectorTailFile(d.Sub("f"), 4), "6789");
  EXPECT_EQ(*canvasConnectorTailFile(d.Sub("f"), 40), "0123456789");
  EXPECT_EQ(*canvasConnectorTailFile(d.Sub("f"), 0), "0123456789");
  WriteFileOrDie(d.Sub("big"), std::string(70000, 'a') + "end");
  EXPECT_EQ(canvasConnectorTailFile(d.Sub("big"), -1)->size(), 65536u);
  EXPECT_FALSE(canvasConnectorTailFile(d.Sub("missing"), 4));
}

// The registry's test-made packages.
void addPackages(quarnel::testing::TestRegistry& r) {
  const std::string js = "module.exports = {};\n";
  r.AddPackage("plain-pkg", "1.0.0", {{"index.js", js}});
  r.AddPackage("other-pkg", "1.0.0", {{"index.js", js}});
  r.AddPackage("@remotion/fake", "4.0.522", {{"index.js", js}});
  r.AddPackage("@remotion/fake", "4.0.523", {{"index.js", js}});
  // Its own name and version pass every check on the request; the wrong Remotion version comes in
  // only as its dependency. Only a look at the tree npm resolved can catch it.
  r.AddPackage("depends-old", "1.0.0", {{"index.js", js}}, json{{"dependencies", {{"@remotion/fake", "4.0.522"}}}});
  // The script leaves a marker file, which proves that npm ran it.
  r.AddPackage("with-postinstall", "1.0.0", {{"index.js", js}},
               json{{"scripts", {{"postinstall", "node -e \"require('fs').writeFileSync(process.env."
                                                 "REMOTION_TEST_MARKER_DIR + '/postinstall.ran', 'x')\""}}}});
  // The script records its pid and then stays alive for 600000 ms, ten minutes, which gives a test
  // a sure point in the middle of an install at which to cancel.
  r.AddPackage("slow-postinstall", "1.0.0", {{"index.js", js}},
               json{{"scripts", {{"postinstall", "node -e \"require('fs').writeFileSync(process.env."
                                                 "REMOTION_TEST_MARKER_DIR + '/slow.pid', String(process.pid)); "
                                                 "setTimeout(() => {}, 600000)\""}}}});
}

// The steps build on each other: the prefix made by the first install is changed by the second,
// and the refused, cancelled and failed installs after it must all leave that result untouched.
TEST(RemotionDependencies, InstallsRegistryAndLocalPackagesAndSwapsPrefixes) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  DepsFixture f;
  REQUIRE_COMPONENT(f.WithNode());
  TempDir regDir;
  // Held by pointer so that the test can stop the registry partway through and see how an install
  // fails without it.
  auto registry = std::make_unique<quarnel::testing::TestRegistry>(regDir.Sub("registry"));
  REQUIRE_COMPONENT(registry->Start());
  addPackages(*registry);
  ScopedEnv npmRegistry("npm_config_registry", registry->URL());
  // npm takes its settings from npm_config_ variables. A cache inside the test's own folder keeps
  // packages from the user's cache, or from an earlier run, from answering in place of this
  // registry.
  ScopedEnv npmCache("npm_config_cache", regDir.Sub("npm-cache"));
  ScopedEnv npmNotifier("npm_config_update_notifier", "false");
  ScopedEnv npmRetries("npm_config_fetch_retries", "0");  // a stopped registry fails at once
  ScopedEnv marker("REMOTION_TEST_MARKER_DIR", f.d.Sub("markers"));
  fs::create_directories(f.d.Sub("markers"));

  WriteFileOrDie(f.canvas + "/libs/b/package.json", R"({"name": "local-b", "version": "1.0.0", "main": "index.js"})");
  WriteFileOrDie(f.canvas + "/libs/b/index.js", "module.exports = 'b';\n");
  WriteFileOrDie(f.canvas + "/libs/c/package.json", R"({"name": "local-c", "version": "2.0.0"})");
  WriteFileOrDie(f.canvas + "/libs/c/index.js", "module.exports = 'c';\n");
  // "lint" makes a third script, so the starter pair must stay. "Alpha" and "zz-custom" are
  // unknown members that have to survive the rewrite.
  WriteFileOrDie(f.packageJSON, R"({"name": "demo", "zz-custom": {"keep": [1, 2]}, "Alpha": 1,
    "dependencies": {"remotion": "4.0.523", "local-c": "file:../../libs/c"},
    "devDependencies": {"@remotion/fake": "4.0.523"},
    "scripts": {"dev": "remotion studio src/index.ts", "render": "remotion render src/index.ts Main", "lint": "x"}})");

  // One registry package, one named by its folder alone, one that runs an install script.
  auto st = f.Install({"plain-pkg@1.0.0", "file:../../libs/b", "with-postinstall@1.0.0"});
  ASSERT_TRUE(st) << st.error().text() << "\n" << f.output;
  // The prefix lives under the shared runtime, not in the Canvas, and its folder name is the hash
  // of the project's path, so two projects never share one.
  EXPECT_EQ(f.Prefix(), remotionRuntimeDir(f.mf.root) + "/project-dependencies/" + SHA256Hex(f.project));
  auto written = json::parse(ReadFileOrEmpty(f.packageJSON));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "dependencies", "devDependencies", "name", "scripts", "zz-custom"}));
  EXPECT_TRUE(ReadFileOrEmpty(f.packageJSON).starts_with("{\n  \"Alpha\": 1,\n  \"dependencies\": {\n"));
  // "local-b" was requested by folder only, and its key comes from that folder's package.json.
  // remotion is gone because the runtime supplies it, while @remotion/fake stays in the
  // development list because the runtime does not.
  EXPECT_EQ(written["dependencies"], (json{{"local-b", "file:../../libs/b"},
                                           {"local-c", "file:../../libs/c"},
                                           {"plain-pkg", "1.0.0"},
                                           {"with-postinstall", "1.0.0"}}));
  EXPECT_EQ(written["devDependencies"], (json{{"@remotion/fake", "4.0.523"}}));
  EXPECT_EQ(written["scripts"].size(), 3u);
  EXPECT_EQ(written["zz-custom"], (json{{"keep", {1, 2}}}));
  // Install scripts run (see the install's documentation).
  EXPECT_TRUE(fs::exists(f.d.Sub("markers/postinstall.ran")));
  struct stat st2 {};
  ASSERT_EQ(::stat((f.Prefix() + "/package.json").c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.Leftovers().empty());

  // npm's view of the prefix agrees with the project, and the project's environment finds
  // the packages.
  auto ls = f.InEnvironment("npm ls --prefix '" + f.Prefix() + "' --all --json");
  ASSERT_TRUE(ls.ok()) << ls.output;
  // Parsing starts at the first brace, so anything npm prints before the JSON, such as a warning,
  // does not break it.
  auto tree = json::parse(ls.output.substr(ls.output.find('{')));
  for (const char* name : {"plain-pkg", "local-b", "local-c", "with-postinstall", "@remotion/fake"}) {
    EXPECT_TRUE(tree["dependencies"].contains(name)) << name << "\n" << ls.output;
  }
  // Each local package exports its own letter, so "bc" shows that both were loaded by name from
  // the prefix and not merely listed there.
  auto resolved = f.InEnvironment(
      "node -e \"console.log(require('local-b') + require('local-c')); require.resolve('plain-pkg')\"");
  ASSERT_TRUE(resolved.ok()) << resolved.output;
  EXPECT_EQ(resolved.output, "bc\n");

  // A package npm now lists only as a development dependency moves there in the project.
  f.output.clear();
  // The third argument asks for a development dependency. The package must leave "dependencies" as
  // it enters "devDependencies", or the project would declare it twice.
  ASSERT_TRUE(f.Install({"plain-pkg@1.0.0"}, true)) << f.output;
  written = json::parse(ReadFileOrEmpty(f.packageJSON));
  EXPECT_FALSE(written["dependencies"].contains("plain-pkg"));
  EXPECT_EQ(written["devDependencies"]["plain-pkg"], "1.0.0");
  EXPECT_TRUE(f.Leftovers().empty());

  // A tree holding an older Remotion package is refused: the old prefix and the project stay.
  const std::string before = ReadFileOrEmpty(f.packageJSON);
  // Both snapshots serve the refused, the cancelled and the failed install below, each of which
  // must give back exactly these bytes.
  const std::string prefixBefore = ReadFileOrEmpty(f.Prefix() + "/package.json");
  // The project itself holds @remotion/fake 4.0.523, so npm has to nest the 4.0.522 copy under
  // depends-old. A check of the top-level packages alone would miss it.
  auto old = f.Install({"depends-old@1.0.0"});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "@remotion/fake 必须精确锁定为 4.0.523");
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON), before);
  EXPECT_EQ(ReadFileOrEmpty(f.Prefix() + "/package.json"), prefixBefore);
  EXPECT_TRUE(f.Leftovers().empty());

  // A cancelled install ends npm's whole group; while it runs, readers of the prefixes wait.
  std::stop_source cancelSource;
  // Install blocks until npm ends, so it runs on another thread while this one watches for the
  // script and then cancels.
  auto running = std::async(std::launch::async, [&] {
    return f.Install({"slow-postinstall@1.0.0"}, false, CancelToken(cancelSource.get_token()));
  });
  const std::string pidFile = f.d.Sub("markers/slow.pid");
  // The file can exist for a moment before the pid is in it, so the wait also asks for content;
  // std::stoi would throw on an empty string.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile) && !ReadFileOrEmpty(pidFile).empty(); },
                                          std::chrono::seconds(120)))
      << f.output;
  // The install holds the lock exclusively, so even a shared attempt fails.
  EXPECT_FALSE(f.provider->depsMu().try_lock_shared());
  const int scriptPID = std::stoi(ReadFileOrEmpty(pidFile));
  cancelSource.request_stop();
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context canceled");
  // Signal 0 only asks whether the process exists. The script is a descendant of npm, so its end
  // shows that the cancel reached more than npm itself. The check is repeated because a killed
  // process keeps its pid until it is reaped.
  EXPECT_TRUE(waitUntil([&] { return ::kill(scriptPID, 0) != 0; }, std::chrono::seconds(30)));
  ASSERT_TRUE(f.provider->depsMu().try_lock_shared());
  // Without this release the next Install would wait forever for its exclusive lock.
  f.provider->depsMu().unlock_shared();
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON), before);
  EXPECT_TRUE(f.Leftovers().empty());

  // With the registry gone npm fails: the earlier prefix still resolves, the project is as it was.
  registry.reset();
  auto failed = f.Install({"other-pkg@1.0.0"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("exit status ")) << failed.error().text();
  EXPECT_EQ(ReadFileOrEmpty(f.packageJSON), before);
  EXPECT_EQ(ReadFileOrEmpty(f.Prefix() + "/package.json"), prefixBefore);
  EXPECT_TRUE(f.Leftovers().empty());
  // Looks past the manifest: the packages of the earlier install must still load, not just be
  // listed.
  resolved = f.InEnvironment("node -e \"require.resolve('plain-pkg'); require.resolve('local-b')\"");
  EXPECT_TRUE(resolved.ok()) << resolved.output;
}

TEST(RemotionDependencyJobs, JobsLogTheirRunAndReportOutcomes) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  DepsFixture f;
  REQUIRE_COMPONENT(f.WithNode());
  TempDir regDir;
  quarnel::testing::TestRegistry registry(regDir.Sub("registry"));
  REQUIRE_COMPONENT(registry.Start());
  addPackages(registry);
  ScopedEnv npmRegistry("npm_config_registry", registry.URL());
  ScopedEnv npmCache("npm_config_cache", regDir.Sub("npm-cache"));
  ScopedEnv npmNotifier("npm_config_update_notifier", "false");
  ScopedEnv npmRetries("npm_config_fetch_retries", "0");
  ScopedEnv marker("REMOTION_TEST_MARKER_DIR", f.d.Sub("markers"));
  fs::create_directories(f.d.Sub("markers"));
  WriteFileOrDie(f.canvas + "/shared/ui/package.json", R"({"name": "shared-ui", "version": "1.0.0"})");
  WriteFileOrDie(f.packageJSON, R"({"name": "demo"})");

  auto ok = f.provider->dependenciesInstall(f.ctx, "", {"file:../../shared/ui"}, false);
  ASSERT_TRUE(ok) << ok.error().text();
  auto done = finishedJob(*f.provider, ok->ID);
  ASSERT_EQ(done.State, "succeeded") << (done.Error ? done.Error->Message : "");
  EXPECT_EQ(done.Stage, "completed");
  const std::string logRel = "video/remotion/.quarnel/jobs/" + ok->ID + "/npm-install.log";
  // A successful job names two files, the log first and then the rewritten package.json. Their
  // recorded sizes must match the finished files, so they have to be taken after the last write.
  ASSERT_EQ(done.Outputs.size(), 2u);
  EXPECT_EQ(done.Outputs[0].Path, logRel);
  EXPECT_EQ(done.Outputs[0].Size, static_cast<int64_t>(ReadFileOrEmpty(f.canvas + "/" + logRel).size()));
  EXPECT_GT(done.Outputs[0].Size, 0);
  EXPECT_EQ(done.Outputs[1], (CanvasConnectorJobOutput{"video/remotion/package.json", "manifest", "application/json",
                                                       static_cast<int64_t>(ReadFileOrEmpty(f.packageJSON).size())}));
  EXPECT_EQ(json::parse(ReadFileOrEmpty(f.packageJSON))["dependencies"]["shared-ui"], "file:../../shared/ui");

  // npm's refusal: the job fails with the end of the log and where the whole log is.
  auto bad = f.provider->dependenciesInstall(f.ctx, "", {"depends-old@1.0.0"}, false);
  ASSERT_TRUE(bad);
  done = finishedJob(*f.provider, bad->ID);
  ASSERT_EQ(done.State, "failed");
  ASSERT_TRUE(done.Error);
  EXPECT_EQ(done.Error->Code, "DEPENDENCY_INSTALL_FAILED");
  EXPECT_TRUE(done.Error->Message.ends_with("\n完整日志: video/remotion/.quarnel/jobs/" + bad->ID + "/npm-install.log"))
      << done.Error->Message;
  // Only the log is listed, because a failed install leaves package.json as it was and has no new
  // manifest to show.
  ASSERT_EQ(done.Outputs.size(), 1u);
  EXPECT_EQ(done.Outputs[0].Kind, "log");

  // A cancelled install keeps what it logged.
  auto slow = f.provider->dependenciesInstall(f.ctx, "", {"slow-postinstall@1.0.0"}, false);
  ASSERT_TRUE(slow);
  // Cancelling before the script runs could hit the job while npm is still starting; the marker
  // shows that the install is well under way. Its content is not read here, so existence is
  // enough.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(f.d.Sub("markers/slow.pid")); }, std::chrono::seconds(120)));
  EXPECT_TRUE(f.provider->jobs().Cancel("remotion", "c1", slow->ID));
  // Cancel only asks the job to stop. The outputs can be read once the job has reached its final
  // state, which must be "canceled" and not "failed".
  done = finishedJob(*f.provider, slow->ID);
  EXPECT_EQ(done.State, "canceled");
  ASSERT_EQ(done.Outputs.size(), 1u);
  EXPECT_TRUE(fs::exists(f.canvas + "/" + done.Outputs[0].Path));
}

}  // namespace
}  // namespace quarnel::connectors
