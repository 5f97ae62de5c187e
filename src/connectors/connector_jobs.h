// The connector job manager: asynchronous, persisted connector jobs in the "jobs" folder of
// the connectors directory. This build holds its folder and the shutdown hooks; starting,
// queueing and recovering jobs come with the connector job runner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::connectors {

class canvasConnectorJobManager {
 public:
  using ChangeCallback = std::function<void()>;

  canvasConnectorJobManager(std::string dir, ChangeCallback onChanged)
      : dir_(std::move(dir)), onChanged_(std::move(onChanged)) {}

  // Stops resuming interrupted jobs. Nothing runs yet, so it returns at once.
  void stopRecoveryHook() {}
  // Cancels every job; there are none yet.
  void CancelAll() {}
  // Waits until no job of the connector (every connector for "") runs; none do yet.
  Status WaitIdle(const CancelToken& cancel, std::string_view connectorID) {
    (void)cancel;
    (void)connectorID;
    return Ok();
  }

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const ChangeCallback onChanged_;
};

// Makes the job manager on its folder, creating the folder (0700).
Result<std::unique_ptr<canvasConnectorJobManager>> newCanvasConnectorJobManager(
    const std::string& dir, canvasConnectorJobManager::ChangeCallback onChanged);

}  // namespace quarnel::connectors
