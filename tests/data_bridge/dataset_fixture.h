// The fixture of the tests that sync sources into datasets on real files: a data bridge
// service on a fresh base folder, CSV sources written by the test, a hook that holds a job's
// row stream after a given row, and independent readers of the dataset files
// (@duckdb/node-api, the same engine version, opened read-only between operations, and the
// sqlite3 tool).
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/duckdb_db.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {

using namespace std::chrono_literals;

inline std::string datasetsSourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

inline std::string npmDir() { return datasetsSourceDir() + "/third_party/npm"; }

inline std::string missingReaders() {
  if (datasetsSourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (!std::filesystem::exists(npmDir() + "/node_modules/@duckdb/node-api")) {
    return "@duckdb/node-api is not installed under third_party/npm (scripts/setup.sh --test)";
  }
  if (!quarnel::testing::RunShell("command -v node >/dev/null").ok()) return "node is not installed";
  if (!quarnel::testing::RunShell("command -v sqlite3 >/dev/null").ok()) return "sqlite3 is not installed";
  return "";
}

// Why workbooks cannot be written by Debian's python3 with python3-openpyxl; empty when they can.
inline std::string missingOpenpyxl() {
  if (::access("/usr/bin/python3", X_OK) != 0) return "Debian's python3 is not installed";
  if (!quarnel::testing::RunShell("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null").ok()) {
    return "python3-openpyxl is not installed";
  }
  return "";
}

inline std::string datasetsShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What the independent reader found: column types and names, rows as JSON.
struct DuckRead {
  bool ok = false;
  std::string error;
  std::vector<std::string> types;
  std::vector<std::string> names;
  json rows;
};

inline DuckRead duckRead(const std::string& file, const std::string& sql) {
  auto r = quarnel::testing::RunShell("node " + datasetsShellQuote(datasetsSourceDir() + "/tests/data_bridge/duckdb_reader.cjs") + " " +
                        datasetsShellQuote(npmDir()) + " " + datasetsShellQuote(file) + " " + datasetsShellQuote(sql) + " 2>&1",
                    quarnel::testing::ShellErrors::kShow);
  DuckRead out;
  if (!r.ok()) {
    out.error = r.output;
    return out;
  }
  auto parsed = ParseJSON(r.output);
  if (!parsed) {
    out.error = r.output;
    return out;
  }
  out.ok = true;
  out.types = (*parsed)["types"].get<std::vector<std::string>>();
  out.names = (*parsed)["names"].get<std::vector<std::string>>();
  out.rows = (*parsed)["rows"];
  return out;
}

inline std::string sqliteCLI(const std::string& file, const std::string& sql) {
  auto r = quarnel::testing::RunShell("sqlite3 " + datasetsShellQuote(file) + " " + datasetsShellQuote(sql) + " 2>&1");
  return r.output;
}

// Holds a job's snapshot after a given row until released or until the job's token ends.
class RowHold {
 public:
  void holdAt(int64_t row) {
    std::lock_guard lock(mu_);
    at_ = row;
    reached_ = false;
    released_ = false;
  }
  void operator()(int64_t rows, const CancelToken& ctx) {
    std::unique_lock lock(mu_);
    if (rows != at_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, ctx.stop_token(), [&] { return released_; });
  }
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t at_ = -1;
  bool reached_ = false;
  bool released_ = false;
};

inline bool finalStatus(const std::string& s) { return s == "completed" || s == "failed" || s == "cancelled"; }

class DatasetTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    hold_.release();
    recordHold_.release();
    if (svc_) (void)svc_->Close();
  }

  void open() {
    DataBridgeServiceOptions options;
    options.datasetIdleClose = 100ms;
    options.snapshotRowHook = [this](int64_t rows, const CancelToken& ctx) { hold_(rows, ctx); };
    // Numbers the syncs' record stores from 1, so a test can hold the n-th.
    options.datasetRecordHook = [this](const CancelToken& ctx) { recordHold_(++recordStores_, ctx); };
    auto made = NewDataBridgeService(base_.path(), sealing_, nullptr, &sink_, options);
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }

  std::string csvSource(const std::string& name, const std::string& content) {
    const std::string file = files_.Sub(name + ".csv");
    quarnel::testing::WriteFileOrDie(file, content);
    DataBridgeSource s;
    s.Name = name;
    s.SourceType = "csv";
    s.Config.Path = file;
    auto saved = svc_->SaveSource(s);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->SourceID : std::string();
  }

  DataBridgeSyncJob start(DataBridgeSyncRequest req) {
    auto job = svc_->RunSync("desktop-user", req);
    EXPECT_TRUE(job) << job.error().text();
    return job ? *job : DataBridgeSyncJob{};
  }

  // Waits, event by event, for the job to end; its final record.
  DataBridgeSyncJob waitJob(const std::string& jobId) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const size_t seen = sink_.payloads("data-bridge:state").size();
      auto job = svc_->jobByID(jobId);
      if (job && finalStatus(job->Status)) return *job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << jobId << " did not end";
        return job ? *job : DataBridgeSyncJob{};
      }
      sink_.waitForCount("data-bridge:state", seen + 1, 1s);
    }
  }

  DataBridgeSyncJob sync(DataBridgeSyncRequest req) { return waitJob(start(std::move(req)).JobID); }

  // Waits until the file's DuckDB instance has closed after its idle time.
  bool waitClosed(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (svc_->datasetInstances().IsOpen(file)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      CancelToken().Wait(20ms);
    }
    return true;
  }

  DuckRead readDuck(const DataBridgeDataset& d, const std::string& sql) {
    EXPECT_TRUE(waitClosed(d.DatabasePath));
    return duckRead(d.DatabasePath, sql);
  }

  std::string systemSQL(const std::string& sql) { return sqliteCLI(base_.Sub("data_bridge/system.db"), sql); }

  quarnel::testing::TempDir base_;
  quarnel::testing::TempDir files_;
  quarnel::testing::TempDir home_;
  quarnel::testing::ScopedEnv homeEnv_{"HOME", home_.path()};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  quarnel::testing::RecordingSink sink_;
  RowHold hold_;
  RowHold recordHold_;                    // holds the n-th record store of a sync
  std::atomic<int64_t> recordStores_{0};  // record stores so far
  std::unique_ptr<DataBridgeService> svc_;
};

}  // namespace quarnel::data_bridge
