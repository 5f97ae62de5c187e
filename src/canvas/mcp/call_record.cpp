// The tool-call log of the call record: the newest 200 tool calls and Canvas actions, newest
// first. "state.json" holds it; the log persister (canvas/service/log_persister.h) writes it
// after an entry is appended.
#include "canvas/mcp/call_record.h"

#include <algorithm>
#include <optional>

#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {
constexpr size_t kMaxCanvasLogEntries = 200;
}  // namespace

CanvasCallRecord::CanvasCallRecord(CanvasService& canvas, EventSink* sink)
    : canvas_(canvas), callRecordEmitter_(sink) {}

void CanvasCallRecord::appendLogLocked(CanvasLogEntry entry) {
  std::lock_guard lock(callRecordMu_);
  appendLogRecordLocked(std::move(entry));
}

void CanvasCallRecord::appendLogRecordLocked(CanvasLogEntry entry, std::string_view clientName,
                                             canvasCallRecordEvents* later) {
  std::optional<canvasCallRecordEvent> event;
  if (canvas_.sink() != nullptr) {
    event.emplace();
    event->ticket = nextCallRecordTicket_++;
    event->data = canvasLogAppendedEvent{entry, std::string(clientName)};
  }
  logs_.push_front(std::move(entry));
  if (logs_.size() > kMaxCanvasLogEntries) logs_.resize(kMaxCanvasLogEntries);
  canvas_.logPersister().wakeLogPersister();
  if (!event) return;
  if (later != nullptr) {
    later->push_back(std::move(*event));
  } else {
    callRecordEmitter_.emitCallRecordEvent(std::move(*event));
  }
}

std::vector<CanvasLogEntry> CanvasCallRecord::logsSnapshot(int limit) const {
  std::lock_guard lock(callRecordMu_);
  const size_t count = limit <= 0 ? logs_.size() : std::min(logs_.size(), static_cast<size_t>(limit));
  return std::vector<CanvasLogEntry>(logs_.begin(), logs_.begin() + static_cast<std::ptrdiff_t>(count));
}

Result<std::vector<CanvasLogEntry>> CanvasCallRecord::ListLogs(int limit) const { return logsSnapshot(limit); }

Status CanvasCallRecord::ClearLogs() {
  std::unique_lock lock(canvas_.core().stateMutex());
  {
    std::lock_guard record(callRecordMu_);
    logs_.clear();
  }
  return canvas_.persistSnapshotsLocked({}, true);
}

void CanvasCallRecord::restoreLogs(std::vector<CanvasLogEntry> logs) {
  std::lock_guard record(callRecordMu_);
  logs_.assign(std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
}

int CanvasCallRecord::mcpActiveCalls() const {
  std::lock_guard record(callRecordMu_);
  return mcpActiveCalls_;
}

int64_t CanvasCallRecord::mcpActiveCallsOnCanvases() const {
  std::lock_guard calls(callRecordMu_);
  int64_t total = 0;
  for (const auto& [canvasID, running] : mcpActiveByCanvas_) total += running;
  return total;
}

}  // namespace quarnel::canvas
