// Apps' reads of shared data: a page of a dataset's rows (a find), its columns, and runs of
// stored actions. Finds build SQL only from the dataset's own column names (checked
// exactly, then quoted), a fixed table of operators and two decimal integers; every value
// an app sends is bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/source_columns.h"

namespace quarnel::data_bridge {

struct DataBridgeFindSort {
  std::string Field;
  std::string Direction;  // "desc" in any case sorts descending
};

struct DataBridgeFindRequest {
  ValueMap Where;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::vector<DataBridgeFindSort> Sort;
};

struct DataBridgeFindResult {
  bool OK = false;
  std::vector<ValueMap> Rows;
  int64_t Count = 0;
};

struct DataBridgeSchemaResult {
  std::string DatasetID;
  std::vector<DataBridgeColumn> Columns;
};

struct DataBridgeActionRunRequest {
  ValueMap Params;
};

struct DataBridgeActionResult {
  bool OK = false;
  std::vector<ValueMap> Rows;
  int64_t Count = 0;
};

ordered_json toJSON(const DataBridgeFindResult& r);
ordered_json toJSON(const DataBridgeSchemaResult& r);
ordered_json toJSON(const DataBridgeActionResult& r);
// The app's requests from JSON; a wrong type of a known key fails.
Result<DataBridgeFindRequest> findRequestFromJSON(const json& j);
Result<DataBridgeActionRunRequest> actionRunRequestFromJSON(const json& j);

// A piece of SQL and the values it binds, in order.
struct BoundSQL {
  std::string sql;
  ValueList values;
};

struct FindSQL {
  std::string rowQuery;
  std::string countQuery;
  ValueList values;  // shared by both queries
};

// One condition on a quoted column: eq ne gt gte lt lte in like contains (trimmed, any case);
// "不支持的筛选操作: %s" names an unknown one as written.
Result<BoundSQL> buildWhereOperator(std::string_view quotedColumn, std::string_view op, const Value& value);
// The conditions of `where`, columns in ascending byte order joined by " AND "; a name that
// is not exactly an allowed column fails with "不允许的筛选字段: %s". Empty when none.
Result<BoundSQL> buildWhereClause(const ValueMap& where, const std::vector<std::string>& allowed);
// The sort keys (fields trimmed, blanks skipped; "不允许的排序字段: %s"). Empty when none.
Result<std::string> buildOrderClause(const std::vector<DataBridgeFindSort>& sort,
                                     const std::vector<std::string>& allowed);
// The row and count queries of a find; limit 1..500 else 100, offset below 0 is 0.
Result<FindSQL> buildFindSQL(std::string_view table, const ValueMap& where, int64_t limit, int64_t offset,
                             const std::vector<DataBridgeFindSort>& sort, const std::vector<std::string>& allowed);
// The action's text with "?" for each placeholder and the app's value for each (null when
// not given), in order; a listed parameter the app did not give fails with
// "缺少 Action 参数: %s".
Result<BoundSQL> bindNamedActionParams(std::string_view sql, const std::vector<std::string>& names,
                                       const ValueMap& values);

}  // namespace quarnel::data_bridge
