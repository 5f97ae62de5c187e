// Two desktops in two network namespaces of the test's own, joined by a veth pair
// (192.168.77.1 and 192.168.77.2): B joins A as its terminal; files and messages travel both
// ways over A's LAN routes, and A's new session ends B's link. Then the cloud boost: a fake
// cloud in A's namespace lets B find A when neither UDP nor the LAN scan can.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/crypto.h"
#include "bridge_fixture.h"
#include "pb_node_driver.h"
#include "testlib/envelope_server.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge::testing {
namespace {

using quarnel::testing::NetNamespace;
using quarnel::testing::TempDir;

// The first event of that name after line `after` whose payload passes `match`.
std::optional<std::pair<size_t, json>> waitEventWhere(PbNode& node, const std::string& name, size_t after,
                                                      const std::function<bool(const json&)>& match) {
  for (;;) {
    auto ev = node.WaitEvent(name, after, std::chrono::seconds(90));
    if (!ev) return std::nullopt;
    if (match(ev->second)) return ev;
    after = ev->first + 1;
  }
}

// Polls the condition (a file another process writes) until it holds; false after a
// generous deadline.
bool peerExchangeNetnsWaitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string writeRandomFile(const std::string& dir, const std::string& name, size_t size) {
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(size);
  std::string chunk(1 << 20, '\0');
  for (size_t done = 0; done < size; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, std::min<size_t>(8, chunk.size() - i));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
  return path;
}

std::vector<json> messagesOf(PbNode& node) {
  json page = node.Call("getMessages", {{"limit", 100}});
  return page["result"].value("messages", std::vector<json>{});
}

int countID(const std::vector<json>& list, const std::string& id) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const json& m) { return m.value("id", "") == id; }));
}

struct TwoDesktops {
  NetNamespace nsA, nsB;
  TempDir baseA, homeA, baseB, homeB;
  std::unique_ptr<PbNode> a, b;

  // "" when both run in their namespaces with the given settings.
  std::string Start(const std::vector<std::string>& envA, const std::vector<std::string>& envB, int portA,
                    int discoveryPortA) {
    if (!nsA.ok()) return nsA.why();
    if (!nsB.ok()) return nsB.why();
    if (!nsA.ConnectVeth(nsB, "192.168.77.1/24", "192.168.77.2/24")) return "veth";
    if (!nsA.AddDefaultRoute("eth0") || !nsB.AddDefaultRoute("eth0")) return "routes";
    PbNode::Options oa{baseA.path(), homeA.path(), "", nsA.ExecPrefix()};
    oa.listen = "0.0.0.0";
    oa.env = envA;
    oa.discoveryPort = discoveryPortA;
    PbNode::Options ob{baseB.path(), homeB.path(), "", nsB.ExecPrefix()};
    ob.listen = "0.0.0.0";
    ob.env = envB;
    ob.scanRequestMs = 4000;  // a busy machine must not make B's probe of A time out
    a = std::make_unique<PbNode>(oa);
    b = std::make_unique<PbNode>(ob);
    if (!a->ok() || !b->ok()) return "pb_node did not start";
    for (auto [n, port] : {std::pair{a.get(), portA}, std::pair{b.get(), 21853}}) {
      json r = n->Call("saveConfig", {{"config", {{"enabled", true}, {"port", port}}}});
      if (r.contains("error")) return r.dump();
    }
    return "";
  }
};

TEST(PhoneBridgePeerExchange, FilesAndMessagesTravelBothWaysUntilTheHostMakesANewSession) {
  TwoDesktops d;
  const std::string why = d.Start({}, {}, 21853, 0);
  if (!d.nsA.ok() || !d.nsB.ok()) REQUIRE_COMPONENT(why);
  ASSERT_EQ(why, "");
  PbNode& a = *d.a;
  PbNode& b = *d.b;
  const std::string code = a.Call("snapshot")["result"]["session"].value("pairCode", "");
  json linked = b.Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  ASSERT_TRUE(a.WaitEvent("phone-bridge:connected").has_value());
  const std::string sessionA = a.Call("snapshot")["result"]["session"].value("sessionId", "");

  // A sends a 30 MiB file to its bound device, which is B.
  TempDir src;
  const std::string big = writeRandomFile(src.path(), "big.bin", 30u << 20);
  const std::string bigSum = *fileSHA256(big);
  json imported = a.Call("importFiles", {{"paths", {big}}});
  ASSERT_FALSE(imported.contains("error")) << imported.dump();
  const std::string bigID = imported["result"][0].value("id", "");
  const size_t beforeB = b.Lines().size();
  json sent = a.Call("sendToPhone", {{"request", {{"fileIds", {bigID}}, {"sessionId", sessionA}}}});
  ASSERT_FALSE(sent.contains("error")) << sent.dump();
  auto received = b.WaitEvent("phone-bridge:files-received", beforeB, std::chrono::seconds(120));
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->second.size(), 1u) << received->second.dump();
  const json rec = received->second[0];
  EXPECT_EQ(rec.value("name", ""), "big.bin");
  EXPECT_EQ(rec.value("size", int64_t{0}), int64_t{30} << 20);
  EXPECT_EQ(rec.value("sourceType", ""), "device");
  EXPECT_EQ(*fileSHA256(rec.value("realPath", "")), bigSum);

  // B sends a file to A: it arrives there as a received file.
  const std::string small = writeRandomFile(src.path(), "from-b.dat", 200000);
  json importedB = b.Call("importFiles", {{"paths", {small}}});
  ASSERT_FALSE(importedB.contains("error")) << importedB.dump();
  const std::string smallID = importedB["result"][0].value("id", "");
  const size_t beforeA = a.Lines().size();
  json sentB = b.Call("sendToPhone", {{"request", {{"fileIds", {smallID}}}}});
  ASSERT_FALSE(sentB.contains("error")) << sentB.dump();
  ASSERT_EQ(sentB["result"].size(), 1u);
  EXPECT_TRUE(sentB["result"][0].value("sentToPhone", false));
  auto atA = a.WaitEvent("phone-bridge:files-received", beforeA);
  ASSERT_TRUE(atA.has_value());
  ASSERT_EQ(atA->second.size(), 1u);
  EXPECT_EQ(atA->second[0].value("name", ""), "from-b.dat");
  EXPECT_EQ(*fileSHA256(atA->second[0].value("realPath", "")), *fileSHA256(small));

  // A message typed on B reaches A over the host's route, and one typed on A reaches B over
  // the live stream; each is stored once on each side.
  const std::string sessionB = b.Call("snapshot")["result"]["session"].value("sessionId", "");
  const size_t aLines = a.Lines().size();
  json fromB = b.Call("sendMessage", {{"request", {{"sessionId", sessionB}, {"requestId", "msg-from-b"}, {"text", "你好 A"}}}});
  ASSERT_FALSE(fromB.contains("error")) << fromB.dump();
  ASSERT_TRUE(waitEventWhere(a, "phone-bridge:messages", aLines, [](const json& p) {
                return p.contains("message") && p["message"].is_object() && p["message"].value("id", "") == "msg-from-b";
              }).has_value());
  const size_t bLines = b.Lines().size();
  json fromA = a.Call("sendMessage", {{"request", {{"sessionId", sessionA}, {"requestId", "msg-from-a"}, {"text", "hello B"}}}});
  ASSERT_FALSE(fromA.contains("error")) << fromA.dump();
  auto atB = waitEventWhere(b, "phone-bridge:messages", bLines, [](const json& p) {
    return p.contains("message") && p["message"].is_object() && p["message"].value("id", "") == "msg-from-a";
  });
  ASSERT_TRUE(atB.has_value());
  EXPECT_TRUE(atB->second.value("received", false));
  for (PbNode* n : {&a, &b}) {
    const auto list = messagesOf(*n);
    EXPECT_EQ(countID(list, "msg-from-b"), 1);
    EXPECT_EQ(countID(list, "msg-from-a"), 1);
  }
  for (const auto& m : messagesOf(b)) {
    if (m.value("id", "") == "msg-from-b") {
      EXPECT_EQ(m.value("text", ""), "你好 A");
    }
  }

  // Every poll since listed A's file again; it was fetched once.
  json filesB = b.Call("snapshot")["result"]["files"];
  EXPECT_EQ(std::count_if(filesB.begin(), filesB.end(), [](const json& f) { return f.value("name", "") == "big.bin"; }),
            1);

  // A new session on A ends B's link at B's next poll.
  const size_t bBefore = b.Lines().size();
  json fresh = a.Call("createSession", {{"request", json::object()}});
  ASSERT_FALSE(fresh.contains("error")) << fresh.dump();
  ASSERT_TRUE(b.WaitEvent("phone-bridge:disconnected", bBefore).has_value());
  EXPECT_NE(b.Call("snapshot")["result"]["session"].value("role", ""), "terminal");
}

TEST(PhoneBridgePeerExchange, BoostLetsADesktopFindAnotherThroughTheCloud) {
  // The fake cloud runs in A's namespace; A's responder is on a port B does not ask and A's
  // LAN server on a port outside B's scan list, so only the cloud can lead B to A.
  TwoDesktops d;
  if (!d.nsA.ok() || !d.nsB.ok()) REQUIRE_COMPONENT(!d.nsA.ok() ? d.nsA.why() : d.nsB.why());
  ASSERT_TRUE(d.nsA.ConnectVeth(d.nsB, "192.168.77.1/24", "192.168.77.2/24"));
  ASSERT_TRUE(d.nsA.AddDefaultRoute("eth0"));
  ASSERT_TRUE(d.nsB.AddDefaultRoute("eth0"));
  TempDir recordDir;
  const std::string record = recordDir.path() + "/requests.jsonl";
  quarnel::testing::EnvelopeServer cloud;
  const std::string started = cloud.Start(record, d.nsA.ExecPrefix(), "192.168.77.1");
  if (!started.empty()) REQUIRE_COMPONENT(started);
  const std::string env = "QUARNEL_API_BASE_URL=" + cloud.baseURL();

  PbNode::Options oa{d.baseA.path(), d.homeA.path(), "", d.nsA.ExecPrefix()};
  oa.listen = "0.0.0.0";
  oa.env = {env};
  oa.discoveryPort = 17990;
  PbNode::Options ob{d.baseB.path(), d.homeB.path(), "", d.nsB.ExecPrefix()};
  ob.listen = "0.0.0.0";
  ob.env = {env};
  PbNode a(oa), b(ob);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(a.Call("saveConfig", {{"config", {{"enabled", true}, {"port", 23456}, {"autoPortSwitch", false}}}})
                   .contains("error"));
  ASSERT_FALSE(b.Call("saveConfig", {{"config", {{"enabled", true}, {"port", 21853}}}}).contains("error"));

  json boosted = a.Call("boostDiscovery", {{"ttlSeconds", 30}, {"locale", "zh-CN"}});
  ASSERT_FALSE(boosted.contains("error")) << boosted.dump();
  EXPECT_TRUE(boosted["result"].value("cloudDiscoveryActive", false)) << boosted.dump();
  const std::string code = boosted["result"].value("pairCode", "");

  // The register body, with snake_case keys; the fake then answers B's resolve with it.
  std::vector<json> reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].value("path", "").find("/phone-bridge/discovery/register"), std::string::npos);
  json reg = json::parse(reqs[0].value("body", ""));
  EXPECT_EQ(reg.value("ttl_seconds", 0), 30);
  EXPECT_EQ(reg.value("client_version", ""), "1.8.2");
  EXPECT_EQ(reg.value("code", ""), code);
  EXPECT_EQ(reg.value("port", 0), 23456);
  EXPECT_TRUE(reg.contains("instance_id") && reg.contains("session_id") && reg.contains("token"));
  EXPECT_FALSE(reg.contains("sessionId") || reg.contains("ttlSeconds"));
  json data = reg;
  data.erase("ttl_seconds");
  data.erase("client_version");
  data["protocol"] = "quarnel-phone-bridge-discovery-v1";
  data["kind"] = "response";
  ASSERT_TRUE(d.nsA.RunInside([&] {
    cloud.Script(json::array({{{"path", "/discovery/resolve"}, {"json", {{"code", 0}, {"message", "ok"}, {"data", data}}}}}));
  }));

  json linked = b.Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  EXPECT_EQ(linked["result"].value("peerHost", ""), "192.168.77.1");
  EXPECT_EQ(linked["result"].value("peerPort", 0), 23456);
  ASSERT_TRUE(a.WaitEvent("phone-bridge:connected").has_value());

  // Revokes of the code: one from A at the bind (its boost was live) and one from B.
  const std::string instanceA = reg.value("instance_id", "");
  std::vector<json> revokes;
  ASSERT_TRUE(peerExchangeNetnsWaitUntil([&] {
    revokes.clear();
    for (const auto& r : cloud.Requests()) {
      if (r.value("path", "").find("/discovery/revoke") != std::string::npos) revokes.push_back(json::parse(r.value("body", "")));
    }
    return revokes.size() >= 2;
  }));
  ASSERT_EQ(revokes.size(), 2u);
  for (const auto& r : revokes) {
    EXPECT_EQ(r.value("code", ""), code);
    EXPECT_EQ(r.value("instance_id", ""), instanceA);
  }
  bool resolved = false;
  for (const auto& r : cloud.Requests()) {
    if (r.value("path", "").find("/discovery/resolve") != std::string::npos) {
      resolved = json::parse(r.value("body", "")).value("code", "") == code;
    }
  }
  EXPECT_TRUE(resolved);
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
