// Tunnel secrets that older versions kept inside the MCP configuration
// (`cloudflareRunCommand`, `cloudflareTunnelToken`). They never go to "state.json", the
// bootstrap or the log; at start-up a legacy token moves into its own private file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/mcp/config.h"

namespace quarnel::canvas {

// The trimmed run command when not empty, else the trimmed tunnel token.
std::string canvasCloudflareLegacySecretInput(const mcp::CanvasMCPConfig& config);
// Empties both legacy fields.
void sanitizeCanvasCloudflareSecretFields(mcp::CanvasMCPConfig& config);

// Moves a legacy token into the token file under the Canvas root: nothing happens (false)
// when the configuration holds no input a token can be taken from; a token already in the
// file wins and is kept; otherwise the extracted token is written (0600). Then both legacy
// fields are emptied and the answer is true. Read and write failures are returned and leave
// the configuration as it was.
Result<bool> migrateLegacyCanvasCloudflareToken(std::string_view root, mcp::CanvasMCPConfig& config);

}  // namespace quarnel::canvas
