// The interface's notification bridge operations: the bridge's snapshot and settings,
// channels with their test, the delivery log, app permissions, the app-side sends and feature
// registrations made through the frame host, and the user's side of the features, each
// forwarded to the notification bridge service.
#pragma once

#include "app/shell/shell.h"

namespace quarnel::app {

class App;

inline constexpr const char* kNotificationBridgeUnavailable = "通知桥服务不可用";

// Adds the NotificationBridge* operations to the table.
void bindNotificationBridgeOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
