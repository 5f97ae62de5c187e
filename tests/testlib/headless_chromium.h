// Debian's Chromium, headless, for tests that need a real browser to load pages: driven over
// the DevTools protocol on a pipe (--remote-debugging-pipe: messages are JSON texts ended by
// a NUL byte on descriptors 3 and 4), never on a debugging port.
//
// The browser reaches loopback only: every other host name fails to resolve and every other
// address goes to a proxy on a closed loopback port, and its background services are off.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/devtools_pipe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

// Why headless Chromium cannot be started here ("" when it can).
std::string ChromiumUnavailable();

class HeadlessChromium {
 public:
  // Starts the browser with a fresh profile in a temporary folder.
  static Result<std::unique_ptr<HeadlessChromium>> Start();
  // Closes the browser and ends its process group.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens a new tab (its own session storage) at url; the session id that addresses it. The
  // tab's requests and console errors are recorded from its first request on, for PageState.
  Result<std::string> OpenTab(const std::string& url);
  // Sends one protocol command to the browser (session "") or to a tab, and waits for its
  // answer: the "result" object, or the protocol's error.
  Result<json> Command(const std::string& method, const json& params, const std::string& session = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Evaluates a script expression in the tab's page, awaiting it when it is a promise; its
  // value (JSON-serialisable values only), or the exception it threw.
  Result<json> Evaluate(const std::string& session, const std::string& expression,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the expression is true in the tab's page. It is checked in the page on each
  // animation frame and evaluated again when a navigation replaced the page meanwhile.
  Status WaitUntil(const std::string& session, const std::string& expression,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What a failure should tell of the tab's page: its address, load state, the interface's
  // status line and the requests it made (start and end in milliseconds, end 0 while open);
  // then, as the browser's network layer saw them, the requests that never ended or failed,
  // and the console's errors.
  std::string PageState(const std::string& session);

 private:
  // One request of a tab, from the browser's network events.
  struct Request {
    std::string url;
    double sent = 0;            // monotonic seconds of the browser
    double answered = 0;        // 0 until the response head came
    int status = 0;
    bool reused = false;        // the response came on a kept-alive connection
    std::string connection;     // the connection's id, as the browser numbers them
    double ended = 0;           // 0 until finished or failed
    std::string failure;        // the network error, when it failed
  };
  struct TabTraffic {
    std::map<std::string, Request> requests;  // by the browser's request id
    std::deque<std::string> errors;           // console errors and exceptions, the latest kept
  };

  HeadlessChromium() = default;
  void OnEvent(const std::string& method, const json& params, const std::string& session);
  std::string Traffic(const std::string& session);

  std::mutex traffic_mu_;
  std::map<std::string, TabTraffic> traffic_;  // guarded by traffic_mu_: by session id

  TempDir profile_;
  proc::Child child_;
  std::unique_ptr<DevToolsPipe> pipe_;
};

}  // namespace quarnel::testing
