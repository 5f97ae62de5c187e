// The interface's AI bridge operations: the provider configuration and keys, provider tests
// and trial generations, app permissions and the usage log, and the generation calls apps
// make through the frame host, each forwarded to the AI bridge service.
#pragma once

#include "app/shell/shell.h"

namespace quarnel::app {

class App;

inline constexpr const char* kAIBridgeUnavailable = "AI Bridge 服务不可用";

// Adds the AIBridge* operations to the table.
void bindAIBridgeOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
