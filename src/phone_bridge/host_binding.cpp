// Keeping the advertised LAN address current while the server runs.
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

Status PhoneBridgeService::refreshHostBindingIfNeeded() {
  std::string active;
  {
    std::shared_lock lock(mu_);
    if (!config_.enabled || !serverRunningLocked()) return Ok();
    active = TrimSpace(activeHost_);
  }
  // Detection lists interfaces and may probe a route: never under the lock.
  const std::string detected = TrimSpace(detectHost());
  if (detected.empty() || detected == active) return Ok();

  PhoneBridgeSnapshot snap;
  bool linkedAsTerminal = false;
  {
    std::unique_lock lock(mu_);
    if (!config_.enabled || !serverRunningLocked() || TrimSpace(activeHost_) == detected) return Ok();
    activeHost_ = detected;
    if (session_ && sessionExpiredLocked(&*session_)) {
      // Nobody can bind an expired session; it only shows the new address.
      session_->Host = detected;
      snap = snapshotLockedWithoutPreviews();
      lock.unlock();
      emitState(snap);
      return Ok();
    }
    std::string targetAppID;
    std::vector<std::string> acceptTypes;
    int maxFiles = 0;
    if (session_) {
      targetAppID = session_->TargetAppID;
      acceptTypes = session_->AcceptTypes;
      maxFiles = session_->MaxFiles;
    }
    auto made = createSessionLocked(targetAppID, acceptTypes, maxFiles, config_.locale);
    if (!made) return Fail(made.error());
    snap = snapshotLockedWithoutPreviews();
    linkedAsTerminal = peer_.has_value();
  }
  if (!linkedAsTerminal) emit("phone-bridge:disconnected", json::object());
  emitState(snap);
  return Ok();
}

}  // namespace quarnel::phone_bridge
