// Round trip of a trivial script through the program's DevTools pipe client against
// playwright-core's page.evaluate on the same Chromium build: each side starts its own
// headless browser over --remote-debugging-pipe, opens one blank page, warms up, then times
// N sequential evaluations of "1 + 1". Prints the median and mean of each and the ratio.
//
//   devtools_roundtrip [--runs N]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/devtools_pipe.h"
#include "base/process.h"
#include "base/spawn.h"
#include "packages/archive/temp_dir.h"
#include "runtimes/tool_lookup.h"
#include "webapps/remote/cdp_browser.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both values are in microseconds.
struct Summary {
  double median = 0, mean = 0;
};

// Needs at least one sample, because it indexes and divides by the count. main gets here only
// after playwright has returned a non-empty list, and that fails when runs is zero or less. For
// 2000 samples the median is the element at index 1000.
Summary summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Summary s;
  s.median = us[us.size() / 2];
  s.mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  return s;
}

// Starts the browser, attaches to a blank page and returns one time per evaluation, or the first
// error met. The profile folder is held by a local, so it outlasts the browser on the normal path.
Result<std::vector<double>> ours(const std::string& chromium, int runs) {
  auto profile = packages::TempDir::Make("quarnel-bench-devtools-");
  if (!profile) return Fail(profile.error());
  int to[2], from[2];
  // Close-on-exec keeps the parent's ends out of the child, which should get only the two
  // descriptors listed in extra_fds.
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return Fail("pipe");
  proc::SpawnOptions o;
  o.path = chromium;
  o.argv = {chromium};
  for (auto& a : webapps::remote::cdpBrowserArguments({chromium, profile->path()}, ::geteuid() == 0, "")) o.argv.push_back(a);
  // A session of its own makes the browser a group leader, so the SignalGroup call at the end
  // reaches its helper processes and not this program.
  o.new_session = true;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  // The order matters: Chromium reads commands from descriptor 3 and writes its answers to
  // descriptor 4, so the reading end goes first.
  o.extra_fds = {to[0], from[1]};
  auto child = proc::Spawn(o);
  ::close(to[0]);
  ::close(from[1]);
  // Checked only after the child's ends are closed here, so they are released whether or not the
  // spawn worked. If this process kept from[1] open, it would not see the end of the stream when
  // the browser exits.
  if (!child) return Fail(child.error());
  auto pipe = DevToolsPipe::Open(to[1], from[0], {}, {});
  if (!pipe) return Fail(pipe.error());
  std::vector<double> us;
  // An empty session addresses the browser itself. This first call also waits for the browser to
  // start, hence the long limit.
  auto target = (*pipe)->Call("Target.createTarget", {{"url", "about:blank"}}, "", 60s);
  if (!target) return Fail(target.error());
  // With flatten, later messages carry the session id directly instead of being wrapped in another
  // command.
  auto attached = (*pipe)->Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return Fail(attached.error());
  const std::string session = (*attached)["sessionId"];
  const json params = {{"expression", "1 + 1"}, {"returnByValue", true}};
  // The same 50 warm-up calls as in the playwright script, so neither side is timed cold.
  for (int i = 0; i < 50; ++i) (void)(*pipe)->Call("Runtime.evaluate", params, session);
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    auto r = (*pipe)->Call("Runtime.evaluate", params, session);
    // A missing value reads as 0 and so fails too. The clock is read after this check, just as the
    // script compares v before it takes its second time.
    if (!r || (*r)["result"].value("value", 0) != 2) return Fail("evaluate failed");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  (void)(*pipe)->Call("Browser.close", json::object(), "", 10s);
  // Drops the client, then gives the browser time to leave by itself. The kill that follows takes
  // care of helpers left in the group, and the last wait reaps the child.
  pipe->reset();
  (void)child->WaitFor(10s);
  (void)proc::SignalGroup(child->pid(), SIGKILL);
  (void)child->Wait();
  return us;
}

Result<std::vector<double>> playwright(const std::string& chromium, int runs) {
  const std::string module = std::string(QUARNEL_SOURCE_DIR) + "/third_party/npm/node_modules/playwright-core";
  // Doubled braces come out of fmt as single ones. The two paths go in as JSON strings, which are
  // valid quoted JavaScript literals whatever characters they hold.
  const std::string script = fmt::format(R"JS(
const {{ chromium }} = require({0});
(async () => {{
  const browser = await chromium.launch({{ executablePath: {1}, args: process.getuid() === 0 ? ['--no-sandbox'] : [] }});
  const page = await browser.newPage();
  for (let i = 0; i < 50; i++) await page.evaluate('1 + 1');
  const out = [];
  for (let i = 0; i < {2}; i++) {{
    const t0 = process.hrtime.bigint();
    const v = await page.evaluate('1 + 1');
    if (v !== 2) throw new Error('evaluate failed');
    out.push(Number(process.hrtime.bigint() - t0) / 1000);
  }}
  await browser.close();
  console.log(out.join(' '));
}})().catch((e) => {{ console.error(e); process.exit(1); }});
)JS",
                                         json(module).dump(), json(chromium).dump(), runs);
  ProcessOptions o;
  o.program = "node";
  o.args = {"-e", script};
  // Covers the whole script, including the browser's launch and warm-up.
  o.timeout = 300s;
  // Keeps error text out of the output, which is parsed as numbers below.
  o.error_output = ErrorOutputMode::kSeparate;
  auto r = RunProcess(o);
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) return Fail("playwright-core run failed: " + r->error_output);
  std::vector<double> us;
  size_t pos = 0;
  const std::string& out = r->output;
  // stod skips leading blanks and counts them in used. For "12.5 13.1" with a newline after it,
  // the steps are 4 and 5 characters; then only the newline is left, stod throws and the loop
  // ends.
  while (pos < out.size()) {
    size_t used = 0;
    try {
      us.push_back(std::stod(out.substr(pos), &used));
    } catch (...) {
      break;
    }
    pos += used;
  }
  if (us.empty()) return Fail("playwright-core printed nothing");
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2000;
  // The bound leaves room for a value, so a trailing "--runs" without one is ignored. If the
  // option is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  auto chromium = quarnel::runtimes::FindChromium();
  if (!chromium) {
    fmt::print(stderr, "{}\n", chromium.error().message());
    return 1;
  }
  // The sides run one after the other, so the two browsers do not compete for the processor.
  auto a = ours(*chromium, runs);
  if (!a) {
    fmt::print(stderr, "DevTools pipe client: {}\n", a.error().message());
    return 1;
  }
  auto b = playwright(*chromium, runs);
  if (!b) {
    fmt::print(stderr, "playwright-core: {}\n", b.error().message());
    return 1;
  }
  auto sa = summarize(*a), sb = summarize(*b);
  fmt::print("Runtime.evaluate \"1 + 1\", {} sequential calls on one blank page\n", runs);
  fmt::print("  DevTools pipe client:   median {:8.1f} us  mean {:8.1f} us\n", sa.median, sa.mean);
  fmt::print("  playwright-core evaluate: median {:8.1f} us  mean {:8.1f} us\n", sb.median, sb.mean);
  // Below 1 means that the pipe client took less time.
  fmt::print("  ratio (ours / playwright): median {:.2f}  mean {:.2f}\n", sa.median / sb.median, sa.mean / sb.mean);
  return 0;
}
