// The LAN server: ports, routing, redirects, the access check, bodies and tokens.
#include "phone_bridge/lan_server.h"

#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/lan_http.h"
#include "port_holder.h"
#include "testlib/raw_client.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

TEST_F(BridgeFixture, TakenPortMovesToTheNextWithAutoSwitch) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  // Two neighbouring ports are asked for because the server is expected to move to first + 1,
  // which must be free as well.
  const int first = testing::FreePortPair();
  auto holder = mcp::testing::PortHolder::Python(first);
  ASSERT_TRUE(holder) << holder.error().text();
  auto snap = enable(first, true);
  EXPECT_EQ(snap.session.port, first + 1);
  // The port in the session is what a phone is told, so it has to equal the one the server really
  // listens on.
  EXPECT_EQ(service->activePort(), first + 1);
  EXPECT_EQ(snap.session.status, "waiting");
}

TEST_F(BridgeFixture, TakenPortWithoutAutoSwitchFailsTheStart) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  const int first = testing::FreePortPair();
  auto holder = mcp::testing::PortHolder::Python(first);
  ASSERT_TRUE(holder) << holder.error().text();
  start();
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = true;
  c.port = first;
  c.autoPortSwitch = false;
  // SaveConfig returns a snapshot along with the status, so a caller can show the failed state
  // without asking again. It is called directly here because its error is what the test examines.
  auto [snap, st] = service->SaveConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Phone Bridge 本地服务启动失败: 没有可用端口");
  // The status wraps the reason in a sentence of its own, while the session's message is the bare
  // reason, which is also kept as the error's cause.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "没有可用端口");
  EXPECT_EQ(snap.session.status, "error");
  EXPECT_EQ(snap.session.errorMessage, "没有可用端口");
  EXPECT_EQ(snap.config.host, "192.168.1.5") << "the address is set even when the start fails";
  // GetState tries again, fails again, and still reports no error.
  auto state = service->GetState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session.status, "error");
  // Port 65535 taken (here, or by someone else): auto switching finds nothing above it.
  auto hold = net::TcpListener::Listen("127.0.0.1", 65535);
  // 65535 is the highest port there is. The search must end there and not wrap round to 0, which
  // would ask the system for any free port.
  auto none = listenPhoneBridge("127.0.0.1", 65535, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "没有可用端口");
}

TEST_F(BridgeFixture, RoutesThatNeedASessionRefuseInOrder) {
  enable();
  const auto [sid, bindToken] = sidAndBindToken();
  struct Case {
    const char* what;
    std::string method, target;
    int status;
    std::string error;
  };
  // The rows follow the order of the checks: an unknown session gives 404, then a known but
  // unbound one gives 401. The bind token does not help as an access token, and the message says
  // that the session is unbound, not that the token is wrong. The DELETE row has a path and a
  // method that would be refused anyway, yet it gets the session error because access is checked
  // first.
  const std::vector<Case> cases = {
      {"no sid", "GET", "/api/phone-bridge/ping", 404, "会话不存在或已失效"},
      {"other sid", "GET", "/api/phone-bridge/ping?sid=pb_sess-x", 404, "会话不存在或已失效"},
      {"unbound, bind token as access token", "GET", "/api/phone-bridge/ping?sid=" + sid + "&accessToken=" + bindToken,
       401, "当前会话尚未完成绑定"},
      {"messages", "GET", "/api/phone-bridge/messages?sid=" + sid, 401, "当前会话尚未完成绑定"},
      {"stream before any upgrade", "GET", "/api/phone-bridge/messages/stream?sid=" + sid, 401, "当前会话尚未完成绑定"},
      {"transfers before the method", "DELETE", "/api/phone-bridge/transfers/a/b/c", 404, "会话不存在或已失效"},
      {"upload", "POST", "/api/phone-bridge/upload?sid=" + sid, 401, "当前会话尚未完成绑定"},
  };
  for (const auto& c : cases) {
    auto a = http(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.j().value("error", ""), c.error) << c.what << ": " << a.body;
    // Refusals carry these headers as well. The session id and token travel in the URL, so it
    // should neither be cached nor passed on to another page as the referrer.
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(a.headers.Get("Referrer-Policy"), "no-referrer") << c.what;
  }
  // The unbound session's window passes: 410.
  clock.Advance(std::chrono::seconds(601));
  auto expired = http("GET", "/api/phone-bridge/ping?sid=" + sid);
  // The session is still known after its time is up, which is why the answer is 410 and not the
  // 404 of an unknown id.
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.j().value("error", ""), "当前会话已过期");
  // Disabled: 403 before anything else.
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = false;
  (void)service->SaveConfig(c);
  PhoneBridgeConfig on = c;
  on.enabled = true;
  on.port = port;
  // A disabled bridge has no server; answer through a bridge enabled again then disabled
  // while its server is kept is not possible, so check the access rule directly.
  net::HttpRequest req;
  req.raw_query = "sid=" + sid;
  // The request names the session made above and still gets 403, so the enabled check comes before
  // the session's own state.
  auto auth = PhoneBridgeRoutes::authorizeSession(*service, req, "");
  EXPECT_EQ(auth.status, 403);
  EXPECT_EQ(auth.error, "Phone Bridge 尚未启用");
}

TEST_F(BridgeFixture, RoutingLayerAnswers) {
  enable();
  const std::string access = bindLive();
  const std::string sid = session().sessionId;
  // Valid credentials are sent on the routes that check access, so a 404 or 405 there comes from
  // the path or method and not from a refused session.
  const std::string cred = "?sid=" + sid + "&accessToken=" + access;

  auto rootAnswer = http("GET", "/");
  EXPECT_EQ(rootAnswer.status, 404);
  EXPECT_EQ(rootAnswer.body, "404 page not found\n");
  EXPECT_EQ(rootAnswer.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rootAnswer.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The request has no session id, so an access check made first would have answered 404 with
  // JSON.
  auto postPing = http("POST", "/api/phone-bridge/ping");
  EXPECT_EQ(postPing.status, 405) << "before any check";
  EXPECT_EQ(postPing.body, "method not allowed\n");

  auto tasks = http("GET", "/api/phone-bridge/tasks?x=1");
  EXPECT_EQ(tasks.status, 301);
  // The query must survive the redirect, because the session id and the token may be in it.
  EXPECT_EQ(tasks.headers.Get("Location"), "/api/phone-bridge/tasks/?x=1");

  auto assets = http("POST", "/phone-bridge/assets/app.js");
  EXPECT_EQ(assets.status, 405);
  // This 405 has an empty body, unlike the one for ping, which has a line of text.
  EXPECT_EQ(assets.body, "");

  // Transfer routes: the method rules apply after the access check.
  EXPECT_EQ(http("POST", "/api/phone-bridge/transfers/abc" + cred).status, 404);
  // Batch abc does not exist either, but the method is judged before the batch is looked up, so
  // this is 405 and not 404.
  auto putComplete = http("PUT", "/api/phone-bridge/transfers/abc/complete" + cred);
  EXPECT_EQ(putComplete.status, 405);
  EXPECT_EQ(putComplete.body, "");
  EXPECT_EQ(http("DELETE", "/api/phone-bridge/transfers" + cred).status, 405);
  EXPECT_EQ(http("GET", "/api/phone-bridge/transfers/a/b/c" + cred).status, 404);
  // Unknown batches and files, after the check.
  EXPECT_EQ(http("POST", "/api/phone-bridge/transfers/abc/bundle" + cred).j()["code"], "BATCH_NOT_FOUND");
  // The credentials are good, so the 404 is about the file, as its message says.
  auto noFile = http("GET", "/api/phone-bridge/download/x" + cred);
  EXPECT_EQ(noFile.status, 404);
  EXPECT_EQ(noFile.j()["error"], "文件不存在");

  // A last good request shows that none of the refusals above has ended the session.
  EXPECT_EQ(http("GET", "/api/phone-bridge/ping" + cred).status, 200);
}

TEST_F(BridgeFixture, UncleanPathsRedirectToTheCleanOneWithTheQuery) {
  enable();
  // A raw socket is used because an ordinary client may tidy the path itself before sending it.
  quarnel::testing::RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET /a/../api/phone-bridge/ping?sid=x&y=%20 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  // The request asks for the connection to be closed, so the end of the stream marks a complete
  // answer.
  ASSERT_TRUE(client.WaitEOF(std::chrono::seconds(60)));
  EXPECT_NE(client.received().find("HTTP/1.1 301"), std::string::npos) << client.received();
  EXPECT_NE(client.received().find("Location: /api/phone-bridge/ping?sid=x&y=%20\r\n"), std::string::npos)
      << client.received();

  EXPECT_EQ(phoneBridgeCleanPathRedirect("//api//phone-bridge/ping", ""), "/api/phone-bridge/ping");
  // The trailing slash is kept, since tasks and tasks/ are different routes: the first redirects
  // to the second.
  EXPECT_EQ(phoneBridgeCleanPathRedirect("/api/./tasks/", "q=1"), "/api/tasks/?q=1");
  // An empty result means that the path is clean already. A redirect here would send the client to
  // the same address again and again.
  EXPECT_EQ(phoneBridgeCleanPathRedirect("/api/phone-bridge/tasks/", ""), "");
  EXPECT_EQ(phoneBridgeCleanPathRedirect("/", ""), "");
}

TEST_F(BridgeFixture, WhereTheTokenComesFrom) {
  enable();
  const std::string access = bindLive();
  const std::string sid = session().sessionId;
  const std::string ping = "/api/phone-bridge/ping?sid=" + sid;
  // The query wins over the header.
  EXPECT_EQ(http("GET", ping + "&accessToken=" + access, "", {{"Authorization", "Bearer wrong"}}).status, 200);
  // A wrong token in the query is final: the right one in the header is not tried after it.
  EXPECT_EQ(http("GET", ping + "&accessToken=wrong", "", {{"Authorization", "Bearer " + access}}).status, 401);
  // Any case of the scheme word, blanks after it.
  EXPECT_EQ(http("GET", ping, "", {{"Authorization", "BEARER   " + access}}).status, 200);
  auto wrong = http("GET", ping, "", {{"Authorization", "Bearer"}});
  // The scheme word alone gives an empty token. As the session is bound, the message is about the
  // token and not about a missing binding.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.j().value("error", ""), "访问令牌无效");
  // A URL-encoded form body may carry it (disconnect is a POST route).
  auto form = http("POST", "/api/phone-bridge/session/disconnect?sid=" + sid, "accessToken=" + access,
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  // This comes last because a successful disconnect ends the binding that the requests above rely
  // on.
  EXPECT_EQ(form.status, 200) << form.body;
}

TEST_F(BridgeFixture, AMultipartBodyIsNeverReadForTheToken) {
  enable();
  const std::string access = bindLive();
  const std::string sid = session().sessionId;
  // The access check answers from the head; the multipart body (which holds the right
  // token) is never read: the answer arrives while the body is still being sent.
  quarnel::testing::RawClient client(port);
  ASSERT_TRUE(client.connected());
  // The token field is complete, closing boundary included, and goes out first. A server that
  // looked at even the start of the body would find it, so 401 means that it did not look.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"accessToken\"\r\n\r\n" + access + "\r\n--b--\r\n";
  // The filler must be far larger than the socket buffers on both sides. With a short body the
  // client could finish sending before the answer came, and the comparison of sent with total
  // would prove nothing.
  const size_t total = 64 * 1024 * 1024;
  // The announced length covers the part and all the filler, so the request is still incomplete
  // when the answer arrives.
  ASSERT_TRUE(client.Send(fmt::format("POST /api/phone-bridge/upload?sid={} HTTP/1.1\r\nHost: h\r\n"
                                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {}\r\n\r\n",
                                      sid, part.size() + total)));
  ASSERT_TRUE(client.Send(part));
  const size_t sent = client.StreamUntilAnswered(total);
  EXPECT_LT(sent, total) << "the server read the whole body before answering";
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", std::chrono::seconds(60)));
  EXPECT_NE(client.received().find("HTTP/1.1 401"), std::string::npos) << client.received().substr(0, 300);

  // A URL-encoded body above 1 MiB is not read for the token either.
  quarnel::testing::RawClient big(port);
  ASSERT_TRUE(big.connected());
  // The filler becomes the value of pad, so the body would be a well-formed form with the right
  // token if it were read.
  const std::string field = "accessToken=" + access + "&pad=";
  ASSERT_TRUE(big.Send(fmt::format("POST /api/phone-bridge/upload?sid={} HTTP/1.1\r\nHost: h\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
                                   sid, field.size() + total)));
  ASSERT_TRUE(big.Send(field));
  // As with the multipart body, the answer must come before all 64 MiB are sent.
  EXPECT_LT(big.StreamUntilAnswered(total), total);
  ASSERT_TRUE(big.ReadUntil("\r\n\r\n", std::chrono::seconds(60)));
  EXPECT_NE(big.received().find("HTTP/1.1 401"), std::string::npos) << big.received().substr(0, 300);
}

TEST(PhoneBridgeLanHttp, ReadsOneJSONValueOfAtMostOneMebibyte) {
  struct Case {
    std::string body;
    std::string error;  // "" for success
  };
  // Blank bodies have a message of their own; a second value, a cut-off value and an oversized one
  // share another. The oversized row is valid JSON: 6 bytes before the text, 1048576 in it and 2
  // after make 1048584, which is 8 over the limit, so it is refused for its size alone.
  const std::vector<Case> cases = {
      {"   \n\t ", "请求内容不能为空"},
      {"", "请求内容不能为空"},
      {"{\"a\":1}{\"b\":2}", "请求格式不正确"},
      {"{\"a\":", "请求格式不正确"},
      {"{\"a\":\"" + std::string(1024 * 1024, 'x') + "\"}", "请求格式不正确"},
      {"  {\"sid\":\"s\"}  ", ""},
  };
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.body = c.body;
    auto r = readPhoneBridgeJSON(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body.substr(0, 40);
    } else {
      ASSERT_FALSE(r) << c.body.substr(0, 40);
      EXPECT_EQ(r.error().text(), c.error) << c.body.substr(0, 40);
    }
  }
}

TEST(PhoneBridgeLanHttp, ExtractsTheToken) {
  // An empty argument leaves its header out altogether, so each call sets only the sources it is
  // about.
  auto make = [](std::string method, std::string query, std::string auth, std::string type, std::string body) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.raw_query = std::move(query);
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    if (!type.empty()) r.headers.Set("Content-Type", type);
    if (!body.empty()) r.headers.Set("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    return r;
  };
  // A plus sign in a query stands for a blank, so "+q+" becomes " q " and is trimmed to "q". The
  // header's token is not used.
  EXPECT_EQ(extractPhoneBridgeToken(make("GET", "accessToken=+q+", "Bearer h", "", "")), "q");
  EXPECT_EQ(extractPhoneBridgeToken(make("GET", "", " bEaReR  h  ", "", "")), "h");
  // Another scheme gives no token; its text is not taken as one.
  EXPECT_EQ(extractPhoneBridgeToken(make("GET", "", "Basic abc", "", "")), "");
  // The header holds no token here, so the form is read next, and the charset after the content
  // type does not prevent that. "%20f%2Bx%20" decodes to " f+x " and is trimmed: an encoded plus
  // stays a plus.
  EXPECT_EQ(extractPhoneBridgeToken(make("POST", "", "Bearer", "application/x-www-form-urlencoded; charset=utf-8",
                                         "a=1&accessToken=%20f%2Bx%20")),
            "f+x");
  // The same form body on a GET is ignored.
  EXPECT_EQ(extractPhoneBridgeToken(make("GET", "", "", "application/x-www-form-urlencoded", "accessToken=f")), "");
  EXPECT_EQ(extractPhoneBridgeToken(make("POST", "", "", "multipart/form-data; boundary=b",
                                         "--b\r\nContent-Disposition: form-data; name=\"accessToken\"\r\n\r\nf\r\n--b--")),
            "");
}

}  // namespace
}  // namespace quarnel::phone_bridge
