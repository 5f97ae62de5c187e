// The MCP server: its identity, the tool registry, the session table and the handling of
// each message of a session, independent of the transport that carried it (the streamable
// HTTP handler is one; several handlers may serve one server and share its sessions).
//
// Tools are kept by name: adding a name again replaces the tool. Every change of the tool
// set, one tool or one batch, makes every session receive notifications/tools/list_changed;
// changes within `list_changed_delay` of each other make one notification.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/time.h"
#include "mcp/auth.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/session.h"
#include "mcp/tool.h"

namespace quarnel::mcp {

struct Implementation {
  std::string name;
  std::string title;  // left out when empty
  std::string version;

  json ToJson() const;
};

struct ServerOptions {
  Implementation info;
  std::string instructions;  // left out of the initialize answer when empty
  // Runs when a session's client sends notifications/initialized (once per session), on the
  // thread that carried the notification, before it is acknowledged.
  std::function<void(const SessionParams&)> on_initialized;
  Clock* clock = nullptr;  // the system clock when null
  // A session without requests or an open stream for this long ends.
  Duration session_idle_timeout = std::chrono::minutes(30);
  // Tool-set changes closer together than this make one list-changed notification.
  std::chrono::milliseconds list_changed_delay{10};
  // Messages kept for a session whose server-to-client stream is not open (oldest dropped).
  size_t max_pending_messages = 64;
};

// Members of a tools/call result given as the compact JSON of their values (null: none).
struct EncodedResultMembers {
  std::shared_ptr<const std::string> content;             // "content"
  std::shared_ptr<const std::string> structured_content;  // "structuredContent"
};

// How a message reached the server.
struct RequestInfo {
  const net::HttpRequest* http = nullptr;  // the HTTP request that carried it, if any
  const TokenInfo* token = nullptr;        // its verified bearer token, if any
  std::stop_token stop;                    // fires when the carrying connection goes away
  // When set, a tools/call whose result came with its content or structured content already
  // encoded answers with a reply that leaves those members out of its result and puts their
  // texts here, for the transport to write in their places
  // (jsonrpc::EncodeResponseWithEncodedMembers).
  EncodedResultMembers* encoded_out = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Close().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Tools -----------------------------------------------------------------------------
  // Checks the tool (a name, a handler, object schemas the validator can read) and adds or
  // replaces it. A failed check changes nothing.
  Status AddTool(Tool tool);
  // Adds or replaces the tools as one change: all or none.
  Status AddTools(std::vector<Tool> tools);
  // Removes the named tools as one change; the number removed.
  size_t RemoveTools(const std::vector<std::string>& names);
  // Removes and then adds, as one change: all or none.
  Status ChangeTools(const std::vector<std::string>& remove, std::vector<Tool> add);
  // The tool names in the order clients receive them (by name).
  std::vector<std::string> ToolNames() const;
  bool HasTool(std::string_view name) const;

  // ---- Sessions (for transports) ----------------------------------------------------------
  struct Opened {
    std::shared_ptr<Session> session;
    json result;  // the initialize answer
  };
  // Opens a session for an initialize request. `token` binds the session to its user.
  std::expected<Opened, jsonrpc::RpcError> Initialize(const json& params, const TokenInfo* token);
  // The live session with this id; null when unknown, ended, or idle past the time-out (which
  // ends it).
  std::shared_ptr<Session> FindSession(std::string_view id);
  // Ends and forgets the session; false when unknown.
  bool EndSession(std::string_view id);
  size_t SessionCount();

  // Handles one message of a session (anything but initialize): the response to send, if any
  // (requests get one; notifications and responses none).
  std::optional<json> Handle(Session& session, const jsonrpc::Message& message, const RequestInfo& info);
  // The same, taking the message over: a call's arguments are moved to the tool, not copied.
  std::optional<json> Handle(Session& session, jsonrpc::Message&& message, const RequestInfo& info);

  // Queues a notification for every session's server-to-client stream.
  void Broadcast(const jsonrpc::Message& notification);

  // Ends every session (stopping the calls in flight) and refuses new ones. Idempotent.
  void Close();
  bool closed() const;

  Clock& clock() const { return *clock_; }
  const ServerOptions& options() const { return options_; }

 private:
  struct ToolEntry {
    Tool tool;
    json description;  // the tools/list entry
    std::shared_ptr<const CompiledSchema> input;
    std::shared_ptr<const CompiledSchema> output;
  };
  static Result<std::shared_ptr<const ToolEntry>> Prepare(Tool tool);

  // Moves the call's arguments out of the message.
  json CallTool(Session& session, jsonrpc::Message& message, const RequestInfo& info);
  json ListTools() const;
  void ToolsChanged();
  void NotifyLoop(std::stop_token stop);
  // Ends sessions idle past the time-out (at most once a minute of clock time).
  void SweepIdle();

  // Constant after construction.
  const ServerOptions options_;
  Clock* const clock_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<const ToolEntry>, std::less<>> tools_;  // by name
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;         // by id
  bool closed_ = false;
  SystemTime last_sweep_{};
  // The time of last_sweep_ (its ticks), written with it under mu_ and read without it: a
  // lookup between sweeps takes mu_ once.
  std::atomic<SystemTime::rep> last_sweep_ticks_{0};

  std::mutex notify_mu_;
  std::condition_variable_any notify_cv_;
  // Guarded by notify_mu_.
  bool list_changed_pending_ = false;
  std::chrono::steady_clock::time_point list_changed_due_;

  // Sends the coalesced list-changed notifications; declared last so it stops first.
  std::jthread notifier_;
};

}  // namespace quarnel::mcp
