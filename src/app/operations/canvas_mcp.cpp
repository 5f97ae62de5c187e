// The interface's operations on the Canvas MCP server (its configuration, the desktop's OAuth
// consent and the public checks of its URLs), the managed tunnel and the tool-call log: each
// makes sure the engine exists and forwards to the Canvas unchanged.
#include "app/operations/canvas_forward.h"
#include "canvas/mcp/config.h"
#include "canvas/service/bootstrap.h"

namespace quarnel::app {

void App::bindCanvasMCPOperations(OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  bindOperation<>(b, "CanvasGetMCPConfig", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.mcpServer().GetMCPConfig(); });
  });
  // A refused save may still come with a bootstrap; the interface gets the error alone.
  bindOperation<mcp::CanvasMCPConfig>(b, "CanvasSaveMCPConfig", [this](mcp::CanvasMCPConfig config) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.mcpServer().SaveMCPConfig(std::move(config)); });
  });
  bindOperation<>(b, "CanvasRestartMCPServer", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.mcpServer().RestartMCPServer(); });
  });
  bindOperation<>(b, "CanvasInstallCloudflared", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.tunnel().InstallCloudflared(); });
  });
  bindOperation<S>(b, "CanvasReinstallCloudflared", [this](const S& token) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.tunnel().ReinstallCloudflared(token); });
  });
  bindOperation<S>(b, "CanvasSaveCloudflareTunnelSecret", [this](const S& token) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.tunnel().SaveCloudflareTunnelSecret(token); });
  });
  bindOperation<>(b, "CanvasStartCloudflareTunnel", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.tunnel().StartCloudflareTunnel(); });
  });
  bindOperation<>(b, "CanvasStopCloudflareTunnel", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.tunnel().StopCloudflareTunnel(); });
  });
  bindOperation<int>(b, "CanvasListLogs", [this](int count) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.callRecord().ListLogs(count); });
  });
  bindOperation<>(b, "CanvasClearLogs", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.callRecord().ClearLogs(); });
  });
  // The desktop's answer to an OAuth client's authorization request; only the interface's
  // binding reaches it.
  bindOperation<std::string, std::string>(
      b, "CanvasDecideOAuthConsent", [this](const std::string& requestID, const std::string& decision) {
        return forwardToCanvas(*this, [&](CanvasService& c) { return c.oauth().DecideOAuthConsent(requestID, decision); });
      });
  // The public checks of the custom MCP URLs: the ChatGPT URL of a configuration, and the URL
  // of a custom client kind ({clientKind, publicUrl}). A failure still saved its outcome; the
  // interface gets the error alone and reads the state again.
  bindOperation<mcp::CanvasMCPConfig>(b, "CanvasVerifyMCPConfig", [this](mcp::CanvasMCPConfig config) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.verification().VerifyMCPConfig(std::move(config)); });
  });
  bindOperation<json>(b, "CanvasVerifyCustomMCPClient", [this](const json& request) {
    auto text = [&](const char* key) {
      auto it = request.is_object() ? request.find(key) : request.end();
      return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return forwardToCanvas(*this, [&](CanvasService& c) {
      return c.verification().VerifyCustomMCPClient(text("clientKind"), text("publicUrl"));
    });
  });
}

}  // namespace quarnel::app
