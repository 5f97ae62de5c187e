// The records of app command jobs: the request, the job record kept in job.json and sent
// with the job events, the result a command leaves in result.json, one result file, the
// list filter and the logs answer. Each has a JSON form with its keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::job_model {

// Job states.
inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobCompleted = "completed";
inline constexpr const char* kJobFailed = "failed";
inline constexpr const char* kJobCancelled = "cancelled";

// One output file of a job.
struct ResultFile {
  std::string fileRef;  // path relative to the job's output directory; may be empty
  std::string name;
  std::string path;
  std::string type;  // lower-case extension without the dot
  std::string mime;
  int64_t size = 0;
  bool operator==(const ResultFile&) const = default;
};

// The content of result.json, and the finalised result of a job.
struct JobResult {
  bool ok = false;
  std::string status;
  std::vector<ResultFile> files;       // written as null when empty
  std::vector<std::string> warnings;   // written as null when empty
  int64_t durationMs = 0;
  std::string error;
};

// A job as the interface or an app asks for it.
struct JobRequest {
  std::string appId;
  std::string commandId;
  std::vector<std::string> args;          // extra arguments from the app's front end
  std::vector<std::string> inputFileIds;  // staged-file ids, in order
  std::string mode;                       // only "sequence" has a meaning
};

// The record of one job: the content of job.json and the payload of the job events.
struct JobInfo {
  std::string id;
  std::string appId;
  std::string commandId;
  bool ok = false;
  std::string status;
  std::vector<std::string> command;  // resolved executable and every argument
  std::string cwd;
  std::string inputDir;
  std::string outputDir;
  std::string workDir;
  std::string resultJson;
  std::optional<JobResult> result;
  std::string error;
  std::optional<int> exitCode;
  std::string stdoutText;  // JSON key "stdout"
  std::string stderrText;  // JSON key "stderr"
  std::vector<std::string> logs;
  std::string startedAt;
  std::string endedAt;
  std::optional<int64_t> durationMs;
  std::vector<ResultFile> files;  // written as null when empty
};

struct JobFilter {
  std::string appId;
  std::string status;
  int limit = 0;  // 0 or below: no limit
};

// The answer of GetLogs.
struct JobLogs {
  std::string jobId;
  std::string stdoutText;  // JSON key "stdout"
  std::string stderrText;  // JSON key "stderr"
  std::vector<std::string> logs;
  std::optional<int> exitCode;
};

// JSON forms, keys in the record's order; empty optional members left out as the formats
// say. The readers ignore unknown keys and fail (with the member named) on a wrong type.
ordered_json ToJSON(const ResultFile& f);
ordered_json ToJSON(const JobResult& r);
ordered_json ToJSON(const JobRequest& r);
ordered_json ToJSON(const JobInfo& j);
ordered_json ToJSON(const JobFilter& f);
ordered_json ToJSON(const JobLogs& l);

Result<ResultFile> ResultFileFromJSON(const json& v);
Result<JobResult> JobResultFromJSON(const json& v);
Result<JobRequest> JobRequestFromJSON(const json& v);
Result<JobInfo> JobInfoFromJSON(const json& v);
Result<JobFilter> JobFilterFromJSON(const json& v);

// Describes a file by its path alone: the last path element, the path as given, the
// lower-case extension without its dot, the MIME type by extension (no sniffing) and the
// size on disk (0 when the file cannot be examined). Never fails.
ResultFile ResultFileFromPath(const std::string& path);

}  // namespace quarnel::job_model
