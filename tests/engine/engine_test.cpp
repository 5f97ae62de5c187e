#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_bridge/ai_bridge_service.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/settings.h"
#include "runtimes/runtime_root.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

const std::vector<std::string> kTwelve = {
    "ai_bridge", "apps",    "data_bridge", "installed",      "jobs", "notification_bridge",
    "phone_bridge", "qnapp_signer", "runtimes", "staging", "system_entries", "tmp",
};

// The entries of a folder, sorted. The resource ledger's files are left out: the file
// store's maintenance opens the ledger in the background from the start, so whether they
// exist yet depends on timing.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("host-resources.sqlite3", 0) == 0) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool isDir(const std::string& p) { return fs::is_directory(p); }

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::string(v);
}

// Records the service names the hooks see and fails the ones it is told to.
struct HookLog {
  std::vector<std::string> created;
  std::vector<std::string> closed;
  std::map<std::string, std::string> failCreate;
  std::map<std::string, std::string> failClose;

  EngineHooks hooks() {
    EngineHooks h;
    h.before_create = [this](std::string_view name) -> Status {
      created.emplace_back(name);
      if (auto it = failCreate.find(std::string(name)); it != failCreate.end()) return Fail(it->second);
      return Ok();
    };
    h.on_close = [this](std::string_view name) -> Status {
      closed.emplace_back(name);
      if (auto it = failClose.find(std::string(name)); it != failClose.end()) return Fail(it->second);
      return Ok();
    };
    return h;
  }
};

// Every test runs in a fresh home with the switches that change New's behaviour unset.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : home_("HOME", home.path()),
        runtimeRoot_("QUARNEL_RUNTIME_ROOT", std::nullopt),
        perf_("QUARNEL_PERF_DIAGNOSTICS", std::nullopt),
        apiBase_("QUARNEL_API_BASE_URL", std::nullopt),
        localFallback_("QUARNEL_API_ALLOW_LOCAL_FALLBACK", std::nullopt),
        registry_("QUARNEL_CONNECTOR_REGISTRY_URL", std::nullopt) {
    oldUmask_ = umask(022);
  }
  ~EngineTest() override { umask(oldUmask_); }

  TempDir home;

 private:
  ScopedEnv home_;
  ScopedEnv runtimeRoot_, perf_, apiBase_, localFallback_, registry_;
  mode_t oldUmask_;
};

TEST_F(EngineTest, DefaultBaseOnFreshHomeLaysOutTwelveFoldersAndWiresServices) {
  auto made = New("", nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Engine& e = **made;

  std::string base = home.Sub(".quar-nel");
  EXPECT_EQ(e.BaseDir, base);
  EXPECT_EQ(modeOf(base), 0700u);
  // The Canvas's agent endpoint adds its private "agent" folder beside the twelve.
  std::vector<std::string> expected = kTwelve;
  expected.push_back("agent");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(base), expected);
  EXPECT_EQ(modeOf(base + "/agent"), 0700u);
  for (const auto& name : kTwelve) {
    EXPECT_TRUE(isDir(base + "/" + name)) << name;
    // Everything the program keeps is the user's alone.
    EXPECT_EQ(modeOf(base + "/" + name), 0700u) << name;
  }
  EXPECT_EQ(envOr("QUARNEL_RUNTIME_ROOT", ""), base + "/runtimes");
  EXPECT_EQ(runtimes::ManagedRuntimeRoot(), base + "/runtimes");

  // The Canvas keeps its data in the documents data directory for the default base.
  std::string canvasRoot = home.Sub("Documents/QuarnelData/canvas");
  ASSERT_NE(e.Canvas, nullptr);
  EXPECT_EQ(e.Canvas->rootDir(), canvasRoot);
  for (const char* sub : {"bin", "project_state", "projects", "tmp", "global_skills", "external_uploads"}) {
    EXPECT_TRUE(isDir(canvasRoot + "/" + sub)) << sub;
    EXPECT_EQ(modeOf(canvasRoot + "/" + sub), 0755u) << sub;
  }
  EXPECT_EQ(modeOf(canvasRoot + "/connectors"), 0700u);
  ASSERT_NE(e.Canvas->connectorManager(), nullptr);
  EXPECT_EQ(e.Canvas->connectorManager()->registryURL(),
            "https://api.quarnel.invalid/api/v1/quarnel/connectors/catalog");

  // Every service exists and is wired to the others.
  EXPECT_NE(e.Packages, nullptr);
  EXPECT_EQ(e.Packages->appsDir(), base + "/apps");
  EXPECT_NE(e.AIBridge, nullptr);
  EXPECT_NE(e.PhoneBridge, nullptr);
  EXPECT_NE(e.Signer, nullptr);
  EXPECT_EQ(e.performance, nullptr);
  ASSERT_NE(e.NotificationBridge, nullptr);
  EXPECT_EQ(e.NotificationBridge->runner(), e.Runner.get());
  EXPECT_EQ(e.NotificationBridge->files(), e.Files.get());
  ASSERT_NE(e.WebServices, nullptr);
  EXPECT_TRUE(e.WebServices->relayNetwork());
  EXPECT_EQ(e.WebServices->sandboxBinDir(), "");
  ASSERT_NE(e.DataBridge, nullptr);
  EXPECT_TRUE(fs::is_regular_file(base + "/data_bridge/system.db"));
  EXPECT_TRUE(isDir(base + "/data_bridge/apps"));
  EXPECT_TRUE(isDir(base + "/data_bridge/datasets"));

  ASSERT_TRUE(e.Close().has_value());
  EXPECT_TRUE(e.Runner->closed());
  EXPECT_TRUE(e.WebServices->closed());
  EXPECT_TRUE(e.NotificationBridge->closed());
  EXPECT_TRUE(e.DataBridge->closed());
}

// The entries under `root` that others may read or write, each as its path below the root.
std::vector<std::string> openToOthers(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) out.push_back(it->path().string().substr(root.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// After a run that touches the stores (the job index with its WAL, the AI bridge settings,
// the data bridge's databases, the bridges' folders), nothing the program keeps in the base
// folder or the data folder is open to others. The Canvas's own folders in the data folder
// are the user's documents, made like any other folder of theirs.
TEST_F(EngineTest, NothingItKeepsIsOpenToOthers) {
  umask(0);  // the modes are the program's own, not the umask's
  auto made = New("", nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Engine& e = **made;
  const std::string base = home.Sub(".quar-nel");
  const std::string data = home.Sub("Documents/QuarnelData");

  e.Runner->StartIndexRebuild();
  auto cfg = e.AIBridge->readConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  ASSERT_TRUE(e.AIBridge->SaveConfig(*cfg).has_value());
  ASSERT_TRUE(data_bridge::ensureDataBridgeLocalDB(data + "/bridge.sqlite").has_value());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !fs::exists(base + "/jobs/index.sqlite3-wal") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(base + "/jobs/index.sqlite3-wal"));
  ASSERT_TRUE(fs::exists(base + "/ai_bridge/config.json"));

  EXPECT_EQ(openToOthers(base), std::vector<std::string>{});
  std::vector<std::string> canvasDocuments;
  for (const char* sub : {"", "/bin", "/external_uploads", "/global_skills", "/project_state", "/projects", "/tmp"}) {
    canvasDocuments.push_back(std::string("/canvas") + sub);
  }
  auto found = openToOthers(data);
  std::erase_if(found, [&](const std::string& p) {
    return std::find(canvasDocuments.begin(), canvasDocuments.end(), p) != canvasDocuments.end();
  });
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_EQ(modeOf(data + "/bridge.sqlite"), 0600u);
  ASSERT_TRUE(e.Close().has_value());
}

TEST_F(EngineTest, ExplicitBaseKeepsEverythingUnderIt) {
  ScopedEnv api("QUARNEL_API_BASE_URL", " http://127.0.0.1:9/ ");
  std::string base = home.Sub("data dir/nested");
  auto made = New(base, nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Engine& e = **made;

  std::vector<std::string> expected = kTwelve;
  expected.push_back("agent");
  expected.push_back("canvas");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(base), expected);
  EXPECT_EQ(e.Canvas->rootDir(), base + "/canvas");
  EXPECT_TRUE(isDir(base + "/canvas/projects"));
  // Only the data bridge's user-visible database lives outside the base: the user's own
  // SQLite tools read it.
  EXPECT_EQ(entries(home.Sub("Documents")), std::vector<std::string>{"QuarnelData"});
  EXPECT_EQ(entries(home.Sub("Documents/QuarnelData")), std::vector<std::string>{"bridge.sqlite"});
  EXPECT_EQ(envOr("QUARNEL_RUNTIME_ROOT", ""), base + "/runtimes");
  // The registry follows the cloud API base chosen from the environment.
  EXPECT_EQ(e.Canvas->connectorManager()->registryURL(),
            "http://127.0.0.1:9/api/v1/quarnel/connectors/catalog");
  EXPECT_TRUE(e.Close().has_value());
}

TEST_F(EngineTest, BlockedFolderFailsBeforeAnyServiceAndMakesNothingAfterIt) {
  struct Case {
    std::string name;
    std::string blocked;  // relative to the base; "" blocks the base itself
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {"base is a file", "", {}},
      {"jobs is a file", "jobs", {"apps", "installed", "jobs", "runtimes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string base = dir.Sub("base");
    WriteFileOrDie(c.blocked.empty() ? base : base + "/" + c.blocked, "x");
    HookLog log;
    auto made = New(base, nullptr, log.hooks());
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().text().find(c.blocked.empty() ? base : base + "/" + c.blocked),
              std::string::npos)
        << made.error().text();
    EXPECT_TRUE(log.created.empty());
    EXPECT_TRUE(log.closed.empty());
    EXPECT_EQ(std::getenv("QUARNEL_RUNTIME_ROOT"), nullptr);
    if (!c.blocked.empty()) {
      EXPECT_EQ(entries(base), c.made);
    }
  }
}

TEST_F(EngineTest, DataBridgeFailureUnwindsInReverseAndJoinsCloseErrors) {
  const std::vector<std::string> unwound = {"phone_bridge", "canvas", "runner", "files"};

  // A real failure: the system database's path is taken by a folder.
  {
    std::string base = home.Sub("real");
    ASSERT_TRUE(MkdirAll(base + "/data_bridge/system.db", 0755).has_value());
    HookLog log;
    log.failClose["canvas"] = "canvas close failed";
    auto made = New(base, nullptr, log.hooks());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(log.closed, unwound);
    std::vector<std::string> lines = Split(made.error().text(), "\n");
    ASSERT_EQ(lines.size(), 2u) << made.error().text();
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[1], "canvas close failed");
  }
  // A failure reported by the step itself comes back unchanged when every close succeeds.
  {
    std::string base = home.Sub("hooked");
    HookLog log;
    log.failCreate["data_bridge"] = "data bridge unavailable";
    auto made = New(base, nullptr, log.hooks());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "data bridge unavailable");
    EXPECT_EQ(log.closed, unwound);
  }
}

TEST_F(EngineTest, PerformanceDiagnosticsOnlyForExactlyOne) {
  // "1" with a diagnostics folder that cannot be made: all seven recorded services close.
  {
    ScopedEnv perf("QUARNEL_PERF_DIAGNOSTICS", "1");
    std::string base = home.Sub("blocked");
    WriteFileOrDie(base + "/diagnostics", "not a folder");
    HookLog log;
    auto made = New(base, nullptr, log.hooks());
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().text().find(base + "/diagnostics"), std::string::npos) << made.error().text();
    EXPECT_EQ(log.closed, (std::vector<std::string>{"web_services", "notification_bridge", "data_bridge",
                                                    "phone_bridge", "canvas", "runner", "files"}));
  }
  // Any other value leaves the sampler off and makes no folder.
  for (const char* value : {"true", "yes", " 1", "01", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv perf("QUARNEL_PERF_DIAGNOSTICS", value);
    TempDir dir;
    auto made = New(dir.Sub("base"), nullptr);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ((*made)->performance, nullptr);
    EXPECT_FALSE(fs::exists(dir.Sub("base/diagnostics")));
    EXPECT_TRUE((*made)->Close().has_value());
  }
  // "1" with a writable base: the private folder exists and the sampler closes first.
  {
    ScopedEnv perf("QUARNEL_PERF_DIAGNOSTICS", "1");
    std::string base = home.Sub("on");
    HookLog log;
    auto made = New(base, nullptr, log.hooks());
    ASSERT_TRUE(made.has_value()) << made.error().text();
    ASSERT_NE((*made)->performance, nullptr);
    EXPECT_EQ((*made)->performance->root(), base + "/diagnostics/performance");
    EXPECT_EQ(modeOf(base + "/diagnostics/performance"), 0700u);
    EXPECT_TRUE((*made)->Close().has_value());
    ASSERT_FALSE(log.closed.empty());
    EXPECT_EQ(log.closed.front(), "performance");
  }
}

TEST_F(EngineTest, CloseRunsEveryServiceInOrderAndJoinsFailures) {
  HookLog log;
  log.failClose["runner"] = "runner close failed";
  log.failClose["files"] = "file store close failed";
  auto made = New(home.Sub("base"), nullptr, log.hooks());
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(log.created, (std::vector<std::string>{"packages", "files", "runner", "canvas", "ai_bridge",
                                                   "phone_bridge", "data_bridge", "notification_bridge",
                                                   "signer", "web_services", "performance"}));
  Status st = (*made)->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "runner close failed\nfile store close failed");
  EXPECT_EQ(log.closed, (std::vector<std::string>{"notification_bridge", "runner", "web_services", "canvas",
                                                  "phone_bridge", "data_bridge", "files"}));
}

TEST_F(EngineTest, CloseOfAbsentEngineOrServicesIsNoError) {
  EXPECT_TRUE(CloseEngine(nullptr).has_value());
  Engine empty;
  EXPECT_TRUE(empty.Close().has_value());
  EXPECT_TRUE(CloseEngine(&empty).has_value());
}

}  // namespace
}  // namespace quarnel::engine
