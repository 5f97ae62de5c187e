// Sync jobs of a large CSV source into a DuckDB and into a SQLite dataset through the data
// bridge (RunSync to "completed": both reader passes, the snapshot in one transaction, the
// record), beside DuckDB's own read_csv of the same file into a table through the C API.
// Prints seconds and rows per second for each.
//
//   dataset_sync [work folder] [rows, default 1000000]
#include <duckdb.h>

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

void syncInto(DataBridgeService& svc, const std::string& sourceId, const char* storage, long rows) {
  const auto t = SteadyClock::now();
  auto job = svc.RunSync("bench", {.SourceID = sourceId, .DatasetID = std::string("bench-") + storage,
                                   .StorageType = storage});
  if (!job) {
    std::fprintf(stderr, "%s: %s\n", storage, job.error().text().c_str());
    return;
  }
  for (;;) {
    auto now = svc.jobByID(job->JobID);
    if (!now) {
      std::fprintf(stderr, "%s: %s\n", storage, now.error().text().c_str());
      return;
    }
    if (now->Status == "completed" || now->Status == "failed" || now->Status == "cancelled") {
      const double s = since(t);
      std::printf("sync into %-6s %ld rows: %.2fs (%.0f rows/s) %s %s\n", storage, rows, s, rows / s,
                  now->Status.c_str(), now->Error.c_str());
      return;
    }
    CancelToken().Wait(std::chrono::milliseconds(20));
  }
}

void duckdbReadCSV(const std::string& work, const std::string& csv, long rows) {
  const std::string file = work + "/plain.duckdb";
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  if (duckdb_open(file.c_str(), &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
    std::fprintf(stderr, "duckdb: open failed\n");
    return;
  }
  const auto t = SteadyClock::now();
  duckdb_result result;
  const std::string sql = "CREATE TABLE t AS SELECT * FROM read_csv('" + csv + "')";
  if (duckdb_query(conn, sql.c_str(), &result) != DuckDBSuccess) {
    std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&result));
  } else {
    const double s = since(t);
    std::printf("duckdb read_csv       %ld rows: %.2fs (%.0f rows/s)\n", rows, s, rows / s);
  }
  duckdb_destroy_result(&result);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/dataset_sync_bench";
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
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
  syncInto(**svc, saved->SourceID, "duckdb", rows);
  syncInto(**svc, saved->SourceID, "sqlite", rows);
  (void)(*svc)->Close();
  duckdbReadCSV(work, csv, rows);
  return 0;
}
