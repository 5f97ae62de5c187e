// Streamed request bodies of the HTTP server, through real connections on loopback.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_server.h"
#include "testlib/raw_client.h"

namespace quarnel::net {
namespace {

using quarnel::testing::RawClient;
using namespace std::chrono_literals;

std::unique_ptr<HttpServer> Start(HttpServerOptions options, Handler handler) {
  auto server = HttpServer::Listen(std::move(options), std::move(handler));
  EXPECT_TRUE(server.has_value());
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

std::string Post(size_t length, std::string_view extra_headers = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

// The handler reads the body as it arrives: it sees the first bytes while the client still
// holds back the rest, and the body field stays empty.
TEST(StreamedBodyTest, HandlerReadsTheBodyAsItArrives) {
  HttpServerOptions options;
  options.stream_bodies = true;
  std::promise<std::string> first;
  std::atomic<int> requests{0};
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    const bool isFirst = requests++ == 0;
    ASSERT_NE(req.body_reader, nullptr);
    EXPECT_TRUE(req.body.empty());
    EXPECT_EQ(req.body_reader->DeclaredLength(), std::optional<uint64_t>(isFirst ? 10 : 2));
    char buf[16];
    auto n = req.body_reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (isFirst) first.set_value(std::string(buf, *n));
    auto rest = req.body_reader->ReadUpTo(100);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(req.body_reader->Done());
    (void)w.Send(HttpResponse::Text(200, "got " + std::string(buf, *n) + *rest));
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.Send(Post(10) + "hello"));
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello");
  ASSERT_TRUE(c.Send("world"));
  ASSERT_TRUE(c.ReadUntil("got helloworld", 20s));
  // Read to its end, the body leaves the connection open for the next request.
  EXPECT_EQ(c.received().find("Connection: close"), std::string::npos);
  ASSERT_TRUE(c.Send(Post(2) + "ab"));
  ASSERT_TRUE(c.ReadUntil("got ab", 20s));
}

// Chunked bodies are decoded; the byte cap (the head check's limit, moved by the handler)
// fails the read that passes it, and a declared length over it fails the first read.
TEST(StreamedBodyTest, ByteCapFailsTheReadThatPassesIt) {
  HttpServerOptions options;
  options.stream_bodies = true;
  options.max_body_bytes = 1 << 20;
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    req.body_reader->SetLimit(std::stoul(req.Query("cap")));
    auto all = req.body_reader->ReadUpTo(1 << 20);
    if (!all) {
      (void)w.Send(HttpResponse::Text(400, "failed: " + all.error().text() + " after " +
                                               std::to_string(req.body_reader->BytesRead())));
      return;
    }
    (void)w.Send(HttpResponse::Text(200, "body " + *all));
  });
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.Send("POST /up?cap=10 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("body helloworld", 20s));
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.Send("POST /up?cap=9 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("failed: http: request body too large after 10", 20s));
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.WaitEOF(20s));
  }
  {
    // Nothing of a body declared over the cap is read.
    RawClient c(server->port());
    ASSERT_TRUE(c.Send("POST /up?cap=9 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("failed: http: request body too large after 0", 20s));
  }
}

// A body that stalls fails after the idle limit (shortened here) and the handler returns;
// a body that keeps coming is not cut however long it takes in all.
TEST(StreamedBodyTest, StalledBodyFailsAfterTheIdleLimit) {
  HttpServerOptions options;
  options.stream_bodies = true;
  options.body_idle_timeout = 1500ms;
  std::atomic<int> returned{0};
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    auto all = req.body_reader->ReadUpTo(1 << 20);
    returned++;
    (void)w.Send(HttpResponse::Text(all ? 200 : 408, all ? "body " + std::to_string(all->size())
                                                         : "failed: " + all.error().text()));
  });
  RawClient stalled(server->port());
  ASSERT_TRUE(stalled.Send(Post(100) + "only part"));
  ASSERT_TRUE(stalled.ReadUntil("failed: http: request body read timed out", 30s));
  EXPECT_EQ(returned.load(), 1);
  EXPECT_TRUE(stalled.WaitEOF(20s));

  // Bytes every 0.5 s over 3 s in all: each wait is short, so the body arrives whole.
  RawClient slow(server->port());
  ASSERT_TRUE(slow.Send(Post(6)));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);  // pacing of the client, not a wait for the server
    ASSERT_TRUE(slow.Send("x"));
  }
  ASSERT_TRUE(slow.ReadUntil("body 6", 30s));
}

// Interrupt from another thread ends a waiting read at once, and every later one.
TEST(StreamedBodyTest, InterruptEndsAWaitingRead) {
  HttpServerOptions options;
  options.stream_bodies = true;
  options.body_idle_timeout = 0ms;  // no idle limit: only the interrupt can end the wait
  std::promise<std::shared_ptr<BodyReader>> reader;
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    reader.set_value(req.body_reader);
    char buf[8];
    auto n = req.body_reader->Read(buf, sizeof buf);
    auto again = req.body_reader->Read(buf, sizeof buf);
    (void)w.Send(HttpResponse::Text(200, (n ? std::string("read") : "failed: " + n.error().text()) + " / " +
                                             (again ? std::string("read") : again.error().text())));
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.Send(Post(100)));
  auto f = reader.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  r->Interrupt();
  ASSERT_TRUE(c.ReadUntil("failed: http: request body read interrupted / http: request body read interrupted", 20s));
  EXPECT_TRUE(c.WaitEOF(20s));
  r->Interrupt();  // after the request ended: harmless
}

// What a handler leaves unread is not buffered: the answer says close and the connection
// ends; the 100-continue interim answer goes out only when the handler reads.
TEST(StreamedBodyTest, UnreadBodyClosesTheConnectionAndContinueWaitsForARead) {
  HttpServerOptions options;
  options.stream_bodies = true;
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    if (req.Query("read") == "1") {
      auto all = req.body_reader->ReadUpTo(100);
      (void)w.Send(HttpResponse::Text(200, "read " + (all ? *all : all.error().text())));
      return;
    }
    (void)w.Send(HttpResponse::Text(403, "refused"));
  });
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.Send(Post(1 << 20, "Expect: 100-continue\r\n")));
    ASSERT_TRUE(c.ReadUntil("refused", 20s));
    EXPECT_EQ(c.received().find("100 Continue"), std::string::npos);
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.WaitEOF(20s));
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.Send("POST /up?read=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("100 Continue", 20s));
    ASSERT_TRUE(c.Send("abc"));
    ASSERT_TRUE(c.ReadUntil("read abc", 20s));
  }
}

// A server that does not stream keeps reading whole bodies into HttpRequest::body.
TEST(StreamedBodyTest, OtherServersKeepWholeBodies) {
  HttpServerOptions options;
  auto server = Start(options, [&](const HttpRequest& req, ResponseWriter& w) {
    EXPECT_EQ(req.body_reader, nullptr);
    auto body = req.ReadBodyUpTo(3);
    (void)w.Send(HttpResponse::Text(200, "body " + (body ? *body : std::string("?"))));
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.Send(Post(6) + "abcdef"));
  ASSERT_TRUE(c.ReadUntil("body abcd", 20s));
}

}  // namespace
}  // namespace quarnel::net
