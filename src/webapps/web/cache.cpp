/*
 * Answers repeated GETs from memory and lets one backend request serve several callers. RoundTrip
 * sorts each request: it is passed on, answered from a stored copy, made to wait on a fetch in
 * progress, or made the leader that runs fetch and publishes the result. fetch reads a storable
 * body into memory and returns both the caller's answer and a copy to share; other bodies stay
 * live streams. The maps, counters and flights are guarded by the cache's mutex, which is released
 * around backend calls. A generation number, raised by every invalidation, keeps results that were
 * begun earlier from being stored or shared.
 */
#include "webapps/web/cache.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/net/file_serving.h"
#include "base/strings.h"

namespace quarnel::webapps::web {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCacheHeader = "X-Quarnel-Cache";
constexpr const char* kCredentialsOmitted = "webCredentialsOmitted";
constexpr int64_t kMaxHeaderBytes = 65536;
constexpr auto kMaxTTL = 60s;
constexpr auto kBodyTimer = 60s;
// Keys remembered as not storable, at most; past it the memory starts over.
constexpr size_t kMaxUnstorableKeys = 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Repeated fields become one comma-separated list, so directives spread over several
// "Cache-Control" lines are parsed together.
std::string joined(const net::Headers& h, std::string_view name) {
  std::string out;
  for (const auto& v : h.Values(name)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// Each field counts its name, its value and 4 more: "Age" with "10" adds 3 + 2 + 4 = 9.
int64_t headerBytes(const net::Headers& h) {
  int64_t n = 0;
  for (const auto& [k, v] : h.fields()) n += static_cast<int64_t>(k.size() + v.size() + 4);
  return n;
}

// The whole text must be a number that fits 64 bits. "60s", " 60", "+60" and an empty text give
// nothing, while "-5" is accepted, so callers trim first and check the sign themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

class MemoryBody final : public net::BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - off_);
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

// The fetch's own context: cancelled by the request's end, the owner's end, the body timer,
// or the release of its body.
struct FetchContext {
  using Callback = std::stop_callback<std::function<void()>>;
  // Declared before the callbacks so that it is destroyed after them. Their function holds `this`,
  // and it runs at once in the constructor if a token is already stopped.
  std::stop_source source;
  std::mutex mu;
  std::unique_ptr<Callback> fromRequest, fromOwner;

  FetchContext(const CancelToken& request, const CancelToken& owner) {
    auto stop = [this] { source.request_stop(); };
    if (request.stop_token().stop_possible()) {
      fromRequest = std::make_unique<Callback>(request.stop_token(), std::function<void()>(stop));
    }
    if (owner.stop_token().stop_possible()) {
      fromOwner = std::make_unique<Callback>(owner.stop_token(), std::function<void()>(stop));
    }
  }
  // Detaches from the owner and cancels.
  void release() {
    // Destroying a stop_callback waits for a call running on another thread, so the pointer is
    // only moved out under the lock and destroyed after it. A second release finds it null and
    // changes nothing.
    std::unique_ptr<Callback> owner;
    {
      std::lock_guard lock(mu);
      owner = std::move(fromOwner);
    }
    owner.reset();
    source.request_stop();
  }
};

// A live backend body, optionally after bytes already read from it; closing it closes the
// body and then releases the fetch (when given one).
class LiveBody final : public net::BodySource {
 public:
  LiveBody(std::unique_ptr<net::BodySource> inner, std::shared_ptr<FetchContext> ctx, std::string prefix = "")
      : inner_(std::move(inner)), ctx_(std::move(ctx)), prefix_(std::move(prefix)) {}
  ~LiveBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    // The bytes read earlier are handed out first, and a single read never mixes them with live
    // ones, so it may return less than asked while more follows.
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    if (!inner_) return size_t{0};
    return inner_->Read(buf, n);
  }
  void Close() override {
    // Close runs again from the destructor, so only the first call acts.
    if (closed_) return;
    closed_ = true;
    if (inner_) inner_->Close();
    if (ctx_) ctx_->release();
  }

 private:
  std::unique_ptr<net::BodySource> inner_;
  std::shared_ptr<FetchContext> ctx_;
  std::string prefix_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

ordered_json WebCacheStatus::ToJSON() const {
  ordered_json j;
  j["hits"] = hits;
  j["misses"] = misses;
  j["coalesced"] = coalesced;
  j["evictions"] = evictions;
  j["entries"] = entries;
  j["bytes"] = bytes;
  return j;
}

net::BackendResponse webCachedResponse::response(std::string_view label, SystemTime now) const {
  net::BackendResponse r;
  r.status = 200;
  r.headers = header;
  // Whole seconds since the header arrived are added to the age it had then: fetched at age 5 and
  // served 12.7 seconds later gives "Age: 17".
  const int64_t grown = std::chrono::floor<std::chrono::seconds>(now - stored).count();
  r.headers.Set("Age", std::to_string(grown + age));
  r.headers.Set(kCacheHeader, std::string(label));
  r.headers.Set("Content-Length", std::to_string(body.size()));
  // Each answer gets its own copy of the bytes, so it does not depend on the cache entry staying
  // alive.
  r.body = std::make_unique<MemoryBody>(body);
  return r;
}

std::map<std::string, std::string> webCacheDirectives(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& part : Split(std::string(text), ",")) {
    std::string_view p = trim(part);
    if (p.empty()) continue;
    size_t eq = p.find('=');
    std::string name = ToLower(trim(p.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(p.substr(eq + 1));
    // One pair of quotes is removed: `Max-Age="30", no-store` gives "max-age" the value "30" and
    // "no-store" an empty one. A repeated name keeps its last value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[name] = std::string(value);
  }
  return out;
}

std::string webCacheKey(const net::OutRequest& request) {
  std::string b = "http://" + request.address + request.target;
  b += '\0';
  b += request.host;
  b += '\0';
  auto omitted = request.values.find(kCredentialsOmitted);
  // The pointer form yields null when the value holds another type, so the cast after it cannot
  // throw.
  if (omitted != request.values.end() && std::any_cast<bool>(&omitted->second) &&
      std::any_cast<bool>(omitted->second)) {
    b += "omit";
    b += '\0';
  }
  // Sorting by lower-case name makes the key independent of the order and case in which different
  // headers were sent, while values of one name keep their order. Headers not skipped below, such
  // as Cookie or Authorization, separate callers who send different values.
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : request.headers.fields()) {
    std::string name = ToLower(k);
    if (name == "pragma" || name == "connection" || name == "cache-control" || name == "x-forwarded-for" ||
        name == "x-forwarded-host" || name == "x-forwarded-proto") {
      continue;
    }
    byName[name].push_back(v);
  }
  for (const auto& [name, values] : byName) {
    b += name;
    b += '\0';
    for (const auto& v : values) {
      b += v;
      b += '\0';
    }
  }
  return SHA256Hex(b);
}

std::pair<std::chrono::seconds, int64_t> webCacheTTL(const net::BackendResponse& response, SystemTime now) {
  const auto& h = response.headers;
  auto d = webCacheDirectives(joined(h, "Cache-Control"));
  auto maxAgeIt = d.find("max-age");
  if (maxAgeIt == d.end()) return {0s, 0};
  auto maxAge = parseInt(maxAgeIt->second);
  if (!maxAge || *maxAge > INT32_MAX || *maxAge < INT32_MIN) return {0s, 0};
  int64_t age = std::max<int64_t>(0, parseInt(trim(h.Get("Age"))).value_or(0));
  // The larger of the "Age" header and the time since "Date" counts; a "Date" in the future gives
  // a negative difference and cannot lower the age.
  if (auto date = net::ParseHTTPTime(h.Get("Date"))) {
    const int64_t since = std::chrono::floor<std::chrono::seconds>(now - *date).count();
    age = std::max(age, since);
  }
  std::string media = ToLower(trim(h.Get("Content-Type").substr(0, h.Get("Content-Type").find(';'))));
  const bool jsonType = media == "application/json" || (HasPrefix(media, "application/") && media.ends_with("+json"));
  const std::string enc = h.Get("Content-Encoding");
  bool varyStar = false;
  for (const auto& v : h.Values("Vary")) {
    for (const auto& part : Split(v, ",")) varyStar |= trim(part) == "*";
  }
  // The age is at least 0 here, so the first test also refuses a zero or negative max-age and
  // leaves at least one second below.
  if (age >= *maxAge || d.contains("no-store") || d.contains("no-cache") || !jsonType || response.status != 200 ||
      h.Has("Set-Cookie") || h.Has("Content-Disposition") || (h.Has("Content-Encoding") && enc != "identity") ||
      varyStar) {
    return {0s, 0};
  }
  // With max-age=30, "Age: 10" and a "Date" 12 seconds old, the age is 12 and 18 seconds remain.
  // With max-age=300 and age 0, the cap gives 60.
  return {std::min<std::chrono::seconds>(std::chrono::seconds(*maxAge - age), kMaxTTL), age};
}

void webResponseCache::invalidate(bool closing) {
  std::lock_guard lock(mu_);
  // Flights stay in the map for their leaders to remove. Their older generation is what stops them
  // from being joined, stored or shared.
  ++generation_;
  items_.clear();
  lru_.clear();
  status_.entries = 0;
  status_.bytes = 0;
  if (closing) {
    closed_ = true;
    unstorable_.clear();
  }
}

WebCacheStatus webResponseCache::snapshot() {
  std::lock_guard lock(mu_);
  return status_;
}

int webResponseCache::waitersForTest() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [k, f] : flights_) n += f->waiters;
  return n;
}

// The caller holds mu_. The size is read and the list node erased before the map entry goes,
// because `it` leads to both.
void webResponseCache::removeLocked(std::map<std::string, std::list<Item>::iterator>::iterator it) {
  status_.bytes -= it->second->response->size;
  lru_.erase(it->second);
  items_.erase(it);
  status_.entries = static_cast<int64_t>(items_.size());
}

void webResponseCache::store(const std::string& key, std::shared_ptr<const webCachedResponse> response) {
  std::lock_guard lock(mu_);
  storeLocked(key, std::move(response));
}

void webResponseCache::storeLocked(const std::string& key, std::shared_ptr<const webCachedResponse> response) {
  // Refusing an oversized copy here also guarantees that the eviction loop below can make room, at
  // the latest when the list is empty.
  if (response->size > maxBytes) return;
  if (auto it = items_.find(key); it != items_.end()) removeLocked(it);
  const SystemTime now = clock_->Now();
  // Expired entries go first and are not counted as evictions. The iterator steps on before the
  // removal, which erases its node.
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto item = it++;
    if (item->response->expires <= now) removeLocked(items_.find(item->key));
  }
  while (!lru_.empty() && (lru_.size() >= maxEntries || status_.bytes + response->size > maxBytes)) {
    removeLocked(items_.find(lru_.back().key));
    ++status_.evictions;
  }
  status_.bytes += response->size;
  lru_.push_front(Item{key, std::move(response)});
  items_[key] = lru_.begin();
  status_.entries = static_cast<int64_t>(items_.size());
}

Result<net::BackendResponse> webCachedTransport::forwardAndInvalidate(net::OutRequest& request) {
  // The first call drops copies that the request may outdate. The second covers GETs that started
  // while it was running and may have seen the earlier state; it runs on failure too, since the
  // backend may have acted before the error.
  cache_->invalidate(false);
  auto res = base_->RoundTrip(request);
  cache_->invalidate(false);
  return res;
}

Result<webCachedTransport::Fetched> webCachedTransport::fetch(net::OutRequest& request) {
  auto ctx = std::make_shared<FetchContext>(request.cancel, owner_);
  const CancelToken requestToken = request.cancel;
  // The backend sees the fetch's own token, with the caller's deadline kept. The caller's token is
  // put back afterwards because RoundTrip hands in its request by reference.
  request.cancel = request.cancel.deadline() ? CancelToken(ctx->source.get_token(), *request.cancel.deadline())
                                             : CancelToken(ctx->source.get_token());
  auto res = base_->RoundTrip(request);
  request.cancel = requestToken;
  if (!res) {
    ctx->release();
    return Fail(res.error());
  }
  Fetched out;
  out.response = std::move(*res);
  // From here the body owns the release of the context: closing or destroying it cancels the
  // fetch, while a body handed on unread keeps it running.
  out.response.body = std::make_unique<LiveBody>(std::move(out.response.body), ctx);
  Clock* clock = cache_->clock_;
  const SystemTime fetched = clock->Now();
  auto [ttl, age] = webCacheTTL(out.response, fetched);
  out.response.headers.Set(kCacheHeader, "BYPASS");
  if (ttl <= 0s) return out;
  // A body declared too long is streamed without buffering; one without a usable length is
  // measured by the read loop.
  if (auto declared = parseInt(out.response.headers.Get("Content-Length"));
      declared && *declared > cache_->maxEntryBytes) {
    return out;
  }
  const int64_t hbytes = headerBytes(out.response.headers);
  if (hbytes > kMaxHeaderBytes) return out;

  // A body that takes longer than the timer is abandoned.
  std::jthread timer([ctx, clock](std::stop_token st) {
    // Every return below stops and joins this thread through the jthread's destructor. Only a true
    // result cancels, since a body passed on live still needs its context.
    if (clock->SleepFor(kBodyTimer, st)) ctx->source.request_stop();
  });
  std::string body;
  // One byte past the limit tells a body of exactly 2,097,152 bytes, which is kept, from a longer
  // one.
  const size_t limit = static_cast<size_t>(cache_->maxEntryBytes) + 1;
  char buf[65536];
  while (body.size() < limit) {
    auto n = out.response.body->Read(buf, std::min(sizeof buf, limit - body.size()));
    if (!n) {
      out.response.body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() > static_cast<size_t>(cache_->maxEntryBytes)) {
    // The bytes already read go in front of the rest, so the caller still gets the full body. The
    // context is null because the inner LiveBody releases it.
    out.response.body = std::make_unique<LiveBody>(std::move(out.response.body), nullptr, std::move(body));
    return out;
  }
  out.response.body->Close();
  const SystemTime read = clock->Now();
  auto copy = std::make_shared<webCachedResponse>();
  copy->header = out.response.headers;
  copy->header.Del(kCacheHeader);
  copy->body = std::move(body);
  // The lifetime starts when the header arrived, so time spent reading the body uses it up.
  copy->stored = fetched;
  copy->expires = fetched + ttl;
  copy->age = age;
  copy->size = hbytes + static_cast<int64_t>(copy->body.size()) + 64;
  out.response = copy->response("MISS", read);
  // If reading outlasted the lifetime, this caller still gets its answer but there is no copy to
  // share.
  if (copy->expires > read) out.copy = std::move(copy);
  return out;
}

Result<net::BackendResponse> webCachedTransport::RoundTrip(net::OutRequest& request) {
  // 1-3.
  if (owner_.Done()) return Fail(owner_.Err());
  if (!cache_) return base_->RoundTrip(request);
  const std::string& m = request.method;
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") return forwardAndInvalidate(request);
  // 4-5.
  auto d = webCacheDirectives(joined(request.headers, "Cache-Control"));
  auto maxAge = d.find("max-age");
  const bool fresh = d.contains("no-cache") || (maxAge != d.end() && HasPrefix(maxAge->second, "0")) ||
                     ToLower(joined(request.headers, "Pragma")).find("no-cache") != std::string::npos;
  bool conditional = false;
  for (const auto& [k, v] : request.headers.fields()) conditional |= HasPrefix(ToLower(k), "if-");
  // A body of unknown length counts as a body; only a declared length of 0 does not.
  const bool hasBody = request.body && !(request.content_length && *request.content_length == 0);
  if (m != "GET" || hasBody || d.contains("no-store") || conditional || request.headers.Has("Range") ||
      request.headers.Has("Upgrade") || request.headers.Get("Accept").find("text/event-stream") != std::string::npos) {
    return base_->RoundTrip(request);
  }
  // 6-7.
  if (fresh) cache_->invalidate(false);
  const std::string key = webCacheKey(request);
  if (request.cancel.Done()) return Fail(request.cancel.Err());

  std::unique_lock lock(cache_->mu_);
  // 8-9.
  if (cache_->closed_) return Fail(kContextCanceled);
  if (auto it = cache_->items_.find(key); it != cache_->items_.end()) {
    const SystemTime now = cache_->clock_->Now();
    if (it->second->response->expires > now) {
      // Splicing moves the node to the front without invalidating the iterator that items_ holds.
      cache_->lru_.splice(cache_->lru_.begin(), cache_->lru_, it->second);
      ++cache_->status_.hits;
      // The shared pointer keeps the copy alive once the lock is gone, when another thread may
      // evict the entry.
      auto stored = it->second->response;
      lock.unlock();
      return stored->response("HIT", now);
    }
    cache_->removeLocked(it);
  }
  // 10.
  auto flightIt = cache_->flights_.find(key);
  // A flight begun before the last invalidation is not joined; this request leads a new one and
  // replaces it in the map.
  const bool inFlight = flightIt != cache_->flights_.end() && flightIt->second->generation == cache_->generation_;
  if (inFlight) {
    // The key's last answer could not be stored: the fetch in progress most likely cannot
    // give one to share either, and waiting for it would only put this request behind it.
    // Forwarded on its own, as a waiter would be after such a fetch.
    if (cache_->unstorable_.contains(key)) {
      lock.unlock();
      return base_->RoundTrip(request);
    }
  } else {
    if (cache_->flights_.size() >= cache_->maxFlights) {
      lock.unlock();
      return base_->RoundTrip(request);
    }
    auto flight = std::make_shared<webResponseCache::Flight>();
    flight->generation = cache_->generation_;
    cache_->flights_[key] = flight;
    ++cache_->status_.misses;
    lock.unlock();
    auto fetched = fetch(request);
    lock.lock();
    // An invalidation or the stop may have come while the lock was released. The caller then still
    // gets its answer, but nothing is stored and waiters find no response.
    if (fetched && fetched->copy && flight->generation == cache_->generation_ && !cache_->closed_) {
      cache_->storeLocked(key, fetched->copy);
      flight->response = fetched->copy;
    }
    if (fetched && fetched->copy) {
      // A fetch that failed says nothing about storability, so it leaves the hint as it was.
      cache_->unstorable_.erase(key);
    } else if (fetched && !cache_->closed_) {
      if (cache_->unstorable_.size() >= kMaxUnstorableKeys) cache_->unstorable_.clear();
      cache_->unstorable_.insert(key);
    }
    // After an invalidation a newer leader may hold this key, and its flight must stay.
    if (auto f = cache_->flights_.find(key); f != cache_->flights_.end() && f->second == flight) {
      cache_->flights_.erase(f);
    }
    // Set under the lock so that a waiter cannot miss it between testing and sleeping. All keys
    // share one condition variable, hence notify_all, with each waiter testing its own flight.
    // Failed fetches set it too.
    flight->done = true;
    lock.unlock();
    cache_->flightDone_.notify_all();
    if (!fetched) return Fail(fetched.error());
    return std::move(fetched->response);
  }
  // 11.
  auto flight = flightIt->second;
  ++flight->waiters;
  const std::stop_token stop = request.cancel.stop_token();
  bool finished;
  if (request.cancel.deadline()) {
    finished = cache_->flightDone_.wait_until(lock, stop, *request.cancel.deadline(), [&] { return flight->done; });
  } else {
    finished = cache_->flightDone_.wait(lock, stop, [&] { return flight->done; });
  }
  --flight->waiters;
  if (!finished) return Fail(request.cancel.Err().empty() ? Error(kContextCanceled) : request.cancel.Err());
  const SystemTime now = cache_->clock_->Now();
  // The state is tested again because an invalidation or expiry may fall between the leader's
  // publishing and this thread regaining the lock.
  if (flight->response && flight->generation == cache_->generation_ && !cache_->closed_ &&
      flight->response->expires > now) {
    ++cache_->status_.coalesced;
    auto stored = flight->response;
    lock.unlock();
    return stored->response("COALESCED", now);
  }
  lock.unlock();
  if (owner_.Done()) return Fail(owner_.Err());
  if (request.cancel.Done()) return Fail(request.cancel.Err());
  // Waiters left without a shared answer each ask the backend themselves instead of queueing
  // behind a new leader.
  return base_->RoundTrip(request);
}

}  // namespace quarnel::webapps::web
