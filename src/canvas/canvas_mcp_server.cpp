// The Canvas's local MCP HTTP server: start, stop and ensure.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// Stops the local MCP server (until the server exists it only marks it stopped).
void CanvasService::stopMCPServerLocked() { mcpStarted_ = false; }

Status CanvasService::ensureMCPServerLocked() { return Ok(); }

}  // namespace quarnel::canvas
