#include "phone_bridge/phone_bridge_service.h"

#include "base/paths.h"

namespace quarnel::phone_bridge {

PhoneBridgeService::PhoneBridgeService(std::string baseDir, EventSink* sink)
    : dir_(path::Join({baseDir, "phone_bridge"})), sink_(sink) {}

PhoneBridgeService::~PhoneBridgeService() { (void)Close(); }

Status PhoneBridgeService::Close() {
  // The server is not started in this build, so stopping it cannot fail.
  std::call_once(closeOnce_, [this] { closeResult_ = Ok(); });
  return closeResult_;
}

std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink) {
  auto service = std::make_unique<PhoneBridgeService>(baseDir, sink);
  (void)MkdirAll(service->dir(), 0755);
  return service;
}

}  // namespace quarnel::phone_bridge
