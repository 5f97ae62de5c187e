// A web app's origin socket pair: one port bound on both 127.0.0.1 and [::1], and the
// per-app record that keeps that port the same on every launch.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace quarnel::webapps::web {

// The IPv4 and the IPv6 loopback listener of one port (in this order). The origin's server
// accepts on both with one handler and one set of connections.
struct webLoopbackListener {
  UniqueFD v4;
  UniqueFD v6;
  int port = 0;
  // Hands both sockets over (to the origin's server).
  std::vector<UniqueFD> Take();
};

// Listens on 127.0.0.1:port (0: a free port), then on [::1] with the port bound. Without the
// IPv6 side the IPv4 one is closed and the call fails with
// "应用 origin 需要同时绑定 IPv4/IPv6 loopback: <error>".
Result<webLoopbackListener> listenWebLoopback(int port);

// <baseDir>/web_runtime/origins/<appId>.json
std::string webOriginRecordPath(const std::string& baseDir, const std::string& appID);

// The app's origin: the recorded port (a first launch takes a free one and records it),
// bound on both loopback addresses; no other port is ever tried. Fails with "Web 应用 origin
// 记录损坏" for a record that is not JSON or whose port is outside 1024-65535 (left as it
// is), and with "Web 应用固定 origin 端口被占用，请关闭占用进程后重试: <error>" when the port
// cannot be bound.
Result<std::pair<webLoopbackListener, std::string>> listenOrigin(const std::string& baseDir,
                                                                 const std::string& appID);

}  // namespace quarnel::webapps::web
