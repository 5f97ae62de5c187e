// The response cache of a web-app instance, in memory between its proxy and its backend: it
// keeps short-lived JSON answers to plain GETs for at most 60 seconds, merges identical GETs
// that arrive while one is being fetched into one backend request, and is emptied whenever
// state may have changed (another method, a cookie set, a request asking for fresh data, the
// stop of the instance).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/net/reverse_proxy.h"
#include "base/time.h"

namespace quarnel::webapps::web {

// The `cache` field of an instance's status. Counters live as long as the instance.
struct WebCacheStatus {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t coalesced = 0;
  uint64_t evictions = 0;
  int64_t entries = 0;
  int64_t bytes = 0;
  ordered_json ToJSON() const;
};

struct webCachedResponse {
  net::Headers header;
  std::string body;
  SystemTime stored;   // when the backend's header had arrived
  SystemTime expires;  // stored + the time to live
  int64_t age = 0;     // seconds, when fetched
  int64_t size = 0;    // header bytes + body + 64: what counts against the budget

  // A 200 answer from the copy: "Age" grown since `stored`, "X-Quarnel-Cache" the label.
  net::BackendResponse response(std::string_view label, SystemTime now) const;
};

// "Cache-Control" directives: lower-cased names to values without surrounding quotes.
std::map<std::string, std::string> webCacheDirectives(std::string_view text);
// SHA-256 (lower-case hex) of the backend URL, Host, the omit mark and the request headers
// that matter.
std::string webCacheKey(const net::OutRequest& request);
// The time to live of a backend answer (zero: not storable) and its age in seconds.
std::pair<std::chrono::seconds, int64_t> webCacheTTL(const net::BackendResponse& response, SystemTime now);

class webResponseCache {
 public:
  explicit webResponseCache(Clock* clock = nullptr) : clock_(clock ? clock : &SystemClock()) {}
  // Replaces the clock; only before the cache is in use.
  void setClock(Clock* clock) { clock_ = clock ? clock : &SystemClock(); }

  // Forgets every entry; fetches in progress are neither stored nor shared. With `closing`,
  // every later lookup fails.
  void invalidate(bool closing);
  WebCacheStatus snapshot();
  void store(const std::string& key, std::shared_ptr<const webCachedResponse> response);

  // Limits; tests shorten them.
  int64_t maxBytes = 33'554'432;
  int64_t maxEntryBytes = 2'097'152;
  size_t maxEntries = 256;
  size_t maxFlights = 128;

  // Requests now waiting on another request's fetch (tests hold a backend answer until this
  // shows them all).
  int waitersForTest();

 private:
  friend class webCachedTransport;
  struct Item {
    std::string key;
    std::shared_ptr<const webCachedResponse> response;
  };
  struct Flight {
    bool done = false;
    std::shared_ptr<const webCachedResponse> response;
    uint64_t generation = 0;
    int waiters = 0;
  };
  void removeLocked(std::map<std::string, std::list<Item>::iterator>::iterator it);
  void storeLocked(const std::string& key, std::shared_ptr<const webCachedResponse> response);

  Clock* clock_;
  std::mutex mu_;
  std::condition_variable_any flightDone_;
  std::map<std::string, std::list<Item>::iterator> items_;  // guarded by mu_
  std::list<Item> lru_;                                      // guarded by mu_, most recent first
  std::map<std::string, std::shared_ptr<Flight>> flights_;   // guarded by mu_
  // Keys whose last fetch was answered but not storable: a request for such a key that finds
  // a fetch in progress goes to the backend at once instead of waiting for an answer it most
  // likely could not share. Only a hint, kept across invalidations (it holds no answer); the
  // next fetch of the key, which is still made, keeps or drops it. Guarded by mu_.
  std::set<std::string> unstorable_;
  uint64_t generation_ = 0;                                  // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_
  WebCacheStatus status_;                                    // guarded by mu_
};

// The proxy's transport: answers from the cache or passes the request on to `base`.
class webCachedTransport : public net::RoundTripper {
 public:
  // `cache` may be null (every request goes to `base`); `owner` is the instance's context.
  webCachedTransport(net::RoundTripper* base, webResponseCache* cache, CancelToken owner)
      : base_(base), cache_(cache), owner_(std::move(owner)) {}
  Result<net::BackendResponse> RoundTrip(net::OutRequest& request) override;
  void CloseIdleConnections() override { base_->CloseIdleConnections(); }

  struct Fetched {
    net::BackendResponse response;
    std::shared_ptr<const webCachedResponse> copy;  // null: not storable
  };
  Result<Fetched> fetch(net::OutRequest& request);

 private:
  Result<net::BackendResponse> forwardAndInvalidate(net::OutRequest& request);

  net::RoundTripper* const base_;
  webResponseCache* const cache_;
  const CancelToken owner_;
};

}  // namespace quarnel::webapps::web
