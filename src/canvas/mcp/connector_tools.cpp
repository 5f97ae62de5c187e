// The connector tools of the Canvas MCP server: the routed connector tools published under
// their public names, the stable entry `a_connector`, and `confirm_connector_context`.
#include <fmt/core.h>

#include <map>
#include <set>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "canvas/mcp/tools.h"
#include "canvas_tools/tool_schema.h"
#include "canvas_tools/tool_text.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace cx = connectors;

namespace {

constexpr const char* kConnectorCatalogDescription =
    "Stable Quarnel Connector entry. action=discover with pattern=cx_cloudmodels__* (or another cx_ prefix) returns "
    "the current tool names, descriptions and input schemas. action=call with name set to an exact discovered public "
    "tool name and its parameters in arguments invokes it. Discovery reads the live manifest even when this client's "
    "tools/list is cached; calls enforce Connector permissions and current Canvas context.";

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const canvas_tools::canvasToolRecord& connectorBridgeInputRecord() {
  using T = canvas_tools::canvasToolFieldType;
  static const canvas_tools::canvasToolRecord record{
      "canvasConnectorToolBridgeInput",
      {
          {"action", T::String, true, "discover or call"},
          {"pattern", T::String, false, "for discover: cx_ prefix with an optional final *, default cx_*"},
          {"name", T::String, false, "for call: exact public tool name returned by discover"},
          {"arguments", T::FreeMap, false, "for call: the tool's arguments"},
      }};
  return record;
}

// Absent, non-string and non-object input all give "", which the caller treats as no text.
std::string connectorToolsTextField(const json& tool, const char* key) {
  if (!tool.is_object()) return "";
  auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- Published connector tools ----

mcp::Tool CanvasConnectorGate::publishedConnectorTool(const cx::canvasConnectorRoutedTool& routed) {
  // Turns a routed tool into a server tool: the public name outside, the upstream name inside the
  // handler. The name, title and description are rewritten here, and the remaining upstream keys
  // are carried over.
  const json& upstream = routed.Tool;
  mcp::Tool tool;
  tool.name = routed.Public;
  const std::string title = connectorToolsTextField(upstream, "title");
  // A blank upstream title falls back to the upstream name, not to the longer public one.
  tool.title = TrimSpace(title).empty() ? routed.Upstream : title;
  tool.description = fmt::format("[{} Connector] {}", routed.ConnectorID, TrimSpace(connectorToolsTextField(upstream, "description")));
  if (upstream.is_object()) {
    for (const auto& [key, value] : upstream.items()) {
      // These three were set above; without the skip their upstream values would also land in
      // `extra` beside the rewritten ones.
      if (key == "name" || key == "title" || key == "description") continue;
      if (key == "inputSchema") {
        tool.input_schema = value;
      } else if (key == "outputSchema") {
        tool.output_schema = value;
      } else if (key == "annotations") {
        tool.annotations = value;
      } else if (key == "_meta") {
        tool.meta = value;
      } else {
        // Keys without a field of their own are collected in an object that is created when the
        // first one turns up; indexing by key needs an object.
        if (!tool.extra.is_object()) tool.extra = json::object();
        tool.extra[key] = value;
      }
    }
  }
  // The connector checks its own arguments and answers for its own results.
  tool.skip_input_validation = true;
  tool.skip_output_validation = true;
  // The ID and the upstream name are copied into the handler because `routed` belongs to the
  // caller's list, which is gone when calls arrive.
  tool.handler = [this, id = routed.ConnectorID, upstreamName = routed.Upstream](
                     mcp::ToolCallContext& ctx, const json&) -> Result<mcp::ToolResult> {
    cx::canvasConnectorCallContext callCtx;
    // Ties the connector call to the request's stop signal, so a cancelled request can reach the
    // work it started.
    callCtx.cancel = CancelToken(ctx.stop);
    auto result = callConnectorToolWithRequest(callCtx, &ctx, id, upstreamName, EncodeJSON(ctx.arguments, -1), "");
    // A gate error becomes a failure result of the tool and not an error of the call itself.
    if (!result) return cx::canvasConnectorRawMCPFailure(result.error(), id, cx::code::kCallFailed);
    return mcp::ToolResult::FromJson(*result);
  };
  return tool;
}

// Publishes the current routed tools if they differ from the last published set. The difference is
// found by comparing a hash over everything relevant, so calling this again without a change costs
// no notice to clients.
void CanvasConnectorGate::syncConnectorToolsWithServer(mcp::Server* server) {
  if (server == nullptr || canvas_.connectorManager() == nullptr) return;
  // Everything the manager answers is read before connectorToolMu_ is taken.
  cx::canvasConnectorManager& m = *canvas_.connectorManager();
  (void)m.EnsureRuntimeConsistency();
  std::vector<cx::canvasConnectorRoutedTool> routed;
  for (auto& tool : m.RoutedTools()) {
    // The compute connector's stable tools are Canvas tools of their own.
    if (tool.ConnectorID != "compute") routed.push_back(std::move(tool));
  }
  // The access level does not appear in the published tool but enters the hash below, so a change
  // of level alone also republishes the tools.
  std::map<std::string, std::string> accessLevels;
  for (const auto& item : m.Snapshot().Items) accessLevels[item.ID] = item.AccessLevel;

  // Separators keep neighbouring fields apart: without them "ab" and "c" would hash like "a" and
  // "bc". The order of the tools counts too, so the same tools in another order give a new
  // signature.
  std::string material;
  for (size_t i = 0; i < routed.size(); ++i) {
    const auto& tool = routed[i];
    if (i > 0) material.push_back('\x01');
    material += tool.ConnectorID;
    material.push_back('\0');
    // A connector with no known level adds an empty field; its separator is still written, which
    // keeps the field positions fixed.
    if (auto it = accessLevels.find(tool.ConnectorID); it != accessLevels.end()) material += it->second;
    material.push_back('\0');
    material += tool.Upstream;
    material.push_back('\0');
    material += tool.Public;
    material.push_back('\0');
    material += EncodeJSON(tool.Tool, -1);
  }
  const std::string signature = SHA256Hex(material);

  // Held from the comparison to the last update, so two syncs cannot both find the old signature
  // and publish over each other.
  std::lock_guard lock(connectorToolMu_);
  if (signature == connectorToolSignature_) return;
  // The whole former set is listed, including names that come back in `add`, so a tool whose
  // schema changed is replaced as well.
  std::vector<std::string> remove(connectorToolNames_.begin(), connectorToolNames_.end());
  std::vector<mcp::Tool> add;
  std::set<std::string> names;
  for (const auto& tool : routed) {
    add.push_back(publishedConnectorTool(tool));
    names.insert(tool.Public);
  }
  // One change: the old names go and the new ones come with one list-changed notice.
  if (auto st = server->ChangeTools(remove, std::move(add)); !st) {
    log::Warn("Canvas connector tools not published: " + st.error().text());
    // The names and the signature still describe the last successful change, so the next sync sees
    // a difference and tries again.
    return;
  }
  // Updated after the server has accepted the change, since the next removal list is built from
  // these names.
  connectorToolNames_ = std::move(names);
  connectorToolSignature_ = signature;
  ++connectorToolManifestVersion_;
}

// Syncs the running server, and does so only if it is the given one; null accepts whichever is
// running. A late request for a server that has been replaced therefore does nothing. The state
// lock is taken before connectorToolMu_, and that order must hold wherever both are needed.
void CanvasConnectorGate::syncConnectorToolsIfCurrent(const mcp::Server* server) {
  std::shared_lock lock(canvas_.core().stateMutex());
  mcp::Server* running = canvas_.mcpServer().protocolServerLocked();
  if (running == nullptr || (server != nullptr && running != server)) return;
  syncConnectorToolsWithServer(running);
}

void CanvasConnectorGate::republishConnectorTools() { syncConnectorToolsIfCurrent(nullptr); }

// Drops the record of what was published without touching a server. The next sync then has nothing
// to remove and adds the full set: even an empty tool list hashes to a non-empty signature, so the
// cleared one cannot pass for current. The manifest version is not reset.
void CanvasConnectorGate::forgetPublishedConnectorTools() {
  std::lock_guard lock(connectorToolMu_);
  connectorToolNames_.clear();
  connectorToolSignature_.clear();
}

// ---- a_connector ----

void CanvasConnectorGate::registerCanvasConnectorCatalogTools(mcp::Server& server) {
  // Added apart from the sync and not entered in connectorToolNames_, so a change of the routed
  // tools leaves this entry in place.
  mcp::Tool tool;
  tool.name = "a_connector";
  tool.description = kConnectorCatalogDescription;
  tool.input_schema = canvas_tools::canvasToolRecordSchema(connectorBridgeInputRecord());
  tool.handler = [this](mcp::ToolCallContext& ctx, const json& args) { return connectorCatalogTool(ctx, args); };
  if (auto st = server.AddTool(std::move(tool)); !st) {
    log::Error(fmt::format("canvas: registering a_connector failed: {}", st.error().text()));
  }
}

// Serves "discover" from the catalogue and "call" through the connector gate. A failed discovery
// is returned as an error of the call, whereas failures of "call" and an unknown action come back
// as connector failure results.
Result<mcp::ToolResult> CanvasConnectorGate::connectorCatalogTool(mcp::ToolCallContext& ctx, const json& args) {
  // Outer spaces are dropped but case counts: "Discover" is refused.
  const std::string action = TrimSpace(canvas_tools::canvasToolArgString(args, "action"));
  if (action == "discover") {
    const std::string pattern = TrimSpace(canvas_tools::canvasToolArgString(args, "pattern"));
    auto catalog = connectorToolCatalog(pattern);
    if (!catalog) return Fail(catalog.error());
    // The answer names the pattern in effect, so a blank one is shown as "cx_*", while the
    // catalogue itself was given the blank text.
    return mcp::ToolResult::Structured(json{{"pattern", pattern.empty() ? "cx_*" : pattern},
                                            {"manifestVersion", catalog->second},
                                            {"tools", std::move(catalog->first)}});
  }
  if (action != "call") {
    return cx::canvasConnectorRawMCPFailure(
        cx::newCanvasConnectorError(cx::code::kInvalidRequest, "action 只能是 discover 或 call", "", false), "",
        cx::code::kInvalidRequest);
  }
  if (!canvas_.connectorManager()) {
    return cx::canvasConnectorRawMCPFailure(
        cx::newCanvasConnectorError(cx::code::kNotAvailable, "Connector Manager 不可用", "", false), "",
        cx::code::kNotAvailable);
  }
  const std::string name = TrimSpace(canvas_tools::canvasToolArgString(args, "name"));
  std::optional<cx::canvasConnectorRoutedTool> entry;
  // Asks the manager at the time of the call, not the published names, so a tool is found even if
  // the last publication failed. Compute tools, which the sync leaves out, are not filtered here.
  // The name must match exactly, including case.
  for (auto& tool : canvas_.connectorManager()->RoutedTools()) {
    if (tool.Public == name) {
      entry = std::move(tool);
      break;
    }
  }
  if (!entry) {
    return cx::canvasConnectorRawMCPFailure(
        cx::newCanvasConnectorError(cx::code::kToolNotFound,
                                    "工具不在当前 Connector 清单中；请用 a_connector 的 discover 动作重新查询", "", true),
        "", cx::code::kToolNotFound);
  }
  // A tool without parameters can be called with `arguments` left out or null; it receives "{}".
  json arguments = json::object();
  if (auto it = args.find("arguments"); it != args.end() && !it->is_null()) arguments = *it;
  auto encoded = TryEncodeJSON(arguments, -1);
  if (!encoded) {
    // From here on the tool is known, so failures carry its connector ID, where the earlier ones
    // had to leave it blank.
    return cx::canvasConnectorRawMCPFailure(encoded.error(), entry->ConnectorID, cx::code::kInvalidRequest);
  }
  cx::canvasConnectorCallContext callCtx;
  callCtx.cancel = CancelToken(ctx.stop);
  auto result = callConnectorToolWithRequest(callCtx, &ctx, entry->ConnectorID, entry->Upstream, *encoded, "");
  if (!result) return cx::canvasConnectorRawMCPFailure(result.error(), entry->ConnectorID, cx::code::kCallFailed);
  return mcp::ToolResult::FromJson(*result);
}

// ---- confirm_connector_context ----

Result<mcp::ToolResult> CanvasConnectorGate::confirmConnectorContextTool(mcp::ToolCallContext& ctx, const json& args) {
  // Lower case to match the keys under which the session receipts are stored.
  const std::string id = ToLower(TrimSpace(canvas_tools::canvasToolArgString(args, "instanceId")));
  const std::string receipt = canvas_tools::canvasToolArgString(args, "contextReceipt");
  const std::string client = canvasSourceClient(&ctx, "");
  // A read: the manager and the session receipts have locks of their own.
  std::shared_lock lock(canvas_.core().stateMutex());
  // Failures are logged and answered as connector failures, never as errors of the call.
  auto fail = [&](Error err) -> Result<mcp::ToolResult> {
    // Writes to the call record, which expects the state lock, so `fail` must not be used after
    // the unlock further down.
    canvas_.callRecord().recordMCPToolRequestLocked(&ctx, cx::kConnectorContextConfirmTool, client, "read",
                                                    CanvasMCPToolOutput(), &err, {});
    return cx::canvasConnectorRawMCPFailure(err, id, cx::code::kCallFailed);
  };
  if (id.empty()) {
    return fail(cx::newCanvasConnectorError(cx::code::kInvalidRequest, "instanceId 不能为空", id, false));
  }
  if (!canvas_.connectorManager()) {
    return fail(cx::newCanvasConnectorError(cx::code::kNotAvailable, "Connector Manager 尚未初始化", id, false));
  }
  auto details = canvas_.connectorManager()->contextDetails(id);
  if (details) {
    // A rejected receipt ends the call before anything is recorded, so what the session already
    // holds stays as it was.
    if (auto st = canvas_.connectorManager()->CheckContextReceipt(id, receipt); !st) return fail(st.error());
  }
  if (!details) return fail(cx::newCanvasConnectorError(cx::code::kNotFound, "未找到 Connector 实例", id, false));
  // Stores the manager's own receipt rather than the client's text. Later connector calls of this
  // session find it there and need not send it themselves.
  recordConnectorContextReceipt(&ctx, id, details->ContextReceipt);
  // When the details name no instance, the answer repeats the ID that was asked for.
  json output = {{"confirmed", true},
                 {"instanceId", details->InstanceID.empty() ? id : details->InstanceID},
                 {"connectorId", details->ConnectorID},
                 {"contextRevision", details->ContextRevision},
                 {"contextReceipt", details->ContextReceipt},
                 {"contextUpdatedAt", details->ContextUpdatedAt}};
  canvas_.callRecord().recordMCPToolRequestLocked(&ctx, cx::kConnectorContextConfirmTool, client, "read",
                                                  CanvasMCPToolOutput(output), nullptr, {});
  // The success is recorded by now and the rest works on local data, so the state lock is not held
  // while the text is rendered.
  lock.unlock();
  std::optional<mcp::ToolResult> text;
  // A blank rendering leaves `text` unset, so the result is built without a text of its own.
  // Rendering has to come before `output` is moved into the result.
  if (std::string rendered = TrimSpace(canvas_tools::canvasConnectorContextConfirmationText(output));
      !rendered.empty()) {
    text = mcp::ToolResult::Text(std::move(rendered));
  }
  return canvasToolResult(std::move(text), std::move(output));
}

// The common path of the compute tools and their bridge into the gate. `arguments` must already be
// encoded JSON; a gate error is turned into a failure result built with `fallbackCode`, which lets
// each caller supply its own code.
Result<mcp::ToolResult> CanvasConnectorGate::connectorBridgeCall(mcp::ToolCallContext& ctx, std::string_view instanceID,
                                                           std::string_view action, std::string_view arguments,
                                                           std::string_view fallbackCode) {
  cx::canvasConnectorCallContext callCtx;
  callCtx.cancel = CancelToken(ctx.stop);
  auto result = callConnectorToolWithRequest(callCtx, &ctx, instanceID, action, arguments, "");
  if (!result) return cx::canvasConnectorRawMCPFailure(result.error(), instanceID, fallbackCode);
  return mcp::ToolResult::FromJson(*result);
}

}  // namespace quarnel::canvas
