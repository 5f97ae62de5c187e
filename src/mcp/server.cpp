/*
 * Keeps a registry of tools and a table of client sessions, and answers the JSON-RPC messages of
 * those sessions. Initialize opens a session, Handle takes its later messages, and a tools/call
 * runs the tool's handler on the calling thread inside CallTool. Tools and sessions are both
 * guarded by mu_; handlers, Session::End and Session::Post run without it, on shared pointers
 * taken under the lock. A background thread with its own lock, notify_mu_, announces tool changes
 * and merges those that come close together.
 */
#include "mcp/server.h"

#include <fmt/core.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "mcp/protocol.h"

namespace quarnel::mcp {

namespace {

using jsonrpc::RpcError;

constexpr std::string_view kArgumentsPrefix = "validating \"arguments\": ";
constexpr std::string_view kOutputPrefix = "validating tool output: ";
constexpr auto kSweepInterval = std::chrono::minutes(1);

bool IsObjectSchema(const json& schema) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  return type != schema.end() && type->is_string() && type->get_ref<const std::string&>() == "object";
}

json ErrorReply(const json& id, int code, std::string message) {
  return jsonrpc::ErrorResponse(id, code, std::move(message));
}

}  // namespace

json Implementation::ToJson() const {
  json out = {{"name", name}};
  if (!title.empty()) out["title"] = title;
  out["version"] = version;
  return out;
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &SystemClock()) {
  // Started in the body, after the members the loop uses have been constructed.
  notifier_ = std::jthread([this](std::stop_token stop) { NotifyLoop(std::move(stop)); });
}

// Close only asks the notifier to stop; the destructor of the jthread then joins it.
Server::~Server() { Close(); }

// ---- Tools ---------------------------------------------------------------------------------

Result<std::shared_ptr<const Server::ToolEntry>> Server::Prepare(Tool tool) {
  if (tool.name.empty()) return Fail("mcp: a tool needs a name");
  const std::string what = "mcp: tool " + quote(tool.name);
  if (!tool.handler) return Fail(what + ": no handler");
  if (tool.input_schema.is_null()) tool.input_schema = json{{"type", "object"}};
  if (!IsObjectSchema(tool.input_schema)) return Fail(what + ": the input schema must have type \"object\"");
  if (!tool.output_schema.is_null() && !IsObjectSchema(tool.output_schema)) {
    return Fail(what + ": the output schema must have type \"object\"");
  }
  auto entry = std::make_shared<ToolEntry>();
  // With validation skipped the schema is not compiled and input stays null, which CallTool reads
  // as no check.
  if (!tool.skip_input_validation) {
    auto input = CompiledSchema::Compile(tool.input_schema);
    if (!input) return Fail(Error::Wrap(what + ": input schema: ", input.error()));
    entry->input = std::move(*input);
  }
  if (!tool.output_schema.is_null() && !tool.skip_output_validation) {
    auto output = CompiledSchema::Compile(tool.output_schema);
    if (!output) return Fail(Error::Wrap(what + ": output schema: ", output.error()));
    entry->output = std::move(*output);
  }
  // Built while tool is still whole, since the next line moves it away. ListTools copies this
  // stored JSON for each request.
  entry->description = tool.Describe();
  entry->tool = std::move(tool);
  return std::shared_ptr<const ToolEntry>(std::move(entry));
}

Status Server::AddTool(Tool tool) {
  std::vector<Tool> one;
  one.push_back(std::move(tool));
  return ChangeTools({}, std::move(one));
}

Status Server::AddTools(std::vector<Tool> tools) { return ChangeTools({}, std::move(tools)); }

size_t Server::RemoveTools(const std::vector<std::string>& names) {
  size_t removed = 0;
  bool notify = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& name : names) removed += tools_.erase(name);
    notify = removed > 0 && !sessions_.empty();
  }
  if (notify) ToolsChanged();
  return removed;
}

// Every new tool is prepared before the lock is taken, so one bad tool fails the call with the
// registry unchanged. Removals and additions then share one lock, so no reader sees the state
// between them. Removal comes first: a name in both lists ends up with the new tool, and of two
// new tools with the same name the later one wins.
Status Server::ChangeTools(const std::vector<std::string>& remove, std::vector<Tool> add) {
  std::vector<std::shared_ptr<const ToolEntry>> entries;
  entries.reserve(add.size());
  for (auto& tool : add) {
    auto entry = Prepare(std::move(tool));
    if (!entry) return Fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  bool changed = false;
  bool notify = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& name : remove) changed |= tools_.erase(name) > 0;
    for (auto& entry : entries) {
      std::string name = entry->tool.name;
      tools_[std::move(name)] = std::move(entry);
      changed = true;
    }
    notify = changed && !sessions_.empty();  // no session, nobody to tell
  }
  if (notify) ToolsChanged();
  return Ok();
}

std::vector<std::string> Server::ToolNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) names.push_back(name);
  return names;
}

bool Server::HasTool(std::string_view name) const {
  std::lock_guard lk(mu_);
  return tools_.find(name) != tools_.end();
}

json Server::ListTools() const {
  json tools = json::array();
  std::lock_guard lk(mu_);
  for (const auto& [name, entry] : tools_) tools.push_back(entry->description);
  return json{{"tools", std::move(tools)}};
}

void Server::ToolsChanged() {
  {
    std::lock_guard lk(notify_mu_);
    if (list_changed_pending_) return;  // joins the notification already due
    list_changed_pending_ = true;
    // The first change sets the due time and later ones do not push it back, so a steady run of
    // changes cannot put off the notification for ever. With a delay of 100 ms, changes at 0, 40
    // and 90 ms give one notification at about 100 ms.
    list_changed_due_ = std::chrono::steady_clock::now() + options_.list_changed_delay;
  }
  notify_cv_.notify_all();
}

void Server::NotifyLoop(std::stop_token stop) {
  const std::string message = EncodeJSON(jsonrpc::MakeNotification(std::string(kNotifyToolsListChanged)).ToJson(), -1);
  std::unique_lock lk(notify_mu_);
  for (;;) {
    if (!notify_cv_.wait(lk, stop, [&] { return list_changed_pending_; })) return;
    const auto due = list_changed_due_;
    // The predicate is always false, so a spurious wakeup cannot cut the delay short: the wait
    // ends at the due time or on stop.
    notify_cv_.wait_until(lk, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    // Cleared before the sessions are collected, so that a change made during the posting arms a
    // new round instead of being lost. notify_mu_ is released before mu_ is taken, so this thread
    // holds one of them at a time.
    list_changed_pending_ = false;
    lk.unlock();
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard slk(mu_);
      for (const auto& [id, s] : sessions_) sessions.push_back(s);
    }
    for (auto& s : sessions) s->Post(message, options_.max_pending_messages);
    lk.lock();
  }
}

// ---- Sessions ------------------------------------------------------------------------------

std::expected<Server::Opened, RpcError> Server::Initialize(const json& params, const TokenInfo* token) {
  if (!params.is_object()) return std::unexpected(RpcError{jsonrpc::kInvalidParams, "Invalid params: initialize needs an object", nullptr});
  auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) {
    return std::unexpected(RpcError{jsonrpc::kInvalidParams, "Invalid params: \"protocolVersion\" must be a string", nullptr});
  }
  auto id = RandomHexToken(16);
  if (!id) {
    log::Error(fmt::format("mcp: cannot make a session id: {}", id.error().text()));
    return std::unexpected(RpcError{jsonrpc::kInternalError, "Internal error: cannot make a session id", nullptr});
  }
  SessionParams sp;
  sp.id = std::move(*id);
  sp.protocol_version = NegotiateProtocolVersion(requested->get<std::string>());
  if (token != nullptr) {
    sp.bound_to_user = true;
    sp.user_id = token->user_id;
  }
  if (auto it = params.find("clientInfo"); it != params.end()) sp.client_info = *it;
  if (auto it = params.find("capabilities"); it != params.end()) sp.client_capabilities = *it;

  json result = {{"protocolVersion", sp.protocol_version},
                 {"capabilities", {{"tools", {{"listChanged", true}}}}},
                 {"serverInfo", options_.info.ToJson()}};
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;

  SweepIdle();
  auto session = std::make_shared<Session>(std::move(sp), clock_->Now());
  {
    std::lock_guard lk(mu_);
    // closed_ is read under the same lock that inserts the session. Close sets it and empties the
    // map in one step, so a new session is either refused here or ended by Close; none can slip in
    // afterwards.
    if (closed_) return std::unexpected(RpcError{jsonrpc::kInternalError, "Internal error: the server is closed", nullptr});
    sessions_[session->id()] = session;
  }
  return Opened{std::move(session), std::move(result)};
}

std::shared_ptr<Session> Server::FindSession(std::string_view id) {
  SweepIdle();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return nullptr;
    // SweepIdle does nothing if it ran within the last minute, so the session found is tested for
    // expiry here as well.
    if (!it->second->IdleSince(clock_->Now() - options_.session_idle_timeout)) return it->second;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Ended after mu_ is released; the local pointer keeps the session alive once it has left the
  // table.
  session->End();
  return nullptr;
}

bool Server::EndSession(std::string_view id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->End();
  return true;
}

size_t Server::SessionCount() {
  // Idle sessions that no sweep has removed yet are counted too.
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Server::SweepIdle() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    const SystemTime seen{SystemTime::duration(last_sweep_ticks_.load(std::memory_order_acquire))};
    // A cheap test without the lock, since each FindSession comes through here. After a sweep at
    // 12:00:00, a call at 12:00:59 returns here and one at 12:01:00 goes on.
    if (seen != SystemTime{} && clock_->Now() - seen < kSweepInterval) return;
    std::lock_guard lk(mu_);
    const SystemTime now = clock_->Now();
    // Tested again under the lock, because several threads can pass the first test together and
    // only one of them should sweep.
    if (last_sweep_ != SystemTime{} && now - last_sweep_ < kSweepInterval) return;
    last_sweep_ = now;
    last_sweep_ticks_.store(now.time_since_epoch().count(), std::memory_order_release);
    const SystemTime cutoff = now - options_.session_idle_timeout;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IdleSince(cutoff)) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) s->End();
}

void Server::Broadcast(const jsonrpc::Message& notification) {
  // Encoded once for all sessions, then posted from a snapshot so that mu_ is not held during
  // Post. A session may therefore end before its Post.
  const std::string message = EncodeJSON(notification.ToJson(), -1);
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) sessions.push_back(s);
  }
  for (auto& s : sessions) s->Post(message, options_.max_pending_messages);
}

void Server::Close() {
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Swapping empties the table in one step and lets End run without the lock. A second Close
    // finds an empty map. The notifier is asked to stop, not waited for, so it may still be
    // finishing when Close returns.
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) s->End();
  notifier_.request_stop();
}

bool Server::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- Messages ------------------------------------------------------------------------------

std::optional<json> Server::Handle(Session& session, const jsonrpc::Message& message, const RequestInfo& info) {
  // Copies the message, because the other overload lets CallTool move the arguments out of it.
  return Handle(session, jsonrpc::Message(message), info);
}

std::optional<json> Server::Handle(Session& session, jsonrpc::Message&& message, const RequestInfo& info) {
  if (message.IsNotification()) {
    if (message.method == kNotifyInitialized) {
      if (session.MarkInitialized() && options_.on_initialized) {
        try {
          options_.on_initialized(session.params());
        } catch (const std::exception& e) {
          log::Error(fmt::format("mcp: initialized hook failed: {}", e.what()));
        }
      }
    } else if (message.method == kNotifyCancelled) {
      if (message.params.is_object()) {
        auto id = message.params.find("requestId");
        if (id != message.params.end()) session.CancelCall(jsonrpc::IdKey(*id));
      }
    }
    return std::nullopt;  // other notifications are not acted on
  }
  if (message.IsResponse()) return std::nullopt;  // the server sends no requests of its own

  const std::string& method = message.method;
  if (method == kMethodPing) return jsonrpc::ResultResponse(message.id, json::object());
  if (method == kMethodToolsList) return jsonrpc::ResultResponse(message.id, ListTools());
  if (method == kMethodToolsCall) return CallTool(session, message, info);
  if (method == kMethodInitialize) {
    return ErrorReply(message.id, jsonrpc::kInvalidRequest, "Invalid Request: the session is already initialized");
  }
  return ErrorReply(message.id, jsonrpc::kMethodNotFound, "Method not found: " + ClipForMessage(method));
}

// A malformed request, an unknown tool, a clashing id or a throwing handler gives a JSON-RPC
// error. Arguments or output that break a schema, and handler errors without a protocol code,
// instead give a normal response whose result carries the error text.
json Server::CallTool(Session& session, jsonrpc::Message& message, const RequestInfo& info) {
  json& params = message.params;
  auto name_it = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_it == params.end() || !name_it->is_string()) {
    return ErrorReply(message.id, jsonrpc::kInvalidParams, "Invalid params: tools/call needs a tool \"name\"");
  }
  const std::string name = name_it->get<std::string>();
  std::shared_ptr<const ToolEntry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = tools_.find(name);
    // The copied pointer keeps this tool and its schemas alive through the call, even if the
    // registry changes meanwhile.
    if (it != tools_.end()) entry = it->second;
  }
  if (!entry) return ErrorReply(message.id, jsonrpc::kInvalidParams, "Unknown tool: " + ClipForMessage(name));

  ToolCallContext ctx;
  ctx.tool_name = name;
  auto args_it = params.find("arguments");
  // Moved, not copied, so params no longer holds the arguments afterwards. A missing or null
  // member counts as an empty object.
  ctx.arguments = (args_it == params.end() || args_it->is_null()) ? json::object() : std::move(*args_it);
  if (entry->input) {
    // Must come before Validate: 3.0 becomes 3 and then meets an "integer" type. The handler sees
    // the rewritten values too; without a compiled schema it gets the arguments as they were sent.
    NormalizeIntegralNumbers(ctx.arguments);
    if (auto valid = entry->input->Validate(ctx.arguments); !valid) {
      return jsonrpc::ResultResponse(message.id,
                                     ToolResult::ErrorText(std::string(kArgumentsPrefix) + valid.error().text()).ToJson());
    }
  }
  if (auto meta = params.find("_meta"); meta != params.end()) ctx.meta = *meta;
  ctx.request_id = message.id;
  ctx.session_id = session.id();
  ctx.protocol_version = session.protocol_version();
  if (info.http != nullptr) {
    ctx.over_http = true;
    ctx.headers = info.http->headers;
  }
  if (info.token != nullptr) ctx.token = *info.token;

  // One stop for the call: the client cancelling it, its connection going, the session
  // ending or the server closing.
  std::stop_source call_stop;
  // If info.stop has already been requested, the callback runs at once in this constructor. Copies
  // of a stop_source share one state, so the captured copy stops the same call that the session
  // and the handler see.
  std::stop_callback on_transport_stop(info.stop, [call_stop]() mutable { call_stop.request_stop(); });
  const std::string key = jsonrpc::IdKey(message.id);
  // Registers the call under the same IdKey text that a cancelled notification looks up. A refusal
  // means either an ended session or an id in use, and ended() tells the two apart.
  if (!session.AddCall(key, call_stop)) {
    if (session.ended()) return ErrorReply(message.id, jsonrpc::kInternalError, "Internal error: the session has ended");
    return ErrorReply(message.id, jsonrpc::kInvalidRequest, "Invalid Request: a call with this id is already running");
  }
  ctx.stop = call_stop.get_token();

  Result<ToolResult> result = Fail("no result");
  try {
    result = entry->tool.handler(ctx, ctx.arguments);
  } catch (const std::exception& e) {
    // Each way out of the handler removes the call, else its id would stay taken and a later call
    // reusing it would be refused. The exception's text goes to the log only; the client gets a
    // fixed message.
    session.RemoveCall(key);
    log::Error(fmt::format("mcp: tool {} failed: {}", quote(name), e.what()));
    return ErrorReply(message.id, jsonrpc::kInternalError, "Internal error: the tool failed");
  } catch (...) {
    session.RemoveCall(key);
    log::Error(fmt::format("mcp: tool {} failed", quote(name)));
    return ErrorReply(message.id, jsonrpc::kInternalError, "Internal error: the tool failed");
  }
  session.RemoveCall(key);

  if (!result) {
    if (auto code = ProtocolErrorCode(result.error())) return ErrorReply(message.id, *code, result.error().text());
    return jsonrpc::ResultResponse(message.id, ToolResult::ErrorText(result.error().text()).ToJson());
  }
  // Checked before the block below, which may set structured_content to null. Error results and
  // results without structured content are not held to the output schema.
  if (entry->output && !result->is_error && !result->structured_content.is_null()) {
    if (auto valid = entry->output->Validate(result->structured_content); !valid) {
      return jsonrpc::ResultResponse(message.id,
                                     ToolResult::ErrorText(std::string(kOutputPrefix) + valid.error().text()).ToJson());
    }
  }
  // Members the handler has encoded already are not encoded again: the transport writes
  // their texts into the answer.
  if (info.encoded_out != nullptr) {
    // When extra has its own structuredContent the encoded text is left unused, so that the answer
    // does not get this member from two sources.
    const bool extraStructured = result->extra.is_object() && result->extra.contains("structuredContent");
    if (result->structured_content_json && !result->structured_content.is_null() && !extraStructured) {
      info.encoded_out->structured_content = std::move(result->structured_content_json);
      // Cleared so that ToJson does not encode it a second time; the text now lives in
      // encoded_out, and the caller has to put it into the answer.
      result->structured_content = nullptr;
    }
    if (result->content_json) {
      info.encoded_out->content = std::move(result->content_json);
      result->content.clear();
    }
  }
  return jsonrpc::ResultResponse(message.id, std::move(*result).ToJson());
}

}  // namespace quarnel::mcp
