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

bool CanvasCallRecord::callRecordEventsListened() const {
  EventSink* sink = canvas_.sink();
  return sink != nullptr && sink->Listening();
}

std::optional<CanvasLogEntry> CanvasCallRecord::pushLogEntryRecordLocked(CanvasLogEntry entry) {
  logs_.push_front(std::move(entry));
  if (logs_.size() <= kMaxCanvasLogEntries) return std::nullopt;
  if (logs_.size() > kMaxCanvasLogEntries + 1) {
    // A stored log longer than the limit is cut to it at the first entry added.
    logs_.resize(kMaxCanvasLogEntries);
    return std::nullopt;
  }
  std::optional<CanvasLogEntry> dropped(std::move(logs_.back()));
  logs_.pop_back();
  return dropped;
}

const std::string& CanvasCallRecord::logTimeTextRecordLocked(SystemTime t) {
  // The text names whole seconds only: every time of one second has the same text.
  const int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (second != logTimeSecond_) {
    logTimeText_ = FormatRFC3339(t);
    logTimeSecond_ = second;
  }
  return logTimeText_;
}

void CanvasCallRecord::appendLogLocked(CanvasLogEntry entry) {
  // The event's copy of the entry is made before the lock; under it the event only takes
  // its place in the order.
  canvasCallRecordEvents events;
  if (callRecordEventsListened()) events.push_back({0, canvasLogAppendedEvent{entry, {}}});
  std::optional<CanvasLogEntry> dropped;
  {
    std::lock_guard lock(callRecordMu_);
    if (!events.empty()) events.back().ticket = nextCallRecordTicket_++;
    dropped = pushLogEntryRecordLocked(std::move(entry));
  }
  canvas_.logPersister().wakeLogPersister();
  callRecordEmitter_.emitCallRecordEvents(events);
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
