// Configuring one instance: metadata-only updates, the common checks, SSH forms with their
// key files, credentials, scopes and trust, local bridges, streamable-HTTP tokens (against a
// real MCP server that records its headers), AI context and speech settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "management_fixture.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::CountingClient;
using testing::logHas;
using testing::ManagerFixture;
using quarnel::testing::WriteFileOrDie;

// A complete password form that passes every check, so a test can alter one field and attribute
// the result to it. Repeating it unchanged keeps the stored host, port and user.
CanvasConnectorConfigRequest sshForm(const std::string& id) {
  CanvasConnectorConfigRequest r;
  r.InstanceID = id;
  r.Host = "web.internal";
  r.Port = 2222;
  r.Username = "deploy";
  r.AuthMode = "password";
  r.Password = "pw";
  r.ConnectionName = "Web";
  r.AllowedPaths = std::vector<std::string>{"/srv/app"};
  return r;
}

json bridgeEntry() {
  return {{"id", "bridge"}, {"name", "Bridge"}, {"enabled", true}, {"transport", "stdio"}, {"command", "/bin/true"},
          {"defaultHost", "127.0.0.1"}, {"defaultPort", 9876}, {"rolloutPercentage", 100}};
}

TEST(ConnectorConfigure, CommonChecksAndMetadataOnlyUpdates) {
  ManagerFixture f;
  f.Registry(json::array({bridgeEntry()}));
  auto& m = f.Make();

  CanvasConnectorConfigRequest unknown;
  unknown.ID = "nothing";
  auto missing = m.Configure(unknown);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "未找到 Connector");
  EXPECT_EQ(codeOf(missing.status.error()), "CONNECTOR_NOT_FOUND");

  // The character takes three bytes in UTF-8, so 64 of them are 192 bytes. The limit counts
  // characters; a byte count would refuse the name that must pass.
  std::string name64, name65;
  for (int i = 0; i < 64; ++i) name64 += "机";
  name65 = name64 + "机";
  struct Case {
    std::string id;
    std::function<void(CanvasConnectorConfigRequest&)> fill;
    std::string want;  // "" passes
    std::string wantCode;
  };
  // The rows run in sequence against one manager, so accepted changes stay for later rows. A blank
  // alias counts as not given, whereas a real one is refused even on an existing instance. The AI
  // context row is 16 * 1024 + 1 = 16385 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"ssh", [](auto& r) { r.Alias = "Default"; }, "Connector alias 创建后不可修改", "CONNECTOR_ALIAS_IMMUTABLE"},
      {"ssh", [&](auto& r) { r.DisplayName = name65; }, "机器名不能超过 64 个字符", ""},
      {"ssh", [&](auto& r) { r.DisplayName = name64; r.MachineDescription = std::string(161, 'd'); },
       "机器说明不能超过 160 个字符", ""},
      {"ssh", [&](auto& r) { r.DisplayName = name64; r.MachineDescription = std::string(160, 'd'); }, "", ""},
      {"bridge", [](auto& r) { r.AIContext = std::string(16385, 'x'); }, "给 AI 的话不能超过 16 KiB", ""},
      {"bridge", [](auto& r) { r.Alias = " "; r.DisplayName = "Renamed"; }, "", ""},
      // No field at all takes the connection path, where SSH needs a host.
      {"ssh", [](auto&) {}, "请填写有效的 SSH 主机地址", ""},
  };
  for (const auto& c : cases) {
    CanvasConnectorConfigRequest r;
    r.InstanceID = c.id;
    c.fill(r);
    auto got = m.Configure(r);
    if (c.want.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().text();
    } else {
      ASSERT_FALSE(got.status) << c.want;
      EXPECT_EQ(got.status.error().message(), c.want);
      EXPECT_EQ(codeOf(got.status.error()), c.wantCode);
    }
  }

  // A display name alone: no log line, the live session stays.
  std::atomic<int> closes{0};
  ASSERT_TRUE(m.attachRuntimeClientForTest("bridge", std::make_shared<CountingClient>(&closes)));
  // A copy of the log taken before the change; comparing whole logs afterwards shows that a rename
  // adds no line.
  const auto logsBefore = m.Snapshot().find("bridge")->Logs;
  CanvasConnectorConfigRequest rename;
  // The instance is addressed through ID instead of InstanceID, and in capitals, so this also
  // covers the lookup that ignores letter case.
  rename.ID = "BRIDGE";
  rename.DisplayName = "  Desk bridge ";
  rename.AutoStartProvided = true;
  rename.AutoStart = true;
  auto renamed = m.Configure(rename);
  ASSERT_TRUE(renamed.status);
  EXPECT_EQ(renamed.snapshot.find("bridge")->DisplayName, "Desk bridge");
  EXPECT_TRUE(renamed.snapshot.find("bridge")->AutoStart);
  EXPECT_EQ(renamed.snapshot.find("bridge")->Logs, logsBefore);
  EXPECT_EQ(m.runtime("bridge")->State, "connected");
  EXPECT_EQ(closes, 0);
  // Checks the state file as well as the snapshot, because a rename that lived only in memory
  // would be lost on restart.
  EXPECT_EQ(f.SavedState()["instances"]["bridge"]["displayName"], "Desk bridge");

  // An empty request on a native media connector: auto-start off, logged and saved.
  CanvasConnectorConfigRequest empty;
  empty.InstanceID = "remotion";
  auto media = m.Configure(empty);
  ASSERT_TRUE(media.status) << media.status.error().text();
  EXPECT_FALSE(media.snapshot.find("remotion")->AutoStart);
  EXPECT_TRUE(logHas(*media.snapshot.find("remotion"), "配置已保存"));

  // AI context: clearing issues a new receipt, the same text keeps revision and receipt.
  CanvasConnectorConfigRequest context;
  context.InstanceID = "bridge";
  context.AIContext = "use the desk";
  ASSERT_TRUE(m.Configure(context).status);
  // Holds a copy of the instance, so the later comparisons are against the values as they were
  // before the second and third request.
  const auto first = m.instances().at("bridge");
  ASSERT_TRUE(m.Configure(context).status);
  EXPECT_EQ(m.instances().at("bridge").ContextRevision, first.ContextRevision);
  EXPECT_EQ(m.instances().at("bridge").ContextReceipt, first.ContextReceipt);
  CanvasConnectorConfigRequest clear;
  clear.InstanceID = "bridge";
  // An empty text alone looks the same as a field left out. The flag is what makes this a request
  // to clear the context.
  clear.AIContextProvided = true;
  ASSERT_TRUE(m.Configure(clear).status);
  EXPECT_EQ(m.instances().at("bridge").AIContext, "");
  EXPECT_GT(m.instances().at("bridge").ContextRevision, first.ContextRevision);
  EXPECT_NE(m.instances().at("bridge").ContextReceipt, first.ContextReceipt);

  // Speech settings provided without a record store the defaults.
  CanvasConnectorConfigRequest speech;
  speech.InstanceID = "tts";
  speech.TTSSettingsProvided = true;
  ASSERT_TRUE(m.Configure(speech).status);
  EXPECT_EQ(m.instances().at("tts").TTSSettings, json::parse(canvasTTSSettingsToJSON(defaultCanvasTTSSettings()).dump()));
}

TEST(ConnectorConfigure, SSHKeysCredentialsScopesAndTrust) {
  ManagerFixture f;
  auto& m = f.Make();
  // The alias "web" yields the instance id "ssh-web" that the rest of the test uses.
  ASSERT_TRUE(m.CreateSSHInstance([] {
                 CanvasConnectorConfigRequest r;
                 r.Alias = "web";
                 return r;
               }())
                  .status);

  // Key files: exactly 1 MiB passes and wins over pasted text; one byte more, a FIFO and a
  // missing file are refused at once.
  const std::string exact = f.dir.Sub("exact.key");
  WriteFileOrDie(exact, std::string(1 << 20, 'k'));
  const std::string over = f.dir.Sub("over.key");
  WriteFileOrDie(over, std::string((1 << 20) + 1, 'k'));
  const std::string fifo = f.dir.Sub("key.fifo");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. Reading the
  // key without checking the kind of file first would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> keyFiles = {
      {over, "SSH 私钥文件超过 1 MiB"},
      {fifo, "读取 SSH 私钥文件失败: "},
      {f.dir.Sub("missing.key"), "读取 SSH 私钥文件失败: open "},
      {f.dir.path(), "读取 SSH 私钥文件失败: "},
  };
  for (const auto& [file, want] : keyFiles) {
    auto r = sshForm("ssh-web");
    r.AuthMode = "private_key";
    // With neither a password nor pasted key text, the file is the only source of a secret, so the
    // failure must come from reading it. A refused form must not leave the credential marked as
    // configured.
    r.Password.clear();
    r.PrivateKeyPath = file;
    auto got = m.Configure(r);
    ASSERT_FALSE(got.status) << file;
    EXPECT_TRUE(HasPrefix(got.status.error().message(), want)) << got.status.error().message();
    EXPECT_FALSE(m.instances().at("ssh-web").CredentialConfigured);
  }
  auto keyed = sshForm("ssh-web");
  keyed.AuthMode = "private_key";
  keyed.Password.clear();
  keyed.PrivateKey = "pasted";
  keyed.PrivateKeyPath = exact;
  auto withKey = m.Configure(keyed);
  ASSERT_TRUE(withKey.status) << withKey.status.error().text();
  auto stored = m.secureCredentials().Get("ssh-web");
  ASSERT_TRUE(stored);
  // The size tells the two sources apart: the file holds 1048576 bytes, the pasted text six.
  EXPECT_EQ(stored->PrivateKey.size(), size_t{1} << 20);
  EXPECT_TRUE(m.instances().at("ssh-web").CredentialConfigured);
  EXPECT_TRUE(logHas(*withKey.snapshot.find("ssh-web"), "配置已保存"));

  // Switching the authentication needs a new secret or clearing the old one.
  auto switched = sshForm("ssh-web");
  switched.Password.clear();
  auto refused = m.Configure(switched);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "更改 SSH 认证方式时必须同时提供新凭据");
  switched.ClearCredential = true;
  ASSERT_TRUE(m.Configure(switched).status);
  EXPECT_FALSE(m.instances().at("ssh-web").CredentialConfigured);
  // The stored secret must be gone too, not just the mark on the instance.
  EXPECT_FALSE(m.secureCredentials().Get("ssh-web"));
  // A password of blanks is a new secret.
  auto blanks = sshForm("ssh-web");
  blanks.Password = "   ";
  ASSERT_TRUE(m.Configure(blanks).status);
  EXPECT_EQ(m.secureCredentials().Get("ssh-web")->Password, "   ");

  // Scope rules.
  auto needsPath = sshForm("ssh-web");
  needsPath.AccessLevel = "file_management";
  // The flag says the scopes were sent on purpose, so the missing list means "no paths" and file
  // management is refused.
  needsPath.SSHScopesProvided = true;
  needsPath.AllowedPaths.reset();
  auto noPath = m.Configure(needsPath);
  ASSERT_FALSE(noPath.status);
  EXPECT_EQ(noPath.status.error().message(), "请至少填写一个允许 AI 管理的远程目录 PATH");
  // Path descriptions alone do not count as a metadata-only update. The request takes the
  // connection path, and its empty host is refused there.
  CanvasConnectorConfigRequest onlyDescriptions;
  onlyDescriptions.InstanceID = "ssh-web";
  onlyDescriptions.AllowedPathDescriptions = std::map<std::string, std::string>{{"/srv/app", "app"}};
  auto noHost = m.Configure(onlyDescriptions);
  ASSERT_FALSE(noHost.status);
  EXPECT_EQ(noHost.status.error().message(), "请填写有效的 SSH 主机地址");

  // Trust and rebuilds: a live session is attached and the fingerprint trusted through a
  // refused test, then the form changes one field at a time.
  testing::FakeSSHServer server;
  m.setSSHProviderForTest(server.factory());
  // The first connection test reports an unknown host together with its fingerprint, and that
  // fingerprint is then handed back to be trusted. An ASSERT inside a lambda leaves only the
  // lambda, so the check after the call is what stops the test if trust was not stored.
  auto trustFingerprint = [&] {
    auto t = m.TestSSHConnection(CancelToken(), "ssh-web");
    ASSERT_TRUE(t.TrustRequired);
    ASSERT_TRUE(m.TrustSSHHost("ssh-web", t.Fingerprint).status);
  };
  trustFingerprint();
  ASSERT_FALSE(m.instances().at("ssh-web").TrustedFingerprint.empty());
  struct Step {
    std::function<void(CanvasConnectorConfigRequest&)> change;
    bool rebuilt;
    bool trustKept;
  };
  // Each step is compared with what the previous one stored, so the last repeats the changed user
  // and differs only in its port. Descriptions leave the session alone, a new user closes it but
  // keeps the trusted fingerprint, and a new port drops the trust as well, since it may lead to
  // another server.
  const std::vector<Step> steps = {
      {[](auto& r) { r.AllowedPathDescriptions = std::map<std::string, std::string>{{"/srv/app", "the app"}}; },
       false, true},
      {[](auto& r) { r.Username = "other"; }, true, true},
      {[](auto& r) { r.Username = "other"; r.Port = 2200; }, true, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // Trust is renewed only when an earlier step dropped it, so each step starts with a trusted
    // host that it can keep or lose.
    if (m.instances().at("ssh-web").TrustedFingerprint.empty()) trustFingerprint();
    std::atomic<int> closes{0};
    ASSERT_TRUE(m.attachRuntimeClientForTest("ssh-web", std::make_shared<CountingClient>(&closes)));
    auto r = sshForm("ssh-web");
    // No secret is sent along, so the step's own change is the only reason for a rebuild.
    r.Password.clear();
    steps[i].change(r);
    auto got = m.Configure(r);
    ASSERT_TRUE(got.status) << i << " " << got.status.error().text();
    // The old session must be closed exactly once on a rebuild; a count of 0 or 2 would mean a
    // leaked or doubly closed client.
    EXPECT_EQ(closes, steps[i].rebuilt ? 1 : 0) << i;
    EXPECT_EQ(m.instances().at("ssh-web").TrustedFingerprint.empty(), !steps[i].trustKept) << i;
    const auto rt = m.runtime("ssh-web");
    // A rebuild does not reconnect at once. It leaves the instance disconnected, with a detail
    // saying the next call will connect.
    if (steps[i].rebuilt) {
      EXPECT_EQ(rt->State, "disconnected") << i;
      EXPECT_EQ(rt->Detail, "配置已保存；下次调用时会自动连接") << i;
      EXPECT_TRUE(logHas(*got.snapshot.find("ssh-web"), "配置变更已断开旧 Connector 通道，等待按需连接"));
    } else {
      EXPECT_EQ(rt->State, "connected") << i;
    }
  }
  EXPECT_EQ(m.instances().at("ssh-web").Port, 2200);
  EXPECT_EQ(m.instances().at("ssh-web").ConnectionName, "Web");
}

TEST(ConnectorConfigure, LocalBridgeAddresses) {
  ManagerFixture f;
  f.Registry(json::array({bridgeEntry()}));
  auto& m = f.Make();
  struct Case {
    std::string host;
    int64_t port;
    std::string want;  // "" passes
    std::string wantHost;
    int64_t wantPort;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", 65535, "", "127.0.0.2", 65535},
      {"::1", 0, "", "::1", 9876},
      {"localhost", 1, "", "localhost", 1},
      {"", 0, "", "127.0.0.1", 9876},
      {"LOCALHOST", 1, "本地 Connector Bridge 仅允许本机回环地址", "", 0},
      {"[::1]", 1, "本地 Connector Bridge 仅允许本机回环地址", "", 0},
      {"10.0.0.1", 1, "本地 Connector Bridge 仅允许本机回环地址", "", 0},
      {"127.0.0.1", 65536, "Connector Bridge 端口无效", "", 0},
      {"127.0.0.1", -1, "Connector Bridge 端口无效", "", 0},
  };
  for (const auto& c : cases) {
    CanvasConnectorConfigRequest r;
    r.InstanceID = "bridge";
    r.Host = c.host;
    r.Port = c.port;
    auto got = m.Configure(r);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.status) << c.host;
      EXPECT_EQ(got.status.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.status) << c.host << " " << got.status.error().text();
    EXPECT_EQ(m.instances().at("bridge").Host, c.wantHost);
    EXPECT_EQ(m.instances().at("bridge").Port, c.wantPort);
  }
}

TEST(ConnectorConfigure, StreamableHTTPTokenRebuildsTheSession) {
  REQUIRE_COMPONENT(mcp::testing::SdkPeerUnavailable());
  ManagerFixture f;
  mcp::testing::NodeHttpPeer peer;
  const std::string record = f.dir.Sub("record.jsonl");
  ASSERT_TRUE(peer.StartSdkPeer({"--record", record}));
  f.Registry(json::array({{{"id", "peer"}, {"name", "Peer"}, {"enabled", true}, {"transport", "streamable-http"},
                           {"serverUrl", peer.Url()}, {"authType", "bearer"}, {"rolloutPercentage", 100}}}));
  auto& m = f.Make();

  CanvasConnectorConfigRequest first;
  first.InstanceID = "peer";
  // Unlike an SSH password, a token is trimmed. It has to reach both the manager's memory and the
  // credential store.
  first.AccessToken = " token-one ";
  auto one = m.Configure(first);
  ASSERT_TRUE(one.status) << one.status.error().text();
  EXPECT_EQ(m.bearerToken("peer"), "token-one");
  EXPECT_EQ(*m.secureCredentials().GetToken("peer"), "token-one");
  // Opens a session that was set up with the first token, so the next configuration has something
  // outdated to tear down.
  auto connected = m.Connect(f.Ctx(), "peer");
  ASSERT_TRUE(connected.status) << connected.status.error().text();

  CanvasConnectorConfigRequest second;
  second.InstanceID = "peer";
  second.AccessToken = "token-two";
  auto two = m.Configure(second);
  ASSERT_TRUE(two.status) << two.status.error().text();
  // A session keeps the token it was opened with, so a new token has to end it. The client is
  // released here and the next call opens another.
  EXPECT_EQ(m.runtime("peer")->State, "disconnected");
  EXPECT_EQ(m.runtime("peer")->Detail, "配置已保存；下次调用时会自动连接");
  EXPECT_FALSE(m.runtime("peer")->Client);
  EXPECT_EQ(m.instances().at("peer").ServerURL, peer.Url()) << "a blank URL puts back the catalog's";

  // Counts the requests recorded so far, so that those sent with the first token are left out of
  // the check below.
  const size_t seen = mcp::testing::ReadRecord(record).size();
  auto called = m.Call(f.Ctx(), "peer", "echo", R"({"text":"hi"})");
  ASSERT_TRUE(called) << called.error().text();
  auto requests = mcp::testing::ReadRecord(record);
  // Without at least one new request the loop would check nothing and pass. The requests include
  // whatever the reconnect sends, not just the tool call, and each must carry the second token.
  ASSERT_GT(requests.size(), seen);
  for (size_t i = seen; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["headers"]["authorization"], "Bearer token-two") << requests[i].dump();
  }

  CanvasConnectorConfigRequest cleared;
  cleared.InstanceID = "peer";
  cleared.ClearCredential = true;
  // Clearing has to remove the token from memory as well as from the store; otherwise the running
  // manager would go on sending it.
  ASSERT_TRUE(m.Configure(cleared).status);
  EXPECT_EQ(m.bearerToken("peer"), "");
  EXPECT_FALSE(m.secureCredentials().GetToken("peer"));
  // Closed here while the server is still up: peer is declared after the fixture and is therefore
  // destroyed before it.
  EXPECT_TRUE(m.Close());
}

}  // namespace
}  // namespace quarnel::connectors
