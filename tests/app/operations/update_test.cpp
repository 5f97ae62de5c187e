// The program's update check against the cloud stand-in: the cloud's record passes through,
// and `available` holds only for a self-contained install root with an update key and a
// record for this platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "testlib/envelope_server.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Builds an outer root with a format 1 marker and, nested under share/other, a second tree whose
// marker has format 2, then looks up the root from several starting paths.
TEST(InstallRoot, TheNearestMarkedFolderAboveTheRealExecutable) {
  quarnel::testing::TempDir tmp;
  // The expected root is compared as plain text with a resolved path, so the temporary folder's
  // own symlinks are resolved here first.
  const std::string root = fs::canonical(tmp.path()).string() + "/quarnel-2.0";
  WriteFileOrDie(root + "/quarnel-install.json", R"({"format":1})");
  WriteFileOrDie(root + "/bin/quarnel", "#!/bin/sh\n");
  WriteFileOrDie(root + "/share/other/quarnel-install.json", R"({"format":2})");
  WriteFileOrDie(root + "/share/other/bin/quarnel", "#!/bin/sh\n");
  ASSERT_EQ(::symlink((root + "/bin/quarnel").c_str(), tmp.Sub("link").c_str()), 0);
  EXPECT_EQ(currentInstallRoot(root + "/bin/quarnel").value_or(""), root);
  // The link lies beside the root, with no marker above it, so the root is found only if the link
  // is resolved before the upward search.
  EXPECT_EQ(currentInstallRoot(tmp.Sub("link")).value_or(""), root);
  // A marker of another format does not count; the search goes on above it.
  EXPECT_EQ(currentInstallRoot(root + "/share/other/bin/quarnel").value_or(""), root);
  // The marked root is a sibling of this path, not one of its parents, so the search ends with an
  // error.
  auto none = currentInstallRoot(tmp.Sub("elsewhere/quarnel"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "当前仅支持正式安装的 Quarnel 程序目录自更新");
}

TEST(ClientUpdateCheck, AvailableOnlyWhereTheProgramCanReplaceItself) {
  quarnel::testing::TempDir tmp;
  quarnel::testing::EnvelopeServer cloud;
  REQUIRE_COMPONENT(cloud.Start(tmp.Sub("cloud.jsonl")));
  ScopedEnv api("QUARNEL_API_BASE_URL", cloud.baseURL());
  ScopedEnv home("HOME", tmp.Sub("home"));
  const std::string root = fs::canonical(tmp.path()).string() + "/install/quarnel";
  WriteFileOrDie(root + "/quarnel-install.json", R"({"format":1})");
  WriteFileOrDie(root + "/bin/quarnel", "#!/bin/sh\n");
  WriteFileOrDie(tmp.Sub("loose/quarnel"), "#!/bin/sh\n");

  struct Case {
    std::string name, platform, executable;
    std::optional<std::string> key;
    // The expected `available`; the scripted record says true in every case, so a false comes from
    // the program's own checks.
    bool want;
  };
  // Each false row differs from the first in one value only, which pins the result on that
  // condition. The platform is the one in the cloud's record, not the one the program asks for.
  const std::vector<Case> cases = {
      {"install root with a key", "linux", root + "/bin/quarnel", "a2V5", true},
      {"no update key", "linux", root + "/bin/quarnel", "", false},
      {"a record for another platform", "darwin", root + "/bin/quarnel", "a2V5", false},
      {"no install root", "linux", tmp.Sub("loose/quarnel"), "a2V5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is a reference into the vector, so the subtraction gives its index: base-0 to base-3, a
    // separate state folder for each case.
    writeCanvasStateMCPOff(tmp.Sub("base-" + std::to_string(&c - cases.data())));
    AppOptions o;
    o.engine_factory = realEngineAt(tmp.Sub("base-" + std::to_string(&c - cases.data())));
    o.executable_path = [exe = c.executable]() -> Result<std::string> { return exe; };
    o.update_public_key = c.key;
    auto app = NewApp("", {}, std::move(o));
    cloud.Script(json::array({json{
        {"path", "/api/v1/quarnel/client/update"},
        {"json",
         {{"code", 0},
          {"message", "ok"},
          {"data",
           {{"platform", c.platform}, {"current_version", QUARNEL_VERSION}, {"available", true},
            {"latest_version", "99.0.0"}, {"download_url", "https://example.com/q.tar.gz"}, {"sha256", "ab"},
            {"size", 10}, {"title", "新版本"}}}}}}}));
    auto ops = app->Bindings();
    auto r = ops.at("ClientUpdateCheck")(json::array());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["available"], c.want);
    // The record's fields come through even where `available` was turned to false.
    EXPECT_EQ((*r)["latestVersion"], "99.0.0");
    EXPECT_EQ((*r)["title"], "新版本");
    app->shutdown();
  }
  // Without this flag the loop would also pass if no update request had been recorded.
  bool asked = false;
  for (const auto& req : cloud.Requests()) {
    if (req["path"].get<std::string>().starts_with("/api/v1/quarnel/client/update?")) {
      asked = true;
      EXPECT_NE(req["path"].get<std::string>().find("platform=linux"), std::string::npos);
    }
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace quarnel::app
