// extract_archive_to_canvas on archives made by zip, python's zipfile and tar: the reader by
// the name, the target rules, overwrite, chat canvases, permission and the commit.
#include <fmt/format.h>

#include "tool_ops_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace tool_ops_testing;

// Calls the extraction operation straight on the service and checks both its answer and what is
// left on disk. SetUp registers the html canvas web1, and the tests build their archives with
// outside programs in that project's root, because archive paths are given relative to it. Steps
// within a test share the access level and the target folder, so their order matters.
class ArchiveToolTest : public ToolOpsTest {
 protected:
  void SetUp() override {
    ToolOpsTest::SetUp();
    project = addWebProject("web1", "html", dir.Sub("projects/web1"));
  }
  // Runs python3 with a zipfile script in the project root.
  void python(const std::string& script) {
    // The script lies outside the project root, while the cd makes the relative archive names in
    // it land in that root.
    WriteFileOrDie(dir.Sub("make.py"), script);
    ASSERT_TRUE(shellOutput(fmt::format("cd '{}' && python3 '{}'", project.rootPath, dir.Sub("make.py"))));
  }
  // An absent overwrite is not the same as false: absent replaces existing files, false stops at
  // the first one.
  Result<json> extract(std::string_view archive, std::string_view target, int64_t strip = 0,
                       std::optional<bool> overwrite = std::nullopt, std::string_view canvas = "web1") {
    return Ops::extractArchiveToCanvasTool(*service, canvas, archive, target, strip, overwrite);
  }
  CanvasProject project;
};

TEST_F(ArchiveToolTest, ZipMadeByZipUnpacksAndCommits) {
  QUARNEL_REQUIRE_PROGRAM("zip");
  WriteFileOrDie(project.rootPath + "/src/top/a.txt", "alpha");
  WriteFileOrDie(project.rootPath + "/src/top/sub/b.txt", "beta!");
  ASSERT_TRUE(MkdirAll(project.rootPath + "/src/top/empty", 0755));
  // zip -r also stores folders, which is how the empty one gets into the archive. The upper-case
  // suffix shows that case does not matter in the name.
  ASSERT_TRUE(shellOutput(fmt::format("cd '{}/src' && zip -qr ../pack.ZIP top", project.rootPath)));
  const size_t before = updates();
  auto out = extract("./pack.ZIP", "out", 1);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["archivePath"], "pack.ZIP");
  EXPECT_EQ((*out)["targetDir"], "out");
  EXPECT_EQ((*out)["totalFiles"], 2);
  // alpha and beta! have 5 bytes each; folder entries add nothing to either count.
  EXPECT_EQ((*out)["totalBytes"], 10);
  EXPECT_EQ((*out)["canvasId"], "web1");
  std::vector<std::string> files = (*out)["extractedFiles"];
  // zip stores names in the order the folder is read, which is not fixed.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/out/sub/b.txt"), "beta!");
  EXPECT_TRUE(pathExists(project.rootPath + "/out/empty"));
  ASSERT_EQ(updates(), before + 1);
  EXPECT_EQ(sink.payloads("canvas:workspace-updated").back()["reason"], "extract_archive_to_canvas");
}

TEST_F(ArchiveToolTest, RefusalsAndOverwrite) {
  // The order of the entries matters below: second.txt needs one file before it and one after it.
  python(
      "import zipfile\n"
      "with zipfile.ZipFile('two.zip','w') as z:\n"
      "  z.writestr('first.txt','1')\n"
      "  z.writestr('second.txt','2')\n"
      "  z.writestr('third.txt','3')\n");
  // The name decides the reader: a ZIP called .rar is refused.
  ASSERT_TRUE(shellOutput(fmt::format("cp '{0}/two.zip' '{0}/x.rar'", project.rootPath)));
  auto rar = extract("x.rar", "out");
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().text(), "当前仅支持 .zip、.tar.gz、.tgz");
  // The target must be below the root.
  auto dot = extract("two.zip", ".");
  ASSERT_FALSE(dot);
  EXPECT_EQ(codeOf(dot.error()), "PATH_NOT_FOUND");
  EXPECT_EQ(messageOf(dot.error()), "路径不能为空");
  auto up = extract("two.zip", "../elsewhere");
  ASSERT_FALSE(up);

  // Overwrite false stops at the first existing file; the files before it stay.
  WriteFileOrDie(project.rootPath + "/out/second.txt", "old");
  auto stops = extract("two.zip", "out", 0, false);
  ASSERT_FALSE(stops);
  EXPECT_EQ(messageOf(stops.error()), "归档解压目标已存在: second.txt");
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/out/first.txt"), "1");
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/out/second.txt"), "old");
  // third.txt follows the clash, so its absence shows that extraction ended there and did not just
  // skip second.txt.
  EXPECT_FALSE(pathExists(project.rootPath + "/out/third.txt"));
  // Overwrite absent: replaced.
  ASSERT_TRUE(extract("two.zip", "out"));
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/out/second.txt"), "2");

  // Read Only.
  Access::setLevel(*service, 1, false);
  auto ro = extract("two.zip", "ro");
  ASSERT_FALSE(ro);
  EXPECT_EQ(codeOf(ro.error()), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(ro.error()), "extract_archive_to_canvas 需要 Workspace Write 权限，当前为 Read Only");
  EXPECT_FALSE(pathExists(project.rootPath + "/ro"));
  // Writing is allowed again, so the next refusal, which has the same code, comes from the kind of
  // canvas.
  Access::setLevel(*service, 5, false);

  // A WeChat canvas: nothing written.
  const CanvasProject wx = addWebProject("wx", "wechat", dir.Sub("projects/wx"));
  ASSERT_TRUE(shellOutput(fmt::format("cp '{}/two.zip' '{}/two.zip'", project.rootPath, wx.rootPath)));
  auto chat = extract("two.zip", "out", 0, std::nullopt, "wx");
  ASSERT_FALSE(chat);
  EXPECT_EQ(codeOf(chat.error()), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(chat.error()), "微信画布不允许解压文件覆盖来源资料");
  EXPECT_FALSE(pathExists(wx.rootPath + "/out"));
}

TEST_F(ArchiveToolTest, LinksAndTarArchives) {
  // create_system 3 means Unix, which makes the high 16 bits of external_attr a Unix mode:
  // 0o120777 is a symbolic link, and the entry's content is its target. The tar entry needs its
  // size set, since addfile copies just that many bytes, 8 here.
  python(
      "import zipfile,tarfile,io\n"
      "with zipfile.ZipFile('link.zip','w') as z:\n"
      "  i=zipfile.ZipInfo('ln')\n"
      "  i.create_system=3\n"
      "  i.external_attr=(0o120777)<<16\n"
      "  z.writestr(i,'/etc/passwd')\n"
      "with tarfile.open('ok.tgz','w:gz') as t:\n"
      "  d=b'tar data'\n"
      "  ti=tarfile.TarInfo('dir/f.txt'); ti.size=len(d); t.addfile(ti,io.BytesIO(d))\n");
  auto link = extract("link.zip", "out");
  ASSERT_FALSE(link);
  EXPECT_EQ(messageOf(link.error()), "拒绝符号链接条目: ln");
  EXPECT_FALSE(pathExists(project.rootPath + "/out/ln"));
  auto tgz = extract("ok.tgz", "t");
  ASSERT_TRUE(tgz) << tgz.error().text();
  // The archive has no entry for dir itself, so extraction has to create the parent folders.
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/t/dir/f.txt"), "tar data");
}

}  // namespace
}  // namespace quarnel::canvas
