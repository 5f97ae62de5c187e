// The Canvas operations that verify public MCP URLs and restart the custom MCP service, on a
// real service with its local MCP server, state file and the fake tunnel client; the check
// from outside is replaced by a hook so that every outcome can be chosen.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/restart_custom.h"
#include "canvas/tunnel/token.h"
#include "port_holder.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// The tests run verification and restart of the custom MCP endpoint and compare three things: the
// answer, the bootstrap snapshot handed back, and the configuration the service keeps. On failure
// the snapshot arrives through the optional withError argument, since the result then holds only
// the error. This peer reaches the service's internals, mostly under its mutex, to set up states
// and install the check hook, while the fixture supplies a temporary home, a fake tunnel client
// and a log of hook calls. Steps within a test build on the state left by earlier ones, so their
// order matters.
struct VerifyTestPeer {
  // Runs the callback with mu_ held exclusively, so the callback must not call back into the
  // service or this peer in a way that takes mu_ again. The change is made in memory only; nothing
  // here writes the state file.
  static void edit(CanvasService& s, const std::function<void(mcp::CanvasMCPConfig&)>& f) {
    std::unique_lock lock(s.mu_);
    f(s.config_);
  }
  // Returns a copy, so the caller can compare or alter it after the lock is gone.
  static mcp::CanvasMCPConfig config(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.config_;
  }
  // The hook's arguments are the URL, whether it is the Gemini check, and whether to allow for
  // tunnel warm-up. Whatever the hook captures by reference must live as long as checks can still
  // run.
  static void setCheck(CanvasService& s, std::function<Status(const std::string&, bool, bool)> f) {
    std::unique_lock lock(s.mu_);
    s.verification().publicCheckHook_ = std::move(f);
  }
  static std::string restoreState(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.tunnel().customRuntimeRestoreState_;
  }
  static bool tunnelRunning(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.tunnel().canvasCloudflareManagedRunningLocked();
  }
  // Cuts the two waits of a stop to 300 ms and 200 ms, so that a tunnel which will not close is
  // given up on quickly.
  static void shortenStopWaits(CanvasService& s) {
    s.tunnel().cloudflareStopTimeout_ = std::chrono::milliseconds(300);
    s.tunnel().cloudflareKillWait_ = std::chrono::milliseconds(200);
  }
  static bool tunnelEnded(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    // No tunnel object counts as ended too, and testing for null first keeps done from being read
    // through a null pointer.
    return s.tunnel().cloudflare_ == nullptr || s.tunnel().cloudflare_->done;
  }
};

namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFakeCloudflared;

// The wording users get in place of a raw failure such as an unexpected status 530. It is expected
// both in the answer and in the stored error.
constexpr const char* kTunnelHint = "公网地址校验失败，请确认域名已正确指向当前 Tunnel 后重试。";

// Polls every 20 ms for up to 1500 rounds, about 30 seconds plus the time the condition takes, and
// looks once more after the last sleep. The condition runs many times, so side effects in it, such
// as storing the pid it read, must bear repeating.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// One call of the check as the service made it.
struct checkCall {
  std::string url;
  bool gemini = false;
  bool warmup = false;
};

class VerifyOperationsTest : public ::testing::Test {
 protected:
  // The environment members are initialised from home, which works because home is declared before
  // them. The directory with the fake client comes first in PATH, so a lookup of cloudflared finds
  // it ahead of an installed one.
  VerifyOperationsTest()
      : homeEnv_("HOME", home.path()),
        pathEnv_("PATH", home.Sub("path-bin") + ":/usr/bin:/bin"),
        modeEnv_("FAKE_CLOUDFLARED_MODE", std::nullopt),
        recordEnv_("FAKE_CLOUDFLARED_RECORD", home.Sub("record")) {}

  // The fake client is in place before the service exists. The port is edited afterwards because
  // it lives in the service's own configuration, and a free port keeps the test away from a server
  // already running on the machine. The null check must stay ahead of these steps, as they
  // dereference service.
  void SetUp() override {
    std::filesystem::create_directories(home.Sub("path-bin"));
    WriteFakeCloudflared(home.Sub("path-bin/cloudflared"));
    service = make();
    ASSERT_NE(service, nullptr);
    port = mcp::testing::FreeLoopbackPort();
    VerifyTestPeer::edit(*service, [this](mcp::CanvasMCPConfig& c) { c.PreferredPort = port; });
    hookOutcome("");
  }
  // The environment members are declared after service and would be destroyed before it. Resetting
  // here ends the service while HOME and PATH still point into the temporary directory.
  void TearDown() override { service.reset(); }

  // Uses the same base directory each time, so calling it again after a reset acts as a program
  // restart that reads the saved state. A new service has neither the hook nor the port edit from
  // SetUp. EXPECT is used because the fatal ASSERT macros cannot return from a function with a
  // result.
  std::unique_ptr<CanvasService> make() {
    auto made = NewCanvasService(home.Sub("base"), &sink);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made ? std::move(*made) : nullptr;
  }

  // The check answers this error ("" passes) and records its calls.
  void hookOutcome(std::string error) {
    // The error text is captured by value, so each installed hook keeps its own outcome. The call
    // is recorded before the outcome is chosen, which means failing checks are counted as well.
    VerifyTestPeer::setCheck(*service, [this, error](const std::string& url, bool gemini, bool warmup) -> Status {
      std::lock_guard lock(callsMu);
      calls.push_back({url, gemini, warmup});
      if (error.empty()) return Ok();
      return Fail(error);
    });
  }
  // Hands over the calls and leaves the list empty, so each use sees only what happened since the
  // last one. Some tests call it just to discard the calls of their setup.
  std::vector<checkCall> takeCalls() {
    std::lock_guard lock(callsMu);
    return std::exchange(calls, {});
  }

  // The managed tunnel needs this token file to start; the last step of the managed restart test
  // removes it to force a failure.
  void saveToken() { ASSERT_TRUE(mcp::writeCanvasCloudflareToken(service->rootDir(), "TOKEN-VERIFY-1234")); }

  // Starts from the current configuration so that fields such as the chosen port survive, then
  // sets what a user would submit. The flag selects the managed tunnel instead of the user's own.
  mcp::CanvasMCPConfig chatgptInput(const std::string& url, bool cloudflare = false) {
    mcp::CanvasMCPConfig c = VerifyTestPeer::config(*service);
    c.Enabled = true;
    c.PublicURL = url;
    c.CloudflareEnabled = cloudflare;
    return c;
  }

  TempDir home;
  RecordingSink sink;
  std::unique_ptr<CanvasService> service;
  int port = 0;
  std::mutex callsMu;
  std::vector<checkCall> calls;

 private:
  ScopedEnv homeEnv_;
  ScopedEnv pathEnv_;
  ScopedEnv modeEnv_;
  ScopedEnv recordEnv_;
};

// ---- VerifyMCPConfig ----

TEST_F(VerifyOperationsTest, ChatGPTOutcomesAndModes) {
  // A blank URL.
  CanvasBootstrap withError;
  // The same text must reach both places: the returned error and the snapshot's stored last error.
  auto blank = service->verification().VerifyMCPConfig(chatgptInput("  "), &withError);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "公网 URL 不能为空");
  EXPECT_EQ(withError.mcpConfig.PublicLastError, "公网 URL 不能为空");
  EXPECT_EQ(withError.mcpConfig.CurrentConnectionMode, "local_only");

  // The user's own tunnel: verified with the path "/mcp", the local server started.
  auto ok = service->verification().VerifyMCPConfig(chatgptInput("https://h.example/"));
  ASSERT_TRUE(ok) << ok.error().text();
  // Exactly one recorded call also shows that the blank URL above was refused before the check was
  // reached.
  auto seen = takeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "https://h.example/mcp");
  EXPECT_FALSE(seen[0].gemini);
  EXPECT_FALSE(seen[0].warmup);
  EXPECT_EQ(ok->mcpConfig.PublicURL, "https://h.example/mcp");
  EXPECT_TRUE(ok->mcpConfig.PublicVerified);
  EXPECT_FALSE(ok->mcpConfig.PublicVerifiedAt.empty());
  EXPECT_TRUE(ok->mcpConfig.CustomEnabled);
  EXPECT_EQ(ok->mcpConfig.CurrentConnectionMode, "custom_public_tunnel");
  EXPECT_EQ(ok->mcpConfig.CustomConnectionTransport, "external");
  EXPECT_TRUE(ok->mcpStatus.LocalRunning);

  // The managed tunnel enabled but not running: the check waits for warm-up, the mode stays local.
  auto notRunning = service->verification().VerifyMCPConfig(chatgptInput("https://h.example/mcp", true));
  // A passing check is a success even though the tunnel is down. Verification and connection mode
  // are separate, so the mode can stay "local_only" on a verified URL.
  ASSERT_TRUE(notRunning) << notRunning.error().text();
  seen = takeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].warmup);
  EXPECT_EQ(notRunning->mcpConfig.CurrentConnectionMode, "local_only");
  EXPECT_EQ(notRunning->mcpConfig.CustomConnectionTransport, "cloudflare_managed");

  // Running: the managed mode and the restore state "ready".
  saveToken();
  // The tunnel has to be up before the next verification, because the mode is worked out from
  // whether it is running at that moment.
  auto started = service->tunnel().StartCloudflareTunnel();
  ASSERT_TRUE(started) << started.error().text();
  auto running = service->verification().VerifyMCPConfig(chatgptInput("https://h.example/mcp", true));
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->mcpConfig.CurrentConnectionMode, "cloudflare_managed_tunnel");
  EXPECT_EQ(running->mcpConfig.CustomConnectionTransport, "cloudflare_managed");
  EXPECT_EQ(VerifyTestPeer::restoreState(*service), "ready");
}

TEST_F(VerifyOperationsTest, RefusalsAndFailuresAreSavedBeforeTheyAreAnswered) {
  // The hosted relay on: refused, the URL kept.
  VerifyTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) { c.OfficialEnabled = true; });
  // Reused by the refusals and the failure below; each failing call must replace its contents, so
  // the fields compared belong to the latest one.
  CanvasBootstrap withError;
  auto relay = service->verification().VerifyMCPConfig(chatgptInput("https://h.example"), &withError);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().text(), "请先关闭官方原生 MCP，再启用自定义 MCP。");
  EXPECT_EQ(withError.mcpConfig.CurrentConnectionMode, "official_managed_bridge");
  // The submitted URL is kept in its completed form even though the request was refused, so the
  // user need not type it again.
  EXPECT_EQ(withError.mcpConfig.PublicURL, "https://h.example/mcp");
  auto geminiRelay = service->verification().VerifyCustomMCPClient("gemini", "https://h.example/mcp", &withError);
  ASSERT_FALSE(geminiRelay);
  EXPECT_EQ(withError.mcpConfig.CustomGeminiPublicURL, "https://h.example/mcp/gemini");
  EXPECT_EQ(withError.mcpConfig.CustomGeminiPublicLastError, "请先关闭官方原生 MCP，再启用自定义 MCP。");
  // Both refusals came before the outside check, whose hook would otherwise have recorded a call.
  EXPECT_TRUE(takeCalls().empty());
  VerifyTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) { c.OfficialEnabled = false; });

  // A failed check: the user's wording, stored and still there after a restart.
  hookOutcome("公网 OAuth 资源元数据检查失败: unexpected status 530 from https://h.example/mcp/.well-known/x");
  auto failed = service->verification().VerifyMCPConfig(chatgptInput("https://h.example"), &withError);
  ASSERT_FALSE(failed);
  // The hook's message with status 530 and the metadata address is replaced by the general hint,
  // not passed on.
  EXPECT_EQ(failed.error().text(), kTunnelHint);
  EXPECT_EQ(withError.mcpConfig.PublicLastError, kTunnelHint);
  EXPECT_FALSE(withError.mcpConfig.PublicVerified);
  EXPECT_EQ(withError.mcpConfig.CurrentConnectionMode, "local_only");
  // The old service must be gone before the new one is made. Assigning the result of make()
  // directly would open the same base directory while the first service was still alive.
  service.reset();
  service = make();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(VerifyTestPeer::config(*service).PublicLastError, kTunnelHint);
  EXPECT_EQ(VerifyTestPeer::config(*service).PublicURL, "https://h.example/mcp");
}

TEST_F(VerifyOperationsTest, GeminiKindsAndModes) {
  // Serialising the whole configuration catches a change to any serialised field, not just the
  // ones a test would think to name.
  const std::string before = json(VerifyTestPeer::config(*service)).dump();
  CanvasBootstrap withError;
  // The marker proves that a refusal really overwrites the snapshot: it must have become empty,
  // while the stored configuration stays as it was.
  withError.mcpConfig.PublicURL = "marker";
  auto chatgpt = service->verification().VerifyCustomMCPClient("chatgpt", "https://h.example/mcp", &withError);
  ASSERT_FALSE(chatgpt);
  EXPECT_EQ(chatgpt.error().text(), "自定义 MCP ChatGPT 请继续使用现有验证方式");
  EXPECT_EQ(withError.mcpConfig.PublicURL, "");
  EXPECT_EQ(json(VerifyTestPeer::config(*service)).dump(), before);

  // ChatGPT verified first; then a Gemini check in capitals passes with the Gemini path.
  ASSERT_TRUE(service->verification().VerifyMCPConfig(chatgptInput("https://h.example/x/mcp")));
  takeCalls();
  // The kind is trimmed and matched without regard to case. The URL's trailing slash is removed
  // before the suffix is added, giving ".../x/mcp/gemini" rather than a doubled slash.
  auto gemini = service->verification().VerifyCustomMCPClient("  GEMINI ", "https://h.example/x/mcp/");
  ASSERT_TRUE(gemini) << gemini.error().text();
  auto seen = takeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "https://h.example/x/mcp/gemini");
  EXPECT_TRUE(seen[0].gemini);
  EXPECT_TRUE(gemini->mcpConfig.CustomGeminiPublicVerified);
  EXPECT_EQ(gemini->mcpConfig.CurrentConnectionMode, "custom_public_tunnel");

  // A failed Gemini check leaves the mode while ChatGPT is verified.
  hookOutcome("公网 OAuth 未声明 Dynamic Client Registration endpoint");
  auto failed = service->verification().VerifyCustomMCPClient("gemini", "https://h.example/x/mcp", &withError);
  ASSERT_FALSE(failed);
  // This failure already reads as a clear message and passes through unchanged, unlike the status
  // 530 above.
  EXPECT_EQ(failed.error().text(), "公网 OAuth 未声明 Dynamic Client Registration endpoint");
  EXPECT_FALSE(withError.mcpConfig.CustomGeminiPublicVerified);
  EXPECT_EQ(withError.mcpConfig.CustomGeminiPublicLastError, "公网 OAuth 未声明 Dynamic Client Registration endpoint");
  // The mode describes the shared endpoint, so one client's failure does not take it down while
  // the other client is still verified.
  EXPECT_EQ(withError.mcpConfig.CurrentConnectionMode, "custom_public_tunnel");
  EXPECT_TRUE(withError.mcpConfig.PublicVerified);

  auto blank = service->verification().VerifyCustomMCPClient("gemini", " ", &withError);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Gemini Server URL 不能为空");
  EXPECT_EQ(withError.mcpConfig.CurrentConnectionMode, "custom_public_tunnel");
}

TEST_F(VerifyOperationsTest, AnOutcomeIsWrittenOnlyForTheURLStillConfigured) {
  // Both outcomes need the guard: a late success must not mark the new URL as verified, and a late
  // failure must not leave an error on it.
  for (const bool pass : {true, false}) {
    std::promise<void> entered;
    std::promise<void> release;
    // Two promises fix the order: entered reports that the check is running, and release holds it
    // there until the URL has been replaced.
    auto releasedFuture = release.get_future().share();
    bool first = true;
    VerifyTestPeer::setCheck(*service, [&](const std::string&, bool, bool) -> Status {
      // Only the first call blocks. A further call must not reach set_value again, since setting a
      // promise twice throws.
      if (first) {
        first = false;
        entered.set_value();
        releasedFuture.wait();
      }
      return pass ? Ok() : Fail("公网 OAuth 未声明 PKCE S256 支持");
    });
    // std::launch::async is required. A deferred task would start only at get(), and the wait for
    // entered below would never end.
    auto running = std::async(std::launch::async, [&] {
      CanvasBootstrap withError;
      auto r = service->verification().VerifyMCPConfig(chatgptInput("https://old.example/mcp"), &withError);
      return std::make_pair(r ? std::string() : r.error().text(), r ? *r : withError);
    });
    entered.get_future().wait();
    // The user replaces the URL while the check runs.
    mcp::CanvasMCPConfig changed = VerifyTestPeer::config(*service);
    changed.PublicURL = "https://new.example/mcp";
    // Saving succeeds while the check is still held, which also shows that verification does not
    // keep a lock that saving needs; otherwise the test would hang here.
    ASSERT_TRUE(service->mcpServer().SaveMCPConfig(changed));
    release.set_value();
    auto [error, bootstrap] = running.get();
    // The caller still learns the outcome of the check it asked for, although the returned
    // snapshot already shows the replacement URL.
    EXPECT_EQ(error, pass ? "" : "公网 OAuth 未声明 PKCE S256 支持");
    EXPECT_EQ(bootstrap.mcpConfig.PublicURL, "https://new.example/mcp");
    const auto config = VerifyTestPeer::config(*service);
    // These hold for both rounds: neither a verified mark, nor an error, nor a time is recorded
    // against the new URL.
    EXPECT_FALSE(config.PublicVerified);
    EXPECT_EQ(config.PublicLastError, "");
    EXPECT_TRUE(config.PublicVerifiedAt.empty());
  }
}

// ---- RestartCustomMCPService ----

TEST(CustomRestartRules, ConfiguredKindAndFinalState) {
  mcp::CanvasMCPConfig c;
  EXPECT_FALSE(canvasCustomMCPRestartConfigured(c));
  // Each setter fills a single field of a fresh configuration, so any one of the five must be
  // enough by itself. The padded URL counts because there is text left after trimming.
  for (auto set : std::vector<std::function<void(mcp::CanvasMCPConfig&)>>{
           [](auto& x) { x.CustomEnabled = true; }, [](auto& x) { x.CloudflareEnabled = true; },
           [](auto& x) { x.CustomConnectionTransport = "public"; }, [](auto& x) { x.PublicURL = " https://h "; },
           [](auto& x) { x.CustomGeminiPublicURL = "https://h/mcp/gemini"; }}) {
    mcp::CanvasMCPConfig d;
    set(d);
    EXPECT_TRUE(canvasCustomMCPRestartConfigured(d));
  }
  // An unrecognised transport and a blank URL do not count as configured, so filled fields alone
  // are not enough.
  c.CustomConnectionTransport = "unknown";
  c.PublicURL = "  ";
  EXPECT_FALSE(canvasCustomMCPRestartConfigured(c));

  EXPECT_EQ(normalizeCanvasRestartMCPClientKind(" Gemini "), "gemini");
  EXPECT_EQ(normalizeCanvasRestartMCPClientKind(""), "chatgpt");
  // Whatever is not recognised as Gemini falls back to "chatgpt"; there is no error for an unknown
  // kind.
  EXPECT_EQ(normalizeCanvasRestartMCPClientKind("claude"), "chatgpt");

  // A state that passes for the user's own tunnel. The cases below copy it and change one aspect
  // at a time, so each message can be traced to a single cause.
  CanvasBootstrap b;
  b.mcpConfig.CustomEnabled = true;
  b.mcpStatus.LocalRunning = true;
  b.mcpStatus.ConnectionMode = "custom_public_tunnel";
  EXPECT_TRUE(validateRestartedCustomMCP(false, b));
  auto message = [](bool managed, CanvasBootstrap x) {
    auto st = validateRestartedCustomMCP(managed, x);
    return st ? std::string() : st.error().text();
  };
  // The same snapshot fails once the managed tunnel is expected, because the managed fields and
  // mode are not set.
  EXPECT_EQ(message(true, b), "Cloudflare Tunnel 尚未完全恢复");
  auto relay = b;
  relay.mcpConfig.OfficialEnabled = true;
  EXPECT_EQ(message(false, relay), "自定义 MCP 服务没有恢复为开启状态");
  auto down = b;
  down.mcpStatus.LocalRunning = false;
  EXPECT_EQ(message(false, down), "本地 MCP 服务未恢复监听");
  auto local = b;
  local.mcpStatus.ConnectionMode = "local_only";
  EXPECT_EQ(message(false, local), "自定义公网 MCP 连接尚未恢复");
  // The managed counterpart passes with the setting enabled, the process running and the managed
  // mode reported.
  auto managed = b;
  managed.mcpConfig.CloudflareEnabled = true;
  managed.mcpStatus.CloudflareManagedRunning = true;
  managed.mcpStatus.ConnectionMode = "cloudflare_managed_tunnel";
  EXPECT_TRUE(validateRestartedCustomMCP(true, managed));
}

TEST_F(VerifyOperationsTest, RestartRefusals) {
  CanvasBootstrap withError;
  // A new service has only its port set, and a port does not count as a configured custom
  // endpoint.
  auto nothing = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "当前没有已开启的自定义 MCP 服务");

  VerifyTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) {
    c.OfficialEnabled = true;
    c.PublicURL = "https://h.example/mcp";
  });
  const std::string before = json(VerifyTestPeer::config(*service)).dump();
  auto relay = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().text(), "官方 MCP 正在运行，不能按自定义 MCP 流程重启");
  // This refusal comes before any change, unlike the next one, which leaves the endpoint turned
  // off.
  EXPECT_EQ(json(VerifyTestPeer::config(*service)).dump(), before);

  // Only a Gemini URL, neither verified, the kind ChatGPT: nothing to check; the endpoint stays off.
  VerifyTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) {
    c.OfficialEnabled = false;
    c.PublicURL.clear();
    c.CustomEnabled = true;
    c.CustomConnectionTransport = "external";
    c.CustomGeminiPublicURL = "https://h.example/mcp/gemini";
  });
  auto none = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "自定义 MCP 没有可验证的公网 Server URL");
  // The edit above turned CustomEnabled on, so finding it off shows that the restart switched the
  // endpoint off first and did not switch it back after failing.
  EXPECT_FALSE(withError.mcpConfig.CustomEnabled);
  EXPECT_TRUE(takeCalls().empty());

  // A kind in mixed case with a trailing space selects Gemini, whose URL is then verified.
  auto gemini = service->verification().RestartCustomMCPService(" GeMiNi ", &withError);
  // The earlier failure does not block a retry: the Gemini URL alone still counts as configured,
  // and a successful restart turns the endpoint on again.
  ASSERT_TRUE(gemini) << gemini.error().text();
  auto seen = takeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].gemini);
  EXPECT_EQ(seen[0].url, "https://h.example/mcp/gemini");
  EXPECT_TRUE(gemini->mcpConfig.CustomEnabled);
  EXPECT_EQ(gemini->mcpConfig.CustomConnectionTransport, "external");
}

TEST_F(VerifyOperationsTest, RestartOfTheUsersOwnTunnel) {
  // Puts the service into a verified state to restart from; the call it records is then discarded,
  // so the count below belongs to the restart.
  ASSERT_TRUE(service->verification().VerifyMCPConfig(chatgptInput("https://h.example/mcp")));
  takeCalls();
  auto restarted = service->verification().RestartCustomMCPService("chatgpt");
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_TRUE(restarted->mcpConfig.CustomEnabled);
  EXPECT_FALSE(restarted->mcpConfig.OfficialEnabled);
  EXPECT_EQ(restarted->mcpConfig.CustomConnectionTransport, "external");
  EXPECT_EQ(restarted->mcpStatus.ConnectionMode, "custom_public_tunnel");
  EXPECT_TRUE(restarted->mcpStatus.LocalRunning);
  EXPECT_EQ(takeCalls().size(), 1u);
  // The user's tunnel is neither stopped nor started.
  EXPECT_EQ(ReadFileOrEmpty(home.Sub("record")), "");

  // A failed public check names the client.
  hookOutcome("公网 OAuth 未声明 PKCE S256 支持");
  CanvasBootstrap withError;
  auto failed = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(failed);
  // The prefix naming the client is part of the answer only. The stored last error keeps the bare
  // check message.
  EXPECT_EQ(failed.error().text(), "ChatGPT 自定义 MCP 公网校验失败: 公网 OAuth 未声明 PKCE S256 支持");
  EXPECT_FALSE(withError.mcpConfig.CustomEnabled);
  EXPECT_EQ(withError.mcpConfig.PublicLastError, "公网 OAuth 未声明 PKCE S256 支持");

  // The local server cannot listen again: another program holds its port.
  hookOutcome("");
  // The failed restart left the endpoint off, so it is verified again before the next failure is
  // set up.
  ASSERT_TRUE(service->verification().VerifyMCPConfig(chatgptInput("https://h.example/mcp")));
  const int held = mcp::testing::FreeLoopbackPort();
  // The holder must have the port before the restart begins. Moving PreferredPort onto it makes
  // the service fail when it tries to listen again.
  auto holder = mcp::testing::PortHolder::Python(held);
  ASSERT_TRUE(holder) << holder.error().text();
  VerifyTestPeer::edit(*service, [held](mcp::CanvasMCPConfig& c) { c.PreferredPort = held; });
  auto down = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "本地 MCP 服务未恢复监听");
  EXPECT_FALSE(withError.mcpStatus.LocalRunning);
  // The service must report the conflict, not end the foreign program to get its port.
  EXPECT_TRUE(holder->Running());
}

TEST_F(VerifyOperationsTest, RestartOfTheManagedTunnel) {
  saveToken();
  // The tunnel runs before the verification, so the restart begins from a working managed
  // connection.
  ASSERT_TRUE(service->tunnel().StartCloudflareTunnel());
  ASSERT_TRUE(service->verification().VerifyMCPConfig(chatgptInput("https://h.example/mcp", true)));
  std::string firstPid;
  // The fake client writes its record after it has been launched, so the file is polled. The
  // condition also stores what it read, for comparison with the next process.
  ASSERT_TRUE(eventually([&] { return !(firstPid = ReadFileOrEmpty(home.Sub("record"))).empty(); }));
  takeCalls();

  auto restarted = service->verification().RestartCustomMCPService("chatgpt");
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_TRUE(restarted->mcpConfig.CustomEnabled);
  EXPECT_FALSE(restarted->mcpConfig.OfficialEnabled);
  EXPECT_EQ(restarted->mcpConfig.CustomConnectionTransport, "cloudflare_managed");
  EXPECT_EQ(restarted->mcpStatus.ConnectionMode, "cloudflare_managed_tunnel");
  EXPECT_TRUE(restarted->mcpStatus.CloudflareManagedRunning);
  auto seen = takeCalls();
  ASSERT_EQ(seen.size(), 1u);
  // A freshly started managed tunnel may need time to become reachable, so the restart asks for
  // the patient form of the check.
  EXPECT_TRUE(seen[0].warmup);
  // A new tunnel process.
  EXPECT_TRUE(eventually([&] {
    const std::string now = ReadFileOrEmpty(home.Sub("record"));
    // An empty read does not count as a change, since the record may not have been written yet.
    return !now.empty() && now != firstPid;
  }));

  // A tunnel client that ends right after it starts.
  ScopedEnv mode("FAKE_CLOUDFLARED_MODE", "exit0");
  // Holding the check until the process has ended makes sure the final state is judged with a dead
  // tunnel; otherwise the test would depend on timing. The hook reads under mu_, so this relies on
  // the service calling the check without holding that lock exclusively.
  VerifyTestPeer::setCheck(*service, [this](const std::string&, bool, bool) -> Status {
    EXPECT_TRUE(eventually([this] { return VerifyTestPeer::tunnelEnded(*service); }));
    return Ok();
  });
  CanvasBootstrap withError;
  auto died = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(died);
  // The exit can be noticed right after the start or only when the final state is examined, so
  // either message is right.
  EXPECT_TRUE(died.error().text() == "Cloudflare Tunnel 进程未成功启动" ||
              died.error().text() == "Cloudflare Tunnel 尚未完全恢复")
      << died.error().text();
  EXPECT_FALSE(withError.mcpStatus.CloudflareManagedRunning);

  {
    // A tunnel whose output something keeps open past the stop's (shortened) waits.
    VerifyTestPeer::shortenStopWaits(*service);
    ScopedEnv escape("FAKE_CLOUDFLARED_MODE", "escape");
    ScopedEnv escapedPid("FAKE_CLOUDFLARED_CHILD_PID", home.Sub("escaped.pid"));
    ASSERT_TRUE(service->tunnel().StopCloudflareTunnel());
    // The mode variables are set before this start because the fake client gets them from its
    // environment when launched.
    ASSERT_TRUE(service->tunnel().StartCloudflareTunnel());
    std::string pid;
    // The pid is needed before the restart, so that the process holding the output open can be
    // ended afterwards.
    ASSERT_TRUE(eventually([&] { return !(pid = TrimSpace(ReadFileOrEmpty(home.Sub("escaped.pid")))).empty(); }));
    // The outcome is kept and the leftover process killed before the assertions run, so that a
    // failing assertion cannot leave it behind.
    auto stuck = service->verification().RestartCustomMCPService("chatgpt", &withError);
    ::kill(std::stoi(pid), SIGKILL);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(), "关闭自定义 MCP Tunnel 失败: Cloudflare Tunnel 未能完全关闭，已取消本次重启");
  }

  // A tunnel that cannot start at all: no token.
  std::filesystem::remove(mcp::canvasCloudflareTokenFilePath(service->rootDir()));
  auto noToken = service->verification().RestartCustomMCPService("chatgpt", &withError);
  ASSERT_FALSE(noToken);
  // Only the prefix is compared, because the underlying cause of the failed start follows it.
  EXPECT_TRUE(HasPrefix(noToken.error().text(), "重新连接 Cloudflare Tunnel 失败: ")) << noToken.error().text();
}

}  // namespace
}  // namespace quarnel::canvas
