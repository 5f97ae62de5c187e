// The control side of the maker's hosted MCP relay: the client contexts and request bodies of
// its REST calls, the operations that read its status, switch it on and off, rotate its token,
// warm it before a prompt and restart whichever MCP service is active, the local rules that
// keep the Canvas MCP settings consistent with it, the heartbeat, and the replay of a relayed
// request against the local MCP server over loopback.
//
// Locks, in order: heartbeatMu_ (held across a whole heartbeat, network call included) before
// responseMu_ and before the Canvas's own locks; agentMu_ and responseMu_ are held only for
// field reads and writes. restartMu_ is held for a whole restart of the active service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "canvas/mcp/config.h"
#include "canvas/service/bootstrap.h"
#include "cloud/cloud_api.h"
#include "cloud/cloud_api_records.h"

namespace quarnel::engine {
class Engine;
}
namespace quarnel::canvas {
class CanvasService;
}

namespace quarnel::relay {

inline constexpr const char* kOfficialMCPPromptVersion = "canvas-prompt-v2";
inline constexpr const char* kOfficialMCPWorkspaceScope = "current_canvas_only";
inline constexpr const char* kOfficialMCPRelayedHeader = "X-Quarnel-Relayed";
inline constexpr const char* kOfficialMCPValidatedHeader = "X-Quarnel-Cloud-OAuth-Validated";
inline constexpr const char* kOfficialMCPRequestIDHeader = "X-Quarnel-Request-ID";
inline constexpr int kOfficialMCPDefaultPort = 20777;
inline constexpr size_t kOfficialMCPMaxLocalBody = 16u << 20;  // 16,777,216 bytes

inline constexpr const char* kOfficialMCPNoCanvas = "请先打开一个 Canvas 或项目，再开启官方 MCP";
inline constexpr const char* kOfficialMCPCustomOn = "请先关闭自定义 MCP，再开启官方原生 MCP。";
inline constexpr const char* kOfficialMCPNothingToRestart = "当前没有已开启的 MCP 服务";
inline constexpr const char* kOfficialMCPLocalNotListening = "本地 MCP 服务未恢复监听";
inline constexpr const char* kOfficialMCPDisableTimedOut = "等待官方 MCP 完全关闭超时，已取消重新开启";
inline constexpr const char* kOfficialMCPNotFullyOff = "官方 MCP 未完全关闭，已取消重新开启";
inline constexpr const char* kOfficialMCPNotRecovered = "官方 MCP 尚未完全恢复连接";
inline constexpr const char* kOfficialMCPTokenUnavailable = "local MCP authentication token unavailable";
inline constexpr const char* kOfficialMCPResponseTooLarge = "local MCP response too large";

// The device's name, platform and processor architecture as the hosted relay sees them.
struct OfficialMCPDeviceInfo {
  std::string name, platform, arch;
};
// This machine's: the host name, HostOS() and HostArch().
OfficialMCPDeviceInfo currentOfficialMCPDeviceInfo();

// What every hosted call needs: the client switched to the relay base, the account token,
// the device identifier and information, and the Canvas state of the moment.
struct OfficialMCPClientContext {
  std::shared_ptr<cloud::CloudAPIClient> client;
  std::string token;
  std::string deviceID;
  OfficialMCPDeviceInfo device;
  canvas::CanvasBootstrap bootstrap;
};

// ---- Pure rules ----

// "" → "chatgpt"; trimmed and lower-cased "chatgpt" or "gemini"; anything else is refused
// with "不支持的 MCP 客户端类型: <trimmed input>".
Result<std::string> normalizeOfficialMCPClientKind(std::string_view kind);
// "Gemini" for "gemini", "ChatGPT" for anything else.
std::string officialMCPClientDisplayName(std::string_view kind);
// The first candidate of 64 hexadecimal digits, lower-cased; "" when none.
std::string resolveOfficialMCPDeviceIDHint(const std::vector<std::string>& candidates);
// CurrentPort when positive, else PreferredPort when positive, else 20777.
int officialMCPLocalPort(const mcp::CanvasMCPConfig& config);
// The project's trimmed ProjectType, else its trimmed Kind.
std::string officialMCPWorkspaceType(const canvas::CanvasProject& project);
// Pending patch, image edit and image result proposals of the project.
int countOfficialMCPPendingApprovals(const canvas::CanvasProject& project);
// RFC 3339 in the local zone ("Z" for UTC) with up to nine fractional digits, trailing zeros
// of the fraction dropped.
std::string officialMCPTimeText(SystemTime t);

// The enable (and rotate) body; fails without a current project with a non-blank id.
Result<cloud::OfficialMCPEnableRequest> buildOfficialMCPEnableRequest(const std::string& deviceID,
                                                                      const std::string& clientKind,
                                                                      const OfficialMCPDeviceInfo& device,
                                                                      const canvas::CanvasBootstrap& bootstrap);
// The heartbeat body at `now` (UTC), with the relay's two values read by the caller.
cloud::OfficialMCPHeartbeatRequest buildOfficialMCPHeartbeatRequest(const std::string& deviceID,
                                                                    const OfficialMCPDeviceInfo& device,
                                                                    const canvas::CanvasBootstrap& bootstrap,
                                                                    int activeRequests,
                                                                    const std::string& lastErrorCode, SystemTime now);
// Only while the status says enabled: the stored server URL and token expiry replace the
// hosted ones when they are not blank.
cloud::OfficialMCPStatus mergeLocalOfficialMCPStatus(cloud::OfficialMCPStatus status,
                                                     const mcp::CanvasMCPConfig& config);
// The relay was not on ("official_mcp_not_enabled", any case).
bool isOfficialMCPDisabledError(const Error& err);
// The cloud no longer knows the request ("official_mcp_request_not_found", any case).
bool isOfficialMCPRequestGoneError(const Error& err);
// Due when the last reachable stamp is blank, does not parse, or lies an hour or more back.
bool officialMCPHeartbeatDue(SystemTime now, const mcp::CanvasMCPConfig& config);
// Never within 30 s of the last attempt (forced or not); forced: allowed; else when due.
bool officialMCPHeartbeatRequestAllowed(std::optional<SystemTime> lastAttempt, SystemTime now, bool force,
                                        const mcp::CanvasMCPConfig& config);

// ---- Replay of relayed requests ----

// "", "/" and "mcp" → "/mcp"; "/mcp" and "/mcp/..." unchanged; anything else below "/mcp".
std::string normalizeOfficialMCPLocalPath(std::string_view path);
// The hop-by-hop and relay-only headers never passed on (names trimmed, any case).
bool shouldSkipForwardedOfficialMCPHeader(std::string_view name);
// The trimmed first value of the header (names trimmed, any case); "" when none.
std::string officialMCPHeaderValue(const cloud::HeaderMap& headers, std::string_view name);
// Canvas tools that act on a Canvas ("read_", "write_", ... "add_generated_").
bool officialMCPLocalToolNeedsCanvasID(std::string_view toolName);
struct OfficialMCPRequestInspection {
  std::string toolName;
  bool implicitCanvas = false;
};
// The tool name of a call and whether it leaves its Canvas implicit.
OfficialMCPRequestInspection inspectOfficialMCPBridgeRequest(std::string_view body);
// The current Canvas's kind ("" without one).
std::string officialMCPCanvasKind(const canvas::CanvasBootstrap& bootstrap);
// RESPONSE_TOO_LARGE, LOCAL_MCP_NOT_RUNNING, GATEWAY_TIMEOUT or TOOL_EXECUTION_FAILED; "" for none.
std::string officialMCPLocalProxyErrorCode(const Error* err);

struct OfficialMCPLocalResponse {
  int status = 0;
  cloud::HeaderMap headers;
  std::string body;
};
// Replays one relayed request on the local Canvas MCP server (loopback, no proxy, no
// redirects, 90 s within the context, at most 16 MiB read). The replay marks the request as
// relayed, so the server never treats it as a local one. A relayed GET of the MCP endpoint
// (the never-ending event stream) is answered here with 405 without a local request.
Result<OfficialMCPLocalResponse> forwardOfficialMCPToLocal(const CancelToken& ctx,
                                                           const canvas::CanvasBootstrap& bootstrap,
                                                           const cloud::OfficialMCPBridgeRequest& request);

// ---- The relay's control state ----

// What the relay needs of the application object.
struct OfficialMCPHost {
  // ensureEngine, then the engine.
  std::function<Result<std::shared_ptr<engine::Engine>>()> requireEngine;
  // The engine when it exists, without making one.
  std::function<std::shared_ptr<engine::Engine>()> currentEngine;
  // A warning line for the shell's log.
  std::function<void(std::string_view)> logWarning;
};

class OfficialMCPRelay {
 public:
  explicit OfficialMCPRelay(OfficialMCPHost host);

  // Tests: the clock of the waits and time stamps; the real clock otherwise.
  void setClockForTest(Clock* clock) { clock_ = clock; }
  Clock& clock() const { return *clock_; }

  // ---- interface operations ----
  Result<cloud::OfficialMCPStatus> GetStatus(std::string_view kind);
  Result<cloud::OfficialMCPStatus> Enable(std::string_view kind);
  Result<cloud::OfficialMCPStatus> Disable();
  Result<cloud::OfficialMCPStatus> RotateToken(std::string_view kind);
  Result<canvas::CanvasBootstrap> WarmForPrompt();
  Result<canvas::CanvasBootstrap> RestartActiveService(std::string_view kind);

  // ---- client contexts ----
  Result<OfficialMCPClientContext> authClientContext();
  Result<OfficialMCPClientContext> clientContext();         // with the full bootstrap
  Result<OfficialMCPClientContext> runtimeClientContext();  // with the reduced bootstrap

  // ---- local rules ----
  Result<canvas::CanvasBootstrap> syncGuardrails(bool relayOn);
  Result<canvas::CanvasBootstrap> ensureProxyServer();
  struct Reconciled {
    bool active = false;
    canvas::CanvasBootstrap bootstrap;
    cloud::OfficialMCPStatus status;
  };
  Result<Reconciled> reconcile(const canvas::CanvasBootstrap& bootstrap, const cloud::OfficialMCPStatus& status);
  Status persistStatusForClient(std::string_view kind, const cloud::OfficialMCPStatus& status);
  void markHeartbeatSuccess(SystemTime at);
  // The bootstrap of the moment, or an empty one.
  canvas::CanvasBootstrap currentBootstrap();

  // ---- heartbeat and agent state ----
  // Sends one heartbeat when allowed; answers the reconciled bootstrap, or the given one
  // unchanged when none was sent.
  Result<canvas::CanvasBootstrap> heartbeat(const CancelToken& ctx, const OfficialMCPClientContext& context,
                                            bool force);
  void clearHeartbeatAttempt();
  // Offers the agent one wake signal; a waiting signal absorbs it.
  void wakeAgent();
  // Takes the waiting wake signal, if any (the agent's loop).
  bool takeWake();
  // The agent's wait: takes a waiting wake signal (true); otherwise (false) the next wake
  // stops `listener` until disarmWake.
  bool armWake(std::shared_ptr<std::stop_source> listener);
  void disarmWake();
  void adjustActiveRequests(int delta);
  void setLastErrorCode(std::string_view code);
  int activeRequests();
  std::string lastErrorCode();
  // "[official-mcp-agent] <message>" at warning level; nothing for a blank message.
  void logAgent(std::string_view message);

 private:
  // The engine's Canvas, kept alive with its engine while in use.
  struct CanvasRef {
    std::shared_ptr<engine::Engine> engine;
    canvas::CanvasService* service = nullptr;
    canvas::CanvasService* operator->() const { return service; }
  };
  Result<CanvasRef> requireCanvas();
  Result<cloud::OfficialMCPStatus> switchOn(std::string_view kind, bool rotate);
  Result<canvas::CanvasBootstrap> restartOfficialService(std::string_view kind);
  Status waitForDisabled(const OfficialMCPClientContext& context, const std::vector<std::string>& kinds,
                         Duration timeout);
  Result<canvas::CanvasBootstrap> restartCustomService(const std::shared_ptr<engine::Engine>& eng,
                                                       std::string_view kind);

  const OfficialMCPHost host_;
  Clock* clock_ = &SystemClock();

  std::mutex restartMu_;  // held for a whole restart of the active MCP service

  std::mutex heartbeatMu_;                       // held for a whole heartbeat
  std::optional<SystemTime> heartbeatAttempt_;   // guarded by heartbeatMu_

  std::mutex responseMu_;
  int activeRequests_ = 0;        // guarded by responseMu_; never below 0
  std::string lastErrorCode_;     // guarded by responseMu_

  std::mutex agentMu_;
  bool wakePending_ = false;  // guarded by agentMu_: the one-slot wake channel
  std::shared_ptr<std::stop_source> wakeListener_;  // guarded by agentMu_: the agent's wait
};

}  // namespace quarnel::relay
