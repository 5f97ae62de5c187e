// The client side of MCP: a Client made with its implementation, keep-alive interval and
// tool-list-changed handler connects over a ClientTransport (a child's standard input and
// output, or streamable HTTP) and gives a ClientSession for listing and calling tools.
//
// Requests run at once and are matched to their answers by id. A request whose token ends
// first returns the token's error (wrapped) at once and tells the server with
// notifications/cancelled. Once the session closes, for whatever reason, every pending and
// later request fails with "connection closed: <reason>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/server.h"

namespace quarnel::mcp {

// The largest message (line, body or event) taken from a peer; above it the session closes
// with "connection closed: message too large".
inline constexpr size_t kMaxClientMessageBytes = 64u << 20;
inline constexpr std::string_view kMessageTooLarge = "message too large";

// What a transport hands back to the session. Called on the transport's own threads.
struct TransportHandlers {
  // One message text as received: a JSON value (an object or a batch array), undecoded.
  std::function<void(std::string_view)> on_message;
  // A request that could not be delivered (for example an HTTP error status): the request
  // with this id key (jsonrpc::IdKey) fails with the error.
  std::function<void(const std::string& id_key, Error)> on_request_failed;
  // The transport ended for good; the text is the reason ("server closed its output").
  std::function<void(Error)> on_closed;
};

// A way to exchange messages with one server.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Opens the connection (starts the child, or nothing yet for HTTP) and begins delivering
  // messages to the handlers. Called once.
  virtual Status Start(const CancelToken& cancel, TransportHandlers handlers) = 0;
  // Sends one encoded message (no newline inside). `id_key` is the request's id key, empty
  // for notifications and responses. May return before the message is answered.
  virtual Status Send(const CancelToken& cancel, std::string message, const std::string& id_key) = 0;
  // The request with this id key is no longer awaited (its caller gave up).
  virtual void Abandon(const std::string& id_key) { (void)id_key; }
  // The handshake finished with this revision (streamable HTTP sends it on every later
  // request and opens the server's stream).
  virtual void Initialized(const std::string& protocol_version) { (void)protocol_version; }
  // Ends the connection and everything it started; idempotent. The error of the first
  // close (an unresponsive subprocess) is kept and returned again.
  virtual Status Close() = 0;
};

// One page of tools as the server sent it.
struct ToolsPage {
  json tools = json::array();  // the tool objects unchanged
  std::string next_cursor;     // empty on the last page
};

class ClientSession;

struct ClientOptions {
  Implementation implementation;
  // A ping every interval; one that fails or is not answered within it closes the session.
  // Zero: none.
  std::chrono::milliseconds keep_alive{30000};
  // Runs once per notifications/tools/list_changed, in arrival order, on a task of the
  // session (never on the reader), so it may call the session.
  std::function<void(ClientSession&)> on_tools_list_changed;
};

class ClientSession {
 public:
  virtual ~ClientSession() = default;

  virtual const std::string& protocol_version() const = 0;
  virtual const json& server_info() const = 0;
  virtual const json& capabilities() const = 0;
  virtual const std::string& instructions() const = 0;

  // One page of tools/list from `cursor` ("" for the first).
  virtual Result<ToolsPage> ListTools(const CancelToken& cancel, const std::string& cursor) = 0;
  // tools/call with `arguments` spliced in as given (one JSON value; empty sends {}). The
  // result object comes back as sent; a JSON-RPC error is an error carrying its code.
  virtual Result<json> CallTool(const CancelToken& cancel, std::string_view name, std::string_view arguments) = 0;
  virtual Status Ping(const CancelToken& cancel) = 0;
  // Closes the transport and joins the session's tasks; idempotent.
  virtual Status Close() = 0;
  // True once the session closed, and why.
  virtual bool closed() const = 0;
};

// A JSON-RPC error answer becomes an error whose code is the answer's code in decimal
// ("-32601") and whose text is "MCP error <code>: <message>". JsonRpcErrorCode gives that code
// back when the failure is, or wraps, such an answer.
std::optional<int> JsonRpcErrorCode(const Error& err);

class Client {
 public:
  explicit Client(ClientOptions options);

  // Starts the transport and runs the handshake: initialize proposing the newest revision
  // with no client capabilities, a revision check, then notifications/initialized. A
  // failure (a passed deadline included) closes what was opened.
  Result<std::shared_ptr<ClientSession>> Connect(const CancelToken& cancel, std::unique_ptr<ClientTransport> transport);

 private:
  ClientOptions options_;
};

}  // namespace quarnel::mcp
