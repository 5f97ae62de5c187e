// The source fingerprint and the release receipt on real trees, checked against python3's
// hashlib run as a child process over the same files.
#include "packages/build/native_receipt.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/build/python_fingerprint.h"
#include "packages/package_test_support.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::kPythonFingerprint;
using testing::RunPython;
using testing::ShellQuote;

// A project with sources, a web backend, left-out folders and files, and build files.
void makeProject(const std::string& root) {
  WriteFileOrDie(root + "/app.json", R"({"schemaVersion": 1})");
  WriteFileOrDie(root + "/index.html", "<h1>hi</h1>");
  WriteFileOrDie(root + "/main.py", "print('hi')\n");
  WriteFileOrDie(root + "/src/a.py", "A = 1\n");
  WriteFileOrDie(root + "/src/deep/b.py", "B = 2\n");
  WriteFileOrDie(root + "/src/qnapp.native.json", "{}");  // only the root one is left out
  WriteFileOrDie(root + "/qnapp.build.json", R"({"schemaVersion": 1})");
  // An empty file still counts towards the fingerprint: it adds its path and the digest of no
  // bytes.
  WriteFileOrDie(root + "/empty.txt", "");
  // The name is the UTF-8 form of the two characters in the contents, so paths have to be hashed
  // and sorted as raw bytes for both implementations to agree.
  WriteFileOrDie(root + "/\xE4\xB8\xAD\xE6\x96\x87.txt", "中文");
  // From here to the end the files are left out of the fingerprint: by folder name, leading dot,
  // suffix, exact name or being the root receipt. The folder dist is not itself left out, so
  // app.js.swp goes by its suffix.
  WriteFileOrDie(root + "/node_modules/x/index.js", "x");
  WriteFileOrDie(root + "/.git/HEAD", "ref");
  WriteFileOrDie(root + "/.env", "SECRET=1");
  WriteFileOrDie(root + "/dist/app.js.swp", "swap");
  WriteFileOrDie(root + "/Thumbs.db", "thumbs");
  WriteFileOrDie(root + "/old.qnbuild", "artifact");
  WriteFileOrDie(root + "/qnapp.native.json", "{}");
}

std::string pythonFingerprint(const std::string& scratch, const std::string& root) {
  // The scratch folder is separate from root, so nothing RunPython may put there can end up in the
  // tree being hashed.
  auto r = RunPython(scratch, kPythonFingerprint, ShellQuote(root));
  EXPECT_EQ(r.status, 0) << r.output;
  return TrimSpace(r.output);
}

std::string fingerprint(const std::string& root) {
  // A failure is recorded with EXPECT and gives "", because ASSERT cannot be used in a function
  // that returns a value.
  auto f = qnappSourceFingerprint(root);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : "";
}

TEST(SourceFingerprintTest, EqualsPythonsOverTheSameTree) {
  REQUIRE_COMPONENT(testing::PythonModulesMissing("hashlib"));
  TestDir project, scratch;
  makeProject(project.path());
  const std::string ours = fingerprint(project.path());
  // SHA-256 is 32 bytes, so 64 hex digits. The "" that fingerprint() returns on an error fails
  // here too.
  EXPECT_EQ(ours.size(), 64u);
  // Equality needs the same left-out rules, path encoding, sort order and line format on both
  // sides; a difference in one of them changes the whole digest.
  EXPECT_EQ(ours, pythonFingerprint(scratch.path(), project.path()));

  // With no files there are no lines to hash, so both sides must give the digest of zero bytes and
  // not an error.
  TestDir empty;
  EXPECT_EQ(fingerprint(empty.path()), SHA256Hex(""));
  EXPECT_EQ(pythonFingerprint(scratch.path(), empty.path()), SHA256Hex(""));
}

TEST(SourceFingerprintTest, DependsOnPackedPathsAndContentsOnly) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    // Whether the digest must differ after the change. The .QNBUILD row shows that the suffix is
    // matched without regard to case, the move keeps the contents and changes a path alone, and
    // the new file is empty, so its path has to be enough.
    bool changes;
  } cases[] = {
      {"a file under node_modules", [](const std::string& r) { WriteFileOrDie(r + "/node_modules/y.js", "y"); },
       false},
      {"a .qnbuild file", [](const std::string& r) { WriteFileOrDie(r + "/src/linux.QNBUILD", "z"); }, false},
      {"the root receipt", [](const std::string& r) { WriteFileOrDie(r + "/qnapp.native.json", "[1]"); }, false},
      {"a hidden file", [](const std::string& r) { WriteFileOrDie(r + "/src/.cache", "c"); }, false},
      {"times and modes",
       [](const std::string& r) {
         ::chmod((r + "/main.py").c_str(), 0755);
         // utimes takes the access time first and the modification time second; both become
         // 1000000 seconds after the epoch, far from the time the file was written.
         const struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
         ::utimes((r + "/src/a.py").c_str(), times);
       },
       false},
      {"an empty folder", [](const std::string& r) { ASSERT_TRUE(MkdirAll(r + "/assets/none", 0755)); }, false},
      {"one byte", [](const std::string& r) { WriteFileOrDie(r + "/src/deep/b.py", "B = 3\n"); }, true},
      {"a move", [](const std::string& r) { ::rename((r + "/src/a.py").c_str(), (r + "/src/c.py").c_str()); }, true},
      {"qnapp.build.json", [](const std::string& r) { WriteFileOrDie(r + "/qnapp.build.json", "{}"); }, true},
      {"a nested receipt", [](const std::string& r) { WriteFileOrDie(r + "/src/qnapp.native.json", "[]"); }, true},
      {"a new file", [](const std::string& r) { WriteFileOrDie(r + "/extra.txt", ""); }, true},
  };
  TestDir base;
  makeProject(base.path());
  const std::string before = fingerprint(base.path());
  for (const auto& c : cases) {
    // A new tree for each row keeps one row's change from reaching the next.
    TestDir project;
    makeProject(project.path());
    // The project sits in a different temporary folder from base, so this also proves that the
    // root's own path is not hashed. It must hold before the change, or the comparison after it
    // would mean nothing.
    ASSERT_EQ(fingerprint(project.path()), before) << c.name;
    c.change(project.path());
    const std::string after = fingerprint(project.path());
    EXPECT_EQ(after != before, c.changes) << c.name;
  }
}

TEST(SourceFingerprintTest, LinksAndSpecialFilesInThePackedPartFail) {
  struct Case {
    std::string name;
    // The links point at things that exist (src/a.py and src), so they are refused for being links
    // and not for dangling. Opening a FIFO to read blocks until a writer comes, so it has to be
    // recognised by its type first.
    std::function<void(const std::string&)> add;
    std::string want;  // "" when the fingerprint succeeds
  } cases[] = {
      {"a link inside the project",
       [](const std::string& r) { ASSERT_EQ(::symlink("a.py", (r + "/src/x").c_str()), 0); },
       "源码指纹不支持符号链接或特殊文件: src/x"},
      {"a link to a folder",
       [](const std::string& r) { ASSERT_EQ(::symlink("src", (r + "/lib").c_str()), 0); },
       "源码指纹不支持符号链接或特殊文件: lib"},
      {"a FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/src/pipe").c_str(), 0600), 0); },
       "源码指纹不支持符号链接或特殊文件: src/pipe"},
      {"a link under node_modules",
       [](const std::string& r) { ASSERT_EQ(::symlink("/etc/passwd", (r + "/node_modules/x/link").c_str()), 0); },
       ""},
      {"a FIFO in a hidden folder",
       [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/.git/pipe").c_str(), 0600), 0); }, ""},
  };
  for (const auto& c : cases) {
    TestDir project;
    makeProject(project.path());
    c.add(project.path());
    auto f = qnappSourceFingerprint(project.path());
    // Success becomes "", so one comparison covers both kinds of row. The expected texts end in
    // the path relative to the project root.
    EXPECT_EQ(f ? std::string() : f.error().text(), c.want) << c.name;
  }
  // A missing root must keep its not-exist error and not pass for an empty project, which has a
  // valid fingerprint.
  auto missing = qnappSourceFingerprint("/nonexistent/project");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(FileDigestTest, StreamedSHA256) {
  TestDir t;
  // 3145745 bytes is an odd number, so reading in chunks of any even size ends on a partial one,
  // and a loop that dropped or padded the tail would give another digest.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  WriteFileOrDie(t.Sub("big"), big);
  auto d = qnappFileDigest(t.Sub("big"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, SHA256Hex(big));
  auto missing = qnappFileDigest(t.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

Manifest releaseManifest() {
  Manifest m;
  m.schemaVersion = 1;
  m.appId = "demo.app";
  m.name = "Demo";
  m.version = "1.2.3";
  m.entry = "index.html";
  m.runtime.emplace();
  m.runtime->web.emplace();
  auto& w = *m.runtime->web;
  w.nativeTargets = {WebNativeTarget{"linux", "amd64", "backend/linux-amd64/server"}};
  w.readyPath = "/ready?a<b&c>d";
  w.startupTimeoutMs = 9000;
  return m;
}

// A release tree as the native build leaves it.
void makeRelease(const std::string& root, const Manifest& m) {
  // The literal is split because a hex escape takes all the hex digits that follow it, and the E
  // of ELF is one.
  WriteFileOrDie(root + "/backend/linux-amd64/server", "\x7f" "ELF binary");
  WriteFileOrDie(root + "/index.html", "<p>page</p>");
  // The release listing does not use the packaging rules of the source fingerprint: hidden files
  // and node_modules are listed here, and the root receipt is left out.
  WriteFileOrDie(root + "/.hidden", "listed too");
  WriteFileOrDie(root + "/node_modules/kept.js", "every name counts");
  WriteFileOrDie(root + "/a/qnapp.native.json", "only the root one is left out");
  // Names sort by byte: Z is 0x5A and comes before a at 0x61, while the first byte of the next
  // name, 0xC3, is above all of ASCII.
  WriteFileOrDie(root + "/Z.txt", "upper case sorts first");
  WriteFileOrDie(root + "/\xC3\xA9.txt", "non-ASCII sorts last");
  ASSERT_TRUE(WriteManifest(root + "/app.json", m));
  // The text lets a test tell whether the old receipt was replaced or left as it was.
  WriteFileOrDie(root + "/qnapp.native.json", "an earlier receipt");
}

TEST(NativeReceiptTest, WritesTheTreeAndItsDigests) {
  TestDir tree, scratch;
  const Manifest m = releaseManifest();
  makeRelease(tree.path(), m);
  // Any recognisable text of the right length will do, since the fingerprint is passed in and must
  // come back unchanged as sourceSha256.
  const std::string fp(64, 'a');
  auto st = writeQNAppNativeReceipt(tree.path(), fp, "linux", "amd64", m);
  ASSERT_TRUE(st) << st.error().text();

  const std::string path = tree.Sub("qnapp.native.json");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission bits, which must be exactly 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const std::string text = ReadFileOrEmpty(path);
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"appId\": \"demo.app\",")) << text;

  // The ordered parser keeps the members as they stand in the text; one that sorted them would
  // hide a wrong order.
  auto receipt = ParseOrderedJSON(text);
  ASSERT_TRUE(receipt);
  std::vector<std::string> keys;
  for (auto& [k, v] : receipt->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "appId", "version", "sourceSha256", "platform", "web",
                                            "files"}));
  EXPECT_EQ((*receipt)["version"], "1.2.3");
  EXPECT_EQ((*receipt)["sourceSha256"], fp);
  EXPECT_EQ((*receipt)["platform"].dump(), R"({"os":"linux","arch":"amd64"})");
  std::vector<std::string> files;
  for (auto& [k, v] : (*receipt)["files"].items()) files.push_back(k);
  // In byte order "a/qnapp.native.json" comes before "app.json", because / is 0x2F and p is 0x70.
  // The root receipt is absent.
  EXPECT_EQ(files, (std::vector<std::string>{".hidden", "Z.txt", "a/qnapp.native.json", "app.json",
                                             "backend/linux-amd64/server", "index.html", "node_modules/kept.js",
                                             "\xC3\xA9.txt"}));

  // The web member is written exactly as the manifest writer writes runtime.web into app.json.
  const std::string app = ReadFileOrEmpty(tree.Sub("app.json"));
  auto manifestJSON = ParseOrderedJSON(app);
  ASSERT_TRUE(manifestJSON);
  // Both sides come from the ordered parser, so comparing the dumps checks the order of the
  // members as well as their values.
  EXPECT_EQ((*receipt)["web"].dump(), (*manifestJSON)["runtime"]["web"].dump());
  // The raw text is searched because parsing would turn the escapes back into plain characters.
  EXPECT_NE(text.find(R"("readyPath": "/ready?a\u003cb\u0026c\u003ed")"), std::string::npos) << text;
  EXPECT_NE(app.find(R"("readyPath": "/ready?a\u003cb\u0026c\u003ed")"), std::string::npos) << app;

  // python3 finds every file of the tree but the receipt, each with the listed digest.
  REQUIRE_COMPONENT(testing::PythonModulesMissing("hashlib"));
  // The script compares two dicts, so a missing file, an extra one or a wrong digest prints both
  // maps, while order plays no part.
  auto check = RunPython(scratch.path(), R"(import hashlib, json, os, sys
root = sys.argv[1]
receipt = json.load(open(os.path.join(root, "qnapp.native.json")))
found = {}
for dirpath, dirnames, filenames in os.walk(root):
    for f in filenames:
        rel = os.path.relpath(os.path.join(dirpath, f), root)
        if rel != "qnapp.native.json":
            found[rel] = hashlib.sha256(open(os.path.join(dirpath, f), "rb").read()).hexdigest()
print("same" if found == receipt["files"] else "differ %r %r" % (found, receipt["files"]))
)", ShellQuote(tree.path()));
  EXPECT_EQ(TrimSpace(check.output), "same") << check.output;
}

TEST(NativeReceiptTest, OnlyRegularFilesInTheTree) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> add;
    // The exact error, ending in the path relative to the tree. The first link leads to a regular
    // file inside the tree and is refused all the same, and the leading dot does not exempt .pipe.
    std::string want;
  } cases[] = {
      {"a link", [](const std::string& r) { ASSERT_EQ(::symlink("../index.html", (r + "/a/link").c_str()), 0); },
       "平台产物只能包含普通文件: a/link"},
      {"a FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/.pipe").c_str(), 0600), 0); },
       "平台产物只能包含普通文件: .pipe"},
      {"a link to a folder", [](const std::string& r) { ASSERT_EQ(::symlink("backend", (r + "/b").c_str()), 0); },
       "平台产物只能包含普通文件: b"},
  };
  const Manifest m = releaseManifest();
  for (const auto& c : cases) {
    TestDir tree;
    makeRelease(tree.path(), m);
    c.add(tree.path());
    auto hashes = nativeReleaseHashes(tree.path());
    ASSERT_FALSE(hashes) << c.name;
    EXPECT_EQ(hashes.error().text(), c.want);
    // The writer must fail with the same text as the listing on its own, so it passes that error
    // on unchanged.
    auto st = writeQNAppNativeReceipt(tree.path(), std::string(64, '0'), "linux", "amd64", m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // The earlier receipt is intact, so a refused tree is found out before the old file is
    // replaced.
    EXPECT_EQ(ReadFileOrEmpty(tree.Sub("qnapp.native.json")), "an earlier receipt");
  }

  // A link planted at the receipt's own name is not listed and is replaced, not written through.
  TestDir tree, outside;
  makeRelease(tree.path(), m);
  ::unlink(tree.Sub("qnapp.native.json").c_str());
  WriteFileOrDie(outside.Sub("target"), "untouched");
  // symlink fails when the name is taken, which is why the earlier receipt is removed first.
  ASSERT_EQ(::symlink(outside.Sub("target").c_str(), tree.Sub("qnapp.native.json").c_str()), 0);
  auto hashes = nativeReleaseHashes(tree.path());
  ASSERT_TRUE(hashes) << hashes.error().text();
  EXPECT_EQ(hashes->count("qnapp.native.json"), 0u);
  ASSERT_TRUE(writeQNAppNativeReceipt(tree.path(), std::string(64, '0'), "linux", "amd64", m));
  EXPECT_EQ(ReadFileOrEmpty(outside.Sub("target")), "untouched");
  struct stat info {};
  // lstat looks at the name itself; stat would follow a link to the target and report a regular
  // file even if the link were still there.
  ASSERT_EQ(::lstat(tree.Sub("qnapp.native.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  // An empty tree lists no files, as an empty object.
  TestDir empty;
  // The tree has no app.json either: the web member comes from the manifest passed in, not from
  // the folder.
  ASSERT_TRUE(writeQNAppNativeReceipt(empty.path(), std::string(64, '0'), "linux", "amd64", m));
  EXPECT_NE(ReadFileOrEmpty(empty.Sub("qnapp.native.json")).find("\"files\": {}"), std::string::npos);

  // Without a runtime there is no web member to record, and the writer fails.
  Manifest noWeb = m;
  noWeb.runtime.reset();
  EXPECT_FALSE(writeQNAppNativeReceipt(empty.path(), std::string(64, '0'), "linux", "amd64", noWeb));
}

}  // namespace
}  // namespace quarnel::packages
