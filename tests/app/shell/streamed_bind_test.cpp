// Operation calls whose last argument is read from the body as it arrives: the scanner of the
// argument array (pieces, escapes, malformed bodies), the shell's body limits and its refusal
// of callers without the secret before any body byte, and a chat archive imported through a
// body larger than an ordinary call may carry.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/operations/chat.h"
#include "app/shell/headless_shell.h"
#include "app/shell/streamed_arguments.h"
#include "app/support/app_fixture.h"
#include "base/encoding.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/raw_client.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::RawClient;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The scanner over a text handed out `chunk` bytes at a time: the leading arguments and the
// decoded text, or the first error.
struct Scanned {
  json args;
  std::string text;
  std::string error;
  json trailing;
};
Scanned scan(const std::string& body, size_t textIndex, size_t chunk, size_t trailingCount = 0) {
  size_t at = 0;
  StreamedArguments s(
      [&](char* buf, size_t n) -> Result<size_t> {
        const size_t take = std::min({n, chunk, body.size() - at});
        std::copy_n(body.data() + at, take, buf);
        at += take;
        return take;
      },
      textIndex, 1 << 10, trailingCount);
  Scanned out;
  auto args = s.leadingArguments();
  if (!args) return {json(), "", args.error().text(), json()};
  out.args = *args;
  for (;;) {
    auto piece = s.nextPiece();
    if (!piece) return {out.args, out.text, piece.error().text(), json()};
    if (piece->empty()) {
      out.trailing = s.trailingArguments();
      return out;
    }
    out.text.append(*piece);
  }
}

TEST(StreamedArguments, PiecesEscapesAndMalformedBodies) {
  struct {
    std::string body;
    size_t textIndex;
    json args;
    std::string text;
    std::string error;  // a part of the error text; empty: none
  } cases[] = {
      {R"( ["id", "名字.zip", "data:;base64,QUJD"] )", 2, json::array({"id", "名字.zip"}), "data:;base64,QUJD", ""},
      {R"([1, {"a": [1, "]"]}, "x\"\\\/\n\t\u00e9\ud83d\ude00"])", 2, json::parse(R"([1, {"a": [1, "]"]}])"),
       "x\"\\/\n\t\xC3\xA9\xF0\x9F\x98\x80", ""},
      {R"(["only"])", 0, json::array(), "only", ""},
      {R"({"a": 1})", 0, json(), "", "must be a JSON array"},
      {R"(["id", "name"])", 2, json(), "", "expected 3 arguments, got 2"},
      {R"(["id", "name", 5])", 2, json(), "", "argument 3 must be a string"},
      {R"(["id", "name", "text", "more"])", 2, json::array({"id", "name"}), "text", "expected 3 arguments, got more"},
      {R"(["id", "name", "te\qxt"])", 2, json::array({"id", "name"}), "te", "bad escape"},
      {R"(["id", "name", "\ud83d"])", 2, json::array({"id", "name"}), "", "lone surrogate"},
      {R"(["id", "name", "cut)", 2, json::array({"id", "name"}), "cut", "unexpected end"},
      {R"(["id", "name", "text"] trailing)", 2, json::array({"id", "name"}), "text", "text after the arguments"},
      {"[\"" + std::string(2000, 'x') + "\", \"t\"]", 1, json(), "", "too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(1 << 20)}) {
      const Scanned got = scan(c.body, c.textIndex, chunk);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "") << c.body;
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.body << " gave " << got.error;
      }
      if (!c.args.is_null()) {
        EXPECT_EQ(got.args, c.args) << c.body;
      }
      if (c.error.empty() || c.error.find("after") != std::string::npos || c.error.find("more") != std::string::npos) {
        EXPECT_EQ(got.text, c.text) << c.body << " in chunks of " << chunk;
      }
    }
  }
}

// Small arguments after the long text (a password after a package): parsed once the text
// ended, their number checked.
TEST(StreamedArguments, TrailingArgumentsAfterTheText) {
  struct {
    std::string body;
    json trailing;
    std::string error;
  } cases[] = {
      {R"(["a.qnapp", "QUJD", "pass word"])", json::array({"pass word"}), ""},
      {R"( [ "a.qnapp" , "QUJD" , {"k": [1, "]"]} ] )", json::parse(R"([{"k": [1, "]"]}])"), ""},
      {R"(["a.qnapp", "QUJD"])", json(), "expected 3 arguments, got 2"},
      {R"(["a.qnapp", "QUJD", "pw", "more"])", json(), "expected 3 arguments, got more"},
      {R"(["a.qnapp", "QUJD" "pw"])", json(), "expected , or ]"},
      {"[\"a.qnapp\", \"QUJD\", \"" + std::string(2000, 'x') + "\"]", json(), "too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(4), size_t(1 << 20)}) {
      const Scanned got = scan(c.body, 1, chunk, 1);
      EXPECT_EQ(got.args, json::array({"a.qnapp"})) << c.body;
      EXPECT_EQ(got.text, "QUJD") << c.body;
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "") << c.body;
        EXPECT_EQ(got.trailing, c.trailing) << c.body;
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.body << " gave " << got.error;
      }
    }
  }
}

class StreamedBindTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    WriteFileOrDie(tmp_.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
    ASSERT_TRUE(MkdirAll(tmp_.Sub("tmp"), 0700));
    makeApp();
    HeadlessShellOptions options;
    options.frontend_dir = tmp_.Sub("frontend");
    options.streamed_operations = app_->StreamedBindings();
    // Counts the text it is given, without keeping it.
    options.streamed_operations["CountText"] = StreamedBinding{1, [this](const json& args, const TextPieces& text, const json&) -> Result<json> {
                                                                  uint64_t n = 0;
                                                                  for (;;) {
                                                                    auto piece = text();
                                                                    if (!piece) return Fail(piece.error());
                                                                    if (piece->empty()) break;
                                                                    n += piece->size();
                                                                  }
                                                                  return json{{"args", args}, {"bytes", n}};
                                                                }};
    ops_["Echo"] = [](const json& args) -> Result<json> { return args; };
    auto shell = HeadlessShell::Start(options, ops_);
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    app_->startup(shell_.get());
  }
  void TearDown() override {
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
    AppOverEngineTest::TearDown();
  }

  net::ClientResponse post(const std::string& op, std::string body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(shell_->port()) + "/bind/" + op;
    req.body = std::move(body);
    req.timeout = 120s;
    req.headers.Set(kShellTokenHeader, shell_->token());
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : net::ClientResponse{};
  }

  ScopedEnv tmpdir_{"TMPDIR", tmp_.Sub("tmp")};
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(StreamedBindTest, BodyLimitsAndTheSecretBeforeTheBody) {
  // A streamed operation takes a body past the ordinary limit; an ordinary one refuses it.
  const size_t big = kShellBodyLimit + (1 << 20);
  std::string body = "[\"a\", \"" + std::string(big, 'x') + "\"]";
  auto counted = post("CountText", body);
  ASSERT_EQ(counted.status, 200) << counted.body.substr(0, 300);
  EXPECT_EQ(ParseJSON(counted.body).value()["result"], (json{{"args", {"a"}}, {"bytes", big}}));
  auto refused = post("Echo", body);
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300);
  body.clear();
  EXPECT_EQ(post("Echo", "[1, \"two\"]").body, R"({"result":[1,"two"]})");

  // Without the secret, a call that declares 700 MiB is refused on its header: the answer
  // comes while nothing of the body was sent.
  RawClient raw(shell_->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send("POST /bind/WeChatImportArchiveData HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell_->port()) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(700ull << 20) + "\r\n\r\n"));
  ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", 20s)) << raw.received();
  EXPECT_TRUE(HasPrefix(raw.received(), "HTTP/1.1 403")) << raw.received();
  EXPECT_NE(raw.received().find("secret"), std::string::npos) << raw.received();
}

// A chat archive sent as a data URL larger than an ordinary call's body, through the shell.
TEST_F(StreamedBindTest, ChatArchiveThroughALargeBody) {
  auto made = call("CanvasCreateWhatsAppProject", json::array({"zh-CN"}));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string id = (*made)["id"];
  // A ZIP with a photo of 52 MiB of random bytes: its data URL passes 69 MiB.
  const std::string file = tmp_.Sub("big.zip");
  auto zipped = quarnel::testing::RunShell(
      "python3 -c \"import zipfile,sys,os; z=zipfile.ZipFile(sys.argv[1],'w'); "
      "z.writestr('_chat.txt', '[13/02/2024, 10:00:05] Alice: \\u200e<attached: 00000012-PHOTO.jpg>\\n'); "
      "z.writestr('00000012-PHOTO.jpg', os.urandom(52 << 20)); z.close()\" '" + file + "'");
  ASSERT_TRUE(zipped.ok()) << zipped.output;
  const std::string dataURL = "data:application/zip;base64," + Base64Encode(ReadFile(file).value());
  ASSERT_GT(dataURL.size(), kShellBodyLimit);
  auto res = post("WhatsAppImportArchiveData", json::array({id, "big.zip", dataURL}).dump());
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 500);
  EXPECT_EQ(ParseJSON(res.body).value()["result"]["id"], id);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("tmp")));

  // The operation's own refusals come back as they are.
  auto notZip = post("WeChatImportArchiveData", json::array({id, "a.txt", "data:;base64,"}).dump());
  EXPECT_EQ(notZip.status, 500);
  EXPECT_NE(notZip.body.find(kChatWeChatDataNotZIP), std::string::npos) << notZip.body;
  auto wrongArgs = post("WeChatImportArchiveData", "[1, \"a.zip\", \"data:;base64,\"]");
  EXPECT_EQ(wrongArgs.status, 400);
  EXPECT_NE(wrongArgs.body.find("argument 1 must be a string"), std::string::npos) << wrongArgs.body;
}

}  // namespace
}  // namespace quarnel::app
