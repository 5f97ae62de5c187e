// The application object over an engine that holds only the one service a test puts into it:
// the fixture of the operation tests of a single bridge.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"

namespace quarnel::app {

// makeApp() builds an App whose engine factory makes an empty engine and hands it, with the
// App's event sink, to the test's `putService`; the factory counts the engines it is asked
// for in enginesMade_ and fails with "engine exploded" while failEngine_ is set. Operations
// are called through the table as the interface calls them. The engine made stays with the
// test after the App shut down, until the test ends.
class AppOverServiceTest : public AppOperationsTest {
 protected:
  using PutService = std::function<Status(engine::Engine&, EventSink*)>;

  void TearDown() override {
    if (app_) app_->shutdown();
    app_.reset();
    engine_.reset();
  }

  void makeApp(PutService putService, bool startup = true) {
    EngineFactory factory = [this, putService = std::move(putService)](
                                std::string, EventSink* sink) -> Result<std::unique_ptr<engine::Engine>> {
      ++enginesMade_;
      if (failEngine_) return Fail("engine exploded");
      auto eng = std::make_unique<engine::Engine>();
      if (auto st = putService(*eng, sink); !st) return Fail(st.error());
      return eng;
    };
    app_ = NewApp("", {}, AppOptions{factory});
    ops_ = app_->Bindings();
    if (startup) app_->startup(&shell_);
  }

  // The engine the App made (made now when it is not yet).
  engine::Engine& engine() {
    if (!engine_) {
      auto eng = app_->requireEngine();
      EXPECT_TRUE(eng.has_value());
      engine_ = *eng;
    }
    return *engine_;
  }

  json ok(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  // The failure's text, or "(succeeded: <answer>)".
  std::string err(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    return r ? "(succeeded: " + r->dump() + ")" : r.error().text();
  }

  TestShell shell_;
};

}  // namespace quarnel::app
