// The discovery responder and the resolve route of a running bridge, over real loopback
// sockets, and the UDP query against them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "phone_bridge/discovery_udp.h"
#include "base/strings.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge::testing {
namespace {

// A raw UDP socket on a loopback address (127.0.0.1 unless told) that sends datagrams to the
// responder and reads answers.
class UdpAsker {
 public:
  explicit UdpAsker(int port, const char* source = "127.0.0.1") : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, source, &a.sin_addr), 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~UdpAsker() { ::close(fd_); }
  void send(const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram, waiting up to a generous deadline; "" when none came.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int port_;
  int fd_ = -1;
};

std::string query(const std::string& code, const std::string& instanceID = "pb_inst-asker") {
  return json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "query"}, {"code", code},
              {"instanceId", instanceID}, {"deviceName", "asker"}, {"deviceType", "desktop"}}
      .dump();
}

class DiscoveryFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    int udp = 0;
    tuneOptions = [&udp](PhoneBridgeOptions& o) { udp = o.discoveryPort; };
    enable();
    udpPort = udp;
    ASSERT_GT(udpPort, 0);
  }
  std::string code() { return session().pairCode; }
  int udpPort = 0;
};

// Datagrams are answered in the order they arrive: the first answer read after a run of
// queries that must stay unanswered and one that must be answered is that one's.
TEST_F(DiscoveryFixture, ResponderAnswersOnlyTheLiveCodeOfAnotherInstance) {
  UdpAsker asker(udpPort);
  const std::string live = code();
  ASSERT_EQ(live.size(), 6u);
  const std::string spaced = live.substr(0, 3) + " " + live.substr(3);
  std::string wrong = live;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);

  const std::vector<std::pair<std::string, std::string>> silent = {
      {"own instance id", query(live, service->instanceID())},
      {"wrong code", query(wrong)},
      {"malformed code", query("12345")},
      {"an answer, not a query", json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "response"}, {"code", live}}.dump()},
      {"foreign protocol", json{{"protocol", "other"}, {"kind", "query"}, {"code", live}}.dump()},
      {"not JSON", "hello"},
      {"over 4096 bytes (cut, then undecodable)",
       json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "query"}, {"code", live},
            {"deviceName", std::string(5000, 'x')}}.dump()},
  };
  for (const auto& [name, datagram] : silent) {
    SCOPED_TRACE(name);
    asker.send(datagram);
  }
  asker.send(query(spaced));
  const std::string got = asker.receive();
  ASSERT_FALSE(got.empty());
  auto m = phoneBridgeDiscoveryMessageFromJSON(got);
  ASSERT_TRUE(m) << got;
  EXPECT_EQ(m->Kind, "response");
  EXPECT_EQ(m->Code, live);
  EXPECT_EQ(m->InstanceID, service->instanceID());
  EXPECT_EQ(m->Host, "127.0.0.1");  // the address facing the asker
  EXPECT_EQ(m->Port, port);
  auto [sid, token] = sidAndBindToken();
  EXPECT_EQ(m->SessionID, sid);
  EXPECT_EQ(m->Token, token);
  EXPECT_EQ(m->Hosts, std::vector<std::string>{"192.168.1.5"});  // the advertised private hosts
  EXPECT_TRUE(validDiscoveryResponse(live, *m, "pb_inst-asker", clock.Now()));
}

TEST_F(DiscoveryFixture, ResolveRouteAnswersLikeTheResponder) {
  const std::string live = code();
  Answer ok = http("GET", "/api/phone-bridge/discovery/resolve?code=" + live + "&instanceId=pb_inst-asker");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  auto m = phoneBridgeDiscoveryMessageFromJSON(ok.body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Host, "127.0.0.1");  // the host the asker reached
  EXPECT_EQ(m->Token, sidAndBindToken().second);

  const std::string notFound = R"({"error":"连接码不存在或已过期"})";
  struct Case {
    std::string name, method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "POST", "/api/phone-bridge/discovery/resolve?code=" + live, 405},
      {"no code", "GET", "/api/phone-bridge/discovery/resolve", 404},
      {"own instance", "GET", "/api/phone-bridge/discovery/resolve?code=" + live + "&instanceId=" + service->instanceID(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = http(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 404) {
      EXPECT_EQ(TrimSpace(a.body), notFound);
    }
  }

  // Once bound, the code releases nothing, over HTTP as over UDP.
  bindLive();
  Answer bound = http("GET", "/api/phone-bridge/discovery/resolve?code=" + live);
  EXPECT_EQ(bound.status, 404);
  EXPECT_EQ(TrimSpace(bound.body), notFound);
}

TEST_F(DiscoveryFixture, WrongCodesFromOneSourceLockItOutOfBothWays) {
  const std::string live = code();
  auto resolve = [&](const std::string& c) {
    return http("GET", "/api/phone-bridge/discovery/resolve?code=" + c).status;
  };
  std::vector<std::string> wrong;
  for (int i = 0; static_cast<int>(wrong.size()) < kPairCodeWrongPerSource + 1; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%06d", 100000 + i * 7);
    if (buf != live) wrong.push_back(buf);
  }
  for (int i = 0; i < kPairCodeWrongPerSource; ++i) EXPECT_EQ(resolve(wrong[i]), 404);
  // Repeats are not counted: the source is still answered.
  EXPECT_EQ(resolve(wrong[0]), 404);
  EXPECT_EQ(resolve(live), 200);
  EXPECT_EQ(resolve(wrong[kPairCodeWrongPerSource]), 404);  // the 21st distinct one
  EXPECT_EQ(resolve(live), 404);

  // A new session starts a new count: the same source is answered again, over UDP too.
  UdpAsker asker(udpPort);
  auto made = service->CreateSession({});
  ASSERT_TRUE(made) << made.error().text();
  asker.send(query(made->pairCode));
  auto m = phoneBridgeDiscoveryMessageFromJSON(asker.receive());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code, made->pairCode);
}

// Across sources, 100 distinct wrong codes close discovery for the session, over both ways;
// a new session opens it again.
TEST_F(DiscoveryFixture, AHundredDistinctWrongCodesCloseTheSession) {
  const std::string live = code();
  std::vector<std::string> wrong;
  for (int i = 0; static_cast<int>(wrong.size()) < kPairCodeWrongPerSession; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%06d", 200000 + i * 13);
    if (buf != live) wrong.push_back(buf);
  }
  // 99 over UDP from five loopback addresses (each below its own lockout) ...
  size_t next = 0;
  for (int source = 2; next + 1 < wrong.size(); ++source) {
    UdpAsker guesser(udpPort, ("127.0.0." + std::to_string(source)).c_str());
    for (int i = 0; i < kPairCodeWrongPerSource && next + 1 < wrong.size(); ++i) guesser.send(query(wrong[next++]));
  }
  // ... answered in arrival order, so once this answer came every guess was counted: still open.
  UdpAsker fresh(udpPort, "127.0.0.20");
  fresh.send(query(live));
  auto m = phoneBridgeDiscoveryMessageFromJSON(fresh.receive());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code, live);
  // The hundredth closes discovery: the right code is refused to a source that never guessed.
  EXPECT_EQ(http("GET", "/api/phone-bridge/discovery/resolve?code=" + wrong.back()).status, 404);
  EXPECT_EQ(http("GET", "/api/phone-bridge/discovery/resolve?code=" + live).status, 404);
  // Pairing by the QR code still works: the session itself is untouched.
  EXPECT_EQ(session().pairCode, live);

  auto made = service->CreateSession({});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(http("GET", "/api/phone-bridge/discovery/resolve?code=" + made->pairCode).status, 200);
  fresh.send(query(made->pairCode));
  auto again = phoneBridgeDiscoveryMessageFromJSON(fresh.receive());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, made->pairCode);
}

TEST_F(DiscoveryFixture, UdpQueryFindsTheResponderAndStopsAtItsTime) {
  const std::string live = code();
  phoneBridgeDiscoveryMessage q;
  q.Protocol = kPhoneBridgeDiscoveryProtocol;
  q.Kind = "query";
  q.Code = live;
  q.InstanceID = "pb_inst-asker";
  auto found = queryPhoneBridgeDiscoveryUDP(q, {"127.0.0.1"}, udpPort, [&](const phoneBridgeDiscoveryMessage& m) {
    return validDiscoveryResponse(live, m, "pb_inst-asker", clock.Now());
  });
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Host, "127.0.0.1");
  EXPECT_EQ(found->Port, port);
  EXPECT_EQ(found->SessionID, sidAndBindToken().first);

  // The bridge's own query reaches its own responder, which stays silent.
  q.InstanceID = service->instanceID();
  auto none = queryPhoneBridgeDiscoveryUDP(
      q, {"127.0.0.1"}, udpPort,
      [&](const phoneBridgeDiscoveryMessage& m) { return validDiscoveryResponse(live, m, q.InstanceID, clock.Now()); },
      std::chrono::milliseconds(600), std::chrono::milliseconds(200));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未找到对应设备");
}

TEST_F(DiscoveryFixture, ServerStopClosesTheResponder) {
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = false;
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_TRUE(st) << st.error().text();
  // The port is free again: it can be bound (no address reuse anywhere).
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
