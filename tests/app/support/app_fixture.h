// The application object over a test engine: the engine factories the tests hand to NewApp
// (a real engine on a base folder of the test's own, or an empty engine without services),
// and a fixture that holds an App over a real engine with its operation table.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {

// engine::New on `base`; counts the engines made in `made` and fails while `fail` is set
// (either may be nullptr).
inline EngineFactory realEngineAt(std::string base, std::atomic<int>* made = nullptr,
                                  std::atomic<bool>* fail = nullptr) {
  return [base = std::move(base), made, fail](std::string, EventSink* sink) -> Result<std::unique_ptr<engine::Engine>> {
    if (made != nullptr) ++*made;
    if (fail != nullptr && *fail) return Fail("engine exploded");
    return engine::New(base, sink);
  };
}

// An engine without services: for tests of the App and its shells alone.
inline EngineFactory emptyEngine() {
  return [](std::string, EventSink*) -> Result<std::unique_ptr<engine::Engine>> {
    return std::make_unique<engine::Engine>();
  };
}

// The Canvas state of a base folder whose MCP server stays off (start-up must never take the
// fixed default port), on `preferredPort` when it is not 0.
inline void writeCanvasStateMCPOff(const std::string& base, int preferredPort = 0) {
  std::string config = R"({"enabled":false)";
  if (preferredPort != 0) config += R"(,"preferredPort":)" + std::to_string(preferredPort);
  quarnel::testing::WriteFileOrDie(base + "/canvas/state.json", R"({"schemaVersion":2,"config":)" + config + "}}");
}

// What the fixtures of an App share: the App, the engine the test took from it, the operation
// table called as the interface calls it, and the engine factory's count and failure switch.
class AppOperationsTest : public ::testing::Test {
 protected:
  Result<json> call(const std::string& op, json args = json::array()) {
    auto it = ops_.find(op);
    if (it == ops_.end()) return Fail("no operation " + op);
    return it->second(args);
  }

  std::atomic<int> enginesMade_{0};
  std::atomic<bool> failEngine_{false};
  std::unique_ptr<App> app_;
  std::shared_ptr<engine::Engine> engine_;
  OperationTable ops_;
};

// An App over a real engine in tmp_.Sub("base"), made by makeApp() once the test has set up
// its environment; its operations are called through the table as the interface calls them.
class AppOverEngineTest : public AppOperationsTest {
 protected:
  void makeApp(AppOptions options = {}) {
    options.engine_factory = realEngineAt(base(), &enginesMade_, &failEngine_);
    app_ = NewApp("", {}, std::move(options));
    ops_ = app_->Bindings();
  }
  void TearDown() override {
    if (app_) app_->shutdown();
    engine_.reset();
    app_.reset();
  }

  std::string base() const { return tmp_.Sub("base"); }

  // A shell script in tmp_.Sub("bin") (the test puts that folder on PATH), standing in for a
  // desktop program.
  void stub(const std::string& name, const std::string& body) {
    const std::string p = tmp_.Sub("bin/" + name);
    quarnel::testing::WriteFileOrDie(p, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }

  // The engine's Canvas service (the engine is made when it is not yet).
  canvas::CanvasService& canvas() {
    auto eng = app_->requireEngine();
    EXPECT_TRUE(eng.has_value());
    engine_ = *eng;
    return *engine_->Canvas;
  }

  quarnel::testing::TempDir tmp_;
};

}  // namespace quarnel::app
