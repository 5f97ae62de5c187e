// An app's find in a collection of its local database (the engine behind LocalFind with the
// app's budget: every row read, its sort field decoded, filtered and ordered in the program,
// a bounded heap or run files, the page decoded whole), beside SQLite's own ORDER BY
// json_extract(...) LIMIT ? OFFSET ? on the same file through the C API. 100,000 records of
// about 1 KB, sorted by one field, at offsets 0, 500 and 50,000; medians of 5 after one
// warm-up, alternating. Also reported: the peak resident size of each find (VmHWM after a
// reset), the largest size of the find's temporary folder and the machine's 1-minute load.
// Every page of the engine is compared with SQLite's (the sort values are distinct); a
// difference or a failed find is counted and fails the run.
//
//   local_find [work folder] [records, default 100000]
#include <sqlite3.h>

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
#include "data_bridge/bridge_value.h"
#include "data_bridge/local_apps.h"
#include "data_bridge/local_find.h"
#include "data_bridge/record_helpers.h"

using namespace quarnel;
using namespace quarnel::data_bridge;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double timeIt(const std::function<bool()>& fn) {
  const auto t = SteadyClock::now();
  if (!fn()) std::exit(1);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

void resetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

uintmax_t folderBytes(const fs::path& root) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (!dir.path().filename().string().starts_with("quarnel-data-find-")) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) total += f.file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarnel-local-find-bench";
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 100000;
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  setenv("TMPDIR", (work / "tmp").c_str(), 1);
  const std::string file = (work / "app.sqlite").string();

  {
    auto db = openLocalAppDB(file);
    if (!db || !execLocalStatement(*db, localCollectionTableSQL("collection_items"), "items")) return 1;
    auto tx = sqlite::Transaction::Begin(*db);
    if (!tx) return 1;
    auto stmt = db->Prepare("INSERT INTO collection_items VALUES (?, ?, 'now', 'now')");
    if (!stmt) return 1;
    const std::string pad(900, 'x');
    for (int64_t i = 0; i < records; ++i) {
      json o{{"id", "r" + std::to_string(i)}, {"k", (i * 7919) % 100003}, {"name", "item " + std::to_string(i)},
             {"pad", pad}};
      stmt->Reset();
      if (!stmt->Bind(1, "r" + std::to_string(i)) || !stmt->Bind(2, o.dump()) || !stmt->Step()) return 1;
    }
    if (!tx->Commit()) return 1;
  }
  std::printf("%lld records, file %.1f MiB\n", static_cast<long long>(records),
              static_cast<double>(fs::file_size(file)) / (1 << 20));

  auto engine = openLocalAppDB(file);
  if (!engine) return 1;
  sqlite3* peer = nullptr;
  if (sqlite3_open_v2(file.c_str(), &peer, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* peerStmt = nullptr;
  if (sqlite3_prepare_v2(peer,
                         "SELECT data_json FROM collection_items ORDER BY json_extract(data_json, '$.k') "
                         "LIMIT ? OFFSET ?",
                         -1, &peerStmt, nullptr) != SQLITE_OK) {
    return 1;
  }

  uintmax_t peakDisk = 0;
  int errors = 0;
  LocalFindHooks hooks;
  hooks.beforeRunWrite = [&] {
    peakDisk = std::max(peakDisk, folderBytes(work / "tmp"));
    return Status(Ok());
  };
  const std::vector<DataBridgeFindSort> sort{{"k", "asc"}};
  std::printf("%-8s %12s %12s %8s %14s %14s\n", "offset", "engine ms", "sqlite ms", "ratio", "engine RSS KiB",
              "run files KiB");
  for (int64_t offset : {int64_t{0}, int64_t{500}, int64_t{50000}}) {
    std::vector<double> mine, theirs;
    long rss = 0;
    peakDisk = 0;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::string> ours, peers;
      resetPeakRSS();
      const double a = timeIt([&] {
        auto r = findLocalDataRows(*engine, "collection_items", {}, 100, offset, sort, hooks, kLocalFindAppBudget);
        if (!r) return false;
        for (const auto& row : r->Rows) ours.push_back(asString(row.at("id")));
        return r->Rows.size() == 100;
      });
      rss = std::max(rss, peakRSSKiB());
      const double b = timeIt([&] {
        sqlite3_reset(peerStmt);
        sqlite3_bind_int64(peerStmt, 1, 100);
        sqlite3_bind_int64(peerStmt, 2, offset);
        int n = 0;
        while (sqlite3_step(peerStmt) == SQLITE_ROW) {
          auto row = decodeJSONMap(reinterpret_cast<const char*>(sqlite3_column_text(peerStmt, 0)));
          if (!row) return false;
          peers.push_back(asString(row->at("id")));
          ++n;
        }
        return n == 100;
      });
      if (ours != peers) ++errors;
      if (round == 0) continue;
      mine.push_back(a);
      theirs.push_back(b);
    }
    std::printf("%-8lld %12.1f %12.1f %8.2f %14ld %14.0f\n", static_cast<long long>(offset), median(mine),
                median(theirs), median(mine) / median(theirs), rss, static_cast<double>(peakDisk) / 1024);
  }
  sqlite3_finalize(peerStmt);
  sqlite3_close(peer);
  engine->Close();
  fs::remove_all(work);
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("1-minute load %.2f, pages differing from SQLite's: %d\n", load[0], errors);
  return errors == 0 ? 0 : 1;
}
