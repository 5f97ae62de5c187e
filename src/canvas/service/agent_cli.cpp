// The command-line tool link as operations of the Canvas: they touch no Canvas state and take
// no Canvas lock; the install path and the authorisation runner are the program's settings.
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"

namespace quarnel::canvas {

canvas_tools::CanvasAgentCLIStatus canvasToolOperations::AgentCLIStatus(CanvasService&) {
  return canvas_tools::canvasAgentCLIStatus(canvas_tools::canvasAgentCLICurrentSettings());
}

canvas_tools::canvasAgentCLIInstallResult canvasToolOperations::InstallAgentCLI(CanvasService&) {
  return canvas_tools::installCanvasAgentCLI(canvas_tools::canvasAgentCLICurrentSettings());
}

}  // namespace quarnel::canvas
