// The WebSocket client through the environment's proxies, the way the relay's channels and
// the compute client's sockets meet them: Debian's microsocks as the SOCKS5 proxy and an
// HTTPS CONNECT proxy of the tests' own, both on loopback, in front of ws and wss servers on
// a test host outside this machine's loopback (the client never proxies loopback hosts).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/net/websocket_client.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/loopback_port.h"
#include "testlib/outside_host.h"
#include "testlib/test_support.h"
#include "testlib/tls_origin.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

std::string sourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

std::string peersScript() { return sourceDir() + "/tests/base/net/ws_proxy_peers.mjs"; }

std::string missingComponents() {
  if (sourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (!LookPath("node")) return "node is not installed";
  if (!LookPath("microsocks")) return "microsocks is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists(sourceDir() + "/third_party/npm/node_modules/ws/wrapper.mjs")) {
    return "the npm package ws is not installed under third_party/npm (scripts/setup.sh)";
  }
  return "";
}

// Whether something accepts connections on 127.0.0.1:port, waiting up to 20 s.
bool awaitListening(int port) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A child process of the test, ended with its process group when it goes.
class ProxyPeer {
 public:
  explicit ProxyPeer(Result<proc::Child> child) {
    if (child) child_ = std::move(*child);
  }
  ~ProxyPeer() {
    if (child_.pid() > 0) {
      (void)proc::SignalGroup(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  bool started() const { return child_.pid() > 0; }
  // The first line it prints ("" when it ended first).
  std::string firstLine() { return started() ? testing::readLineFrom(child_.stdout_fd()) : ""; }

 private:
  proc::Child child_;
};

Result<proc::Child> spawn(std::vector<std::string> argv) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.path = o.argv.front();
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kNull;
  return proc::Spawn(o);
}

class WebSocketProxyTest : public ::testing::Test {
 protected:
  // Every proxy variable the client reads, cleared for the test.
  WebSocketProxyTest()
      : https_("HTTPS_PROXY", std::nullopt),
        httpsLower_("https_proxy", std::nullopt),
        http_("HTTP_PROXY", std::nullopt),
        httpLower_("http_proxy", std::nullopt),
        all_("ALL_PROXY", std::nullopt),
        allLower_("all_proxy", std::nullopt),
        no_("NO_PROXY", std::nullopt),
        noLower_("no_proxy", std::nullopt) {}

  WebSocketDialOptions options() const {
    WebSocketDialOptions o;
    o.handshake_timeout = 30s;
    o.ca_file = certs_.caFile;
    o.proxy_ca_file = certs_.caFile;
    return o;
  }

  // Dials url with one proxy variable set and trades one message: what came back, or the
  // dial's error text.
  std::string roundTrip(const std::string& variable, const std::string& proxy, const std::string& url) {
    ScopedEnv set(variable, proxy);
    auto conn = DialWebSocket(background_, url, options());
    if (!conn) return "error: " + conn.error().text();
    if (auto st = (*conn)->WriteText("hello"); !st) return "error: " + st.error().text();
    auto got = (*conn)->Read();
    (*conn)->Close();
    return got ? got->data : "error: " + got.error().text();
  }

  TempDir dir_;
  ScopedEnv https_, httpsLower_, http_, httpLower_, all_, allLower_, no_, noLower_;
  testing::TestCertificates certs_;
  CancelToken background_;
};

// One test host for all cases: a namespace made right after another one of the same process
// would meet the first one's veth pair still going away.
TEST_F(WebSocketProxyTest, ProxiesReachAnOutsideHostAndTheirRefusalsAreNamed) {
  if (!quarnel::testing::InOwnNetwork()) return;
  REQUIRE_COMPONENT(missingComponents());
  testing::OutsideHost outside;
  REQUIRE_COMPONENT(outside.why());
  // The plain server waits until the namespace's end of the pair carries traffic.
  ASSERT_TRUE(outside.serve(9000));
  std::string error;
  ASSERT_TRUE(testing::MakeTestCertificates(dir_.Sub("certs"), {"127.0.0.1", outside.addr()}, certs_, error))
      << error;
  const std::string node = *LookPath("node");

  ProxyPeer echo(outside.spawnInside({node, peersScript(), "echo", "0.0.0.0", "8080", "8443", certs_.certFile,
                                 certs_.keyFile}));
  ASSERT_EQ(echo.firstLine(), "ready");
  const std::string connectLog = dir_.Sub("connect.log");
  const int httpsPort = testing::FreeLoopbackPort();
  ProxyPeer httpsProxy(spawn({node, peersScript(), "connect-proxy", std::to_string(httpsPort), certs_.certFile,
                         certs_.keyFile, connectLog, "relay:pa ss"}));
  ASSERT_EQ(httpsProxy.firstLine(), "ready");
  const int socksPort = testing::FreeLoopbackPort();
  ProxyPeer socks(spawn({*LookPath("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socksPort)}));
  ASSERT_TRUE(awaitListening(socksPort));
  const int socksAuthPort = testing::FreeLoopbackPort();
  ProxyPeer socksAuth(spawn({*LookPath("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socksAuthPort), "-u",
                        "relay", "-P", "s3cret"}));
  ASSERT_TRUE(awaitListening(socksAuthPort));

  const std::string ws = "ws://" + outside.addr() + ":8080/channel";
  const std::string wss = "wss://" + outside.addr() + ":8443/channel";
  const std::string httpsProxyURL = "https://relay:pa%20ss@127.0.0.1:" + std::to_string(httpsPort);
  const std::string socks5 = "socks5://127.0.0.1:" + std::to_string(socksPort);
  const std::string socks5h = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  const std::string authPort = std::to_string(socksAuthPort);

  struct Case {
    std::string name, variable, proxy, url;
    std::string want;  // the message that comes back, or the start of the error
  };
  const std::string unresolvable = std::string(64, 'r') + ".test";
  const std::vector<Case> cases = {
      {"https proxy, wss inside it", "HTTPS_PROXY", httpsProxyURL, wss, "wss:hello"},
      {"https proxy, ws inside it", "http_proxy", httpsProxyURL, ws, "ws:hello"},
      {"socks5, wss", "https_proxy", socks5, wss, "wss:hello"},
      {"socks5h, ws", "HTTP_PROXY", socks5h, ws, "ws:hello"},
      {"socks5h with credentials", "HTTPS_PROXY", "socks5h://relay:s3cret@127.0.0.1:" + authPort, wss,
       "wss:hello"},
      {"all_proxy when the scheme's variable is unset", "all_proxy", socks5h, wss, "wss:hello"},

      {"https proxy without credentials", "HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(httpsPort), wss,
       "error: proxyconnect: HTTP/1.1 407 Proxy Authentication Required"},
      {"socks5 without credentials", "HTTPS_PROXY", "socks5://127.0.0.1:" + authPort, wss,
       "error: socks5: the proxy requires authentication"},
      {"socks5 with a wrong password", "HTTPS_PROXY", "socks5://relay:nope@127.0.0.1:" + authPort, wss,
       "error: socks5: the proxy refused the user name and password"},
      // socks5h hands the name to the proxy, which cannot resolve it; socks5 resolves it here.
      // The name's first label is longer than DNS allows, so that no resolver is ever asked.
      {"socks5h with a name only the proxy looks up", "HTTPS_PROXY", socks5h, "wss://" + unresolvable + ":8443/channel",
       "error: socks5: connect " + unresolvable + ":8443: "},
      {"socks5 with a name looked up here", "HTTPS_PROXY", socks5, "wss://" + unresolvable + ":8443/channel",
       "error: socks5: lookup " + unresolvable + ": "},
      // A placeholder host goes to no proxy either: it is not configured.
      {"a placeholder host through socks5h", "HTTPS_PROXY", socks5h, "wss://relay.invalid:8443/channel",
       "error: websocket: 该服务 未配置：relay.invalid 是占位地址"},
      {"socks4", "HTTPS_PROXY", "socks4://127.0.0.1:" + authPort, wss,
       "error: websocket: proxy HTTPS_PROXY has the scheme \"socks4\", which is not supported"},
      {"ftp in all_proxy", "ALL_PROXY", "ftp://127.0.0.1:21", wss,
       "error: websocket: proxy ALL_PROXY has the scheme \"ftp\", which is not supported"},
      {"no host", "http_proxy", "http://:8080", ws, "error: websocket: proxy http_proxy names no host"},
      {"a value that does not parse, credentials left out", "http_proxy", "http://relay:s3cret@127.0.0.1:80x", ws,
       "error: websocket: proxy http_proxy is not a valid URL"},
  };
  for (const Case& c : cases) {
    const std::string got = roundTrip(c.variable, c.proxy, c.url);
    EXPECT_TRUE(HasPrefix(got, c.want)) << c.name << ": " << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << c.name << ": " << got;
  }

  // The proxy's certificate is checked against the proxy's own authorities (the system's
  // when none are given), before anything is asked of it.
  {
    ScopedEnv set("HTTPS_PROXY", httpsProxyURL);
    WebSocketDialOptions o = options();
    o.proxy_ca_file.clear();
    auto conn = DialWebSocket(background_, wss, o);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(HasPrefix(conn.error().text(), "proxyconnect: tls: ")) << conn.error().text();
  }
  // The https proxy saw each tunnel asked of it, with the credentials of its URL.
  const std::string auth = " Basic cmVsYXk6cGEgc3M=\n";
  EXPECT_EQ(testing::ReadFileOrEmpty(connectLog),
            outside.addr() + ":8443" + auth + outside.addr() + ":8080" + auth + outside.addr() + ":8443 -\n");

  // A host NO_PROXY names goes direct whatever the proxy variables say.
  ScopedEnv exempt("NO_PROXY", outside.addr());
  EXPECT_EQ(roundTrip("HTTP_PROXY", "socks4://127.0.0.1:1", ws), "ws:hello");
}

}  // namespace
}  // namespace quarnel::net
