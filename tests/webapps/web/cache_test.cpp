// The response cache over a scripted in-process backend on a fake clock: time to live, hits
// and expiry, what empties the cache and what passes it by, merged identical GETs (the
// backend holds its answer until the waiters show) and keys whose answers cannot be shared,
// the bounds, and the stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/net/file_serving.h"
#include "webapps/web/cache.h"

namespace quarnel::webapps::web {
namespace {

using namespace std::chrono_literals;

// A fixed start makes ages and expiry exact numbers; the clock of the fixture and the table of
// lifetimes both count from it.
SystemTime start() { return ParseRFC3339("2026-06-01T00:00:00Z").value(); }

class StringBody final : public net::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Copies at most n bytes from where the last call stopped. Once everything is handed out k is 0,
  // and that zero is the end of the body for readAll.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Collects until a read gives zero bytes or an error. An error is not reported: the caller gets
// what came before it, so a broken body shows up as a mismatch in the text.
std::string readAll(net::BodySource& b) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = b.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Answers by path from a script; counts requests per path; can hold every answer.
class ScriptedBackend final : public net::RoundTripper {
 public:
  // An empty header list does not mean an answer without headers: RoundTrip then fills in JSON
  // with max-age=120. A route given only a body is therefore storable.
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "{\"ok\":true}";
  };
  // A path without an entry gets the default Reply. Tests write this map without the lock, so they
  // change it only while no request is running.
  std::map<std::string, Reply> routes;

  // Counts the request before it blocks, so a test can see that a held request has arrived. The
  // answer is chosen only after release, and copied so that the response is built without the
  // lock.
  Result<net::BackendResponse> RoundTrip(net::OutRequest& r) override {
    const std::string path = r.Path();
    std::unique_lock lock(mu_);
    ++counts_[path];
    ++total_;
    // Wakes waitTotal, which sleeps on the same condition variable as the held requests. Both use
    // predicates, so a wakeup meant for the other side is harmless.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    Reply reply = routes.count(path) ? routes[path] : Reply{};
    lock.unlock();
    net::BackendResponse res;
    res.status = reply.status;
    if (reply.headers.empty()) reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=120"}};
    for (auto& [k, v] : reply.headers) res.headers.Add(k, v);
    res.body = std::make_unique<StringBody>(reply.body);
    return res;
  }
  int count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  // Turning the hold off releases every request blocked in RoundTrip at once; turning it on
  // affects only requests that have not yet passed the wait.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // The total covers all paths and is never reset, so a test passes the running sum since its
  // start, not the number of new requests. A timeout fails the test but returns only from this
  // helper.
  void waitTotal(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return total_ >= n; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  bool hold_ = false;
};

// When the transport fails, only error is filled and ok stays false. An empty label on an answered
// request means that the cache put no label on it.
struct Got {
  bool ok = false;
  std::string error;
  int status = 0;
  std::string label, age, body;
};

class WebCacheTest : public ::testing::Test {
 protected:
  WebCacheTest() : cache_(&clock_), transport_(&backend_, &cache_, CancelToken(owner_.get_token())) {}

  // Sends one request through the caching transport and drains its body before returning. It
  // touches no fixture state of its own, so tests call it from several threads at once.
  Got get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
          const std::string& method = "GET") {
    net::OutRequest r;
    r.method = method;
    r.address = "127.0.0.1:9";
    r.target = target;
    r.host = "127.0.0.1:8";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    auto res = transport_.RoundTrip(r);
    Got g;
    if (!res) {
      g.error = res.error().text();
      return g;
    }
    g.ok = true;
    g.status = res->status;
    g.label = res->headers.Get("X-Quarnel-Cache");
    g.age = res->headers.Get("Age");
    g.body = readAll(*res->body);
    res->body->Close();
    return g;
  }
  // Polls in real time, because the fake clock does not move by itself. It waits for at least n
  // waiters and then demands exactly n, so one too many fails as well.
  void waitWaiters(int n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (cache_.waitersForTest() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(cache_.waitersForTest(), n);
  }

  // Members are built in this order: the cache needs the clock, and the transport needs the
  // backend, the cache and a token from owner_. Moving transport_ above owner_ would take a token
  // from an object not yet constructed.
  FakeClock clock_{start()};
  std::stop_source owner_;
  ScriptedBackend backend_;
  webResponseCache cache_;
  webCachedTransport transport_;
};

TEST(WebCacheTTLTest, TimeToLive) {
  const SystemTime now = start();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Expected lifetime in seconds; 0 stands for an answer that must not be stored.
    int64_t ttl;
  };
  const std::string json = "application/json";
  // A lifetime is max-age less the age, at most 60: 120 gives 60, and 30 with Age 10 gives 20. The
  // larger of Age and the time since Date counts, so 90 with Age 10 and a Date 40 s back gives 50.
  // A max-age of 4294967296 is refused, not cut to 60.
  const std::vector<Case> cases = {
      {"max-age 120", {{"Content-Type", json}, {"Cache-Control", "max-age=120"}}, 200, 60},
      {"max-age 30, Age 10", {{"Content-Type", json}, {"Cache-Control", "max-age=30"}, {"Age", "10"}}, 200, 20},
      {"Date 40 s old", {{"Content-Type", json}, {"Cache-Control", "max-age=90"}, {"Age", "10"},
                         {"Date", net::FormatHTTPTime(now - 40s)}}, 200, 50},
      {"quoted, two fields", {{"Content-Type", json}, {"Cache-Control", "public"}, {"Cache-Control", "max-age=\"45\""}}, 200, 45},
      {"problem+json", {{"Content-Type", "application/problem+json; charset=utf-8"}, {"Cache-Control", "max-age=10"}}, 200, 10},
      {"max-age 0", {{"Content-Type", json}, {"Cache-Control", "max-age=0"}}, 200, 0},
      {"no max-age", {{"Content-Type", json}}, 200, 0},
      {"max-age too big", {{"Content-Type", json}, {"Cache-Control", "max-age=4294967296"}}, 200, 0},
      {"age past max-age", {{"Content-Type", json}, {"Cache-Control", "max-age=10"}, {"Age", "10"}}, 200, 0},
      {"no-cache", {{"Content-Type", json}, {"Cache-Control", "max-age=60, no-cache"}}, 200, 0},
      {"no-store", {{"Content-Type", json}, {"Cache-Control", "max-age=60, No-Store"}}, 200, 0},
      {"Set-Cookie", {{"Content-Type", json}, {"Cache-Control", "max-age=60"}, {"Set-Cookie", "a=1"}}, 200, 0},
      {"Vary *", {{"Content-Type", json}, {"Cache-Control", "max-age=60"}, {"Vary", "Accept, *"}}, 200, 0},
      {"gzip", {{"Content-Type", json}, {"Cache-Control", "max-age=60"}, {"Content-Encoding", "gzip"}}, 200, 0},
      {"disposition", {{"Content-Type", json}, {"Cache-Control", "max-age=60"}, {"Content-Disposition", "attachment"}}, 200, 0},
      {"HTML", {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=60"}}, 200, 0},
      {"image", {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=60"}}, 200, 0},
      {"status 201", {{"Content-Type", json}, {"Cache-Control", "max-age=60"}}, 201, 0},
  };
  for (const auto& c : cases) {
    net::BackendResponse r;
    r.status = c.status;
    // Fields are added one by one, so a case can carry the same name twice, as the one with two
    // Cache-Control fields does.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(webCacheTTL(r, now).first.count(), c.ttl) << c.name;
  }
  // Names come out in lower case, with blanks and quotes stripped from the values; a directive
  // without a value maps to an empty string.
  auto d = webCacheDirectives(" Max-Age=\"5\" , no-cache,private=x");
  EXPECT_EQ(d["max-age"], "5");
  EXPECT_EQ(d["no-cache"], "");
  EXPECT_EQ(d["private"], "x");
}

TEST_F(WebCacheTest, HitsAgeAndExpiry) {
  Got first = get("/data");
  EXPECT_EQ(first.label, "MISS");
  EXPECT_EQ(first.age, "0");
  clock_.Advance(7s);
  Got second = get("/data");
  EXPECT_EQ(second.label, "HIT");
  EXPECT_EQ(second.status, 200);
  // The backend sent no Age, so the 7 is the time the entry has spent in the cache.
  EXPECT_EQ(second.age, "7");
  EXPECT_EQ(second.body, "{\"ok\":true}");
  EXPECT_EQ(backend_.count("/data"), 1);
  // Another query or another header is another key.
  EXPECT_EQ(get("/data?x=1").label, "MISS");
  EXPECT_EQ(get("/data", {{"Cookie", "a=1"}}).label, "MISS");
  // The forwarded address is left out of the key, so this request finds the entry stored by the
  // first one.
  EXPECT_EQ(get("/data", {{"X-Forwarded-For", "1.2.3.4"}}).label, "HIT");
  // Past its time to live the entry goes: not an eviction.
  clock_.Advance(60s);
  // The clock stands at 67 s. The first entry is 67 s old, and the two stored at 7 s are exactly
  // 60 s old, which already counts as expired.
  EXPECT_EQ(get("/data").label, "MISS");
  auto s = cache_.snapshot();
  EXPECT_EQ(s.hits, 2u);
  // The misses are the first request, the one with a query, the one with a cookie, and the refetch
  // after expiry.
  EXPECT_EQ(s.misses, 4u);
  EXPECT_EQ(s.evictions, 0u);
  EXPECT_EQ(s.entries, 1);  // the store dropped the other two, expired at the same moment

  backend_.routes["/page"] = {200, {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=60"}}, "<p>"};
  EXPECT_EQ(get("/page").label, "BYPASS");
  EXPECT_EQ(get("/page").label, "BYPASS");
  EXPECT_EQ(backend_.count("/page"), 2);
}

TEST_F(WebCacheTest, WhatEmptiesTheCacheAndWhatPassesItBy) {
  ASSERT_EQ(get("/data").label, "MISS");
  // Passed by: no label, cache untouched.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> bypass = {
      {"GET", {{"If-None-Match", "\"x\""}}},
      {"GET", {{"Range", "bytes=0-1"}}},
      {"GET", {{"Accept", "text/event-stream"}}},
      {"GET", {{"Cache-Control", "no-store"}}},
      {"HEAD", {}},
      {"OPTIONS", {}},
  };
  for (const auto& [method, headers] : bypass) {
    Got g = get("/data", headers, method);
    EXPECT_EQ(g.label, "") << method << " " << (headers.empty() ? "" : headers[0].first);
    EXPECT_EQ(cache_.snapshot().entries, 1) << method;
  }
  // One fetch filled the cache and each of the six requests above went through to the backend,
  // HEAD and OPTIONS included.
  EXPECT_EQ(backend_.count("/data"), 7);

  // Asking for fresh data empties the cache; the fresh answer is stored.
  for (const auto& h : std::vector<std::pair<std::string, std::string>>{
           {"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=0"}, {"Pragma", "NO-CACHE"}}) {
    // A miss in every round, because the fresh request of the round before threw this entry out.
    ASSERT_EQ(get("/other").label, "MISS");
    EXPECT_EQ(cache_.snapshot().entries, 2);
    EXPECT_EQ(get("/data", {h}).label, "MISS") << h.second;
    EXPECT_EQ(cache_.snapshot().entries, 1) << h.second;
    // A plain request hits what the fresh request stored, so the header that asked for fresh data
    // is not part of the key.
    EXPECT_EQ(get("/data").label, "HIT") << h.second;
    EXPECT_EQ(get("/data", {{"Cache-Control", "max-age="}}).label, "HIT") << "an empty max-age does not count";
  }

  // Another method: emptied before and after.
  Got post = get("/data", {}, "POST");
  EXPECT_EQ(post.label, "");
  EXPECT_EQ(cache_.snapshot().entries, 0);
  EXPECT_EQ(get("/data").label, "MISS");
  // With false the cache is emptied but keeps working, as the next miss shows.
  cache_.invalidate(false);
  EXPECT_EQ(get("/data").label, "MISS");
}

TEST_F(WebCacheTest, IdenticalGetsShareOneFetch) {
  backend_.hold(true);
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<Got> got(10);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = get("/data"); });
  backend_.waitTotal(1);
  for (int i = 1; i < 10; ++i) threads.emplace_back([&, i] { got[i] = get("/data"); });
  // All nine must be waiting before the release; a late one would find the stored entry and be
  // labelled HIT.
  waitWaiters(9);
  backend_.hold(false);
  for (auto& t : threads) t.join();
  int miss = 0, coalesced = 0;
  for (const auto& g : got) {
    EXPECT_EQ(g.body, "{\"ok\":true}");
    miss += g.label == "MISS";
    coalesced += g.label == "COALESCED";
  }
  EXPECT_EQ(miss, 1);
  EXPECT_EQ(coalesced, 9);
  EXPECT_EQ(backend_.count("/data"), 1);
  auto s = cache_.snapshot();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.coalesced, 9u);

  // An invalidation during the flight: the waiters forward their own requests.
  cache_.invalidate(false);
  backend_.hold(true);
  std::vector<Got> again(3);
  threads.clear();
  threads.emplace_back([&] { again[0] = get("/data"); });
  // Request 0 must own the fetch before the others start, since the labels below depend on who
  // came first. The total is 2 because the first round used one.
  backend_.waitTotal(2);
  for (int i = 1; i < 3; ++i) threads.emplace_back([&, i] { again[i] = get("/data"); });
  waitWaiters(2);
  cache_.invalidate(false);
  backend_.hold(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(again[0].label, "MISS");
  EXPECT_EQ(again[1].label, "");
  EXPECT_EQ(again[2].label, "");
  // One from the first round, one for the held fetch, and one for each of the two waiters that
  // would not take an answer begun before the invalidation.
  EXPECT_EQ(backend_.count("/data"), 4);
  // The held fetch is still labelled MISS, but its answer is not stored, as the cache was emptied
  // while it was under way.
  EXPECT_EQ(cache_.snapshot().entries, 0);

  // Past the flight limit requests go uncached.
  cache_.maxFlights = 1;
  backend_.hold(true);
  std::thread first([&] { again[0] = get("/a"); });
  // Four requests came before, so the fifth is /a. Once it is held at the backend it occupies the
  // only flight, and /b has to go on without one.
  backend_.waitTotal(5);
  std::thread second([&] { again[1] = get("/b"); });
  backend_.waitTotal(6);
  backend_.hold(false);
  first.join();
  second.join();
  EXPECT_EQ(again[0].label, "MISS");
  EXPECT_EQ(again[1].label, "");
}

// A key whose last answer could not be stored: a request that finds its next fetch in
// progress goes to the backend at once instead of waiting behind it. Once the key's answer is
// storable again, identical GETs share one fetch as before.
TEST_F(WebCacheTest, AKeyAnsweredUnstorableDoesNotHoldItsRequestsBehindItsFetch) {
  backend_.routes["/live"] = {200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, "{\"n\":1}"};
  // This answer marks the key as unstorable; without it the second request below would wait behind
  // the first.
  EXPECT_EQ(get("/live").label, "BYPASS");
  backend_.hold(true);
  Got first, second;
  std::thread a([&] { first = get("/live"); });
  backend_.waitTotal(2);
  std::thread b([&] { second = get("/live"); });
  // The second request reaches the backend while the first is still held there.
  backend_.waitTotal(3);
  EXPECT_EQ(cache_.waitersForTest(), 0);
  backend_.hold(false);
  a.join();
  b.join();
  EXPECT_EQ(first.label, "BYPASS");
  EXPECT_EQ(second.label, "");
  EXPECT_EQ(second.body, "{\"n\":1}");

  backend_.routes["/live"] = {};  // storable from now on
  EXPECT_EQ(get("/live").label, "MISS");
  // Drops the entry just stored so that the next request fetches again; the key stays shareable,
  // as the waiter below shows.
  cache_.invalidate(false);
  backend_.hold(true);
  std::thread c([&] { first = get("/live"); });
  backend_.waitTotal(5);
  std::thread d([&] { second = get("/live"); });
  waitWaiters(1);
  backend_.hold(false);
  c.join();
  d.join();
  EXPECT_EQ(first.label, "MISS");
  EXPECT_EQ(second.label, "COALESCED");
  EXPECT_EQ(backend_.count("/live"), 5);
}

TEST_F(WebCacheTest, BoundsAndTheStop) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(get("/k" + std::to_string(i)).label, "MISS");
  ASSERT_EQ(get("/k0").label, "HIT");  // /k1 is now the least recently used
  ASSERT_EQ(get("/k256").label, "MISS");
  auto s = cache_.snapshot();
  EXPECT_EQ(s.entries, 256);
  EXPECT_EQ(s.evictions, 1u);
  // Fetching /k1 again pushes out the oldest entry, now /k2, so /k0 survives for the next check.
  EXPECT_EQ(get("/k1").label, "MISS");
  EXPECT_EQ(get("/k0").label, "HIT");

  // The byte budget evicts by size.
  cache_.invalidate(false);
  backend_.routes["/big"] = {200, {}, std::string(1000, 'x')};
  backend_.routes["/big2"] = {200, {}, std::string(1000, 'y')};
  ASSERT_EQ(get("/big").label, "MISS");
  // Leaves 500 bytes of room beside /big, too little for a second body of 1000. Storing /big2 must
  // push /big out, yet fits by itself.
  cache_.maxBytes = cache_.snapshot().bytes + 500;
  ASSERT_EQ(get("/big2").label, "MISS");
  EXPECT_EQ(cache_.snapshot().entries, 1);
  EXPECT_EQ(get("/big").label, "MISS");
  // 32 MiB, wide enough that the 3 MiB body below is turned away by the limit for one entry and
  // not by the tightened budget.
  cache_.maxBytes = 33'554'432;

  // A body over the entry limit reaches the page whole and is not stored.
  backend_.routes["/huge"] = {200, {}, std::string(3 << 20, 'z')};
  Got huge = get("/huge");
  EXPECT_EQ(huge.label, "BYPASS");
  EXPECT_EQ(huge.body.size(), size_t{3} << 20);
  EXPECT_EQ(get("/huge").label, "BYPASS");

  // The stop: counters stay, nothing stored, lookups fail.
  const uint64_t misses = cache_.snapshot().misses;
  // With true the cache is closed for good in this test: the next GET fails even though the owner
  // has not yet asked to stop.
  cache_.invalidate(true);
  s = cache_.snapshot();
  EXPECT_EQ(s.misses, misses);
  EXPECT_EQ(s.entries, 0);
  EXPECT_EQ(s.bytes, 0);
  EXPECT_EQ(get("/k0").error, "context canceled");
  owner_.request_stop();
  // A POST is not looked up in the cache, so this one is tried after the owner's token has fired.
  EXPECT_EQ(get("/k0", {}, "POST").error, "context canceled");
  // Only the very first fetch of /k0 reached the backend: its later GETs were hits, and the two
  // requests after the stop ended before it.
  EXPECT_EQ(backend_.count("/k0"), 1);
}

}  // namespace
}  // namespace quarnel::webapps::web
