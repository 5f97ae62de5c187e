// Outbound HTTP(S) over libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"

namespace quarnel::net {

// Both ends of a connection as a request is about to be sent on it.
struct ConnectionEnds {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole request; 0 means none
  std::chrono::milliseconds connect_timeout{10000};
  // Connecting and the wait for the head of the final answer; once the head arrived, only
  // `timeout` bounds the body (a stream that may last is read under timeout 0). 0: none.
  std::chrono::milliseconds head_timeout{0};
  size_t max_response_bytes = 0;             // 0 means no limit
  bool follow_redirects = false;
  // A PEM file of extra certificate authorities to trust in place of the system's bundle
  // (tests trust their own CA this way); empty keeps the system's.
  std::string ca_file;
  // Ends the transfer early when stop is requested ("<Op> <url>: canceled").
  std::stop_token stop;
  // Addresses (IP literals) the URL's host is pinned to: the connection goes only to one of
  // them and the name is never looked up. Empty: the system resolver.
  std::vector<std::string> pinned_addresses;
  // Ignores the environment's proxy settings.
  bool no_proxy = false;
  // Opens a connection of its own and closes it after the exchange.
  bool fresh_connection = false;
  // Inactivity limit: the transfer fails as timed out once it averaged under one byte a
  // second over this long (a stalled peer; libcurl's low-speed limit); 0: off.
  std::chrono::seconds low_speed_time{0};
  // TCP keep-alive probes: idle time before the first and interval between them; 0: off.
  std::chrono::seconds tcp_keepalive{0};
  // Called once connected, before anything is sent on the connection; an error abandons the
  // request unsent, failing with "<Op> <url>: " and that error's text.
  std::function<Status(const ConnectionEnds&)> before_send;
  // HTTP/1.1 only: never HTTP/2, and TLS offers "http/1.1" as its only application protocol.
  bool http1_only = false;
  // Bytes libcurl reads from the connection at a time (its receive buffer, at most 10 MiB);
  // 0 keeps libcurl's 16 KiB. Large downloads go faster with fewer, larger reads.
  size_t receive_buffer_bytes = 0;
  // Asked with the IP address (text form, no brackets) of every connection before its socket
  // opens, whatever name or proxy led there; an error refuses that address, so nothing
  // connects to it. When no address is left the request fails with "<Op> <url>: " and the
  // first refusal's text.
  std::function<Status(const std::string& ip)> address_check;
};

struct ClientResponse {
  int status = 0;
  std::string reason;        // the status line's reason phrase as sent ("Not Found"), may be ""
  Headers headers;
  std::string body;
  std::string redirect_url;  // when not following redirects: the absolute Location target
  std::string effective_url; // the URL that finally answered
};

// Performs the request and reads the whole answer. Transport failures are errors (marked
// retryable; a socket's connect, reset, read or write failure also carries the network mark,
// Error::IsNetworkError); any HTTP status is a response. A transport failure's text reads
// "<Op> <quoted url>: <kind>: <detail>", the kind naming the failure where it is one of
// "connection refused", "connection reset by peer", "remote error: tls: <alert>", "unexpected
// EOF", "timeout: context deadline exceeded" or "could not resolve host: <name> (no such
// host)", so that callers can tell them apart by text. Loopback addresses are never reached through a proxy.
Result<ClientResponse> DoRequest(const ClientRequest& request);

// Performs the request and hands body chunks to `on_chunk` as they arrive (for streamed
// answers such as server-sent events); returning false from on_chunk ends the transfer
// without an error. The response carries status and headers, body left empty.
Result<ClientResponse> DoStreamingRequest(const ClientRequest& request,
                                          const std::function<bool(std::string_view)>& on_chunk);

// The same with `on_head` called once, with status, reason and headers of the final answer,
// before any of its body arrives (redirect_url and effective_url are not filled yet there).
// Returning false from on_head ends the transfer without an error and without its body.
Result<ClientResponse> DoStreamingRequest(const ClientRequest& request,
                                          const std::function<bool(const ClientResponse&)>& on_head,
                                          const std::function<bool(std::string_view)>& on_chunk);

// The cause of a transport failure of DoRequest / DoStreamingRequest: their errors read
// "<Op> <quoted url>: <cause>" and wrap the cause, which names neither method nor URL;
// nullptr for any other error. A failure reported by libcurl carries libcurl's generic text
// of its result code ("Couldn't connect to server", "SSL peer certificate or SSH remote key
// was not OK") as the cause's code, a text free of the URL's parts.
const Error* TransferErrorCause(const Error& err);

// The absolute target of a Location value relative to the URL that answered; "" when either
// does not parse.
std::string ResolveRedirectTarget(const std::string& base, const std::string& location);

// Opens a connection to the URL's host and port and, for https, completes a TLS handshake
// that verifies the certificate for the host (no application protocol offered); nothing is
// sent and the connection is closed at once. Never through a proxy. `timeout` bounds the
// connection and the handshake together; `stop` ends the attempt early ("canceled").
struct ConnectProbe {
  std::string url;
  std::string ca_file;  // as ClientRequest::ca_file
  std::chrono::milliseconds timeout{5000};
  std::stop_token stop;
};
Status ProbeConnection(const ConnectProbe& probe);

}  // namespace quarnel::net
