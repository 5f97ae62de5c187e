/*
 * Turns an on/off switch into ownership of one assertion object: switching on asks the factory for
 * it, switching off releases it and only then drops the pointer. The mutex stays held across the
 * factory and release calls, so neither may call back into the controller.
 */
#include "app/shell/display_sleep.h"

namespace quarnel::app {

Status linuxDisplaySleepAssertion::Release() {
  held_ = false;
  return Ok();
}

displaySleepAssertionFactory platformDisplaySleepAssertionFactory() {
  return []() -> Result<std::unique_ptr<displaySleepAssertion>> {
    return std::make_unique<linuxDisplaySleepAssertion>();
  };
}

displaySleepController::displaySleepController(displaySleepAssertionFactory create)
    : create_(create ? std::move(create) : platformDisplaySleepAssertionFactory()) {}

Status displaySleepController::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  if (enabled) {
    if (assertion_) return Ok();
    auto made = create_();
    if (!made) return Fail(made.error());
    // A success that holds a null pointer becomes a failure, as a null assertion_ means off.
    if (!*made) return Fail("display sleep assertion factory returned nothing");
    assertion_ = std::move(*made);
    return Ok();
  }
  if (!assertion_) return Ok();
  if (auto st = assertion_->Release(); !st) return st;
  assertion_.reset();
  return Ok();
}

bool displaySleepController::Held() const {
  std::lock_guard lock(mu_);
  return assertion_ != nullptr;
}

}  // namespace quarnel::app
