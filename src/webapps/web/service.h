// One running web-app instance as the origin's handlers see it. Everything here but
// `status` is set before the origin serves and read-only afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/net/backend_transport.h"
#include "webapps/web/cache.h"
#include "webapps/web/origin_session.h"

namespace quarnel::webapps::web {

class webCookieJar;

// The state of an instance (the "web:status" payload and the Status answer).
struct WebServiceStatus {
  std::string appId;
  std::string instanceId;
  std::string status;  // "starting", "ready", "exited"
  std::string startedAt;
  int64_t startupMs = 0;
  std::string error;
  std::string logTail;
  WebCacheStatus cache;  // the response cache's counters
  ordered_json ToJSON() const;
};

struct WebLaunchInfo {
  std::string url;
  std::string origin;
  std::string bridgeToken;
  ordered_json ToJSON() const;
};

// The tail of a backend's output (standard output and error together): the last 65,536
// bytes, in memory only.
class webServiceLog {
 public:
  static constexpr size_t kLimit = 65536;
  void Write(std::string_view p);
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;
};

// What the origin's handler reads of its instance.
struct webServiceView {
  std::string appID;
  std::string instanceID;
  std::string origin;      // "http://127.0.0.1:<port>"
  // The launch's admission: its one-time tickets and its session cookie (set before the
  // origin serves; the object itself is thread-safe).
  std::shared_ptr<webOriginSession> session;
  std::string bridgeToken;
  std::string backendToken;  // empty without a host session
  int backendPort = 0;
  std::string locale;  // "zh-CN" or "en-US"
  // The instance context: ends when the instance stops.
  CancelToken context;
  net::RoundTripper* transport = nullptr;
  EventSink* sink = nullptr;
  // The app's cookie jar, shared by its instances; null only in tests of the handler alone.
  std::shared_ptr<webCookieJar> cookies;
  // The instance's response cache (behind `transport`); null only in tests of the handler.
  webResponseCache* cache = nullptr;
};

}  // namespace quarnel::webapps::web
