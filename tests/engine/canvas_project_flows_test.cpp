// Canvas project flows through the engine: a QNAPP starter rendered by headless Chromium and
// exported as a ZIP archive, and a new web project migrated through the copy path that
// reopens from its new folder after a restart.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/directory_migration.h"
#include "canvas/workspace/project_flows_test_peer.h"
#include "engine/engine.h"
#include "testlib/headless_chromium.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// An empty result means the tool was found; otherwise the text is the reason handed to
// REQUIRE_COMPONENT, the same convention as ChromiumUnavailable() in the test below.
std::string toolMissing(const std::string& name) { return LookPath(name) ? "" : name + " is not installed"; }

// Where a test leaves files for whoever reads its output.
std::string testOutputDir() {
  const char* dir = std::getenv("QUARNEL_TEST_BINARY_DIR");
  // An unset variable and an empty one both fall back to /tmp. The folder is not a TempDir, so
  // what is written here outlives the test.
  std::string out = (dir != nullptr && *dir != '\0') ? std::string(dir) + "/test-output" : "/tmp/quarnel-test-output";
  std::filesystem::create_directories(out);
  return out;
}

class CanvasFlowTest : public ::testing::Test {
 protected:
  // The overrides are in place before a test body runs, so they already hold when start() creates
  // an engine.
  CanvasFlowTest()
      : home_("HOME", home.path()),
        runtimeRoot_("QUARNEL_RUNTIME_ROOT", std::nullopt),
        perf_("QUARNEL_PERF_DIAGNOSTICS", std::nullopt),
        apiBase_("QUARNEL_API_BASE_URL", std::nullopt),
        registry_("QUARNEL_CONNECTOR_REGISTRY_URL", std::nullopt) {}

  // Every call in a test uses the same base folder, so a second call opens the state that the
  // first engine left. Failure is recorded with EXPECT, since ASSERT cannot return from a non-void
  // function; callers must check for null.
  std::unique_ptr<Engine> start() {
    auto made = New(dir.Sub("base"), &sink);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  // Must stay declared above home_: members are built in declaration order, and home_ takes its
  // value from home.path().
  TempDir home;
  TempDir dir;
  quarnel::testing::RecordingSink sink;

 private:
  ScopedEnv home_, runtimeRoot_, perf_, apiBase_, registry_;
};

TEST_F(CanvasFlowTest, QNAPPStarterRendersAndExports) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  REQUIRE_COMPONENT(toolMissing("unzip"));
  auto engine = start();
  ASSERT_TRUE(engine && engine->Canvas);
  canvas::CanvasService& canvas = *engine->Canvas;

  auto project = canvas.creation().CreateQNAppProject({"en-US"});
  ASSERT_TRUE(project) << project.error().text();
  auto preview = canvas.previews().PreviewStatus();
  ASSERT_TRUE(preview) << preview.error().text();
  // The browser needs an address to open, so any other preview mode ends the test here.
  ASSERT_EQ(preview->mode, "url") << preview->message;

  auto browser = quarnel::testing::HeadlessChromium::Start();
  ASSERT_TRUE(browser) << browser.error().text();
  auto tab = (*browser)->OpenTab(preview->url);
  ASSERT_TRUE(tab) << tab.error().text();
  // A complete document does not prove that the title has its text yet; without the second
  // condition the evaluation below could read it too early.
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "document.readyState === 'complete' && "
                                          "document.getElementById('app-title').textContent.length > 0"));
  // The parentheses make this an object expression rather than a block. Reading everything in one
  // evaluation gives values from the same moment, and JSON.parse turns the status text into a
  // nested object.
  auto seen = (*browser)->Evaluate(*tab,
                                   "({title: document.getElementById('app-title').textContent,"
                                   "  lang: document.documentElement.lang,"
                                   "  tips: document.querySelectorAll('#tips-list li').length,"
                                   "  status: JSON.parse(document.getElementById('status-output').textContent),"
                                   "  card: getComputedStyle(document.querySelector('.card')).borderRadius})");
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ((*seen)["title"], "Canvas QNAPP App") << seen->dump();
  EXPECT_EQ((*seen)["lang"], "en-US");
  EXPECT_EQ((*seen)["tips"], 3);
  // The app id reuses the project id without its first seven characters: an id of seven characters
  // followed by "ab12" gives "canvas-qnapp-ab12".
  EXPECT_EQ((*seen)["status"]["appId"], "canvas-qnapp-" + project->id.substr(7));
  EXPECT_EQ((*seen)["status"]["bridgeAvailable"], false);
  // A computed style, so it shows that the stylesheet was applied and not merely that the markup
  // arrived; the CSS default would be 0px.
  EXPECT_EQ((*seen)["card"], "22px");
  auto shot = (*browser)->Command("Page.captureScreenshot", json{{"format", "png"}}, *tab);
  ASSERT_TRUE(shot) << shot.error().text();
  auto png = Base64Decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png);
  const std::string shotPath = testOutputDir() + "/qnapp-starter.png";
  // Written before the signature check, so an image that fails the check can still be looked at.
  WriteFileOrDie(shotPath, *png);
  std::cout << "QNAPP starter screenshot: " << shotPath << "\n";
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");

  const std::string zip = dir.Sub("exports/starter.zip");
  auto exported = canvas.projectFiles().ExportProjectArchive(project->id, zip);
  ASSERT_TRUE(exported) << exported.error().text();
  ProcessOptions test;
  test.program = "unzip";
  // With -t unzip extracts each entry in memory and compares its checksum; a damaged archive shows
  // in the exit status.
  test.args = {"-t", zip};
  auto tested = RunProcess(test);
  ASSERT_TRUE(tested);
  EXPECT_TRUE(tested->status()) << tested->output;
  ProcessOptions list;
  list.program = "unzip";
  // -Z1 prints bare entry names, one per line, which is what the split below relies on.
  list.args = {"-Z1", zip};
  // Keeps warnings out of the output that is compared as a list of names.
  list.error_output = ErrorOutputMode::kSeparate;
  auto listed = RunProcess(list);
  ASSERT_TRUE(listed && listed->status());
  // An exact comparison: a missing entry, an extra one or a different order fails.
  EXPECT_EQ(Split(TrimSpace(listed->output), "\n"),
            (std::vector<std::string>{".quarnel/project.json", "app.js", "app.json", "assets/logo.svg",
                                      "assets/qnapp-i18n.js", "index.html", "styles.css"}));
  EXPECT_TRUE(engine->Close());
}

TEST_F(CanvasFlowTest, MigratedWebProjectReopensFromItsNewFolderAfterARestart) {
  // Declared outside the block because they carry the project's id and both paths past the first
  // engine's lifetime.
  std::string id, target, oldRoot;
  {
    auto engine = start();
    ASSERT_TRUE(engine && engine->Canvas);
    canvas::CanvasService& canvas = *engine->Canvas;
    // The copy path, as when the chosen folder is on another volume.
    canvas::ProjectFlowsTestPeer::setMigrationRename(canvas, [](const std::string&, const std::string&) -> Status {
      return Fail(Error::System("rename", "cross-device", EXDEV));
    });
    auto project = canvas.creation().CreateWebProject("html", {"en-US"});
    ASSERT_TRUE(project) << project.error().text();
    id = project->id;
    oldRoot = project->rootPath;
    auto saved = canvas.saves().SaveFile("index.html", "<h1>moved</h1>");
    ASSERT_TRUE(saved) << saved.error().text();
    // Written straight to disk, not through SaveFile, so the migration has to carry over a file
    // that the save service was not given.
    WriteFileOrDie(oldRoot + "/css/site.css", "h1{}");
    const std::string chosen = dir.Sub("Documents");
    ASSERT_TRUE(MkdirAll(chosen, 0755));
    auto moved = canvas.directoryMigration().MigrateProjectDirectory(id, chosen, "My Site");
    ASSERT_TRUE(moved) << moved.error().text();
    // The chosen folder is the parent; the project lands in a subfolder with the given name.
    target = chosen + "/My Site";
    EXPECT_EQ(moved->project.rootPath, target);
    EXPECT_TRUE(moved->warning.empty()) << moved->warning;
    EXPECT_TRUE(engine->Close());
  }
  // The copy path must also remove the source, or two copies of the project would remain.
  EXPECT_FALSE(std::filesystem::exists(oldRoot));

  // A fresh engine on the same base folder, without the rename override. It is given only the id,
  // so the new location must come from what the first engine stored.
  auto engine = start();
  ASSERT_TRUE(engine && engine->Canvas);
  auto reopened = engine->Canvas->creation().OpenProjectRef(id);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(reopened->rootPath, target);
  EXPECT_TRUE(reopened->directoryMigrated);
  EXPECT_FALSE(reopened->canMigrateDirectory);
  EXPECT_EQ(reopened->workspace.html.at("index.html"), "<h1>moved</h1>");
  EXPECT_EQ(ReadFileOrEmpty(target + "/css/site.css"), "h1{}");
  EXPECT_TRUE(engine->Close());
}

}  // namespace
}  // namespace quarnel::engine
