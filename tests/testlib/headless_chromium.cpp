/*
 * Runs a headless Chromium as a child process and drives it with DevTools commands sent over a
 * pair of pipes. Start must succeed first. OpenTab then yields a session id, and that id selects
 * the tab in Evaluate, WaitUntil, PageState and Traffic. Requests go out through Command and
 * return their answer to the caller, while events arrive separately in OnEvent, which files them
 * per session in traffic_ under traffic_mu_. WaitUntil is built on Evaluate, and PageState joins
 * what the page says of itself with the recorded traffic, to explain a page that did not load.
 */
#include "testlib/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"

namespace quarnel::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline that has passed never turns into a negative timeout. Fractions
// are cut off: 0.9 ms left counts as 0.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left < 0ms ? 0ms : left;
}

}  // namespace

// An empty string means chromium was found on PATH; the program is not launched to find out.
std::string ChromiumUnavailable() {
  if (!LookPath("chromium")) return "chromium is not installed (run scripts/setup.sh)";
  return "";
}

Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::Start() {
  auto program = LookPath("chromium");
  if (!program) return Fail(program.error());
  int to_browser[2], from_browser[2];
  // Close-on-exec keeps these descriptors out of other programs the test process starts. A stray
  // copy of a write end would keep its reader from ever seeing end of file.
  if (pipe2(to_browser, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  if (pipe2(from_browser, O_CLOEXEC) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // Created before the options because the profile folder it owns goes onto the command line.
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());

  proc::SpawnOptions o;
  o.path = *program;
  o.argv = {
      *program,
      "--headless",
      // The tests run as root, where Chromium's own sandbox cannot start.
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--remote-debugging-pipe",
      "--user-data-dir=" + browser->profile_.path(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
      "--disable-breakpad",
      "--no-pings",
      "--mute-audio",
      // Loopback only: no other name resolves, and any other address goes to a dead proxy.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "--proxy-server=http://127.0.0.1:9",
      "about:blank",
  };
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  // The order matters: with --remote-debugging-pipe Chromium reads commands from descriptor 3 and
  // writes answers to descriptor 4, so the read end comes first.
  o.extra_fds = {to_browser[0], from_browser[1]};
  // Whether or not the spawn succeeds, the browser's two ends are closed here afterwards. If this
  // process kept the write end of from_browser, it would see no end of file when the browser
  // exits.
  auto child = proc::Spawn(o);
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  if (!child) {
    ::close(to_browser[1]);
    ::close(from_browser[0]);
    return Fail(child.error());
  }
  browser->child_ = std::move(*child);
  // Events of the tabs' network and console are kept to describe a page that never loaded.
  HeadlessChromium* self = browser.get();
  // The callback holds a plain pointer to the browser object. It stays valid when Start returns,
  // since moving the unique_ptr does not move the object.
  auto pipe = DevToolsPipe::Open(
      to_browser[1], from_browser[0],
      [self](const std::string& method, const json& params, const std::string& session) {
        self->OnEvent(method, params, session);
      },
      {});
  if (!pipe) return Fail(pipe.error());
  browser->pipe_ = std::move(*pipe);
  // A slow, loaded machine may take a while to bring the browser up.
  if (auto version = browser->Command("Browser.getVersion", json::object(), "", 60s); !version) {
    // A successful spawn shows only that a process exists; an answer to the version call shows
    // that it takes commands. Returning here destroys browser, and its destructor ends the
    // process.
    return Fail(Error::Wrap("start headless chromium: ", version.error()));
  }
  return browser;
}

// Ends the browser in steps: a polite close with up to 10 s for the answer, then up to 20 s for
// the exit, then a kill of the whole group and a wait that reaps the child.
HeadlessChromium::~HeadlessChromium() {
  if (child_.pid() > 0 && !child_.waited()) {
    (void)Command("Browser.close", json::object(), "", 10s);
  }
  // The pipe's callback uses this object, so the pipe goes first, while traffic_ and its mutex
  // still exist.
  pipe_.reset();
  if (child_.pid() > 0 && !child_.waited()) {
    auto ended = child_.WaitFor(20s);
    if (!ended || !*ended) {
      (void)proc::SignalGroup(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  // Helpers the browser left behind in its group.
  if (child_.pid() > 0) (void)proc::SignalGroup(child_.pid(), SIGKILL);
}

// Waits for the answer or the timeout. An empty session addresses the browser itself, a session id
// from OpenTab addresses that tab.
Result<json> HeadlessChromium::Command(const std::string& method, const json& params, const std::string& session,
                                       std::chrono::milliseconds timeout) {
  return pipe_->Call(method, params, session, timeout);
}

Result<std::string> HeadlessChromium::OpenTab(const std::string& url) {
  // The tab starts blank and goes to url once its network and console events are on.
  auto target = Command("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return Fail(target.error());
  // With flatten, the tab's messages share the browser's pipe and are told apart by their session
  // id, which Command and OnEvent rely on.
  auto attached =
      Command("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return Fail(attached.error());
  std::string session = (*attached)["sessionId"].get<std::string>();
  {
    // The entry must exist before the events are switched on, because OnEvent drops events of a
    // session it does not find.
    std::lock_guard lock(traffic_mu_);
    traffic_[session];
  }
  for (const char* domain : {"Network.enable", "Runtime.enable", "Log.enable"}) {
    if (auto on = Command(domain, json::object(), session); !on) return Fail(on.error());
  }
  // Not awaited, as a tab opened at url is not: the caller waits for what the page shows.
  if (auto sent = pipe_->Send("Page.navigate", {{"url", url}}, session); !sent) return Fail(sent.error());
  return session;
}

void HeadlessChromium::OnEvent(const std::string& method, const json& params, const std::string& session) {
  if (!HasPrefix(method, "Network.") && !HasPrefix(method, "Runtime.") && !HasPrefix(method, "Log.")) return;
  std::lock_guard lock(traffic_mu_);
  auto tab = traffic_.find(session);
  if (tab == traffic_.end()) return;
  auto note_error = [&](std::string text) {
    tab->second.errors.push_back(std::move(text));
    // Keeps the newest 40 notes: the 41st pushes out the oldest.
    if (tab->second.errors.size() > 40) tab->second.errors.pop_front();
  };
  const std::string id = params.value("requestId", "");
  if (method == "Network.requestWillBeSent") {
    Request& r = tab->second.requests[id];
    // A redirect reuses the id: the request starts again at its new address.
    r = Request{};
    r.url = params.contains("request") ? params["request"].value("url", "") : "";
    r.sent = params.value("timestamp", 0.0);
  } else if (method == "Network.responseReceived") {
    auto it = tab->second.requests.find(id);
    // Answers to requests whose start was not recorded are ignored.
    if (it == tab->second.requests.end() || !params.contains("response")) return;
    const json& response = params["response"];
    it->second.answered = params.value("timestamp", 0.0);
    it->second.status = response.value("status", 0);
    it->second.reused = response.value("connectionReused", false);
    if (auto c = response.find("connectionId"); c != response.end()) {
      // A string id is taken as it is, since dump would add quotes; a number becomes its digits.
      it->second.connection = c->is_string() ? c->get<std::string>() : c->dump();
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    auto it = tab->second.requests.find(id);
    if (it == tab->second.requests.end()) return;
    it->second.ended = params.value("timestamp", 0.0);
    if (method == "Network.loadingFailed") {
      it->second.failure = params.value("errorText", "failed");
      if (params.value("canceled", false)) it->second.failure += " (canceled)";
    }
  } else if (method == "Runtime.exceptionThrown" && params.contains("exceptionDetails")) {
    const json& d = params["exceptionDetails"];
    // A thrown value such as a plain string has no description, so the general text of the event
    // is used instead.
    std::string text = d.contains("exception") ? d["exception"].value("description", "") : "";
    note_error("exception: " + (text.empty() ? d.value("text", "") : text));
  } else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
    std::string text;
    for (const auto& a : params.value("args", json::array())) text += " " + a.value("description", a.value("value", json()).dump());
    note_error("console.error:" + text);
  } else if (method == "Log.entryAdded" && params.contains("entry")) {
    const json& e = params["entry"];
    if (e.value("level", "") == "error" || e.value("level", "") == "warning") {
      note_error("log " + e.value("level", "") + ": " + e.value("text", "") + " " + e.value("url", ""));
    }
  }
}

std::string HeadlessChromium::Traffic(const std::string& session) {
  std::lock_guard lock(traffic_mu_);
  auto tab = traffic_.find(session);
  if (tab == traffic_.end()) return "";
  // Zero means no time known, here and in each request. The earliest send time becomes the zero
  // point of the listing.
  double first = 0;
  for (const auto& [id, r] : tab->second.requests) {
    if (r.sent > 0 && (first == 0 || r.sent < first)) first = r.sent;
  }
  // Timestamps are in seconds: with first at 12.25, a time of 12.5 prints as 250. A step that
  // never happened prints as "-".
  auto ms = [&](double t) { return t > 0 ? fmt::format("{:.0f}", (t - first) * 1000) : std::string("-"); };
  std::string out = fmt::format("\nrequests seen by the browser: {}", tab->second.requests.size());
  for (const auto& [id, r] : tab->second.requests) {
    // Requests that ended without failure are left out, though the total above counts them: of 12
    // requests with one still pending, the heading says 12 and one line follows.
    if (r.ended > 0 && r.failure.empty()) continue;
    out += fmt::format("\n  {} {}: sent {} answered {} (status {}, connection {}{}) ended {}{}", id, r.url, ms(r.sent),
                       ms(r.answered), r.status, r.connection.empty() ? "-" : r.connection,
                       r.reused ? ", reused" : "", ms(r.ended), r.failure.empty() ? "" : " failed: " + r.failure);
  }
  for (const auto& e : tab->second.errors) out += "\n  " + e;
  return out;
}

// A promise is awaited in the page, so the call answers only once it settles. An exception in the
// page becomes an error, just like a failed command.
Result<json> HeadlessChromium::Evaluate(const std::string& session, const std::string& expression,
                                        std::chrono::milliseconds timeout) {
  auto r = Command("Runtime.evaluate",
                   {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session,
                   timeout);
  if (!r) return Fail(r.error());
  if (r->contains("exceptionDetails")) {
    const json& d = (*r)["exceptionDetails"];
    std::string text = d.contains("exception") ? d["exception"].value("description", "") : "";
    return Fail("page script failed: " + (text.empty() ? d.value("text", "") : text));
  }
  // An expression that yields undefined has no value field and comes back as JSON null.
  return (*r)["result"].value("value", json());
}

std::string HeadlessChromium::PageState(const std::string& session) {
  auto state = Evaluate(session,
                        "({href: location.href, readyState: document.readyState, "
                        "status: document.getElementById('status')?.outerHTML ?? null, "
                        "requests: performance.getEntriesByType('resource').map((e) => e.name + ' ' + "
                        "Math.round(e.startTime) + '-' + Math.round(e.responseEnd))})");
  // The traffic is added even when the page cannot answer, as it was recorded outside the page.
  return (state ? state->dump() : "page state unknown: " + state.error().text()) + Traffic(session);
}

// The polling happens inside the page, every 20 ms, so one call normally covers the whole wait. An
// expression that throws, say on an element not there yet, counts as not true yet.
Status HeadlessChromium::WaitUntil(const std::string& session, const std::string& expression,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The text is pasted in as code, so it must be a single expression. Doubled braces are for fmt;
  // those within the expression need no doubling.
  const std::string waiter = fmt::format(
      "new Promise((resolve) => {{ const until = Date.now() + {}; const check = () => {{ let ok = false; "
      "try {{ ok = !!({}); }} catch (_) {{}} if (ok || Date.now() > until) resolve(ok); else setTimeout(check, 20); }}; "
      "check(); }})",
      Remaining(deadline).count(), expression);
  // Reported as it stands when the timeout is zero or less, as the loop then never runs.
  Error last("the condition never held");
  while (Clock::now() < deadline) {
    // The extra 5 s let the page's own "false" arrive before the call gives up: with a 10 s
    // timeout, the first call polls for about 10 s and may take about 15 s.
    auto r = Evaluate(session, waiter, Remaining(deadline) + 5s);
    if (r && *r == true) return Ok();
    if (r) {
      last = Error("the condition did not hold in time");
      continue;
    }
    // The page was replaced (a navigation or reload) while the check ran: check the new one.
    last = r.error();
    // A short pause keeps the loop from spinning while the new page comes up.
    std::this_thread::sleep_for(50ms);
  }
  return Fail(Error::Wrap(fmt::format("wait for {}: ", expression), last));
}

}  // namespace quarnel::testing
