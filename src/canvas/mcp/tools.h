// The Canvas tools as the MCP server publishes them: who called, how a handler's output
// becomes the tool result, and the timer that re-announces the work-context tools after a
// client initialises.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "mcp/tool.h"

namespace quarnel::canvas {

// The name a call is logged and attributed under: the caller's non-blank `sourceClient`
// argument, else the first non-blank of the request headers "X-Quarnel-Client",
// "X-Canvas-Client", "X-Client-Name" and "User-Agent", else "mcp-client". Display only: the
// headers are the client's own claim and never decide access.
std::string canvasSourceClient(const mcp::ToolCallContext* request, std::string_view explicitName);

// The answer of a Canvas tool: the output (keys in alphabetical order at every level) as
// structured content, and the result's content, or, when it has none, one text item holding
// that JSON. `encoded`, when given, is that JSON made already (see canvasEncodedToolOutput):
// it is used for both and nothing is encoded again.
mcp::ToolResult canvasToolResult(std::optional<mcp::ToolResult> result, json output,
                                 std::shared_ptr<const std::string> encoded = nullptr);

// The compact JSON of a tool's output, made once for the call log (its size) and the answer
// (its text); null when the output cannot be encoded.
std::shared_ptr<const std::string> canvasEncodedToolOutput(const json& output);

// The same for an output whose text rendering holds its "content" string whole between two
// pieces (`around` answers them, as canvas_tools::canvasReadFileToolTextAround does), with the
// compact JSON of the result's content array (one text item, that rendering) made from the
// same encoding: the file's text is escaped once for both. `content` is null when it cannot
// be made so (no rendering, or one that trimming would change); `output` as above.
struct canvasEncodedRead {
  std::shared_ptr<const std::string> output;
  std::shared_ptr<const std::string> content;
};
canvasEncodedRead canvasEncodedReadOutput(
    const json& output, const std::function<std::optional<std::pair<std::string, std::string>>(const json&)>& around);

// A one-shot timer that can be armed again once it has fired. Arming while armed does
// nothing (the due time is neither reset nor pushed back). The delay runs on `clock`, so a
// service on a fake clock fires it only when its clock is moved. The callback runs on the
// timer's own thread; destroying the timer cancels a pending expiry and waits for a running
// callback.
class canvasMCPManifestTimer {
 public:
  canvasMCPManifestTimer(Clock& clock, std::chrono::milliseconds delay, std::function<void()> fire);
  ~canvasMCPManifestTimer();
  canvasMCPManifestTimer(const canvasMCPManifestTimer&) = delete;
  canvasMCPManifestTimer& operator=(const canvasMCPManifestTimer&) = delete;

  // True when this call armed the timer.
  bool Arm();

 private:
  void Run(std::stop_token stop);

  Clock& clock_;
  const std::chrono::milliseconds delay_;
  const std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool armed_ = false;  // guarded by mu_
  SystemTime due_;      // guarded by mu_; on clock_
  std::jthread thread_;  // declared last: stops and joins first
};

}  // namespace quarnel::canvas
