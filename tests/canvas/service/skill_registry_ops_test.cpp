// The skill changes on real folders and ZIP archives made with python's zipfile: imports into
// a canvas and into the global skills, the archive rules and limits, a skills folder linked
// out of the project, market install, update and removal with the registry file after each
// step, and the rollback when persisting fails.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "canvas/service/skill_registry_files.h"
#include "../tools/tool_ops_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace tool_ops_testing;
namespace fs = std::filesystem;

// Writes a ZIP with python's zipfile: each entry "name", "size:N" (N bytes of 'x'), "dir/"
// (a folder entry), "link" (a symbolic link) or "lie:N" (a member that declares N bytes less
// than it holds).
void makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The script opens the archive for writing, so an older file at the path is replaced, and
  // deflates the members, so a long run of x stays small on disk.
  std::string script = "import zipfile,struct,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  for (const auto& [rawName, rawWhat] : entries) {
    // JSON strings are Python string literals.
    const std::string name = json(rawName).dump();
    const std::string what = rawWhat;
    const std::string data = json(rawWhat).dump();
    if (what == "dir/") {
      script += fmt::format("z.writestr(zipfile.ZipInfo({}), b'')\n", name);  // name ends in "/"
    } else if (what == "link") {
      // create_system 3 marks the entry as made on Unix, so the upper 16 bits of external_attr are
      // read as a file mode; 0o120777 there is a symbolic link, and the member's text is the
      // link's target.
      script += fmt::format(
          "i=zipfile.ZipInfo({}); i.create_system=3; i.external_attr=(0o120777)<<16; z.writestr(i,'target')\n",
          name);
    } else if (what.rfind("size:", 0) == 0) {
      script += fmt::format("z.writestr({}, b'x'*{})\n", name, what.substr(5));
    } else {
      script += fmt::format("z.writestr({}, {})\n", name, data);
    }
  }
  script += "z.close()\n";
  // The script's folder is removed when the helper returns, after the script has run. A failed
  // assertion here ends the helper, not the test that called it.
  TempDir t;
  WriteFileOrDie(t.Sub("m.py"), script);
  ASSERT_TRUE(shellOutput(fmt::format("python3 '{}' '{}'", t.Sub("m.py"), path)));
}

// Rewrites the declared uncompressed size of the one stored member in both headers.
void lieAboutSize(const std::string& path, uint32_t declared) {
  // The uncompressed size stands 22 bytes into a local header and 24 bytes into a central one, as
  // a little-endian 32-bit number. The doubled backslashes reach Python as single ones, so the
  // signatures are written as byte escapes.
  const std::string script = fmt::format(
      "import struct,sys\n"
      "b=bytearray(open(sys.argv[1],'rb').read())\n"
      "i=b.find(b'PK\\x03\\x04'); struct.pack_into('<I',b,i+22,{0})\n"
      "j=b.find(b'PK\\x01\\x02'); struct.pack_into('<I',b,j+24,{0})\n"
      "open(sys.argv[1],'wb').write(b)\n",
      declared);
  TempDir t;
  WriteFileOrDie(t.Sub("l.py"), script);
  ASSERT_TRUE(shellOutput(fmt::format("python3 '{}' '{}'", t.Sub("l.py"), path)));
}

// Reads the file again on each call. Parsing is told not to throw, so a missing or broken file
// gives a discarded value instead.
json registryFile(CanvasService& s) {
  return json::parse(ReadFileOrEmpty(s.rootDir() + "/skill_registry.json"), nullptr, false);
}

class SkillOpsTest : public ToolOpsTest {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    ToolOpsTest::SetUp();
    project = addWebProject("web1", "html", dir.Sub("projects/web1"));
  }
  // The archive's file name matters: an import names the skill folder after it, without .zip.
  std::string zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string p = dir.Sub("zips/" + name);
    EXPECT_TRUE(MkdirAll(dir.Sub("zips"), 0755));
    makeZip(p, entries);
    return p;
  }
  std::string globalDir() { return service->rootDir() + "/global_skills"; }
  CanvasProject project;
};

TEST_F(SkillOpsTest, ArchiveLayoutsAndRules) {
  // A single top folder is stripped, whether or not the archive lists it as an entry, while a flat
  // archive keeps its subfolders. The size limit is 8 * 1024 * 1024 = 8388608 bytes: exactly that
  // passes and one byte more is refused. Parent steps, absolute paths, drive prefixes and links
  // each refuse the whole archive, although it has a proper SKILL.md.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;               // "" imports
    std::vector<std::string> files;  // expected below the skill folder
  } cases[] = {
      {"top-entry", {{"pkg/", "dir/"}, {"pkg/SKILL.md", "# a"}, {"pkg/x/y.txt", "y"}}, "", {"SKILL.md", "x/y.txt"}},
      {"top-noentry", {{"pkg/SKILL.md", "# a"}, {"pkg/z.txt", "z"}}, "", {"SKILL.md", "z.txt"}},
      {"flat", {{"SKILL.md", "# a"}, {"other/k.txt", "k"}}, "", {"SKILL.md", "other/k.txt"}},
      {"exact", {{"SKILL.md", "# a"}, {"big.bin", "size:8388608"}}, "", {"SKILL.md", "big.bin"}},
      {"over", {{"SKILL.md", "# a"}, {"big.bin", "size:8388609"}}, "Skill 文件过大: big.bin", {}},
      {"dotdot", {{"SKILL.md", "# a"}, {"../x", "x"}}, "Skill 压缩包包含越界路径", {}},
      {"abs", {{"SKILL.md", "# a"}, {"/x", "x"}}, "Skill 压缩包包含越界路径", {}},
      {"drive", {{"SKILL.md", "# a"}, {"C:x", "x"}}, "Skill 压缩包包含越界路径", {}},
      {"link", {{"SKILL.md", "# a"}, {"ln", "link"}}, "Skill 压缩包不允许包含软链接", {}},
      {"noskill", {{"readme.md", "r"}}, "导入后的 Skill 缺少 SKILL.md", {}},
  };
  for (const auto& c : cases) {
    const std::string archive = zip(c.name + ".zip", c.entries);
    auto r = service->skills().ImportProjectSkillFromArchive(archive);
    const std::string folder = project.rootPath + "/skills/" + c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      // A failed import leaves no half-written skill behind.
      EXPECT_FALSE(pathExists(folder)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    for (const auto& f : c.files) EXPECT_TRUE(pathExists(folder + "/" + f)) << c.name << " " << f;
    EXPECT_FALSE(pathExists(folder + "/pkg")) << c.name;
    bool listed = false;
    for (const auto& s : r->skills) listed = listed || s.id == "project:" + c.name;
    EXPECT_TRUE(listed) << c.name;
  }

  // A header declaring less than its data: the bytes written count.
  const std::string liar = zip("liar.zip", {{"SKILL.md", "# a"}, {"big.bin", "size:8388609"}});
  lieAboutSize(liar, 10);
  auto lied = service->skills().ImportProjectSkillFromArchive(liar);
  ASSERT_FALSE(lied);
  EXPECT_NE(lied.error().text().find("big.bin"), std::string::npos) << lied.error().text();
  EXPECT_FALSE(pathExists(project.rootPath + "/skills/liar"));

  // Imports never overwrite.
  const std::string again = zip("flat.zip", {{"SKILL.md", "# again"}});
  // The new archive replaced the one used for the flat row, but the folder from that import is
  // still there, so this import has to take flat_2.
  ASSERT_TRUE(service->skills().ImportProjectSkillFromArchive(again));
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/skills/flat_2/SKILL.md"), "# again");
}

TEST_F(SkillOpsTest, FolderCopiesAndLinkedSkillFolders) {
  // The blank in the name becomes an underscore, so the folder is My_Skill, and importing it again
  // gives My_Skill_2.
  const std::string src = dir.Sub("picked/My Skill");
  WriteFileOrDie(src + "/SKILL.md", "description: draws");
  WriteFileOrDie(src + "/lib/a.py", "print(1)");
  auto first = service->skills().ImportProjectSkillFromDirectory(src);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/skills/My_Skill/lib/a.py"), "print(1)");
  ASSERT_TRUE(service->skills().ImportProjectSkillFromDirectory(src));
  EXPECT_TRUE(pathExists(project.rootPath + "/skills/My_Skill_2/SKILL.md"));

  // A FIFO in the picked folder is refused, without hanging.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading waits until a writer appears, so the import has to look at the file
  // type before it opens the file.
  auto fifo = service->skills().ImportProjectSkillFromDirectory(src);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "Skill 只能包含普通文件: pipe");
  // The pipe goes before the link is added, so that the next refusal has one cause.
  fs::remove(src + "/pipe");
  fs::create_symlink("/etc/passwd", src + "/ln");
  auto link = service->skills().ImportProjectSkillFromDirectory(src);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Skill 不允许包含软链接");
  fs::remove(src + "/ln");

  // "skills" made a link to a folder outside: nothing written there, nothing removed.
  const std::string outside = dir.Sub("outside");
  WriteFileOrDie(outside + "/victim/SKILL.md", "# keep");
  fs::rename(project.rootPath + "/skills", project.rootPath + "/skills.old");
  fs::create_directory_symlink(outside, project.rootPath + "/skills");
  // The source is a plain folder again and was imported before, so the refusal can come just from
  // the linked skills folder.
  auto in = service->skills().ImportProjectSkillFromDirectory(src);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "符号链接指向当前 Canvas 项目之外");
  EXPECT_FALSE(pathExists(outside + "/My_Skill"));
  // Deleting follows the same rule as importing: victim is a real skill folder, but reached
  // through the link it lies outside the project.
  auto del = service->skills().DeleteProjectSkill("project:victim");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "符号链接指向当前 Canvas 项目之外");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/victim/SKILL.md"), "# keep");

  // Deleting a project skill removes its folder; a global id is refused.
  fs::remove(project.rootPath + "/skills");
  // The name had to be free before the real folder could be renamed back; the removal took away
  // the link itself and left its target.
  fs::rename(project.rootPath + "/skills.old", project.rootPath + "/skills");
  auto refused = service->skills().DeleteProjectSkill("global:x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "全局 SKILL 请在 SKILL 中删除");
  ASSERT_TRUE(service->skills().DeleteProjectSkill("My_Skill_2"));
  EXPECT_FALSE(pathExists(project.rootPath + "/skills/My_Skill_2"));
}

TEST_F(SkillOpsTest, MarketInstallUpdateUninstall) {
  const std::string v1 = zip("foo-1.zip", {{"foo/SKILL.md", "# v1"}});
  const std::string v2 = zip("foo-2.zip", {{"foo/SKILL.md", "# v2"}});
  auto hash = [](const std::string& p) { return *fileSHA256(p); };

  // A wrong hash changes nothing.
  auto wrong = service->skills().InstallMarketGlobalSkillFromArchive({"Foo", "Foo", "1", std::string(64, 'a'), v1});
  // Sixty-four letters a have the length and alphabet of a SHA-256 in hex, so the refusal comes
  // from the comparison and not from the form.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Skill 包校验失败，请稍后重试");
  EXPECT_FALSE(pathExists(globalDir() + "/market__foo"));

  // The id Foo is lower-cased, both in the folder market__foo and in the stored marketSkillId.
  auto installed = service->skills().InstallMarketGlobalSkillFromArchive({"Foo", "Foo", "1.0", hash(v1), v1});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(ReadFileOrEmpty(globalDir() + "/market__foo/SKILL.md"), "# v1");
  json reg = registryFile(*service);
  ASSERT_TRUE(reg.contains("skills")) << reg.dump();
  const json entry = reg["skills"]["market__foo"];
  EXPECT_EQ(entry["source"], "market");
  EXPECT_EQ(entry["marketSkillId"], "foo");
  EXPECT_EQ(entry["version"], "1.0");
  EXPECT_EQ(entry["packageSha256"], hash(v1));
  bool listed = false;
  for (const auto& s : installed->globalSkills) listed = listed || s.id == "global:market__foo";
  EXPECT_TRUE(listed);

  // An update keeps the sequence and the first install time.
  clock.Advance(std::chrono::seconds(10));
  // The clock has moved ten seconds, so a newly written install time would differ from the first.
  // An empty hash is accepted, and the lower-case id leads to the same folder, so this counts as
  // an update.
  auto updated = service->skills().InstallMarketGlobalSkillFromArchive({"foo", "Foo", "2.0", "", v2});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(ReadFileOrEmpty(globalDir() + "/market__foo/SKILL.md"), "# v2");
  const json after = registryFile(*service)["skills"]["market__foo"];
  EXPECT_EQ(after["installSequence"], entry["installSequence"]);
  EXPECT_EQ(after["installedAt"], entry["installedAt"]);
  EXPECT_EQ(after["version"], "2.0");
  // Nothing staged or backed up is left.
  for (const auto& e : fs::directory_iterator(service->rootDir() + "/tmp")) ADD_FAILURE() << e.path();

  // A hand-made market__bar blocks the install of bar.
  WriteFileOrDie(globalDir() + "/market__bar/SKILL.md", "# mine");
  // The folder was written straight to disk and has no registry entry, so the install must not
  // take it for an older version to replace.
  auto conflict = service->skills().InstallMarketGlobalSkillFromArchive({"bar", "", "", "", v1});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "全局 Skill 目录冲突: market__bar");
  EXPECT_EQ(ReadFileOrEmpty(globalDir() + "/market__bar/SKILL.md"), "# mine");

  // Uninstall removes folder and entry.
  ASSERT_TRUE(service->skills().UninstallMarketGlobalSkill("FOO"));
  EXPECT_FALSE(pathExists(globalDir() + "/market__foo"));
  EXPECT_FALSE(registryFile(*service)["skills"].contains("market__foo"));
  // A second removal is an error, not a silent success, because the entry is gone.
  auto gone = service->skills().UninstallMarketGlobalSkill("foo");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "市场 Skill 未安装: foo");

  // A market skill deleted by hand: only the entry goes.
  ASSERT_TRUE(service->skills().InstallMarketGlobalSkillFromArchive({"baz", "", "", "", v1}));
  fs::remove_all(globalDir() + "/market__baz");
  // The entry decides whether a skill counts as installed, so a missing folder does not stop its
  // removal.
  ASSERT_TRUE(service->skills().UninstallMarketGlobalSkill("baz"));
  EXPECT_FALSE(registryFile(*service)["skills"].contains("market__baz"));
}

TEST_F(SkillOpsTest, GlobalImportShowsInTheNextBootstrap) {
  // The first bootstrap fills the cache; the import must clear it.
  EXPECT_TRUE(Access::bootstrap(*service).globalSkills.empty());
  // Just the last extension is cut off, so charts.tar.zip is named charts.tar and the dot stays.
  const std::string archive = zip("charts.tar.zip", {{"SKILL.md", "description: charts"}});
  auto boot = service->skills().ImportGlobalSkillFromArchive(archive);
  ASSERT_TRUE(boot) << boot.error().text();
  ASSERT_EQ(boot->globalSkills.size(), 1u);
  EXPECT_EQ(boot->globalSkills[0].name, "charts.tar");
  EXPECT_EQ(Access::bootstrap(*service).globalSkills.size(), 1u);
  EXPECT_EQ(Access::registry(*service).skills.at("charts.tar").source, "local");
  // Deleting has to clear the cached list as well, or the next bootstrap would still show the
  // skill.
  ASSERT_TRUE(service->skills().DeleteGlobalSkill("charts.tar"));
  EXPECT_TRUE(Access::bootstrap(*service).globalSkills.empty());
  EXPECT_TRUE(Access::registry(*service).skills.empty());
}

// A service whose state writer can be made to fail.
class SkillPersistFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    CanvasServiceOptions options;
    // The hook is given at construction and otherwise does the real write. When failing is set it
    // returns before touching the file, so the last good content stays on disk.
    options.writeStateFile = [this](const std::string& p, const ordered_json& payload, const JSONTexts& texts) -> Status {
      if (failing.load()) return Fail("disk full");
      return writeJSONFileAtomic(p, payload, texts);
    };
    auto made = NewCanvasService(dir.Sub("base"), nullptr, std::move(options));
    ASSERT_TRUE(made) << made.error().text();
    service = std::move(*made);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed, and TearDown runs even then.
    if (service) (void)service->Close();
  }
  std::atomic<bool> failing{false};
  TempDir dir;
  // Declared last, so it is destroyed before the flag its writer reads and the folder it works in.
  std::unique_ptr<CanvasService> service;
};

TEST_F(SkillPersistFailureTest, FailedUpdateAndRemovalRestoreThePreviousVersion) {
  const std::string v1 = dir.Sub("v1.zip");
  const std::string v2 = dir.Sub("v2.zip");
  makeZip(v1, {{"SKILL.md", "# v1"}});
  makeZip(v2, {{"SKILL.md", "# v2"}});
  const std::string folder = service->rootDir() + "/global_skills/market__foo";
  // This install goes through the working writer and gives the state that both failures must lead
  // back to.
  ASSERT_TRUE(service->skills().InstallMarketGlobalSkillFromArchive({"foo", "Foo", "1", "", v1}));
  const json before = registryFile(*service);

  failing = true;
  // The failure must be undone in three places: the folder, the registry file and the registry in
  // memory, which still have to hold version 1.
  auto update = service->skills().InstallMarketGlobalSkillFromArchive({"foo", "Foo", "2", "", v2});
  ASSERT_FALSE(update);
  EXPECT_EQ(ReadFileOrEmpty(folder + "/SKILL.md"), "# v1");
  EXPECT_EQ(registryFile(*service), before);
  EXPECT_EQ(Access::registry(*service).skills.at("market__foo").version, "1");
  auto removal = service->skills().UninstallMarketGlobalSkill("foo");
  ASSERT_FALSE(removal);
  EXPECT_EQ(ReadFileOrEmpty(folder + "/SKILL.md"), "# v1");
  EXPECT_EQ(registryFile(*service), before);
  for (const auto& e : fs::directory_iterator(service->rootDir() + "/tmp")) ADD_FAILURE() << e.path();
  failing = false;
}

}  // namespace
}  // namespace quarnel::canvas
