// Keeps the display awake while the interface waits for an AI instruction. The controller
// holds at most one assertion: switching on twice keeps one, and one switch-off ends it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace quarnel::app {

// A held request that keeps the display awake until released.
class displaySleepAssertion {
 public:
  virtual ~displaySleepAssertion() = default;
  // Ends the request; on failure the assertion stays held.
  virtual Status Release() = 0;
};

using displaySleepAssertionFactory = std::function<Result<std::unique_ptr<displaySleepAssertion>>()>;

// The assertion of this platform. Linux has no display-sleep assertion the program can
// take without a desktop session service, so it only records whether it is held.
class linuxDisplaySleepAssertion : public displaySleepAssertion {
 public:
  Status Release() override;
  bool held() const { return held_; }

 private:
  bool held_ = true;
};

// The factory of the platform's assertion.
displaySleepAssertionFactory platformDisplaySleepAssertionFactory();

class displaySleepController {
 public:
  // An empty factory means the platform's.
  explicit displaySleepController(displaySleepAssertionFactory create);

  // Switches on (creates one assertion unless one is held) or off (releases the held
  // one, if any). A failed creation holds nothing; a failed release keeps the assertion.
  Status SetEnabled(bool enabled);
  // True while an assertion is held.
  bool Held() const;

 private:
  const displaySleepAssertionFactory create_;

  mutable std::mutex mu_;
  std::unique_ptr<displaySleepAssertion> assertion_;  // guarded by mu_; none when off
};

}  // namespace quarnel::app
