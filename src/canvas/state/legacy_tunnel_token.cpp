/*
 * Picks the old tunnel secret out of a configuration, stores it under the root unless a token is
 * already there, and empties both fields only after that has succeeded.
 */
#include "canvas/state/legacy_tunnel_token.h"

#include "base/strings.h"
#include "canvas/tunnel/token.h"

namespace quarnel::canvas {

std::string canvasCloudflareLegacySecretInput(const mcp::CanvasMCPConfig& config) {
  std::string command = TrimSpace(config.CloudflareRunCommand);
  if (!command.empty()) return command;
  return TrimSpace(config.CloudflareTunnelToken);
}

void sanitizeCanvasCloudflareSecretFields(mcp::CanvasMCPConfig& config) {
  config.CloudflareRunCommand.clear();
  config.CloudflareTunnelToken.clear();
}

Result<bool> migrateLegacyCanvasCloudflareToken(std::string_view root, mcp::CanvasMCPConfig& config) {
  const std::string input = canvasCloudflareLegacySecretInput(config);
  if (input.empty() || !mcp::extractCanvasCloudflareToken(input)) return false;
  auto stored = mcp::readCanvasCloudflareToken(root);
  if (!stored) return Fail(stored.error());
  // A stored token of nothing but white space counts as absent, so the configuration's secret is
  // written in that case too.
  if (TrimSpace(*stored).empty()) {
    auto written = mcp::writeCanvasCloudflareToken(root, input);
    if (!written) return Fail(written.error());
  }
  sanitizeCanvasCloudflareSecretFields(config);
  return true;
}

}  // namespace quarnel::canvas
