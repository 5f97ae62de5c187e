// The ZIP export of web projects, read back with Python's zipfile and checked with unzip -t:
// skipped folders, links and special files, the fallback to workspace texts, an archive
// inside its own project, and failures that leave an earlier target alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../workspace/disk_test_support.h"
#include "../workspace/project_flows_test_peer.h"
#include "base/process.h"
#include "canvas/service/export_archive.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Exports web projects with ExportProjectArchive and judges the ZIP with outside tools, so an
// error in the writer cannot be masked by a reader sharing it. Files on disk or texts in the
// cached workspace are prepared first; after the export, a Python script turns the entries into
// JSON for comparison and unzip tests the archive. The fixture calls this function for both tools
// during setup: an empty result means the tool was found, and any other text is the reason it
// cannot be used.
std::string toolMissing(const std::string& name) { return LookPath(name) ? "" : name + " is not installed"; }

// Every entry as Python's zipfile reads it.
json readArchive(const std::string& zip) {
  // The upper 16 bits of external_attr hold the Unix mode, hence the shift in the script.
  // Undecodable bytes are replaced, so binary data still yields valid JSON.
  ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([{"name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
                       "date": list(i.date_time), "size": i.file_size,
                       "data": z.read(i).decode("utf-8", "replace")} for i in z.infolist()]))
)PY",
            zip};
  // Kept apart so that a warning from Python cannot mix with the JSON on standard output.
  o.error_output = ErrorOutputMode::kSeparate;
  auto run = RunProcess(o);
  EXPECT_TRUE(run && run->status()) << (run ? run->error_output : run.error().text());
  // EXPECT does not stop the function, so a failed run has to leave here before its output is
  // parsed.
  if (!run || !run->status()) return json::array();
  return json::parse(run->output);
}

void expectUnzipAccepts(const std::string& zip) {
  ProcessOptions o;
  o.program = "unzip";
  o.args = {"-t", zip};
  auto run = RunProcess(o);
  ASSERT_TRUE(run);
  // A value in run means that unzip was started; its verdict on the archive is the exit status.
  EXPECT_TRUE(run->status()) << run->output;
}

// The archive's own order is kept, so comparing the names also fixes the order of the entries.
std::vector<std::string> exportArchiveNames(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

class ExportTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    REQUIRE_COMPONENT(toolMissing("python3"));
    REQUIRE_COMPONENT(toolMissing("unzip"));
  }
};

TEST_F(ExportTest, FilesBelowTheRootWithSkippedFoldersLinksAndSpecialFiles) {
  const std::string root = dir.Sub("site");
  const std::string outside = dir.Sub("private");
  addWebProject("canvas-web", "html", root);
  WriteFileOrDie(root + "/index.html", "<h1>hi</h1>");
  ASSERT_EQ(::chmod((root + "/index.html").c_str(), 0644), 0);
  WriteFileOrDie(root + "/a/b/c.txt", "deep");
  ASSERT_EQ(::chmod((root + "/a/b/c.txt").c_str(), 0600), 0);
  WriteFileOrDie(root + "/node_modules/x.js", "x");
  WriteFileOrDie(root + "/.git/config", "x");
  // Folder names are matched after trimming and without regard to case, so this odd spelling and
  // "Coverage" are skipped like the plain ones.
  WriteFileOrDie(root + "/ Node_Modules /y.js", "y");
  WriteFileOrDie(root + "/Coverage/z", "z");
  ASSERT_TRUE(MkdirAll(root + "/empty", 0755));
  WriteFileOrDie(outside + "/secret.txt", "secret");
  // The one link that is exported: it leads to a regular file inside the root and is stored with
  // that file's contents. Links to the outside, to a folder or to nothing are dropped, and so is
  // the pipe.
  ASSERT_EQ(::symlink("a/b/c.txt", (root + "/inner-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (root + "/out-link").c_str()), 0);
  // Climbs from site/a to the sibling folder private, so a relative target must be resolved before
  // judging whether it stays inside the root.
  ASSERT_EQ(::symlink("../../private/secret.txt", (root + "/a/up-link").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  const struct timespec at[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/index.html").c_str(), at, 0), 0);

  const std::string zip = dir.Sub("out/site.zip");
  // Both arguments carry outer spaces that must be trimmed; the log entry checked below holds the
  // clean path.
  auto st = service->projectFiles().ExportProjectArchive(" canvas-web ", " " + zip + " ");
  ASSERT_TRUE(st) << st.error().text();
  expectUnzipAccepts(zip);
  json entries = readArchive(zip);
  // Names are relative to the root and sorted. The empty folder leaves no entry of its own.
  EXPECT_EQ(exportArchiveNames(entries), (std::vector<std::string>{"a/b/c.txt", "index.html", "inner-link"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e["method"], 8) << e["name"];
    EXPECT_NE(e["data"], "secret");
  }
  // 0100000 marks a regular file and the rest are its permissions, so 0600 appears as 0100600.
  EXPECT_EQ(entries[0]["mode"], 0100600);
  EXPECT_EQ(entries[0]["data"], "deep");
  EXPECT_EQ(entries[1]["mode"], 0100644);
  EXPECT_EQ(entries[1]["data"], "<h1>hi</h1>");
  EXPECT_EQ(entries[2]["data"], "deep");
  // The DOS time is local time with two-second steps.
  const time_t mtime = 1'700'000'000;
  struct tm local {};
  localtime_r(&mtime, &local);
  // tm_year counts from 1900 and tm_mon from 0. Dividing by 2 and multiplying again drops an odd
  // second: 21 becomes 20.
  EXPECT_EQ(entries[1]["date"], json::array({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                             local.tm_min, local.tm_sec / 2 * 2}));
  // The umask can be read only by setting it, so the lambda sets 0 and restores the old value at
  // once. With a umask of 022 the archive must have mode 0644, like any newly created file.
  EXPECT_EQ(modeOf(zip) & 0777, 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  auto logs = service->callRecord().ListLogs(1);
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ((*logs)[0].toolName, "CanvasDownloadProject");
  EXPECT_EQ((*logs)[0].result, "archive-export");
  EXPECT_EQ((*logs)[0].callType, "workspace");
  EXPECT_EQ((*logs)[0].filePath, zip);
}

TEST_F(ExportTest, AnArchiveInsideTheProjectNeverReadsItself) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-web", "html", root);
  WriteFileOrDie(root + "/index.html", "x");
  const std::string zip = root + "/exports/site.zip";
  // In the second round the first round's archive already lies in the tree; without an exclusion
  // the list would gain exports/site.zip.
  for (int round = 0; round < 2; ++round) {
    auto st = service->projectFiles().ExportProjectArchive("canvas-web", zip);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(exportArchiveNames(readArchive(zip)), std::vector<std::string>{"index.html"}) << round;
  }
  expectUnzipAccepts(zip);
  // No temporary file stays behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root + "/exports")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"site.zip"});
}

TEST_F(ExportTest, WorkspaceTextsStandInWhenTheRootHasNoFiles) {
  struct Case {
    std::string what, root;
    bool makeRoot;
  };
  // In the first row the root's own name is on the skip list, so even its real.html does not
  // count; the others have no root or nothing but node_modules.
  for (const Case& c : std::vector<Case>{{"root named dist", dir.Sub("proj/dist"), true},
                                         {"deleted root", dir.Sub("gone"), false},
                                         {"only skipped folders", dir.Sub("skips"), true}}) {
    // The id comes from the length of the path, so the roots in this table must differ in length.
    const std::string id = "canvas-" + std::to_string(c.root.size());
    addWebProject(id, "html", c.root);
    WriteFileOrDie(c.root + "/node_modules/a.js", "a");
    if (c.what == "root named dist") WriteFileOrDie(c.root + "/real.html", "real");
    if (!c.makeRoot) {
      ASSERT_TRUE(std::filesystem::remove_all(c.root) > 0);
    }
    // Keys that would land outside the extracting folder, or are not clean, are left out.
    ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, id, [](CanvasProject& p) {
      // Two keys qualify. The others climb out of the folder, start at the file system root, or
      // contain "./" or a double slash.
      p.workspace.html = {{"index.html", "<p>x</p>"}, {"notes/a.md", "# 笔记"}, {"../evil.html", "x"},
                          {"/abs.html", "y"}, {"./dot.html", "z"}, {"a//b.html", "w"}};
    }));
    const std::string zip = dir.Sub("out/" + id + ".zip");
    auto st = service->projectFiles().ExportProjectArchive(id, zip);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text();
    expectUnzipAccepts(zip);
    json entries = readArchive(zip);
    EXPECT_EQ(exportArchiveNames(entries), (std::vector<std::string>{"index.html", "notes/a.md"})) << c.what;
    for (const auto& e : entries) {
      EXPECT_EQ(e["method"], 8);
      EXPECT_EQ(e["mode"], 0) << "no permission bits";
      // Workspace texts have no file to take a time from. DOS years count from 1980, so zeroed
      // fields read as year 1980 with month and day 0.
      EXPECT_EQ(e["date"], json::array({1980, 0, 0, 0, 0, 0})) << "zero date and time";
    }
    EXPECT_EQ(entries[1]["data"], "# 笔记");
  }
}

TEST_F(ExportTest, RefusalsAndFailuresLeaveAnEarlierTargetAlone) {
  const std::string zip = dir.Sub("out/earlier.zip");
  // Plain text instead of a ZIP, so any write to the target would show.
  WriteFileOrDie(zip, "earlier");
  addWebProject("canvas-empty", "html", dir.Sub("empty"));
  auto empty = service->projectFiles().ExportProjectArchive("canvas-empty", zip);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "当前画布没有可导出的文件");
  EXPECT_EQ(ReadFileOrEmpty(zip), "earlier");

  CanvasProject image;
  image.id = "canvas-img";
  image.name = "img";
  image.kind = "image";
  image.projectType = "image";
  image.workspace.tab = "image";
  image.createdAt = image.updatedAt = image.lastOpenedAt = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(DiskTestPeer::add(*service, image));
  struct Case {
    std::string id, target, error;
  };
  // canvas-empty with a blank target reports the path and not the lack of files, so the arguments
  // are checked before the search for content.
  for (const Case& c : std::vector<Case>{{"canvas-img", zip, "当前仅支持导出网页 / 空白项目画布"},
                                         {" ", zip, "画布项目不能为空"},
                                         {"canvas-empty", "  ", "导出路径不能为空"},
                                         {"canvas-unknown", zip, "未找到画布项目"}}) {
    auto out = service->projectFiles().ExportProjectArchive(c.id, c.target);
    ASSERT_FALSE(out) << c.id;
    EXPECT_EQ(out.error().text(), c.error) << c.id;
  }
  EXPECT_EQ(ReadFileOrEmpty(zip), "earlier");
  // Listing the folder shows that no failed attempt left a partial or temporary file next to the
  // target.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("out"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"earlier.zip"});
  auto logs = service->callRecord().ListLogs(0);
  for (const auto& entry : *logs) EXPECT_NE(entry.toolName, "CanvasDownloadProject");
  // The whole name has to match, so "distribution" is not skipped for beginning with "dist".
  EXPECT_TRUE(shouldSkipCanvasArchiveDir(" DIST "));
  EXPECT_FALSE(shouldSkipCanvasArchiveDir("distribution"));
}

}  // namespace
}  // namespace quarnel::canvas
