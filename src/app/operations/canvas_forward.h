// Forwarding an interface operation to the Canvas (forwardToService over the engine's Canvas).
#pragma once

#include <utility>

#include "app/operations/engine_forward.h"
#include "canvas/canvas_service.h"

namespace quarnel::app {

inline constexpr const char* kCanvasUnavailable = "Canvas 服务不可用";

template <class F>
Result<json> forwardToCanvas(App& app, F&& fn) {
  return forwardToService<&engine::Engine::Canvas>(app, kCanvasUnavailable, std::forward<F>(fn));
}

}  // namespace quarnel::app
