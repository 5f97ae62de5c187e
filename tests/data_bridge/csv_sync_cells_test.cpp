// What a CSV sync stores for each kind of cell, read back by the independent readers
// (@duckdb/node-api for DuckDB files, the sqlite3 tool for SQLite files): integers with a
// sign or blanks around them, numbers in exponent form, boolean words in any case, the three
// time forms (fractions dropped, offsets kept as instants in DuckDB and as text in SQLite),
// quoted texts with commas and line ends, and blank cells. The same rows once (one reader)
// and in a file large enough to be read in parts; the rows keep the file's order.
#include <gtest/gtest.h>

#include "data_bridge/dataset_fixture.h"

namespace quarnel::data_bridge {
namespace {

class CsvSyncCells : public DatasetTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CsvSyncCells, EveryKindOfCellIsStoredAsOneReaderWouldStoreIt) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string storage = GetParam();
  const char* block[] = {
      ",+7,0.25,t,2024-01-31,\" spaced \"\n",
      ",-8,1e3,FALSE,2024-02-01 08:30:00.75,\"x,y\"\r\n",
      ", 42 ,2,1,2024-02-01T08:30:00+08:00,\"line\nbreak\"\n",
      ",,,0,2024-03-01T23:59:59.999Z,\n",
  };
  for (int reps : {1, 30000}) {
    SCOPED_TRACE(reps);
    std::string content = "id,i,d,b,ts,txt\n";
    int64_t id = 0;
    for (int r = 0; r < reps; ++r) {
      for (const char* row : block) content += std::to_string(++id) + row;
    }
    if (reps > 1) ASSERT_GT(content.size(), size_t{4} << 20);  // read in parts
    const std::string name = "cells" + std::to_string(reps);
    const std::string src = csvSource(name, content);
    auto job = sync({.SourceID = src, .DatasetID = name, .StorageType = storage});
    ASSERT_EQ(job.Status, "completed") << job.Error;
    EXPECT_EQ(job.RowsSynced, id);
    auto d = svc_->datasetByID(name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"id", "BIGINT"},
                                                        {"i", "BIGINT"},
                                                        {"d", "DOUBLE"},
                                                        {"b", "BOOLEAN"},
                                                        {"ts", "TIMESTAMP"},
                                                        {"txt", "VARCHAR"}}));
    const std::string n = std::to_string(reps);
    if (storage == "duckdb") {
      auto r = readDuck(*d,
                        "SELECT i, d, b, CAST(ts AS VARCHAR), txt, count(*) FROM snapshot GROUP BY ALL "
                        "ORDER BY i NULLS LAST");
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.rows.dump(), R"([["-8",1000,false,"2024-02-01 08:30:00","x,y",")" + n +
                                   R"("],["7",0.25,true,"2024-01-31 00:00:00","spaced",")" + n +
                                   R"("],["42",2,true,"2024-02-01 00:30:00","line\nbreak",")" + n +
                                   R"("],[null,null,false,"2024-03-01 23:59:59",null,")" + n + R"("]])");
      auto order = readDuck(*d, "SELECT count(*) FROM snapshot WHERE rowid + 1 <> id");
      ASSERT_TRUE(order.ok) << order.error;
      EXPECT_EQ(order.rows.dump(), R"([["0"]])");
    } else {
      EXPECT_EQ(sqliteCLI(d->DatabasePath,
                          "SELECT i, d, b, ts, txt, count(*) FROM snapshot GROUP BY 1, 2, 3, 4, 5 "
                          "ORDER BY i IS NULL, i"),
                "-8|1000.0|0|2024-02-01T08:30:00Z|x,y|" + n + "\n7|0.25|1|2024-01-31T00:00:00Z|spaced|" + n +
                    "\n42|2.0|1|2024-02-01T08:30:00+08:00|line\nbreak|" + n + "\n||0|2024-03-01T23:59:59Z||" + n +
                    "\n");
      EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT count(*) FROM snapshot WHERE rowid <> id"), "0\n");
      EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT DISTINCT typeof(ts) FROM snapshot"), "text\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CsvSyncCells, ::testing::Values("duckdb", "sqlite"));

}  // namespace
}  // namespace quarnel::data_bridge
