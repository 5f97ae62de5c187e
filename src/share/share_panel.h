// The share panel's states, texts and buttons: one machine that both views (the GTK window and
// the standard-error lines) draw. Every change runs on the main thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::share {

inline constexpr const char* kPanelWaiting = "正在接收微信聊天记录…";
inline constexpr const char* kPanelReady = "Quarnel收到一段聊天记录，进入Quarnel的画布查看？";
inline constexpr const char* kPanelOpening = "正在打开 Quarnel…";
inline constexpr const char* kPanelOpenButton = "去看看";
inline constexpr const char* kPanelCancelButton = "取消";
inline constexpr const char* kPanelCloseButton = "关闭";

enum class PanelState { kWaiting, kStaging, kReady, kFailed, kOpening, kOpenFailed, kClosed };
const char* panelStateName(PanelState s);

// What the views show.
struct PanelView {
  PanelState state = PanelState::kWaiting;
  std::string status = kPanelWaiting;
  bool spinning = true;
  bool openEnabled = false;
  bool cancelEnabled = true;
  std::string cancelTitle = kPanelCancelButton;
};

class SharePanel {
 public:
  const PanelView& view() const { return view_; }
  PanelState state() const { return view_.state; }

  // A progress text of the staging run (waiting or staging only).
  void staging(std::string_view status);
  // The delivery was committed.
  void ready();
  // The run failed with its message.
  void failed(std::string_view message);
  // The open button (or Return): true when opening may start (ready or open failed).
  bool beginOpen();
  // The outcome of opening: closed, or open failed with the failure's description.
  void opened();
  void openFailed(std::string_view description);
  // The cancel button (or closing the window): true when the panel closes (every state but
  // opening and closed); the caller then discards the delivery.
  bool cancel();

 private:
  PanelView view_;
};

}  // namespace quarnel::share
