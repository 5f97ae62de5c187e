/*
 * Checks the helpers that select, hash and copy project files, and those that write app.json and
 * read it back from a folder or a zip. Path decisions are compared with literal expectations,
 * while a manifest makes a round trip: parsed, marshalled, written and loaded again. The archives
 * come from a short Python script, so odd entry names and an oversized manifest reach
 * manifestFromZip as real zip data.
 */
#include "packages/archive/package_files.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "packages/archive/manifest_files.h"
#include "packages/manifest/validate.h"
#include "packages/manifest/fixtures.h"
#include "packages/package_test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

TEST(PackageFiles, ProjectPathPolicy) {
  struct Case {
    const char* in;
    const char* path;
    bool skip;
  };
  // The rules look at whole path components or at a suffix: tmp/x.js is skipped, tmp.js is not.
  // NODE_MODULES and .TMP match in capitals, but thumbs.db does not count as Thumbs.db. The
  // cleaned path is filled in even when the entry is skipped.
  const Case cases[] = {
      {"", "", false},
      {".", ".", false},
      {"  ./index.html ", "index.html", false},
      {"build/app.qnbuild", "build/app.qnbuild", true},
      {"X.QNBUILD", "X.QNBUILD", true},
      {".DS_Store", ".DS_Store", true},
      {"a/Thumbs.db", "a/Thumbs.db", true},
      {"thumbs.db", "thumbs.db", false},
      {"__MACOSX/x", "__MACOSX/x", true},
      {"notes.txt~", "notes.txt~", true},
      {"a.TMP", "a.TMP", true},
      {"a.swp", "a.swp", true},
      {"a.swo", "a.swo", true},
      {"x.temp", "x.temp", true},
      {"src/.env", "src/.env", true},
      {".git/config", ".git/config", true},
      {"NODE_MODULES/x.js", "NODE_MODULES/x.js", true},
      {"a/__pycache__/m.pyc", "a/__pycache__/m.pyc", true},
      {"tmp/x.js", "tmp/x.js", true},
      {"tmp.js", "tmp.js", false},
      {"src/venv", "src/venv", true},
      {"coverage", "coverage", true},
      {"static/app.js", "static/app.js", false},
  };
  for (const auto& c : cases) {
    auto d = qnappProjectPathDecision(c.in);
    EXPECT_EQ(d.path, c.path) << c.in;
    EXPECT_EQ(d.skip, c.skip) << c.in;
    EXPECT_EQ(shouldSkipQNAppProjectPath(c.in), c.skip) << c.in;
  }
}

TEST(PackageFiles, DigestAndCopy) {
  TestDir tmp;
  WriteFileOrDie(tmp.Sub("a.bin"), std::string(100000, 'z'));
  auto d = fileSHA256Hex(tmp.Sub("a.bin"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hex, SHA256Hex(std::string(100000, 'z')));
  EXPECT_EQ(d->size, 100000);
  EXPECT_TRUE(fileSHA256Hex(tmp.Sub("none")).error().IsNotExist());

  // deep/er does not exist yet, so the copy has to create both parent folders.
  ASSERT_TRUE(copySignerFile(tmp.Sub("a.bin"), tmp.Sub("deep/er/b.bin"), 0750));
  EXPECT_EQ(ReadFileOrEmpty(tmp.Sub("deep/er/b.bin")), std::string(100000, 'z'));
}

TEST(PackageFiles, ManifestWrittenAndReadBack) {
  TestDir tmp;
  auto m = ParseManifest(testing::webApp().dump());
  ASSERT_TRUE(m) << m.error().message();
  auto bytes = marshalManifestBytes(*m);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->ends_with("}\n"));
  EXPECT_TRUE(bytes->starts_with("{\n  \""));
  ASSERT_TRUE(WriteManifest(tmp.Sub("app.json"), *m));
  // The marshalled bytes end in a line feed that WriteManifest leaves out of the file, hence the
  // one added here.
  EXPECT_EQ(ReadFileOrEmpty(tmp.Sub("app.json")) + "\n", *bytes);
  auto back = loadManifestFromDirectory(tmp.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->appId, m->appId);
  // A folder that does not exist gets the same message as one without app.json.
  auto missing = loadManifestFromDirectory(tmp.Sub("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), ".qnapp 根目录缺少 app.json");
}

// manifestFromZip takes "./app.json" as the root manifest and reads at most 1 MiB of it.
TEST(PackageFiles, ManifestFromArchives) {
  REQUIRE_COMPONENT(testing::PythonModulesMissing("zipfile"));
  TestDir tmp;
  const std::string manifest = testing::commandApp().dump();
  // In dot.zip the broken sub/app.json comes first, so choosing by base name alone would fail to
  // parse. For huge.zip, manifest[:-1] drops the closing brace and a new one follows the long
  // description, so the text is complete JSON until the 1 MiB cut falls inside that description.
  auto r = testing::RunPython(tmp.path(), R"PY(
import sys, zipfile
out, manifest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out + '/dot.zip', 'w') as z:
    z.writestr('sub/app.json', '{"broken"')
    z.writestr('./app.json', manifest)
with zipfile.ZipFile(out + '/none.zip', 'w') as z:
    z.writestr('x/app.json', manifest)
with zipfile.ZipFile(out + '/huge.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('app.json', manifest[:-1] + ',"description":"' + 'd' * 1048576 + '"}')
)PY", testing::ShellQuote(tmp.path()) + " " + testing::ShellQuote(manifest));
  ASSERT_EQ(r.status, 0) << r.output;

  auto dot = ZipArchive::OpenFile(tmp.Sub("dot.zip"));
  ASSERT_TRUE(dot);
  auto m = manifestFromZip(**dot, (*dot)->entries());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->appId, "demo.app");

  auto none = ZipArchive::OpenFile(tmp.Sub("none.zip"));
  ASSERT_TRUE(none);
  EXPECT_EQ(manifestFromZip(**none, (*none)->entries()).error().message(), ".qnapp 根目录缺少 app.json");

  // Cut at 1 MiB, the text no longer parses.
  auto huge = ZipArchive::OpenFile(tmp.Sub("huge.zip"));
  ASSERT_TRUE(huge);
  auto cut = manifestFromZip(**huge, (*huge)->entries());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("解析 app.json 失败")) << cut.error().message();
}

}  // namespace
}  // namespace quarnel::packages
