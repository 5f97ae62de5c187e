// The interface's data bridge operations. Each forward makes sure the engine exists, decodes
// its records with the bridge's own readers, calls the service method of the same name with
// the arguments as they came and answers the service's record (the bridge's own toJSON) or
// error unchanged, the machine-readable codes of the app-facing calls included. Passwords of
// MySQL settings and sources pass through here: nothing here writes an argument or a result
// to a log or into an error text.
#include "app/operations/data_bridge.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/engine_forward.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/sources.h"
#include "engine/engine.h"

namespace quarnel::app {

namespace db = data_bridge;

namespace {

// A record read by the bridge's own reader; a non-object is refused before it (or, with
// nullIsEmpty, null is the reader's empty request).
template <class T, Result<T> (*From)(const json&), bool nullIsEmpty = false>
struct bridgeRecordDecoder {
  // The index i counts from zero and the messages count from one, so a bad value at i = 0 is
  // reported as argument 1. The shape is checked before the reader runs, so From sees an object,
  // or null where the specialization allows it.
  static Result<T> decode(std::string_view op, const json& v, size_t i) {
    // With nullIsEmpty left false, null is refused like a string, number or array, because
    // is_object() is false for it. With it true, null alone gets past this test; arrays and plain
    // values still fail.
    if (!v.is_object() && !(nullIsEmpty && v.is_null())) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = From(v);
    // The reader's own error text is kept and gets the operation name and argument position in
    // front, so a page that sends several records can tell which one was refused.
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

}  // namespace

// These specializations stand outside the unnamed namespace because a specialization has to be
// declared in a namespace enclosing its template. They also have to come before
// bindDataBridgeOperations: the bindOperation calls there need the decoders, and a specialization
// may not follow its first implicit use.
template <>
struct argDecoder<db::DataBridgeSettings> : bridgeRecordDecoder<db::DataBridgeSettings, &db::dataBridgeSettingsFromJSON> {};
// The reader is a template argument whose return type must be a Result of the same record, so
// pairing a record with another record's reader does not compile. A new record type needs a
// specialization like this one before it can be an operation argument.
template <>
struct argDecoder<db::DataBridgeLocalAppState>
    : bridgeRecordDecoder<db::DataBridgeLocalAppState, &db::localAppStateFromJSON> {};
template <>
struct argDecoder<db::DataBridgeSource> : bridgeRecordDecoder<db::DataBridgeSource, &db::sourceFromJSON> {};
template <>
struct argDecoder<db::DataBridgeAction> : bridgeRecordDecoder<db::DataBridgeAction, &db::actionFromJSON> {};
template <>
struct argDecoder<db::DataBridgeAppGrant> : bridgeRecordDecoder<db::DataBridgeAppGrant, &db::appGrantFromJSON> {};
template <>
struct argDecoder<db::DataBridgeSyncRequest> : bridgeRecordDecoder<db::DataBridgeSyncRequest, &db::syncRequestFromJSON> {};
// One request type serves the check, the one-time allowance and the lasting app permission. The
// handlers unpack its permission, datasetId and actionId and pass them on as separate arguments.
template <>
struct argDecoder<db::DataBridgePermissionRequest>
    : bridgeRecordDecoder<db::DataBridgePermissionRequest, &db::permissionRequestFromJSON> {};
template <>
struct argDecoder<db::DataBridgeLocalGetRequest>
    : bridgeRecordDecoder<db::DataBridgeLocalGetRequest, &db::localGetRequestFromJSON> {};
template <>
struct argDecoder<db::DataBridgeLocalPutRequest>
    : bridgeRecordDecoder<db::DataBridgeLocalPutRequest, &db::localPutRequestFromJSON> {};
// Get, put and delete requests leave nullIsEmpty at false, so null is an error here, unlike for
// the find and run requests that follow.
template <>
struct argDecoder<db::DataBridgeLocalDeleteRequest>
    : bridgeRecordDecoder<db::DataBridgeLocalDeleteRequest, &db::localDeleteRequestFromJSON> {};
// A find or a run without options may send null.
template <>
struct argDecoder<db::DataBridgeFindRequest>
    : bridgeRecordDecoder<db::DataBridgeFindRequest, &db::findRequestFromJSON, true> {};
template <>
struct argDecoder<db::DataBridgeActionRunRequest>
    : bridgeRecordDecoder<db::DataBridgeActionRunRequest, &db::actionRunRequestFromJSON, true> {};

namespace {

// The bridge's records as the bridge writes them.
template <class T>
Result<json> dataBridgeEncoded(const T& v) {
  // This overload takes a service method's plain record, which has no error to pass on. For a
  // Result, the two overloads that follow are more specialized and win. toJSON is looked up
  // through the record's own namespace, so a new record type needs its toJSON there.
  return json(toJSON(v));
}
template <class T>
Result<json> dataBridgeEncoded(const Result<T>& r) {
  // The error object is handed on whole rather than rebuilt from its text, which keeps a
  // machine-readable code attached to it.
  if (!r) return Fail(r.error());
  return json(toJSON(*r));
}
template <class T>
Result<json> dataBridgeEncoded(const Result<std::vector<T>>& r) {
  if (!r) return Fail(r.error());
  // Starting from json::array() makes an empty list answer [] and not null, so the page can loop
  // over the result without a special case. The order of the service's list is kept.
  json out = json::array();
  for (const T& v : *r) out.push_back(json(toJSON(v)));
  return out;
}

// Fixes the engine member and the message for an absent service, so the handlers supply only the
// call itself. fn runs before this returns, which is why the inner lambdas may capture the
// operation's arguments by reference.
template <class F>
Result<json> forwardToDataBridge(App& app, F&& fn) {
  return forwardToService<&engine::Engine::DataBridge>(app, kDataBridgeUnavailable, std::forward<F>(fn));
}

}  // namespace

// Builds the proposal from the defaults and replaces them only as far as the typed text allows.
// For "/srv/data/my.sqlite" the name becomes "my.sqlite", and "/srv/data" is proposed as the
// folder if it exists; if it does not, the name is still proposed without a folder.
DialogOptions dataBridgeDBPathDialog(std::string_view current) {
  DialogOptions o;
  o.title = kDataBridgeChooseDBTitle;
  o.filters.push_back({kDataBridgeDBFilterName, kDataBridgeDBFilterPattern});
  o.defaultFilename = kDataBridgeDefaultDBFile;
  auto expanded = ExpandHomePath(current);
  // Text that is empty or cannot be expanded is no error here: the dialog still opens, with
  // "bridge.sqlite" as the name and no folder.
  if (!expanded || expanded->empty()) return o;
  o.defaultFilename = path::Base(*expanded);
  if (const std::string dir = path::Dir(*expanded); dirExists(dir)) o.defaultDirectory = dir;
  return o;
}

// The type is trimmed and lower-cased before it is compared, so " CSV " and "csv" give the same
// dialog. A new file-reading source type needs its own branch, or it ends in the refusal at the
// bottom.
Result<DialogOptions> dataBridgeSourceFileDialog(std::string_view sourceType, std::string_view current) {
  DialogOptions o;
  const std::string type = ToLower(TrimSpace(sourceType));
  if (type == "csv") {
    o.title = "选择 CSV 文件";
    o.filters.push_back({"CSV (*.csv;*.tsv;*.txt)", "*.csv;*.tsv;*.txt"});
    // The second filter lets the user pick a text file whose extension is not in the first one.
    // The SQLite branch does the same, while the Excel branch offers *.xlsx alone.
    o.filters.push_back({"*", "*"});
  } else if (type == "excel") {
    o.title = "选择 Excel 文件";
    o.filters.push_back({"Excel (*.xlsx)", "*.xlsx"});
  } else if (type == "sqlite") {
    o.title = "选择 SQLite 文件";
    o.filters.push_back({"SQLite (*.sqlite;*.sqlite3;*.db)", "*.sqlite;*.sqlite3;*.db"});
    o.filters.push_back({"*", "*"});
  } else {
    // The type came from the interface and can have any length, so it is clipped before it goes
    // into the message. The text shown is the trimmed, lower-cased form, not the original
    // spelling.
    return Fail(fmt::format("数据源类型 {} 不读取文件", ClipForMessage(type)));
  }
  // Only the folder is taken from the typed path; no file name is proposed, unlike in the database
  // dialog. A path that is empty, does not expand or lies in a folder that does not exist leaves
  // the dialog with its title and filters.
  auto expanded = ExpandHomePath(current);
  if (!expanded || expanded->empty()) return o;
  if (const std::string dir = path::Dir(*expanded); dirExists(dir)) o.defaultDirectory = dir;
  return o;
}

void bindDataBridgeOperations(App& app, OperationTable& b) {
  // The handlers run long after this function has returned, so they copy this pointer and must not
  // capture locals by reference. The App therefore has to outlive every use of the table.
  App* a = &app;
  using S = std::string;
  using Svc = db::DataBridgeService;
  using db::DataBridgeAction;
  using db::DataBridgeActionRunRequest;
  using db::DataBridgeAppGrant;
  using db::DataBridgeFindRequest;
  using db::DataBridgeLocalAppState;
  using db::DataBridgeLocalDeleteRequest;
  using db::DataBridgeLocalGetRequest;
  using db::DataBridgeLocalPutRequest;
  using db::DataBridgePermissionRequest;
  using db::DataBridgeSettings;
  using db::DataBridgeSource;
  using db::DataBridgeSyncRequest;

  // ---- settings, local databases and the MySQL copy ----
  bindOperation<>(b, "DataBridgeGetSettings",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.GetSettings()); }); });
  // The page gets back the record the service returns, not an echo of what it sent, so it should
  // show the answer as the current settings.
  bindOperation<DataBridgeSettings>(b, "DataBridgeSaveSettings", [a](const DataBridgeSettings& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.SaveSettings(v)); });
  });
  // The outcome goes straight to forwardToService, whose toAnswer turns it into JSON.
  // dataBridgeEncoded is needed only where a bridge record or a list of them comes back; the
  // delete, cancel and grant calls skip it in the same way.
  bindOperation<DataBridgeSettings>(b, "DataBridgeTestCloudConnection", [a](const DataBridgeSettings& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.TestCloudConnection(v); });
  });
  // The settings travel with the call, so the service works from the values the page holds at that
  // moment. This handler neither loads stored settings nor calls SaveSettings first.
  bindOperation<DataBridgeSettings>(b, "DataBridgeRunSyncNow", [a](const DataBridgeSettings& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.RunSyncNow(v)); });
  });
  bindOperation<>(b, "DataBridgeListLocalApps",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListLocalApps()); }); });
  bindOperation<DataBridgeLocalAppState>(b, "DataBridgeSaveLocalAppConfig", [a](const DataBridgeLocalAppState& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.SaveLocalAppConfig(v)); });
  });
  bindOperation<DataBridgeLocalAppState>(b, "DataBridgeTestLocalAppCloudConnection",
                                         [a](const DataBridgeLocalAppState& v) {
                                           return forwardToDataBridge(
                                               *a, [&](Svc& s) { return s.TestLocalAppCloudConnection(v); });
                                         });
  bindOperation<DataBridgeLocalAppState>(b, "DataBridgeRunLocalAppSyncNow", [a](const DataBridgeLocalAppState& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.RunLocalAppSyncNow(v)); });
  });
  // The save dialog proposes the typed path; the choice is answered as the dialog gave it:
  // nothing is made and no setting changes (the page saves it).
  bindOperation<S>(b, "DataBridgeChooseLocalDBPath", [a](const S& current) -> Result<json> {
    // Only the engine is required here, not the data bridge service: the handler goes through
    // requireEngine itself instead of forwardToDataBridge, so the dialog opens even when the
    // service is absent.
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    Shell* shell = a->shell();
    if (shell == nullptr) return Fail(kWindowNotReady);
    auto chosen = shell->SaveFileDialog(dataBridgeDBPathDialog(current));
    if (!chosen) return Fail(chosen.error());
    // An empty path is how the dialog reports that the user closed it. It becomes the cancellation
    // error, so the page cannot take an empty string for a chosen path.
    if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
    return json(*chosen);
  });

  bindOperation<S, S>(b, "DataBridgeChooseSourceFile", [a](const S& sourceType, const S& current) -> Result<json> {
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    // The options are built before the window is asked for, so a source type that reads no file
    // gets its own message even when there is no window, and no dialog appears for it.
    auto options = dataBridgeSourceFileDialog(sourceType, current);
    if (!options) return Fail(options.error());
    Shell* shell = a->shell();
    if (shell == nullptr) return Fail(kWindowNotReady);
    auto chosen = shell->OpenFileDialog(*options);
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
    return json(*chosen);
  });

  // The sheets or tables of the file a source form names, for the form's choices.
  bindOperation<S, S>(b, "DataBridgeListSourceParts", [a](const S& sourceType, const S& typed) -> Result<json> {
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    // Here a path that does not expand is an error, unlike in the dialogs, because there is no
    // default file whose parts could be listed instead.
    auto expanded = ExpandHomePath(typed);
    if (!expanded) return Fail(expanded.error());
    // The parts are read directly from the file, not through the service, so the source does not
    // have to be saved before its form can offer them.
    auto parts = db::sourceFileParts(sourceType, *expanded);
    if (!parts) return Fail(parts.error());
    return json(*parts);
  });

  // ---- sources, datasets, actions and jobs ----
  bindOperation<>(b, "DataBridgeGetOverview",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.GetOverview()); }); });
  bindOperation<>(b, "DataBridgeListSources",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListSources()); }); });
  bindOperation<DataBridgeSource>(b, "DataBridgeSaveSource", [a](const DataBridgeSource& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.SaveSource(v)); });
  });
  // The tested record is stored with its outcome (the state event carries it); a failed test
  // answers its failure alone.
  bindOperation<DataBridgeSource>(b, "DataBridgeTestSource", [a](const DataBridgeSource& v) {
    // The return type is written out because the two returns have different types, an error and an
    // encoded record, and the compiler could not deduce a common one. LocalGet and LocalPut need
    // it for the same reason.
    return forwardToDataBridge(*a, [&](Svc& s) -> Result<json> {
      auto tested = s.TestSource(v);
      if (!tested.result) return Fail(tested.result.error());
      return dataBridgeEncoded(tested.source);
    });
  });
  bindOperation<S>(b, "DataBridgeDeleteSource", [a](const S& id) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.DeleteSource(id); });
  });
  bindOperation<>(b, "DataBridgeListDatasets",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListDatasets()); }); });
  bindOperation<S>(b, "DataBridgeGetDataset", [a](const S& id) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.GetDataset(id)); });
  });
  bindOperation<S>(b, "DataBridgeDeleteDataset", [a](const S& id) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.DeleteDataset(id); });
  });
  bindOperation<>(b, "DataBridgeListActions",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListActions()); }); });
  bindOperation<DataBridgeAction>(b, "DataBridgeSaveAction", [a](const DataBridgeAction& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.SaveAction(v)); });
  });
  bindOperation<S>(b, "DataBridgeDeleteAction", [a](const S& id) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.DeleteAction(id); });
  });
  // The requester is fixed here and is not read from the page's request, so jobs started through
  // this operation carry "desktop-user".
  bindOperation<DataBridgeSyncRequest>(b, "DataBridgeRunSync", [a](const DataBridgeSyncRequest& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.RunSync(kDataBridgeDesktopRequester, v)); });
  });
  bindOperation<>(b, "DataBridgeListJobs",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListJobs()); }); });
  bindOperation<S>(b, "DataBridgeCancelJob", [a](const S& id) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.CancelJob(id); });
  });
  // The limit reaches the service as sent, zero and negative numbers included, so their meaning is
  // decided in ListQueryLogs.
  bindOperation<int64_t>(b, "DataBridgeListQueryLogs", [a](int64_t limit) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.ListQueryLogs(limit)); });
  });

  // ---- grants and permissions ----
  bindOperation<>(b, "DataBridgeListAppGrants",
                  [a] { return forwardToDataBridge(*a, [](Svc& s) { return dataBridgeEncoded(s.ListAppGrants()); }); });
  bindOperation<DataBridgeAppGrant>(b, "DataBridgeSetAppGrant", [a](const DataBridgeAppGrant& v) {
    return forwardToDataBridge(*a, [&](Svc& s) { return s.SetAppGrant(v); });
  });
  // The first argument is the data session, not an app id. The answer is a record the page can
  // read, while AllowOnce and SetAppPermission hand back just their outcome.
  bindOperation<S, DataBridgePermissionRequest>(
      b, "DataBridgeCheckPermission", [a](const S& session, const DataBridgePermissionRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) {
          return dataBridgeEncoded(s.CheckPermission(session, r.permission, r.datasetId, r.actionId));
        });
      });
  bindOperation<S, DataBridgePermissionRequest>(
      b, "DataBridgeAllowOnce", [a](const S& session, const DataBridgePermissionRequest& r) {
        return forwardToDataBridge(*a,
                                   [&](Svc& s) { return s.AllowOnce(session, r.permission, r.datasetId, r.actionId); });
      });
  // This one takes the app id where the check and the one-time allowance take a session, and the
  // two strings are not interchangeable although the compiler accepts either. The decision is
  // passed on as text, with no check of its value here.
  bindOperation<S, DataBridgePermissionRequest, S>(
      b, "DataBridgeSetAppPermission", [a](const S& appId, const DataBridgePermissionRequest& r, const S& decision) {
        return forwardToDataBridge(*a, [&](Svc& s) {
          return s.SetAppPermission(appId, r.permission, r.datasetId, r.actionId, decision);
        });
      });

  // ---- the app-facing data calls, under the launch's data session ----
  bindOperation<S, DataBridgeLocalGetRequest>(
      b, "DataBridgeLocalGet", [a](const S& session, const DataBridgeLocalGetRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) -> Result<json> {
          auto got = s.LocalGet(session, r);
          if (!got) return Fail(got.error());
          // The value is written by valueToExactJSON and not by a record's toJSON. LocalPut uses
          // the same function, so a value reads the same whether it comes from a put or a get.
          return db::valueToExactJSON(*got);
        });
      });
  // The collection is an argument of its own, outside the request, so a find with null as its
  // request still names what to search.
  bindOperation<S, S, DataBridgeFindRequest>(
      b, "DataBridgeLocalFind", [a](const S& session, const S& collection, const DataBridgeFindRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.LocalFind(session, collection, r)); });
      });
  bindOperation<S, DataBridgeLocalPutRequest>(
      b, "DataBridgeLocalPut", [a](const S& session, const DataBridgeLocalPutRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) -> Result<json> {
          auto stored = s.LocalPut(session, r);
          if (!stored) return Fail(stored.error());
          // The stored result is wrapped in a Value so that it can go through the same writer as
          // LocalGet's answer. Moving it out is fine because stored is not used again.
          return db::valueToExactJSON(db::Value(std::move(*stored)));
        });
      });
  bindOperation<S, DataBridgeLocalDeleteRequest>(
      b, "DataBridgeLocalDelete", [a](const S& session, const DataBridgeLocalDeleteRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) { return s.LocalDelete(session, r); });
      });
  // It takes the same request record as DataBridgeLocalFind, but the second string is a dataset id
  // here and a collection there.
  bindOperation<S, S, DataBridgeFindRequest>(
      b, "DataBridgeDatasetFind", [a](const S& session, const S& datasetId, const DataBridgeFindRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.DatasetFind(session, datasetId, r)); });
      });
  bindOperation<S, S>(b, "DataBridgeSchema", [a](const S& session, const S& datasetId) {
    return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.Schema(session, datasetId)); });
  });
  // The action id stands apart from the options, so null options still run the named action, with
  // the reader's empty request.
  bindOperation<S, S, DataBridgeActionRunRequest>(
      b, "DataBridgeActionRun", [a](const S& session, const S& actionId, const DataBridgeActionRunRequest& r) {
        return forwardToDataBridge(*a, [&](Svc& s) { return dataBridgeEncoded(s.ActionRun(session, actionId, r)); });
      });
}

}  // namespace quarnel::app
