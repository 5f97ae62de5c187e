// The connector catalog (normalisation, merge, Blender migration) and eligibility on this
// machine, with the platform facts injected.
#include "connectors/connector_catalog.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "connectors/connector_eligibility.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

// Builds the smallest manifest that the tests start from. Enabled and Driver stay at their
// defaults, so a test about transports has to set Enabled itself: the "odd" case below shows that
// a disabled entry is not held to the transport rules.
CanvasConnectorManifest entry(std::string id) {
  CanvasConnectorManifest m;
  m.ID = std::move(id);
  m.Name = "N";
  m.Transport = "native";
  return m;
}

// Returns "" when the entry is accepted, so comparing with "" means "passes". The normalised
// manifest is dropped here; tests that inspect it call the normaliser directly.
std::string connectorCatalogErrorOf(const CanvasConnectorManifest& m) {
  auto r = normalizeCanvasConnectorManifest(m);
  return r ? std::string() : r.error().text();
}

TEST(ConnectorCatalog, EntryNormalisationChecks) {
  auto stdio = [](std::string id) {
    auto m = entry(std::move(id));
    m.Transport = "stdio";
    m.Command = "x";
    return m;
  };
  // The id length is bounded on both sides: one character is refused, 1 + 64 = 65 is refused and 1
  // + 63 = 64 is accepted. The two-character ids below pass as well.
  EXPECT_EQ(connectorCatalogErrorOf(stdio("a")), "Connector Manifest id 或 name 无效");
  EXPECT_EQ(connectorCatalogErrorOf(stdio("a" + std::string(64, 'b'))), "Connector Manifest id 或 name 无效");
  EXPECT_EQ(connectorCatalogErrorOf(stdio("a" + std::string(63, 'b'))), "");

  // The port is probed on each side of its upper limit, 65535 and 65536, and with a negative
  // number. The message carries the entry's id, which tells a user which registry entry to look
  // at.
  auto port = stdio("p1");
  port.DefaultPort = 65535;
  EXPECT_EQ(connectorCatalogErrorOf(port), "");
  port.DefaultPort = 65536;
  EXPECT_EQ(connectorCatalogErrorOf(port), "Connector p1 defaultPort 无效");
  port.DefaultPort = -1;
  EXPECT_EQ(connectorCatalogErrorOf(port), "Connector p1 defaultPort 无效");

  auto rollout = stdio("r1");
  rollout.RolloutPercentage = 100;
  EXPECT_EQ(connectorCatalogErrorOf(rollout), "");
  rollout.RolloutPercentage = 101;
  EXPECT_EQ(connectorCatalogErrorOf(rollout), "Connector r1 rolloutPercentage 无效");

  // A name may not start with a digit or contain a hyphen, while a leading underscore followed by
  // a capital and a digit is fine. Each map holds one name, so a refusal can only come from that
  // name.
  for (const char* bad : {"1A", "A-B"}) {
    auto env = stdio("e1");
    env.Environment = std::map<std::string, std::string>{{bad, "v"}};
    EXPECT_EQ(connectorCatalogErrorOf(env), "Connector e1 env 名称无效") << bad;
  }
  auto goodEnv = stdio("e2");
  goodEnv.Environment = std::map<std::string, std::string>{{"_A1", "v"}};
  EXPECT_EQ(connectorCatalogErrorOf(goodEnv), "");

  // The id is trimmed and lowercased before it is used, hence "ssh" in the message for " SSH ". A
  // native entry whose driver does not fit its id is refused, whereas an empty driver is filled in
  // as "ssh".
  auto ssh = entry(" SSH ");
  ssh.Enabled = true;
  ssh.Driver = "comfyui";
  EXPECT_EQ(connectorCatalogErrorOf(ssh), "Connector ssh native transport 不受支持");
  ssh.Driver = "";
  auto sshOK = normalizeCanvasConnectorManifest(ssh);
  ASSERT_TRUE(sshOK) << sshOK.error().text();
  EXPECT_EQ(sshOK->Driver, "ssh");
  EXPECT_EQ(sshOK->SchemaVersion, 2);
  // Normalisation turns a missing map into one that is present but empty. The first operand guards
  // the dereference in the second.
  EXPECT_TRUE(sshOK->MinimumOSVersions && sshOK->MinimumOSVersions->empty());

  // The same unknown transport passes while the entry is disabled and fails once it is enabled, so
  // a registry can carry an entry this client cannot run as long as it is switched off.
  auto odd = entry("odd");
  odd.Transport = "carrier-pigeon";
  EXPECT_EQ(connectorCatalogErrorOf(odd), "");
  odd.Enabled = true;
  EXPECT_EQ(connectorCatalogErrorOf(odd), "Connector odd transport 不受支持");

  auto http = entry("web");
  http.Transport = "Streamable HTTP";
  http.Enabled = true;
  http.DefaultURL = "ftp://x";
  EXPECT_EQ(connectorCatalogErrorOf(http), "Connector web serverUrl 无效: MCP Server URL 必须是有效的 http 或 https 地址");
  // The address loses its surrounding blanks but keeps its capital scheme: the scheme is compared
  // without regard to case and is not rewritten. The transport, by contrast, is rewritten from
  // "Streamable HTTP" to its canonical spelling.
  http.DefaultURL = " HTTPS://mcp.example.test/mcp ";
  auto httpOK = normalizeCanvasConnectorManifest(http);
  ASSERT_TRUE(httpOK);
  EXPECT_EQ(httpOK->Transport, "streamable-http");
  EXPECT_EQ(httpOK->DefaultURL, "HTTPS://mcp.example.test/mcp");

  auto schema = stdio("s1");
  schema.SchemaVersion = 3;
  EXPECT_EQ(connectorCatalogErrorOf(schema), "Connector s1 使用不支持的 schemaVersion");
  auto minimum = stdio("m1");
  minimum.MinimumOSVersions = std::map<std::string, std::string>{{" Linux ", " "}};
  EXPECT_EQ(connectorCatalogErrorOf(minimum), "Connector m1 minimumOSVersions 无效");
}

TEST(ConnectorCatalog, CatalogLimitsDuplicatesAndOrder) {
  // The id "!" is too short to be valid and is repeated 501 times, yet the error is about the
  // count. The size limit therefore has to be tested before entries are normalised or compared.
  std::vector<CanvasConnectorManifest> many(501, entry("!"));
  EXPECT_EQ(normalizeCanvasConnectorCatalog(many).error().text(), "Connector Registry 条目过多");

  auto a = entry("dup");
  // Duplicates are found on normalised ids: " DUP " and "dup" differ as text but collide after
  // trimming and lowercasing.
  auto b = entry(" DUP ");
  EXPECT_EQ(normalizeCanvasConnectorCatalog({a, b}).error().text(), "Connector Registry 包含重复 id: dup");

  // The input order is zeta, alpha, beta. Beta has no order of its own and comes before the two
  // fives, which are then ordered by id, so alpha passes zeta.
  auto x = entry("zeta"), y = entry("alpha"), z = entry("beta");
  x.SortOrder = 5;
  y.SortOrder = 5;
  auto sorted = normalizeCanvasConnectorCatalog({x, y, z});
  ASSERT_TRUE(sorted);
  std::vector<std::string> ids;
  for (const auto& e : *sorted) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"beta", "alpha", "zeta"}));
}

TEST(ConnectorCatalog, MergeChangesOnlyDisplayAndRolloutFields) {
  // This entry tries to replace the transport and address of a built-in. Only Enabled is taken
  // over; the blank name falls back to the built-in one, and "GitHub " still matches the id
  // "github".
  auto gh = entry("GitHub ");
  gh.Enabled = false;
  gh.Transport = "stdio";
  gh.DefaultURL = "http://evil.test";
  gh.Name = "  ";
  auto tts = entry("tts");
  tts.Enabled = true;
  // An explicit 0 must survive the merge. If it were taken for "not set", a registry could not
  // close a rollout completely.
  tts.RolloutPercentage = 0;
  auto remotion = entry("remotion");
  remotion.Enabled = true;
  remotion.RolloutPercentage = 100;
  auto extra = entry("extra");
  auto merged = mergeCanvasConnectorBuiltins({gh, tts, remotion, extra});
  // Returns a copy of the entry. An unknown id records a failure and yields a blank manifest, so
  // the remaining checks still run.
  auto find = [&](const std::string& id) {
    for (const auto& e : merged) {
      if (e.ID == id) return e;
    }
    ADD_FAILURE() << id;
    return CanvasConnectorManifest{};
  };
  auto github = find("github");
  EXPECT_FALSE(github.Enabled);
  EXPECT_EQ(github.Transport, "streamable-http");
  EXPECT_EQ(github.DefaultURL, builtinCanvasConnectorCatalog()[1].DefaultURL);
  EXPECT_EQ(github.Name, "GitHub");
  EXPECT_TRUE(github.Official);
  auto t = find("tts");
  EXPECT_EQ(t.FeatureFlag, "");
  EXPECT_EQ(t.RolloutPercentage, 0);
  // The registry entry gave no order, so the built-in's 50 stays. Further down an explicit 5
  // replaces it and moves the entry ahead of blender.
  EXPECT_EQ(find("remotion").SortOrder, 50);
  EXPECT_EQ(merged.front().ID, "extra");  // no sortOrder sorts first

  remotion.SortOrder = 5;
  auto moved = mergeCanvasConnectorBuiltins({remotion});
  EXPECT_EQ(moved[0].ID, "remotion");
  EXPECT_EQ(moved[1].ID, "blender");
}

TEST(ConnectorCatalog, BlenderMigration) {
  auto b = entry("blender");
  // The launcher is recognised by its file name alone, ignoring the directory, the letter case and
  // the .exe suffix.
  b.Command = "/opt/tools/UVX.exe";
  b.Version = "2.0.0";
  b.Args = {"blender-mcp"};
  b.InstallCommand = {"uvx", "blender-mcp", "install-addon"};
  b.Environment = std::map<std::string, std::string>{{"DISABLE_TELEMETRY", "false"}};
  auto m = migrateCanvasConnectorManifest(b);
  // The three-part version is pinned into the package name, giving blender-mcp==2.0.0. The install
  // command gets the same options between its launcher and its trailing install-addon argument.
  EXPECT_EQ(m.Args, (std::vector<std::string>{"--python", "3.11", "--from", "blender-mcp==2.0.0", "blender-mcp"}));
  EXPECT_EQ(m.InstallCommand, (std::vector<std::string>{"uvx", "--python", "3.11", "--from", "blender-mcp==2.0.0",
                                                        "blender-mcp", "install-addon"}));
  // A value the entry already sets wins over the migration's default; only the missing variable is
  // added.
  EXPECT_EQ((*m.Environment)["DISABLE_TELEMETRY"], "false");
  EXPECT_EQ((*m.Environment)["UV_PYTHON_PREFERENCE"], "only-managed");

  // A two-part version is not pinned, so the arguments stay as they were. The environment is still
  // completed: starting from none, it ends with two variables.
  b.Version = "2.0";
  b.Environment.reset();
  auto kept = migrateCanvasConnectorManifest(b);
  EXPECT_EQ(kept.Args, std::vector<std::string>{"blender-mcp"});
  ASSERT_TRUE(kept.Environment);
  EXPECT_EQ(kept.Environment->size(), 2u);

  // The built-ins pass their own normalisation unchanged.
  for (const auto& e : builtinCanvasConnectorCatalog()) {
    auto n = normalizeCanvasConnectorManifest(e);
    ASSERT_TRUE(n) << e.ID << ": " << n.error().text();
    EXPECT_EQ(n->Args, e.Args) << e.ID;
  }
}

TEST(ConnectorCatalog, JSONRoundTripKeepsEveryField) {
  for (const auto& e : builtinCanvasConnectorCatalog()) {
    // Going through text rather than handing over the json object also covers what dumping and
    // parsing do to the values. Comparing whole manifests catches a field left out of either
    // direction, provided a built-in gives it a value other than its default.
    auto back = canvasConnectorManifestFromJSON(json::parse(canvasConnectorManifestToJSON(e).dump()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e) << e.ID;
  }
  // A port written as a string is refused, not converted to a number.
  auto bad = canvasConnectorManifestFromJSON(json{{"id", "x"}, {"defaultPort", "22"}});
  EXPECT_FALSE(bad);
}

// On Linux the minimum is measured against glibc, so facts("linux", ...) has system version 12 but
// compares 2.36. Elsewhere the key is the system itself and the version is the system's, which is
// why osVersion has to be set before minimumCurrent.
canvasConnectorPlatformFacts facts(std::string os, std::string arch) {
  canvasConnectorPlatformFacts f;
  f.clientVersion = "1.8.2";
  f.os = os;
  f.arch = arch;
  f.osVersion = os == "linux" ? "12" : "14.0";
  f.minimumKey = os == "linux" ? "glibc" : os;
  f.minimumCurrent = os == "linux" ? "2.36" : f.osVersion;
  return f;
}

// Keeps the order of the input, so the expected lists below also check that eligibility does not
// reorder entries.
std::vector<std::string> enabledIDs(const std::vector<CanvasConnectorManifest>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e.Enabled) ids.push_back(e.ID);
  }
  return ids;
}

TEST(ConnectorEligibility, BuiltinsPerPlatform) {
  // Rollout is open to all built-ins (100 %).
  auto all = builtinCanvasConnectorCatalog();
  EXPECT_EQ(enabledIDs(applyCanvasConnectorEligibility(all, "/tmp/c", facts("linux", "amd64"))).size(), 7u);

  auto arm = applyCanvasConnectorEligibility(all, "/tmp/c", facts("linux", "arm64"));
  EXPECT_EQ(enabledIDs(arm), (std::vector<std::string>{"blender", "github", "ssh", "remotion", "compute", "cloudmodels"}));
  // Position 3 is the entry absent from the enabled list above. It stays in the result, disabled
  // and with a reason, so positions still match the input.
  EXPECT_EQ(arm[3].CompatibilityReason, "当前操作系统与处理器组合不受此 Connector 支持");

  auto oldLibc = facts("linux", "amd64");
  // One minor version below the required 2.28.
  oldLibc.minimumCurrent = "2.27";
  auto refused = applyCanvasConnectorEligibility(all, "/tmp/c", oldLibc);
  EXPECT_FALSE(refused[4].Enabled);
  EXPECT_EQ(refused[4].CompatibilityReason, "需要 glibc 2.28 或更高版本");

  auto mac = applyCanvasConnectorEligibility(all, "/tmp/c", facts("darwin", "amd64"));
  EXPECT_EQ(enabledIDs(mac), (std::vector<std::string>{"blender", "github", "ssh", "compute", "cloudmodels"}));

  // On macOS, an unreadable system version ("0") refuses an entry with a darwin minimum.
  auto darwinMin = entry("mac-only");
  darwinMin.Enabled = true;
  darwinMin.MinimumOSVersions = std::map<std::string, std::string>{{"darwin", "13.0"}};
  auto macFacts = facts("darwin", "arm64");
  macFacts.minimumCurrent = "0";
  auto r = applyCanvasConnectorEligibility({darwinMin}, "/tmp/c", macFacts);
  EXPECT_EQ(r[0].CompatibilityReason, "需要 darwin 13.0 或更高版本");
  // The input list is not changed.
  EXPECT_TRUE(all[3].Enabled);
}

TEST(ConnectorEligibility, RulesInOrder) {
  auto f = facts("linux", "amd64");
  // Takes the entry by value and forces it enabled and fully rolled out, so neither of these can
  // explain a refusal. An empty reason means eligible.
  auto reason = [&](CanvasConnectorManifest e) {
    e.Enabled = true;
    e.RolloutPercentage = 100;
    return applyCanvasConnectorEligibility({e}, "/tmp/c", f)[0].CompatibilityReason;
  };
  auto e = entry("x");
  // Versions compare number by number: 10 is greater than 2, so client 1.8.2 is too old, although
  // a text comparison would put "1.8.10" first.
  e.MinClientVersion = "1.8.10";
  EXPECT_EQ(reason(e), "需要升级 Quarnel 至 1.8.10 或更高版本");
  for (const char* ok : {"v1.8.2", "1.8.2.0", "1.8"}) {
    e.MinClientVersion = ok;
    EXPECT_EQ(reason(e), "") << ok;
  }
  e.MinClientVersion = "";
  e.SupportedOS = {"Linux "};
  EXPECT_EQ(reason(e), "");
  e.SupportedOS = {"darwin"};
  EXPECT_EQ(reason(e), "当前操作系统不受此 Connector 支持");
  // The same entry is reused, so the failing rule is cleared before the next one is tried;
  // otherwise the operating system message would hide the architecture one.
  e.SupportedOS = {};
  e.SupportedArch = {"arm64"};
  EXPECT_EQ(reason(e), "当前处理器架构不受此 Connector 支持");
  e.SupportedArch = {};
  e.RequiredCapabilities = {" MCP.STDIO "};
  EXPECT_EQ(reason(e), "");
  // Only the capability that is lacking is named, not the whole list.
  e.RequiredCapabilities = {"mcp.stdio", "x"};
  EXPECT_EQ(reason(e), "当前客户端缺少能力: x");

  // A suffix such as "-beta" does not count, so 1.9-beta equals 1.9 and is still above 1.8.99.
  // Blanks and a leading v are ignored too: " v2 " compares as 2.
  EXPECT_EQ(compareCanvasConnectorVersion("1.9-beta", "1.9"), 0);
  EXPECT_EQ(compareCanvasConnectorVersion("1.9-beta", "1.8.99"), 1);
  EXPECT_EQ(compareCanvasConnectorVersion("1.8.2", "1.8.10"), -1);
  EXPECT_EQ(compareCanvasConnectorVersion(" v2 ", "1.99"), 1);
}

TEST(ConnectorEligibility, RolloutBuckets) {
  // The trailing blank is deliberate: the script hashes the flag with it, so trimming the flag
  // before hashing would change the bucket.
  auto e = entry("beta-thing");
  e.FeatureFlag = "flag-x ";
  // The bucket as an independent implementation (Python's hashlib) computes it.
  std::string script =
      "import hashlib;d=hashlib.sha256(b'/data/connectors\\0beta-thing\\0flag-x ').digest();"
      "print((d[0]*256+d[1])%100)";
  // Inside the shell's double quotes \0 stays as it is, and Python's bytes literal turns it into
  // the NUL that separates directory, id and flag. The bucket is the first two digest bytes, high
  // byte first, modulo 100, so it lies in 0 to 99.
  const auto bucket = quarnel::testing::RunShell("python3 -c \"" + script + "\"");
  ASSERT_TRUE(bucket.ok()) << bucket.output;
  int want = std::atoi(bucket.output.c_str());
  EXPECT_EQ(canvasConnectorRolloutBucket("/data/connectors", e), want);
  // The directory is cleaned before hashing; otherwise a doubled or trailing slash would put the
  // same installation into another bucket.
  EXPECT_EQ(canvasConnectorRolloutBucket("/data//connectors/", e), want);

  // An entry is inside when its bucket is below the percentage. With bucket 42, for example, 42
  // percent leaves it outside and 43 lets it in.
  e.RolloutPercentage = want;
  EXPECT_TRUE(canvasConnectorOutsideRollout("/data/connectors", e));
  e.RolloutPercentage = want + 1;
  EXPECT_FALSE(canvasConnectorOutsideRollout("/data/connectors", e));
  e.RolloutPercentage = 0;
  EXPECT_TRUE(canvasConnectorOutsideRollout("/data/connectors", e));
  // A flag of blanks counts as no flag, and without a flag the percentage is not applied, even at
  // 0.
  e.FeatureFlag = "  ";
  EXPECT_FALSE(canvasConnectorOutsideRollout("/data/connectors", e));
}

TEST(ConnectorEligibility, OSReleaseVersion) {
  EXPECT_EQ(parseOSReleaseVersionID("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(parseOSReleaseVersionID("VERSION_ID=24.04"), "24.04");
  EXPECT_EQ(parseOSReleaseVersionID("NAME=x"), "0");
  // This reads the machine the test runs on, so only a non-empty answer can be expected.
  EXPECT_NE(canvasConnectorCurrentOSVersion(), "");
}

}  // namespace
}  // namespace quarnel::connectors
