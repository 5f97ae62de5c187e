// The video connector as the framework sees it: its fourteen tools and the provider made
// when the "remotion" instance connects.
#pragma once

#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "connectors/connector_tools.h"
#include "connectors/remotion/remotion_provider.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// project_init, project_inspect, project_apply, asset_import, dependencies_install,
// preview_start, preview_status, preview_stop, compositions_list, render_start,
// render_still, job_get, job_list, job_cancel: {name, description, inputSchema}.
CanvasConnectorToolList canvasRemotionConnectorTools();

// CONNECTOR_RUNTIME_NOT_READY (recoverable) without a ready runtime; else writes the bridge
// and the Studio preload into the runtime (0600), records "Node v22.23.2" as the instance's
// runtime device and answers a provider without previews.
Result<std::shared_ptr<canvasRemotionProvider>> newCanvasRemotionProvider(const CancelToken& cancel,
                                                                          canvasConnectorManager* manager,
                                                                          canvasRemotionProviderOptions options = {});

}  // namespace quarnel::connectors
