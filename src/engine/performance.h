// The opt-in performance sampler: when QUARNEL_PERF_DIAGNOSTICS is exactly "1" at engine
// start it keeps diagnostics under <base>/diagnostics/performance. This holds the switch,
// the folder and the close; the sampling task comes with the sampler.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace quarnel::engine {

class Engine;

inline constexpr const char* kPerfDiagnosticsEnv = "QUARNEL_PERF_DIAGNOSTICS";

class performanceSampler {
 public:
  performanceSampler(Engine* engine, std::string root);
  ~performanceSampler();
  performanceSampler(const performanceSampler&) = delete;
  performanceSampler& operator=(const performanceSampler&) = delete;

  // Stops sampling once; always returns no error.
  Status Close();

  const std::string& root() const { return root_; }

 private:
  // Constant after construction.
  Engine* const engine_;    // the engine whose services are sampled; not owned
  const std::string root_;  // <base>/diagnostics/performance

  std::once_flag once_;
};

// None and no error unless QUARNEL_PERF_DIAGNOSTICS is exactly "1"; otherwise makes the
// sampler's folder (0700; its error is returned) and the sampler.
Result<std::unique_ptr<performanceSampler>> startPerformanceSampler(Engine& engine);

}  // namespace quarnel::engine
