// Readiness and connecting: the first unmet requirement blocks an instance, MCP servers over
// standard input and output and over streamable HTTP connect and publish their tools, a
// list-changed notice refreshes them, failures land in the instance's record, and a
// disconnect leaves no child behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "management_fixture.h"
#include "port_holder.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using mcp::testing::EverythingDir;
using testing::logHas;
using mcp::testing::NodePath;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// A manager over a folder prepared before construction: registry entries merged into the
// catalog as the registry's are, state.json and a legacy token file.
struct ConnectorConnectFixture {
  // Members are destroyed in reverse order, so the manager goes first, while its folder and the
  // counter its callback increments still exist.
  TempDir dir;
  std::string root = dir.Sub("connectors");
  // Atomic, so the count stays right even if the manager reports a change from a thread other than
  // the test's.
  std::atomic<int> changes{0};
  std::unique_ptr<canvasConnectorManager> m;

  // Writes the whole document, so one call must carry all of a test's entries, and it must come
  // before Make for the new manager to find them.
  void Registry(const json& items) {
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", items}}.dump());
  }
  // Instances are an object keyed by id, unlike the registry's array of items.
  void State(const json& instances) {
    WriteFileOrDie(root + "/state.json", json{{"schemaVersion", 5}, {"instances", instances}}.dump());
  }
  void Tokens(const json& tokens) { WriteFileOrDie(root + "/credentials.json", json{{"tokens", tokens}}.dump()); }
  // The change callback captures this, so the fixture has to stay where it was built for as long
  // as the manager lives. Tests that expect a timeout pass a shorter limit.
  canvasConnectorManager& Make(std::chrono::milliseconds connectTimeout = 20s) {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    // Fixed facts keep the results independent of the machine running the tests. They also feed
    // expectations: "linux" rules out an entry that supports only darwin, and "1.8.2" comes back
    // in the user agent and in clientInfo.
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    o.connectTimeout = connectTimeout;
    auto made = newCanvasConnectorManager(root, [this] { ++changes; }, o);
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    return *m;
  }
  // Reads the file anew on each call, so the checks see what was persisted and not what the
  // manager holds in memory. Text that does not parse gives a null value.
  json SavedState() const {
    auto j = ParseJSON(ReadFileOrEmpty(root + "/state.json"));
    return j ? *j : json();
  }
  canvasConnectorCallContext Ctx() const { return {CancelToken(), "", std::nullopt}; }
};

json connectorConnectStdioEverything(const std::string& id, const std::string& marker) {
  return {{"id", id},
          {"name", "Everything"},
          {"enabled", true},
          {"transport", "stdio"},
          {"version", "1.0.0"},
          {"command", NodePath()},
          {"args", {EverythingDir() + "/dist/index.js", "stdio"}},
          {"env", {{"CX_MARKER", marker}, {"CX_ADDRESS", "${host}:${port}"}}},
          {"defaultHost", "127.0.0.1"},
          {"defaultPort", 4321},
          {"rolloutPercentage", 100}};
}

// A set, so the checks do not depend on the order in which a server lists its tools.
std::set<std::string> publicNames(const CanvasConnector& item) {
  std::set<std::string> out;
  for (const auto& tool : item.Tools) out.insert(tool.PublicName);
  return out;
}

// ---- Readiness ----

TEST(ConnectorPreflight, FirstUnmetRequirementInOrder) {
  ConnectorConnectFixture f;
  // The first two entries share a missing command and differ in supportedOS, so a different
  // blocker for the first one proves which requirement is judged earlier.
  f.Registry(json::array({
      {{"id", "macnotes"}, {"name", "Mac Notes"}, {"enabled", true}, {"transport", "stdio"},
       {"command", "quarnel-missing-command"}, {"supportedOS", {"darwin"}}, {"rolloutPercentage", 100}},
      {{"id", "notes"}, {"name", "Notes"}, {"enabled", true}, {"transport", "stdio"},
       {"command", "quarnel-missing-command"}, {"rolloutPercentage", 100}},
      {{"id", "remote"}, {"name", "Remote"}, {"enabled", true}, {"transport", "streamable-http"},
       {"serverUrl", "http://127.0.0.1:1/mcp"}, {"rolloutPercentage", 100}},
  }));
  auto& m = f.Make();
  // The instance is taken by value, and the callers edit their own copies, so each case can be
  // shaped freely without touching the manager's stored state.
  auto check = [&](std::string_view entryID, canvasConnectorPersistedInstance inst) {
    auto entry = m.catalogByID(entryID);
    EXPECT_TRUE(entry) << entryID;
    return m.preflightLocked(*entry, inst);
  };
  auto instanceOf = [&](std::string_view id) { return m.instances().at(std::string(id)); };

  // Off by eligibility comes before the missing command.
  EXPECT_EQ(check("macnotes", instanceOf("macnotes")).blocker, "not_supported");
  EXPECT_EQ(check("macnotes", instanceOf("macnotes")).message, "尚未进入受支持目录");
  auto notes = check("notes", instanceOf("notes"));
  EXPECT_EQ(notes.blocker, "dependency_missing");
  EXPECT_EQ(notes.message, "未找到运行依赖: quarnel-missing-command");
  // This entry is not among the registry items above, so it comes from the manager's own catalog.
  // No token file was written, which leaves the credential as its first unmet requirement.
  auto github = check("github", instanceOf("github"));
  EXPECT_EQ(github.blocker, "auth_required");
  EXPECT_EQ(github.message, "请先配置访问令牌");

  // One copy is completed step by step, and each check must then name the next gap: the user name
  // first, then the credential, then nothing.
  auto ssh = instanceOf("ssh");
  ssh.Host = "h";
  ssh.Port = 22;
  EXPECT_EQ(check("ssh", ssh).message, "请填写 SSH 用户名");
  EXPECT_EQ(check("ssh", ssh).blocker, "invalid_config");
  ssh.Username = "deploy";
  EXPECT_EQ(check("ssh", ssh).message, "请先配置 SSH 密码或私钥");
  EXPECT_EQ(check("ssh", ssh).blocker, "auth_required");
  // The flag alone satisfies the check. No password or key has been stored here, so preflight does
  // not depend on reading the secret itself.
  ssh.CredentialConfigured = true;
  EXPECT_EQ(check("ssh", ssh).blocker, "");

  // The changed id makes this copy an instance apart from the logical one, so its own URL is
  // judged. The first URL fails on its scheme; the second has a valid scheme but carries both an
  // account and a query; the third passes although the test starts no server for it.
  auto gpu = instanceOf("compute");
  gpu.InstanceID = "compute-gpu1";
  gpu.ServerURL = "ftp://h";
  EXPECT_EQ(check("compute", gpu).message, "Base URL 必须是有效的 http 或 https 地址");
  gpu.ServerURL = "http://u@h/?q";
  EXPECT_EQ(check("compute", gpu).message, "Base URL 不能包含账号、查询参数或片段");
  gpu.ServerURL = "http://127.0.0.1:8188";
  EXPECT_EQ(check("compute", gpu).blocker, "");
  // The logical compute instance has no server of its own.
  EXPECT_EQ(check("compute", instanceOf("compute")).blocker, "");

  auto tts = check("tts", instanceOf("tts"));
  EXPECT_EQ(tts.blocker, "dependency_missing");
  // The name is read from the catalog, so renaming the entry does not break the expectation.
  EXPECT_EQ(tts.message, "请先安装 " + m.catalogByID("tts")->Name + " 托管运行环境");

  // Ready although the test starts no server for it: for a remote entry preflight judges the form
  // of the URL and leaves reaching the server to Connect.
  auto remote = instanceOf("remote");
  EXPECT_EQ(check("remote", remote).blocker, "");
  // The entry's URL is still valid, so this failure shows that the instance's own URL is the one
  // judged.
  remote.ServerURL = "not a url";
  EXPECT_EQ(check("remote", remote).message, "MCP Server URL 必须是有效的 http 或 https 地址");
}

TEST(ConnectorPreflight, HostPluginPortIsProbed) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  ConnectorConnectFixture f;
  auto& m = f.Make();
  // A managed uvx makes the command check pass, whatever this machine has.
  const std::string uvx = m.managedUVExecutable("uvx");
  WriteFileOrDie(uvx, "#!/bin/sh\nexit 0\n");
  // The stub must be executable to pass as a command. It only exits with 0, because preflight
  // looks for the program and does not need it to speak MCP.
  ASSERT_EQ(::chmod(uvx.c_str(), 0755), 0);
  auto entry = *m.catalogByID("blender");
  auto inst = m.instances().at("blender");
  // A port that was free a moment ago has no listener, so the first probe must fail. The same
  // number is handed to the listener below.
  inst.Port = mcp::testing::FreeLoopbackPort();

  auto closed = m.preflightLocked(entry, inst);
  EXPECT_EQ(closed.blocker, "plugin_not_enabled");
  EXPECT_EQ(closed.message, "请先安装 Blender MCP Add-on，然后在宿主应用中启用并启动 MCP 服务");
  // Completing the installation changes the advice, not the outcome: with the port still closed,
  // the user is told to enable the add-on in Blender instead of installing it.
  inst.InstallCompleted = true;
  EXPECT_EQ(m.preflightLocked(entry, inst).message,
            "Blender MCP插件已安装。请打开 Blender，在Edit-Preferences-Add ons列表中找到MCP for Blender，勾选后重启Blender。");

  // Held in a local variable until the test ends, so the port stays open for the later checks too.
  auto listener = mcp::testing::PortHolder::Python(static_cast<int>(inst.Port));
  ASSERT_TRUE(listener) << listener.error().text();
  // The helper process may need a moment before it listens, hence the polling. Each round runs
  // preflight again, so an earlier failed probe must not be remembered.
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return m.preflightLocked(entry, inst).blocker.empty(); }));
  // The instance's host wins over the entry's; "localhost" resolves.
  inst.Host = "localhost";
  EXPECT_EQ(m.preflightLocked(entry, inst).blocker, "");
}

// ---- Connecting over standard input and output ----

TEST(ConnectorConnect, StdioServerConnectsRefreshesAndDisconnects) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  ConnectorConnectFixture f;
  const std::string markerValue = mcp::testing::NewMarker();
  // The search text has the form KEY=value, as the entry appears in a process environment.
  const std::string marker = "CX_MARKER=" + markerValue;
  f.Registry(json::array({connectorConnectStdioEverything("everything", markerValue)}));
  auto& m = f.Make();
  // Set in the test's own process before the child starts, so that a child inheriting everything
  // would show it. It can be removed right after Connect, because the child's environment is fixed
  // by then.
  ASSERT_EQ(::setenv("QUARNEL_CONNECTOR_TEST_SECRET", "kept-inside", 1), 0);

  // Blanks and capitals are deliberate: the id is normalised, and the instance is then found as
  // "everything".
  auto r = m.Connect(f.Ctx(), " Everything ");
  ::unsetenv("QUARNEL_CONNECTOR_TEST_SECRET");
  ASSERT_TRUE(r.status) << r.status.error().text();
  // The pointer leads into r.snapshot, so it is valid only while r lives; after the disconnect it
  // is pointed at the newer snapshot.
  const auto* item = r.snapshot.find("everything");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "connected");
  EXPECT_EQ(item->StatusDetail, "MCP 会话已就绪");
  EXPECT_TRUE(item->Enabled);
  EXPECT_FALSE(item->ConnectedAt.empty());
  EXPECT_TRUE(logHas(*item, "开始连接并协商 MCP 协议"));
  // The number of tools depends on the installed server package, so it is taken from the snapshot
  // and only compared with the log lines.
  const size_t count = item->Tools.size();
  EXPECT_TRUE(logHas(*item, fmt::format("tools/list 完成，已注册 {} 个工具", count)));
  auto names = publicNames(*item);
  // A public name is "cx_", the connector id, two underscores and the tool's name. The hyphen in
  // get-env survives.
  EXPECT_TRUE(names.contains("cx_everything__echo"));
  EXPECT_TRUE(names.contains("cx_everything__get-env"));
  EXPECT_EQ(mcp::testing::ProcessesWithMarker(marker).size(), 1u);

  // state.json holds the manifest with its hash and version, and the instance's switches.
  json saved = f.SavedState();
  EXPECT_EQ(saved["manifests"]["everything"]["manifestVersion"], 1);
  // Only the length is checked, since the value depends on what the server publishes.
  EXPECT_EQ(saved["manifests"]["everything"]["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(saved["manifests"]["everything"]["connectorVersion"], "1.0.0");
  EXPECT_EQ(saved["instances"]["everything"]["enabled"], true);
  // The default turns a missing key into a failed expectation.
  EXPECT_FALSE(saved["instances"]["everything"].value("connectedAt", "").empty());

  // The child's environment: filled entries, PATH from the executable's folder, no
  // program control keys, no uv preference for a command that is not uvx.
  auto rt = m.runtime("everything");
  ASSERT_TRUE(rt && rt->Client);
  auto env = rt->Client->CallTool(f.Ctx(), "get-env", "");
  ASSERT_TRUE(env) << env.error().text();
  // The tool returns the child's environment as JSON text inside its first content item, so that
  // text needs parsing of its own.
  auto vars = ParseJSON(env->at("content")[0]["text"].get<std::string>());
  ASSERT_TRUE(vars);
  EXPECT_EQ((*vars)["CX_ADDRESS"], "127.0.0.1:4321");
  // With node at /opt/node/bin/node, PATH has to begin with "/opt/node/bin:". The colon keeps a
  // folder such as /opt/node/bin2 from matching.
  EXPECT_TRUE(HasPrefix((*vars)["PATH"].get<std::string>(), path::Dir(NodePath()) + ":"));
  EXPECT_FALSE(vars->contains("UV_PYTHON_PREFERENCE"));
  // Covers the variable set before connecting as well as other keys with the program's prefix.
  for (auto it = vars->begin(); it != vars->end(); ++it) EXPECT_FALSE(HasPrefix(it.key(), "QUARNEL_")) << it.key();
  // Its working folder is the user's home.
  auto pids = mcp::testing::ProcessesWithMarker(marker);
  ASSERT_EQ(pids.size(), 1u);
  std::error_code ec;
  auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd", ec);
  // The proc link shows the resolved folder, so the home path must have its links resolved before
  // the two can be compared.
  EXPECT_EQ(cwd.string(), *path::EvalSymlinks(*UserHomeDir()));

  // A second connect only re-reads the tools: same manifest version.
  auto again = m.Connect(f.Ctx(), "everything");
  ASSERT_TRUE(again.status) << again.status.error().text();
  EXPECT_TRUE(logHas(*again.snapshot.find("everything"), fmt::format("工具目录已确认，共 {} 个工具", count)));
  EXPECT_EQ(again.snapshot.find("everything")->StatusDetail, "Connector 会话已就绪");
  EXPECT_EQ(again.snapshot.find("everything")->ManifestVersion, 1u);
  // Still one process: the open session is reused and no second child is started.
  EXPECT_EQ(mcp::testing::ProcessesWithMarker(marker).size(), 1u);

  // Disconnect: the child goes, the instance is disabled, configuration stays.
  auto off = m.Disconnect("everything");
  ASSERT_TRUE(off.status) << off.status.error().text();
  item = off.snapshot.find("everything");
  EXPECT_EQ(item->State, "disabled");
  // The snapshot hides a disabled instance's detail; the live record keeps it.
  EXPECT_EQ(item->StatusDetail, "");
  EXPECT_EQ(m.runtime("everything")->Detail, "Connector 已断开；配置与凭据仍保留");
  EXPECT_FALSE(item->Enabled);
  EXPECT_FALSE(item->Connected);
  EXPECT_TRUE(logHas(*item, "开始断开 Connector"));
  EXPECT_TRUE(logHas(*item, "已由用户断开"));
  // Checked at once and without polling, so Disconnect must not return before the child is gone.
  EXPECT_TRUE(mcp::testing::ProcessesWithMarker(marker).empty());
  // An absent switch counts as off here.
  EXPECT_EQ(f.SavedState()["instances"]["everything"].value("enabled", false), false);

  // Again without a session: nothing changes.
  const int changes = f.changes.load();
  auto twice = m.Disconnect("everything");
  EXPECT_TRUE(twice.status);
  EXPECT_EQ(twice.snapshot.find("everything")->Logs, item->Logs);
  EXPECT_EQ(f.changes.load(), changes);

  EXPECT_EQ(m.Connect(f.Ctx(), "nope").status.error().code(), "CONNECTOR_NOT_FOUND");
  EXPECT_EQ(m.Disconnect("nope").status.error().code(), "CONNECTOR_NOT_FOUND");
}

TEST(ConnectorConnect, StdioEnvironmentRules) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  ConnectorConnectFixture f;
  json refused = connectorConnectStdioEverything("refused", "x");
  // Replaces the helper's whole env object, so the reserved key is the only entry left to refuse.
  refused["env"] = {{"QUARNEL_X", "1"}};
  json ownPath = connectorConnectStdioEverything("ownpath", "y");
  ownPath["env"] = {{"PATH", "/usr/bin:/bin"}};
  f.Registry(json::array({refused, ownPath}));
  auto& m = f.Make();

  auto r = m.Connect(f.Ctx(), "refused");
  ASSERT_FALSE(r.status);
  // One reserved key stops the whole connect; it is not dropped silently while the rest goes
  // ahead. The instance ends as failed, not blocked, because the refusal counts as a failed
  // connection.
  EXPECT_EQ(r.status.error().code(), "ENV_KEY_NOT_ALLOWED");
  EXPECT_EQ(r.snapshot.find("refused")->State, "failed");
  EXPECT_EQ(r.snapshot.find("refused")->Blocker, "connection_failed");

  auto own = m.Connect(f.Ctx(), "ownpath");
  ASSERT_TRUE(own.status) << own.status.error().text();
  auto env = m.runtime("ownpath")->Client->CallTool(f.Ctx(), "get-env", "");
  ASSERT_TRUE(env);
  // A PATH given by the entry is passed on unchanged, without the executable's folder that is
  // otherwise put in front.
  EXPECT_EQ((*ParseJSON(env->at("content")[0]["text"].get<std::string>()))["PATH"], "/usr/bin:/bin");
  EXPECT_TRUE(m.Disconnect("ownpath").status);
}

// ---- Connecting over streamable HTTP ----

TEST(ConnectorConnect, HttpServerPublishesRefreshesAndDegrades) {
  REQUIRE_COMPONENT(mcp::testing::SdkPeerUnavailable());
  ConnectorConnectFixture f;
  mcp::testing::NodeHttpPeer peer;
  const std::string record = f.dir.Sub("record.jsonl");
  // tools/list answers twice (the connect and the list-changed refresh), then fails.
  ASSERT_TRUE(peer.StartSdkPeer({"--record", record, "--fail-list-after", "2"}));
  // A second server with its own record keeps the requests of the two auth types apart.
  mcp::testing::NodeHttpPeer open;
  const std::string openRecord = f.dir.Sub("open.jsonl");
  ASSERT_TRUE(open.StartSdkPeer({"--record", openRecord}));
  f.Registry(json::array({
      {{"id", "peer"}, {"name", "Peer"}, {"enabled", true}, {"transport", "streamable-http"}, {"version", "2.0.0"},
       {"serverUrl", peer.Url()}, {"authType", "bearer"}, {"rolloutPercentage", 100}},
      {{"id", "open"}, {"name", "Open"}, {"enabled", true}, {"transport", "streamable-http"},
       {"serverUrl", open.Url()}, {"authType", "optional-bearer"}, {"rolloutPercentage", 100}},
  }));
  // The blanks and the newline must be trimmed, or the header would not equal "Bearer
  // secret-token". The second entry gets a token as well, so a missing header there is due to its
  // authType and not to a missing token.
  f.Tokens({{"peer", "  secret-token \n"}, {"open", "unused"}});
  auto& m = f.Make();

  auto r = m.Connect(f.Ctx(), "peer");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.snapshot.find("peer")->State, "connected");
  EXPECT_TRUE(publicNames(*r.snapshot.find("peer")).contains("cx_peer__add-tool"));
  EXPECT_EQ(r.snapshot.find("peer")->ManifestVersion, 1u);

  // The token and the user agent on every request of the bearer entry.
  auto requests = mcp::testing::ReadRecord(record);
  // Without this, a loop over an empty record would pass without checking anything.
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    EXPECT_EQ(req["headers"]["authorization"], "Bearer secret-token") << req.dump();
    EXPECT_EQ(req["headers"]["user-agent"], "Quarnel/1.8.2 Connector") << req.dump();
  }
  // The first request opens the MCP session and is the one that carries clientInfo. Its name is
  // "quarnel-connector-" followed by the connector id.
  EXPECT_EQ(requests.front()["body"]["params"]["clientInfo"]["name"], "quarnel-connector-peer");
  EXPECT_EQ(requests.front()["body"]["params"]["clientInfo"]["version"], "1.8.2");

  // A list-changed notice refreshes the tools and raises the manifest version.
  auto added = m.runtime("peer")->Client->CallTool(f.Ctx(), "add-tool", R"({"name":"late-tool"})");
  ASSERT_TRUE(added) << added.error().text();
  // The refresh is triggered by a notice and may finish after the tool call has returned, so the
  // test polls. The snapshot is kept in a local because find returns a pointer into it.
  ASSERT_TRUE(mcp::testing::WaitUntil([&] {
    auto item = m.Snapshot();
    return item.find("peer")->hasPublicName("cx_peer__late-tool");
  }));
  // Copied out, because the temporary snapshot is gone at the end of this statement.
  auto refreshed = *m.Snapshot().find("peer");
  EXPECT_EQ(refreshed.ManifestVersion, 2u);
  EXPECT_TRUE(logHas(refreshed, fmt::format("工具目录已刷新，共 {} 个工具", refreshed.Tools.size())));
  EXPECT_EQ(f.SavedState()["manifests"]["peer"]["manifestVersion"], 2);

  // The next listing fails: degraded, the last good tools stay published.
  auto failed = m.Connect(f.Ctx(), "peer");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().code(), "CONNECTOR_MANIFEST_REFRESH_FAILED");
  EXPECT_EQ(failed.status.error().message(), "工具目录刷新失败");
  const auto* degraded = failed.snapshot.find("peer");
  EXPECT_EQ(degraded->State, "degraded");
  EXPECT_EQ(degraded->Blocker, "tool_refresh_failed");
  EXPECT_EQ(degraded->LastErrorCode, "CONNECTOR_MANIFEST_REFRESH_FAILED");
  // The tool known only from the second listing is still there, so the failed refresh replaced
  // neither the tools nor their version.
  EXPECT_TRUE(degraded->hasPublicName("cx_peer__late-tool"));
  EXPECT_EQ(degraded->ManifestVersion, 2u);

  // Another authType sends neither header.
  auto other = m.Connect(f.Ctx(), "open");
  ASSERT_TRUE(other.status) << other.status.error().text();
  for (const auto& req : mcp::testing::ReadRecord(openRecord)) {
    EXPECT_FALSE(req["headers"].contains("authorization")) << req.dump();
    EXPECT_NE(req["headers"].value("user-agent", ""), "Quarnel/1.8.2 Connector");
  }
  // The peers were declared after the fixture and are therefore destroyed before it. Closing here
  // ends the sessions while their servers are still running.
  EXPECT_TRUE(m.Close());
}

// ---- Failures ----

TEST(ConnectorConnect, FailedAttemptsAreRecorded) {
  REQUIRE_COMPONENT(std::string(quarnel::testing::FindOnPath("python3").empty() ? "python3 is missing" : ""));
  ConnectorConnectFixture f;
  const std::string slow = mcp::testing::FixturePath("stdio_peer.py");
  f.Registry(json::array({
      {{"id", "slow"}, {"name", "Slow"}, {"enabled", true}, {"transport", "stdio"},
       {"command", quarnel::testing::FindOnPath("python3")}, {"args", {slow, "--slow-init", "30"}},
       {"rolloutPercentage", 100}},
  }));
  // The limit must stay well below the time the peer holds back its initialisation; otherwise the
  // connect could succeed instead of timing out.
  auto& m = f.Make(1500ms);

  auto r = m.Connect(f.Ctx(), "slow");
  ASSERT_FALSE(r.status);
  const auto* item = r.snapshot.find("slow");
  EXPECT_EQ(item->State, "failed");
  EXPECT_EQ(item->Blocker, "connection_failed");
  EXPECT_EQ(item->StatusDetail, "MCP 会话建立失败");
  EXPECT_EQ(item->LastErrorCode, "CONNECTOR_TIMEOUT");
  // Only the start is compared, because the rest of the line comes from the underlying error. The
  // status detail above stays a fixed text.
  EXPECT_TRUE(logHas(*item, "连接失败: "));
  EXPECT_TRUE(item->Enabled);  // the user's wish stays

  // A bearer entry without a token is blocked before anything starts.
  auto gh = m.Connect(f.Ctx(), "github");
  ASSERT_FALSE(gh.status);
  EXPECT_EQ(gh.status.error().code(), "CONNECTOR_CONNECT_FAILED");
  // The text is the one preflight gives for this entry; Connect turns it into a retryable error,
  // as the user can still supply the token. "blocked" marks such an unmet requirement, while
  // "failed" marks an attempt that went wrong.
  EXPECT_EQ(gh.status.error().message(), "请先配置访问令牌");
  EXPECT_TRUE(gh.status.error().retryable());
  EXPECT_EQ(gh.snapshot.find("github")->State, "blocked");
  EXPECT_EQ(gh.snapshot.find("github")->Blocker, "auth_required");
}

// A native session whose tools and close result the test chooses.
class FakeClient final : public canvasConnectorRuntimeClient {
 public:
  explicit FakeClient(bool failClose) : failClose_(failClose) {}
  Result<json> CallTool(const canvasConnectorCallContext&, std::string_view, std::string_view) override { return json(); }
  Status Close() override {
    // Set before the possible failure, so the flag tells that closing was attempted, not that it
    // succeeded.
    closed = true;
    if (failClose_) return Fail("close refused");
    return Ok();
  }
  // The dot in the name is deliberate: it becomes an underscore in the public name, so file.read
  // is published as cx_ssh__file_read.
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext&) override {
    return CanvasConnectorToolList{json{{"name", "file.read"}, {"inputSchema", {{"type", "object"}}}}};
  }
  std::atomic<bool> closed{false};

 private:
  bool failClose_;
};

TEST(ConnectorConnect, NativeSessionsHostKeysSupersededAttemptsAndCloseFailures) {
  ConnectorConnectFixture f;
  // Host, port, user name and the credential flag meet all of preflight's demands for ssh, so each
  // connect gets as far as the factory.
  f.State({{"ssh", {{"host", "127.0.0.1"}, {"port", 22}, {"username", "deploy"}, {"credentialConfigured", true}}}});
  auto& m = f.Make();
  // The factory captures this by reference, so changing the number selects the next outcome
  // without installing another factory.
  int mode = 0;
  // Shares ownership of the session, so its closed flag can still be read after the manager has
  // let go of it.
  std::shared_ptr<FakeClient> last;
  m.setRuntimeFactoryForTest("ssh", [&](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&)
                                        -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    // The host key errors are wrapped as a failed handshake would wrap them; the manager must look
    // through the wrapping to choose the blocker.
    if (mode == 0) return Fail(Error::Wrap("SSH 握手或认证失败: ", canvasSSHHostKeyTrustError("SHA256:new")));
    if (mode == 1) return Fail(Error::Wrap("SSH 握手或认证失败: ", canvasSSHHostKeyMismatchError("SHA256:old", "SHA256:new")));
    // A success that holds a null session; Connect must turn it into an error and not use it.
    if (mode == 2) return std::shared_ptr<canvasConnectorRuntimeClient>();
    // Modes 3 and 4 both deliver a working session, but only in mode 4 does closing it fail.
    last = std::make_shared<FakeClient>(mode == 4);
    return std::static_pointer_cast<canvasConnectorRuntimeClient>(last);
  });

  auto trust = m.Connect(f.Ctx(), "ssh");
  ASSERT_FALSE(trust.status);
  EXPECT_EQ(trust.snapshot.find("ssh")->State, "blocked");
  EXPECT_EQ(trust.snapshot.find("ssh")->Blocker, "host_key_untrusted");
  EXPECT_EQ(trust.snapshot.find("ssh")->StatusDetail, "首次连接需要确认 SSH 主机指纹: SHA256:new");
  // The fingerprint is also kept apart from the message, so confirming it does not require parsing
  // the text.
  EXPECT_EQ(trust.snapshot.find("ssh")->PendingFingerprint, "SHA256:new");

  mode = 1;
  auto changed = m.Connect(f.Ctx(), "ssh");
  ASSERT_FALSE(changed.status);
  // An unknown key only blocks, since the user may confirm it; a changed key counts as a failure.
  EXPECT_EQ(changed.snapshot.find("ssh")->State, "failed");
  EXPECT_EQ(changed.snapshot.find("ssh")->Blocker, "host_key_changed");
  EXPECT_EQ(changed.snapshot.find("ssh")->StatusDetail,
            "SSH 主机指纹已变化；已保存 SHA256:old，当前 SHA256:new。为防止中间人攻击，连接已拒绝");
  EXPECT_EQ(changed.snapshot.find("ssh")->LastErrorCode, "SSH_HOST_KEY_MISMATCH");

  mode = 2;
  auto empty = m.Connect(f.Ctx(), "ssh");
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().message(), "Native Connector Provider 初始化返回空通道");
  EXPECT_EQ(empty.snapshot.find("ssh")->StatusDetail, "SSH 连接建立失败");

  // An attempt made stale while it runs closes its own session and records nothing.
  mode = 3;
  // The hook runs between opening the session and recording it, the window in which another
  // operation can overtake this one.
  m.onSessionOpenedForTest = [&](const std::string& id) { m.supersedeOperationForTest(id); };
  auto cancelled = m.Connect(f.Ctx(), "ssh");
  // Removed at once, or the connect in mode 4 would be superseded as well.
  m.onSessionOpenedForTest = nullptr;
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().message(), "Connector 连接已取消");
  EXPECT_TRUE(last->closed.load());
  EXPECT_FALSE(cancelled.snapshot.find("ssh")->Connected);

  // A close failure on disconnect.
  mode = 4;
  // The refusal to close has no effect on connecting and shows only at the disconnect.
  auto ok = m.Connect(f.Ctx(), "ssh");
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  EXPECT_EQ(ok.snapshot.find("ssh")->StatusDetail, "SSH 与 SFTP 会话已就绪");
  EXPECT_TRUE(logHas(*ok.snapshot.find("ssh"), "SSH 认证与 SFTP 检查完成，已注册 1 个工具"));
  EXPECT_TRUE(ok.snapshot.find("ssh")->hasPublicName("cx_ssh__file_read"));
  auto off = m.Disconnect("ssh");
  ASSERT_FALSE(off.status);
  EXPECT_EQ(off.status.error().code(), "CONNECTOR_DISCONNECT_FAILED");
  // The caller gets a general message; the cause, "close refused", appears in the instance's log.
  EXPECT_EQ(off.status.error().message(), "Connector 通道关闭失败");
  EXPECT_EQ(off.snapshot.find("ssh")->State, "failed");
  EXPECT_EQ(off.snapshot.find("ssh")->Blocker, "disconnect_failed");
  EXPECT_TRUE(logHas(*off.snapshot.find("ssh"), "Connector 断开失败: close refused"));
}

}  // namespace
}  // namespace quarnel::connectors
