// The tunnel token as the tunnel uses it: which token the tunnel runs with, whether one is
// saved (the token file or the legacy configuration fields), and the check that the tunnel's
// origin follows the port the local MCP server listens on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/mcp/config.h"

namespace quarnel::canvas {

inline constexpr const char* kCanvasCloudflareNoToken = "请先填写并保存 Cloudflare 的 run tunnel 命令或 token。";

// True when the token file holds a non-blank token, or a token can be extracted from the
// legacy fields.
bool canvasCloudflareTokenSaved(std::string_view root, const mcp::CanvasMCPConfig& config);

// The token the tunnel runs with: the token file's when not blank, else the one in the
// legacy fields, else kCanvasCloudflareNoToken. A read failure other than a missing file is
// returned.
Result<std::string> resolveCanvasCloudflareToken(std::string_view root, const mcp::CanvasMCPConfig& config);

// "http://<origin host>:<origin port>" of the normalised configuration: the Service URL the
// user enters for the tunnel's public hostname.
std::string canvasCloudflareOriginBaseURL(const mcp::CanvasMCPConfig& config);

// With the tunnel in use and the server serving (current port above 0), the origin port
// must be the served port, else "Cloudflare 回源端口当前为 <origin>，但本地 MCP 正在监听
// <current>。请使用这里提供的 Service URL 回填到 Cloudflare Dashboard。".
Status validateCanvasCloudflareBackfill(bool tunnelInUse, const mcp::CanvasMCPConfig& config);

}  // namespace quarnel::canvas
