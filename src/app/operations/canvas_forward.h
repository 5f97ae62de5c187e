// Forwarding an interface operation to the Canvas (forwardToService over the engine's Canvas).
#pragma once

#include <memory>
#include <utility>

#include "app/operations/engine_forward.h"
#include "canvas/canvas_service.h"

namespace quarnel::app {

inline constexpr const char* kCanvasUnavailable = "Canvas 服务不可用";

// The engine's Canvas, the engine kept alive while the caller holds `keep`; the engine's error,
// or kCanvasUnavailable when it has no Canvas.
inline Result<canvas::CanvasService*> canvasOf(App& app, std::shared_ptr<engine::Engine>& keep) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  keep = std::move(*eng);
  if (!keep->Canvas) return Fail(kCanvasUnavailable);
  return keep->Canvas.get();
}

template <class F>
Result<json> forwardToCanvas(App& app, F&& fn) {
  return forwardToService<&engine::Engine::Canvas>(app, kCanvasUnavailable, std::forward<F>(fn));
}

}  // namespace quarnel::app
