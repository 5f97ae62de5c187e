// One running app launch as the application object records it, from AppsLaunch until
// AppsClose, and the cancellable context a web launch's instance runs under.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/cancel.h"
#include "base/json.h"
#include "webapps/remote/remote_web_records.h"

namespace quarnel::app {

class browserAutomationSession;

// The context of one web launch: stopped when the launch closes or the application stops.
// Launch records compare it by identity: a record that holds another context is another
// launch.
class webLaunchContext {
 public:
  explicit webLaunchContext(std::stop_token appStop)
      : link_(std::move(appStop), std::function<void()>([this] { source_.request_stop(); })) {}
  webLaunchContext(const webLaunchContext&) = delete;
  webLaunchContext& operator=(const webLaunchContext&) = delete;

  CancelToken token() const { return CancelToken(source_.get_token()); }
  void cancel() { source_.request_stop(); }
  bool done() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
};

struct liveLaunchInstance {
  std::string AppID;
  std::string BridgeSessionID;
  std::string DataSessionID;
  // A plain page's bridge token (its launch page's channel messages carry it); "" otherwise.
  std::string PageBridgeToken;
  // A web launch's context; none for the other forms.
  std::shared_ptr<webLaunchContext> WebContext;
  // Cancels WebContext; empty without one.
  std::function<void()> CancelWeb;
  // The view configuration of a remote-website launch; none for the other forms.
  std::optional<webapps::remote::remoteweb::Config> RemoteConfig;
  // The instance's browser automation session; none when it has none.
  std::shared_ptr<browserAutomationSession> Browser;
};

}  // namespace quarnel::app
