// The pure rules of the custom MCP restart: whether a custom endpoint is configured, the
// client kind asked for, and the check of the state reached at the end.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/mcp/config.h"
#include "canvas/service/bootstrap.h"

namespace quarnel::canvas {

// True when the custom endpoint or the managed tunnel is on, a transport is set, or a
// ChatGPT or Gemini public URL is saved.
bool canvasCustomMCPRestartConfigured(const mcp::CanvasMCPConfig& config);
// "gemini" for the trimmed text equal to "gemini" in any case, else "chatgpt".
std::string normalizeCanvasRestartMCPClientKind(std::string_view kind);
// The state a successful restart must end in: the custom endpoint on and the hosted relay
// off, the local server listening, and the managed tunnel running (managed) or the user's
// tunnel in use (not managed).
Status validateRestartedCustomMCP(bool managed, const CanvasBootstrap& bootstrap);

}  // namespace quarnel::canvas
