// Executable lookup for connectors and the managed uv: search folders and command PATH,
// lookup order, unpacking tar.gz and zip archives held in memory, and installs downloaded
// from a loopback HTTPS server (redirects, digest, size cap, concurrency).
#include "connectors/uv.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_manager.h"
#include "port_holder.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The fixture serves the archive under this name, make() lists it in its one-row asset table, and
// the built-in table's linux/amd64 row must carry it too, so a renamed release asset has to be
// changed here as well.
constexpr const char* kAssetName = "uv-x86_64-unknown-linux-gnu.tar.gz";

// Fixed facts keep the tests independent of the host: whatever machine runs them, the manager
// looks up the linux/amd64 row that make() provides.
canvasConnectorPlatformFacts uvLinuxAmd64() { return {"1.8.2", "linux", "amd64", "12", "glibc", "2.36"}; }

// A path that cannot be read gives 0, so a missing file shows up as a failed comparison with 0755
// or 0700 instead of ending the test. Bits above 0777, such as setuid, are masked off.
unsigned uvModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void writeExecutable(const std::string& p, unsigned mode = 0755) {
  WriteFileOrDie(p, "#!/bin/sh\necho " + p + "\n");
  // The explicit chmod makes the mode exact whatever the umask is. ASSERT_EQ returns from this
  // helper only, so the calling test goes on after a failure.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// One member of a synthetic tar archive.
struct Member {
  // The members below are built with designated initializers, which must follow the declaration
  // order, so moving a field here breaks initializers such as {.path, .type, .mode}.
  std::string path;
  std::string data;
  // A hard link keeps the regular-file type; what marks it is a non-empty hardlink field.
  unsigned type = AE_IFREG;
  std::string symlink;   // target of a symbolic link (type AE_IFLNK)
  std::string hardlink;  // earlier member a hard link points at
  // The default has no execute bit on purpose of contrast: archives store uv and uvx as 0644, so a
  // 0755 seen after unpacking was set by the unpacking code and not copied from the archive.
  unsigned mode = 0644;
};

// Builds the archive wholly in memory: libarchive hands its gzip output to the write callback,
// which appends it to out.
std::string makeTarGz(const std::vector<Member>& members) {
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // A last-block size of 1 turns off padding; otherwise libarchive may fill the final block with
  // zero bytes after the end of the gzip stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // The lambda captures nothing so that it converts to a C function pointer; out reaches it
  // through the user pointer. It must return the number of bytes taken, as a smaller count means a
  // partial write and a negative one an error.
  auto write = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  EXPECT_EQ(archive_write_open(a.get(), &out, nullptr, write, nullptr), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    // A hard link has no body of its own, so its size is 0 and the data write below is skipped.
    // The size has to be set before the header is written, because tar stores it there.
    if (!m.hardlink.empty()) {
      archive_entry_set_hardlink(e, m.hardlink.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    EXPECT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK) << archive_error_string(a.get());
    if (!m.data.empty() && m.hardlink.empty()) archive_write_data(a.get(), m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer through the callback. It has to
  // happen before the return, not when the unique_ptr frees the writer, or the returned string
  // could lack its end.
  archive_write_close(a.get());
  return out;
}

// libzip writes to a path here, so the archive goes through the scratch file and is read back into
// memory. A name ending in "/" becomes a folder entry; names must not be empty, because back() is
// called on them.
std::string makeZip(const std::string& scratch, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // Binding by reference matters: the buffer source below does not copy its bytes, and libzip
  // reads them only in zip_close, after this loop. A per-iteration copy would be gone by then.
  for (const auto& [name, data] : files) {
    if (name.back() == '/') {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive file is written here and za is released, so the scratch file can be read only
  // after this call.
  EXPECT_EQ(zip_close(za), 0);
  return ReadFileOrEmpty(scratch);
}

// The usual release layout: both programs in a folder named after the target.
std::string releaseArchive(const std::string& tag = "v1") {
  // The tag ends up in the script text, so a test can tell a fresh install from an older file:
  // "v1" gives a uv whose second line is "echo uv v1".
  return makeTarGz({{.path = "uv-x86_64-unknown-linux-gnu/", .type = AE_IFDIR, .mode = 0755},
                    {.path = "uv-x86_64-unknown-linux-gnu/uv", .data = "#!/bin/sh\necho uv " + tag + "\n"},
                    {.path = "uv-x86_64-unknown-linux-gnu/uvx", .data = "#!/bin/sh\necho uvx " + tag + "\n"}});
}

TEST(ConnectorExecutables, SearchFoldersDropBlanksDotsAndRepeats) {
  TempDir dir;
  ScopedEnv home("HOME", dir.Sub("home"));
  // Traced piece by piece: the empty pieces and "." go, " /opt/b/ " is trimmed and cleaned to
  // /opt/b, and /opt/a/../a cleans to /opt/a, which is already listed. That leaves four folders,
  // and the three under HOME follow.
  ScopedEnv path("PATH", ":/opt/a:.: /opt/b/ ::/opt/a/../a:/usr/local/bin:/opt/c");
  const std::string h = dir.Sub("home");
  EXPECT_EQ(canvasConnectorExecutableSearchDirs(),
            (std::vector<std::string>{"/opt/a", "/opt/b", "/usr/local/bin", "/opt/c", h + "/.local/bin",
                                      h + "/.cargo/bin", h + "/go/bin"}));

  // The executable's own folder comes first and is not listed twice.
  EXPECT_EQ(canvasConnectorCommandPath("/opt/b/uvx"),
            "/opt/b:/opt/a:/usr/local/bin:/opt/c:" + h + "/.local/bin:" + h + "/.cargo/bin:" + h + "/go/bin");
  // The path is trimmed before its folder is taken, and a folder that is not on PATH is still put
  // in front.
  EXPECT_TRUE(HasPrefix(canvasConnectorCommandPath(" /srv/tools/bin/node "), "/srv/tools/bin:/opt/a:"));
  // A bare name has no folder of its own.
  EXPECT_TRUE(HasPrefix(canvasConnectorCommandPath("node"), "/opt/a:"));
}

TEST(ConnectorExecutables, AvailabilityNeedsAnExecutableNonFolder) {
  TempDir dir;
  writeExecutable(dir.Sub("run"));
  // Mode 0601 gives the owner no execute bit and only others one, yet the file is expected to
  // count as available, so the owner's bit alone does not decide.
  writeExecutable(dir.Sub("others-only"), 0601);
  writeExecutable(dir.Sub("plain"), 0644);
  // The folder gets mode 0755, so its execute bits cannot rule it out; only its file type can.
  std::filesystem::create_directory(dir.Sub("folder"));
  ::chmod(dir.Sub("folder").c_str(), 0755);
  std::filesystem::create_symlink(dir.Sub("run"), dir.Sub("link"));
  // The target is never made. Links are followed, so this one counts as missing while the link to
  // "run" counts as available.
  std::filesystem::create_symlink(dir.Sub("gone"), dir.Sub("dangling"));
  struct Case {
    std::string path;
    bool available;
  } cases[] = {{dir.Sub("run"), true},      {"  " + dir.Sub("run") + " ", true}, {dir.Sub("others-only"), true},
               {dir.Sub("plain"), false},   {dir.Sub("folder"), false},          {dir.Sub("link"), true},
               {dir.Sub("dangling"), false}, {dir.Sub("missing"), false},         {"", false}};
  for (const auto& c : cases) EXPECT_EQ(canvasConnectorExecutableAvailable(c.path), c.available) << c.path;
}

// Member order is part of the setup: path is built from early and late, and the manager comes
// last, so it is destroyed while HOME and PATH still hold the test's values.
struct LookupFixture {
  TempDir dir;
  std::string root = dir.Sub("connectors");
  std::string early = dir.Sub("early");  // first on PATH
  std::string late = dir.Sub("late");
  ScopedEnv home{"HOME", dir.Sub("home")};
  // The empty piece between the colons makes each lookup pass over a blank PATH entry as well.
  ScopedEnv path{"PATH", early + "::" + late};
  std::unique_ptr<canvasConnectorManager> manager;

  LookupFixture() {
    std::filesystem::create_directories(early);
    std::filesystem::create_directories(late);
    auto m = newCanvasConnectorManager(root, nullptr,
                                       canvasConnectorManagerOptions{dir.Sub("secrets"), uvLinuxAmd64(), {}});
    // ASSERT_TRUE cannot be used in a constructor because it expands to a return statement, so a
    // failure is only recorded and manager stays null.
    EXPECT_TRUE(m) << m.error().text();
    if (m) manager = std::move(*m);
  }
};

// The steps build on each other: files written earlier stay in place, and each new file or mode
// change is what alters the next answer.
TEST(ConnectorExecutables, LookupOrder) {
  LookupFixture f;
  auto& m = *f.manager;
  const std::string managedDir = f.root + "/runtime/uv/0.12.10";
  // The name is trimmed, and the path comes back although nothing has been written there yet, so
  // this call computes a location and does not check for a file.
  EXPECT_EQ(m.managedUVExecutable(" uvx "), managedDir + "/uvx");

  // Empty names and paths that lead nowhere.
  auto empty = m.resolveExecutable("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "可执行文件名不能为空");
  auto missing = m.resolveExecutable("no-such-tool");
  ASSERT_FALSE(missing);
  // The error keeps its errno, so callers can tell "not found" from the blank-name error above
  // without comparing text.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT) << missing.error().text();

  // PATH first; a file there without an execute bit is passed over for a later folder, and
  // the per-user folders are searched after PATH.
  writeExecutable(f.late + "/tool");
  // early comes first on PATH, so with an execute bit this file would win; at 0644 the lookup must
  // go on to late.
  writeExecutable(f.early + "/tool", 0644);
  writeExecutable(f.dir.Sub("home/.cargo/bin/cargo-only"));
  EXPECT_EQ(m.resolveExecutable(" tool "), f.late + "/tool");
  EXPECT_EQ(m.resolveExecutable("cargo-only"), f.dir.Sub("home/.cargo/bin/cargo-only"));

  // A name holding "/" is that path alone, cleaned, never searched for on PATH.
  writeExecutable(f.early + "/sub/tool");
  // early is on PATH and early/sub/tool exists, so joining the name to the PATH folders would find
  // it. ENOENT shows that the relative path is taken as it stands.
  auto rel = m.resolveExecutable("sub/tool");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().sys_errno(), ENOENT);
  EXPECT_EQ(m.resolveExecutable(f.early + "//sub/../sub/tool"), f.early + "/sub/tool");
  EXPECT_FALSE(m.resolveExecutable(f.early + "/tool"));  // not executable

  // The managed copy wins over an earlier uvx on PATH, also for "UVX.EXE"; a managed copy
  // that lost its execute bits counts as missing.
  writeExecutable(f.early + "/uvx");
  // No managed copy exists at this point, so the PATH copy is the answer; the same call returns
  // the managed one once that file is written.
  EXPECT_EQ(m.resolveExecutable("uvx"), f.early + "/uvx");
  writeExecutable(managedDir + "/uvx");
  EXPECT_EQ(m.resolveExecutable("uvx"), managedDir + "/uvx");
  // Case and the ".exe" ending are dropped before the lookup, and since the managed file is
  // already there, it is returned as found.
  EXPECT_EQ(m.ensureUVExecutable(CancelToken(), "UVX.EXE"), managedDir + "/uvx");
  ASSERT_EQ(::chmod((managedDir + "/uvx").c_str(), 0644), 0);
  EXPECT_EQ(m.resolveExecutable("uvx"), f.early + "/uvx");
}

TEST(ConnectorExecutables, OnlyUvAndUvxAreInstalled) {
  LookupFixture f;
  // The message ends with the name as it was passed in, and both entry points must refuse with the
  // same text.
  for (const char* name : {"python", "uvw", ""}) {
    auto got = f.manager->ensureUVExecutable(CancelToken(), name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), std::string("不支持的 uv 可执行文件: ") + name);
    auto managed = f.manager->ensureManagedUVExecutable(CancelToken(), name);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().text(), got.error().text());
  }
  // Found anywhere: no install is tried.
  writeExecutable(f.late + "/uv");
  // "Uv.exe" is reduced to "uv" and found in the second PATH folder.
  EXPECT_EQ(f.manager->ensureUVExecutable(CancelToken(), "Uv.exe"), f.late + "/uv");
}

TEST(ConnectorExecutables, PlatformWithoutAssetRefusesToInstall) {
  TempDir dir;
  auto m = newCanvasConnectorManager(
      dir.Sub("connectors"), nullptr,
      canvasConnectorManagerOptions{dir.Sub("secrets"), canvasConnectorPlatformFacts{"1.8.2", "freebsd", "amd64", "14", "", ""}, {}});
  ASSERT_TRUE(m) << m.error().text();
  auto got = (*m)->ensureManagedUVExecutable(CancelToken(), "uvx");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "当前平台暂不支持自动安装 uv: freebsd/amd64");
  // The refusal has to come before any folder is made, so even the runtime folder must be absent.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("connectors/runtime")));

  // The pinned table names this platform's row.
  auto row = canvasConnectorUVAssetFor("linux/amd64", canvasConnectorUVAssets());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, kAssetName);
  EXPECT_EQ(row->Format, "tar.gz");
  // The digest belongs to one exact archive, so pinning another release means changing this value
  // together with the table.
  EXPECT_EQ(row->SHA256, "173d95a0c32d18c896c46ba6fafbf3cf9c14ab74b033f81b76c883ef492a976b");
}

TEST(ConnectorUVArchive, UnpacksFlatAndPassesOverLinks) {
  TempDir dir;
  const std::string uv = "#!/bin/sh\necho uv\n";
  const std::string uvx = "#!/bin/sh\necho uvx\n";
  // A non-empty error is compared in full. The link cases name uvx as missing because a link entry
  // carries no program bytes and does not count as the file.
  struct Case {
    std::string name;
    std::string archive;
    std::string format;
    std::string error;  // "" for success
  } cases[] = {
      {"nested tar",
       makeTarGz({{.path = "t/", .type = AE_IFDIR, .mode = 0755},
                  {.path = "t/bin/uv", .data = uv},
                  {.path = "t/bin/uvx", .data = uvx}}),
       "tar.gz", ""},
      {"later entry wins",
       makeTarGz({{.path = "a/uv", .data = "old"}, {.path = "a/uvx", .data = uvx}, {.path = "b/uv", .data = uv}}),
       "tar.gz", ""},
      {"uvx a symbolic link",
       makeTarGz({{.path = "d/uv", .data = uv}, {.path = "d/uvx", .type = AE_IFLNK, .symlink = "uv"}}), "tar.gz",
       "uv 安装包缺少 uvx"},
      {"uvx a hard link",
       makeTarGz({{.path = "d/uv", .data = uv}, {.path = "d/uvx", .hardlink = "d/uv"}}), "tar.gz",
       "uv 安装包缺少 uvx"},
      {"nothing wanted", makeTarGz({{.path = "README", .data = "x"}}), "tar.gz", "uv 安装包缺少 uv"},
      {"nested zip",
       makeZip(dir.Sub("a.zip"), {{"uv-target/", ""}, {"uv-target/uv", uv}, {"uv-target/uvx", uvx}}), "zip", ""},
      {"zip without uvx", makeZip(dir.Sub("b.zip"), {{"uv", uv}}), "zip", "uv 安装包缺少 uvx"},
      {"other format", releaseArchive(), "7z", "不支持的 uv 安装包格式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference gives the case's index, which works only because c refers into the
    // array. A separate folder per case keeps files from an earlier case from satisfying a later
    // one.
    const std::string target = dir.Sub("out-" + std::to_string(&c - cases));
    std::filesystem::create_directories(target);
    auto st = extractCanvasConnectorUV(c.archive, c.format, target);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(ReadFileOrEmpty(target + "/uv"), uv);
    EXPECT_EQ(ReadFileOrEmpty(target + "/uvx"), uvx);
    EXPECT_EQ(uvModeOf(target + "/uv"), 0755u);
    EXPECT_EQ(uvModeOf(target + "/uvx"), 0755u);
    // Counting the folder's entries catches what the named checks cannot: with "t/bin/uv" in the
    // archive, a kept "t" folder would raise the count above 2.
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(target); it != std::filesystem::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 2u);  // flat: no folders made
  }
  // The readers' own errors come back.
  auto broken = extractCanvasConnectorUV("not a gzip stream", "tar.gz", dir.Sub("out-broken"));
  ASSERT_FALSE(broken);
  // Only a non-empty text is required, since the wording comes from the archive library.
  EXPECT_FALSE(broken.error().text().empty());
  auto badZip = extractCanvasConnectorUV("PK junk", "zip", dir.Sub("out-broken"));
  ASSERT_FALSE(badZip);
  EXPECT_FALSE(badZip.error().text().empty());
}

// A loopback HTTPS server playing the release host, and a manager downloading from it.
class ManagedUVInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    std::string err;
    server_ = quarnel::testing::HttpsFixtureServer::Start(dir_.Sub("tls"), dir_.Sub("www"), err);
    // A fatal failure in SetUp keeps the test body from running, so tests can use server_ without
    // a null check.
    ASSERT_NE(server_, nullptr) << err;
    // Each test starts with a good archive on the server; tests that need another one publish it
    // before they call make().
    publish(releaseArchive());
  }

  // Serves the archive as the release asset and pins its digest.
  void publish(const std::string& archive, const std::string& pinned = "") {
    WriteFileOrDie(assetPath(), archive);
    // The computed digest is upper-cased while the built-in table uses lower case, so a successful
    // install also shows that the comparison ignores case. make() copies digest_, so a later
    // publish() does not reach a manager that already exists.
    digest_ = pinned.empty() ? ToUpper(SHA256Hex(archive)) : pinned;
  }
  // The part below www must match the path the manager appends to downloadBase, including the
  // version; otherwise the server answers 404.
  std::string assetPath() const { return dir_.Sub("www/astral-sh/uv/releases/download/0.12.10/") + kAssetName; }

  // The route prefix selects how the server behaves: "/files" serves directly, and
  // "/chain/2/files" answers with two redirects first.
  std::unique_ptr<canvasConnectorManager> make(const std::string& routePrefix = "/files") {
    canvasConnectorUVSource source;
    source.downloadBase = server_->URL(routePrefix) + "/";
    source.assets = {{"linux/amd64", {kAssetName, digest_, "tar.gz"}}};
    // The fixture has its own certificate authority, which the download must be told to accept for
    // its TLS check to pass.
    source.caFile = server_->caFile();
    // The callback holds this, so a manager must not outlive the fixture; the tests keep theirs as
    // locals.
    source.onDownload = [this] { ++downloads_; };
    auto m = newCanvasConnectorManager(root_, nullptr,
                                       canvasConnectorManagerOptions{dir_.Sub("secrets"), uvLinuxAmd64(), source,
                                                                     std::chrono::seconds(90)});
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }

  std::string uvParent() const { return root_ + "/runtime/uv"; }
  std::string managedDir() const { return uvParent() + "/0.12.10"; }
  // Names in runtime/uv other than the managed folder (temporary folders left behind).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // When runtime/uv does not exist, ec is set, the loop does not run and the list is empty. An
    // empty result therefore does not prove that the folder exists, and tests that care check for
    // it separately.
    for (auto it = std::filesystem::directory_iterator(uvParent(), ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
      if (it->path().filename() != "0.12.10") out.push_back(it->path().filename());
    }
    return out;
  }

  // Checks the error and also the state on disk: no managed folder and no temporary one.
  // prefixOnly is for messages whose tail comes from the HTTP client.
  void expectFailure(canvasConnectorManager& m, const std::string& text, bool prefixOnly = false) {
    auto got = m.ensureManagedUVExecutable(CancelToken(), "uvx");
    // The streamed *got is evaluated only when the assertion fails, which is when got holds a
    // value.
    ASSERT_FALSE(got) << *got;
    if (prefixOnly) {
      EXPECT_TRUE(HasPrefix(got.error().text(), text)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), text);
    }
    EXPECT_FALSE(std::filesystem::exists(managedDir()));
    EXPECT_TRUE(leftovers().empty());
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it. server_ also follows dir_, so it is
  // destroyed before the folder it serves from.
  std::string root_ = dir_.Sub("connectors");
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> server_;
  std::string digest_;
  // Atomic because the download callback may run on one of the caller threads in the concurrency
  // test.
  std::atomic<int> downloads_{0};
};

TEST_F(ManagedUVInstall, NoUvxAnywhereInstallsThroughRedirects) {
  ScopedEnv home("HOME", dir_.Sub("home"));
  // The folder named here is not created, so lookup finds no uv on PATH and the ensure call has to
  // install one.
  ScopedEnv path("PATH", dir_.Sub("empty-bin"));
  auto m = make("/chain/2/files");
  ASSERT_TRUE(m);
  auto got = m->ensureUVExecutable(CancelToken(), "uvx");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, managedDir() + "/uvx");
  EXPECT_EQ(ReadFileOrEmpty(managedDir() + "/uvx"), "#!/bin/sh\necho uvx v1\n");
  EXPECT_EQ(uvModeOf(managedDir() + "/uv"), 0755u);
  EXPECT_EQ(uvModeOf(managedDir() + "/uvx"), 0755u);
  EXPECT_EQ(uvModeOf(uvParent()), 0700u);
  EXPECT_TRUE(leftovers().empty());
  // The count is per download and not per request: the two redirects on the way do not add to it.
  EXPECT_EQ(downloads_.load(), 1);

  // Present now: found by lookup, no second download.
  EXPECT_EQ(m->ensureUVExecutable(CancelToken(), "uv"), managedDir() + "/uv");
  EXPECT_EQ(m->resolveExecutable("uvx"), managedDir() + "/uvx");
  EXPECT_EQ(downloads_.load(), 1);
}

TEST_F(ManagedUVInstall, TenRedirectsAreFollowedAndAnEleventhIsNot) {
  auto m = make("/chain/10/files");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ensureManagedUVExecutable(CancelToken(), "uv"));
  m.reset();
  // The first install left a usable copy. Without this removal the second manager could return it
  // without a download, and expectFailure also requires the folder to be gone.
  std::filesystem::remove_all(managedDir());
  auto eleven = make("/chain/11/files");
  expectFailure(*eleven, "下载 uv 失败: ", true);
}

TEST_F(ManagedUVInstall, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string route;
    std::string pinned;  // "" pins the served archive's digest
    std::string error;
    bool prefixOnly = false;
  } cases[] = {
      {"wrong digest", "/files", std::string(64, '0'), "uv 安装包校验失败"},
      {"not found", "/files/elsewhere", "", "下载 uv 失败: HTTP 404"},
      {"a hop to plain http", "/to-http/files", "", "下载 uv 失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing comes before make() in each round, because the manager is built with the digest
    // as it is then; this also undoes the wrong digest of the first case.
    publish(releaseArchive(), c.pinned);
    auto m = make(c.route);
    ASSERT_TRUE(m);
    expectFailure(*m, c.error, c.prefixOnly);
    // Nothing at all was written, not even the parent folder.
    EXPECT_FALSE(std::filesystem::exists(uvParent()));
  }
}

TEST_F(ManagedUVInstall, ArchiveOverTheCapIsRefused) {
  // A sparse file one byte over 64 MiB: costs no disk space, streams in full.
  WriteFileOrDie(assetPath(), "");
  // The file becomes 64 * 1024 * 1024 + 1 = 67108865 bytes long, the smallest size that must be
  // refused.
  std::filesystem::resize_file(assetPath(), static_cast<uintmax_t>(kCanvasConnectorUVMaxBytes) + 1);
  auto m = make();
  ASSERT_TRUE(m);
  // digest_ still belongs to the release archive from SetUp, so the digest would not match either.
  // Getting the size error shows that the cap is applied first.
  expectFailure(*m, "uv 安装包超过 64 MiB");
  EXPECT_FALSE(std::filesystem::exists(uvParent()));
}

TEST_F(ManagedUVInstall, BadArchivesLeaveNoTemporaryFolder) {
  // The digest matches but uvx is a hard link: unpacking fails after the temporary folder
  // was made, and it goes again.
  publish(makeTarGz({{.path = "d/uv", .data = "#!/bin/sh\n"}, {.path = "d/uvx", .hardlink = "d/uv"}}));
  auto m = make();
  ASSERT_TRUE(m);
  expectFailure(*m, "uv 安装包缺少 uvx");
  // In contrast to the refusals above, the parent folder stays: the digest matched, so the install
  // had already begun writing.
  EXPECT_TRUE(std::filesystem::exists(uvParent()));
}

TEST_F(ManagedUVInstall, StaleManagedFolderIsReplacedWhole) {
  // The folder holds uv but no uvx, so asking for uvx triggers an install even though the
  // version's folder is already there.
  writeExecutable(managedDir() + "/uv");
  WriteFileOrDie(managedDir() + "/stray", "left by an old install");
  auto m = make();
  ASSERT_TRUE(m);
  auto got = m->ensureManagedUVExecutable(CancelToken(), "uvx");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadFileOrEmpty(managedDir() + "/uv"), "#!/bin/sh\necho uv v1\n");
  // The stray file would survive if the new programs were merely copied over the old folder.
  EXPECT_FALSE(std::filesystem::exists(managedDir() + "/stray"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedUVInstall, ConcurrentEnsuresDownloadOnce) {
  auto m = make();
  ASSERT_TRUE(m);
  constexpr int kCallers = 6;
  // Every slot starts as an error, so a caller that did not finish shows up as "not run". Each
  // thread writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<Result<std::string>> results(kCallers, Fail("not run"));
  std::atomic<bool> go{false};
  {
    // The inner scope joins the threads when this vector is destroyed, so the results below are
    // read after every write.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // i is captured by value because the loop changes it while the threads wait for go.
      callers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = m->ensureManagedUVExecutable(CancelToken(), i % 2 ? "uv" : "uvx");
      });
    }
    // Releasing all callers together makes their calls overlap; started one by one, the first
    // could finish before the last begins.
    go = true;
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_EQ(*results[i], managedDir() + (i % 2 ? "/uv" : "/uvx"));
  }
  // Half of the callers ask for uv and half for uvx, so one install has to serve both names.
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_TRUE(leftovers().empty());
}


// The built-in Blender entry on a machine without uvx: connecting installs the managed uv
// through a redirect, and the installed uvx (here a script starting the reference server)
// serves MCP once the plug-in's port answers.
TEST_F(ManagedUVInstall, BlenderConnectInstallsTheManagedUvFirst) {
  REQUIRE_COMPONENT(mcp::testing::EverythingUnavailable());
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  // The plug-in's listener and node are found before PATH is emptied.
  const std::string node = mcp::testing::NodePath();
  const int port = mcp::testing::FreeLoopbackPort();
  // Kept as a local for the whole test so that the port goes on answering; the connection waits
  // for it before MCP is served.
  auto plugin = mcp::testing::PortHolder::Python(port);
  ASSERT_TRUE(plugin) << plugin.error().text();
  ScopedEnv home("HOME", dir_.Sub("home"));
  ScopedEnv path("PATH", dir_.Sub("empty-bin"));
  ASSERT_TRUE(MkdirAll(dir_.Sub("home"), 0755));
  // The uvx script uses exec, so node replaces the shell and is itself the process the manager
  // started, with its input and output connected directly.
  publish(makeTarGz({{.path = "uv-x86_64-unknown-linux-gnu/uv", .data = "#!/bin/sh\nexit 0\n"},
                     {.path = "uv-x86_64-unknown-linux-gnu/uvx",
                      .data = "#!/bin/sh\nexec '" + node + "' '" + mcp::testing::EverythingDir() +
                              "/dist/index.js' stdio\n"}}));
  // Written before make() so that the manager finds the port in its saved state; the same number
  // is expected back as BLENDER_PORT below.
  WriteFileOrDie(root_ + "/state.json",
                 json{{"schemaVersion", 5}, {"instances", {{"blender", {{"port", port}}}}}}.dump());
  auto m = make("/chain/1/files");
  ASSERT_TRUE(m);
  // Guards the premise: if a uvx could be found, connecting would need no install and the test
  // would prove nothing.
  ASSERT_FALSE(m->resolveExecutable("uvx"));

  auto r = m->Connect(canvasConnectorCallContext{CancelToken(), "", std::nullopt}, "blender");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(downloads_.load(), 1);
  const auto* item = r.snapshot.find("blender");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "connected");
  // item points into r.snapshot, so r must stay alive as long as this helper is used.
  auto logged = [&](std::string_view text) {
    for (const auto& line : item->Logs) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("未从应用 PATH 找到 uvx，开始安装 Quarnel 托管 uv 0.12.10"));
  EXPECT_TRUE(logged("Quarnel 托管 uvx 已就绪"));
  EXPECT_TRUE(item->hasPublicName("cx_blender__echo"));

  // The child got the managed folder first on its PATH and the entry's own settings.
  auto env = m->runtime("blender")->Client->CallTool(canvasConnectorCallContext{CancelToken(), "", std::nullopt},
                                                     "get-env", "");
  ASSERT_TRUE(env) << env.error().text();
  // The tool returns the child's environment as JSON inside a text block, so that text has to be
  // parsed a second time.
  auto vars = ParseJSON(env->at("content")[0]["text"].get<std::string>());
  ASSERT_TRUE(vars);
  EXPECT_TRUE(HasPrefix((*vars)["PATH"].get<std::string>(), managedDir() + ":"));
  EXPECT_EQ((*vars)["UV_PYTHON_PREFERENCE"], "only-managed");
  EXPECT_EQ((*vars)["BLENDER_PORT"], std::to_string(port));
  EXPECT_EQ((*vars)["BLENDER_HOST"], "127.0.0.1");
  EXPECT_TRUE(m->Disconnect("blender").status);
}

// An add-on whose install command is a bare uvx, on a machine without one: the install
// downloads the managed uv first and runs its uvx with the entry's arguments, the managed
// folder first on PATH. The archive's uvx only records how it ran and exits; it must not
// serve anything, as the install waits for the command to end.
TEST_F(ManagedUVInstall, BareUvxInstallCommandInstallsTheManagedUvFirst) {
  const std::string home = dir_.Sub("home");
  // The folder must exist beforehand: the script writes its record to $HOME, and the command is
  // expected to run with HOME as its working folder.
  ASSERT_TRUE(MkdirAll(home, 0755));
  ScopedEnv homeEnv("HOME", home);
  ScopedEnv path("PATH", dir_.Sub("empty-bin"));
  // The script's printf repeats its format for each argument and so writes four lines: the
  // arguments joined by spaces, PATH, the Python preference and the working folder. The checks on
  // ran[0] to ran[3] rely on that order.
  publish(makeTarGz({{.path = "uv-x86_64-unknown-linux-gnu/uv", .data = "#!/bin/sh\nexit 0\n"},
                     {.path = "uv-x86_64-unknown-linux-gnu/uvx",
                      .data = "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$PATH\" \"$UV_PYTHON_PREFERENCE\" \"$PWD\" > \"$HOME/uvx-ran\"\n"
                              "echo installed\n"}}));
  const json entry = {{"id", "addon"},
                      {"name", "Addon"},
                      {"enabled", true},
                      {"transport", "stdio"},
                      {"command", "uvx"},
                      {"args", {"addon-server"}},
                      {"installStrategy", "command"},
                      {"installCommand", {"uvx", "--from", "addon-server==1.2", "addon-server", "--version"}},
                      {"rolloutPercentage", 100}};
  // The catalog has to be on disk before make(), so that the manager knows the "addon" entry when
  // Install asks for it.
  WriteFileOrDie(root_ + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", {entry}}}.dump());
  auto m = make("/chain/1/files");
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->resolveExecutable("uvx"));
  // The command's own time-out (300 s) equals the test runner's: shortened, a uvx that does
  // not end fails here with the install's "context deadline exceeded" instead.
  m->setInstallTimeoutsForTest(std::chrono::seconds(60), std::chrono::seconds(5));

  auto r = m->Install(CancelToken(), "addon");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(downloads_.load(), 1);
  const auto* item = r.snapshot.find("addon");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->InstallCompleted);
  // Installing does not connect: the entry ends up installed but disconnected, with no error kept.
  EXPECT_EQ(m->runtime("addon")->State, "disconnected");
  EXPECT_EQ(m->runtime("addon")->LastError, "");
  auto logged = [&](std::string_view text) {
    for (const auto& line : item->Logs) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("未找到 uvx，开始下载并校验 Quarnel 托管 uv 0.12.10"));
  EXPECT_TRUE(logged("Addon 安装流程已完成"));
  const auto ran = Split(ReadFileOrEmpty(home + "/uvx-ran"), "\n");
  // At least four, because the newline after the last line may leave an extra empty piece after
  // the split.
  ASSERT_GE(ran.size(), 4u);
  // The leading "uvx" of installCommand names the program and is replaced by the managed path;
  // only the words after it arrive as arguments.
  EXPECT_EQ(ran[0], "--from addon-server==1.2 addon-server --version");
  EXPECT_TRUE(HasPrefix(ran[1], managedDir() + ":")) << ran[1];
  EXPECT_EQ(ran[2], "only-managed");
  EXPECT_EQ(ran[3], home);

  // Installed once: a second install finds the managed copy and downloads nothing.
  ASSERT_TRUE(m->Install(CancelToken(), "addon").status);
  EXPECT_EQ(downloads_.load(), 1);
}

}  // namespace
}  // namespace quarnel::connectors
