// Shared pieces of the command, process, archive, text-range and skill operation tests: the
// way in to the service's state, and a fixture with a real web project.
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "../workspace/disk_test_support.h"
#include "canvas/tools/tool_operations.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

struct canvasToolOperations::testAccess {
  static void setLevel(CanvasService& s, int level, bool confirmed) {
    std::unique_lock lock(s.mu_);
    s.config_.PermissionLevel = level;
    s.config_.FullAccessConfirmed = confirmed;
    s.config_.FullAccessConsentVersion = confirmed ? 2 : 0;
    s.config_.FullAccessConfirmedAt = confirmed ? "2026-01-02T03:04:05Z" : "";
  }
  static void setDiskStepHook(CanvasService& s, std::function<void(std::string_view)> hook) {
    s.diskStepHook_ = std::move(hook);
  }
  static canvas_tools::canvasSkillRegistry registry(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.skills().skillRegistry_;
  }
  static CanvasBootstrap bootstrap(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    return s.bootstrapLocked();
  }
};

namespace tool_ops_testing {

using namespace disk_testing;
using Access = canvasToolOperations::testAccess;
using Ops = canvasToolOperations;

// The standard output of a shell command line; nullopt when it cannot run or fails.
inline std::optional<std::string> shellOutput(const std::string& commandLine) {
  auto run = quarnel::testing::RunShell(commandLine);
  if (!run.ok()) return std::nullopt;
  return std::move(run.output);
}

class ToolOpsTest : public DiskTest {
 protected:
  size_t updates() { return sink.payloads("canvas:workspace-updated").size(); }
};

}  // namespace tool_ops_testing
}  // namespace quarnel::canvas
