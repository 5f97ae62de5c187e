// The video runtime's install against a small npm registry on loopback serving test-made
// packages named like the real ones (remotion, @remotion/renderer, @remotion/bundler and a
// playwright whose cli.js prints a line and whose chromium.executablePath() names Debian's
// chromium), run with the machine's node and npm.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "runtimes/component_store.h"
#include "runtimes/runtime_fakes.h"
#include "runtimes/tool_lookup.h"
#include "runtimes/video_runtime.h"
#include "testlib/https_fixture.h"
#include "testlib/npm_registry.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::RunShell;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRegistry;
using testing::WriteFileOrDie;
using Names = std::vector<std::string>;

TEST(VideoRuntimeInstall, InstallsThePackagesAndRecordsWhereTheToolsAre) {
  QUARNEL_REQUIRE_PROGRAM("node");
  QUARNEL_REQUIRE_PROGRAM("npm");
  QUARNEL_REQUIRE_PROGRAM("ffmpeg");
  QUARNEL_REQUIRE_PROGRAM("chromium");
  TempDir dir;
  TestRegistry registry(dir.Sub("registry"));
  REQUIRE_COMPONENT(registry.Start());
  for (const char* name : {"remotion", "@remotion/renderer", "@remotion/bundler"}) {
    registry.AddPackage(name, "4.0.1", {{"index.js", "module.exports = {};\n"}});
  }
  // A Playwright without its command-line script first.
  registry.AddPackage("playwright", "1.0.0", {{"index.js", "module.exports = {};\n"}});

  ScopedEnv root("QUARNEL_RUNTIME_ROOT", dir.Sub("root"));
  ScopedEnv npmRegistry("npm_config_registry", registry.URL());
  ScopedEnv npmCache("npm_config_cache", dir.Sub("npm-cache-1"));
  ScopedEnv skip("PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "0");
  ScopedEnv chromiumPath("QUARNEL_TEST_CHROMIUM", std::nullopt);
  InvalidateToolLookupCache();

  Names lines;
  auto log = [&](const std::string& stream, const std::string& line) { lines.push_back(stream + ": " + line); };
  auto st = installManagedVideoRuntime(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kVideoPlaywrightCLIMissing);
  const std::string prefix = ManagedVideoNPMPrefixDir();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "system: > npm install --prefix " + prefix +
                          " --no-fund --no-audit remotion @remotion/renderer @remotion/bundler playwright");
  // The manifest was written before npm ran (npm then records its dependencies there).
  json manifest = json::parse(ReadFileOrEmpty(prefix + "/package.json"));
  EXPECT_EQ(manifest["name"], "quarnel-video-runtime");
  EXPECT_EQ(manifest["private"], true);

  // A Playwright with its script, whose install step records what npm's environment said;
  // its browser path is empty at first.
  const std::string skipSeen = dir.Sub("skip-seen");
  registry.AddPackage(
      "playwright", "1.1.0",
      {{"index.js", "module.exports = { chromium: { executablePath: () => process.env.QUARNEL_TEST_CHROMIUM || '' } };\n"},
       {"cli.js", "console.log('fake playwright ' + process.argv.slice(2).join(' ') + ' skip=' + "
                  "process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD);\n"},
       {"record.js", "require('fs').writeFileSync(" + json(skipSeen).dump() +
                         ", String(process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD));\n"}},
      {{"scripts", {{"install", "node record.js"}}}});
  ScopedEnv npmCache2("npm_config_cache", dir.Sub("npm-cache-2"));
  lines.clear();
  st = installManagedVideoRuntime(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kVideoChromiumUnresolved);
  EXPECT_EQ(ReadFileOrEmpty(skipSeen), "1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stdout: fake playwright install chromium skip=0"), lines.end());
  EXPECT_FALSE(fs::exists(ManagedVideoMetadataPath()));

  const std::string chromium = testing::FindOnPath("chromium");
  ScopedEnv named("QUARNEL_TEST_CHROMIUM", chromium);
  lines.clear();
  st = installManagedVideoRuntime(log);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(lines.back(), "system: [Done] Quarnel 托管视频组件已就绪。");
  auto meta = LoadManagedVideoMetadata();
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->chromiumPath, chromium);
  EXPECT_EQ(meta->packageDir, prefix);
  EXPECT_EQ(meta->nodeModulesDir, prefix + "/node_modules");
  EXPECT_FALSE(meta->ffmpegPath.empty());
  EXPECT_EQ(npmPackageVersion({prefix + "/node_modules"}, "@remotion/bundler").value_or(""), "v4.0.1");
}

}  // namespace
}  // namespace quarnel::runtimes
