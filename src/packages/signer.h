// The developer signing service for app packages.
#pragma once

#include <string>

namespace quarnel::packages {

class QNAppSignerService {
 public:
  // Works under <base>/qnapp_signer, which the engine makes. It has no Close.
  explicit QNAppSignerService(const std::string& baseDir);

  const std::string& dir() const { return dir_; }

 private:
  // Constant after construction.
  const std::string dir_;
};

}  // namespace quarnel::packages
