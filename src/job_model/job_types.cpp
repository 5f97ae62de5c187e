/*
 * Converts the job records to and from JSON through constant field tables, one or two for each
 * record type, which bind a member to its key and its rule for empty values. ToJSON hands a table
 * to the shared writer, and the FromJSON functions go through readRecord to the shared reader,
 * with mismatch wording the type errors. Tables of nested records are referred to by the tables
 * that contain them, so they are defined first. ResultFileFromPath stands apart and builds a
 * record from a file on disk.
 */
#include "job_model/job_types.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::job_model {

namespace {

constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;
constexpr JSONOmit kNullIfEmpty = JSONOmit::kNullIfEmpty;

// A value of another type is an error that names the member, the way a strict JSON decoder
// reports it; a record that is not an object is named by what it is ("a job result").
Error mismatch(const JSONReadPlace& p, const json& got) {
  // No field means the value standing for the record itself has the wrong type, so there is no key
  // to name and the table's own description is used.
  if (p.field == nullptr) return Error(fmt::format("json: cannot unmarshal {} into {}", got.type_name(), p.record->name));
  const char* key = p.field->key;
  switch (p.field->kind) {
    case JSONKind::kBool: return Error(fmt::format("json: cannot unmarshal {} into field {} of type bool", got.type_name(), key));
    case JSONKind::kInt:
    case JSONKind::kInt64:
    case JSONKind::kMaybeInt:
    case JSONKind::kMaybeInt64:
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type integer", got.type_name(), key));
    // A text list is read whole: its message names the list's type, not the element's.
    case JSONKind::kTexts:
      // At depth 0 the member itself is wrong: "args": 5 reports "number into field args". Deeper,
      // an element is wrong: "args": ["a", 5] reports "array into field args".
      return Error(fmt::format("json: cannot unmarshal {} into field {}", p.depth == 0 ? got.type_name() : "array", key));
    case JSONKind::kRecords:
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type array", got.type_name(), key));
    default: return Error(fmt::format("json: cannot unmarshal {} into field {} of type string", got.type_name(), key));
  }
}

// Null list elements fail.
constexpr JSONReadRules kRules{&mismatch, false, false};

// Fills a local record, so a failed read returns only the error and never a half-filled record.
template <class R>
Result<R> readRecord(const JSONTable<R>& table, const json& v) {
  R record;
  if (auto st = ReadJSONRecord(table, v, record, kRules); !st) return Fail(st.error());
  return record;
}

// The order of the entries is the order of the keys in the output, here and in the tables below;
// moving an entry changes the written form. Only fileRef is left out when empty.
constexpr JSONField kFileFields[] = {
    JSONFieldOf<&ResultFile::fileRef>("fileRef", kIfEmpty),
    JSONFieldOf<&ResultFile::name>("name"),
    JSONFieldOf<&ResultFile::path>("path"),
    JSONFieldOf<&ResultFile::type>("type"),
    JSONFieldOf<&ResultFile::mime>("mime"),
    JSONFieldOf<&ResultFile::size>("size"),
};
// The text is the name that mismatch prints when the value is not an object at all.
constexpr auto kFile = JSONTableOf<ResultFile>("a result file", kFileFields);

// The two lists keep their keys when empty and carry null, while an empty error drops its key.
constexpr JSONField kResultFields[] = {
    JSONFieldOf<&JobResult::ok>("ok"),
    JSONFieldOf<&JobResult::status>("status"),
    JSONFieldOf<&JobResult::files>("files", kNullIfEmpty, &kFile),
    JSONFieldOf<&JobResult::warnings>("warnings", kNullIfEmpty),
    JSONFieldOf<&JobResult::durationMs>("durationMs"),
    JSONFieldOf<&JobResult::error>("error", kIfEmpty),
};
constexpr auto kResult = JSONTableOf<JobResult>("a job result", kResultFields);

constexpr JSONField kRequestFields[] = {
    JSONFieldOf<&JobRequest::appId>("appId"),
    JSONFieldOf<&JobRequest::commandId>("commandId"),
    JSONFieldOf<&JobRequest::args>("args", kNullIfEmpty),
    JSONFieldOf<&JobRequest::inputFileIds>("inputFileIds", kNullIfEmpty),
    JSONFieldOf<&JobRequest::mode>("mode"),
};
constexpr auto kRequest = JSONTableOf<JobRequest>("a job request", kRequestFields);

// The job record writes its result after resultJson and reads it last.
constexpr JSONField kJobHead[] = {
    JSONFieldOf<&JobInfo::id>("id"),
    JSONFieldOf<&JobInfo::appId>("appId"),
    JSONFieldOf<&JobInfo::commandId>("commandId"),
    JSONFieldOf<&JobInfo::ok>("ok"),
    JSONFieldOf<&JobInfo::status>("status"),
    JSONFieldOf<&JobInfo::command>("command", kIfEmpty),
    JSONFieldOf<&JobInfo::cwd>("cwd", kIfEmpty),
    JSONFieldOf<&JobInfo::inputDir>("inputDir"),
    JSONFieldOf<&JobInfo::outputDir>("outputDir"),
    JSONFieldOf<&JobInfo::workDir>("workDir", kIfEmpty),
    JSONFieldOf<&JobInfo::resultJson>("resultJson", kIfEmpty),
};
// Held in an array of its own so that the joined tables below can place it differently for writing
// and for reading without repeating the other fields.
constexpr JSONField kJobResult[] = {JSONFieldOf<&JobInfo::result>("result", kIfEmpty, &kResult)};
// The member names stdoutText and stderrText differ from their keys "stdout" and "stderr"; stored
// records depend on the keys.
constexpr JSONField kJobTail[] = {
    JSONFieldOf<&JobInfo::error>("error", kIfEmpty),
    JSONFieldOf<&JobInfo::exitCode>("exitCode", kIfEmpty),
    JSONFieldOf<&JobInfo::stdoutText>("stdout", kIfEmpty),
    JSONFieldOf<&JobInfo::stderrText>("stderr", kIfEmpty),
    JSONFieldOf<&JobInfo::logs>("logs", kIfEmpty),
    JSONFieldOf<&JobInfo::startedAt>("startedAt"),
    JSONFieldOf<&JobInfo::endedAt>("endedAt", kIfEmpty),
    JSONFieldOf<&JobInfo::durationMs>("durationMs", kIfEmpty),
    JSONFieldOf<&JobInfo::files>("files", kNullIfEmpty, &kFile),
};
// Written order: the head up to resultJson, then result, then error and the rest of the tail.
constexpr auto kJobWrittenFields = JSONFieldsJoined(kJobHead, kJobResult, kJobTail);
constexpr auto kJobWritten = JSONTableOf<JobInfo>("a job record", kJobWrittenFields);
// The same fields as the written table, with result moved behind files, so a wrong type in a tail
// member is met before one inside result. A field added to the head or tail reaches both tables.
constexpr auto kJobReadFields = JSONFieldsJoined(kJobHead, kJobTail, kJobResult);
constexpr auto kJobRead = JSONTableOf<JobInfo>("a job record", kJobReadFields);

constexpr JSONField kFilterFields[] = {
    JSONFieldOf<&JobFilter::appId>("appId", kIfEmpty),
    JSONFieldOf<&JobFilter::status>("status", kIfEmpty),
    JSONFieldOf<&JobFilter::limit>("limit", kIfEmpty),
};
constexpr auto kFilter = JSONTableOf<JobFilter>("a job filter", kFilterFields);

// Logs have a writer but no reader here, so this table serves output only.
constexpr JSONField kLogsFields[] = {
    JSONFieldOf<&JobLogs::jobId>("jobId"),
    JSONFieldOf<&JobLogs::stdoutText>("stdout"),
    JSONFieldOf<&JobLogs::stderrText>("stderr"),
    JSONFieldOf<&JobLogs::logs>("logs", kNullIfEmpty),
    JSONFieldOf<&JobLogs::exitCode>("exitCode", kIfEmpty),
};
constexpr auto kLogs = JSONTableOf<JobLogs>("job logs", kLogsFields);

}  // namespace

ordered_json ToJSON(const ResultFile& f) { return WriteJSONRecord(kFile, f); }
ordered_json ToJSON(const JobResult& r) { return WriteJSONRecord(kResult, r); }
ordered_json ToJSON(const JobRequest& r) { return WriteJSONRecord(kRequest, r); }
// The one record whose writer and reader use different tables; JobInfoFromJSON takes kJobRead. The
// keys are the same in both, so a written record can be read back.
ordered_json ToJSON(const JobInfo& j) { return WriteJSONRecord(kJobWritten, j); }
ordered_json ToJSON(const JobFilter& f) { return WriteJSONRecord(kFilter, f); }
ordered_json ToJSON(const JobLogs& l) { return WriteJSONRecord(kLogs, l); }

Result<ResultFile> ResultFileFromJSON(const json& v) { return readRecord(kFile, v); }
Result<JobResult> JobResultFromJSON(const json& v) { return readRecord(kResult, v); }
Result<JobRequest> JobRequestFromJSON(const json& v) { return readRecord(kRequest, v); }
Result<JobInfo> JobInfoFromJSON(const json& v) { return readRecord(kJobRead, v); }
Result<JobFilter> JobFilterFromJSON(const json& v) { return readRecord(kFilter, v); }

ResultFile ResultFileFromPath(const std::string& p) {
  ResultFile f;
  f.name = path::Base(p);
  f.path = p;
  std::string ext = ToLower(path::Ext(p));
  // "/a/Report.PDF" has the extension ".pdf" after lowering and gives "pdf". The test for empty is
  // needed because substr(1) on an empty string throws.
  f.type = ext.empty() ? "" : ext.substr(1);
  f.mime = mimeFromPathAndData(p);
  struct stat st {};
  // stat follows symbolic links, so the size is that of the target. On failure size keeps its
  // default of 0.
  if (::stat(p.c_str(), &st) == 0) f.size = static_cast<int64_t>(st.st_size);
  return f;
}

}  // namespace quarnel::job_model
