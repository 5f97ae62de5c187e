// Further SSH servers: creation rules, deletion with the credential, and the connection test
// with trust on first use, against an SSH provider whose server the test controls.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "management_fixture.h"

namespace quarnel::connectors {
namespace {

using testing::codeOf;
using testing::CountingClient;
using testing::FakeSSHServer;
using testing::logHas;
using testing::ManagerFixture;

// Leaves every other field at its default, so a case that sets one more field tests just that
// field.
CanvasConnectorConfigRequest aliasOnly(const std::string& alias, const std::string& instanceID = "") {
  CanvasConnectorConfigRequest r;
  r.Alias = alias;
  r.InstanceID = instanceID;
  return r;
}

// Folds name, order and outcome into one list: a passed tcp check followed by a failed host_key
// check gives {"tcp+", "host_key-"}. Comparing the whole list also shows that no check ran after
// the failure.
std::vector<std::string> checkNames(const CanvasSSHConnectionTestResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.Name + (c.Success ? "+" : "-"));
  return out;
}

// The valid "web" has to come first, because the conflict cases below depend on its alias and ID
// being taken.
TEST(SSHInstances, CreationRules) {
  ManagerFixture f;
  auto& m = f.Make();
  auto web = m.CreateSSHInstance(aliasOnly("web"));
  ASSERT_TRUE(web.status) << web.status.error().text();
  // Without an instance ID the alias supplies it: "web" becomes "ssh-web".
  ASSERT_NE(web.snapshot.find("ssh-web"), nullptr);

  struct Case {
    CanvasConnectorConfigRequest request;
    std::string wantMessage;
    std::string wantCode;
  };
  // The two conflicts on "web" differ in the ID. Alone, "web" clashes in alias and derived ID;
  // with "ssh-other" the ID is free and only the alias clashes. Conflicts carry a code, while
  // malformed input has a message and an empty code. "WEB" counts as malformed, not as a conflict,
  // since an alias is not folded to lower case.
  std::vector<Case> cases = {
      {aliasOnly("web"), "SSH alias 或实例 ID 已存在", "CONNECTOR_ALIAS_CONFLICT"},
      {aliasOnly("WEB"), "Connector alias 只能包含小写字母、数字、下划线和短横线", ""},
      {aliasOnly(""), "Connector alias 不能为空", ""},
      {aliasOnly("web", "ssh-other"), "SSH alias 已存在", "CONNECTOR_ALIAS_CONFLICT"},
      {aliasOnly("default"), "SSH 默认实例的 alias 为 default，不能重复创建", "CONNECTOR_ALIAS_CONFLICT"},
      {aliasOnly("x", "ssh"), "SSH 实例 ID 必须以 ssh- 开头", ""},
      {aliasOnly("x", "server-1"), "SSH 实例 ID 必须以 ssh- 开头", ""},
      {aliasOnly("x", "ssh-a/b"), "SSH 实例 ID 只能包含小写字母、数字、下划线和短横线", ""},
      {aliasOnly("x", "ssh-../x"), "SSH 实例 ID 只能包含小写字母、数字、下划线和短横线", ""},
      {aliasOnly("x", "ssh-a\nb"), "SSH 实例 ID 只能包含小写字母、数字、下划线和短横线", ""},
  };
  CanvasConnectorConfigRequest longName = aliasOnly("named");
  // One character over the limit of 64.
  longName.DisplayName = std::string(65, 'n');
  cases.push_back({longName, "机器名不能超过 64 个字符", ""});
  CanvasConnectorConfigRequest badScope = aliasOnly("scoped");
  badScope.AllowedPaths = std::vector<std::string>{"relative"};
  cases.push_back({badScope, "授权目录 PATH 必须是远程服务器上的绝对路径，例如 /srv/my-app", ""});
  for (const auto& c : cases) {
    // The count is taken anew for each case, so a refused request that still left an instance
    // behind would show up at that very case.
    const auto before = m.instances();
    auto r = m.CreateSSHInstance(c.request);
    ASSERT_FALSE(r.status) << c.wantMessage;
    EXPECT_EQ(r.status.error().message(), c.wantMessage);
    EXPECT_EQ(codeOf(r.status.error()), c.wantCode) << c.wantMessage;
    EXPECT_EQ(m.instances().size(), before.size()) << "nothing created: " << c.wantMessage;
  }

  // "ssh-" alone is accepted; only an alias and a display name leave the catalog defaults.
  CanvasConnectorConfigRequest bare = aliasOnly("Solo", "SSH-");
  // The ID is folded, so "SSH-" is stored as "ssh-", but an alias in capitals is refused. The
  // alias is therefore replaced by a valid one.
  bare.Alias = "solo";
  bare.DisplayName = " Solo box ";
  auto solo = m.CreateSSHInstance(bare);
  ASSERT_TRUE(solo.status) << solo.status.error().text();
  const auto rec = m.instances().at("ssh-");
  EXPECT_EQ(rec.Port, 22);
  EXPECT_EQ(rec.AuthMode, "private_key");
  EXPECT_EQ(rec.AccessLevel, "read_only");
  EXPECT_EQ(rec.DisplayName, "Solo box");
  EXPECT_EQ(rec.ConnectionName, "solo");
  EXPECT_FALSE(rec.Enabled);
  EXPECT_FALSE(rec.AutoStart);
  EXPECT_EQ(m.runtime("ssh-")->State, "disconnected");
  // The record must be in the saved state too, not only in memory.
  EXPECT_TRUE(f.SavedState()["instances"].contains("ssh-"));

  // A host without a user: created, and the follow-up configuration reports the user.
  CanvasConnectorConfigRequest hostOnly = aliasOnly("db");
  hostOnly.Host = "db.internal";
  hostOnly.AutoStart = true;
  auto db = m.CreateSSHInstance(hostOnly);
  // Unlike in the table above, a failed status here does not mean that nothing was created: the
  // instance stays and only its configuration is refused.
  ASSERT_FALSE(db.status);
  EXPECT_EQ(db.status.error().message(), "请填写 SSH 用户名");
  ASSERT_TRUE(m.instances().contains("ssh-db"));
  // The refused configuration leaves no part behind, so not even the valid host is kept.
  EXPECT_EQ(m.instances().at("ssh-db").Host, "");
}

// Creates an instance with a stored password, tries the refused deletions, and then deletes it
// with a session attached. The refusals run first so that the real deletion also shows they left
// the instance in place.
TEST(SSHInstances, DeleteRulesAndCredentialFile) {
  ManagerFixture f;
  auto& m = f.Make();
  CanvasConnectorConfigRequest req = aliasOnly("web");
  req.Host = "web.internal";
  req.Username = "deploy";
  req.AuthMode = "password";
  req.Password = "secret";
  auto made = m.CreateSSHInstance(req);
  ASSERT_TRUE(made.status) << made.status.error().text();
  EXPECT_TRUE(m.instances().at("ssh-web").CredentialConfigured);
  // Only the concrete store can name the credential's file. The check after the cast guards the
  // call that follows.
  auto* store = dynamic_cast<canvasConnectorOSCredentialStore*>(&m.secureCredentials());
  ASSERT_NE(store, nullptr);
  // The path is taken while the instance exists, so that the end of the test can look for the same
  // file.
  const std::string file = store->credentialPath("ssh-web");
  ASSERT_TRUE(std::filesystem::exists(file));

  // IDs are trimmed and folded first, so "SSH" means the default instance, and so does a blank ID.
  for (std::string id : {"SSH", " ", ""}) {
    auto r = m.DeleteSSHInstance(id);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "SSH 默认实例不能删除");
  }
  // A connector of another kind gets the same answer as an ID that does not exist.
  for (std::string id : {"compute", "ssh-nothing"}) {
    auto r = m.DeleteSSHInstance(id);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "未找到 SSH Connector 实例");
    EXPECT_EQ(codeOf(r.status.error()), "CONNECTOR_NOT_FOUND");
  }
  std::atomic<int> closes{0};
  ASSERT_TRUE(m.attachRuntimeClientForTest("ssh-web", std::make_shared<CountingClient>(&closes)));
  // The ID is trimmed and folded to "ssh-web". The deletion must close the attached client once
  // and remove the instance from the snapshot, the memory, the saved state and the credential
  // store.
  auto gone = m.DeleteSSHInstance(" SSH-WEB ");
  ASSERT_TRUE(gone.status) << gone.status.error().text();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(gone.snapshot.find("ssh-web"), nullptr);
  EXPECT_FALSE(m.instances().contains("ssh-web"));
  EXPECT_FALSE(f.SavedState()["instances"].contains("ssh-web"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// One long sequence in which each step starts from the state the last one left: unknown host,
// trusted host, broken SFTP, changed key, refused connection, live session, restart. Moving a step
// changes what the later ones should see.
TEST(SSHInstances, TestTrustOnFirstUseAndChangedKeys) {
  ManagerFixture f;
  auto& m = f.Make();
  FakeSSHServer server;
  m.setSSHProviderForTest(server.factory());

  // Not an SSH instance, and no credential: the provider is never asked.
  auto notSSH = m.TestSSHConnection(CancelToken(), "compute");
  EXPECT_EQ(notSSH.Error, "该 Connector 不是 SSH 连接器");
  EXPECT_EQ(notSSH.Message, "SSH 连接测试失败");
  EXPECT_TRUE(notSSH.Checks.empty());

  CanvasConnectorConfigRequest req = aliasOnly("web");
  ASSERT_TRUE(m.CreateSSHInstance(req).status);
  // This request is kept and sent twice, first without a secret and then with a password, so that
  // the missing credential can be tested in between.
  CanvasConnectorConfigRequest conn;
  conn.InstanceID = "ssh-web";
  conn.Host = "web.internal";
  conn.Username = "deploy";
  auto configured = m.Configure(conn);
  ASSERT_TRUE(configured.status) << configured.status.error().text();
  auto noCredential = m.TestSSHConnection(CancelToken(), "ssh-web");
  EXPECT_EQ(checkNames(noCredential), std::vector<std::string>{"credential-"});
  // Only the start of the message is fixed; the cause follows it.
  EXPECT_TRUE(HasPrefix(noCredential.Error, "无法读取 SSH 安全凭据: ")) << noCredential.Error;
  EXPECT_EQ(noCredential.Host, "web.internal");
  EXPECT_EQ(noCredential.Port, 22);
  EXPECT_EQ(server.opened, 0);

  conn.AuthMode = "password";
  conn.Password = "pw";
  ASSERT_TRUE(m.Configure(conn).status);

  // A server never seen: the fingerprint waits for the user.
  auto first = m.TestSSHConnection(CancelToken(), "ssh-web");
  // First contact is neither a success nor an error: Success is false, yet Error is empty and
  // TrustRequired asks for a decision.
  EXPECT_FALSE(first.Success);
  EXPECT_TRUE(first.TrustRequired);
  EXPECT_EQ(first.Fingerprint, server.fingerprint);
  EXPECT_EQ(first.Error, "");
  EXPECT_EQ(first.Message, "请确认首次连接的 SSH 主机指纹");
  EXPECT_EQ(checkNames(first), (std::vector<std::string>{"configuration+", "tcp+", "host_key-"}));
  EXPECT_EQ(server.lastCredential.Password, "pw");
  auto rt = m.runtime("ssh-web");
  EXPECT_EQ(rt->State, "blocked");
  EXPECT_EQ(rt->Blocker, "host_key_untrusted");
  EXPECT_EQ(rt->LastErrorCode, "SSH_HOST_TRUST_REQUIRED");
  EXPECT_EQ(rt->PendingFingerprint, server.fingerprint);

  const std::string pendingMessage = "待确认的 SSH 主机指纹不存在或已变化，请重新测试连接";
  // The first three entries break the format: too short, a wrong prefix, and a prefix in lower
  // case. The last two get past the format check and fail because they differ from the pending
  // fingerprint. None of these refusals may use up the pending one, since the real one is accepted
  // right after.
  const std::vector<std::pair<std::string, std::string>> badTrusts = {
      {"SHA256:short", "SSH 主机指纹格式无效"},
      {"md5:" + server.fingerprint, "SSH 主机指纹格式无效"},
      {ToLower(server.fingerprint), "SSH 主机指纹格式无效"},
      {"SHA256:AAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", pendingMessage},
      {"SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", pendingMessage},
  };
  for (const auto& [fp, want] : badTrusts) {
    auto r = m.TrustSSHHost("ssh-web", fp);
    ASSERT_FALSE(r.status) << fp;
    EXPECT_EQ(r.status.error().message(), want) << fp;
  }
  EXPECT_EQ(m.TrustSSHHost("ssh-nothing", server.fingerprint).status.error().message(), "未找到 SSH Connector");
  // The spaces around the fingerprint are trimmed, and the saved state holds the bare value.
  auto trusted = m.TrustSSHHost("ssh-web", " " + server.fingerprint + " ");
  ASSERT_TRUE(trusted.status) << trusted.status.error().text();
  EXPECT_EQ(m.runtime("ssh-web")->Detail, "SSH 主机指纹已信任，请再次测试或连接");
  EXPECT_EQ(f.SavedState()["instances"]["ssh-web"]["trustedFingerprint"], server.fingerprint);
  EXPECT_TRUE(logHas(*trusted.snapshot.find("ssh-web"), "用户已确认 SSH 主机指纹 " + server.fingerprint));

  // Same server and same credential as the first test. Only the saved fingerprint differs, and it
  // lets the checks run on through authentication and SFTP.
  auto ok = m.TestSSHConnection(CancelToken(), "ssh-web");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Message, "SSH 与 SFTP 连接测试成功");
  EXPECT_EQ(ok.ServerVersion, "SSH-2.0-OpenSSH_9.2p1");
  EXPECT_EQ(checkNames(ok),
            (std::vector<std::string>{"configuration+", "tcp+", "host_key+", "authentication+", "sftp+"}));
  // Index 2 is the host_key check in the list above.
  EXPECT_EQ(ok.Checks[2].Detail, server.fingerprint);
  EXPECT_EQ(server.closed, 1) << "the test's connection is closed";
  EXPECT_EQ(m.runtime("ssh-web")->Detail, "连接测试成功，可以连接并注册工具");
  // A successful test does not connect the instance; it leaves no client behind.
  EXPECT_FALSE(m.runtime("ssh-web")->Client);

  // SFTP unavailable.
  {
    // The inner block gives the lock back before the next connection test uses the server.
    std::lock_guard lock(server.mu);
    server.sftpWorks = false;
  }
  auto noSFTP = m.TestSSHConnection(CancelToken(), "ssh-web");
  EXPECT_FALSE(noSFTP.Success);
  EXPECT_EQ(noSFTP.Error, "SFTP 检查失败: subsystem request failed on channel 0");
  EXPECT_EQ(checkNames(noSFTP).back(), "sftp-");
  // SFTP has its own error code, so this failure can be told from a failed connection, but the
  // instance still ends up as failed.
  EXPECT_EQ(m.runtime("ssh-web")->LastErrorCode, "SSH_SFTP_UNAVAILABLE");
  EXPECT_EQ(m.runtime("ssh-web")->State, "failed");

  // The server's key changes.
  const std::string old = server.fingerprint;
  {
    std::lock_guard lock(server.mu);
    server.sftpWorks = true;
    server.fingerprint = "SHA256:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
  }
  auto changed = m.TestSSHConnection(CancelToken(), "ssh-web");
  // A changed key also sets TrustRequired, but unlike first contact it fills Error, naming the
  // saved and the current fingerprint, and uses the blocker host_key_changed instead of
  // host_key_untrusted.
  EXPECT_TRUE(changed.TrustRequired);
  EXPECT_EQ(changed.Fingerprint, server.fingerprint);
  EXPECT_EQ(changed.Message, "检测到 SSH 主机指纹变化，连接已拒绝");
  EXPECT_EQ(changed.Error, "SSH 主机指纹已变化；已保存 " + old + "，当前 " + server.fingerprint +
                               "。为防止中间人攻击，连接已拒绝");
  // Here the list has no tcp entry, unlike on first contact.
  EXPECT_EQ(checkNames(changed), (std::vector<std::string>{"configuration+", "host_key-"}));
  rt = m.runtime("ssh-web");
  EXPECT_EQ(rt->State, "failed");
  EXPECT_EQ(rt->Blocker, "host_key_changed");
  EXPECT_EQ(rt->LastErrorCode, "SSH_HOST_KEY_MISMATCH");
  EXPECT_EQ(rt->LastError, changed.Error);
  EXPECT_EQ(rt->PendingFingerprint, server.fingerprint);

  // Another failure is classified.
  {
    std::lock_guard lock(server.mu);
    // The code is derived from the error text: this refused connection becomes
    // SSH_TCP_UNREACHABLE, with a single "connect-" entry in place of the later checks.
    server.connectError = "dial tcp web.internal:22: connection refused";
  }
  auto refused = m.TestSSHConnection(CancelToken(), "ssh-web");
  EXPECT_EQ(checkNames(refused), (std::vector<std::string>{"configuration+", "connect-"}));
  EXPECT_EQ(m.runtime("ssh-web")->Blocker, "connection_failed");
  EXPECT_EQ(m.runtime("ssh-web")->LastErrorCode, "SSH_TCP_UNREACHABLE");
  EXPECT_TRUE(logHas(*m.Snapshot().find("ssh-web"), "SSH 连接测试失败: dial tcp"));

  // A test while connected leaves the session and its state alone.
  {
    std::lock_guard lock(server.mu);
    server.connectError.clear();
  }
  std::atomic<int> closes{0};
  ASSERT_TRUE(m.attachRuntimeClientForTest("ssh-web", std::make_shared<CountingClient>(&closes)));
  auto whileConnected = m.TestSSHConnection(CancelToken(), "ssh-web");
  // The saved fingerprint is still the old one, so this test fails on the host key. The lines
  // below show that even a failed test must not touch the attached session.
  EXPECT_TRUE(whileConnected.TrustRequired);
  EXPECT_EQ(m.runtime("ssh-web")->State, "connected");
  EXPECT_TRUE(m.runtime("ssh-web")->Client);
  EXPECT_EQ(closes, 0);

  // Pending fingerprints do not survive a restart.
  ASSERT_TRUE(m.Close());
  // The first manager has to be gone before the second is made, so that the second knows only what
  // was saved.
  f.m.reset();
  auto& again = f.Make();
  // This is the server's current fingerprint, so the refusal comes from the lost pending entry and
  // not from a wrong value.
  auto afterRestart = again.TrustSSHHost("ssh-web", server.fingerprint);
  ASSERT_FALSE(afterRestart.status);
  EXPECT_EQ(afterRestart.status.error().message(), pendingMessage);
}

}  // namespace
}  // namespace quarnel::connectors
