// The ordered background writer of "state.json" and the project state files.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// Writes "state.json" through the state writer (nothing is written yet).
Status CanvasService::saveStateLocked() { return Ok(); }

}  // namespace quarnel::canvas
