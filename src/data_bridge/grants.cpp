// Permission checks, allow-once marks and the stored app grants.
#include "data_bridge/grants.h"

#include "base/json_fields.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"
#include "packages/manifest/rules.h"

namespace quarnel::data_bridge {

namespace {

// The request's keys as it is written and as it is read.
constexpr JSONField kRequestFields[] = {
    JSONFieldOf<&DataBridgePermissionRequest::permission>("permission"),
    JSONFieldOf<&DataBridgePermissionRequest::datasetId>("datasetId", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionRequest::actionId>("actionId", kIfEmpty),
};
constexpr auto kRequest = JSONTableOf<DataBridgePermissionRequest>("权限请求", kRequestFields);

// This table is used for writing; reading goes through kGrantInputFields, so a field added here is
// not accepted as input until it is listed there too.
constexpr JSONField kGrantFields[] = {
    JSONFieldOf<&DataBridgeAppGrant::appId>("appId"),
    JSONFieldOf<&DataBridgeAppGrant::appName>("appName", kIfEmpty),
    JSONFieldOf<&DataBridgeAppGrant::resourceKind>("resourceKind"),
    JSONFieldOf<&DataBridgeAppGrant::resourceId>("resourceId"),
    JSONFieldOf<&DataBridgeAppGrant::resourceName>("resourceName", kIfEmpty),
    JSONFieldOf<&DataBridgeAppGrant::permission>("permission"),
    JSONFieldOf<&DataBridgeAppGrant::decision>("decision"),
    JSONFieldOf<&DataBridgeAppGrant::updatedAt>("updatedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeAppGrant::sourceStatus>("sourceStatus", kIfEmpty),
    JSONFieldOf<&DataBridgeAppGrant::sourceLabel>("sourceLabel", kIfEmpty),
    JSONFieldOf<&DataBridgeAppGrant::sourceWarning>("sourceWarning", kIfEmpty),
};
constexpr auto kGrant = JSONTableOf<DataBridgeAppGrant>("DataBridgeAppGrant", kGrantFields);
// The interface sends the decision alone; the names and the source's state are the service's.
constexpr JSONField kGrantInputFields[] = {
    JSONFieldOf<&DataBridgeAppGrant::appId>("appId"),
    JSONFieldOf<&DataBridgeAppGrant::resourceKind>("resourceKind"),
    JSONFieldOf<&DataBridgeAppGrant::resourceId>("resourceId"),
    JSONFieldOf<&DataBridgeAppGrant::permission>("permission"),
    JSONFieldOf<&DataBridgeAppGrant::decision>("decision"),
};
constexpr auto kGrantInput = JSONTableOf<DataBridgeAppGrant>("授权请求", kGrantInputFields);

// A check has a writer here but no reader: the verdict is worked out by CheckPermission and is not
// taken from JSON.
constexpr JSONField kCheckFields[] = {
    JSONFieldOf<&DataBridgePermissionCheck::allowed>("allowed"),
    JSONFieldOf<&DataBridgePermissionCheck::needsPrompt>("needsPrompt"),
    JSONFieldOf<&DataBridgePermissionCheck::appId>("appId", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::appName>("appName", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::permission>("permission"),
    JSONFieldOf<&DataBridgePermissionCheck::permissionLabel>("permissionLabel", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::datasetId>("datasetId", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::datasetName>("datasetName", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::actionId>("actionId", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::actionName>("actionName", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::reason>("reason", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::errorCode>("errorCode", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::sourceStatus>("sourceStatus", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::sourceLabel>("sourceLabel", kIfEmpty),
    JSONFieldOf<&DataBridgePermissionCheck::sourceWarning>("sourceWarning", kIfEmpty),
};
constexpr auto kCheck = JSONTableOf<DataBridgePermissionCheck>("DataBridgePermissionCheck", kCheckFields);

}  // namespace

ordered_json toJSON(const DataBridgePermissionRequest& r) { return WriteJSONRecord(kRequest, r); }

ordered_json toJSON(const DataBridgeAppGrant& g) { return WriteJSONRecord(kGrant, g); }

ordered_json toJSON(const DataBridgePermissionCheck& c) { return WriteJSONRecord(kCheck, c); }

// Tests the shape of the input alone. Trimming, the allowed kinds and the allowed decisions are
// left to SetAppGrant, so a grant returned from here may still be refused there.
Result<DataBridgeAppGrant> appGrantFromJSON(const json& j) {
  if (!j.is_object()) return Fail("授权请求无效");
  DataBridgeAppGrant g;
  if (auto st = readRequestFields(kGrantInput, j, g); !st) return Fail(st.error());
  return g;
}

Result<DataBridgePermissionRequest> permissionRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail("权限请求无效");
  DataBridgePermissionRequest r;
  if (auto st = readRequestFields(kRequest, j, r); !st) return Fail(st.error());
  return r;
}

// Compares the text exactly as given, so pass a trimmed permission. CheckPermission passes the
// normalised one, or an empty text when the request was invalid, and the label is then empty as
// well.
std::string dataBridgePermissionLabel(std::string_view permission) {
  if (permission == "data.read") return "读取共享数据";
  if (permission == "data.schema") return "读取共享数据结构";
  if (permission == "data.action") return "执行共享 Action";
  if (permission == "data.write") return "写入本地数据";
  return std::string(permission);
}

// Both ids may be empty: that is a request about no shared resource, and CheckPermission then
// decides it by the manifest alone. For example (" data.read ", "sales", "") becomes {"data.read",
// "sales", ""}.
Result<DataBridgePermissionRequest> normalizeDataBridgePermissionRequest(std::string_view permission,
                                                                         std::string_view datasetId,
                                                                         std::string_view actionId) {
  DataBridgePermissionRequest r{TrimSpace(permission), TrimSpace(datasetId), TrimSpace(actionId)};
  if (r.permission.empty()) return Fail("permission 不能为空");
  // At most one id may be set, because a grant belongs to one resource. Without this test
  // dataBridgeGrantResource would pick the action and silently drop the dataset.
  if (!r.datasetId.empty() && !r.actionId.empty()) return Fail("datasetId 与 actionId 不能同时存在");
  return r;
}

// The action is looked at first, and ids that are blank after trimming count as absent: ("sales",
// "  ") gives {"dataset", "sales"}, and two blanks give the empty resource, which callers test
// with empty().
DataBridgeGrantResource dataBridgeGrantResource(std::string_view datasetId, std::string_view actionId) {
  std::string action = TrimSpace(actionId);
  if (!action.empty()) return {"action", std::move(action)};
  std::string dataset = TrimSpace(datasetId);
  if (!dataset.empty()) return {"dataset", std::move(dataset)};
  return {};
}

// AllowOnce writes marks with this key and isAllowedForSession looks them up with it, so both must
// keep using it. For example ("dataset", "sales", "data.read") gives "dataset::sales::data.read".
// The session is not part of the key; it selects the set in once_.
std::string dataBridgeGrantKey(std::string_view kind, std::string_view id, std::string_view permission) {
  return TrimSpace(kind) + "::" + TrimSpace(id) + "::" + TrimSpace(permission);
}

// ---- the service's operations ----

Status DataBridgeService::ensureManifestDataPermission(std::string_view appId, std::string_view permission,
                                                       std::string_view datasetId, std::string_view actionId) {
  // The manifest is an upper limit on what a user's decision can give: CheckPermission runs these
  // tests before it looks at a grant, so a stored "allow" stops counting once the app no longer
  // declares the resource.
  if (!isDataBridgeEnabled()) return Fail(dataBridgeError(kDataBridgeDisabled, "Data Bridge 未启用"));
  if (packages_ == nullptr) return Fail(dataBridgeError(kDataPermissionDenied, "应用清单不可用"));
  const auto loaded = apps_.Get(TrimSpace(appId));
  // manifest, and bridge further down, are references reached through `loaded`, so `loaded` has to
  // stay in scope for as long as they are used. manifest is itself a result, and its error text is
  // passed on to the caller.
  const auto& manifest = loaded->manifest;
  if (!manifest) return Fail(dataBridgeError(kDataPermissionDenied, manifest.error().text()));
  if (!manifest->capabilities || !manifest->capabilities->dataBridge) {
    return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明 Data Bridge 能力"));
  }
  const auto& bridge = *manifest->capabilities->dataBridge;
  const std::string perm = TrimSpace(permission);
  if (perm.empty()) return Fail(dataBridgeError(kDataInvalidRequest, "permission 不能为空"));
  // The permission and the resource are declared separately and both are needed: an app that
  // declares data.read but lists just "sales" passes here and is refused below for "stock".
  if (!packages::hasDeclaredPermission(manifest->permissions, perm)) {
    return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明 " + perm + " 权限"));
  }
  const std::string dataset = TrimSpace(datasetId);
  const std::string action = TrimSpace(actionId);
  if (!dataset.empty() && !stringSliceContains(bridge.datasets, dataset)) {
    return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明该共享数据集"));
  }
  if (!action.empty() && !stringSliceContains(bridge.actions, action)) {
    return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明该共享 Action"));
  }
  // Without an id, data.read and data.write are about the app's own database, so the manifest must
  // contain the local section and have it enabled.
  if (dataset.empty() && action.empty() && (perm == "data.read" || perm == "data.write")) {
    if (!bridge.local || !bridge.local->enabled) {
      return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明 local DB 能力"));
    }
  }
  return Ok();
}

// Returns the stored decision, or an empty text both when there is no row and when the database
// fails. Callers compare with "allow" and "deny", so a failed read leads to a prompt and not to
// access.
std::string DataBridgeService::permissionForApp(std::string_view appId, std::string_view kind,
                                                std::string_view resourceId, std::string_view permission) {
  auto decision = withDB([&](sqlite::Database& db) -> Result<std::string> {
    auto st = db.Prepare(
        "SELECT decision FROM app_grants WHERE app_id = ? AND resource_kind = ? AND resource_id = ? AND permission = ?");
    if (!st) return Fail(st.error());
    // The order must match the four placeholders in the query, which are bound from index 1. The
    // values are trimmed because SetAppGrant stores them trimmed.
    const std::string values[] = {TrimSpace(appId), TrimSpace(kind), TrimSpace(resourceId), TrimSpace(permission)};
    for (int i = 0; i < 4; ++i) {
      if (auto b = st->Bind(i + 1, values[i]); !b) return Fail(b.error());
    }
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // One Step is enough: these four columns are the conflict target of the upsert in SetAppGrant,
    // so they are unique and at most one row matches. A false step means that no decision is
    // stored.
    return *row ? TrimSpace(st->ColumnText(0)) : std::string();
  });
  return decision ? *decision : std::string();
}

bool DataBridgeService::isAllowedForSession(std::string_view sessionId, std::string_view appId,
                                            std::string_view kind, std::string_view resourceId,
                                            std::string_view permission) {
  // The lasting grant is read before mu_ is taken, so the lock covers just the look-up in once_.
  if (permissionForApp(appId, kind, resourceId, permission) == "allow") return true;
  const std::string key = dataBridgeGrantKey(kind, resourceId, permission);
  std::unique_lock lock(mu_);
  // Uses find and not operator[], so that asking about a session does not create an empty entry
  // for it. The mark is not erased on a match and keeps counting for later checks of the same
  // session.
  auto it = once_.find(TrimSpace(sessionId));
  return it != once_.end() && it->second.contains(key);
}

// Goes from the session to the request, the resource, the manifest and last the user's decisions,
// and stops at the first that settles the matter. The result is one of three: allowed,
// needsPrompt, or neither with errorCode and reason set. The fields gathered up to that point stay
// filled in, so a refusal can still say which app and resource it concerns.
DataBridgePermissionCheck DataBridgeService::CheckPermission(std::string_view sessionId, std::string_view permission,
                                                             std::string_view datasetId, std::string_view actionId) {
  DataBridgePermissionCheck c;
  auto request = normalizeDataBridgePermissionRequest(permission, datasetId, actionId);
  // Copied before the session is looked up, so that a check that fails on the session still shows
  // what was asked. An invalid request is reported further down, after the session: when both are
  // wrong, the session's error wins.
  if (request) {
    c.permission = request->permission;
    c.datasetId = request->datasetId;
    c.actionId = request->actionId;
  }
  c.permissionLabel = dataBridgePermissionLabel(c.permission);
  auto app = sessionApp(sessionId);
  if (!app) {
    c.errorCode = std::string(kDataSessionInvalid);
    c.reason = app.error().text();
    return c;
  }
  c.appId = app->appId;
  c.appName = app->name.empty() ? app->appId : app->name;
  c.sourceStatus = app->sourceStatus;
  c.sourceLabel = app->sourceLabel;
  c.sourceWarning = app->sourceWarning;
  if (!request) {
    c.errorCode = std::string(kDataInvalidRequest);
    c.reason = request.error().text();
    return c;
  }
  if (!request->actionId.empty()) {
    auto action = actionByID(request->actionId);
    if (!action) {
      c.errorCode = std::string(kDataResourceNotFound);
      c.reason = action.error().text();
      return c;
    }
    c.actionId = action->ActionID;
    c.actionName = action->Name;
    // Fills in the dataset the action belongs to, for the reader of the check. From here on c may
    // hold both ids, which a request may not.
    c.datasetId = action->DatasetID;
  } else if (!request->datasetId.empty()) {
    auto dataset = datasetByID(request->datasetId);
    if (!dataset) {
      c.errorCode = std::string(kDataResourceNotFound);
      c.reason = dataset.error().text();
      return c;
    }
    c.datasetId = dataset->DatasetID;
    c.datasetName = dataset->Name;
  }
  // Passes the ids of the request and not those of c: for an action, c.datasetId now names the
  // action's dataset, and handing it on would make the manifest declare that dataset too.
  if (auto declared =
          ensureManifestDataPermission(c.appId, request->permission, request->datasetId, request->actionId);
      !declared) {
    DataBridgeError e;
    // Keeps the specific code when the error carries one, such as kDataPermissionNotDeclared, and
    // falls back to a plain denial otherwise.
    c.errorCode = findDataBridgeError(declared.error(), &e) ? e.Code : std::string(kDataPermissionDenied);
    c.reason = dataBridgeErrorMessage(declared.error());
    return c;
  }
  const DataBridgeGrantResource resource = dataBridgeGrantResource(request->datasetId, request->actionId);
  // A request without a shared resource has no grant to look up, so the manifest's declaration
  // decides and the user is not asked.
  if (resource.empty()) {
    c.allowed = true;
    return c;
  }
  // Comes before the test for "deny", so an allow-once mark lets its session through even while a
  // lasting refusal is stored.
  if (isAllowedForSession(sessionId, c.appId, resource.kind, resource.id, request->permission)) {
    c.allowed = true;
    return c;
  }
  if (permissionForApp(c.appId, resource.kind, resource.id, request->permission) == "deny") {
    c.errorCode = std::string(kDataPermissionDenied);
    c.reason = "用户已拒绝该应用访问此数据能力";
    return c;
  }
  // Neither an "allow", a mark nor a "deny" was found. errorCode stays empty here;
  // requireSharedPermission turns this case into kDataPermissionRequired.
  c.needsPrompt = true;
  c.reason = "需要用户授权";
  return c;
}

Status DataBridgeService::requireSharedPermission(std::string_view sessionId, std::string_view permission,
                                                  std::string_view datasetId, std::string_view actionId) {
  const DataBridgePermissionCheck c = CheckPermission(sessionId, permission, datasetId, actionId);
  if (c.allowed) return Ok();
  // An open decision gets a code of its own, so that a caller can tell "ask the user" from a
  // refusal.
  if (c.needsPrompt) return Fail(dataBridgeError(kDataPermissionRequired, "需要用户授权"));
  return Fail(dataBridgeError(TrimSpace(c.errorCode).empty() ? std::string(kDataPermissionDenied) : c.errorCode,
                              TrimSpace(c.reason).empty() ? std::string("访问被拒绝") : c.reason));
}

Status DataBridgeService::AllowOnce(std::string_view sessionId, std::string_view permission,
                                    std::string_view datasetId, std::string_view actionId) {
  auto request = normalizeDataBridgePermissionRequest(permission, datasetId, actionId);
  if (!request) return Fail(request.error());
  const DataBridgeGrantResource resource = dataBridgeGrantResource(request->datasetId, request->actionId);
  // A request without an id is decided without a grant, so a mark for it would have no effect.
  if (resource.empty()) return Fail("allow once 只支持共享 dataset/action");
  // The session must resolve before a mark is made; otherwise once_ would collect entries for
  // sessions that do not exist.
  auto app = sessionApp(sessionId);
  if (!app) return Fail(app.error());
  std::unique_lock lock(mu_);
  // The set is created on the session's first mark, and a repeated mark changes nothing. The
  // manifest is not consulted here: CheckPermission tests it on each check before it reaches the
  // marks, so marking an undeclared resource does not open it.
  once_[TrimSpace(sessionId)].insert(dataBridgeGrantKey(resource.kind, resource.id, request->permission));
  return Ok();
}

Status DataBridgeService::SetAppPermission(std::string_view appId, std::string_view permission,
                                           std::string_view datasetId, std::string_view actionId,
                                           std::string_view decision) {
  auto request = normalizeDataBridgePermissionRequest(permission, datasetId, actionId);
  if (!request) return Fail(request.error());
  const DataBridgeGrantResource resource = dataBridgeGrantResource(request->datasetId, request->actionId);
  if (resource.empty()) return Fail("只支持对共享 dataset/action 保存授权决策");
  DataBridgeAppGrant g;
  g.appId = TrimSpace(appId);
  g.resourceKind = resource.kind;
  g.resourceId = resource.id;
  g.permission = request->permission;
  // Passed on without a test: SetAppGrant rejects unknown words and takes a blank decision as a
  // request to forget the stored one.
  g.decision = TrimSpace(decision);
  return SetAppGrant(g);
}

// Stores, replaces or removes one decision. Everything is trimmed and tested before the database
// is touched, since permissionForApp looks rows up by trimmed values and compares the decision
// with exact words.
Status DataBridgeService::SetAppGrant(const DataBridgeAppGrant& given) {
  const std::string appId = TrimSpace(given.appId);
  const std::string kind = TrimSpace(given.resourceKind);
  const std::string resourceId = TrimSpace(given.resourceId);
  const std::string permission = TrimSpace(given.permission);
  const std::string decision = TrimSpace(given.decision);
  if (appId.empty()) return Fail("appId 不能为空");
  if (kind != "dataset" && kind != "action") return Fail("resourceKind 必须是 dataset 或 action");
  if (resourceId.empty()) return Fail("resourceId 不能为空");
  if (permission.empty()) return Fail("permission 不能为空");
  if (!decision.empty() && decision != "allow" && decision != "deny") return Fail("decision 必须是 allow、deny 或空");
  const std::string now = nowRFC3339();
  auto stored = withDB([&](sqlite::Database& db) -> Status {
    // A blank decision removes the row and so returns the resource to undecided: the next check
    // prompts again unless the session holds a mark.
    if (decision.empty()) {
      return execSQL(db,
                     "DELETE FROM app_grants WHERE app_id = ? AND resource_kind = ? AND resource_id = ? AND "
                     "permission = ?",
                     {appId, kind, resourceId, permission});
    }
    // The upsert keeps one row per app, resource and permission: "allow" followed by "deny" leaves
    // a single row with "deny" and the later time. It relies on a unique index or primary key over
    // the four columns named in ON CONFLICT.
    return execSQL(db,
                   "INSERT INTO app_grants (app_id, resource_kind, resource_id, permission, decision, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(app_id, resource_kind, resource_id, permission) DO UPDATE "
                   "SET decision = excluded.decision, updated_at = excluded.updated_at",
                   {appId, kind, resourceId, permission, decision, now});
  });
  if (!stored) return stored;
  // Reached after the write has succeeded, so a failed change is not announced.
  emitState();
  return Ok();
}

// Works in two steps: the rows are read inside withDB, then the names and source details, which
// the query does not select, are filled in from the installed apps and the registered resources.
Result<std::vector<DataBridgeAppGrant>> DataBridgeService::ListAppGrants() {
  auto listed = withDB([&](sqlite::Database& db) -> Result<std::vector<DataBridgeAppGrant>> {
    auto st = db.Prepare(
        "SELECT app_id, resource_kind, resource_id, permission, decision, updated_at FROM app_grants "
        "ORDER BY updated_at DESC, app_id ASC");
    if (!st) return Fail(st.error());
    std::vector<DataBridgeAppGrant> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      DataBridgeAppGrant g;
      g.appId = st->ColumnText(0);
      g.resourceKind = st->ColumnText(1);
      g.resourceId = st->ColumnText(2);
      g.permission = st->ColumnText(3);
      g.decision = st->ColumnText(4);
      g.updatedAt = st->ColumnText(5);
      out.push_back(std::move(g));
    }
    return out;
  });
  if (!listed) return Fail(listed.error());
  const auto apps = installedAppMap();
  for (auto& g : *listed) {
    if (auto it = apps.find(g.appId); it != apps.end()) {
      g.appName = it->second.name;
      g.sourceStatus = it->second.sourceStatus;
      g.sourceLabel = it->second.sourceLabel;
      g.sourceWarning = it->second.sourceWarning;
    } else {
      // Grants of an app that is no longer installed are still listed, with the app's id in place
      // of its name and no source details.
      g.appName = g.appId;
    }
    if (g.resourceKind == "action") {
      // A failed look-up is not an error for the list: the grant stays in it with an empty
      // resourceName.
      if (auto a = actionByID(g.resourceId)) g.resourceName = a->Name;
    } else if (g.resourceKind == "dataset") {
      if (auto d = datasetByID(g.resourceId)) g.resourceName = d->Name;
    }
  }
  return listed;
}

}  // namespace quarnel::data_bridge
