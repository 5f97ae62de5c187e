// The phone bridge: pairs the user's phone with the desktop over the local network.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService {
 public:
  PhoneBridgeService(std::string baseDir, EventSink* sink);
  ~PhoneBridgeService();
  PhoneBridgeService(const PhoneBridgeService&) = delete;
  PhoneBridgeService& operator=(const PhoneBridgeService&) = delete;

  // Stops the server and closes the transfer manager once; returns the server stop's
  // error or none (later calls return the same).
  Status Close();

  const std::string& dir() const { return dir_; }

 private:
  // Constant after construction.
  const std::string dir_;  // <base>/phone_bridge
  EventSink* const sink_;

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

// Makes the service; cannot fail. Makes <base>/phone_bridge (0755), ignoring errors: the
// service then runs without persisted state.
std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink);

}  // namespace quarnel::phone_bridge
