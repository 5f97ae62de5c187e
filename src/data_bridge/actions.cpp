// Actions on system.db and the check of their text.
#include "data_bridge/actions.h"

#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// scanDataBridgeAction reads these columns by position, 0 for action_id to 8 for updated_at, so a
// change of order or a new column has to be made in both places.
constexpr const char* kActionColumns =
    "action_id, name, dataset_id, sql_text, params_json, mode, description, created_at, updated_at";

// Compiled once, on first use. The character after the colon must be a letter or "_", so the ":30"
// in '12:30' is no placeholder.
const RE2& placeholderPattern() {
  static const RE2 re(":([A-Za-z_][A-Za-z0-9_]*)");
  return re;
}

// The word boundaries make this a whole-word test in either case: "updated_at" passes because no
// boundary follows "update", while "Update" is refused. It looks at plain text, so a listed word
// inside a string literal or used as a function name, such as replace(...), is refused too.
const RE2& forbiddenWordPattern() {
  static const RE2 re(
      "(?i)\\b(insert|update|delete|drop|alter|create|replace|truncate|attach|detach|copy|call|pragma|vacuum|export|"
      "import)\\b");
  return re;
}

// Gives the list only when the text is an array made up of strings. One item of another type
// discards the whole list, so ["a",1] gives an empty one, and a row with unreadable parameters
// still loads.
std::vector<std::string> decodeParams(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Expects a statement that stands on a row and selects kActionColumns. The two dataset names are
// not columns of the table and stay empty here; ListActions and SaveAction fill them in from the
// dataset.
DataBridgeAction scanDataBridgeAction(const sqlite::Statement& st) {
  DataBridgeAction a;
  a.ActionID = st.ColumnText(0);
  a.Name = st.ColumnText(1);
  a.DatasetID = st.ColumnText(2);
  a.SQL = st.ColumnText(3);
  a.Params = decodeParams(st.ColumnText(4));
  a.Mode = TrimSpace(st.ColumnText(5));
  a.Description = TrimSpace(st.ColumnText(6));
  a.CreatedAt = st.ColumnText(7);
  a.UpdatedAt = st.ColumnText(8);
  return a;
}

constexpr JSONField kActionFields[] = {
    JSONFieldOf<&DataBridgeAction::ActionID>("actionId"),
    JSONFieldOf<&DataBridgeAction::Name>("name", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::DatasetID>("datasetId"),
    JSONFieldOf<&DataBridgeAction::SQL>("sql"),
    JSONFieldOf<&DataBridgeAction::Params>("params", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::Mode>("mode", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::Description>("description", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::UpdatedAt>("updatedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::DatasetName>("datasetName", kIfEmpty),
    JSONFieldOf<&DataBridgeAction::ResourceName>("resourceName", kIfEmpty),
};
constexpr auto kAction = JSONTableOf<DataBridgeAction>("DataBridgeAction", kActionFields);
// The interface sends neither name of the dataset, and the parameters last.
constexpr JSONField kActionInputFields[] = {
    JSONFieldOf<&DataBridgeAction::ActionID>("actionId"),
    JSONFieldOf<&DataBridgeAction::Name>("name"),
    JSONFieldOf<&DataBridgeAction::DatasetID>("datasetId"),
    JSONFieldOf<&DataBridgeAction::SQL>("sql"),
    JSONFieldOf<&DataBridgeAction::Mode>("mode"),
    JSONFieldOf<&DataBridgeAction::Description>("description"),
    JSONFieldOf<&DataBridgeAction::CreatedAt>("createdAt"),
    JSONFieldOf<&DataBridgeAction::UpdatedAt>("updatedAt"),
    JSONFieldOf<&DataBridgeAction::Params>("params"),
};
constexpr auto kActionInput = JSONTableOf<DataBridgeAction>("Action ", kActionInputFields);

}  // namespace

ordered_json toJSON(const DataBridgeAction& a) { return WriteJSONRecord(kAction, a); }

// Copies the fields as they were sent; trimming, the default name and the SQL check are left to
// SaveAction.
Result<DataBridgeAction> actionFromJSON(const json& j) {
  if (!j.is_object()) return Fail("Action 请求无效");
  DataBridgeAction a;
  if (auto st = readRequestFields(kActionInput, j, a); !st) return Fail(st.error());
  return a;
}

// Offsets count bytes from the start of the text passed in, so they fit that exact string and not
// an untrimmed copy of it. "a = :x AND b = :yy" gives {4, 2, "x"} and {15, 3, "yy"}.
std::vector<ActionPlaceholder> actionPlaceholders(std::string_view sql) {
  std::vector<ActionPlaceholder> out;
  re2::StringPiece input(sql.data(), sql.size());
  re2::StringPiece whole;
  size_t pos = 0;
  // One submatch is the whole match; the name follows the colon.
  while (pos < sql.size() && placeholderPattern().Match(input, pos, sql.size(), RE2::UNANCHORED, &whole, 1)) {
    const size_t start = static_cast<size_t>(whole.data() - sql.data());
    out.push_back({start, whole.size(), std::string(whole.substr(1))});
    // The search goes on behind the match. A match is at least two bytes long, so the loop moves
    // forward each time.
    pos = start + whole.size();
  }
  return out;
}

Result<NormalizedActionSQL> normalizeAndValidateActionSQL(std::string_view sql,
                                                          const std::vector<std::string>& declared) {
  const std::string text = TrimSpace(sql);
  if (text.empty()) return Fail("Action SQL 不能为空");
  // Searched for in the raw text, so a semicolon within a literal or at the very end is refused as
  // well.
  if (text.find(';') != std::string::npos) return Fail("Action SQL 仅允许单条查询语句");
  // Six bytes are enough to hold the longer of the two keywords, and a shorter text is simply
  // taken whole. "select 1" becomes "SELECT" and passes.
  const std::string upper = ToUpper(text.substr(0, 6));
  if (!upper.starts_with("SELECT") && !upper.starts_with("WITH")) {
    return Fail("Action SQL 只允许 SELECT / WITH 查询");
  }
  // The opening keyword does not settle the matter, since in SQL a WITH clause can also head an
  // INSERT, UPDATE or DELETE. The whole text is therefore searched.
  if (RE2::PartialMatch(text, forbiddenWordPattern())) return Fail("Action SQL 包含不允许的写入或管理语句");
  std::vector<std::string> usedNames;
  for (const auto& p : actionPlaceholders(text)) usedNames.push_back(p.name);
  const std::vector<std::string> used = uniqueTrimmedStringsLocal(usedNames);
  std::vector<std::string> params = uniqueTrimmedStringsLocal(declared);
  // For "SELECT * FROM t WHERE a = :x", no declared parameters gives the list {x}, while a
  // declared "y" fails in the loop below.
  if (params.empty()) params = used;
  for (const auto& name : params) {
    if (std::find(used.begin(), used.end(), name) == used.end()) {
      return Fail("Action 参数 " + name + " 未在 SQL 中使用");
    }
  }
  return NormalizedActionSQL{text, std::move(params)};
}

// ---- the service's operations ----

Result<DataBridgeAction> DataBridgeService::actionByID(std::string_view actionId) {
  // Fails with different codes for an empty id and an unknown one. The action comes back without
  // its dataset names.
  const std::string id = TrimSpace(actionId);
  if (id.empty()) return Fail(dataBridgeError(kDataInvalidRequest, "actionId 不能为空"));
  return withDB([&](sqlite::Database& db) -> Result<DataBridgeAction> {
    auto st = db.Prepare(std::string("SELECT ") + kActionColumns + " FROM actions WHERE action_id = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应 Action"));
    return scanDataBridgeAction(*st);
  });
}

Result<std::vector<DataBridgeAction>> DataBridgeService::ListActions() {
  // Reads all rows first and looks up the datasets afterwards, one lookup for each action.
  auto listed = withDB([&](sqlite::Database& db) -> Result<std::vector<DataBridgeAction>> {
    auto st = db.Prepare(std::string("SELECT ") + kActionColumns + " FROM actions ORDER BY updated_at DESC, name ASC");
    if (!st) return Fail(st.error());
    std::vector<DataBridgeAction> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      out.push_back(scanDataBridgeAction(*st));
    }
    return out;
  });
  if (!listed) return Fail(listed.error());
  // The result is closed: the dataset lookups take the connection in turn.
  for (auto& a : *listed) {
    // A dataset that cannot be read does not fail the list; its action is returned with both names
    // empty.
    if (auto d = datasetByID(a.DatasetID)) {
      a.DatasetName = d->Name;
      a.ResourceName = d->Name;
    }
  }
  return listed;
}

// Inserts the action or updates the row with the same id. Everything is checked before the write,
// so a refused action leaves the stored row as it was. The returned copy carries the normalized
// id, SQL and parameters that were stored.
Result<DataBridgeAction> DataBridgeService::SaveAction(const DataBridgeAction& given) {
  DataBridgeAction a = given;
  auto id = normalizeDataBridgeID(a.ActionID, "action");
  if (!id) return Fail(id.error());
  a.ActionID = *id;
  a.DatasetID = TrimSpace(a.DatasetID);
  a.Name = TrimSpace(a.Name);
  a.Description = TrimSpace(a.Description);
  a.Mode = TrimSpace(a.Mode);
  // Without an id the action takes one made from its name, so a later save whose name gives the
  // same id updates that row.
  if (a.ActionID.empty()) {
    auto fromName = normalizeDataBridgeID(a.Name, "action");
    if (!fromName) return Fail(fromName.error());
    a.ActionID = *fromName;
  }
  // Neither id nor name: a row under the empty id could never be run or deleted.
  if (a.ActionID.empty()) return Fail("Action 名称不能为空");
  if (a.Name.empty()) a.Name = a.ActionID;
  if (a.DatasetID.empty()) return Fail("datasetId 不能为空");
  // An action cannot be saved for a dataset that is not found. The dataset read here also supplies
  // the two output names at the end.
  auto dataset = datasetByID(a.DatasetID);
  if (!dataset) return Fail(dataset.error());
  auto checked = normalizeAndValidateActionSQL(a.SQL, a.Params);
  if (!checked) return Fail(checked.error());
  a.SQL = std::move(checked->sql);
  a.Params = std::move(checked->params);
  const std::string now = nowRFC3339();
  a.CreatedAt = now;
  // The update branch of the statement below leaves created_at alone, so the row keeps its first
  // time anyway; this lookup makes the returned action agree with it. When the lookup fails or the
  // stored time is blank, the current time stands.
  if (auto stored = actionByID(a.ActionID); stored && !TrimSpace(stored->CreatedAt).empty()) {
    a.CreatedAt = stored->CreatedAt;
  }
  a.UpdatedAt = now;
  // Written as a JSON array of strings, the form decodeParams reads back.
  const std::string params = json(a.Params).dump();
  auto saved = withDB([&](sqlite::Database& db) -> Status {
    return execSQL(db,
                   "INSERT INTO actions (action_id, name, dataset_id, sql_text, params_json, mode, description, "
                   "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(action_id) DO UPDATE SET "
                   "name = excluded.name, dataset_id = excluded.dataset_id, sql_text = excluded.sql_text, "
                   "params_json = excluded.params_json, mode = excluded.mode, description = excluded.description, "
                   "updated_at = excluded.updated_at",
                   {a.ActionID, a.Name, a.DatasetID, a.SQL, params, nullableString(a.Mode),
                    nullableString(a.Description), a.CreatedAt, a.UpdatedAt});
  });
  if (!saved) return Fail(saved.error());
  a.DatasetName = dataset->Name;
  a.ResourceName = dataset->Name;
  // Reached after the write has succeeded and withDB has returned; a failed save leaves without
  // it.
  emitState();
  return a;
}

// Deleting an id that has no row succeeds, since a DELETE that matches nothing is no error in
// SQLite, and the state is still emitted.
Status DataBridgeService::DeleteAction(std::string_view actionId) {
  const std::string id = TrimSpace(actionId);
  if (id.empty()) return Fail("actionId 不能为空");
  auto removed = withDB([&](sqlite::Database& db) -> Status {
    // Grants go first, and a failure here returns before the action's row is touched. The
    // resource_kind condition spares grants of other kinds that happen to have the same id.
    if (auto st = execSQL(db, "DELETE FROM app_grants WHERE resource_kind = 'action' AND resource_id = ?", {id}); !st) {
      return st;
    }
    return execSQL(db, "DELETE FROM actions WHERE action_id = ?", {id});
  });
  if (!removed) return removed;
  emitState();
  return Ok();
}

}  // namespace quarnel::data_bridge
