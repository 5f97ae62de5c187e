// The one way services report to the interface: an event name of the form
// "area:event" and a JSON payload. The application object implements it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quarnel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const json& payload) = 0;
  // The same for a payload the caller gives up; a sink that keeps payloads takes it without
  // a copy.
  virtual void EmitMoved(std::string_view name, json&& payload) { Emit(name, payload); }
  // False when no interface reads the events at this moment (a sink without a page attached):
  // a service may then skip making payloads nobody sees. The state a service keeps must not
  // depend on it. The default answers true.
  virtual bool Listening() { return true; }
  // The interface locale that warnings are written in; "" (the default) means Chinese.
  virtual std::string ResourceLocale() { return ""; }
};

}  // namespace quarnel
