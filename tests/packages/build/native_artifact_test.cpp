// .qnbuild artifacts exported from real builds (the stand-in compiler writing gcc and MinGW
// executables), read back, and refused after edits made with python3's zipfile; the build
// targets and the matching of chosen artifacts.
#include "packages/build/native_artifact.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/strings.h"
#include "native_build_fixture.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::WriteFileOrDie;
using testing::NativeBuildFixture;

// Rewrites the archive with python3's zipfile: `edit` gets `entries` (name to bytes, in
// order) to change before they are written back, and `modes` (name to a Unix mode) for
// entries that are not plain files.
void editArchive(const std::string& in, const std::string& out, const std::string& edit) {
  // The script is left beside the output as out.py, so the folder holding the output gains one
  // extra file per call. Both paths go into single-quoted Python strings and must not contain a
  // quote.
  const std::string script = out + ".py";
  // The edit text is pasted at the top level of the script, so it has to be unindented Python.
  // Entries live in a dict, which keeps their order but cannot hold one name twice. The mode is
  // shifted left by 16 because zip keeps Unix modes in the upper half of the external attributes;
  // 0o100755 is a regular executable file.
  WriteFileOrDie(script, "import zipfile\nentries = {}\nmodes = {}\nwith zipfile.ZipFile('" + in +
                             "') as z:\n    for i in z.infolist():\n        entries[i.filename] = z.read(i)\n" + edit +
                             "\nwith zipfile.ZipFile('" + out +
                             "', 'w', zipfile.ZIP_DEFLATED) as z:\n    for n, d in entries.items():\n"
                             "        i = zipfile.ZipInfo(n)\n        i.external_attr = modes.get(n, 0o100755) << 16\n"
                             "        z.writestr(i, d)\n");
  auto r = RunShell("python3 '" + script + "'");
  // A failed assertion returns from this helper alone; the calling test carries on and then meets
  // a missing archive.
  ASSERT_TRUE(r.ok()) << r.output;
}

TEST(QNAppNativeArtifact, ExportThenInspect) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  // The upper-case extension is deliberate: the export has to accept .QNBUILD as well as .qnbuild.
  const std::string out = f.d.Sub("exports/demo-linux-amd64.QNBUILD");
  std::vector<std::string> stages;
  auto options = f.Options();
  // This replaces the fixture's recorder, so f.progress stays empty here. Reports that carry a
  // line are compiler output and are skipped, which leaves one entry per stage.
  options.Progress = [&](const QNAppBuildProgress& p) {
    if (p.line.empty()) stages.push_back(p.stage);
  };
  options.Targets = {PlatformSpec{"windows", "amd64"}};  // cleared for the export's build
  auto info = ExportQNAppNativeArtifact(f.project, out, options);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(stages, (std::vector<std::string>{"environment", "compile", "release", "writeArtifact", "verifyArtifact"}));
  EXPECT_EQ(info->path, out);
  EXPECT_EQ(info->appId, "demo.app");
  EXPECT_EQ(info->version, "1.0.0");
  EXPECT_EQ(info->os, "linux");
  EXPECT_EQ(info->arch, "amd64");
  // The count is the size of the finished archive on disk, not the sum of the unpacked files.
  EXPECT_EQ(info->bytes, static_cast<int64_t>(fs::file_size(out)));
  // A SHA-256 is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(info->sourceSha256.size(), 64u);
  // The eight characters compared are the opening brace, the quoted key and its colon, so path has
  // to be the first member, with no space before it.
  EXPECT_EQ(EncodeRecordJSON(*info, -1).substr(0, 8), R"({"path":)");
  // Files only, deflated, with their modes.
  auto listing = RunShell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                          "print('\\n'.join('%s %d %o' % (i.filename, i.compress_type, i.external_attr >> 16) "
                          "for i in z.infolist()))\" '" + out + "'");
  ASSERT_TRUE(listing.ok()) << listing.output;
  // Each listed line is name, method and octal mode. A folder entry's name ends in a slash, so it
  // would show up as a slash followed by a space.
  EXPECT_EQ(listing.output.find("/ "), std::string::npos) << listing.output;
  // Method 8 is deflate, and 100755 is a regular file with the execute bits set.
  EXPECT_NE(listing.output.find("backend/server 8 100755"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("qnapp.native.json 8"), std::string::npos) << listing.output;
  // Counts the entries with a non-empty extra field. If the script failed, its output would not be
  // 0 either, so the comparison below also covers that.
  auto extras = RunShell("python3 -c \"import zipfile,sys; print(sum(1 for i in zipfile.ZipFile(sys.argv[1]).infolist() "
                         "if i.extra))\" '" + out + "'");
  EXPECT_EQ(TrimSpace(extras.output), "0") << "entries carry extra fields";
  // Nothing left but the output.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.d.Sub("exports"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"demo-linux-amd64.QNBUILD"}));
  EXPECT_TRUE(f.TempLeftovers().empty());

  auto again = InspectQNAppNativeArtifact(f.project, out, "linux", "amd64");
  ASSERT_TRUE(again) << again.error().text();
  // The project has not changed since the export, so both calls must arrive at the same
  // fingerprint.
  EXPECT_EQ(again->sourceSha256, info->sourceSha256);
  EXPECT_TRUE(f.TempLeftovers().empty());
  // Unlike the inspection, this call hands back the unpacked tree, which stays on disk until the
  // caller removes it.
  auto read = readQNAppNativeArtifact(f.project, out, "linux", "amd64");
  ASSERT_TRUE(read);
  EXPECT_TRUE(fs::exists(read->tree.path() + "/backend/server"));
  read->tree.Remove();

  // Checked for another platform, or after an asset changed: the mismatch message.
  const std::string mismatch = "平台产物的应用、版本、源码指纹或系统架构不匹配，请从同一份项目重新导出";
  // windows/amd64 is a supported platform, so the request gets as far as the comparison with the
  // artifact; linux/arm64 below is turned away with a different message.
  auto other = InspectQNAppNativeArtifact(f.project, out, "windows", "amd64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), mismatch);
  auto unsupported = InspectQNAppNativeArtifact(f.project, out, "linux", "arm64");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(), "不支持的产物平台");
  // The new text is as long as the old one, 14 bytes, so the change shows in the contents and not
  // in the size. It also proves that assets count towards the fingerprint, not just Python
  // sources.
  WriteFileOrDie(f.project + "/static/app.js", "console.log(2)");
  auto edited = InspectQNAppNativeArtifact(f.project, out, "linux", "amd64");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), mismatch);
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(QNAppNativeArtifact, EditedArtifactsAreRefused) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  const std::string out = f.d.Sub("a.qnbuild");
  auto info = ExportQNAppNativeArtifact(f.project, out, f.Options());
  ASSERT_TRUE(info) << info.error().text();
  // Leaves the parsed receipt in r; a case that changes it must write r back into entries itself.
  const std::string receiptEdit = "import json\nr = json.loads(entries['qnapp.native.json'])\n";
  struct Case {
    const char* name;
    std::string edit;
    std::string error;  // a prefix; "" for acceptance
  };
  // The unchanged case is the control: it shows that rewriting with zipfile is accepted, so the
  // other refusals come from their edits. Flipping one bit at offset 100 keeps the length and
  // alters the contents alone. The size pair marks the limit: the receipt is padded with spaces,
  // which JSON allows after a value, to 1048576 bytes and passes, while 1048577 is refused.
  const std::vector<Case> cases = {
      {"unchanged", "", ""},
      {"one byte of the backend", "b = bytearray(entries['backend/server']); b[100] ^= 1; entries['backend/server'] = bytes(b)",
       "平台产物文件完整性校验失败"},
      {"an extra file", "entries['backend/extra.dat'] = b'x'", "平台产物文件完整性校验失败"},
      {"a missing file", "del entries['backend/lib/support.dat']", "平台产物文件完整性校验失败"},
      {"names differing in case", "entries['BACKEND/server'] = entries['backend/server']",
       "平台产物包含空路径或重复路径"},
      {"no receipt", "del entries['qnapp.native.json']", "平台产物缺少构建记录；请使用新版 Quarnel 导出 .qnbuild"},
      {"a key more", receiptEdit + "r['extra'] = 1\nentries['qnapp.native.json'] = json.dumps(r).encode()",
       "平台产物记录无效: "},
      {"data after the value", "entries['qnapp.native.json'] += b' {}'", "平台产物记录格式错误"},
      {"exactly 1 MiB", "t = entries['qnapp.native.json']\nentries['qnapp.native.json'] = t + b' ' * (1048576 - len(t))",
       ""},
      {"one byte more", "t = entries['qnapp.native.json']\nentries['qnapp.native.json'] = t + b' ' * (1048577 - len(t))",
       "平台产物记录过大"},
      {"another web declaration",
       receiptEdit + "r['web']['args'] = ['--other']\nentries['qnapp.native.json'] = json.dumps(r).encode()",
       "平台产物的运行声明与当前项目不一致"},
      {"a source in the tree", "entries['backend/x.py'] = b'print(1)'", "平台产物文件完整性校验失败"},
      {"a name leaving the folder", "entries['../escape'] = b'x'", "应用包包含非法路径: ../escape"},
      {"a link", "entries['backend/link'] = b'/etc/passwd'\nmodes['backend/link'] = 0o120777", "应用包包含不允许的符号链接: backend/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from pointer arithmetic, which works because c is a reference into the
    // vector; a copy would break it. Each case gets its own file, from edited-0.qnbuild upwards.
    const std::string edited = f.d.Sub(std::string("edited-") + std::to_string(&c - cases.data()) + ".qnbuild");
    editArchive(out, edited, c.edit);
    auto r = InspectQNAppNativeArtifact(f.project, edited, "linux", "amd64");
    if (c.error.empty()) {
      // The streamed text is evaluated when the check fails and not otherwise, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
    // Checked within the loop so that a leftover folder is blamed on the case that made it.
    EXPECT_TRUE(f.TempLeftovers().empty());
  }
  // An existing, readable file that is no zip archive, so the refusal concerns its format and not
  // a missing path.
  auto notZip = InspectQNAppNativeArtifact(f.project, f.project + "/index.html", "linux", "amd64");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().text().starts_with("无法读取平台产物: ")) << notZip.error().text();
}

TEST(QNAppNativeArtifact, ExportRefusalsKeepTheEarlierFile) {
  NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  auto wrong = ExportQNAppNativeArtifact(f.project, f.d.Sub("x.zip"), f.Options());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "平台产物需要 .qnbuild 扩展名");
  EXPECT_TRUE(f.python.empty()) << "compiled before the extension was checked";

  const std::string out = f.d.Sub("out/app.qnbuild");
  WriteFileOrDie(out, "earlier");
  std::stop_source stop;
  auto options = f.Options();
  options.Context = CancelToken(stop.get_token());
  options.Progress = [&](const QNAppBuildProgress& p) {
    // The stop is requested once the compile is over and writing is announced, so the build has
    // succeeded and the output path is what is at stake.
    if (p.stage == "writeArtifact") stop.request_stop();
  };
  auto cancelled = ExportQNAppNativeArtifact(f.project, out, options);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kContextCanceled);
  // The old contents must survive whole, and the listing below shows that no partly written file
  // stays beside them.
  EXPECT_EQ(ReadFileOrEmpty(out), "earlier");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.d.Sub("out"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"app.qnbuild"}));
  EXPECT_TRUE(f.TempLeftovers().empty());
}

TEST(QNAppNativeArtifact, TargetsAndChosenArtifacts) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  NativeBuildFixture linux;
  REQUIRE_COMPONENT(linux.why);
  // A windows artifact of the same project, built under the platform override.
  NativeBuildFixture windows;
  // Set before Options() is called, because that copies os into the platform; the compiler
  // callback reads os again when it runs.
  windows.os = "windows";
  const std::string windowsArtifact = linux.d.Sub("windows.qnbuild");
  fs::remove_all(windows.project);
  // Links are copied as links: node_modules/outside points to /etc, and following it would copy
  // that whole folder.
  fs::copy(linux.project, windows.project, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Exported from the linux project with the windows options, so the artifact carries the
  // fingerprint that the checks below compare against.
  auto exported = ExportQNAppNativeArtifact(linux.project, windowsArtifact, windows.Options());
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->os, "windows");
  const std::string linuxArtifact = linux.d.Sub("linux.qnbuild");
  ASSERT_TRUE(ExportQNAppNativeArtifact(linux.project, linuxArtifact, linux.Options()));

  const PlatformSpec here{"linux", "amd64"}, win{"windows", "amd64"};
  struct Case {
    const char* name;
    std::vector<PlatformSpec> targets;
    std::vector<std::string> artifacts;
    std::string error;
  };
  // The cases agree with one artifact for each target beyond this platform: two targets need one,
  // one target needs none. The doubled platform comes with one artifact so that the count fits and
  // the repetition is what gets reported. In the last case the count fits too, but a linux
  // artifact stands where a windows one is needed.
  const std::vector<Case> cases = {
      {"this platform alone", {}, {}, ""},
      {"both with the windows artifact", {here, win}, {windowsArtifact}, ""},
      {"the other platform alone", {win}, {}, "请保留本机编译目标 linux/amd64，再导入其他平台产物"},
      {"a platform twice", {here, here}, {windowsArtifact}, "重复的编译平台: linux/amd64"},
      {"an artifact missing", {here, win}, {}, "每个额外平台都需要一个匹配的 .qnbuild 产物"},
      {"an artifact too many", {here}, {windowsArtifact}, "每个额外平台都需要一个匹配的 .qnbuild 产物"},
      {"this platform's artifact for windows", {here, win}, {linuxArtifact},
       "平台产物不匹配: 平台产物的应用、版本、源码指纹或系统架构不匹配，请从同一份项目重新导出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QNAppBuildOptions options = linux.Options();
    options.Targets = c.targets;
    options.ArtifactPaths = c.artifacts;
    auto st = ValidateQNAppNativeSelections(linux.project, options);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // The second fixture's temporary folder is the one in force.
  EXPECT_TRUE(windows.TempLeftovers().empty());
}

}  // namespace
}  // namespace quarnel::packages
