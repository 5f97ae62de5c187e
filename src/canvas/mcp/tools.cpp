// The Canvas tools on the Canvas MCP server: their registration, the shared shape of their
// handlers (take the Canvas lock, compute the output, record the call, answer with the
// structured output and its text rendering, or with the error record) and the re-announcement
// of the work-context tools after a client initialises.
#include "canvas/mcp/tools.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/json_string.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/mcp/work_context.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/tool_schema.h"
#include "canvas_tools/tool_text.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

constexpr auto kManifestRefreshDelay = 500ms;

constexpr const char* kConfirmConnectorContextDescription =
    "Confirm the latest Connector context for this MCP session before calling a cx_ tool. Work-context tools do this "
    "automatically in the same session; use this explicit form when a hosted client reads context in one session and "
    "calls Connector tools in another.";
constexpr const char* kAWorkContextDescription =
    "Early-manifest compatibility alias for get_work_context_for_canvas. canvasId is required; it returns that Canvas "
    "context without changing the focused Canvas. Use this when a hosted client does not expose get_work_context or "
    "get_work_context_for_canvas.";
constexpr const char* kGetWorkContextDescription =
    "Return a Canvas id/type, selected Skill ids, access policy, batch limits, preview summary, prompt version, and "
    "hidden Canvas Profile. Call this before every task and after the user may have switched canvases. Omit canvasId "
    "for the currently focused Canvas, or provide canvasId to inspect a different Canvas without changing focus.";
constexpr const char* kGetWorkContextForCanvasDescription =
    "Return work context for the required canvasId without changing the focused Canvas. Prefer this explicit form for "
    "multi-Canvas, concurrent, or hosted MCP work when get_work_context has a cached legacy schema.";
constexpr const char* kGetPreviewStatusDescription =
    "Return preview status for a web canvas by canvasId, including local preview URL or inline fallback.";

json inputSchema(std::string_view recordName) {
  const canvas_tools::canvasToolRecord* record = canvas_tools::canvasToolInputRecord(recordName);
  if (record == nullptr) return json{{"type", "object"}};  // every name used here is known
  return canvas_tools::canvasToolRecordSchema(*record);
}

// The rendered text as the result's one content item; none when the text is blank.
std::optional<mcp::ToolResult> textResult(const std::string& text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return mcp::ToolResult::Text(std::move(trimmed));
}

}  // namespace

// ---- Source client and results ----

std::string canvasSourceClient(const mcp::ToolCallContext* request, std::string_view explicitName) {
  if (std::string name = TrimSpace(explicitName); !name.empty()) return name;
  if (request != nullptr && request->over_http) {
    for (const char* header : {"X-Quarnel-Client", "X-Canvas-Client", "X-Client-Name", "User-Agent"}) {
      if (std::string value = TrimSpace(request->headers.Get(header)); !value.empty()) return value;
    }
  }
  return "mcp-client";
}

mcp::ToolResult canvasToolResult(std::optional<mcp::ToolResult> result, json output,
                                 std::shared_ptr<const std::string> encoded) {
  mcp::ToolResult out = result ? std::move(*result) : mcp::ToolResult{};
  if (out.content.empty()) out.content.push_back(mcp::TextContent(encoded ? *encoded : EncodeJSON(output, -1)));
  out.structured_content = std::move(output);
  out.structured_content_json = std::move(encoded);
  return out;
}

std::shared_ptr<const std::string> canvasEncodedToolOutput(const json& output) {
  auto encoded = TryEncodeJSON(output, -1);
  if (!encoded) return nullptr;
  return std::make_shared<const std::string>(std::move(*encoded));
}

canvasEncodedRead canvasEncodedReadOutput(
    const json& output, const std::function<std::optional<std::pair<std::string, std::string>>(const json&)>& around) {
  auto marked = TryEncodeJSONMarkingMember(output, "content");
  if (!marked) return {};
  canvasEncodedRead out;
  const std::string& encoded = marked->text;
  const bool escapedString = marked->size >= 2 && encoded[marked->offset] == '"';
  // The rendered text is trimmed before it is answered: the pieces must start and end with
  // visible ASCII for the text to stand as made here.
  const auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (auto pieces = escapedString ? around(output) : std::nullopt;
      pieces && !pieces->first.empty() && !pieces->second.empty() && visible(pieces->first.front()) &&
      visible(pieces->second.back())) {
    // Escaping works character by character and the pieces meet the file's text at ASCII
    // bytes, so the escaped text is the three escaped pieces in a row.
    std::string content = "[{\"text\":";
    content.reserve(marked->size + pieces->first.size() + pieces->second.size() + 64);
    AppendJSONString(content, pieces->first);
    content.pop_back();
    content.append(encoded, marked->offset + 1, marked->size - 2);
    const size_t afterAt = content.size();
    AppendJSONString(content, pieces->second);
    content.erase(afterAt, 1);
    content += ",\"type\":\"text\"}]";
    out.content = std::make_shared<const std::string>(std::move(content));
  }
  out.output = std::make_shared<const std::string>(std::move(marked->text));
  return out;
}

// ---- Manifest timer ----

canvasMCPManifestTimer::canvasMCPManifestTimer(Clock& clock, std::chrono::milliseconds delay,
                                               std::function<void()> fire)
    : clock_(clock), delay_(delay), fire_(std::move(fire)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

canvasMCPManifestTimer::~canvasMCPManifestTimer() {
  thread_.request_stop();
  cv_.notify_all();
}

bool canvasMCPManifestTimer::Arm() {
  {
    std::lock_guard lock(mu_);
    if (armed_) return false;
    armed_ = true;
    due_ = clock_.Now() + delay_;
  }
  cv_.notify_all();
  return true;
}

void canvasMCPManifestTimer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return armed_; })) return;
    const SystemTime due = due_;
    lock.unlock();
    // The rest of the delay from the arming, never more than the whole delay (a wall clock
    // set back does not stretch it).
    const Duration left = std::clamp<Duration>(due - clock_.Now(), Duration::zero(), delay_);
    if (!clock_.SleepFor(left, stop)) return;
    fire_();
    lock.lock();
    // Armed again only by an initialise that comes after this expiry.
    armed_ = false;
  }
}

// ---- Registration ----

void CanvasService::registerCanvasTools(mcp::Server& server) {
  registerCanvasWorkContextTools(server);
  connectorGate_->registerCanvasComputeTools(&server);
  connectorGate_->registerCanvasComputeToolBridge(&server);
  connectorGate_->registerCanvasCloudToolBridge(&server);
  connectorGate_->registerCanvasConnectorCatalogTools(server);
  // The project and Skill readers, read_canvas_text_range among them.
  canvasToolOperations::registerCanvasReaderTools(*this, server);

  mcp::Tool preview;
  preview.name = "get_preview_status";
  preview.description = kGetPreviewStatusDescription;
  preview.input_schema = inputSchema("canvasCanvasIDInput");
  preview.output_schema = canvas_tools::canvasToolRecordSchema(canvas_tools::canvasPreviewStatusOutputRecord());
  preview.handler = [this](mcp::ToolCallContext& ctx, const json& args) {
    return workContext_->getPreviewStatusTool(ctx, args);
  };
  if (auto st = server.AddTool(std::move(preview)); !st) {
    log::Error(fmt::format("canvas: registering get_preview_status failed: {}", st.error().text()));
  }

  // The build errors and the patch proposals.
  canvasToolOperations::proposalOps::registerRows(*this, server,
                                                  canvasToolOperations::proposalOps::patchToolRows(*this));

  // The file tools come after the patch tools and before the image-canvas tools.
  registerCanvasFilesystemTools(server);

  canvasToolOperations::proposalOps::registerRows(*this, server,
                                                  canvasToolOperations::proposalOps::imageToolRows(*this));
}

void CanvasService::registerCanvasWorkContextTools(mcp::Server& server) {
  struct Entry {
    const char* name;
    const char* description;
    const char* input;
  };
  const Entry entries[] = {
      {"a_work_context", kAWorkContextDescription, "canvasExplicitWorkContextInput"},
      {"get_work_context", kGetWorkContextDescription, "canvasWorkContextInput"},
      {"get_work_context_for_canvas", kGetWorkContextForCanvasDescription, "canvasExplicitWorkContextInput"},
  };
  std::vector<mcp::Tool> tools;
  // First: the explicit confirmation of a connector's context (no output schema: a refusal
  // answers with the connector failure record).
  mcp::Tool confirm;
  confirm.name = "confirm_connector_context";
  confirm.description = kConfirmConnectorContextDescription;
  confirm.input_schema = inputSchema("canvasConfirmConnectorContextInput");
  confirm.handler = [this](mcp::ToolCallContext& ctx, const json& args) {
    return connectorGate_->confirmConnectorContextTool(ctx, args);
  };
  tools.push_back(std::move(confirm));
  for (const Entry& entry : entries) {
    mcp::Tool tool;
    tool.name = entry.name;
    tool.description = entry.description;
    tool.input_schema = inputSchema(entry.input);
    tool.output_schema = canvas_tools::canvasFreeFormOutputSchema();
    tool.handler = [this, name = std::string(entry.name)](mcp::ToolCallContext& ctx, const json& args) {
      return workContext_->workContextTool(name, ctx, args);
    };
    tools.push_back(std::move(tool));
  }
  // One change: the sessions hear of it once.
  if (auto st = server.AddTools(std::move(tools)); !st) {
    log::Error(fmt::format("canvas: registering the work-context tools failed: {}", st.error().text()));
  }
}

void CanvasService::refreshCanvasMCPToolManifest(const mcp::Server* server) {
  if (server == nullptr) return;
  std::shared_ptr<canvasMCPManifestTimer> timer;
  {
    std::shared_lock lock(mu_);
    // A server that has stopped keeps no timer: its refresh would have no effect.
    if (localMCPServer_->protocolServerLocked() != server) return;
    timer = localMCPServer_->manifestTimerLocked();
  }
  if (timer) timer->Arm();
}

std::shared_ptr<canvasMCPManifestTimer> CanvasService::makeMCPManifestTimer(std::weak_ptr<mcp::Server> server) {
  return std::make_shared<canvasMCPManifestTimer>(clock(), kManifestRefreshDelay, [this, server = std::move(server)] {
    if (auto s = server.lock()) registerCanvasWorkContextTools(*s);
  });
}

// ---- Handlers ----

Result<mcp::ToolResult> CanvasWorkContext::workContextTool(const std::string& toolName, mcp::ToolCallContext& ctx,
                                                           const json& args) {
  const std::string canvasID = canvas_tools::canvasToolArgString(args, "canvasId");
  const std::string client = canvasSourceClient(&ctx, "");
  // Records the call under whichever mode of mu_ the caller holds.
  std::shared_ptr<const std::string> encoded;
  auto finish = [&](Result<json> output) -> Result<json> {
    // Connector calls later in this session pass the context check.
    if (output) canvas_.connectorGate().recordConnectorContextReceipts(&ctx, *output);
    Error err = output ? Error() : output.error();
    if (output) encoded = canvasEncodedToolOutput(*output);
    canvas_.callRecord().recordMCPToolRequestLocked(
        &ctx, toolName, client, "read",
        output ? CanvasMCPToolOutput(CanvasMCPEncodedOutput{&*output, encoded.get()}) : CanvasMCPToolOutput(), &err,
        {canvasID});
    if (!output) return Fail(std::move(err));
    return output;
  };

  // A read: answered under mu_ held for reading whenever the record needs no change of Canvas
  // state; a lookup missing from the cache is filled with the lock released, then tried again.
  canvasWorkContextLookups lookups;
  std::optional<Result<json>> answered;
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    std::shared_lock lock(canvas_.core().stateMutex());
    lookups = canvasWorkContextLookups{};
    if (auto record = readWorkContextSharedLocked(canvasID, lookups)) {
      answered = finish(std::move(*record));
      break;
    }
    if (!lookups.missing) break;
    lock.unlock();
    refreshWorkContextLookups(lookups);
  }
  if (!answered) {
    // Loading the project, storing a new preview or starting its server: the write lock.
    std::unique_lock lock(canvas_.core().stateMutex());
    lookups = canvasWorkContextLookups{};
    answered = finish(getWorkContextToolOutputLocked(canvasID, &lookups));
  }
  // Stale machine lookups are probed now, with no lock held, for the calls that follow.
  refreshWorkContextLookups(lookups);
  if (!*answered) return Fail(std::move(answered->error()));
  json output = std::move(**answered);
  std::optional<mcp::ToolResult> result = textResult(canvas_tools::canvasWorkContextToolText(output));
  return canvasToolResult(std::move(result), std::move(output), std::move(encoded));
}

Result<mcp::ToolResult> CanvasWorkContext::getPreviewStatusTool(mcp::ToolCallContext& ctx, const json& args) {
  const std::string canvasID = canvas_tools::canvasToolArgString(args, "canvasId");
  const std::string client = canvasSourceClient(&ctx, "");
  {
    // A read: when the cached preview is still what the project shows, nothing changes and
    // the call runs beside other reads.
    std::shared_lock lock(canvas_.core().stateMutex());
    if (const CanvasProject* cached = cachedMCPTargetLocked(canvasID)) {
      auto status = canvas_.previews().peekPreviewStatusLocked(*cached);
      if (status && sameCanvasPreviewStatus(*status, cached->preview)) {
        json output = json(*status);
        canvas_.callRecord().recordMCPToolRequestLocked(&ctx, "get_preview_status", client, "read",
                                                        CanvasMCPToolOutput(&output), nullptr, {canvasID});
        lock.unlock();
        return canvasToolResult(std::nullopt, std::move(output));
      }
    }
  }
  std::unique_lock lock(canvas_.core().stateMutex());
  auto target = canvas_.currentMCPProjectLocked(canvasID);
  if (!target) {
    Error err = target.error();
    canvas_.callRecord().recordMCPToolRequestLocked(&ctx, "get_preview_status", client, "read",
                                                    CanvasMCPToolOutput(json(CanvasPreviewStatus{})), &err,
                                                    {canvasID});
    return Fail(std::move(err));
  }
  const std::string id = target->project->id;
  CanvasPreviewStatus status = canvas_.previews().computePreviewStatusLocked(*target->project);
  // Kept in memory only; nothing is written to disk here.
  canvas_.storePreviewStatusLocked(id, status);
  json output = json(status);
  canvas_.callRecord().recordMCPToolRequestLocked(&ctx, "get_preview_status", client, "read",
                                                  CanvasMCPToolOutput(&output), nullptr, {canvasID});
  lock.unlock();
  return canvasToolResult(std::nullopt, std::move(output));
}

}  // namespace quarnel::canvas
