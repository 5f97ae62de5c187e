// Staging, jobs, results and clipboard operations of the application object through its
// operation table, on a real engine: dialogs answered by a scripted shell, the desktop
// opener replaced by a recording stand-in on the search path, the clipboard on a private
// virtual X server read back with xclip, and image fixtures made by Pillow.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/launch/assets.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "app/system/clipboard_images.h"
#include "base/clipboard.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/image.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "testlib/test_support.h"
#include "testlib/x_display.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

// An absolute path, so making the fixtures does not depend on the PATH that the test fixture
// replaces.
constexpr const char* kPython = "/usr/bin/python3";

// Builds a minimal manifest as JSON text. Each top-level key in extra replaces the default value
// whole, with no deep merge: passing "commands" drops the /bin/true process entirely, so a caller
// must give the complete object.
std::string manifest(const std::string& id, const json& extra) {
  json m = {{"schemaVersion", 1}, {"appId", id},          {"name", id},
            {"version", "1.0.0"}, {"entry", "index.html"}, {"commands", {{"process", {{"executable", "/bin/true"}}}}}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m.dump();
}

// Gives each test its own HOME, PATH and TMPDIR under tmp_, an app started with the scripted
// shell_, and stub programs that append their arguments to record_. A test queues dialog answers
// in shell_, runs an operation with call or callError, then checks the result, shell_.asked and
// opened().
class AppFilesTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("tmp"), 0700));
    record_ = tmp_.Sub("opened.txt");
    // The desktop opener and the file manager's bus call: both record their arguments.
    stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    // The "gdbus " prefix tells these lines from those of gio, since both stubs append to the same
    // record.
    stub("gdbus", "printf 'gdbus %s\\n' \"$*\" >> '" + record_ + "'\n");
    makeApp();
    // The app gets a pointer to shell_, so answers that a test queues after this call still reach
    // its dialogs.
    app_->startup(&shell_);
  }

  // Writes the app folder directly instead of going through an install operation. The id serves as
  // both folder name and appId, and index.html is the entry that manifest() names.
  void installApp(const std::string& id, const json& extra = json::object()) {
    WriteFileOrDie(tmp_.Sub("base/apps/" + id + "/app.json"), manifest(id, extra));
    WriteFileOrDie(tmp_.Sub("base/apps/" + id + "/index.html"), "<p>app</p>");
  }

  // Returns the error text, or the marker "(succeeded)" when the operation unexpectedly works, so
  // that a comparison with an expected message fails readably. Comparing against the marker itself
  // checks for an error whose wording does not matter.
  std::string callError(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("(succeeded)") : r.error().text();
  }

  // Pillow fixtures: 100x80, left half red, right half blue; the GIF has a green second frame.
  std::string makeImages() {
    // Importing Pillow on its own first separates a missing package from a broken fixture script.
    // The function returns an empty string on success and otherwise the reason.
    auto py = RunShell(fmt::format("{} -c 'import PIL' 2>&1", kPython), quarnel::testing::ShellErrors::kCombine);
    if (!py.ok()) return "Pillow is not installed (Debian python3-pil)";
    if (!MkdirAll(tmp_.Sub("img"), 0755)) return "cannot make the fixture folder";
    // The WebP is lossless because a test compares exact colour values after decoding. The file
    // noext holds the same bytes as a.png, so only its name can cause a refusal. The upper-case
    // JPEG and GIF extensions exercise matching without regard to case.
    WriteFileOrDie(tmp_.Sub("make.py"), R"(import sys, shutil
from PIL import Image
d = sys.argv[1]
im = Image.new("RGB", (100, 80), (255, 0, 0))
im.paste((0, 0, 255), (50, 0, 100, 80))
im.save(d + "/a.png")
im.save(d + "/a.JPEG", format="JPEG")
im.save(d + "/a.bmp")
im.save(d + "/a.tiff")
im.save(d + "/a.webp", lossless=True)
im.save(d + "/a.GIF", format="GIF", save_all=True, append_images=[Image.new("RGB", (100, 80), (0, 255, 0))])
shutil.copy(d + "/a.png", d + "/noext")
)");
    auto r = RunShell(fmt::format("{} {} {}", kPython, tmp_.Sub("make.py"), tmp_.Sub("img")));
    return r.ok() ? "" : "fixtures failed: " + r.output;
  }

  // Empty when no stub has written since the record was last removed, which is how the tests show
  // that nothing was launched.
  std::string opened() { return ReadFileOrEmpty(record_); }

  // These three are set during construction, after the base class that owns tmp_ and before SetUp
  // creates the app, so the app starts with the replaced environment.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  // The stub folder comes first so that its gio and gdbus hide the system's, while sh, xclip and
  // other tools are still found in the usual folders.
  ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
  // A private temporary folder lets the clipboard test assert that it is empty after the copies.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.Sub("tmp")};
  std::string record_;
  TestShell shell_;
};

TEST_F(AppFilesTest, StageDialogOptionsFollowTheManifest) {
  // A title made only of blanks counts as no title: the default one is used, but the manifest's
  // filters are kept.
  installApp("twofilters", {{"fileDialog",
                             {{"title", "  "},
                              {"filters", {{{"displayName", "Text"}, {"pattern", "*.txt"}},
                                           {{"displayName", "Tables"}, {"pattern", "*.csv;*.tsv"}}}}}}});
  // Blanks around a title are trimmed, so " 选 " must come out as "选".
  installApp("titled", {{"fileDialog", {{"title", " 选 "}, {"filters", {{{"displayName", "A"}, {"pattern", "*.a"}}}}}}});
  installApp("plain");
  ASSERT_TRUE(app_->ensureEngine());

  auto two = app_->stageDialogOptions("twofilters");
  // The default title depends on the filters: an app with its own gets the wording for files,
  // while the built-in image filter below comes with the wording for images.
  EXPECT_EQ(two.title, "选择输入文件");
  ASSERT_EQ(two.filters.size(), 2u);
  EXPECT_EQ(two.filters[0].displayName, "Text");
  EXPECT_EQ(two.filters[1].pattern, "*.csv;*.tsv");
  EXPECT_EQ(two.defaultDirectory, "");
  EXPECT_EQ(two.defaultFilename, "");
  EXPECT_FALSE(two.canCreateDirectories);
  EXPECT_EQ(app_->stageDialogOptions("titled").title, "选");
  // An app without a fileDialog section, an unknown id and an id shaped like a path all get the
  // image defaults instead of an error. A bad id is refused only when staging is attempted, as the
  // end of the next test checks.
  for (const char* id : {"plain", "not-installed", "../x"}) {
    auto o = app_->stageDialogOptions(id);
    EXPECT_EQ(o.title, "选择输入图片") << id;
    ASSERT_EQ(o.filters.size(), 1u) << id;
    EXPECT_EQ(o.filters[0].displayName, "Images");
    EXPECT_EQ(o.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.bmp;*.tif;*.tiff");
  }
}

TEST_F(AppFilesTest, StagingFromTheInterfaceAndFromDialogs) {
  installApp("twofilters", {{"fileDialog",
                             {{"title", ""},
                              {"filters", {{{"displayName", "Text"}, {"pattern", "*.txt"}},
                                           {{"displayName", "All"}, {"pattern", "*"}}}}}}});
  WriteFileOrDie(tmp_.Sub("in/one.txt"), "one");
  WriteFileOrDie(tmp_.Sub("in/three.txt"), "three");

  // Arguments are a positional array, here with one object in it. The content travels as base64,
  // and reading the returned path back shows that the decoded bytes were stored.
  auto direct = call("FilesStage", json::array({{{"appId", "twofilters"}, {"name", "d.txt"}, {"dataBase64", Base64Encode("data")}}}));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(ReadFileOrEmpty((*direct)["path"]), "data");
  EXPECT_EQ((*direct)["name"], "d.txt");

  // Each file dialog takes one queued answer. With the queue empty the dialog counts as cancelled,
  // which the cancellation checks further down rely on, so no answer may be left over from an
  // earlier step.
  shell_.answers.push_back(tmp_.Sub("in/one.txt"));
  auto one = call("FilesStageDialog", json::array({"twofilters"}));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(ReadFileOrEmpty((*one)["path"]), "one");
  EXPECT_EQ((*one)["appId"], "twofilters");
  ASSERT_EQ(shell_.asked.back().kind, "file");
  EXPECT_EQ(shell_.asked.back().options.title, "选择输入文件");
  ASSERT_EQ(shell_.asked.back().options.filters.size(), 2u);

  // Cancelled and failing dialogs.
  EXPECT_EQ(callError("FilesStageDialog", json::array({"twofilters"})), kCancelledChoose);
  // An error from the dialog itself must reach the caller with its own text and not be turned into
  // a cancellation.
  shell_.answers.push_back(Result<std::string>(Fail("dialog broke")));
  EXPECT_EQ(callError("FilesStageDialog", json::array({"twofilters"})), "dialog broke");
  EXPECT_EQ(callError("FilesStageDialogMultiple", json::array({"twofilters"})), kCancelledChoose);

  // Three picks, the second missing: its error alone, the first stays staged.
  auto stagedCopies = [&](const std::string& name) {
    // Counts over staging/<app>/<id>/<name>. Each staging gets a folder of its own, so staging the
    // same file twice gives two copies, and a folder that cannot be listed counts as zero.
    int n = 0;
    const std::string dir = tmp_.Sub("base/staging/twofilters");
    for (const auto& id : readDirNames(dir).value_or(std::vector<std::string>{})) {
      if (fileExists(dir + "/" + id + "/" + name)) ++n;
    }
    return n;
  };
  // The single-file dialog above staged one.txt once, so the count starts at 1.
  const int before = stagedCopies("one.txt");
  ASSERT_EQ(before, 1);
  // Picks are staged in order and the first failure stops the run: one.txt goes from 1 copy to 2,
  // missing.txt gives the error, and three.txt is never reached, so its count stays 0.
  shell_.multiAnswers.push_back(
      std::vector<std::string>{tmp_.Sub("in/one.txt"), tmp_.Sub("in/missing.txt"), tmp_.Sub("in/three.txt")});
  auto many = call("FilesStageDialogMultiple", json::array({"twofilters"}));
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().text().find("missing.txt"), std::string::npos) << many.error().text();
  EXPECT_EQ(many.error().text().find("three.txt"), std::string::npos);
  EXPECT_EQ(stagedCopies("one.txt"), before + 1);
  EXPECT_EQ(stagedCopies("three.txt"), 0);

  // The picks are deliberately not in alphabetical order, to show that the results follow the
  // order of choice.
  shell_.multiAnswers.push_back(std::vector<std::string>{tmp_.Sub("in/three.txt"), tmp_.Sub("in/one.txt")});
  auto two = call("FilesStageDialogMultiple", json::array({"twofilters"}));
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(ReadFileOrEmpty((*two)[0]["path"]), "three");
  EXPECT_EQ(ReadFileOrEmpty((*two)[1]["path"]), "one");

  // The store's own refusal of the app id comes back unchanged.
  shell_.answers.push_back(tmp_.Sub("in/one.txt"));
  EXPECT_NE(callError("FilesStageDialog", json::array({"../bad"})), "(succeeded)");
}

TEST_F(AppFilesTest, ResultsOpenRevealSaveAndRead) {
  // Empty paths start nothing.
  for (const char* op : {"ResultsOpen", "ResultsReveal", "ResultsSaveAs", "ResultsCopyToClipboard"}) {
    // The blank check comes before any file access or dialog, so ResultsSaveAs needs no queued
    // answer here.
    EXPECT_EQ(callError(op, json::array({"  "})), "路径不能为空") << op;
  }
  EXPECT_EQ(opened(), "");

  // Opening a result: the desktop opener gets the path of one that exists; one that is gone
  // fails with the missing-file error and starts nothing; an opener's failure comes back
  // (here a default application that needs a terminal, where there is none).
  WriteFileOrDie(tmp_.Sub("res/report.txt"), "words");
  WriteFileOrDie(tmp_.Sub("res/script.sh"), "echo hi\n");
  // The stub is called as "gio open <path>", so $2 is the path. For a .sh file it prints the error
  // to stderr and exits with 2 before the recording line, which is why that row expects an empty
  // record.
  stub("gio",
       "case \"$2\" in *.sh) echo 'gio: file:///x: Unable to find terminal required for application' >&2; exit 2;; "
       "esac\nprintf '%s\\n' \"$*\" >> '" +
           record_ + "'\n");
  struct {
    std::string path;
    std::string code;  // "" when the call succeeds
    std::string opened;
  } opens[] = {
      {tmp_.Sub("res/report.txt"), "", "open " + tmp_.Sub("res/report.txt") + "\n"},
      {tmp_.Sub("no such/file.png"), "PATH_NOT_FOUND", ""},
      {tmp_.Sub("res/script.sh"), "OPEN_APP_NEEDS_TERMINAL", ""},
  };
  // The record is removed before each row, so the expected text covers that row's launch alone.
  for (const auto& o : opens) {
    ::unlink(record_.c_str());
    auto r = call("ResultsOpen", json::array({o.path}));
    EXPECT_EQ(r ? std::string() : r.error().code(), o.code) << o.path << ": " << (r ? "" : r.error().text());
    EXPECT_EQ(opened(), o.opened) << o.path;
  }
  // The table compares only the error code; this also fixes the message, which carries the path.
  EXPECT_EQ(callError("ResultsOpen", json::array({tmp_.Sub("no such/file.png")})),
            "文件不存在: " + tmp_.Sub("no such/file.png"));
  // Puts the plain recording stub back, without the special case for scripts.
  stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");

  // Web links: only http and https, the scheme in lower case.
  EXPECT_EQ(callError("OpenExternalURL", json::array({"mailto:x"})), "仅支持打开 http 或 https 链接");
  EXPECT_EQ(callError("OpenExternalURL", json::array({""})), "链接不能为空");
  // The blanks around the link are trimmed and only the scheme is lowered before the link is
  // passed to the opener.
  ASSERT_TRUE(call("OpenExternalURL", json::array({" HTTPS://example.com/a "})));
  EXPECT_NE(opened().find("open https://example.com/a\n"), std::string::npos) << opened();

  WriteFileOrDie(tmp_.Sub("res/out.png"), "PNGDATA");
  // Neither copies nor copies/deep exists yet, so the save has to create the missing parent
  // folders.
  shell_.answers.push_back(tmp_.Sub("copies/deep/out-copy.png"));
  auto saved = call("ResultsSaveAs", json::array({tmp_.Sub("res/out.png")}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, tmp_.Sub("copies/deep/out-copy.png"));
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("copies/deep/out-copy.png")), "PNGDATA");
  EXPECT_EQ(shell_.asked.back().options.title, "保存结果文件");
  EXPECT_EQ(shell_.asked.back().options.defaultFilename, "out.png");
  // No answer is queued this time, so the save dialog counts as cancelled, with a different
  // message from the one for choosing files.
  EXPECT_EQ(callError("ResultsSaveAs", json::array({tmp_.Sub("res/out.png")})), kCancelledSave);

  auto data = call("ResultsReadDataURL", json::array({tmp_.Sub("res/out.png")}));
  ASSERT_TRUE(data);
  // The content is not a real PNG, so image/png can only come from the file name.
  EXPECT_EQ(*data, "data:image/png;base64," + Base64Encode("PNGDATA"));
  // A sparse file above 512 MiB is refused without being read.
  const std::string huge = tmp_.Sub("res/huge.bin");
  WriteFileOrDie(huge, "");
  // truncate sets the length to 536,870,913 bytes, one more than 512 MiB, without writing data, so
  // the test needs almost no disk space.
  ASSERT_EQ(::truncate(huge.c_str(), (int64_t(512) << 20) + 1), 0);
  EXPECT_EQ(callError("ResultsReadDataURL", json::array({huge})), "文件过大，无法读取为 data URL: " + huge);
}

TEST_F(AppFilesTest, SaveImageDataURLChecksAfterTheChoice) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::string target = tmp_.Sub("pics/new/b.png");
  // The suggested name is the last path component, so "a/b.png" becomes "b.png", and a blank name
  // falls back to "image.png".
  struct {
    std::string name;
    std::string want;
  } names[] = {{"a/b.png", "b.png"}, {"  ", "image.png"}, {"", "image.png"}, {"x.jpg", "x.jpg"}};
  for (const auto& n : names) {
    // All four rows save to the same target: the first has to create its folder, the later ones
    // overwrite the file.
    shell_.answers.push_back(target);
    auto r = call("SaveImageDataURL", json::array({n.name, "data:image/png;base64," + Base64Encode(png)}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(shell_.asked.back().options.defaultFilename, n.want) << n.name;
    EXPECT_EQ(shell_.asked.back().options.title, "保存图片");
  }
  EXPECT_EQ(ReadFileOrEmpty(target), png);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A plain-text data URL is refused after the dialog, and nothing is written.
  const std::string other = tmp_.Sub("pics/other.txt");
  shell_.answers.push_back(other);
  // Counting the dialogs shows the order of the checks. The text data below is refused after the
  // dialog, so the count rises by one; blank data is refused before it, so the count stays there.
  const size_t asked = shell_.asked.size();
  EXPECT_EQ(callError("SaveImageDataURL", json::array({"t.txt", "data:text/plain;base64," + Base64Encode("hi")})),
            "仅支持图片数据保存");
  EXPECT_EQ(shell_.asked.size(), asked + 1);
  EXPECT_FALSE(fileExists(other));
  EXPECT_EQ(callError("SaveImageDataURL", json::array({"x.png", "  "})), "图片数据不能为空");
  EXPECT_EQ(shell_.asked.size(), asked + 1);
}

TEST_F(AppFilesTest, JobsRunAnswersCancelledAfterJobsCancel) {
  installApp("sleeper", {{"commands", {{"process", {{"executable", "/bin/sh"}, {"baseArgs", {"job.sh"}}}}}}});
  // The script writes its marker first, so the test can tell that it is running. The exec replaces
  // the shell with sleep, leaving a single process to cancel instead of a shell with a child.
  WriteFileOrDie(tmp_.Sub("base/apps/sleeper/job.sh"), "echo up > \"$QUARNEL_WORK_DIR/started\"\nexec sleep 300\n");
  // JobsRun returns only when the job has ended, so it runs on a second thread while this one
  // finds the job and cancels it.
  auto run = std::async(std::launch::async, [&] { return call("JobsRun", json::array({{{"appId", "sleeper"}}})); });
  // The job's folder is named by its id; wait for its script to have started.
  std::string id;
  // Shorter than the job's 300 s sleep, so the job cannot end by itself while this loop is still
  // waiting for it.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : readDirNames(tmp_.Sub("base/jobs")).value_or(std::vector<std::string>{})) {
      // The folder alone does not prove that the script runs; the marker file does, so the cancel
      // hits a live process.
      if (fileExists(tmp_.Sub("base/jobs/" + name + "/work/started"))) id = name;
    }
    if (id.empty()) std::this_thread::sleep_for(20ms);
  }
  // The destructor of a future from std::async waits for its thread. Returning straight away would
  // therefore hang until the sleep ended, so the app is shut down and the result collected first.
  if (id.empty()) {
    app_->shutdown();  // never leave the 300 s job holding the future
    run.get();
    FAIL() << "the job never started";
  }
  ASSERT_TRUE(call("JobsCancel", json::array({id})));
  // A cancelled job is a normal answer, not an error: the call succeeds and the job object carries
  // the status.
  auto job = run.get();
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((*job)["id"], id);
  EXPECT_EQ((*job)["status"], "cancelled");
  EXPECT_FALSE((*job)["ok"].get<bool>());
  // Once the job has ended, a second cancel is an error that names the id.
  EXPECT_EQ(callError("JobsCancel", json::array({id})), "任务不存在或已结束: " + id);
}

TEST_F(AppFilesTest, ClipboardOperationsOnARealDisplay) {
  REQUIRE_COMPONENT(std::string(LookPath("xclip") ? "" : "xclip is not installed (Debian xclip)"));
  REQUIRE_COMPONENT(makeImages());
  quarnel::testing::XDisplay x;
  REQUIRE_COMPONENT(x.Start());
  // Asks the clipboard for one target type and returns the raw output, so images can be compared
  // byte for byte. A type that is not offered makes xclip fail, and the check reports which one.
  auto xclipOut = [&](const std::string& type) {
    auto r = RunShell("xclip -selection clipboard -t " + type + " -o");
    EXPECT_TRUE(r.ok()) << type;
    return r.output;
  };

  // Text exactly as given; blank text is refused.
  ASSERT_TRUE(call("ClipboardCopyText", json::array({"  a "})));
  EXPECT_EQ(clipboard::Read("").value_or("?"), "  a ");
  EXPECT_EQ(callError("ClipboardCopyText", json::array({"   "})), "文本不能为空");

  // Image files: PNG and JPEG byte for byte under their types, GIF as a file item.
  ASSERT_TRUE(call("ResultsCopyToClipboard", json::array({tmp_.Sub("img/a.png")})));
  EXPECT_EQ(xclipOut("image/png"), ReadFileOrEmpty(tmp_.Sub("img/a.png")));
  // TARGETS is the X selection target that lists the types on offer.
  EXPECT_NE(xclipOut("TARGETS").find("image/png"), std::string::npos);
  ASSERT_TRUE(call("ResultsCopyToClipboard", json::array({tmp_.Sub("img/a.JPEG")})));
  EXPECT_EQ(xclipOut("image/jpeg"), ReadFileOrEmpty(tmp_.Sub("img/a.JPEG")));
  ASSERT_TRUE(call("ResultsCopyToClipboard", json::array({tmp_.Sub("img/a.GIF")})));
  // A uri-list ends each line with CRLF, so the expected text has it after the single file link.
  EXPECT_EQ(xclipOut("text/uri-list"), fileURL(tmp_.Sub("img/a.GIF")) + "\r\n");

  // The extension decides: noext holds valid PNG bytes and is still refused, with nothing after
  // the colon because there is no extension to show. A folder and a missing file get their own
  // messages instead of the one about the format.
  struct {
    std::string path;
    std::string want;
  } refused[] = {
      {tmp_.Sub("img/a.webp"), "不支持复制该图片格式: .webp"},
      {tmp_.Sub("img/a.bmp"), "不支持复制该图片格式: .bmp"},
      {tmp_.Sub("img/a.tiff"), "不支持复制该图片格式: .tiff"},
      {tmp_.Sub("img/noext"), "不支持复制该图片格式: "},
      {tmp_.Sub("img"), "不能复制目录到图片剪贴板: " + tmp_.Sub("img")},
      {tmp_.Sub("img/none.png"), "stat " + tmp_.Sub("img/none.png") + ": no such file or directory"},
  };
  for (const auto& r : refused) EXPECT_EQ(callError("ResultsCopyToClipboard", json::array({r.path})), r.want);

  // Data URLs: other types become PNG (a GIF's first frame, a WebP of the same size).
  auto dataURL = [&](const std::string& type, const std::string& file) {
    return "data:" + type + ";base64," + Base64Encode(ReadFileOrEmpty(tmp_.Sub(file)));
  };
  for (const auto& [type, file] : std::vector<std::pair<std::string, std::string>>{
           {"image/gif", "img/a.GIF"}, {"image/webp", "img/a.webp"}, {"image/bmp", "img/a.bmp"}, {"image/tiff", "img/a.tiff"}}) {
    ASSERT_TRUE(call("ClipboardCopyImageDataURL", json::array({dataURL(type, file)}))) << type;
    auto png = image::Decode(xclipOut("image/png"));
    ASSERT_TRUE(png) << type << ": " << png.error().text();
    EXPECT_EQ(png->width, 100) << type;
    EXPECT_EQ(png->height, 80) << type;
    // The pixel at x 10, y 40 starts at byte (40 * 100 + 10) * 4 = 16040. It lies in the left, red
    // half, so red is 255 and the green byte after it is 0; the GIF's second frame would give 0
    // and 255.
    EXPECT_EQ(png->rgba[(40 * 100 + 10) * 4], 255) << type;  // red, not the GIF's green frame
    EXPECT_EQ(png->rgba[(40 * 100 + 10) * 4 + 1], 0) << type;
  }
  // PNG-typed data goes as it is, whatever its case and whatever the bytes are.
  ASSERT_TRUE(call("ClipboardCopyImageDataURL", json::array({dataURL("image/PnG", "img/a.png")})));
  EXPECT_EQ(xclipOut("image/png"), ReadFileOrEmpty(tmp_.Sub("img/a.png")));
  // These bytes could not be decoded, so their unchanged arrival shows that data typed as PNG
  // skips decoding.
  ASSERT_TRUE(call("ClipboardCopyImageDataURL", json::array({"data:image/png;base64," + Base64Encode("not a png")})));
  EXPECT_EQ(xclipOut("image/png"), "not a png");
  // The blanks around the type are ignored, and image/jpg is treated as JPEG and offered under the
  // standard name image/jpeg.
  ASSERT_TRUE(call("ClipboardCopyImageDataURL", json::array({dataURL(" image/jpg ", "img/a.JPEG")})));
  EXPECT_EQ(xclipOut("image/jpeg"), ReadFileOrEmpty(tmp_.Sub("img/a.JPEG")));

  // A PNG header declaring 100,000 x 100,000 pixels, sent under another type so that it is
  // decoded: refused from the header.
  auto be32 = [](uint32_t v) {
    // PNG stores its numbers with the high byte first: 100000 is 0x000186A0 and becomes the bytes
    // 00 01 86 A0.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The CRC-32 that PNG uses, computed bit by bit. The term 0u - (c & 1u) is all ones when the low
  // bit is set and zero otherwise, so the polynomial is applied only when a one is shifted out.
  auto crc32 = [](std::string_view data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  // The length 5 is given because the literal contains zero bytes; without it the string would end
  // after the second byte. Width, height and these five bytes make up the 13 bytes of header data.
  const std::string ihdr = "IHDR" + be32(100000) + be32(100000) + std::string("\x08\x06\0\0\0", 5);
  // The checksum covers the chunk type and data but not the length field. It has to be right so
  // that the refusal comes from the declared size and not from a damaged header. The whole input
  // is only 33 bytes, with no pixel data.
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
  // The "data:" prefix must be in lower case, although the media type may be in any case. The bmp
  // row is recognised as PNG by its content, since the error names its size, while the webp row
  // holds a valid PNG and still fails as WebP: that declared type is taken at its word.
  struct {
    std::string url;
    std::string want;
  } bad[] = {
      {"DATA:image/png;base64," + Base64Encode("x"), "无效的图片数据格式"},
      {"data:image/png," + Base64Encode("x"), "暂不支持非 base64 图片数据"},
      {"data:image/png;base64,@@@", "图片数据解码失败"},
      {"   ", "图片数据不能为空"},
      {"data:image/bmp;base64," + Base64Encode(bomb), "无法解析该图片格式用于复制: 图片尺寸过大: 100000x100000"},
      {"data:image/webp;base64," + Base64Encode(ReadFileOrEmpty(tmp_.Sub("img/a.png"))),
       "无法解析该图片格式用于复制: webp: invalid format"},
      {"data:image/x-thing;base64," + Base64Encode("plain text"), "无法解析该图片格式用于复制: image: unknown format"},
  };
  for (const auto& b : bad) EXPECT_EQ(callError("ClipboardCopyImageDataURL", json::array({b.url})), b.want);

  // No temporary file of any copy is left.
  EXPECT_EQ(readDirNames(tmp_.Sub("tmp")).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  // Without a graphical session: the clear error, and nothing left either.
  ScopedEnv noDisplay("DISPLAY", std::nullopt);
  EXPECT_EQ(callError("ResultsCopyToClipboard", json::array({tmp_.Sub("img/a.png")})), clipboard::kClipboardUnavailable);
  // The WebP has to be converted before it is copied, so this covers the missing display on the
  // conversion path as well as on the direct one above.
  EXPECT_EQ(callError("ClipboardCopyImageDataURL", json::array({dataURL("image/webp", "img/a.webp")})),
            clipboard::kClipboardUnavailable);
  EXPECT_EQ(callError("ClipboardCopyText", json::array({"a"})), clipboard::kClipboardUnavailable);
  // The fallback "?" makes a folder that cannot be listed fail the check instead of passing as
  // empty.
  EXPECT_EQ(readDirNames(tmp_.Sub("tmp")).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// Checks the two type rules on their own, with no engine, display or files; the paths in the
// second table need not exist.
TEST(ClipboardImageRules, TypesByMediaTypeAndExtension) {
  // An empty extension goes with direct being false: such data has to be converted before copying.
  // PNG and JPEG go as they are, with blanks and letter case in the media type ignored.
  struct {
    const char* media;
    const char* ext;
    bool direct;
  } kinds[] = {{"image/png", ".png", true},  {" IMAGE/PNG ", ".png", true}, {"image/jpeg", ".jpg", true},
               {"image/jpg", ".jpg", true},  {"image/gif", "", false},      {"image/webp", "", false},
               {"", "", false},              {"image/svg+xml", "", false}};
  for (const auto& k : kinds) {
    auto got = clipboardImageExtension(k.media);
    EXPECT_EQ(got.extension, k.ext) << k.media;
    EXPECT_EQ(got.direct, k.direct) << k.media;
  }
  // Matching ignores case, but the error repeats the extension as written, as in ".WebP". A dot in
  // a folder name does not count, so "/a.d/b" has no extension, while "b." has the extension ".".
  struct {
    const char* path;
    const char* want;
  } types[] = {{"/a/b.png", "image/png"}, {"/a/b.PNG", "image/png"}, {"b.Jpeg", "image/jpeg"}, {"b.jpg", "image/jpeg"},
               {"/a.d/b", "不支持复制该图片格式: "}, {"b.WebP", "不支持复制该图片格式: .WebP"}, {"b.", "不支持复制该图片格式: ."}};
  for (const auto& t : types) {
    auto got = clipboardImageType(t.path);
    // One column serves both outcomes: the type when the path is accepted, the error text when it
    // is refused.
    EXPECT_EQ(got ? *got : got.error().text(), t.want) << t.path;
  }
}

}  // namespace
}  // namespace quarnel::app
