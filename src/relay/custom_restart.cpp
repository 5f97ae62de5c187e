// The restart of the user's own (custom) MCP service, handed to the Canvas.
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "relay/relay.h"

namespace quarnel::relay {

Result<canvas::CanvasBootstrap> OfficialMCPRelay::restartCustomService(const std::shared_ptr<engine::Engine>& eng,
                                                                       std::string_view kind) {
  if (!eng || !eng->Canvas) return Fail("Canvas 服务尚未初始化");
  return eng->Canvas->verification().RestartCustomMCPService(kind);
}

}  // namespace quarnel::relay
