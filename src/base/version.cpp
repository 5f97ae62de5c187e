#include "base/version.h"

namespace quarnel {

const std::string& EngineVersion() {
  static const std::string version = QUARNEL_VERSION;
  return version;
}

}  // namespace quarnel
