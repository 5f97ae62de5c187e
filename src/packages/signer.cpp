#include "packages/signer.h"

#include "base/paths.h"

namespace quarnel::packages {

QNAppSignerService::QNAppSignerService(const std::string& baseDir)
    : dir_(path::Join({baseDir, "qnapp_signer"})) {}

}  // namespace quarnel::packages
