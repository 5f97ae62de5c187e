// One desktop joining another's bridge by its code, both bridges on loopback in this
// process: the joiner's UDP query goes only to 127.0.0.1 and its scan knows no host but
// 127.0.0.1 (no interfaces).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/net/http_server.h"
#include "bridge_fixture.h"
#include "phone_bridge/discovery_message.h"
#include "phone_bridge/discovery_udp.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge::testing {
namespace {

// Runs two complete bridges in one process: "host" shows the code and the inherited "service"
// joins it. They share the clock but have separate directories and event sinks, so each side's
// events and remembered devices can be checked alone.
class ConnectFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    // Picked before either bridge starts, because both are given the same number: the host answers
    // on it and the joiner sends its query to it.
    hostUdp = FreeUdpPort();
    PhoneBridgeOptions o;
    o.clock = &clock;
    // With no interfaces and no preferred host, the host bridge takes no address from the machine
    // the test runs on.
    o.listInterfaces = []() -> Result<std::vector<NetInterface>> { return std::vector<NetInterface>{}; };
    o.preferredHost = [] { return std::string(); };
    o.listenAddress = "127.0.0.1";
    o.discoveryPort = hostUdp;
    host = NewPhoneBridgeService(hostBase.path(), &hostSink, o);
    PhoneBridgeConfig c = host->Snapshot().config;
    c.enabled = true;
    // The port is fixed and automatic switching is off, so the host stays on the port chosen here.
    c.port = FreePortPair();
    c.autoPortSwitch = false;
    // Saving the enabled configuration is what starts the host. It happens before enable() starts
    // the joiner, so the host is the one that holds the shared UDP port.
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
    // The pointer is null if SetUp failed before creating the host.
    if (host) (void)host->Close();
  }
  std::string hostCode() { return host->Snapshot().session.pairCode; }

  int hostUdp = 0;
  quarnel::testing::TempDir hostBase;
  quarnel::testing::RecordingSink hostSink;
  // Declared last, so it is destroyed before the sink and the directory it was given.
  std::unique_ptr<PhoneBridgeService> host;
};

TEST_F(ConnectFixture, JoinsTheHostByItsCodeAndLeavesIt) {
  const std::string code = hostCode();
  // The code is typed in groups, so 123456 becomes "12 34 56". Joining has to ignore the spaces.
  auto linked = service->ConnectByCode(code.substr(0, 2) + " " + code.substr(2, 2) + " " + code.substr(4), "zh-CN");
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->status, "connected");
  EXPECT_EQ(linked->role, "terminal");
  EXPECT_EQ(linked->peerHost, "127.0.0.1");
  EXPECT_EQ(linked->peerPort, host->activePort());
  EXPECT_TRUE(sink.waitFor("phone-bridge:connected"));
  // Asserted, not merely expected, because the next line takes the first payload and an empty list
  // has none.
  ASSERT_TRUE(hostSink.waitFor("phone-bridge:connected"));
  EXPECT_EQ(hostSink.payloads("phone-bridge:connected").front().value("deviceType", ""), "desktop");
  EXPECT_EQ(host->Snapshot().session.status, "connected");

  // Each side remembers the other.
  ASSERT_EQ(service->knownDevices().size(), 1u);
  // The joiner stores the host's instance id together with its port, which lets a later connect
  // try that address directly.
  EXPECT_EQ(service->knownDevices()[0].InstanceID, host->instanceID());
  EXPECT_EQ(service->knownDevices()[0].Port, host->activePort());
  ASSERT_EQ(host->knownDevices().size(), 1u);
  EXPECT_EQ(host->knownDevices()[0].InstanceID, service->instanceID());

  // One link at most.
  auto again = service->ConnectByCode("123456", "zh-CN");
  // The refusal is about the existing link and not about an unknown code, so the link is checked
  // before any search.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "当前已有设备连接，请先断开后再连接其他设备");

  // Leaving tells the host.
  ASSERT_TRUE(service->Disconnect());
  // The notice travels over the network to the other bridge, so its event is waited for.
  EXPECT_TRUE(hostSink.waitFor("phone-bridge:disconnected"));
  EXPECT_NE(service->Snapshot().session.role, "terminal");
}

TEST_F(ConnectFixture, RefusalsAndNothingFound) {
  struct Case {
    std::string code, want;
  };
  // Each of these is refused before a search. The texts are Chinese although the call passes
  // "en-US", so these refusals do not follow the locale.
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
  // Builds a code that neither bridge shows. The last digit moves up by one and 9 wraps to 0, so
  // 123456 becomes 123457 and 123459 becomes 123450.
  other[5] = other[5] == '9' ? '0' : static_cast<char>(other[5] + 1);
  // If the new code happens to be the joiner's own, the digit before it moves too. Otherwise the
  // own-code refusal would come instead of a failed search.
  if (other == session().pairCode) other[4] = other[4] == '9' ? '0' : static_cast<char>(other[4] + 1);
  auto none = service->ConnectByCode(other, "en-US");
  ASSERT_FALSE(none);
  // Only the start of the text is compared, so what follows may vary. A result of 0 from rfind
  // means the text begins with these words.
  EXPECT_EQ(none.error().text().rfind("未找到对应设备。已尝试局域网广播", 0), 0u) << none.error().text();
}

TEST_F(ConnectFixture, ABoundSessionRefusesToJoin) {
  // Here a phone is bound to the joiner's own session. That counts as a connected device just as a
  // link to another desktop does.
  bindLive();
  auto r = service->ConnectByCode(hostCode(), "zh-CN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "当前已有设备连接，请先断开后再连接其他设备");
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing

namespace quarnel::phone_bridge::testing {
namespace {

// A desktop stand-in that answers the resolve route for its own code only, holds its bind
// answer until both stand-ins were asked to bind (so both connects passed their first check),
// and records the terminal's leave notice.
struct heldHost {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int binds = 0;
  };
  // The parameters have the members' names and are moved from, so the body says this->code and
  // this->name to reach the stored values.
  heldHost(std::string code, std::string name, Gate& gate) : code(std::move(code)), name(std::move(name)) {
    auto s = net::HttpServer::Listen({}, [this, &gate](const net::HttpRequest& req, net::ResponseWriter& w) {
      if (req.method == "GET" && req.path == "/api/phone-bridge/discovery/resolve") {
        // Both hosts are remembered, so a connect may ask both of them. The 404 for a foreign code
        // makes each connect find only its own.
        if (req.Query("code") != this->code) {
          (void)w.Send(net::HttpResponse::Json(404, json{{"error", "连接码不存在或已过期"}}));
          return;
        }
        (void)w.Send(net::HttpResponse::Json(
            200, json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "response"}, {"code", this->code},
                      {"instanceId", "pb_inst-" + this->name}, {"deviceName", this->name}, {"deviceType", "desktop"},
                      {"host", "127.0.0.1"}, {"port", server->port()}, {"sid", "sid-" + this->name},
                      {"token", "bind-" + this->name}}));
        return;
      }
      if (req.method == "POST" && req.path == "/api/phone-bridge/session/bind") {
        std::unique_lock lock(gate.mu);
        ++gate.binds;
        gate.cv.notify_all();
        // The first bind raises the count to 1 and waits. The second raises it to 2, passes
        // straight through and has already woken the first. The 60-second limit keeps a lone bind
        // from hanging the test.
        gate.cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate.binds >= 2; });
        // Released before answering, so that sending one answer does not hold up the other host's
        // handler.
        lock.unlock();
        (void)w.Send(net::HttpResponse::Json(200, json{{"accessToken", "access-" + this->name},
                                                        {"messageProtocolVersion", 1}}));
        return;
      }
      if (req.method == "POST" && req.path == "/api/phone-bridge/session/disconnect") {
        std::lock_guard lock(mu);
        left.push_back(req.Query("sid") + " " + req.headers.Get("Authorization"));
      }
      (void)w.Send(net::HttpResponse::Json(200, json::object()));
    });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    // Started only once the member is set, because the resolve handler reads the port through it.
    server->Start();
  }
  std::vector<std::string> leaveNotices() {
    // Returns a copy made under the lock, since a handler may be adding a notice meanwhile.
    std::lock_guard lock(mu);
    return left;
  }
  json knownDevice() const {
    // The instance id is the one the resolve route answers with, so the remembered entry and the
    // answer name the same device.
    return json{{"instanceId", "pb_inst-" + name}, {"deviceName", name}, {"deviceType", "desktop"},
                {"host", "127.0.0.1"}, {"port", server->port()}, {"lastConnectedAt", "2026-01-01T00:00:00Z"}};
  }

  std::string code, name;
  std::mutex mu;
  std::vector<std::string> left;
  // Declared last, so the server is destroyed before the mutex and the list its handlers use.
  std::unique_ptr<net::HttpServer> server;
};

// Two connects at once, each finding its own host at a remembered address: both bind, one
// link is installed, the other connect is refused and tells its host that the terminal leaves.
TEST_F(BridgeFixture, TwoConnectsAtOnceMakeOneLink) {
  heldHost::Gate gate;
  heldHost one("135790", "one", gate), two("246802", "two", gate);
  // Written before enable(), so the remembered hosts are on disk when the service starts.
  quarnel::testing::WriteFileOrDie(base.Sub("phone_bridge/known_devices.json"),
                                   json{{"devices", {one.knownDevice(), two.knownDevice()}}}.dump());
  setInterfaces({});
  enable();
  // A code equal to the service's own would be refused before any host was asked.
  ASSERT_NE(session().pairCode, one.code);
  ASSERT_NE(session().pairCode, two.code);

  // Each thread fills its own slot, and both are read only after the joins, so no lock is needed.
  std::optional<Result<PhoneBridgeSession>> first, second;
  std::thread t1([&] { first = service->ConnectByCode(one.code, "zh-CN"); });
  std::thread t2([&] { second = service->ConnectByCode(two.code, "zh-CN"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  // Unequal flags rule out two links as well as two refusals.
  ASSERT_NE(first->has_value(), second->has_value()) << "exactly one connect links";
  auto& won = first->has_value() ? *first : *second;
  auto& lost = first->has_value() ? *second : *first;
  heldHost& winner = first->has_value() ? one : two;
  heldHost& loser = first->has_value() ? two : one;
  EXPECT_EQ(lost.error().text(), "当前已有设备连接，请先断开后再连接其他设备");
  EXPECT_EQ(won->peerPort, winner.server->port());
  // Read from the service itself, to show that the refused connect did not overwrite the winner's
  // peer.
  EXPECT_EQ(service->Snapshot().session.peerPort, winner.server->port());
  // The refused connect's host was told at once; the winner's link stands.
  EXPECT_EQ(loser.leaveNotices(), std::vector<std::string>{"sid-" + loser.name + " Bearer access-" + loser.name});
  // Neither list is waited for, so the leave notice has to be sent before the refused
  // ConnectByCode returns.
  EXPECT_TRUE(winner.leaveNotices().empty());
  EXPECT_EQ(sink.payloads("phone-bridge:connected").size(), 1u);
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing

namespace quarnel::phone_bridge::testing {
namespace {

// A desktop stand-in found three ways, each answering for its code: at a remembered address,
// by its UDP responder and by the scan (its HTTP port is next to the joiner's own). Its bind
// answer is the case's; it counts the binds.
struct refusingHost {
  explicit refusingHost(int httpPort) {
    auto listener = net::TcpListener::Listen("127.0.0.1", httpPort);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().text());
    // Leaves the server null and the responder thread not started. The test asserts on the server
    // before going on.
    if (!listener) return;
    auto s = net::HttpServer::Serve(std::move(*listener), {}, [this](const net::HttpRequest& req, net::ResponseWriter& w) {
      if (req.path == "/api/phone-bridge/discovery/resolve") {
        if (req.Query("code") == code) (void)w.Send(net::HttpResponse::Json(200, answer()));
        else (void)w.Send(net::HttpResponse::Json(404, json{{"error", "连接码不存在或已过期"}}));
        return;
      }
      std::lock_guard lock(mu);
      // Every path except resolve gets the case's answer, but only binds are counted.
      if (req.path == "/api/phone-bridge/session/bind") ++binds;
      (void)w.Send(net::HttpResponse::Text(bindStatus, bindBody, "application/json"));
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    server->Start();
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one. getsockname then reads it back for the
    // test to hand to the joiner.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
    udpPort = ntohs(a.sin_port);
    responder = std::thread([this] {
      char buf[kPhoneBridgeDiscoveryDatagramBytes];
      while (!stop) {
        pollfd p{udp, POLLIN, 0};
        // The wait ends after 50 ms without a datagram, so the loop soon sees the stop flag even
        // when nobody asks.
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = ::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        auto q = phoneBridgeDiscoveryMessageFromJSON(std::string_view(buf, static_cast<size_t>(n)));
        // Other codes and messages that are not queries get no answer at all, so a query for them
        // simply runs out of time.
        if (!q || q->Kind != "query" || q->Code != code) continue;
        const std::string out = answer().dump();
        (void)::sendto(udp, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~refusingHost() {
    // The order matters: the thread is stopped and joined before its socket is closed, so it
    // cannot use a closed descriptor. The body also runs before any member is destroyed, while the
    // responder may still need the server's port.
    stop = true;
    if (responder.joinable()) responder.join();
    ::close(udp);
  }
  // HTTP and UDP give this same answer with one session id, which is how the joiner can tell that
  // two finds are the same session.
  json answer() const {
    return json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "response"}, {"code", code},
                {"instanceId", "pb_inst-refusing"}, {"deviceName", "refusing"}, {"deviceType", "desktop"},
                {"host", "127.0.0.1"}, {"port", server->port()}, {"sid", "sid-refusing"}, {"token", "bind-refusing"}};
  }
  void answerBinds(int status, std::string body) {
    std::lock_guard lock(mu);
    bindStatus = status;
    bindBody = std::move(body);
    // Reset under the same lock that sets the new answer, so each case counts its binds from zero.
    binds = 0;
  }
  int bindCount() {
    std::lock_guard lock(mu);
    return binds;
  }

  const std::string code = "864213";
  std::mutex mu;
  // These two and the body are guarded by the mutex, as the server's handlers read them while the
  // test changes them.
  int bindStatus = 409, binds = 0;
  std::string bindBody;
  std::unique_ptr<net::HttpServer> server;
  int udp = -1, udpPort = 0;
  std::atomic<bool> stop{false};
  std::thread responder;
};

// The host is found at its remembered address, then by UDP and by the scan at once: it is
// bound twice (the race's two answers for the same session are bound once), and the failure
// shows once, in the words of the locale.
TEST_F(BridgeFixture, ConnectFailuresInTheUsersWordsOnce) {
  const int own = FreePortPair();
  refusingHost host(own + 1);
  ASSERT_TRUE(host.server);
  quarnel::testing::WriteFileOrDie(
      base.Sub("phone_bridge/known_devices.json"),
      json{{"devices", {{{"instanceId", "pb_inst-refusing"}, {"host", "127.0.0.1"}, {"port", own + 1},
                         {"lastConnectedAt", "2026-01-01T00:00:00Z"}}}}}
          .dump());
  setInterfaces({});
  tuneOptions = [&](PhoneBridgeOptions& o) {
    o.discoveryPort = host.udpPort;  // its own responder cannot bind there; its queries go there
    o.udpQueryTargets = [] { return std::vector<std::string>{"127.0.0.1"}; };
  };
  enable(own);
  ASSERT_NE(session().pairCode, host.code);

  const std::string used = R"({"error":"该二维码已被使用，请刷新二维码"})";
  // The host's Chinese error is recognised and shown in the locale's own words. A 200 without an
  // access token counts as a failed direct connection, as does a 500. The lower-case "en-us" still
  // selects English.
  struct Case {
    int status;
    std::string body, locale, want;
  } cases[] = {
      {409, used, "zh-CN", "该连接码已被使用，请让对方刷新连接码后再试。"},
      {409, used, "en-US",
       "This connection code has already been used. Refresh the code on the other device and try again."},
      {200, R"({"messageProtocolVersion":1})", "zh-CN",
       "已发现设备，但本地直连失败。请确认两台设备在同一 Wi-Fi/热点下，并在系统提示时手动允许 Quarnel 的本地网络访问。"},
      {500, "{}", "en-us",
       "Device found, but the local direct connection failed. Check Wi-Fi/hotspot and local network permissions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.locale);
    host.answerBinds(c.status, c.body);
    auto r = service->ConnectByCode(host.code, c.locale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // One bind comes from the remembered address and one from the race. As the count is 2 in every
    // case, a failed bind must not remove the host from the remembered devices.
    EXPECT_EQ(host.bindCount(), 2);
  }
  EXPECT_NE(session().status, "connected");
  // Across all four cases no attempt may announce a connection, not even the one whose bind was
  // answered with 200.
  EXPECT_TRUE(sink.payloads("phone-bridge:connected").empty());
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
