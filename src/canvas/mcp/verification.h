// The verification of the public MCP URLs (ChatGPT at ".../mcp", Gemini at ".../mcp/gemini")
// and the restart of the custom MCP service. The configuration is prepared and the local
// server made to run under the Canvas lock, the check from outside runs on a copy without any
// lock, and the outcome is written under the Canvas lock again. Every answer comes with a
// bootstrap; when an error is returned, the bootstrap of that moment is written to
// `*withError` when given.
//
// Locks: no lock of its own. Its one field is guarded by the Canvas lock
// (CanvasCore::stateMutex()); the restart takes the MCP lifecycle lock
// (CanvasMCPServer::lifecycleMutex(), canvas/mcp/local_server.h) for its whole run, before the Canvas lock, and the public
// check reads the OAuth server's CA file under that server's lock, taken alone (see the lock
// order at the top of canvas/service/core.h).
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/mcp/config.h"
#include "canvas/service/bootstrap.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasPublicVerification {
 public:
  explicit CanvasPublicVerification(CanvasService& canvas);
  CanvasPublicVerification(const CanvasPublicVerification&) = delete;
  CanvasPublicVerification& operator=(const CanvasPublicVerification&) = delete;

  // Checks the ChatGPT public URL of `input` from outside and records the outcome. The
  // outcome is written only while the configuration still holds the URL checked.
  Result<CanvasBootstrap> VerifyMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError = nullptr);
  // The same for a custom client kind; only "gemini" exists.
  Result<CanvasBootstrap> VerifyCustomMCPClient(std::string_view clientKind, std::string_view publicURL,
                                                CanvasBootstrap* withError = nullptr);
  // Switches the custom endpoint off and on again, restarts the local server, reconnects the
  // managed tunnel and checks the public URLs again. Takes the MCP lifecycle lock for its
  // whole run.
  Result<CanvasBootstrap> RestartCustomMCPService(std::string_view clientKind, CanvasBootstrap* withError = nullptr);

 private:
  friend struct VerifyTestPeer;  // the verification and restart tests' own way in

  // The public check of one URL: the hook when set, else the network check. Takes the Canvas
  // lock and the OAuth server's lock briefly; runs without locks.
  Status checkCanvasPublicEndpoint(const std::string& url, bool gemini, bool waitForWarmup);
  // Saves, reports and answers a failed verification with the bootstrap of this moment (a
  // failed save joins the error). Requires the Canvas lock for writing.
  Result<CanvasBootstrap> failVerificationLocked(Error err, CanvasBootstrap* withError);
  // The end both verifications share once the configuration holds the normalized `url`: the
  // check from outside, run without the lock, then its outcome. Requires the Canvas lock for
  // writing, held by `lock`.
  Result<CanvasBootstrap> finishVerificationLocked(std::unique_lock<std::shared_mutex>& lock, bool gemini,
                                                   const std::string& url, CanvasBootstrap* withError);
  Result<CanvasBootstrap> verifyRestartedCustomMCP(const std::string& clientKind, bool managed,
                                                   const mcp::CanvasMCPConfig& saved, CanvasBootstrap* withError);
  // The current bootstrap with the error (both errors when the bootstrap fails too).
  Result<CanvasBootstrap> restartFailureBootstrap(Error err, CanvasBootstrap* withError);

  // Constant after construction.
  CanvasService& canvas_;

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  // Replaces the network check of the verifications (tests); empty: the network.
  std::function<Status(const std::string& url, bool gemini, bool waitForWarmup)>
      publicCheckHook_;  // guarded by the Canvas lock
};

}  // namespace quarnel::canvas
