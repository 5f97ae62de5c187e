// The configuration checks that decide whether an SSH host or a compute server may be
// connected: the first failing rule names what the user must fix.
#include <gtest/gtest.h>

#include "connectors/compute_connector.h"
#include "connectors/connector_error.h"
#include "connectors/ssh_connector.h"

namespace quarnel::connectors {
namespace {

// Host, port and user are checked in that order. The rows with several faults pin it: an empty
// host with port 0 and no user reports the host, and a good host with the same port and user
// reports the port.
TEST(SSHInstanceCheck, FirstFailingRuleInOrder) {
  struct Case {
    std::string host;
    int64_t port;
    std::string user;
    std::string want;  // "" passes
  };
  // Outer whitespace is trimmed before line breaks are looked for, so " host\r\n" passes while a
  // break inside the text is refused. The NUL row gives its length explicitly, because a string
  // built from the bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"example.internal", 22, "deploy", ""},
      {"  10.0.0.5 ", 65535, " root ", ""},
      {"::1", 1, "u", ""},
      {"", 0, "", "请填写有效的 SSH 主机地址"},
      {"   ", 22, "u", "请填写有效的 SSH 主机地址"},
      {"host\nProxyCommand x", 22, "u", "请填写有效的 SSH 主机地址"},
      {"ho\rst", 22, "u", "请填写有效的 SSH 主机地址"},
      {" host\r\n", 22, "u", ""},
      {std::string("ho\0st", 5), 22, "u", "请填写有效的 SSH 主机地址"},
      {"h", 0, "", "SSH 端口无效"},
      {"h", 65536, "u", "SSH 端口无效"},
      {"h", -22, "u", "SSH 端口无效"},
      {"h", 22, "", "请填写 SSH 用户名"},
      {"h", 22, " \t", "请填写 SSH 用户名"},
      {"h", 22, "a\nb", "请填写 SSH 用户名"},
  };
  for (const auto& c : cases) {
    canvasConnectorPersistedInstance inst;
    inst.Host = c.host;
    inst.Port = c.port;
    inst.Username = c.user;
    // Padded values pass, but the check must not trim them in place; the copy proves the instance
    // is left as it was.
    const auto before = inst;
    auto st = validateCanvasSSHInstance(inst);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.host << " " << c.port << " " << c.user;
    } else {
      ASSERT_FALSE(st) << c.host;
      EXPECT_EQ(st.error().message(), c.want) << c.host << " " << c.port;
      EXPECT_FALSE(asCanvasConnectorError(st.error())) << "a plain error";
    }
    EXPECT_EQ(inst, before);
  }
}

TEST(ComputeBaseURLCheck, SchemeHostAndNoExtras) {
  const std::string invalid = "Base URL 必须是有效的 http 或 https 地址";
  const std::string extras = "Base URL 不能包含账号、查询参数或片段";
  struct Case {
    std::string text;
    std::string want;  // "" passes
    std::string host;
  };
  // The expected host keeps its port and the brackets of an IPv6 address, and loses the path. A
  // port that is not a number gives the general address message, while account, query and fragment
  // share the second one.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8188", "", "127.0.0.1:8188"},
      {"  HTTPS://gpu.example/comfy/  ", "", "gpu.example"},
      {"http://[::1]:8188", "", "[::1]:8188"},
      {"ftp://h", invalid, ""},
      {"h:8188", invalid, ""},
      {"http://", invalid, ""},
      {"", invalid, ""},
      {"http://h:port", invalid, ""},
      {"http://u@h/?q", extras, ""},
      {"http://u:p@h", extras, ""},
      {"http://h/?q=1", extras, ""},
      {"http://h/#frag", extras, ""},
  };
  for (const auto& c : cases) {
    auto r = validCanvasComputeBaseURL(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host);
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // Unlike the SSH check, this one fails with a connector error record, so the code, the
    // connector id and the recoverable mark are checked along with the message.
    auto rec = asCanvasConnectorError(r.error());
    ASSERT_TRUE(rec) << c.text;
    EXPECT_EQ(rec->Code, "COMPUTE_INVALID_BASE_URL") << c.text;
    EXPECT_EQ(rec->Message, c.want) << c.text;
    EXPECT_EQ(rec->ConnectorID, "compute");
    EXPECT_TRUE(rec->Recoverable);
  }
  // A text that does not parse keeps the parser's failure as the cause.
  auto bad = validCanvasComputeBaseURL("http://h:port");
  ASSERT_FALSE(bad);
  auto rec = asCanvasConnectorError(bad.error());
  ASSERT_TRUE(rec && rec->Cause);
  EXPECT_NE(rec->Cause->message().find("port"), std::string::npos) << rec->Cause->message();
}

}  // namespace
}  // namespace quarnel::connectors
