// Directory migration on real folders: the refusals, the rename and copy paths with what the
// copy keeps, path remapping, and the rollback after a failed save.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "../workspace/disk_test_support.h"
#include "../workspace/project_flows_test_peer.h"
#include "canvas/service/directory_migration.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Moves real project folders with MigrateProjectDirectory and checks that the disk, the cached
// project and the directory lookup agree afterwards, whether the move succeeds or fails. The
// rename step can be replaced: this function moves nothing and reports EXDEV, the error for a
// rename across file systems, which sends the service down its copy path within one temporary
// directory. It has to be installed before the migration call. The rollback test also replaces the
// service with one whose state writer can be made to fail. Name and path rules are tested first,
// without a service.
Status renameRefused(const std::string&, const std::string&) {
  return Fail(Error::System("rename", "cross-device", EXDEV));
}

// lstat describes a symbolic link itself, so it also works for a link whose target is missing,
// where stat would fail. The struct keyword is required because POSIX declares a function called
// stat as well. If the call fails, the test is marked as failed and the caller gets a zeroed
// struct.
struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(CanvasMigrationRules, NamesAndContainment) {
  struct Case {
    std::string name, error;
  };
  // An empty error marks a name that must be accepted. The 256-character name is one over the
  // usual limit of 255 bytes for a file name. The tab and \x7f are control characters and share
  // the message for separators.
  for (const Case& c : std::vector<Case>{
           {" My Site ", ""},
           {"", "请输入有效的目录名称"},
           {"..", "请输入有效的目录名称"},
           {"site.", "请输入有效的目录名称"},
           {std::string(256, 'a'), "请输入有效的目录名称"},
           {"a/b", "目录名称不能包含路径分隔符或特殊字符"},
           {"a:b", "目录名称不能包含路径分隔符或特殊字符"},
           {"a\tb", "目录名称不能包含路径分隔符或特殊字符"},
           {"a\x7f", "目录名称不能包含路径分隔符或特殊字符"},
       }) {
    auto out = validateCanvasMigrationDirectoryName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name;
      // The accepted name comes back trimmed, with its inner space kept. The expected text is
      // fixed here, so another accepted row would need its own expected value.
      EXPECT_EQ(*out, "My Site");
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().text(), c.error) << c.name;
    }
  }
  // A directory counts as within itself. "/a/bc" begins with the letters of "/a/b" but is a
  // sibling, so a match has to end at a slash or at the end of the path.
  EXPECT_TRUE(canvasPathWithinDirectory("/a/b", "/a/b"));
  EXPECT_TRUE(canvasPathWithinDirectory("/a/b", "/a/b/c"));
  EXPECT_FALSE(canvasPathWithinDirectory("/a/b", "/a/bc"));
  EXPECT_FALSE(canvasPathWithinDirectory("/a/b", "/a"));

  CanvasProject p;
  p.workspace.pm.imagePath = "/old/root/generated/a.png";
  p.workspace.pm.versions = {CanvasVersionEntry{.filePath = "/old/root/versions/v.png"},
                             CanvasVersionEntry{.filePath = "generated/rel.png"}};
  p.versionHistory = {CanvasVersionEntry{.filePath = "/old/rootless/x.png"}};
  p.pendingResultProposals = {CanvasImageResultProposal{.canvasPath = "/old/root/in.png", .versionPath = "/old/root"}};
  // A path under the old root gets the new prefix: /old/root/generated/a.png becomes
  // /new/home/generated/a.png, and the root itself becomes /new/home. A relative path has no root
  // to replace, and /old/rootless merely shares letters with the old root, so both stay as they
  // are.
  remapCanvasMigratedPaths(p, "/old/root", "/new/home");
  EXPECT_EQ(p.workspace.pm.imagePath, "/new/home/generated/a.png");
  EXPECT_EQ(p.workspace.pm.versions[0].filePath, "/new/home/versions/v.png");
  EXPECT_EQ(p.workspace.pm.versions[1].filePath, "generated/rel.png");
  EXPECT_EQ(p.versionHistory[0].filePath, "/old/rootless/x.png");
  EXPECT_EQ(p.pendingResultProposals[0].canvasPath, "/new/home/in.png");
  EXPECT_EQ(p.pendingResultProposals[0].versionPath, "/new/home");
}

class MigrationTest : public DiskTest {
 protected:
  // Can be called again in one test, as the rollback loop does, because MkdirAll accepts an
  // existing directory. EXPECT is used since ASSERT cannot appear in a function that returns a
  // value.
  std::string parent() {
    const std::string p = dir.Sub("chosen");
    EXPECT_TRUE(MkdirAll(p, 0755));
    return p;
  }
};

TEST_F(MigrationTest, RefusalsMoveNothing) {
  auto blank = service->creation().CreateBlankProject({"en-US"});
  ASSERT_TRUE(blank) << blank.error().text();
  const std::string id = blank->id;
  const std::string root = blank->rootPath;
  // A marker that is read again after each refusal to show that the project folder was neither
  // moved nor emptied.
  WriteFileOrDie(root + "/keep.txt", "k");
  const std::string chosen = parent();
  ASSERT_TRUE(MkdirAll(chosen + "/Taken", 0755));
  WriteFileOrDie(dir.Sub("plain-file"), "x");
  // This project stays in a folder the test made itself, not one the service created, and that
  // makes it ineligible for migration.
  const std::string imported = dir.Sub("own");
  ASSERT_TRUE(MkdirAll(imported, 0755));
  WriteFileOrDie(imported + "/index.html", "<p>own</p>");
  auto own = service->projectFiles().ImportWebProject(imported, "folder");
  ASSERT_TRUE(own) << own.error().text();

  struct Case {
    std::string what, id, parent, name, error;
  };
  // Each row breaks one rule and keeps the other arguments valid, so the message tells which check
  // refused. An existing target is refused even though it is an empty folder, and the message
  // names its full path. The last row would place the project folder inside itself.
  const std::vector<Case> cases = {
      {"blank id", " ", chosen, "x", "缺少画布 ID"},
      {"slash", id, chosen, "a/b", "目录名称不能包含路径分隔符或特殊字符"},
      {"trailing dot", id, chosen, "x.", "请输入有效的目录名称"},
      {"relative parent", id, "chosen", "x", "请选择保存位置"},
      {"parent is a file", id, dir.Sub("plain-file"), "x", "保存位置不是有效的目录"},
      {"imported", own->id, chosen, "x", "只有临时目录中的画布可以迁移；导入的本地项目无需迁移"},
      {"target exists", id, chosen, "Taken", "目标目录已存在，请更换目录名称: " + chosen + "/Taken"},
      {"parent inside root", id, root, "inner", "保存位置不能是当前画布目录或其子目录"},
  };
  for (const Case& c : cases) {
    auto out = service->directoryMigration().MigrateProjectDirectory(c.id, c.parent, c.name);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().text(), c.error) << c.what;
    EXPECT_EQ(ReadFileOrEmpty(root + "/keep.txt"), "k") << c.what;
  }
  // The parent and name are acceptable here, so the active call is the sole ground for refusal.
  ProjectFlowsTestPeer::setActiveCalls(*service, id, 1);
  auto busy = service->directoryMigration().MigrateProjectDirectory(id, chosen, "x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "AI 正在操作当前画布，请等待完成后再迁移");
  ProjectFlowsTestPeer::setActiveCalls(*service, id, 0);
  // No refused move may leave a target folder behind. "Taken" is not looked at, since the test
  // created it.
  EXPECT_FALSE(pathExists(chosen + "/x"));
  EXPECT_FALSE(pathExists(root + "/inner"));
  EXPECT_EQ(DiskTestPeer::cached(*service, id).rootPath, root);
}

TEST_F(MigrationTest, BlankProjectMovesItsWholeDirectory) {
  auto blank = service->creation().CreateBlankProject({"en-US"});
  ASSERT_TRUE(blank) << blank.error().text();
  // The flag turns false with the move, and the second attempt at the end of this test is refused.
  EXPECT_TRUE(blank->canMigrateDirectory);
  const std::string oldRoot = blank->rootPath;
  WriteFileOrDie(oldRoot + "/notes/a.md", "# a");
  const std::string chosen = parent();

  // The trailing slash and the outer spaces must vanish before the parts are joined, giving
  // chosen/Blank Home with a single slash and the inner space intact.
  auto moved = service->directoryMigration().MigrateProjectDirectory(blank->id, chosen + "/", " Blank Home ");
  ASSERT_TRUE(moved) << moved.error().text();
  const std::string target = chosen + "/Blank Home";
  EXPECT_EQ(moved->project.rootPath, target);
  // A blank project records its folder as the managed root too, so both paths must change
  // together. The web project in the next test leaves this field empty.
  EXPECT_EQ(moved->project.managedRootPath, target);
  EXPECT_TRUE(moved->project.directoryMigrated);
  EXPECT_FALSE(moved->project.canMigrateDirectory);
  EXPECT_TRUE(moved->warning.empty());
  EXPECT_EQ(ReadFileOrEmpty(target + "/notes/a.md"), "# a");
  EXPECT_FALSE(pathExists(oldRoot));
  // The lookup by id must follow the move, otherwise it would name a folder that no longer exists.
  EXPECT_EQ(*service->directories().projectDir(blank->id), target);

  auto logs = service->callRecord().ListLogs(1);
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ((*logs)[0].toolName, "CanvasMigrateProjectDirectory");
  EXPECT_EQ((*logs)[0].result, "migrated");
  EXPECT_EQ((*logs)[0].callType, "workspace");
  EXPECT_EQ((*logs)[0].filePath, target);
  EXPECT_EQ(sink.payloads("canvas:workspace-updated").back()["reason"], "CanvasMigrateProjectDirectory");
  // Reading the state file back shows that the new root was saved and not merely changed in
  // memory.
  auto state = ReadJSONFile(*service->directories().projectStatePath(blank->id));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["project"]["managedRootPath"], target);

  // "Second" is a free name in a valid parent, so the refusal comes from the project having been
  // moved already.
  auto again = service->directoryMigration().MigrateProjectDirectory(blank->id, chosen, "Second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "只有临时目录中的画布可以迁移；导入的本地项目无需迁移");
}

TEST_F(MigrationTest, WebProjectMovesItsWorkspaceAndImagePathsAreRemapped) {
  auto web = service->creation().CreateWebProject("html", {"en-US"});
  ASSERT_TRUE(web) << web.error().text();
  const std::string chosen = parent();
  auto moved = service->directoryMigration().MigrateProjectDirectory(web->id, chosen, "Site");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->project.rootPath, chosen + "/Site");
  EXPECT_TRUE(moved->project.managedRootPath.empty());
  EXPECT_TRUE(fileExists(chosen + "/Site/index.html"));
  EXPECT_EQ(moved->project.entryFile, "index.html");

  auto image = service->creation().CreateImageProject({"en-US"});
  ASSERT_TRUE(image) << image.error().text();
  const std::string oldRoot = image->rootPath;
  // One absolute path under the old root and one relative path are planted in the cached project.
  // The first must be rewritten by the move, the second must survive as it is.
  ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, image->id, [&](CanvasProject& c) {
    c.workspace.pm.imagePath = oldRoot + "/generated/original.png";
    c.versionHistory = {CanvasVersionEntry{.id = "v1", .kind = "image", .filePath = "generated/rel.png"}};
  }));
  auto movedImage = service->directoryMigration().MigrateProjectDirectory(image->id, chosen, "Pictures");
  ASSERT_TRUE(movedImage) << movedImage.error().text();
  EXPECT_EQ(movedImage->project.workspace.pm.imagePath, chosen + "/Pictures/generated/original.png");
  EXPECT_EQ(movedImage->project.versionHistory[0].filePath, "generated/rel.png");
}

TEST_F(MigrationTest, CopyPathKeepsModesTimesAndLinksAndRemovesTheOldFolder) {
  // Without this, a plain rename would keep modes, times and links by itself, and the checks below
  // would say nothing about the copy.
  ProjectFlowsTestPeer::setMigrationRename(*service, renameRefused);
  auto blank = service->creation().CreateBlankProject({"en-US"});
  ASSERT_TRUE(blank) << blank.error().text();
  const std::string oldRoot = blank->rootPath;
  // chmod sets the mode exactly, while a mode given at creation is reduced by the umask.
  ASSERT_EQ(::chmod(oldRoot.c_str(), 0750), 0);
  WriteFileOrDie(oldRoot + "/sub/data.txt", "data");
  ASSERT_EQ(::chmod((oldRoot + "/sub/data.txt").c_str(), 0640), 0);
  WriteFileOrDie(oldRoot + "/tool.sh", "#!/bin/sh\n");
  // 04755 is 0755 with the set-user-id bit. The checks mask with 07777 because a mask of 0777
  // would hide that bit.
  ASSERT_EQ(::chmod((oldRoot + "/tool.sh").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((oldRoot + "/sub").c_str(), 0711), 0);
  // One relative link with a live target and one absolute link to nothing. Both must be recreated
  // as links: following them would turn the first into a second data.txt and fail on the other.
  ASSERT_EQ(::symlink("sub/data.txt", (oldRoot + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (oldRoot + "/dangling").c_str()), 0);
  const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (oldRoot + "/sub/data.txt").c_str(), old, 0), 0);
  // The folder's time is set after its contents exist, because adding an entry to a directory
  // updates its modification time. A copy has to respect the same order, or writing data.txt would
  // overwrite the restored time of sub.
  ASSERT_EQ(::utimensat(AT_FDCWD, (oldRoot + "/sub").c_str(), old, 0), 0);

  const std::string chosen = parent();
  auto moved = service->directoryMigration().MigrateProjectDirectory(blank->id, chosen, "Copied");
  ASSERT_TRUE(moved) << moved.error().text();
  const std::string target = chosen + "/Copied";
  EXPECT_FALSE(pathExists(oldRoot));
  EXPECT_EQ(statOf(target).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(target + "/sub").st_mode & 07777, 0711u);
  EXPECT_EQ(statOf(target + "/sub/data.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(target + "/tool.sh").st_mode & 07777, 0755u) << "set-id bits are not carried over";
  EXPECT_EQ(statOf(target + "/sub/data.txt").st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(statOf(target + "/sub").st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(ReadFileOrEmpty(target + "/sub/data.txt"), "data");
  char buf[64] = {};
  // readlink adds no terminating zero, so the zeroed buffer and the byte held back keep buf a
  // valid string.
  ASSERT_GT(::readlink((target + "/link").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "sub/data.txt");
  EXPECT_TRUE(S_ISLNK(statOf(target + "/dangling").st_mode));
  EXPECT_EQ(moved->project.rootPath, target);
}

TEST_F(MigrationTest, SpecialFileStopsTheCopyAndTheTargetIsRemoved) {
  // A rename would carry the pipe along unseen; the copy has to deal with each entry and so meets
  // it.
  ProjectFlowsTestPeer::setMigrationRename(*service, renameRefused);
  auto blank = service->creation().CreateBlankProject({"en-US"});
  ASSERT_TRUE(blank) << blank.error().text();
  const std::string oldRoot = blank->rootPath;
  WriteFileOrDie(oldRoot + "/a.txt", "a");
  // A named pipe has no contents to copy, and an ordinary open for reading would block until a
  // writer appeared.
  ASSERT_EQ(::mkfifo((oldRoot + "/pipe").c_str(), 0644), 0);
  const std::string chosen = parent();
  auto moved = service->directoryMigration().MigrateProjectDirectory(blank->id, chosen, "Piped");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "迁移文件失败，原目录已保留: 无法迁移特殊文件: " + oldRoot + "/pipe");
  // a.txt may have been copied before the pipe was met, so a partly filled target has to be
  // removed as well.
  EXPECT_FALSE(pathExists(chosen + "/Piped"));
  EXPECT_EQ(ReadFileOrEmpty(oldRoot + "/a.txt"), "a");
  const CanvasProject cached = DiskTestPeer::cached(*service, blank->id);
  EXPECT_EQ(cached.rootPath, oldRoot);
  EXPECT_FALSE(cached.directoryMigrated);
}

TEST_F(MigrationTest, FailedSaveRollsEverythingBack) {
  // A service whose state writer fails once armed.
  (void)service->Close();
  // The fixture's service is closed and released before the next one is built, so the two are
  // never alive together.
  service.reset();
  // The writer lambda lives on in the service, which outlasts this test body. Shared ownership
  // keeps the flag valid there, where a reference to a local would dangle.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  CanvasServiceOptions options;
  options.clock = &clock;
  options.writeStateFile = [failing](const std::string& path, const ordered_json& payload, const JSONTexts& texts) -> Status {
    if (failing->load()) return Fail("disk full");
    return writeJSONFileAtomic(path, payload, texts);
  };
  auto made = NewCanvasService(dir.Sub("base"), &sink, std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  service = std::move(*made);

  // The two passes take different routes but must end alike: the old folder with a.txt in place,
  // no target, and a cached project that still names the old root.
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "rename");
    // With nullptr nothing replaces the rename, so the first pass really moves the folder.
    ProjectFlowsTestPeer::setMigrationRename(*service, copy ? renameRefused : nullptr);
    auto blank = service->creation().CreateBlankProject({"en-US"});
    ASSERT_TRUE(blank) << blank.error().text();
    const std::string oldRoot = blank->rootPath;
    WriteFileOrDie(oldRoot + "/a.txt", "a");
    const auto recentBefore = ProjectFlowsTestPeer::recent(*service);
    const std::string chosen = parent();
    const std::string name = copy ? "CopyFails" : "RenameFails";

    // Armed just for the migration, because creating the next pass's project has to save normally.
    // It is disarmed before the first assertion, since a failed ASSERT leaves the test at once.
    failing->store(true);
    auto moved = service->directoryMigration().MigrateProjectDirectory(blank->id, chosen, name);
    failing->store(false);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(HasPrefix(moved.error().text(), "保存迁移状态失败，原目录已恢复: ")) << moved.error().text();
    EXPECT_NE(moved.error().text().find("disk full"), std::string::npos);
    EXPECT_EQ(ReadFileOrEmpty(oldRoot + "/a.txt"), "a");
    EXPECT_FALSE(pathExists(chosen + "/" + name));
    const CanvasProject cached = DiskTestPeer::cached(*service, blank->id);
    EXPECT_EQ(cached.rootPath, oldRoot);
    EXPECT_TRUE(cached.managedRootPath.empty());
    EXPECT_FALSE(cached.directoryMigrated);
    // A rolled-back move must not leave an extra entry in the recent list.
    EXPECT_EQ(ProjectFlowsTestPeer::recent(*service).size(), recentBefore.size());
    // An empty override means no redirect to the target remains, so the lookup below gives the old
    // root again.
    EXPECT_EQ(ProjectFlowsTestPeer::override(*service, blank->id), "");
    EXPECT_EQ(*service->directories().projectDir(blank->id), oldRoot);
  }
}

}  // namespace
}  // namespace quarnel::canvas
