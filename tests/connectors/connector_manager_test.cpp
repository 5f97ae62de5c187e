// The connector manager's construction: loading and migrating the state file, the legacy
// token file, the registry cache, runtime records, saving, logs, locks, tool manifests, and
// a live MCP session on the reference server as a child process.
#include "connectors/connector_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_error.h"
#include "mcp/command_transport.h"
#include "mcp/http_client_transport.h"
#include "port_holder.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Fixed facts, so that which connectors are admitted does not depend on the machine running the
// tests.
canvasConnectorPlatformFacts linuxAmd64() {
  return {"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
}

struct ManagerTestFixture {
  // Declared before root and secrets, which are built from it, and destroyed after them.
  TempDir dir;
  std::string root = dir.Sub("Documents/canvas/connectors");
  std::string secrets = dir.Sub("xdg/quarnel/secret-store");
  std::atomic<int> changes{0};

  // Builds a new manager on the same folders each time, so a second call after dropping the first
  // manager acts as a restart. The result is returned unchecked because some tests expect a failed
  // start. The callback holds this fixture, so the manager must go before it does.
  Result<std::unique_ptr<canvasConnectorManager>> Make() {
    return newCanvasConnectorManager(root, [this] { ++changes; },
                                     canvasConnectorManagerOptions{secrets, linuxAmd64()});
  }
  // Gives "" when the file does not exist, so tests check for emptiness before looking inside.
  std::string State() const { return ReadFileOrEmpty(root + "/state.json"); }
};

unsigned connectorManagerModeOf(const std::string& p) {
  struct stat st {};
  // A path that cannot be read gives 0, which differs from the modes the tests expect, so a
  // missing file fails the comparison.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The only test that uses the machine's own facts; the fixture passes fixed ones.
TEST(ConnectorManager, ThisMachineAdmitsEveryBuiltin) {
  // The real facts of this Linux x86-64 machine (Debian 12, glibc 2.36).
  const auto& facts = currentCanvasConnectorPlatform();
  EXPECT_EQ(facts.os, "linux");
  EXPECT_EQ(facts.clientVersion, "1.8.2");
  // The expectations below hold for x86-64 only, so other machines skip the rest instead of
  // failing.
  if (facts.arch != "amd64") GTEST_SKIP() << "not an x86-64 machine: " << facts.arch;
  TempDir dir;
  // With no facts in the options the manager uses the machine's own. The change callback may be
  // null.
  auto m = newCanvasConnectorManager(dir.Sub("connectors"), nullptr,
                                     canvasConnectorManagerOptions{dir.Sub("secrets"), std::nullopt});
  ASSERT_TRUE(m) << m.error().text();
  for (const auto& e : (*m)->catalog()) EXPECT_TRUE(e.Enabled) << e.ID << ": " << e.CompatibilityReason;
  EXPECT_EQ((*m)->catalog().size(), 7u);
}

// Checks that construction fills in the defaults in memory and makes its folders, but creates
// neither a state file nor a secret store.
TEST(ConnectorManager, FreshStartMakesEveryRecordAndWritesNothing) {
  ManagerTestFixture f;
  auto m = f.Make();
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;
  // The folder is made at once and closed to other users, even though nothing is stored in it yet.
  EXPECT_EQ(connectorManagerModeOf(f.root), 0700u);
  EXPECT_FALSE(std::filesystem::exists(f.root + "/state.json"));
  EXPECT_FALSE(std::filesystem::exists(f.secrets));

  std::vector<std::string> ids;
  for (const auto& e : mgr.catalog()) {
    EXPECT_TRUE(e.Enabled) << e.ID << ": " << e.CompatibilityReason;
    ids.push_back(e.ID);
  }
  // Compared as a list, so the order of the catalogue is checked as well as its contents.
  EXPECT_EQ(ids, (std::vector<std::string>{"blender", "github", "ssh", "tts", "remotion", "compute", "cloudmodels"}));
  auto instances = mgr.instances();
  // One default instance for each catalogue entry, stored under the connector's own ID.
  ASSERT_EQ(instances.size(), 7u);
  for (const auto& id : ids) {
    auto rt = mgr.runtime(id);
    ASSERT_TRUE(rt) << id;
    // The logical compute instance is connected whenever the manager runs; the cloud models'
    // follows its services, none of which is ready yet.
    EXPECT_EQ(rt->State, id == "compute" ? "connected" : id == "cloudmodels" ? "disabled" : "disconnected") << id;
    EXPECT_FALSE(rt->UpdatedAt.empty());
  }
  const auto& ssh = instances["ssh"];
  EXPECT_EQ(ssh.Alias, "default");
  // No connection name was given, so the display name falls back to the same text.
  EXPECT_EQ(ssh.ConnectionName, "SSH Server");
  EXPECT_EQ(ssh.DisplayName, "SSH Server");
  EXPECT_EQ(ssh.AuthMode, "private_key");
  EXPECT_EQ(ssh.AccessLevel, "read_only");
  EXPECT_EQ(ssh.Port, 22);
  EXPECT_EQ(instances["compute"].DisplayName, "AI 算力");
  EXPECT_EQ(instances["blender"].Host, "127.0.0.1");
  EXPECT_EQ(instances["blender"].Port, 9876);
  EXPECT_EQ(instances["github"].ServerURL, "https://api.githubcopilot.com/mcp/");
  EXPECT_FALSE(instances["tts"].InstallCompleted);
  EXPECT_EQ(mgr.registrySource(), "built-in");
  EXPECT_EQ(connectorManagerModeOf(f.root + "/jobs"), 0700u);

  // The first saved change writes the file: 0600, two-space indent, final newline.
  {
    auto unlock = mgr.lockAllOperations();
    unlock();
  }
  // Nothing has changed since the start, yet the call writes the file: saving does not depend on a
  // change being pending.
  ASSERT_TRUE(mgr.saveLocked());
  std::string state = f.State();
  EXPECT_EQ(connectorManagerModeOf(f.root + "/state.json"), 0600u);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state.back(), '\n');
  // The exact beginning fixes the order of keys too. Sorted keys would put "instances" before
  // "schemaVersion".
  EXPECT_TRUE(HasPrefix(state, "{\n  \"schemaVersion\": 5,\n  \"instances\": {\n")) << state.substr(0, 80);
}

// A state file of schema 4 in which each record breaks one rule of the current form: IDs with
// blanks and capitals, missing connector IDs, an unknown connector, too many log lines, settings
// to carry over, and a manifest with a wrong version, hash and input schema.
std::string legacyState() {
  json logs = json::array();
  for (int i = 0; i < 125; ++i) logs.push_back(fmt::format("line {}", i));
  json state = {
      {"schemaVersion", 4},
      {"instances",
       {{" SSH-Prod ", {{"host", "10.0.0.9"}, {"username", "ops"}}},
        {"compute-gpu1", {{"serverUrl", "http://127.0.0.1:8188"}}},
        {"ghost", {{"connectorId", "nothing-like-it"}, {"displayName", "Ghost"}}},
        {"blender", {{"logs", logs}, {"aiContext", "use the scene"}}},
        {"tts", {{"ttsSettings", {{"voice", "v1"}, {"speed", 1.25}}}}}}},
      {"manifests",
       {{"GitHub", {{"connectorVersion", "remote"}, {"manifestVersion", 0}, {"hash", "bad"},
                    {"tools", {{{"name", "b"}}, {{"name", "a"}, {"inputSchema", 7}}}}}}}}};
  return state.dump(2);
}

// Loads the old form once, checks each repaired record, and then starts again to show that the
// result is stable.
TEST(ConnectorManager, LegacyStateMigratesOnceWithTokensMovedIntoTheStore) {
  ManagerTestFixture f;
  WriteFileOrDie(f.root + "/state.json", legacyState());
  WriteFileOrDie(f.root + "/credentials.json",
                 R"({"schemaVersion":1,"tokens":{"github":"gh-token","other":"  "}})");
  // The files must be in place before this call, since loading and migration both happen during
  // construction.
  auto m = f.Make();
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;

  // Migrated once: schema 5, tokens in the store, the plain-text file gone.
  json saved = json::parse(f.State());
  EXPECT_EQ(saved["schemaVersion"], 5);
  EXPECT_FALSE(std::filesystem::exists(f.root + "/credentials.json"));
  // Read twice on purpose: first what the manager hands out, then what the secret store itself
  // holds.
  EXPECT_EQ(mgr.bearerToken("github"), "gh-token");
  EXPECT_EQ(*mgr.secureCredentials().GetToken("github"), "gh-token");
  EXPECT_TRUE(std::filesystem::exists(f.root + "/secure"));
  // Migration rewrites the file without sending a change notice.
  EXPECT_EQ(f.changes.load(), 0);

  auto instances = mgr.instances();
  ASSERT_TRUE(instances.contains("ssh-prod"));
  // The record had no connector ID, so it comes from the instance ID: "ssh-prod" splits into
  // connector "ssh" and alias "prod", and "compute-gpu1" splits likewise.
  EXPECT_EQ(instances["ssh-prod"].ConnectorID, "ssh");
  EXPECT_EQ(instances["ssh-prod"].Alias, "prod");
  EXPECT_TRUE(mgr.runtime("ssh-prod"));
  EXPECT_EQ(instances["compute-gpu1"].ConnectorID, "compute");
  EXPECT_EQ(instances["compute-gpu1"].Alias, "gpu1");
  EXPECT_TRUE(mgr.runtime("compute-gpu1"));
  EXPECT_EQ(instances["ghost"].DisplayName, "Ghost");
  // An instance of an unknown connector keeps its record, and is saved again below, but gets no
  // runtime and no entry.
  EXPECT_FALSE(mgr.runtime("ghost"));
  EXPECT_EQ(instances["blender"].ConnectorID, "blender");
  // The lookup trims and lower-cases its argument, then returns the catalogue entry together with
  // the instance.
  auto entry = mgr.instanceEntry(" SSH-Prod ");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->entry.ID, "ssh");
  EXPECT_EQ(entry->instance.InstanceID, "ssh-prod");
  EXPECT_FALSE(mgr.instanceEntry("ghost"));
  EXPECT_FALSE(mgr.instanceEntry("nobody"));

  const auto& blender = instances["blender"];
  ASSERT_EQ(blender.Logs.size(), 120u);
  // 125 - 120 = 5: the oldest lines are dropped and the newest kept.
  EXPECT_EQ(blender.Logs.front(), "line 5");
  // The context came without a revision, so loading gives it the first one along with a receipt
  // and a time.
  EXPECT_EQ(blender.ContextRevision, 1u);
  EXPECT_TRUE(HasPrefix(blender.ContextReceipt, "connector-context-"));
  EXPECT_EQ(blender.ContextReceipt.size(), std::string("connector-context-").size() + 32);
  EXPECT_FALSE(blender.ContextUpdatedAt.empty());
  // The receipt must reach the file. Otherwise each start would make a new one, and the comparison
  // after the restart would fail.
  EXPECT_EQ(saved["instances"]["blender"]["contextReceipt"], blender.ContextReceipt);
  EXPECT_EQ(saved["instances"]["tts"]["ttsSettings"], json({{"voice", "v1"}, {"speed", 1.25}}));
  EXPECT_EQ(saved["instances"]["ghost"]["connectorId"], "nothing-like-it");

  auto manifests = mgr.manifests();
  ASSERT_TRUE(manifests.contains("github"));
  const auto& gh = manifests["github"];
  // Version 0 is raised to 1, and the stored hash "bad" is replaced by one computed from the
  // repaired tools.
  EXPECT_EQ(gh.ManifestVersion, 1u);
  EXPECT_EQ(gh.Hash, canvasConnectorToolManifestHash(gh.Tools));
  // Tools are sorted by name; the file had "b" first.
  EXPECT_EQ(gh.Tools[0]["name"], "a");
  // An input schema that is not an object, here 7, is replaced by one that accepts any object.
  EXPECT_EQ(gh.Tools[0]["inputSchema"], json({{"type", "object"}, {"additionalProperties", true}}));
  // The runtime's table leads from the public name, made of the connector and the tool, back to
  // the tool's own name.
  EXPECT_EQ(mgr.runtime("github")->PublicTool.at("cx_github__a"), "a");

  // A second start has nothing to migrate and writes nothing.
  m->reset();
  // Taken after the first manager is gone, so a write during its shutdown cannot be blamed on the
  // second start.
  auto before = std::filesystem::last_write_time(f.root + "/state.json");
  std::string text = f.State();
  auto again = f.Make();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(f.State(), text);
  // Equal text alone would not reveal a rewrite with the same content; the time does.
  EXPECT_EQ(std::filesystem::last_write_time(f.root + "/state.json"), before);
  // blender refers into the test's own copy of the instances, so it is still valid after the first
  // manager was dropped.
  EXPECT_EQ((*again)->instances()["blender"].ContextReceipt, blender.ContextReceipt);
}

// A failed move must neither stop the start nor lose the token.
TEST(ConnectorManager, ALegacyTokenThatCannotMoveKeepsTheFile) {
  ManagerTestFixture f;
  WriteFileOrDie(f.root + "/credentials.json", R"({"tokens":{"github":"gh-token"}})");
  // A file where the secret store's folder should be: the key cannot be stored.
  WriteFileOrDie(f.secrets, "not a folder");
  auto m = f.Make();
  ASSERT_TRUE(m) << m.error().text();
  // The token remains usable in this run although the store could not take it.
  EXPECT_EQ((*m)->bearerToken("github"), "gh-token");
  // Deleting the file here would lose the token at the next start, since the store does not hold
  // it.
  EXPECT_TRUE(std::filesystem::exists(f.root + "/credentials.json"));
}

// Broken JSON and an oversized context both stop construction, so the stored file is not replaced
// by defaults.
TEST(ConnectorManager, UnreadableStateStopsTheStart) {
  struct Case {
    std::string state;
    std::string want;
  } cases[] = {
      {"{", "读取 Connector 状态失败: "},
      {json({{"instances", {{"blender", {{"aiContext", std::string(16385, 'x')}}}}}}).dump(),
       "读取 Connector 上下文失败 (blender): 给 AI 的话不能超过 16 KiB"},
  };
  // A fresh fixture for each case, so no folder carries anything over from the one before.
  for (const auto& c : cases) {
    ManagerTestFixture f;
    WriteFileOrDie(f.root + "/state.json", c.state);
    auto m = f.Make();
    ASSERT_FALSE(m);
    // Only the beginning is compared, because the rest of the first message is the parser's own
    // text.
    EXPECT_TRUE(HasPrefix(m.error().text(), c.want)) << m.error().text();
  }
  // The other side of the limit: 16 * 1024 = 16384 characters are accepted, while 16385 above were
  // not.
  ManagerTestFixture ok;
  WriteFileOrDie(ok.root + "/state.json",
                 json({{"schemaVersion", 5}, {"instances", {{"blender", {{"aiContext", std::string(16384, 'x')}}}}}}).dump());
  EXPECT_TRUE(ok.Make());
}

// A usable cache takes the place of the built-in catalogue; an unusable one is passed over without
// stopping the start.
TEST(ConnectorManager, RegistryCacheReplacesTheCatalog) {
  ManagerTestFixture f;
  json cache = {{"schemaVersion", 2},
                {"updatedAt", "2026-12-01T00:00:00Z"},
                {"items",
                 {{{"id", "github"}, {"name", "GitHub"}, {"enabled", false}, {"transport", "streamable-http"}},
                  {{"id", "notes"}, {"name", "Notes"}, {"enabled", true}, {"transport", "stdio"}, {"command", "notes-mcp"},
                   {"rolloutPercentage", 100}, {"sortOrder", 80}}}}};
  WriteFileOrDie(f.root + "/registry/catalog.json", cache.dump());
  auto m = f.Make();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->registrySource(), "cache");
  EXPECT_EQ((*m)->registryUpdatedAt(), "2026-12-01T00:00:00Z");
  // github is enabled in the built-in catalogue, so false here can only come from the cache.
  EXPECT_FALSE((*m)->catalogByID("github")->Enabled);
  ASSERT_TRUE((*m)->catalogByID(" NOTES "));
  // A connector known only from the cache gets a runtime record like a built-in one.
  EXPECT_TRUE((*m)->runtime("notes"));

  ManagerTestFixture broken;
  // An item with nothing but an ID is not accepted, and the whole cache is dropped with it.
  WriteFileOrDie(broken.root + "/registry/catalog.json", R"({"items":[{"id":"x"}]})");
  auto b = broken.Make();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->registrySource(), "built-in");
}

// Covers when a manifest's version goes up, the form of a log line, the alias rules and the
// sharing of operation locks.
TEST(ConnectorManager, ToolManifestVersionsLogsAliasesAndLocks) {
  ManagerTestFixture f;
  auto m = f.Make();
  ASSERT_TRUE(m);
  auto& mgr = **m;
  json a = {{"name", "a"}, {"description", "A"}};
  json b = {{"name", "b"}};
  // A first manifest gets version 1. After that the version goes up only when something differs.
  mgr.replaceToolManifestLocked("github", "remote", {a, b});
  EXPECT_EQ(mgr.manifests()["github"].ManifestVersion, 1u);
  // The same tools in another order leave the version at 1, because tools are put in order by name
  // before comparing.
  mgr.replaceToolManifestLocked(" GitHub ", "remote", {b, a});
  EXPECT_EQ(mgr.manifests()["github"].ManifestVersion, 1u);
  json a2 = a;
  a2["description"] = "A2";
  // A changed description is enough for version 2, with the names unchanged.
  mgr.replaceToolManifestLocked("github", "remote", {b, a2});
  EXPECT_EQ(mgr.manifests()["github"].ManifestVersion, 2u);
  // Same tools, but another connector version: that alone gives version 3.
  mgr.replaceToolManifestLocked("github", "remote-2", {b, a2});
  EXPECT_EQ(mgr.manifests()["github"].ManifestVersion, 3u);
  EXPECT_EQ(mgr.runtime("github")->PublicTool.size(), 2u);

  mgr.appendLogLocked("blender", "  hello  ");
  auto line = mgr.instances()["blender"].Logs.back();
  // Eight characters of time, as in 12:34:56, plus the seven of "  hello" make 15. The trailing
  // blanks are gone.
  ASSERT_EQ(line.size(), 15u) << line;
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), "  hello");

  // Blanks around an alias are trimmed. Capitals and inner blanks are refused, not repaired, and
  // an alias with nothing left after trimming has its own message.
  EXPECT_TRUE(validateCanvasConnectorAlias(" gpu_1-a "));
  EXPECT_EQ(validateCanvasConnectorAlias("Web").error().text(), "Connector alias 只能包含小写字母、数字、下划线和短横线");
  EXPECT_EQ(validateCanvasConnectorAlias("a b").error().text(), "Connector alias 只能包含小写字母、数字、下划线和短横线");
  EXPECT_EQ(validateCanvasConnectorAlias("   ").error().text(), "Connector alias 不能为空");

  // lockAllOperations holds every instance's operation lock until its release runs.
  EXPECT_EQ(&mgr.operationLock(" SSH "), &mgr.operationLock("ssh"));
  auto release = mgr.lockAllOperations();
  for (const auto& id : mgr.runtimeIDs()) EXPECT_FALSE(mgr.operationLock(id).try_lock()) << id;
  release();
  for (const auto& id : mgr.runtimeIDs()) {
    ASSERT_TRUE(mgr.operationLock(id).try_lock()) << id;
    // A successful try_lock takes the lock, so it has to be given back.
    mgr.operationLock(id).unlock();
  }
}

// Attaches a live session to a connector, uses it through the runtime, and checks that closing the
// manager ends the child process.
TEST(ConnectorManager, MCPRuntimeOnTheReferenceServerEndsWithTheManager) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  ManagerTestFixture f;
  auto m = f.Make();
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;

  // Passed in the child's environment, so that exactly this process can be found again among
  // others.
  const std::string marker = mcp::testing::NewMarker();
  const char* path = std::getenv("PATH");
  mcp::CommandTransportOptions t;
  t.executable = mcp::testing::NodePath();
  t.args = {mcp::testing::EverythingDir() + "/dist/index.js", "stdio"};
  // PATH may be unset, in which case getenv gives null; the fallback keeps the string valid.
  t.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), marker};
  t.working_dir = f.dir.path();
  mcp::Client client(mcp::testing::TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), mcp::NewCommandTransport(std::move(t)));
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_EQ(mcp::testing::ProcessesWithMarker(marker).size(), 1u);

  // The instance ID is folded here too: "Blender" attaches to "blender". Attaching sends one
  // change notice.
  ASSERT_TRUE(mgr.attachRuntimeClientForTest("Blender", std::make_shared<canvasMCPConnectorRuntime>(*session)));
  EXPECT_EQ(f.changes.load(), 1);
  auto rt = mgr.runtime("blender");
  ASSERT_TRUE(rt && rt->Client);
  EXPECT_EQ(rt->State, "connected");

  // One deadline of 20 seconds, shared by the three calls below.
  canvasConnectorCallContext ctx{CancelToken().WithTimeout(20s), "", std::nullopt};
  auto tools = rt->Client->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().text();
  std::set<std::string> names;
  for (const auto& tool : *tools) names.insert(tool["name"]);
  EXPECT_TRUE(names.contains("echo"));
  // The list comes back ordered by name, whatever order the server sends.
  EXPECT_TRUE(std::is_sorted(tools->begin(), tools->end(),
                             [](const json& x, const json& y) { return x["name"] < y["name"]; }));

  // Arguments are passed as JSON text, not as a parsed value.
  auto echo = rt->Client->CallTool(ctx, "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->at("content")[0]["text"], "Echo: hi");
  // No argument bytes send an empty object, which a tool without parameters accepts.
  auto image = rt->Client->CallTool(ctx, "get-tiny-image", "");
  ASSERT_TRUE(image) << image.error().text();
  // A result without isError counts as a success, hence the default of false.
  EXPECT_FALSE(image->value("isError", false));

  rt.reset();
  // session is still in scope here, so the process ends because of Close and not because the
  // test's variables go away.
  ASSERT_TRUE(mgr.Close());
  EXPECT_TRUE(mgr.closed());
  // The record itself survives closing; only its client is gone.
  EXPECT_FALSE(mgr.runtime("blender")->Client);
  // The process may need a moment to exit after Close has returned, so its absence is polled for.
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return mcp::testing::ProcessesWithMarker(marker).empty(); }, 30s));
  // Closing a second time succeeds as well.
  EXPECT_TRUE(mgr.Close());
}

// Uses a real refused connection instead of a made-up error, so the classifier sees what the HTTP
// client really returns.
TEST(ConnectorManager, RefusedConnectionOfTheMCPClientClassifiesAsUnreachable) {
  int port = mcp::testing::FreeLoopbackPort();
  mcp::HttpClientTransportOptions o;
  o.endpoint = fmt::format("http://127.0.0.1:{}/mcp", port);
  // Shorter than the 20 seconds of the connect call.
  o.exchange_timeout = 10s;
  mcp::Client client(mcp::testing::TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), mcp::NewHttpClientTransport(std::move(o)));
  ASSERT_FALSE(session);
  // The second argument is the fallback code. Getting another code back shows that the refusal was
  // recognised; despite its SSH prefix, this code also covers a plain HTTP endpoint.
  EXPECT_EQ(classifyCanvasConnectorError(session.error(), "CONNECTOR_CONNECT_FAILED").code, "SSH_TCP_UNREACHABLE")
      << session.error().text();
}

}  // namespace
}  // namespace quarnel::connectors
