// Per-canvas MCP activity (calls in flight and a 90 s activity session per canvas), the
// recording of finished tool calls and connector call steps in the tool-call log, and the
// call record's share of the live MCP status.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/strings.h"
#include "canvas/mcp/call_record.h"

#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "canvas/mcp/activity_hint.h"
#include "canvas/mcp/tools.h"

namespace quarnel::canvas {

namespace {

// The text form of a JSON value: a string as it is, null as "", anything else as JSON.
std::string textForm(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return EncodeJSON(value, -1);
}

// A missing key and a null both give "", while a number such as 42 gives "42". Callers can
// therefore test for an empty result alone.
std::string fieldText(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? std::string() : TrimSpace(textForm(*it));
}

bool hasNonNull(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again. With "a" to "aa", "aba" becomes "aaba", the search goes on at 2, finds the
  // last "a" at 3 and ends with "aabaa".
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The failure with every copy of the record `old` (error and text) replaced by `stamped`,
// through its causes and the errors it was joined from.
Error restampCanvasMCPError(const Error& err, const canvas_tools::canvasMCPError& old,
                            const canvas_tools::canvasMCPError& stamped) {
  const std::string oldText = old.text();
  const std::string newText = stamped.text();
  // This error is the record itself, so it is rebuilt from the stamped record. Its cause is not
  // part of that record and has to be attached again, restamped in turn.
  if (err.code() == old.ErrorCode && err.message() == oldText) {
    Error out = stamped.toError();
    if (err.cause() != nullptr) out.WithCause(restampCanvasMCPError(*err.cause(), old, stamped));
    return out;
  }
  // A joined error is rebuilt from its restamped parts, so that its parts and its combined text
  // agree.
  if (!err.joined().empty()) {
    std::vector<Error> parts;
    for (const auto& part : err.joined()) parts.push_back(restampCanvasMCPError(part, old, stamped));
    return Error::Join(parts);
  }
  // A wrapper keeps its code and retry flag. If its message quotes the record's text, as in "save:
  // " followed by that text, just the quoted part changes.
  Error out(err.code(), replaceAll(err.message(), oldText, newText), err.retryable());
  if (err.cause() != nullptr) out.WithCause(restampCanvasMCPError(*err.cause(), old, stamped));
  return out;
}

// The length of a tool output's compact JSON encoding.
struct outputBytesVisitor {
  std::optional<int64_t> operator()(const std::monostate&) const { return std::nullopt; }
  std::optional<int64_t> operator()(const json& v) const {
    // Output that cannot be encoded has an unknown size, which is not an error for the caller.
    auto encoded = TryEncodeJSON(v, -1);
    if (!encoded) return std::nullopt;
    return static_cast<int64_t>(encoded->size());
  }
  std::optional<int64_t> operator()(const CanvasMCPEncodedOutput& o) const {
    // Text that was already encoded is measured as it is, which saves encoding the value a second
    // time.
    if (o.encoded != nullptr) return static_cast<int64_t>(o.encoded->size());
    if (o.value == nullptr) return 4;  // "null"
    return (*this)(*o.value);
  }
  // Overload resolution prefers this template for pointers and the next one for proposal values. A
  // pointer to JSON lands here too, and its target then goes to the plain JSON overload.
  template <class P>
  std::optional<int64_t> operator()(const P* p) const {
    if (p == nullptr) return 4;  // "null"
    return (*this)(*p);
  }
  template <class P>
  std::optional<int64_t> operator()(const P& p) const {
    // Proposals are turned into JSON first, so their size is measured the same way as that of a
    // plain JSON output.
    json j;
    to_json(j, p);
    return (*this)(j);
  }
};

}  // namespace

// ---- Tool outputs ----

std::string canvasIDFromMCPPayload(const CanvasMCPToolOutput& output) {
  struct Visitor {
    std::string operator()(const std::monostate&) const { return ""; }
    std::string operator()(const CanvasPatchProposal& p) const { return TrimSpace(p.canvasId); }
    std::string operator()(const CanvasImageEditProposal& p) const { return TrimSpace(p.canvasId); }
    std::string operator()(const CanvasImageResultProposal& p) const { return TrimSpace(p.canvasId); }
    std::string operator()(const CanvasPatchProposal* p) const { return p ? TrimSpace(p->canvasId) : ""; }
    std::string operator()(const CanvasImageEditProposal* p) const { return p ? TrimSpace(p->canvasId) : ""; }
    std::string operator()(const CanvasImageResultProposal* p) const { return p ? TrimSpace(p->canvasId) : ""; }
    std::string operator()(const json* v) const { return v ? (*this)(*v) : ""; }
    std::string operator()(const CanvasMCPEncodedOutput& o) const { return (*this)(o.value); }
    std::string operator()(const json& v) const {
      if (!v.is_object()) return "";
      // The keys are tried in order and a blank value counts as missing: {"canvasId":"
      // ","targetCanvasId":"c2"} gives "c2". A bare "id" is not enough, since it may belong to
      // something other than a canvas: {"id":"x"} gives "", but {"kind":"k","id":"p1"} gives "p1".
      if (std::string id = fieldText(v, "canvasId"); !id.empty()) return id;
      if (std::string id = fieldText(v, "targetCanvasId"); !id.empty()) return id;
      // An object that describes a project names it by its id.
      if (hasNonNull(v, "kind") || hasNonNull(v, "projectType") || hasNonNull(v, "rootPath")) return fieldText(v, "id");
      return "";
    }
  };
  return std::visit(Visitor{}, output);
}

std::optional<int64_t> canvasMCPOutputBytes(const CanvasMCPToolOutput& output) {
  return std::visit(outputBytesVisitor{}, output);
}

// ---- Activity ----

std::string CanvasCallRecord::resolveMCPActivityCanvasIDLocked(const std::vector<std::string>& canvasIDs) const {
  // The first non-blank id wins, trimmed. An empty result means the call belongs to no canvas and
  // is counted in the total alone.
  for (const auto& candidate : canvasIDs) {
    std::string id = TrimSpace(candidate);
    if (!id.empty()) return id;
  }
  return "";
}

// Starts the canvas's session or moves its end, counted from this call and not added to the time
// left. With 90 s sessions, calls at 0 s and 30 s give an end at 120 s, not 180 s. The caller
// holds callRecordMu_.
SystemTime CanvasCallRecord::heartbeatMCPActivitySessionLocked(std::string_view canvasID, SystemTime now) {
  if (canvasID.empty()) return SystemTime{};
  const SystemTime end = now + kCanvasMCPActivitySession;
  if (auto it = mcpSessionByCanvas_.find(canvasID); it != mcpSessionByCanvas_.end()) {
    it->second = end;
  } else {
    mcpSessionByCanvas_.emplace(std::string(canvasID), end);
  }
  return end;
}

void CanvasCallRecord::pruneMCPActivitySessionsLocked(SystemTime now) {
  // Sessions are kept under trimmed, non-blank ids only (heartbeatMCPActivitySessionLocked).
  for (auto it = mcpSessionByCanvas_.begin(); it != mcpSessionByCanvas_.end();) {
    // A session whose end equals now has already expired.
    if (it->second > now) {
      ++it;
      continue;
    }
    // Copied because the key goes away with the erased map entry and is still needed below.
    const std::string id = it->first;
    it = mcpSessionByCanvas_.erase(it);
    // A call that outlasts its session keeps the canvas's tool name and time, so the status can
    // still show them while it runs.
    if (mcpActiveCallsOnCanvasRecordLocked(id) <= 0) {
      mcpToolByCanvas_.erase(id);
      mcpTimeByCanvas_.erase(id);
    }
  }
}

// For callers that do not hold callRecordMu_. Code already inside that lock uses the RecordLocked
// form below.
int CanvasCallRecord::mcpActiveCallsOnCanvasLocked(std::string_view canvasID) const {
  std::lock_guard lock(callRecordMu_);
  return mcpActiveCallsOnCanvasRecordLocked(canvasID);
}

int CanvasCallRecord::mcpActiveCallsOnCanvasRecordLocked(std::string_view canvasID) const {
  auto it = mcpActiveByCanvas_.find(canvasID);
  // A canvas without a counter has no calls in flight, because a counter that drops to zero is
  // erased.
  return it == mcpActiveByCanvas_.end() ? 0 : it->second;
}

// Counts a call in and starts or extends the canvas's session. Each begin needs one matching end
// with the same ids, or the canvas stays listed as active.
void CanvasCallRecord::beginMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs) {
  const std::string id = resolveMCPActivityCanvasIDLocked(canvasIDs);
  const std::string tool = TrimSpace(toolName);
  canvasCallRecordEvents events;
  const bool listened = callRecordEventsListened();
  // Reserved before the lock is taken, so the event list need not grow while callRecordMu_ is
  // held.
  if (listened) events.reserve(1);
  {
    std::lock_guard lock(callRecordMu_);
    ++mcpActiveCalls_;
    if (!id.empty()) {
      ++mcpActiveByCanvas_[id];
      heartbeatMCPActivitySessionLocked(id, canvas_.clock().Now());
    }
    // Comes after the counters are raised, so the event shows the call that has just begun: the
    // first call on a canvas reports 1, not 0.
    noteMCPActivityRecordLocked(tool, id, canvas_.clock().Now(), listened ? &events : nullptr);
  }
  // Emitted after callRecordMu_ is released, so listeners do not run under it. Threads may get
  // here in another order than they changed the counters, and the tickets drawn under the lock
  // preserve that order.
  callRecordEmitter_.emitCallRecordEvents(events);
}

// Counts a call out and returns the canvas id it resolved, for the caller's follow-up work. The
// session is left running, so the canvas stays active until the session expires or is completed.
std::string CanvasCallRecord::endMCPActivityCountLocked(std::string_view toolName,
                                                        const std::vector<std::string>& canvasIDs) {
  const std::string id = resolveMCPActivityCanvasIDLocked(canvasIDs);
  const std::string tool = TrimSpace(toolName);
  canvasCallRecordEvents events;
  const bool listened = callRecordEventsListened();
  if (listened) events.reserve(1);
  {
    std::lock_guard lock(callRecordMu_);
    // Neither counter goes below zero, even for an end without a begin.
    if (mcpActiveCalls_ > 0) --mcpActiveCalls_;
    if (!id.empty()) {
      if (auto it = mcpActiveByCanvas_.find(id); it != mcpActiveByCanvas_.end() && it->second > 0) {
        // Of two calls on a canvas, the first end leaves the counter at 1 and the second erases
        // it.
        if (--it->second < 1) mcpActiveByCanvas_.erase(it);
      }
    }
    noteMCPActivityRecordLocked(tool, id, canvas_.clock().Now(), listened ? &events : nullptr);
  }
  callRecordEmitter_.emitCallRecordEvents(events);
  return id;
}

void CanvasCallRecord::endMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs) {
  // The count has to drop first, since the preview release below depends on no call being left on
  // the canvas.
  const std::string id = endMCPActivityCountLocked(toolName, canvasIDs);
  // A preview release that waited for the last call on the canvas happens now (mu_ is
  // released while its server stops).
  canvas_.previews().releasePendingPreviewLocked(id);
}

void CanvasCallRecord::endMCPActivity(std::string_view toolName, const std::vector<std::string>& canvasIDs) {
  // A preview this call kept lasts as long as the canvas's activity session; the keeper,
  // which sleeps until that session ends, stops it then.
  (void)endMCPActivityCountLocked(toolName, canvasIDs);
}

// Ends the session at once instead of letting it run out. Calls in flight are not counted out, so
// a canvas with one still running remains active in the status.
void CanvasCallRecord::completeMCPActivitySessionLocked(std::string_view canvasID, std::string_view toolName) {
  const std::string id = TrimSpace(canvasID);
  if (id.empty()) return;
  const std::string tool = TrimSpace(toolName);
  canvasCallRecordEvents events;
  const bool listened = callRecordEventsListened();
  {
    std::lock_guard lock(callRecordMu_);
    mcpSessionByCanvas_.erase(id);
    noteMCPActivityRecordLocked(tool, id, canvas_.clock().Now(), listened ? &events : nullptr);
  }
  callRecordEmitter_.emitCallRecordEvents(events);
}

// Announces the current state without changing a counter or extending a session. The tool name and
// time of the canvas are still refreshed on the way.
void CanvasCallRecord::emitMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs) {
  const std::string id = resolveMCPActivityCanvasIDLocked(canvasIDs);
  const std::string tool = TrimSpace(toolName);
  canvasCallRecordEvents events;
  const bool listened = callRecordEventsListened();
  {
    std::lock_guard lock(callRecordMu_);
    noteMCPActivityRecordLocked(tool, id, canvas_.clock().Now(), listened ? &events : nullptr);
  }
  callRecordEmitter_.emitCallRecordEvents(events);
}

// Updates what is kept per canvas and, when asked, queues an event for the caller to emit once it
// has released callRecordMu_, which it holds here. Callers change counters and sessions first,
// because the event copies them as they are now.
void CanvasCallRecord::noteMCPActivityRecordLocked(std::string_view tool, const std::string& id, SystemTime now,
                                                   canvasCallRecordEvents* later) {
  // Without a sink nothing below runs, neither the pruning nor the update of tool and time.
  if (canvas_.sink() == nullptr) return;
  // With three calls in flight, two of them on one canvas, an event for that canvas carries 2 and
  // a total of 3. An event without a canvas carries 3 for both.
  const int active = id.empty() ? mcpActiveCalls_ : mcpActiveCallsOnCanvasRecordLocked(id);
  pruneMCPActivitySessionsLocked(now);
  // Stays empty when the canvas has no live session, for example right after its session was
  // completed.
  std::optional<SystemTime> sessionEnd;
  if (!id.empty()) {
    if (auto it = mcpSessionByCanvas_.find(id); it != mcpSessionByCanvas_.end() && it->second > now) {
      sessionEnd = it->second;
    }
    if (!tool.empty()) {
      // The same tool again (the usual case) leaves the kept name as it is.
      if (auto it = mcpToolByCanvas_.find(id); it == mcpToolByCanvas_.end()) {
        mcpToolByCanvas_.emplace(id, tool);
      } else if (it->second != tool) {
        it->second.assign(tool);
      }
    }
    mcpTimeByCanvas_.insert_or_assign(id, now);
  }
  // A null list means nobody listens: the state above is updated all the same, but no ticket is
  // drawn.
  if (later == nullptr) return;
  canvasCallRecordEvent& event = later->emplace_back();
  event.ticket = nextCallRecordTicket_++;
  event.data = canvasMCPActivityEvent{id, active, mcpActiveCalls_, std::string(tool), sessionEnd, now};
}

// ---- Recording ----

void CanvasCallRecord::recordMCPToolRequestLocked(const mcp::ToolCallContext* request, std::string_view toolName,
                                                  std::string_view sourceClient, std::string_view callType,
                                                  const CanvasMCPToolOutput& output, Error* error,
                                                  const std::vector<std::string>& canvasIDs,
                                                  std::string_view filePath) {
  // The request id comes from HTTP headers alone. A call over another transport is recorded with a
  // blank id, and its error is then not stamped.
  const std::string requestID =
      request != nullptr && request->over_http ? mcp::canvasMCPRequestIDFromHeaders(request->headers) : "";
  recordMCPToolCallLocked(requestID, toolName, sourceClient, callType, output, error, canvasIDs, filePath,
                          request != nullptr ? std::string_view(request->session_id) : std::string_view());
}

// Keeps the name a client reports for its session, so later log events can show it. A blank
// session id or a missing, non-text or blank name is ignored and leaves an earlier name in place.
void CanvasCallRecord::rememberMCPClientName(std::string_view sessionID, const json& clientInfo) {
  const std::string id = TrimSpace(sessionID);
  if (id.empty() || !clientInfo.is_object()) return;
  auto it = clientInfo.find("name");
  if (it == clientInfo.end() || !it->is_string()) return;
  // A name is shown as a short label: trimmed and cut to 120 bytes on a character boundary.
  std::string name = TrimSpace(it->get<std::string>());
  if (name.size() > 120) {
    // The byte at the cut is the first one dropped. While it is a UTF-8 continuation byte, the cut
    // moves back to the character's start: a three-byte character at 118 to 120 moves it from 120
    // to 118, and the whole character goes.
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) return;
  constexpr size_t kRememberedSessions = 256;
  std::lock_guard lock(callRecordMu_);
  // A session enters the order list just once, when it is new. A later name replaces the old one
  // without moving the session back in the queue.
  if (mcpClientNames_.insert_or_assign(id, std::move(name)).second) mcpClientNameOrder_.push_back(id);
  // The oldest entry leaves both containers together, so they keep the same sessions: the 257th
  // session pushes out the first.
  while (mcpClientNameOrder_.size() > kRememberedSessions) {
    mcpClientNames_.erase(mcpClientNameOrder_.front());
    mcpClientNameOrder_.erase(mcpClientNameOrder_.begin());
  }
}

std::string CanvasCallRecord::mcpClientNameRecordLocked(std::string_view sessionID) const {
  if (sessionID.empty()) return "";
  auto it = mcpClientNames_.find(sessionID);
  return it == mcpClientNames_.end() ? "" : it->second;
}

// Logs a finished call and refreshes the canvas's activity. The caller holds the Canvas state
// mutex, and the error may be rewritten in place, so it should be sent to the client after this
// returns. Counters are not touched here, that is left to the begin and end methods.
void CanvasCallRecord::recordMCPToolCallLocked(std::string_view requestID, std::string_view toolName,
                                               std::string_view sourceClient, std::string_view callType,
                                               const CanvasMCPToolOutput& output, Error* error,
                                               const std::vector<std::string>& canvasIDs, std::string_view filePath,
                                               std::string_view sessionID) {
  const std::string rid = TrimSpace(requestID);
  const bool failed = error != nullptr && !error->empty();
  // The error the client receives names the request.
  if (failed && !rid.empty()) {
    // An error that already names a request keeps it. The stamping comes before the entry is
    // filled, so the log and the client get the same text.
    if (auto record = canvas_tools::asCanvasMCPError(*error); record && record->RequestID.empty()) {
      canvas_tools::canvasMCPError stamped = *record;
      stamped.RequestID = rid;
      *error = restampCanvasMCPError(*error, *record, stamped);
    }
  }
  // The canvas is the first non-blank id given, else the one named by the output, else the current
  // project. With ids {" ", "c1"} it is "c1", whatever the output says.
  std::string canvasID;
  for (const auto& candidate : canvasIDs) {
    canvasID = TrimSpace(candidate);
    if (!canvasID.empty()) break;
  }
  if (canvasID.empty()) canvasID = canvasIDFromMCPPayload(output);
  if (canvasID.empty()) canvasID = TrimSpace(canvas_.core().currentProjectIDLocked());
  // A known project is logged under its own id, while an id that is not in the project map is kept
  // as it came.
  if (auto it = canvas_.core().projectsLocked().find(canvasID); !canvasID.empty() && it != canvas_.core().projectsLocked().end()) {
    canvasID = it->second->id;
  }

  CanvasLogEntry entry;
  // If no random id can be made, the entry is logged with an empty one, so the call is not lost
  // from the log.
  entry.id = randomID("canvas-log").value_or("");
  entry.requestId = rid;
  entry.publicUrl = canvas_.core().configLocked().PublicURL;
  entry.sourceClient = std::string(sourceClient);
  entry.toolName = std::string(toolName);
  entry.canvasId = canvasID;
  entry.filePath = TrimSpace(filePath);
  entry.callType = std::string(callType);
  entry.userConfirmed = false;
  entry.result = failed ? "error" : "ok";
  if (failed) entry.errorMessage = error->text();
  // Without an output, or with one that cannot be encoded, the size keeps its default.
  if (auto bytes = canvasMCPOutputBytes(output)) entry.responseBytes = *bytes;

  // The entry and its activity event as one step: calls recorded at the same time (under
  // mu_ held for reading) keep the order in which they finish. Their events take their places
  // under the lock and are made and emitted after it; the event's copy of the entry is made
  // before it.
  const std::string tool = TrimSpace(toolName);
  const std::string session = TrimSpace(sessionID);
  const bool listened = callRecordEventsListened();
  canvasCallRecordEvents events;
  canvasLogAppendedEvent shown;
  if (listened) {
    events.reserve(2);
    shown.entry = entry;
  }
  uint64_t logTicket = 0;
  // Declared outside the block so that the entry handed back by the push is destroyed after
  // callRecordMu_ is released.
  std::optional<CanvasLogEntry> dropped;
  {
    std::lock_guard lock(callRecordMu_);
    // The time is taken under the lock, so the order of the times follows the order of the
    // entries. The event's copy was made earlier and needs it set separately.
    entry.time = logTimeTextRecordLocked(canvas_.clock().Now());
    noteMCPActivityRecordLocked(tool, canvasID, canvas_.clock().Now(), listened ? &events : nullptr);
    if (listened) {
      shown.entry.time = entry.time;
      shown.clientName = mcpClientNameRecordLocked(session);
      // Drawn after the activity event took its ticket, so the activity event comes first and the
      // log event second.
      logTicket = nextCallRecordTicket_++;
    }
    dropped = pushLogEntryRecordLocked(std::move(entry));
  }
  // Woken after the push, so that the persister finds the new entry.
  canvas_.logPersister().wakeLogPersister();
  if (listened) events.push_back({logTicket, std::move(shown)});
  callRecordEmitter_.emitCallRecordEvents(events);
}

// Logs one step of a connector call as an entry of its own. Unlike the method above it takes the
// state mutex itself, shared, so the caller must not hold it. Activity counters and sessions are
// left alone.
void CanvasCallRecord::recordConnectorCallStep(const mcp::ToolCallContext* request, std::string_view instanceID,
                                               std::string_view upstreamTool, std::string_view step,
                                               const Error* error) {
  std::shared_lock lock(canvas_.core().stateMutex());
  CanvasLogEntry entry;
  entry.id = randomID("canvas-log").value_or("");
  if (request != nullptr && request->over_http) entry.requestId = mcp::canvasMCPRequestIDFromHeaders(request->headers);
  entry.publicUrl = canvas_.core().configLocked().PublicURL;
  // The agent endpoint (request == nullptr) has no MCP request behind it.
  entry.sourceClient = request != nullptr ? canvasSourceClient(request, "") : "agent";
  entry.toolName = fmt::format("{}/{}", instanceID, upstreamTool);
  entry.canvasId = canvas_.core().currentProjectIDLocked();
  entry.callType = "connector";
  // Just the step "approved" marks the entry as confirmed by the user. Any other step is recorded
  // by its name in the result.
  entry.userConfirmed = step == "approved";
  entry.result = std::string(step);
  if (error != nullptr && !error->empty()) entry.errorMessage = error->text();
  const bool listened = callRecordEventsListened();
  canvasCallRecordEvents events;
  canvasLogAppendedEvent shown;
  if (listened) shown.entry = entry;
  std::optional<CanvasLogEntry> dropped;
  {
    std::lock_guard record(callRecordMu_);
    entry.time = logTimeTextRecordLocked(canvas_.clock().Now());
    if (listened) {
      shown.entry.time = entry.time;
      // A call from the agent endpoint has no session, so its event carries no client name.
      if (request != nullptr) shown.clientName = mcpClientNameRecordLocked(request->session_id);
      events.push_back({nextCallRecordTicket_++, std::move(shown)});
    }
    dropped = pushLogEntryRecordLocked(std::move(entry));
  }
  canvas_.logPersister().wakeLogPersister();
  callRecordEmitter_.emitCallRecordEvents(events);
}

// ---- Status ----

void CanvasCallRecord::fillMCPActivityStatusLocked(CanvasMCPStatus& st, SystemTime now) const {
  std::lock_guard record(callRecordMu_);
  // The front of the log supplies the recent call, so new entries have to be put in at the front.
  if (!logs_.empty()) {
    st.RecentCallAt = logs_.front().time;
    st.RecentTool = logs_.front().toolName;
  }
  st.ActiveCalls = mcpActiveCalls_;

  // Canvases with a call in flight or a live session; expired sessions are skipped here and
  // removed by the next activity event.
  std::set<std::string> active;
  for (const auto& [id, count] : mcpActiveByCanvas_) {
    if (count > 0 && !TrimSpace(id).empty()) active.insert(id);
  }
  for (const auto& [id, end] : mcpSessionByCanvas_) {
    if (end > now && !TrimSpace(id).empty()) active.insert(id);
  }
  for (const auto& id : active) {
    CanvasMCPActiveCanvasStatus c;
    c.CanvasID = id;
    c.ActiveCalls = mcpActiveCallsOnCanvasRecordLocked(id);
    if (auto it = mcpToolByCanvas_.find(id); it != mcpToolByCanvas_.end()) c.ToolName = TrimSpace(it->second);
    if (auto it = mcpTimeByCanvas_.find(id); it != mcpTimeByCanvas_.end()) c.UpdatedAt = FormatRFC3339(it->second);
    // Calls and sessions are reported separately. At time 100, a canvas with one call and a
    // session end of 90 shows 1 call and no session, while one without calls and an end of 150
    // shows 0 calls and a live session with its expiry.
    if (auto it = mcpSessionByCanvas_.find(id); it != mcpSessionByCanvas_.end() && it->second > now) {
      c.SessionActive = true;
      c.SessionExpiresAt = FormatRFC3339(it->second);
    }
    st.ActiveCanvases.push_back(std::move(c));
  }
}

}  // namespace quarnel::canvas
