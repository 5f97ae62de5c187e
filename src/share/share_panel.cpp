/*
 * Keeps the panel's state machine apart from any display: each step checks the current state,
 * ignores a call that does not fit, and otherwise updates the view that the window or the terminal
 * then draws. Staging leads to ready or failed, and ready leads to opening, which ends closed or
 * in a failure that can be retried.
 */
#include "share/share_panel.h"

namespace quarnel::share {

const char* panelStateName(PanelState s) {
  switch (s) {
    case PanelState::kWaiting: return "waiting";
    case PanelState::kStaging: return "staging";
    case PanelState::kReady: return "ready";
    case PanelState::kFailed: return "failed";
    case PanelState::kOpening: return "opening";
    case PanelState::kOpenFailed: return "open failed";
    case PanelState::kClosed: return "closed";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

void SharePanel::staging(std::string_view status) {
  // Drops a status that arrives late, such as one still queued when the panel was cancelled.
  if (view_.state != PanelState::kWaiting && view_.state != PanelState::kStaging) return;
  view_.state = PanelState::kStaging;
  view_.status = status;
}

void SharePanel::ready() {
  if (view_.state != PanelState::kWaiting && view_.state != PanelState::kStaging) return;
  view_ = PanelView{PanelState::kReady, kPanelReady, false, true, true, kPanelCancelButton};
}

void SharePanel::failed(std::string_view message) {
  if (view_.state != PanelState::kWaiting && view_.state != PanelState::kStaging) return;
  view_ = PanelView{PanelState::kFailed, std::string(message), false, false, true, kPanelCloseButton};
}

bool SharePanel::beginOpen() {
  // Accepting kOpenFailed is what allows another try with the same delivery.
  if (!view_.openEnabled || (view_.state != PanelState::kReady && view_.state != PanelState::kOpenFailed)) return false;
  view_ = PanelView{PanelState::kOpening, kPanelOpening, true, false, false, kPanelCancelButton};
  return true;
}

void SharePanel::opened() {
  if (view_.state != PanelState::kOpening) return;
  view_.state = PanelState::kClosed;
  view_.spinning = false;
}

void SharePanel::openFailed(std::string_view description) {
  if (view_.state != PanelState::kOpening) return;
  view_ = PanelView{PanelState::kOpenFailed,
                    "打开失败：" + std::string(description) + "。记录已保存，下次打开 Quarnel 会自动导入。", false, true,
                    true, kPanelCancelButton};
}

bool SharePanel::cancel() {
  // Refusing while opening keeps the delivery from being withdrawn midway; refusing once closed
  // makes the caller's cleanup run a single time.
  if (view_.state == PanelState::kOpening || view_.state == PanelState::kClosed) return false;
  view_.state = PanelState::kClosed;
  view_.spinning = false;
  view_.openEnabled = false;
  view_.cancelEnabled = false;
  return true;
}

}  // namespace quarnel::share
