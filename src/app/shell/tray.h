// The system tray. This build has none: the installed tray does nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::app {

class appTray {
 public:
  virtual ~appTray() = default;
  virtual void SetLocale(const std::string& locale) = 0;
  virtual void Shutdown() = 0;
  virtual Status Start() = 0;
};

class noopTray : public appTray {
 public:
  void SetLocale(const std::string&) override {}
  void Shutdown() override {}
  Status Start() override { return Ok(); }
};

}  // namespace quarnel::app
