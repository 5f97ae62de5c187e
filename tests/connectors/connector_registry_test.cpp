// The remote connector registry: address rules, the fetch against a Python registry on a
// loopback port (query, headers, body limits, envelope failures, redirects), the cache file,
// and what applying a catalog does to instances whose entry goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "connectors/connector_manager.h"
#include "management_fixture.h"
#include "registry_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::connectors::testing::CountingClient;
using quarnel::connectors::testing::RegistryFixture;
using quarnel::connectors::testing::RegistryFixtureUnavailable;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Only the id varies between entries, and the name is derived from it. Two calls with the same id
// therefore give the duplicate pair that one of the failure cases needs.
json addonEntry(const std::string& id) {
  return {{"id", id}, {"name", "Addon " + id}, {"enabled", true}, {"transport", "stdio"}, {"version", "1.0.0"},
          {"command", "/bin/true"}, {"rolloutPercentage", 100}, {"instanceMode", "multiple"}};
}

// Member order matters: root is computed from dir, and m comes last so that the manager is
// destroyed first, while the counter its callback increments and the directory it works in still
// exist.
struct ConnectorRegistryFixture {
  TempDir dir;
  std::string root = dir.Sub("connectors");
  // Atomic because the change callback can run on whichever thread refreshes, and the overlap test
  // refreshes from four at once.
  std::atomic<int> changes{0};
  std::unique_ptr<canvasConnectorManager> m;

  // Can be called again on the same root to act out a restart. The new manager is built before m
  // is assigned, so a test that wants the old one gone first must reset m itself.
  canvasConnectorManager& Make() {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    // Fixed facts instead of the host's own, so the query and the User-Agent can be compared
    // literally: 1.8.2, linux and amd64 reappear in both the request and the expectations.
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    auto made = newCanvasConnectorManager(root, [this] { ++changes; }, o);
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    return *m;
  }
  // Needs Make() to have run, since it reads through m.
  bool inCatalog(const std::string& id) const {
    for (const auto& e : m->catalog()) {
      if (e.ID == id) return true;
    }
    return false;
  }
};

TEST(ConnectorRegistryAddress, SchemesHostsAndPath) {
  // Clears the variable for this test: a value set in the developer's shell would win over the
  // base address and decide the whole first table.
  ScopedEnv noOverride(kConnectorRegistryURLEnv, std::nullopt);
  // An empty result means the address is refused. Spaces and trailing slashes go before the fixed
  // path is appended. Plain http passes only for loopback hosts, in whatever case and anywhere in
  // 127.x.x.x; 127.0.0.1.example.test is an ordinary name that merely begins like one, so a prefix
  // comparison would wrongly accept it.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"https://h/", "https://h/api/v1/quarnel/connectors/catalog"},
      {" https://api.example.test// ", "https://api.example.test/api/v1/quarnel/connectors/catalog"},
      {"http://127.0.0.1:8866", "http://127.0.0.1:8866/api/v1/quarnel/connectors/catalog"},
      {"http://127.8.9.10", "http://127.8.9.10/api/v1/quarnel/connectors/catalog"},
      {"http://LOCALHOST:1", "http://LOCALHOST:1/api/v1/quarnel/connectors/catalog"},
      {"http://[::1]:9", "http://[::1]:9/api/v1/quarnel/connectors/catalog"},
      {"", ""},
      {"http://example.test", ""},
      {"http://10.0.0.1", ""},
      {"http://127.0.0.1.example.test", ""},
      {"ftp://h", ""},
  };
  for (const auto& [base, want] : bases) EXPECT_EQ(connectorRegistryURL(base), want) << base;

  // An override is used whole, with no path appended and its query kept. A refused override yields
  // an empty address and does not fall back to the base.
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {" https://registry.test/c?x=1 ", "https://registry.test/c?x=1"},
      {"http://127.0.0.1:9/c", "http://127.0.0.1:9/c"},
      {"ftp://registry.test/c", ""},
      {"http://example.test/c", ""},
  };
  for (const auto& [value, want] : overrides) {
    // Scoped to one pass of the loop, so each value is undone before the next is set.
    ScopedEnv env(kConnectorRegistryURLEnv, value);
    EXPECT_EQ(connectorRegistryURL("https://ignored.test"), want) << value;
  }
}

TEST(ConnectorRegistryAddress, QueryParametersReplacedAndSorted) {
  // platform and current_version are already present and get replaced, arch is added, and foreign
  // parameters stay. Sorting is by name, while the two values of a keep their order, 1 before 2.
  auto url = connectorRegistryRequestURL("https://h/c?platform=old&z=9&a=1&current_version=0&a=2", "1.8.2", "linux",
                                         "amd64");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://h/c?a=1&a=2&arch=amd64&current_version=1.8.2&platform=linux&z=9");
  // "%zz" is not a percent escape, so building the request fails.
  EXPECT_FALSE(connectorRegistryRequestURL("https://h/%zz", "1", "l", "a"));
}

TEST(ConnectorRegistryAddress, OutputClippedAtCharacterBoundary) {
  // The limit counts bytes of the original text and the ellipsis comes on top of it: "abcdef" at 4
  // keeps four letters and then adds the mark.
  EXPECT_EQ(clipConnectorOutput("short", 10), "short");
  EXPECT_EQ(clipConnectorOutput("abcdef", 4), "abcd…");
  // "安" is three bytes: a limit inside it keeps the character out whole.
  EXPECT_EQ(clipConnectorOutput("ab安c", 4), "ab…");
  // Two letters and the three-byte character make exactly 5, so the character stays and only "c"
  // is dropped.
  EXPECT_EQ(clipConnectorOutput("ab安c", 5), "ab安…");
}

TEST(ConnectorRegistry, RefreshStoresCacheAndAppliesCatalog) {
  REQUIRE_COMPONENT(RegistryFixtureUnavailable());
  ConnectorRegistryFixture f;
  RegistryFixture reg(f.dir);
  ASSERT_TRUE(reg.up());
  // Kept as a string because the expected revision further down is a hash of these exact bytes.
  const std::string body = RegistryFixture::Envelope({{"schemaVersion", 1}, {"items", {addonEntry("addon")}}});
  reg.Routes({{"/catalog", {{"body", body}}}});
  ScopedEnv env(kConnectorRegistryURLEnv, reg.Url("/catalog?keep=1&platform=old"));
  auto& m = f.Make();
  // The address is worked out in this call and not at refresh time, so the override has to be in
  // the environment already. The empty base leaves the override as the only source of an address.
  m.SetRegistryBaseURL("");
  EXPECT_EQ(m.registrySource(), "built-in");
  // Read after the address is set, so that only notifications from the refresh count.
  const int before = f.changes;

  auto r = m.RefreshRegistry(CancelToken());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.snapshot.RegistrySource, "remote");
  EXPECT_EQ(r.snapshot.RegistryError, "");
  ASSERT_NE(r.snapshot.find("addon"), nullptr);
  // Applying a catalog creates the runtime entry but opens no session.
  EXPECT_EQ(m.runtime("addon")->State, "disconnected");
  EXPECT_TRUE(f.inCatalog("addon"));
  EXPECT_TRUE(f.inCatalog("ssh")) << "built-ins stay";
  EXPECT_GT(f.changes, before);

  auto requests = reg.Requests();
  // One refresh makes one request, and setting the address made none.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"], "arch=amd64&current_version=1.8.2&keep=1&platform=linux");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Quarnel/1.8.2 Connector-Registry");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");

  const std::string cache = f.root + "/registry/catalog.json";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The cache file and its directory are open to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.root + "/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = ParseJSON(ReadFileOrEmpty(cache));
  ASSERT_TRUE(saved);
  // The answer said schemaVersion 1, but the cache is written in its own format, version 2.
  EXPECT_EQ((*saved)["schemaVersion"], 2);
  // The answer named no revision, so it is the first 16 hex digits of the SHA-256 over the whole
  // envelope, not just over its items.
  EXPECT_EQ((*saved)["revision"], SHA256Hex(body).substr(0, 16));
  EXPECT_FALSE((*saved)["updatedAt"].get<std::string>().empty());
  bool addonCached = false;
  // Searched and not indexed, because the saved list holds the built-in entries as well.
  for (const auto& item : (*saved)["items"]) addonCached = addonCached || item["id"] == "addon";
  EXPECT_TRUE(addonCached);
  EXPECT_EQ(m.registryUpdatedAt(), (*saved)["updatedAt"]);

  // The next manager starts from the cache.
  (void)m.Close();
  // The old manager must be gone before the next is built on the same root. The reference m
  // dangles from here on, hence the new name below.
  f.m.reset();
  auto& again = f.Make();
  EXPECT_EQ(again.registrySource(), "cache");
  EXPECT_TRUE(f.inCatalog("addon"));
}

TEST(ConnectorRegistry, FailuresKeepCatalogAndSourceAndRecordTheError) {
  REQUIRE_COMPONENT(RegistryFixtureUnavailable());
  ConnectorRegistryFixture f;
  RegistryFixture reg(f.dir);
  ASSERT_TRUE(reg.up());
  const std::string good = RegistryFixture::Envelope({{"items", {addonEntry("addon")}}, {"revision", "r1"}});
  ScopedEnv env(kConnectorRegistryURLEnv, reg.Url("/catalog"));
  auto& m = f.Make();
  m.SetRegistryBaseURL("");
  reg.Routes({{"/catalog", {{"body", good}}}});
  ASSERT_TRUE(m.RefreshRegistry(CancelToken()).status);
  // The baseline includes updatedAt, so a failure that rewrote the file with a new time would show
  // up even if the items were the same.
  const std::string cacheBefore = ReadFileOrEmpty(f.root + "/registry/catalog.json");

  constexpr int kMiB = 1 << 20;
  struct Case {
    json route;
    std::string want;  // the error's text, or "" for success
  };
  // The first row is both too large and a 500 and must report the size, which fixes the order of
  // the checks: body limit before status. The second is a single byte over the limit of 2,097,152.
  // An envelope with an empty message gets a default text, and " busy " is trimmed.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", good}, {"padTo", 3 * kMiB}}, "Connector Registry 响应超过 2 MiB"},
      {{{"body", good}, {"padTo", 2 * kMiB + 1}}, "Connector Registry 响应超过 2 MiB"},
      {{{"status", 503}, {"body", good}}, "Connector Registry 返回 HTTP 503"},
      {{{"body", RegistryFixture::Envelope(json::object(), 1, "")}}, "Connector Registry: 请求失败"},
      {{{"body", RegistryFixture::Envelope(json::object(), 7, " busy ")}}, "Connector Registry: busy"},
      {{{"body", RegistryFixture::Envelope({{"schemaVersion", 3}})}}, "Connector Registry 使用不支持的 schemaVersion 3"},
      {{{"body", RegistryFixture::Envelope({{"schemaVersion", -1}})}}, "Connector Registry 使用不支持的 schemaVersion -1"},
      {{{"status", 302}, {"location", "http://example.test/"}}, "Connector Registry 重定向到不允许的地址: \"http://example.test/\""},
  };
  for (const auto& c : cases) {
    reg.Routes({{"/catalog", c.route}});
    // Taken anew for each case, so every failure has to notify by itself and cannot lean on an
    // earlier one.
    const int changes = f.changes;
    auto r = m.RefreshRegistry(CancelToken());
    ASSERT_FALSE(r.status) << c.want;
    EXPECT_EQ(r.status.error().text(), c.want);
    EXPECT_EQ(r.snapshot.RegistryError, c.want);
    // The source still names where the catalog in use came from, which is the successful refresh
    // before the loop.
    EXPECT_EQ(r.snapshot.RegistrySource, "remote");
    EXPECT_TRUE(f.inCatalog("addon")) << c.want;
    EXPECT_GT(f.changes, changes) << "a recorded failure notifies";
    EXPECT_EQ(ReadFileOrEmpty(f.root + "/registry/catalog.json"), cacheBefore);
  }
  // A body that is no JSON fails with the reader's text, and so does a bad entry.
  reg.Routes({{"/catalog", {{"body", "<html>"}}}});
  auto notJSON = m.RefreshRegistry(CancelToken());
  ASSERT_FALSE(notJSON.status);
  // The recorded error is the trimmed text, while the returned status may carry surrounding white
  // space.
  EXPECT_EQ(m.registryError(), TrimSpace(notJSON.status.error().text()));
  // A repeated id rejects the whole catalog; neither copy is taken.
  reg.Routes({{"/catalog", {{"body", RegistryFixture::Envelope({{"items", {addonEntry("x"), addonEntry("x")}}})}}}});
  EXPECT_FALSE(m.RefreshRegistry(CancelToken()).status);

  // Exactly 2 MiB passes, and a redirect to a loopback address is followed.
  reg.Routes({{"/catalog", {{"status", 307}, {"location", reg.Url("/moved")}}},
              {"/moved", {{"body", good}, {"padTo", 2 * kMiB}}}});
  auto moved = m.RefreshRegistry(CancelToken());
  ASSERT_TRUE(moved.status) << moved.status.error().text();
  // Success clears the error left by the failures above.
  EXPECT_EQ(moved.snapshot.RegistryError, "");

  // A registry that is off fails at once and leaves the recorded error alone.
  reg.Routes({{"/catalog", {{"status", 500}}}});
  // Leaves a known error behind, so the step with the registry off can show that it does not
  // overwrite it.
  ASSERT_FALSE(m.RefreshRegistry(CancelToken()).status);
  {
    ScopedEnv off(kConnectorRegistryURLEnv, "ftp://registry.test/c");
    // Computed while the bad override is in force. The scope then ends and the variable points at
    // the fixture again, yet the address stays empty until it is set anew.
    m.SetRegistryBaseURL("https://ignored.test");
  }
  EXPECT_EQ(m.registryURL(), "");
  // An unchanged count afterwards proves that the refusal happened before anything was sent.
  const size_t requests = reg.Requests().size();
  auto offResult = m.RefreshRegistry(CancelToken());
  ASSERT_FALSE(offResult.status);
  EXPECT_EQ(offResult.status.error().text(), "Connector Registry 地址不可用");
  EXPECT_EQ(m.registryError(), "Connector Registry 返回 HTTP 500");
  EXPECT_EQ(reg.Requests().size(), requests);
}

TEST(ConnectorRegistry, DroppedEntryClosesSessionsRemovesToolsKeepsSettings) {
  REQUIRE_COMPONENT(RegistryFixtureUnavailable());
  ConnectorRegistryFixture f;
  RegistryFixture reg(f.dir);
  ASSERT_TRUE(reg.up());
  // Both files must exist before Make(), because the manager takes its starting catalog and state
  // from them.
  WriteFileOrDie(f.root + "/registry/catalog.json",
                 json{{"schemaVersion", 2}, {"items", {addonEntry("addon")}}}.dump());
  // The default instance is keyed by the connector id itself, while "addon-two" is a further
  // instance of the same connector. The stored manifest carries the entry's version, 1.0.0, and
  // supplies the tool that is routed below.
  WriteFileOrDie(f.root + "/state.json",
                 json{{"schemaVersion", 5},
                      {"instances",
                       {{"addon", {{"connectorId", "addon"}, {"displayName", "Mine"}, {"enabled", true}}},
                        {"addon-two", {{"connectorId", "addon"}, {"alias", "two"}, {"enabled", true}}}}},
                      {"manifests",
                       {{"addon", {{"connectorVersion", "1.0.0"}, {"tools", {{{"name", "echo"}}}}}}}}}
                     .dump());
  ScopedEnv env(kConnectorRegistryURLEnv, reg.Url("/catalog"));
  auto& m = f.Make();
  m.SetRegistryBaseURL("");
  // Both clients share this counter, so the expected total of 2 means one close for each instance.
  std::atomic<int> closes{0};
  ASSERT_TRUE(m.attachRuntimeClientForTest("addon", std::make_shared<CountingClient>(&closes)));
  ASSERT_TRUE(m.attachRuntimeClientForTest("addon-two", std::make_shared<CountingClient>(&closes)));
  bool routed = false;
  for (const auto& t : m.RoutedTools()) routed = routed || t.ConnectorID == "addon";
  // Without this, the later check that no addon tool is routed could pass for the wrong reason.
  ASSERT_TRUE(routed);

  // An empty item list is a valid catalog, unlike the failures above, so it is applied and drops
  // the entry.
  reg.Routes({{"/catalog", {{"body", RegistryFixture::Envelope({{"items", json::array()}})}}}});
  auto r = m.RefreshRegistry(CancelToken());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(closes, 2) << "the default and the further instance lose their sessions";
  EXPECT_FALSE(m.runtime("addon"));
  EXPECT_FALSE(m.manifests().contains("addon"));
  // The further instance keeps its runtime record and loses only the client, whereas the default
  // instance's record is gone altogether.
  EXPECT_FALSE(m.runtime("addon-two")->Client);
  EXPECT_EQ(r.snapshot.find("addon"), nullptr);
  for (const auto& t : m.RoutedTools()) EXPECT_NE(t.ConnectorID, "addon");
  EXPECT_EQ(m.instances().at("addon").DisplayName, "Mine");
  EXPECT_TRUE(m.instances().contains("addon-two"));

  // The entry comes back with its settings.
  reg.Routes({{"/catalog", {{"body", RegistryFixture::Envelope({{"items", {addonEntry("addon")}}})}}}});
  auto back = m.RefreshRegistry(CancelToken());
  ASSERT_TRUE(back.status) << back.status.error().text();
  ASSERT_NE(back.snapshot.find("addon"), nullptr);
  // The name comes from the stored instance and not from the entry, which would say "Addon addon".
  EXPECT_EQ(back.snapshot.find("addon")->DisplayName, "Mine");
  EXPECT_EQ(m.runtime("addon")->State, "disconnected");
}

TEST(ConnectorRegistry, OverlappingRefreshesWriteOneValidCache) {
  REQUIRE_COMPONENT(RegistryFixtureUnavailable());
  ConnectorRegistryFixture f;
  RegistryFixture reg(f.dir);
  ASSERT_TRUE(reg.up());
  json items = json::array();
  for (int i = 0; i < 40; ++i) items.push_back(addonEntry("addon" + std::to_string(i)));
  // The same answer serves every request, so whichever refresh writes last, the expected file is
  // the same.
  reg.Routes({{"/catalog", {{"body", RegistryFixture::Envelope({{"items", items}})}}}});
  ScopedEnv env(kConnectorRegistryURLEnv, reg.Url("/catalog"));
  auto& m = f.Make();
  m.SetRegistryBaseURL("");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (m.RefreshRegistry(CancelToken()).status) ++ok;
    });
  }
  // All writers must be finished before the file is read. The threads also capture locals by
  // reference, so they may not outlive this scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  auto saved = ParseJSON(ReadFileOrEmpty(f.root + "/registry/catalog.json"));
  ASSERT_TRUE(saved);
  // Parsing rules out interleaved writes, and the exact count rules out lost or doubled entries:
  // the 40 addons plus the built-ins.
  EXPECT_EQ((*saved)["items"].size(), 40u + builtinCanvasConnectorCatalog().size());
  EXPECT_FALSE(std::filesystem::exists(f.root + "/registry/catalog.json.tmp"));
}

}  // namespace
}  // namespace quarnel::connectors
