// The Studio preview of a Canvas with a stand-in Studio (a small page server in place of
// @remotion/cli) run by the tests' Node: its start, the proxy in front of it, the readiness
// failures, status, stop and Close.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/strings.h"
#include "remotion_fixture.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
using testing::DepsFixture;
using testing::waitUntil;
namespace fs = std::filesystem;

constexpr const char* kStudio = R"JS(
const http = require('http');
const fs = require('fs');
const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
fs.writeFileSync(process.env.REMOTION_TEST_MARKER_DIR + '/studio.json',
                 JSON.stringify({argv: process.argv, execArgv: process.execArgv, cwd: process.cwd()}));
const mode = process.env.REMOTION_TEST_STUDIO_MODE || '';
if (mode === 'exit') process.exit(1);
if (mode === 'silent') {
  setInterval(() => {}, 1000);
} else {
  http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end('<html>studio of ' + process.cwd() + '</html>');
  }).listen(port, '127.0.0.1');
}
)JS";

struct PreviewFixture : DepsFixture {
  std::string why;
  ScopedEnv marker{"REMOTION_TEST_MARKER_DIR", d.Sub("markers")};
  PreviewFixture()
      : DepsFixture(canvasRemotionProviderOptions{std::chrono::milliseconds(2000), std::chrono::minutes(15),
                                                  std::chrono::milliseconds(3000)}) {
    why = WithNode();
    fs::create_directories(d.Sub("markers"));
    for (const char* dir : {"video/remotion", "video/other"}) WriteFileOrDie(canvas + "/" + dir + "/src/index.ts", "");
    const std::string npm = remotionNPMPrefixDir(mf.root);
    WriteFileOrDie(npm + "/browser/chrome", "elf");
    WriteFileOrDie(npm + "/browser-path.txt", "browser/chrome");
    WriteFileOrDie(npm + "/node_modules/@remotion/cli/remotion-cli.js", kStudio);
    WriteFileOrDie(remotionStudioPreloadPath(mf.root), "// preload\n");
  }
  json Studio() const { return json::parse(ReadFileOrEmpty(d.Sub("markers/studio.json"))); }
};

TEST(RemotionPreview, StartServesThroughItsProxyAndStops) {
  QUARNEL_REQUIRE_PROGRAM("curl");
  PreviewFixture f;
  REQUIRE_COMPONENT(f.why);
  auto started = f.provider->previewStart({}, f.ctx, "", "");
  ASSERT_TRUE(started) << started.error().text();
  const std::string url = (*started)["url"];
  const int port = (*started)["port"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*started)["projectDirectory"], "video/remotion");
  EXPECT_EQ((*started)["ok"], true);
  auto page = RunShell("curl -s --max-time 20 " + url + "/");
  EXPECT_EQ(page.output, "<html>studio of " + f.project + "</html>");
  // Another name for the host (DNS rebinding) or another origin is refused.
  auto rebound = RunShell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Host: evil.example:" +
                          std::to_string(port) + "' " + url + "/");
  EXPECT_EQ(rebound.output, "403");
  auto foreign = RunShell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Origin: http://evil.example' " +
                          url + "/");
  EXPECT_EQ(foreign.output, "403");

  auto studio = f.Studio();
  EXPECT_EQ(studio["execArgv"], (json{"--require", remotionStudioPreloadPath(f.mf.root)}));
  std::vector<std::string> argv = studio["argv"];
  for (const char* want : {"studio", "--no-open", "--ipv4", "--force-new", "--bundle-cache=false", "--browser-executable"}) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), want), argv.end()) << want;
  }
  EXPECT_EQ(argv.back(), remotionNPMPrefixDir(f.mf.root) + "/browser/chrome");
  EXPECT_EQ(argv[3], f.project + "/src/index.ts");

  // A second start of the Canvas answers the running preview, whatever project it names.
  auto again = f.provider->previewStart({}, f.ctx, "video/other", "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["url"], url);
  EXPECT_EQ((*again)["projectDirectory"], "video/remotion");
  auto status = f.provider->previewStatus("c1");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["url"], url);

  EXPECT_EQ(f.provider->previewStop("c1"), (ordered_json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(f.provider->previewStatus("c1"), (ordered_json{{"ok", true}, {"running", false}}));
  auto other = f.provider->previewStart({}, f.ctx, "video/other", "");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ((*other)["projectDirectory"], "video/other");

  // Killed from outside: the status says so and forgets it.
  auto list = RunShell("pgrep -f '[r]emotion-cli.js studio " + f.canvas + "/video/other'");
  ASSERT_TRUE(list.ok()) << list.output;
  for (const auto& line : Split(TrimSpace(list.output), "\n")) ::kill(std::stoi(line), SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return f.provider->previewStatus("c1")["running"] == false; }, std::chrono::seconds(30)));
  EXPECT_FALSE(f.provider->previewRunning("c1"));

  // After Close nothing starts.
  ASSERT_TRUE(f.provider->previewStart({}, f.ctx, "", ""));
  EXPECT_TRUE(f.provider->Close());
  EXPECT_FALSE(f.provider->previewRunning("c1"));
  auto closed = f.provider->previewStart({}, f.ctx, "", "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Remotion Connector 已关闭");
}

TEST(RemotionPreview, StudiosThatNeverAnswerFail) {
  PreviewFixture f;
  REQUIRE_COMPONENT(f.why);
  {
    ScopedEnv mode("REMOTION_TEST_STUDIO_MODE", "exit");
    auto r = f.provider->previewStart({}, f.ctx, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Remotion Studio 启动失败");
  }
  {
    ScopedEnv mode("REMOTION_TEST_STUDIO_MODE", "silent");
    auto r = f.provider->previewStart({}, f.ctx, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Remotion Studio 启动超时");
    auto list = RunShell("pgrep -f '[r]emotion-cli.js studio " + f.project + "'", quarnel::testing::ShellErrors::kCombine);
    EXPECT_FALSE(list.ok()) << list.output;
  }
  EXPECT_FALSE(f.provider->previewRunning("c1"));
  fs::remove(remotionNodeModulesDir(f.mf.root) + "/@remotion/cli/remotion-cli.js");
  auto missing = f.provider->previewStart({}, f.ctx, "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Remotion 运行时缺少 @remotion/cli");
}

}  // namespace
}  // namespace quarnel::connectors
