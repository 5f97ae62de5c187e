// The connector manager of the Canvas workspace: the one owner of connector state. This
// holds the folder it owns and the connector registry address; catalog, instances, sessions
// and jobs come with the connector framework.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::connectors {

// The environment variable that replaces the registry address derived from the cloud API.
inline constexpr const char* kConnectorRegistryURLEnv = "QUARNEL_CONNECTOR_REGISTRY_URL";
// The registry's path below the cloud API base.
inline constexpr const char* kConnectorCatalogPath = "/api/v1/quarnel/connectors/catalog";

// True when the text parses as an absolute http or https URL (scheme in any case) whose
// authority names a host.
bool isHTTPURLWithHost(std::string_view url);

// The registry address for a cloud API base: QUARNEL_CONNECTOR_REGISTRY_URL trimmed when it
// is not blank, else the base trimmed and without trailing "/" followed by the catalog path;
// "" (registry off) when that is not an http(s) URL with a host.
std::string connectorRegistryURL(std::string_view cloudAPIBase);

class canvasConnectorManager {
 public:
  using ChangeCallback = std::function<void()>;

  canvasConnectorManager(std::string rootDir, ChangeCallback onChanged);
  ~canvasConnectorManager();
  canvasConnectorManager(const canvasConnectorManager&) = delete;
  canvasConnectorManager& operator=(const canvasConnectorManager&) = delete;

  // Sets the registry address from the cloud API base (see connectorRegistryURL).
  void SetRegistryBaseURL(std::string_view cloudAPIBase);
  // The registry address; empty means the registry is off.
  std::string registryURL() const;

  const std::string& rootDir() const { return rootDir_; }

  // Withdrawn Full Access: every live connector session is closed and its instance marked
  // blocked ("full_access_required"), then the change callback runs. There are no connector
  // runtimes in this build, so only the callback runs.
  void SuspendForPermissionChange();

  // Closes the manager once; later calls return the first result.
  Status Close();

 private:
  // Constant after construction.
  const std::string rootDir_;      // the connectors folder (0700)
  const ChangeCallback onChanged_;  // called whenever a connector runtime changes

  mutable std::shared_mutex mu_;
  std::string registryURL_;  // guarded by mu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

// Makes the manager on its folder, creating the folder with its parents (0700).
Result<std::unique_ptr<canvasConnectorManager>> newCanvasConnectorManager(
    const std::string& rootDir, canvasConnectorManager::ChangeCallback onChanged);

}  // namespace quarnel::connectors
