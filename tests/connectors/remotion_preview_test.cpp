// The Studio preview of a Canvas with the stand-in Studio of remotion_standins/cli (a small
// page server with the real one's listen address and origin check, in place of @remotion/cli)
// run by the tests' Node under the program's preload: its start, the loopback-only listeners,
// the proxy in front of it with the calls, events and WebSocket passing it, the readiness
// failures, status, stop and Close.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "connectors/remotion/remotion_runtime.h"
#include "group_listeners.h"
#include "remotion_fixture.h"
#include "remotion_standins.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
using testing::DepsFixture;
using testing::waitUntil;
namespace fs = std::filesystem;

// The stand-in command line of remotion_standins/cli as the runtime's, and the program's own
// preload beside it.
struct PreviewFixture : DepsFixture {
  std::string why;
  ScopedEnv marker{"REMOTION_STANDIN_MARKERS", d.Sub("markers")};
  PreviewFixture()
      : DepsFixture(canvasRemotionProviderOptions{std::chrono::milliseconds(2000), std::chrono::minutes(15),
                                                  std::chrono::milliseconds(3000)}) {
    why = WithNode();
    fs::create_directories(d.Sub("markers"));
    for (const char* dir : {"video/remotion", "video/other"}) WriteFileOrDie(canvas + "/" + dir + "/src/index.ts", "");
    const std::string npm = remotionNPMPrefixDir(mf.root);
    WriteFileOrDie(npm + "/browser/chrome", "elf");
    WriteFileOrDie(npm + "/browser-path.txt", "browser/chrome");
    WriteFileOrDie(npm + "/node_modules/@remotion/cli/remotion-cli.js", testing::remotionStandInFiles("cli")["remotion-cli.js"]);
    WriteFileOrDie(remotionStudioPreloadPath(mf.root), std::string(embeddedRemotionStudioPreloadScript()));
  }
  json Studio() const { return json::parse(ReadFileOrEmpty(d.Sub("markers/studio.json"))); }
};

// One exchange on a fresh connection to 127.0.0.1:port: sends `request`, then reads until
// `enough` holds for what came back or the peer closes (30 seconds at most).
std::string exchange(int port, const std::string& request, const std::function<bool(const std::string&)>& enough) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "send failed";
  std::string got;
  char buf[4096];
  while (!enough(got)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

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
  EXPECT_NE(page.output.find("<p id=\"entry\">" + f.project + "/src/index.ts</p>"), std::string::npos) << page.output;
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

TEST(RemotionPreview, StudioListensOnLoopbackAloneAndAnswersThroughItsProxy) {
  QUARNEL_REQUIRE_PROGRAM("curl");
  PreviewFixture f;
  REQUIRE_COMPONENT(f.why);
  ScopedEnv userOptions("NODE_OPTIONS", "--max-old-space-size=512");
  auto started = f.provider->previewStart({}, f.ctx, "", "");
  ASSERT_TRUE(started) << started.error().text();
  const std::string url = (*started)["url"];
  const int port = (*started)["port"];
  const std::string self = "http://127.0.0.1:" + std::to_string(port);

  // The stand-in binds every address for its page server and its event-stream server, as
  // the real Studio does; the preload keeps both on loopback.
  const int pid = f.Studio()["pid"];
  std::vector<std::string> listeners;
  ASSERT_TRUE(waitUntil([&] { return (listeners = testing::groupListeners(pid)).size() == 2; }, std::chrono::seconds(60)))
      << JoinStrings(listeners, ", ");
  for (const auto& l : listeners) EXPECT_TRUE(l.starts_with("127.0.0.1:")) << l;
  // Node programs the Studio starts load the preload as well (the user's options give way).
  EXPECT_EQ(f.Studio()["nodeOptions"], "--require \"" + remotionStudioPreloadPath(f.mf.root) + "\"");

  // A write call of the page: the Studio sees its own Host, Origin and Referer.
  const std::string post = "curl -s -X POST --max-time 20 -H 'Origin: " + self + "' ";
  auto call = RunShell(post + "-H 'Referer: " + self + "/Main?x=1' " + url + "/api/update-default-props");
  ASSERT_TRUE(call.ok()) << call.output;
  const json seen = json::parse(call.output, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << call.output;
  const std::string studio = "http://" + seen.value("host", std::string());
  EXPECT_TRUE(studio.starts_with("http://127.0.0.1:")) << call.output;
  EXPECT_NE(studio, self);
  EXPECT_EQ(seen["origin"], studio);
  EXPECT_EQ(seen["referer"], studio + "/Main?x=1");
  // A Referer of another page is not passed on; without an Origin the Studio's own rule
  // refuses the call, as it does a call made to it directly with the preview's origin.
  auto foreignReferer = RunShell(post + "-H 'Referer: http://evil.example/' " + url + "/api/x");
  EXPECT_EQ(json::parse(foreignReferer.output, nullptr, false).value("referer", std::string("?")), "") << foreignReferer.output;
  auto noOrigin = RunShell("curl -s -X POST --max-time 20 " + url + "/api/x");
  EXPECT_EQ(noOrigin.output, "Request from different origin not allowed");
  auto direct = RunShell(post + studio + "/api/x");
  EXPECT_EQ(direct.output, "Request from different origin not allowed");
  // The proxy's own check comes first.
  auto foreign = RunShell("curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 20 -H 'Origin: " + studio + "' " +
                          url + "/api/x");
  EXPECT_EQ(foreign.output, "403");

  // Server-sent events arrive while the stream is open.
  const std::string events = exchange(
      port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n",
      [](const std::string& got) { return got.find("\"ping\"") != std::string::npos; });
  EXPECT_NE(events.find("text/event-stream"), std::string::npos) << events;
  EXPECT_NE(events.find("data: {\"type\":\"init\"}"), std::string::npos) << events;
  EXPECT_NE(events.find("data: {\"type\":\"ping\"}"), std::string::npos) << events;

  // A WebSocket upgrade passes, and bytes go both ways after it.
  const std::string upgraded = exchange(
      port,
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + self +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\necho-through-the-proxy",
      [](const std::string& got) { return got.find("echo-through-the-proxy") != std::string::npos; });
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101")) << upgraded;
  EXPECT_NE(upgraded.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << upgraded;
  EXPECT_NE(upgraded.find("echo-through-the-proxy"), std::string::npos) << upgraded;
  f.provider->previewStop("c1");
}

TEST(RemotionPreview, StudiosThatNeverAnswerFail) {
  PreviewFixture f;
  REQUIRE_COMPONENT(f.why);
  {
    ScopedEnv mode("REMOTION_STANDIN_STUDIO_MODE", "exit");
    auto r = f.provider->previewStart({}, f.ctx, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Remotion Studio 启动失败");
  }
  {
    ScopedEnv mode("REMOTION_STANDIN_STUDIO_MODE", "silent");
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
