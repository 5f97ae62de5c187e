// The video runtime's scripts and checks: the render bridge and the Studio preload run by a
// real Node against stand-in Remotion modules (fixtures/remotion_bridge), the paths, the
// lock file, the integrity test, the managed browser lookup and the pinned-version checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_runtime.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ShellErrors;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Single quotes keep spaces and shell characters literal. The argument itself must hold no single
// quote, since one would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Splits on newlines, skips blank lines and drops lines that do not parse as JSON. Indexes into
// the result therefore count parsed lines rather than raw output lines: a JSON line, a plain-text
// line and another JSON line give two entries.
std::vector<json> Lines(const std::string& text) {
  std::vector<json> out;
  for (const auto& line : Split(text, "\n")) {
    if (TrimSpace(line).empty()) continue;
    auto v = ParseJSON(line);
    if (v) out.push_back(*v);
  }
  return out;
}

// A prefix holding the bridge and the preload as the program carries them beside the
// stand-in modules, the way the runtime holds them beside its node_modules.
struct BridgeFixture {
  // Must stay the first member: prefix and record are initialised from it, and members are
  // initialised in the order they are declared.
  TempDir dir;
  std::string node = quarnel::testing::FindOnPath("node");
  std::string prefix = dir.Sub("npm");
  std::string record = dir.Sub("record.jsonl");

  BridgeFixture() {
    fs::create_directories(prefix);
    fs::copy(quarnel::testing::TestSourceDir() + "/tests/connectors/fixtures/remotion_bridge/node_modules",
             prefix + "/node_modules", fs::copy_options::recursive);
    WriteFileOrDie(prefix + "/quarnel_bridge.mjs", std::string(embeddedRemotionBridgeScript()));
    WriteFileOrDie(prefix + "/quarnel_studio_preload.cjs", std::string(embeddedRemotionStudioPreloadScript()));
  }
  // Shell assignments put in front of the node command; the trailing space separates them from it.
  // /rt/node_modules need not exist, as the tests just look for that text in the recorded bundler
  // configuration. The extra modules variable is set but empty, to show that an empty value adds
  // no entry.
  std::string env() const {
    return "BRIDGE_RECORD=" + Quote(record) + " REMOTION_NODE_MODULES=/rt/node_modules REMOTION_EXTRA_NODE_MODULES= ";
  }
  // Passes the input as a file whose path is the bridge's one argument. The closing echo puts the
  // bridge's exit status into the output, because the shell's own status is then that of echo.
  quarnel::testing::ShellResult run(const json& input) {
    WriteFileOrDie(dir.Sub("input.json"), input.dump());
    return RunShell(env() + Quote(node) + " " + Quote(prefix + "/quarnel_bridge.mjs") + " " +
                    Quote(dir.Sub("input.json")) + "; echo exit=$?");
  }
  std::vector<json> calls() const { return Lines(ReadFileOrEmpty(record)); }
  // Returns the first recorded call with this name, or a null value when there is none. A test
  // that runs the bridge twice in one fixture would still get the first run's call.
  json call(const std::string& name) const {
    for (const auto& c : calls()) {
      if (c.value("call", "") == name) return c;
    }
    return json();
  }
};

// Hands over a reason when node was not found and an empty string otherwise. It reads the
// fixture's lookup, so it goes after the fixture's declaration and before the first command that
// uses node.
#define REQUIRE_NODE(f) REQUIRE_COMPONENT((f).node.empty() ? std::string("node is not installed") : std::string())

TEST(RemotionBridge, WithoutInputWritesTheErrorLineAndExitsTwo) {
  BridgeFixture f;
  REQUIRE_NODE(f);
  // Built by hand because run() passes an input file every time, and this case needs the argument
  // to be absent.
  auto r = RunShell(Quote(f.node) + " " + Quote(f.prefix + "/quarnel_bridge.mjs") + "; echo exit=$?");
  // The search text joins the error line and the exit marker, so any output between the two fails
  // the test as well.
  EXPECT_NE(r.output.find("{\"type\":\"error\",\"error\":\"missing bridge input\"}\nexit=2"), std::string::npos)
      << r.output;
}

TEST(RemotionBridge, RenderReportsScaledProgressAndPassesTheOptions) {
  // `call` names the renderer function that must have been recorded, and `check` examines the
  // options it was given.
  struct Case {
    const char* name;
    json input;
    std::string call;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"empty codec renders h264 without concurrency",
       {{"action", "render"}, {"codec", ""}, {"concurrency", ""}},
       "renderMedia",
       [](const json& c) {
         EXPECT_EQ(c["codec"], "h264");
         // An empty setting must be left out of the options altogether, not handed on as an empty
         // string.
         EXPECT_FALSE(c.contains("concurrency"));
         EXPECT_FALSE(c.contains("imageFormat"));
         EXPECT_EQ(c["overwrite"], true);
         // JSON cannot hold a function, so the record carries the word for its type; this shows
         // that a cancel signal was passed at all.
         EXPECT_EQ(c["cancelSignal"], "function");
       }},
      {"wav renders no images, concurrency passed when set",
       {{"action", "render"}, {"codec", "wav"}, {"concurrency", 2}},
       "renderMedia",
       [](const json& c) {
         // Wav is sound alone, so the renderer is told to make no frame images.
         EXPECT_EQ(c["imageFormat"], "none");
         EXPECT_EQ(c["concurrency"], 2);
       }},
      {"still without an integer frame renders frame 0 as png",
       {{"action", "render"}, {"still", true}, {"frame", 2.5}, {"imageFormat", ""}},
       "renderStill",
       [](const json& c) {
         // 2.5 is a number but not an integer, so it falls back to 0 instead of being rounded to 2
         // or 3. The empty imageFormat becomes png in the same call.
         EXPECT_EQ(c["frame"], 0);
         EXPECT_EQ(c["imageFormat"], "png");
       }},
      {"still with a frame",
       {{"action", "render"}, {"still", true}, {"frame", 7}, {"imageFormat", "jpeg"}},
       "renderStill",
       [](const json& c) {
         EXPECT_EQ(c["frame"], 7);
         EXPECT_EQ(c["imageFormat"], "jpeg");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fixture per case gives each run an empty record, which call() depends on because it
    // returns the first match.
    BridgeFixture f;
    REQUIRE_NODE(f);
    json input = tc.input;
    input["entryPoint"] = "/p/src/index.ts";
    input["compositionId"] = "Main";
    input["output"] = f.dir.Sub("out.bin");
    input["inputProps"] = json::array();  // not an object: {} is passed
    auto r = f.run(input);
    ASSERT_NE(r.output.find("exit=0"), std::string::npos) << r.output;
    // Cuts the output at the exit marker so that just the bridge's own lines are parsed.
    auto lines = Lines(r.output.substr(0, r.output.find("exit=")));
    // Stops here when output is short, since the checks below index up to lines[4].
    ASSERT_GE(lines.size(), 5u) << r.output;
    EXPECT_EQ(lines[0], json({{"type", "progress"}, {"progress", 0.02}, {"stage", "bundling"}}));
    // 0.125 is an exact binary fraction, so plain equality is enough; the computed sum further
    // down needs EXPECT_DOUBLE_EQ.
    EXPECT_EQ(lines[1]["progress"], 0.125);
    EXPECT_EQ(lines[2]["progress"], 0.125);
    EXPECT_EQ(lines[3]["stage"], input.value("still", false) ? "rendering still" : "rendering frames");
    // The last two lines are taken from the end, as a still and a video need not print the same
    // number of progress lines before them.
    EXPECT_EQ(lines.back(), json({{"type", "result"}, {"output", input["output"]}}));
    EXPECT_EQ(lines[lines.size() - 2], json({{"type", "progress"}, {"progress", 1}, {"stage", "completed"}}));
    if (!input.value("still", false)) {
      // Half of the rendering, placed on a band that starts at 0.3 and is 0.68 wide: 0.3 + 0.5 *
      // 0.68 = 0.64. A full render reaches 0.98 on that scale, which leaves the value 1 to the
      // completed line.
      EXPECT_DOUBLE_EQ(lines[4]["progress"].get<double>(), 0.3 + 0.5 * 0.68);
      EXPECT_EQ(lines[4]["stage"], "rendering");
    }
    auto bundle = f.call("bundle");
    EXPECT_EQ(bundle["enableCaching"], false);
    // The modules list has the single folder from REMOTION_NODE_MODULES; the empty
    // REMOTION_EXTRA_NODE_MODULES must not show up as an empty path.
    EXPECT_EQ(bundle["config"], json::parse(R"({"mode":"production","resolve":{"extensions":[".tsx"],"modules":["/rt/node_modules"]}})"));
    auto c = f.call(tc.call);
    // The input held an array here, and the renderer must get an empty object in its place.
    EXPECT_EQ(c["inputProps"], json::object());
    tc.check(c);
  }
}

TEST(RemotionBridge, CompositionsAnswerOneResultLine) {
  BridgeFixture f;
  REQUIRE_NODE(f);
  auto r = f.run({{"action", "compositions"}, {"entryPoint", "/p/i.ts"}, {"inputProps", {{"a", 1}}}});
  ASSERT_NE(r.output.find("exit=0"), std::string::npos) << r.output;
  auto lines = Lines(r.output.substr(0, r.output.find("exit=")));
  ASSERT_FALSE(lines.empty());
  // durationMs is derived from the other two figures: 90 frames at 30 frames per second are 3
  // seconds, so 3000.
  EXPECT_EQ(lines.back(), json::parse(R"({"type":"result","compositions":[{"id":"Main","width":1920,"height":1080,
    "fps":30,"durationInFrames":90,"durationMs":3000,"defaultProps":{"title":"x"}}]})"));
  // Real object props go through unchanged, in contrast to the array in the render test.
  EXPECT_EQ(f.call("getCompositions")["inputProps"], json({{"a", 1}}));
}

// The bridge runs in the background so that the shell knows its process id and can signal it in
// mid-render; run() would block until the bridge ended.
TEST(RemotionBridge, TerminateDuringRenderCancelsAndExitsOne) {
  BridgeFixture f;
  REQUIRE_NODE(f);
  WriteFileOrDie(f.dir.Sub("input.json"),
                 json({{"action", "render"}, {"codec", "slow"}, {"output", f.dir.Sub("o")}}).dump());
  // Waits up to 60 s for the stand-in to sit in its render, then terminates the bridge.
  auto r = RunShell(f.env() + Quote(f.node) + " " + Quote(f.prefix + "/quarnel_bridge.mjs") + " " +
                    Quote(f.dir.Sub("input.json")) + " & pid=$!; i=0; while [ ! -e " + Quote(f.record + ".waiting") +
                    " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; kill -TERM $pid; wait $pid; echo exit=$?");
  // `wait` returns the bridge's own status. A process killed outright by SIGTERM would give 143
  // (128 + 15), so 1 shows that the bridge handled the signal and exited by itself.
  ASSERT_NE(r.output.find("exit=1"), std::string::npos) << r.output;
  auto lines = Lines(r.output.substr(0, r.output.find("exit=")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"], "error");
  EXPECT_NE(lines.back()["error"].get<std::string>().find("render cancelled"), std::string::npos);
  // A cancelled render must leave no output file that could be taken for a finished one.
  EXPECT_FALSE(fs::exists(f.dir.Sub("o")));
}

// The probe loads both bundler configuration modules after the preload and prints what they
// return. One call leaves enableCaching out and the other sets it to true, and both must come back
// false. The override must keep the caller's mode and alias while adding its own settings.
TEST(RemotionStudioPreload, TurnsCachingOffAndRegistersTheOverride) {
  BridgeFixture f;
  REQUIRE_NODE(f);
  const std::string script =
      "const w=require('@remotion/bundler/dist/webpack-config.js');"
      "const r=require('@remotion/bundler/dist/rspack-config.js');"
      "const c=globalThis.quarnelWebpackOverride({mode:'m',resolve:{alias:{a:'b'}}});"
      "console.log(JSON.stringify({w:w.webpackConfig({}),r:r.rspackConfig({enableCaching:true}),c}));";
  WriteFileOrDie(f.prefix + "/probe.cjs", script);
  // The cd makes both relative script names resolve. --require runs the preload before the probe,
  // so its changes are in place when the probe first loads the bundler modules. The two module
  // folders must appear in this order, the runtime's before the project's.
  auto r = RunShell("cd " + Quote(f.prefix) + " && REMOTION_NODE_MODULES=/rt/nm REMOTION_EXTRA_NODE_MODULES=/p/nm " +
                    Quote(f.node) + " --require ./quarnel_studio_preload.cjs probe.cjs");
  // The output is parsed whole below, so a failed run has to stop here with its text shown.
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(json::parse(r.output), json::parse(R"({"w":{"enableCaching":false,"builder":"webpack"},
    "r":{"enableCaching":false,"builder":"rspack"},
    "c":{"mode":"m","experiments":{"lazyCompilation":false},"resolve":{"alias":{"a":"b"},"modules":["/rt/nm","/p/nm"]}}})"));
}

TEST(RemotionStudioPreload, PinsEveryListenerToLoopback) {
  BridgeFixture f;
  REQUIRE_NODE(f);
  // Each way of calling listen that a server of the Studio may use, with every address, a
  // node:http server among them; a Unix socket path is left alone.
  const std::string script = R"JS(
const net = require('node:net');
const http = require('node:http');
const sock = require('node:path').join(process.cwd(), 'probe.sock');
const ways = [
  (s, cb) => s.listen(cb),
  (s, cb) => s.listen(0, cb),
  (s, cb) => s.listen(0, '0.0.0.0', cb),
  (s, cb) => s.listen('0', '::', 511, cb),
  (s, cb) => s.listen(0, 511, cb),
  (s, cb) => s.listen({ port: 0, host: '::', ipv6Only: true }, cb),
  (s, cb) => s.listen({ port: 0 }, cb),
];
(async () => {
  const out = [];
  for (const [i, way] of ways.entries()) {
    const s = i === 3 ? http.createServer() : net.createServer();
    await new Promise((resolve) => way(s, resolve));
    out.push(s.address().address);
    s.close();
  }
  const unix = net.createServer();
  await new Promise((resolve) => unix.listen(sock, resolve));
  out.push(unix.address());
  unix.close();
  console.log(JSON.stringify(out));
})();
)JS";
  WriteFileOrDie(f.prefix + "/listen.cjs", script);
  // The script builds the socket path from its working directory, so the cd also decides the path
  // expected at the end.
  auto r = RunShell("cd " + Quote(f.prefix) + " && " + Quote(f.node) + " --require ./quarnel_studio_preload.cjs listen.cjs");
  ASSERT_TRUE(r.ok()) << r.output;
  json want = json::array();
  // One entry for each element of `ways` in the script; the two counts have to change together.
  for (int i = 0; i < 7; ++i) want.push_back("127.0.0.1");
  // For a Unix socket, address() returns the path as a plain string, which is why it can stand in
  // the same list as the IP addresses.
  want.push_back(f.prefix + "/probe.sock");
  EXPECT_EQ(json::parse(r.output), want) << r.output;
}

// An installed runtime as the installer leaves it, minus Node and the packages.
struct RuntimeFixture {
  TempDir dir;
  std::string root = dir.path();
  // Writes the three files that the integrity cases below alter: the bridge, package.json and the
  // lock. In package.json remotion has an exact version while react has a range, so the unchanged
  // case also shows that a range on another package is accepted.
  RuntimeFixture() {
    WriteFileOrDie(remotionBridgePath(root), std::string(embeddedRemotionBridgeScript()));
    WriteFileOrDie(remotionNPMPrefixDir(root) + "/package.json",
                   R"({"name":"quarnel-remotion-runtime","private":true,"version":"4.0.523",
                       "dependencies":{"remotion":"4.0.523","react":"^19.1.1"}})");
    writeLock([](canvasRemotionRuntimeLock&) {});
  }
  // Fills in a valid lock, lets `edit` change it and replaces the file on disk. A case therefore
  // differs from a good lock just in the fields it touches.
  void writeLock(const std::function<void(canvasRemotionRuntimeLock&)>& edit) {
    canvasRemotionRuntimeLock lock;
    lock.RuntimeVersion = kRemotionRuntimeVersion;
    lock.NodeVersion = kRemotionNodeVersion;
    lock.RemotionVersion = kRemotionVersion;
    // The fixture has no Node archive to hash, and the unchanged case is still ready, so the check
    // takes this digest without comparing it with a file. A blank one is refused.
    lock.NodeArchiveSHA = std::string(64, 'a');
    // Taken from the embedded script, the same text the constructor wrote, so that the digest and
    // the file agree until a case changes one of them.
    lock.BridgeSHA256 = embeddedRemotionBridgeScriptSha256();
    lock.Packages = remotionRuntimePackages();
    lock.InstalledAt = "2026-12-17T19:00:00Z";
    edit(lock);
    WriteFileOrDie(remotionRuntimeLockPath(root), canvasRemotionRuntimeLockToJSON(lock).dump(2) + "\n");
  }
};

// Compares path strings alone; nothing under /c has to exist.
TEST(RemotionRuntime, PathsOfTheLayout) {
  const std::string r = "/c/runtime/remotion/4.0.523";
  EXPECT_EQ(remotionNodePath("/c"), r + "/node/bin/node");
  EXPECT_EQ(remotionNPMCLIPath("/c"), r + "/node/lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(remotionNPMPrefixDir("/c"), r + "/npm");
  EXPECT_EQ(remotionNodeModulesDir("/c"), r + "/npm/node_modules");
  EXPECT_EQ(remotionBridgePath("/c"), r + "/npm/remotion_bridge.mjs");
  EXPECT_EQ(remotionActiveBridgePath("/c"), r + "/npm/quarnel_bridge.mjs");
  EXPECT_EQ(remotionStudioPreloadPath("/c"), r + "/npm/quarnel_studio_preload.cjs");
  // The project's path is hashed to name its folder, which turns a path of several parts into one
  // folder name.
  EXPECT_EQ(remotionProjectDependenciesDir("/c", "/a/c"), r + "/project-dependencies/" + SHA256Hex("/a/c"));
  // The path is normalised before hashing. Without that, two spellings of one project, such as
  // /a/b/../c and /a/c, would get separate dependency folders.
  EXPECT_EQ(remotionProjectDependenciesDir("/c", "/a/b/../c"), remotionProjectDependenciesDir("/c", "/a/c"));
  EXPECT_EQ(remotionProjectNodeModulesDir("/c", "/a/c/"), r + "/project-dependencies/" + SHA256Hex("/a/c") + "/node_modules");
}

TEST(RemotionRuntime, LockFileHasEightSortedKeys) {
  RuntimeFixture f;
  auto text = ReadFileOrEmpty(remotionRuntimeLockPath(f.root));
  auto v = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Comparing the full list makes an added, renamed or lost key fail. schemaVersion is present
  // although writeLock does not set it.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridgeSha256", "installedAt", "nodeArchiveSha256", "nodeVersion",
                                            "packages", "remotionVersion", "runtimeVersion", "schemaVersion"}));
  EXPECT_EQ(v["packages"].size(), 8u);
  // The first and last entries are checked by index, so the order of the package list counts as
  // well as its size.
  EXPECT_EQ(v["packages"][0], "remotion@4.0.523");
  EXPECT_EQ(v["packages"][7], "typescript@5.9.2");
  // Reads the same file back through the runtime's own reader, so writer and reader have to agree
  // on the key names.
  auto lock = readCanvasRemotionRuntimeLock(remotionRuntimeLockPath(f.root));
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(lock->BridgeSHA256, embeddedRemotionBridgeScriptSha256());
}

// Each case breaks one thing in an otherwise good runtime. Letter case in the bridge digest does
// not matter, but version strings must match exactly: a leading space is enough to refuse the
// runtime.
TEST(RemotionRuntime, IntegrityCheck) {
  struct Case {
    const char* name;
    std::function<void(RuntimeFixture&)> change;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"as installed", [](RuntimeFixture&) {}, true},
      {"upper-case bridge digest",
       [](RuntimeFixture& f) { f.writeLock([](auto& l) { l.BridgeSHA256 = ToUpper(l.BridgeSHA256); }); }, true},
      {"empty node archive digest", [](RuntimeFixture& f) { f.writeLock([](auto& l) { l.NodeArchiveSHA = "  "; }); },
       false},
      {"node one patch lower", [](RuntimeFixture& f) { f.writeLock([](auto& l) { l.NodeVersion = "v22.23.1"; }); },
       false},
      {"runtime version padded",
       [](RuntimeFixture& f) { f.writeLock([](auto& l) { l.RuntimeVersion = " 4.0.523"; }); }, false},
      {"empty bridge digest", [](RuntimeFixture& f) { f.writeLock([](auto& l) { l.BridgeSHA256 = ""; }); }, false},
      {"one byte of the bridge changed",
       [](RuntimeFixture& f) {
         std::string s(embeddedRemotionBridgeScript());
         // Picks a letter that differs from the present first byte, so the text is sure to change
         // while its length stays the same.
         s[0] = s[0] == 'x' ? 'y' : 'x';
         WriteFileOrDie(remotionBridgePath(f.root), s);
       },
       false},
      {"bridge missing", [](RuntimeFixture& f) { fs::remove(remotionBridgePath(f.root)); }, false},
      {"malformed lock", [](RuntimeFixture& f) { WriteFileOrDie(remotionRuntimeLockPath(f.root), "{"); }, false},
      {"package.json with a range",
       [](RuntimeFixture& f) {
         // The lock and the bridge stay good, so the refusal can come from the version range
         // alone.
         WriteFileOrDie(remotionNPMPrefixDir(f.root) + "/package.json",
                        R"({"dependencies":{"@remotion/cli":"^4.0.523"}})");
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RuntimeFixture f;
    tc.change(f);
    EXPECT_EQ(remotionRuntimeIntegrityReady(f.root), tc.ready);
  }
}

TEST(RemotionRuntime, ManagedBrowserPath) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  // Holds a real regular file, so out/chrome does lead to something once the link is followed; it
  // has to be refused for where it ends up, not for being absent.
  TempDir outside;
  WriteFileOrDie(outside.Sub("chrome"), "x");
  const std::vector<Case> cases = {
      {"relative regular file", " browsers/chrome/chrome \n", true},
      {"absolute", "/bin/sh", false},
      {"leaves the prefix", "../../../../etc/passwd", false},
      {"through an outward link", "out/chrome", false},
      {"a folder", "browsers/chrome", false},
      {"empty", "  \n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RuntimeFixture f;
    const std::string prefix = remotionNPMPrefixDir(f.root);
    // The browser file is there in every case, so the outcome depends on the text in
    // browser-path.txt.
    WriteFileOrDie(prefix + "/browsers/chrome/chrome", "elf");
    fs::create_directory_symlink(outside.path(), prefix + "/out");
    EXPECT_EQ(remotionManagedBrowserPath(f.root), "");  // no browser-path.txt
    WriteFileOrDie(prefix + "/browser-path.txt", tc.text);
    // The text is trimmed and joined to the prefix: " browsers/chrome/chrome \n" gives the full
    // path of the file. A refused entry gives an empty string, the same answer as having no
    // browser-path.txt.
    EXPECT_EQ(remotionManagedBrowserPath(f.root), tc.found ? prefix + "/browsers/chrome/chrome" : "");
  }
}

// Cases with lock text expect package.json to pass by itself and leave the verdict to the tree
// check. Cases without it expect package.json to fail already.
TEST(RemotionRuntime, PackagePins) {
  struct Case {
    const char* name;
    std::string packageJSON;
    std::string lockJSON;  // "" for none
    std::string error;     // "" for success
  };
  // left-pad has a range and must still pass, because the pin applies to remotion and the
  // @remotion/ packages.
  const std::string okPackage = R"({"dependencies":{"remotion":"4.0.523","left-pad":"^1"}})";
  const std::vector<Case> cases = {
      {"exact pins and others untouched", okPackage,
       R"({"packages":{"":{"version":"1"},"node_modules/remotion":{"version":"4.0.523"},"node_modules/x":{"version":"9"}}})",
       ""},
      {"range in dependencies", R"({"dependencies":{"@remotion/player":"^4.0.523"}})", "",
       "@remotion/player 必须精确锁定为 4.0.523"},
      {"dependencies named before devDependencies",
       R"({"devDependencies":{"@remotion/a":"1"},"dependencies":{"@remotion/z":"1"}})", "",
       "@remotion/z 必须精确锁定为 4.0.523"},
      {"byte order of names", R"({"dependencies":{"remotion":"1","@remotion/b":"1"}})", "",
       "@remotion/b 必须精确锁定为 4.0.523"},
      {"nested lock entry", okPackage,
       R"({"packages":{"node_modules/foo/node_modules/@remotion/renderer":{"version":"4.0.500"}}})",
       "@remotion/renderer 必须精确锁定为 4.0.523"},
      {"malformed package.json", "{", "", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    WriteFileOrDie(d.Sub("package.json"), tc.packageJSON);
    auto single = validateCanvasRemotionPackageJSON(d.Sub("package.json"));
    if (!tc.lockJSON.empty()) {
      EXPECT_TRUE(single) << single.error().message();
      WriteFileOrDie(d.Sub("package-lock.json"), tc.lockJSON);
      auto tree = validateCanvasRemotionPackageTree(d.path());
      if (tc.error.empty()) {
        EXPECT_TRUE(tree) << tree.error().message();
      } else {
        ASSERT_FALSE(tree);
        // The name in the message is the part after the last node_modules/, so an entry nested
        // under foo is reported as @remotion/renderer. A copy nested under another package must be
        // pinned too.
        EXPECT_EQ(tree.error().message(), tc.error);
      }
      continue;
    }
    ASSERT_FALSE(single);
    // The asterisk marks malformed JSON, where a failure is required but its wording is left open.
    if (tc.error != "*") {
      // The first offender in a fixed order is reported: dependencies before devDependencies, then
      // names by byte value. '@' is 0x40 and 'r' is 0x72, so @remotion/b comes before remotion
      // although the file lists it second.
      EXPECT_EQ(single.error().message(), tc.error);
    }
    auto tree = validateCanvasRemotionPackageTree(d.path());
    EXPECT_FALSE(tree);
  }
  TempDir d;
  // This package.json passes by itself, so the missing lock file is the one reason left for the
  // tree check to fail.
  WriteFileOrDie(d.Sub("package.json"), okPackage);
  EXPECT_FALSE(validateCanvasRemotionPackageTree(d.path()));  // no package-lock.json
}

}  // namespace
}  // namespace quarnel::connectors
