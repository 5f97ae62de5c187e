// The restart of the user's own (custom) MCP service, handed to the Canvas.
#include "app/official_mcp_relay.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"

namespace quarnel::app {

Result<canvas::CanvasBootstrap> OfficialMCPRelay::restartCustomService(const std::shared_ptr<engine::Engine>& eng,
                                                                       std::string_view kind) {
  if (!eng || !eng->Canvas) return Fail("Canvas 服务尚未初始化");
  return eng->Canvas->RestartCustomMCPService(kind);
}

}  // namespace quarnel::app
