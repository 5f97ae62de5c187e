// Fixtures shared by the staged-reference and maintenance tests: a sqlite3-tool reader of
// the ledger, job records on disk, file ages, and a sink that answers the interface locale.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/file_store.h"
#include "engine/job_types.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::engine::testsupport {

// Runs one statement with the sqlite3 tool on the store's ledger (another connection) and
// returns its output, lines joined by "\n", without the final newline.
inline std::string LedgerSQL(const std::string& base, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch '" + path::Join({base, kLedgerFileName}) + "' \"" + sql + "\" 2>&1";
  std::string out = quarnel::testing::RunShell(cmd).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "" when the sqlite3 tool is there; the reason otherwise.
inline std::string MissingSqliteTool() {
  const char* env = std::getenv("PATH");
  for (const std::string& dir : Split(env != nullptr ? env : "/usr/bin:/bin", ":")) {
    if (!dir.empty() && ::access(path::Join({dir, "sqlite3"}).c_str(), X_OK) == 0) return "";
  }
  return "the sqlite3 tool is not installed";
}

// Sets the file's (or folder's, not following a link) modification time `seconds` before now.
inline void AgeBy(const std::string& p, SystemTime now, int64_t seconds) {
  const auto t = now - std::chrono::seconds(seconds);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A job record with result files (in the result) and job files (on the record).
inline JobInfo JobWithFiles(const std::string& id, const std::vector<std::string>& resultPaths,
                            const std::vector<std::string>& jobPaths = {}) {
  JobInfo job;
  job.id = id;
  job.appId = "app1";
  job.status = kJobCompleted;
  job.ok = true;
  for (const auto& p : jobPaths) job.files.push_back(ResultFileFromPath(p));
  if (!resultPaths.empty()) {
    JobResult r;
    r.ok = true;
    for (const auto& p : resultPaths) r.files.push_back(ResultFileFromPath(p));
    job.result = r;
  }
  return job;
}

// Writes <base>/jobs/<id>/job.json with the record.
inline void WriteJobRecord(const std::string& base, const JobInfo& job) {
  testing::WriteFileOrDie(path::Join({base, "jobs", job.id, "job.json"}), EncodeJSON(ToJSON(job), 2));
}

// The content the notification bridge stages for a scheduled feature of the app.
inline std::string ScheduledInput(const std::string& app, const std::string& feature) {
  return R"({"featureId":")" + feature + R"(","recordId":")" + app + ":" + feature +
         R"(","source":"notification-bridge"})";
}

// Stages the content as "scheduled-feature.json" with the purpose; the staged record.
inline StagedFile StageScheduled(FileStore& store, const std::string& app, const std::string& content,
                                 const char* purpose = kPurposeNotificationSchedule) {
  StageFileRequest req;
  req.appId = app;
  req.name = "scheduled-feature.json";
  req.dataBase64 = Base64Encode(content);
  auto staged = store.stageWithPurpose(purpose, req);
  if (!staged) {
    ADD_FAILURE() << staged.error().message();
    return {};
  }
  return *staged;
}

// A recording sink that answers the interface locale.
class LocaleSink : public testing::RecordingSink {
 public:
  explicit LocaleSink(std::string locale = "") : locale_(std::move(locale)) {}
  std::string ResourceLocale() override { return locale_; }

 private:
  std::string locale_;
};

}  // namespace quarnel::engine::testsupport
