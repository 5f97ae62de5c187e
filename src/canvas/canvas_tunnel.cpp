// The managed Cloudflare tunnel runtime.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// Stops the running Cloudflare tunnel (no tunnel runs yet).
void CanvasService::stopCloudflareTunnelLocked() {}

}  // namespace quarnel::canvas
