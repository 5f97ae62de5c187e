// The recent projects list: summaries, order, pins, paging and removal.
#include <fmt/format.h>

#include <algorithm>

#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;

// The three times come last and default to empty, so a case spells out just the ones it tests.
// Kind and type are fixed, so entries differ just in the id, name and times given.
CanvasRecentProject entry(std::string id, std::string name, std::string updatedAt, std::string lastOpenedAt = "",
                          std::string pinnedAt = "") {
  CanvasRecentProject e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.kind = "web";
  e.projectType = "html";
  e.updatedAt = std::move(updatedAt);
  e.lastOpenedAt = std::move(lastOpenedAt);
  e.pinnedAt = std::move(pinnedAt);
  return e;
}

// Reduces a list to its ids in order, so one comparison checks order, length and duplicates
// together.
std::vector<std::string> ids(const std::vector<CanvasRecentProject>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

TEST(CanvasRecentOrder, PinsThenTimesThenNames) {
  struct Case {
    const char* name;
    std::vector<CanvasRecentProject> list;
    std::vector<std::string> order;
  };
  // The rows go down the sort keys: pin time, sort time, then lower-cased name, with later times
  // first. In the second row a text comparison would rank 05Z as later than 05.1Z, since a dot
  // sorts before Z, but as an instant 05.1 is later and b leads. In the zone row 09:00+08:00 is
  // 01:00Z, an hour before 02:00Z, so b leads again. Times that do not parse are compared as text,
  // larger first, and sit below those that do.
  const Case cases[] = {
      {"pinned first, later pin first",
       {entry("a", "a", "2026-05-01T00:00:00Z"), entry("b", "b", "2020-01-01T00:00:00Z", "", "2026-01-01T00:00:00Z"),
        entry("c", "c", "2020-01-01T00:00:00Z", "", "2026-02-01T00:00:00Z")},
       {"c", "b", "a"}},
      {"pin times as instants: trailing zeros are dropped in the stored form",
       {entry("a", "a", "", "", "2026-01-01T00:00:05Z"), entry("b", "b", "", "", "2026-01-01T00:00:05.1Z")},
       {"b", "a"}},
      {"sort time is updatedAt, else lastOpenedAt",
       {entry("a", "a", "", "2026-03-01T00:00:00Z"), entry("b", "b", "2026-02-01T00:00:00Z", "2026-04-01T00:00:00Z")},
       {"a", "b"}},
      {"instants across zone offsets",
       {entry("a", "a", "2026-03-01T09:00:00+08:00"), entry("b", "b", "2026-03-01T02:00:00Z")},
       {"b", "a"}},
      {"seconds and nanoseconds forms of one instant go on to the names",
       {entry("b", "Beta", "2026-03-01T00:00:00Z", "x"), entry("a", "alpha", "2026-03-01T00:00:00.000Z", "x")},
       {"a", "b"}},
      {"equal lastOpenedAt: lower-cased name",
       {entry("z", "Zed", "", "2026-01-01T00:00:00Z"), entry("y", "apple", "", "2026-01-01T00:00:00Z"),
        entry("x", "Banana", "", "2026-01-01T00:00:00Z")},
       {"y", "x", "z"}},
      {"unparsable times compare as text",
       {entry("a", "a", "tomorrow"), entry("b", "b", "yesterday")},
       {"b", "a"}},
      {"a time that does not parse is older than any that does",
       {entry("a", "a", "tomorrow"), entry("b", "b", "2020-01-01T00:00:00Z"), entry("c", "c", "yesterday")},
       {"b", "c", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = c.list;
    sortCanvasRecentProjects(list);
    EXPECT_EQ(ids(list), c.order);
  }
}

TEST(CanvasRecentOrder, EntriesFromProjectsAndMerging) {
  struct Case {
    const char* kind;
    const char* type;
    const char* description;
  };
  const Case cases[] = {
      {"web", "html", "单文件 HTML / 静态网页"}, {"web", "react", "Vite React 项目"},
      {"web", "blank", "空白项目工作区"},         {"web", "markdown", "Markdown 编辑画布"},
      {"web", "wechat", "微信聊天记录与 AI 分析"}, {"web", "whatsapp", "WhatsApp聊天记录与 AI 分析"},
      {"image", "image", "图片画布"},              {"web", "qnapp", ""},
      {"image", "mystery", "图片画布"},            {"web", " html", ""},
  };
  // The text is chosen by exact type: html with a leading blank finds none and gives an empty
  // text, so the type is not trimmed here. An unknown type of kind image falls back to the image
  // text, while an unknown web type such as qnapp stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.type);
    CanvasProject p;
    p.id = "p";
    p.kind = c.kind;
    p.projectType = c.type;
    EXPECT_EQ(canvasRecentProjectFromProject(p).description, c.description);
  }

  CanvasProject p;
  p.id = " canvas-1 ";
  p.name = " Name ";
  p.rootPath = "/data/projects/canvas-1/workspace";
  p.updatedAt = " 2026-01-02T00:00:00Z ";
  CanvasRecentProject made = canvasRecentProjectFromProject(p);
  EXPECT_EQ(made.id, "canvas-1");
  EXPECT_EQ(made.name, "Name");
  EXPECT_TRUE(made.canMigrateDirectory) << "still in its temporary folder";
  EXPECT_EQ(made.updatedAt, "2026-01-02T00:00:00Z");

  // The stored entry holds what the fresh summary lacks, a pin and a last opened time, and a true
  // flag where the summary has false. Texts merge by taking the summary's unless it is empty, but
  // a flag has no empty value, so false must overwrite true.
  CanvasRecentProject stored = entry("canvas-1", "Old", "", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  stored.directoryMigrated = true;
  CanvasRecentProject merged = mergeCanvasRecentProjectSummary(stored, made);
  EXPECT_EQ(merged.name, "Name");
  EXPECT_EQ(merged.pinnedAt, "2026-01-01T00:00:00Z") << "the pin survives";
  EXPECT_EQ(merged.lastOpenedAt, "2025-01-01T00:00:00Z") << "an empty text is filled";
  EXPECT_FALSE(merged.directoryMigrated) << "flags come from the summary";
  EXPECT_EQ(mergeCanvasRecentProjectSummary(CanvasRecentProject{}, made).name, "Name");
  EXPECT_EQ(mergeCanvasRecentProjectSummary(stored, CanvasRecentProject{}).name, "Old");
}

class RecentListTest : public PersistenceTest {};

TEST_F(RecentListTest, SummariesAreDeduplicatedAndRefreshedFromTheCache) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  // The first two ids are equal once trimmed, and the entry with no id is dropped, so four stored
  // entries become two summaries.
  PersistenceTestPeer::setRecent(*s, {entry("a", "first", "2026-01-01T00:00:00Z"),
                                      entry(" a ", "second", "2026-01-01T00:00:00Z"),
                                      entry("", "no id", "2026-01-01T00:00:00Z"),
                                      entry("b", "", "2026-01-02T00:00:00Z", "", "2026-01-03T00:00:00Z")});
  CanvasProject b = project("b", "Cached B");
  b.updatedAt = "2026-02-01T00:00:00Z";
  PersistenceTestPeer::putCached(*s, b);
  auto list = PersistenceTestPeer::summaries(*s);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(list[0].name, "Cached B") << "a cached project shows its own name";
  EXPECT_EQ(list[0].pinnedAt, "2026-01-03T00:00:00Z");
  EXPECT_EQ(list[1].name, "second") << "a later entry of one id replaces an earlier one";

  // Touching a project keeps one entry for it, first among its ties, with its pin.
  b.name = "Renamed";
  PersistenceTestPeer::touch(*s, b);
  auto stored = PersistenceTestPeer::storedRecent(*s);
  // This counts in the stored list itself, since the summaries drop duplicates and would hide a
  // second entry.
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& e) { return e.id == "b"; }), 1);
  EXPECT_EQ(stored[0].name, "Renamed");
  EXPECT_EQ(stored[0].pinnedAt, "2026-01-03T00:00:00Z");

  CanvasProject c = project("c", "Newest");
  c.updatedAt = "2027-01-01T00:00:00Z";
  PersistenceTestPeer::touch(*s, c);
  EXPECT_EQ(ids(PersistenceTestPeer::summaries(*s)), (std::vector<std::string>{"b", "c", "a"}))
      << "newest unpinned after every pinned entry";
}

TEST_F(RecentListTest, PagingAdjustsItsArguments) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  std::vector<CanvasRecentProject> list;
  // Entry i is updated at second i, so the newest, p24, comes first and the item at offset n is
  // p(24 - n).
  for (int i = 0; i < 25; ++i) list.push_back(entry(fmt::format("p{:02d}", i), "n", fmt::format("2026-01-01T00:00:{:02d}Z", i)));
  PersistenceTestPeer::setRecent(*s, list);
  struct Case {
    int offset, limit;
    int wantOffset, wantLimit;
    size_t items;
    const char* first;
  };
  // A negative offset becomes 0 and a limit of 0 or less becomes 20, while an offset past the end
  // and a limit of 1000 are reported back as given. Offset 20 leaves 25 - 20 = 5 items starting at
  // p04; offset 3 with limit 2 gives p21 and p20.
  const Case cases[] = {
      {-5, 0, 0, 20, 20, "p24"}, {20, 20, 20, 20, 5, "p04"}, {25, 5, 25, 5, 0, ""},
      {99, -1, 99, 20, 0, ""},   {3, 2, 3, 2, 2, "p21"},     {0, 1000, 0, 1000, 25, "p24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.offset, c.limit));
    auto page = s->ListRecentProjects(c.offset, c.limit);
    EXPECT_EQ(page.offset, c.wantOffset);
    EXPECT_EQ(page.limit, c.wantLimit);
    EXPECT_EQ(page.total, 25);
    ASSERT_EQ(page.items.size(), c.items);
    if (c.items > 0) {
      EXPECT_EQ(page.items[0].id, c.first);
    }
    // An empty page must still turn into a JSON array rather than null.
    json j = page;
    EXPECT_TRUE(j["items"].is_array());
  }
}

TEST_F(RecentListTest, PinningIsLimitedToTwentyAndPersisted) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  std::vector<CanvasRecentProject> list;
  // Twenty-one entries with equal times are one more than the pin limit, so p20 is left to be
  // refused.
  for (int i = 0; i < 21; ++i) list.push_back(entry(fmt::format("p{:02d}", i), "n", "2026-01-01T00:00:00Z"));
  PersistenceTestPeer::setRecent(*s, list);
  for (int i = 0; i < 20; ++i) {
    // Moving the clock gives each pin its own time, and steps of one and a half seconds make some
    // of the times fractional.
    clock.Advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(s->SetRecentProjectPinned(fmt::format("p{:02d}", i), true).has_value()) << i;
  }
  // The order is saved and the probe reset just before the refused call, so the checks after it
  // see that call's effects alone.
  const auto before = PersistenceTestPeer::storedRecent(*s);
  probe.reset();
  auto refused = s->SetRecentProjectPinned("p20", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "最多可置顶 20 个画布");
  EXPECT_EQ(probe.total(), 0);
  EXPECT_EQ(ids(PersistenceTestPeer::storedRecent(*s)), ids(before)) << "nothing changed";

  // Re-pinning one of the twenty renews its time and puts it on top.
  clock.Advance(std::chrono::seconds(1));
  // The limit applies to new pins: p05 already holds one of the twenty places, so pinning it again
  // passes although the list is full.
  auto renewed = s->SetRecentProjectPinned(" p05 ", true);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_EQ(renewed->recentProjects[0].id, "p05");
  EXPECT_EQ(renewed->recentProjects[0].pinnedAt, FormatRFC3339NanoUTC(clock.Now()));
  EXPECT_EQ(renewed->recentProjectsTotal, 21);
  EXPECT_EQ(readJSON(statePath())["recentProjects"][0]["id"], "p05");

  ASSERT_TRUE(s->SetRecentProjectPinned("p05", false).has_value());
  ASSERT_TRUE(s->SetRecentProjectPinned("p20", true).has_value()) << "a free place again";

  auto blank = s->SetRecentProjectPinned("  ", true);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "画布 ID 不能为空");
  auto unknown = s->SetRecentProjectPinned("nowhere", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "最近画布不存在");

  // A cached project without an entry gets one.
  PersistenceTestPeer::putCached(*s, project("cachedonly", "Cached"));
  // Twenty pins are in place again, so this call passes false, which needs no free place; the new
  // entry still raises the total from 21 to 22.
  ASSERT_TRUE(s->SetRecentProjectPinned("cachedonly", false).has_value());
  EXPECT_EQ(s->ListRecentProjects(0, 100).total, 22);
}

TEST_F(RecentListTest, RemovingAndClearingPersistAtOnce) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  PersistenceTestPeer::setRecent(*s, {entry("a", "a", "2026-01-01T00:00:00Z"), entry("b", "b", "2026-01-02T00:00:00Z")});
  ASSERT_TRUE(s->RemoveRecentProject("   ").has_value());
  EXPECT_EQ(probe.total(), 0) << "a blank id does nothing";
  ASSERT_TRUE(s->RemoveRecentProject(" a ").has_value());
  EXPECT_EQ(readJSON(statePath())["recentProjects"].size(), 1u);
  ASSERT_TRUE(s->ClearRecentProjects().has_value());
  // Clearing drops the key from the state file; an empty array is not left in its place.
  EXPECT_FALSE(readJSON(statePath()).contains("recentProjects"));

  probe.failFile("state.json", true);
  PersistenceTestPeer::setRecent(*s, {entry("c", "c", "2026-01-01T00:00:00Z")});
  // Writing state.json now fails, so the call returns the error, but the list in memory is already
  // empty and is not put back.
  Status failed = s->ClearRecentProjects();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(PersistenceTestPeer::storedRecent(*s).empty()) << "memory keeps the change";
}

}  // namespace
}  // namespace quarnel::canvas
