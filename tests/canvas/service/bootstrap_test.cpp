// The bootstrap the interface loads first, and the MCP runtime snapshot.
#include <fmt/format.h>

#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;

// Checks what GetBootstrap and GetMCPRuntimeSnapshot return, both as structs and as the JSON they
// turn into. State is planted first through PersistenceTestPeer (logs, recent projects, a cached
// project marked as current, MCP settings) and the result is read afterwards. The skill test
// instead writes a folder to disk before the service is made and follows it into the result and
// the registry file. The last test needs no service: it calls a free function on image workspaces
// built in memory.
constexpr const char* kSecret = "eyPcCLEeLOPrVsO7yW6kCGpcyBwpzthe";

class BootstrapTest : public PersistenceTest {
 protected:
  // Ids rise with the loop, so the log appended last is canvas-log-(logs-1). The recent index also
  // serves as the minute of lastOpenedAt, which stays a valid time for up to 60 entries.
  void fill(CanvasService& s, int logs, int recent) {
    for (int i = 0; i < logs; ++i) {
      CanvasLogEntry e;
      e.id = fmt::format("canvas-log-{}", i);
      e.time = "2026-01-01T00:00:00Z";
      PersistenceTestPeer::appendLog(s, e);
    }
    std::vector<CanvasRecentProject> list;
    for (int i = 0; i < recent; ++i) {
      CanvasRecentProject e;
      e.id = fmt::format("r{:02d}", i);
      e.lastOpenedAt = fmt::format("2026-01-01T00:{:02d}:00Z", i);
      list.push_back(e);
    }
    PersistenceTestPeer::setRecent(s, list);
  }
};

TEST_F(BootstrapTest, HeadsOfTheListsAndTheCurrentProject) {
  struct Case {
    int logs, recent;
    size_t wantLogs, wantRecent;
  };
  // 200 logs and 50 recent projects are both cut to 20, while 3 and 5 lie under the limit and come
  // back whole. The zeros show that one empty list does not affect the other.
  const Case cases[] = {{200, 50, 20, 20}, {3, 0, 3, 0}, {0, 5, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} logs, {} recent", c.logs, c.recent));
    // A new directory and service for each row keep the logs of one row out of the counts of the
    // next.
    TempDir fresh;
    auto made = NewCanvasService(fresh.Sub("b"), nullptr);
    ASSERT_TRUE(made.has_value());
    CanvasService& s = **made;
    fill(s, c.logs, c.recent);
    auto b = s.GetBootstrap();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->logs.size(), c.wantLogs);
    // With 200 logs the first entry must be canvas-log-199, so the 20 kept are taken from the
    // newest end. The guard is needed because front() on an empty vector is undefined.
    if (c.logs > 0) {
      EXPECT_EQ(b->logs.front().id, fmt::format("canvas-log-{}", c.logs - 1)) << "newest first";
    }
    EXPECT_EQ(b->recentProjects.size(), c.wantRecent);
    // The total counts the list before the cut: 50 recent projects give 20 entries and a total of
    // 50.
    EXPECT_EQ(b->recentProjectsTotal, c.recent);
    const json j = *b;
    // Nothing has been set as current, so these keys must be missing altogether, not present as
    // null or an empty list.
    EXPECT_FALSE(j.contains("currentProject"));
    EXPECT_FALSE(j.contains("projects"));
    EXPECT_TRUE(j.contains("mcpConfig"));
    EXPECT_TRUE(j.contains("mcpStatus"));
    // A total of zero is left out of the JSON, so a reader has to take the missing key as 0.
    EXPECT_EQ(j.contains("recentProjectsTotal"), c.recent > 0);
  }

  // Now a project is cached and then named as current by the same id. It must show up in three
  // places: currentProject, the one-element projects list and the MCP status.
  auto s = make();
  ASSERT_NE(s, nullptr);
  CanvasProject p = project("cur", "Current");
  PersistenceTestPeer::putCached(*s, p);
  PersistenceTestPeer::setCurrent(*s, "cur");
  auto b = s->GetBootstrap();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->currentProject.has_value());
  EXPECT_EQ(b->currentProject->name, "Current");
  ASSERT_EQ(b->projects.size(), 1u);
  EXPECT_EQ(b->mcpStatus.CurrentCanvasID, "cur");
}

TEST_F(BootstrapTest, TunnelSecretsNeverAppear) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  // The token sits both in its own field and inside a command line, because blanking the field
  // alone would still let it out through the command.
  PersistenceTestPeer::editConfig(*s, [](mcp::CanvasMCPConfig& c) {
    c.CloudflareRunCommand = std::string("cloudflared tunnel run --token ") + kSecret;
    c.CloudflareTunnelToken = kSecret;
  });
  auto b = s->GetBootstrap();
  ASSERT_TRUE(b.has_value());
  auto snapshot = s->GetMCPRuntimeSnapshot();
  ASSERT_TRUE(snapshot.has_value());
  // Searching the serialised text catches a leak in any nested object. The planted token ends in
  // the plain letters "secret", so that search finds it, and for the same reason no other value in
  // these results may contain the word. The key name is looked for separately, since it must be
  // gone even if its value were blank.
  for (const std::string& text : {json(*b).dump(), json(*snapshot).dump(), json(snapshot->Bootstrap()).dump()}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("cloudflareTunnelToken"), std::string::npos);
  }
  // Hiding the token must work on a copy; clearing it in the stored config would pass the checks
  // above and lose the setting.
  EXPECT_EQ(s->mcpConfig().CloudflareTunnelToken, kSecret) << "the service itself keeps it";
}

TEST_F(BootstrapTest, RuntimeSnapshotCarriesOnlyTheServicesOwnFields) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  struct Case {
    int level;
    const char* mode;
    int port;
    int wantLevel;
    const char* wantMode;
    const char* wantBase;
  };
  // Level 3 is reported as 5, while 1 and 6 pass unchanged. An empty or all-space mode becomes
  // local_only. Port 0 means not running and gives an empty base URL.
  const Case cases[] = {
      {3, "", 20777, 5, "local_only", "http://127.0.0.1:20777"},
      {1, "custom_public_tunnel", 0, 1, "custom_public_tunnel", ""},
      {6, "  ", 20801, 6, "local_only", "http://127.0.0.1:20801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The rows share one service, so each row overwrites the level, mode, error and runtime values
    // that it checks.
    PersistenceTestPeer::editConfig(*s, [&](mcp::CanvasMCPConfig& cfg) {
      cfg.PermissionLevel = c.level;
      cfg.CurrentConnectionMode = c.mode;
      cfg.PublicLastError = "last";
    });
    PersistenceTestPeer::setMCPRuntime(*s, c.port > 0, c.port, 2);
    auto snap = s->GetMCPRuntimeSnapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->mcpStatus.PermissionLevel, c.wantLevel);
    EXPECT_EQ(snap->mcpStatus.ConnectionMode, c.wantMode);
    EXPECT_EQ(snap->mcpStatus.LocalBaseURL, c.wantBase);
    // The test on the first character makes an empty base expect an empty URL instead of a bare
    // "/mcp"; port 20777 expects the base followed by "/mcp".
    EXPECT_EQ(snap->mcpStatus.LocalURL, *c.wantBase ? std::string(c.wantBase) + "/mcp" : "");
    EXPECT_EQ(snap->mcpStatus.LocalRunning, c.port > 0);
    EXPECT_EQ(snap->mcpStatus.ActiveCalls, 2);
    EXPECT_EQ(snap->mcpStatus.LastError, "last");
    EXPECT_FALSE(snap->currentProject.has_value());
  }

  // The project holds parts the reduced copy keeps (paths, entry file, pending patch) and parts it
  // drops (workspace texts, version history). This has to follow the loop, which expects no
  // current project.
  CanvasProject p = project("cur", "Current");
  p.rootPath = "/r";
  p.entryFile = "index.html";
  p.workspace.html["index.html"] = "<p>big</p>";
  p.pendingPatchProposals.push_back({"pp1", "cur", "patch", "pending", "", "", "diff", {}, {}, "t", ""});
  p.versionHistory.push_back({"v1", "k", "l", "", "", "", "", "t", false});
  PersistenceTestPeer::putCached(*s, p);
  PersistenceTestPeer::setCurrent(*s, "cur");
  auto snap = s->GetMCPRuntimeSnapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(snap->currentProject.has_value());
  const CanvasProject& reduced = *snap->currentProject;
  EXPECT_EQ(reduced.entryFile, "index.html");
  EXPECT_EQ(reduced.rootPath, "/r");
  EXPECT_EQ(reduced.pendingPatchProposals.size(), 1u);
  EXPECT_TRUE(reduced.workspace.html.empty());
  EXPECT_TRUE(reduced.versionHistory.empty());
  EXPECT_TRUE(reduced.createdAt.empty());
  EXPECT_EQ(snap->mcpStatus.CurrentCanvasName, "Current");

  // Unlike GetBootstrap, the bootstrap built from a snapshot has no projects key even with a
  // current project set, and logs and the recent total are absent too.
  const json fromSnapshot = snap->Bootstrap();
  EXPECT_TRUE(fromSnapshot.contains("currentProject"));
  EXPECT_FALSE(fromSnapshot.contains("projects"));
  EXPECT_FALSE(fromSnapshot.contains("logs"));
  EXPECT_FALSE(fromSnapshot.contains("recentProjectsTotal"));
}

TEST_F(BootstrapTest, TheFirstBootstrapFillsTheGlobalSkillList) {
  WriteFileOrDie(root() + "/global_skills/Charts/SKILL.md", "description: Draws charts\n");
  auto s = make();
  ASSERT_NE(s, nullptr);
  // Making the service does not write the registry; the first GetBootstrap does, as the same check
  // further down shows.
  EXPECT_FALSE(exists(root() + "/skill_registry.json"));
  auto b = s->GetBootstrap();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->globalSkills.size(), 1u);
  EXPECT_EQ(b->globalSkills[0].id, "global:Charts");
  EXPECT_EQ(b->globalSkills[0].installSequence, 1u);
  // The registry key is the folder name in lower case, while the id keeps the case: Charts gives
  // "global:Charts" but is stored under "charts".
  EXPECT_EQ(s->skills().skillRegistry().skills.count("charts"), 1u);
  EXPECT_TRUE(exists(root() + "/skill_registry.json"));
  // Answered from the cache afterwards: a folder added by hand shows only after a refresh.
  WriteFileOrDie(root() + "/global_skills/Maps/SKILL.md", "# Maps\n");
  // Two skill folders exist by now, so a new scan would give 2.
  EXPECT_EQ(s->GetBootstrap()->globalSkills.size(), 1u);
}

TEST(CanvasImageHydration, MissingImageDataNeedsARead) {
  struct Case {
    const char* name;
    CanvasImageWorkspace pm;
    bool needs;
  };
  CanvasImageWorkspace none;
  CanvasImageWorkspace original;
  original.imagePath = "generated/a.png";
  // Each workspace is a copy of an earlier one plus one change, so neighbouring rows differ in a
  // single detail and the order of these statements matters.
  CanvasImageWorkspace originalLoaded = original;
  originalLoaded.img = "data:image/png;base64,AA";
  CanvasImageWorkspace version = originalLoaded;
  version.versions.push_back({"v1", "k", "l", "generated/b.png", "", "", "", "t", false});
  CanvasImageWorkspace versionLoaded = version;
  versionLoaded.versions[0].dataUrl = "data:image/png;base64,BB";
  // A path without its data calls for a read, and an empty workspace has nothing to load. The
  // fourth row shows that a loaded original does not hide a version that still lacks its data.
  const Case cases[] = {{"empty", none, false},
                        {"original without data", original, true},
                        {"original with data", originalLoaded, false},
                        {"version without data", version, true},
                        {"all loaded", versionLoaded, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canvasImageWorkspaceNeedsHydration(c.pm), c.needs);
  }
}

}  // namespace
}  // namespace quarnel::canvas
