// The owner of a loopback connection's server end, read from socket tables in the kernel's
// format, and from the real tables for a connection of this test.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/loopback_owner.h"

namespace quarnel::net {
namespace {

const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row: local and remote ends in the table's hex form, the owner's uid.
std::string row(const std::string& local, const std::string& remote, unsigned uid) {
  return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(LoopbackOwner, FindsTheServerEndInBothTables) {
  // Port 8080 is 1F90, port 40000 is 9C40; 127.0.0.1 prints as 0100007F.
  const std::string v4Server = row("0100007F:1F90", "0100007F:9C40", 1000);
  const std::string v4Client = row("0100007F:9C40", "0100007F:1F90", 1000);
  const std::string v4Other = row("0100007F:1F90", "0100007F:9C40", 65534);
  const std::string mapped = row("0000000000000000FFFF00000100007F:1F90", "0000000000000000FFFF00000100007F:9C40", 65534);
  const std::string wrongAddr = row("0200007F:1F90", "0100007F:9C40", 1000);
  struct {
    const char* what;
    std::string tcp;
    std::string tcp6;
    bool ok;
  } cases[] = {
      {"ours", std::string(kHeading) + v4Client + v4Server, "", true},
      {"another user's", std::string(kHeading) + v4Other, "", false},
      {"another user's dual-stack listener", kHeading, std::string(kHeading) + mapped, false},
      {"only our own client end", std::string(kHeading) + v4Client, kHeading, false},
      {"a server on another loopback address", std::string(kHeading) + wrongAddr, "", false},
      {"nothing", kHeading, "", false},
  };
  for (const auto& c : cases) {
    auto st = checkLoopbackServerOwnerIn(c.tcp, c.tcp6, 8080, 40000, 1000);
    EXPECT_EQ(st.has_value(), c.ok) << c.what << (st ? "" : ": " + st.error().text());
  }
}

TEST(LoopbackOwner, ARealConnectionToOurOwnServerPasses) {
  auto server = HttpServer::Listen({}, [](const HttpRequest&, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, "ok"));
  });
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->Start();
  const int port = (*server)->port();
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  int checked = 0;
  req.before_send = [&](const ConnectionEnds& ends) {
    ++checked;
    EXPECT_EQ(ends.remote_port, port);
    EXPECT_EQ(ends.remote_ip, "127.0.0.1");
    return checkLoopbackServerOwner(port, ends.local_port);
  };
  auto res = DoRequest(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(checked, 1);

  // A refusing hook sends nothing and fails the request.
  req.before_send = [](const ConnectionEnds&) -> Status { return Fail("not ours"); };
  auto refused = DoRequest(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("not ours"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace quarnel::net
