// The file-operation sequence: permission gate and root aliases, the re-check under the root
// lock, the root locks, path resolution with links, persisting imported payloads through
// folder handles, URL imports end to end, and the proposal events.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "canvas/service/project_cache.h"
#include "canvas_tools/filesystem_root.h"
#include "disk_test_support.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// Runs the canvas service through the order its file tools follow: prepare a root, take that
// root's lock, recheck the root while holding it, resolve the path, write, commit, unlock. The
// peer struct reaches private state, so a test can change permissions, move a cached project or
// swap a folder between two of those steps. The fixtures build on DiskTest, whose service, home
// folder, project folder and event sink the tests share. Refusals are checked by code, text and
// failed path, and successes by what lies on disk and which events the sink received.
struct FileSequenceTestPeer {
  static void setAccess(CanvasService& s, int level, bool confirmed, int consent, std::string at) {
    // All four fields change under one exclusive hold of mu_, so a reader that takes mu_ can't see
    // a half-changed permission.
    std::unique_lock lock(s.mu_);
    s.config_.PermissionLevel = level;
    s.config_.FullAccessConfirmed = confirmed;
    s.config_.FullAccessConsentVersion = consent;
    s.config_.FullAccessConfirmedAt = std::move(at);
  }
  // Returns the reference count of a project lock, or 0 when the table has no entry for the key.
  // It counts users, not holders: one task holding and one waiting give 2. Only the table's own
  // mutex is taken, so this can be polled while the project lock itself is held.
  static int lockUsers(CanvasService& s, const std::string& key) {
    std::lock_guard lock(s.projectLocks_.mu_);
    auto it = s.projectLocks_.locks_.find(key);
    return it == s.projectLocks_.locks_.end() ? 0 : it->second->refs;
  }
  // The hook is assigned without a lock, so set and clear it while no disk operation is running.
  static void setHook(CanvasService& s, std::function<void(std::string_view)> hook) { s.diskStepHook_ = std::move(hook); }
  // Makes the importer accept the certificate of the local HTTPS fixture, so it has to be set
  // before the first download.
  static void setCAFile(CanvasService& s, std::string ca) { s.ingress().importCAFile_ = std::move(ca); }
  // Changes the root only in the service's cached snapshot; no folder moves on disk. Roots
  // prepared earlier keep the old path, which is the mismatch the recheck has to notice. The id
  // must already be in the cache, as at() throws otherwise.
  static void moveCachedRoot(CanvasService& s, const std::string& id, std::string root) {
    std::unique_lock lock(s.mu_);
    changeCanvasProjectSnapshot(s.projects_.at(id), [&](CanvasProject& p) { p.rootPath = std::move(root); });
  }
  // The emitter is a Locked method, so mu_ is taken here and held for the whole call.
  static void proposalCreated(CanvasService& s, std::string_view id, std::string_view kind, std::string_view client,
                              std::string_view at, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.proposals().emitCanvasProposalCreatedLocked(id, kind, client, at, p);
  }
  static void proposalUpdated(CanvasService& s, std::string_view id, std::string_view kind, std::string_view status,
                              const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.proposals().emitCanvasProposalUpdatedLocked(id, kind, status, p);
  }
};

namespace {

using namespace disk_testing;
namespace fs = std::filesystem;
using FileSequencePeer = FileSequenceTestPeer;

// A well-formed RFC 3339 time. The gate test puts "yesterday" in its place and loses Full Access
// although the level, flag and consent version are right.
constexpr const char* kConfirmedAt = "2026-01-02T03:04:05Z";

class FileSequenceTest : public DiskTest {
 protected:
  // Full Access needs all four values together: level 6, the confirmed flag, consent version 2 and
  // a time that parses. GateAndRootAliases breaks them one at a time.
  void fullAccess() { FileSequencePeer::setAccess(*service, 6, true, 2, kConfirmedAt); }
  // The service reports the home root with links resolved. Comparing with the raw temporary path
  // would fail on a system where that path itself runs through a link.
  std::string realHome() { return fs::canonical(home.path()).string(); }
};

// Each refused case differs from the first in a single field, so a failure points to the one
// condition that stopped being checked.
TEST_F(FileSequenceTest, GateAndRootAliases) {
  const CanvasProject p = addWebProject("web1", "blank", dir.Sub("projects/web1"));
  struct Access {
    const char* name;
    int level;
    bool confirmed;
    int consent;
    std::string at;
    bool full;
  };
  const std::vector<Access> accesses = {
      {"confirmed", 6, true, 2, kConfirmedAt, true},
      {"consent version 1", 6, true, 1, kConfirmedAt, false},
      {"time not RFC 3339", 6, true, 2, "yesterday", false},
      {"not confirmed", 6, false, 2, kConfirmedAt, false},
      {"level 7 reads as workspace write", 7, true, 2, kConfirmedAt, false},
  };
  for (const auto& a : accesses) {
    FileSequencePeer::setAccess(*service, a.level, a.confirmed, a.consent, a.at);
    // The host root needs no canvas, hence the empty project id. The returned Project carries "/"
    // as its rootPath, so code that resolves paths against a project also works for the host.
    auto host = service->prepareCanvasFilesystemRoot("", "host", 3, "write_canvas_file");
    if (a.full) {
      ASSERT_TRUE(host) << a.name << ": " << host.error().text();
      EXPECT_EQ(host->RootPath, "/");
      EXPECT_EQ(host->Project.rootPath, "/");
      continue;
    }
    ASSERT_FALSE(host) << a.name;
    EXPECT_EQ(codeOf(host.error()), "ROOT_ALIAS_NOT_ALLOWED") << a.name;
    EXPECT_EQ(messageOf(host.error()), "host 根目录需要 Full Access") << a.name;
  }

  fullAccess();
  // Aliases are trimmed and compared without case, and both "." and the empty string mean the
  // canvas itself.
  for (const char* alias : {" Canvas ", ".", ""}) {
    auto root = service->prepareCanvasFilesystemRoot("web1", alias, 3, "write_canvas_file");
    ASSERT_TRUE(root) << alias;
    EXPECT_EQ(root->RootAlias, "canvas");
    EXPECT_EQ(root->RootPath, p.rootPath);
  }
  auto home = service->prepareCanvasFilesystemRoot("web1", "HOME", 3, "write_canvas_file");
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(home->RootAlias, "home");
  EXPECT_EQ(home->RootPath, realHome());
  // Full Access is on here, so the refusal is about the alias and not the permission. FailedPath
  // holds the trimmed form, "tmp" from " tmp ".
  auto tmp = service->prepareCanvasFilesystemRoot("web1", " tmp ", 3, "write_canvas_file");
  ASSERT_FALSE(tmp);
  EXPECT_EQ(messageOf(tmp.error()), "仅支持 canvas、home 或 host 根目录别名");
  EXPECT_EQ(canvas_tools::asCanvasMCPError(tmp.error())->FailedPath, "tmp");

  // The gate of the preparation: Read Only refuses a level-3 operation.
  FileSequencePeer::setAccess(*service, 1, false, 0, "");
  // The error code follows the operation: a delete gives DELETE_NOT_ALLOWED, while the same level
  // gives WRITE_NOT_ALLOWED for write_canvas_file in the recheck test.
  auto readOnly = service->prepareCanvasFilesystemRoot("web1", "", 3, "delete_canvas_file");
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(codeOf(readOnly.error()), "DELETE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(readOnly.error()), "delete_canvas_file 需要 Workspace Write 权限，当前为 Read Only");
}

TEST_F(FileSequenceTest, ReadPathsUnderHomeAndTheAliasReadRule) {
  addWebProject("web1", "blank", dir.Sub("projects/web1"));
  WriteFileOrDie(home.Sub("notes.txt"), "n");
  // The file exists and lies under home, so only the missing Full Access can cause this refusal.
  auto refused = service->prepareCanvasReadPath("web1", "", home.Sub("notes.txt"), false, "read_canvas_file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "ABSOLUTE_PATH_REQUIRES_FULL_ACCESS");

  fullAccess();
  // An absolute path under home is split into the alias "home" and the rest, "notes.txt", so later
  // steps handle it like a relative path.
  auto absolute = service->prepareCanvasReadPath("web1", "", home.Sub("notes.txt"), false, "read_canvas_file");
  ASSERT_TRUE(absolute) << absolute.error().text();
  EXPECT_EQ(absolute->first.RootAlias, "home");
  EXPECT_EQ(absolute->second, "notes.txt");

  // An absolute path is checked for existence during preparation. The relative path further down
  // passes preparation and fails only when it is read.
  auto missing = service->prepareCanvasReadPath("web1", "", home.Sub("missing.txt"), false, "read_canvas_file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "PATH_NOT_FOUND");
  EXPECT_EQ(messageOf(missing.error()), "读取路径不存在");

  // A relative read under "home": the reader's own not-found error becomes the fixed text.
  auto relative = service->prepareCanvasReadPath("web1", "home", "gone.txt", false, "read_canvas_file");
  ASSERT_TRUE(relative) << relative.error().text();
  auto resolved = service->resolveCanvasProjectPathLocked(relative->second, relative->first.Project);
  ASSERT_TRUE(resolved);
  // Stands in for the reader's failed open, since no read happens in this test. ENOENT is what the
  // alias rule turns into PATH_NOT_FOUND.
  const Error readErr = Error::System("open", resolved->absolutePath, ENOENT);
  // The path is passed with spaces around it to show that FailedPath comes back trimmed.
  const Error answered = canvas_tools::canvasAliasReadError(" gone.txt ", readErr, relative->first);
  EXPECT_EQ(codeOf(answered), "PATH_NOT_FOUND");
  EXPECT_EQ(messageOf(answered), "读取路径不存在");
  EXPECT_EQ(canvas_tools::asCanvasMCPError(answered)->FailedPath, "gone.txt");
}

// A prepared root is a snapshot that can go stale before the lock is won. The recheck compares it
// with the cached project and evaluates the permission again, so the first call passes and the
// later ones fail on the same root object.
TEST_F(FileSequenceTest, RecheckCatchesAMovedProjectAndWithdrawnFullAccess) {
  const CanvasProject p = addWebProject("web1", "blank", dir.Sub("projects/web1"));
  auto root = service->prepareCanvasFilesystemRoot("web1", "", 3, "write_canvas_file");
  ASSERT_TRUE(root);
  EXPECT_TRUE(service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *root));
  FileSequencePeer::moveCachedRoot(*service, "web1", dir.Sub("projects/web1-moved"));
  auto moved = service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *root);
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), "CANVAS_DIRECTORY_CHANGED");
  EXPECT_EQ(messageOf(moved.error()), "画布目录已迁移，请重试当前操作");
  // Retrying helps because a new preparation would pick up the project's current root.
  EXPECT_TRUE(moved.error().retryable());

  fullAccess();
  auto home = service->prepareCanvasFilesystemRoot("web1", "home", 3, "write_canvas_file");
  ASSERT_TRUE(home);
  EXPECT_TRUE(service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *home));
  // Only the consent version drops, from 2 to 1. The level stays at 6, so comparing levels alone
  // would miss the withdrawal.
  FileSequencePeer::setAccess(*service, 6, true, 1, kConfirmedAt);
  auto withdrawn = service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *home);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(messageOf(withdrawn.error()), "当前 Canvas 已撤销 Full Access，宿主根目录不可用");
  EXPECT_EQ(canvas_tools::asCanvasMCPError(withdrawn.error())->FailedPath, "home");
  FileSequencePeer::setAccess(*service, 1, false, 0, "");
  // This root is still stale from the move above, yet the answer is WRITE_NOT_ALLOWED and not
  // CANVAS_DIRECTORY_CHANGED: the permission is checked before the directory.
  auto lowered = service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *root);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(codeOf(lowered.error()), "WRITE_NOT_ALLOWED");
  (void)p;
}

TEST_F(FileSequenceTest, HomeWritesOfAllCanvasesShareOneLockAndProjectsDoNot) {
  addWebProject("web1", "blank", dir.Sub("projects/web1"));
  addWebProject("web2", "blank", dir.Sub("projects/web2"));
  fullAccess();
  auto home1 = service->prepareCanvasFilesystemRoot("web1", "home", 3, "write_canvas_file");
  // Uses "host" on the second canvas on purpose, so that the shared key is shown to cover both
  // aliases as well as both canvases.
  auto home2 = service->prepareCanvasFilesystemRoot("web2", "host", 3, "write_canvas_file");
  auto canvas1 = service->prepareCanvasFilesystemRoot("web1", "", 3, "write_canvas_file");
  auto canvas2 = service->prepareCanvasFilesystemRoot("web2", "", 3, "write_canvas_file");
  ASSERT_TRUE(home1 && home2 && canvas1 && canvas2);

  // Two projects under "canvas": the second lock is taken while the first is held.
  auto lock1 = service->canvasFilesystemRootLock(*canvas1);
  auto lock2 = service->canvasFilesystemRootLock(*canvas2);
  lock1->Lock();
  lock2->Lock();
  ASSERT_TRUE(lock2->Unlock());
  ASSERT_TRUE(lock1->Unlock());

  // Home and host on two canvases: the second holder gets the lock only after the first let go.
  auto first = service->canvasFilesystemRootLock(*home1);
  first->Lock();
  std::atomic<bool> released{false};
  std::atomic<bool> overlapped{false};
  // The thread only records what it saw in an atomic; the expectation runs on the main thread
  // after join.
  std::thread second([&] {
    auto lock = service->canvasFilesystemRootLock(*home2);
    lock->Lock();
    if (!released.load()) overlapped = true;
    (void)lock->Unlock();
  });
  // The second task is waiting on the same key once the key has two users.
  while (FileSequencePeer::lockUsers(*service, kCanvasHomeRootLockKey) < 2) std::this_thread::yield();
  // Must be set before Unlock. Set afterwards, the second thread could get the lock in between,
  // read false and report an overlap that never happened.
  released = true;
  ASSERT_TRUE(first->Unlock());
  second.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(CanvasService::canvasFilesystemRootLockKey(*home1), CanvasService::canvasFilesystemRootLockKey(*home2));
  EXPECT_NE(CanvasService::canvasFilesystemRootLockKey(*canvas1), CanvasService::canvasFilesystemRootLockKey(*canvas2));
}

// Walks the whole sequence for a file outside any canvas. The write must land, but the canvas that
// asked for it must look untouched: no workspace event and the same updatedAt.
TEST_F(FileSequenceTest, HomeWriteSequenceLandsWithoutAnEvent) {
  const CanvasProject p = addWebProject("web1", "blank", dir.Sub("projects/web1"));
  fullAccess();
  // Counted after the project is added, so events from the setup don't enter the comparison.
  const auto before = sink.payloads("canvas:workspace-updated").size();
  const std::string alias = canvas_tools::canvasRequestedRootAlias(" home ", {"notes/today.txt"});
  auto root = service->prepareCanvasFilesystemRoot("web1", alias, 3, "write_canvas_file");
  ASSERT_TRUE(root) << root.error().text();
  auto lock = service->canvasFilesystemRootLock(*root);
  lock->Lock();
  // Repeated under the lock because the permission or the project may have changed while the
  // caller waited for it.
  ASSERT_TRUE(service->recheckCanvasFilesystemRoot(3, "write_canvas_file", *root));
  // Resolves against root->Project, whose root is the home folder, and not against web1. Passing p
  // here would place the file inside the canvas.
  auto target = service->resolveCanvasProjectPathLocked("notes/today.txt", root->Project);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->absolutePath, realHome() + "/notes/today.txt");
  WriteFileOrDie(target->absolutePath, "today");
  // The commit runs before Unlock, so no other home or host write can slip in between the file and
  // its commit.
  auto committed = service->commitCanvasRootMutation("write_canvas_file", nullptr, *root);
  ASSERT_TRUE(lock->Unlock());
  ASSERT_TRUE(committed);
  EXPECT_EQ(ReadFileOrEmpty(home.Sub("notes/today.txt")), "today");
  EXPECT_EQ(sink.payloads("canvas:workspace-updated").size(), before);
  EXPECT_EQ(DiskTestPeer::cached(*service, "web1").updatedAt, p.updatedAt);
  // Without an alias, one absolute path in the list is enough to select "host", even as the second
  // entry and with a leading space. Relative paths alone leave the alias empty.
  EXPECT_EQ(canvas_tools::canvasRequestedRootAlias("", {"a.txt", " /etc/x"}), "host");
  EXPECT_EQ(canvas_tools::canvasRequestedRootAlias("", {"a.txt"}), "");
}

// Calls the persist step directly with a handmade payload, without a download. The outside folder
// is a sibling of the project, so a write that escapes through a link shows up there.
class PersistTest : public FileSequenceTest {
 protected:
  void SetUp() override {
    FileSequenceTest::SetUp();
    project = addWebProject("web1", "blank", dir.Sub("projects/web1"));
    outside = dir.Sub("outside");
    ASSERT_TRUE(MkdirAll(outside, 0755));
  }
  // Size and hash are derived from the data so that the three agree; "new" gives a size of 3.
  canvas_tools::canvasImportedPayload payload(const std::string& data) {
    canvas_tools::canvasImportedPayload p;
    p.Name = "x.txt";
    p.Data = data;
    p.Size = static_cast<int64_t>(data.size());
    p.SHA256 = SHA256Hex(data);
    return p;
  }
  // Always allows parent folders to be created; the one test that needs the opposite calls the
  // ingress itself. The payload is a local passed by pointer and only has to live until the call
  // returns.
  Result<json> persist(const std::string& target, bool overwrite, const std::string& data = "new") {
    auto p = payload(data);
    return service->ingress().canvasPersistImportedPayloadLocked(target, overwrite, true, &p, project);
  }
  CanvasProject project;
  std::string outside;
};

TEST_F(PersistTest, LinksOutOfTheProjectAreRefusedBeforeAnyWrite) {
  fs::create_directory_symlink(outside, project.rootPath + "/out");
  // The link's target doesn't exist, so a check that follows only existing targets would let it
  // through and the write would create the file outside.
  fs::create_symlink(dir.Sub("nowhere.txt"), project.rootPath + "/dangling.txt");
  for (const char* target : {"out/new.txt", "dangling.txt"}) {
    // Overwrite is on, so the refusal can't come from the rule about existing files. The import
    // reports INVALID_TARGET_PATH and keeps the resolver's own code in the text.
    auto refused = persist(target, true);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().code(), "INVALID_TARGET_PATH") << target;
    EXPECT_NE(refused.error().text().find("SYMLINK_OUTSIDE_PROJECT"), std::string::npos) << refused.error().text();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(pathExists(dir.Sub("nowhere.txt")));

  // A link to another file of the project passes the resolver.
  WriteFileOrDie(project.rootPath + "/real.txt", "r");
  fs::create_symlink(project.rootPath + "/real.txt", project.rootPath + "/alias.txt");
  EXPECT_TRUE(service->resolveCanvasProjectPathLocked("alias.txt", project));
}

TEST_F(PersistTest, AFolderSwappedForALinkAfterTheCheckWritesNothingOutside) {
  ASSERT_TRUE(MkdirAll(project.rootPath + "/sub", 0755));
  // The hook fires inside the persist call, after "sub" was checked as a real folder, and puts a
  // link to the outside in its place. It can swap only once: a second call would rename the link
  // onto the existing "sub-old" folder and throw.
  FileSequencePeer::setHook(*service, [&](std::string_view) {
    fs::rename(project.rootPath + "/sub", project.rootPath + "/sub-old");
    fs::create_directory_symlink(outside, project.rootPath + "/sub");
  });
  auto swapped = persist("sub/file.txt", true);
  // Cleared at once, so no later disk step repeats the swap.
  FileSequencePeer::setHook(*service, nullptr);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text().find("SYMLINK_OUTSIDE_PROJECT"), std::string::npos) << swapped.error().text();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PersistTest, ExistingTargetsAndPartFiles) {
  WriteFileOrDie(project.rootPath + "/keep.txt", "old");
  auto refused = persist("keep.txt", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "FILE_ALREADY_EXISTS: 目标文件已存在，请设置 overwrite=true 后重试");
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/keep.txt"), "old");

  // Whatever has the ".part" name is replaced, never written through.
  WriteFileOrDie(outside + "/victim.txt", "victim");
  // Plants a link under the temporary name. Opening it for writing would follow the link and
  // overwrite victim.txt outside the project.
  fs::create_symlink(outside + "/victim.txt", project.rootPath + "/keep.txt.part");
  auto written = persist("keep.txt", true);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(ReadFileOrEmpty(outside + "/victim.txt"), "victim");
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/keep.txt"), "new");
  EXPECT_FALSE(pathExists(project.rootPath + "/keep.txt.part"));
  EXPECT_EQ(modeOf(project.rootPath + "/keep.txt"), 0644u);
  EXPECT_EQ((*written)["overwritten"], true);
  EXPECT_EQ((*written)["created"], false);

  // Calls the ingress directly because persist() can't turn off createParentDirs. The lambda keeps
  // the payload alive for the call and is run on the spot.
  auto noParents = [&] {
    auto p = payload("x");
    return service->ingress().canvasPersistImportedPayloadLocked("deep/er/x.txt", false, false, &p, project);
  }();
  ASSERT_FALSE(noParents);
  EXPECT_EQ(noParents.error().text(), "INVALID_TARGET_PATH: 目标目录不存在，且 createParentDirs=false");
  // The same target succeeds once parents may be created, so the earlier refusal was due to that
  // flag alone.
  auto made = persist("deep/er/x.txt", false);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)["created"], true);
  EXPECT_EQ(modeOf(project.rootPath + "/deep/er"), 0755u);
}

// Hashes with an external program, so the check doesn't depend on the service's own SHA-256 code.
// The first 64 characters are the digest in hex, 32 bytes at two digits each; the file name
// follows it.
std::string sha256sumOf(const std::string& file) {
  return quarnel::testing::RunShell("sha256sum '" + file + "'").output.substr(0, 64);
}

TEST_F(FileSequenceTest, URLImportsLandInAWebProjectWithOneEventPerCommit) {
  QUARNEL_REQUIRE_PROGRAM("node");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  // A 3x2 PNG header with a body the decoder never needs, and an SVG with a script.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 29);
  // The header above is built with an explicit length because it contains zero bytes, which would
  // otherwise end the string early.
  png.append("png-rest");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"x()\"><rect/></svg>";
  WriteFileOrDie(dir.Sub("served/pic.png"), png);
  WriteFileOrDie(dir.Sub("served/logo.svg"), svg);
  std::string err;
  auto server = quarnel::testing::HttpsFixtureServer::Start(dir.Sub("tls"), dir.Sub("served"), err);
  ASSERT_NE(server, nullptr) << err;
  FileSequencePeer::setCAFile(*service, server->caFile());
  const CanvasProject p = addWebProject("web1", "blank", dir.Sub("projects/web1"));

  struct Import {
    std::string url, target;
    bool sanitized;
  };
  // Each URL starts at /chain/1 and is redirected once to /chain/0, which is why redirectCount is
  // 1 and finalUrl names /chain/0.
  for (const Import& imp : {Import{server->URL("/chain/1/files/pic.png"), "assets/pic.png", false},
                            Import{server->URL("/chain/1/files/logo.svg"), "assets/logo.svg", true}}) {
    const auto eventsBefore = sink.payloads("canvas:workspace-updated").size();
    // Preparation, download and finalizing all happen before the lock is taken, so a slow server
    // doesn't block other work on the project.
    auto project = service->prepareCanvasFilesystemTool("web1", 4, "import_url_to_canvas");
    ASSERT_TRUE(project) << project.error().text();
    auto payload =
        service->ingress().canvasDownloadImportedURL(std::stop_token(), {.URL = imp.url, .TargetPath = imp.target});
    ASSERT_TRUE(payload) << payload.error().text();
    ASSERT_TRUE(canvas_tools::canvasFinalizeImportedPayload(imp.target, "", {}, std::nullopt, "", &*payload));
    // One hold of the project lock covers both the persist and the commit.
    canvasProjectLock lock(*service, project->id);
    lock.Lock();
    auto result = service->ingress().canvasPersistImportedPayloadLocked(imp.target, false, true, &*payload, *project);
    auto committed = service->commitCanvasFilesystemMutation(project->id, "import_url_to_canvas", nullptr);
    // Unlocks before the results are asserted, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(lock.Unlock());
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(committed) << committed.error().text();

    const std::string stored = p.rootPath + "/" + imp.target;
    // Compares with the stored bytes, not the served ones. For the SVG the two differ, so the
    // reported hash has to be taken after sanitizing.
    EXPECT_EQ((*result)["sha256"], sha256sumOf(stored)) << imp.target;
    EXPECT_EQ((*result)["redirectCount"], 1);
    EXPECT_EQ((*result)["finalUrl"], server->URL(imp.sanitized ? "/chain/0/files/logo.svg" : "/chain/0/files/pic.png"));
    EXPECT_EQ((*result)["sanitizedSvg"], imp.sanitized);
    EXPECT_EQ((*result)["originalBytesPreserved"], !imp.sanitized);
    if (imp.sanitized) {
      // Only the onload attribute is gone; the namespace and the drawing stay as served.
      EXPECT_EQ(ReadFileOrEmpty(stored), "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>");
      EXPECT_EQ((*result)["mimeType"], "image/svg+xml");
    } else {
      // The size is read from the header alone, as the bytes after it are no image data.
      EXPECT_EQ((*result)["width"], 3);
      EXPECT_EQ((*result)["height"], 2);
      EXPECT_EQ((*result)["mimeType"], "image/png");
    }
    auto events = sink.payloads("canvas:workspace-updated");
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back()["reason"], "import_url_to_canvas");
  }
}

TEST_F(FileSequenceTest, ProposalEventsAskTheUserFirst) {
  const CanvasProject p = addWebProject("web1", "blank", dir.Sub("projects/web1"));
  const auto before = sink.events().size();
  // An id that is blank after trimming emits nothing at all, neither event nor toast, for creation
  // and update alike.
  FileSequencePeer::proposalCreated(*service, "  ", "patch", "", "", p);
  FileSequencePeer::proposalUpdated(*service, "", "patch", "approved", p);
  EXPECT_EQ(sink.events().size(), before);

  // Blank client and time take their defaults: the client becomes "MCP 客户端" and createdAt is the
  // test clock's current time.
  FileSequencePeer::proposalCreated(*service, "prop-1", "patch", "  ", "", p);
  auto events = sink.events();
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_EQ(events[before].first, "canvas:mcp-activity");
  EXPECT_EQ(events[before + 1].first, "notification-bridge:toast");
  EXPECT_EQ(events[before + 2].first, "canvas:proposal-created");
  // Refers into the local copy of the events, so it stays valid while the calls below emit more.
  const json& toast = events[before + 1].second;
  EXPECT_EQ(toast["content"], "当前画布《web1》收到来自 MCP 客户端 的代码改动，请确认是否落地。");
  EXPECT_EQ(toast["title"], "Canvas MCP 待审批");
  // Both buttons of the toast carry a decision, so the payload alone tells approval from
  // rejection.
  EXPECT_EQ(toast["actionPayload"], (json{{"proposalId", "prop-1"}, {"canvasId", "web1"}, {"decision", "approve"}}));
  EXPECT_EQ(toast["secondaryActionPayload"]["decision"], "reject");
  EXPECT_FALSE(toast.contains("featureId"));
  EXPECT_FALSE(toast.contains("featureName"));
  EXPECT_EQ(toast["createdAt"], FormatRFC3339(clock.Now()));
  const json& created = events[before + 2].second;
  EXPECT_EQ(created["sourceClient"], "MCP 客户端");
  EXPECT_EQ(created["proposalKind"], "patch");

  // A kind other than "patch" gets the general wording for a canvas change instead of a code
  // change. The given client and time are used as they are.
  FileSequencePeer::proposalCreated(*service, "prop-2", " other ", "claude", "2026-05-05T00:00:00Z", p);
  auto toasts = sink.payloads("notification-bridge:toast");
  EXPECT_EQ(toasts.back()["content"], "当前画布《web1》收到来自 claude 的画布变更，请确认是否落地。");
  EXPECT_EQ(toasts.back()["createdAt"], "2026-05-05T00:00:00Z");

  FileSequencePeer::proposalUpdated(*service, "prop-1", "patch", "approved", p);
  auto updated = sink.payloads("canvas:proposal-updated");
  // Exactly one, which also confirms that the update with the empty id left nothing behind.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["status"], "approved");
  EXPECT_EQ(sink.names().back(), "canvas:proposal-updated");
}

}  // namespace
}  // namespace quarnel::canvas
