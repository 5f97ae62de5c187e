/*
 * Checks how a file store turns a source path or base64 text into a private copy at
 * staging/app/id/name, and how that copy is found, pinned and removed. Stage writes the file and a
 * row in a SQLite ledger and caches the result; Get asks the cache first, then the ledger. Remove
 * refuses while a pin from AcquireStagedPath is held. Several tests read the disk or the ledger
 * directly, or open a second store on the same base, so that a cached answer cannot hide a missing
 * write.
 */
#include "engine/file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The s suffix keeps the NUL bytes. Built from a plain literal, the string would stop at the first
// NUL, after eight bytes.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;

// The staging folders (file-...) left under an app.
std::vector<std::string> StagedDirs(const std::string& base, const std::string& app) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a missing app folder gives an empty range instead of an
  // exception, so "nothing staged yet" and "folder never made" both come back as an empty list.
  for (const auto& e : fs::directory_iterator(path::Join({base, "staging", app}), ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// Takes the digest from the system tool, so the store's own hashing is checked against a second
// implementation. The tool prints the digest, blanks and then the name, hence the cut at the first
// blank. The path goes into single quotes and must not contain one.
std::string Sha256Sum(const std::string& file) {
  const std::string out = quarnel::testing::RunShell("sha256sum '" + file + "'").output;
  return out.substr(0, out.find(' '));
}

// Reads the ledger over its own connection, past the store's cache, so it sees what was really
// written. Each way to fail has its own marker text, and a failed comparison then shows how far
// the lookup got.
std::string PurposeOf(const std::string& base, const std::string& id) {
  auto db = sqlite::Database::Open(path::Join({base, "host-resources.sqlite3"}));
  if (!db) return "<no db>";
  auto st = db->Prepare("SELECT purpose FROM staged_resources WHERE id = ?");
  if (!st) return "<no table>";
  (void)st->Bind(1, id);
  auto row = st->Step();
  // A failed step and an empty result both end here; the tests that expect "<no row>" do not tell
  // them apart.
  if (!row || !*row) return "<no row>";
  return st->ColumnText(0);
}

// The member order matters: base is built from dir and store from base, and destruction runs the
// other way, so the store goes before the folder it works in.
class FileStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string base = dir.Sub("base");
  FileStore store{base};
};

TEST_F(FileStoreTest, StagesASourceFileWithNamePathTypeAndDigest) {
  WriteFileOrDie(dir.Sub("src/photo.PNG"), kPNG);
  StageFileRequest req;
  req.appId = "app1";
  // No name is given, so it has to come from the last element of the path. The upper-case
  // extension must survive in the name and still lead to image/png.
  req.sourcePath = dir.Sub("src/photo.PNG");
  auto f = store.Stage(req);
  ASSERT_TRUE(f) << f.error().message();

  EXPECT_EQ(f->name, "photo.PNG");
  EXPECT_EQ(f->appId, "app1");
  // The first group captures the folder name, which must equal the id. The base goes into the
  // pattern unescaped, so a dot in it matches any character.
  const std::regex want("^" + base + "/staging/app1/(file-[0-9a-f]{32})/photo\\.PNG$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(f->path, m, want)) << f->path;
  EXPECT_EQ(m[1].str(), f->id);
  EXPECT_EQ(f->mime, "image/png");
  EXPECT_EQ(f->size, static_cast<int64_t>(kPNG.size()));
  EXPECT_EQ(f->sha256, Sha256Sum(f->path));
  EXPECT_EQ(f->sha256.size(), 64u);
  EXPECT_TRUE(ParseRFC3339(f->createdAt)) << f->createdAt;
  EXPECT_EQ(ReadFileOrEmpty(f->path), kPNG);

  struct stat st {};
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(PurposeOf(base, f->id), "user-staged");
  auto again = store.Get(f->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *f);

  // A second store over the same base finds it through the ledger.
  FileStore other(base);
  auto fromLedger = other.Get(f->id);
  ASSERT_TRUE(fromLedger) << fromLedger.error().message();
  // Equality with the original record means that the compared fields, the creation time text among
  // them, survive being written to the ledger and read back.
  EXPECT_EQ(*fromLedger, *f);
}

TEST_F(FileStoreTest, StagesDecodedDataWithTheTypeOfItsSource) {
  struct Case {
    std::string name;
    std::string data;
    std::string mime;
    std::string wantName;
    std::string wantMime;
    std::string wantBytes;
  };
  // An explicit type beats the one in the data URL, which beats the one from the name. So pic.bin
  // with a webp URL gives image/webp, and the same data with " image/png " gives image/png, with
  // the blanks trimmed.
  const Case cases[] = {
      // Only the last element of the name is kept.
      {"dir/sub/x.txt", Base64Encode("hello"), "", "x.txt", "text/plain; charset=utf-8", "hello"},
      // A data URL: only what follows the comma is decoded, its type wins over the name.
      {"pic.bin", "data:image/webp;base64," + Base64Encode("RIFF"), "", "pic.bin", "image/webp", "RIFF"},
      {"pic.bin", "data:image/webp;base64," + Base64Encode("RIFF"), " image/png ", "pic.bin", "image/png", "RIFF"},
      // Without a comma the whole text is decoded; the type comes from the name, no sniffing.
      {"blob.bin", Base64Encode(kPNG), "", "blob.bin", "application/octet-stream", kPNG},
      {"noext", Base64Encode(kPNG), "", "noext", "application/octet-stream", kPNG},
  };
  for (const auto& c : cases) {
    StageFileRequest req;
    req.appId = "my app.v2";  // blanks and dots are valid
    req.name = c.name;
    req.dataBase64 = c.data;
    req.mime = c.mime;
    auto f = store.Stage(req);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->name, c.wantName);
    EXPECT_EQ(path::Base(f->path), c.wantName);
    EXPECT_EQ(f->mime, c.wantMime) << c.name;
    EXPECT_EQ(ReadFileOrEmpty(f->path), c.wantBytes);
  }
}

// Returns 0 when the path can't be read, so a missing file fails a comparison with 0600 or 0700.
// The mask 07777 also keeps the setuid, setgid and sticky bits, so these must be clear too.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(FileStoreTest, StagedCopiesAndTheirFoldersAreTheUsersAlone) {
  // Folders an older version made readable by everyone are narrowed by the next staging.
  ASSERT_TRUE(MkdirAll(base + "/staging/app1", 0755));
  // chmod sets the mode exactly, whereas a mode given at creation is narrowed by the umask.
  ASSERT_EQ(::chmod((base + "/staging").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base + "/staging/app1").c_str(), 0755), 0);
  // So is a ledger an older version left readable by everyone.
  const std::string ledger = base + "/host-resources.sqlite3";
  // Opening the database creates the file, which the chmod below needs.
  ASSERT_TRUE(sqlite::Database::Open(ledger));
  ASSERT_EQ(::chmod(ledger.c_str(), 0644), 0);

  // A private source (0600) and one readable by everyone (0644) both give 0600 copies, as
  // does decoded data; under a umask that would let group and others read.
  WriteFileOrDie(dir.Sub("src/secret.env"), "TOKEN=1");
  ASSERT_EQ(::chmod(dir.Sub("src/secret.env").c_str(), 0600), 0);
  WriteFileOrDie(dir.Sub("src/open.txt"), "x");
  ASSERT_EQ(::chmod(dir.Sub("src/open.txt").c_str(), 0644), 0);
  // The umask belongs to the whole process. A strict one inherited from the environment would give
  // private files by itself and hide a store that doesn't set the modes.
  const mode_t oldMask = ::umask(0022);
  std::vector<StagedFile> staged;
  for (const auto& [app, source, data] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"app1", dir.Sub("src/secret.env"), ""},
           {"app1", dir.Sub("src/open.txt"), ""},
           {"app2", "", Base64Encode("decoded")}}) {
    StageFileRequest req;
    req.appId = app;
    req.name = "f.bin";
    req.sourcePath = source;
    req.dataBase64 = data;
    auto f = store.Stage(req);
    ASSERT_TRUE(f) << f.error().text();
    staged.push_back(*f);
  }
  ::umask(oldMask);

  EXPECT_EQ(ModeOf(base + "/staging"), 0700u);
  // SQLite keeps the -wal and -shm files beside the ledger while it is open in WAL mode. They can
  // hold the same rows, so they need the same mode, and ModeOf makes this check fail if one is
  // absent.
  for (const auto& file : {ledger, ledger + "-wal", ledger + "-shm"}) EXPECT_EQ(ModeOf(file), 0600u) << file;
  for (const auto& f : staged) {
    EXPECT_EQ(ModeOf(f.path), 0600u) << f.path;
    EXPECT_EQ(ModeOf(path::Dir(f.path)), 0700u) << f.path;
    // Two steps up from the file is the app folder: app1 was widened above and must be narrowed,
    // app2 was first made by the staging itself.
    EXPECT_EQ(ModeOf(path::Dir(path::Dir(f.path))), 0700u) << f.path;
  }
  EXPECT_EQ(ReadFileOrEmpty(staged[0].path), "TOKEN=1");
}

TEST_F(FileStoreTest, RefusalsLeaveNothingBehind) {
  WriteFileOrDie(dir.Sub("src/ok.txt"), "x");
  struct Case {
    std::string appId;
    std::string name;
    std::string data;
    std::string source;
    std::string want;  // the whole message, or its start when it ends in "…"
  };
  // The byte offset in a base64 error counts from the start of the encoded part: "YW!=" fails at
  // 2, and "%%%" fails at 0 although a data URL prefix stands before it. The id with a NUL needs
  // the s suffix, or it would shrink to the valid id "a".
  const Case cases[] = {
      {"", "a.txt", "YQ==", "", "appId 不能为空"},
      {".", "a.txt", "YQ==", "", "appId 格式非法"},
      {"..", "a.txt", "YQ==", "", "appId 格式非法"},
      {"a/b", "a.txt", "YQ==", "", "appId 格式非法"},
      {"a\\b", "a.txt", "YQ==", "", "appId 格式非法"},
      {"a\0b"s, "a.txt", "YQ==", "", "appId 格式非法"},
      {"app1", "", "YQ==", "", "文件名不能为空"},
      {"app1", "..", "YQ==", "", "路径越界"},
      {"app1", "a.txt", "", "", "请提供 sourcePath 或 dataBase64"},
      {"app1", "a.txt", "YW!=", "", "解析 base64 文件失败: illegal base64 data at input byte 2"},
      {"app1", "a.txt", "data:text/plain;base64,%%%", "", "解析 base64 文件失败: illegal base64 data at input byte 0"},
      {"app1", "", "", dir.Sub("src/missing.txt"), "open " + dir.Sub("src/missing.txt") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    StageFileRequest req;
    req.appId = c.appId;
    req.name = c.name;
    req.dataBase64 = c.data;
    req.sourcePath = c.source;
    auto f = store.Stage(req);
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_TRUE(StagedDirs(base, "app1").empty()) << c.want;
  }
}

TEST_F(FileStoreTest, RefusesAFifoOrDeviceSourceWithoutBlocking) {
  const std::string fifo = dir.Sub("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test. /dev/null doesn't block but reads as empty, so it would pass for an empty
  // file if the file type weren't checked.
  for (const std::string& source : {fifo, "/dev/null"s}) {
    StageFileRequest req;
    req.appId = "app1";
    req.sourcePath = source;
    auto f = store.Stage(req);
    ASSERT_FALSE(f) << source;
    EXPECT_EQ(f.error().message(), "源文件不是普通文件: " + source);
    EXPECT_TRUE(StagedDirs(base, "app1").empty());
  }
}

TEST_F(FileStoreTest, CacheKeepsTheLatest128AndGetFallsBackToTheLedger) {
  std::vector<std::string> ids;
  // One more than the cache holds: staging f128 pushes out f0, and f1 becomes the oldest entry.
  for (int i = 0; i < 129; ++i) {
    StageFileRequest req;
    req.appId = "app1";
    req.name = "f" + std::to_string(i) + ".txt";
    req.dataBase64 = Base64Encode(std::to_string(i));
    auto f = store.Stage(req);
    ASSERT_TRUE(f) << f.error().message();
    ids.push_back(f->id);
  }
  EXPECT_FALSE(store.cached(ids.front()));
  EXPECT_TRUE(store.cached(ids[1]));
  EXPECT_TRUE(store.cached(ids.back()));
  auto first = store.Get(ids.front());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "f0.txt");
  EXPECT_EQ(ReadFileOrEmpty(first->path), "0");
  // Reading it back caches it again, which evicts the next oldest.
  EXPECT_TRUE(store.cached(ids.front()));
  // ids[1] was asked about with cached() above and is still the one to go, so that query doesn't
  // renew an entry's place.
  EXPECT_FALSE(store.cached(ids[1]));
}

TEST_F(FileStoreTest, RemoveDeletesFileFolderAndRowAndRespectsPins) {
  StageFileRequest req;
  req.appId = "app1";
  req.name = "in.txt";
  req.dataBase64 = Base64Encode("data");
  auto f = store.Stage(req);
  ASSERT_TRUE(f);

  // Pins are counted by path. With two held, Remove must fail until both are released, and
  // releasing r1 twice must not use up the pin of r2.
  auto r1 = AcquireStagedPath(f->path);
  auto r2 = AcquireStagedPath(f->path);
  ASSERT_TRUE(r1 && r2);
  auto busy = store.Remove(f->id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "暂存文件仍在使用");
  r1->Release();
  r1->Release();  // a second release lowers nothing
  busy = store.Remove(f->id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "暂存文件仍在使用");
  EXPECT_TRUE(fs::exists(f->path));
  r2->Release();

  ASSERT_TRUE(store.Remove(f->id));
  EXPECT_FALSE(fs::exists(path::Dir(f->path)));
  EXPECT_EQ(PurposeOf(base, f->id), "<no row>");
  // The file was cached by Stage, so this error also shows that Remove dropped the cache entry,
  // not just the row.
  auto gone = store.Get(f->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "暂存文件不存在: " + f->id + ": sql: no rows in result set");
  // A huge unknown id is quoted with its first 256 characters only.
  auto huge = store.Get(std::string(100000, 'f'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "暂存文件不存在: " + std::string(256, 'f') + "…: sql: no rows in result set");
  // The pins are free again.
  EXPECT_TRUE(AcquireStagedPath(f->path));
}

TEST_F(FileStoreTest, RemoveOfAFileDeletedByHandKeepsTheRow) {
  StageFileRequest req;
  req.appId = "app1";
  req.name = "in.txt";
  req.dataBase64 = Base64Encode("data");
  auto f = store.Stage(req);
  ASSERT_TRUE(f);
  // The file goes behind the store's back. Remove then reports "not exist" and leaves the ledger
  // row as it was, instead of treating the missing file as already removed.
  fs::remove(f->path);
  auto s = store.Remove(f->id);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsNotExist()) << s.error().message();
  EXPECT_EQ(PurposeOf(base, f->id), "user-staged");
}

TEST_F(FileStoreTest, PurposesAndArtifactMark) {
  StageFileRequest req;
  req.appId = "app1";
  req.name = "feature.json";
  req.dataBase64 = Base64Encode("{}");
  auto f = store.stageWithPurpose(kPurposeNotificationSchedule, req);
  ASSERT_TRUE(f);
  EXPECT_EQ(PurposeOf(base, f->id), "notification-schedule");
  ASSERT_TRUE(store.markStagedArtifact(f->id));
  EXPECT_EQ(PurposeOf(base, f->id), "task-artifact");
  // Marking an id that has no row counts as success; the caller gets no sign that nothing was
  // changed.
  EXPECT_TRUE(store.markStagedArtifact("file-00000000000000000000000000000000"));
}

TEST_F(FileStoreTest, AfterCloseOnlyTheCacheAnswers) {
  StageFileRequest req;
  req.appId = "app1";
  req.name = "a.txt";
  req.dataBase64 = Base64Encode("a");
  auto f = store.Stage(req);
  ASSERT_TRUE(f);
  ASSERT_TRUE(store.Close());
  EXPECT_TRUE(store.Close());  // once; the same result again

  auto again = store.Stage(req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "暂存资源服务已关闭");
  // The one folder is from the first staging, so the refused call created nothing.
  EXPECT_TRUE(StagedDirs(base, "app1").size() == 1);
  auto cachedFile = store.Get(f->id);
  ASSERT_TRUE(cachedFile);
  EXPECT_EQ(cachedFile->id, f->id);
  for (const Status& s : {store.markStagedArtifact(f->id), store.ensureLedger(), store.Remove(f->id)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "暂存资源服务已关闭");
  }
  // This id misses the cache and would need the ledger, so the answer is "closed" and not "does
  // not exist".
  auto unknown = store.Get("file-11111111111111111111111111111111");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "暂存资源服务已关闭");
}

TEST_F(FileStoreTest, ConcurrentStagingReadingAndRemoval) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  // Both vectors get their full size before the threads start, and each thread writes only to its
  // own slot, so no lock is needed. Failures are kept as text and checked once the threads are
  // done.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StageFileRequest req;
          req.appId = "app" + std::to_string(t % 2);
          req.name = "f.txt";
          // The content differs for every file, for example 3007 for thread 3 in round 7, so a
          // record mixed up between threads shows as a wrong digest.
          req.dataBase64 = Base64Encode(std::to_string(t * 1000 + i));
          auto f = store.Stage(req);
          if (!f) {
            failures[t] = f.error().message();
            return;
          }
          auto back = store.Get(f->id);
          if (!back || back->sha256 != f->sha256) {
            failures[t] = "get " + f->id;
            return;
          }
          if (i % 2 == 0) {
            if (auto s = store.Remove(f->id); !s) {
              failures[t] = s.error().message();
              return;
            }
          } else {
            ids[t].push_back(f->id);
          }
        }
      });
    }
  }
  // The jthreads joined at the end of the block above, so the slots can be read without a race.
  for (const auto& f : failures) EXPECT_EQ(f, "");
  FileStore fresh(base);
  int kept = 0;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(fresh.Get(id)) << id;
      ++kept;
    }
  }
  // Even rounds remove their file and odd ones keep it: 8 threads with 10 kept files each give 80.
  // The folder count below must match, or a removal left its folder behind.
  EXPECT_EQ(kept, kThreads * kEach / 2);
  EXPECT_EQ(StagedDirs(base, "app0").size() + StagedDirs(base, "app1").size(), static_cast<size_t>(kept));
}

TEST_F(FileStoreTest, StagedFileJSONKeepsKeyOrderAndOmitsEmptyFields) {
  StagedFile f;
  f.id = "file-1";
  f.appId = "a";
  f.name = "n";
  f.path = "/p";
  f.size = 3;
  f.createdAt = "2025-03-01T09:30:00+08:00";
  ordered_json j;
  to_json(j, f);
  EXPECT_EQ(j.dump(), R"({"id":"file-1","appId":"a","name":"n","path":"/p","size":3,"createdAt":"2025-03-01T09:30:00+08:00"})");
  f.mime = "text/plain";
  f.sha256 = "ab";
  to_json(j, f);
  StagedFile back;
  // The text is parsed into the plain json type, which sorts its keys, so reading must not depend
  // on the order that writing keeps.
  from_json(json::parse(j.dump()), back);
  EXPECT_EQ(back, f);
}

}  // namespace
}  // namespace quarnel::engine
