// Two bridges in two network namespaces of the test's own, joined by a veth pair
// (192.168.77.1 and 192.168.77.2), each with the real interface list of its namespace and
// the program's ports: B joins A by A's code.
#include "bridge_fixture.h"
#include "pb_node_driver.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge::testing {
namespace {

TEST(PhoneBridgePeerLink, DesktopJoinsAnotherInItsOwnNamespace) {
  quarnel::testing::NetNamespace nsA, nsB;
  REQUIRE_COMPONENT(nsA.why());
  REQUIRE_COMPONENT(nsB.why());
  ASSERT_TRUE(nsA.ConnectVeth(nsB, "192.168.77.1/24", "192.168.77.2/24"));
  ASSERT_TRUE(nsA.AddDefaultRoute("eth0"));
  ASSERT_TRUE(nsB.AddDefaultRoute("eth0"));
  quarnel::testing::TempDir baseA, homeA, baseB, homeB;
  PbNode::Options oa{baseA.path(), homeA.path(), "", nsA.ExecPrefix()};
  oa.listen = "0.0.0.0";
  PbNode::Options ob{baseB.path(), homeB.path(), "", nsB.ExecPrefix()};
  ob.listen = "0.0.0.0";
  PbNode a(oa), b(ob);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  for (PbNode* n : {&a, &b}) {
    json r = n->Call("saveConfig", {{"config", {{"enabled", true}, {"port", 21853}}}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  json stateA = a.Call("snapshot");
  const std::string code = stateA["result"]["session"].value("pairCode", "");
  ASSERT_EQ(code.size(), 6u) << stateA.dump();

  json linked = b.Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  EXPECT_EQ(linked["result"].value("status", ""), "connected");
  EXPECT_EQ(linked["result"].value("peerHost", ""), "192.168.77.1");
  EXPECT_TRUE(a.WaitEvent("phone-bridge:connected").has_value());
  EXPECT_TRUE(b.WaitEvent("phone-bridge:connected").has_value());

  json knownA = a.Call("knownDevices")["result"], knownB = b.Call("knownDevices")["result"];
  ASSERT_EQ(knownA.size(), 1u);
  EXPECT_EQ(knownA[0].value("host", ""), "192.168.77.2");
  ASSERT_EQ(knownB.size(), 1u);
  EXPECT_EQ(knownB[0].value("host", ""), "192.168.77.1");
  EXPECT_EQ(knownB[0].value("port", 0), 21853);

  // Leaving tells A.
  json left = b.Call("disconnect");
  ASSERT_FALSE(left.contains("error")) << left.dump();
  EXPECT_TRUE(a.WaitEvent("phone-bridge:disconnected").has_value());
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
