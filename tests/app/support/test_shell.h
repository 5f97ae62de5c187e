// The shell of the application object's tests: it records what the App asks of it (events,
// full screen, prints, title, showing the window, log lines) and answers the file dialogs
// from scripted queues. Made over another shell (a headless shell whose event stream a test
// reads), it also hands the events, window calls, log lines and quit on to that shell and
// answers its window states. Fields are guarded by mu; tests read them under it.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

class TestShell : public Shell {
 public:
  TestShell() = default;
  explicit TestShell(Shell* inner) : inner_(inner) {}

  void EmitEvent(const std::string& name, const json& payload) override {
    {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
      cv.notify_all();
    }
    if (inner_ != nullptr) inner_->EmitEvent(name, payload);
  }
  Result<bool> IsFullscreen() override {
    if (inner_ != nullptr) return inner_->IsFullscreen();
    std::lock_guard lock(mu);
    return fullscreen;
  }
  Status SetFullscreen(bool on) override {
    {
      std::lock_guard lock(mu);
      fullscreen = on;
    }
    return inner_ != nullptr ? inner_->SetFullscreen(on) : Ok();
  }
  Status Print() override {
    {
      std::lock_guard lock(mu);
      ++prints;
    }
    return inner_ != nullptr ? inner_->Print() : Ok();
  }
  Status SetTitle(const std::string& t) override {
    {
      std::lock_guard lock(mu);
      title = t;
    }
    return inner_ != nullptr ? inner_->SetTitle(t) : Ok();
  }
  void ShowWindow() override {
    {
      std::lock_guard lock(mu);
      ++shows;
    }
    if (inner_ != nullptr) inner_->ShowWindow();
  }
  void LogError(std::string_view m) override {
    {
      std::lock_guard lock(mu);
      errors.emplace_back(m);
    }
    if (inner_ != nullptr) inner_->LogError(m);
  }
  void LogWarning(std::string_view m) override {
    {
      std::lock_guard lock(mu);
      warnings.emplace_back(m);
    }
    if (inner_ != nullptr) inner_->LogWarning(m);
  }
  void Quit() override {
    if (inner_ != nullptr) inner_->Quit();
  }

  // The file dialogs: each is recorded, then answered with the next scripted answer; once
  // the script is used up a single-choice dialog answers fallbackAnswer ("" is a
  // cancellation) and a multiple choice answers no files.
  Result<std::string> OpenFileDialog(const DialogOptions& o) override { return single("file", o); }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& o) override {
    std::lock_guard lock(mu);
    asked.push_back({"files", o});
    if (multiAnswers.empty()) return std::vector<std::string>{};
    auto a = multiAnswers.front();
    multiAnswers.pop_front();
    return a;
  }
  Result<std::string> OpenDirectoryDialog(const DialogOptions& o) override { return single("folder", o); }
  Result<std::string> SaveFileDialog(const DialogOptions& o) override { return single("save", o); }
  // The message dialog: recorded (kind "message"), then answered with the next scripted
  // button label; once the script is used up, with the cancel button.
  Result<std::string> MessageDialog(const MessageDialogOptions& o) override {
    std::unique_lock lock(mu);
    Ask a;
    a.kind = "message";
    a.message = o;
    asked.push_back(a);
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
    }
    if (messageAnswers.empty()) return o.cancelButton;
    auto answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer;
  }
  // Whether a user is there to answer (a window, or a page listening).
  bool InterfaceAttached() override {
    std::lock_guard lock(mu);
    return attached;
  }

  // The kinds of the dialogs asked so far, in order.
  std::vector<std::string> AskedKinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& a : asked) out.push_back(a.kind);
    return out;
  }

  // Waits until an event of the name (and, given `accept`, a payload it accepts) has arrived;
  // its payload, or nothing after `limit`.
  std::optional<json> WaitEvent(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20),
                                const std::function<bool(const json&)>& accept = nullptr) {
    std::unique_lock lock(mu);
    std::optional<json> found;
    cv.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events) {
        if (n == name && (!accept || accept(p))) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Takes every event up to and including the first one of the name (nothing when it did not
  // come within 20 s).
  std::vector<std::pair<std::string, json>> EventsThrough(const std::string& name) {
    std::unique_lock lock(mu);
    std::vector<std::pair<std::string, json>> out;
    cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].first == name) {
          out.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      return false;
    });
    return out;
  }

  int Shows() {
    std::lock_guard lock(mu);
    return shows;
  }

  // The warnings logged so far.
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu);
    return warnings;
  }

  // Blocks the next single-choice dialog until release() (to show that it holds up no other
  // call).
  void holdNext() {
    std::lock_guard lock(mu);
    hold = true;
    held = false;
  }
  void waitHeld() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::optional<InterfaceHandover> Handover() const override {
    std::lock_guard lock(mu);
    return handover;
  }

  struct Ask {
    std::string kind;  // "file", "files", "folder", "save" or "message"
    DialogOptions options;
    MessageDialogOptions message;  // for "message"
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<InterfaceHandover> handover;  // what Handover answers
  std::vector<std::pair<std::string, json>> events;
  bool fullscreen = false;
  int prints = 0;
  int shows = 0;
  std::string title;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  std::vector<Ask> asked;
  std::deque<Result<std::string>> answers;
  std::deque<Result<std::vector<std::string>>> multiAnswers;
  std::string fallbackAnswer;
  std::deque<Result<std::string>> messageAnswers;
  bool attached = true;
  bool hold = false;
  bool held = false;

 private:
  Shell* const inner_ = nullptr;  // the shell the calls are handed on to, or none

  Result<std::string> single(const std::string& kind, const DialogOptions& o) {
    std::unique_lock lock(mu);
    asked.push_back({kind, o});
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
    }
    if (answers.empty()) return fallbackAnswer;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace quarnel::app
