// An app's reads of a shared dataset through the data bridge's whole service path (session,
// permission check with a stored allow, dataset and action lookup, query log row), against
// the same SQL with the same bound values through the engine's own C API on a byte copy of
// the dataset file (one instance and one connection opened once), rows turned into JSON
// text the same way. Calls alternate between the two; medians of 30 after warm-up.
//
//   data_bridge_find [work folder] [rows, default 1000000]
//
// Measured on a DuckDB dataset (target: ratio at most 1.2) and on a SQLite dataset (no
// target): a find (age 20..80, sorted by age desc then id, limit 100, offset 100000) with
// its count query, a grouping action, and a lookup action of one row by its id (where the
// fixed costs of a call show: session, permission, action, dataset file, query log).
#include <duckdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret_store.h"
#include "base/time.h"
#include "data_bridge/data_bridge_service.h"
#include "packages/package_manager.h"

using namespace quarnel;
using namespace quarnel::data_bridge;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The two placeholders take 20 and 80 in that order, and the literal LIMIT and OFFSET repeat the
// request built in measure. With 1000000 rows each age holds 10000 of them, so the offset of
// 100000 skips ages 79 down to 70 and the page begins at age 69. Change this text and that request
// together, or the two sides stop doing the same work.
constexpr const char* kRowQuery =
    R"(SELECT * FROM "snapshot" WHERE "age" >= ? AND "age" < ? ORDER BY "age" DESC, "id" ASC LIMIT 100 OFFSET 100000)";
// Uses the same filter as kRowQuery, so both take the same bound values.
constexpr const char* kCountQuery = R"(SELECT COUNT(*) FROM "snapshot" WHERE "age" >= ? AND "age" < ?)";
// The name :a must match the key "a" in the Params that bridgeRun passes.
constexpr const char* kActionSQL =
    "SELECT city, count(*) AS n, avg(score) AS s FROM snapshot WHERE age >= :a GROUP BY city ORDER BY city";
// The same statement with a positional placeholder, since the peers bind their values by index and
// not by name.
constexpr const char* kActionRewritten =
    "SELECT city, count(*) AS n, avg(score) AS s FROM snapshot WHERE age >= ? GROUP BY city ORDER BY city";
constexpr const char* kLookupSQL = "SELECT * FROM snapshot WHERE id = :id";
constexpr const char* kLookupRewritten = "SELECT * FROM snapshot WHERE id = ?";

// Takes a copy because it sorts, which leaves the caller's samples in the order they were
// measured. With an even count it picks the upper of the two middle values: 30 samples give index
// 15, the 16th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ends the program when the call reports failure, so a failed call never enters the samples. The
// result is in milliseconds.
double timeIt(const std::function<bool()>& fn) {
  const auto t = SteadyClock::now();
  if (!fn()) std::exit(1);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

// ---- the peer on DuckDB's C API ----

struct DuckPeer {
  // Both handles start as null so that the destructor can tell what was opened, even after open
  // stopped halfway.
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;

  bool open(const std::string& file) {
    return duckdb_open(file.c_str(), &db) == DuckDBSuccess && duckdb_connect(db, &conn) == DuckDBSuccess;
  }
  // The connection goes before the database it belongs to.
  ~DuckPeer() {
    if (conn != nullptr) duckdb_disconnect(&conn);
    if (db != nullptr) duckdb_close(&db);
  }

  // Rows of the query with integer values bound, as a JSON text of objects.
  bool query(const char* sql, const std::vector<int64_t>& values, std::string* out) {
    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(conn, sql, &stmt) != DuckDBSuccess) {
      // The error text belongs to the statement, so it is printed first. A statement that failed
      // to prepare still has to be destroyed.
      std::fprintf(stderr, "duckdb: %s\n", duckdb_prepare_error(stmt));
      duckdb_destroy_prepare(&stmt);
      return false;
    }
    // DuckDB numbers parameters from 1, so values[0] binds to parameter 1.
    for (size_t i = 0; i < values.size(); ++i) duckdb_bind_int64(stmt, i + 1, values[i]);
    duckdb_result result;
    if (duckdb_execute_prepared(stmt, &result) != DuckDBSuccess) {
      // The message lives inside the result, which needs destroying after a failed execution too.
      std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&result));
      duckdb_destroy_result(&result);
      duckdb_destroy_prepare(&stmt);
      return false;
    }
    const idx_t columns = duckdb_column_count(&result);
    std::vector<duckdb_type> types;
    std::vector<std::string> names;
    // Types and names hold for the whole result, so they are read once here and not again for each
    // chunk.
    for (idx_t c = 0; c < columns; ++c) {
      types.push_back(duckdb_column_type(&result, c));
      names.emplace_back(duckdb_column_name(&result, c));
    }
    ordered_json rows = ordered_json::array();
    // Rows arrive in column-wise chunks, and a null chunk marks the end. The inner loops turn each
    // chunk back into one JSON object per row.
    for (;;) {
      duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
      if (chunk == nullptr) break;
      const idx_t n = duckdb_data_chunk_get_size(chunk);
      for (idx_t r = 0; r < n; ++r) {
        ordered_json row = ordered_json::object();
        for (idx_t c = 0; c < columns; ++c) {
          duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
          uint64_t* validity = duckdb_vector_get_validity(vec);
          // A null validity mask means that the vector has no NULL values, so the mask is looked
          // at only when there is one.
          if (validity != nullptr && !duckdb_validity_row_is_valid(validity, r)) {
            row[names[c]] = nullptr;
            continue;
          }
          void* data = duckdb_vector_get_data(vec);
          // The cast has to agree with the column type, as the vector is raw memory. The four
          // cases cover the dataset's schema and also the grouping query, whose count is a BIGINT
          // and whose average is a DOUBLE.
          switch (types[c]) {
            case DUCKDB_TYPE_BIGINT: row[names[c]] = static_cast<int64_t*>(data)[r]; break;
            case DUCKDB_TYPE_DOUBLE: row[names[c]] = static_cast<double*>(data)[r]; break;
            case DUCKDB_TYPE_VARCHAR: {
              // Short strings are stored inside the duckdb_string_t itself, so the data is reached
              // through a pointer to the element in the vector. The explicit length is needed
              // because the bytes have no terminator to rely on.
              duckdb_string_t* s = static_cast<duckdb_string_t*>(data) + r;
              row[names[c]] = std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
              break;
            }
            case DUCKDB_TYPE_TIMESTAMP: {
              // Microseconds are cut to whole seconds: 1700000001000000 becomes 1700000001. The
              // rows from makeDataset carry no fraction, so nothing is lost.
              const int64_t micros = static_cast<duckdb_timestamp*>(data)[r].micros;
              row[names[c]] = FormatRFC3339UTC(SystemTime(std::chrono::seconds(micros / 1000000)));
              break;
            }
            default: row[names[c]] = nullptr;
          }
        }
        rows.push_back(std::move(row));
      }
      // The chunk owns the vectors read above. By now each value has been copied into rows, so it
      // can go.
      duckdb_destroy_data_chunk(&chunk);
    }
    *out = rows.dump();
    duckdb_destroy_result(&result);
    duckdb_destroy_prepare(&stmt);
    return true;
  }
};

// ---- the peer on SQLite's C API ----

struct SqlitePeer {
  sqlite3* db = nullptr;
  bool open(const std::string& file) { return sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK; }
  ~SqlitePeer() {
    // SQLite can hand out a handle even when opening fails, so the close depends on the handle and
    // not on the result of open.
    if (db != nullptr) sqlite3_close(db);
  }
  bool query(const char* sql, const std::vector<int64_t>& values, std::string* out) {
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves stmt null, so there is nothing to finalize on this path.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      return false;
    }
    // Parameters count from 1 here as well.
    for (size_t i = 0; i < values.size(); ++i) sqlite3_bind_int64(stmt, static_cast<int>(i + 1), values[i]);
    ordered_json rows = ordered_json::array();
    const int columns = sqlite3_column_count(stmt);
    int rc;
    // The last code is kept after the loop, because both the normal end and an error leave it.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ordered_json row = ordered_json::object();
      for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        // SQLite types each value and not the column, so the type is asked for in every cell,
        // unlike in DuckPeer.
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row[name] = static_cast<int64_t>(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
          case SQLITE_NULL: row[name] = nullptr; break;
          default:
            row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    // Finalized before rc is judged, so the statement is released on success and on failure alike.
    // Anything but SQLITE_DONE means that the rows are incomplete, and out is left untouched.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return false;
    *out = rows.dump();
    return true;
  }
};

// Writes the snapshot through the service first, then records the row count and saves the
// metadata, since the measured calls name the dataset only by its id. The rows follow from their
// index alone, so both storages get the same data. Any failure ends the program.
DataBridgeDataset makeDataset(DataBridgeService& svc, const std::string& id, const char* storage, long rows) {
  const char* cities[] = {"Paris", "Rome", "Oslo", "Lima", "Kyiv", "Pune", "Bern"};
  DataBridgeDataset d;
  d.DatasetID = id;
  d.Name = id;
  d.StorageType = storage;
  d.TableName = "snapshot";
  d.DatabasePath = svc.datasetDatabasePath(id, storage).value();
  d.Schema = {{"id", "BIGINT"}, {"age", "BIGINT"}, {"city", "VARCHAR"}, {"score", "DOUBLE"}, {"created", "TIMESTAMP"}};
  d.HasSchema = true;
  DataBridgeSourceData src;
  src.columns = d.Schema;
  // Captures locals by reference, which holds because writeDatasetSnapshot is called from this
  // same function while they are alive.
  src.stream = [&](const DataBridgeRowCallback& emit) -> Status {
    for (long i = 0; i < rows; ++i) {
      const SystemTime at = SystemTime(std::chrono::seconds(1700000000 + i));
      // Values must come in the order of d.Schema. Row 1, for example, is id 1, age 7919 % 100 =
      // 19, city Rome, score 0.25 and a time of 1700000001 seconds. An error from emit stops the
      // stream and is passed on.
      if (auto st = emit({int64_t{i}, int64_t{(i * 7919) % 100}, cities[i % 7], 0.25 * static_cast<double>(i % 1000),
                          FormatRFC3339UTC(at)});
          !st) {
        return st;
      }
    }
    return Ok();
  };
  // The rows are computed on the fly, so there is nothing to release.
  src.close = [] { return Status(Ok()); };
  auto n = svc.writeDatasetSnapshot(CancelToken(), d, src);
  if (!n) {
    std::fprintf(stderr, "%s: %s\n", storage, n.error().text().c_str());
    std::exit(1);
  }
  d.RowCount = *n;
  d.CreatedAt = d.UpdatedAt = svc.nowRFC3339();
  if (auto st = svc.saveDatasetMetadata(d); !st) std::exit(1);
  return d;
}

// Peer needs open(file) and query(sql, values, out), and its values must be integers. The target
// flag changes only the printed verdict, not what is run.
template <class Peer>
void measure(DataBridgeService& svc, const std::string& session, const DataBridgeDataset& d, const std::string& action,
             const std::string& lookup, const char* label, const std::string& copy, bool target) {
  Peer peer;
  if (!peer.open(copy)) {
    std::fprintf(stderr, "%s: the copy does not open\n", label);
    std::exit(1);
  }
  DataBridgeFindRequest req;
  // Half-open range, 20 included and 80 excluded, just as in kRowQuery.
  req.Where = {{"age", ValueMap{{"gte", int64_t{20}}, {"lt", int64_t{80}}}}};
  req.Sort = {{"age", "desc"}, {"id", "asc"}};
  req.Limit = 100;
  req.Offset = 100000;
  std::string a, b;
  // Turning the answer into JSON text is part of the timed call, because the peers' query also
  // ends with a dump.
  auto bridgeFind = [&] {
    auto r = svc.DatasetFind(session, d.DatasetID, req);
    if (!r) std::fprintf(stderr, "find: %s\n", r.error().text().c_str());
    if (r) a = toJSON(*r).dump();
    return r.has_value();
  };
  // The count gets a string of its own, so that b keeps the rows. Both queries must succeed for
  // the sample to count.
  auto peerFind = [&] {
    std::string count;
    return peer.query(kRowQuery, {20, 80}, &b) && peer.query(kCountQuery, {20, 80}, &count);
  };
  auto bridgeRun = [&] {
    auto r = svc.ActionRun(session, action, {.Params = {{"a", int64_t{30}}}});
    if (!r) std::fprintf(stderr, "run: %s\n", r.error().text().c_str());
    if (r) a = toJSON(*r).dump();
    return r.has_value();
  };
  auto peerRun = [&] { return peer.query(kActionRewritten, {30}, &b); };
  int64_t key = 0;
  // Reads key by reference, as peerLookup does, so setting it once before a pair makes both sides
  // look up the same row. Anything but exactly one row is a failure, as ids are unique.
  auto bridgeLookup = [&] {
    auto r = svc.ActionRun(session, lookup, {.Params = {{"id", key}}});
    if (!r) std::fprintf(stderr, "lookup: %s\n", r.error().text().c_str());
    if (r && r->Count != 1) std::fprintf(stderr, "lookup: %lld rows\n", static_cast<long long>(r->Count));
    if (r) a = toJSON(*r).dump();
    return r.has_value() && r->Count == 1;
  };
  auto peerLookup = [&] { return peer.query(kLookupRewritten, {key}, &b); };
  // Warm-up whose times are dropped. A path that does not work ends the program here, before any
  // sample is taken.
  for (int i = 0; i < 3; ++i) {
    timeIt(bridgeFind), timeIt(peerFind), timeIt(bridgeRun), timeIt(peerRun), timeIt(bridgeLookup),
        timeIt(peerLookup);
  }
  std::vector<double> bf, pf, br, pr, bl, pl;
  for (int i = 0; i < 30; ++i) {
    bf.push_back(timeIt(bridgeFind));
    pf.push_back(timeIt(peerFind));
    br.push_back(timeIt(bridgeRun));
    pr.push_back(timeIt(peerRun));
  }
  // More rounds than above, since a single-row lookup is short and its times scatter more.
  for (int i = 0; i < 300; ++i) {
    // Spreads the lookups: i = 1 gives key 919 and i = 2 gives 838. 7919 shares no factor with
    // 1000, so the 300 keys all differ. They stay below 1000, so a dataset of at least 1000 rows
    // has every one of them.
    key = (i * 7919) % 1000;
    bl.push_back(timeIt(bridgeLookup));
    pl.push_back(timeIt(peerLookup));
  }
  // Ratios divide the bridge's median by the peer's, so a value under 1 means that the bridge was
  // faster.
  const double f = median(bf) / median(pf);
  const double r = median(br) / median(pr);
  std::printf("%-7s find: bridge %.2f ms, C API %.2f ms, ratio %.2f%s\n", label, median(bf), median(pf), f,
              target ? (f <= 1.2 ? " (target 1.2: met)" : " (target 1.2: missed)") : "");
  std::printf("%-7s run:  bridge %.2f ms, C API %.2f ms, ratio %.2f%s\n", label, median(br), median(pr), r,
              target ? (r <= 1.2 ? " (target 1.2: met)" : " (target 1.2: missed)") : "");
  const double l = median(bl) / median(pl);
  std::printf("%-7s look: bridge %.3f ms, C API %.3f ms, ratio %.2f%s\n", label, median(bl), median(pl), l,
              target ? (l <= 1.2 ? " (target 1.2: met)" : " (target 1.2: missed)") : "");
  // Starts at zero, which is what gets printed if the load cannot be read.
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("%-7s 1-minute load %.2f\n", label, load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/data_bridge_find_bench";
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  // Deletes the whole work folder, so the first argument must name a folder whose contents can be
  // lost. It also ensures that no dataset or copy from an earlier run remains.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/home");
  std::filesystem::create_directories(work + "/apps/reader");
  {
    // The ids in this manifest must match the ones put together in the loop below, such as
    // "bench-duckdb" or "lookup-sqlite". The enclosing block closes the stream, so the text is on
    // disk before the package manager is created.
    std::ofstream manifest(work + "/apps/reader/app.json");
    manifest << R"({"schemaVersion":1,"appId":"reader","name":"Reader","version":"1.0.0","entry":"index.html",)"
                R"("commands":{"hello":{"executable":"/bin/sh","baseArgs":["hello.sh"]}},)"
                R"("permissions":["data.read","data.action"],"capabilities":{"dataBridge":)"
                R"({"datasets":["bench-duckdb","bench-sqlite"],)"
                R"("actions":["group-duckdb","group-sqlite","lookup-duckdb","lookup-sqlite"]}}})";
    std::ofstream(work + "/apps/reader/index.html") << "<!doctype html>";
  }
  // The service receives a pointer to this object. Being declared first, it is destroyed after the
  // service.
  packages::PackageManager pm(work);
  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(work + "/home/secret-store"));
  auto made = NewDataBridgeService(work, sealing, &pm, nullptr);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  DataBridgeService& svc = **made;
  auto session = svc.StartSession("reader");
  if (!session) return 1;
  for (const char* storage : {"duckdb", "sqlite"}) {
    const std::string id = std::string("bench-") + storage;
    const std::string action = std::string("group-") + storage;
    // Comes before the SaveAction calls, whose actions refer to this dataset by id.
    DataBridgeDataset d = makeDataset(svc, id, storage, rows);
    const std::string lookup = std::string("lookup-") + storage;
    if (!svc.SaveAction({.ActionID = action, .DatasetID = id, .SQL = kActionSQL})) return 1;
    if (!svc.SaveAction({.ActionID = lookup, .DatasetID = id, .SQL = kLookupSQL})) return 1;
    // An action is named in the fourth argument and a dataset in the third, with the other one
    // left empty.
    if (!svc.SetAppPermission("reader", "data.action", "", lookup, "allow")) return 1;
    if (!svc.SetAppPermission("reader", "data.read", id, "", "allow")) return 1;
    if (!svc.SetAppPermission("reader", "data.action", "", action, "allow")) return 1;
    // The copy is taken while no instance holds the file.
    svc.datasetInstances().Evict(d.DatabasePath);
    const std::string copy = work + "/copy-" + std::string(storage) + "." + storage;
    // copy_file refuses an existing target, which cannot occur here because the folder was emptied
    // at the start.
    std::filesystem::copy_file(d.DatabasePath, copy);
    // Compares as std::string, since comparing the const char* values would compare addresses.
    if (std::string(storage) == "duckdb") {
      measure<DuckPeer>(svc, *session, d, action, lookup, storage, copy, true);
    } else {
      measure<SqlitePeer>(svc, *session, d, action, lookup, storage, copy, false);
    }
  }
  (void)svc.Close();
  return 0;
}
