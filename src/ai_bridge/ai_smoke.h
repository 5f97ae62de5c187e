// Trial generations: one small real generation of the image, 3D-model or video mapping, run
// in the background for the settings view, which polls and may cancel it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/json.h"

namespace quarnel::ai_bridge {

struct AIBridgeSmokeTest {
  std::string id;
  std::string feature;
  std::string providerId;
  std::string status;  // queued, running, canceling, succeeded, failed, canceled
  int64_t progress = 0;
  std::string startedAt;
  std::string updatedAt;
  std::string finishedAt;
  std::string resultPath;
  std::string errorCode;
  std::string message;
  std::string messageKey;
  bool billable = true;
};

ordered_json toJSON(const AIBridgeSmokeTest& t);

// "succeeded", "failed" and "canceled" (trimmed, any case).
bool aiBridgeSmokeTerminal(std::string_view status);

// What ends a trial: its stop source (requested by a cancel, by the application's token, by
// the deadline timer and at the end of the trial) and whether the deadline did it.
struct SmokeControl {
  std::stop_source stop;
  std::atomic<bool> expired{false};
  std::atomic<bool> canceled{false};
};

// One thread of a trial (its deadline timer or its run) and the mark its task sets as the
// last thing it does, after which joining it never waits on the trial.
struct SmokeWorker {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

struct AIBridgeSmokeTestState {
  AIBridgeSmokeTest view;
  std::shared_ptr<SmokeControl> control;  // empty after the end
};

}  // namespace quarnel::ai_bridge
