// The public checks and the custom MCP restart end to end: in a network namespace of the
// test's own, the public address 203.0.113.10 is served by Debian's nginx over TLS (a test
// CA that the Canvas trusts) in front of the Canvas's own MCP server, and the discovery
// documents the checks read are the ones that server derives from the proxied request.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tunnel/token.h"
#include "port_holder.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/https_fixture.h"
#include "testlib/netns_support.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"
#include "testlib/tls_origin.h"

namespace quarnel::canvas {
namespace {

using quarnel::testing::NetNamespace;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::TestCertificates;
using quarnel::testing::TlsNginx;

constexpr const char* kPublicAddress = "203.0.113.10";

std::string why(const NetNamespace& ns) {
  if (!ns.ok()) return "cannot create a network namespace: " + ns.why();
  if (quarnel::testing::FindOnPath("openssl").empty()) return "openssl is required";
  if (::access("/usr/sbin/nginx", X_OK) != 0 && quarnel::testing::FindOnPath("nginx").empty()) {
    return "nginx is not installed (Debian package nginx)";
  }
  return "";
}

TEST(PublicOriginEndToEnd, VerifyAndRestartThroughATLSOrigin) {
  NetNamespace ns;
  REQUIRE_COMPONENT(why(ns));
  ASSERT_TRUE(ns.AddDummy("pub0", std::string(kPublicAddress) + "/24"));

  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv pathEnv("PATH", home.Sub("path-bin") + ":/usr/sbin:/usr/bin:/bin");
  ScopedEnv modeEnv("FAKE_CLOUDFLARED_MODE", std::nullopt);
  ScopedEnv recordEnv("FAKE_CLOUDFLARED_RECORD", home.Sub("record"));
  std::filesystem::create_directories(home.Sub("path-bin"));
  quarnel::testing::WriteFakeCloudflared(home.Sub("path-bin/cloudflared"));
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(quarnel::testing::MakeTestCertificates(home.Sub("certs"), {kPublicAddress}, certs, error)) << error;

  // Everything from here runs in the namespace: the service's server and tasks, nginx and
  // the checks' connections.
  const bool entered = ns.RunInside([&] {
    RecordingSink sink;
    CanvasServiceOptions options;
    options.oauthCAFile = certs.caFile;
    auto made = NewCanvasService(home.Sub("base"), &sink, options);
    ASSERT_TRUE(made) << made.error().text();
    std::unique_ptr<CanvasService> service = std::move(*made);
    const int port = mcp::testing::FreeLoopbackPort();
    mcp::CanvasMCPConfig input = *service->mcpServer().GetMCPConfig();
    input.PreferredPort = port;
    input.Enabled = true;
    ASSERT_TRUE(service->mcpServer().SaveMCPConfig(input));

    auto nginx = TlsNginx::Start(kPublicAddress, certs, TlsNginx::ProxyTo(port));
    ASSERT_TRUE(nginx) << nginx.error().text();

    // The user's own tunnel: ChatGPT, then Gemini.
    input = *service->mcpServer().GetMCPConfig();
    input.PublicURL = "https://203.0.113.10";
    CanvasBootstrap withError;
    auto chatgpt = service->verification().VerifyMCPConfig(input, &withError);
    ASSERT_TRUE(chatgpt) << chatgpt.error().text() << "\n" << (*nginx)->ErrorLog();
    EXPECT_EQ(chatgpt->mcpConfig.PublicURL, "https://203.0.113.10/mcp");
    EXPECT_TRUE(chatgpt->mcpConfig.PublicVerified);
    EXPECT_EQ(chatgpt->mcpConfig.CurrentConnectionMode, "custom_public_tunnel");
    EXPECT_EQ(chatgpt->mcpConfig.CustomConnectionTransport, "external");
    auto gemini = service->verification().VerifyCustomMCPClient("gemini", "https://203.0.113.10/mcp");
    ASSERT_TRUE(gemini) << gemini.error().text();
    EXPECT_EQ(gemini->mcpConfig.CustomGeminiPublicURL, "https://203.0.113.10/mcp/gemini");
    EXPECT_TRUE(gemini->mcpConfig.CustomGeminiPublicVerified);

    // The restart of the user's own tunnel.
    auto external = service->verification().RestartCustomMCPService("chatgpt", &withError);
    ASSERT_TRUE(external) << external.error().text();
    EXPECT_TRUE(external->mcpConfig.CustomEnabled);
    EXPECT_FALSE(external->mcpConfig.OfficialEnabled);
    EXPECT_EQ(external->mcpConfig.CustomConnectionTransport, "external");
    EXPECT_EQ(external->mcpStatus.ConnectionMode, "custom_public_tunnel");
    EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(home.Sub("record")), "");

    // The managed tunnel: the edge answers 530 until its origin is connected; the check waits.
    ASSERT_TRUE(mcp::writeCanvasCloudflareToken(service->rootDir(), "TOKEN-E2E-1234"));
    auto started = service->tunnel().StartCloudflareTunnel();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE((*nginx)->Reload(TlsNginx::AnswerStatus(530)));
    std::thread edge([&] {
      // Connects the origin once the edge has turned a request of this check away.
      for (int i = 0; i < 3000 && (*nginx)->AccessLog().find("\" 530 ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE((*nginx)->Reload(TlsNginx::ProxyTo(port)));
    });
    input = *service->mcpServer().GetMCPConfig();
    input.CloudflareEnabled = true;
    auto managed = service->verification().VerifyMCPConfig(input, &withError);
    edge.join();
    ASSERT_TRUE(managed) << managed.error().text();
    EXPECT_NE((*nginx)->AccessLog().find("\" 530 "), std::string::npos);
    EXPECT_EQ(managed->mcpConfig.CurrentConnectionMode, "cloudflare_managed_tunnel");
    EXPECT_EQ(managed->mcpConfig.CustomConnectionTransport, "cloudflare_managed");

    auto restartedManaged = service->verification().RestartCustomMCPService("chatgpt", &withError);
    ASSERT_TRUE(restartedManaged) << restartedManaged.error().text();
    EXPECT_TRUE(restartedManaged->mcpConfig.CustomEnabled);
    EXPECT_FALSE(restartedManaged->mcpConfig.OfficialEnabled);
    EXPECT_EQ(restartedManaged->mcpConfig.CustomConnectionTransport, "cloudflare_managed");
    EXPECT_EQ(restartedManaged->mcpStatus.ConnectionMode, "cloudflare_managed_tunnel");

    // nginx stopped and no tunnel enabled: fails at once with the user's wording, saved.
    ASSERT_TRUE(service->tunnel().StopCloudflareTunnel());
    (*nginx)->Stop();
    input = *service->mcpServer().GetMCPConfig();
    ASSERT_FALSE(input.CloudflareEnabled);
    auto down = service->verification().VerifyMCPConfig(input, &withError);
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().text().find("connection refused"), std::string::npos) << down.error().text();
    EXPECT_EQ(withError.mcpConfig.PublicLastError, down.error().text());
    EXPECT_FALSE(withError.mcpConfig.PublicVerified);
    service.reset();
    auto again = NewCanvasService(home.Sub("base"), &sink, options);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)->mcpConfig().PublicLastError, down.error().text());
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace quarnel::canvas
