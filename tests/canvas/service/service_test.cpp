/*
 * Checks a canvas service made by NewCanvasService on temporary folders: where its storage roots
 * land, how a project id turns into a directory, what construction writes to disk and what Close
 * undoes. The fixture points HOME at a fresh folder and fixes the umask before a service exists,
 * since the default base and the folder modes depend on them. A test makes a service, acts through
 * its accessors and compares the paths, files or recorded events. State guarded by the service
 * mutex is reached through a peer struct that takes the lock itself.
 */
#include "canvas/canvas_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <regex>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// Reaches the operations that run under the service lock.
struct CanvasServiceTestPeer {
  // The event method expects the caller to hold mu_, so the lock is taken here and the test must
  // not hold it already.
  static void emitMCPRuntimeChanged(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().emitMCPRuntimeChangedLocked();
  }
  // Sets the server's and the config's part of the state under one lock without starting a server,
  // so a test can pretend that a start or a failure took place.
  static void setMCPState(CanvasService& s, bool started, int port, std::string code, std::string lastError) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().mcpStarted_ = started;
    s.config_.CurrentPort = port;
    s.mcpServer().mcpErrorCode_ = std::move(code);
    s.config_.PublicLastError = std::move(lastError);
  }
};

namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

using quarnel::testing::RecordingSink;

// A missing path gives 0, which matches none of the modes expected here. The mask keeps the set-id
// and sticky bits, so a stray one would show as a difference.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every test runs in a fresh home, so the default base is <home>/.quar-nel.
class CanvasServiceTest : public ::testing::Test {
 protected:
  // The home folder is declared before the variable that points at it, so it exists first and is
  // removed last. A umask of 022 turns a requested 0777 into 0755 and leaves 0755 as it is, so the
  // mode checks do not depend on the caller's setting. The destructor restores the old value
  // because the umask belongs to the whole process.
  CanvasServiceTest() : homeEnv_("HOME", home.path()) { oldUmask_ = ::umask(022); }
  ~CanvasServiceTest() override { ::umask(oldUmask_); }

  std::string defaultBase() const { return home.Sub(".quar-nel"); }
  std::string documentsCanvas() const { return home.Sub("Documents/QuarnelData/canvas"); }

  // Returns null when construction fails, with the failure recorded but the test still running, so
  // callers stop on a null pointer before using it.
  std::unique_ptr<CanvasService> make(const std::string& base, EventSink* sink = nullptr) {
    auto made = NewCanvasService(base, sink);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made ? std::move(*made) : nullptr;
  }

  TempDir home;

 private:
  ScopedEnv homeEnv_;
  mode_t oldUmask_;
};

TEST_F(CanvasServiceTest, StorageRootsForTheThreeLayouts) {
  struct Case {
    std::string name;
    bool defaultBase;
    bool oldState;  // B/canvas/state.json exists
  };
  // A fresh default base puts root and projects into the documents folder. An old state.json keeps
  // the root at B/canvas while new projects still go to the documents. With another base all of it
  // lies below that base, and the legacy root is the projects root itself.
  for (const Case& c : {Case{"fresh default base", true, false}, Case{"default base with old state", true, true},
                        Case{"other base", false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir other;
    const std::string base = c.defaultBase ? defaultBase() : other.Sub("base dir");
    const std::string baseCanvas = base + "/canvas";
    // The layout is chosen by whether this file exists, so it has to be there before the roots are
    // resolved.
    if (c.oldState) WriteFileOrDie(baseCanvas + "/state.json", "{}");

    auto dirs = resolveCanvasStorageDirs(base);
    ASSERT_TRUE(dirs.has_value());
    std::string wantRoot, wantProjects, wantLegacy;
    if (!c.defaultBase) {
      wantRoot = baseCanvas;
      wantProjects = wantLegacy = baseCanvas + "/projects";
    } else {
      wantRoot = c.oldState ? baseCanvas : documentsCanvas();
      wantProjects = documentsCanvas() + "/projects";
      wantLegacy = baseCanvas + "/projects";
    }
    EXPECT_EQ(dirs->root, wantRoot);
    EXPECT_EQ(dirs->projects, wantProjects);
    EXPECT_EQ(dirs->legacyProjects, wantLegacy);

    auto s = make(base);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rootDir(), wantRoot);
    EXPECT_EQ(s->projectRootDir(), wantProjects);
    for (const std::string& dir : {wantRoot, wantRoot + "/bin", wantRoot + "/project_state", wantRoot + "/tmp", wantProjects}) {
      EXPECT_TRUE(isDir(dir)) << dir;
      EXPECT_EQ(modeOf(dir), 0755u) << dir;
    }
    EXPECT_EQ(modeOf(wantRoot + "/connectors"), 0700u);
    // The legacy root is made only when the Canvas root is B/canvas.
    EXPECT_EQ(isDir(wantLegacy), wantRoot == baseCanvas) << wantLegacy;
    EXPECT_TRUE(s->Close().has_value());
    // The rounds share one home, so the service is destroyed first and then both possible roots
    // are removed; folders left by one round would otherwise be found by the next.
    s.reset();
    std::filesystem::remove_all(defaultBase());
    std::filesystem::remove_all(home.Sub("Documents"));
  }
}

TEST_F(CanvasServiceTest, ProjectDirectoryOrder) {
  // The old layout: R = B/canvas, P in the documents folder, L = B/canvas/projects.
  WriteFileOrDie(defaultBase() + "/canvas/state.json", "{}");
  auto s = make(defaultBase());
  ASSERT_NE(s, nullptr);
  const std::string P = documentsCanvas() + "/projects";
  const std::string L = defaultBase() + "/canvas/projects";
  const std::string R = defaultBase() + "/canvas";

  // An id with no override, state file or legacy folder gets the projects root, and the folder
  // does not have to exist. value_or turns an error into an empty path, which fails the
  // comparison.
  EXPECT_EQ(s->directories().projectDir("fresh").value_or(""), P + "/fresh");
  // The folder is made after the service was constructed, so the lookup has to see the disk as it
  // is at the time of the call.
  ASSERT_TRUE(MkdirAll(L + "/old", 0755).has_value());
  EXPECT_EQ(s->directories().projectDir("old").value_or(""), L + "/old") << "found under the legacy root";
  EXPECT_EQ(s->directories().projectDir(" old ").value_or(""), L + "/old");
  EXPECT_EQ(s->directories().projectWorkspaceDir("old").value_or(""), L + "/old/workspace");

  WriteFileOrDie(R + "/project_state/moved.json",
                 R"({"schemaVersion": 2, "project": {"id": "moved", "managedRootPath": " /srv/moved "}})");
  EXPECT_EQ(s->directories().projectStatePath(" moved ").value_or(""), R + "/project_state/moved.json");
  EXPECT_EQ(s->directories().projectDir("moved").value_or(""), "/srv/moved");
  EXPECT_EQ(s->directories().projectDir(" moved ").value_or(""), "/srv/moved");
  EXPECT_EQ(s->directories().defaultProjectDir("moved").value_or(""), P + "/moved");

  s->directories().setProjectDirectoryOverride("moved", "/override/moved");
  EXPECT_EQ(s->directories().projectDir("moved").value_or(""), "/override/moved")
      << "the override wins over the state file";
  EXPECT_EQ(s->directories().projectGeneratedDir(" moved ").value_or(""), "/override/moved/generated");
  s->directories().dropProjectDirectoryOverride("moved");
  EXPECT_EQ(s->directories().projectDir("moved").value_or(""), "/srv/moved");

  CanvasProject p;
  p.id = "restored";
  p.managedRootPath = "  /m/restored  ";
  // Restoring sets the override from the project's own managed path, trimmed. A blank path is no
  // request to clear it; that takes dropProjectDirectoryOverride.
  s->directories().restoreProjectDirectoryOverride(p);
  EXPECT_EQ(s->directories().projectDir("restored").value_or(""), "/m/restored");
  p.managedRootPath = "  ";
  s->directories().restoreProjectDirectoryOverride(p);
  EXPECT_EQ(s->directories().projectDir("restored").value_or(""), "/m/restored") << "a blank path leaves the override";

  // An unreadable state file falls through to the default directory.
  WriteFileOrDie(R + "/project_state/broken.json", "{not json");
  EXPECT_EQ(s->directories().projectDir("broken").value_or(""), P + "/broken");

  // Only project.managedRootPath names the folder, wherever it stands in the file; the same
  // name elsewhere, or a value that is not a string, does not.
  const std::string big(4 << 20, 'x');
  // Rows that expect P + "/s" are those where the field is at another level, is not a string, or
  // comes after a fault in the text. In the escapes row 4095 single bytes are followed by a
  // three-byte character, which takes bytes 4096 to 4098 and so crosses the 4096-byte mark. The
  // comments row puts a lone quote inside a comment, where it must not open a string. The last row
  // shows that a path of more than 5000 characters comes back whole.
  const std::pair<std::string, std::string> shapes[] = {
      {R"({"managedRootPath": "/top", "project": {"id": "s"}})", P + "/s"},
      {R"({"project": {"id": "s", "workspace": {"managedRootPath": "/inner"}}})", P + "/s"},
      {R"({"project": {"id": "s", "workspace": {"html": {"a.html": ")" + big + R"("}}, "managedRootPath": "/after"}})",
       "/after"},
      {R"({"project": {"managedRootPath": "/first", "workspace": {"html": {"a.html": ")" + big + R"("}}}})", "/first"},
      {R"({"project": {"managedRootPath": 7}})", P + "/s"},
      {R"({"project": [{"managedRootPath": "/array"}]})", P + "/s"},
      {R"({"other": {"managedRootPath": "/other"}, "project": {"managedRootPath": " /later "}})", "/later"},
      // Long texts before the field are checked, not built: escapes, surrogate pairs and
      // multi-byte characters (one across the point where the text stops being kept) pass; a
      // fault in them ends the reading as a fault anywhere does; comments are passed over.
      {R"({"project": {"workspace": {"html": {"a.html": ")" + std::string(4095, 'x') + "中é" +
           R"(\"\\\/\n\u00e9\ud83d\ude00)" + std::string(9000, 'y') + R"(\\"}}, "managedRootPath": "/escapes"}})",
       "/escapes"},
      {R"({"project": {"workspace": {"html": {"a.html": ")" + big + "\x01" + R"("}}, "managedRootPath": "/a"}})",
       P + "/s"},
      {R"({"project": {"workspace": {"html": {"a.html": ")" + big + R"(\q"}}, "managedRootPath": "/a"}})", P + "/s"},
      {R"({"project": {"workspace": {"html": {"a.html": ")" + big + R"(\ud800x"}}, "managedRootPath": "/a"}})",
       P + "/s"},
      {R"({"project": {"workspace": {"html": {"a.html": ")" + big + "\xC0\x80" + R"("}}, "managedRootPath": "/a"}})",
       P + "/s"},
      {R"({"project": /* " */ {"workspace": "a", // ")" + big + "\n" + R"("managedRootPath": "/comments"}})",
       "/comments"},
      {R"({"project": {"managedRootPath": " /)" + std::string(5000, 'm') + R"( "}})", "/" + std::string(5000, 'm')},
  };
  for (const auto& [file, want] : shapes) {
    // Each row rewrites the same file for the same id, so an answer kept from an earlier row would
    // be caught. The message is cut to 120 bytes because some rows hold over four million.
    WriteFileOrDie(R + "/project_state/s.json", file);
    EXPECT_EQ(s->directories().projectDir("s").value_or(""), want) << file.substr(0, 120);
  }

  const std::pair<const char*, std::string> subdirs[] = {
      {"workspace", s->directories().projectWorkspaceDir("fresh").value_or("")},
      {".quarnel", s->directories().projectSystemDir("fresh").value_or("")},
      {"files", s->directories().projectFilesDir("fresh").value_or("")},
      {"skills", s->directories().projectSkillsDir("fresh").value_or("")},
      {"outputs", s->directories().projectOutputsDir("fresh").value_or("")},
      {"canvas", s->directories().projectCanvasDataDir("fresh").value_or("")},
      {"versions", s->directories().projectVersionsDir("fresh").value_or("")},
      {"generated", s->directories().projectGeneratedDir("fresh").value_or("")},
  };
  for (const auto& [name, got] : subdirs) EXPECT_EQ(got, P + "/fresh/" + name);
}

TEST_F(CanvasServiceTest, SameRootsUseTheProjectsRoot) {
  TempDir other;
  auto s = make(other.Sub("b"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(MkdirAll(other.Sub("b/canvas/projects/x"), 0755).has_value());
  EXPECT_EQ(s->directories().projectDir("x").value_or(""), other.Sub("b/canvas/projects/x"));
}

TEST_F(CanvasServiceTest, ProjectIdsThatAreNotOnePathElementAreRefused) {
  TempDir other;
  auto s = make(other.Sub("b"));
  ASSERT_NE(s, nullptr);
  // The last id is given its length, because as a plain C string it would end at the zero byte and
  // become the one-letter id a. The id with blanks around two dots shows that the check follows
  // trimming.
  const std::string bad[] = {"", "   ", ".", "..", " .. ", "../x", "a/b", "/etc", "a\\b", std::string("a\0b", 3)};
  for (const auto& id : bad) {
    SCOPED_TRACE(quote(id));
    auto state = s->directories().projectStatePath(id);
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().text().find("无效的 Canvas ID"), std::string::npos) << state.error().text();
    EXPECT_FALSE(s->directories().projectDir(id).has_value());
    EXPECT_FALSE(s->directories().defaultProjectDir(id).has_value());
    EXPECT_FALSE(s->directories().projectWorkspaceDir(id).has_value());
  }
  // Ids of other shapes found in stored data stay usable.
  for (const std::string id : {"canvas-0123456789abcdef0123456789abcdef", "my project", "项目.v2", "..x"}) {
    // Two leading dots alone are no reason to refuse: ..x is a single path element, unlike the
    // bare .. refused above. Inner blanks and non-ASCII characters reach the path unchanged.
    EXPECT_EQ(s->directories().projectDir(id).value_or(""), other.Sub("b/canvas/projects/") + id);
  }
}

TEST_F(CanvasServiceTest, ConstructionWiresConfigSkillsAndAgentEndpoint) {
  TempDir other;
  const std::string base = other.Sub("b");
  // The stored counter 3 lies below sequence 7, which pdf already uses, so loading raises it to 7;
  // schema version 0 becomes 1.
  WriteFileOrDie(base + "/canvas/skill_registry.json", R"({
    "schemaVersion": 0, "nextInstallSequence": 3,
    "skills": {"pdf": {"directory": "PDF", "source": "market", "installedAt": "x", "installSequence": 7}}})");
  RecordingSink sink;
  auto s = make(base, &sink);
  ASSERT_NE(s, nullptr);

  const mcp::CanvasMCPConfig config = s->mcpConfig();
  EXPECT_TRUE(std::regex_match(config.Token, std::regex("canvas-token-[0-9a-f]{32}")));
  EXPECT_EQ(config.PermissionLevel, 5);
  EXPECT_EQ(config.PreferredPort, 20777);

  const auto registry = s->skills().skillRegistry();
  EXPECT_EQ(registry.schemaVersion, 1);
  EXPECT_EQ(registry.nextInstallSequence, 7u);
  ASSERT_EQ(registry.skills.count("pdf"), 1u);
  EXPECT_EQ(registry.skills.at("pdf").directory, "PDF");

  ASSERT_NE(s->commandRuntime(), nullptr);
  ASSERT_NE(s->connectorManager(), nullptr);
  ASSERT_NE(s->agentBridge(), nullptr);
  const std::string endpointFile = base + "/agent/endpoint.json";
  EXPECT_EQ(s->agentBridge()->endpointPath(), endpointFile);
  // The endpoint file holds a token, so folder and file must be closed to other users.
  EXPECT_EQ(modeOf(base + "/agent"), 0700u);
  EXPECT_EQ(modeOf(endpointFile), 0600u);
  auto endpoint = json::parse(ReadFileOrEmpty(endpointFile));
  EXPECT_EQ(endpoint["protocolVersion"], 1);
  EXPECT_EQ(endpoint["port"], s->agentBridge()->endpoint().port);
  EXPECT_GT(endpoint["port"].get<int>(), 0);
  EXPECT_EQ(endpoint["pid"], static_cast<int>(::getpid()));
  EXPECT_TRUE(std::regex_match(endpoint["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(endpoint["startId"].get<std::string>(), std::regex("[0-9a-f]{32}")));

  ASSERT_TRUE(s->Close().has_value());
  EXPECT_FALSE(exists(endpointFile)) << "the endpoint removes its own announcement";
  EXPECT_TRUE(s->commandRuntime()->isClosed());
}

TEST_F(CanvasServiceTest, EndpointFileOfAnotherRunIsLeftAlone) {
  TempDir other;
  const std::string base = other.Sub("b");
  auto s = make(base);
  ASSERT_NE(s, nullptr);
  const std::string endpointFile = base + "/agent/endpoint.json";
  // Replacing the file after construction makes it look like the announcement of another process.
  // Close must compare before it removes, or it would cut off that other run.
  WriteFileOrDie(endpointFile, R"({"protocolVersion":1,"port":1,"pid":1,"startId":"other","token":"other"})");
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_TRUE(exists(endpointFile));
}

TEST_F(CanvasServiceTest, AgentEndpointFailureLeavesItOut) {
  TempDir other;
  const std::string base = other.Sub("b");
  // A plain file under the folder's name makes creating the folder fail. The service still comes
  // up, with a null bridge that Close has to cope with.
  WriteFileOrDie(base + "/agent", "a file where the agent folder belongs");
  auto s = make(base);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->agentBridge(), nullptr);
  EXPECT_NE(s->connectorManager(), nullptr);
  EXPECT_TRUE(s->Close().has_value());
}

TEST_F(CanvasServiceTest, BrokenSkillRegistryFailsConstruction) {
  TempDir other;
  const std::string base = other.Sub("b");
  WriteFileOrDie(base + "/canvas/skill_registry.json", "{broken");
  auto made = NewCanvasService(base, nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text().rfind("读取全局 Skill 安装档案失败: ", 0), 0u) << made.error().text();
  ASSERT_NE(made.error().cause(), nullptr);
  EXPECT_FALSE(exists(base + "/agent")) << "construction stopped before the agent endpoint";
}

TEST_F(CanvasServiceTest, CloseFromTwoThreadsRunsTheStepsOnce) {
  TempDir other;
  RecordingSink sink;
  auto s = make(other.Sub("b"), &sink);
  ASSERT_NE(s, nullptr);

  // The latch holds each thread until both have arrived, so the two Close calls overlap as far as
  // possible. Each thread writes its own result slot, and the slots are read after the joins, so
  // they need no lock.
  std::latch start(2);
  Status results[2];
  std::thread a([&] {
    start.arrive_and_wait();
    results[0] = s->Close();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    results[1] = s->Close();
  });
  a.join();
  b.join();
  EXPECT_TRUE(results[0].has_value());
  EXPECT_EQ(results[0].has_value(), results[1].has_value());
  // Cancelling the connector approvals reports once: the steps ran once.
  EXPECT_EQ(sink.payloads("canvas:connectors-changed").size(), 1u);
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_EQ(sink.payloads("canvas:connectors-changed").size(), 1u);
  auto snapshot = sink.payloads("canvas:connectors-changed").front();
  // The catalog's own instances, as the manager lists them.
  EXPECT_TRUE(snapshot["items"].is_array());
  EXPECT_EQ(snapshot["connectorToolManifestVersion"], 1);
  EXPECT_FALSE(snapshot.contains("pendingApprovals"));
}

TEST_F(CanvasServiceTest, CloseClearsTheServerErrorOnlyWhenTheServerHadOne) {
  TempDir other;
  for (bool hadError : {true, false}) {
    SCOPED_TRACE(hadError);
    auto s = make(other.Sub(hadError ? "with" : "without"));
    ASSERT_NE(s, nullptr);
    // The error code decides, not the text: in both rounds the text is set, but Close clears it
    // just when the code is not empty.
    CanvasServiceTestPeer::setMCPState(*s, false, 0, hadError ? "MCP_START_FAILED" : "", "端口被占用");
    ASSERT_TRUE(s->Close().has_value());
    EXPECT_EQ(s->mcpConfig().PublicLastError, hadError ? "" : "端口被占用");
  }
}

TEST_F(CanvasServiceTest, MCPRuntimeEvent) {
  TempDir other;
  RecordingSink sink;
  auto s = make(other.Sub("b"), &sink);
  ASSERT_NE(s, nullptr);
  // The state is set by hand, so the payload is known and no port has to be opened for it.
  CanvasServiceTestPeer::setMCPState(*s, true, 20777, "MCP_PORT_IN_USE", "");
  CanvasServiceTestPeer::emitMCPRuntimeChanged(*s);
  auto events = sink.payloads("canvas:mcp-runtime-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"localRunning", true}, {"port", 20777}, {"errorCode", "MCP_PORT_IN_USE"}}));

  auto silent = make(other.Sub("c"), nullptr);
  ASSERT_NE(silent, nullptr);
  CanvasServiceTestPeer::emitMCPRuntimeChanged(*silent);  // no sink: nothing happens
}

}  // namespace
}  // namespace quarnel::canvas
