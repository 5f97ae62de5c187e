// Forwarding an interface operation to the Canvas: the engine is made sure of first (its
// error is answered with no result), then the Canvas operation's outcome is answered as JSON,
// its error unchanged.
#pragma once

#include "app/app.h"
#include "app/bind_args.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"

namespace quarnel::app {

inline constexpr const char* kCanvasUnavailable = "Canvas 服务不可用";

template <class F>
Result<json> forwardToCanvas(App& app, F&& fn) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Canvas) return Fail(kCanvasUnavailable);
  return toAnswer(fn(*(*eng)->Canvas));
}

}  // namespace quarnel::app
