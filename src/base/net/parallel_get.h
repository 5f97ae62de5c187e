// Many GET requests at once over one libcurl multi handle on the calling thread: a cap on
// requests in flight, a time limit per request, a cap on each answer's size, a predicate that
// accepts an answer, an overall deadline and a stop token. The first accepted answer ends the
// run and every request still in flight is dropped. Used where a peer is looked for among
// many addresses (hundreds of probes would otherwise be as many threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::net {

inline constexpr size_t kParallelGetAnswerLimit = 1 << 20;

struct ParallelGetAnswer {
  std::string url;
  int status = 0;
  std::string body;
};

struct ParallelGetRequest {
  std::vector<std::string> urls;
  size_t max_in_flight = 64;
  std::chrono::milliseconds per_request_timeout{1500};
  size_t max_answer_bytes = kParallelGetAnswerLimit;
  // The whole run; 0: none.
  std::chrono::milliseconds deadline{0};
  std::stop_token stop;
  // Whether an answer is the one looked for; empty accepts any status 200.
  std::function<bool(const ParallelGetAnswer&)> accept;
};

struct ParallelGetOutcome {
  std::optional<ParallelGetAnswer> accepted;
  size_t started = 0;
  size_t finished = 0;
  // One line per request that failed in transport or was too large ("<url>: <why>", the why
  // in the client's words: "connection refused", "timeout: context deadline exceeded", "no
  // route to host", "network is unreachable", "response too large"). Answers that were
  // merely not accepted are not listed.
  std::vector<std::string> failures;
  bool deadlineReached = false;
  bool stopped = false;
};

// Runs the requests (never through a proxy). Fails only when libcurl cannot be set up.
Result<ParallelGetOutcome> RunParallelGets(const ParallelGetRequest& request);

// The requests in flight a run may have with the descriptors left: the requested cap, no
// more than the soft descriptor limit less the descriptors open and a reserve of 64, and at
// least 1.
size_t parallelGetCapForDescriptors(size_t requested);

// Raises the soft limit of open descriptors to the hard limit (done once at program start).
Status RaiseDescriptorLimit();

}  // namespace quarnel::net
