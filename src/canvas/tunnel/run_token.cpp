/*
 * Chooses the token the tunnel runs with, taking the token file before the legacy fields, and
 * works out and checks the origin. The origin functions normalise a copy, so the caller's
 * configuration stays unchanged.
 */
#include "canvas/tunnel/run_token.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/tunnel/token.h"

namespace quarnel::canvas {

bool canvasCloudflareTokenSaved(std::string_view root, const mcp::CanvasMCPConfig& config) {
  // A read error counts as "no token in the file" here, so the legacy fields can still answer.
  // resolveCanvasCloudflareToken returns that error instead.
  if (auto token = mcp::readCanvasCloudflareToken(root); token && !TrimSpace(*token).empty()) return true;
  return mcp::extractCanvasCloudflareToken(canvasCloudflareLegacySecretInput(config)).has_value();
}

Result<std::string> resolveCanvasCloudflareToken(std::string_view root, const mcp::CanvasMCPConfig& config) {
  auto stored = mcp::readCanvasCloudflareToken(root);
  if (!stored) return Fail(stored.error());
  // A blank file is treated like a missing one and falls through to the legacy fields.
  if (std::string token = TrimSpace(*stored); !token.empty()) return token;
  if (auto legacy = mcp::extractCanvasCloudflareToken(canvasCloudflareLegacySecretInput(config))) {
    if (std::string token = TrimSpace(*legacy); !token.empty()) return token;
  }
  return Fail(kCanvasCloudflareNoToken);
}

std::string canvasCloudflareOriginBaseURL(const mcp::CanvasMCPConfig& config) {
  // The normaliser fails only when it must draw a new bearer token and the random source
  // fails; the origin does not depend on that token, so the record as it is serves then.
  auto normalized = mcp::normalizeCanvasMCPConfig(config);
  const mcp::CanvasMCPConfig& c = normalized ? *normalized : config;
  return fmt::format("http://{}:{}", c.CloudflareOriginHost, c.CloudflareOriginPort);
}

Status validateCanvasCloudflareBackfill(bool tunnelInUse, const mcp::CanvasMCPConfig& config) {
  if (!tunnelInUse) return Ok();
  auto normalized = mcp::normalizeCanvasMCPConfig(config);
  const mcp::CanvasMCPConfig& c = normalized ? *normalized : config;
  // A current port of 9000 with an origin port of 8000 fails. A current port of 0 passes, as
  // nothing is served yet.
  if (c.CurrentPort > 0 && c.CurrentPort != c.CloudflareOriginPort) {
    return Fail(fmt::format(
        "Cloudflare 回源端口当前为 {}，但本地 MCP 正在监听 {}。请使用这里提供的 Service URL 回填到 Cloudflare Dashboard。",
        c.CloudflareOriginPort, c.CurrentPort));
  }
  return Ok();
}

}  // namespace quarnel::canvas
