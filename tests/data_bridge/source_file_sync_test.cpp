// Source files as the user has them, synced into datasets through the service and read back
// from the dataset file by the independent DuckDB reader: CSV files with every kind of line
// end, and the refusal of a header whose column name holds a line end, both in the source
// test and in the sync.
#include <gtest/gtest.h>

#include "data_bridge/data_bridge_error.h"
#include "data_bridge/dataset_fixture.h"

namespace quarnel::data_bridge {
namespace {

class SourceFileSyncTest : public DatasetTest {};

TEST_F(SourceFileSyncTest, CSVLineEndsOfEveryKindSyncTheSameRows) {
  REQUIRE_COMPONENT(missingReaders());
  struct Case {
    std::string name;
    std::string content;
    std::string rows;  // the dataset's rows as the reader gives them
  };
  const Case cases[] = {
      {"lf", "id,name\n1,x\n2,y\n", R"([["1","x"],["2","y"]])"},
      {"crlf", "id,name\r\n1,x\r\n2,y\r\n", R"([["1","x"],["2","y"]])"},
      {"cr", "id,name\r1,x\r2,y\r", R"([["1","x"],["2","y"]])"},
      {"cr-no-end", "id,name\r1,x\r2,y", R"([["1","x"],["2","y"]])"},
      {"mixed", "id,name\r1,x\n\r\r2,y\r\n", R"([["1","x"],["2","y"]])"},
      // Inside quotes a carriage return alone stays in the value; a pair is a line feed.
      {"quoted", "id,name\r1,\"x\ry\"\r2,\"p\r\nq\"\r", R"([["1","x\ry"],["2","p\nq"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = csvSource(c.name, c.content);
    auto job = sync({.SourceID = src, .DatasetID = c.name});
    ASSERT_EQ(job.Status, "completed") << job.Error;
    EXPECT_EQ(job.RowsSynced, 2);
    auto d = svc_->datasetByID(c.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"id", "BIGINT"}, {"name", "VARCHAR"}}));
    auto r = readDuck(*d, "SELECT id, name FROM snapshot ORDER BY id");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.names, (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(r.rows.dump(), c.rows);
  }
}

TEST_F(SourceFileSyncTest, CSVHeaderWithALineEndInAColumnNameIsRefused) {
  REQUIRE_COMPONENT(missingReaders());
  struct Case {
    std::string name;
    std::string content;
    int column;
  };
  const Case cases[] = {
      {"lf-in-first", "\"a\nb\",c\n1,2\n", 1},
      {"cr-in-second", "a,\"b\rc\"\r1,2\r", 2},
      {"crlf-in-third", "a,b,\" c\r\nd \"\r\n1,2,3\r\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        "CSV 表头第 " + std::to_string(c.column) + " 列的列名含有换行符，请去掉列名中的换行后重试";
    const std::string src = csvSource(c.name, c.content);
    auto stored = svc_->sourceByID(src);
    ASSERT_TRUE(stored) << stored.error().text();

    auto tested = svc_->TestSource(stored->source);
    ASSERT_FALSE(tested.result);
    EXPECT_EQ(tested.result.error().code(), kDataSourceInvalid);
    EXPECT_EQ(dataBridgeErrorMessage(tested.result.error()), message);
    EXPECT_EQ(tested.source.LastStatus, "failed");
    EXPECT_EQ(tested.source.LastError, std::string(kDataSourceInvalid) + ": " + message);

    auto job = sync({.SourceID = src, .DatasetID = c.name});
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Error, std::string(kDataSourceInvalid) + ": " + message);
    EXPECT_EQ(job.RowsSynced, 0);
    auto after = svc_->sourceByID(src);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source.LastStatus, "failed");
    EXPECT_EQ(after->source.LastError, job.Error);
  }
  // Line ends at the ends of a quoted name are trimmed away with the other white space.
  const std::string src = csvSource("trimmed", "\"\r\nid\n\",name\n1,x\n");
  auto job = sync({.SourceID = src, .DatasetID = "trimmed"});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  EXPECT_EQ(svc_->datasetByID("trimmed")->Schema,
            (std::vector<DataBridgeColumn>{{"id", "BIGINT"}, {"name", "VARCHAR"}}));
}

}  // namespace
}  // namespace quarnel::data_bridge
