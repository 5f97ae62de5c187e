// One desktop joining another's bridge by its code, both bridges on loopback in this
// process: the joiner's UDP query goes only to 127.0.0.1 and its scan knows no host but
// 127.0.0.1 (no interfaces).
#include "bridge_fixture.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge::testing {
namespace {

class ConnectFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    hostUdp = FreeUdpPort();
    PhoneBridgeOptions o;
    o.clock = &clock;
    o.listInterfaces = []() -> Result<std::vector<NetInterface>> { return std::vector<NetInterface>{}; };
    o.preferredHost = [] { return std::string(); };
    o.listenAddress = "127.0.0.1";
    o.discoveryPort = hostUdp;
    host = NewPhoneBridgeService(hostBase.path(), &hostSink, o);
    PhoneBridgeConfig c = host->Snapshot().config;
    c.enabled = true;
    c.port = FreePortPair();
    c.autoPortSwitch = false;
    auto [snap, st] = host->SaveConfig(c);
    ASSERT_TRUE(st) << st.error().text();

    setInterfaces({});
    tuneOptions = [this](PhoneBridgeOptions& o) {
      o.discoveryPort = hostUdp;  // the joiner's query goes to the host's responder
      o.udpQueryTargets = [] { return std::vector<std::string>{"127.0.0.1"}; };
    };
    enable();
  }
  void TearDown() override {
    if (host) (void)host->Close();
  }
  std::string hostCode() { return host->Snapshot().session.pairCode; }

  int hostUdp = 0;
  quarnel::testing::TempDir hostBase;
  quarnel::testing::RecordingSink hostSink;
  std::unique_ptr<PhoneBridgeService> host;
};

TEST_F(ConnectFixture, JoinsTheHostByItsCodeAndLeavesIt) {
  const std::string code = hostCode();
  auto linked = service->ConnectByCode(code.substr(0, 2) + " " + code.substr(2, 2) + " " + code.substr(4), "zh-CN");
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->status, "connected");
  EXPECT_EQ(linked->role, "terminal");
  EXPECT_EQ(linked->peerHost, "127.0.0.1");
  EXPECT_EQ(linked->peerPort, host->activePort());
  EXPECT_TRUE(sink.waitFor("phone-bridge:connected"));
  ASSERT_TRUE(hostSink.waitFor("phone-bridge:connected"));
  EXPECT_EQ(hostSink.payloads("phone-bridge:connected").front().value("deviceType", ""), "desktop");
  EXPECT_EQ(host->Snapshot().session.status, "connected");

  // Each side remembers the other.
  ASSERT_EQ(service->knownDevices().size(), 1u);
  EXPECT_EQ(service->knownDevices()[0].InstanceID, host->instanceID());
  EXPECT_EQ(service->knownDevices()[0].Port, host->activePort());
  ASSERT_EQ(host->knownDevices().size(), 1u);
  EXPECT_EQ(host->knownDevices()[0].InstanceID, service->instanceID());

  // One link at most.
  auto again = service->ConnectByCode("123456", "zh-CN");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "当前已有设备连接，请先断开后再连接其他设备");

  // Leaving tells the host.
  ASSERT_TRUE(service->Disconnect());
  EXPECT_TRUE(hostSink.waitFor("phone-bridge:disconnected"));
  EXPECT_NE(service->Snapshot().session.role, "terminal");
}

TEST_F(ConnectFixture, RefusalsAndNothingFound) {
  struct Case {
    std::string code, want;
  };
  const std::vector<Case> cases = {
      {"12345", "请输入 6 位连接码"},
      {"", "请输入 6 位连接码"},
      {session().pairCode, "不能连接本机连接码，请输入另一台设备显示的连接码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = service->ConnectByCode(c.code, "en-US");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  std::string other = hostCode();
  other[5] = other[5] == '9' ? '0' : static_cast<char>(other[5] + 1);
  if (other == session().pairCode) other[4] = other[4] == '9' ? '0' : static_cast<char>(other[4] + 1);
  auto none = service->ConnectByCode(other, "en-US");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text().rfind("未找到对应设备。已尝试局域网广播", 0), 0u) << none.error().text();
}

TEST_F(ConnectFixture, ABoundSessionRefusesToJoin) {
  bindLive();
  auto r = service->ConnectByCode(hostCode(), "zh-CN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "当前已有设备连接，请先断开后再连接其他设备");
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
