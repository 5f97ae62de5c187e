// The data bridge's records through the field-table codec, held against the hand-written
// writers and request readers they were written and read with before (kept below, frozen, as
// the reference the table codec must match byte for byte and message for message).
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data_bridge/actions.h"
#include "data_bridge/datasets.h"
#include "data_bridge/grants.h"
#include "data_bridge/query_log.h"
#include "data_bridge/sources.h"
#include "data_bridge/sync_job.h"
#include "testlib/json_variants.h"

namespace quarnel::data_bridge {
namespace {
namespace reference {

// Works for whatever has empty(), so texts and lists alike can use it. Numbers and flags need
// their own tests.
template <class J, class V>
void putIfSet(J& o, const char* key, const V& v) {
  // An empty value leaves its key out altogether; it is not written as "" or null.
  if (!v.empty()) o[key] = v;
}

// The ordered_json type keeps keys in the order they are inserted, so the order of the statements
// in these writers is part of the expected bytes. Moving a line changes the reference.
ordered_json oldToJSON(const DataBridgePermissionRequest& r) {
  ordered_json o = ordered_json::object();
  o["permission"] = r.permission;
  if (!r.datasetId.empty()) o["datasetId"] = r.datasetId;
  if (!r.actionId.empty()) o["actionId"] = r.actionId;
  return o;
}

// The app, resource kind and id, permission and decision are written even when empty; names, time
// and source notes appear only when set. An empty grant thus still has five keys.
ordered_json oldToJSON(const DataBridgeAppGrant& g) {
  ordered_json o = ordered_json::object();
  o["appId"] = g.appId;
  putIfSet(o, "appName", g.appName);
  o["resourceKind"] = g.resourceKind;
  o["resourceId"] = g.resourceId;
  putIfSet(o, "resourceName", g.resourceName);
  o["permission"] = g.permission;
  o["decision"] = g.decision;
  putIfSet(o, "updatedAt", g.updatedAt);
  putIfSet(o, "sourceStatus", g.sourceStatus);
  putIfSet(o, "sourceLabel", g.sourceLabel);
  putIfSet(o, "sourceWarning", g.sourceWarning);
  return o;
}

// Both flags and the permission are written in every case, so a refused check shows allowed as
// false instead of lacking the key.
ordered_json oldToJSON(const DataBridgePermissionCheck& c) {
  ordered_json o = ordered_json::object();
  o["allowed"] = c.allowed;
  o["needsPrompt"] = c.needsPrompt;
  putIfSet(o, "appId", c.appId);
  putIfSet(o, "appName", c.appName);
  o["permission"] = c.permission;
  putIfSet(o, "permissionLabel", c.permissionLabel);
  putIfSet(o, "datasetId", c.datasetId);
  putIfSet(o, "datasetName", c.datasetName);
  putIfSet(o, "actionId", c.actionId);
  putIfSet(o, "actionName", c.actionName);
  putIfSet(o, "reason", c.reason);
  putIfSet(o, "errorCode", c.errorCode);
  putIfSet(o, "sourceStatus", c.sourceStatus);
  putIfSet(o, "sourceLabel", c.sourceLabel);
  putIfSet(o, "sourceWarning", c.sourceWarning);
  return o;
}

// Only jobId and status are sure to be present; a new job with nothing else filled in writes just
// these two.
ordered_json oldToJSON(const DataBridgeSyncJob& job) {
  ordered_json o = ordered_json::object();
  o["jobId"] = job.JobID;
  putIfSet(o, "sourceId", job.SourceID);
  putIfSet(o, "datasetId", job.DatasetID);
  o["status"] = job.Status;
  putIfSet(o, "requestedBy", job.RequestedBy);
  putIfSet(o, "createdAt", job.CreatedAt);
  putIfSet(o, "startedAt", job.StartedAt);
  putIfSet(o, "finishedAt", job.FinishedAt);
  putIfSet(o, "currentStep", job.CurrentStep);
  // Negative zero compares equal to 0, so it is left out like plain zero. The number 0 here means
  // the key is absent, and a reader can't tell it from an unset one.
  if (job.Progress != 0) o["progress"] = job.Progress;
  if (job.RowsSynced != 0) o["rowsSynced"] = job.RowsSynced;
  putIfSet(o, "error", job.Error);
  putIfSet(o, "sourceName", job.SourceName);
  putIfSet(o, "datasetName", job.DatasetName);
  return o;
}

ordered_json oldToJSON(const DataBridgeQueryLogEntry& e) {
  ordered_json o = ordered_json::object();
  putIfSet(o, "logId", e.logId);
  o["time"] = e.time;
  o["appId"] = e.appId;
  putIfSet(o, "datasetId", e.datasetId);
  putIfSet(o, "actionId", e.actionId);
  o["queryType"] = e.queryType;
  o["success"] = e.success;
  // A duration of 0 is still written, whereas rowCount below is dropped at 0.
  o["durationMs"] = e.durationMs;
  putIfSet(o, "error", e.error);
  if (e.rowCount != 0) o["rowCount"] = e.rowCount;
  putIfSet(o, "detail", e.detail);
  putIfSet(o, "appName", e.appName);
  putIfSet(o, "datasetName", e.datasetName);
  putIfSet(o, "actionName", e.actionName);
  return o;
}

ordered_json oldToJSON(const DataBridgeColumn& c) {
  ordered_json o = ordered_json::object();
  o["name"] = c.name;
  o["type"] = c.type;
  return o;
}

// With nothing set the result is the empty object {}, which the dataset writer still stores under
// its key.
ordered_json oldToJSON(const DataBridgeSyncConfig& c) {
  ordered_json o = ordered_json::object();
  if (!c.StorageType.empty()) o["storageType"] = c.StorageType;
  if (!c.Worksheet.empty()) o["worksheet"] = c.Worksheet;
  if (!c.Table.empty()) o["table"] = c.Table;
  return o;
}

// Nested records go through their own overloads, so a change to the column or sync config writer
// changes the dataset's bytes as well.
ordered_json oldToJSON(const DataBridgeDataset& d) {
  ordered_json o = ordered_json::object();
  o["datasetId"] = d.DatasetID;
  o["name"] = d.Name;
  putIfSet(o, "sourceId", d.SourceID);
  putIfSet(o, "sourceType", d.SourceType);
  o["storageType"] = d.StorageType;
  // Only the list's emptiness decides; HasSchema is not consulted, so a dataset with that flag set
  // and no columns writes no schema key.
  if (!d.Schema.empty()) {
    ordered_json schema = ordered_json::array();
    for (const auto& c : d.Schema) schema.push_back(oldToJSON(c));
    o["schema"] = std::move(schema);
  }
  // Unlike the row counts of jobs and log entries, this one is written even at 0.
  o["rowCount"] = d.RowCount;
  putIfSet(o, "lastSyncAt", d.LastSyncAt);
  putIfSet(o, "owner", d.Owner);
  if (!d.AllowedApps.empty()) o["allowedApps"] = d.AllowedApps;
  putIfSet(o, "mode", d.Mode);
  putIfSet(o, "description", d.Description);
  putIfSet(o, "tableName", d.TableName);
  o["syncConfig"] = oldToJSON(d.SyncConfig);
  putIfSet(o, "createdAt", d.CreatedAt);
  putIfSet(o, "updatedAt", d.UpdatedAt);
  putIfSet(o, "databasePath", d.DatabasePath);
  return o;
}

// Every key is written whether set or not, so an empty request gives nine keys with empty texts.
ordered_json oldToJSON(const DataBridgeSyncRequest& r) {
  ordered_json o = ordered_json::object();
  o["sourceId"] = r.SourceID;
  o["datasetId"] = r.DatasetID;
  o["datasetName"] = r.DatasetName;
  o["description"] = r.Description;
  o["storageType"] = r.StorageType;
  o["owner"] = r.Owner;
  o["worksheet"] = r.Worksheet;
  o["table"] = r.Table;
  o["mode"] = r.Mode;
  return o;
}

// The id, dataset and SQL stay even when empty. Params is a list of texts and goes out as an
// array, or not at all when it has no entries.
ordered_json oldToJSON(const DataBridgeAction& a) {
  ordered_json o = ordered_json::object();
  o["actionId"] = a.ActionID;
  putIfSet(o, "name", a.Name);
  o["datasetId"] = a.DatasetID;
  o["sql"] = a.SQL;
  if (!a.Params.empty()) o["params"] = a.Params;
  putIfSet(o, "mode", a.Mode);
  putIfSet(o, "description", a.Description);
  putIfSet(o, "createdAt", a.CreatedAt);
  putIfSet(o, "updatedAt", a.UpdatedAt);
  putIfSet(o, "datasetName", a.DatasetName);
  putIfSet(o, "resourceName", a.ResourceName);
  return o;
}

// No key is unconditional, so an unset config becomes {}. Port 0 counts as unset.
ordered_json oldToJSON(const DataBridgeSourceConfig& c) {
  ordered_json j = ordered_json::object();
  putIfSet(j, "path", c.Path);
  putIfSet(j, "worksheet", c.Worksheet);
  putIfSet(j, "table", c.Table);
  putIfSet(j, "host", c.Host);
  if (c.Port != 0) j["port"] = c.Port;
  putIfSet(j, "database", c.Database);
  putIfSet(j, "username", c.Username);
  putIfSet(j, "password", c.Password);
  // Written only when true; a false flag leaves no key.
  if (c.PasswordConfigured) j["passwordConfigured"] = true;
  putIfSet(j, "sslMode", c.SSLMode);
  putIfSet(j, "params", c.Params);
  return j;
}

// The config object is written even when it is {}, between the optional note and the optional
// times, so its place in the output depends on this line's position.
ordered_json oldToJSON(const DataBridgeSource& s) {
  ordered_json j = ordered_json::object();
  j["sourceId"] = s.SourceID;
  j["name"] = s.Name;
  j["sourceType"] = s.SourceType;
  if (!s.Note.empty()) j["note"] = s.Note;
  j["config"] = oldToJSON(s.Config);
  if (!s.CreatedAt.empty()) j["createdAt"] = s.CreatedAt;
  if (!s.UpdatedAt.empty()) j["updatedAt"] = s.UpdatedAt;
  if (!s.LastTestedAt.empty()) j["lastTestedAt"] = s.LastTestedAt;
  if (!s.LastStatus.empty()) j["lastStatus"] = s.LastStatus;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  return j;
}

// Copies the listed text fields from j through the pointers given. Keys outside the list are
// ignored. Pointers must stay valid for the length of the call; the callers here pass members of a
// local record.
Status readRequestTexts(const json& j, std::string_view label,
                        std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Fields are checked in list order, not in the order of the JSON, so when two have a wrong type
  // the earlier list entry decides the message.
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    // A missing key and an explicit null are treated alike: the member keeps the value it had,
    // which for the callers' new records is the default.
    if (it == j.end() || it->is_null()) continue;
    // Reading stops at the first wrong type with earlier fields already stored, so a caller must
    // drop the record on failure. For a numeric appId in a grant the message is 授权请求字段类型错误: appId.
    if (!it->is_string()) return Fail(std::string(label) + "字段类型错误: " + key);
    *out = it->get<std::string>();
  }
  return Ok();
}

// Reads five of the fields the grant writer can produce. Names, the update time and the source
// notes in a request are ignored and stay at their defaults.
Result<DataBridgeAppGrant> appGrantFromJSON(const json& j) {
  if (!j.is_object()) return Fail("授权请求无效");
  DataBridgeAppGrant g;
  // The pointers lead into g, and g is returned only when the whole list was read, so a
  // half-filled grant never gets out.
  if (auto st = readRequestTexts(j, "授权请求",
                                 {{"appId", &g.appId},
                                  {"resourceKind", &g.resourceKind},
                                  {"resourceId", &g.resourceId},
                                  {"permission", &g.permission},
                                  {"decision", &g.decision}});
      !st) {
    return Fail(st.error());
  }
  return g;
}

// A missing permission is not an error here; the field simply stays at its default, since only
// types are checked.
Result<DataBridgePermissionRequest> permissionRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail("权限请求无效");
  DataBridgePermissionRequest r;
  if (auto st = readRequestTexts(
          j, "权限请求", {{"permission", &r.permission}, {"datasetId", &r.datasetId}, {"actionId", &r.actionId}});
      !st) {
    return Fail(st.error());
  }
  return r;
}

// The nine keys are the same as those of the sync request writer, so a written request reads back
// whole.
Result<DataBridgeSyncRequest> syncRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail("同步请求无效");
  DataBridgeSyncRequest r;
  if (auto st = readRequestTexts(j, "同步请求",
                                 {{"sourceId", &r.SourceID},
                                  {"datasetId", &r.DatasetID},
                                  {"datasetName", &r.DatasetName},
                                  {"description", &r.Description},
                                  {"storageType", &r.StorageType},
                                  {"owner", &r.Owner},
                                  {"worksheet", &r.Worksheet},
                                  {"table", &r.Table},
                                  {"mode", &r.Mode}});
      !st) {
    return Fail(st.error());
  }
  return r;
}

// Takes the texts first and params second, so a wrong type among the texts is reported even when
// params is wrong too. The writer's datasetName and resourceName are not read.
Result<DataBridgeAction> actionFromJSON(const json& j) {
  if (!j.is_object()) return Fail("Action 请求无效");
  DataBridgeAction a;
  // The label ends in a space because the message joins it directly to the Chinese text, giving
  // "Action 字段类型错误: sql", the same form as the params message below.
  if (auto st = readRequestTexts(j, "Action ",
                                 {{"actionId", &a.ActionID},
                                  {"name", &a.Name},
                                  {"datasetId", &a.DatasetID},
                                  {"sql", &a.SQL},
                                  {"mode", &a.Mode},
                                  {"description", &a.Description},
                                  {"createdAt", &a.CreatedAt},
                                  {"updatedAt", &a.UpdatedAt}});
      !st) {
    return Fail(st.error());
  }
  // Null counts as absent here as well, leaving the list as it was.
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("Action 字段类型错误: params");
    // An element of another type fails the whole request, with the same message as a params value
    // that is not an array. For ["p1", 2] the first text is already added, but the record is
    // dropped with the failure.
    for (const auto& p : *it) {
      if (!p.is_string()) return Fail("Action 字段类型错误: params");
      a.Params.push_back(p.get<std::string>());
    }
  }
  return a;
}

}  // namespace reference

// ---- Writing: every record with every field set, and empty ----

DataBridgeAppGrant fullGrant() {
  // The values are matched to members by position, so moving a text member in the struct would
  // still compile and shift them. No two texts here are alike, so a key paired with the wrong
  // member shows up in the bytes.
  return {"app", "App", "dataset", "ds", "Sales", "data.read", "allow", "t", "ready", "Ready", "warn"};
}

DataBridgePermissionCheck fullCheck() {
  return {true, true, "app", "App", "data.read", "读取", "ds", "Sales", "act", "Act", "why", "E", "ready", "R", "w"};
}

// The progress 0.25 is exact in binary, so its printed form has no rounding to argue about.
// Progress and rows are nonzero because the writer drops zeros.
DataBridgeSyncJob fullJob() {
  return {"job", "src", "ds", "running", "user", "c", "s", "f", "step", 0.25, 42, "err", "Src", "Ds"};
}

DataBridgeQueryLogEntry fullLog() {
  return {"log", "t", "app", "ds", "act", "find", true, 17, "err", 3, "detail", "App", "Ds", "Act"};
}

// Two columns and two apps are given so that the order inside the arrays is compared too, not only
// their presence.
DataBridgeDataset fullDataset() {
  return {"ds", "Sales", "src", "excel", "duckdb", {{"a", "TEXT"}, {"b", "BIGINT"}}, true, 9, "t", "owner",
          {"app1", "app2"}, "read", "desc", "sales", {"duckdb", "Sheet1", "T"}, "c", "u", "/db"};
}

DataBridgeSyncRequest fullSyncRequest() {
  return {"src", "ds", "Sales", "desc", "duckdb", "owner", "Sheet1", "T", "append"};
}

// This record also supplies the text for the reading test, so its two params reach the array
// branch of the reader.
DataBridgeAction fullAction() {
  return {"act", "Act", "ds", "select 1", {"p1", "p2"}, "read", "desc", "c", "u", "Ds", "Res"};
}

// The config is built first and copied into the source, and the port is nonzero and the flag true,
// since the writer would otherwise leave both out.
DataBridgeSource fullSource() {
  DataBridgeSourceConfig config{"/a.xlsx", "Sheet1", "T", "h", 3306, "db", "u", "pw", true, "required", "x=1"};
  return {"src", "Src", "mysql", "note", config, "c", "u", "lt", "ready", "err"};
}

// Both writers get the same record, the overloads being chosen by its type. The two results are
// kept side by side and compared later by ExpectSameBytes.
template <class Record>
quarnel::testing::JSONWriteCase writeCase(const char* name, const Record& record) {
  return {name, toJSON(record), reference::oldToJSON(record)};
}

// Full records exercise each optional key, and empty ones show which keys remain without a value.
// The extra jobs and dataset cover values that neither of these reaches.
std::vector<quarnel::testing::JSONWriteCase> encodeCases() {
  DataBridgeSyncJob negativeZero;
  // A writer testing the sign or the bits instead of comparing with 0 would put out a progress key
  // here; the frozen one does not.
  negativeZero.Progress = -0.0;
  DataBridgeSyncJob whole;
  // A whole value in a fractional field could be written as 1 or as 1.0, so the two writers must
  // agree on the form.
  whole.Progress = 1;
  DataBridgeDataset emptySchema;
  // The flag says a schema exists while the list is empty. The frozen writer leaves the key out,
  // and the table codec must do so too.
  emptySchema.HasSchema = true;
  return {
      writeCase("permission request", DataBridgePermissionRequest{"data.read", "ds", "act"}),
      writeCase("permission request empty", DataBridgePermissionRequest{}),
      writeCase("grant", fullGrant()),
      writeCase("grant empty", DataBridgeAppGrant{}),
      writeCase("check", fullCheck()),
      writeCase("check empty", DataBridgePermissionCheck{}),
      writeCase("sync job", fullJob()),
      writeCase("sync job empty", DataBridgeSyncJob{}),
      writeCase("sync job negative zero", negativeZero),
      writeCase("sync job whole progress", whole),
      writeCase("query log", fullLog()),
      writeCase("query log empty", DataBridgeQueryLogEntry{}),
      writeCase("column", DataBridgeColumn{"a", "TEXT"}),
      writeCase("sync config", fullDataset().SyncConfig),
      writeCase("sync config empty", DataBridgeSyncConfig{}),
      writeCase("dataset", fullDataset()),
      writeCase("dataset empty", DataBridgeDataset{}),
      writeCase("dataset empty schema", emptySchema),
      writeCase("sync request", fullSyncRequest()),
      writeCase("sync request empty", DataBridgeSyncRequest{}),
      writeCase("action", fullAction()),
      writeCase("action empty", DataBridgeAction{}),
      writeCase("source config", fullSource().Config),
      writeCase("source config empty", DataBridgeSourceConfig{}),
      writeCase("source", fullSource()),
      writeCase("source empty", DataBridgeSource{}),
  };
}

TEST(DataBridgeRecordsCodec, RecordsWriteTheSameBytes) {
  quarnel::testing::ExpectSameBytes(encodeCases());
}

// ---- Reading: every request, whole, and with each key missing, null or of another type ----

template <class Record>
quarnel::testing::JSONReading requestReading(Result<Record> (*table)(const json&), Result<Record> (*frozen)(const json&)) {
  // Both records that were read are turned into text by the frozen writer, so a fault in the table
  // writer can't hide or cause a difference in reading.
  return quarnel::testing::ReadingOf(table, frozen, [](const Record& r) { return EncodeJSON(reference::oldToJSON(r), -1); });
}

// Each entry pairs a complete request text with the table reader and its frozen counterpart. Texts
// made by toJSON include keys that the readers ignore, such as a grant's appName, so skipping
// unknown keys is compared as well.
std::vector<quarnel::testing::JSONReadCase> decodeCases() {
  return {
      {"grant", EncodeJSON(toJSON(fullGrant()), -1),
       requestReading<DataBridgeAppGrant>(appGrantFromJSON, reference::appGrantFromJSON)},
      {"permission request", R"({"permission":"data.read","datasetId":"ds","actionId":"act"})",
       requestReading<DataBridgePermissionRequest>(permissionRequestFromJSON, reference::permissionRequestFromJSON)},
      {"sync request", EncodeJSON(toJSON(fullSyncRequest()), -1),
       requestReading<DataBridgeSyncRequest>(syncRequestFromJSON, reference::syncRequestFromJSON)},
      {"action", EncodeJSON(toJSON(fullAction()), -1),
       requestReading<DataBridgeAction>(actionFromJSON, reference::actionFromJSON)},
  };
}

TEST(DataBridgeRecordsCodec, RequestsReadTheSame) {
  quarnel::testing::ExpectSameReadings(decodeCases());
}

}  // namespace
}  // namespace quarnel::data_bridge
