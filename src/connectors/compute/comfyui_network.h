// Which compute servers may be reached at all. A plain-HTTP server must sit on the local
// machine, a private network or a link-local network; HTTPS servers may be anywhere. The
// rule is checked when a client is built and again at every connection: every address the
// host has is looked up and tested, and only those tested addresses are connected to, so a
// name that later turns public is refused before anything is sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/url.h"

namespace quarnel::connectors {

// The trimmed text parsed as an http or https URL with a host. Otherwise the recoverable
// connector error COMPUTE_INVALID_BASE_URL for "compute": "Base URL 必须是有效的 http 或
// https 地址" (with the parse failure as cause when parsing failed), or "Base URL 不能包含账号、
// 查询参数或片段" for a URL with user information, a query or a fragment.
Result<net::URL> validCanvasComputeBaseURL(std::string_view text);

// Looks a host name up to all its IPv4 and IPv6 addresses (as IP literals, in the resolver's
// order). Tests put their own in place of the system's.
using canvasComputeResolver =
    std::function<Result<std::vector<std::string>>(const CancelToken& cancel, const std::string& host)>;
// The system resolver (getaddrinfo, every family).
canvasComputeResolver canvasComputeSystemResolver();

// True for a loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7) or
// link-local unicast (169.254/16, fe80::/10) address; an IPv4-mapped IPv6 address counts as
// its IPv4 address; a zone ("%eth0") is ignored. Anything else, and text that is no IP
// address, is false.
bool canvasComputePrivateAddress(std::string_view ip);

// The check of a base URL's host: https passes without a lookup; an http host must resolve
// (COMPUTE_SERVER_UNREACHABLE "无法解析 ComfyUI 主机" / "ComfyUI 主机没有可用地址") to private
// addresses only (else COMPUTE_INSECURE_PUBLIC_HTTP "公网算力服务器必须使用 HTTPS", not
// recoverable). An IP literal resolves to itself.
Status validateCanvasComputeNetworkTarget(const CancelToken& cancel, const net::URL& url,
                                          const canvasComputeResolver& resolver);

// The addresses one connection to an http server may use: all of the host's addresses, each
// private. Failures: COMPUTE_SERVER_UNREACHABLE "无法解析 ComfyUI 主机" (lookup error or
// no address), COMPUTE_INSECURE_PUBLIC_HTTP "HTTP 算力服务器只能使用回环或私有局域网地址".
Result<std::vector<std::string>> canvasComputeVettedAddresses(const CancelToken& cancel, const std::string& host,
                                                              const canvasComputeResolver& resolver);

// Connects to "host:port" ("[v6]:port") after canvasComputeVettedAddresses: the tested
// addresses in order, each with the connect time-out and TCP keep-alive probes at the given
// interval; the first that opens is returned (a connected socket the caller owns), else the
// last connection error. The network name ("tcp") is accepted for the record.
Result<int> canvasComputePrivateDialContext(const CancelToken& cancel, std::string_view network,
                                            std::string_view address, const canvasComputeResolver& resolver,
                                            std::chrono::milliseconds connectTimeout = std::chrono::seconds(30),
                                            std::chrono::seconds keepAlive = std::chrono::seconds(30));

// Splits "host:port" or "[v6]:port"; "missing port in address" and the like on failure.
Result<std::pair<std::string, std::string>> splitCanvasComputeHostPort(std::string_view address);

}  // namespace quarnel::connectors
