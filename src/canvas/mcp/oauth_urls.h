// Where the Canvas MCP server is reached from, as seen by one request: the one listener is
// served directly on loopback, through a tunnel and through the hosted relay, each with its
// own public origin, so every URL of the discovery documents and of the bearer challenge is
// derived from the incoming request. Also the two discovery documents, the writer of public
// JSON answers, the locality of a request and the rule for public host names.
//
// Everything here is a pure function of its arguments; only the public-host rule looks
// outside, through the name resolver it is given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http_server.h"

namespace quarnel::mcp {

// The base URL (scheme, host and an optional path prefix, never ending in "/") and the
// resource and issuer paths of one request: both "/mcp", both "/mcp/gemini", or both empty
// when an external base is given.
struct canvasOAuthEndpoint {
  std::string baseURL;
  std::string resourcePath;
  std::string issuerPath;

  std::string issuerURL() const;
  std::string resourceURL() const;
  std::string authorizeURL() const;
  std::string tokenURL() const;
  std::string jwksURL() const;
  std::string registrationURL() const;
  std::string resourceMetadataURL() const;
};

// The first element of X-Forwarded-Proto, else "http" (the local server never uses TLS).
std::string canvasRequestScheme(const net::HttpRequest& request);
// The first element of X-Forwarded-Host, else the Host value trimmed (with its port).
std::string canvasRequestHost(const net::HttpRequest& request);
// The part of the path in front of the first known route suffix that it ends with, or "".
std::string canvasRequestBasePath(std::string_view path);
// X-Quarnel-External-MCP-Base trimmed and without trailing "/", when it is a URL with a
// scheme and a host; else "".
std::string canvasExternalMCPBaseURL(const net::HttpRequest& request);
canvasOAuthEndpoint canvasOAuthEndpointInfo(const net::HttpRequest& request);

std::string canvasOAuthIssuerURL(const net::HttpRequest& request);
std::string canvasOAuthResourceURL(const net::HttpRequest& request);
std::string canvasOAuthAuthorizeURL(const net::HttpRequest& request);
std::string canvasOAuthResourceMetadataURL(const net::HttpRequest& request);

// True when the request addressed the loopback host directly: no X-Forwarded-Host header
// (anyone can set it), and a Host whose text before the first ":" is "localhost" in any
// letter case or a loopback IP literal.
bool canvasRequestIsLocal(const net::HttpRequest& request);
// The host of an absolute URL (trimmed) in lower case, without port, brackets and user
// information: "https://User@[::1]:8443/x" gives "::1"; "" without a scheme or a host.
std::string canvasURLHostName(std::string_view url);
// The path, trimmed and without trailing "/", is exactly "/mcp/gemini".
bool canvasOAuthIsGeminiPath(std::string_view path);

// Resolves a host name to its addresses (text form); the system resolver by default.
using canvasHostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> canvasSystemResolveHost(const std::string& host);

// The rule for host names of public URLs (host without port and brackets). First match:
// empty "公网 URL 缺少主机名"; "localhost", "127.0.0.1", "::1" "公网 URL 不能指向 localhost";
// ".local" names "公网 URL 不能使用本地域名"; IP literals refused with "公网 URL 不能指向内网地址"
// when loopback, private or unspecified (an IPv4-mapped address counts as its IPv4 address);
// names are resolved: "无法解析公网主机名: <cause>", "公网主机名没有可用解析结果", or
// "公网 URL 解析到了内网地址" when any address is loopback, private or unspecified.
Status validateCanvasPublicHost(std::string_view host, const canvasHostResolver& resolve = canvasSystemResolveHost);
// True for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// (169.254/16, fe80::/10), shared (100.64/10) and unspecified addresses; false for anything
// that is not an IP literal.
bool canvasIPIsInternal(std::string_view ip);

// The discovery URLs of a public MCP URL: issuer, authorize, token, oidc, resourceMetadata,
// jwks and mcp; nullopt without a scheme or a host.
std::optional<std::map<std::string, std::string>> canvasOAuthURLsFromMCPURL(std::string_view mcpURL);

// The protected-resource metadata and the authorization-server metadata of an endpoint, keys
// in the documents' order.
ordered_json canvasProtectedResourceMetadata(const canvasOAuthEndpoint& endpoint);
ordered_json canvasAuthorizationServerMetadata(const canvasOAuthEndpoint& endpoint);

// The two discovery documents for the endpoint of the request, as public JSON answers.
void handleCanvasProtectedResourceMetadata(const net::HttpRequest& request, net::ResponseWriter& w);
void handleCanvasAuthorizationServerMetadata(const net::HttpRequest& request, net::ResponseWriter& w);

// The common writer of public JSON answers: CORS headers on every answer; OPTIONS 204;
// GET 200 with the value as compact JSON and a line feed; any other method 405
// "method not allowed".
void writeCanvasPublicJSON(net::ResponseWriter& w, const net::HttpRequest& request, const ordered_json& value);
void writeCanvasPublicJSON(net::ResponseWriter& w, const net::HttpRequest& request, const json& value);

// A plain-text error answer of the OAuth routes: the message and a line feed.
void writeCanvasPlainError(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace quarnel::mcp
