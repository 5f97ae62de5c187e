// Finds, schemas and action runs of apps on shared datasets.
#include "data_bridge/dataset_find.h"

#include <algorithm>
#include <chrono>

#include "base/cancel.h"
#include "base/cancel_watcher.h"
#include "base/strings.h"
#include "data_bridge/actions.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

constexpr const char* kActionTimedOut = "Action 执行超时";
constexpr const char* kActionTooLarge = "Action 结果超过上限";

// Rows as the interface answers them: a number kept as text is written with its digits.
ordered_json rowsJSON(const std::vector<ValueMap>& rows) {
  // Starts as an empty array rather than null, so a find or action with no rows still answers
  // "rows": [].
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(ordered_json(valueToExactJSON(Value(r))));
  return out;
}

// The match is exact, byte for byte: case counts and nothing is trimmed here. buildWhereClause
// passes names as the app wrote them, while buildOrderClause trims its fields first.
bool isAllowed(const std::vector<std::string>& allowed, std::string_view name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// The text like and contains match against: text as it is, anything else its default form.
std::string patternText(const Value& v) {
  // A string is returned as it is, so any % or _ in it reaches LIKE as a wildcard.
  if (const auto* s = v.get<std::string>()) return *s;
  return defaultText(v);
}

// The steady clock does not jump when the system time is changed, so a logged duration cannot turn
// negative. The cast drops the fraction: 1.9 ms is logged as 1.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Count is the number of rows matching the conditions, not the length of Rows, so an app can page:
// 250 matches with limit 100 give 100 rows and a count of 250.
ordered_json toJSON(const DataBridgeFindResult& r) {
  ordered_json o = ordered_json::object();
  o["ok"] = r.OK;
  o["rows"] = rowsJSON(r.Rows);
  o["count"] = r.Count;
  return o;
}

ordered_json toJSON(const DataBridgeSchemaResult& r) {
  ordered_json o = ordered_json::object();
  o["datasetId"] = r.DatasetID;
  ordered_json columns = ordered_json::array();
  for (const auto& c : r.Columns) columns.push_back(toJSON(c));
  o["columns"] = std::move(columns);
  return o;
}

// Here count is the length of rows, since an action has no paging and either returns its whole
// result or fails.
ordered_json toJSON(const DataBridgeActionResult& r) {
  ordered_json o = ordered_json::object();
  o["ok"] = r.OK;
  o["rows"] = rowsJSON(r.Rows);
  o["count"] = r.Count;
  return o;
}

// Keys that are missing or null keep the struct's defaults, and unknown keys are ignored. A null
// body is therefore a valid request for the first page: Limit 0 is outside 1..500, and
// buildFindSQL turns it into 100.
Result<DataBridgeFindRequest> findRequestFromJSON(const json& j) {
  DataBridgeFindRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("查询请求无效");
  if (auto it = j.find("where"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("查询请求字段类型错误: where");
    // The named Value keeps the map alive while it is copied on the next line. The dereference
    // there has no null check and relies on the is_object test above, because a JSON object
    // converts to a ValueMap.
    const Value where = valueFromJSON(*it);
    r.Where = *where.get<ValueMap>();
  }
  // Both keys follow one rule, each writing through its own pointer into r. Only a JSON integer is
  // taken: 10 passes, while 10.0 and "10" fail. Range is not checked here; buildFindSQL does that.
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"limit", &r.Limit}, {"offset", &r.Offset}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return Fail(std::string("查询请求字段类型错误: ") + key);
    *out = it->get<int64_t>();
  }
  if (auto it = j.find("sort"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("查询请求字段类型错误: sort");
    for (const auto& s : *it) {
      if (!s.is_object()) return Fail("查询请求字段类型错误: sort");
      DataBridgeFindSort sort;
      auto f = s.find("field");
      auto d = s.find("direction");
      // The two keys differ on null: a null direction counts as not given, but a null field is an
      // error. A field that is absent altogether passes with an empty name, and buildOrderClause
      // later skips that entry.
      if ((f != s.end() && !f->is_string()) || (d != s.end() && !d->is_null() && !d->is_string())) {
        return Fail("查询请求字段类型错误: sort");
      }
      if (f != s.end()) sort.Field = f->get<std::string>();
      if (d != s.end() && d->is_string()) sort.Direction = d->get<std::string>();
      r.Sort.push_back(std::move(sort));
    }
  }
  return r;
}

Result<DataBridgeActionRunRequest> actionRunRequestFromJSON(const json& j) {
  DataBridgeActionRunRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("Action 请求无效");
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("Action 请求字段类型错误: params");
    // The temporary Value lives until the end of this statement, long enough for its map to be
    // copied into Params. The is_object test above is what makes the dereference valid.
    r.Params = *valueFromJSON(*it).get<ValueMap>();
  }
  return r;
}

// ---- SQL of a find ----

Result<BoundSQL> buildWhereOperator(std::string_view quotedColumn, std::string_view op, const Value& value) {
  const std::string name = ToLower(TrimSpace(op));
  const std::string c(quotedColumn);
  struct Compare {
    const char* name;
    const char* sql;
  };
  static constexpr Compare compares[] = {{"gt", " > ?"}, {"gte", " >= ?"}, {"lt", " < ?"}, {"lte", " <= ?"}};
  // In SQL a comparison with NULL is never true, so "= NULL" would match no row. A null value is
  // therefore turned into IS NULL here and IS NOT NULL below, neither of which binds anything.
  if (name == "eq") return value.isNull() ? BoundSQL{c + " IS NULL", {}} : BoundSQL{c + " = ?", {value}};
  if (name == "ne") return value.isNull() ? BoundSQL{c + " IS NOT NULL", {}} : BoundSQL{c + " != ?", {value}};
  for (const auto& cmp : compares) {
    if (name == cmp.name) return BoundSQL{c + cmp.sql, {value}};
  }
  if (name == "in") {
    const auto* list = value.get<ValueList>();
    // "IN ()" is not valid standard SQL, so an empty list becomes a condition that matches no row.
    // A value that is not a list ends the same way instead of failing.
    if (list == nullptr || list->empty()) return BoundSQL{"1 = 0", {}};
    std::string marks;
    // One mark per element: a list of 3 gives "?, ?, ?", and the list itself becomes the bound
    // values in the same order.
    for (size_t i = 0; i < list->size(); ++i) marks += i == 0 ? "?" : ", ?";
    return BoundSQL{c + " IN (" + marks + ")", *list};
  }
  // The cast lets a pattern be matched against number or time columns too. The app supplies its
  // own wildcards for like, while contains adds % on both sides: "abc" is bound as "%abc%".
  if (name == "like") return BoundSQL{"CAST(" + c + " AS TEXT) LIKE ?", {Value(patternText(value))}};
  if (name == "contains") return BoundSQL{"CAST(" + c + " AS TEXT) LIKE ?", {Value("%" + patternText(value) + "%")}};
  return Fail("不支持的筛选操作: " + std::string(op));
}

// Fragments and values grow in step, because the "?" marks are bound by position. For example
// {age: {gte: 18, lt: 65}, city: ["A", "B"]} gives, leaving out the quotes around names, age >= ?
// AND age < ? AND city IN (?, ?) with the values 18, 65, "A", "B".
Result<BoundSQL> buildWhereClause(const ValueMap& where, const std::vector<std::string>& allowed) {
  BoundSQL out;
  std::vector<std::string> fragments;
  // ValueMap keeps its keys in ascending byte order.
  for (const auto& [name, condition] : where) {
    if (!isAllowed(allowed, name)) return Fail("不允许的筛选字段: " + name);
    const std::string c = quoteIdentifier(name);
    if (condition.isNull()) {
      fragments.push_back(c + " IS NULL");
    } else if (const auto* ops = condition.get<ValueMap>()) {
      // Several operators on one column are joined by AND like separate columns. An empty map adds
      // no fragment, so that column is left unrestricted, though its name has still been checked.
      for (const auto& [op, value] : *ops) {
        auto part = buildWhereOperator(c, op, value);
        if (!part) return Fail(part.error());
        fragments.push_back(std::move(part->sql));
        for (auto& v : part->values) out.values.push_back(std::move(v));
      }
    } else if (const auto* list = condition.get<ValueList>()) {
      // A bare list is shorthand for the "in" operator. That operator has no failing path, so part
      // is used without a check. For an empty list the SQL is "1 = 0" and the loop below adds no
      // values, which keeps marks and values equal in number.
      auto part = buildWhereOperator(c, "in", condition);
      fragments.push_back(std::move(part->sql));
      for (const auto& v : *list) out.values.push_back(v);
    } else {
      fragments.push_back(c + " = ?");
      out.values.push_back(condition);
    }
  }
  for (size_t i = 0; i < fragments.size(); ++i) out.sql += (i == 0 ? "" : " AND ") + fragments[i];
  return out;
}

// Keys keep the order the app gave, the first being the most significant. Any direction other than
// "desc" means ascending: ({" name ", "desc"}, {"", "desc"}, {"id", ""}) sorts by name DESC, id
// ASC.
Result<std::string> buildOrderClause(const std::vector<DataBridgeFindSort>& sort,
                                     const std::vector<std::string>& allowed) {
  std::string out;
  for (const auto& s : sort) {
    const std::string field = TrimSpace(s.Field);
    if (field.empty()) continue;
    if (!isAllowed(allowed, field)) return Fail("不允许的排序字段: " + field);
    if (!out.empty()) out += ", ";
    out += quoteIdentifier(field) + (ToUpper(TrimSpace(s.Direction)) == "DESC" ? " DESC" : " ASC");
  }
  return out;
}

// Both queries carry the same WHERE text, so one list of values serves both. Sort, limit and
// offset go into the row query alone, which is why the count covers every match and not just the
// page.
Result<FindSQL> buildFindSQL(std::string_view table, const ValueMap& where, int64_t limit, int64_t offset,
                             const std::vector<DataBridgeFindSort>& sort, const std::vector<std::string>& allowed) {
  auto condition = buildWhereClause(where, allowed);
  if (!condition) return Fail(condition.error());
  FindSQL out;
  out.rowQuery = "SELECT * FROM " + quoteIdentifier(table);
  out.countQuery = "SELECT COUNT(*) FROM " + quoteIdentifier(table);
  if (!condition->sql.empty()) {
    out.rowQuery += " WHERE " + condition->sql;
    out.countQuery += " WHERE " + condition->sql;
  }
  auto order = buildOrderClause(sort, allowed);
  if (!order) return Fail(order.error());
  if (!order->empty()) out.rowQuery += " ORDER BY " + *order;
  // A limit out of range falls back to 100 and is not cut to the nearest bound: 500 stays 500, but
  // 501 and 0 both become 100.
  if (limit < 1 || limit > 500) limit = 100;
  if (offset < 0) offset = 0;
  out.rowQuery += " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  out.values = std::move(condition->values);
  return out;
}

Result<BoundSQL> bindNamedActionParams(std::string_view sql, const std::vector<std::string>& names,
                                       const ValueMap& values) {
  BoundSQL out;
  size_t pos = 0;
  // Copies the text between placeholders and puts "?" in place of each one. With a placeholder at
  // offset 10 of length 3, characters 0 to 9 are copied, then "?", and copying resumes at 13. This
  // needs the placeholders in ascending, non-overlapping order. A name used twice binds its value
  // twice.
  for (const auto& p : actionPlaceholders(sql)) {
    out.sql.append(sql.substr(pos, p.offset - pos));
    out.sql += "?";
    auto it = values.find(p.name);
    out.values.push_back(it != values.end() ? it->second : Value());
    pos = p.offset + p.length;
  }
  out.sql.append(sql.substr(pos));
  // Looks for the key, not for a value, so a parameter explicitly given as null passes. A
  // placeholder missing from names and not given by the app stays bound to null without an error.
  for (const auto& name : names) {
    if (!values.contains(name)) return Fail("缺少 Action 参数: " + name);
  }
  return out;
}

// ---- the service's operations ----

Result<DataBridgeFindResult> DataBridgeService::datasetFindByDefinition(const ValueMap& where, int64_t limit,
                                                                        int64_t offset,
                                                                        const std::vector<DataBridgeFindSort>& sort,
                                                                        const DataBridgeDataset& dataset) {
  // Columns come first: without a stored schema they are read through a handle of their own.
  std::vector<DataBridgeColumn> columns = dataset.Schema;
  if (columns.empty()) {
    auto loaded = loadDatasetSchemaFromStore(dataset);
    if (!loaded) return Fail(loaded.error());
    columns = std::move(*loaded);
  }
  auto db = openDatasetReader(dataset);
  if (!db) return Fail(db.error());
  // The schema's column names are the only ones a find may filter or sort by. A column that exists
  // in the table but not in the schema is refused before a query runs.
  std::vector<std::string> allowed;
  for (const auto& c : columns) allowed.push_back(c.name);
  auto sql = buildFindSQL(dataset.TableName, where, limit, offset, sort, allowed);
  if (!sql) return Fail(sql.error());
  DataBridgeFindResult result;
  {
    // The rows are read in a block of their own, so the result is released before the count query
    // runs on the same handle.
    auto rows = (*db)->Query(sql->rowQuery, sql->values);
    if (!rows) return Fail(rows.error());
    auto maps = rowsToMaps(**rows);
    if (!maps) return Fail(maps.error());
    result.Rows = std::move(*maps);
  }
  auto counted = (*db)->Query(sql->countQuery, sql->values);
  if (!counted) return Fail(counted.error());
  auto more = (*counted)->Next();
  if (!more) return Fail(more.error());
  if (*more) {
    auto values = (*counted)->Scan();
    if (!values) return Fail(values.error());
    if (!values->empty()) {
      // Engines may hand the count back signed or unsigned, so both forms are accepted. Any other
      // type leaves Count at 0.
      if (const auto* n = (*values)[0].get<int64_t>()) result.Count = *n;
      else if (const auto* u = (*values)[0].get<uint64_t>()) result.Count = static_cast<int64_t>(*u);
    }
  }
  result.OK = true;
  return result;
}

Result<DataBridgeFindResult> DataBridgeService::DatasetFind(std::string_view sessionId, std::string_view datasetId,
                                                            const DataBridgeFindRequest& request) {
  // Taken before the session and permission checks, so the logged duration covers them as well as
  // the queries.
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = requireSharedPermission(sessionId, "data.read", TrimSpace(datasetId), ""); !st) return Fail(st.error());
  auto dataset = datasetByID(datasetId);
  if (!dataset) return Fail(dataset.error());
  auto found = datasetFindByDefinition(request.Where, request.Limit, request.Offset, request.Sort, *dataset);
  DataBridgeQueryLogEntry entry;
  entry.appId = app->appId;
  entry.datasetId = dataset->DatasetID;
  entry.queryType = "dataset.find";
  entry.success = found.has_value();
  entry.durationMs = millisSince(start);
  // The log holds the total number of matches, not the size of the page returned. The detail below
  // shows limit and offset as requested, before buildFindSQL adjusts them: a default request is
  // logged as limit=0 although 100 applies.
  entry.rowCount = found ? found->Count : 0;
  entry.detail = "limit=" + std::to_string(request.Limit) + " offset=" + std::to_string(request.Offset);
  if (!found) entry.error = found.error().text();
  logQuery(std::move(entry));
  return found;
}

Result<DataBridgeSchemaResult> DataBridgeService::Schema(std::string_view sessionId, std::string_view datasetId) {
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = requireSharedPermission(sessionId, "data.schema", TrimSpace(datasetId), ""); !st) {
    return Fail(st.error());
  }
  auto dataset = datasetByID(datasetId);
  if (!dataset) return Fail(dataset.error());
  DataBridgeSchemaResult result{dataset->DatasetID, dataset->Schema};
  // With no stored schema the columns are read from the dataset's own store. They go only into
  // this answer; the dataset record is not updated here.
  if (result.Columns.empty()) {
    auto loaded = loadDatasetSchemaFromStore(*dataset);
    if (!loaded) return Fail(loaded.error());
    result.Columns = std::move(*loaded);
  }
  // Failures have returned before this point, so this method logs only successes. rowCount holds
  // the number of columns, and no duration is set.
  DataBridgeQueryLogEntry entry;
  entry.appId = app->appId;
  entry.datasetId = dataset->DatasetID;
  entry.queryType = "dataset.schema";
  entry.success = true;
  entry.rowCount = static_cast<int64_t>(result.Columns.size());
  logQuery(std::move(entry));
  return result;
}

Result<DataBridgeActionResult> DataBridgeService::ActionRun(std::string_view sessionId, std::string_view actionId,
                                                            const DataBridgeActionRunRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  // The permission asked for is on the action, so the dataset argument is empty. The dataset comes
  // from the stored action, not from the app.
  if (auto st = requireSharedPermission(sessionId, "data.action", "", TrimSpace(actionId)); !st) {
    return Fail(st.error());
  }
  auto action = actionByID(actionId);
  if (!action) return Fail(action.error());
  auto dataset = datasetByID(action->DatasetID);
  if (!dataset) return Fail(dataset.error());
  auto db = openDatasetReader(*dataset);
  if (!db) return Fail(db.error());
  auto bound = bindNamedActionParams(action->SQL, action->Params, request.Params);
  if (!bound) return Fail(bound.error());

  DataBridgeQueryLogEntry entry;
  entry.appId = app->appId;
  entry.datasetId = dataset->DatasetID;
  entry.actionId = action->ActionID;
  entry.queryType = "action.run";
  // Logs the failure and builds the returned error. It moves entry away, so it may run only once
  // and its result must be returned at once. Failures before this point return without a log entry
  // from this method.
  auto failed = [&](Error err) -> Result<DataBridgeActionResult> {
    entry.success = false;
    entry.durationMs = millisSince(start);
    entry.error = err.text();
    logQuery(std::move(entry));
    return Fail(std::move(err));
  };

  // The run is interrupted at its deadline and stopped at the row and byte caps; the rows
  // come from a streaming result, so stopping ends the query.
  const CancelToken deadline = CancelToken().WithTimeout(actionTimeout_);
  // Declared after db, so it is destroyed before the handle its callback refers to.
  CancelWatcher watch(deadline, [&db] { (*db)->Interrupt(); });
  std::vector<ValueMap> rows;
  {
    auto source = (*db)->QueryStored(bound->sql, bound->values);
    if (!source) {
      // These two codes mean the stored text itself was refused. They are tested before the
      // deadline, so such a refusal is reported as what it is even if time has also run out.
      const std::string& code = source.error().code();
      if (code == kStoredQueryNotOne) return failed(Error("Action SQL 仅允许单条查询语句"));
      if (code == kStoredQueryNotRead) return failed(Error("Action SQL 只允许 SELECT / WITH 查询"));
      if (deadline.Expired()) return failed(Error(kActionTimedOut));
      return failed(source.error());
    }
    int64_t count = 0;
    int64_t bytes = 0;
    bool tooLarge = false;
    auto maps = rowsToMaps(**source, [&](const ValueMap& row) -> Status {
      // Counts each row's own JSON text, without the separators between rows or the surrounding
      // object. The sum is taken before the test below, so the row that crosses the cap is
      // included.
      bytes += static_cast<int64_t>(valueToJSON(Value(row)).dump().size());
      // The caps are inclusive: with a cap of 1000 rows, the 1000th passes and the 1001st stops
      // the run. Going over fails the whole action; no partial result is returned.
      if (++count > actionMaxRows_ || bytes > actionMaxBytes_) {
        tooLarge = true;
        return Fail(kActionTooLarge);
      }
      return Ok();
    });
    if (!maps) {
      // The flag tells a cap hit from an engine error and takes precedence over the deadline. The
      // deadline is consulted only after a failure, so a run that finishes just past it still
      // succeeds.
      if (tooLarge) return failed(Error(kActionTooLarge));
      if (deadline.Expired()) return failed(Error(kActionTimedOut));
      return failed(maps.error());
    }
    rows = std::move(*maps);
  }
  DataBridgeActionResult result;
  result.OK = true;
  result.Count = static_cast<int64_t>(rows.size());
  result.Rows = std::move(rows);
  entry.success = true;
  entry.durationMs = millisSince(start);
  entry.rowCount = result.Count;
  logQuery(std::move(entry));
  return result;
}

}  // namespace quarnel::data_bridge
