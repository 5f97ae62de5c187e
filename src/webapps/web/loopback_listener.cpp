/*
 * Gives each app a loopback origin whose port survives restarts. listenOrigin reads the port from
 * the app's record, or uses 0 when there is none, has listenWebLoopback bind both address
 * families, and writes the record only after a first successful bind. Keeping the port matters
 * because browsers key stored data by origin, port included.
 */
#include "webapps/web/loopback_listener.h"

#include "base/json.h"
#include "base/net/stream_server.h"
#include "base/paths.h"
#include "webapps/web/grants.h"

namespace quarnel::webapps::web {

std::vector<UniqueFD> webLoopbackListener::Take() {
  std::vector<UniqueFD> out;
  out.push_back(std::move(v4));
  out.push_back(std::move(v6));
  return out;
}

Result<webLoopbackListener> listenWebLoopback(int port) {
  auto v4 = net::ListenTCP("127.0.0.1", port);
  if (!v4) return Fail(v4.error());
  // Port 0 lets the system choose, so the real number is read back for the IPv6 bind to use the
  // same one.
  const int bound = net::BoundPort(v4->get());
  auto v6 = net::ListenTCP("::1", bound);
  if (!v6) return Fail(Error::Wrap("应用 origin 需要同时绑定 IPv4/IPv6 loopback: ", v6.error()));
  webLoopbackListener out;
  out.v4 = std::move(*v4);
  out.v6 = std::move(*v6);
  out.port = bound;
  return out;
}

std::string webOriginRecordPath(const std::string& baseDir, const std::string& appID) {
  return path::Join({baseDir, "web_runtime", "origins", appID + ".json"});
}

Result<std::pair<webLoopbackListener, std::string>> listenOrigin(const std::string& baseDir,
                                                                 const std::string& appID) {
  const std::string record = webOriginRecordPath(baseDir, appID);
  int port = 0;
  auto raw = ReadFile(record);
  if (!raw) {
    // Only a missing record means a first launch; any other read error stops here rather than
    // moving the app to a new port.
    if (!raw.error().IsNotExist()) return Fail(raw.error());
  } else {
    auto doc = ParseJSON(*raw);
    if (!doc || !doc->is_object()) return Fail("Web 应用 origin 记录损坏");
    auto it = doc->find("port");
    // A missing port reads as 0, which is out of range like any other bad value.
    int64_t p = 0;
    if (it != doc->end()) {
      if (!it->is_number_integer()) return Fail("Web 应用 origin 记录损坏");
      p = it->get<int64_t>();
    }
    // Checked at 64 bits before narrowing: 4294970296 would otherwise turn into 3000.
    if (p < 1024 || p > 65535) return Fail("Web 应用 origin 记录损坏");
    port = static_cast<int>(p);
  }
  auto listener = listenWebLoopback(port);
  if (!listener) return Fail(Error::Wrap("Web 应用固定 origin 端口被占用，请关闭占用进程后重试: ", listener.error()));
  if (port == 0) {
    ordered_json rec;
    rec["port"] = listener->port;
    if (auto st = writeWebJSON(record, rec); !st) return Fail(st.error());
  }
  std::string origin = "http://127.0.0.1:" + std::to_string(listener->port);
  return std::make_pair(std::move(*listener), std::move(origin));
}

}  // namespace quarnel::webapps::web
