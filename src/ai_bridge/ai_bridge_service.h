// The AI bridge: lets installed apps use the user's AI models through the host.
#pragma once

#include <string>

#include "packages/package_manager.h"

namespace quarnel::ai_bridge {

class AIBridgeService {
 public:
  // Made directly by the engine; sessions, one-time grants and smoke tests start empty.
  // It has no Close.
  AIBridgeService(std::string baseDir, packages::PackageManager* packages);

  const std::string& dir() const { return dir_; }

 private:
  // Constant after construction.
  const std::string baseDir_;
  const std::string dir_;                    // <base>/ai_bridge, made by the engine
  packages::PackageManager* const packages_;  // not owned
};

}  // namespace quarnel::ai_bridge
