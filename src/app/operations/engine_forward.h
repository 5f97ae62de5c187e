// Forwarding an interface operation to one service of the engine: the engine is made sure of
// first (its error is answered with no result), then a missing service answers its own
// message, then the service's outcome is answered as JSON, its error unchanged.
#pragma once

#include <memory>
#include <utility>

#include "app/app.h"
#include "app/bind_args.h"
#include "engine/engine.h"

namespace quarnel::app {

// `Service` is the engine's member that holds the service (&engine::Engine::PhoneBridge);
// fn gets the service and returns what toAnswer takes. The engine stays alive while fn runs.
template <auto Service, class F>
Result<json> forwardToService(App& app, const char* unavailable, F&& fn) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  auto& service = (**eng).*Service;
  if (!service) return Fail(unavailable);
  return toAnswer(std::forward<F>(fn)(*service));
}

}  // namespace quarnel::app
