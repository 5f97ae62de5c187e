/*
 * Checks how the cloud client settles on its base addresses: the main service, the local fallback,
 * the relay and the two WebSocket bases. Each test puts a value into environment variables through
 * ScopedEnv, calls the function under test and compares the address it returns. The fixture starts
 * every test with those variables unset, so without further setup the built-in host constants are
 * expected. Reachability is tested with real loopback sockets, which the Listener opens and closes
 * with its scope.
 */
#include "cloud/cloud_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testlib/test_support.h"

namespace quarnel::cloud {
namespace {

using quarnel::testing::ScopedEnv;

// A TCP listener on 127.0.0.1; port 0 picks a free one.
class Listener {
 public:
  // Leaves fd_ at -1 when bind or listen fails, for example because the port is taken, so the
  // caller must test ok() first. SO_REUSEADDR lets a fixed port be bound again while old
  // connections on it are still in TIME_WAIT.
  explicit Listener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel chooses the number during bind and addr still holds 0, so the real
    // port has to be read back from the socket.
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A nullopt value means unset. These members are built before a test body and destroyed after it,
// so a ScopedEnv inside a test overrides them for its own scope, and values from the developer's
// shell do not reach the expectations.
class CloudAPITest : public ::testing::Test {
 protected:
  ScopedEnv apiBase{"QUARNEL_API_BASE_URL", std::nullopt};
  ScopedEnv fallback{"QUARNEL_API_ALLOW_LOCAL_FALLBACK", std::nullopt};
  ScopedEnv relay1{"QUARNEL_OFFICIAL_MCP_API_BASE_URL", std::nullopt};
  ScopedEnv relay2{"QUARNEL_MCP_API_BASE_URL", std::nullopt};
  ScopedEnv relay3{"QUARNEL_MCP_PUBLIC_BASE_URL", std::nullopt};
  ScopedEnv wsPrimary{"QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL", std::nullopt};
  ScopedEnv wsSecondary{"QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL", std::nullopt};
};

TEST_F(CloudAPITest, EnvBoolTable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> want;
  };
  // The result has three states: on, off, and nullopt for a word that is not recognised. Case and
  // surrounding blanks are ignored, so "Yes " is on and "OFF" is off, but "y" and "2" are near
  // misses that give nullopt, just like an unset variable.
  const std::vector<Case> cases = {
      {"1", true},      {"on", true},           {"Yes ", true},     {"dev", true},    {"TRUE", true},
      {" local", true}, {"0", false},           {"no", false},      {"OFF", false},   {"prod", false},
      {"false", false}, {"remote", false},      {"Production", false},
      {"maybe", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt}, {"y", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUARNEL_TEST_SWITCH", c.value);
    EXPECT_EQ(envBool("QUARNEL_TEST_SWITCH"), c.want);
  }
}

TEST_F(CloudAPITest, BaseURLComesFromEnvironmentThenHost) {
  EXPECT_EQ(defaultCloudAPIBaseURL(), kCloudAPIHostBaseURL);
  EXPECT_EQ(NewCloudAPIClient("", "1.0")->BaseURL(), kCloudAPIHostBaseURL);
  {
    ScopedEnv env("QUARNEL_API_BASE_URL", "  https://staging.example/  ");
    // The default is trimmed of blanks only; an explicit base also loses trailing "/".
    EXPECT_EQ(defaultCloudAPIBaseURL(), "https://staging.example/");
    EXPECT_EQ(NewCloudAPIClient("  ", "1.0")->BaseURL(), "https://staging.example/");
    auto explicitBase = NewCloudAPIClient(" https://api.example/// ", "1.0");
    EXPECT_EQ(explicitBase->BaseURL(), "https://api.example");
    EXPECT_EQ(explicitBase->originBaseURL(), "https://api.example");
    EXPECT_EQ(explicitBase->clientVersion(), "1.0");
  }
  {
    // A value of blanks only counts as unset, so the host constant is used again.
    ScopedEnv env("QUARNEL_API_BASE_URL", "   ");
    EXPECT_EQ(defaultCloudAPIBaseURL(), kCloudAPIHostBaseURL);
  }
}

TEST_F(CloudAPITest, CanReachAPIBaseConnectsOnlyToAListener) {
  std::string address;
  {
    // The address is copied out because it must outlive the listener: the same port is probed
    // again after this scope has closed the socket. No accept() is needed, since the kernel
    // completes the handshake for a listening socket by itself.
    Listener l(0);
    ASSERT_TRUE(l.ok());
    address = l.address();
    EXPECT_TRUE(canReachAPIBase(address, kLocalCloudAPIProbeTimeout));
  }
  // The same port with nothing listening refuses at once.
  EXPECT_FALSE(canReachAPIBase(address, kLocalCloudAPIProbeTimeout));
  // Malformed addresses, with no port or a port that is not a number, give false like an
  // unreachable one, so callers have a single failure case.
  EXPECT_FALSE(canReachAPIBase("not-an-address", kLocalCloudAPIProbeTimeout));
  EXPECT_FALSE(canReachAPIBase("127.0.0.1:notaport", kLocalCloudAPIProbeTimeout));
}

TEST_F(CloudAPITest, LocalFallbackNeedsSwitchAndListener) {
  // The port is fixed because this test leaves the probed local address at its default. The
  // listener runs as the current user, which matters because the fallback turns down a listener of
  // another user.
  Listener local(8866);
  if (!local.ok()) {
    GTEST_SKIP() << "port 8866 is in use on this machine; the probe itself is covered by "
                    "CanReachAPIBaseConnectsOnlyToAListener";
  }
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // The listener is up for every row, so the switch alone decides the result. An unrecognised word
  // such as "maybe" keeps the fallback off, the same as "no" or no value.
  const std::vector<Case> cases = {
      {"Yes ", kLocalCloudAPIBaseURL},
      {"local", kLocalCloudAPIBaseURL},
      {"maybe", kCloudAPIHostBaseURL},
      {"no", kCloudAPIHostBaseURL},
      {std::nullopt, kCloudAPIHostBaseURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUARNEL_API_ALLOW_LOCAL_FALLBACK", c.value);
    EXPECT_EQ(defaultCloudAPIBaseURL(), c.want);
  }
  // The explicit base wins over the local service.
  ScopedEnv env("QUARNEL_API_ALLOW_LOCAL_FALLBACK", "1");
  ScopedEnv base("QUARNEL_API_BASE_URL", "https://explicit.example");
  EXPECT_EQ(defaultCloudAPIBaseURL(), "https://explicit.example");
}

TEST_F(CloudAPITest, RelayBaseNormalisation) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" https://relay.example/MCP/ ", "https://relay.example"},
      {"https://relay.example//mcp", "https://relay.example"},
      {"https://relay.example/api/", "https://relay.example/api"},
      {"https://relay.example/mcpx", "https://relay.example/mcpx"},
      {"/mcp", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeOfficialMCPAPIBaseURL(c.in), c.want) << c.in;

  EXPECT_EQ(defaultOfficialMCPAPIBaseURL(), kOfficialMCPHostBaseURL);
  // Both variables are set at once to show their order: the second is asked before the third, and
  // its value is normalised too, which removes "/mcp".
  ScopedEnv second("QUARNEL_MCP_API_BASE_URL", "https://two.example/mcp");
  ScopedEnv third("QUARNEL_MCP_PUBLIC_BASE_URL", "https://three.example");
  EXPECT_EQ(defaultOfficialMCPAPIBaseURL(), "https://two.example");
  // A variable that normalises to nothing is passed over.
  ScopedEnv first("QUARNEL_OFFICIAL_MCP_API_BASE_URL", " /MCP ");
  EXPECT_EQ(defaultOfficialMCPAPIBaseURL(), "https://two.example");
}

TEST_F(CloudAPITest, RelayClientAndWebSocketBases) {
  EXPECT_EQ(CloudAPIClient::OfficialMCPClient(nullptr), nullptr);

  // Equal cloud and relay bases: the same client, and that base twice.
  ScopedEnv relay("QUARNEL_OFFICIAL_MCP_API_BASE_URL", "https://api.example/");
  auto same = NewCloudAPIClient("https://API.example", "1.0");
  EXPECT_EQ(CloudAPIClient::OfficialMCPClient(same), same);
  EXPECT_EQ(same->OfficialMCPWebSocketBaseURLs(),
            (std::vector<std::string>{"https://API.example", "https://API.example"}));

  // Different bases: a copy on the relay base; primary is the cloud base.
  auto cloud = NewCloudAPIClient("https://cloud.example", "1.0");
  auto copy = CloudAPIClient::OfficialMCPClient(cloud);
  // The relay client must be a separate object: its base changes while the original stays on the
  // cloud base. The origin base carries the cloud address along, and the primary WebSocket base is
  // taken from it.
  ASSERT_NE(copy, cloud);
  EXPECT_EQ(copy->BaseURL(), "https://api.example");
  EXPECT_EQ(copy->originBaseURL(), "https://cloud.example");
  EXPECT_EQ(cloud->BaseURL(), "https://cloud.example");
  EXPECT_EQ(copy->OfficialMCPWebSocketBaseURLs(),
            (std::vector<std::string>{"https://cloud.example", "https://api.example"}));

  // The variables replace either base.
  ScopedEnv primary("QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL", "wss://ws1.example/mcp/");
  // This differs from the primary only in case once "/mcp/" is removed there, so the two count as
  // equal and the primary's spelling is returned twice.
  ScopedEnv secondary("QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL", "WSS://WS1.example");
  EXPECT_EQ(copy->OfficialMCPWebSocketBaseURLs(),
            (std::vector<std::string>{"wss://ws1.example", "wss://ws1.example"}));
}

}  // namespace
}  // namespace quarnel::cloud
