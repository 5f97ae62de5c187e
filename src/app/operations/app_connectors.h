// The interface's connector operations: the connector list, the answer to an approval that
// an agent's connector call waits for, and connecting and disconnecting one instance.
#pragma once

#include "app/shell/shell.h"

namespace quarnel::app {

class App;

// Adds CanvasListConnectors, CanvasResolveConnectorApproval, CanvasConnectConnector and
// CanvasDisconnectConnector to the table. Each makes sure the engine exists first.
void bindCanvasConnectorOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
