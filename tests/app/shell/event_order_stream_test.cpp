// Events the program emits in one order reach a client of the headless shell's event stream in
// that order, also where the paced queue merges events of one kind: a phone's "disconnected"
// followed by the new session's "state" is never delivered state-first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

struct StreamedEvent {
  std::string name;
  json data;
};

// The events of a server-sent event stream text, in order.
std::vector<StreamedEvent> ParseStream(const std::string& text) {
  std::vector<StreamedEvent> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string_view block(text.data() + pos, end - pos);
    pos = end + 2;
    StreamedEvent ev;
    std::string data;
    while (!block.empty()) {
      size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (line.starts_with("event: ")) ev.name = std::string(line.substr(7));
      if (line.starts_with("data: ")) data = std::string(line.substr(6));
      block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    }
    if (ev.name.empty()) continue;
    if (auto parsed = ParseJSON(data)) ev.data = *parsed;
    out.push_back(std::move(ev));
  }
  return out;
}

TEST(EventOrderStream, DisconnectedIsNeverOvertakenByTheNextState) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  WriteFileOrDie(tmp.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
  auto app = NewApp("", {}, AppOptions{});
  HeadlessShellOptions options;
  options.frontend_dir = tmp.Sub("frontend");
  auto shell = HeadlessShell::Start(options, app->Bindings());
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*shell)->port());

  constexpr int kRepeats = 100;
  const std::string last = "event: test:done\n";
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base + "/events";
    req.timeout = 300s;
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    std::string seen;
    (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
      seen.append(chunk);
      size_t at = seen.find(last);
      return at == std::string::npos || seen.find("\n\n", at) == std::string::npos;
    });
    return seen;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*shell)->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ((*shell)->EventStreams(), 1u);
  app->startup(shell->get());

  // Each repeat: the old session's state, its end, the new session's state, emitted as fast
  // as the emitter can; the queue may merge states but must keep the emitter's order.
  int seq = 0;
  for (int i = 0; i < kRepeats; ++i) {
    app->Emit("phone-bridge:state", json{{"seq", ++seq}, {"session", i}});
    app->Emit("phone-bridge:disconnected", json{{"seq", ++seq}, {"session", i}});
    app->Emit("phone-bridge:state", json{{"seq", ++seq}, {"session", i + 1}});
  }
  app->Emit("test:done", json{{"seq", ++seq}});

  ASSERT_EQ(reader.wait_for(300s), std::future_status::ready);
  const auto events = ParseStream(reader.get());
  int lastSeq = 0;
  int disconnected = 0;
  int lastSession = -1;
  for (const auto& ev : events) {
    if (!ev.data.is_object() || !ev.data.contains("seq")) continue;
    const int s = ev.data["seq"].get<int>();
    EXPECT_GT(s, lastSeq) << ev.name << " delivered out of the emitted order";
    lastSeq = s;
    if (ev.name == "phone-bridge:disconnected") {
      ++disconnected;
      lastSession = ev.data["session"].get<int>();
    }
    if (ev.name == "phone-bridge:state") {
      // A state delivered after session i ended names a later session.
      EXPECT_GT(ev.data["session"].get<int>(), lastSession) << "state of an ended session after its end";
    }
  }
  EXPECT_EQ(disconnected, kRepeats) << "every disconnected is delivered";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "test:done");
  app->shutdown();
}

}  // namespace
}  // namespace quarnel::app
