/*
 * Keeps the host's settings and a closed flag that Close, also run by the destructor, sets once.
 */
#include "webapps/web_service_manager.h"

namespace quarnel::webapps {

WebServiceManager::WebServiceManager(std::string baseDir, EventSink* sink,
                                     std::function<std::string()> sandboxBinDir, bool relayNetwork)
    : baseDir_(std::move(baseDir)),
      sink_(sink),
      sandboxBinDir_(std::move(sandboxBinDir)),
      relayNetwork_(relayNetwork) {}

WebServiceManager::~WebServiceManager() { (void)Close(); }

bool WebServiceManager::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status WebServiceManager::Close() {
  // Concurrent callers wait here until the first has finished, so closeResult_ can be read
  // afterwards without mu_; closed_ needs mu_ because closed() may read it meanwhile.
  std::call_once(closeOnce_, [this] {
    std::lock_guard lock(mu_);
    closed_ = true;
    // No instance runs yet, so there is nothing to stop.
    closeResult_ = Ok();
  });
  return closeResult_;
}

}  // namespace quarnel::webapps
