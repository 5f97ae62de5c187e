// The web-app hosting service: runs the web front ends and backends of installed apps.
// This holds what the engine gives it and the closed state; instances come with hosting.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"

namespace quarnel::webapps {

class WebServiceManager {
 public:
  // baseDir: the engine's base directory; sink: receives events (may be null);
  // sandboxBinDir: looks up the folder of the sandbox tools (empty on this platform);
  // relayNetwork: whether app backends reach the network through the program's relay.
  WebServiceManager(std::string baseDir, EventSink* sink,
                    std::function<std::string()> sandboxBinDir, bool relayNetwork);
  ~WebServiceManager();
  WebServiceManager(const WebServiceManager&) = delete;
  WebServiceManager& operator=(const WebServiceManager&) = delete;

  // Marks the service closed, then stops every running instance one by one and returns
  // the first error met. Later calls return the same.
  Status Close();

  bool closed() const;
  bool relayNetwork() const { return relayNetwork_; }
  std::string sandboxBinDir() const { return sandboxBinDir_ ? sandboxBinDir_() : ""; }

 private:
  // Constant after construction.
  const std::string baseDir_;
  EventSink* const sink_;
  const std::function<std::string()> sandboxBinDir_;
  const bool relayNetwork_;

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

}  // namespace quarnel::webapps
