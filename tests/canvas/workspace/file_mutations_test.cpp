// The file tools' operations on real files: text and binary writes with backups and the
// workspace map, the binary read and its inline bound, folders, deletes, copies, moves and
// permission bits, the root aliases, the chat-canvas guard and the permission levels.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "disk_test_support.h"

namespace quarnel::canvas {

struct FileToolsTestPeer {
  static void setAccess(CanvasService& s, int level, bool confirmed) {
    std::unique_lock lock(s.mu_);
    s.config_.PermissionLevel = level;
    s.config_.FullAccessConfirmed = confirmed;
    s.config_.FullAccessConsentVersion = confirmed ? 2 : 0;
    s.config_.FullAccessConfirmedAt = confirmed ? "2026-01-02T03:04:05Z" : "";
  }
};

namespace {

using namespace disk_testing;
namespace fs = std::filesystem;
using FileMutationsPeer = FileToolsTestPeer;

class FileToolsTest : public DiskTest {
 protected:
  void fullAccess() { FileMutationsPeer::setAccess(*service, 6, true); }
  size_t updates() { return sink.payloads("canvas:workspace-updated").size(); }
  std::vector<std::string> versionFiles(const std::string& id) {
    std::vector<std::string> out;
    auto dir = service->directories().projectVersionsDir(id);
    std::error_code ec;
    if (!dir || !fs::exists(*dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(*dir)) out.push_back(e.path().string());
    return out;
  }
  std::string root(const CanvasProject& p) { return p.rootPath; }
};

std::string fileMutationsTextOf(const Result<json>& r) { return r ? std::string() : messageOf(r.error()); }

TEST_F(FileToolsTest, WriteTextFileOverwriteBackupAndWorkspace) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string index = p.rootPath + "/index.html";
  WriteFileOrDie(index, "<p>old</p>");
  const size_t before = updates();

  // Overwrite false on an existing file: refused, nothing written, no backup.
  auto refused = service->fileTools().writeCanvasFileTool("web1", "", "index.html", "<p>new</p>", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目标文件已存在");
  EXPECT_EQ(ReadFileOrEmpty(index), "<p>old</p>");
  EXPECT_TRUE(versionFiles("web1").empty());
  EXPECT_EQ(updates(), before);

  // Overwrite absent: replaced, one backup of the old content, the workspace map follows.
  auto replaced =
      service->fileTools().writeCanvasFileTool("web1", "", "./index.html", "<p>new</p>", std::nullopt, std::nullopt);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(*replaced, (json{{"path", "index.html"},
                             {"size", 10},
                             {"sha256", SHA256Hex("<p>new</p>")},
                             {"created", false},
                             {"overwritten", true},
                             {"canvasId", "web1"},
                             {"rootAlias", "canvas"}}));
  EXPECT_EQ(ReadFileOrEmpty(index), "<p>new</p>");
  auto backups = versionFiles("web1");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(backups[0]).filename().string(),
                               std::regex("backup-[0-9a-f]{32}-index\\.html")))
      << backups[0];
  EXPECT_EQ(ReadFileOrEmpty(backups[0]), "<p>old</p>");
  EXPECT_EQ(DiskTestPeer::cached(*service, "web1").workspace.html.at("index.html"), "<p>new</p>");
  EXPECT_EQ(updates(), before + 1);

  // A new file: created, size in bytes; an empty old file leaves no backup.
  auto created = service->fileTools().writeCanvasFileTool("web1", "", "docs/中.md", "中文", std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)["size"], 6);
  EXPECT_EQ((*created)["created"], true);
  EXPECT_EQ((*created)["overwritten"], false);
  EXPECT_EQ(modeOf(p.rootPath + "/docs/中.md"), 0644u);
  WriteFileOrDie(p.rootPath + "/empty.html", "");
  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("web1", "", "empty.html", "x", true, true));
  EXPECT_EQ(versionFiles("web1").size(), 1u);

  // A picture is no workspace text file.
  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("web1", "", "a.png", "png", std::nullopt, std::nullopt));
  EXPECT_FALSE(DiskTestPeer::cached(*service, "web1").workspace.html.contains("a.png"));

  // createParentDirs false into a missing folder: the system's error, nothing made.
  auto missing = service->fileTools().writeCanvasFileTool("web1", "", "nope/a.txt", "x", std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();
  EXPECT_FALSE(pathExists(p.rootPath + "/nope"));
}

// The backup of a large file is copied from its descriptor in pieces: every byte of the old
// content across the piece boundaries (multi-byte characters cut by them included), and a
// backup that cannot be completed fails the write with the old file and no backup left.
TEST_F(FileToolsTest, LargeFileBackupKeepsEveryByteAndAFailedBackupKeepsTheOldFile) {
  const CanvasProject p = addWebProject("big1", "html", dir.Sub("projects/big1"));
  const std::string file = p.rootPath + "/page.html";
  std::string old;
  for (int i = 0; old.size() < (3u << 20) + 7; ++i) old += i % 3 == 0 ? "中文é\"\\n" : "<b>&x</b>\n";
  WriteFileOrDie(file, old);

  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("big1", "", "page.html", "new", std::nullopt, std::nullopt));
  auto backups = versionFiles("big1");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(ReadFileOrEmpty(backups[0]) == old) << "the backup differs from the old file";
  EXPECT_EQ(modeOf(backups[0]), 0644u);

  WriteFileOrDie(file, old);
  SetAtomicWriteFaultForTesting([](AtomicWriteStep step, const std::string& temp) {
    return step == AtomicWriteStep::kSync && temp.find("backup-") != std::string::npos ? EIO : 0;
  });
  auto failed = service->fileTools().writeCanvasFileTool("big1", "", "page.html", "newer", std::nullopt, std::nullopt);
  SetAtomicWriteFaultForTesting(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(ReadFileOrEmpty(file) == old) << "the old file was changed";
  EXPECT_EQ(versionFiles("big1").size(), 1u);  // the first backup only, no temporary file left
}

// An overwrite keeps the old content as the backup (mode 0644) and leaves the file as a write
// over it would: its bits, and the new text under every name it has. A file with one name is
// replaced by a new one, so the old file itself becomes the backup when it could pass for the
// copy (mode 0644); otherwise the backup is a copy, and a file with a second name is written
// in place.
TEST_F(FileToolsTest, OverwriteKeepsTheOldContentAsTheBackupWhateverTheFilesShape) {
  struct Case {
    const char* name;
    mode_t mode;
    bool secondName;
    bool backupIsTheOldFile;
  };
  const std::vector<Case> cases = {
      {"plain", 0644, false, true},
      {"private", 0600, false, false},
      {"executable", 0755, false, false},
      {"second-name", 0644, true, false},
  };
  const CanvasProject p = addWebProject("shape", "html", dir.Sub("projects/shape"));
  for (const auto& c : cases) {
    const std::string rel = std::string(c.name) + ".html";
    const std::string file = p.rootPath + "/" + rel;
    const std::string old = std::string("<p>old ") + c.name + "</p>";
    const std::string fresh = std::string("<p>new ") + c.name + "</p>";
    WriteFileOrDie(file, old);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
    const std::string other = p.rootPath + "/" + c.name + "-other-name";
    if (c.secondName) {
      ASSERT_EQ(::link(file.c_str(), other.c_str()), 0) << c.name;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << c.name;
    const auto earlier = versionFiles("shape");

    auto written = service->fileTools().writeCanvasFileTool("shape", "", rel, fresh, std::nullopt, std::nullopt);
    ASSERT_TRUE(written) << c.name << ": " << written.error().text();
    EXPECT_EQ((*written)["overwritten"], true) << c.name;
    EXPECT_EQ(ReadFileOrEmpty(file), fresh) << c.name;
    EXPECT_EQ(modeOf(file), static_cast<unsigned>(c.mode)) << c.name;
    if (c.secondName) {
      EXPECT_EQ(ReadFileOrEmpty(other), fresh) << c.name;
    }
    std::vector<std::string> added;
    for (const auto& f : versionFiles("shape")) {
      if (std::find(earlier.begin(), earlier.end(), f) == earlier.end()) added.push_back(f);
    }
    ASSERT_EQ(added.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(fs::path(added[0]).filename().string(),
                                 std::regex("backup-[0-9a-f]{32}-" + std::string(c.name) + "\\.html")))
        << added[0];
    EXPECT_EQ(ReadFileOrEmpty(added[0]), old) << c.name;
    EXPECT_EQ(modeOf(added[0]), 0644u) << c.name;
    struct stat backup {};
    ASSERT_EQ(::stat(added[0].c_str(), &backup), 0) << c.name;
    EXPECT_EQ(backup.st_ino == before.st_ino, c.backupIsTheOldFile) << c.name;
  }
}

// A replacement that fails after the backup was kept leaves the file, the project's record and
// its state file as they were.
TEST_F(FileToolsTest, FailedReplacementLeavesTheFileAndTheStateAsTheyWere) {
  const CanvasProject p = addWebProject("keep", "html", dir.Sub("projects/keep"));
  ASSERT_TRUE(
      service->fileTools().writeCanvasFileTool("keep", "", "page.html", "<p>old</p>", std::nullopt, std::nullopt));
  auto statePath = service->directories().projectStatePath("keep");
  ASSERT_TRUE(statePath) << statePath.error().text();
  const std::string stateBefore = ReadFileOrEmpty(*statePath);
  ASSERT_FALSE(stateBefore.empty());
  const size_t before = updates();
  // The replacement's temporary name is taken by a folder, so the new file cannot be made.
  ASSERT_TRUE(MkdirAll(p.rootPath + "/page.html.part", 0755));

  auto failed =
      service->fileTools().writeCanvasFileTool("keep", "", "page.html", "<p>new</p>", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadFileOrEmpty(p.rootPath + "/page.html"), "<p>old</p>");
  EXPECT_TRUE(ReadFileOrEmpty(*statePath) == stateBefore) << "the state file changed";
  EXPECT_EQ(DiskTestPeer::cached(*service, "keep").workspace.html.at("page.html"), "<p>old</p>");
  EXPECT_EQ(updates(), before);
}

// The texts of the workspace are shared between snapshots: a snapshot taken before a write
// keeps the text it had, the next one holds the written text and shares the others; the state
// file, whose texts are escaped straight from the shared values in pieces, holds exactly the
// bytes of the record's encoding.
TEST_F(FileToolsTest, SnapshotBeforeAWriteKeepsItsTextAndTheStateFileHoldsTheNewOne) {
  addWebProject("web1", "html", dir.Sub("projects/web1"));
  ASSERT_TRUE(
      service->fileTools().writeCanvasFileTool("web1", "", "index.html", "<p>old</p>", std::nullopt, std::nullopt));
  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("web1", "", "style.css", "body{}", std::nullopt, std::nullopt));
  auto before = service->projectSnapshot("web1");
  ASSERT_TRUE(before) << before.error().text();

  // Long enough to be written in several pieces, with every kind of escape on the way.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += "<p id=\"" + std::to_string(i) + "\">a & b \\ 中文 \u2028 \t\x01 \xff</p>\n";
  }
  auto written = service->fileTools().writeCanvasFileTool("web1", "", "index.html", text, std::nullopt, std::nullopt);
  ASSERT_TRUE(written) << written.error().text();
  // A text this long is hashed beside its writes; the answer still names its digest.
  EXPECT_EQ((*written)["sha256"], SHA256Hex(text));
  EXPECT_EQ((*written)["size"], text.size());
  auto after = service->projectSnapshot("web1");
  ASSERT_TRUE(after) << after.error().text();

  EXPECT_EQ((*before)->workspace.html.at("index.html"), "<p>old</p>");
  EXPECT_EQ((*after)->workspace.html.at("index.html"), text);
  EXPECT_TRUE((*after)->workspace.html.at("style.css").sameObject((*before)->workspace.html.at("style.css")));
  EXPECT_EQ(ReadFileOrEmpty((*after)->rootPath + "/index.html"), text);

  auto statePath = service->directories().projectStatePath("web1");
  ASSERT_TRUE(statePath) << statePath.error().text();
  ordered_json payload = ordered_json::object();
  payload["schemaVersion"] = 2;
  payload["project"] = ordered_json(sanitizeCanvasProjectForState(**after));
  const std::string stored = ReadFileOrEmpty(*statePath);
  EXPECT_TRUE(stored == EncodeJSON(payload, 2)) << "the state file differs from the record's encoding";
  auto reread = ReadJSONFile(*statePath);
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ((*reread)["project"]["workspace"]["html"]["style.css"], "body{}");
}

TEST_F(FileToolsTest, WriteUnderHomeAndHostRoots) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string outside = dir.Sub("outside.txt");

  // An absolute path selects the host root, which needs confirmed Full Access.
  auto refused = service->fileTools().writeCanvasFileTool("web1", "", outside, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "ROOT_ALIAS_NOT_ALLOWED");
  EXPECT_EQ(messageOf(refused.error()), "host 根目录需要 Full Access");
  EXPECT_FALSE(pathExists(outside));

  fullAccess();
  const std::string updatedAt = DiskTestPeer::cached(*service, "web1").updatedAt;
  const size_t before = updates();
  auto host = service->fileTools().writeCanvasFileTool("web1", "", outside, "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ((*host)["rootAlias"], "host");
  EXPECT_EQ((*host)["path"], outside.substr(1));
  EXPECT_EQ(ReadFileOrEmpty(outside), "x");

  // Under home an existing web file gets no backup; neither root commits.
  WriteFileOrDie(home.Sub("notes.html"), "old");
  auto underHome =
      service->fileTools().writeCanvasFileTool("web1", "home", "notes.html", "new", std::nullopt, std::nullopt);
  ASSERT_TRUE(underHome) << underHome.error().text();
  EXPECT_EQ((*underHome)["rootAlias"], "home");
  EXPECT_EQ(ReadFileOrEmpty(home.Sub("notes.html")), "new");
  EXPECT_TRUE(versionFiles("web1").empty());
  EXPECT_EQ(updates(), before);
  EXPECT_EQ(DiskTestPeer::cached(*service, "web1").updatedAt, updatedAt);
}

TEST_F(FileToolsTest, ChatCanvasGuard) {
  const CanvasProject chat = addWebProject("chat1", "wechat", dir.Sub("projects/chat1"));
  fullAccess();
  auto home =
      service->fileTools().writeCanvasFileTool("chat1", "home", "analysis.html", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(home);
  EXPECT_EQ(codeOf(home.error()), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(home.error()), "微信画布不允许 AI 修改 Canvas 目录以外的文件");
  EXPECT_FALSE(pathExists(this->home.Sub("analysis.html")));

  ASSERT_TRUE(
      service->fileTools().writeCanvasFileTool("chat1", "", "analysis.html", "<p>a</p>", std::nullopt, std::nullopt));
  // Moving analysis.html and copying it to another name both fail at the guard.
  auto moved =
      service->fileTools().moveCanvasFileTool("chat1", "", "analysis.html", "other.html", std::nullopt, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(messageOf(moved.error()), "微信画布只允许 AI 修改 analysis.html");
  auto copied =
      service->fileTools().copyCanvasFileTool("chat1", "", "analysis.html", "copy.html", std::nullopt, std::nullopt);
  ASSERT_FALSE(copied);
  EXPECT_EQ(messageOf(copied.error()), "微信画布只允许 AI 修改 analysis.html");
  EXPECT_FALSE(pathExists(chat.rootPath + "/copy.html"));
  EXPECT_TRUE(pathExists(chat.rootPath + "/analysis.html"));

  // A folder is never made in a chat canvas, with the platform's own word.
  const CanvasProject wa = addWebProject("wa1", "whatsapp", dir.Sub("projects/wa1"));
  auto mkdir = service->fileTools().mkdirCanvasTool("wa1", "", "sub", std::nullopt);
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(codeOf(mkdir.error()), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(mkdir.error()), "WhatsApp画布不允许 AI 创建目录，只能更新 analysis.html");
  EXPECT_EQ(canvas_tools::asCanvasMCPError(mkdir.error())->FailedPath, "sub");
  EXPECT_FALSE(pathExists(wa.rootPath + "/sub"));
}

TEST_F(FileToolsTest, WriteBinaryFile) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
  auto dataURL = service->fileTools().writeCanvasBinaryFileTool("web1", "", "img/a.png",
                                                                " data:image/png;base64," + Base64Encode(png) + "\n",
                                                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(dataURL) << dataURL.error().text();
  EXPECT_EQ(ReadFileOrEmpty(p.rootPath + "/img/a.png"), png);
  EXPECT_EQ(*dataURL, (json{{"path", "img/a.png"},
                            {"size", 10},
                            {"sha256", SHA256Hex(png)},
                            {"mode", 420},
                            {"mimeType", "image/png"},
                            {"canvasId", "web1"},
                            {"rootAlias", "canvas"}}));

  // Unpadded base64 ("abcd" is "YWJjZA==").
  ASSERT_TRUE(service->fileTools().writeCanvasBinaryFileTool("web1", "", "b.bin", "YWJjZA", std::nullopt, std::nullopt,
                                                             std::nullopt));
  EXPECT_EQ(ReadFileOrEmpty(p.rootPath + "/b.bin"), "abcd");
  auto exists =
      service->fileTools().writeCanvasBinaryFileTool("web1", "", "b.bin", "YQ==", false, std::nullopt, std::nullopt);
  EXPECT_EQ(fileMutationsTextOf(exists), "目标文件已存在");

  // A mode on an existing 0644 file is applied.
  ASSERT_EQ(modeOf(p.rootPath + "/b.bin"), 0644u);
  auto exec =
      service->fileTools().writeCanvasBinaryFileTool("web1", "", "b.bin", "YQ==", std::nullopt, std::nullopt, 493);
  ASSERT_TRUE(exec) << exec.error().text();
  EXPECT_EQ((*exec)["mode"], 493);
  EXPECT_EQ(modeOf(p.rootPath + "/b.bin"), 0755u);

  // Blank base64 fails before the root lock: it answers while another task holds it.
  canvasProjectLock held(*service, "web1");
  held.Lock();
  auto blank = std::async(std::launch::async, [&] {
    return service->fileTools().writeCanvasBinaryFileTool("web1", "", "c.bin", "  ", std::nullopt, std::nullopt,
                                                          std::nullopt);
  });
  ASSERT_EQ(blank.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fileMutationsTextOf(blank.get()), "base64 不能为空");
  ASSERT_TRUE(held.Unlock());
}

TEST_F(FileToolsTest, ReadBinaryFile) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  WriteFileOrDie(p.rootPath + "/a.png", "abc");
  auto meta = service->fileTools().readCanvasBinaryFileTool("web1", "", "a.png", false, 0);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(*meta, (json{{"path", "a.png"},
                         {"size", 3},
                         {"sha256", SHA256Hex("abc")},
                         {"mimeType", "image/png"},
                         {"canvasId", "web1"},
                         {"rootAlias", "canvas"}}));

  // Exactly the default limit comes inline; one byte more does not.
  const std::string limit(16777216, 'q');
  WriteFileOrDie(p.rootPath + "/big.bin", limit);
  auto inlined = service->fileTools().readCanvasBinaryFileTool("web1", "", "big.bin", true, 0);
  ASSERT_TRUE(inlined) << inlined.error().text();
  EXPECT_EQ((*inlined)["base64"], Base64Encode(limit));
  WriteFileOrDie(p.rootPath + "/big.bin", limit + "q");
  auto omitted = service->fileTools().readCanvasBinaryFileTool("web1", "", "big.bin", true, 0);
  ASSERT_TRUE(omitted) << omitted.error().text();
  EXPECT_FALSE(omitted->contains("base64"));
  EXPECT_EQ((*omitted)["base64Omitted"], true);
  EXPECT_EQ((*omitted)["maxBytes"], 16777216);
  EXPECT_EQ((*omitted)["hint"],
            "文件超过默认内联上限。可以提高 maxBytes，或优先使用 get_current_image_asset / get_selected_region_asset "
            "读取图片画布内容。");

  // A limit above the largest payload answers that cap (a sparse file past it).
  {
    const std::string huge = p.rootPath + "/huge.bin";
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 209715201), 0);
    ::close(fd);
  }
  auto capped = service->fileTools().readCanvasBinaryFileTool("web1", "", "huge.bin", true, int64_t(1) << 40);
  ASSERT_TRUE(capped) << capped.error().text();
  EXPECT_EQ((*capped)["maxBytes"], 209715200);
  EXPECT_EQ((*capped)["size"], 209715201);
  EXPECT_EQ((*capped)["base64Omitted"], true);

  // A folder, and a FIFO that fails at once instead of blocking.
  ASSERT_TRUE(MkdirAll(p.rootPath + "/folder", 0755));
  EXPECT_EQ(fileMutationsTextOf(service->fileTools().readCanvasBinaryFileTool("web1", "", "folder", true, 0)),
            "目标路径是目录，不能按二进制文件读取");
  ASSERT_EQ(::mkfifo((p.rootPath + "/pipe").c_str(), 0644), 0);
  auto fifo = std::async(std::launch::async,
                         [&] { return service->fileTools().readCanvasBinaryFileTool("web1", "", "pipe", true, 0); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(fifo.get());

  // Read Only still reads (level 0).
  FileMutationsPeer::setAccess(*service, 1, false);
  EXPECT_TRUE(service->fileTools().readCanvasBinaryFileTool("web1", "", "a.png", false, 0));

  // With Full Access an absolute path in the home folder answers home and a relative path.
  fullAccess();
  WriteFileOrDie(home.Sub("docs/h.txt"), "home");
  auto homeRead = service->fileTools().readCanvasBinaryFileTool("web1", "", home.Sub("docs/h.txt"), true, 0);
  ASSERT_TRUE(homeRead) << homeRead.error().text();
  EXPECT_EQ((*homeRead)["rootAlias"], "home");
  EXPECT_EQ((*homeRead)["path"], "docs/h.txt");
  EXPECT_EQ((*homeRead)["base64"], Base64Encode("home"));
}

TEST_F(FileToolsTest, MkdirDeleteMoveChmod) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string r = p.rootPath;

  // mkdir: recursive absent makes parents and accepts an existing folder; false does neither.
  auto made = service->fileTools().mkdirCanvasTool("web1", "", "a/b", std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, (json{{"path", "a/b"}, {"created", true}, {"canvasId", "web1"}, {"rootAlias", "canvas"}}));
  EXPECT_TRUE(fs::is_directory(r + "/a/b"));
  EXPECT_TRUE(service->fileTools().mkdirCanvasTool("web1", "", "a/b", std::nullopt));
  auto exists = service->fileTools().mkdirCanvasTool("web1", "", "a/b", false);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().HasErrno(EEXIST)) << exists.error().text();
  auto noParent = service->fileTools().mkdirCanvasTool("web1", "", "x/y", false);
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(noParent.error().IsNotExist()) << noParent.error().text();
  EXPECT_FALSE(pathExists(r + "/x"));

  // delete: a folder needs recursive=true; then it and its workspace keys are gone, and a
  // folder outside reached through a link inside survives.
  ASSERT_TRUE(
      service->fileTools().writeCanvasFileTool("web1", "", "a/b/page.html", "<p/>", std::nullopt, std::nullopt));
  const std::string outside = dir.Sub("outside");
  WriteFileOrDie(outside + "/keep.txt", "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (r + "/a/link").c_str()), 0);
  EXPECT_EQ(fileMutationsTextOf(service->fileTools().deleteCanvasFileTool("web1", "", "a", std::nullopt)),
            "删除目录时必须显式传入 recursive=true");
  auto deleted = service->fileTools().deleteCanvasFileTool("web1", "", "a", true);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, (json{{"path", "a"}, {"deleted", true}, {"canvasId", "web1"}, {"rootAlias", "canvas"}}));
  EXPECT_FALSE(pathExists(r + "/a"));
  EXPECT_EQ(ReadFileOrEmpty(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(DiskTestPeer::cached(*service, "web1").workspace.html.contains("a/b/page.html"));
  EXPECT_FALSE(service->fileTools().deleteCanvasFileTool("web1", "", "a", true));

  // move: overwrite false onto a file refuses; absent replaces and moves the workspace keys.
  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("web1", "", "one.html", "1", std::nullopt, std::nullopt));
  ASSERT_TRUE(service->fileTools().writeCanvasFileTool("web1", "", "two.html", "2", std::nullopt, std::nullopt));
  EXPECT_EQ(fileMutationsTextOf(
                service->fileTools().moveCanvasFileTool("web1", "", "one.html", "two.html", false, std::nullopt)),
            "目标路径已存在");
  EXPECT_EQ(ReadFileOrEmpty(r + "/two.html"), "2");
  const size_t before = updates();
  auto moved =
      service->fileTools().moveCanvasFileTool("web1", "", "one.html", "sub/two.html", std::nullopt, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, (json{{"from", "one.html"}, {"to", "sub/two.html"}, {"moved", true}, {"canvasId", "web1"},
                          {"rootAlias", "canvas"}}));
  EXPECT_EQ(updates(), before + 1);
  ASSERT_TRUE(service->fileTools().moveCanvasFileTool("web1", "", "sub/two.html", "two.html", std::nullopt, false));
  EXPECT_EQ(ReadFileOrEmpty(r + "/two.html"), "1");
  EXPECT_FALSE(pathExists(r + "/one.html"));
  const CanvasProject cached = DiskTestPeer::cached(*service, "web1");
  EXPECT_FALSE(cached.workspace.html.contains("one.html"));
  EXPECT_EQ(cached.workspace.html.at("two.html"), "1");

  // chmod: the decimal number's nine bits; 0 is refused.
  EXPECT_EQ(fileMutationsTextOf(service->fileTools().chmodCanvasFileTool("web1", "", "two.html", 0)), "mode 不能为空");
  struct Case {
    int64_t mode;
    unsigned bits;
  };
  for (const Case c : {Case{755, 0363}, Case{493, 0755}, Case{04755, 0755}, Case{420, 0644}}) {
    auto changed = service->fileTools().chmodCanvasFileTool("web1", "", "two.html", c.mode);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ((*changed)["mode"], c.mode);
    EXPECT_EQ(modeOf(r + "/two.html"), c.bits) << c.mode;
  }
  // A link inside the project that leads out is refused before anything changes.
  const std::string secret = dir.Sub("secret.txt");
  WriteFileOrDie(secret, "s");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (r + "/out").c_str()), 0);
  EXPECT_FALSE(service->fileTools().chmodCanvasFileTool("web1", "", "out", 0777));
  EXPECT_EQ(modeOf(secret), 0600u);
}

TEST_F(FileToolsTest, CopyFilesAndFolders) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string r = p.rootPath;
  WriteFileOrDie(r + "/a/b.txt", "bee");
  WriteFileOrDie(r + "/a/c/d.txt", "dee!");
  auto folder = service->fileTools().copyCanvasFileTool("web1", "", "a", "e", std::nullopt, false);
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, (json{{"from", "a"}, {"to", "e"}, {"size", 7}, {"sha256", ""}, {"canvasId", "web1"},
                           {"rootAlias", "canvas"}}));
  EXPECT_EQ(ReadFileOrEmpty(r + "/e/c/d.txt"), "dee!");

  auto file = service->fileTools().copyCanvasFileTool("web1", "", "a/b.txt", "f/b2.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ((*file)["sha256"], SHA256Hex("bee"));
  EXPECT_EQ((*file)["size"], 3);
  EXPECT_EQ(fileMutationsTextOf(
                service->fileTools().copyCanvasFileTool("web1", "", "a/b.txt", "f/b2.txt", false, std::nullopt)),
            "目标路径已存在");
  // A folder into its own sub-folder is refused before anything is copied.
  EXPECT_FALSE(service->fileTools().copyCanvasFileTool("web1", "", "a", "a/c/inner", std::nullopt, std::nullopt));
  EXPECT_FALSE(pathExists(r + "/a/c/inner"));
}

TEST_F(FileToolsTest, InterfaceSavesStayInsideTheProject) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  const std::string outside = dir.Sub("elsewhere");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (p.rootPath + "/sub").c_str()), 0);
  // A save below a folder that is a link out of the project writes nothing there.
  auto saved = service->saves().SaveProjectFile("web1", "sub/page.html", "<p>x</p>");
  ASSERT_FALSE(saved);
  EXPECT_EQ(codeOf(saved.error()), "SYMLINK_OUTSIDE_PROJECT") << saved.error().text();
  EXPECT_FALSE(pathExists(outside + "/page.html"));
  // An ordinary save makes its folders and replaces the file as a whole.
  ASSERT_TRUE(service->saves().SaveProjectFile("web1", "pages/a.html", "<p>a</p>"));
  EXPECT_EQ(ReadFileOrEmpty(p.rootPath + "/pages/a.html"), "<p>a</p>");
  EXPECT_FALSE(pathExists(p.rootPath + "/pages/a.html.part"));
}

TEST_F(FileToolsTest, ReadOnlyRefusesEveryChange) {
  const CanvasProject p = addWebProject("web1", "html", dir.Sub("projects/web1"));
  WriteFileOrDie(p.rootPath + "/a.txt", "a");
  FileMutationsPeer::setAccess(*service, 1, false);
  struct Case {
    std::string tool;
    Result<json> result;
  };
  std::vector<Case> cases;
  cases.push_back({"write_canvas_file", service->fileTools().writeCanvasFileTool("", "", "a.txt", "x", {}, {})});
  cases.push_back({"write_canvas_binary_file",
                   service->fileTools().writeCanvasBinaryFileTool("", "", "a.txt", "eA==", {}, {}, {})});
  cases.push_back({"mkdir_canvas", service->fileTools().mkdirCanvasTool("", "", "d", {})});
  cases.push_back({"delete_canvas_file", service->fileTools().deleteCanvasFileTool("", "", "a.txt", {})});
  cases.push_back({"copy_canvas_file", service->fileTools().copyCanvasFileTool("", "", "a.txt", "b.txt", {}, {})});
  cases.push_back({"move_canvas_file", service->fileTools().moveCanvasFileTool("", "", "a.txt", "b.txt", {}, {})});
  cases.push_back({"chmod_canvas_file", service->fileTools().chmodCanvasFileTool("", "", "a.txt", 0600)});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.tool;
    EXPECT_EQ(codeOf(c.result.error()), c.tool == "delete_canvas_file" ? "DELETE_NOT_ALLOWED" : "WRITE_NOT_ALLOWED")
        << c.tool;
    EXPECT_EQ(messageOf(c.result.error()), c.tool + " 需要 Workspace Write 权限，当前为 Read Only");
  }
  EXPECT_EQ(ReadFileOrEmpty(p.rootPath + "/a.txt"), "a");
  EXPECT_FALSE(pathExists(p.rootPath + "/b.txt"));
}

}  // namespace
}  // namespace quarnel::canvas
