/*
 * Runs many HTTP GETs on the calling thread by driving a curl multi handle in a loop. Indexes of
 * URLs wait in a queue; startMore turns them into slots, each owning one easy handle's state, and
 * the loop lets curl work, collects finished transfers, refills the free places and polls. Curl
 * hands a slot back through its private pointer, and drop is the one place where a transfer is
 * taken apart. The number of slots is bounded by the descriptors the process has left.
 */
#include "base/net/parallel_get.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

namespace quarnel::net {

namespace detail {
// An empty result makes the caller fall back to curl's own error text.
std::string curlFailureKind(int rc, long osErrno, std::string_view detail, std::string_view url);
void curlGlobalInit();
}  // namespace detail

namespace {

// Allocated one by one on the heap, because curl keeps raw pointers to it while the live vector
// grows and shrinks. It doesn't free its easy handle itself; drop does.
struct slot {
  std::string url;
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  CURL* easy = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<slot*>(user);
  const size_t len = size * n;
  // An answer of exactly the limit passes: with limit 100 and 90 bytes held, 10 more are taken and
  // 11 end the transfer. Curl reports that as a write error, and tooLarge tells the cause.
  if (s->body.size() + len > s->limit) {
    s->tooLarge = true;
    return 0;  // ends this transfer
  }
  s->body.append(data, len);
  return len;
}

// Transfers started in one pass of the loop. Each request's time limit runs from its start on,
// and this one thread also makes every connection of the others: starting hundreds at once
// would spend a good part of the first requests' limits before their answers were even read
// (on a busy machine, all of it). In passes of this size the first requests are served
// between starts.
constexpr size_t kStartsPerPass = 32;

// The count includes the "." and ".." entries and the descriptor of the listing itself, so it runs
// slightly high. It is 0 when the folder can't be opened.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

size_t parallelGetCapForDescriptors(size_t requested) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::max<size_t>(requested, 1);
  const size_t used = openDescriptors() + 64;
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 1024 and 40
  // entries counted, used is 104 and 920 places are left.
  const size_t left = rl.rlim_cur > used ? static_cast<size_t>(rl.rlim_cur) - used : 0;
  return std::max<size_t>(1, std::min(requested, left));
}

Status RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(Error::System("getrlimit", errno));
  // An unprivileged process may raise its soft limit up to the hard one, so no special rights are
  // needed.
  if (rl.rlim_cur == rl.rlim_max) return Ok();
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(Error::System("setrlimit", errno));
  return Ok();
}

Result<ParallelGetOutcome> RunParallelGets(const ParallelGetRequest& request) {
  detail::curlGlobalInit();
  ParallelGetOutcome out;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return Fail("curl_multi_init failed");
  // The cap is at least 1; with 0 startMore would start nothing.
  const size_t cap = parallelGetCapForDescriptors(std::max<size_t>(request.max_in_flight, 1));
  const auto accept = request.accept ? request.accept : [](const ParallelGetAnswer& a) { return a.status == 200; };
  const bool bounded = request.deadline.count() > 0;
  const auto until = std::chrono::steady_clock::now() + (bounded ? request.deadline : std::chrono::milliseconds(0));

  std::deque<size_t> waiting;
  for (size_t i = 0; i < request.urls.size(); ++i) waiting.push_back(i);
  std::vector<std::unique_ptr<slot>> live;  // the transfers in flight
  // The order matters: the handle leaves the multi handle, is freed, and only then the slot it
  // points to is destroyed. The pointer passed in is dangling afterwards.
  auto drop = [&](slot* s) {
    curl_multi_remove_handle(multi.get(), s->easy);
    curl_easy_cleanup(s->easy);
    live.erase(std::find_if(live.begin(), live.end(), [&](const auto& p) { return p.get() == s; }));
  };
  auto startMore = [&] {
    for (size_t n = 0; n < kStartsPerPass && live.size() < cap && !waiting.empty(); ++n) {
      auto s = std::make_unique<slot>();
      s->url = request.urls[waiting.front()];
      waiting.pop_front();
      s->limit = request.max_answer_bytes;
      s->easy = curl_easy_init();
      if (s->easy == nullptr) {
        // A handle that couldn't be made is listed as a failure but not counted as started.
        out.failures.push_back(s->url + ": curl_easy_init failed");
        continue;
      }
      const long limit = static_cast<long>(request.per_request_timeout.count());
      curl_easy_setopt(s->easy, CURLOPT_URL, s->url.c_str());
      // Keeps curl from using signals for time-outs, which isn't safe in a program with several
      // threads.
      curl_easy_setopt(s->easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(s->easy, CURLOPT_PROXY, "");
      // The pattern matches every host, so proxy settings from the environment don't apply.
      curl_easy_setopt(s->easy, CURLOPT_NOPROXY, "*");
      // Following redirects is off by default in curl, so a 302 arrives as an ordinary answer and
      // goes to the accept test.
      curl_easy_setopt(s->easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(s->easy, CURLOPT_TIMEOUT_MS, limit);
      curl_easy_setopt(s->easy, CURLOPT_CONNECTTIMEOUT_MS, limit);
      curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, s.get());
      curl_easy_setopt(s->easy, CURLOPT_PRIVATE, s.get());
      curl_multi_add_handle(multi.get(), s->easy);
      live.push_back(std::move(s));
      ++out.started;
    }
  };

  startMore();
  while (!live.empty()) {
    // Tested before the deadline, so a run that meets both at once reports only stopped.
    if (request.stop.stop_requested()) {
      out.stopped = true;
      break;
    }
    if (bounded && std::chrono::steady_clock::now() >= until) {
      out.deadlineReached = true;
      break;
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
      // Copied now, because the message is no longer valid once drop removes the handle.
      const CURLcode rc = msg->data.result;
      ++out.finished;
      if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
        // The body is moved out, since the slot is dropped whether or not the answer is accepted.
        ParallelGetAnswer answer{s->url, static_cast<int>(status), std::move(s->body)};
        if (accept(answer)) {
          out.accepted = std::move(answer);
          drop(s);
          // Leaves only the message loop; the test after it ends the run, and the transfers still
          // live are dropped at the end.
          break;
        }
      } else if (s->tooLarge) {
        out.failures.push_back(s->url + ": response too large");
      } else {
        long osErrno = 0;
        curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &osErrno);
        const std::string detail = curl_easy_strerror(rc);
        std::string kind = detail::curlFailureKind(rc, osErrno, detail, s->url);
        out.failures.push_back(s->url + ": " + (kind.empty() ? detail : kind));
      }
      drop(s);
    }
    if (out.accepted) break;
    // Fills the places just freed before polling, so that they don't stay idle for a whole wait.
    startMore();
    if (live.empty()) break;
    // Short waits, so that a stop or the deadline is seen soon; none while requests wait for
    // a free place to start.
    int waitMS = !waiting.empty() && live.size() < cap ? 0 : 50;
    if (bounded) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // With 20 ms left the wait shrinks from 50 to 20, and past the deadline it is 0. Clamping
      // before the cast keeps a long deadline from overflowing int.
      waitMS = std::min(waitMS, static_cast<int>(std::clamp<int64_t>(rest.count(), 0, 50)));
    }
    // Returns early when a socket becomes ready, so the wait is an upper bound.
    curl_multi_poll(multi.get(), nullptr, 0, waitMS, nullptr);
  }
  while (!live.empty()) drop(live.back().get());
  return out;
}

}  // namespace quarnel::net
