/*
 * Runs the cloudflared installer against a fake release server and real files in a temporary
 * folder. A test serves a body, sets a download description with its digest, calls the installer
 * on a root folder, and then reads back the managed copy, the error text and whatever files stayed
 * behind. The description and the rename function are set through free functions and not passed to
 * the installer, so they are state shared between tests and are reset after each one. Other tests
 * cover how a version is read, which copy is chosen, and how one file is saved and put back.
 */
#include "canvas/tunnel/cloudflared_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas/tunnel/token.h"
#include "canvas/tunnel/cloudflared_binary.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/test_support.h"

namespace quarnel::mcp {
namespace {

using quarnel::testing::FakeCloudflaredScript;
using quarnel::testing::FakeReleaseServer;
using quarnel::testing::MakeReleaseTgz;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFakeCloudflared;
using quarnel::testing::WriteFileOrDie;

// Returns 0 when the file cannot be read by stat, so a missing file fails a mode check instead of
// stopping the test. The mask keeps only the nine permission bits.
unsigned cloudflaredInstallModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The error_code overload makes a missing folder come out as an empty list instead of an
// exception, which leftovers() relies on when nothing was ever installed. Directory order is
// unspecified, so the names are sorted before tests compare them.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file the kernel cannot run, with `text` at `offset`.
std::string unrunnable(const std::string& text, size_t offset) {
  // The resize either pads with zero bytes or cuts the 18-byte prefix, so `text` starts exactly at
  // `offset` in both cases. With offset 10 the prefix is cut to 10 bytes; with 100 it is followed
  // by 82 zeros.
  std::string data = "\x01\x02\x03 not a program\n";
  data.resize(offset, '\0');
  return data + text;
}

class CloudflaredInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::EnableSubreaper();
    root = tmp.Sub("canvas");
    ASSERT_TRUE(MkdirAll(path::Join({root, "tmp"}), 0755));
  }
  void TearDown() override {
    // Without these two resets, the next test in the same process would start with this test's
    // server address and rename function.
    resetCanvasCloudflareDownloadSpec();
    setCanvasCloudflareRenameFunc(nullptr);
  }

  // Points the download at `urlPath` of the server with the digest of `pinnedBody`.
  void configure(const std::string& urlPath, const std::string& format, const std::string& pinnedBody,
                 std::uint64_t maxBytes = kCanvasCloudflareMaxDownloadBytes) {
    // The digest is computed from `pinnedBody`, not from what the server holds at `urlPath`, so a
    // caller gets a mismatch simply by passing different bytes.
    CanvasCloudflareDownloadSpec spec;
    spec.url = server.URL(urlPath);
    spec.format = format;
    spec.executable = "cloudflared";
    spec.sha256 = SHA256Hex(pinnedBody);
    spec.maxBytes = maxBytes;
    setCanvasCloudflareDownloadSpec(spec);
  }

  std::string managedDir() const { return canvasCloudflareManagedDir(root); }
  std::string managedPath() const { return canvasCloudflareManagedPath(root); }

  // Staging and backup files left in the managed folder, and download folders left in R/tmp.
  std::vector<std::string> leftovers() const {
    // An empty result means the installer tidied up after itself. In the managed folder only names
    // with the staging or backup prefix count, since the installed program belongs there; in R/tmp
    // every entry counts.
    std::vector<std::string> out;
    for (const auto& name : entriesOf(managedDir())) {
      // rfind with position 0 can match only at the start of the name, so this is a prefix test.
      if (name.rfind(".cloudflared-", 0) == 0) out.push_back(name);
    }
    for (const auto& name : entriesOf(path::Join({root, "tmp"}))) out.push_back("tmp/" + name);
    return out;
  }

  TempDir tmp;
  FakeReleaseServer server;
  std::string root;
};

TEST_F(CloudflaredInstallTest, VersionComesFromTheProgramOrFromTheTextInsideIt) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    const char* versionSleep;
    std::string want;
  };
  // A program that runs gives its full output line, while the search inside the file gives only
  // the matched text, hence no "(built ...)" part in the slow case. The search ignores case, keeps
  // the blanks between the words as they are, and takes "2024.2.1-rc+x_y" up to the next space.
  // Offset 65536 puts the text on the first byte after 64 KiB, where it is no longer found.
  const std::vector<Case> cases = {
      {"runs", FakeCloudflaredScript(), nullptr, "cloudflared version 2025.1.0 (built 2025-01-06-1200 UTC)"},
      // "--version" outlives its 2 s: the text inside the script is found instead.
      {"slow", FakeCloudflaredScript(), "3", "cloudflared version 2025.1.0"},
      {"not runnable, text inside", unrunnable("xx CLOUDFLARED \t Version 2024.2.1-rc+x_y (z)", 100), nullptr,
       "CLOUDFLARED \t Version 2024.2.1-rc+x_y"},
      {"not runnable, text past 64 KiB", unrunnable("cloudflared version 2024.2.1", 65536), nullptr, ""},
      {"not runnable, no version word", unrunnable("cloudflared version ", 10), nullptr, ""},
      {"missing", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp.Sub(std::string("bin-") + c.name);
    if (!c.content.empty()) WriteFakeCloudflared(file, c.content);
    // The optional lets a case go without the variable altogether; when set, it lives until the
    // end of this loop pass, so the delay does not reach the next case.
    std::optional<ScopedEnv> sleepEnv;
    if (c.versionSleep != nullptr) sleepEnv.emplace("FAKE_CLOUDFLARED_VERSION_SLEEP", c.versionSleep);
    EXPECT_EQ(canvasCloudflareVersion(file), c.want);
  }
}

TEST_F(CloudflaredInstallTest, TheManagedCopyWinsOverTheSearchPath) {
  // This copy reports a different version from the default fake, so the version as well as the
  // path shows which of the two was picked.
  const std::string pathDir = tmp.Sub("path-bin");
  WriteFakeCloudflared(pathDir + "/cloudflared", FakeCloudflaredScript("cloudflared version 2024.12.0"));
  // An existing but empty folder serves as the whole PATH, which keeps a cloudflared installed on
  // the test machine from being found.
  ASSERT_TRUE(MkdirAll(tmp.Sub("empty-bin"), 0755));

  struct Case {
    const char* name;
    bool managed;
    std::string path;
    std::string wantPath;  // empty: not found
    std::string wantVersion;
  };
  const std::vector<Case> cases = {
      {"search path only", false, pathDir, pathDir + "/cloudflared", "cloudflared version 2024.12.0"},
      {"managed and search path", true, pathDir, managedPath(), "cloudflared version 2025.1.0 (built 2025-01-06-1200 UTC)"},
      {"managed only", true, tmp.Sub("empty-bin"), managedPath(), "cloudflared version 2025.1.0 (built 2025-01-06-1200 UTC)"},
      {"none", false, tmp.Sub("empty-bin"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy written by the case before, or "none" would find it. Removing a file that
    // does not exist is not an error here.
    std::filesystem::remove(managedPath());
    if (c.managed) WriteFakeCloudflared(managedPath());
    ScopedEnv path("PATH", c.path);
    auto got = canvasCloudflareBinaryStatus(root);
    if (c.wantPath.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find("executable file not found"), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->path, c.wantPath);
    EXPECT_EQ(got->version, c.wantVersion);
  }
}

TEST_F(CloudflaredInstallTest, InstallOutcomes) {
  const std::string good = FakeCloudflaredScript();
  const std::string goodTgz = MakeReleaseTgz(tmp.Sub("tgz-good"), good, "cloudflared-darwin-amd64");
  const std::string emptyTgz = MakeReleaseTgz(tmp.Sub("tgz-empty"), "");
  const std::string noVersion = unrunnable("no version here", 64);
  const std::string noVersionTgz = MakeReleaseTgz(tmp.Sub("tgz-nover"), noVersion);
  // This archive is built with tar directly because it must hold no file at all. The -C option
  // makes its entries start at "pkg", leaving only pkg and pkg/bin inside.
  std::string foldersOnlyTgz;
  {
    ASSERT_TRUE(MkdirAll(tmp.Sub("tgz-dirs/tree/pkg/bin"), 0755));
    ProcessOptions opts;
    opts.program = quarnel::testing::RequiredProgram("tar");
    opts.args = {"czf", tmp.Sub("tgz-dirs/release.tgz"), "-C", tmp.Sub("tgz-dirs/tree"), "pkg"};
    ASSERT_TRUE(RunProcessOutput(opts).status);
    foldersOnlyTgz = ReadFileOrEmpty(tmp.Sub("tgz-dirs/release.tgz"));
  }
  server.Serve("/good.tgz", goodTgz);
  server.Serve("/cloudflared-linux-amd64", good);
  server.Serve("/empty.tgz", emptyTgz);
  server.Serve("/nover.tgz", noVersionTgz);
  server.Serve("/dirs.tgz", foldersOnlyTgz);

  struct Case {
    const char* name;
    std::string urlPath;
    std::string format;
    // Apart from the mismatch case, which adds one byte, the pin fits the body that is served. The
    // later refusals therefore come from the content, the size or the format and not from the
    // digest.
    std::string pinned;  // the body whose digest is configured
    std::uint64_t maxBytes;
    std::string wantErr;  // empty: installed; else a part of the error
  };
  const std::uint64_t cap = kCanvasCloudflareMaxDownloadBytes;
  // "/missing.tgz" is never registered with the server, which is what yields the 404. The size
  // case sets a cap of 100 bytes on a body whose digest is right, so only the cap can refuse it.
  const std::vector<Case> cases = {
      {"tgz with leading folders", "/good.tgz", "tgz", goodTgz, cap, ""},
      {"plain binary through a redirect", "/redirect/cloudflared-linux-amd64", "binary", good, cap, ""},
      {"not found", "/missing.tgz", "tgz", goodTgz, cap, "下载 cloudflared 失败：404 Not Found"},
      {"digest mismatch", "/good.tgz", "tgz", goodTgz + "x", cap, kCanvasCloudflareUnverifiable},
      {"no version inside", "/nover.tgz", "tgz", noVersionTgz, cap, kCanvasCloudflareUnverifiable},
      {"empty executable", "/empty.tgz", "tgz", emptyTgz, cap, kCanvasCloudflareInvalidExecutable},
      {"folders only", "/dirs.tgz", "tgz", foldersOnlyTgz, cap, kCanvasCloudflareNoExecutableInArchive},
      {"over the size cap", "/cloudflared-linux-amd64", "binary", good, 100, "超过大小上限"},
      {"unknown format", "/good.tgz", "zip", goodTgz, cap, "未知的 cloudflared 安装格式：zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an older copy in place: a successful install has to replace it, and a
    // failed one has to leave its bytes unchanged.
    WriteFakeCloudflared(managedPath(), "#!/bin/sh\necho previous copy\n");
    configure(c.urlPath, c.format, c.pinned, c.maxBytes);
    Status st = installManagedCloudflared(root);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(ReadFileOrEmpty(managedPath()), good);
      EXPECT_EQ(cloudflaredInstallModeOf(managedPath()), 0755u);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().text().find(c.wantErr), std::string::npos) << st.error().text();
      EXPECT_EQ(ReadFileOrEmpty(managedPath()), "#!/bin/sh\necho previous copy\n");
    }
    // Checked after success and failure alike, since both paths have to remove their staging,
    // backup and download files.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(CloudflaredInstallTest, NothingIsDownloadedWithoutAConfiguredDigest) {
  server.Serve("/cloudflared-linux-amd64", FakeCloudflaredScript());
  // Empty and blank pins count as no pin, while "abc123" is a pin of the wrong form: a SHA-256
  // digest in hex has 64 digits.
  for (const std::string& pin : {std::string(""), std::string("  "), std::string("abc123")}) {
    SCOPED_TRACE(pin);
    // Filled by position, so the order of the fields in the struct matters here; the size cap
    // keeps its default.
    CanvasCloudflareDownloadSpec spec{server.URL("/cloudflared-linux-amd64"), "binary", "cloudflared", pin};
    setCanvasCloudflareDownloadSpec(spec);
    Status st = installManagedCloudflared(root);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), TrimSpace(pin).empty() ? kCanvasCloudflareNoPin : kCanvasCloudflareBadPin);
  }
  // The pin has to be checked before the download begins: a refusal that came after fetching would
  // show up as a request here.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fileExists(managedPath()));

  // The built-in description has no digest, so an install is refused until one is set.
  resetCanvasCloudflareDownloadSpec();
  // Takes the variable out of the environment so that a digest set where the tests are run cannot
  // end up in the description checked below.
  ScopedEnv noPin("QUARNEL_CLOUDFLARED_SHA256", std::nullopt);
  auto spec = canvasCloudflareDownloadSpecForCurrentPlatform();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->format, "binary");
  EXPECT_EQ(spec->sha256, "");
  EXPECT_EQ(path::Base(spec->url), "cloudflared-linux-amd64");
}

TEST_F(CloudflaredInstallTest, RenameRetriesAndTheReplacementPutsThePreviousCopyBack) {
  const std::string good = FakeCloudflaredScript();
  server.Serve("/cloudflared-linux-amd64", good);
  configure("/cloudflared-linux-amd64", "binary", good);

  // Two failed attempts, then rename(2).
  {
    int calls = 0;
    // Calls 1 and 2 fail and call 3 does the real rename, hence the count of 3 below. The lambda
    // holds a reference to the local `calls`, so another function must be set before anything is
    // renamed after this block.
    setCanvasCloudflareRenameFunc([&calls](const std::string& from, const std::string& to) -> Status {
      if (++calls <= 2) return Fail("rename busy");
      if (::rename(from.c_str(), to.c_str()) != 0) return Fail("rename failed");
      return Ok();
    });
    WriteFileOrDie(tmp.Sub("a"), "A");
    ASSERT_TRUE(renameCanvasCloudflareWithRetry(tmp.Sub("a"), tmp.Sub("b")));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ReadFileOrEmpty(tmp.Sub("b")), "A");
  }

  // The move of the new copy into place fails every time: the previous copy comes back.
  {
    int intoPlace = 0;
    const std::string managed = managedPath();
    // Fails only the move from a staging name to the managed path. Setting the previous copy aside
    // and moving it back also go through this function, and they must work: the move back has the
    // same target but a different source name.
    setCanvasCloudflareRenameFunc([&](const std::string& from, const std::string& to) -> Status {
      if (to == managed && from.find(".cloudflared-stage-") != std::string::npos) {
        ++intoPlace;
        return Fail("rename: device busy");
      }
      if (::rename(from.c_str(), to.c_str()) != 0) return Fail("rename failed");
      return Ok();
    });
    WriteFakeCloudflared(managed, "#!/bin/sh\necho previous copy\n");
    Status st = installManagedCloudflared(root);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "rename: device busy");
    // The retry gives up after 20 attempts and passes on the error of the rename, as the text
    // check above shows.
    EXPECT_EQ(intoPlace, 20);
    EXPECT_EQ(ReadFileOrEmpty(managed), "#!/bin/sh\necho previous copy\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(CloudflaredInstallTest, TwoInstallsRunOneAfterTheOther) {
  const std::string good = FakeCloudflaredScript();
  server.Serve("/cloudflared-linux-amd64", good);
  // The delay keeps a request open long enough for the other thread to arrive. Without it, the two
  // downloads could miss each other by chance and the overlap check would prove little.
  server.setDelay(std::chrono::milliseconds(200));
  configure("/cloudflared-linux-amd64", "binary", good);
  WriteFakeCloudflared(managedPath(), "#!/bin/sh\necho previous copy\n");

  Status a, b;
  // Each thread writes only its own Status, and both are joined before either is read.
  std::thread ta([&] { a = installManagedCloudflared(root); });
  std::thread tb([&] { b = installManagedCloudflared(root); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // Two requests show that the second install does its own download rather than reusing the first
  // result; a maximum of one active request shows that it waited for its turn.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.maxActive(), 1);
  EXPECT_EQ(entriesOf(managedDir()), std::vector<std::string>{"cloudflared"});
  EXPECT_EQ(ReadFileOrEmpty(managedPath()), good);
}

TEST_F(CloudflaredInstallTest, FileSnapshotAndRestore) {
  const std::string file = tmp.Sub("d/tunnel.token");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    unsigned mode;
  };
  // Two different modes are used so that a restore that always wrote 0600 would fail the second
  // case. The mode of the last case is not looked at.
  const std::vector<Case> cases = {
      {"private file", std::string("tok-123456\n"), 0600},
      {"wider file", std::string("tok-abcdefg\n"), 0640},
      {"no file", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.Sub("d"));
    if (c.before) {
      WriteFileOrDie(file, *c.before);
      ::chmod(file.c_str(), c.mode);
    }
    auto snap = snapshotCanvasCloudflareFile(file);
    ASSERT_TRUE(snap.has_value()) << snap.error().text();
    EXPECT_EQ(snap->existed, c.before.has_value());

    // Changed or removed in between, then put back.
    std::filesystem::remove_all(tmp.Sub("d"));
    // The replacement differs in content and is newly created, so the restore has to bring back
    // both the bytes and the mode. When there was no file before, restoring means deleting this
    // one.
    WriteFileOrDie(file, "replaced-token\n");
    ASSERT_TRUE(restoreCanvasCloudflareFile(*snap));
    if (c.before) {
      EXPECT_EQ(ReadFileOrEmpty(file), *c.before);
      EXPECT_EQ(cloudflaredInstallModeOf(file), c.mode);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_TRUE(restoreCanvasCloudflareFile(*snap));  // a missing file is fine
    }
  }

  // A folder at the path is an error and not "no file"; otherwise a later restore would take it
  // for something to delete.
  ASSERT_TRUE(MkdirAll(tmp.Sub("dir.token"), 0755));
  auto dir = snapshotCanvasCloudflareFile(tmp.Sub("dir.token"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), tmp.Sub("dir.token") + " 不是文件");
}

}  // namespace
}  // namespace quarnel::mcp
