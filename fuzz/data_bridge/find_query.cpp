// Any bytes as an app's find over shared data: a JSON object with the find's own keys
// ("where", "limit", "offset", "sort") and, under "rows", the objects a collection holds. The
// find goes both ways the program runs one: as SQL over a dataset's columns (built, then
// prepared in SQLite against a table of those columns) and in the program over a local
// collection (the rows stored in an in-memory SQLite database). Whatever the bytes: the SQL
// names no column outside the dataset's, prepares, and takes exactly the values built with it;
// the local find returns at most its limit of rows, each matching the conditions, and a
// count no smaller than the page.
#include <sqlite3.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/dataset_find.h"
#include "data_bridge/local_find.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace db = quarnel::data_bridge;
using quarnel::json;

const std::vector<std::string> kColumns = {"name", "n", "t", "tags", "名"};

void checkSQL(const db::DataBridgeFindRequest& req) {
  auto built = db::buildFindSQL("dataset_rows", req.Where, req.Limit, req.Offset, req.Sort, kColumns);
  if (!built) {
    if (built.error().text().empty()) Broken("build failure without a message");
    return;
  }
  for (const auto& [field, value] : req.Where) {
    bool known = false;
    for (const auto& c : kColumns) known = known || c == field;
    if (!known) Broken("condition on an unknown column accepted: " + field);
  }
  auto mem = quarnel::sqlite::Database::Open(":memory:");
  if (!mem) Broken("cannot open SQLite");
  if (auto st = mem->Exec("CREATE TABLE dataset_rows (name TEXT, n REAL, t TEXT, tags TEXT, \"名\" TEXT)"); !st) {
    Broken("cannot create the table");
  }
  for (const std::string* sql : {&built->rowQuery, &built->countQuery}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(mem->handle(), sql->c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      Broken("built SQL does not prepare: " + *sql + ": " + sqlite3_errmsg(mem->handle()));
    }
    const int params = sqlite3_bind_parameter_count(stmt);
    sqlite3_finalize(stmt);
    if (static_cast<size_t>(params) != built->values.size()) {
      Broken("built SQL takes " + std::to_string(params) + " values, " + std::to_string(built->values.size()) +
             " were built: " + *sql);
    }
  }
}

void checkLocal(const db::DataBridgeFindRequest& req, const json& rows) {
  auto mem = quarnel::sqlite::Database::Open(":memory:");
  if (!mem) Broken("cannot open SQLite");
  if (auto st = mem->Exec("CREATE TABLE c (id TEXT PRIMARY KEY, data_json TEXT NOT NULL, created_at TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL)");
      !st) {
    Broken("cannot create the collection");
  }
  int id = 0;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object() || id >= 2000) continue;
      auto ins = mem->Prepare("INSERT INTO c VALUES (?, ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
      if (!ins) Broken("cannot prepare the insert");
      (void)ins->Bind(1, "r" + std::to_string(id++));
      (void)ins->Bind(2, row.dump());
      (void)ins->Step();
    }
  }
  auto found = db::findLocalDataRows(*mem, "c", req.Where, req.Limit, req.Offset, req.Sort);
  if (!found) {
    if (found.error().text().empty()) Broken("local find failure without a message");
    return;
  }
  const int64_t limit = req.Limit >= 1 && req.Limit <= db::kLocalFindMaxLimit ? req.Limit : db::kLocalFindDefaultLimit;
  if (static_cast<int64_t>(found->Rows.size()) > limit) Broken("page longer than its limit");
  if (found->Count < static_cast<int64_t>(found->Rows.size())) Broken("count below the page");
  if (found->Count > id) Broken("count above the rows stored");
  for (const auto& row : found->Rows) {
    if (!db::rowMatchesWhere(row, req.Where)) Broken("row returned that does not match");
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(find_query) {
  const json j = json::parse(input, nullptr, false);
  if (!j.is_object()) return;
  auto req = db::findRequestFromJSON(j);
  if (!req) {
    if (req.error().text().empty()) Broken("request failure without a message");
    return;
  }
  checkSQL(*req);
  checkLocal(*req, j.contains("rows") ? j["rows"] : json());
}
