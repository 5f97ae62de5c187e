// The call record of the Canvas: the tool-call log (the newest 200 tool calls and Canvas
// actions, newest first, part of "state.json") and the MCP activity of calls (requests in
// flight, a 90 s activity session per canvas, the latest tool and time per canvas, the client
// names of MCP sessions), with the ordered emitter of their events. CanvasService builds it
// and stops its emitter in its close; it reaches the Canvas only through CanvasService's
// public methods. An appended entry wakes the log persister
// (CanvasLogPersister, canvas/service/log_persister.h).
//
// Locks: the call record lock (callRecordMu_) guards the log and the activity. It is taken
// after the Canvas lock (CanvasCore::stateMutex(), either mode) or alone, never before it;
// the event order lock (eventOrderMu_ of CanvasCallRecordEmitter) and the log persister's
// signals are taken after it. One log entry and its activity event are written under it as
// one step, in the order the calls finish. Each step holds it once and briefly: times are
// kept as times, the events' payloads are copied and made outside it, and no event is made
// at all while the sink says that no interface listens (the state kept is the same either
// way). The lock order is the one at the top of canvas/service/core.h.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/time.h"
#include "canvas/mcp/call_record_events.h"
#include "canvas/mcp/recording.h"
#include "canvas/mcp/status.h"
#include "canvas_model/types.h"
#include "mcp/tool.h"

namespace quarnel::canvas {

class CanvasService;

// A canvas's MCP activity session: it lasts this long after the last call on it began.
inline constexpr auto kCanvasMCPActivitySession = std::chrono::seconds(90);

class CanvasCallRecord {
 public:
  // `sink` is the Canvas's event sink (may be null: no events are emitted).
  CanvasCallRecord(CanvasService& canvas, EventSink* sink);
  CanvasCallRecord(const CanvasCallRecord&) = delete;
  CanvasCallRecord& operator=(const CanvasCallRecord&) = delete;

  // ---- Tool-call log (canvas/mcp/call_record.cpp) ----

  // Adds one entry first, keeps the newest 200, reports "canvas:log-appended" and wakes the
  // log persister. Requires mu_ (either mode); takes callRecordMu_; never fails.
  void appendLogLocked(CanvasLogEntry entry);
  // The first `limit` entries (all for limit <= 0), newest first. Takes callRecordMu_.
  Result<std::vector<CanvasLogEntry>> ListLogs(int limit) const;
  // Empties the log and persists "state.json". Takes mu_ for writing, then callRecordMu_.
  Status ClearLogs();
  // The same entries as ListLogs, for the bootstrap and "state.json". Takes callRecordMu_
  // (callers may hold mu_ in either mode).
  std::vector<CanvasLogEntry> logsSnapshot(int limit = 0) const;
  // Replaces the log with the entries of a loaded state file (newest first). Takes
  // callRecordMu_ (during construction, under mu_ for writing).
  void restoreLogs(std::vector<CanvasLogEntry> logs);

  // ---- MCP activity and the call record (canvas/mcp/activity.cpp) ----

  // Counts one MCP request on its canvas (the first non-blank candidate) and reports it.
  // Needs no mu_ (callers may hold it in either mode); takes callRecordMu_, under which the
  // activity's events keep their order.
  void beginMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs);
  // Ends what beginMCPActivityLocked counted; a preview release pending for the canvas runs
  // once its last call has ended and its activity session is over. Requires mu_ for writing
  // (released while a preview server stops); takes callRecordMu_.
  void endMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs);
  // The end of a request's activity as the MCP server's middleware runs it: counted under
  // callRecordMu_ alone. A preview the call kept running stays for the canvas's activity
  // session; the preview keeper stops it when the session is over.
  void endMCPActivity(std::string_view toolName, const std::vector<std::string>& canvasIDs);
  // The MCP status's share of the call record: the latest call, the calls in flight and the
  // canvases with a call in flight or a live activity session at `now`. Requires mu_ (either
  // mode); takes callRecordMu_.
  void fillMCPActivityStatusLocked(CanvasMCPStatus& st, SystemTime now) const;
  // Emits "canvas:mcp-activity" and records the tool as the canvas's latest (nothing without
  // an event sink). Requires mu_ (either mode); takes callRecordMu_.
  void emitMCPActivityLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs);
  // Ends a canvas's activity session early (a proposal waits for the user). Requires mu_;
  // takes callRecordMu_.
  void completeMCPActivitySessionLocked(std::string_view canvasID, std::string_view toolName);
  // The MCP requests in flight on the canvas. Takes callRecordMu_.
  int mcpActiveCallsOnCanvasLocked(std::string_view canvasID) const;
  // The MCP requests in flight, and their sum over the canvases. Take callRecordMu_
  // (callers may hold mu_ in either mode).
  int mcpActiveCalls() const;
  int64_t mcpActiveCallsOnCanvases() const;
  // Records one finished tool call in the tool-call log and as the canvas's latest activity;
  // the request id comes from the call's HTTP headers. A Canvas MCP error without a request
  // id gets it. Called by the Canvas tool handlers with mu_ held (either mode): the log entry
  // and its activity event are written under callRecordMu_, in the order calls finish; never
  // fails.
  // `filePath` names the file a file tool acted on; the client's name from its initialize
  // request (kept in memory per MCP session) goes with the live log event only.
  void recordMCPToolRequestLocked(const mcp::ToolCallContext* request, std::string_view toolName,
                                  std::string_view sourceClient, std::string_view callType,
                                  const CanvasMCPToolOutput& output, Error* error,
                                  const std::vector<std::string>& canvasIDs, std::string_view filePath = {});
  void recordMCPToolCallLocked(std::string_view requestID, std::string_view toolName, std::string_view sourceClient,
                               std::string_view callType, const CanvasMCPToolOutput& output, Error* error,
                               const std::vector<std::string>& canvasIDs, std::string_view filePath = {},
                               std::string_view sessionID = {});
  // Remembers the client name (initialize's clientInfo.name) of an MCP session, in memory
  // only; the oldest names go beyond 256 sessions. Takes callRecordMu_.
  void rememberMCPClientName(std::string_view sessionID, const json& clientInfo);
  // The remembered client name of the session, or "". Requires callRecordMu_.
  std::string mcpClientNameRecordLocked(std::string_view sessionID) const;
  // Adds a connector call's step to the tool-call log: "approved", "denied", "ok" or "error"
  // (with the error), the tool as "<connector>/<tool>". Takes mu_ for reading.
  void recordConnectorCallStep(const mcp::ToolCallContext* request, std::string_view instanceID,
                               std::string_view upstreamTool, std::string_view step, const Error* error);

  // ---- For the project previews (canvas/preview/previews.h) ----
  // The call record lock (callRecordMu_) itself; taking it is the caller's.
  std::mutex& callRecordMutex() const { return callRecordMu_; }
  // The MCP requests in flight on the canvas. Requires callRecordMu_.
  int mcpActiveCallsOnCanvasRecordLocked(std::string_view canvasID) const;
  // The end of the canvas's MCP activity session, when one was recorded. Requires
  // callRecordMu_.
  std::optional<SystemTime> mcpActivitySessionEndRecordLocked(const std::string& canvasID) const {
    auto it = mcpSessionByCanvas_.find(canvasID);
    if (it == mcpSessionByCanvas_.end()) return std::nullopt;
    return it->second;
  }

  // ---- Close ----
  // Stops and joins the event emitter's thread (what is ready is let out first); later
  // events are let out by the calls themselves. Takes eventOrderMu_.
  void stopCallRecordEmitter() { callRecordEmitter_.stopCallRecordEmitter(); }

 private:
  friend struct PersistenceTestPeer;   // the persistence tests' own way in
  friend struct TunnelTestPeer;        // the tunnel tests' own way in
  friend struct ProjectFlowsTestPeer;  // the decision, asset, starter, migration and export tests' own way in
  friend struct PreviewTestPeer;       // the preview tests' own way in
  friend struct MCPServerTestPeer;     // the MCP server tests' own way in
  friend struct MCPControlTestPeer;    // the MCP control tests' own way in

  // ---- Tool-call log (private steps; canvas/mcp/call_record.cpp) ----
  // True when the events of the call record are made: there is an event sink and it says an
  // interface listens. Needs no lock; asked once per step, before callRecordMu_ is taken.
  bool callRecordEventsListened() const;
  // Adds the entry first and keeps the newest 200; the entry that fell off is handed back so
  // that it is freed after the lock. Requires callRecordMu_.
  std::optional<CanvasLogEntry> pushLogEntryRecordLocked(CanvasLogEntry entry);
  // The text of the time as the log writes it (RFC 3339, whole seconds, local time), from the
  // text of the last second written when it is the same second. Requires callRecordMu_.
  const std::string& logTimeTextRecordLocked(SystemTime t);

  // ---- MCP activity and the call record (private steps; canvas/mcp/activity.cpp) ----
  // The counting half of endMCPActivityLocked; answers the resolved canvas id. Needs no mu_;
  // takes callRecordMu_.
  std::string endMCPActivityCountLocked(std::string_view toolName, const std::vector<std::string>& canvasIDs);
  // The activity step of the call record (nothing without an event sink): ends the sessions
  // that are over at `now` and notes `tool` (trimmed) and `now` as the latest of the canvas
  // `id` (resolved). With `later`, the "canvas:mcp-activity" event takes its place in the order
  // now and is added to `later`, which the caller hands to emitCallRecordEvents as soon as it
  // has released callRecordMu_ (and before it takes callRecordMu_ again). Requires
  // callRecordMu_ (and mu_ in either mode).
  void noteMCPActivityRecordLocked(std::string_view tool, const std::string& id, SystemTime now,
                                   canvasCallRecordEvents* later);
  // The first non-blank candidate, trimmed (a cached project is keyed by its own id). Needs
  // no lock.
  std::string resolveMCPActivityCanvasIDLocked(const std::vector<std::string>& canvasIDs) const;
  // Sets the canvas's activity session to end 90 s from now; the end (zero for an empty id).
  // `canvasID` is resolved (trimmed) already. Requires callRecordMu_.
  SystemTime heartbeatMCPActivitySessionLocked(std::string_view canvasID, SystemTime now);
  // Requires callRecordMu_.
  void pruneMCPActivitySessionsLocked(SystemTime now);

  // Constant after construction.
  CanvasService& canvas_;

  // Owns its own synchronization (the event order lock): lets the call record's events out
  // in the order of their tickets; stopped by the Canvas close.
  CanvasCallRecordEmitter callRecordEmitter_;

  // The call record: the tool-call log and the MCP activity of calls. Taken after mu_ (either
  // mode) or alone, never before mu_; writes one log entry and its activity event as one step.
  mutable std::mutex callRecordMu_;
  std::deque<CanvasLogEntry> logs_;    // guarded by callRecordMu_; newest first
  uint64_t nextCallRecordTicket_ = 0;  // guarded by callRecordMu_; the next event's place
  int64_t logTimeSecond_ = INT64_MIN;  // guarded by callRecordMu_; the second logTimeText_ writes
  std::string logTimeText_;            // guarded by callRecordMu_
  // Running MCP tool calls per canvas id (kept by the MCP activity; a busy project stays cached).
  std::map<std::string, int, std::less<>> mcpActiveByCanvas_;          // guarded by callRecordMu_
  int mcpActiveCalls_ = 0;                                             // guarded by callRecordMu_; MCP requests in flight
  std::map<std::string, SystemTime, std::less<>> mcpSessionByCanvas_;  // guarded by callRecordMu_; end of each activity session
  std::map<std::string, std::string, std::less<>> mcpToolByCanvas_;    // guarded by callRecordMu_; last tool per canvas
  std::map<std::string, SystemTime, std::less<>> mcpTimeByCanvas_;     // guarded by callRecordMu_; time of the last event per canvas
  std::map<std::string, std::string, std::less<>> mcpClientNames_;     // guarded by callRecordMu_; session id -> client name
  std::vector<std::string> mcpClientNameOrder_;           // guarded by callRecordMu_; oldest first
};

}  // namespace quarnel::canvas
