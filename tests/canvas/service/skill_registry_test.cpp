// The skill registry and the skill lists of the Canvas.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "canvas_tools/skills.h"
#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;
namespace ct = canvas_tools;

// Sets the modification time of a path (seconds since the epoch).
void setMTime(const std::string& p, int64_t secs) {
  // utimensat takes the access time first and the modification time second; both get the same
  // second here. With AT_SYMLINK_NOFOLLOW a link would itself be stamped, not its target. A failed
  // ASSERT leaves only this helper, so the calling test still runs on.
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(CanvasSkillNames, SanitisingParsingAndKeys) {
  // Case is kept, outer blanks and underscores go, and a blank or slash inside becomes an
  // underscore: "  a b/c  " gives a_b_c, while the inner double underscore of "_x__y_" stays.
  // Where nothing usable is left, as with "...", the name falls back to imported_skill.
  const std::pair<const char*, const char*> sanitized[] = {
      {"...", "imported_skill"}, {"  a b/c  ", "a_b_c"}, {"Report-Tool", "Report-Tool"}, {"图表 工具", "imported_skill"},
      {"_x__y_", "x__y"},
  };
  for (const auto& [in, want] : sanitized) EXPECT_EQ(ct::sanitizeCanvasSkillName(in), want) << in;

  struct Parsed {
    const char* id;
    const char* scope;
    const char* name;
    bool ok;
  };
  // The split is at the first colon, so in "project:a:b" the second colon belongs to the name and
  // is sanitised to a_b. Without a colon the text comes back as the name with ok false. An unknown
  // scope turns into project and an empty name into imported_skill, and both still count as ok.
  const Parsed parsed[] = {
      {"GLOBAL:x y", "global", "x_y", true}, {"notes", "", "notes", false}, {"  ", "", "", false},
      {"project:a:b", "project", "a_b", true}, {"weird:", "project", "imported_skill", true},
  };
  for (const auto& p : parsed) {
    SCOPED_TRACE(p.id);
    auto got = ct::parseCanvasSkillID(p.id);
    EXPECT_EQ(got.scope, p.scope);
    EXPECT_EQ(got.name, p.name);
    EXPECT_EQ(got.ok, p.ok);
  }
  // The key is the last path component in lower case. The registry lookups further down rely on
  // this: folder New is found under "new", Report-Tool under "report-tool".
  EXPECT_EQ(ct::canvasSkillRegistryKey("/x/global_skills/Report-Tool"), "report-tool");
  EXPECT_EQ(ct::canvasSkillRootPath("  /p/workspace "), "/p/workspace/skills");
  EXPECT_EQ(ct::canvasSkillRootPath("  "), "");
}

TEST(CanvasSkillNames, SummariesFromSkillFiles) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* summary;
  };
  // A description line wins over a heading, in any letter case and with or without the --- fences;
  // blanks and both layers of quotes are stripped from its value. Otherwise a heading supplies the
  // summary, even at level two and after plain text. A bare "#" gives an empty summary.
  const Case cases[] = {
      {"---\nname: x\nDescription: Draws charts\n---\n# Title\n", "Draws charts"},
      {"  description:  \"'Quoted'\"  \n", "Quoted"},
      {"intro\n## Chart notes\n", "Chart notes"},
      {"no heading\nat all\n", ""},
      {"#\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case overwrites the same file, so a summary remembered by path would fail the next
    // case.
    WriteFileOrDie(dir.Sub("SKILL.md"), c.content);
    EXPECT_EQ(ct::skillSummaryFromFile(dir.Sub("SKILL.md")), c.summary);
  }
  EXPECT_EQ(ct::skillSummaryFromFile(dir.Sub("missing.md")), "");
}

class SkillRegistryTest : public PersistenceTest {
 protected:
  std::string globalDir() const { return root() + "/global_skills"; }
  void addGlobal(const std::string& folder, int64_t mtime, const std::string& content = "# Skill\n") {
    WriteFileOrDie(globalDir() + "/" + folder + "/SKILL.md", content);
    // The stamp has to come after the write, because creating SKILL.md inside the folder changes
    // the folder's own modification time, which the scans use as import time.
    setMTime(globalDir() + "/" + folder, mtime);
  }
};

TEST_F(SkillRegistryTest, LoadedSequencesOnlyGrow) {
  // The stored counter, 2, lies below sequences already in use, 3 and 7, and the schema version is
  // out of date as well; loading has to raise both.
  WriteFileOrDie(root() + "/skill_registry.json", R"({"schemaVersion": 0, "nextInstallSequence": 2, "skills": {
      "a": {"directory": "A", "source": "local", "installedAt": "t", "installSequence": 3},
      "b": {"directory": "B", "source": "market", "installedAt": "t", "installSequence": 7}}})");
  auto s = make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->skills().skillRegistry().schemaVersion, 1);
  // The counter holds the last sequence given out, not the next free one: the highest of 2, 3 and
  // 7 is 7, and the registration below then gets 8.
  EXPECT_EQ(s->skills().skillRegistry().nextInstallSequence, 7u);
  ASSERT_TRUE(PersistenceTestPeer::registerGlobal(*s, globalDir() + "/New", "", "", false).has_value());
  auto registry = s->skills().skillRegistry();
  EXPECT_EQ(registry.skills.at("new").installSequence, 8u);
  EXPECT_EQ(registry.skills.at("new").source, "local");
  EXPECT_EQ(registry.skills.at("new").packageSha256, "abcdef");
  // The exact match holds because nothing in this test advances the clock.
  EXPECT_EQ(registry.skills.at("new").installedAt, FormatRFC3339NanoUTC(clock.Now()));
  // Re-registering with keep holds the sequence; without keep it takes the next one.
  ASSERT_TRUE(PersistenceTestPeer::registerGlobal(*s, globalDir() + "/New", "market", "m1", true).has_value());
  EXPECT_EQ(s->skills().skillRegistry().skills.at("new").installSequence, 8u);
  ASSERT_TRUE(PersistenceTestPeer::registerGlobal(*s, globalDir() + "/New", "market", "m1", false).has_value());
  EXPECT_EQ(s->skills().skillRegistry().skills.at("new").installSequence, 9u);
  const json saved = readJSON(root() + "/skill_registry.json");
  // The registration with keep left the counter at 8 and the one without raised it to 9, so the
  // file must already hold the result of the last call.
  EXPECT_EQ(saved["nextInstallSequence"], 9);
  EXPECT_EQ(saved["skills"]["new"]["marketSkillId"], "m1");
  EXPECT_FALSE(PersistenceTestPeer::registerGlobal(*s, "", "", "", false).has_value());
}

TEST_F(SkillRegistryTest, TheGlobalScanRegistersFoldersByImportTimeAndForgetsRemovedOnes) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  // The newer folder is created first, so creation order cannot explain the sequences: Older has
  // the earlier time and gets 1, Report-Tool gets 2.
  addGlobal("Report-Tool", 1'700'000'200, "description: Reports\n");
  addGlobal("Older", 1'700'000'100);
  // Three things the scan must pass over: a folder whose name sanitising would change to My_Tool,
  // a plain file, and a symbolic link to a folder that is itself listed.
  WriteFileOrDie(globalDir() + "/My Tool/SKILL.md", "# not listed\n");
  WriteFileOrDie(globalDir() + "/loose.md", "a file, not a folder");
  std::filesystem::create_directory_symlink(globalDir() + "/Older", globalDir() + "/Linked");

  auto skills = PersistenceTestPeer::scanGlobal(*s);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].id, "global:Report-Tool") << "the newer folder got the higher sequence";
  EXPECT_EQ(skills[0].name, "Report-Tool");
  EXPECT_EQ(skills[0].directory, "@global-skills/Report-Tool");
  EXPECT_EQ(skills[0].skillPath, "@global-skills/Report-Tool/SKILL.md");
  EXPECT_EQ(skills[0].summary, "Reports");
  EXPECT_EQ(skills[0].installSequence, 2u);
  EXPECT_EQ(skills[0].source, "local");
  EXPECT_EQ(skills[1].id, "global:Older");
  EXPECT_EQ(skills[1].installSequence, 1u);
  // The import time comes from the folder's modification time, not from the service's clock.
  EXPECT_EQ(skills[1].importedAt, FormatRFC3339(SystemTime(std::chrono::seconds(1'700'000'100))));
  auto registry = s->skills().skillRegistry();
  ASSERT_EQ(registry.skills.size(), 2u);
  EXPECT_EQ(registry.skills.at("report-tool").directory, "Report-Tool");

  // Removed by hand: after the next filling scan its entry is gone and the registry saved.
  std::filesystem::remove_all(globalDir() + "/Older");
  EXPECT_EQ(PersistenceTestPeer::scanGlobal(*s).size(), 2u) << "answered from the cache";
  // Only a scan that reads the folder again prunes entries, so the cached list has to be dropped
  // first.
  PersistenceTestPeer::invalidateGlobalSkills(*s);
  ASSERT_EQ(PersistenceTestPeer::scanGlobal(*s).size(), 1u);
  EXPECT_EQ(readJSON(root() + "/skill_registry.json")["skills"].size(), 1u);
}

TEST_F(SkillRegistryTest, AGlobalFolderThatCannotBeListedKeepsEveryEntry) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  addGlobal("Charts", 1'700'000'000);
  // The market id cannot be rebuilt from the folder. If the entry were lost, a later scan could
  // only register the skill afresh without it, which is what the checks below would notice.
  ASSERT_TRUE(PersistenceTestPeer::registerGlobal(*s, globalDir() + "/Charts", "market", "charts-1", false).has_value());
  ASSERT_EQ(PersistenceTestPeer::scanGlobal(*s).size(), 1u);

  // The folder is replaced by a file: it exists but cannot be listed.
  std::filesystem::remove_all(globalDir());
  WriteFileOrDie(globalDir(), "not a folder");
  PersistenceTestPeer::invalidateGlobalSkills(*s);
  EXPECT_TRUE(PersistenceTestPeer::scanGlobal(*s).empty());
  EXPECT_EQ(s->skills().skillRegistry().skills.at("charts").marketSkillId, "charts-1") << "market id and sequence kept";
  EXPECT_EQ(readJSON(root() + "/skill_registry.json")["skills"].size(), 1u);

  // The cache was not filled: once the folder is back the skill shows again.
  std::filesystem::remove(globalDir());
  addGlobal("Charts", 1'700'000'000);
  // No invalidate call precedes this scan. Had the failed scan cached its empty list, that list
  // would be returned here and the size check would fail.
  auto back = PersistenceTestPeer::scanGlobal(*s);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].marketSkillId, "charts-1");

  // A folder that is simply missing removes the entries.
  std::filesystem::remove_all(globalDir());
  PersistenceTestPeer::invalidateGlobalSkills(*s);
  EXPECT_TRUE(PersistenceTestPeer::scanGlobal(*s).empty());
  EXPECT_TRUE(s->skills().skillRegistry().skills.empty());
}

TEST_F(SkillRegistryTest, ACanvasKeepsItsSelectionAcrossRescans) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  addGlobal("Maps", 1'700'000'000);
  CanvasProject p = project("web1");
  p.rootPath = dir.Sub("proj/workspace");
  WriteFileOrDie(p.rootPath + "/skills/charts/SKILL.md", "# Charts\n");
  WriteFileOrDie(p.rootPath + "/skills/tables/SKILL.md", "# Tables\n");
  // charts is stamped 500 seconds before tables, which is why tables comes first among the project
  // skills.
  setMTime(p.rootPath + "/skills/charts", 1'700'000'000);
  setMTime(p.rootPath + "/skills/tables", 1'700'000'500);

  auto first = PersistenceTestPeer::scanProject(*s, p);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, "global:Maps") << "global skills first";
  EXPECT_EQ(first[1].id, "project:tables") << "then later import first";
  EXPECT_EQ(first[2].id, "project:charts");
  for (const auto& skill : first) EXPECT_FALSE(skill.selected);

  // The user selects charts (stored with only its name and directory) and the global one.
  CanvasProjectSkill charts;
  charts.scope = "project";
  charts.name = "charts";
  charts.directory = "skills/charts";
  charts.selected = true;
  // This is earlier than the folder's own time, which falls in 2023, so the scan has to choose
  // between the two.
  charts.importedAt = "2020-01-01T00:00:00Z";
  CanvasProjectSkill maps = first[0];
  maps.selected = true;
  // The scan takes the earlier selection from p.skills. The order here, charts before maps,
  // differs from the scan's order and must not affect the result.
  p.skills = {charts, maps};
  auto second = PersistenceTestPeer::scanProject(*s, p);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_TRUE(second[0].selected);
  EXPECT_EQ(second[2].id, "project:charts");
  EXPECT_TRUE(second[2].selected);
  EXPECT_EQ(second[2].importedAt, "2020-01-01T00:00:00Z") << "the earlier import time is kept";
  EXPECT_FALSE(second[1].selected);

  // A selected skill whose folder was removed drops out.
  std::filesystem::remove_all(p.rootPath + "/skills/charts");
  // The result is handed back as the stored list, so it still holds charts as selected. The folder
  // on disk decides: only Maps and tables remain.
  p.skills = second;
  auto third = PersistenceTestPeer::scanProject(*s, p);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1].id, "project:tables");
}

}  // namespace
}  // namespace quarnel::canvas
