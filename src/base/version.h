// The program's version, a build setting: reported to the cloud API, the connector registry,
// connector servers (client name and user agent) and the host API for apps.
#pragma once

#include <string>

namespace quarnel {

// The build's version ("1.8.2").
const std::string& EngineVersion();

}  // namespace quarnel
