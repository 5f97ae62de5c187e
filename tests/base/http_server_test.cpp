#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "testlib/raw_client.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::RawClient;

std::unique_ptr<HttpServer> StartServer(Handler handler, HttpServerOptions options = {}) {
  auto server = HttpServer::Listen(std::move(options), std::move(handler));
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

ClientResponse MustDo(ClientRequest req) {
  auto resp = DoRequest(req);
  EXPECT_TRUE(resp.has_value()) << resp.error().message();
  return resp ? *resp : ClientResponse{};
}

Handler Reply(std::string name) {
  return [name](const HttpRequest& req, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, name + ":" + req.path));
  };
}

TEST(HttpServerTest, RouterPicksExactThenLongestPrefixAndAnswers404And405) {
  Router router;
  router.Handle("GET", "/exact", Reply("exact-get"));
  router.Handle("POST", "/exact", Reply("exact-post"));
  router.Handle("/files/", Reply("files"));
  router.Handle("GET", "/files/deep/", Reply("deep"));
  router.Handle("/files/deep/exact", Reply("deep-exact"));
  router.Handle("GET", "/only-get/", Reply("only-get"));
  router.Handle("/silent", [](const HttpRequest&, ResponseWriter&) {});
  router.Handle("GET", "/query", [](const HttpRequest& req, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, req.Query("b") + "|" + (req.HasQuery("a") ? "has-a" : "no-a") + "|" +
                                             (req.HasQuery("zz") ? "has-zz" : "no-zz") + "|" + req.raw_query));
  });
  auto server = StartServer(router.AsHandler());
  ASSERT_TRUE(server);

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/exact", 200, "exact-get:/exact", ""},
      {"POST", "/exact", 200, "exact-post:/exact", ""},
      {"HEAD", "/exact", 200, "", ""},
      {"DELETE", "/exact", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PUT", "/files/a/b", 200, "files:/files/a/b", ""},
      {"GET", "/files/", 200, "files:/files/", ""},
      {"GET", "/files/deep/x", 200, "deep:/files/deep/x", ""},
      {"POST", "/files/deep/x", 200, "files:/files/deep/x", ""},  // the any-method prefix takes it
      {"POST", "/only-get/x", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/only-get/x", 200, "only-get:/only-get/x", ""},
      {"GET", "/files/deep/exact", 200, "deep-exact:/files/deep/exact", ""},
      {"GET", "/files/my%20app%2F1", 200, "files:/files/my app/1", ""},
      {"GET", "/files", 404, "404 page not found\n", ""},
      {"GET", "/exact/", 404, "404 page not found\n", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"GET", "/silent", 200, "", ""},
      {"GET", "/query?a&b=x+y%26z&b=second", 200, "x y&z|has-a|no-zz|a&b=x+y%26z&b=second", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = MustDo({.method = c.method, .url = server->BaseURL() + c.target});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.headers.Get("Allow"), c.allow);
    if (c.method == "HEAD") {
      EXPECT_EQ(resp.headers.Get("Content-Length"), "16");
    }
    if (c.target == "/silent") {
      EXPECT_EQ(resp.headers.Get("Content-Length"), "0");
    }
  }
}

TEST(HttpServerTest, MiddlewareWrapsInOrderOfAdditionAroundEveryRequest) {
  Router router;
  std::mutex mu;
  std::condition_variable traced;
  std::vector<std::string> trace;
  auto record = [&](std::string s) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
    traced.notify_all();
  };
  // The answer can arrive before its handlers have unwound: the next request waits until the
  // last one's trace is whole, so two requests' steps never interleave.
  auto traceReaches = [&](size_t n) {
    std::unique_lock lk(mu);
    return traced.wait_for(lk, 30s, [&] { return trace.size() >= n; });
  };
  auto tagging = [&](std::string name) -> Middleware {
    return [&, name](Handler next) -> Handler {
      return [&, name, next](const HttpRequest& req, ResponseWriter& w) {
        record(name + ">");
        next(req, w);
        record("<" + name);
      };
    };
  };
  router.Use(tagging("outer"));
  router.Use(tagging("inner"));
  // A middleware may answer on its own without calling the next handler.
  router.Use([](Handler next) -> Handler {
    return [next](const HttpRequest& req, ResponseWriter& w) {
      if (req.headers.Get("X-Token") != "ok") {
        (void)w.Send(HttpResponse::Text(401, "no"));
        return;
      }
      next(req, w);
    };
  });
  router.Handle("/x", [&](const HttpRequest&, ResponseWriter& w) {
    record("handler");
    (void)w.Send(HttpResponse::Text(200, "x"));
  });
  auto server = StartServer(router.AsHandler());
  ASSERT_TRUE(server);

  ClientRequest req{.url = server->BaseURL() + "/x"};
  req.headers.Add("x-token", "ok");
  EXPECT_EQ(MustDo(req).status, 200);
  ASSERT_TRUE(traceReaches(5));
  EXPECT_EQ(MustDo({.url = server->BaseURL() + "/x"}).status, 401);
  ASSERT_TRUE(traceReaches(9));
  req.url = server->BaseURL() + "/missing";
  EXPECT_EQ(MustDo(req).status, 404);  // middleware runs for unmatched paths too
  ASSERT_TRUE(traceReaches(13));
  EXPECT_TRUE(server->Shutdown(5s));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer",  //
                                             "outer>", "inner>", "<inner", "<outer",             //
                                             "outer>", "inner>", "<inner", "<outer"}));
}

TEST(HttpServerTest, JsonRoundTripThroughTheClientWithRequestDetails) {
  Router router;
  router.Handle("POST", "/echo", [](const HttpRequest& req, ResponseWriter& w) {
    auto in = ParseJSON(req.body);
    if (!in) {
      (void)w.Send(HttpResponse::Json(400, json{{"error", in.error().message()}}));
      return;
    }
    ordered_json out;
    out["got"] = *in;
    out["type"] = req.headers.Get("content-type");
    out["host"] = req.host;
    out["remote"] = req.remote_addr;
    out["html"] = "<b>&";
    (void)w.Send(HttpResponse::Json(201, out));
  });
  auto server = StartServer(router.AsHandler());
  ASSERT_TRUE(server);

  ClientRequest req{.method = "POST", .url = server->BaseURL() + "/echo", .body = R"({"name":"日志","n":[1,2]})"};
  req.headers.Add("Content-Type", "application/json");
  auto resp = MustDo(req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.headers.Get("content-type"), "application/json");
  EXPECT_NE(resp.body.find(R"("html":"\u003cb\u003e\u0026")"), std::string::npos) << resp.body;
  auto out = ParseJSON(resp.body);
  ASSERT_TRUE(out.has_value()) << resp.body;
  EXPECT_EQ((*out)["got"]["name"], "日志");
  EXPECT_EQ((*out)["got"]["n"], json({1, 2}));
  EXPECT_EQ((*out)["type"], "application/json");
  EXPECT_EQ((*out)["host"], "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_TRUE((*out)["remote"].get<std::string>().starts_with("127.0.0.1:")) << (*out)["remote"];

  req.body = "{broken";
  EXPECT_EQ(MustDo(req).status, 400);
}

TEST(HttpServerTest, ServerSentEventsArriveAsTheyAreWritten) {
  std::promise<void> first_seen;
  std::atomic<bool> continued_after_client_saw_first{false};
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    Headers h;
    h.Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.StartStream(200, h).has_value());
    EXPECT_TRUE(w.Started());
    ASSERT_TRUE(w.WriteEvent("tick", "line one\nline two").has_value());
    // The next event is written only once the client has received the first one.
    if (first_seen.get_future().wait_for(5s) == std::future_status::ready) continued_after_client_saw_first = true;
    ASSERT_TRUE(w.WriteEvent("", "done").has_value());
  });
  ASSERT_TRUE(server);

  std::string got;
  bool signalled = false;
  auto resp = DoStreamingRequest({.url = server->BaseURL() + "/events"}, [&](std::string_view chunk) {
    got += chunk;
    if (!signalled && got.find("\n\n") != std::string::npos) {
      signalled = true;
      first_seen.set_value();
    }
    return true;
  });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(resp->body.empty());
  EXPECT_TRUE(continued_after_client_saw_first);
  EXPECT_EQ(got, "event: tick\ndata: line one\ndata: line two\n\ndata: done\n\n");
}

TEST(HttpServerTest, StreamingHandlerSeesTheClientLeave) {
  std::promise<bool> handler_saw_close;
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    Headers h;
    h.Set("Content-Type", "text/event-stream");
    (void)w.StartStream(200, h);
    (void)w.WriteEvent("hello", "x");
    bool closed = w.WaitClosed(10s);
    handler_saw_close.set_value(closed && w.Closed());
  });
  ASSERT_TRUE(server);

  // Returning false from the callback ends the transfer without an error.
  auto resp = DoStreamingRequest({.url = server->BaseURL() + "/"}, [](std::string_view) { return false; });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto f = handler_saw_close.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServerTest, HeaderReadTimeoutDropsSilentAndSlowClients) {
  HttpServerOptions options;
  options.read_header_timeout = 200ms;
  auto server = StartServer([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, "ok")); },
                            options);
  ASSERT_TRUE(server);
  for (std::string_view sent : {"", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(std::string(sent));
    RawClient c(server->port());
    ASSERT_TRUE(c.connected());
    c.Send(sent);
    EXPECT_TRUE(c.WaitEOF(5s));
    EXPECT_EQ(c.received(), "");
  }
  // A client that sends its request in time is served.
  RawClient c(server->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.WaitEOF(5s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
}

TEST(HttpServerTest, IdleLimitEndsKeptAliveConnections) {
  HttpServerOptions options;
  options.read_header_timeout = 5s;
  options.idle_timeout = 300ms;
  auto server = StartServer([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, "ok")); },
                            options);
  ASSERT_TRUE(server);
  // Served once, then left idle: the connection ends long before the header limit.
  RawClient idle(server->port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitEOF(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(idle.received().starts_with("HTTP/1.1 200 OK\r\n")) << idle.received();
}

TEST(HttpServerTest, BodyOverTheLimitGets413) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  auto server = StartServer(
      [](const HttpRequest& req, ResponseWriter& w) {
        (void)w.Send(HttpResponse::Text(200, std::to_string(req.body.size())));
      },
      options);
  ASSERT_TRUE(server);

  ClientRequest req{.method = "POST", .url = server->BaseURL() + "/", .body = std::string(1024, 'a')};
  auto at_limit = MustDo(req);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "1024");
  req.body = std::string(5000, 'b');
  EXPECT_EQ(MustDo(req).status, 413);

  // A chunked body is cut off when it passes the limit.
  RawClient c(server->port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) c.Send("200\r\n" + std::string(512, 'c') + "\r\n");
  c.Send("0\r\n\r\n");
  EXPECT_TRUE(c.WaitEOF(5s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << c.received();
}

// A body read whole holds exactly the bytes sent, whether it arrives with a declared length in
// many pieces (larger than one read) or in chunks, binary bytes included.
TEST(HttpServerTest, BodyReadWholeHoldsEveryByteSentInPiecesOrChunks) {
  auto server = StartServer([](const HttpRequest& req, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, std::to_string(req.body.size()) + ":" + req.body.substr(0, 16) + ":" +
                                             req.body.substr(req.body.size() > 16 ? req.body.size() - 16 : 0)));
  });
  ASSERT_TRUE(server);
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::string(1, static_cast<char>(i % 256)) + "piece " + std::to_string(i);
  const std::string want = std::to_string(body.size()) + ":" + body.substr(0, 16) + ":" + body.substr(body.size() - 16);
  ClientRequest req{.method = "POST", .url = server->BaseURL() + "/", .body = body};
  auto declared = MustDo(req);
  EXPECT_EQ(declared.status, 200);
  EXPECT_TRUE(declared.body == want);

  RawClient c(server->port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string small("\x00\xff chunked bytes", 16);
  std::string sent;
  for (size_t at = 0, n = 1; at < small.size(); at += n, ++n) {
    const std::string piece = small.substr(at, n);
    sent += piece;
    c.Send(fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n");
  }
  c.Send("0\r\n\r\n");
  EXPECT_TRUE(c.WaitEOF(5s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
  EXPECT_TRUE(c.received().ends_with(std::to_string(sent.size()) + ":" + sent + ":" + sent)) << c.received();
}

// ---- Head checks, body read limits and the connection cap ----

// "POST <path>" with the fields and a declared body length, the body not sent.
std::string PostHead(const std::string& path, size_t length, const std::string& fields = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A large body of declared length arrives whole and exact through a real socket whether the
// client writes it in small or large pieces, with part of it in the header's own write and the
// next (pipelined) request right behind its last byte: the server reads exactly the declared
// bytes and nothing of the request after them. A client that leaves half-way never reaches
// the handler with a short body.
TEST(HttpServerTest, LargeDeclaredBodyArrivesWholeInSmallOrLargeWritesAndStopsAtItsEnd) {
  auto fnv = [](std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  std::mutex mu;
  std::vector<size_t> seen;  // guarded by mu: the body sizes the handler got
  auto server = StartServer([&](const HttpRequest& req, ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req.body.size());
    }
    (void)w.Send(HttpResponse::Text(200, fmt::format("{} {}:{:x};", req.path, req.body.size(), fnv(req.body))));
  });
  ASSERT_TRUE(server);
  std::string body;
  body.reserve(6u << 20);
  for (uint32_t i = 0; body.size() < (6u << 20); ++i) body += static_cast<char>((i * 2654435761u) >> 24);
  const std::string want = fmt::format("/big {}:{:x};", body.size(), fnv(body));
  const std::string head = PostHead("/big", body.size());
  struct Case {
    const char* name;
    size_t piece;
  };
  for (const Case& c : {Case{"small writes", 1000}, Case{"large writes", 1u << 20}}) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(head + body.substr(0, 777)));
    for (size_t at = 777; at < body.size(); at += c.piece) {
      const size_t n = std::min(c.piece, body.size() - at);
      std::string piece = body.substr(at, n);
      if (at + n == body.size()) piece += "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ASSERT_TRUE(client.Send(piece));
    }
    EXPECT_TRUE(client.WaitEOF(60s));
    EXPECT_NE(client.received().find(want), std::string::npos) << client.received().substr(0, 400);
    EXPECT_NE(client.received().find("/next 0:cbf29ce484222325;"), std::string::npos) << client.received();
  }
  {
    RawClient leaving(server->port());
    ASSERT_TRUE(leaving.Send(head + body.substr(0, body.size() / 2)));
    leaving.Close();
  }
  // A request on a fresh connection still gets its answer; no handler ever got a short body.
  RawClient after(server->port());
  ASSERT_TRUE(after.Send(head + body));
  EXPECT_TRUE(after.ReadUntil(want, 60s)) << after.received().substr(0, 400);
  server->Close();
  std::lock_guard lk(mu);
  for (size_t n : seen) EXPECT_TRUE(n == body.size() || n == 0) << n;
}

TEST(HttpServerTest, RefusalsCarryTheConfiguredHeaders) {
  HttpServerOptions options;
  options.max_body_bytes = 16;
  options.max_header_bytes = 4096;
  options.max_connections = 1;
  options.read_header_timeout = 0ms;
  options.refusal_headers.Set("X-Fixed", "yes");
  auto server = StartServer([](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, "ok")); },
                            options);
  ASSERT_TRUE(server);
  for (const std::string& sent : {PostHead("/", 100) + std::string(100, 'a'),
                                  "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'b') + "\r\n\r\n",
                                  std::string("BAD\r\n\r\n")}) {
    RawClient c(server->port());
    c.Send(sent);
    EXPECT_TRUE(c.WaitEOF(20s));
    EXPECT_NE(c.received().find("\r\nX-Fixed: yes\r\n"), std::string::npos) << c.received();
  }
  // The one allowed connection held open: the next is answered 503 with the header too. The
  // server may still count a refused connection above for a moment after the client saw its
  // end; then the held one is the refused one and the extra one waits for its head (no
  // header time limit here), so both are dropped and tried again.
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       answer.find("503") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    RawClient held(server->port());
    held.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    RawClient extra(server->port());
    if (extra.WaitEOF(5s)) answer = extra.received();
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Fixed: yes\r\n"), std::string::npos) << answer;
}

TEST(HttpServerTest, HeadCheckAnswersBeforeTheBodyIsReadAndSetsTheBodyLimit) {
  // "/gated" refuses requests without the token before their bodies, and lets a request with
  // it carry up to 64 KiB; "/open" has no check and keeps the server's 1 KiB.
  std::atomic<int> handled{0};
  Handler echo_size = [&](const HttpRequest& req, ResponseWriter& w) {
    ++handled;
    (void)w.Send(HttpResponse::Text(200, std::to_string(req.body.size())));
  };
  Router router;
  router.Handle("", "/gated", echo_size, [](const HttpRequest& head, ResponseWriter& w) -> std::optional<size_t> {
    EXPECT_TRUE(head.body.empty());
    if (head.headers.Get("X-Token") == "throw") throw std::runtime_error("broken check");
    if (head.headers.Get("X-Token") != "ok") {
      HttpResponse refusal = HttpResponse::Text(401, "no token\n");
      refusal.headers.Set("WWW-Authenticate", "Bearer");
      (void)w.Send(refusal);
      return std::nullopt;
    }
    return 64 * 1024;
  });
  router.Handle("/open", echo_size);
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.head_check = router.AsHeadCheck();
  auto server = StartServer(router.AsHandler(), options);
  ASSERT_TRUE(server);

  struct Case {
    std::string name;
    std::string path;
    std::string token;
    size_t body_bytes;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"gated with the token, above the server limit", "/gated", "ok", 5000, "HTTP/1.1 200 OK", "5000"},
      {"gated with the token, above the raised limit", "/gated", "ok", 65 * 1024, "HTTP/1.1 413 ", ""},
      {"gated without the token", "/gated", "", 5000, "HTTP/1.1 401 Unauthorized", "no token\n"},
      {"a failing check", "/gated", "throw", 10, "HTTP/1.1 500 Internal Server Error", "Internal Server Error\n"},
      {"open, within the server limit", "/open", "ok", 1000, "HTTP/1.1 200 OK", "1000"},
      {"open, above the server limit", "/open", "ok", 5000, "HTTP/1.1 413 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.Send(PostHead(c.path, c.body_bytes, "X-Token: " + c.token + "\r\n") + std::string(c.body_bytes, 'b'));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n" + c.body, 10s)) << client.received();
    EXPECT_TRUE(client.received().starts_with(c.status_line)) << client.received();
  }
  EXPECT_EQ(handled, 2);

  // A refused request's body is never read: with "Expect: 100-continue" no 100 goes out, and a
  // client that streams a 300 MB body gets the answer after a small part of it, then the close.
  for (const bool expect_continue : {true, false}) {
    SCOPED_TRACE(expect_continue ? "expecting 100-continue" : "streaming the body");
    RawClient client(server->port());
    const size_t declared = size_t{300} << 20;
    client.Send(PostHead("/gated", declared, expect_continue ? "Expect: 100-continue\r\n" : ""));
    const size_t sent = expect_continue ? 0 : client.StreamUntilAnswered(declared);
    ASSERT_TRUE(client.ReadUntil("no token\n", 30s)) << client.received();
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << client.received();
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << client.received();
    EXPECT_LT(sent, declared / 4);
    EXPECT_TRUE(client.WaitEOF(30s));
  }

  // A refused request without a body leaves the connection open for the next one.
  RawClient keep(server->port());
  keep.Send("GET /gated HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keep.ReadUntil("no token\n")) << keep.received();
  EXPECT_EQ(keep.Take().find("Connection: close"), std::string::npos);
  keep.Send("GET /gated HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(keep.WaitEOF(10s));
  EXPECT_TRUE(keep.received().starts_with("HTTP/1.1 200 OK\r\n")) << keep.received();
  EXPECT_EQ(handled, 3);
}

TEST(HttpServerTest, BodyThatStallsOrTricklesIsCutOffWith408) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.body_read_timeout = 300ms;
  options.min_body_bytes_per_second = 64 * 1024;
  auto server = StartServer(
      [&](const HttpRequest& req, ResponseWriter& w) {
        ++handled;
        (void)w.Send(HttpResponse::Text(200, std::to_string(req.body.size())));
      },
      options);
  ASSERT_TRUE(server);

  // Part of the body, then nothing.
  RawClient stalled(server->port());
  stalled.Send(PostHead("/", 1000) + std::string(10, 's'));
  EXPECT_TRUE(stalled.WaitEOF(20s));
  EXPECT_TRUE(stalled.received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << stalled.received();

  // A byte at a time, far below the rate: cut off although bytes keep coming.
  RawClient trickle(server->port());
  trickle.Send(PostHead("/", 100000));
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (trickle.received().empty() && std::chrono::steady_clock::now() < guard) {
    if (!trickle.Send("t")) break;
    trickle.ReadUntil("\r\n", 20ms);
  }
  EXPECT_TRUE(trickle.WaitEOF(20s));
  EXPECT_TRUE(trickle.received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << trickle.received();
  EXPECT_EQ(handled, 0);

  // A body that arrives at once is served.
  auto resp = MustDo({.method = "POST", .url = server->BaseURL() + "/", .body = std::string(200000, 'f')});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "200000");
}

TEST(HttpServerTest, ConnectionBeyondTheCapIsAnswered503) {
  constexpr size_t kCap = 128;
  HttpServerOptions options;
  options.max_connections = kCap;
  options.read_header_timeout = 0ms;  // the held connections wait as long as the test needs
  auto server = StartServer([](const HttpRequest& req, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, "served " + req.path));
  }, options);
  ASSERT_TRUE(server);

  // The cap's worth of connections, each with a request head begun and not finished.
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n");
  }
  // One more is refused whether or not it sent its request (the server reads none of it).
  for (const bool sends : {false, true}) {
    SCOPED_TRACE(sends ? "sending a request" : "silent");
    RawClient extra(server->port());
    if (sends) extra.Send(PostHead("/extra", 5) + "hello");
    EXPECT_TRUE(extra.WaitEOF(20s));
    EXPECT_TRUE(extra.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << extra.received();
    EXPECT_NE(extra.received().find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(extra.received().find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_TRUE(extra.received().ends_with("\r\n\r\nhttp: too many connections\n")) << extra.received();
  }

  // Once one held connection is done, a new one is served.
  held.front()->Send("Connection: close\r\n\r\n");
  EXPECT_TRUE(held.front()->WaitEOF(20s));
  EXPECT_NE(held.front()->received().find("served /held"), std::string::npos) << held.front()->received();
  std::string answer;
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < guard) {
    // The server counts the finished connection out a moment after the client saw it close.
    RawClient next(server->port());
    next.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    next.WaitEOF(20s);
    answer = next.received();
    if (!answer.starts_with("HTTP/1.1 503")) break;
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  // The held connections were never disturbed: each finishes its request.
  for (size_t i = 1; i < held.size(); ++i) {
    held[i]->Send("Connection: close\r\n\r\n");
    ASSERT_TRUE(held[i]->WaitEOF(20s)) << i;
    EXPECT_NE(held[i]->received().find("served /held"), std::string::npos) << i << ": " << held[i]->received();
  }
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto server = StartServer([](const HttpRequest& req, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, req.path + " from " + req.remote_addr));
  });
  ASSERT_TRUE(server);
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  // Two requests sent back to back (pipelined), then a third after the answers.
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("/two from "));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  std::string first = c.Take();
  EXPECT_NE(first.find("/one from 127.0.0.1:"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;

  c.Send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.WaitEOF(5s));
  std::string last = c.received();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find("/three from 127.0.0.1:"), std::string::npos) << last;
  // All three came from the same client port.
  auto port_of = [](const std::string& s) {
    size_t at = s.find("127.0.0.1:") + 10;
    return s.substr(at, s.find_first_not_of("0123456789", at) - at);
  };
  EXPECT_EQ(port_of(first), port_of(last));
}

TEST(HttpServerTest, MalformedRequestGets400AndUnsafeHeaderValuesAreNeutralised) {
  auto server = StartServer([](const HttpRequest&, ResponseWriter& w) {
    HttpResponse r = HttpResponse::Text(200, "ok");
    r.headers.Set("X-Note", "a\r\nX-Forged: 1");
    r.headers.Set("Bad Name", "v");
    (void)w.Send(r);
  });
  ASSERT_TRUE(server);
  auto resp = MustDo({.url = server->BaseURL() + "/"});
  EXPECT_EQ(resp.headers.Get("X-Note"), "a  X-Forged: 1");
  EXPECT_FALSE(resp.headers.Has("X-Forged"));
  EXPECT_FALSE(resp.headers.Has("Bad Name"));

  RawClient c(server->port());
  c.Send("NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(c.WaitEOF(5s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.received();
}

TEST(HttpServerTest, ShutdownWaitsForRunningRequestsAndRefusesNewOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<int> requests{0};
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    // Only the first request is held; one that slips in before the shutdown thread has
    // closed the listener is answered at once.
    if (requests.fetch_add(1) > 0) {
      (void)w.Send(HttpResponse::Text(200, "late"));
      return;
    }
    entered.set_value();
    release_future.wait();
    (void)w.Send(HttpResponse::Text(200, "finished"));
  });
  ASSERT_TRUE(server);
  const std::string url = server->BaseURL() + "/";

  auto client = std::async(std::launch::async, [&] { return DoRequest({.url = url}); });
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(5s); });
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for the handler
  // The listener closes while the handler still runs: new requests are refused.
  Result<ClientResponse> refused = DoRequest({.url = url, .connect_timeout = 2000ms});
  for (int i = 0; i < 100 && refused.has_value(); ++i) {
    std::this_thread::sleep_for(50ms);
    refused = DoRequest({.url = url, .connect_timeout = 2000ms});
  }
  EXPECT_FALSE(refused.has_value());
  if (!refused.has_value()) {
    EXPECT_TRUE(refused.error().retryable());
  }

  release.set_value();
  EXPECT_TRUE(shutdown.get());
  auto resp = client.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "finished");
  EXPECT_EQ(resp->headers.Get("Connection"), "close");
}

TEST(HttpServerTest, ShutdownGivesUpAfterTheTimeout) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    entered.set_value();
    release_future.wait();  // ignores Closed()
    EXPECT_FALSE(w.Send(HttpResponse::Text(200, "late")).has_value());
  });
  ASSERT_TRUE(server);
  auto client = std::async(std::launch::async, [&] { return DoRequest({.url = server->BaseURL() + "/"}); });
  entered.get_future().wait();
  EXPECT_FALSE(server->Shutdown(100ms));
  // The forced close reaches the client.
  EXPECT_FALSE(client.get().has_value());
  release.set_value();
}

TEST(HttpServerTest, ShutdownTellsStreamingHandlersToFinishTheirStreams) {
  std::promise<void> streaming;
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    Headers h;
    h.Set("Content-Type", "text/event-stream");
    (void)w.StartStream(200, h);
    (void)w.WriteEvent("", "hello");
    streaming.set_value();
    if (w.WaitClosed(20s)) (void)w.WriteEvent("bye", "stopping");
  });
  ASSERT_TRUE(server);
  std::string got;
  auto client = std::async(std::launch::async, [&] {
    return DoStreamingRequest({.url = server->BaseURL() + "/"}, [&](std::string_view c) {
      got += c;
      return true;
    });
  });
  streaming.get_future().wait();
  EXPECT_TRUE(server->Shutdown(5s));
  auto resp = client.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().message();  // the stream ended properly
  EXPECT_EQ(got, "data: hello\n\nevent: bye\ndata: stopping\n\n");
}

TEST(HttpServerTest, HandlerMayCloseItsOwnServer) {
  std::atomic<HttpServer*> self{nullptr};
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    self.load()->Close();
    EXPECT_TRUE(w.Closed());
  });
  ASSERT_TRUE(server);
  self = server.get();
  const std::string url = server->BaseURL() + "/";
  EXPECT_FALSE(DoRequest({.url = url}).has_value());  // its own connection went too
  EXPECT_FALSE(DoRequest({.url = url}).has_value());  // and nothing listens any more
}

TEST(HttpServerTest, CloseReturnsAtOnceAndWakesBlockedStreamingHandlers) {
  std::promise<void> streaming;
  std::promise<bool> woke;
  std::atomic<bool> write_failed{false};
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
    Headers h;
    h.Set("Content-Type", "text/event-stream");
    (void)w.StartStream(200, h);
    (void)w.WriteEvent("", "first");
    streaming.set_value();
    bool closed = w.WaitClosed(20s);
    woke.set_value(closed && w.Closed());
    write_failed = !w.WriteEvent("", "after close").has_value();
  });
  ASSERT_TRUE(server);

  auto client = std::async(std::launch::async, [&] {
    return DoStreamingRequest({.url = server->BaseURL() + "/"}, [](std::string_view) { return true; });
  });
  streaming.get_future().wait();
  server->Close();  // does not wait for the handler
  auto woke_f = woke.get_future();
  ASSERT_EQ(woke_f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woke_f.get());
  // The chunked stream was cut without its last chunk: a transport error for the client.
  auto resp = client.get();
  EXPECT_FALSE(resp.has_value());
  server->Close();  // idempotent
  server.reset();   // waits for the handler to return
  EXPECT_TRUE(write_failed);
}

TEST(HttpServerTest, ListenOnATakenPortFailsWithTheSystemError) {
  auto first = HttpServer::Listen({}, [](const HttpRequest&, ResponseWriter&) {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_GT((*first)->port(), 0);
  EXPECT_EQ((*first)->BaseURL(), "http://127.0.0.1:" + std::to_string((*first)->port()));

  HttpServerOptions options;
  options.port = (*first)->port();
  auto second = HttpServer::Listen(options, [](const HttpRequest&, ResponseWriter&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(options.port) + ": bind: address already in use");
  EXPECT_TRUE(second.error().HasErrno(EADDRINUSE));

  // Once the first server is closed, the port is free again.
  (*first)->Close();
  auto third = HttpServer::Listen(options, [](const HttpRequest&, ResponseWriter&) {});
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

}  // namespace
}  // namespace quarnel::net
