#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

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

// A plain TCP client for what the HTTP client hides (silence, keep-alive, raw bytes).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `marker` has arrived (true), or EOF / the wait runs out (false).
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (received_.find(marker) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // True when the server closes the connection within `wait`.
  bool WaitEOF(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (ReadSome(deadline)) {
    }
    return eof_;
  }
  const std::string& received() const { return received_; }
  std::string Take() { return std::exchange(received_, {}); }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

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
  std::vector<std::string> trace;
  auto record = [&](std::string s) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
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
  EXPECT_EQ(MustDo({.url = server->BaseURL() + "/x"}).status, 401);
  req.url = server->BaseURL() + "/missing";
  EXPECT_EQ(MustDo(req).status, 404);  // middleware runs for unmatched paths too
  // The answers can arrive before the handlers have unwound: let them finish first.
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
  auto server = StartServer([&](const HttpRequest&, ResponseWriter& w) {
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
  // The listener is closed already.
  auto refused = DoRequest({.url = url, .connect_timeout = 2000ms});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().retryable());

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
