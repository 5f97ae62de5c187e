/*
 * Binds the names the page calls for connectors, compute templates and runs, cloud settings and
 * the command-line tool to calls of the Canvas. Most handlers go through forwardToCanvas, decode a
 * JSON body where there is one, and turn the service's outcome into either a snapshot or an error.
 * Reading a workflow file and choosing an SSH key do not forward: they make sure the engine exists
 * and then use the file system or the shell's dialog. The handlers hold a reference to the App, so
 * it must outlive the table.
 */
#include "app/operations/connectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/operations/canvas_forward.h"
#include "base/files.h"
#include "base/strings.h"
#include "canvas/tools/tool_operations.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/compute/compute_records.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/connector_config.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_snapshot.h"

namespace quarnel::app {

namespace {

// Goes through text because the answer has to be a json value: the snapshot is encoded and parsed
// again. orderedAnswer below does the same for the other records.
json snapshotJSON(const connectors::CanvasConnectorSnapshot& snapshot) {
  return json::parse(EncodeJSON(connectors::canvasConnectorSnapshotToJSON(snapshot), -1));
}

// A (snapshot, error) outcome as the page gets it: the snapshot, or the error alone.
Result<json> operationAnswer(const connectors::CanvasConnectorOperationResult& r) {
  if (!r.status) return Fail(r.status.error());
  return snapshotJSON(r.snapshot);
}

json orderedAnswer(const ordered_json& v) { return json::parse(EncodeJSON(v, -1)); }

// Whether the path names a ".json" file: the text from the last "." after the last "/"
// compared without case.
bool workflowFileNamed(std::string_view path) {
  // "run.workflow.JSON" passes, "flow.json.txt" fails on ".txt", and "/a.json/flow" fails because
  // the dot belongs to a folder.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && EqualFold(name.substr(dot), ".json");
}

}  // namespace

// Returns the file's bytes as they are; nothing here parses them, so a caller can still receive
// text that is not valid JSON. The path is trimmed first, and the trimmed form is what gets opened
// and named in errors.
Result<std::string> readComputeWorkflowFile(std::string_view rawPath) {
  const std::string path(TrimSpace(rawPath));
  if (path.empty() || !workflowFileNamed(path)) return Fail(kWorkflowFileNotJSON);
  // This first look refuses a directory, device or FIFO without opening it, as opening some of
  // these has effects of its own. A file of exactly the limit passes, and a wrong kind of file
  // answers the same error as one that is too large.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kWorkflowFileLimit) return Fail(kWorkflowFileTooLarge);
  // The name may have been swapped since the lookup: what counts is the descriptor, opened
  // without blocking (a FIFO put there answers at once) and checked again.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::System("open", path, errno));
  // Overwrites st with the facts of the opened file, so the check below no longer depends on what
  // the path names now.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kWorkflowFileLimit) return Fail(kWorkflowFileTooLarge);
  std::string text;
  char buf[65536];
  // The file can still grow after the size check, so the loop is bounded by the limit as well as
  // by the end of the file. Each read asks for the smaller of the buffer and the room left: with
  // 1,000 bytes of room it asks for 1,000, not 65,536, and text never exceeds the limit.
  while (text.size() < static_cast<size_t>(kWorkflowFileLimit)) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(kWorkflowFileLimit) - text.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(Error::System("read", path, errno));
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked, and buf has no terminating zero, so the count
    // decides how much is appended.
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

DialogOptions sshPrivateKeyDialog() {
  DialogOptions o;
  o.title = "选择 SSH 私钥";
  // The closing "*" lets the user pick a key whose name fits none of the usual patterns.
  o.filters.push_back({"SSH 私钥", "id_*;*.pem;*.key;*"});
  return o;
}

void bindCanvasConnectorOperations(App& app, OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  // The list with the tool manifest version and the pending approvals; never fails.
  bindOperation<>(b, "CanvasListConnectors", [&app] {
    // The list comes back as a plain snapshot without a status, so it skips operationAnswer and is
    // wrapped as a success.
    return forwardToCanvas(app, [](CanvasService& c) { return Result<json>(snapshotJSON(c.ListConnectors())); });
  });
  bindOperation<S, bool>(b, "CanvasResolveConnectorApproval", [&app](const S& id, bool approved) {
    return forwardToCanvas(app, [&](CanvasService& c) { return operationAnswer(c.connectorGate().ResolveConnectorApproval(id, approved)); });
  });
  // Connecting needs confirmed Full Access (the service answers FULL_ACCESS_REQUIRED without
  // it); the answer is the manager's snapshot. Like every connection, install and test below,
  // it runs under the application's life, not the call's.
  bindOperation<S>(b, "CanvasConnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().ConnectConnector(CancelToken(app.stopToken()), id));
    });
  });
  bindOperation<S>(b, "CanvasDisconnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().DisconnectConnector(id));
    });
  });
  bindOperation<>(b, "CanvasRefreshConnectorRegistry", [&app] {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().RefreshConnectorRegistry(CancelToken(app.stopToken())));
    });
  });
  // The configuration requests carry secrets (passwords, keys, tokens): a request that does
  // not decode answers the decoder's error, which names a key and never a value.
  bindOperation<json>(b, "CanvasSaveConnectorConfig", [&app](const json& body) {
    // The return type is spelled out because the lambda returns both a Fail and a Result, from
    // which no single type can be deduced. The other handlers that return early on an error need
    // it for the same reason.
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      auto request = connectors::canvasConnectorConfigRequestFromJSON(body);
      if (!request) return Fail(request.error());
      return operationAnswer(c.connectorOps().ConfigureConnector(*request));
    });
  });
  bindOperation<json>(b, "CanvasCreateSSHConnectorInstance", [&app](const json& body) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      auto request = connectors::canvasConnectorConfigRequestFromJSON(body);
      if (!request) return Fail(request.error());
      return operationAnswer(c.connectorOps().CreateSSHConnectorInstance(*request));
    });
  });
  bindOperation<S>(b, "CanvasDeleteSSHConnectorInstance", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().DeleteSSHConnectorInstance(id));
    });
  });
  bindOperation<S, json>(b, "CanvasCreateConnectorInstance", [&app](const S& connectorID, const json& body) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      // The connector's id travels beside the body, so it reaches the service as its own argument,
      // whatever the body says.
      auto request = connectors::canvasConnectorConfigRequestFromJSON(body);
      if (!request) return Fail(request.error());
      return operationAnswer(c.connectorOps().CreateConnectorInstance(connectorID, *request));
    });
  });
  bindOperation<S>(b, "CanvasDeleteConnectorInstance", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().DeleteConnectorInstance(id));
    });
  });
  bindOperation<S>(b, "CanvasInstallConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().InstallConnector(CancelToken(app.stopToken()), id));
    });
  });
  bindOperation<S>(b, "CanvasUninstallConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().UninstallConnector(id));
    });
  });
  // The three connection tests answer every failure inside their result.
  bindOperation<S>(b, "CanvasTestSSHConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      // Wrapped as a success even when the connection failed, so the page has to read the outcome
      // from the result's fields.
      return Result<json>(orderedAnswer(
          connectors::canvasSSHConnectionTestResultToJSON(
              c.connectorOps().TestSSHConnector(CancelToken(app.stopToken()), id))));
    });
  });
  bindOperation<S, S>(b, "CanvasTrustSSHConnectorHost", [&app](const S& id, const S& fingerprint) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().TrustSSHConnectorHost(id, fingerprint));
    });
  });
  bindOperation<S>(b, "CanvasTestComputeConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return Result<json>(orderedAnswer(connectors::canvasComputeConnectionTestResultToJSON(
          c.connectorOps().TestComputeConnector(CancelToken(app.stopToken()), id))));
    });
  });
  bindOperation<S, json>(b, "CanvasSaveComputeTemplate", [&app](const S& serverID, const json& tmpl) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      // Unlike the configuration requests, the template's conversion has no error checked here; a
      // refusal can only come from the save itself.
      return operationAnswer(
          c.connectorOps().SaveComputeTemplate(serverID, connectors::canvasComputeTemplateFromJSON(tmpl)));
    });
  });
  bindOperation<S, S>(b, "CanvasDeleteComputeTemplate", [&app](const S& serverID, const S& templateID) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return operationAnswer(c.connectorOps().DeleteComputeTemplate(serverID, templateID));
    });
  });
  // {serverId, templateId, enabled}.
  bindOperation<json>(b, "CanvasSetComputeTemplateEnabled", [&app](const json& r) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      // A key that is missing or holds something other than a string gives "": for {"serverId": 7}
      // the service is asked about an empty server id. find also returns end() when r is not an
      // object, so such a body gives empty ids and no exception.
      const auto text = [&](const char* key) {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto enabled = r.find("enabled");
      // Only a real true enables the template. A missing value or the string "true" counts as
      // false and so asks for it to be disabled. is_boolean comes before get<bool>, which would
      // throw on another type.
      return operationAnswer(c.connectorOps().SetComputeTemplateEnabled(text("serverId"), text("templateId"),
                                                         enabled != r.end() && enabled->is_boolean() && enabled->get<bool>()));
    });
  });
  bindOperation<S, int>(b, "CanvasListComputeRecentRuns", [&app](const S& serverID, int limit) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      // The limit is passed on as the page sent it, with no bounds applied here.
      auto runs = c.connectorOps().ListComputeRecentRuns(CancelToken(app.stopToken()), serverID, limit);
      if (!runs) return Fail(runs.error());
      // Made an array from the start, so a server without runs answers [] and not null.
      json out = json::array();
      for (const auto& r : *runs) out.push_back(orderedAnswer(connectors::canvasComputeRecentRunToJSON(r)));
      return out;
    });
  });
  bindOperation<S, S>(b, "CanvasImportComputeRecentRun", [&app](const S& serverID, const S& runID) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      // The import can fail as a whole, unlike the connection tests, so its error is returned
      // before the result is converted.
      auto imported = c.connectorOps().ImportComputeRecentRun(CancelToken(app.stopToken()), serverID, runID);
      if (!imported) return Fail(imported.error());
      return orderedAnswer(connectors::canvasComputeImportResultToJSON(*imported));
    });
  });
  bindOperation<S>(b, "CanvasReadComputeWorkflowFile", [&app](const S& path) -> Result<json> {
    // The reading itself uses no engine, but this check gives the operation the same first failure
    // as its neighbours when the engine cannot start.
    if (auto st = app.ensureEngine(); !st) return Fail(st.error());
    return toAnswer(readComputeWorkflowFile(path));
  });
  bindOperation<json>(b, "CanvasSaveCloudConfig", [&app](const json& body) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      // Decoded by its own function, since a cloud configuration is a different record from a
      // connector's; a body that does not decode never reaches the service.
      auto request = connectors::canvasCloudConfigRequestFromJSON(body);
      if (!request) return Fail(request.error());
      return operationAnswer(c.connectorOps().SaveCloudConfig(*request));
    });
  });
  bindOperation<S>(b, "CanvasCheckCloudConnection", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return Result<json>(orderedAnswer(
          connectors::canvasCloudConnectionTestResultToJSON(
              c.connectorOps().CheckCloudConnection(CancelToken(app.stopToken()), id))));
    });
  });
  // The command-line tool's link: its status never fails; an install that failed answers its
  // error alone.
  bindOperation<>(b, "CanvasAgentCLIStatus", [&app] {
    return forwardToCanvas(app, [](CanvasService& c) {
      return Result<json>(json(canvas::canvasToolOperations::AgentCLIStatus(c)));
    });
  });
  bindOperation<>(b, "CanvasInstallAgentCLI", [&app] {
    return forwardToCanvas(app, [](CanvasService& c) -> Result<json> {
      auto r = canvas::canvasToolOperations::InstallAgentCLI(c);
      // error is a Status, which tests true when all went well, so !r.error means that the install
      // failed.
      if (!r.error) return Fail(r.error.error());
      return json(r.status);
    });
  });
  bindOperation<>(b, "CanvasChooseSSHPrivateKey", [&app]() -> Result<json> {
    if (auto st = app.ensureEngine(); !st) return Fail(st.error());
    Shell* shell = app.shell();
    // The shell is a plain pointer that can be null while there is no window, so it is tested
    // before the dialog is opened.
    if (shell == nullptr) return Fail(kWindowNotReady);
    auto chosen = shell->OpenFileDialog(sshPrivateKeyDialog());
    if (!chosen) return Fail(chosen.error());
    // The trim only serves to recognise an empty choice as a cancel. The path is answered
    // untrimmed, since spaces can be part of a file name, and the key file itself is not read
    // here.
    if (TrimSpace(*chosen).empty()) return Fail(userCancelled(kCancelledChoose));
    return json(*chosen);
  });
}

}  // namespace quarnel::app
