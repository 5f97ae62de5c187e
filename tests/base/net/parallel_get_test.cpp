// Many GET requests over one multi handle: the first accepted answer ends the run, two hits
// give one answer, the cap on requests in flight holds, oversized answers and refused
// connections are failures in the client's words, and a stop or the deadline ends a run of
// answers that never come.
#include "base/net/parallel_get.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/strings.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

// A loopback server answering with the handler.
std::unique_ptr<HttpServer> serve(Handler handler) {
  auto s = HttpServer::Listen({}, std::move(handler));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

std::string urlOf(const HttpServer& s, const std::string& path = "/resolve") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// A port nothing listens on.
int closedPort() {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.has_value());
  const int port = l->port();
  l->Close();
  return port;
}

// Holds its requests until released (or until the server closes).
struct heldServer {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int maxActive = 0;
  int arrived = 0;
  bool released = false;
  std::unique_ptr<HttpServer> server;

  heldServer() {
    server = serve([this](const HttpRequest&, ResponseWriter& w) {
      {
        std::unique_lock lock(mu);
        ++arrived;
        ++active;
        maxActive = std::max(maxActive, active);
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return released || w.Closed(); });
        --active;
      }
      (void)w.Send(HttpResponse::Text(404, "no"));
    });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ~heldServer() {
    release();
    server.reset();
  }
};

TEST(ParallelGet, FirstAcceptedAnswerEndsTheRun) {
  auto notFound = serve([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(404, "no")); });
  auto other = serve([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, R"({"code":"999999"})")); });
  auto hit = serve([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, R"({"code":"123456"})")); });
  auto big = serve([](const HttpRequest&, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, std::string(kParallelGetAnswerLimit + 1, 'x')));
  });
  heldServer slow;
  ASSERT_TRUE(notFound && other && hit && big && slow.server);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/resolve";

  ParallelGetRequest r;
  r.urls = {refused, urlOf(*notFound), urlOf(*big), urlOf(*other), urlOf(*slow.server), urlOf(*hit)};
  r.per_request_timeout = 60s;
  r.accept = [](const ParallelGetAnswer& a) { return a.status == 200 && a.body.find("123456") != std::string::npos; };
  auto out = RunParallelGets(r);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->accepted.has_value()) << JoinStrings(out->failures, "\n");
  EXPECT_EQ(out->accepted->url, urlOf(*hit));
  EXPECT_EQ(out->accepted->body, R"({"code":"123456"})");
  // The held request was dropped, not waited for.
  {
    std::lock_guard lock(slow.mu);
    EXPECT_FALSE(slow.released);
  }
  // Failures in the client's words, from a run that finds nothing.
  ParallelGetRequest failing;
  failing.urls = {refused, urlOf(*big), urlOf(*notFound)};
  auto failed = RunParallelGets(failing);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->accepted);
  EXPECT_EQ(failed->finished, 3u);
  std::vector<std::string> got = failed->failures;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {refused + ": connection refused", urlOf(*big) + ": response too large"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Two hits: one answer.
  ParallelGetRequest twice;
  twice.urls = {urlOf(*hit, "/a"), urlOf(*hit, "/b")};
  auto one = RunParallelGets(twice);
  ASSERT_TRUE(one && one->accepted);
  EXPECT_TRUE(one->accepted->url == urlOf(*hit, "/a") || one->accepted->url == urlOf(*hit, "/b"));

  // Nothing to ask: nothing found, nothing started.
  auto none = RunParallelGets({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->accepted);
  EXPECT_EQ(none->started, 0u);
}

TEST(ParallelGet, CapOnRequestsInFlight) {
  heldServer held;
  ASSERT_TRUE(held.server);
  ParallelGetRequest r;
  for (int i = 0; i < 10; ++i) r.urls.push_back(urlOf(*held.server, "/" + std::to_string(i)));
  r.max_in_flight = 3;
  r.per_request_timeout = 60s;
  ParallelGetOutcome out;
  std::thread runner([&] {
    auto o = RunParallelGets(r);
    ASSERT_TRUE(o);
    out = *o;
  });
  {
    std::unique_lock lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, 60s, [&] { return held.arrived >= 3; }));
  }
  held.release();
  runner.join();
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(out.started, 10u);
  EXPECT_EQ(out.finished, 10u);
  std::lock_guard lock(held.mu);
  EXPECT_EQ(held.arrived, 10);
  EXPECT_LE(held.maxActive, 3);
  EXPECT_GE(held.maxActive, 1);
}

TEST(ParallelGet, StopAndDeadlineEndARunOfAnswersThatNeverCome) {
  heldServer held;
  ASSERT_TRUE(held.server);
  ParallelGetRequest r;
  r.urls = {urlOf(*held.server, "/1"), urlOf(*held.server, "/2")};
  r.per_request_timeout = 60s;
  r.deadline = 200ms;
  auto late = RunParallelGets(r);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->deadlineReached);
  EXPECT_FALSE(late->accepted);

  std::stop_source stop;
  r.deadline = 0ms;
  r.stop = stop.get_token();
  std::thread stopper([&] {
    std::unique_lock lock(held.mu);
    held.cv.wait_for(lock, 60s, [&] { return held.arrived >= 4; });
    stop.request_stop();
  });
  auto stopped = RunParallelGets(r);
  stopper.join();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->accepted);
}

// In a namespace of the test's own, a network without a route and one whose route is
// marked unreachable fail at once, in the words callers look for (the runner and the single
// request alike).
TEST(ParallelGet, UnreachableNetworksAndHostsAreNamed) {
  quarnel::testing::NetNamespace ns;
  REQUIRE_COMPONENT(ns.why());
  ASSERT_TRUE(ns.Ip({"route", "add", "unreachable", "192.168.99.0/24"}));
  const std::string noRoute = "http://192.168.99.1:21853/resolve", noNetwork = "http://10.1.2.3:21853/resolve";
  std::vector<std::string> failures;
  std::string single;
  ASSERT_TRUE(ns.RunInside([&] {
    ParallelGetRequest r;
    r.urls = {noRoute, noNetwork};
    r.per_request_timeout = 30s;
    if (auto out = RunParallelGets(r)) failures = out->failures;
    ClientRequest one;
    one.url = noRoute;
    one.timeout = 30s;
    auto resp = DoRequest(one);
    single = resp ? "answered" : resp.error().text();
  }));
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{noNetwork + ": network is unreachable", noRoute + ": no route to host"}));
  EXPECT_NE(single.find("no route to host"), std::string::npos) << single;
}

TEST(ParallelGet, CapFollowsTheDescriptorsLeft) {
  EXPECT_EQ(parallelGetCapForDescriptors(1), 1u);
  EXPECT_GE(parallelGetCapForDescriptors(0), 1u);
  ASSERT_TRUE(RaiseDescriptorLimit());
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
  EXPECT_LE(parallelGetCapForDescriptors(1u << 30), static_cast<size_t>(rl.rlim_cur));
}

}  // namespace
}  // namespace quarnel::net
