// The tool-call log: the newest 200 tool calls and Canvas actions, newest first.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {
constexpr size_t kMaxCanvasLogEntries = 200;
}  // namespace

void CanvasService::appendLogLocked(CanvasLogEntry entry) {
  logs_.insert(logs_.begin(), std::move(entry));
  if (logs_.size() > kMaxCanvasLogEntries) logs_.resize(kMaxCanvasLogEntries);
}

}  // namespace quarnel::canvas
