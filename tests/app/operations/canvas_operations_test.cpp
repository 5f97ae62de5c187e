// The interface's Canvas project, MCP, tunnel and log operations through the operation table
// on a real engine, with dialogs answered by a scripted shell and the desktop's opener
// replaced by recording stand-ins on the search path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "app/app.h"
#include "app/operations/canvas_operations.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The path a call takes in these tests: call() names an operation and passes JSON arguments, the
// app checks them, and the engine or the shell's dialog does the work. Tests that need dialogs
// pass shell_ to startup() themselves, so a test can also run with no shell attached. With no
// scripted answer, shell_ behaves as a user who cancels.
class AppSurfaceTest : public AppOverEngineTest {
 protected:
  // The state file must be on disk before makeApp(), and the record path must be set before the
  // stub is written, because that path is pasted into the script text.
  void SetUp() override {
    // The Canvas MCP server stays off: start-up must not take the fixed default port.
    writeCanvasStateMCPOff(base());
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    record_ = tmp_.Sub("opened.txt");
    // The desktop opener: records its arguments.
    stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    makeApp();
  }

  // The stub appends one line for each run, so several opens add up in order. A record that does
  // not exist yet reads as "", which is how the tests show that nothing was opened.
  std::string opened() { return ReadFile(record_).value_or(""); }

  // These initialisers use tmp_ from the base class, which is built first. Both variables are
  // therefore set before SetUp() makes the app.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  // The stub folder comes first so that its gio wins over a system one. The two system folders
  // stay on the path because the stubs and the archive test still need ordinary tools.
  ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
  std::string record_;
  TestShell shell_;
};

// Plain functions and constants, checked with no app, engine or shell.
TEST(AppSurfaceRules, ArchiveNamesAndOpenModes) {
  struct {
    const char* name;
    const char* want;
  } names[] = {
      {"a:b/c", "a-b-c.zip"},   {"  ", "canvas-project.zip"},      {"", "canvas-project.zip"},
      {" x ", "x.zip"},         {"\\*?\"<>|", "-------.zip"},     {"中文 名", "中文 名.zip"},
  };
  // Outer blanks are trimmed, each forbidden character becomes one dash, and an empty result falls
  // back to "canvas-project". The seven characters of the fifth name give seven dashes, while the
  // blank inside the last name is kept.
  for (const auto& n : names) EXPECT_EQ(canvasProjectArchiveFileName(n.name), n.want) << n.name;
  // The mode is compared after trimming and without regard to case. The match is on the whole
  // word, so "htm" and plain "dialog" do not count as file modes.
  for (const char* m : {"HTML", " file ", "dialog-file", "Html"}) EXPECT_TRUE(canvasOpenModeWantsFile(m)) << m;
  for (const char* m : {"", "folder", "dialog", "htm"}) EXPECT_FALSE(canvasOpenModeWantsFile(m)) << m;
  // The list is split at semicolons, each piece is trimmed and empty pieces are dropped, so the
  // trailing ";;" adds nothing.
  EXPECT_EQ(fileFilterPatterns(" *.sqlite; *.db;;"), (std::vector<std::string>{"*.sqlite", "*.db"}));
  // Each cancel text holds the word for "cancel" and the no-window text must not, so a caller that
  // searches for the word can tell a user's cancel from a dialog that could not be shown.
  for (const char* cancel : {kCancelledChoose, kCancelledSave, kCancelledImport, kCancelledExport}) {
    EXPECT_NE(std::string(cancel).find("取消"), std::string::npos);
  }
  EXPECT_EQ(std::string(kNoWindowDialog).find("取消"), std::string::npos);
}

// Covers the three kinds of refusal: arguments that are not an array, a wrong count, and a wrong
// type. Positions in the messages count from 1, so the 1.5 at index 1 is reported as argument 2.
TEST_F(AppSurfaceTest, WrongArgumentsAreRefusedBeforeTheEngine) {
  struct {
    const char* op;
    json args;
    const char* want;
  } bad[] = {
      {"CanvasListRecentProjects", json::array({"a", 1}), "CanvasListRecentProjects: argument 1 must be an integer, got string"},
      {"CanvasListRecentProjects", json::array({0, 1.5}), "CanvasListRecentProjects: argument 2 must be an integer, got number"},
      {"CanvasSetRecentProjectPinned", json::array({"id", "yes"}), "CanvasSetRecentProjectPinned: argument 2 must be a boolean, got string"},
      {"CanvasImportImageProject", json::array({json::array({1})}), "CanvasImportImageProject: argument 1 must be a list of strings, holding number"},
      {"CanvasOpenProject", json::array({"x"}), "CanvasOpenProject: expected 2 arguments, got 1"},
      {"CanvasSaveMCPConfig", json::array({"x"}), "CanvasSaveMCPConfig: argument 1 must be an object, got string"},
      {"CanvasGetBootstrap", json::array({1}), "CanvasGetBootstrap: expected 0 arguments, got 1"},
      {"CanvasListLogs", json::object(), "CanvasListLogs: arguments must be a JSON array"},
  };
  for (const auto& b : bad) {
    auto r = call(b.op, b.args);
    ASSERT_FALSE(r) << b.op;
    EXPECT_EQ(r.error().text(), b.want);
  }
  // Zero shows two things: making the app builds no engine, and a call with bad arguments is
  // turned away before one is built.
  EXPECT_EQ(enginesMade_.load(), 0);
}

// A failed engine start must not stick: the error reaches the caller unchanged, and the next call
// tries again and can succeed.
TEST_F(AppSurfaceTest, EngineFailureAndShutdown) {
  failEngine_ = true;
  auto first = call("CanvasGetBootstrap", json::array());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "engine exploded");
  // The path exists, since SetUp() made it, so the error here can only come from the engine and
  // not from a missing file.
  auto open = call("CanvasOpenExternalPath", json::array({tmp_.Sub("bin")}));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "engine exploded");
  failEngine_ = false;
  auto second = call("CanvasGetBootstrap", json::array());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->contains("mcpConfig"));

  app_->shutdown();
  // All three operations accept a single string, so the arguments pass the checks and the refusal
  // comes from the shutdown itself.
  for (const char* op : {"CanvasCreateBlankProject", "CanvasOpenExternalPath", "CanvasReadFile"}) {
    auto r = call(op, json::array({"en-US"}));
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().text(), kAppShuttingDown);
  }
  EXPECT_EQ(opened(), "");
  // Destroys the app inside the test body, so that destruction after an explicit shutdown() is
  // exercised too.
  app_.reset();
}

// The reference is tried as an existing path, then as a project id. Only a blank reference leads
// to a dialog, and the mode then picks between file and folder.
TEST_F(AppSurfaceTest, OpenProjectByPathIdOrDialog) {
  app_->startup(&shell_);
  ASSERT_TRUE(MkdirAll(tmp_.Sub("site"), 0755));
  WriteFileOrDie(tmp_.Sub("site/index.html"), "<p>hi</p>");

  // An existing folder, in blanks, is imported.
  auto imported = call("CanvasOpenProject", json::array({"  " + tmp_.Sub("site") + " ", "folder"}));
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ((*imported)["rootPath"], tmp_.Sub("site"));
  const std::string id = (*imported)["id"];
  // Puts another project in between, so that the reopening below has to go back to an earlier
  // project and not just return the latest one.
  ASSERT_TRUE(call("CanvasCreateBlankProject", json::array({"en-US"})));

  // An id is opened.
  auto reopened = call("CanvasOpenProject", json::array({id, ""}));
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ((*reopened)["id"], id);
  // Neither: the service's message.
  auto neither = call("CanvasOpenProject", json::array({"canvas-nothing-here", ""}));
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().text().find("未找到画布项目"), std::string::npos) << neither.error().text();
  // None of the three references above was blank, so no dialog may have been shown, not even for
  // the one that matched nothing.
  EXPECT_TRUE(shell_.asked.empty());

  // Blank references show a dialog by mode; a cancel is "已取消选择".
  struct {
    const char* mode;
    const char* kind;
  } modes[] = {{"HTML", "file"}, {" file", "file"}, {"dialog-file", "file"}, {"folder", "folder"}, {"", "folder"}};
  for (const auto& m : modes) {
    // Emptied for each row, so that asked[0] is this row's dialog and the size check proves there
    // was exactly one.
    shell_.asked.clear();
    auto r = call("CanvasOpenProject", json::array({"  ", m.mode}));
    ASSERT_FALSE(r) << m.mode;
    EXPECT_EQ(r.error().text(), kCancelledChoose);
    ASSERT_EQ(shell_.asked.size(), 1u) << m.mode;
    EXPECT_EQ(shell_.asked[0].kind, m.kind) << m.mode;
    if (std::string(m.kind) == "file") {
      EXPECT_EQ(shell_.asked[0].options.title, "选择 HTML/网页项目入口");
      ASSERT_EQ(shell_.asked[0].options.filters.size(), 1u);
      EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.html;*.htm");
    } else {
      EXPECT_EQ(shell_.asked[0].options.title, "选择网页项目目录");
    }
  }
  // A dialog's own error passes unchanged.
  shell_.answers.push_back(Fail("dialog broke"));
  auto broke = call("CanvasOpenProject", json::array({"", "folder"}));
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "dialog broke");
  // A chosen file imports its folder.
  shell_.answers.push_back(tmp_.Sub("site/index.html"));
  // The dialog returns the path of index.html, yet the project root is the folder that holds it.
  auto chosen = call("CanvasOpenProject", json::array({"", " HTML "}));
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ((*chosen)["rootPath"], tmp_.Sub("site"));
}

// The migration dialog treats a cancel as success with an empty string, while the image import
// turns the same cancel into an error.
TEST_F(AppSurfaceTest, ImportImagesAndChooseMigrationFolder) {
  // The migration dialog needs no engine.
  shell_.answers.push_back(std::string(""));
  app_->startup(&shell_);
  // Taken after startup() and compared later, so the check does not depend on whether starting up
  // builds an engine.
  const int before = enginesMade_.load();
  struct {
    const char* locale;
    const char* title;
  } titles[] = {{" en-us ", "Choose where to save the canvas"}, {"en", "选择画布保存位置"}, {"zh-CN", "选择画布保存位置"}};
  // Only one answer is scripted, so the first row uses it up and the other two run unanswered; all
  // three must give "". The locale is trimmed and compared without regard to case, but "en" alone
  // is no match and gets the Chinese title.
  for (const auto& t : titles) {
    shell_.asked.clear();
    auto r = app_->CanvasChooseMigrationDirectory(t.locale);
    ASSERT_TRUE(r) << t.locale;
    EXPECT_EQ(*r, "");
    ASSERT_EQ(shell_.asked.size(), 1u);
    EXPECT_EQ(shell_.asked[0].kind, "folder");
    EXPECT_EQ(shell_.asked[0].options.title, t.title);
    EXPECT_TRUE(shell_.asked[0].options.canCreateDirectories);
  }
  shell_.answers.push_back(tmp_.Sub("chosen"));
  auto chosen = call("CanvasChooseMigrationDirectory", json::array({"en-US"}));
  ASSERT_TRUE(chosen);
  // The test never creates this folder: the chosen path is handed back as it is.
  EXPECT_EQ(*chosen, tmp_.Sub("chosen"));
  EXPECT_EQ(enginesMade_.load(), before);

  // Images: given paths show no dialog; none and a cancelled dialog fail.
  const std::string png = tmp_.Sub("pic.png");
  WriteFileOrDie(png, Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
                          .value());
  shell_.asked.clear();
  // The outer array is the argument list and the inner one is its first argument, an empty list of
  // paths.
  auto cancelled = call("CanvasImportImageProject", json::array({json::array()}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kCancelledChoose);
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].kind, "files");
  EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.svg");
  // A null list passes the argument check and counts as an empty one, so it also leads to the
  // dialog and its cancel.
  auto nullList = call("CanvasImportImageProject", json::array({nullptr}));
  ASSERT_FALSE(nullList);
  EXPECT_EQ(nullList.error().text(), kCancelledChoose);
  shell_.asked.clear();
  auto image = call("CanvasImportImageProject", json::array({json::array({png})}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ((*image)["kind"], "image");
  EXPECT_TRUE(shell_.asked.empty());
  // The dialog for several files takes its answers from a queue of its own, apart from the one
  // used for single paths.
  shell_.multiAnswers.push_back(std::vector<std::string>{png});
  auto picked = call("CanvasImportImageProject", json::array({json::array()}));
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ((*picked)["kind"], "image");
}

// The dialog comes before the export, and its proposed name depends on whether the project is the
// current one.
TEST_F(AppSurfaceTest, DownloadProposesTheNameAndWritesTheArchive) {
  // The macro receives an empty string when unzip is found, and otherwise the reason it is
  // missing.
  REQUIRE_COMPONENT(std::string(
      quarnel::testing::RunShell("command -v unzip", quarnel::testing::ShellErrors::kCombine).ok() ? "" : "unzip is not installed"));
  app_->startup(&shell_);
  auto older = call("CanvasCreateWebProject", json::array({"html", "en-US"}));
  ASSERT_TRUE(older) << older.error().text();
  const std::string olderID = (*older)["id"];
  auto created = call("CanvasCreateWebProject", json::array({"html", "en-US"}));
  ASSERT_TRUE(created) << created.error().text();
  const std::string id = (*created)["id"];
  // The new name holds two characters that a file name may not contain, so the proposed archive
  // name must show both replaced.
  auto renamed = call("CanvasRenameProject", json::array({id, "a:b/c"}));
  ASSERT_TRUE(renamed) << renamed.error().text();

  // Cancelled: nothing written.
  auto cancelled = call("CanvasDownloadProject", json::array({id}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kCancelledSave);
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].kind, "save");
  EXPECT_EQ(shell_.asked[0].options.title, "下载画布项目");
  EXPECT_EQ(shell_.asked[0].options.defaultFilename, "a-b-c.zip");
  EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.zip");

  // The blank in the name checks that the path is used whole, and is why the unzip command below
  // quotes it.
  const std::string zip = tmp_.Sub("out/my project.zip");
  ASSERT_TRUE(MkdirAll(tmp_.Sub("out"), 0755));
  shell_.answers.push_back(zip);
  auto written = call("CanvasDownloadProject", json::array({" " + id + " "}));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, zip);
  // With -t, unzip checks every entry without extracting it, so a status of 0 means a readable
  // archive and not merely an existing file.
  auto test = quarnel::testing::RunShell("unzip -t '" + zip + "'");
  EXPECT_EQ(test.status, 0) << test.output;

  // A stored project that is not the current one: the generic name, and it still exports.
  shell_.asked.clear();
  shell_.answers.push_back(tmp_.Sub("out/older.zip"));
  auto other = call("CanvasDownloadProject", json::array({olderID}));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(shell_.asked[0].options.defaultFilename, "canvas-project.zip");
  EXPECT_TRUE(fileExists(tmp_.Sub("out/older.zip")));

  // An unknown id fails after the dialog.
  shell_.asked.clear();
  // The answer is needed to get past the dialog: without it the cancel would hide the error about
  // the unknown id. The chosen file must not be left behind.
  shell_.answers.push_back(tmp_.Sub("out/none.zip"));
  auto unknown = call("CanvasDownloadProject", json::array({"canvas-unknown"}));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("未找到画布项目"), std::string::npos) << unknown.error().text();
  EXPECT_EQ(shell_.asked.size(), 1u);
  EXPECT_FALSE(fileExists(tmp_.Sub("out/none.zip")));
}

TEST_F(AppSurfaceTest, OpenPathsWithTheDesktop) {
  app_->startup(&shell_);
  auto blank = call("CanvasOpenExternalPath", json::array({"  "}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "路径不能为空");
  auto missing = call("CanvasOpenExternalPath", json::array({tmp_.Sub("gone.txt")}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();
  EXPECT_EQ(missing.error().code(), kPathNotFoundCode);
  EXPECT_EQ(missing.error().text(), "文件不存在: " + tmp_.Sub("gone.txt"));
  EXPECT_EQ(opened(), "");

  WriteFileOrDie(tmp_.Sub("doc.txt"), "x");
  // The blanks around the path must be gone in the recorded line checked below.
  ASSERT_TRUE(call("CanvasOpenExternalPath", json::array({" " + tmp_.Sub("doc.txt") + " "})));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.Sub("").c_str()), 0);
  auto relative = call("CanvasOpenExternalPath", json::array({"doc.txt"}));
  // The working folder belongs to the whole process, so it is put back before the result is
  // asserted. A failure there would otherwise leave later tests in the temporary folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative) << relative.error().text();
  // The relative name was resolved against the working folder, so the opener received a full path
  // both times. The record is read without waiting, so the test relies on the opener having run by
  // the time the call returns.
  EXPECT_EQ(opened(), "open " + tmp_.Sub("doc.txt") + "\nopen " + path::Clean(tmp_.Sub("doc.txt")) + "\n");

  // Paths of the current project: "" is its root, a way out is refused and opens nothing.
  auto created = call("CanvasCreateWebProject", json::array({"html", "en-US"}));
  ASSERT_TRUE(created);
  const std::string root = (*created)["rootPath"];
  // Starts the record afresh; the stub creates it again on its next run.
  ASSERT_TRUE(::unlink(record_.c_str()) == 0);
  ASSERT_TRUE(call("CanvasOpenProjectPathExternally", json::array({""})));
  EXPECT_EQ(opened(), "open " + root + "\n");
  auto out = call("CanvasOpenProjectPathExternally", json::array({"../x"}));
  ASSERT_FALSE(out);
  // The Canvas's tool error: its code, and its record as the text.
  EXPECT_TRUE(out.error().HasCode("PATH_TRAVERSAL_BLOCKED")) << out.error().text();
  EXPECT_NE(out.error().text().find("路径越界"), std::string::npos);
  EXPECT_EQ(opened(), "open " + root + "\n");
}

// Each operation runs twice on the same Canvas, first through the table and then directly, and
// both must agree. A new row therefore has to give the same outcome when repeated. Most rows name
// things that do not exist, since this test creates no project.
TEST_F(AppSurfaceTest, ForwardsPassArgumentsAndErrorsUnchanged) {
  app_->startup(&shell_);
  canvas::CanvasService& c = canvas();
  // Each row: the operation through the table, and the same call made on the Canvas.
  struct Row {
    const char* op;
    json args;
    std::function<Result<json>()> direct;
  };
  // Brings a typed result into the table's form: a value becomes JSON and an error passes through.
  auto j = [](auto r) -> Result<json> {
    if (!r) return Fail(r.error());
    return json(*r);
  };
  // Does the same for calls that return only a status, where success is null, as the table answers
  // it.
  auto st = [](Status s) -> Result<json> {
    if (!s) return Fail(s.error());
    return json(nullptr);
  };
  std::vector<Row> rows = {
      {"CanvasListRecentProjects", json::array({0, 5}), [&] { return Result<json>(json(c.ListRecentProjects(0, 5))); }},
      {"CanvasSetRecentProjectPinned", json::array({"canvas-none", true}), [&] { return j(c.SetRecentProjectPinned("canvas-none", true)); }},
      {"CanvasListProjectEntries", json::array({"canvas-none", "", 0, 10}), [&] { return j(c.projectFiles().ListProjectEntries("canvas-none", "", 0, 10)); }},
      {"CanvasRefreshProject", json::array({"canvas-none"}), [&] { return j(c.saves().RefreshProjectFromDisk("canvas-none")); }},
      {"CanvasReadFile", json::array({"none.md"}), [&] { return j(c.saves().ReadFile("none.md")); }},
      {"CanvasSaveFile", json::array({"none.md", "x"}), [&] { return j(c.saves().SaveFile("none.md", "x")); }},
      {"CanvasSaveProjectFile", json::array({"canvas-none", "a.md", "x"}), [&] { return j(c.saves().SaveProjectFile("canvas-none", "a.md", "x")); }},
      {"CanvasCreateProjectFile", json::array({"a.md"}), [&] { return j(c.projectFiles().CreateProjectFile("a.md")); }},
      {"CanvasCreateProjectFolder", json::array({"d"}), [&] { return j(c.projectFiles().CreateProjectFolder("d")); }},
      {"CanvasRenameProjectPath", json::array({"a", "b"}), [&] { return j(c.projectFiles().RenameProjectPath("a", "b")); }},
      {"CanvasDeleteProjectPath", json::array({"a"}), [&] { return j(c.projectFiles().DeleteProjectPath("a")); }},
      {"CanvasReadProjectBinaryFile", json::array({"a.png"}), [&] { return j(c.projectFiles().ReadProjectBinaryFile("a.png")); }},
      {"CanvasRemoveRecentProject", json::array({"canvas-none"}), [&] { return st(c.RemoveRecentProject("canvas-none")); }},
      {"CanvasRenameProject", json::array({"canvas-none", "n"}), [&] { return j(c.saves().RenameProject("canvas-none", "n")); }},
      {"CanvasReleasePreview", json::array({"canvas-none"}), [&] { return st(c.previews().ReleasePreview("canvas-none")); }},
      {"CanvasSyncWorkspace", json::array({json{{"tab", "html"}}}), [&] {
         // Builds the state from the same JSON that the table receives, so both sides start from
         // equal input.
         canvas::CanvasWorkspaceState ws;
         json{{"tab", "html"}}.get_to(ws);
         return j(c.saves().SyncWorkspace(ws));
       }},
      {"CanvasImportGeneratedResult", json::array({json{{"unknownKey", 1}}}), [&] {
         // A default request is the right counterpart because a key the request does not know is
         // ignored, not refused.
         return j(c.saves().ImportGeneratedResult(canvas::CanvasGeneratedResultRequest{}));
       }},
      {"CanvasGetMCPConfig", json::array(), [&] { return j(c.mcpServer().GetMCPConfig()); }},
      {"CanvasListLogs", json::array({0}), [&] { return j(c.callRecord().ListLogs(0)); }},
      {"CanvasStartCloudflareTunnel", json::array(), [&] { return j(c.tunnel().StartCloudflareTunnel()); }},
  };
  for (const auto& row : rows) {
    auto via = call(row.op, row.args);
    auto direct = row.direct();
    // Agreement on success or failure comes first, because the branches below read the value or
    // the error of both sides.
    ASSERT_EQ(via.has_value(), direct.has_value()) << row.op << ": " << (via ? "" : via.error().text());
    if (via) {
      EXPECT_EQ(*via, *direct) << row.op;
    } else {
      EXPECT_EQ(via.error().text(), direct.error().text()) << row.op;
      EXPECT_EQ(via.error().code(), direct.error().code()) << row.op;
    }
  }
  // The log: cleared, it stays empty; error-only operations answer null.
  auto cleared = call("CanvasClearLogs", json::array());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  auto logs = call("CanvasListLogs", json::array({-1}));
  ASSERT_TRUE(logs);
  // The calls above may have logged entries, so an empty list shows that clearing took effect and
  // left no entry of its own.
  EXPECT_EQ(*logs, json::array());

  // A cloudflared put on the search path shows in the next bootstrap.
  auto before = call("CanvasGetBootstrap", json::array());
  ASSERT_TRUE(before);
  // A missing key reads as false, so this holds whether the status omits the field or denies it.
  EXPECT_NE((*before)["mcpStatus"].value("cloudflareInstalled", false), true);
  // Added while the app is running and after a bootstrap has already looked, so the search must be
  // made again and not remembered.
  stub("cloudflared", "echo 'cloudflared version 2026.1.0 (built 2026-01-01)'\n");
  auto after = call("CanvasGetBootstrap", json::array());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["mcpStatus"].value("cloudflareInstalled", false), true) << (*after)["mcpStatus"].dump();
}

// One thread sits in an open dialog while this one makes calls that need the engine. If a lock
// were held across the dialog, the test would hang and not fail.
TEST_F(AppSurfaceTest, ADialogHoldsUpNoOtherCall) {
  app_->startup(&shell_);
  shell_.holdNext();
  auto blocked = std::async(std::launch::async, [&] { return call("CanvasOpenProject", json::array({"", ""})); });
  // Waits until the dialog is really open; without this the calls below could finish before it and
  // prove nothing.
  shell_.waitHeld();
  auto other = call("CanvasGetBootstrap", json::array());
  // EXPECT and not ASSERT until release(): an early return would destroy the future, whose
  // destructor waits for a thread still held in the dialog.
  EXPECT_TRUE(other) << other.error().text();
  auto created = call("CanvasCreateBlankProject", json::array({"zh-CN"}));
  EXPECT_TRUE(created) << created.error().text();
  shell_.release();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledChoose);
}

// Two states give two errors: before startup() the window is not ready, and with a headless shell
// it is known that no dialog can be shown.
TEST(AppSurfaceHeadless, DialogsWithoutAWindowAnswerAClearError) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  writeCanvasStateMCPOff(tmp.Sub("base"));
  auto app = NewApp("", {}, AppOptions{realEngineAt(tmp.Sub("base"))});
  // Before start-up there is no window at all.
  auto early = app->CanvasChooseMigrationDirectory("en-US");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), kWindowNotReady);
  HeadlessShellOptions options;
  options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
  // The app is given a plain pointer to this shell, so the shell must stay alive for as long as
  // the app may use it.
  auto shell = HeadlessShell::Start(options, app->Bindings());
  ASSERT_TRUE(shell) << shell.error().text();
  app->startup(shell->get());
  // Both calls run before the loop body. The project id is unknown, yet the dialog's error comes
  // back, since the download asks for a file before it looks up the project.
  for (auto r : {app->CanvasChooseMigrationDirectory("en-US"), app->CanvasDownloadProject("canvas-x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNoWindowDialog);
    EXPECT_EQ(r.error().text().find("取消"), std::string::npos);
  }
  // The app stops before its shell is closed, so it cannot reach for a closed one.
  app->shutdown();
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
