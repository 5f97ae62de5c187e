// The server-to-client stream, tool-list notifications, cancellation of running calls and
// stopping the server under load, over real loopback connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "mcp_test_server.h"

namespace quarnel::mcp::testing {
namespace {

using namespace std::chrono_literals;

// Reads a session's event stream on a thread of its own and collects the JSON of each event.
class StreamReader {
 public:
  StreamReader(TestServer& server, const std::string& session, const std::string& token = kAliceToken) {
    thread_ = std::thread([this, url = server.Url(), session, token] {
      net::ClientRequest req;
      req.url = url;
      req.headers.Set("Accept", "text/event-stream");
      req.headers.Set("Authorization", "Bearer " + token);
      req.headers.Set("Mcp-Session-Id", session);
      req.timeout = 30s;
      auto r = net::DoStreamingRequest(req, [this](std::string_view chunk) {
        std::lock_guard lk(mu_);
        buffer_ += chunk;
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          for (const auto& line : Split(buffer_.substr(0, end), "\n")) {
            if (HasPrefix(line, "data: ")) events_.push_back(ParseJSON(line.substr(6)).value_or(json()));
          }
          buffer_.erase(0, end + 2);
        }
        cv_.notify_all();
        return true;
      });
      std::lock_guard lk(mu_);
      done_ = true;
      status_ = r ? r->status : -1;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }

  // The n-th event (from 0), waiting up to 10 s; null when none came.
  json Event(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return events_.size() > n || done_; });
    return events_.size() > n ? events_[n] : json(nullptr);
  }
  // Waits for the stream to end; its HTTP status (-1 for a transport failure).
  int Finish() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return done_; });
    return done_ ? status_ : 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<json> events_;
  bool done_ = false;
  int status_ = 0;
  std::thread thread_;
};

json Sentinel() { return json{{"jsonrpc", "2.0"}, {"method", "notifications/test/sentinel"}}; }

TEST(McpStreamTest, ToolChangesReachTheStreamOncePerBatch) {
  TestServer server;
  const std::string id = server.Initialize();
  ASSERT_FALSE(id.empty());
  StreamReader reader(server, id);

  std::vector<Tool> batch;
  for (const char* name : {"t1", "t2", "t3"}) {
    Tool t;
    t.name = name;
    t.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> { return ToolResult::Text("ok"); };
    batch.push_back(std::move(t));
  }
  ASSERT_TRUE(server.server().AddTools(std::move(batch)));
  EXPECT_EQ(reader.Event(0), (json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
  // Anything the batch caused beyond the one notice would come before this.
  jsonrpc::Message sentinel = jsonrpc::MakeNotification("notifications/test/sentinel");
  server.server().Broadcast(sentinel);
  EXPECT_EQ(reader.Event(1), Sentinel());

  // Removing is a change too; removing nothing is not.
  EXPECT_EQ(server.server().RemoveTools({"nope"}), 0u);
  EXPECT_EQ(server.server().RemoveTools({"t1", "t2"}), 2u);
  EXPECT_EQ(reader.Event(2)["method"], "notifications/tools/list_changed");
  server.server().Broadcast(sentinel);
  EXPECT_EQ(reader.Event(3), Sentinel());

  // A second stream on the same session is refused while the first is open.
  auto second = net::DoRequest([&] {
    net::ClientRequest req;
    req.url = server.Url();
    req.headers.Set("Accept", "text/event-stream");
    req.headers.Set("Authorization", std::string("Bearer ") + kAliceToken);
    req.headers.Set("Mcp-Session-Id", id);
    return req;
  }());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);

  // Ending the session ends its stream.
  auto del = server.Send("DELETE", id);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(reader.Finish(), 200);
}

TEST(McpStreamTest, StreamOfAnotherUserIsRefused) {
  TestServer server;
  const std::string id = server.Initialize();
  StreamReader reader(server, id, kBobToken);
  EXPECT_EQ(reader.Finish(), 403);
}

TEST(McpStreamTest, NoticesWaitForAStreamThatIsNotOpenYet) {
  TestServer server;
  const std::string id = server.Initialize();
  ASSERT_TRUE(server.server().RemoveTools({"echo"}) == 1);
  StreamReader reader(server, id);
  EXPECT_EQ(reader.Event(0)["method"], "notifications/tools/list_changed");
  server.Stop();
  reader.Finish();
}

// Starts a tools/call on a thread of its own; its response (or transport error) comes later.
class PendingCall {
 public:
  PendingCall(TestServer& server, std::string session, int id, std::string tool,
              std::chrono::milliseconds timeout = 20s) {
    thread_ = std::thread([=, &server, this] {
      net::ClientRequest req;
      req.method = "POST";
      req.url = server.Url();
      req.body = RpcRequest(id, "tools/call", {{"name", tool}, {"arguments", json::object()}});
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
      req.headers.Set("Authorization", std::string("Bearer ") + kAliceToken);
      req.headers.Set("Mcp-Session-Id", session);
      req.timeout = timeout;
      result_ = net::DoRequest(req);
    });
  }
  ~PendingCall() {
    if (thread_.joinable()) thread_.join();
  }
  Result<net::ClientResponse>& Get() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Result<net::ClientResponse> result_ = Fail("not done");
  std::thread thread_;
};

std::string ResultText(const net::ClientResponse& r) {
  auto body = ParseJSON(r.body);
  if (!body) return "";
  return (*body)["result"]["content"][0].value("text", "");
}

TEST(McpCancelTest, CancelledNotificationStopsTheCall) {
  TestServer server;
  const std::string id = server.Initialize();
  PendingCall call(server, id, 7, "block");
  ASSERT_TRUE(server.gate().WaitForWaiting(1));
  // Cancelling an id that is not running changes nothing.
  auto other = server.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})", id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 202);
  auto cancel = server.Post(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})", id);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 202);
  ASSERT_TRUE(server.gate().WaitForCancelled(1));
  auto& r = call.Get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ResultText(*r), "cancelled");
}

TEST(McpCancelTest, ClientDisconnectStopsTheCall) {
  TestServer server;
  const std::string id = server.Initialize();
  {
    PendingCall call(server, id, 8, "block", 300ms);  // the client gives up and hangs up
    EXPECT_FALSE(call.Get());
  }
  ASSERT_TRUE(server.gate().WaitForCancelled(1));
}

TEST(McpCancelTest, EndingTheSessionStopsItsCalls) {
  TestServer server;
  const std::string id = server.Initialize();
  PendingCall call(server, id, 9, "block");
  ASSERT_TRUE(server.gate().WaitForWaiting(1));
  auto del = server.Send("DELETE", id);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  ASSERT_TRUE(server.gate().WaitForCancelled(1));
  EXPECT_TRUE(call.Get());
}

TEST(McpCancelTest, StoppingWhileAHandlerIsBlockedReturnsAtOnceAndDropsTheConnection) {
  TestServer server;
  const std::string id = server.Initialize();
  StreamReader stream(server, id);
  server.server().Broadcast(jsonrpc::MakeNotification("notifications/test/sentinel"));
  ASSERT_EQ(stream.Event(0), Sentinel());  // the stream is open
  PendingCall call(server, id, 10, "stubborn");
  ASSERT_TRUE(server.gate().WaitForWaiting(1));

  server.Stop();
  {
    // Stop returned while the handler is still blocked: it did not wait for it.
    std::lock_guard lk(server.gate().mu);
    EXPECT_EQ(server.gate().waiting, 1);
  }
  EXPECT_FALSE(call.Get());  // the connection was dropped without an answer
  EXPECT_NE(stream.Finish(), 0);
  EXPECT_EQ(server.server().SessionCount(), 0u);
  server.gate().Open();
}

}  // namespace
}  // namespace quarnel::mcp::testing
