#include "connectors/ssh_connector.h"

#include "base/strings.h"

namespace quarnel::connectors {

std::string normalizeCanvasSSHAccessLevel(std::string_view level) {
  std::string l = ToLower(TrimSpace(level));
  if (l == "file_management" || l == "application_management" || l == "full_server_access") return l;
  return "read_only";
}

namespace {

// Not blank after trimming and free of characters that would split a command line or a
// configuration line.
bool singleLineValue(std::string_view value) {
  std::string v = TrimSpace(value);
  return !v.empty() && v.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

}  // namespace

Status validateCanvasSSHInstance(const canvasConnectorPersistedInstance& instance) {
  if (!singleLineValue(instance.Host)) return Fail("请填写有效的 SSH 主机地址");
  if (instance.Port < 1 || instance.Port > 65535) return Fail("SSH 端口无效");
  if (!singleLineValue(instance.Username)) return Fail("请填写 SSH 用户名");
  return Ok();
}

}  // namespace quarnel::connectors
