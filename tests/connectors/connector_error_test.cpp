// Connector errors: the record survives wrapping, and the classification turns any failure
// into the code, message and recoverable flag the interface, AI clients and the command-line
// tool act on.
#include "connectors/connector_error.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace quarnel::connectors {
namespace {

// Follows one access-level error from its creation, through two wraps, to the three readers: the
// record lookup, the classification and the details object. Each has to find the record by walking
// the chain, since the outer text no longer starts with it.
TEST(ConnectorError, RecordSurvivesWrappingWithCodeFlagDetailsAndCause) {
  Error cause = Error::System("open", "/x", ENOENT);
  // The blank third argument is the current level and ends up as read_only. The id is trimmed and
  // lower-cased, the tool name trimmed, and the required level is derived from the tool, not
  // passed in.
  Error inner = newCanvasConnectorAccessLevelError(" SSH-Prod ", " server.apps.manage ", "  ");
  Error wrapped = Error::Wrap("调用失败: ", Error::Wrap("外层: ", inner));

  auto rec = asCanvasConnectorError(wrapped);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  EXPECT_EQ(rec->ConnectorID, "ssh-prod");
  EXPECT_TRUE(rec->Recoverable);
  EXPECT_EQ(rec->Details["required"], "application_management");
  EXPECT_EQ(rec->Details["current"], "read_only");
  EXPECT_EQ(rec->Details["tool"], "server.apps.manage");

  // The fallback passed here has to lose, because the record carries a code of its own. The
  // message is the record's own too, without the two prefixes the wraps put in front.
  auto c = classifyCanvasConnectorError(wrapped, "CONNECTOR_JOB_FAILED");
  EXPECT_EQ(c.code, "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  EXPECT_EQ(c.message, "当前 SSH 访问权限不允许调用该工具");
  EXPECT_TRUE(c.recoverable);

  // The entries of the record's Details land at the top level, next to code and connectorId, so a
  // key added to Details must not clash with those names.
  json d = canvasConnectorErrorDetails(wrapped, " SSH-Prod ", "");
  EXPECT_EQ(d["code"], "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  EXPECT_EQ(d["connectorId"], "ssh-prod");
  EXPECT_EQ(d["required"], "application_management");
  EXPECT_EQ(d["current"], "read_only");
  // Compares the whole object, so an extra or renamed key in the suggested action fails here.
  EXPECT_EQ(d["suggestedAction"], json({{"type", "open_connector_settings"}, {"connectorId", "ssh-prod"}}));

  // The cause stays reachable through the connector error, and its text shows when the
  // message is blank; a code alone shows the code.
  Error withCause = newCanvasConnectorError(" X_FAILED ", "   ", "a", false, cause);
  // A message of spaces counts as blank, which is why the cause's text shows through.
  EXPECT_EQ(withCause.text(), cause.text());
  // The cause was built from ENOENT, and the not-exist test still sees it through the connector
  // error. Code that branches on a missing file keeps working after the error is converted.
  EXPECT_TRUE(withCause.IsNotExist());
  EXPECT_EQ(newCanvasConnectorError("CODE_ONLY", " ", "", false).text(), "CODE_ONLY");
  auto back = asCanvasConnectorError(withCause);
  ASSERT_TRUE(back && back->Cause);
  EXPECT_EQ(back->Cause->text(), cause.text());

  // A connector error without a code takes the fallback, then CONNECTOR_CALL_FAILED.
  Error noCode = newCanvasConnectorError("", "坏了", "a", true);
  // The same error is classified twice: with a usable fallback that fallback becomes the code, and
  // with a blank one the general code does.
  EXPECT_EQ(classifyCanvasConnectorError(noCode, "CONNECTOR_JOB_FAILED").code, "CONNECTOR_JOB_FAILED");
  EXPECT_EQ(classifyCanvasConnectorError(noCode, " ").code, "CONNECTOR_CALL_FAILED");
}

// The current level is file_management in every row. The last row needs just that level and still
// yields a record: the constructor describes a refusal and does not decide whether one is due.
TEST(ConnectorError, AccessLevelRequiredPerTool) {
  struct Case {
    const char* tool;
    const char* required;
  } cases[] = {{"server.exec", "full_server_access"},
               {" server.apps.list", "application_management"},
               {"server.files.read", "file_management"}};
  for (const auto& c : cases) {
    auto rec = asCanvasConnectorError(newCanvasConnectorAccessLevelError("ssh", c.tool, "file_management"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Details["required"], c.required) << c.tool;
    EXPECT_EQ(rec->Details["current"], "file_management");
  }
}

TEST(ConnectorError, ClassificationRules) {
  // The deadline sits under a prefix that speaks of a failed TCP connection. The row expects the
  // time-out code, so the wrapped cause counts for more than the words around it.
  Error deadline = Error::Wrap("ssh tcp 连接失败: ", Error(kContextDeadlineExceeded));
  Error refusedNet = Error("dial tcp 127.0.0.1:1: connect: 连接被拒绝").MarkNetwork();
  // Pairs with the unmarked "session not connected" row below. With the network mark the words
  // "not connected" give SSH_TCP_UNREACHABLE, without it CONNECTOR_NOT_CONNECTED, so the mark has
  // to be looked at before the text.
  Error notConnectedNet = Error("write: not connected").MarkNetwork();
  struct Case {
    Error err;
    std::string fallback;
    std::string code;
    bool recoverable;
  } cases[] = {
      {deadline, "", "CONNECTOR_TIMEOUT", true},
      {refusedNet, "", "SSH_TCP_UNREACHABLE", true},
      {notConnectedNet, "", "SSH_TCP_UNREACHABLE", true},
      {Error("session not connected"), "", "CONNECTOR_NOT_CONNECTED", true},
      {Error("dial: Connection Refused"), "", "SSH_TCP_UNREACHABLE", true},
      {Error("需要 Full Access"), "", "FULL_ACCESS_REQUIRED", true},
      {Error("access level too low"), "", "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT", true},
      {Error("tool xyz not found"), "", "CONNECTOR_TOOL_NOT_FOUND", true},
      {Error::Wrap("SSH 握手或认证失败: ", Error("ssh: unable to authenticate, attempted methods")), "",
       "SSH_AUTH_FAILED", true},
      {Error::Wrap("SFTP 子系统不可用: ", Error("eof")), "", "SSH_SFTP_UNAVAILABLE", true},
      {Error("SSH 端口无效"), "", "SSH_INVALID_CONFIG", true},
      {Error("缺少凭据"), "", "SSH_CREDENTIAL_MISSING", true},
      {Error("命令退出 1"), "", "SSH_COMMAND_FAILED", true},
      {Error("something odd"), "", "CONNECTOR_CALL_FAILED", false},
      {Error("something odd"), "CONNECTOR_CONNECT_FAILED", "CONNECTOR_CONNECT_FAILED", false},
  };
  // For these plain errors the message is the full text, wrap prefixes included, unlike errors
  // that carry a connector record. The two "something odd" rows show that an unmatched text takes
  // the fallback code and is not recoverable.
  for (const auto& c : cases) {
    auto got = classifyCanvasConnectorError(c.err, c.fallback);
    EXPECT_EQ(got.code, c.code) << c.err.text();
    EXPECT_EQ(got.recoverable, c.recoverable) << c.err.text();
    EXPECT_EQ(got.message, c.err.text());
  }
  // No error gives an empty result, and the fallback "X" is not used.
  auto none = classifyCanvasConnectorError(nullptr, "X");
  EXPECT_TRUE(none.code.empty() && none.message.empty() && !none.recoverable);
}

TEST(ConnectorError, HostKeyErrorsClassifyThroughWrapping) {
  // The host key error is wrapped as a failed handshake, a prefix that gives SSH_AUTH_FAILED in
  // the rules test when the inner text is about authentication. Here the host key code has to win.
  Error trust = Error::Wrap("SSH 握手或认证失败: ", canvasSSHHostKeyTrustError("SHA256:abc"));
  auto t = classifyCanvasConnectorError(trust, "");
  EXPECT_EQ(t.code, "SSH_HOST_TRUST_REQUIRED");
  EXPECT_EQ(t.message, "首次连接需要确认 SSH 主机指纹: SHA256:abc");
  // The bare fingerprint can be read back from the wrapped error, without cutting it out of the
  // message.
  EXPECT_EQ(asCanvasSSHHostKeyTrustError(trust), "SHA256:abc");

  // The saved fingerprint comes first and the current one second; swapping them would reverse the
  // message.
  Error mismatch = Error::Wrap("SSH 握手或认证失败: ", canvasSSHHostKeyMismatchError("SHA256:old", "SHA256:new"));
  auto m = classifyCanvasConnectorError(mismatch, "");
  EXPECT_EQ(m.code, "SSH_HOST_KEY_MISMATCH");
  EXPECT_EQ(m.message, "SSH 主机指纹已变化；已保存 SHA256:old，当前 SHA256:new。为防止中间人攻击，连接已拒绝");
  json d = canvasConnectorErrorDetails(mismatch, "SSH", "");
  EXPECT_EQ(d["suggestedAction"]["connectorId"], "ssh");
  // An error with no connector meaning gets no suggestedAction key at all, so readers have to test
  // for the key before using it.
  EXPECT_FALSE(canvasConnectorErrorDetails(Error("x"), "a", "").contains("suggestedAction"));
}

}  // namespace
}  // namespace quarnel::connectors
