// Following a change of the LAN address while the server runs.
#include <algorithm>
#include <thread>

#include "bridge_fixture.h"
#include "testlib/netns_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using testing::Interface;

// A bound session does not survive a change of address. The next Snapshot() hands out a new
// session id in status waiting, and the session, the config and the QR link must all name the same
// new host.
TEST_F(BridgeFixture, AddressChangeUnbindsAPhoneAndSaysSoFirst) {
  enable();
  const std::string access = bindLive();
  const std::string oldSid = session().sessionId;
  // Enabling and binding have sent events of their own, so the two expected ones are found by
  // their offset from this count.
  const size_t eventsBefore = sink.events().size();
  setInterfaces({Interface("en0", {"192.168.7.9"})});
  auto snap = service->Snapshot();
  EXPECT_NE(snap.session.sessionId, oldSid);
  EXPECT_EQ(snap.session.status, "waiting");
  EXPECT_EQ(snap.session.host, "192.168.7.9");
  EXPECT_EQ(snap.config.host, "192.168.7.9");
  EXPECT_NE(snap.session.qrUrl.find("http://192.168.7.9:"), std::string::npos);
  const auto events = sink.events();
  // This one stops the test on failure, because the next checks index into the list and a shorter
  // one would be read past its end.
  ASSERT_EQ(events.size(), eventsBefore + 2);
  EXPECT_EQ(events[eventsBefore].first, "phone-bridge:disconnected");
  EXPECT_EQ(events[eventsBefore + 1].first, "phone-bridge:state");
  // The old token is still sent with the old id, yet the answer is 404 and not 401: the id is
  // looked up before the token matters.
  EXPECT_EQ(http("GET", "/api/phone-bridge/ping?sid=" + oldSid + "&accessToken=" + access).status, 404);
  // Nothing changed since: the next snapshot keeps the session and sends nothing.
  EXPECT_EQ(service->Snapshot().session.sessionId, snap.session.sessionId);
  EXPECT_EQ(sink.events().size(), eventsBefore + 2);
}

// With no phone bound there is nobody to cut off, so the session keeps its id and pair code and
// only its host changes.
TEST_F(BridgeFixture, AddressChangeOnlyReaddressesAnExpiredSession) {
  enable();
  const auto before = session();
  // 700 seconds is past the pairing window, so the waiting session has become a sleeping one
  // before the address moves.
  clock.Advance(std::chrono::seconds(700));
  setInterfaces({Interface("eth0", {"10.3.3.3"})});
  auto after = service->Snapshot().session;
  EXPECT_EQ(after.sessionId, before.sessionId);
  EXPECT_EQ(after.pairCode, before.pairCode);
  EXPECT_EQ(after.host, "10.3.3.3");
  EXPECT_EQ(after.status, "sleeping");
  EXPECT_TRUE(sink.payloads("phone-bridge:disconnected").empty());
}

// start() alone leaves the bridge disabled and without a session. A snapshot must not create one
// just because the interfaces differ.
TEST_F(BridgeFixture, StoppedBridgeNeverChangesItsSessionOnASnapshot) {
  start();
  setInterfaces({Interface("eth0", {"10.3.3.3"})});
  EXPECT_EQ(service->Snapshot().session.sessionId, "");
  EXPECT_TRUE(sink.events().empty());
}

// Seeing the old host and replacing the session must be one step. Otherwise two of the eight
// readers could both see the old host and both announce a disconnection.
TEST_F(BridgeFixture, ConcurrentSnapshotsReplaceTheSessionOnce) {
  enable();
  bindLive();
  setInterfaces({Interface("en0", {"192.168.8.8"})});
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back([&] { (void)service->Snapshot(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(sink.payloads("phone-bridge:disconnected").size(), 1u);
}

// Real interfaces: dummy links in a namespace of the test's own, listed with getifaddrs on a
// thread that entered it; the service itself listens on the host's loopback.
TEST_F(BridgeFixture, RealInterfacesInANamespace) {
  quarnel::testing::NetNamespace ns;
  REQUIRE_COMPONENT(ns.why());
  ASSERT_TRUE(ns.AddDummy("en0", "192.168.1.5/24"));
  ASSERT_TRUE(ns.AddDummy("bridge100", "192.168.2.1/24"));
  ASSERT_TRUE(ns.AddDummy("virbr0", "192.168.122.1/24"));
  auto listInNamespace = [&ns]() -> Result<std::vector<NetInterface>> {
    // The result starts as a failure, so a lambda that never ran gives an error and not an empty
    // list, which would read as a machine without interfaces.
    Result<std::vector<NetInterface>> out = Fail("the namespace could not be entered");
    (void)ns.RunInside([&] { out = systemNetInterfaces(); });
    return out;
  };
  auto listed = listInNamespace();
  ASSERT_TRUE(listed) << listed.error().text();
  bool sawLoopback = false;
  for (const auto& itf : *listed) {
    if (itf.name == "lo") sawLoopback = itf.loopback && itf.up;
    if (itf.name == "en0") {
      // Its IPv4 address (an IPv6 link-local one may come and go beside it).
      auto v4 = std::find_if(itf.addresses.begin(), itf.addresses.end(),
                             [](const InterfaceAddress& a) { return a.ip.find(':') == std::string::npos; });
      ASSERT_NE(v4, itf.addresses.end());
      EXPECT_EQ(v4->ip, "192.168.1.5");
      EXPECT_EQ(v4->prefixLength, 24);
    }
  }
  EXPECT_TRUE(sawLoopback);
  // The route probe answers nothing, so the address can only come from the list. The addresses of
  // bridge100 and virbr0 are private too, and are passed over by interface name.
  EXPECT_EQ(detectPhoneBridgeHost(listInNamespace, [] { return std::string(); }), "192.168.1.5");
  EXPECT_EQ(phoneBridgeLocalPrivateHosts(listInNamespace), (std::vector<std::string>{"192.168.1.5"}));

  // The bridge follows the namespace's en0 from one address to the next.
  PhoneBridgeOptions o = options();
  o.listInterfaces = listInNamespace;
  service = NewPhoneBridgeService(base.path(), &sink, o);
  auto snap = enable();
  EXPECT_EQ(snap.session.host, "192.168.1.5");
  bindLive();
  // Only a connected session is replaced on a move, so the check for a new session id below
  // depends on this state.
  ASSERT_EQ(session().status, "connected");
  ASSERT_TRUE(ns.ReplaceAddress("en0", "192.168.1.5/24", "192.168.1.6/24"));
  auto moved = service->Snapshot().session;
  EXPECT_EQ(moved.host, "192.168.1.6");
  EXPECT_EQ(moved.status, "waiting");
  EXPECT_NE(moved.sessionId, snap.session.sessionId);
}

}  // namespace
}  // namespace quarnel::phone_bridge
