// App grants and permission checks: whether a data session's app may read a shared dataset,
// its columns, run a shared action or use its own local store; the user's lasting decisions
// (table `app_grants`) and the allow-once marks of a session.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::data_bridge {

struct DataBridgePermissionRequest {
  std::string permission;
  std::string datasetId;
  std::string actionId;
};

struct DataBridgeAppGrant {
  std::string appId;
  std::string appName;
  std::string resourceKind;  // "dataset" or "action"
  std::string resourceId;
  std::string resourceName;
  std::string permission;
  std::string decision;  // "allow" or "deny"
  std::string updatedAt;
  std::string sourceStatus;
  std::string sourceLabel;
  std::string sourceWarning;
};

struct DataBridgePermissionCheck {
  bool allowed = false;
  bool needsPrompt = false;
  std::string appId;
  std::string appName;
  std::string permission;
  std::string permissionLabel;
  std::string datasetId;
  std::string datasetName;
  std::string actionId;
  std::string actionName;
  std::string reason;
  std::string errorCode;
  std::string sourceStatus;
  std::string sourceLabel;
  std::string sourceWarning;
};

ordered_json toJSON(const DataBridgePermissionRequest& r);
ordered_json toJSON(const DataBridgeAppGrant& g);
ordered_json toJSON(const DataBridgePermissionCheck& c);
// A grant as the interface sends it; a non-object or a key that is not a string fails.
Result<DataBridgeAppGrant> appGrantFromJSON(const json& j);
// A permission request as the interface or an app sends it; a non-object or a key that is
// not a string fails. Nothing is trimmed here (the checks normalise).
Result<DataBridgePermissionRequest> permissionRequestFromJSON(const json& j);

// The label a check shows for a permission; an unknown permission is its own label.
std::string dataBridgePermissionLabel(std::string_view permission);
// The three texts trimmed; a blank permission fails with "permission 不能为空", both ids
// with "datasetId 与 actionId 不能同时存在".
Result<DataBridgePermissionRequest> normalizeDataBridgePermissionRequest(std::string_view permission,
                                                                         std::string_view datasetId,
                                                                         std::string_view actionId);

// The resource of a request: ("action", id), else ("dataset", id), else none (both empty).
struct DataBridgeGrantResource {
  std::string kind;
  std::string id;
  bool empty() const { return kind.empty(); }
};
DataBridgeGrantResource dataBridgeGrantResource(std::string_view datasetId, std::string_view actionId);
// kind "::" id "::" permission, each trimmed.
std::string dataBridgeGrantKey(std::string_view kind, std::string_view id, std::string_view permission);

}  // namespace quarnel::data_bridge
