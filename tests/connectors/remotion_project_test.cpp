// The video project's file operations on a real Canvas project folder: init, inspect, batches
// with digest preconditions and roll back, and asset and media-package imports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "connectors/remotion/remotion_project.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The temporary directory acts as the Canvas root, and the project lies in video/remotion below
// it. Keep dir declared first: ctx and project are initialised from it, and members are built in
// declaration order.
struct ProjectFixture {
  TempDir dir;
  CanvasConnectorToolCallContext ctx{"canvas-1", "p1", "Demo", dir.path()};
  std::string project = dir.Sub("video/remotion");
  std::string at(const std::string& rel) const { return project + "/" + rel; }
  // Walks the whole project tree for the three name prefixes that mark temporary and backup files,
  // so a test can assert that success, refusal and roll back alike clean up after themselves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The directory iterator throws on a missing folder, and a refused call may never have created
    // the project.
    if (!fs::exists(project)) return out;
    for (const auto& e : fs::recursive_directory_iterator(project)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".apply-backup-") || name.starts_with(".connector-") || name.starts_with(".asset-")) {
        out.push_back(name);
      }
    }
    return out;
  }
};

std::string errorCode(const Error& e) { return e.code(); }

TEST(RemotionProject, InitWritesTheStarterOnceAndNeverOverwrites) {
  ProjectFixture f;
  auto r = remotionProjectInit(f.ctx, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["projectDirectory"], "video/remotion");
  EXPECT_EQ((*r)["entryPoint"], "video/remotion/src/index.ts");
  // The arrays are compared element by element, so the order counts too: it is byte order, with
  // capitals before lower case, which puts src/Video.tsx ahead of src/index.ts.
  EXPECT_EQ((*r)["files"], json::parse(R"(["README.md","package.json","src/Root.tsx","src/TTSMedia.tsx",
    "src/Video.tsx","src/index.ts","tsconfig.json"])"));
  EXPECT_TRUE(fs::is_directory(f.at("public/assets")));
  EXPECT_TRUE(fs::is_empty(f.at("public/assets")));
  auto pkg = json::parse(ReadFileOrEmpty(f.at("package.json")));
  EXPECT_EQ(pkg["name"], "quarnel-remotion-project");
  struct stat st {};
  ASSERT_EQ(::stat(f.at("src/index.ts").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. A file that kept the 0600 mode
  // of a mkstemp temporary would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = remotionProjectInit(f.ctx, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(errorCode(again.error()), "PROJECT_ALREADY_EXISTS");

  // Only README.md there (even a dangling link): nothing is written.
  ProjectFixture g;
  fs::create_directories(g.project);
  // An existence test that follows links reports a dangling link as absent. Init has to look at
  // the directory entry itself to see that the name is taken.
  fs::create_symlink("/nonexistent", g.at("README.md"));
  auto taken = remotionProjectInit(g.ctx, "video/remotion");
  ASSERT_FALSE(taken);
  EXPECT_EQ(errorCode(taken.error()), "PROJECT_ALREADY_EXISTS");
  // README.md is only one of the seven starter names, so the missing package.json shows that one
  // clash stops the others from being written.
  EXPECT_FALSE(fs::exists(g.at("package.json")));
  EXPECT_TRUE(g.leftovers().empty());

  // The Canvas root itself and paths leaving it are refused.
  EXPECT_FALSE(remotionProjectInit(f.ctx, "."));
  EXPECT_FALSE(remotionProjectInit(f.ctx, "../x"));
}

// Builds one tree holding a skipped folder at three different depths, two files around the hashing
// limit and a link, then checks the listing entry by entry. The indexes into files rely on the
// sorted order asserted first.
TEST(RemotionProject, InspectSkipsFoldersAndBoundsHashing) {
  ProjectFixture f;
  WriteFileOrDie(f.at("src/a.ts"), "a");
  WriteFileOrDie(f.at("node_modules/x/index.js"), "x");
  WriteFileOrDie(f.at("src/output/x.png"), "x");
  WriteFileOrDie(f.at("deep/.git/HEAD"), "x");
  const std::string exact = f.at("big/exact.bin");
  const std::string over = f.at("big/over.bin");
  WriteFileOrDie(exact, "");
  WriteFileOrDie(over, "");
  // Growing an empty file leaves a hole that reads as zero bytes. The file therefore hashes like
  // 16,777,216 NUL characters without the test writing them.
  fs::resize_file(exact, 16ull << 20);
  fs::resize_file(over, (16ull << 20) + 1);
  // A relative target is resolved from the folder of the link, here the project root, so it
  // reaches src/a.ts. The target text is 8 characters long, which is the size expected below.
  fs::create_symlink("src/a.ts", f.at("link.ts"));
  auto r = remotionProjectInspect(f.ctx, "");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths;
  for (const auto& e : (*r)["files"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"big/exact.bin", "big/over.bin", "link.ts", "src/a.ts"}));
  const auto& files = (*r)["files"];
  EXPECT_EQ(files[0]["sha256"], SHA256Hex(std::string(16u << 20, '\0')));
  // One byte past 16 MiB, the file is still listed with its true size but its digest is left
  // empty. Callers must not take an empty sha256 for a digest.
  EXPECT_EQ(files[1]["sha256"], "");
  EXPECT_EQ(files[1]["size"], (16ll << 20) + 1);
  EXPECT_EQ(files[2]["size"], 8);  // the link's own size
  // The digest follows the link to the content "a", although the size just above describes the
  // link.
  EXPECT_EQ(files[2]["sha256"], SHA256Hex("a"));

  // 2,000 files inspect; 2,001 fail.
  ProjectFixture g;
  // A second fixture keeps the four files above out of the count, so the 2,000 are exact and one
  // more file tips it over.
  for (int i = 0; i < 2000; ++i) WriteFileOrDie(g.at("f/" + std::to_string(i)), "");
  EXPECT_TRUE(remotionProjectInspect(g.ctx, ""));
  WriteFileOrDie(g.at("f/extra"), "");
  auto many = remotionProjectInspect(g.ctx, "");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "Remotion 项目文件超过 2000 个");

  // Nothing creates this project folder, and inspecting it is an error, not an empty list.
  ProjectFixture missing;
  EXPECT_FALSE(remotionProjectInspect(missing.ctx, ""));
}

// The parameters are ordered for short calls, while the braces follow the field order of the
// struct: op, path, destination, content, digest. All five are strings, so a change in the field
// order could compile and quietly swap values.
canvasRemotionProjectOperation op(std::string o, std::string p, std::string content = "", std::string sha = "",
                                  std::string dest = "") {
  return {std::move(o), std::move(p), std::move(dest), std::move(content), std::move(sha)};
}

// Runs each bad batch on a fresh tree and checks both the error and that the tree is untouched. An
// empty code means that the error carries none, and the message "*" skips the text comparison.
TEST(RemotionProject, ApplyValidatesBeforeChangingAnything) {
  struct Case {
    const char* name;
    std::vector<canvasRemotionProjectOperation> ops;
    std::string code;
    std::string message;
  };
  // This is the real digest of a.txt, so cases using it on that file get past the hash check and
  // fail for the reason they name.
  const std::string shaA = SHA256Hex("old");
  // Paths are compared after normalising, so ./a.txt repeats a.txt. " WRITE " is accepted as
  // write, and its wrong digest must also stop the valid write of new.txt before it. The content
  // limit covers the whole batch: 8 MiB plus 8 MiB and one byte is 16,777,217 bytes, though
  // neither part is too large alone.
  const std::vector<Case> cases = {
      {"no operations", {}, "", "operations 数量必须在 1 到 200 之间"},
      {"201 operations", std::vector<canvasRemotionProjectOperation>(201, op("write", "x")), "",
       "operations 数量必须在 1 到 200 之间"},
      {"same path twice", {op("write", "a.txt", "n", shaA), op("delete", "./a.txt", "", shaA)}, "",
       "project_apply 不允许同一批次重复修改同一路径"},
      {"move onto itself", {op("move", "a.txt", "", shaA, "a.txt")}, "",
       "project_apply move destination 与本批次其他路径冲突"},
      {"unknown op", {op("rename", "a.txt")}, "", "project_apply op 仅支持 write、delete、move"},
      {"no hash for an existing file", {op("write", "a.txt", "n")}, "HASH_PRECONDITION_REQUIRED",
       "覆盖、移动或删除文件必须提供 expectedSha256: a.txt"},
      {"second hash wrong", {op("write", "new.txt", "n"), op(" WRITE ", "a.txt", "n", std::string(64, '0'))},
       "HASH_PRECONDITION_FAILED", "文件已变化: a.txt"},
      {"delete of a folder", {op("delete", "dir", "", shaA)}, "INVALID_PROJECT_PATH", "目标文件不存在: dir"},
      {"delete of nothing", {op("delete", "none.txt", "", shaA)}, "INVALID_PROJECT_PATH", "目标文件不存在: none.txt"},
      {"write over a folder", {op("write", "dir", "n")}, "INVALID_PROJECT_PATH", "目标路径是目录: dir"},
      {"content over 16 MiB", {op("write", "n1", std::string(8u << 20, 'a')), op("write", "n2", std::string((8u << 20) + 1, 'b'))},
       "", "project_apply 内容超过 16 MiB"},
      {"escaping path", {op("write", "../../x", "n")}, "PATH_TRAVERSAL_BLOCKED", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProjectFixture f;
    WriteFileOrDie(f.at("a.txt"), "old");
    WriteFileOrDie(f.at("dir/inner"), "keep");
    auto r = remotionProjectApply(f.ctx, "", tc.ops);
    ASSERT_FALSE(r);
    if (tc.message != "*") {
      EXPECT_EQ(r.error().message(), tc.message);
    }
    EXPECT_EQ(errorCode(r.error()), tc.code);
    EXPECT_EQ(ReadFileOrEmpty(f.at("a.txt")), "old");
    EXPECT_EQ(ReadFileOrEmpty(f.at("dir/inner")), "keep");
    // new.txt and n1 are the targets of valid first operations in batches whose second one fails,
    // so either file would betray a write made before checking had finished.
    EXPECT_FALSE(fs::exists(f.at("new.txt")));
    EXPECT_FALSE(fs::exists(f.at("n1")));
    EXPECT_TRUE(f.leftovers().empty());
  }
}

TEST(RemotionProject, ApplyChangesAndRollsBack) {
  ProjectFixture f;
  WriteFileOrDie(f.at("a.txt"), "old");
  WriteFileOrDie(f.at("b.txt"), "bee");
  // A new file needs no digest, and its missing src folder is created on the way. The upper-case
  // digest shows that hex is matched without regard to case.
  auto r = remotionProjectApply(f.ctx, "",
                                {op("write", "src/new.ts", "fresh"), op("delete", "a.txt", "", ToUpper(SHA256Hex("old")))});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["applied"], 2);
  EXPECT_EQ(ReadFileOrEmpty(f.at("src/new.ts")), "fresh");
  EXPECT_FALSE(fs::exists(f.at("a.txt")));
  EXPECT_TRUE(f.leftovers().empty());

  // An overwrite, a move, then a move onto a file that appeared: everything is undone.
  WriteFileOrDie(f.at("c.txt"), "sea");
  WriteFileOrDie(f.at("taken.txt"), "taken");
  // The failing move stands last, so whatever the first three operations did has to be reversed:
  // b.txt gets its old bytes back, new.ts returns from moved, and created.txt disappears.
  auto failed = remotionProjectApply(
      f.ctx, "",
      {op("write", "b.txt", "changed", SHA256Hex("bee")), op("move", "src/new.ts", "", SHA256Hex("fresh"), "moved/new.ts"),
       op("write", "created.txt", "c"), op("move", "c.txt", "", SHA256Hex("sea"), "taken.txt")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "move destination 已存在");
  EXPECT_EQ(ReadFileOrEmpty(f.at("b.txt")), "bee");
  EXPECT_EQ(ReadFileOrEmpty(f.at("src/new.ts")), "fresh");
  EXPECT_FALSE(fs::exists(f.at("moved/new.ts")));
  EXPECT_FALSE(fs::exists(f.at("created.txt")));
  EXPECT_EQ(ReadFileOrEmpty(f.at("c.txt")), "sea");
  EXPECT_EQ(ReadFileOrEmpty(f.at("taken.txt")), "taken");
  // Backups must be gone after a roll back as well, not just after a successful batch.
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(RemotionProject, AssetImport) {
  ProjectFixture f;
  WriteFileOrDie(f.dir.Sub("media/clip.mp4"), "video");
  // With an empty destination the file goes to public/assets, in a folder named after its stem:
  // clip.mp4 lands in clip/clip.mp4. The public path is the part below public.
  auto r = remotionAssetImport(f.ctx, "", "media/clip.mp4", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["kind"], "asset");
  // Passing through text gives a plain json value, whose objects compare equal whatever their key
  // order.
  EXPECT_EQ(json::parse((*r)["imported"].dump()), json::parse(R"([{"source":"media/clip.mp4",
    "path":"video/remotion/public/assets/clip/clip.mp4","publicPath":"/assets/clip/clip.mp4"}])"));
  EXPECT_EQ(ReadFileOrEmpty(f.at("public/assets/clip/clip.mp4")), "video");

  auto again = remotionAssetImport(f.ctx, "", "media/clip.mp4", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(errorCode(again.error()), "HASH_PRECONDITION_REQUIRED");
  EXPECT_EQ(ReadFileOrEmpty(f.at("public/assets/clip/clip.mp4")), "video");

  // A named destination gets no stem folder, and it may omit public/: "media" yields
  // /media/clip.mp4, just as public/voice yields /voice paths in the package test.
  auto media = remotionAssetImport(f.ctx, "", "media/clip.mp4", "media");
  ASSERT_TRUE(media) << media.error().message();
  EXPECT_EQ((*media)["imported"][0]["publicPath"], "/media/clip.mp4");

  auto folder = remotionAssetImport(f.ctx, "", "media", "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "sourcePath 必须是当前 Canvas 内的文件");
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(RemotionProject, MediaPackageImport) {
  ProjectFixture f;
  WriteFileOrDie(f.dir.Sub("tts/job1/speech.wav"), "wav");
  WriteFileOrDie(f.dir.Sub("tts/job1/speech.srt"), "srt");
  WriteFileOrDie(f.dir.Sub("tts/job1/speech.vtt"), "vtt");
  // The paths inside the manifest start at the Canvas root, not at the folder of the manifest. The
  // broken manifest further down relies on this when it lists job1 files from job3.
  const json manifest = {
      {"schema", "quarnel.media.v1"},
      {"audio", {{"files", {{{"path", "tts/job1/speech.wav"}, {"kind", "audio"}}}}}},
      {"captions", {{"files", {{{"path", "tts/job1/speech.srt"}}, {{"path", "tts/job1/speech.vtt"}}}}, {"segments", json::array()}}}};
  // The upper-case extension does not keep the manifest from being read as a media package.
  WriteFileOrDie(f.dir.Sub("tts/job1/manifest.JSON"), manifest.dump());
  auto r = remotionAssetImport(f.ctx, "", "tts/job1/manifest.JSON", "public/voice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["kind"], "quarnel.media.v1");
  std::vector<std::string> publics;
  for (const auto& e : (*r)["imported"]) publics.push_back(e["publicPath"]);
  // Audio comes first, then the captions in manifest order, and the manifest itself last under its
  // own file name.
  EXPECT_EQ(publics, (std::vector<std::string>{"/voice/speech.wav", "/voice/speech.srt", "/voice/speech.vtt",
                                               "/voice/manifest.JSON"}));

  // Another letter case of the schema is a plain asset.
  json other = manifest;
  other["schema"] = "Quarnel.Media.V1";
  WriteFileOrDie(f.dir.Sub("tts/job2/manifest.json"), other.dump());
  auto plain = remotionAssetImport(f.ctx, "", "tts/job2/manifest.json", "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)["kind"], "asset");
  // The manifest still lists three existing files, so a package import would have returned four
  // entries here.
  EXPECT_EQ((*plain)["imported"].size(), 1u);

  // A missing second file removes the first copy again.
  json broken = manifest;
  // The outermost braces make an array around one object. With one pair fewer the value would be
  // the object itself, not a list of files.
  broken["captions"]["files"] = {{{"path", "tts/job1/missing.srt"}}};
  WriteFileOrDie(f.dir.Sub("tts/job3/manifest.json"), broken.dump());
  auto failed = remotionAssetImport(f.ctx, "", "tts/job3/manifest.json", "public/three");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(f.at("public/three/speech.wav")));
  // Undoing the import removes the copied file but leaves the destination folder in place.
  EXPECT_TRUE(fs::is_directory(f.at("public/three")));
}

TEST(RemotionProject, CopyLimitIsFourGiB) {
  TempDir d;
  const std::string exact = d.Sub("exact.bin");
  const std::string over = d.Sub("over.bin");
  WriteFileOrDie(exact, "");
  WriteFileOrDie(over, "");
  // The size is 4,294,967,297 bytes, but the file is a hole and takes almost no disk space. The
  // refusal must come without leaving a target file.
  fs::resize_file(over, (4ull << 30) + 1);
  auto refused = copyCanvasConnectorFile(over, d.Sub("over.copy"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "资产超过 4 GiB");
  EXPECT_FALSE(fs::exists(d.Sub("over.copy")));
  // Copying 4 GiB writes 4 GiB to disk: only when asked for.
  if (std::getenv("QUARNEL_LARGE_COPY_TEST") != nullptr) {
    fs::resize_file(exact, 4ull << 30);
    ASSERT_TRUE(copyCanvasConnectorFile(exact, d.Sub("exact.copy")));
    EXPECT_EQ(fs::file_size(d.Sub("exact.copy")), 4ull << 30);
  }
  // The new-file writers never replace.
  WriteFileOrDie(d.Sub("taken"), "x");
  auto w = writeCanvasConnectorNewFile(d.Sub("taken"), "y", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "HASH_PRECONDITION_REQUIRED");
  EXPECT_EQ(ReadFileOrEmpty(d.Sub("taken")), "x");
  WriteFileOrDie(d.Sub("tmp"), "t");
  // A refused commit leaves its temporary file alone, which lets the next commit use the same
  // source. The successful one consumes it, so tmp is gone at the end.
  auto c = commitCanvasConnectorNewFile(d.Sub("tmp"), d.Sub("taken"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "目标文件已存在，拒绝无哈希覆盖");
  ASSERT_TRUE(commitCanvasConnectorNewFile(d.Sub("tmp"), d.Sub("fresh")));
  EXPECT_EQ(ReadFileOrEmpty(d.Sub("fresh")), "t");
  EXPECT_FALSE(fs::exists(d.Sub("tmp")));
}

}  // namespace
}  // namespace quarnel::connectors
