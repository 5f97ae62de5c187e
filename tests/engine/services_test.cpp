// The small services the engine builds: their rules and their close behaviour.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/canvas_service.h"
#include "connectors/connector_manager.h"
#include "data_bridge/data_bridge_service.h"
#include "engine/file_store.h"
#include "engine/runner.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/package_manager.h"
#include "phone_bridge/phone_bridge_service.h"
#include "runtimes/runtime_root.h"
#include "runtimes/windows_maintenance.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileOrDie;

// Yields 0 when stat fails, so a missing path cannot match a real expected mode. The 07777 mask
// drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0700 also
// fails if one of those is set.
unsigned servicesModeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One manager goes through all rows. An override from the environment wins over the base and is
// used as the whole URL, while a base gets the catalog path appended.
TEST(ConnectorRegistryTest, SetRegistryBaseURLTable) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
    std::string want;
  };
  const std::string path = "/api/v1/quarnel/connectors/catalog";
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.example.com", "https://api.example.com" + path},
      {std::nullopt, " http://127.0.0.1:8866// ", "http://127.0.0.1:8866" + path},
      {std::nullopt, "HTTPS://API.EXAMPLE.COM/v2/", "HTTPS://API.EXAMPLE.COM/v2" + path},
      {std::nullopt, "http://[::1]:8866", "http://[::1]:8866" + path},
      {std::nullopt, "https://user@api.example.com", "https://user@api.example.com" + path},
      {" https://reg.example/catalog.json ", "https://api.example.com", "https://reg.example/catalog.json"},
      {"   ", "https://api.example.com", "https://api.example.com" + path},
      // Not an http(s) URL with a host: the registry is off.
      {std::nullopt, "", ""},
      {std::nullopt, "api.example.com", ""},
      {std::nullopt, "ftp://files.example.com", ""},
      {std::nullopt, "https://", ""},
      {std::nullopt, "https://user@", ""},
      {std::nullopt, "http://exa mple.com", ""},
      {std::nullopt, "http://example.com:port", ""},
      {"file:///etc/passwd", "https://api.example.com", ""},
  };
  TempDir dir;
  auto made = connectors::newCanvasConnectorManager(dir.Sub("connectors"), nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto& manager = **made;
  // Read before the first SetRegistryBaseURL call, so the folder and its owner-only mode must come
  // from construction.
  EXPECT_EQ(servicesModeOf(dir.Sub("connectors")), 0700u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " | " + c.base);
    ScopedEnv env("QUARNEL_CONNECTOR_REGISTRY_URL", c.env);
    // Start from a set value so that an empty result visibly replaces it.
    {
      // The override has to be absent here, or it would win over the base and previous.example
      // would never be stored. The inner scope ends before the call under test, which needs c.env
      // in force again.
      ScopedEnv reset("QUARNEL_CONNECTOR_REGISTRY_URL", std::nullopt);
      manager.SetRegistryBaseURL("https://previous.example");
    }
    manager.SetRegistryBaseURL(c.base);
    EXPECT_EQ(manager.registryURL(), c.want);
  }
  // Close may be repeated: the second call has to report success as well.
  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_TRUE(manager.Close().has_value());
}

// An id has 2 to 64 characters, starts with a lowercase ASCII letter or a digit, and may go on
// with '-', '_' and '.' too.
TEST(PackagesTest, IsValidAppIDTable) {
  struct Case {
    std::string id;
    bool want;
  };
  // The two long rows pin the upper bound at 64. Outer blanks are ignored, which is why "
  // my-app_1.2  " passes while "my app" does not.
  const std::vector<Case> cases = {
      {"ab", true},
      {"  my-app_1.2  ", true},
      {"0app", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a", false},
      {"", false},
      {"   ", false},
      {"-app", false},
      {".app", false},
      {"_app", false},
      {"My-App", false},
      {"my app", false},
      {"my/app", false},
      {"app\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(packages::IsValidAppID(c.id), c.want) << "\"" << c.id << "\"";

  // Both folders are derived from the base by joining names; nothing checked here needs /srv/q to
  // exist.
  auto manager = packages::NewPackageManager("/srv/q");
  EXPECT_EQ(manager->appsDir(), "/srv/q/apps");
  EXPECT_EQ(manager->installedDir(), "/srv/q/installed");
}

// The first result tells whether the arguments were a maintenance command at all. When they were
// not, the status still has to be a success. The expected errors are those of a platform other
// than Windows.
TEST(RuntimesTest, WindowsMaintenanceEntryTable) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
    std::string error;
  };
  // The flag counts only as the first argument and only as an exact match, so it is ignored after
  // --launch-app or with "=1" attached. With "--force" added, the error is about the arguments and
  // not the platform, which shows that the argument check comes first.
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"--launch-app", "demo"}, false, ""},
      {{"--launch-app", "--quarnel-remove-windows-sandbox"}, false, ""},
      {{"--quarnel-remove-windows-sandbox=1"}, false, ""},
      {{"--quarnel-remove-windows-sandbox"}, true, "Windows sandbox setup is only available on Windows"},
      {{"--quarnel-remove-windows-sandbox", "--force"},
       true,
       "Windows runtime removal does not accept additional arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.front());
    auto [handled, status] = runtimes::HandleWindowsRuntimeMaintenance({}, c.args);
    EXPECT_EQ(handled, c.handled);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value());
    } else {
      // An ASSERT, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().text(), c.error);
    }
  }
  // The direct call has to fail with the same text as the route through the command line flag.
  auto removed = runtimes::RemoveWindowsSandboxSetup({});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "Windows sandbox setup is only available on Windows");
  EXPECT_EQ(runtimes::CommandSandboxBinDir(), "");
}

// HOME is pinned so that the fallback folder is the same on every machine.
TEST(RuntimesTest, ManagedRuntimeRootFromEnvironmentOrHome) {
  ScopedEnv home("HOME", "/Users/a");
  {
    ScopedEnv root("QUARNEL_RUNTIME_ROOT", std::nullopt);
    EXPECT_EQ(runtimes::ManagedRuntimeRoot(), "/Users/a/.quar-nel/runtimes");
    // A blank folder changes nothing.
    runtimes::SetManagedRuntimeRoot("   ");
    // A null pointer, not an empty string: the blank call must leave the variable unset.
    EXPECT_EQ(std::getenv("QUARNEL_RUNTIME_ROOT"), nullptr);
    // The setter trims, collapses the double slash and drops the trailing one before it stores the
    // value in the process environment, as the getenv check shows.
    runtimes::SetManagedRuntimeRoot(" /tmp/x//rt/ ");
    EXPECT_STREQ(std::getenv("QUARNEL_RUNTIME_ROOT"), "/tmp/x/rt");
    EXPECT_EQ(runtimes::ManagedRuntimeRoot(), "/tmp/x/rt");
  }
  {
    // This time the untidy value is in the environment without passing through the setter, so
    // reading has to clean it as well.
    ScopedEnv root("QUARNEL_RUNTIME_ROOT", " /tmp/x//rt/ ");
    EXPECT_EQ(runtimes::ManagedRuntimeRoot(), "/tmp/x/rt");
  }
  {
    // A variable that is set but blank falls back to the home folder just like an unset one.
    ScopedEnv root("QUARNEL_RUNTIME_ROOT", "  ");
    EXPECT_EQ(runtimes::ManagedRuntimeRoot(), "/Users/a/.quar-nel/runtimes");
  }
}

// The default base puts root and projects under Documents. An old state file moves only the root
// back to the base, and a different base keeps everything below itself.
TEST(CanvasStorageTest, DefaultBaseUsesDocumentsUnlessOldLayoutExists) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  std::string data = home.Sub("Documents/QuarnelData/canvas");

  // Written differently, the default base is still recognised.
  auto dirs = canvas::resolveCanvasStorageDirs(home.path() + "/./.quar-nel/");
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->root, data);
  EXPECT_EQ(dirs->projects, data + "/projects");
  EXPECT_EQ(dirs->legacyProjects, home.Sub(".quar-nel/canvas/projects"));

  // With this file present the root stays with the old data, yet projects still resolve to
  // Documents.
  WriteFileOrDie(home.Sub(".quar-nel/canvas/state.json"), "{}");
  dirs = canvas::resolveCanvasStorageDirs(home.Sub(".quar-nel"));
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->root, home.Sub(".quar-nel/canvas"));
  EXPECT_EQ(dirs->projects, data + "/projects");

  dirs = canvas::resolveCanvasStorageDirs(home.Sub("other"));
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->root, home.Sub("other/canvas"));
  EXPECT_EQ(dirs->projects, home.Sub("other/canvas/projects"));
  // Outside the default base there is no separate old location, so both fields name the same
  // folder.
  EXPECT_EQ(dirs->legacyProjects, dirs->projects);

  // A file in the way of the Canvas root fails the construction.
  WriteFileOrDie(home.Sub("blocked/canvas"), "x");
  auto made = canvas::NewCanvasService(home.Sub("blocked"), nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text().find(home.Sub("blocked/canvas")), std::string::npos);
}

// The bridges receive raw pointers from packages.get(). Locals are destroyed in reverse order, so
// declaring the package manager first lets it outlive them.
TEST(BridgesTest, ConstructionAndCloseOfTheBridges) {
  TempDir dir;
  auto packages = packages::NewPackageManager(dir.path());

  // The phone bridge cannot fail, even when its folder cannot be made.
  WriteFileOrDie(dir.Sub("file-base"), "x");
  // The base is a regular file, so no folder can be created below it.
  auto phone = phone_bridge::NewPhoneBridgeService(dir.Sub("file-base"), nullptr);
  ASSERT_NE(phone, nullptr);
  EXPECT_TRUE(phone->Close().has_value());
  EXPECT_TRUE(phone->Close().has_value());

  // The data bridge's folders and database; Close is once and repeatable. Its first start
  // makes the local bridge database in the home folder.
  ScopedEnv home("HOME", dir.Sub("home"));
  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(dir.Sub("secret-store")));
  auto data = data_bridge::NewDataBridgeService(dir.path(), sealing, packages.get(), nullptr);
  ASSERT_TRUE(data.has_value()) << data.error().text();
  for (const char* sub : {"data_bridge", "data_bridge/apps", "data_bridge/datasets"}) {
    EXPECT_TRUE(fs::is_directory(dir.Sub(sub))) << sub;
  }
  EXPECT_TRUE(fs::is_regular_file(dir.Sub("data_bridge/system.db")));
  // The first star unwraps the result and the arrow then reaches the service it holds.
  EXPECT_TRUE((*data)->Close().has_value());
  EXPECT_TRUE((*data)->closed());
  EXPECT_TRUE((*data)->Close().has_value());

  // The notification bridge keeps the runtime only while open.
  auto notify = notify_bridge::NewNotificationBridgeService(dir.path(), nullptr, packages.get(), nullptr);
  ASSERT_TRUE(notify.has_value()) << notify.error().text();
  EXPECT_TRUE(fs::is_directory(dir.Sub("notification_bridge")));
  engine::FileStore files(dir.path());
  auto runner = engine::NewRunner(dir.path(), packages.get(), &files, nullptr);
  (*notify)->AttachRuntime(runner.get(), &files);
  EXPECT_EQ((*notify)->runner(), runner.get());
  EXPECT_EQ((*notify)->files(), &files);
  // notify was declared before files and runner and is therefore destroyed after them, so it is
  // closed while both pointers are still valid.
  EXPECT_TRUE((*notify)->Close().has_value());
  // A second bridge with its own base is needed because the first already had a runtime attached.
  // Attaching after Close must be ignored, leaving both pointers null.
  auto closedNotify = notify_bridge::NewNotificationBridgeService(dir.Sub("second"), nullptr, packages.get(), nullptr);
  ASSERT_TRUE(closedNotify.has_value());
  (void)(*closedNotify)->Close();
  (*closedNotify)->AttachRuntime(runner.get(), &files);
  EXPECT_EQ((*closedNotify)->runner(), nullptr);
  EXPECT_EQ((*closedNotify)->files(), nullptr);

  // The same blocked base that the phone bridge tolerates makes this construction fail.
  auto blocked = notify_bridge::NewNotificationBridgeService(dir.Sub("file-base"), nullptr, packages.get(), nullptr);
  EXPECT_FALSE(blocked.has_value());

  // Each part is trimmed, tab and newline included, and then joined with a colon; the blank inside
  // "daily digest" stays.
  EXPECT_EQ(notify_bridge::notificationFeatureRecordID("  news-app ", "\tdaily digest\n"),
            "news-app:daily digest");
}

}  // namespace
}  // namespace quarnel
