// The job records through the field-table codec, held against the hand-written codec they
// were read and written with before (kept below, frozen, as the reference the table codec
// must match byte for byte and message for message).
#include "job_model/job_types.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testlib/json_variants.h"
namespace quarnel::job_model {
namespace {
namespace reference {

// Two codecs run side by side here: the tests at the end pass the same records and texts to both
// and compare the outcomes. In this namespace the writers build their objects key by key, and the
// readers send each member through readMember and its helpers, then report the first failure. The
// declarations come first because filesOrNull and readFiles call the ResultFile writer and reader
// ahead of their definitions.
ordered_json OldToJSON(const ResultFile& x);
ordered_json OldToJSON(const JobResult& x);
ordered_json OldToJSON(const JobRequest& x);
ordered_json OldToJSON(const JobInfo& x);
ordered_json OldToJSON(const JobFilter& x);
ordered_json OldToJSON(const JobLogs& x);
Result<ResultFile> ResultFileFromJSONOld(const json& v);


// Reads an optional member; absent or null leaves `out` as it is; another type is an error
// that names the member, the way a strict JSON decoder reports it.
template <class T>
Status readMember(const json& obj, const char* key, T& out) {
  // Callers check that the value is an object before they get here, so not finding the key means
  // the member is absent.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // The branch is picked at compile time from the type of `out`. The bool case has to stand before
  // the integral one, because std::is_integral_v<bool> is true and a bool would otherwise be read
  // as a number.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key));
    out = it->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Signed and unsigned integers both pass this test, but a number held as floating point does
    // not: 5 is read, 5.0 is an error.
    if (!it->is_number_integer()) {
      return Fail(fmt::format("json: cannot unmarshal {} into field {} of type integer", it->type_name(), key));
    }
    out = it->get<T>();
  } else {
    // Whatever is left, such as the string lists, relies on the library's own conversion, which
    // throws on a wrong type, also for a single element. The exception becomes a Status, and `out`
    // keeps its value because the assignment never happens.
    try {
      out = it->get<T>();
    } catch (const std::exception&) {
      return Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
    }
  }
  return Ok();
}

// Keeps "absent" apart from "zero": `out` gets a value only when the member is there and not null,
// so a written 0 comes back as an optional holding 0.
template <class T>
Status readOptionalInt(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  T v{};
  // Reads into a local first, so a member of the wrong type leaves the optional as it was.
  if (auto st = readMember(obj, key, v); !st) return st;
  out = v;
  return Ok();
}

Status readFiles(const json& obj, const char* key, std::vector<ResultFile>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type array", it->type_name(), key));
  // Elements collect in a local list that replaces `out` only after the last one was read, so a
  // bad element does not leave half a list behind.
  std::vector<ResultFile> files;
  for (const auto& e : *it) {
    auto f = ResultFileFromJSONOld(e);
    // The element's own message is passed on unchanged, with neither the index nor the key of the
    // list added.
    if (!f) return Fail(f.error());
    files.push_back(std::move(*f));
  }
  out = std::move(files);
  return Ok();
}

// The reads have all run by the time this is called, since they are the elements of the braced
// list, evaluated from left to right. The order of the list therefore decides which error is
// reported: with both "name" and "size" of a wrong type, the message is about "name".
Status firstFailure(std::initializer_list<Status> statuses) {
  for (const auto& st : statuses) {
    if (!st) return st;
  }
  return Ok();
}

// An empty list is written as null and not as [], and the key stays in the object: a request
// without arguments has "args":null.
ordered_json stringsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return ordered_json(v);
}

ordered_json filesOrNull(const std::vector<ResultFile>& v) {
  if (v.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& f : v) a.push_back(OldToJSON(f));
  return a;
}


// Members appear in the order they are assigned, because ordered_json keeps insertion order.
// Moving a line in one of these writers changes the bytes. Here only fileRef is left out when
// empty.
ordered_json OldToJSON(const ResultFile& f) {
  ordered_json o = ordered_json::object();
  if (!f.fileRef.empty()) o["fileRef"] = f.fileRef;
  o["name"] = f.name;
  o["path"] = f.path;
  o["type"] = f.type;
  o["mime"] = f.mime;
  o["size"] = f.size;
  return o;
}

ordered_json OldToJSON(const JobResult& r) {
  ordered_json o = ordered_json::object();
  o["ok"] = r.ok;
  o["status"] = r.status;
  o["files"] = filesOrNull(r.files);
  o["warnings"] = stringsOrNull(r.warnings);
  o["durationMs"] = r.durationMs;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

ordered_json OldToJSON(const JobRequest& r) {
  ordered_json o = ordered_json::object();
  o["appId"] = r.appId;
  o["commandId"] = r.commandId;
  o["args"] = stringsOrNull(r.args);
  o["inputFileIds"] = stringsOrNull(r.inputFileIds);
  o["mode"] = r.mode;
  return o;
}

// Some empty members are dropped and others are written as they are: an empty `cwd` leaves no key,
// while an empty `inputDir` gives "inputDir":"". Which is which is part of the format being
// compared.
ordered_json OldToJSON(const JobInfo& j) {
  ordered_json o = ordered_json::object();
  o["id"] = j.id;
  o["appId"] = j.appId;
  o["commandId"] = j.commandId;
  o["ok"] = j.ok;
  o["status"] = j.status;
  if (!j.command.empty()) o["command"] = j.command;
  if (!j.cwd.empty()) o["cwd"] = j.cwd;
  o["inputDir"] = j.inputDir;
  o["outputDir"] = j.outputDir;
  if (!j.workDir.empty()) o["workDir"] = j.workDir;
  if (!j.resultJson.empty()) o["resultJson"] = j.resultJson;
  if (j.result) o["result"] = OldToJSON(*j.result);
  if (!j.error.empty()) o["error"] = j.error;
  // Presence decides, not the value: an exit code of 0 is written, and only an unset one is left
  // out. The same goes for durationMs below.
  if (j.exitCode) o["exitCode"] = *j.exitCode;
  if (!j.stdoutText.empty()) o["stdout"] = j.stdoutText;
  if (!j.stderrText.empty()) o["stderr"] = j.stderrText;
  if (!j.logs.empty()) o["logs"] = j.logs;
  o["startedAt"] = j.startedAt;
  if (!j.endedAt.empty()) o["endedAt"] = j.endedAt;
  if (j.durationMs) o["durationMs"] = *j.durationMs;
  o["files"] = filesOrNull(j.files);
  return o;
}

// An unset filter becomes {}. Only a limit of exactly 0 is dropped, so -1 is written.
ordered_json OldToJSON(const JobFilter& f) {
  ordered_json o = ordered_json::object();
  if (!f.appId.empty()) o["appId"] = f.appId;
  if (!f.status.empty()) o["status"] = f.status;
  if (f.limit != 0) o["limit"] = f.limit;
  return o;
}

// Unlike in JobInfo, stdout and stderr are written even when empty, and an empty log list is null
// instead of being left out.
ordered_json OldToJSON(const JobLogs& l) {
  ordered_json o = ordered_json::object();
  o["jobId"] = l.jobId;
  o["stdout"] = l.stdoutText;
  o["stderr"] = l.stderrText;
  o["logs"] = stringsOrNull(l.logs);
  if (l.exitCode) o["exitCode"] = *l.exitCode;
  return o;
}

Result<ResultFile> ResultFileFromJSONOld(const json& v) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a result file", v.type_name()));
  ResultFile f;
  auto st = firstFailure({readMember(v, "fileRef", f.fileRef), readMember(v, "name", f.name),
                          readMember(v, "path", f.path), readMember(v, "type", f.type),
                          readMember(v, "mime", f.mime), readMember(v, "size", f.size)});
  if (!st) return Fail(st.error());
  return f;
}

Result<JobResult> JobResultFromJSONOld(const json& v) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a job result", v.type_name()));
  JobResult r;
  // The members are listed in the order in which their errors take precedence, as firstFailure
  // returns the earliest.
  auto st = firstFailure({readMember(v, "ok", r.ok), readMember(v, "status", r.status),
                          readFiles(v, "files", r.files), readMember(v, "warnings", r.warnings),
                          readMember(v, "durationMs", r.durationMs), readMember(v, "error", r.error)});
  if (!st) return Fail(st.error());
  return r;
}

Result<JobRequest> JobRequestFromJSONOld(const json& v) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a job request", v.type_name()));
  JobRequest r;
  auto st = firstFailure({readMember(v, "appId", r.appId), readMember(v, "commandId", r.commandId),
                          readMember(v, "args", r.args), readMember(v, "inputFileIds", r.inputFileIds),
                          readMember(v, "mode", r.mode)});
  if (!st) return Fail(st.error());
  return r;
}

Result<JobInfo> JobInfoFromJSONOld(const json& v) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a job record", v.type_name()));
  JobInfo j;
  auto st = firstFailure({readMember(v, "id", j.id), readMember(v, "appId", j.appId),
                          readMember(v, "commandId", j.commandId), readMember(v, "ok", j.ok),
                          readMember(v, "status", j.status), readMember(v, "command", j.command),
                          readMember(v, "cwd", j.cwd), readMember(v, "inputDir", j.inputDir),
                          readMember(v, "outputDir", j.outputDir), readMember(v, "workDir", j.workDir),
                          readMember(v, "resultJson", j.resultJson), readMember(v, "error", j.error),
                          readOptionalInt(v, "exitCode", j.exitCode),
                          readMember(v, "stdout", j.stdoutText), readMember(v, "stderr", j.stderrText),
                          readMember(v, "logs", j.logs), readMember(v, "startedAt", j.startedAt),
                          readMember(v, "endedAt", j.endedAt),
                          readOptionalInt(v, "durationMs", j.durationMs), readFiles(v, "files", j.files)});
  if (!st) return Fail(st.error());
  // The nested result is read after the other members were checked, so its error shows only when
  // they are all fine: a job with a bad "files" and a bad "result" reports "files". Absent or null
  // leaves j.result unset.
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) {
    auto r = JobResultFromJSONOld(*it);
    if (!r) return Fail(r.error());
    j.result = std::move(*r);
  }
  return j;
}

Result<JobFilter> JobFilterFromJSONOld(const json& v) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a job filter", v.type_name()));
  JobFilter f;
  auto st = firstFailure({readMember(v, "appId", f.appId), readMember(v, "status", f.status),
                          readMember(v, "limit", f.limit)});
  if (!st) return Fail(st.error());
  return f;
}

}  // namespace reference

// ---- Writing: every record with every field set and with every field empty ----

JobResult fullResult() {
  // Holds one full file and one default file, and an empty string inside a non-empty list. The
  // texts with <, > and & would bring out a difference in how such characters are escaped.
  return {true, "completed", {{"out/a.png", "a.png", "/o/a.png", "png", "image/png", 12}, {}}, {"w <1>", ""}, 99,
          "bad & worse"};
}

JobInfo fullJob() {
  // Filled by position, so the values must follow the member order of JobInfo. Its one file has no
  // fileRef and a size of 0: the first is left out of the JSON, the second is written.
  JobInfo j{"job-1", "app", "cmd", true, "completed", {"/bin/x", "-v"}, "/w", "/in", "/out", "/work", "{}",
            fullResult(), "err", 3, "out\n", "err\n", {"l1", "l2"}, "t0", "t1", 1500,
            {{"", "b.txt", "/o/b.txt", "txt", "text/plain", 0}}};
  return j;
}

std::vector<testing::JSONWriteCase> encodeCases() {
  // Optionals that are set but hold zero or an empty record. They must still be written, which
  // sets this case apart from the empty job, where they are unset.
  JobInfo zeroes;
  zeroes.exitCode = 0;
  zeroes.durationMs = 0;
  zeroes.result = JobResult{};
  const JobRequest request{"app", "cmd", {"--a", "b"}, {"f1"}, "sequence"};
  // A negative limit is not 0, so it has to appear in the output.
  const JobFilter filter{"app", "running", -1};
  const JobLogs logs{"job-1", "o", "e", {"l"}, 0};
  return {
      {"file", ToJSON(fullResult().files[0]), reference::OldToJSON(fullResult().files[0])},
      {"file empty", ToJSON(ResultFile{}), reference::OldToJSON(ResultFile{})},
      {"result", ToJSON(fullResult()), reference::OldToJSON(fullResult())},
      {"result empty", ToJSON(JobResult{}), reference::OldToJSON(JobResult{})},
      {"request", ToJSON(request), reference::OldToJSON(request)},
      {"request empty", ToJSON(JobRequest{}), reference::OldToJSON(JobRequest{})},
      {"job", ToJSON(fullJob()), reference::OldToJSON(fullJob())},
      {"job empty", ToJSON(JobInfo{}), reference::OldToJSON(JobInfo{})},
      {"job zeroes", ToJSON(zeroes), reference::OldToJSON(zeroes)},
      {"filter", ToJSON(filter), reference::OldToJSON(filter)},
      {"filter empty", ToJSON(JobFilter{}), reference::OldToJSON(JobFilter{})},
      {"logs", ToJSON(logs), reference::OldToJSON(logs)},
      {"logs empty", ToJSON(JobLogs{}), reference::OldToJSON(JobLogs{})},
  };
}

TEST(JobRecordsCodec, RecordsWriteTheSameBytes) {
  testing::ExpectSameBytes(encodeCases());
}

// ---- Reading: every record, whole, and with each key missing, null or of another type ----

// The error, or the record read as the frozen codec writes it.
template <class Record>
testing::JSONReading decoder(Result<Record> (*table)(const json&), Result<Record> (*frozen)(const json&)) {
  // The record is turned into text by the frozen writer and not by ToJSON, so a difference in the
  // table writer cannot be mistaken for one in reading.
  return testing::ReadingOf(table, frozen, [](const Record& r) { return EncodeJSON(reference::OldToJSON(r)); });
}

// JobLogs has no case because the frozen codec has only a writer for it. The file, result and job
// texts come from the full records above, so that their optional keys are present too.
std::vector<testing::JSONReadCase> decodeCases() {
  return {
      {"file", EncodeJSON(ToJSON(fullResult().files[0]), -1),
       decoder<ResultFile>(ResultFileFromJSON, reference::ResultFileFromJSONOld)},
      {"result", EncodeJSON(ToJSON(fullResult()), -1),
       decoder<JobResult>(JobResultFromJSON, reference::JobResultFromJSONOld)},
      // result.json as a command writes it.
      {"command result", R"({"ok":true,"status":"completed","files":[{"name":"a.png","path":"a.png"}]})",
       decoder<JobResult>(JobResultFromJSON, reference::JobResultFromJSONOld)},
      {"request", R"({"appId":"a","commandId":"c","args":["x"],"inputFileIds":["f"],"mode":"sequence"})",
       decoder<JobRequest>(JobRequestFromJSON, reference::JobRequestFromJSONOld)},
      {"job", EncodeJSON(ToJSON(fullJob()), -1), decoder<JobInfo>(JobInfoFromJSON, reference::JobInfoFromJSONOld)},
      {"filter", R"({"appId":"a","status":"running","limit":5})",
       decoder<JobFilter>(JobFilterFromJSON, reference::JobFilterFromJSONOld)},
  };
}

TEST(JobRecordsCodec, RecordsReadTheSame) {
  testing::ExpectSameReadings(decodeCases());
}

}  // namespace
}  // namespace quarnel::job_model
