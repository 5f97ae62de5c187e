/*
 * Runs a phone bridge service on loopback and talks to its HTTP server as a phone would. enable()
 * makes the service if needed, saves the configuration and records the active port, which http()
 * and bind() then use, so it has to come first. bindLive() takes the session's id and token from
 * its QR address, binds with them and waits for the resulting events in the sink. The interface
 * list is shared with a callback of the service and guarded by a mutex.
 */
#include "bridge_fixture.h"

#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace quarnel::phone_bridge::testing {

int FreePortPair() {
  // Ports below the kernel's ephemeral range (32768 and up by default): listeners that ask
  // for port 0 elsewhere in a parallel test run never land on the pair between this check
  // and the bridge's own bind.
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> below(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = below(pick);
    // The first listener stays open while the next port is tried, so both are free at the same
    // moment. The highest pick is 32000, which keeps the second port below 32768 too.
    auto first = net::TcpListener::Listen("127.0.0.1", p);
    if (!first) continue;
    auto second = net::TcpListener::Listen("127.0.0.1", p + 1);
    if (second) return p;
  }
  ADD_FAILURE() << "no free pair of loopback ports";
  return 0;
}

int FreeUdpPort() {
  // Bound on port 0 and let go: the kernel's pick, free a moment ago.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  // The port stays 0 when the socket, the bind or the name lookup fails, so one check below covers
  // all three.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << "no free loopback UDP port";
  return port;
}

NetInterface Interface(std::string name, std::vector<std::string> ips) {
  NetInterface i;
  i.name = std::move(name);
  i.up = true;
  for (auto& ip : ips) i.addresses.push_back({std::move(ip), 24});
  return i;
}

BridgeFixture::BridgeFixture() : clock(std::chrono::system_clock::now()) {
  homeEnv = std::make_unique<quarnel::testing::ScopedEnv>("HOME", home.path());
  interfaces_ = {Interface("en0", {"192.168.1.5"})};
}

BridgeFixture::~BridgeFixture() {
  // The service has to go before the members its callback reads: interfacesMu_ and interfaces_ are
  // declared after it, so default destruction would remove them while the service still existed.
  if (service) (void)service->Close();
  service.reset();
}

PhoneBridgeOptions BridgeFixture::options() {
  PhoneBridgeOptions o;
  o.clock = &clock;
  o.listInterfaces = [this]() -> Result<std::vector<NetInterface>> {
    // The list is copied under the lock, so a test can replace it while the service runs.
    std::lock_guard lock(interfacesMu_);
    return interfaces_;
  };
  o.preferredHost = [] { return std::string(); };
  o.listenAddress = "127.0.0.1";
  // The discovery responder on a loopback port of its own, never the LAN-facing default.
  o.discoveryPort = FreeUdpPort();
  // Runs last, so a test's changes win over the defaults above.
  if (tuneOptions) tuneOptions(o);
  return o;
}

void BridgeFixture::start() { service = NewPhoneBridgeService(base.path(), &sink, options()); }

PhoneBridgeSnapshot BridgeFixture::enable(int p, bool autoSwitch) {
  if (!service) start();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = true;
  c.port = p != 0 ? p : FreePortPair();
  c.autoPortSwitch = autoSwitch;
  auto [snap, st] = service->SaveConfig(c);
  EXPECT_TRUE(st) << st.error().text();
  // Read back from the service, because with autoSwitch the port in use can differ from the one
  // asked for.
  port = service->activePort();
  return snap;
}

void BridgeFixture::writeConfig(const json& config) {
  quarnel::testing::WriteFileOrDie(base.Sub("phone_bridge/config.json"), config.dump(2));
}

json BridgeFixture::readConfig() {
  auto j = ReadJSONFile(base.Sub("phone_bridge/config.json"));
  return j ? *j : json();
}

void BridgeFixture::setInterfaces(std::vector<NetInterface> interfaces) {
  std::lock_guard lock(interfacesMu_);
  interfaces_ = std::move(interfaces);
}

json BridgeFixture::Answer::j() const {
  auto j = ParseJSON(body);
  return j ? *j : nlohmann::json();
}

BridgeFixture::Answer BridgeFixture::http(const std::string& method, const std::string& target,
                                          const std::string& body,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  net::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  req.body = body;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.timeout = std::chrono::seconds(60);
  auto resp = net::DoRequest(req);
  if (!resp) {
    ADD_FAILURE() << method << " " << target << ": " << resp.error().text();
    return {};
  }
  return {resp->status, resp->body, resp->headers};
}

BridgeFixture::Answer BridgeFixture::bind(const std::string& sid, const std::string& token, const json& extra,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // sid and token are set after the extra fields are copied, so they replace entries of the same
  // name.
  json body = extra;
  body["sid"] = sid;
  body["token"] = token;
  auto h = headers;
  h.emplace_back("Content-Type", "application/json");
  return http("POST", "/api/phone-bridge/session/bind", body.dump(), h);
}

std::pair<std::string, std::string> BridgeFixture::sidAndBindToken() {
  const std::string url = session().qrUrl;
  // For "sid=ab&token=cd" the sid starts after the equals sign and stops at the "&", giving "ab";
  // the token runs to the end of the address.
  auto param = [&](const std::string& name) {
    const size_t at = url.find(name + "=");
    if (at == std::string::npos) return std::string();
    const size_t end = url.find('&', at);
    return net::PercentDecode(url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1), true);
  };
  return {param("sid"), param("token")};
}

bool BridgeFixture::waitForBindEvents(size_t connectedBefore) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t connected = 0;
    bool stateAfter = false;
    for (const auto& n : sink.names()) {
      // Each new connection clears the flag, so only a state event after the latest one counts.
      // With connectedBefore 1, "connected, state, connected" keeps waiting until another state
      // arrives.
      if (n == "phone-bridge:connected") connected++, stateAfter = false;
      else if (n == "phone-bridge:state" && connected > connectedBefore) stateAfter = true;
    }
    if (connected > connectedBefore && stateAfter) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string BridgeFixture::bindLive() {
  auto [sid, token] = sidAndBindToken();
  // Counted before the bind: a later count could already include the new event, and the wait would
  // run into its deadline.
  const size_t connectedBefore = sink.payloads("phone-bridge:connected").size();
  Answer a = bind(sid, token);
  EXPECT_EQ(a.status, 200) << a.body;
  // The bind sends its events after its answer; later counts in a test start after them.
  EXPECT_TRUE(waitForBindEvents(connectedBefore));
  return a.j().value("accessToken", "");
}

}  // namespace quarnel::phone_bridge::testing
