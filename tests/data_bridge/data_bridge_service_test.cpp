// The data bridge service: the system database read back with the sqlite3 tool, data
// sessions on a fake clock, the close and the work guard, the overview, and sealed secrets
// opened by an outside AES-GCM implementation (python3-cryptography).
#include "data_bridge/data_bridge_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <latch>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "data_bridge/record_helpers.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// An empty result means the tool is there; otherwise the text is the reason handed to
// REQUIRE_COMPONENT. The name goes into the shell command unquoted, so pass plain command names
// only.
std::string missingTool(const char* tool) {
  return RunShell(std::string("command -v ") + tool + " >/dev/null").ok() ? "" : std::string(tool) + " is not installed";
}

// Asks the same python3 on the PATH that the sealing test runs later, since another interpreter
// could have other modules.
std::string missingCryptography() {
  return RunShell("python3 -c 'import cryptography' 2>/dev/null").ok() ? "" : "python3-cryptography is not installed";
}

// Keeps events in the order they were emitted. Tests must hold mu while they read the list, and
// must let go of it before calling anything that emits, because Emit takes the same lock.
class ServiceEventSink : public EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

// Members are built in the order written: the temporary home exists before HOME points at it, and
// both before the sealing secret's store is set up. Services are locals of each test, so they are
// gone before the clock they point to.
class DataBridgeServiceTest : public ::testing::Test {
 protected:
  // Each call uses the same base folder and sealing secret, so a second service in one test finds
  // what the first one stored.
  Result<std::unique_ptr<DataBridgeService>> open(EventSink* sink = nullptr) {
    return NewDataBridgeService(base_.path(), sealing_, nullptr, sink, {.clock = &clock_});
  }
  // Despite its name it returns null after recording the failure, so callers must check the
  // pointer with ASSERT_TRUE.
  std::unique_ptr<DataBridgeService> openOrDie(EventSink* sink = nullptr) {
    auto made = open(sink);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }
  std::string dbPath() const { return base_.Sub("data_bridge/system.db"); }

  TempDir base_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  FakeClock clock_{SystemTime(std::chrono::seconds(1781000000))};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
};

TEST_F(DataBridgeServiceTest, SystemDatabaseSchemaModeAndReopen) {
  REQUIRE_COMPONENT(missingTool("sqlite3"));
  // Under this mask, plain creation would give folders 0755 and files 0644. The 0700 and 0600
  // checked below must therefore come from the service itself.
  const mode_t oldMask = ::umask(022);
  {
    // The block ends this service before the files are inspected, so the later open has to find
    // the row on disk.
    auto svc = openOrDie();
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->withDB([](sqlite::Database& db) {
      return execSQL(db, "INSERT INTO sources (source_id, name, source_type, config_json, created_at, updated_at) "
                         "VALUES ('s1', 'n', 'csv', '{}', 't', 't')");
    }));
    EXPECT_TRUE(svc->Close());
  }
  for (const char* sub : {"data_bridge", "data_bridge/apps", "data_bridge/datasets"}) {
    struct stat st {};
    ASSERT_EQ(::stat(base_.Sub(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SQLite leaves sql NULL for the indexes it makes itself for primary keys and unique columns.
  // The filter drops those, leaving only what the schema names.
  auto names = RunShell("sqlite3 '" + dbPath() +
                        "' \"SELECT type || ' ' || name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name\"");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.output,
            "index actions_dataset_idx\nindex datasets_source_idx\nindex query_logs_time_idx\n"
            "index sync_jobs_created_idx\nindex sync_jobs_status_finished_idx\n"
            "table actions\ntable app_grants\ntable datasets\ntable query_logs\ntable sources\n"
            "table sync_jobs\ntable sync_runs\n");
  auto schema = RunShell("sqlite3 '" + dbPath() + "' .schema");
  ASSERT_TRUE(schema.ok());
  EXPECT_NE(schema.output.find("PRIMARY KEY (app_id, resource_kind, resource_id, permission)"), std::string::npos);
  // No table declares a foreign key, so SQLite itself will not refuse or cascade a delete that
  // leaves related rows behind.
  EXPECT_EQ(schema.output.find("REFERENCES"), std::string::npos);
  // WAL mode is recorded in the database file, which is why a separate process can see it.
  EXPECT_EQ(RunShell("sqlite3 '" + dbPath() + "' 'PRAGMA journal_mode'").output, "wal\n");

  ::umask(oldMask);
  // Opening again keeps the rows.
  auto svc = openOrDie();
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->countRows("sources").value(), 1);
}

TEST_F(DataBridgeServiceTest, SessionsLastTwelveHoursFromTheirStart) {
  auto svc = openOrDie();
  ASSERT_TRUE(svc);
  // Blanks around the app id are trimmed at the start of a session, and those around the session
  // id at lookup and close.
  auto id = svc->StartSession("  app.one ");
  ASSERT_TRUE(id);
  EXPECT_TRUE(HasPrefix(*id, "data-session-"));
  EXPECT_EQ(id->size(), std::string("data-session-").size() + 32);
  // The prefix is 13 characters long, so the search starts at the first of the 32 lower-case hex
  // digits.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 13), std::string::npos);
  EXPECT_EQ(svc->appIDForSession(" " + *id + " ").value(), "app.one");

  // Use does not renew: exactly 12 hours is kept, one second more is gone.
  clock_.Advance(std::chrono::hours(12));
  EXPECT_EQ(svc->appIDForSession(*id).value(), "app.one");
  clock_.Advance(std::chrono::seconds(1));
  auto gone = svc->appIDForSession(*id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Data Bridge session 无效");

  auto blank = svc->appIDForSession("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Data Bridge session 不能为空");

  // A session of a blank app id is refused by every lookup.
  auto noApp = svc->StartSession("   ");
  ASSERT_TRUE(noApp);
  EXPECT_EQ(svc->appIDForSession(*noApp).error().text(), "Data Bridge session 无效");
  EXPECT_EQ(svc->sessionApp(*noApp).error().text(), "Data Bridge session 无效");

  // Without a package manager the app is only its id.
  auto live = svc->StartSession("app.two");
  auto app = svc->sessionApp(*live);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->appId, "app.two");
  EXPECT_EQ(app->name, "app.two");

  // Closing a blank or unknown id does nothing, and the live session must survive both calls.
  svc->CloseSession("");
  svc->CloseSession("data-session-unknown");
  EXPECT_TRUE(svc->appIDForSession(*live));
  svc->CloseSession(" " + *live);
  EXPECT_FALSE(svc->appIDForSession(*live));
}

TEST_F(DataBridgeServiceTest, CloseWaitsForWorkAndRunsOnce) {
  auto svc = openOrDie();
  ASSERT_TRUE(svc);
  // The first latch proves the worker is running before Close is called; the second holds it
  // there, so the order of events does not depend on timing.
  std::latch started(1), release(1);
  std::atomic<bool> stopSeen{false};
  ASSERT_TRUE(svc->startWorker([&](std::stop_token stop) {
    started.count_down();
    release.wait();
    // Read only after release, which the test gives once closed() is true. By then Close must have
    // requested the stop.
    stopSeen = stop.stop_requested();
    // The database is still open while counted work runs.
    EXPECT_TRUE(svc->countRows("sources"));
  }));
  started.wait();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(svc->Close());
    closed = true;
  });
  // Close has begun once new work is refused; it cannot finish while the worker is held.
  while (!svc->closed()) std::this_thread::yield();
  EXPECT_FALSE(svc->beginWork());
  EXPECT_FALSE(svc->startWorker([](std::stop_token) {}));
  // The worker still waits on the latch here, so a Close that had already returned would not have
  // waited for it.
  EXPECT_FALSE(closed);
  release.count_down();
  closer.join();
  EXPECT_TRUE(stopSeen);
  EXPECT_TRUE(closed);
  // Every later Close returns the first result; the database is closed.
  EXPECT_TRUE(svc->Close());
  EXPECT_FALSE(svc->countRows("sources"));
}

TEST_F(DataBridgeServiceTest, OverviewAndStateEvent) {
  ServiceEventSink sink;
  auto svc = openOrDie(&sink);
  ASSERT_TRUE(svc);
  auto overview = svc->GetOverview();
  ASSERT_TRUE(overview) << overview.error().text();
  ordered_json o = toJSON(*overview);
  // With no failed job the key is left out rather than written as null. The job list in the
  // snapshot below follows the same rule when it is empty.
  EXPECT_FALSE(o.contains("recentFailure"));
  EXPECT_TRUE(o.at("enabled").get<bool>());
  EXPECT_GT(o.at("storageBytes").get<int64_t>(), 0);
  auto snapshot = svc->Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(toJSON(*snapshot).contains("jobs"));

  // Two failures and one running job without an error: the overview must pick the later failure,
  // j2, and trim the blanks around its text.
  ASSERT_TRUE(svc->withDB([](sqlite::Database& db) {
    return execSQL(db,
                   "INSERT INTO sync_jobs (job_id, status, created_at, finished_at, error) VALUES "
                   "('j1', 'failed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', ' older '),"
                   "('j2', 'failed', '2026-01-02T00:00:00Z', '2026-01-02T00:00:01Z', ' newest failure '),"
                   "('j3', 'running', '2026-01-03T00:00:00Z', NULL, NULL)");
  }));
  overview = svc->GetOverview();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->recentFailure, "newest failure");
  EXPECT_EQ(overview->runningJobCount, 1);

  // Switched off in the settings, the overview still says the bridge is there.
  DataBridgeSettings off = svc->GetSettings();
  off.enabled = false;
  ASSERT_TRUE(svc->SaveSettings(off));
  EXPECT_TRUE(svc->GetOverview()->enabled);
  {
    // The lock needs its own scope: emitJobProgress below calls Emit, which would deadlock if this
    // thread still held it.
    std::lock_guard lock(sink.mu);
    ASSERT_FALSE(sink.events.empty());
    const auto& [name, payload] = sink.events.back();
    EXPECT_EQ(name, "data-bridge:state");
    // Saving the settings sent this state event, with the jobs newest first. The null error of j3
    // is omitted.
    ASSERT_EQ(payload.at("jobs").size(), 3u);
    EXPECT_EQ(payload.at("jobs").at(0).at("jobId"), "j3");
    EXPECT_FALSE(payload.at("jobs").at(0).contains("error"));
  }
  svc->emitJobProgress(DataBridgeSyncJob{.JobID = "j3", .Status = "running"});
  std::lock_guard lock(sink.mu);
  // One event from saving the settings and two from the progress call make at least three. The
  // progress event comes first and the full state follows it, both before the call returns.
  ASSERT_GE(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[sink.events.size() - 2].first, "data-bridge:job-progress");
  EXPECT_EQ(sink.events.back().first, "data-bridge:state");
}

TEST_F(DataBridgeServiceTest, SealedSecrets) {
  REQUIRE_COMPONENT(missingCryptography());
  EXPECT_EQ(kDataBridgeSealLabel.size(), 28u);
  // The label is hashed into the key, so changing it would make every secret already stored
  // impossible to open.
  EXPECT_EQ(kDataBridgeSealLabel, "quarnel-data-bridge-secret-1");
  auto svc = openOrDie();
  ASSERT_TRUE(svc);
  auto a = svc->encryptSecret("pa55 word");
  auto b = svc->encryptSecret("pa55 word");
  ASSERT_TRUE(a && b);
  // Equal texts must seal differently, so stored values do not reveal that two secrets are the
  // same.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(svc->decryptSecret(*a).value(), "pa55 word");
  EXPECT_EQ(svc->decryptSecret(*b).value(), "pa55 word");

  auto secret = sealing_->Get();
  ASSERT_TRUE(secret);
  // Spells out the stored format: the key is the SHA-256 of the label followed by the secret, and
  // the base64 data holds a 12-byte nonce, then the ciphertext with its tag, with no associated
  // data.
  auto outside = RunShell(
      "python3 -c 'import base64,hashlib,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k=hashlib.sha256(sys.argv[1].encode()+sys.argv[2].encode()).digest()\n"
      "d=base64.b64decode(sys.argv[3],validate=True)\n"
      "sys.stdout.write(AESGCM(k).decrypt(d[:12],d[12:],None).decode())' '" +
      std::string(kDataBridgeSealLabel) + "' '" + *secret + "' '" + *a + "'");
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside.output, "pa55 word");

  // Eleven bytes, one short of the nonce, so this is refused as malformed before any decryption.
  auto shortData = svc->decryptSecret(Base64Encode("only eleven"));
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().text(), "Data Bridge Secret 数据无效");
  std::string raw = Base64Decode(*a).value();
  // The 9-byte text seals to 12 + 9 + 16 = 37 bytes, so the flipped bit is in byte 18, inside the
  // ciphertext. The tag check must then fail.
  raw[raw.size() / 2] ^= 0x01;
  auto flipped = svc->decryptSecret(Base64Encode(raw));
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().text(), "Data Bridge Secret 无法解密");
  // Only the one written form opens: no skipped line breaks, no missing padding.
  EXPECT_FALSE(svc->decryptSecret(a->substr(0, 8) + "\n" + a->substr(8)));
  std::string unpadded = *a;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Base64 of 37 bytes ends in two padding signs, so the check runs here; a sealed length
  // divisible by three would have no padding to remove.
  if (unpadded != *a) {
    EXPECT_FALSE(svc->decryptSecret(unpadded));
  }
}

}  // namespace
}  // namespace quarnel::data_bridge
