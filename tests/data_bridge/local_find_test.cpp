// The local find engine on real SQLite files: filters and operators, the limits, the
// in-memory heap and the external merge sort (compared with a plain Python sort of the same
// rows), the run files' folder gone after every find, and failures that return no page.
#include "data_bridge/local_find.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "data_bridge/local_apps.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/local_find_reference.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::RunShell;
using testing::missingPython;
using testing::referenceSortIds;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;




class LocalFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sqlite::Database::Open(dir_.Sub("app.sqlite"), {.wal = false}).value();
    ASSERT_TRUE(execLocalStatement(db_, localCollectionTableSQL("collection_notes"), "collection_notes"));
  }

  // Stores the texts as rows in order (ids 0, 1, ...).
  void insert(const std::vector<std::string>& texts) {
    auto tx = sqlite::Transaction::Begin(db_);
    ASSERT_TRUE(tx);
    for (const auto& t : texts) {
      ASSERT_TRUE(execSQL(db_, "INSERT INTO collection_notes VALUES (?, ?, 'now', 'now')",
                          {Value(std::to_string(next_++)), Value(t)}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  void insertObjects(const std::vector<json>& objects) {
    std::vector<std::string> texts;
    for (auto o : objects) {
      if (o.is_object() && !o.contains("id")) o["id"] = next_ + static_cast<int64_t>(texts.size());
      texts.push_back(o.dump());
    }
    insert(texts);
  }

  Result<DataBridgeFindResult> find(const json& where, int64_t limit, int64_t offset,
                                    std::vector<DataBridgeFindSort> sort = {}) {
    auto r = findLocalDataRows(db_, "collection_notes", *valueFromJSON(where).get<ValueMap>(), limit, offset, sort,
                               hooks_);
    EXPECT_EQ(leftovers(), 0) << "a run folder was left behind";
    return r;
  }

  static std::vector<std::string> ids(const DataBridgeFindResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.Rows) {
      auto it = row.find("id");
      out.push_back(it == row.end() ? "?" : asString(it->second));
    }
    return out;
  }

  std::vector<std::string> reference(const std::string& field, const std::string& direction, int64_t offset,
                                     int64_t limit) {
    return referenceSortIds(dir_.path(), dir_.Sub("app.sqlite"), "collection_notes", field, direction, offset, limit);
  }

  int leftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("quarnel-data-find-")) ++n;
    }
    return n;
  }

  TempDir dir_;
  TempDir tmp_;
  ScopedEnv tmpEnv_{"TMPDIR", tmp_.path()};
  sqlite::Database db_;
  LocalFindHooks hooks_;
  int64_t next_ = 0;
};

TEST(LocalFindValues, ComparisonsAndOperators) {
  struct Case {
    const char* value;  // JSON; "absent" for a missing field
    const char* op;
    const char* operand;
    bool holds;
  } cases[] = {
      {"\"10\"", "gt", "9", true},   // both numeric
      {"\"10\"", "eq", "10", false},  // a text never equals a number
      {"7", "eq", "7.0", true},
      {"7", "in", "[1, 7.0]", true},
      {"7", "in", "7", false},  // an operand that is not a list
      {"\"Äpfel\"", "like", "\"%äp%\"", true},
      {"\"abc\"", "like", "\"%%\"", true},
      {"absent", "like", "\"%%\"", true},
      {"\"a%b\"", "like", "\"a%b\"", true},
      {"\"axb\"", "like", "\"a%b\"", false},  // "%" inside is a plain character
      {"\"a_b\"", "like", "\"a_b\"", true},
      {"\"axb\"", "like", "\"a_b\"", false},
      {"\"Hello World\"", "contains", "\"O W\"", true},
      {"\"b\"", "gte", "\"B\"", true},
      {"\"b\"", "lt", "\"C\"", true},
      {"absent", "lt", "\"<o\"", true},  // "<nil>" < "<o"
      {"null", "eq", "null", true},
      {"absent", "ne", "null", false},
      {"5", " EQ ", "5", true},
      {"5", "regex", "5", false},
      {"[1, 2]", "eq", "[1, 2.0]", true},
      {"{\"a\": 1}", "eq", "{\"a\": 1}", true},
      {"\"nan\"", "gt", "1", false},  // NaN compares equal to anything
      {"\"nan\"", "gte", "1", true},
  };
  for (const auto& c : cases) {
    const Value v = std::string_view(c.value) == "absent" ? Value() : parseJSONValue(c.value).value();
    EXPECT_EQ(matchOperator(v, c.op, parseJSONValue(c.operand).value()), c.holds)
        << c.value << " " << c.op << " " << c.operand;
  }
  EXPECT_EQ(compareComparable(Value(), Value("<nil>")), 0);
  EXPECT_EQ(compareComparable(Value("Ä"), Value("ä")), 0);
}

TEST_F(LocalFindTest, FiltersLimitsAndPlainPages) {
  insertObjects({{{"name", "Ann"}, {"age", 30}, {"tag", nullptr}},
                 {{"name", "bob"}, {"age", "40"}},
                 {{"name", "Cy"}, {"age", 20}, {"tag", "x"}},
                 {{"name", "dee"}}});
  struct Case {
    const char* where;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"tag": null})", {"0", "1", "3"}},  // null matches null and absent
      {R"({"name": ["Ann", "Cy"]})", {"0", "2"}},
      {R"({"age": {"gte": 30}})", {"0", "1", "3"}},  // a missing age is the text "<nil>", above "30"
      {R"({"age": {"gt": 10, "lt": 35}})", {"0", "2"}},
      {R"({"age": {}})", {"0", "1", "2", "3"}},
      {R"({"age": {"between": 1}})", {}},
      {R"({"name": {"like": "%%"}, "tag": "x"})", {"2"}},
      {R"({"name": "ann"})", {}},  // equality keeps case
  };
  for (const auto& c : cases) {
    auto r = find(ParseJSON(c.where).value(), 10, 0);
    ASSERT_TRUE(r) << c.where << ": " << r.error().message();
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(ids(*r), c.ids) << c.where;
    EXPECT_EQ(r->Count, static_cast<int64_t>(c.ids.size())) << c.where;
  }
  // An offset past the matches: no rows, the full count.
  auto past = find(ParseJSON(R"({"tag": null})").value(), 10, 7);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Rows.empty());
  EXPECT_EQ(past->Count, 3);
  // Neither filter nor sort: the table's count and scan order; a negative offset is 0.
  auto plain = find(json::object(), 2, -3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids(*plain), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(plain->Count, 4);
  auto offset = find(json::object(), 2, 3);
  EXPECT_EQ(ids(*offset), std::vector<std::string>{"3"});

  // Limits: 0, -5 and 501 give 100; 500 stays.
  std::vector<json> more(600, json{{"k", 1}});
  insertObjects(more);
  for (int64_t limit : {0, -5, 501}) {
    EXPECT_EQ(find(json::object(), limit, 0)->Rows.size(), 100u) << limit;
    EXPECT_EQ(find(json{{"k", 1}}, limit, 0)->Rows.size(), 100u) << limit;
  }
  EXPECT_EQ(find(json::object(), 500, 0)->Rows.size(), 500u);
}

TEST_F(LocalFindTest, TiesKeepScanOrderAndMissingFieldsAreNil) {
  insertObjects({{{"k", 2}}, {{"k", 1}}, {{"k", 2}}, {{"x", 0}}, {{"k", "<a"}}, {{"k", 1}}});
  // Numbers first among themselves; "<a" < "<nil>" as text; a number against text compares
  // as text ("1" < "<").
  auto asc = find(json::object(), 10, 0, {{"k", "asc"}});
  ASSERT_TRUE(asc);
  EXPECT_EQ(ids(*asc), (std::vector<std::string>{"1", "5", "0", "2", "4", "3"}));
  auto desc = find(json::object(), 10, 0, {{" k ", "DESC"}});
  ASSERT_TRUE(desc);
  EXPECT_EQ(ids(*desc), (std::vector<std::string>{"3", "4", "0", "2", "1", "5"}));
  // Blank fields order by scan order alone.
  auto blank = find(json::object(), 10, 1, {{" ", "desc"}});
  EXPECT_EQ(ids(*blank), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(LocalFindTest, HeapAndRunFilesGiveTheReferencePage) {
  REQUIRE_COMPONENT(missingPython());
  int runWrites = 0;
  hooks_.beforeRunWrite = [&] {
    ++runWrites;
    return Status(Ok());
  };
  std::vector<json> rows;
  const char* words[] = {"pear", "Apple", "apple", "Äpfel", "zebra", "10", "9.5", " 42 "};
  for (int i = 0; i < 700; ++i) {
    json o{{"id", "r" + std::to_string(i)}};
    switch (i % 5) {
      case 0: o["k"] = (i * 37) % 101; break;
      case 1: o["k"] = words[i % 8]; break;
      case 2: o["k"] = (i % 13) + 0.25; break;
      case 3: break;  // missing
      default: o["k"] = nullptr;
    }
    rows.push_back(o);
  }
  insertObjects(rows);
  for (const char* direction : {"asc", "desc"}) {
    runWrites = 0;
    auto heap = find(json::object(), 100, 412, {{"k", direction}});
    ASSERT_TRUE(heap) << heap.error().message();
    EXPECT_EQ(runWrites, 0);
    EXPECT_EQ(ids(*heap), reference("k", direction, 412, 100)) << direction;
    EXPECT_EQ(heap->Count, 700);
    auto runs = find(json::object(), 100, 413, {{"k", direction}});
    ASSERT_TRUE(runs) << runs.error().message();
    EXPECT_GT(runWrites, 0);
    EXPECT_EQ(ids(*runs), reference("k", direction, 413, 100)) << direction;
    // The two pages overlap by all but one row.
    const auto a = ids(*heap);
    const auto b = ids(*runs);
    ASSERT_EQ(a.size(), 100u);
    ASSERT_EQ(b.size(), 100u);
    EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), std::vector<std::string>(b.begin(), b.end() - 1));
  }
}

TEST_F(LocalFindTest, LargeObjectsSwitchToRunFilesPartWay) {
  REQUIRE_COMPONENT(missingPython());
  int runWrites = 0;
  hooks_.beforeRunWrite = [&] {
    ++runWrites;
    return Status(Ok());
  };
  std::vector<json> rows;
  for (int i = 0; i < 300; ++i) {
    const size_t pad = i == 150 ? 300 * 1024 : 2000;  // one object alone past 256 KiB
    rows.push_back({{"id", "r" + std::to_string(i)}, {"k", (i * 7919) % 97}, {"pad", std::string(pad, 'x')}});
  }
  insertObjects(rows);
  auto r = find(json::object(), 50, 40, {{"k", "desc"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(runWrites, 1);
  EXPECT_EQ(ids(*r), reference("k", "desc", 40, 50));
}

TEST_F(LocalFindTest, ManyRowsMergeOverSeveralLevels) {
  REQUIRE_COMPONENT(missingPython());
  std::vector<json> rows;
  for (int i = 0; i < 20000; ++i) {
    json o{{"id", "r" + std::to_string(i)}};
    if (i % 10 == 0) {
      o["k"] = "t" + std::to_string(i % 37);
    } else {
      o["k"] = (static_cast<int64_t>(i) * 7919) % 5003;
    }
    rows.push_back(std::move(o));
  }
  insertObjects(rows);
  auto r = find(json::object(), 100, 15000, {{"k", "asc"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Count, 20000);
  EXPECT_EQ(ids(*r), reference("k", "asc", 15000, 100));
}

TEST_F(LocalFindTest, FailuresReturnNoPageAndLeaveNoFolder) {
  std::vector<json> rows(600, json{{"k", 1}});
  insertObjects(rows);
  hooks_.beforeRunWrite = [] { return Status(Fail("disk full")); };
  auto failed = find(json::object(), 100, 500, {{"k", "asc"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  hooks_.beforeRunWrite = nullptr;
  // A stored list fails the find, by either path.
  insert({"[1, 2]"});
  for (int64_t offset : {0, 500}) {
    auto list = find(json{{"k", 1}}, 100, offset, {{"k", "asc"}});
    ASSERT_FALSE(list) << offset;
  }
  auto plain = find(json::object(), 100, 595);
  ASSERT_FALSE(plain);
}

TEST_F(LocalFindTest, ARunCutShortFailsTheMerge) {
  std::vector<json> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({{"k", i % 7}, {"pad", std::string(1000, 'x')}});
  insertObjects(rows);  // about 1 KB each: three runs, merged when the page is read
  int created = 0;
  hooks_.beforeRunWrite = [&]() -> Status {
    if (++created != 4) return Ok();
    // The merge's inputs are open and their first buffers read: cut the first run short.
    for (const auto& dir : fs::directory_iterator(tmp_.path())) fs::resize_file(dir.path() / "0.run", 40000);
    return Ok();
  };
  auto r = find(json::object(), 100, 500, {{"k", "desc"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(created, 4);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace quarnel::data_bridge
