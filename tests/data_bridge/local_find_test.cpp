// The local find engine on real SQLite files: filters and operators, the limits, the
// in-memory heap and the external merge sort (compared with a plain Python sort of the same
// rows), the run files' folder gone after every find, and failures that return no page.
#include "data_bridge/local_find.h"

#include <algorithm>
#include <filesystem>
#include <limits>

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

// Every budget gives the page a plain full decode and stable sort gives: the strict default
// (run files past 512 rows), an app's 64 MiB, and a small one that a deep page crosses
// part-way. The sort values mix kinds in an order that is consistent (numbers and numeric
// texts by value; other texts, null, missing, lists and booleans as text, all of which sort
// after the numbers' own texts), with ties on every key.
TEST_F(LocalFindTest, EveryBudgetGivesThePlainDecodeAndSort) {
  const char* words[] = {"pear", "Apple", "apple", "Äpfel", "äpfel", "zebra", "<a", "Zed"};
  std::vector<json> rows;
  for (int i = 0; i < 3000; ++i) {
    json o;
    switch (i % 9) {
      case 0: o["k"] = (i * 37) % 211; break;
      case 1: o["k"] = words[(i / 9) % 8]; break;
      case 2: o["k"] = ((i * 13) % 50) + 0.5; break;
      case 3: break;  // missing
      case 4: o["k"] = nullptr; break;
      case 5: o["k"] = std::to_string((i * 7) % 120); break;  // numeric text
      case 6: o["k"] = " " + std::to_string(i % 40) + " "; break;
      case 7: o["k"] = i % 2 == 0 ? json(true) : json::array({i % 3, "x"}); break;
      default: o["k"] = -((i * 11) % 60); break;
    }
    o["g"] = (i * 7) % 5;
    if (i % 4 == 0) o["tag"] = nullptr;
    if (i % 6 == 1) o["tag"] = "t" + std::to_string(i % 3);
    o["name"] = std::string(words[i % 8]) + " " + std::to_string(i % 17);
    o["pad"] = std::string(static_cast<size_t>(40 + (i * 31) % 200), 'p');
    rows.push_back(std::move(o));
  }
  insertObjects(rows);
  insert({"null", "{}", "  "});  // stored texts that decode to an empty object

  // The plain way: every row decoded whole, filtered, stably sorted, cut.
  std::vector<ValueMap> all;
  {
    auto stmt = db_.Prepare("SELECT data_json FROM collection_notes");
    ASSERT_TRUE(stmt);
    while (*stmt->Step()) all.push_back(decodeJSONMap(stmt->ColumnText(0)).value());
  }
  auto plain = [&](const ValueMap& where, const std::vector<DataBridgeFindSort>& sort, int64_t offset,
                   int64_t limit) {
    std::vector<ValueMap> matches;
    for (const auto& o : all) {
      if (rowMatchesWhere(o, where)) matches.push_back(o);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [&](const ValueMap& a, const ValueMap& b) { return compareRows(a, b, sort); });
    DataBridgeFindResult r;
    r.Count = static_cast<int64_t>(matches.size());
    for (int64_t i = offset; i < r.Count && i < offset + limit; ++i) r.Rows.push_back(matches[i]);
    return r;
  };

  auto encoded = [](const std::vector<ValueMap>& objects) {
    std::string out;
    for (const auto& o : objects) out += EncodeJSON(valueToExactJSON(Value(o))) + "\n";
    return out;
  };

  struct Query {
    const char* where;
    std::vector<DataBridgeFindSort> sort;
    int64_t offset;
    int64_t limit;
  } queries[] = {
      {"{}", {{"k", "asc"}}, 0, 100},
      {"{}", {{"k", "desc"}}, 450, 100},
      {"{}", {{"g", "DESC"}, {" k ", "asc"}}, 1200, 500},
      {"{}", {{"k", "asc"}}, 2950, 100},  // the last rows: the page runs out
      {"{}", {{"k", "asc"}}, 5000, 10},   // past the end: no rows, the full count
      {"{}", {{" ", "desc"}}, 7, 20},     // blank fields: scan order alone
      {"{}", {{"missing", "desc"}}, 300, 50},
      {R"({"g": {"gte": 2}})", {{"name", "asc"}, {"k", "desc"}}, 900, 500},
      {R"({"tag": null})", {{"k", "asc"}}, 100, 100},
      {R"({"g": [1, 3], "name": {"like": "%ap%"}})", {{"k", "desc"}}, 0, 500},
      {R"({"k": {"lt": 30, "gte": "-20"}})", {{"k", "asc"}}, 10, 200},
      {R"({"g": {"gte": 2}})", {}, 700, 50},  // no sort: the scan order
      {R"({"k": {"in": "x"}})", {{"k", "asc"}}, 0, 10},
      {R"({"g": {"between": 1}})", {}, 0, 10},
  };
  const LocalFindBudget small{std::numeric_limits<uint64_t>::max(), 48 * 1024};
  int runWrites = 0;
  hooks_.beforeRunWrite = [&] {
    ++runWrites;
    return Status(Ok());
  };
  int smallSpills = 0;
  for (const auto& q : queries) {
    const ValueMap where = *valueFromJSON(ParseJSON(q.where).value()).get<ValueMap>();
    const DataBridgeFindResult want = plain(where, q.sort, q.offset, q.limit);
    struct Budget {
      const char* name;
      LocalFindBudget budget;
    } budgets[] = {{"strict", {}}, {"app", kLocalFindAppBudget}, {"small", small}};
    for (const auto& b : budgets) {
      runWrites = 0;
      auto got = findLocalDataRows(db_, "collection_notes", where, q.limit, q.offset, q.sort, hooks_, b.budget);
      EXPECT_EQ(leftovers(), 0) << "a run folder was left behind";
      ASSERT_TRUE(got) << q.where << " " << b.name << ": " << got.error().message();
      EXPECT_TRUE(got->OK);
      EXPECT_EQ(got->Count, want.Count) << q.where << " offset " << q.offset << " " << b.name;
      EXPECT_EQ(ids(*got), ids(want)) << q.where << " offset " << q.offset << " " << b.name;
      EXPECT_EQ(encoded(got->Rows), encoded(want.Rows)) << q.where << " offset " << q.offset << " " << b.name;
      if (b.budget.heapBytes == kLocalFindAppBudget.heapBytes) EXPECT_EQ(runWrites, 0) << q.where;
      if (b.budget.heapBytes == small.heapBytes && runWrites > 0) ++smallSpills;
    }
  }
  EXPECT_GE(smallSpills, 3);  // the small budget went through run files part-way
}

}  // namespace
}  // namespace quarnel::data_bridge
