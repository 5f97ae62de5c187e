// Sync jobs of a large CSV source into a DuckDB and into a SQLite dataset through the data
// bridge (RunSync to "completed": both reader passes, the snapshot in one transaction, the
// record), beside the peers from the same run: DuckDB's own read_csv of the same file into a
// table of a new file through the C API, and the sqlite3 tool's ".import --csv" into a new
// file. Prints seconds, rows per second and our time over the peer's with the 1-minute load;
// a sync that does not complete with every row counts as an error, and any error fails the run.
//
//   dataset_sync [work folder] [rows, default 1000000] [duckdb|sqlite: that pair alone]
#include <duckdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/secret_store.h"
#include "data_bridge/data_bridge_service.h"

using namespace quarnel;
using namespace quarnel::data_bridge;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

int errors = 0;

double load1() {
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  return load[0];
}

// Seconds of one sync to its end; negative on an error.
double syncInto(DataBridgeService& svc, const std::string& sourceId, const char* storage, long rows) {
  const auto t = SteadyClock::now();
  auto job = svc.RunSync("bench", {.SourceID = sourceId, .DatasetID = std::string("bench-") + storage,
                                   .StorageType = storage});
  if (!job) {
    std::fprintf(stderr, "%s: %s\n", storage, job.error().text().c_str());
    ++errors;
    return -1;
  }
  // When the stream began (the step "write-dataset"): before it, the typing pass.
  double typed = -1;
  for (;;) {
    auto now = svc.jobByID(job->JobID);
    if (!now) {
      std::fprintf(stderr, "%s: %s\n", storage, now.error().text().c_str());
      ++errors;
      return -1;
    }
    if (typed < 0 && now->CurrentStep == "write-dataset") typed = since(t);
    if (now->Status == "completed" || now->Status == "failed" || now->Status == "cancelled") {
      const double s = since(t);
      std::printf("sync into %-6s        %ld rows: %.2fs (%.0f rows/s; stream from %.2fs) %s %s\n", storage, rows,
                  s, rows / s, typed, now->Status.c_str(), now->Error.c_str());
      if (now->Status != "completed" || now->RowsSynced != rows) {
        ++errors;
        return -1;
      }
      return s;
    }
    CancelToken().Wait(std::chrono::milliseconds(5));
  }
}

double sqliteImport(const std::string& work, const std::string& csv, long rows) {
  const std::string file = work + "/plain.sqlite";
  const auto t = SteadyClock::now();
  const int rc = std::system(("sqlite3 '" + file + "' \".import --csv '" + csv + "' t\"").c_str());
  const double s = since(t);
  if (rc != 0) {
    std::fprintf(stderr, "sqlite3 .import failed (%d)\n", rc);
    ++errors;
    return -1;
  }
  std::printf("sqlite3 .import --csv   %ld rows: %.2fs (%.0f rows/s)\n", rows, s, rows / s);
  return s;
}

double duckdbReadCSV(const std::string& work, const std::string& csv, long rows) {
  const std::string file = work + "/plain.duckdb";
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  const auto t = SteadyClock::now();
  if (duckdb_open(file.c_str(), &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
    std::fprintf(stderr, "duckdb: open failed\n");
    ++errors;
    return -1;
  }
  duckdb_result result;
  const std::string sql = "CREATE TABLE t AS SELECT * FROM read_csv('" + csv + "')";
  double s = -1;
  if (duckdb_query(conn, sql.c_str(), &result) != DuckDBSuccess) {
    std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&result));
    ++errors;
  }
  duckdb_destroy_result(&result);
  duckdb_disconnect(&conn);
  duckdb_close(&db);  // the file written out, as a sync's commit and close write it
  if (errors == 0) {
    s = since(t);
    std::printf("duckdb read_csv (file)  %ld rows: %.2fs (%.0f rows/s)\n", rows, s, rows / s);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/dataset_sync_bench";
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  const std::string only = argc > 3 ? argv[3] : "";
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "/home'").c_str());
  const std::string csv = work + "/rows.csv";
  const std::string gen = "/usr/bin/python3 - '" + csv + "' " + std::to_string(rows) +
                          " <<'PY'\n"
                          "import sys\n"
                          "with open(sys.argv[1], 'w') as f:\n"
                          "    f.write('id,name,amount,ok,at\\n')\n"
                          "    for i in range(int(sys.argv[2])):\n"
                          "        f.write(f'{i},name {i},{i * 0.25},{\"true\" if i % 2 else \"false\"},"
                          "2024-01-{i % 28 + 1:02d}T08:00:00Z\\n')\n"
                          "PY";
  if (std::system(gen.c_str()) != 0) return 1;

  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(work + "/home/secret-store"));
  auto svc = NewDataBridgeService(work, sealing, nullptr, nullptr);
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().text().c_str());
    return 1;
  }
  DataBridgeSource source;
  source.Name = "bench";
  source.SourceType = "csv";
  source.Config.Path = csv;
  auto saved = (*svc)->SaveSource(source);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().text().c_str());
    return 1;
  }
  std::printf("1-minute load %.2f on %ld cores\n", load1(), ::sysconf(_SC_NPROCESSORS_ONLN));
  // Each pair runs back to back so that both see the same load.
  double duck = -1, duckPeer = -1, lite = -1, litePeer = -1;
  if (only != "sqlite") {
    duck = syncInto(**svc, saved->SourceID, "duckdb", rows);
    duckPeer = duckdbReadCSV(work, csv, rows);
  }
  if (only != "duckdb") {
    lite = syncInto(**svc, saved->SourceID, "sqlite", rows);
    litePeer = sqliteImport(work, csv, rows);
  }
  (void)(*svc)->Close();
  if (duck > 0 && duckPeer > 0) std::printf("into DuckDB: %.2fx read_csv (goal <= 2)\n", duck / duckPeer);
  if (lite > 0 && litePeer > 0) std::printf("into SQLite: %.2fx sqlite3 .import (goal <= 1.2)\n", lite / litePeer);
  std::printf("1-minute load %.2f, errors %d\n", load1(), errors);
  return errors == 0 ? 0 : 1;
}
