// Loading "state.json" as a stream, and the migration of its first layout.
#include <fmt/format.h>

#include "base/strings.h"
#include "canvas/state/json_stream.h"
#include "canvas/state/load.h"
#include "canvas/tunnel/token.h"
#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;

// Starts a service on a hand-written "state.json" and compares three results: the configuration
// and projects in memory, the files left on disk, and how many writes the probe saw. A file of the
// first layout is copied to a backup, its records are split into one file per project, and the
// state file is rewritten without them. A version 2 file without records or a tunnel token is read
// and left alone. A file that cannot be read stops the construction before anything is changed.
// The last two tests use the stream reader alone. This token is the value searched for wherever it
// must have gone or must not remain.
constexpr const char* kLegacyToken = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJsZWdhY3kifQ";

// A first-layout state file: `records` project records (ids canvas-00 ...), the current one
// canvas-07, a recent list with a pinned entry for canvas-03 and a stale entry for a project
// not in the file, and a tunnel token left in the configuration.
std::string legacyStateFile(int records) {
  json projects = json::array();
  for (int i = 0; i < records; ++i) {
    const std::string id = fmt::format("canvas-{:02d}", i);
    // The records carry keys that the migration must drop. The type alternates with i % 3, so 0, 3
    // and 6 are markdown, and the day is 1 + i % 28, which stays a valid date for any count: i =
    // 27 gives 28, i = 28 gives 01 again.
    projects.push_back({
        {"id", id},
        {"name", fmt::format("Project {:02d}", i)},
        {"kind", "web"},
        {"projectType", i % 3 == 0 ? "markdown" : "html"},
        {"rootPath", "/data/projects/" + id + "/workspace"},
        {"managedRootPath", "/must/not/be/read"},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"updatedAt", fmt::format("2025-03-{:02d}T10:00:00Z", 1 + i % 28)},
        {"lastOpenedAt", "2025-03-01T10:00:00Z"},
        {"workspace",
         {{"tab", "html"},
          {"html", {{"index.html", "<p>" + id + "</p>"}}},
          {"entries", json::array({{{"path", "x"}, {"name", "x"}, {"kind", "file"}, {"text", true}}})}}},
        {"legacyOnlyKey", 42},
    });
  }
  // The recent entry for canvas-03 has a pin but an empty name, so a correct merge takes the pin
  // from here and the name from the project record. The entry "gone" has no record to merge with.
  json state = {
      {"schemaVersion", 1},
      {"config",
       {{"enabled", true},
        {"token", "canvas-token-kept"},
        {"preferredPort", 20777},
        {"cloudflareTunnelToken", kLegacyToken}}},
      {"currentProjectId", "canvas-07"},
      {"recentProjects",
       json::array({{{"id", "canvas-03"}, {"name", ""}, {"pinnedAt", "2025-02-01T00:00:00.5Z"},
                     {"lastOpenedAt", "2025-02-01T00:00:00Z"}},
                    {{"id", "gone"}, {"name", "Gone"}, {"lastOpenedAt", "2024-01-01T00:00:00Z"}}})},
      {"projects", projects},
      {"logs", json::array({{{"id", "canvas-log-1"}, {"time", "2025-01-01T00:00:00Z"}}})},
  };
  return state.dump(2);
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class StateLoadTest : public PersistenceTest {};

TEST_F(StateLoadTest, ALegacyFileOfSixtyProjectsIsMigratedOnceWithProgressAndItsTokenMoved) {
  const std::string original = legacyStateFile(60);
  WriteFileOrDie(statePath(), original);
  RecordingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);

  std::vector<json> progress = sink.payloads("canvas:state-migration-progress");
  // One event per 25 records and one at the end: 60 records give 25, 50 and 60.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], (json{{"completed", 25}, {"total", 60}}));
  EXPECT_EQ(progress[1], (json{{"completed", 50}, {"total", 60}}));
  EXPECT_EQ(progress[2], (json{{"completed", 60}, {"total", 60}}));

  const std::string backup = root() + "/state.v1.backup.json";
  // Compared with the text written above and not as parsed JSON, so even a change of indentation
  // would fail.
  EXPECT_EQ(ReadFileOrEmpty(backup), original) << "a byte copy";
  EXPECT_EQ(modeOf(backup), 0600u) << "it holds the MCP token";

  // Every record has its own state file, in the present layout.
  for (int i = 0; i < 60; ++i) {
    const json stored = readJSON(projectFile(fmt::format("canvas-{:02d}", i)));
    ASSERT_EQ(stored["schemaVersion"], 2) << i;
    // The first-layout key must not come through. In a version 2 project file the same key is
    // honoured as a directory override, so carrying it over would redirect the project.
    EXPECT_FALSE(stored["project"].contains("managedRootPath"));
    EXPECT_FALSE(stored["project"]["workspace"].contains("entries"));
    EXPECT_FALSE(stored["project"].contains("legacyOnlyKey"));
  }
  // Of the 60 migrated projects just the current one is held in memory; the others stay on disk.
  EXPECT_EQ(PersistenceTestPeer::cachedIDs(*s), std::vector<std::string>{"canvas-07"});
  EXPECT_EQ(PersistenceTestPeer::cacheOrder(*s), std::vector<std::string>{"canvas-07"});

  const auto recent = s->ListRecentProjects(0, 100);
  EXPECT_EQ(recent.total, 61) << "60 migrated and the stale entry";
  // All records were last opened at the same time, later than the pinned entry says, so the first
  // place comes from the pin.
  EXPECT_EQ(recent.items[0].id, "canvas-03") << "the pin survives the merge";
  EXPECT_EQ(recent.items[0].name, "Project 03");
  EXPECT_EQ(recent.items[0].pinnedAt, "2025-02-01T00:00:00.5Z");
  // Its last opening in 2024 is older than that of the migrated projects, and it has no pin.
  EXPECT_EQ(recent.items.back().id, "gone");

  // The token is in its private file; state.json is version 2 without projects or secrets.
  EXPECT_EQ(mcp::readCanvasCloudflareToken(root()).value_or(""), kLegacyToken);
  EXPECT_EQ(modeOf(mcp::canvasCloudflareTokenFilePath(root())), 0600u);
  // The raw text is kept besides the parsed form, so the token is looked for in the whole file and
  // not just under its old key.
  const std::string rewritten = ReadFileOrEmpty(statePath());
  const json state = readJSON(statePath());
  EXPECT_EQ(state["schemaVersion"], 2);
  EXPECT_FALSE(state.contains("projects"));
  EXPECT_EQ(rewritten.find(kLegacyToken), std::string::npos);
  EXPECT_EQ(state["config"]["token"], "canvas-token-kept");
  EXPECT_EQ(state["currentProjectId"], "canvas-07");
  EXPECT_EQ(state["recentProjects"].size(), 61u);
  // The loaded configuration is cleared as well; otherwise a later save could carry the token back
  // into the file.
  EXPECT_EQ(s->mcpConfig().CloudflareTunnelToken, "");
  ASSERT_TRUE(s->Close().has_value());

  // The next start takes the version 2 path; a new first-layout file later finds the backup
  // there and leaves it alone.
  s.reset();
  RecordingSink again;
  auto second = make(&again);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(again.payloads("canvas:state-migration-progress").empty());
  EXPECT_EQ(PersistenceTestPeer::cachedIDs(*second), std::vector<std::string>{"canvas-07"});
  // The second service is gone before the state file is replaced, so it cannot write over the new
  // content.
  second.reset();
  // Two records instead of sixty make the file differ from the backup, so a replaced backup would
  // be noticed.
  WriteFileOrDie(statePath(), legacyStateFile(2));
  auto third = make();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(ReadFileOrEmpty(backup), original) << "never replaced";
}

TEST_F(StateLoadTest, RecordsWhoseIdCannotNameAFileAreSkippedButCounted) {
  // One id climbs out of the folder, one record has no id and one is good. The current project is
  // the good one, so the construction can finish.
  json state = {{"schemaVersion", 1},
                {"currentProjectId", "ok"},
                {"projects", json::array({{{"id", "../../escape"}, {"name", "evil"}},
                                          {{"name", "no id"}},
                                          {{"id", "ok"}, {"name", "fine"}, {"kind", "web"}}})}};
  WriteFileOrDie(statePath(), state.dump());
  RecordingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);
  auto progress = sink.payloads("canvas:state-migration-progress");
  ASSERT_EQ(progress.size(), 1u);
  // Completed counts the records gone through, not the files written: 3 of 3, although one file
  // results.
  EXPECT_EQ(progress[0], (json{{"completed", 3}, {"total", 3}}));
  // Joined to the folder of project files without a check, the id would land in a folder above it,
  // so the test looks there.
  EXPECT_FALSE(exists(dir.Sub("escape.json")));
  EXPECT_FALSE(exists(root() + "/escape.json"));
  EXPECT_TRUE(exists(projectFile("ok")));
  // Skipped records do not enter the recent list either.
  EXPECT_EQ(s->ListRecentProjects(0, 0).total, 1);
  EXPECT_NE(ReadFileOrEmpty(root() + "/state.v1.backup.json").find("../../escape"), std::string::npos)
      << "the skipped record stays in the backup";
}

TEST_F(StateLoadTest, ConfigurationAndLayoutRulesOfTheLoadedFile) {
  struct Case {
    const char* name;
    std::string content;
    // Stands for the backup and for the rewrite of the state file: both happen or neither does.
    bool backedUp;
    std::function<void(const mcp::CanvasMCPConfig&)> check;
  };
  // A file without a recognised schemaVersion counts as the first layout, which covers the lone
  // brace and the capitalised keys. The port is the first non-zero value of the preferred port,
  // the current port and 20777, so 0 and 20801 give 20801, and 0 and 0 give 20777.
  const Case cases[] = {
      {"only an opening brace", "{", true,
       [](const mcp::CanvasMCPConfig& c) {
         // No token was in the file, so one is generated, recognisable by its prefix.
         EXPECT_TRUE(HasPrefix(c.Token, "canvas-token-"));
         EXPECT_EQ(c.PreferredPort, 20777);
       }},
      {"preferred port from the current port", R"({"schemaVersion":2,"config":{"preferredPort":0,"currentPort":20801}})",
       false, [](const mcp::CanvasMCPConfig& c) { EXPECT_EQ(c.PreferredPort, 20801); }},
      {"no port at all", R"({"schemaVersion":2,"config":{"preferredPort":0,"currentPort":0,"token":"t"}})", false,
       [](const mcp::CanvasMCPConfig& c) {
         EXPECT_EQ(c.PreferredPort, 20777);
         EXPECT_EQ(c.Token, "t");
       }},
      {"managed tunnel is not running yet",
       R"({"schemaVersion":2,"config":{"customEnabled":true,"customConnectionTransport":"cloudflare_managed",
           "currentConnectionMode":"cloudflare_managed_tunnel"}})",
       false,
       [](const mcp::CanvasMCPConfig& c) {
         // The chosen transport is a setting and is kept; the connection mode describes a running
         // tunnel, and right after loading there is none.
         EXPECT_EQ(c.CustomConnectionTransport, "cloudflare_managed");
         EXPECT_EQ(c.CurrentConnectionMode, "local_only");
       }},
      {"capitalised keys are not recognised", R"({"SchemaVersion":2,"Config":{"preferredPort":1234}})", true,
       [](const mcp::CanvasMCPConfig& c) { EXPECT_EQ(c.PreferredPort, 20777); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    const std::string r = fresh.Sub("b/canvas");
    WriteFileOrDie(r + "/state.json", c.content);
    // The probe is shared by the cases, so its counts must start from zero for the write count
    // below to hold.
    probe.reset();
    CanvasServiceOptions options;
    options.clock = &clock;
    options.writeStateFile = probe.func();
    auto s = NewCanvasService(fresh.Sub("b"), nullptr, std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    c.check((*s)->mcpConfig());
    EXPECT_EQ(exists(r + "/state.v1.backup.json"), c.backedUp);
    EXPECT_EQ(probe.count("state.json"), c.backedUp ? 1 : 0) << "only a first-layout file is rewritten";
    if (c.backedUp) {
      EXPECT_EQ(ReadFileOrEmpty(r + "/state.v1.backup.json"), c.content);
      const json state = readJSON(r + "/state.json");
      EXPECT_EQ(state["schemaVersion"], 2);
      // A generated token has to reach the file at once, or the next start would generate another
      // and the one in use would stop matching.
      EXPECT_EQ(state["config"]["token"], (*s)->mcpConfig().Token);
    }
  }
}

TEST_F(StateLoadTest, MalformedStateFilesStopTheConstruction) {
  struct Case {
    const char* content;
    const char* message;  // empty: any failure
  };
  // The cases go from a wrong top level to wrong field types, a comma before a closing bracket and
  // a file cut off in the middle. The lone brace accepted in the test above is the exception: with
  // other text after it, as in "{broken", the load fails.
  const Case cases[] = {
      {"[]", "Canvas 状态文件不是 JSON 对象"},
      {"", "Canvas 状态文件不是 JSON 对象"},
      {R"({"schemaVersion": 2, "projects": {}})", "Canvas projects 字段不是数组"},
      {R"({"schemaVersion": 2, "logs": ]})", "无效 JSON 分隔符: ']'"},
      {R"({"projects": [{"id": "a"}, ]})", "无效 JSON 分隔符: ']'"},
      {R"({"other": {"a": 1, }})", "无效 JSON 分隔符: '}'"},
      {R"({"schemaVersion": "2"})", ""},
      {R"({"config": 5})", ""},
      {R"({"recentProjects": [{"id": 7}]})", ""},
      {"{broken", ""},
      {R"({"schemaVersion": 2, "currentProjectId": "p1", "logs": [)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir fresh;
    WriteFileOrDie(fresh.Sub("b/canvas/state.json"), c.content);
    auto s = NewCanvasService(fresh.Sub("b"), nullptr);
    ASSERT_FALSE(s.has_value());
    if (*c.message != '\0') {
      EXPECT_EQ(s.error().text(), c.message);
    }
    // No backup means that the reading failed before the migration began, even for the
    // first-layout case whose fault lies behind a good record.
    EXPECT_FALSE(exists(fresh.Sub("b/canvas/state.v1.backup.json")));
    EXPECT_EQ(ReadFileOrEmpty(fresh.Sub("b/canvas/state.json")), c.content) << "left as it was";
  }
}

TEST_F(StateLoadTest, TheCurrentProjectOfAVersionTwoFileComesFromItsStateFile) {
  struct Case {
    const char* name;
    const char* stateFile;  // nullptr: none
    bool constructs;
    bool cached;
  };
  // A missing project file is tolerated and leaves the cache empty. A file that is there but
  // broken, or that does not carry the expected id, stops the construction.
  const Case cases[] = {
      {"present", R"({"schemaVersion":2,"project":{"id":"p1","name":"P","kind":"web","managedRootPath":" /srv/p1 "}})",
       true, true},
      {"missing", nullptr, true, false},
      {"unreadable", "{nope", false, false},
      {"without id", R"({"schemaVersion":2,"project":{"name":"P"}})", false, false},
      {"of another project", R"({"schemaVersion":2,"project":{"id":"p2","name":"P"}})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    const std::string r = fresh.Sub("b/canvas");
    // The blanks around the id must be trimmed, since the project file is stored as p1.json.
    WriteFileOrDie(r + "/state.json", R"({"schemaVersion":2,"currentProjectId":" p1 "})");
    if (c.stateFile != nullptr) WriteFileOrDie(r + "/project_state/p1.json", c.stateFile);
    probe.reset();
    CanvasServiceOptions options;
    options.clock = &clock;
    options.writeStateFile = probe.func();
    auto s = NewCanvasService(fresh.Sub("b"), nullptr, std::move(options));
    ASSERT_EQ(s.has_value(), c.constructs) << (s ? "" : s.error().text());
    // A refused construction has no service to look at; the assertion above has already compared
    // the outcome.
    if (!s) continue;
    EXPECT_EQ(PersistenceTestPeer::cachedIDs(**s).size(), c.cached ? 1u : 0u);
    EXPECT_EQ(probe.total(), 0) << "a version 2 file is not written again";
    if (c.cached) {
      // The override in the file is written with blanks around it and is expected without them.
      EXPECT_EQ((*s)->directories().projectDir("p1").value_or(""), "/srv/p1") << "its directory override";
    }
  }
}

TEST_F(StateLoadTest, AVersionTwoFileThatStillHoldsRecordsIsMigratedAgain) {
  // A project file from an earlier migration, with an outdated name. The record in the state file
  // has to win over it.
  WriteFileOrDie(projectFile("canvas-00"), R"({"schemaVersion":2,"project":{"id":"canvas-00","name":"stale"}})");
  json state = json::parse(legacyStateFile(2));
  // The version alone would say that nothing is to be done, so it is the records in the file that
  // bring on the migration.
  state["schemaVersion"] = 2;
  WriteFileOrDie(statePath(), state.dump());
  auto s = make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(readJSON(projectFile("canvas-00"))["project"]["name"], "Project 00");
  EXPECT_FALSE(readJSON(statePath()).contains("projects"));
}

TEST_F(StateLoadTest, ALegacyTokenInAVersionTwoFileMovesAndAnExistingTokenFileWins) {
  for (bool tokenFileExists : {false, true}) {
    SCOPED_TRACE(tokenFileExists);
    TempDir fresh;
    const std::string r = fresh.Sub("b/canvas");
    // The stored token ends in a newline, which the reader has to strip for the comparison below.
    if (tokenFileExists) WriteFileOrDie(mcp::canvasCloudflareTokenFilePath(r), "savedToken123\n");
    // Here the token is not in its own field but in the arguments of a run command, so it has to
    // be taken out of the text behind "--token".
    WriteFileOrDie(r + "/state.json",
                   json{{"schemaVersion", 2},
                        {"config", {{"cloudflareRunCommand", std::string("cloudflared tunnel run --token ") + kLegacyToken}}}}
                       .dump());
    probe.reset();
    CanvasServiceOptions options;
    options.clock = &clock;
    options.writeStateFile = probe.func();
    auto s = NewCanvasService(fresh.Sub("b"), nullptr, std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(mcp::readCanvasCloudflareToken(r).value_or(""), tokenFileExists ? "savedToken123" : kLegacyToken);
    EXPECT_EQ(probe.count("state.json"), 1) << "the moved token is saved away at once";
    // Holds in both rounds: when the existing token file wins, the old token is still removed from
    // the state file.
    EXPECT_EQ(ReadFileOrEmpty(r + "/state.json").find(kLegacyToken), std::string::npos);
    EXPECT_TRUE((*s)->mcpConfig().CloudflareRunCommand.empty());
  }
}

TEST_F(StateLoadTest, AFailedTokenMoveLeavesTheOldFileAndItsToken) {
  // A folder where the token file belongs: the token cannot be stored.
  WriteFileOrDie(root() + "/bin/cloudflared/tunnel.token/x", "");
  const std::string original = legacyStateFile(3);
  WriteFileOrDie(statePath(), original);
  // The outcome is needed as a result with its error, so build() is used here in place of make().
  auto s = build();
  ASSERT_FALSE(s.has_value());
  // The three records are still in the file as well, so a later start has everything it needs to
  // migrate.
  EXPECT_EQ(ReadFileOrEmpty(statePath()), original) << "nothing rewritten: the token is not lost";
}

TEST(CanvasJSONStream, SkippingAndWalkingValues) {
  struct Case {
    const char* input;
    bool ok;
    const char* message;  // when failing; empty: any
    const char* rest;     // what follows the skipped value
  };
  // The first case hides an escaped quote and a bracket inside a string, neither of which may end
  // the value. The skip also checks what it passes: a missing comma, a missing colon, a cut-off
  // word and an unknown escape all fail.
  const Case cases[] = {
      {R"({"a": [1, 2, {"b": "x\"]"}], "c": null} tail)", true, "", "tail"},
      {R"("str\u00e9ng" ,)", true, "", ","},
      {"-12.5e3]", true, "", "]"},
      {"true}", true, "", "}"},
      {"]", false, "无效 JSON 分隔符: ']'", ""},
      {"}", false, "无效 JSON 分隔符: '}'", ""},
      {"[1 2]", false, "", ""},
      {"[1,", false, "unexpected end of JSON input", ""},
      {"tru", false, "", ""},
      {R"({"a" 1})", false, "", ""},
      {R"("bad \q escape")", false, "", ""},
      {"", false, "unexpected end of JSON input", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto in = canvasJSONStream::fromText(c.input);
    Status st = in->skipValue();
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    if (!c.ok && *c.message != '\0') {
      EXPECT_EQ(st.error().text(), c.message);
    }
    if (c.ok) {
      // Just the first character of the rest is compared, so "tail" stands for 't'; blanks before
      // it are passed over by peek. The cast keeps a byte of 128 or more from turning negative and
      // being taken for the -1 of the end of input.
      const int expected = *c.rest == '\0' ? -1 : static_cast<unsigned char>(*c.rest);
      EXPECT_EQ(in->peek(), expected) << "the skip stops right after the value";
    }
  }

  // Deep nesting is walked without recursion.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_TRUE(canvasJSONStream::fromText(deep)->skipValue().has_value());
}

TEST(CanvasJSONStream, ReadingTheStateFileCountsRecordsWithoutDecodingThem) {
  TempDir dir;
  const std::string file = dir.Sub("state.json");
  // The records come before schemaVersion, so the order of the keys must not matter. Unknown keys
  // are skipped and a null list is accepted.
  WriteFileOrDie(file, R"({"projects": [{"id": 1}, "not a record", [], null], "schemaVersion": 2,
                           "currentProjectId": "p", "unknown": {"x": [1]}, "recentProjects": null})");
  auto read = readCanvasStateWithoutProjects(file);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Elements are counted whatever their type: an object, a string, an array and a null make 4.
  EXPECT_EQ(read->projectRecords, 4);
  EXPECT_EQ(read->state.schemaVersion, 2);
  EXPECT_EQ(read->state.currentProjectId, "p");

  auto missing = readCanvasStateWithoutProjects(dir.Sub("none.json"));
  ASSERT_FALSE(missing.has_value());
  // A caller can tell a missing file from a broken one by this.
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace quarnel::canvas
