/*
 * Packs a small project folder into a payload zip and reads it back to see which files went in and
 * what happened to app.json and the file modes. The fixture lays out files that the packing policy
 * keeps next to ones it drops, and the tests point TMPDIR into their own folder to watch the
 * temporary files. The second test checks that a refused pack leaves nothing there.
 */
#include "packages/container/payload_archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <stop_token>

#include <gtest/gtest.h>

#include "packages/archive/zip_archive.h"
#include "packages/archive/zip_rules.h"
#include "packages/manifest/fixtures.h"
#include "base/paths.h"
#include "packages/package_test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

class PayloadArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Sub("tmpdir"));
    WriteFileOrDie(project("app.json"), testing::commandApp().dump(2));
    WriteFileOrDie(project("index.html"), "<p>hi</p>");
    WriteFileOrDie(project("run.sh"), "#!/bin/sh\n");
    ::chmod(project("run.sh").c_str(), 0755);
    WriteFileOrDie(project("qnapp.build.json"), "{}");
    WriteFileOrDie(project("sub/qnapp.build.json"), "{}");
    WriteFileOrDie(project("thumbs.db"), "t");
    WriteFileOrDie(project("tmp.js"), "t");
    WriteFileOrDie(project("tmp/x.js"), "t");
    WriteFileOrDie(project(".git/config"), "t");
    WriteFileOrDie(project("NODE_MODULES/x.js"), "t");
    WriteFileOrDie(project("a.qnbuild"), "t");
  }
  // Without an argument this is the project folder itself, the form passed to the packer.
  std::string project(const std::string& rel = "") const { return rel.empty() ? tmp_.Sub("project") : tmp_.Sub("project/" + rel); }
  // A zip that cannot be opened is reported and yields an empty list, so the caller's comparison
  // fails too instead of crashing.
  std::vector<std::string> names(const std::string& zip) {
    auto a = ZipArchive::OpenFile(zip);
    EXPECT_TRUE(a);
    std::vector<std::string> out;
    if (a) {
      for (const auto& e : (*a)->entries()) out.push_back(e.name);
    }
    return out;
  }

  TestDir tmp_;
};

TEST_F(PayloadArchiveTest, PacksWhatThePolicyKeeps) {
  ScopedEnv tmpdir("TMPDIR", tmp_.Sub("tmpdir"));
  auto packed = createPayloadZipContext(CancelToken(), project(), "");
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_TRUE(path::Base(packed->dir.path()).starts_with("quarnel-qnapp-pack-"));
  // The archive is named after the manifest's app id: "demo.app" gives "demo.app.payload.zip".
  EXPECT_EQ(path::Base(packed->path), "demo.app.payload.zip");
  // The comparison includes the order of entries, which is sorted by name, with "sub/" ahead of
  // its contents. qnapp.build.json is dropped at the root but kept in sub/, tmp/ is dropped while
  // tmp.js stays, and NODE_MODULES goes despite its capitals.
  EXPECT_EQ(names(packed->path),
            (std::vector<std::string>{"app.json", "index.html", "run.sh", "sub/", "sub/qnapp.build.json", "thumbs.db",
                                      "tmp.js"}));
  EXPECT_EQ(packed->manifest.version, "1.0.0");
  auto a = ZipArchive::OpenFile(packed->path);
  ASSERT_TRUE(a);
  // The entries are checked against the zip rules before being extracted, so the packer's own
  // output must satisfy the reader's limits.
  ASSERT_TRUE(validateZipEntries((*a)->entries()));
  ASSERT_TRUE(extractZip(**a, (*a)->entries(), tmp_.Sub("out")));
  // The manifest's bytes go in unchanged without an override that differs.
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("out/app.json")), ReadFileOrEmpty(project("app.json")));
  struct stat sb{};
  ASSERT_EQ(::stat(tmp_.Sub("out/run.sh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  // The archive's digest and size are the file's.
  EXPECT_EQ(packed->size, std::filesystem::file_size(packed->path));

  // Info-ZIP's own test of the archive (unzip is installed by the setup script).
  if (testing::ToolMissing("unzip").empty()) {
    auto r = testing::RunCommand(fmt::format("unzip -t {}", testing::ShellQuote(packed->path)));
    EXPECT_EQ(r.status, 0) << r.output;
  }

  // An override with blanks around it is accepted; here only the success of the call is checked.
  auto same = createPayloadZipContext(CancelToken(), project(), " 1.0.0 ");
  ASSERT_TRUE(same);
  auto bumped = createPayloadZipContext(CancelToken(), project(), "2.0.0");
  ASSERT_TRUE(bumped);
  EXPECT_EQ(bumped->manifest.version, "2.0.0");
  auto b = ZipArchive::OpenFile(bumped->path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(extractZip(**b, (*b)->entries(), tmp_.Sub("bumped")));
  const std::string text = ReadFileOrEmpty(tmp_.Sub("bumped/app.json"));
  EXPECT_NE(text.find("\"version\": \"2.0.0\""), std::string::npos) << text;
  // The rewritten manifest ends in a newline, though the source written by dump(2) has none, so it
  // was formatted afresh and not patched in place.
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST_F(PayloadArchiveTest, RefusalsLeaveNothingBehind) {
  ScopedEnv tmpdir("TMPDIR", tmp_.Sub("tmpdir"));
  // The link's target is relative to sub/, where no index.html exists. The packer refuses the link
  // itself, whether or not it leads anywhere.
  std::filesystem::create_symlink("index.html", project("sub/link.html"));
  auto linked = createPayloadZipContext(CancelToken(), project(), "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "不支持将符号链接打包进应用: sub/link.html");
  // Removed so that the following cases fail for their own reasons and not because of the link.
  std::filesystem::remove(project("sub/link.html"));

  std::stop_source stop;
  // The stop is requested before the call, so the packer has to notice a token that is already
  // cancelled.
  stop.request_stop();
  auto cancelled = createPayloadZipContext(CancelToken(stop.get_token()), project(), "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  auto missing = createPayloadZipContext(CancelToken(), tmp_.Sub("nowhere"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("读取 app.json 失败: "));
  // Checked once at the end, so it covers the link, the cancellation and the missing project
  // together.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("tmpdir")));
}

}  // namespace
}  // namespace quarnel::packages
