// The discovery message and its answer check, and the HTTP scan over loopback servers standing
// in for bridges: a foreign code, a 404, an oversized answer and the right bridge; the first
// valid answer ends the scan; an answer never steers the joiner to a host it did not probe.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/net/http_server.h"
#include "base/net/parallel_get.h"
#include "base/time.h"
#include "phone_bridge/discovery_message.h"

namespace quarnel::phone_bridge {
namespace {

using namespace std::chrono_literals;

// Builds a discovery answer that passes the check, which the tests then alter field by field. The
// first test takes it through JSON and through validDiscoveryResponse at a fixed time. The second
// puts it behind small loopback servers, lets the scan choose between them, and looks at the peer
// returned and at the request the right server got. The values fit the calls: 123456 is the code
// searched for, and pb_inst_other differs from the searcher's own pb_inst_me.
phoneBridgeDiscoveryMessage answer(std::string code = "123456") {
  phoneBridgeDiscoveryMessage m;
  m.Protocol = kPhoneBridgeDiscoveryProtocol;
  m.Kind = "response";
  m.Code = std::move(code);
  m.InstanceID = "pb_inst_other";
  m.DeviceName = "Other";
  m.DeviceType = "desktop";
  m.Host = "127.0.0.1";
  m.Port = 21853;
  m.SessionID = "sid-1";
  m.Token = "tok-1";
  return m;
}

TEST(PhoneBridgeDiscoveryMessage, JSONAndTheAnswerCheck) {
  auto m = answer();
  m.Hosts = {"192.168.1.40"};
  EXPECT_EQ(EncodeJSON(phoneBridgeDiscoveryMessageToJSON(m), -1),
            R"({"protocol":"quarnel-phone-bridge-discovery-v1","kind":"response","code":"123456","instanceId":"pb_inst_other",)"
            R"("deviceName":"Other","deviceType":"desktop","host":"127.0.0.1","port":21853,"hosts":["192.168.1.40"],)"
            R"("sid":"sid-1","token":"tok-1"})");
  // Of an empty message just protocol and kind are written; the other fields are left out while
  // unset.
  EXPECT_EQ(EncodeJSON(phoneBridgeDiscoveryMessageToJSON({}), -1), R"({"protocol":"","kind":""})");
  auto back = phoneBridgeDiscoveryMessageFromJSON(EncodeJSON(phoneBridgeDiscoveryMessageToJSON(m), -1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Hosts, m.Hosts);
  // A port given as a string fails the whole decode instead of being converted or read as 0.
  EXPECT_FALSE(phoneBridgeDiscoveryMessageFromJSON(R"({"port":"21853"})"));
  EXPECT_FALSE(phoneBridgeDiscoveryMessageFromJSON("[]"));

  // The time is fixed so that the expiry cases stay true: 09:59:59 is one second past, 10:05:00
  // five minutes ahead. An expiry that cannot be parsed does not refuse the answer.
  const SystemTime now = *ParseRFC3339("2026-03-01T10:00:00Z");
  struct {
    const char* name;
    std::function<void(phoneBridgeDiscoveryMessage&)> change;
    bool valid;
  } cases[] = {
      {"as sent", [](auto&) {}, true},
      {"code with a blank", [](auto& m) { m.Code = "123 456"; }, true},
      {"another code", [](auto& m) { m.Code = "654321"; }, false},
      {"a query", [](auto& m) { m.Kind = "query"; }, false},
      {"foreign protocol", [](auto& m) { m.Protocol = "x"; }, false},
      {"own instance", [](auto& m) { m.InstanceID = "pb_inst_me"; }, false},
      {"no instance", [](auto& m) { m.InstanceID = ""; }, false},
      {"port 0", [](auto& m) { m.Port = 0; }, false},
      {"port 70000", [](auto& m) { m.Port = 70000; }, false},
      {"blank sid", [](auto& m) { m.SessionID = " "; }, false},
      {"blank token", [](auto& m) { m.Token = ""; }, false},
      {"blank host", [](auto& m) { m.Host = " "; }, false},
      {"unparsable expiry", [](auto& m) { m.ExpiresAt = "soon"; }, true},
      {"expiry ahead", [](auto& m) { m.ExpiresAt = "2026-03-01T10:05:00Z"; }, true},
      {"expiry passed", [](auto& m) { m.ExpiresAt = "2026-03-01T09:59:59Z"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh answer for each case keeps one change from leaking into the next, so a refusal comes
    // from a single field.
    auto msg = answer();
    c.change(msg);
    EXPECT_EQ(validDiscoveryResponse("123456", msg, "pb_inst_me", now), c.valid) << c.name;
  }
  // The instance ID is query-escaped, so its blank becomes a plus sign.
  EXPECT_EQ(phoneBridgeResolveURL({"192.168.1.4", 21853}, "123456", "pb inst"),
            "http://192.168.1.4:21853/api/phone-bridge/discovery/resolve?code=123456&instanceId=pb+inst");
}

// A bridge stand-in answering the resolve route with the message (or a status and body).
struct fakeBridge {
  std::mutex mu;
  std::vector<std::string> queries;
  // Declared last so that it is destroyed first: the handler captures this and uses mu and
  // queries, which must outlive the server.
  std::unique_ptr<net::HttpServer> server;
  fakeBridge(int status, std::string body) {
    auto s = net::HttpServer::Listen({}, [this, status, body](const net::HttpRequest& req, net::ResponseWriter& w) {
      {
        // The lock covers just the push and is released before the answer is sent.
        std::lock_guard lock(mu);
        queries.push_back(req.target);
      }
      (void)w.Send(net::HttpResponse::Text(status, body));
    });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    server->Start();
  }
  phoneBridgeDiscoveryScanTarget target() const { return {"127.0.0.1", server->port()}; }
};

TEST(PhoneBridgeHTTPScan, FirstValidAnswerEndsTheScan) {
  // The real clock will do, since none of these answers carries an expiry.
  const auto now = [] { return SystemClock().Now(); };
  fakeBridge gone(404, R"({"error":"连接码不存在或已过期"})");
  fakeBridge foreign(200, EncodeJSON(phoneBridgeDiscoveryMessageToJSON(answer("999999")), -1));
  // Blanks before a value are legal JSON, so it is the size that sets this body apart: 10 blanks
  // over the limit plus the two braces, 12 bytes too many.
  fakeBridge huge(200, std::string(net::kParallelGetAnswerLimit + 10, ' ') + "{}");
  auto steering = answer();
  steering.Host = "203.0.113.9";
  fakeBridge steer(200, EncodeJSON(phoneBridgeDiscoveryMessageToJSON(steering), -1));
  auto named = answer();
  named.Host = "10.0.0.2";
  fakeBridge right(200, EncodeJSON(phoneBridgeDiscoveryMessageToJSON(named), -1));

  // The steering answer is valid but its host is public: the probed address is kept.
  auto steered = discoverPeerByCodeHTTPTargetsWithLimits("123456", "pb_inst_me", {gone.target(), steer.target()},
                                                         {5s, 2s, 4}, now);
  ASSERT_TRUE(steered) << steered.error().text();
  EXPECT_EQ(steered->Host, "127.0.0.1");

  auto hit = discoverPeerByCodeHTTPTargetsWithLimits(
      "123456", "pb_inst_me", {gone.target(), foreign.target(), huge.target(), right.target()}, {5s, 2s, 2}, now);
  ASSERT_TRUE(hit) << hit.error().text();
  EXPECT_EQ(hit->SessionID, "sid-1");
  EXPECT_EQ(hit->Host, "10.0.0.2") << "a private address the answer names is kept";
  {
    std::lock_guard lock(right.mu);
    // One request means the scan asked this bridge once and did not repeat it.
    ASSERT_EQ(right.queries.size(), 1u);
    EXPECT_EQ(right.queries[0], "/api/phone-bridge/discovery/resolve?code=123456&instanceId=pb_inst_me");
  }

  // A 404, a wrong code and an oversized body are not reported one by one: with no valid answer
  // the scan ends in a single not-found text.
  auto missed = discoverPeerByCodeHTTPTargetsWithLimits("123456", "pb_inst_me", {gone.target(), foreign.target(), huge.target()},
                                                        {5s, 2s, 3}, now);
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().text(), kPhoneBridgeScanNotFound);
  // An empty host and port 0 are both unusable, which leaves no targets and gives an error of its
  // own, distinct from a scan that found nobody.
  auto none = discoverPeerByCodeHTTPTargetsWithLimits("123456", "pb_inst_me", {{"", 21853}, {"127.0.0.1", 0}}, {}, now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kPhoneBridgeNoScanTargets);
}

}  // namespace
}  // namespace quarnel::phone_bridge
