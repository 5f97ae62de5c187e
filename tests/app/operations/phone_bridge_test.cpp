// The phone bridge operations of the application object through its operation table: an
// engine whose only service is a real phone bridge listening on loopback (with a fixed
// interface list), dialogs answered by the scripted shell, a bound client speaking HTTP to
// the bridge, and the receive-folder resolution against a temporary HOME and working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "app/app.h"
#include "app/operations/phone_bridge.h"
#include "app/support/service_app_fixture.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "phone_bridge/phone_bridge_service.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using phone_bridge::PhoneBridgeService;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// The working folder for the scope; restored after.
class ScopedCwd {
 public:
  // Keeps the current folder before moving, since afterwards it can no longer be asked for. The
  // working folder belongs to the whole process, so relative paths elsewhere in the program change
  // too. A failed chdir is only recorded, because a gtest ASSERT cannot return out of a
  // constructor.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }

 private:
  // Empty when getcwd failed, for example for a path longer than the buffer; the destructor then
  // stays where it is.
  std::string old_;
};

// Every operation of the phone bridge the table binds.
const std::set<std::string> kPhoneBridgeBound = {
    "PhoneBridgeGetState",        "PhoneBridgeSaveConfig",   "PhoneBridgeCreateSession",
    "PhoneBridgeDisconnect",      "PhoneBridgeAddFile",      "PhoneBridgeReadFile",
    "PhoneBridgeSendToApp",       "PhoneBridgeDeleteFile",   "PhoneBridgeClearFiles",
    "PhoneBridgeChooseDirectory", "PhoneBridgeEnsureDirectory", "PhoneBridgeImportFilesDialog",
    "PhoneBridgeChooseFiles",     "PhoneBridgeGetMessages",  "PhoneBridgeSendMessage",
    "PhoneBridgeExportMessage",   "PhoneBridgeDeleteMessage", "PhoneBridgeClearMessages",
    "PhoneBridgeGetFilePreview",  "PhoneBridgeGetTransfers", "PhoneBridgeControlTransfer",
    "PhoneBridgeClearCompletedTransfers", "PhoneBridgeSendToPhone", "PhoneBridgeCreateTransferBatch",
    "PhoneBridgePrepareDownloadBundle", "PhoneBridgeConnectByCode", "PhoneBridgeBoostDiscovery"};

// Reaches the bridge from three sides: by operation name through ok and err, directly through
// service() to compare records, and over HTTP through post in the role of the phone. The usual
// order is makeApp, enable, then a bind with the sid and token of the current session.
class PhoneBridgeOperationsTest : public AppOverServiceTest {
 protected:
  // HOME has to point at the temporary folder before a test resolves "~" or "$HOME", or the
  // folders would be made in the home of whoever runs the tests.
  void SetUp() override {
    homeEnv_ = std::make_unique<ScopedEnv>("HOME", home_.path());
    ASSERT_TRUE(MkdirAll(home_.Sub("receive"), 0755));
  }

  // An engine holding only a phone bridge on loopback; fails while failEngine_ is set.
  void makeApp(bool startup = true) {
    AppOverServiceTest::makeApp(
        [this](engine::Engine& eng, EventSink* sink) -> Status {
          phone_bridge::PhoneBridgeOptions o;
          o.listenAddress = "127.0.0.1";
          o.listInterfaces = []() -> Result<std::vector<phone_bridge::NetInterface>> {
            phone_bridge::NetInterface i;
            i.name = "eth0";
            i.up = true;
            i.addresses.push_back({"192.168.77.1", 24});
            return std::vector<phone_bridge::NetInterface>{i};
          };
          o.preferredHost = [] { return std::string(); };
          // The service keeps its files under base_, which belongs to the fixture and not to the
          // app. A second makeApp in the same test therefore finds the folder as the first app
          // left it.
          eng.PhoneBridge = phone_bridge::NewPhoneBridgeService(base_.path(), sink, o);
          return Ok();
        },
        startup);
  }

  // Follows the engine's bridge pointer without a check, so the engine must have been built by the
  // function given in makeApp.
  PhoneBridgeService& service() { return *engine().PhoneBridge; }

  // Switches the bridge on at a free loopback port with the receive folder.
  json enable() {
    // The keys are spelled out because a key left out is stored as its zero value. The port is
    // only known to be free at the moment it is picked and autoPortSwitch is on, so requests ask
    // activePort() for the port instead of remembering this one.
    return ok("PhoneBridgeSaveConfig",
              json::array({{{"enabled", true},
                            {"port", quarnel::testing::FreeLoopbackPort()},
                            {"autoPortSwitch", true},
                            {"receiveDir", home_.Sub("receive")},
                            {"locale", "zh-CN"},
                            {"allowQNAPP", true}}}));
  }

  // Status 0 with a null body means that no HTTP answer came. A null body beside a real status
  // means that the answer was not JSON. Tests check the status before they read keys of the body.
  struct Answer {
    int status = 0;
    json body;
  };
  // Sends the JSON as the phone would. Without a bearer no Authorization header is added, which is
  // how the bind requests go out; later requests pass the accessToken that the bind answered.
  Answer post(const std::string& target, const json& body, const std::string& bearer = "") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(service().activePort()) + target;
    req.body = body.dump();
    req.headers.Add("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + bearer);
    req.timeout = std::chrono::seconds(60);
    auto resp = net::DoRequest(req);
    // A failed request is recorded and answered as an empty Answer, because a gtest ASSERT works
    // only in functions that return void. The caller's own check of the status then ends the test.
    EXPECT_TRUE(resp.has_value()) << target << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    auto j = ParseJSON(resp->body);
    return {resp->status, j ? *j : json()};
  }

  // sid and token of the session's pairing address.
  static std::pair<std::string, std::string> sidAndToken(const std::string& qrUrl) {
    auto param = [&](const std::string& name) {
      const size_t at = qrUrl.find(name + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + name.size() + 1;
      const size_t end = qrUrl.find('&', from);
      return net::PercentDecode(qrUrl.substr(from, end == std::string::npos ? std::string::npos : end - from), true);
    };
    return {param("sid"), param("token")};
  }

  TempDir home_;
  TempDir base_;
  // Created in SetUp, hence the pointer. It is declared after home_ and so destroyed before it:
  // the HOME setting ends while the folder object still exists.
  std::unique_ptr<ScopedEnv> homeEnv_;
};

// Compares whole sets, so an operation missing from the table fails the test and so does a new one
// with this prefix that is not in the expected list. The table can be read without startup.
TEST_F(PhoneBridgeOperationsTest, TableBindsTheLandedOperations) {
  makeApp(false);
  std::set<std::string> bound;
  for (const auto& [name, fn] : ops_) {
    if (name.starts_with("PhoneBridge")) bound.insert(name);
  }
  EXPECT_EQ(bound, kPhoneBridgeBound);
}

// Valid arguments of every forward; the engine check comes before the service sees any.
const std::vector<std::pair<std::string, json>> kPhoneBridgeForwards = {
    {"PhoneBridgeGetState", json::array()},
    {"PhoneBridgeSaveConfig", json::array({{{"enabled", false}, {"port", 21853}}})},
    {"PhoneBridgeCreateSession", json::array({json::object()})},
    {"PhoneBridgeDisconnect", json::array()},
    {"PhoneBridgeConnectByCode", json::array({{{"code", "12345"}, {"locale", "en-US"}}})},
    {"PhoneBridgeBoostDiscovery", json::array({{{"ttlSeconds", 30}, {"locale", "en-US"}}})},
    {"PhoneBridgeAddFile", json::array({{{"name", "a.txt"}, {"dataBase64", "YQ=="}}})},
    {"PhoneBridgeReadFile", json::array({"pb_file-x"})},
    {"PhoneBridgeSendToApp", json::array({json::array({"pb_file-x"}), "app.x"})},
    {"PhoneBridgeDeleteFile", json::array({"pb_file-x"})},
    {"PhoneBridgeClearFiles", json::array()},
    {"PhoneBridgeImportFilesDialog", json::array()},
    {"PhoneBridgeGetMessages", json::array({json::object()})},
    {"PhoneBridgeSendMessage", json::array({{{"requestId", "r1"}, {"text", "hi"}}})},
    {"PhoneBridgeExportMessage", json::array({"r1"})},
    {"PhoneBridgeDeleteMessage", json::array({"r1"})},
    {"PhoneBridgeClearMessages", json::array()},
    {"PhoneBridgeGetFilePreview", json::array({"pb_file-x"})},
    {"PhoneBridgeGetTransfers", json::array({json::object()})},
    {"PhoneBridgeControlTransfer", json::array({{{"transferId", "t"}, {"action", "pause"}}})},
    {"PhoneBridgeClearCompletedTransfers", json::array()},
    {"PhoneBridgeSendToPhone", json::array({{{"fileIds", {"pb_file-x"}}}})},
    {"PhoneBridgeCreateTransferBatch", json::array({{{"direction", "download"}, {"fileIds", {"pb_file-x"}}}})},
    {"PhoneBridgePrepareDownloadBundle", json::array({"pb_batch-x"})},
};

TEST_F(PhoneBridgeOperationsTest, TransferOperationsForwardTheirRecords) {
  makeApp();
  enable();
  // The whole record is compared, so a key that is added, dropped or renamed fails here, not just
  // a wrong value.
  EXPECT_EQ(ok("PhoneBridgeGetTransfers", json::array({json::object()})),
            json::parse(R"({"batches":[],"transfers":[],"total":0,"hasMore":false,"completedCount":0})"));
  // A null argument is taken like an empty object, with no filter and no error.
  EXPECT_EQ(ok("PhoneBridgeGetTransfers", json::array({nullptr}))["total"], 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
  // this prefix". The rest of the decoder's wording is left open.
  EXPECT_EQ(err("PhoneBridgeGetTransfers", json::array({{{"limit", "5"}}})).rfind("PhoneBridgeGetTransfers: argument 1: ", 0),
            0u);
  // Neither batch b nor transfer t exists, yet the answers differ: rebind is refused for want of a
  // bound phone, while pause gets as far as looking for the transfer.
  EXPECT_EQ(err("PhoneBridgeControlTransfer", json::array({{{"batchId", "b"}, {"action", "rebind"}}})), "请先连接手机");
  EXPECT_EQ(err("PhoneBridgeControlTransfer", json::array({{{"transferId", "t"}, {"action", "pause"}}})), "传输任务不存在");
  EXPECT_EQ(ok("PhoneBridgeClearCompletedTransfers", json::array()),
            json::parse(R"({"clearedIds":[],"clearedCount":0})"));
  // The text "12 345" is six characters long but holds only five digits, so the service refuses
  // it. The number 123456 on the next line does not get that far: decoding wants a string and
  // names the argument.
  EXPECT_EQ(err("PhoneBridgeConnectByCode", json::array({{{"code", "12 345"}}})), "请输入 6 位连接码");
  EXPECT_EQ(err("PhoneBridgeConnectByCode", json::array({{{"code", 123456}}})).rfind("PhoneBridgeConnectByCode: argument 1: ", 0),
            0u);
  // Three ways to miss the type: a string for a number, a fraction for a whole number, and a
  // number for a string.
  for (const json& bad : {json{{"ttlSeconds", "30"}}, json{{"ttlSeconds", 1.5}}, json{{"locale", 1}}}) {
    EXPECT_EQ(err("PhoneBridgeBoostDiscovery", json::array({bad})).rfind("PhoneBridgeBoostDiscovery: argument 1: ", 0), 0u)
        << bad.dump();
  }
  EXPECT_EQ(err("PhoneBridgeBoostDiscovery", json::array({"30"})),
            "PhoneBridgeBoostDiscovery: argument 1 must be an object, got string");
}

// Goes through both refusals, first with an engine that failed to build and then with a good
// engine after shutdown. The arguments in the list are valid, so a decoding error cannot hide the
// engine's answer.
TEST_F(PhoneBridgeOperationsTest, EngineGateAnswersTheEngineErrorAndTheFolderOperationsStillWork) {
  failEngine_ = true;
  makeApp(false);
  app_->startup(&shell_);
  for (const auto& [op, args] : kPhoneBridgeForwards) EXPECT_EQ(err(op, args), "engine exploded") << op;
  {
    // The shell's records are read under its mutex, and the block ends before the next operation,
    // so the lock is not held while an operation may use the shell.
    std::lock_guard lock(shell_.mu);
    EXPECT_TRUE(shell_.asked.empty()) << "ImportFilesDialog showed a dialog without an engine";
  }
  // The list includes PhoneBridgeSaveConfig, which would have left this file behind had it reached
  // a service.
  EXPECT_FALSE(fileExists(base_.Sub("phone_bridge/config.json")));

  // Once shutdown has begun, an engine that exists is refused too.
  failEngine_ = false;
  app_.reset();
  makeApp();
  // The result is not used. The call goes through engine() to the bridge, so the engine exists
  // before shutdown starts, which is the case this half is about.
  service();
  // Read only after the engine is there, so that anything written while it came up counts as
  // "before". An absent file reads as empty, and the comparison then shows that it stayed absent
  // or empty.
  const std::string configBefore = ReadFileOrEmpty(base_.Sub("phone_bridge/config.json"));
  app_->shutdown();
  for (const auto& [op, args] : kPhoneBridgeForwards) EXPECT_EQ(err(op, args), kAppShuttingDown) << op;
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("phone_bridge/config.json")), configBefore);

  // The three that need no engine.
  EXPECT_EQ(ok("PhoneBridgeEnsureDirectory", json::array({"~/made/here"})), home_.Sub("made/here"));
  EXPECT_TRUE(dirExists(home_.Sub("made/here")));
  {
    std::lock_guard lock(shell_.mu);
    shell_.answers.push_back(std::string("/chosen"));
  }
  EXPECT_EQ(ok("PhoneBridgeChooseDirectory", json::array({""})), "/chosen");
  // Only a folder answer was queued, so the file dialog counts as cancelled and the operation
  // answers an empty list.
  EXPECT_EQ(ok("PhoneBridgeChooseFiles"), json::array());
}

TEST_F(PhoneBridgeOperationsTest, ForwardsAnswerTheServiceRecordsUnchanged) {
  makeApp();
  // The snapshot is the service's own record.
  json state = ok("PhoneBridgeGetState");
  // The two snapshots are taken one after the other, so they agree only because nothing changes
  // the bridge in between.
  EXPECT_EQ(state, json(service().Snapshot().toJSON()));

  // A settings record without autoPortSwitch (or allowQNAPP) stores them false: the keys left
  // out are zero values, not the defaults.
  json saved = ok("PhoneBridgeSaveConfig", json::array({{{"enabled", false}, {"receiveDir", home_.Sub("receive")}}}));
  EXPECT_EQ(saved["config"]["autoPortSwitch"], false);
  EXPECT_EQ(saved["config"]["allowQNAPP"], false);
  // Reads the file itself, since the answer of the operation alone would not show that the
  // settings reached the disk.
  auto stored = ReadJSONFile(base_.Sub("phone_bridge/config.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["autoPortSwitch"], false);
  EXPECT_EQ((*stored)["receiveDir"], home_.Sub("receive"));
  EXPECT_EQ(saved, json(service().Snapshot().toJSON()));

  // Decoding refuses a wrong type with the key named and stores nothing.
  EXPECT_EQ(err("PhoneBridgeSaveConfig", json::array({{{"enabled", "yes"}}})),
            "PhoneBridgeSaveConfig: argument 1: json: cannot unmarshal the value of \"enabled\" into PhoneBridgeConfig");
  EXPECT_EQ(err("PhoneBridgeCreateSession", json::array({{{"maxFiles", "3"}}})),
            "PhoneBridgeCreateSession: argument 1: json: cannot unmarshal the value of \"maxFiles\" into "
            "PhoneBridgeCreateSessionRequest");
  // A wrong element inside the list is reported under the key of the list, without its index.
  EXPECT_EQ(err("PhoneBridgeCreateSession", json::array({{{"acceptTypes", json::array({1})}}})),
            "PhoneBridgeCreateSession: argument 1: json: cannot unmarshal the value of \"acceptTypes\" into "
            "PhoneBridgeCreateSessionRequest");
  EXPECT_EQ(err("PhoneBridgeAddFile", json::array({"a.txt"})), "PhoneBridgeAddFile: argument 1 must be an object, got string");

  // The service's errors come back as they are.
  EXPECT_EQ(err("PhoneBridgeAddFile", json::array({{{"name", "a.txt"}, {"dataBase64", "YQ=="}}})), "Phone Bridge 尚未启用");
  // The same service refused AddFile just above because it was off. From here on the errors
  // concern the files themselves.
  enable();
  EXPECT_EQ(err("PhoneBridgeReadFile", json::array({"pb_file-none"})), "未找到对应文件");
  EXPECT_EQ(err("PhoneBridgeDeleteFile", json::array({"pb_file-none"})), "未找到对应文件");
  EXPECT_EQ(err("PhoneBridgeSendToApp", json::array({json::array(), "app.x"})), "请选择要发送的文件");

  // A file record: the answer is the service's own record, the content as it came (its
  // surrounding spaces kept).
  const json request = {{"name", "note one.txt"}, {"mimeType", "text/plain"}, {"dataBase64", Base64Encode("  hi  ")}};
  json added = ok("PhoneBridgeAddFile", json::array({request}));
  ASSERT_EQ(service().Snapshot().files.size(), 1u);
  EXPECT_EQ(added, json(service().Snapshot().files[0]));
  EXPECT_EQ(added["name"], "note one.txt");
  // The size counts the decoded bytes: two spaces, "hi" and two spaces make 6, while the base64
  // text that was sent has 8 characters.
  EXPECT_EQ(added["size"], 6);
  json read = ok("PhoneBridgeReadFile", json::array({added["id"]}));
  // Start and end are checked apart, which leaves room for a parameter such as a charset between
  // the type and ";base64,".
  EXPECT_TRUE(read["dataUrl"].get<std::string>().starts_with("data:text/plain")) << read.dump();
  EXPECT_TRUE(read["dataUrl"].get<std::string>().ends_with(";base64," + Base64Encode("  hi  "))) << read.dump();
  EXPECT_EQ(read["fileId"], added["id"]);
  json sent = ok("PhoneBridgeSendToApp", json::array({json::array({added["id"]}), "app.target"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sentToApp"], true);
  EXPECT_EQ(sent[0]["targetAppId"], "app.target");
  EXPECT_EQ(ok("PhoneBridgeDeleteFile", json::array({added["id"]})), nullptr);
  // The only file has just been deleted, so this also shows that clearing an empty list succeeds.
  EXPECT_EQ(ok("PhoneBridgeClearFiles"), nullptr);
  EXPECT_EQ(ok("PhoneBridgeGetState")["files"], json::array());
}

TEST_F(PhoneBridgeOperationsTest, PairingBindingAndTheTextOfABoundPhone) {
  makeApp();
  json snap = enable();
  ASSERT_EQ(snap["config"]["enabled"], true);
  ASSERT_GT(service().activePort(), 0);

  json session = ok("PhoneBridgeCreateSession", json::array({{{"targetAppId", "app.one"}, {"maxFiles", 3}}}));
  EXPECT_EQ(session, json(service().Snapshot().session.toJSON()));
  EXPECT_EQ(session["targetAppId"], "app.one");
  EXPECT_TRUE(session["qrDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(session["pairCode"].get<std::string>().size(), 6u);

  auto [sid, token] = sidAndToken(session["qrUrl"].get<std::string>());
  ASSERT_FALSE(sid.empty());
  // The sid and token from the pairing address are enough to bind, with no bearer. The answer
  // carries the accessToken that the later requests need.
  Answer bound = post("/api/phone-bridge/session/bind", {{"sid", sid}, {"token", token}, {"deviceName", "Test phone"}});
  ASSERT_EQ(bound.status, 200) << bound.body.dump();
  // The bind is handled by the bridge's server and the event reaches the shell on its own path, so
  // the test waits for it instead of looking once.
  ASSERT_TRUE(shell_.WaitEvent("phone-bridge:connected").has_value());
  json state = ok("PhoneBridgeGetState");
  EXPECT_EQ(state["session"]["deviceName"], "Test phone");
  // The variable session is a JSON copy made before the bind and keeps its old status. Only the
  // state asked for afterwards shows the change.
  EXPECT_EQ(session["status"], "waiting");
  EXPECT_NE(state["session"]["status"], "waiting");

  Answer text = post("/api/phone-bridge/text?sid=" + sid, {{"text", "你好 from the phone"}},
                     bound.body.value("accessToken", ""));
  ASSERT_EQ(text.status, 200) << text.body.dump();
  json files = ok("PhoneBridgeGetState")["files"];
  ASSERT_EQ(files.size(), 1u);
  json read = ok("PhoneBridgeReadFile", json::array({files[0]["id"]}));
  // Text from the phone is kept as a file record, and its type carries the charset, so the Chinese
  // characters can be decoded again from the data address.
  EXPECT_EQ(read["dataUrl"], "data:text/plain; charset=utf-8;base64," + Base64Encode("你好 from the phone"));

  json fresh = ok("PhoneBridgeDisconnect");
  // Disconnecting answers a new session with another id, so the old pairing address is of no
  // further use to a caller. The target app is carried over from the old session.
  EXPECT_NE(fresh["sessionId"], session["sessionId"]);
  EXPECT_EQ(fresh["targetAppId"], "app.one");
  EXPECT_TRUE(shell_.WaitEvent("phone-bridge:disconnected").has_value());
}

TEST_F(PhoneBridgeOperationsTest, MessagesWithABoundPhone) {
  makeApp();
  enable();
  // Before any phone: a message of the host alone.
  json first = ok("PhoneBridgeSendMessage", json::array({{{"sessionId", ""}, {"requestId", "h1"}, {"text", "note"}}}));
  EXPECT_EQ(first["sessionId"], "");
  EXPECT_EQ(first["senderDeviceType"], "desktop");
  // No session was created by hand: once the bridge is on, its snapshot already holds one with a
  // pairing address.
  auto [sid, token] = sidAndToken(service().Snapshot().session.qrUrl);
  Answer bound = post("/api/phone-bridge/session/bind",
                      {{"sid", sid}, {"token", token}, {"deviceName", "Test phone"}, {"messageProtocolVersion", 1}});
  ASSERT_EQ(bound.status, 200) << bound.body.dump();
  Answer fromPhone = post("/api/phone-bridge/messages?sid=" + sid,
                          {{"sessionId", sid}, {"requestId", "p1"}, {"text", "你好"}}, bound.body.value("accessToken", ""));
  ASSERT_EQ(fromPhone.status, 200) << fromPhone.body.dump();
  auto event = shell_.WaitEvent("phone-bridge:messages");
  ASSERT_TRUE(event.has_value());

  json page = ok("PhoneBridgeGetMessages", json::array({{{"limit", 10}}}));
  // The 0 and the empty string are what the keys left out of the request decode to, so the
  // operation and the direct call ask for the same page.
  EXPECT_EQ(page, json(service().GetMessages(0, "", 10)->toJSON()));
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][1]["text"], "你好");
  // Two messages exist at this point, h1 from the host and p1 from the phone, and only one of them
  // lies before 2.
  json older = ok("PhoneBridgeGetMessages", json::array({{{"before", 2}}}));
  EXPECT_EQ(older["messages"].size(), 1u);
  // The cursor is a string, so "abc" passes decoding and is refused by the service. In the next
  // check "2" is a string where a number belongs, and decoding itself refuses it.
  EXPECT_EQ(err("PhoneBridgeGetMessages", json::array({{{"afterCursor", "abc"}}})), "消息游标无效");
  EXPECT_EQ(err("PhoneBridgeGetMessages", json::array({{{"before", "2"}}})),
            "PhoneBridgeGetMessages: argument 1: before must be an unsigned integer");
  // A message must name the current session. The empty sessionId was accepted above while no phone
  // was bound; an id from another session is refused, so a reply cannot end up with the wrong
  // phone.
  EXPECT_EQ(err("PhoneBridgeSendMessage", json::array({{{"sessionId", "pb_sess-old"}, {"requestId", "d1"}, {"text", "x"}}})),
            "会话已变更，请重新发送");
  json mine = ok("PhoneBridgeSendMessage", json::array({{{"sessionId", sid}, {"requestId", "d1"}, {"text", "reply"}}}));
  EXPECT_EQ(mine["sessionId"], sid);

  // Messages are addressed by their requestId, here the one the phone chose, and the exported file
  // takes its name from it.
  json exported = ok("PhoneBridgeExportMessage", json::array({"p1"}));
  EXPECT_EQ(exported["name"], "message-p1.txt");
  EXPECT_EQ(ReadFileOrEmpty(exported["realPath"].get<std::string>()), "你好");
  EXPECT_EQ(ok("PhoneBridgeDeleteMessage", json::array({"p1"})), json(nullptr));
  EXPECT_EQ(err("PhoneBridgeDeleteMessage", json::array({"nope"})), "未找到对应消息");
  EXPECT_EQ(ok("PhoneBridgeClearMessages"), json(nullptr));
  EXPECT_EQ(ok("PhoneBridgeGetState")["messageCount"], 0);

  // Previews of file records: an image answers its JPEG, anything else the service's error.
  image::Image px;
  px.width = 2;
  px.height = 2;
  // Two by two pixels with four bytes each make 16 bytes, all set to 200.
  px.rgba.assign(16, 200);
  auto png = image::EncodePNG(px);
  ASSERT_TRUE(png);
  json pic = ok("PhoneBridgeAddFile", json::array({{{"name", "dot.png"}, {"dataBase64", Base64Encode(*png)}}}));
  json preview = ok("PhoneBridgeGetFilePreview", json::array({pic["id"]}));
  EXPECT_EQ(preview["fileId"], pic["id"]);
  EXPECT_TRUE(preview["dataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  // The export made a file record of its own. It outlives the clearing of the messages, since the
  // error is about its type and not about a missing file.
  EXPECT_EQ(err("PhoneBridgeGetFilePreview", json::array({exported["id"]})), "仅图片文件支持预览");
}

TEST_F(PhoneBridgeOperationsTest, FilesSentToTheBoundPhoneAreDownloadedAsFilesAndAsABundle) {
  makeApp();
  enable();
  // File x does not exist either, but the check for a bound phone answers first.
  EXPECT_EQ(err("PhoneBridgeCreateTransferBatch", json::array({{{"direction", "download"}, {"fileIds", {"x"}}}})),
            "请先连接手机");
  EXPECT_EQ(err("PhoneBridgeCreateTransferBatch", json::array({{{"fileIds", "x"}}})).rfind(
                "PhoneBridgeCreateTransferBatch: argument 1: ", 0),
            0u);
  auto [sid, token] = sidAndToken(service().Snapshot().session.qrUrl);
  Answer bound = post("/api/phone-bridge/session/bind", {{"sid", sid}, {"token", token}, {"deviceName", "Test phone"}});
  ASSERT_EQ(bound.status, 200) << bound.body.dump();
  const std::string access = bound.body.value("accessToken", "");
  json a = ok("PhoneBridgeAddFile", json::array({{{"name", "a.txt"}, {"dataBase64", Base64Encode("alpha")}}}));
  json sent = ok("PhoneBridgeSendToPhone", json::array({{{"fileIds", {a["id"]}}, {"sessionId", sid}}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sentToPhone"], true);
  json page = ok("PhoneBridgeGetTransfers", json::array({json::object()}));
  ASSERT_EQ(page["transfers"].size(), 1u);
  // Sending only queues the file: the transfer waits until the phone fetches it.
  EXPECT_EQ(page["transfers"][0]["state"], "waiting");

  // Fetches as the phone does, with the access token in the query instead of a header. The target
  // must have no query of its own, because "?sid=" is appended to it. A failed request gives an
  // empty response, and the status check after it fails.
  auto get = [&](const std::string& target) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(service().activePort()) + target + "?sid=" + sid +
              "&accessToken=" + access;
    req.timeout = std::chrono::seconds(60);
    auto resp = net::DoRequest(req);
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : net::ClientResponse{};
  };
  auto file = get("/api/phone-bridge/download/" + a["id"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "alpha");

  json batch = ok("PhoneBridgeCreateTransferBatch",
                  json::array({{{"direction", "download"}, {"requestId", "ui-1"}, {"fileIds", {a["id"]}}}}));
  // The bundle is a transfer with its own id, built from the batch. It need not be ready when this
  // call returns, hence the polling below.
  json bundle = ok("PhoneBridgePrepareDownloadBundle", json::array({batch["batch"]["id"]}));
  EXPECT_EQ(bundle["direction"], "bundle");
  // A steady clock is not moved by changes of the system time. The loop asks at least once, so t
  // is filled even on a slow machine, and it gives up after 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json t;
  do {
    t = ok("PhoneBridgeGetTransfers", json::array({{{"transferIds", {bundle["id"]}}}}))["transfers"][0];
  } while (t["state"] != "ready" && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(t["state"], "ready") << t.dump();
  auto zip = get("/api/phone-bridge/transfers/" + bundle["id"].get<std::string>() + "/download");
  EXPECT_EQ(zip.status, 200);
  // The hash in the transfer record matches the downloaded bytes, so the bundle arrived whole
  // without having to be unpacked.
  EXPECT_EQ(SHA256Hex(zip.body), t["sha256"]);
  EXPECT_EQ(err("PhoneBridgePrepareDownloadBundle", json::array({"pb_batch-none"})), "请选择当前连接的发送批次");
}

TEST_F(PhoneBridgeOperationsTest, ResolvesTheReceiveFolderByHandNeverThroughAShell) {
  makeApp(false);
  TempDir work;
  // Declared after work, so the process leaves the folder before the object that owns it is
  // destroyed.
  ScopedCwd cwd(work.path());
  ScopedEnv unset("QUARNEL_PB_UNSET", std::nullopt);
  ScopedEnv braces("QUARNEL_PB_DIR", "in/var");
  ScopedEnv empty("QUARNEL_PB_EMPTY", "");
  // Mode 0755 passes a mask of 022 unchanged. Under a stricter mask such as 077 the folders would
  // come out as 0700 and the mode check below would fail.
  const mode_t oldMask = ::umask(022);
  const std::string h = home_.path();
  const std::string w = work.path();
  // The flag fails decides how want is read: as the error text when set, else as the resolved
  // folder. The code is compared only for failures and stays empty for blank text.
  struct Case {
    std::string text;
    std::string want;  // the resolved folder, or the error
    bool fails = false;
    std::string code = "";  // of the error
  };
  // A variable that is not set, or is empty, refuses the text whatever else it holds.
  const std::string unsetText = "接收目录中的环境变量 QUARNEL_PB_UNSET 没有设置或为空，请填写完整的目录路径";
  const std::string emptyText = "接收目录中的环境变量 QUARNEL_PB_EMPTY 没有设置或为空，请填写完整的目录路径";
  const std::string unsetCode = kPhoneBridgeDirectoryVariableUnset;
  // Blanks around the text are dropped, and only "~" alone or before "/" means HOME, so "~bob" is
  // a plain name. Relative results go under the working folder and are tidied:
  // "${QUARNEL_PB_DIR}/../y" becomes "in/var/../y" and then "in/y". A "$" with no variable name
  // after it, as in "$(", "${}", "$-" or at the end, stays as written.
  const std::vector<Case> cases = {
      {"   ", kPhoneBridgeDirectoryEmpty, true},
      {"$QUARNEL_PB_UNSET", unsetText, true, unsetCode},
      {"$QUARNEL_PB_UNSET/x", unsetText, true, unsetCode},
      {"${QUARNEL_PB_UNSET}/x", unsetText, true, unsetCode},
      {"~/$QUARNEL_PB_UNSET", unsetText, true, unsetCode},
      {"$HOME/a/$QUARNEL_PB_UNSET/b", unsetText, true, unsetCode},
      {"/srv/$QUARNEL_PB_EMPTY/x", emptyText, true, unsetCode},
      {"~", h},
      {"  ~/x  ", h + "/x"},
      {"$HOME/x", h + "/x"},
      {"${HOME}/x", h + "/x"},
      {"${QUARNEL_PB_DIR}/../y", w + "/in/y"},
      {"~bob/x", w + "/~bob/x"},
      {"rel", w + "/rel"},
      {"a/./b//c/", w + "/a/b/c"},
      {"$(touch y)/z", w + "/$(touch y)/z"},
      {"`touch y`", w + "/`touch y`"},
      {"${}x", w + "/${}x"},
      {"a$", w + "/a$"},
      {"$-x", w + "/$-x"},
  };
  for (const auto& c : cases) {
    auto r = phoneBridgeResolveDirectory(c.text);
    if (c.fails) {
      EXPECT_FALSE(r.has_value()) << c.text;
      if (!r) {
        EXPECT_EQ(r.error().text(), c.want) << c.text;
        EXPECT_EQ(r.error().code(), c.code) << c.text;
      }
      continue;
    }
    // Must stop the test, since the next line reads the value. The streamed error text is
    // evaluated only when the check fails, which is when there is an error to read.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Had a shell seen "$(touch y)" or "`touch y`", the file y would now lie in the working folder.
  EXPECT_FALSE(fileExists(w + "/y"));

  // EnsureDirectory makes the folder with its parents, 0755.
  EXPECT_EQ(ok("PhoneBridgeEnsureDirectory", json::array({"$HOME/a/b"})), h + "/a/b");
  for (const std::string& p : std::vector<std::string>{h + "/a", h + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so none of them
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_EQ(ok("PhoneBridgeEnsureDirectory", json::array({"$(touch y)/z"})), w + "/$(touch y)/z");
  EXPECT_TRUE(dirExists(w + "/$(touch y)/z"));
  EXPECT_FALSE(fileExists(w + "/y"));
  EXPECT_EQ(err("PhoneBridgeEnsureDirectory", json::array({" \t "})), kPhoneBridgeDirectoryEmpty);
  // A typo in a variable's name makes no folder at the root of the file system.
  const std::string probe = "/quarnel-pb-unset-" + std::to_string(::getpid());
  // Replacing the unset variable with nothing would leave "/quarnel-pb-unset-" and the process id,
  // a folder directly under the root. The process id keeps the probe apart from other runs going
  // on at the same time.
  EXPECT_EQ(err("PhoneBridgeEnsureDirectory", json::array({"$QUARNEL_PB_UNSET" + probe})),
            "接收目录中的环境变量 QUARNEL_PB_UNSET 没有设置或为空，请填写完整的目录路径");
  EXPECT_FALSE(fileExists(probe));
  quarnel::testing::WriteFileOrDie(w + "/file", "x");
  // A regular file stands where the parent folder should be. Only this part of the system's error
  // text is checked.
  EXPECT_NE(err("PhoneBridgeEnsureDirectory", json::array({"file/sub"})).find("not a directory"), std::string::npos);
  ::umask(oldMask);
}

TEST_F(PhoneBridgeOperationsTest, DialogsOfTheReceiveFolderAndOfAddedFiles) {
  makeApp();
  // A folder that does not resolve, or does not exist, opens the dialog without a start.
  for (const std::string& current : std::vector<std::string>{"", "   ", home_.Sub("missing")}) {
    // No answer is queued in the shell, so each of the three dialogs ends as a cancel.
    EXPECT_EQ(err("PhoneBridgeChooseDirectory", json::array({current})), kCancelledChoose) << current;
  }
  {
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 3u);
    for (const auto& a : shell_.asked) {
      EXPECT_EQ(a.kind, "folder");
      EXPECT_EQ(a.options.title, kPhoneBridgeChooseDirectoryTitle);
      EXPECT_EQ(a.options.defaultDirectory, "");
      EXPECT_TRUE(a.options.filters.empty());
      EXPECT_FALSE(a.options.canCreateDirectories);
    }
    // Forgets the three dialogs, so that the count of one further down covers only the next call.
    shell_.asked.clear();
    // The spaces at both ends show that the choice is not trimmed, and the folder need not exist
    // for it to be answered.
    shell_.answers.push_back(std::string(" /as/the/dialog/gave/it "));
  }
  // An existing folder is where it starts; the choice comes back as given and changes nothing.
  const std::string configBefore = ReadFileOrEmpty(base_.Sub("phone_bridge/config.json"));
  EXPECT_EQ(ok("PhoneBridgeChooseDirectory", json::array({"$HOME/receive"})), " /as/the/dialog/gave/it ");
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("phone_bridge/config.json")), configBefore);
  {
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 1u);
    // The dialog gets the resolved path and not the text "$HOME/receive". SetUp made this folder,
    // which is why it qualifies as a start.
    EXPECT_EQ(shell_.asked[0].options.defaultDirectory, home_.Sub("receive"));
    shell_.asked.clear();
  }
  // A dialog error is answered unchanged.
  {
    std::lock_guard lock(shell_.mu);
    shell_.answers.push_back(Fail("the dialog broke"));
  }
  EXPECT_EQ(err("PhoneBridgeChooseDirectory", json::array({""})), "the dialog broke");
  {
    std::lock_guard lock(shell_.mu);
    // Drops the folder dialogs recorded so far, because the loop below expects only file dialogs.
    shell_.asked.clear();
  }

  // Adding files: a cancel fails in ImportFilesDialog and is an empty list in ChooseFiles.
  enable();
  EXPECT_EQ(err("PhoneBridgeImportFilesDialog"), kCancelledChoose);
  EXPECT_EQ(ok("PhoneBridgeChooseFiles"), json::array());
  quarnel::testing::WriteFileOrDie(home_.Sub("pick/b.txt"), "bee");
  quarnel::testing::WriteFileOrDie(home_.Sub("pick/a.txt"), "a");
  {
    std::lock_guard lock(shell_.mu);
    for (const auto& a : shell_.asked) {
      EXPECT_EQ(a.kind, "files");
      EXPECT_EQ(a.options.title, kPhoneBridgeAddFilesTitle);
    }
    shell_.asked.clear();
    // One answer for each of the two operations, used in this order. The first lists b.txt before
    // a.txt, so a sorted result would show up in the checks of the names.
    shell_.multiAnswers.push_back(std::vector<std::string>{home_.Sub("pick/b.txt"), home_.Sub("pick/a.txt")});
    shell_.multiAnswers.push_back(std::vector<std::string>{home_.Sub("pick/a.txt")});
  }
  json imported = ok("PhoneBridgeImportFilesDialog");
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported[0]["name"], "b.txt");
  EXPECT_EQ(imported[1]["name"], "a.txt");
  EXPECT_EQ(imported[0]["sourceType"], "local");
  EXPECT_EQ(ReadFileOrEmpty(imported[0]["realPath"].get<std::string>()), "bee");
  // This operation answers the chosen paths themselves, where the import answered file records.
  EXPECT_EQ(ok("PhoneBridgeChooseFiles"), json::array({home_.Sub("pick/a.txt")}));
}

}  // namespace
}  // namespace quarnel::app
