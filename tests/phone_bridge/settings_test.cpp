// Settings: normalisation, the start-up migrations, SaveConfig's restarts and sessions.
#include <sys/stat.h>

#include <thread>

#include "base/paths.h"
#include "bridge_fixture.h"
#include "phone_bridge/config.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

// HOME points at a temporary folder, so the default folder and "~" expand to known paths. One
// config object is changed step by step: fields not set again carry over from the round before,
// since the function returns a new config and leaves its input alone.
TEST(PhoneBridgeConfigRules, NormalisesEveryKey) {
  quarnel::testing::TempDir home;
  quarnel::testing::ScopedEnv env("HOME", home.path());
  // First round: zero, negative and blank values take the defaults, a host is cleared whatever it
  // held, and the version number is overwritten even when it is higher than 2.
  PhoneBridgeConfig in;
  in.transferConfigVersion = 7;
  in.port = 0;
  in.receiveDir = "  ";
  in.host = "10.0.0.1";
  in.locale = "en-GB";
  in.qrCodeTTLSeconds = 0;
  in.maxFileSizeMB = -5;
  in.sendTaskTTLMinute = 0;
  auto out = normalizePhoneBridgeConfig(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->transferConfigVersion, 2);
  EXPECT_EQ(out->port, 21853);
  EXPECT_EQ(out->receiveDir, home.path() + "/Downloads/QuarnelData/PhoneBridge");
  EXPECT_EQ(out->host, "");
  EXPECT_EQ(out->locale, "en-US");
  EXPECT_EQ(out->qrCodeTTLSeconds, 600);
  EXPECT_EQ(out->maxFileSizeMB, 32768);
  EXPECT_EQ(out->sendTaskTTLMinute, 30);

  // Second round: a port above the range is clamped to 65535, unlike 0, which took the default.
  // The QR lifetime of 1,000,000 seconds passes unchanged.
  in.port = 70000;
  in.receiveDir = "~/Downloads/QuarnelPhoneBridge";
  in.locale = "";
  in.qrCodeTTLSeconds = 1000000;
  in.maxFileSizeMB = kMaxFileSizeMBLimit;
  out = normalizePhoneBridgeConfig(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->port, 65535);
  EXPECT_EQ(out->receiveDir, home.path() + "/Downloads/QuarnelData/PhoneBridge") << "legacy folder becomes the default";
  EXPECT_EQ(out->locale, "zh-CN");
  EXPECT_EQ(out->qrCodeTTLSeconds, 1000000);
  EXPECT_EQ(phoneBridgeMaxFileBytes(*out), kMaxFileSizeMBLimit * 1048576);

  // "~" is expanded and ".." resolved in the text of the path, so the inbox folder need not exist.
  in.receiveDir = "~/inbox/../phone";
  out = normalizePhoneBridgeConfig(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->receiveDir, home.path() + "/phone");
  // The comparison runs on the cleaned path: "./" and a trailing slash do not hide the old folder.
  EXPECT_TRUE(isLegacyPhoneBridgeDefaultReceiveDir(home.path() + "/Downloads/./QuarnelPhoneBridge/"));
  EXPECT_FALSE(isLegacyPhoneBridgeDefaultReceiveDir(""));

  // One past the limit is an error, neither clamped nor replaced by the default. Callers choose:
  // start-up falls back to the default, SaveConfig refuses.
  in.maxFileSizeMB = kMaxFileSizeMBLimit + 1;
  out = normalizePhoneBridgeConfig(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "单文件大小上限无效");
}

// With no settings file the service runs on defaults held in memory; a file appears only after
// something has to be stored. The folder is made for its owner alone, mode 0700.
TEST_F(BridgeFixture, FirstStartMakesAPrivateFolderAndWritesNothing) {
  start();
  struct stat st;
  ASSERT_EQ(::stat(base.Sub("phone_bridge").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fileExists(base.Sub("phone_bridge/config.json")));
  auto snap = service->Snapshot();
  EXPECT_FALSE(snap.config.enabled);
  EXPECT_EQ(snap.session.status, "disconnected");
  EXPECT_EQ(snap.session.sessionId, "");
  EXPECT_TRUE(snap.session.hasTransferCapabilities);
  // The capabilities are filled in even without a session: 32768 MB is 34,359,738,368 bytes, hence
  // the 64-bit arithmetic.
  EXPECT_EQ(snap.session.transferCapabilities.maxFileBytes, int64_t{32768} * 1048576);
  EXPECT_TRUE(sink.events().empty());
}

// Two separate triggers rewrite the file: a record without the current version number, and the old
// default folder. The last case relies on the second trigger alone, as its version is already 2.
TEST_F(BridgeFixture, StartUpMigrations) {
  struct Case {
    const char* what;
    json stored;
    int64_t wantMB;
    bool rewritten;
  };
  // Without a version, 200 MB is replaced by 32768 while 500 MB is kept; with version 2, the same
  // 200 stays, so the migration cannot run twice over a chosen value.
  const std::vector<Case> cases = {
      {"200 becomes 32768", {{"maxFileSizeMB", 200}, {"receiveDir", "/tmp/x"}}, 32768, true},
      {"500 is kept, file rewritten", {{"maxFileSizeMB", 500}, {"receiveDir", "/tmp/x"}}, 500, true},
      {"current version untouched", {{"transferConfigVersion", 2}, {"maxFileSizeMB", 200}, {"receiveDir", "/tmp/x"}}, 200, false},
      {"legacy folder rewritten", {{"transferConfigVersion", 2}, {"receiveDir", "~/Downloads/QuarnelPhoneBridge"}}, 32768, true},
  };
  for (const auto& c : cases) {
    // The service of the case before goes first, so that start reads the file written for this
    // case.
    service.reset();
    writeConfig(c.stored);
    start();
    auto snap = service->Snapshot();
    EXPECT_EQ(snap.config.maxFileSizeMB, c.wantMB) << c.what;
    const json file = readConfig();
    if (c.rewritten) {
      EXPECT_EQ(file.value("transferConfigVersion", 0), 2) << c.what;
      EXPECT_EQ(file.value("maxFileSizeMB", int64_t{0}), c.wantMB) << c.what;
      EXPECT_NE(file.value("receiveDir", ""), "~/Downloads/QuarnelPhoneBridge") << c.what;
    } else {
      // The whole object is compared, so even an added default key would count as a rewrite.
      EXPECT_EQ(file, c.stored) << c.what;
    }
  }
  // Depends on the legacy-folder case being last in the table.
  EXPECT_EQ(service->Snapshot().config.receiveDir, home.path() + "/Downloads/QuarnelData/PhoneBridge");
}

// 8796093022208 MB is 2^43, and times 2^20 bytes it makes 2^63, one more than int64_t holds. Just
// that key falls back to its default; the folder beside it is still honoured.
TEST_F(BridgeFixture, StoredValuesThatFailTheRulesTakeTheirDefaultsInMemoryOnly) {
  const json stored = {{"transferConfigVersion", 2}, {"maxFileSizeMB", int64_t{8796093022208}}, {"receiveDir", "/tmp/x"}};
  writeConfig(stored);
  start();
  auto snap = service->Snapshot();
  EXPECT_EQ(snap.config.maxFileSizeMB, 32768);
  EXPECT_EQ(snap.config.receiveDir, "/tmp/x");
  EXPECT_EQ(snap.session.transferCapabilities.maxFileBytes, int64_t{32768} * 1048576);
  EXPECT_EQ(readConfig(), stored) << "the file is not rewritten";
}

// A save is all or nothing: the harmless allowQNAPP change in the same request is dropped too, and
// the returned snapshot shows the settings still in force.
TEST_F(BridgeFixture, SaveConfigRefusesAnOverflowingSizeAndStoresNothing) {
  start();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.maxFileSizeMB = 8796093022208;
  c.allowQNAPP = false;
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "单文件大小上限无效");
  EXPECT_TRUE(snap.config.allowQNAPP);
  EXPECT_FALSE(fileExists(base.Sub("phone_bridge/config.json")));
}

TEST_F(BridgeFixture, SaveConfigNormalisesWhatItStores) {
  start();
  PhoneBridgeConfig c;
  c.port = 0;
  c.qrCodeTTLSeconds = 0;
  c.host = "10.1.1.1";
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st);
  const json file = readConfig();
  EXPECT_EQ(file["port"], 21853);
  EXPECT_EQ(file["qrCodeTTLSeconds"], 600);
  // The key is left out of the file altogether, not stored as an empty string.
  EXPECT_FALSE(file.contains("host"));
  c.port = 70000;
  (void)service->SaveConfig(c);
  EXPECT_EQ(readConfig()["port"], 65535);
}

// The QR link carries the locale, so a session nobody has joined yet is replaced to give a link in
// the new language. The server itself does not depend on the locale and keeps its port.
TEST_F(BridgeFixture, LocaleChangeReplacesALiveUnboundSessionWithoutARestart) {
  enable();
  const auto before = session();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.locale = "en-US";
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st);
  EXPECT_NE(snap.session.sessionId, before.sessionId);
  // Code and link are compared as one string, so a six-digit code that repeats by chance does not
  // fail the test.
  EXPECT_NE(snap.session.pairCode + snap.session.qrUrl, before.pairCode + before.qrUrl);
  EXPECT_NE(snap.session.qrUrl.find("locale=en-US"), std::string::npos);
  EXPECT_EQ(service->activePort(), port) << "same server";
  // The old server still answers on its port with the new session.
  EXPECT_EQ(http("GET", "/api/phone-bridge/ping?sid=" + snap.session.sessionId).status, 401);
}

// Replacing the session here would disconnect the phone, so the new locale is stored and the old
// id and access token go on working.
TEST_F(BridgeFixture, LocaleChangeKeepsABoundSession) {
  enable();
  const std::string token = bindLive();
  const auto before = session();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.locale = "en-US";
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st);
  EXPECT_EQ(snap.session.sessionId, before.sessionId);
  EXPECT_EQ(snap.session.status, "connected");
  EXPECT_EQ(snap.config.locale, "en-US");
  EXPECT_EQ(http("GET", "/api/phone-bridge/ping?sid=" + before.sessionId + "&accessToken=" + token).status, 200);
}

// These settings are read by the running service without a new listener or a new session.
TEST_F(BridgeFixture, SettingsOutsideTheServerKeepTheSession) {
  enable();
  const auto before = session();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.allowQNAPP = !c.allowQNAPP;
  c.qrCodeTTLSeconds = 900;
  c.maxFileSizeMB = 10;
  c.sendTaskTTLMinute = 5;
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st);
  EXPECT_EQ(snap.session.sessionId, before.sessionId);
  // The new limit shows in the live session at once: 10 * 1048576 = 10,485,760 bytes.
  EXPECT_EQ(snap.session.transferCapabilities.maxFileBytes, 10 * 1048576);
  EXPECT_EQ(service->activePort(), port);
}

TEST_F(BridgeFixture, TurningOffStopsTheServerAndSendsTheStateTwice) {
  enable();
  const size_t before = sink.payloads("phone-bridge:state").size();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = false;
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st);
  // Turning off emits two state events in one save; a change that merges or adds one shows up
  // here.
  EXPECT_EQ(sink.payloads("phone-bridge:state").size(), before + 2);
  EXPECT_EQ(snap.session.status, "disconnected");
  EXPECT_EQ(snap.session.sessionId, "");
  EXPECT_EQ(service->activePort(), 0);
  // Nothing listens on the port any more.
  net::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/phone-bridge/ping", port);
  // Bounds the wait, so a port that accepts nothing cannot hang the test.
  req.connect_timeout = std::chrono::seconds(5);
  EXPECT_FALSE(net::DoRequest(req));
}

// Two saves race to move the server. Whichever finishes last may win, so the test accepts either
// port but requires that the listener and the stored settings agree on it.
TEST_F(BridgeFixture, ConcurrentRestartsLeaveOneServer) {
  enable();
  // Both ports of the pair are needed: portB is taken as portA + 1.
  const int portA = testing::FreePortPair();
  const int portB = portA + 1;
  PhoneBridgeConfig a = service->Snapshot().config;
  a.port = portA;
  PhoneBridgeConfig b = a;
  b.port = portB;
  std::thread t1([&] { (void)service->SaveConfig(a); });
  std::thread t2([&] { (void)service->SaveConfig(b); });
  t1.join();
  t2.join();
  const int active = service->activePort();
  ASSERT_TRUE(active == portA || active == portB) << active;
  const int other = active == portA ? portB : portA;
  // The other port is free again: exactly one listener is left.
  EXPECT_TRUE(net::TcpListener::Listen("127.0.0.1", other)) << "a second listener survived";
  // Binding must fail here, which proves that the reported port is really in use and not just
  // remembered.
  EXPECT_FALSE(net::TcpListener::Listen("127.0.0.1", active));
  EXPECT_TRUE(net::TcpListener::Listen("127.0.0.1", port)) << "the first server's port is free";
  // Catches a save that stores its port while the other save's server is the one left running.
  EXPECT_EQ(readConfig()["port"], active) << "the server runs on the stored settings";
}

}  // namespace
}  // namespace quarnel::phone_bridge
