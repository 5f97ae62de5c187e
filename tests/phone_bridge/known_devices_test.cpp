// Remembered desktops: the normalisation and merge rules, the targets asked first, and the
// host side's remembering of a desktop that binds.
#include <chrono>
#include <thread>

#include "bridge_fixture.h"
#include "phone_bridge/known_devices.h"
#include "phone_bridge/session.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge::testing {
namespace {

// The rules take the present time as an argument, so with a fixed one the formatted times can be
// compared exactly.
const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12);

// A larger minutesAgo makes an older entry. Name and success count are left as they are by
// default, and tests set them where they matter.
phoneBridgeKnownDevice Device(std::string id, std::string host, int port, int minutesAgo,
                              std::vector<std::string> hosts = {}) {
  phoneBridgeKnownDevice d;
  d.InstanceID = std::move(id);
  d.Host = std::move(host);
  d.Hosts = std::move(hosts);
  d.Port = port;
  d.LastConnectedAt = formatSessionTime(kNow - std::chrono::minutes(minutesAgo));
  return d;
}

TEST(PhoneBridgeKnownDevices, OnlyPrivateOrLoopbackIPv4IsKept) {
  struct Case {
    std::string host;
    std::vector<std::string> hosts;
    int port;
    std::vector<std::string> want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"192.168.1.9", {}, 21853, {"192.168.1.9"}},
      {"desk.local", {}, 21853, {}},
      {"203.0.113.9", {}, 21853, {}},
      {"fe80::1", {}, 21853, {}},
      {"::ffff:10.0.0.2", {"desk.local", "10.0.0.2", "127.0.0.1:80"}, 21853, {"10.0.0.2", "127.0.0.1"}},
      {"192.168.1.9", {}, 0, {}},
      {"192.168.1.9", {}, 70000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    auto d = normalizePhoneBridgeKnownDevice(Device("pb_inst-a", c.host, c.port, 0, c.hosts), kNow);
    if (c.want.empty()) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Hosts, c.want);
    // After normalising, Host is the first entry of Hosts, so the two cannot disagree.
    EXPECT_EQ(d->Host, c.want.front());
    EXPECT_EQ(d->DeviceType, "desktop");
  }
  // A malformed time takes the present one.
  auto d = Device("pb_inst-a", "10.0.0.2", 1, 0);
  d.LastConnectedAt = "yesterday";
  EXPECT_EQ(normalizePhoneBridgeKnownDevice(d, kNow)->LastConnectedAt, formatSessionTime(kNow));
}

TEST(PhoneBridgeKnownDevices, MergeUpsertAndCap) {
  // Same host and port, other instance ids: one entry, the later one winning, larger count.
  auto older = Device("pb_inst-a", "10.0.0.2", 21853, 30);
  older.SuccessCount = 5;
  older.DeviceName = "old";
  auto newer = Device("pb_inst-b", "10.0.0.2", 21853, 10);
  newer.SuccessCount = 2;
  newer.DeviceName = "new";
  // The entries match by host and port although their ids differ. The later one, 10 minutes old,
  // gives the name, and the counts 5 and 2 become 5, not 7.
  auto merged = normalizePhoneBridgeKnownDevices({older, newer}, kNow);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].DeviceName, "new");
  EXPECT_EQ(merged[0].SuccessCount, 5);

  // Linking again from a new address keeps both, the new first, one more success.
  auto relinked = upsertPhoneBridgeKnownDevice({Device("pb_inst-a", "10.0.0.2", 21853, 30)},
                                               Device("pb_inst-a", "192.168.5.7", 21853, 0), kNow);
  // Here it is the instance id that matches, since the two addresses differ.
  ASSERT_EQ(relinked.size(), 1u);
  EXPECT_EQ(relinked[0].Hosts, (std::vector<std::string>{"192.168.5.7", "10.0.0.2"}));
  EXPECT_EQ(relinked[0].SuccessCount, 1);  // the stored one had none
  // The same address again adds no second host entry, but it still counts as a success, so 1
  // becomes 2.
  relinked = upsertPhoneBridgeKnownDevice(relinked, Device("pb_inst-a", "192.168.5.7", 21853, 0), kNow);
  EXPECT_EQ(relinked[0].SuccessCount, 2);

  // The eleventh device pushes out the oldest.
  std::vector<phoneBridgeKnownDevice> list;
  for (int i = 0; i < 10; ++i) {
    // Each device has its own id and host, so none of them merge. Device 0 was last linked 100
    // minutes ago and device 9 91 minutes ago, which makes device 0 the one to go.
    list = upsertPhoneBridgeKnownDevice(list, Device("pb_inst-" + std::to_string(i), "10.0.0." + std::to_string(i + 1), 21853, 100 - i), kNow);
  }
  ASSERT_EQ(list.size(), 10u);
  list = upsertPhoneBridgeKnownDevice(list, Device("pb_inst-new", "10.0.1.1", 21853, 0), kNow);
  ASSERT_EQ(list.size(), 10u);
  // The list is ordered with the latest link first.
  EXPECT_EQ(list.front().InstanceID, "pb_inst-new");
  for (const auto& d : list) EXPECT_NE(d.InstanceID, "pb_inst-0");
}

TEST(PhoneBridgeKnownDevices, RememberedTargetsNearestDeviceFirst) {
  const std::vector<localNetwork> locals = {{"192.168.1.5", 24}};
  auto far = Device("pb_inst-far", "10.0.0.2", 21853, 0);  // latest, but not on a local network
  auto near = Device("pb_inst-near", "10.9.9.9", 21860, 60, {"192.168.1.40"});
  auto targets = phoneBridgeRememberedDiscoveryTargets(locals, {far, near}, kNow);
  EXPECT_EQ(targets, (std::vector<phoneBridgeDiscoveryScanTarget>{
                         {"192.168.1.40", 21860}, {"10.9.9.9", 21860}, {"10.0.0.2", 21853}}));
  // Local networks alone give no targets; these come from remembered devices.
  EXPECT_TRUE(phoneBridgeRememberedDiscoveryTargets(locals, {}, kNow).empty());
}

TEST_F(BridgeFixture, ADesktopThatBindsIsRememberedAndAPhoneIsNot) {
  enable();
  auto [sid, token] = sidAndBindToken();
  Answer phone = bind(sid, token, json{{"deviceType", "phone"}, {"port", 21853}});
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_TRUE(service->knownDevices().empty());

  // The phone has taken the first session, so the desktop needs a new one with a new bind token.
  auto made = service->CreateSession({});
  ASSERT_TRUE(made);
  std::tie(sid, token) = sidAndBindToken();
  Answer desk = bind(sid, token,
                     json{{"deviceType", "desktop"}, {"instanceId", "pb_inst-other"}, {"deviceName", "Other"},
                          {"port", 21999}, {"host", "192.168.1.77"}, {"hosts", {"desk.local", "203.0.113.9", "10.1.1.1"}}});
  ASSERT_EQ(desk.status, 200) << desk.body;
  // The host remembers the desktop after it has written the answer.
  auto devices = service->knownDevices();
  // The wait uses the steady clock, which the fixture's own clock does not move, and gives up
  // after 30 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       devices.empty() && std::chrono::steady_clock::now() < until; devices = service->knownDevices()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].InstanceID, "pb_inst-other");
  // The address the request came from leads, here loopback because the test calls from the same
  // machine. The announced host follows, then the one announced extra that is a private IPv4
  // address.
  EXPECT_EQ(devices[0].Hosts, (std::vector<std::string>{"127.0.0.1", "192.168.1.77", "10.1.1.1"}));
  // The port is the one the desktop announced, not the one its connection came from.
  EXPECT_EQ(devices[0].Port, 21999);
  EXPECT_EQ(devices[0].SuccessCount, 1);

  // On disk, and normalised again by the next start.
  auto file = json::parse(quarnel::testing::ReadFileOrEmpty(base.Sub("phone_bridge/known_devices.json")));
  ASSERT_EQ(file["devices"].size(), 1u);
  EXPECT_EQ(file["devices"][0]["host"], "127.0.0.1");
  ASSERT_TRUE(service->Close());
  service.reset();
  start();
  // The service that learned the device is gone, so the entry can only have come from the file.
  EXPECT_EQ(service->knownDevices().size(), 1u);
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
