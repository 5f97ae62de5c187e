// Actions: read-only SQL queries the user writes for one dataset and shares with apps under
// an id of their own (rows of the table `actions` of system.db). The text is checked when it
// is saved; a run binds the app's values in place of its ":name" placeholders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::data_bridge {

struct DataBridgeAction {
  std::string ActionID;
  std::string Name;
  std::string DatasetID;
  std::string SQL;
  std::vector<std::string> Params;
  std::string Mode;
  std::string Description;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DatasetName;   // output only
  std::string ResourceName;  // output only: the dataset's name as well
};

ordered_json toJSON(const DataBridgeAction& a);
// An action as the interface sends it; a non-object or a key of the wrong type fails.
Result<DataBridgeAction> actionFromJSON(const json& j);

// One ":name" placeholder of an action's text: where it starts (at the colon), its length
// with the colon, and the name.
struct ActionPlaceholder {
  size_t offset = 0;
  size_t length = 0;
  std::string name;
};
// Every placeholder, left to right: a colon, then a letter or "_", then letters, digits and
// "_". Literals and comments are not skipped ("v::INTEGER" names INTEGER).
std::vector<ActionPlaceholder> actionPlaceholders(std::string_view sql);

struct NormalizedActionSQL {
  std::string sql;
  std::vector<std::string> params;
};
// The save-time check of an action's text: trimmed, not empty, no ";" anywhere, beginning
// with SELECT or WITH, no writing or administrative word, each declared parameter used. The
// parameter list is the declared one, or the used names when none is declared.
Result<NormalizedActionSQL> normalizeAndValidateActionSQL(std::string_view sql,
                                                          const std::vector<std::string>& declared);

}  // namespace quarnel::data_bridge
