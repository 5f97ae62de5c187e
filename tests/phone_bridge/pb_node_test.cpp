// The bridge in a process of its own, driven as the interface drives it, with a phone played
// by curl on loopback and the QR code read back by a real decoder.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/net/http_server.h"
#include "base/process.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "pb_node_driver.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::PbNode;

std::string missingTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!LookPath(t)) return std::string(t) + " is not installed";
  }
  return "";
}

// Runs a program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.error_output = ErrorOutputMode::kDiscard;
  o.timeout = std::chrono::seconds(120);
  auto r = RunProcess(o);
  return r ? r->output : std::string();
}

std::string queryParam(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = url.find('&', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// curl's answer as {status, body}: the body, then the status on the last line.
std::pair<int, json> curlJSON(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = run(argv);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, json()};
  return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
}

TEST(PhoneBridgeNode, PairsAPhoneThroughTheQRCode) {
  REQUIRE_COMPONENT(missingTools({"curl", "zbarimg", "file"}));
  quarnel::testing::TempDir base, home;
  const int port = testing::FreePortPair();
  quarnel::testing::WriteFileOrDie(base.Sub("phone_bridge/config.json"),
                                   json{{"transferConfigVersion", 2}, {"enabled", true}, {"port", port},
                                        {"autoPortSwitch", false}}.dump());
  quarnel::testing::WriteFileOrDie(base.Sub("interfaces.json"),
                                   R"([{"name": "en0", "addresses": [{"ip": "192.168.1.5"}]}])");
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());

  const json state = node.Call("getState");
  ASSERT_TRUE(state.contains("result")) << state.dump();
  const json session = state["result"]["session"];
  ASSERT_EQ(session["status"], "waiting") << session.dump();
  const std::string qrUrl = session["qrUrl"];
  EXPECT_TRUE(HasPrefix(qrUrl, fmt::format("http://192.168.1.5:{}/mobile?locale=zh-CN&sid=", port))) << qrUrl;

  // The QR image decodes to exactly the session's address.
  const std::string dataURL = session["qrDataUrl"];
  auto png = Base64Decode(dataURL.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  quarnel::testing::WriteFileOrDie(base.Sub("qr.png"), *png);
  EXPECT_NE(run({"file", base.Sub("qr.png")}).find("PNG image data, 256 x 256"), std::string::npos);
  EXPECT_EQ(TrimSpace(run({"zbarimg", "--raw", "-q", base.Sub("qr.png")})), qrUrl);

  // The phone binds on loopback with the sid and token of that address.
  const std::string sid = queryParam(qrUrl, "sid");
  const std::string token = queryParam(qrUrl, "token");
  const size_t linesBefore = node.Lines().size();
  const std::string bindURL = fmt::format("http://127.0.0.1:{}/api/phone-bridge/session/bind", port);
  const std::string bindBody = json{{"sid", sid}, {"token", token}, {"deviceName", "Test Phone"}}.dump();
  auto [status, bound] = curlJSON({"-X", "POST", "-H", "Content-Type: application/json", "--data", bindBody, bindURL});
  ASSERT_EQ(status, 200) << bound.dump();
  const std::string access = bound.value("accessToken", "");
  ASSERT_TRUE(HasPrefix(access, "pb_access-"));

  auto connected = node.WaitEvent("phone-bridge:connected", linesBefore);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->second, (json{{"deviceName", "Test Phone"}, {"deviceType", "phone"}}));
  auto stateEvent = node.WaitEvent("phone-bridge:state", connected->first + 1);
  ASSERT_TRUE(stateEvent) << "state follows connected";
  EXPECT_EQ(stateEvent->second["session"]["status"], "connected");

  const std::string pingURL = fmt::format("http://127.0.0.1:{}/api/phone-bridge/ping?sid={}", port, sid);
  auto [pingStatus, ping] = curlJSON({"-H", "Authorization: Bearer " + access, pingURL});
  EXPECT_EQ(pingStatus, 200);
  EXPECT_EQ(ping["session"]["status"], "connected");

  auto [againStatus, again] = curlJSON({"-X", "POST", "--data", bindBody, bindURL});
  EXPECT_EQ(againStatus, 409) << again.dump();

  const json made = node.Call("createSession");
  ASSERT_TRUE(made.contains("result")) << made.dump();
  auto [oldStatus, old] = curlJSON({"-H", "Authorization: Bearer " + access, pingURL});
  EXPECT_EQ(oldStatus, 404);
  EXPECT_EQ(old.value("error", ""), "会话不存在或已失效");
}

}  // namespace
}  // namespace quarnel::phone_bridge
