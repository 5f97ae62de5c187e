// The web-app service end to end: a fixture app started through WebServiceManager::Start
// under the real sandbox, reached with curl over both loopback addresses through its fixed
// origin, with admission, the reserved routes, the rewrite of requests and answers, the
// bridge's script tag, and every way an instance ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/net/stream_server.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/sandbox.h"
#include "packages/manifest/web.h"
#include "runtimes/component_store.h"
#include "testlib/recording_sink.h"
#include "testlib/scripted_backend.h"
#include "testlib/shared_service.h"
#include "testlib/supervised_command.h"
#include "testlib/test_support.h"
#include "webapps/web/loopback_listener.h"
#include "webapps/web/service_manager.h"

namespace quarnel::webapps::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Launches a scripted Python backend through WebServiceManager and checks what reaches the client
// and the backend. The fixture builds a home, a bundle and a manifest; start() launches, and
// admit() trades a ticket for the session cookie that later requests carry. A test that edits the
// manifest calls refreshFingerprint() before start(), because the profile approves one exact set
// of permissions. The backend's /echo reports what it received, while /slowcount and /release,
// asked at its own port, let tests hold requests and free them. Two tests at the end need no
// launch: they cover the origin record and the log buffer.
std::string webServiceMissingComponents() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commands::commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists("/usr/bin/python3")) missing += " python3";
  if (!fs::exists("/usr/bin/curl")) missing += " curl";
  return missing.empty() ? "" : "missing:" + missing;
}

// A code of 0 means that no complete answer head arrived, for instance because the connection was
// refused.
struct WebServiceAnswer {
  int code = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& line : Split(head, "\r\n")) {
      size_t c = line.find(':');
      if (c != std::string::npos && EqualFold(line.substr(0, c), name)) return TrimSpace(line.substr(c + 1));
    }
    return "";
  }
  // Unlike header(), this tells an absent field from an empty one, so tests use it to show that a
  // field was removed.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& line : Split(head, "\r\n")) {
      size_t c = line.find(':');
      if (c != std::string::npos && EqualFold(line.substr(0, c), name)) ++n;
    }
    return n;
  }
};

// One request with curl; extra arguments go before the URL.
WebServiceAnswer curl(const std::string& url, std::vector<std::string> extra = {}) {
  // -i puts the answer's head into the output ahead of the body, and without -f curl still
  // delivers refusals such as 403 or 502. curl's own limit of 30 seconds ends a stuck request
  // before the 60 seconds given to the process.
  ProcessOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-sS", "-i", "--max-time", "30"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(url);
  o.timeout = 60s;
  auto out = RunProcessOutput(o).output;
  WebServiceAnswer a;
  // Skip interim answers.
  while (HasPrefix(out, "HTTP/1.1 1")) out = out.substr(out.find("\r\n\r\n") + 4);
  // With no blank line in the output there is no complete head, so the default answer with code 0
  // is returned.
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = out.substr(0, end);
  a.body = out.substr(end + 4);
  // "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 200 OK" yields the three characters "200".
  if (a.head.size() > 12) a.code = std::atoi(a.head.substr(9, 3).c_str());
  return a;
}

// Connects over IPv4 and returns a descriptor that the caller must close, or -1 when the
// connection fails. SOCK_CLOEXEC keeps the curl processes started meanwhile from inheriting it,
// which would hold the connection open after the test closed its end.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class WebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path is resolved first, so the home, base and bundle paths derived from it
    // contain no symbolic links.
    root_ = fs::canonical(tmp_.path()).string();
    home_ = root_ + "/home";
    base_ = home_ + "/.quar-nel";
    bundle_ = root_ + "/apps/notes";
    fs::create_directories(bundle_);
    fs::create_directories(base_);
    quarnel::testing::WriteFileOrDie(bundle_ + "/server.py", quarnel::testing::kScriptedBackend);
    // The environment is set before the manager is constructed, so both its constructor and the
    // later launches run with the test's home and runtime root. PATH is limited to system folders,
    // where the component check has already looked for python3.
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("QUARNEL_RUNTIME_ROOT", home_ + "/runtimes"));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("PATH", "/usr/bin:/bin"));
    manifest_.schemaVersion = 1;
    manifest_.appId = "com.example.notes";
    manifest_.name = "Notes";
    manifest_.version = "1.0.0";
    manifest_.entry = "index.html";
    manifest_.minQuarnelVersion = "1.8.0";
    manifest_.runtime.emplace();
    auto& web = manifest_.runtime->web.emplace();
    web.executable = "python3";
    web.pythonAdapter = "http-server";
    web.args = {"server.py"};
    // Comes after the last edit of the manifest. A test that changes the manifest afterwards has
    // to call it again.
    refreshFingerprint();
    manager_ = std::make_unique<WebServiceManager>(base_, &sink_, nullptr, false);
  }
  void TearDown() override {
    // Runs while the sink and the temporary folder still exist. Some tests have already closed the
    // manager, and the result is ignored here.
    if (manager_) (void)manager_->Close();
  }
  void refreshFingerprint() { profile_.fingerprint = packages::WebPermissionsFingerprint(manifest_); }
  Result<WebLaunchInfo> start(const std::string& id = "i1") {
    // The launch is tied to owner_, so requesting a stop there ends the instance. The locale is
    // the one that the script tag must carry later.
    return manager_->Start(CancelToken(owner_.get_token()), bundle_, id, "en-US", manifest_, profile_);
  }
  std::string hostOf(const WebLaunchInfo& info) { return info.origin.substr(7); }
  // A frame's admission, as a browser makes it: a fresh launch ticket of the instance traded
  // for its session cookie. Answers the request header that carries the cookie.
  std::string admit(const std::string& instanceID = "i1") {
    // Asks for a new ticket, so the one in the result of start() stays unspent for tests that want
    // to use it themselves.
    auto launch = manager_->NewLaunchInfo(instanceID);
    EXPECT_TRUE(launch) << launch.error().text();
    if (!launch) return "";
    WebServiceAnswer a = curl(launch->url);
    EXPECT_EQ(a.code, 200) << a.head;
    const std::string line = a.header("Set-Cookie");
    // Cuts the attributes off: "quarnel_origin_5000=session-ab; Path=/; HttpOnly" becomes "Cookie:
    // quarnel_origin_5000=session-ab", ready to be passed to curl with -H.
    return "Cookie: " + line.substr(0, line.find(';'));
  }

  quarnel::testing::TempDir tmp_;
  std::string root_, home_, base_, bundle_;
  std::vector<std::unique_ptr<quarnel::testing::ScopedEnv>> env_;
  packages::Manifest manifest_;
  WebPermissionProfile profile_;
  quarnel::testing::RecordingSink sink_;
  std::stop_source owner_;
  // Declared last and therefore destroyed first: it was given a pointer to sink_, which must
  // outlive it.
  std::unique_ptr<WebServiceManager> manager_;
};

TEST_F(WebServiceTest, LaunchServesThePageOnBothLoopbacksAndTheOwnerEndsIt) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(HasPrefix(info->url, info->origin + "/?__quarnel_launch=ticket-")) << info->url;
  // Takes the digits after the last colon, since the scheme has a colon too.
  const int port = std::stoi(info->origin.substr(info->origin.rfind(':') + 1));

  // The origin record: the port, 0600 in a 0700 folder.
  const std::string record = webOriginRecordPath(base_, manifest_.appId);
  EXPECT_EQ(ParseJSON(quarnel::testing::ReadFileOrEmpty(record)).value(), json({{"port", port}}));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(record).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The settings are JSON inside a double-quoted attribute, so their quotes appear as &#34;. The
  // token is this launch's, which ties the expected page to the running instance.
  const std::string tag = "<script src=\"/__quarnel__/bridge.js\" data-quarnel=\"{&#34;instanceId&#34;:&#34;i1&#34;,"
                          "&#34;locale&#34;:&#34;en-US&#34;,&#34;token&#34;:&#34;" + info->bridgeToken +
                          "&#34;}\"></script>";
  std::string launchURL = info->url;
  for (const auto& via : {std::vector<std::string>{}, std::vector<std::string>{"--connect-to", hostOf(*info) + ":[::1]:" + std::to_string(port)}}) {
    // The ticket: once, for the page and the launch's cookie (HttpOnly, SameSite=Strict,
    // Path=/); used again, it admits nothing.
    WebServiceAnswer traded = curl(launchURL, via);
    ASSERT_EQ(traded.code, 200) << traded.head;
    EXPECT_EQ(traded.body, "<html><head>" + tag + "<title>app</title></head><body>index</body></html>");
    const std::string setCookie = traded.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(setCookie, std::regex("^quarnel_origin_" + std::to_string(port) +
                                                       "=session-[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict$")))
        << setCookie;
    EXPECT_EQ(curl(launchURL, via).code, 403);
    std::vector<std::string> withCookie = via;
    withCookie.insert(withCookie.end(), {"-H", "Cookie: " + setCookie.substr(0, setCookie.find(';'))});
    WebServiceAnswer a = curl(info->origin + "/", withCookie);
    ASSERT_EQ(a.code, 200) << a.head << a.body;
    // The first ticket is spent by now, so the next round needs a fresh one.
    launchURL = manager_->NewLaunchInfo("i1").value().url;
    EXPECT_EQ(a.body, "<html><head>" + tag + "<title>app</title></head><body>index</body></html>");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // The inserted tag makes the page longer than the backend declared, so the backend's length
    // must not be passed on.
    EXPECT_EQ(a.header("Content-Length"), "");
    EXPECT_TRUE(HasPrefix(a.header("Content-Security-Policy"), "object-src 'none'; frame-src 'self'; base-uri 'self'; form-action 'self'; connect-src 'self'"));
  }
  ASSERT_TRUE(sink_.waitFor("web:status"));
  auto ready = sink_.payloads("web:status").at(0);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_FALSE(ready.contains("logTail"));
  auto st = manager_->Status("i1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "ready");
  EXPECT_NE(st->startedAt.find('.'), std::string::npos) << st->startedAt;

  // Lifecycle refusals, in the order of their checks.
  EXPECT_EQ(start("i2").error().text(), "该 Web 应用已在运行，请先关闭已有实例");
  // This start breaks two rules, as the app is running and the ID is taken. Getting the ID's text
  // shows that the ID is checked first.
  EXPECT_EQ(start("i1").error().text(), "Web 实例 ID 已被使用");

  // The owner ends: the instance stops and leaves no process and no temporary folder.
  std::vector<int> before;
  // The end is asynchronous. The test waits for the second status event and then polls until
  // Status no longer knows the instance; before that, folders and processes may still be there.
  owner_.request_stop();
  ASSERT_TRUE(sink_.waitForCount("web:status", 2));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (manager_->Status("i1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(manager_->Status("i1").error().text(), "Web 应用实例已关闭");
  EXPECT_EQ(sink_.payloads("web:status").at(1)["status"], "exited");
  // is_empty throws for a missing path, so the folder itself must remain and only its contents go.
  // The app's data home below is kept as well.
  EXPECT_TRUE(fs::is_empty(base_ + "/tmp/web"));
  EXPECT_TRUE(fs::is_empty(base_ + "/web_runtime/supervisors"));
  EXPECT_TRUE(fs::is_directory(base_ + "/app_data/com.example.notes/home"));
  EXPECT_EQ(curl(info->url).code, 0);

  // The next launch uses the same origin.
  owner_ = std::stop_source();
  auto again = start("i1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->origin, info->origin);
  // The origin outlives a launch through its record, but the bridge token belongs to one launch.
  EXPECT_NE(again->bridgeToken, info->bridgeToken);
  EXPECT_TRUE(manager_->Stop("i1"));
  // Stopping an instance that has already ended also succeeds.
  EXPECT_TRUE(manager_->Stop("i1"));
  ASSERT_TRUE(manager_->Close());
  EXPECT_EQ(start("i3").error().text(), "Web Runtime 已关闭");
}

TEST_F(WebServiceTest, AdmissionRoutesAndRewrite) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  manifest_.runtime->web->requireHostSession = true;
  manifest_.runtime->web->network = "";
  refreshFingerprint();
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const std::string o = info->origin;
  // The frame's own ticket, traded once (a second use is refused below).
  ASSERT_EQ(curl(info->url).code, 200);
  const std::string same = admit();
  const std::string fetchSame = "Sec-Fetch-Site: same-origin";
  // "Cookie: " is 8 characters long. For "Cookie: quarnel_origin_5000=..." the equals sign is at
  // 27, so 19 characters are taken, the length of the name. The table uses it to send the right
  // cookie with a wrong value.
  const std::string cookieName = same.substr(8, same.find('=') - 8);

  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> args;
    int code;
  };
  // The row with the wrong ticket stays first, because the event checks below read it as
  // denied[0]. The POST row has an unspent ticket, so it is refused for its method and not for
  // being used. Reserved routes begin with "/__quarnel__/", slash included, as the last row shows.
  const std::vector<Case> cases = {
      {"wrong ticket, fetch site none", o + "/echo?__quarnel_launch=x", {"-H", "Sec-Fetch-Site: none"}, 403},
      {"used ticket", info->url, {}, 403},
      {"localhost host", o + "/echo", {"-H", "Host: localhost:" + o.substr(o.rfind(':') + 1), "-H", same}, 403},
      {"session cookie", o + "/echo", {"-H", same}, 200},
      {"session cookie, POST", o + "/echo", {"-H", same, "-X", "POST"}, 200},
      // Headers any program can set admit nothing without the cookie.
      {"forged same-origin fetch", o + "/echo", {"-H", fetchSame}, 403},
      {"forged own Referer", o + "/echo", {"-H", "Referer: " + o + "/index.html"}, 403},
      {"forged own Origin", o + "/echo", {"-H", "Origin: " + o, "-X", "POST"}, 403},
      {"forged null Origin, same-origin", o + "/echo", {"-H", "Origin: null", "-H", fetchSame, "-X", "POST"}, 403},
      {"forged bridge script", o + "/__quarnel__/bridge.js", {"-H", "Origin: " + o, "-H", fetchSame}, 403},
      {"forged cookie endpoint", o + "/__quarnel__/cookies?path=/", {"-H", "Origin: " + o, "-H", fetchSame}, 403},
      {"wrong session value", o + "/echo", {"-H", "Cookie: " + cookieName + "=session-00000000000000000000000000000000"}, 403},
      // The cookie sent with another app's request (one site): refused unless the
      // interface's frame navigates.
      {"cookie, cross-site", o + "/echo", {"-H", same, "-H", "Sec-Fetch-Site: cross-site"}, 403},
      {"cookie, same-site fetch", o + "/echo", {"-H", same, "-H", "Sec-Fetch-Site: same-site", "-H", "Sec-Fetch-Mode: cors"}, 403},
      {"cookie, same-site navigation", o + "/echo", {"-H", same, "-H", "Sec-Fetch-Site: same-site", "-H", "Sec-Fetch-Mode: navigate"}, 403},
      {"cookie, address typed", o + "/echo", {"-H", same, "-H", "Sec-Fetch-Site: none"}, 200},
      {"ticket by POST", manager_->NewLaunchInfo("i1").value().url, {"-X", "POST"}, 403},
      {"bridge GET", o + "/__quarnel__/bridge.js", {"-H", same}, 200},
      {"bridge HEAD", o + "/__quarnel__/bridge.js", {"-H", same, "-I"}, 405},
      {"cookies, relative path", o + "/__quarnel__/cookies?path=x", {"-H", same}, 400},
      {"unknown reserved", o + "/__quarnel__/x", {"-H", same}, 404},
      {"reserved without slash reaches the app", o + "/__quarnel__", {"-H", same}, 200},
  };
  for (const auto& c : cases) {
    WebServiceAnswer a = curl(c.url, c.args);
    EXPECT_EQ(a.code, c.code) << c.name << "\n" << a.head << a.body;
  }
  // No earlier request in this test was refused, so the first event belongs to the table's first
  // row.
  auto denied = sink_.payloads("web:request-denied");
  ASSERT_GE(denied.size(), 2u);
  EXPECT_EQ(denied[0]["validLaunchToken"], false);
  EXPECT_EQ(denied[0]["fetchSite"], "none");
  EXPECT_EQ(denied[0]["host"], hostOf(*info));

  WebServiceAnswer bridge = curl(o + "/__quarnel__/bridge.js", {"-H", same});
  EXPECT_EQ(bridge.header("Cache-Control"), "no-store");
  EXPECT_EQ(bridge.header("Content-Type"), "text/javascript; charset=utf-8");

  // What the backend receives.
  WebServiceAnswer echo = curl(o + "/echo?b=2&__quarnel_launch=stale&a=1",
                     {"-H", same + "; sid=browser", "-H", "X-Quarnel-Credentials: omit", "-H",
                      "X-Quarnel-Backend-Session: forged", "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1"});
  ASSERT_EQ(echo.code, 200) << echo.body;
  auto seen = ParseJSON(echo.body).value();
  // Removing the launch parameter rebuilds the query, which sorts it:
  // "b=2&__quarnel_launch=stale&a=1" arrives as "a=1&b=2".
  EXPECT_EQ(seen["query"], "a=1&b=2");
  std::map<std::string, std::string> h;
  // Lower-cased names make the lookups independent of how the headers were spelled on the way.
  for (const auto& kv : seen["headers"]) h[ToLower(kv[0].get<std::string>())] = kv[1];
  // Neither the launch's cookie nor the browser's own "sid" may reach the backend. X-Hop goes
  // because the Connection field names it, which makes it valid for one hop only.
  EXPECT_EQ(h.count("cookie"), 0u);
  EXPECT_EQ(h.count("x-quarnel-credentials"), 0u);
  EXPECT_EQ(h.count("x-hop"), 0u);
  // The client sent "forged" under this name, so the prefix shows that the value was replaced and
  // not passed through.
  EXPECT_TRUE(HasPrefix(h["x-quarnel-backend-session"], "backend-"));
  EXPECT_EQ(h["host"], hostOf(*info));
  // The page must arrive uncompressed for the tag to be inserted; the gzip case further down shows
  // what happens when a backend ignores this.
  EXPECT_EQ(h["accept-encoding"], "identity");
  EXPECT_EQ(h["x-forwarded-host"], hostOf(*info));
  EXPECT_EQ(h["x-forwarded-for"], "127.0.0.1");
  // Without a launch parameter the query is passed on byte for byte: the order stays and "%2f" is
  // not rewritten.
  auto raw = curl(o + "/echo?b=2&a=1&c=%2f", {"-H", same});
  EXPECT_EQ(ParseJSON(raw.body).value()["query"], "b=2&a=1&c=%2f");

  // The host-session line.
  auto line = ParseJSON(curl(o + "/stdin", {"-H", same}).body).value()["stdin"].get<std::string>();
  // The backend reads one JSON line on its standard input. The token in it is the one that arrives
  // in the request header, so the backend can match the two.
  EXPECT_EQ(line, "{\"appId\":\"com.example.notes\",\"instanceId\":\"i1\",\"protocol\":\"quarnel.host-session.v1\","
                  "\"token\":\"" + h["x-quarnel-backend-session"] + "\"}\n");

  // Answers.
  WebServiceAnswer redirect = curl(o + "/redirect", {"-H", same});
  // A redirect to the backend's own address is rewritten to the origin, as the browser must not
  // leave it. One to another host is passed on unchanged.
  EXPECT_EQ(redirect.header("Location"), o + "/next");
  EXPECT_EQ(curl(o + "/elsewhere", {"-H", same}).header("Location"), "http://example.invalid/next");
  WebServiceAnswer cookie = curl(o + "/cookie", {"-H", same});
  EXPECT_EQ(cookie.code, 200);
  EXPECT_EQ(cookie.count("Set-Cookie"), 0);
  WebServiceAnswer hop = curl(o + "/hop", {"-H", same});
  EXPECT_EQ(hop.count("X-Private"), 0);
  EXPECT_EQ(hop.count("Keep-Alive"), 0);

  // The padding puts the head tag behind 70,000 bytes, beyond the 65,536 that the search collects,
  // so the script tag goes to the very front.
  WebServiceAnswer late = curl(o + "/page?pad=70000&head=%3Chead%3E", {"-H", same});
  EXPECT_TRUE(HasPrefix(late.body, "<script src=\"/__quarnel__/bridge.js\"")) << late.body.substr(0, 80);
  WebServiceAnswer caps = curl(o + "/page?head=%3CHEAD%20lang%3Dx%3E", {"-H", same});
  EXPECT_TRUE(HasPrefix(caps.body, "<HEAD lang=x><script src=")) << caps.body;
  // The validators describe the backend's bytes, and the page sent has the tag added, so they are
  // dropped.
  EXPECT_EQ(caps.header("ETag"), "");
  EXPECT_EQ(caps.header("Last-Modified"), "");
  WebServiceAnswer header = curl(o + "/page?head=%3Cheader%3E", {"-H", same});
  // "<header>" only begins like a head tag and must not match, so the script tag goes in front of
  // it.
  EXPECT_TRUE(HasPrefix(header.body, "<script src=")) << header.body;
  WebServiceAnswer headReq = curl(o + "/page?head=%3Chead%3E", {"-H", same, "-I"});
  // A HEAD answer has no body to insert into, so its validators stay.
  EXPECT_EQ(headReq.header("ETag"), "\"v1\"");
  WebServiceAnswer attachment = curl(o + "/download", {"-H", same});
  // A download keeps its bytes although they look like a page's head.
  EXPECT_EQ(attachment.body, "<head>");
  WebServiceAnswer gz = curl(o + "/gzip", {"-H", same});
  EXPECT_EQ(gz.code, 502);
  EXPECT_EQ(gz.body, "Web backend unavailable\n");
  ASSERT_TRUE(sink_.waitFor("web:proxy-error"));
  EXPECT_EQ(sink_.payloads("web:proxy-error").at(0)["error"],
            "Web HTML 必须支持 Accept-Encoding: identity，以便 Host 注入受限 Bridge");

  // 128 requests in progress take every slot: the next one is refused at once.
  const int backendPort = seen["port"].get<int>();
  const std::string backend = "http://127.0.0.1:" + std::to_string(backendPort);
  const int originPort = std::stoi(o.substr(o.rfind(':') + 1));
  std::vector<int> held;
  // Raw sockets let one thread keep 128 requests open; the curl helper would wait for the end of
  // the first.
  for (int i = 0; i < 128; ++i) {
    int fd = connectLoopback(originPort);
    ASSERT_GE(fd, 0);
    // Distinct queries: identical GETs would share one backend request.
    const std::string req = "GET /slow?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: " + hostOf(*info) +
                            "\r\n" + same + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    held.push_back(fd);
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  // A sent request is not yet an accepted one. Waiting until the backend counts 128 makes sure
  // that the next request finds no slot left.
  while (curl(backend + "/slowcount").body != "128" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  WebServiceAnswer busy = curl(o + "/echo", {"-H", same});
  EXPECT_EQ(busy.code, 503);
  EXPECT_EQ(busy.body, "Too many active Web requests\n");
  EXPECT_EQ(curl(backend + "/release").code, 200);
  for (int fd : held) {
    char buf[16] = {};
    // "HTTP/1.1 200" is exactly 12 bytes, and MSG_WAITALL waits for them even if they arrive in
    // pieces.
    EXPECT_EQ(::recv(fd, buf, 12, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  // The finished requests gave their slots back.
  EXPECT_EQ(curl(o + "/echo", {"-H", same}).code, 200);
}

TEST_F(WebServiceTest, CookiesLiveInTheAppsJar) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const std::string o = info->origin;
  std::string same = admit();
  const std::string jarFile = base_ + "/web_runtime/cookies/com.example.notes.json";
  // Returns the Cookie field that the backend saw, or "" when there was none. It reads "same" by
  // reference, so a cookie obtained later in the test is picked up.
  auto cookieSeen = [&](std::vector<std::string> extra = {}) {
    // The browser's own cookie beside the launch's: neither reaches the backend.
    extra.insert(extra.end(), {"-H", same + "; browser=1"});
    auto seen = ParseJSON(curl(o + "/echo", extra).body).value();
    for (const auto& kv : seen["headers"]) {
      if (ToLower(kv[0].get<std::string>()) == "cookie") return kv[1].get<std::string>();
    }
    return std::string();
  };

  // The backend's cookies go to the jar, never to the browser; persistent ones to the file.
  WebServiceAnswer set = curl(o + "/setcookie?c=keep%3D1%3B%20Max-Age%3D600%3B%20Path%3D%2F&c=sess%3D2%3B%20HttpOnly%3B%20Path%3D%2F",
                    {"-H", same});
  ASSERT_EQ(set.code, 200) << set.body;
  EXPECT_EQ(set.count("Set-Cookie"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(jarFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = ParseJSON(ReadFile(jarFile).value()).value();
  // Two cookies were set, but "sess" has no lifetime and so lives in memory only; the file holds
  // "keep" alone.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["Name"], "keep");
  EXPECT_EQ(cookieSeen(), "keep=1; sess=2");

  // "credentials: omit" neither sends nor stores.
  EXPECT_EQ(cookieSeen({"-H", "X-Quarnel-Credentials: omit"}), "");
  EXPECT_EQ(curl(o + "/setcookie?c=omitted%3D1", {"-H", same, "-H", "X-Quarnel-Credentials: omit"}).code, 200);
  EXPECT_EQ(cookieSeen(), "keep=1; sess=2");

  // The script endpoint.
  const std::string ep = o + "/__quarnel__/cookies?path=";
  WebServiceAnswer read = curl(ep + "/", {"-H", same});
  EXPECT_EQ(read.code, 200);
  // "sess" is HttpOnly and stays hidden from scripts, though the backend still receives it.
  EXPECT_EQ(read.body, "{\"cookie\":\"keep=1\"}\n");
  EXPECT_EQ(read.header("Content-Type"), "application/json");
  EXPECT_EQ(read.header("Cache-Control"), "no-store");
  WebServiceAnswer wrote = curl(ep + "/", {"-H", same, "--data-binary", "{\"value\":\"js=3; Path=/\"}"});
  EXPECT_EQ(wrote.code, 204) << wrote.body;
  EXPECT_EQ(cookieSeen(), "js=3; keep=1; sess=2");
  // A script may not replace an HttpOnly cookie, nor set one for a foreign domain. Both attempts
  // are answered with 204 like a success, so the unchanged cookies checked below are the proof
  // that they were dropped.
  EXPECT_EQ(curl(ep + "/", {"-H", same, "--data-binary", "{\"value\":\"sess=forged; Path=/\"}"}).code, 204);
  EXPECT_EQ(curl(ep + "/", {"-H", same, "--data-binary", "{\"value\":\"f=1; Domain=example.com\"}"}).code, 204);
  EXPECT_EQ(cookieSeen(), "js=3; keep=1; sess=2");

  // The JSON around the value takes 14 bytes: 12 up to and including "a=" and 2 at the end. With
  // 8,179 letters the body has 8,193 bytes, one more than 8 KiB.
  const std::string longBody = "{\"value\":\"a=" + std::string(8193 - 14, 'v') + "\"}";
  ASSERT_EQ(longBody.size(), 8193u);
  // The path is appended to "?path=" as it stands, so control characters are written
  // percent-encoded. A body that is refused as such gives "Invalid cookie", while a well-formed
  // string that is no cookie gives "Cookie update failed".
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no path", "", {}, 400, "Invalid cookie path\n"},
      {"relative", "x", {}, 400, "Invalid cookie path\n"},
      {"NUL", "/%00", {}, 400, "Invalid cookie path\n"},
      {"CR", "/%0D", {}, 400, "Invalid cookie path\n"},
      {"LF", "/%0A", {}, 400, "Invalid cookie path\n"},
      {"not JSON", "/", {"--data-binary", "value"}, 400, "Invalid cookie\n"},
      {"over 8 KiB", "/", {"--data-binary", longBody}, 400, "Invalid cookie\n"},
      {"not a string", "/", {"--data-binary", "{\"value\":1}"}, 400, "Invalid cookie\n"},
      {"line break", "/", {"--data-binary", "{\"value\":\"a=1\\nb=2\"}"}, 400, "Invalid cookie\n"},
      {"unparsable", "/", {"--data-binary", "{\"value\":\"novalue\"}"}, 400, "Cookie update failed\n"},
      {"PUT", "/", {"-X", "PUT"}, 405, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-H", same};
    args.insert(args.end(), c.args.begin(), c.args.end());
    WebServiceAnswer a = curl(ep + c.path, args);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.name;
  }
  WebServiceAnswer under8k = curl(ep + "/", {"-H", same, "--data-binary", "{\"value\":\"a=" + std::string(8192 - 14, 'v') + "\"}"});
  EXPECT_EQ(under8k.code, 204) << "8,192 bytes are within the limit (the cookie itself is too long and dropped)";

  // A failed write of the jar file: 502 and "web:proxy-error"; the cookie stays in memory.
  // The answer that made the change reports it when its set wrote the file at once; when the
  // change was gathered behind a recent write, the writer's failure comes with the next one.
  fs::remove(jarFile);
  // A folder under the jar file's name makes the write fail without depending on permissions,
  // which would not stop root.
  fs::create_directory(jarFile);
  WebServiceAnswer failed;
  // The same cookie is set again until an answer reports the failure. Answers with 200 are
  // expected before that, while the change waits behind a recent write.
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    failed = curl(o + "/setcookie?c=late%3D1%3B%20Max-Age%3D60%3B%20Path%3D%2F", {"-H", same});
    if (failed.code != 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(failed.code, 502);
  ASSERT_TRUE(sink_.waitFor("web:proxy-error"));
  // Removes the folder so that the jar can be written under its name again.
  fs::remove(jarFile);

  // Another instance of the app shares the jar, session cookies included.
  ASSERT_TRUE(manager_->Stop("i1"));
  info = start("i2");
  ASSERT_TRUE(info) << info.error().text();
  // The session cookie was the closed launch's: the new launch admits only its own.
  EXPECT_EQ(curl(o + "/echo", {"-H", same}).code, 403);
  same = admit("i2");
  // "late" is present although its write failed, and "sess" although it was never in the file: the
  // jar in memory outlived the first instance.
  EXPECT_EQ(cookieSeen(), "js=3; keep=1; late=1; sess=2");
}

TEST_F(WebServiceTest, ABurstOfCookieAnswersIsInTheJarFileAfterAClose) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const std::string same = admit();
  const std::string jarFile = base_ + "/web_runtime/cookies/com.example.notes.json";
  // One curl, 300 answers one after another on one connection, each setting the persistent
  // cookie anew: most are gathered behind the writes, which come at most every 250 ms.
  constexpr int kAnswers = 300;
  ProcessOptions o;
  o.program = "/usr/bin/curl";
  // curl needs one -o for each URL. The first is given here and the loop adds one after every URL
  // but the last, so 300 URLs meet 300 outputs and the output holds nothing but the status codes.
  o.args = {"-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code}\n", "-H", same};
  for (int i = 1; i <= kAnswers; ++i) {
    o.args.push_back(info->origin + "/setcookie?c=n%3D" + std::to_string(i) + "%3B%20Max-Age%3D600%3B%20Path%3D%2F");
    if (i < kAnswers) o.args.push_back("-o"), o.args.push_back("/dev/null");
  }
  o.timeout = 180s;
  const std::string codes = RunProcessOutput(o).output;
  std::string all200;
  for (int i = 0; i < kAnswers; ++i) all200 += "200\n";
  // One missing or refused answer changes this text, so the stored value checked below must come
  // from a full burst.
  ASSERT_EQ(codes, all200);
  // A clean close (the program's exit) writes what the jar still held unwritten.
  ASSERT_TRUE(manager_->Close());
  auto stored = ParseJSON(ReadFile(jarFile).value()).value();
  // The answers set the same cookie name, so each replaces the value before it and the file ends
  // with one entry holding "300".
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["Name"], "n");
  EXPECT_EQ(stored[0]["Value"], std::to_string(kAnswers));
}

TEST_F(WebServiceTest, IdenticalJSONGetsCostOneBackendRequest) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const std::string o = info->origin;
  const std::string same = admit();
  // The port comes from the backend's own report, so the counter and the release can be asked
  // without passing the cache.
  const std::string backendOrigin =
      "http://127.0.0.1:" + std::to_string(ParseJSON(curl(o + "/echo", {"-H", same}).body).value()["port"].get<int>());
  const uint64_t missesBefore = manager_->Status("i1").value().cache.misses;  // the /echo, answered "BYPASS"

  // The vector has its full size before the threads start, so they write to separate elements and
  // nothing is reallocated under them.
  std::vector<WebServiceAnswer> got(10);
  std::vector<std::thread> threads;
  // The first request goes alone, and the test waits until the backend holds it. That makes it the
  // MISS which the others can join.
  threads.emplace_back([&] { got[0] = curl(o + "/heldjson", {"-H", same}); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (curl(backendOrigin + "/slowcount").body != "1" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 1; i < 10; ++i) threads.emplace_back([&, i] { got[i] = curl(o + "/heldjson", {"-H", same}); });
  // Nine waiters must be counted before the release. A request arriving after the answer was
  // stored would be a HIT and not COALESCED.
  while (manager_->CacheWaitersForTest("i1") < 9 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(manager_->CacheWaitersForTest("i1"), 9);
  ASSERT_EQ(curl(backendOrigin + "/release").code, 200);
  // The results may be read only after the threads have been joined.
  for (auto& t : threads) t.join();
  std::map<std::string, int> labels;
  for (const auto& a : got) {
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, "{\"n\": 1}");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    ++labels[a.header("X-Quarnel-Cache")];
  }
  EXPECT_EQ(labels, (std::map<std::string, int>{{"COALESCED", 9}, {"MISS", 1}}));
  // Still 1 after ten answers, so the nine joined requests did not reach the backend.
  EXPECT_EQ(curl(backendOrigin + "/slowcount").body, "1");
  auto status = manager_->Status("i1");
  ASSERT_TRUE(status);
  auto cache = status->ToJSON()["cache"];
  EXPECT_EQ(cache["misses"], missesBefore + 1);
  EXPECT_EQ(cache["coalesced"], 9);
  EXPECT_EQ(cache["entries"], 1);

  EXPECT_EQ(curl(o + "/heldjson", {"-H", same}).header("X-Quarnel-Cache"), "HIT");
  // A cookie from the backend empties the cache, and so does a page's cookie.
  ASSERT_EQ(curl(o + "/setcookie?c=a%3D1", {"-H", same}).code, 200);
  // An answer cached before the change may depend on the old cookies, so the next identical
  // request must be a MISS again.
  EXPECT_EQ(manager_->Status("i1")->cache.entries, 0);
  EXPECT_EQ(curl(o + "/heldjson", {"-H", same}).header("X-Quarnel-Cache"), "MISS");
  EXPECT_EQ(curl(o + "/__quarnel__/cookies?path=/", {"-H", same, "--data-binary", "{\"value\":\"b=2\"}"}).code, 204);
  EXPECT_EQ(manager_->Status("i1")->cache.entries, 0);
  EXPECT_EQ(curl(o + "/heldjson", {"-H", same}).header("X-Quarnel-Cache"), "MISS");
}

TEST_F(WebServiceTest, DownloadsFromTheAppsOwnRoutes) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  manifest_.runtime->web->requireHostSession = true;
  refreshFingerprint();
  EXPECT_EQ(manager_->Download("i1", "/echo", "").error().text(), "Web 应用实例已关闭");
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const std::string o = info->origin;
  const std::string downloads = base_ + "/web_runtime/downloads";
  // Reads from the descriptor's current position to the end, so it gives the contents once per
  // download.
  auto contents = [](const WebDownload& d) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(d.file.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };

  // The path and query reach the backend with the origin's Host and Origin.
  auto d = manager_->Download("i1", "/echo?id=1", "");
  ASSERT_TRUE(d) << d.error().text();
  auto seen = ParseJSON(contents(*d)).value();
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_EQ(seen["query"], "id=1");
  std::map<std::string, std::string> h;
  for (const auto& kv : seen["headers"]) h[ToLower(kv[0].get<std::string>())] = kv[1];
  EXPECT_EQ(h["host"], hostOf(*info));
  EXPECT_EQ(h["origin"], o);
  EXPECT_TRUE(HasPrefix(h["x-quarnel-backend-session"], "backend-"));
  // With no name given and none in the answer, the last part of the path is used.
  EXPECT_EQ(d->name, "echo");
  struct stat st {};
  ASSERT_EQ(::stat(d->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(HasPrefix(fs::path(d->dir).filename().string(), "download-"));
  EXPECT_TRUE(HasPrefix(fs::path(d->path).filename().string(), "content-"));
  // The caller owns the folder until it calls cleanup, which removes it together with the file.
  d->cleanup();
  EXPECT_FALSE(fs::exists(d->dir));

  // Names.
  struct Name {
    std::string path, given, want;
  };
  // The rows show where a name comes from: the answer's Content-Disposition, the caller's name cut
  // down to its last part, "download" when nothing is left of it, and the path's last part. The
  // last row also shows that a full URL is accepted when it is the app's own origin.
  const std::vector<Name> names = {
      {"/file?body=a&cd=attachment%3B%20filename%3D%22report.csv%22", "", "report.csv"},
      {"/file?body=a", "..\\x\\y.txt", "y.txt"},
      {"/file?body=a", "/", "download"},
      {o + "/file?body=abc", "", "file"},
  };
  for (const auto& n : names) {
    auto got = manager_->Download("i1", n.path, n.given);
    ASSERT_TRUE(got) << n.path << ": " << got.error().text();
    EXPECT_EQ(got->name, n.want) << n.path;
    got->cleanup();
  }

  // Refusals.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"//x/file", "无效的应用下载路径"},
      {"/file#frag", "无效的应用下载路径"},
      {"http://user@" + hostOf(*info) + "/file", "无效的应用下载路径"},
      {"/a\\b", "无效的应用下载路径"},
      {"http://127.0.0.1:1/file", "下载只允许当前应用的 HTTP 路由"},
      {"/__quarnel__/bridge.js", "下载只允许当前应用的 HTTP 路由"},
      {"/hops?n=6", "下载重定向过多"},
      {"/redirect", "下载不能重定向到其他服务"},
      {"/elsewhere", "下载不能重定向到其他服务"},
      {"/badloc", "下载重定向无效"},
      {"/status/404", "下载失败: HTTP 404"},
  };
  // The first rows fail on the path's form and the next two on its target, before any redirect
  // matters. The rest depend on the backend's answers: too many redirects, one that leads
  // elsewhere or is malformed, and a status that is not a success.
  for (const auto& [path, error] : refused) {
    auto got = manager_->Download("i1", path, "");
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), error) << path;
  }
  // Five redirects on the backend's own address are followed; their cookies stay in the jar,
  // those of the failed sixth included.
  auto hops = manager_->Download("i1", "/hops?n=5", "");
  ASSERT_TRUE(hops) << hops.error().text();
  EXPECT_EQ(contents(*hops), "done");
  hops->cleanup();
  std::string cookies;
  const WebServiceAnswer echoed = curl(o + "/echo", {"-H", admit()});
  // The parsed value needs a name: a range-for directly over a member of a temporary would read it
  // after it was destroyed.
  const json echoedJSON = ParseJSON(echoed.body).value();
  for (const auto& kv : echoedJSON["headers"]) {
    if (ToLower(kv[0].get<std::string>()) == "cookie") cookies = kv[1].get<std::string>();
  }
  EXPECT_EQ(cookies, "hop1=1; hop2=1; hop3=1; hop4=1; hop5=1; hop6=1") << echoed.body;

  // Limits, declared and counted, leave nothing behind.
  manager_->SetDownloadLimitForTest(10);
  // Both bodies have 12 bytes against a limit of 10. The first declares its length and can be
  // refused early; the second does not, so its bytes have to be counted as they come.
  for (const std::string path : {"/file?body=0123456789ab", "/file?body=0123456789ab&nolen=1"}) {
    auto got = manager_->Download("i1", path, "");
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), "EXPORT_LIMIT_EXCEEDED") << path;
  }
  auto exact = manager_->DownloadWeChatArchive("i1", "/file?body=0123456789&nolen=1", "");
  // Exactly 10 bytes pass, so the limit is inclusive.
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(contents(*exact), "0123456789");
  exact->cleanup();
  EXPECT_TRUE(fs::is_empty(downloads));
}

// A declared shared service (PHP's built-in server): the ticket checked before anything is
// sent, the sign-in's answer held to its three marks, the action posted with the session's
// cookie, a rejected session signed in anew, and the service's answers as the app gets them.
TEST_F(WebServiceTest, SharedServiceSignsInOnceAndAgainAfterARejectedSession) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  quarnel::testing::PhpSharedService service;
  const std::string state = root_ + "/shared";
  fs::create_directories(state);
  REQUIRE_COMPONENT(service.Start(state));
  manifest_.runtime->web->network = "internet";
  manifest_.permissions = {"web.network"};
  // The service is already running here because its address goes into the manifest, and the
  // fingerprint has to be taken after that.
  manifest_.runtime->web->sharedService = packages::WebSharedServiceSpec{service.url(), {"send", "send-v2"}};
  refreshFingerprint();

  // A usable ticket has 43 characters. The refused ones below have 42, or 42 with a padding sign.
  const std::string good(43, 'T');
  const std::string later = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(5));
  remote::remoteweb::LaunchRequest answer{service.launchURL(), good, later};
  int tickets = 0;
  std::string askedFor;
  // Stands in for the cloud: it hands out whatever "answer" holds at that moment and counts its
  // calls, which is how the test sees whether a sign-in took place. The expectation demands that
  // the caller sets a deadline.
  SharedTicketFunc ticket = [&](const CancelToken& ctx, const std::string& url) -> Result<remote::remoteweb::LaunchRequest> {
    ++tickets;
    askedFor = url;
    EXPECT_TRUE(ctx.deadline().has_value());
    return answer;
  };
  auto request = [&](const std::string& action, const std::string& payload) {
    return manager_->SharedRequest("i1", action, payload, ticket);
  };
  // An unexpected success becomes a text as well, so the comparison fails with the answer in its
  // message.
  auto error = [&](const std::string& action, const std::string& payload) {
    auto r = request(action, payload);
    return r ? "answered " + r->dump() : r.error().text();
  };
  EXPECT_EQ(error("send", "{}"), kSharedUnavailable);
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();

  // Refused before the service or the cloud is asked.
  struct Refusal {
    std::string action, payload, want;
  };
  // The long string is valid JSON but has 65,537 bytes with its two quotes, so it is refused for
  // its size. "Send" fails because action names are compared with their case.
  const std::vector<Refusal> refusals = {
      {"send", "not json", kSharedBadPayload},
      {"send", "\"" + std::string(65535, 'x') + "\"", kSharedBadPayload},
      {"send", "{", kSharedBadPayload},
      {"delete", "{}", kSharedActionDenied},
      {"Send", "{}", kSharedActionDenied},
  };
  for (const auto& r : refusals) EXPECT_EQ(error(r.action, r.payload), r.want) << r.action << " " << r.payload.size();
  // Zero tickets prove that the payload and the action are checked before a ticket is requested.
  EXPECT_EQ(tickets, 0);

  // Ticket answers that are refused without any request to the service.
  const std::string earlier = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(1));
  // Each row spoils one property of a good ticket: its lifetime, the launch path, the host and
  // port, the length, the alphabet or the form of the date.
  const std::vector<remote::remoteweb::LaunchRequest> badTickets = {
      {service.launchURL(), good, earlier},
      {service.url() + "other/__qnapp__/launch", good, later},
      {"http://127.0.0.1:1/svc/__qnapp__/launch", good, later},
      {service.launchURL(), std::string(42, 'T'), later},
      {service.launchURL(), std::string(42, 'T') + "=", later},
      {service.launchURL(), good, "tomorrow"},
  };
  for (const auto& t : badTickets) {
    answer = t;
    EXPECT_EQ(error("send", "{}"), kSharedBadTicket) << t.URL << " " << t.Ticket << " " << t.ExpiresAt;
  }
  EXPECT_EQ(askedFor, service.url());
  // The ticket function was called, but no ticket reached the service.
  EXPECT_TRUE(service.Requests().empty());
  answer = {service.launchURL(), good, later};

  // Sign-in answers that are not a grant.
  for (const std::string mode : {"200", "no-header", "no-cookie"}) {
    service.SignIn(mode);
    EXPECT_EQ(error("send", "{}"), kSharedSignInRefused) << mode;
  }
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["uri"], "/svc/__qnapp__/launch");
    EXPECT_EQ(r["body"], "ticket=" + good);
    EXPECT_EQ(r["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
  }

  // Granted: the action goes with the session's cookie; the next one needs no new ticket.
  service.SignIn("grant");
  // The refused attempts above used tickets too, so the count is compared with its value here and
  // not with zero.
  const int ticketsBefore = tickets;
  auto sent = request("send", R"({"to":"ann","text":"你好"})");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_EQ((*sent)["action"], "send");
  EXPECT_EQ((*sent)["payload"]["text"], "你好");
  const std::string firstSession = (*sent)["session"];
  // The three refused sign-ins came first, so the granted one is the service's fourth request.
  EXPECT_EQ(firstSession, "sess-4");
  auto second = request("send-v2", "[1,2]");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)["session"], firstSession);
  EXPECT_EQ((*second)["payload"], json::array({1, 2}));
  EXPECT_EQ(tickets, ticketsBefore + 1);
  requests = service.Requests();
  // Requests 0 to 2 are the refused sign-ins, 3 is the granted one, and 4 and 5 are the two
  // actions.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[4]["uri"], "/svc/?action=send");
  EXPECT_EQ(requests[4]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[4]["headers"]["cookie"], "sid=" + firstSession);
  EXPECT_EQ(requests[5]["uri"], "/svc/?action=send-v2");

  // A rejected session: the "ok" false object, and the next call signs in again.
  for (const std::string status : {"403", "401"}) {
    service.Action(status);
    auto dropped = request("send", "{}");
    ASSERT_TRUE(dropped) << dropped.error().text();
    // The caller gets a normal result with "ok" false and not an error, and the action is not
    // repeated for it. The new sign-in waits for the next call.
    EXPECT_EQ(*dropped, (json{{"ok", false}, {"error", {{"message", kSharedSessionExpired}}}})) << status;
    service.Action("echo");
    const int before = tickets;
    auto again = request("send", "{}");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE((*again)["session"], firstSession);
    EXPECT_EQ(tickets, before + 1);
  }

  // A burst after a rejected session: one request signs in, the others use its session.
  service.Action("403");
  ASSERT_TRUE(request("send", "{}"));
  service.Action("echo");
  const int beforeBurst = tickets;
  std::vector<std::future<Result<json>>> burst;
  // std::launch::async gives each call its own thread; with the default policy they might run one
  // after another in get() and not compete at all.
  for (int i = 0; i < 4; ++i) burst.push_back(std::async(std::launch::async, [&] { return request("send", "{}"); }));
  std::set<std::string> sessions;
  for (auto& f : burst) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    sessions.insert((*r)["session"].get<std::string>());
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(tickets, beforeBurst + 1);

  // Failures of the service: its JSON with "ok" false, anything else refused.
  service.Action("500-json");
  auto failed = request("send", "{}");
  ASSERT_TRUE(failed) << failed.error().text();
  // The service's own fields are kept and "ok" false goes with them, so the app can read the
  // detail.
  EXPECT_EQ(*failed, (json{{"ok", false}, {"detail", "failed inside"}}));
  service.Action("500-html");
  EXPECT_EQ(error("send", "{}"), kSharedNotJSON);

  // The connection ends without an answer: the action may have run, so it is not sent again.
  service.Action("reset");
  const size_t before = service.Requests().size();
  EXPECT_EQ(error("send", R"({"once":true})"), kSharedUnconfirmed);
  requests = service.Requests();
  // Exactly one more request: sending it again could carry out the action twice.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back()["body"], R"({"once":true})");

  // A stopped instance has no service any more.
  ASSERT_TRUE(manager_->Stop("i1"));
  EXPECT_EQ(error("send", "{}"), kSharedUnavailable);
}

TEST_F(WebServiceTest, InternetAppsGetTheShortPolicy) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  manifest_.runtime->web->network = "internet";
  manifest_.permissions = {"web.network"};
  manifest_.runtime->web->entryPath = "/index.html?x=1";
  refreshFingerprint();
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  // The entry path has a query already, so the ticket is joined with "&"; the first test's plain
  // path gets "?".
  EXPECT_TRUE(HasPrefix(info->url, info->origin + "/index.html?x=1&__quarnel_launch=ticket-")) << info->url;
  WebServiceAnswer a = curl(info->url);
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.header("Set-Cookie"), "");
  // Compared in full, because this policy must lack the connect-src part that an app without
  // internet access gets.
  EXPECT_EQ(a.header("Content-Security-Policy"), "object-src 'none'; frame-src 'self'; base-uri 'self'; form-action 'self'");
}

TEST_F(WebServiceTest, AnotherUsersConnectionGetsNoAnswer) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user";
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  // setpriv drops to an unprivileged user, so the connection comes from another account on the
  // same machine. curl writes 000 when it received no status.
  o.args = {"--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "/usr/bin/curl", "-sS", "-o", "/dev/null",
            "-w", "%{http_code}", "--max-time", "20", info->url};
  o.timeout = 60s;
  auto out = RunProcessOutput(o);
  // Accepted by the system, then closed without a byte of answer.
  EXPECT_TRUE(HasSuffix(TrimSpace(out.output), "000")) << out.output;
  EXPECT_NE(out.output.find("Empty reply from server"), std::string::npos) << out.output;
  // The other user knew the full launch URL, yet the refusal came before the ticket was looked at,
  // so its owner can still trade it.
  EXPECT_EQ(curl(info->url).code, 200) << "the ticket is still unused";
}

TEST_F(WebServiceTest, ReadinessFailures) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  // The backend runs but answers its readiness path with 404, so the launch can end only through
  // the deadline, shortened here to 1.5 seconds.
  manifest_.runtime->web->readyPath = "/status/404";
  refreshFingerprint();
  manager_->SetReadinessDeadlineForTest(1500ms);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().text(), "Web 后端未就绪: context deadline exceeded\n")) << r.error().text();
  // A failed start leaves no instance behind, so its ID is answered like that of a closed one.
  EXPECT_EQ(manager_->Status("i1").error().text(), "Web 应用实例已关闭");

  // 302 counts as ready (within the usual deadline: the short one is for the failure above).
  manager_->SetReadinessDeadlineForTest(std::nullopt);
  manifest_.runtime->web->readyPath = "/redirect";
  refreshFingerprint();
  auto ok = start("i2");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(manager_->Stop("i2"));

  // A backend that exits at once.
  quarnel::testing::WriteFileOrDie(bundle_ + "/server.py", "import sys\nprint('bad config', flush=True)\nsys.exit(3)\n");
  auto exited = start("i3");
  ASSERT_FALSE(exited);
  // What the backend printed before it ended becomes part of the error, which tells the reader why
  // the start failed.
  EXPECT_EQ(exited.error().text(), "Web 后端提前退出: bad config\n");
}

// Another program binds the backend's port between its pick and the backend's own bind: the
// backend ends with "Address already in use", and the launch starts it again on another port.
TEST_F(WebServiceTest, ABackendWhosePortWasTakenStartsAgainOnAnother) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  // The listener stays open for the whole test, so a backend given this port cannot bind it.
  auto squatter = net::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(squatter) << squatter.error().text();
  const int taken = net::BoundPort(squatter->get());
  std::vector<int> picked;
  // Gives the taken port on the first call and a free one afterwards. Only successful picks are
  // recorded, so the size of "picked" is the number of backends tried.
  manager_->SetPortPickerForTest([&]() -> Result<int> {
    auto port = picked.empty() ? Result<int>(taken) : net::PickChildPort();
    if (port) picked.push_back(*port);
    return port;
  });
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_NE(picked[1], taken);
  // The page is served by the second backend.
  WebServiceAnswer page = curl(info->url);
  EXPECT_EQ(page.code, 200) << page.head;
  // The first instance's end was told before the ready one, and nothing after it.
  ASSERT_TRUE(sink_.waitFor("web:status"));
  auto statuses = sink_.payloads("web:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "ready") << json(statuses).dump();
  ASSERT_TRUE(manager_->Stop("i1"));

  // A port that stays taken ends the launch after its few tries, with the backend's words.
  manager_->SetPortPickerForTest([&]() -> Result<int> { return taken; });
  // The picker now repeats the same port, so trying again cannot help. The start must still come
  // to an end and report the backend's exit.
  auto refused = start("i2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().text(), "Web 后端提前退出: ")) << refused.error().text();
  EXPECT_EQ(manager_->Status("i2").error().text(), "Web 应用实例已关闭");
}

TEST_F(WebServiceTest, StopDuringStartFailsTheStartAndSharesOneResult) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  // This path never counts as ready, so the start stays in progress until it is stopped.
  manifest_.runtime->web->readyPath = "/status/500";
  refreshFingerprint();
  Result<WebLaunchInfo> started = Fail("not run");
  // start() blocks until the app is ready, so it needs its own thread. Its result is read only
  // after the join.
  std::thread starter([&] { started = start(); });
  // Wait for the backend to run (its output reaches the log tail), then stop twice at once.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto st = manager_->Status("i1");
    // Without this wait the stops could come before there is a backend to end, and the exit event
    // expected below would not be certain.
    if (st && st->logTail.find("ready ") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(manager_->Status("i1")->status, "starting");
  Status second = Fail("not run");
  // The two stops overlap, and both must report success although there is one instance to end.
  std::thread other([&] { second = manager_->Stop("i1"); });
  EXPECT_TRUE(manager_->Stop("i1"));
  other.join();
  starter.join();
  EXPECT_TRUE(second);
  ASSERT_FALSE(started);
  EXPECT_TRUE(HasPrefix(started.error().text(), "Web 后端未就绪: context canceled\n")) << started.error().text();
  EXPECT_EQ(manager_->Status("i1").error().text(), "Web 应用实例已关闭");
  // No "ready"; the backend's exit is reported once it was reaped.
  ASSERT_TRUE(sink_.waitFor("web:status"));
  auto events = sink_.payloads("web:status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "exited");
  // The managed runtimes are free again once the backend was reaped.
  const auto freeBy = std::chrono::steady_clock::now() + 30s;
  // The exclusive hold is refused while a launch still uses the components. It may be released a
  // little after Stop returns, hence the polling; the hold taken here ends with the scope.
  for (;;) {
    auto exclusive = runtimes::TryExclusiveExecutionComponents();
    if (exclusive) break;
    ASSERT_LT(std::chrono::steady_clock::now(), freeBy) << "the execution-components hold was not released";
    std::this_thread::sleep_for(20ms);
  }
}

// Reads from fd until `text` arrived or the peer closed (bounded); what arrived.
std::string readUntil(int fd, std::string& got, std::string_view text) {
  // New bytes are added to what the caller already holds, so a text that arrived earlier is found
  // at once. poll waits at most a second at a time, which lets the 30-second limit take effect on
  // a silent connection.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(WebServiceTest, EventsAndUpgradesPassThroughTheOrigin) {
  REQUIRE_COMPONENT(webServiceMissingComponents());
  auto info = start();
  ASSERT_TRUE(info) << info.error().text();
  const int port = std::stoi(info->origin.substr(info->origin.rfind(':') + 1));
  const std::string cookie = admit();
  const std::string host = "Host: " + hostOf(*info) + "\r\n" + cookie + "\r\n";
  const int backendPort = ParseJSON(curl(info->origin + "/echo", {"-H", cookie}).body).value()["port"].get<int>();

  // A raw socket is needed because the curl helper returns only when the answer is complete, and
  // this one stays open until the release.
  int sse = connectLoopback(port);
  const std::string get = "GET /sse HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(::send(sse, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string got;
  readUntil(sse, got, "data: one");
  EXPECT_NE(got.find("data: one"), std::string::npos) << got;
  // The first event is here while the second is still held back, so events are passed on as they
  // come and not gathered.
  EXPECT_EQ(got.find("data: two"), std::string::npos) << got;
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(backendPort) + "/release").code, 200);
  readUntil(sse, got, "data: two");
  EXPECT_NE(got.find("data: two"), std::string::npos) << got;
  ::close(sse);

  int ws = connectLoopback(port);
  const std::string up = "GET /upgrade HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  ASSERT_EQ(::send(ws, up.data(), up.size(), MSG_NOSIGNAL), static_cast<ssize_t>(up.size()));
  std::string echo;
  readUntil(ws, echo, "\r\n\r\n");
  ASSERT_TRUE(HasPrefix(echo, "HTTP/1.1 101 ")) << echo;
  ASSERT_EQ(::send(ws, "hello", 5, MSG_NOSIGNAL), 5);
  readUntil(ws, echo, "hello");
  // The echoed text follows the head directly: after the 101 the connection carries raw bytes in
  // both directions.
  EXPECT_TRUE(HasSuffix(echo, "\r\n\r\nhello")) << echo;
  // Stopping the instance closes the taken-over connection too.
  ASSERT_TRUE(manager_->Stop("i1"));
  // The text never comes, so this call waits for the peer to close. The recv below then gives 0
  // for a closed connection, where one still open would give -1.
  readUntil(ws, echo, "never");
  char b;
  EXPECT_EQ(::recv(ws, &b, 1, MSG_DONTWAIT), 0);
  ::close(ws);
}

TEST(WebOriginRecordTest, BrokenRecordsAndTakenPorts) {
  quarnel::testing::TempDir tmp;
  const std::string base = tmp.path();
  const std::string record = webOriginRecordPath(base, "app");
  fs::create_directories(fs::path(record).parent_path());
  // Ports 80, 0 and 70000 are whole numbers but not accepted ones, and the last two texts have no
  // port at all. In each case the record is left as it was and not replaced by a new port, which
  // would change the app's origin.
  for (const std::string text : {"{\"port\": 80}", "{\"port\": 0}", "{\"port\": 70000}", "not json", "{}"}) {
    quarnel::testing::WriteFileOrDie(record, text);
    auto r = listenOrigin(base, "app");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "Web 应用 origin 记录损坏") << text;
    EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(record), text);
  }
  // A port held on [::1] alone: no other port is tried, the record stays.
  auto holder = net::ListenTCP("::1", 0);
  ASSERT_TRUE(holder);
  const int port = net::BoundPort(holder->get());
  const std::string text = "{\"port\": " + std::to_string(port) + "}";
  quarnel::testing::WriteFileOrDie(record, text);
  auto r = listenOrigin(base, "app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().text(),
                        "Web 应用固定 origin 端口被占用，请关闭占用进程后重试: 应用 origin 需要同时绑定 IPv4/IPv6 loopback: "))
      << r.error().text();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(record), text);
  // Once the port is free, the unchanged record gives the same origin again.
  holder->reset();
  auto ok = listenOrigin(base, "app");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->second, "http://127.0.0.1:" + std::to_string(port));
}

TEST(WebServiceLogTest, KeepsTheLast64KiB) {
  webServiceLog log;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    std::string piece(1024, static_cast<char>('a' + i % 26));
    log.Write(piece);
    all += piece;
  }
  // 100 pieces of 1,024 bytes make 102,400, so the first 36,864 must be gone. The letters differ
  // from piece to piece, which would expose a wrong order.
  EXPECT_EQ(log.contents(), all.substr(all.size() - 65536));
  std::string big(70000, 'z');
  // 69,999 minus 65,535 is 4,464, the first position that is kept of 70,000 bytes. The marker
  // there would be missing or out of place if the cut were off by one.
  big[69999 - 65535] = 'A';
  log.Write(big);
  EXPECT_EQ(log.contents(), big.substr(70000 - 65536));
}

}  // namespace
}  // namespace quarnel::webapps::web
