#include "ai_bridge/ai_bridge_service.h"

#include "base/paths.h"

namespace quarnel::ai_bridge {

AIBridgeService::AIBridgeService(std::string baseDir, packages::PackageManager* packages)
    : baseDir_(std::move(baseDir)), dir_(path::Join({baseDir_, "ai_bridge"})), packages_(packages) {}

}  // namespace quarnel::ai_bridge
