#include "engine/performance.h"

#include <cstdlib>

#include <fmt/core.h>

#include "base/log.h"
#include "base/paths.h"
#include "engine/engine.h"

namespace quarnel::engine {

performanceSampler::performanceSampler(Engine* engine, std::string root)
    : engine_(engine), root_(std::move(root)) {}

performanceSampler::~performanceSampler() { (void)Close(); }

Status performanceSampler::Close() {
  std::call_once(once_, [] {});
  return Ok();
}

Result<std::unique_ptr<performanceSampler>> startPerformanceSampler(Engine& engine) {
  const char* v = std::getenv(kPerfDiagnosticsEnv);
  if (v == nullptr || std::string_view(v) != "1") return nullptr;
  std::string root = path::Join({engine.BaseDir, "diagnostics", "performance"});
  // Diagnostics describe the user's machine and processes: private to the user.
  if (auto st = MkdirAll(root, 0700); !st) return Fail(st.error());
  log::Info(fmt::format("performance diagnostics enabled: {}", root));
  return std::make_unique<performanceSampler>(&engine, std::move(root));
}

}  // namespace quarnel::engine
