// The SSH tool catalogue, the published list of an instance, and the provider's call
// dispatcher: level check, connection deadline, argument decoding and routing to the handlers.
#include "connectors/ssh/ssh_tools.h"

#include <algorithm>

#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/ssh/ssh_provider.h"
#include "connectors/ssh_connector.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

json stringSchema() { return json{{"type", "string"}}; }

// A null `properties` or an empty `required` leaves its key out of the schema, so a tool without
// arguments publishes just the type and the ban on extra properties. Pass nullptr for such a tool,
// as `server.info` does.
json sshToolsObjectSchema(json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"additionalProperties", false}};
  if (!properties.is_null()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json sshToolsTool(std::string name, std::string description, json schema) {
  return json{{"name", std::move(name)}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

// The three read tools for applications pass false and `server.apps.manage` passes true, so the
// four share one schema source and differ in this flag alone.
json applicationSchema(bool withAction) { return json(canvasSSHApplicationSchema(withAction)); }

constexpr const char* kAppsDescription = "查看 allowed_apps / allowed_services 授权应用的状态、日志或健康状态";

// The tools every level offers.
std::vector<json> readOnlyTools() {
  // These seven entries are the base that canvasSSHConnectorTools extends for the higher levels.
  // The limits on `offset` and `maxBytes` (at most 4194304, that is 4 MiB) are published to the
  // caller here; CallTool itself does not compare arguments with them.
  return {
      sshToolsTool("server.connection.test", "验证当前 SSH 与 SFTP 会话是否可用", sshToolsObjectSchema(nullptr, {})),
      sshToolsTool("server.info", "读取服务器主机名、操作系统、运行时间、内存和磁盘摘要", sshToolsObjectSchema(nullptr, {})),
      sshToolsTool("server.files.list", "列出远程目录内容",
           sshToolsObjectSchema({{"path", {{"type", "string"}, {"description", "远程目录路径"}}}}, {"path"})),
      sshToolsTool("server.files.read", "读取远程文本或二进制文件",
           sshToolsObjectSchema({{"path", stringSchema()},
                         {"encoding", {{"type", "string"}, {"enum", json::array({"utf8", "base64"})}}},
                         {"offset", {{"type", "integer"}, {"minimum", 0}}},
                         {"maxBytes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 4194304}}}},
                        {"path"})),
      sshToolsTool("server.apps.status", kAppsDescription, applicationSchema(false)),
      sshToolsTool("server.apps.logs", kAppsDescription, applicationSchema(false)),
      sshToolsTool("server.apps.health", kAppsDescription, applicationSchema(false)),
  };
}

std::vector<json> fileManagementTools() {
  // Copy and move share these two properties. sshToolsObjectSchema takes its argument by value, so
  // its std::move empties a copy and `pair` is still whole for the second use.
  const json pair = {{"sourcePath", stringSchema()}, {"destinationPath", stringSchema()}};
  return {
      sshToolsTool("server.files.write", "写入或追加远程文件",
           sshToolsObjectSchema({{"path", stringSchema()},
                         {"content", stringSchema()},
                         {"encoding", {{"type", "string"}, {"enum", json::array({"utf8", "base64"})}}},
                         {"append", {{"type", "boolean"}}}},
                        {"path", "content"})),
      sshToolsTool("server.files.upload", "从本机上传文件到远程服务器",
           sshToolsObjectSchema({{"localPath", stringSchema()}, {"remotePath", stringSchema()}}, {"localPath", "remotePath"})),
      sshToolsTool("server.files.download", "从远程服务器下载文件到本机",
           sshToolsObjectSchema({{"remotePath", stringSchema()}, {"localPath", stringSchema()}}, {"remotePath", "localPath"})),
      sshToolsTool("server.files.mkdir", "创建远程文件夹", sshToolsObjectSchema({{"path", stringSchema()}}, {"path"})),
      sshToolsTool("server.files.remove", "删除远程文件或文件夹；递归删除需显式指定 recursive",
           sshToolsObjectSchema({{"path", stringSchema()}, {"recursive", {{"type", "boolean"}}}}, {"path"})),
      sshToolsTool("server.files.copy", "复制远程文件或文件夹，也可备份或恢复应用文件；不执行文件",
           sshToolsObjectSchema(pair, {"sourcePath", "destinationPath"})),
      sshToolsTool("server.files.move", "移动或重命名远程文件或文件夹", sshToolsObjectSchema(pair, {"sourcePath", "destinationPath"})),
  };
}

// Offered from "application_management" upwards. Its description tells the caller to prepare
// deployments and configuration with the file tools first and then restart the application here.
json manageTool() {
  return sshToolsTool("server.apps.manage",
              "启动、停止或重启 allowed_apps / allowed_services 中的已有应用。部署、更新、回滚、配置与备份/恢复先通过授权"
              "目录文件工具完成，再重启授权应用；不执行上传文件或任意 Shell、sudo、systemd、Docker 命令",
              applicationSchema(true));
}

// Offered at "full_server_access" alone. `environment` accepts freely chosen keys but string
// values, unlike the outer object, which refuses unknown properties.
json execTool() {
  return sshToolsTool("server.exec",
              "完整服务器权限：执行 Shell、sudo、systemd、Docker、软件、进程、用户、网络、防火墙、SSH 与系统配置管理命令",
              sshToolsObjectSchema({{"command", stringSchema()},
                            {"workingDirectory", stringSchema()},
                            {"environment", {{"type", "object"}, {"additionalProperties", stringSchema()}}},
                            {"timeoutSeconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 120}}}},
                           {"command"}));
}

// Compares the whole name, case included. The entries must be JSON objects, because value() throws
// on any other type.
bool offers(const CanvasConnectorToolList& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const json& t) { return t.value("name", "") == name; });
}

// The Go-style text of a failed decoding into an object.
std::string notAnObject(const json& value) {
  // CallTool handles null and objects before it gets here, so "value" is just the fallback.
  // Arguments of `[1]` give "json: cannot unmarshal array into Go value of type
  // map[string]json.RawMessage".
  const char* kind = value.is_array()     ? "array"
                     : value.is_string()  ? "string"
                     : value.is_boolean() ? "bool"
                     : value.is_number()  ? "number"
                                          : "value";
  return std::string("json: cannot unmarshal ") + kind + " into Go value of type map[string]json.RawMessage";
}

// Brings the handlers' results to the type CallTool returns. An error passes through unchanged, so
// its code and text reach the caller.
Result<json> toolJSON(const Result<mcp::ToolResult>& r) {
  if (!r) return Fail(r.error());
  return r->ToJson();
}

}  // namespace

// The entries "/srv" and "/var/log" give `["/srv" "/var/log"]`, with a space and no comma between
// them, so the text is not a JSON array.
std::string canvasSSHQuotedList(const std::vector<std::string>& entries) {
  std::vector<std::string> quoted;
  quoted.reserve(entries.size());
  for (const auto& e : entries) quoted.push_back(quote(e));
  return "[" + JoinStrings(quoted, " ") + "]";
}

// The levels build on each other: 7 read tools, then 7 for file management, then one each for
// application management and full access, 16 in the end. An unknown level is normalised to
// "read_only" and so gets the smallest list.
CanvasConnectorToolList canvasSSHConnectorTools(std::string_view accessLevel) {
  const std::string level = normalizeCanvasSSHAccessLevel(accessLevel);
  CanvasConnectorToolList tools = readOnlyTools();
  if (level != "read_only") {
    for (auto& t : fileManagementTools()) tools.push_back(std::move(t));
  }
  if (level == "application_management" || level == "full_server_access") tools.push_back(manageTool());
  if (level == "full_server_access") tools.push_back(execTool());
  // Sorting after assembly makes the published order independent of the order in which the groups
  // are added. Each tool needs a string `name`: operator[] on a const object must not meet a
  // missing key.
  std::stable_sort(tools.begin(), tools.end(), [](const json& a, const json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return tools;
}

CanvasConnectorToolList canvasSSHInstanceTools(const canvasConnectorPersistedInstance& instance) {
  CanvasConnectorToolList tools = canvasSSHConnectorTools(instance.AccessLevel);
  const bool full = instance.AccessLevel == "full_server_access";
  // Below full access the note prints the allowed paths themselves, so the caller can see its
  // scope before trying a path. An empty list appears as `[]`, followed by the remark that this
  // forbids file access.
  const std::string filesNote = full ? "；完整服务器权限下可访问任意远程绝对路径，无需目录授权"
                                     : "；allowed_paths=" + canvasSSHQuotedList(instance.AllowedPaths) +
                                           "（空列表禁止文件访问）";
  const std::string appsNote = full ? "；完整服务器权限下可操作任意已有应用或服务"
                                    : "；allowed_apps=" + canvasSSHQuotedList(instance.AllowedApps) +
                                          "；allowed_services=" + canvasSSHQuotedList(instance.AllowedServices) +
                                          "（空列表禁止应用访问）";
  // The name prefix decides which note is appended. `server.info`, `server.connection.test` and
  // `server.exec` match neither prefix and keep their catalogue text.
  for (json& t : tools) {
    const std::string name = t["name"];
    if (HasPrefix(name, "server.files.")) {
      t["description"] = t["description"].get<std::string>() + filesNote;
    } else if (HasPrefix(name, "server.apps.")) {
      t["description"] = t["description"].get<std::string>() + appsNote;
    }
  }
  return tools;
}

Result<CanvasConnectorToolList> canvasSSHProvider::ListTools(const canvasConnectorCallContext&) {
  // Fills in just the four fields canvasSSHInstanceTools reads; a note that needs another field
  // must have it copied here too. The list comes from the provider's own members, without any
  // exchange with the server.
  canvasConnectorPersistedInstance record;
  record.AccessLevel = accessLevel_;
  record.AllowedPaths = allowedPaths_;
  record.AllowedApps = allowedApps_;
  record.AllowedServices = allowedServices_;
  return canvasSSHInstanceTools(record);
}

Result<json> canvasSSHProvider::CallTool(const canvasConnectorCallContext& given, std::string_view name,
                                         std::string_view arguments) {
  // A call without a deadline of its own gets the call time-out from its start, so that a
  // silent server never holds the instance for ever; the handlers see that deadline too.
  const canvasConnectorCallContext ctx = withCallDeadline(given);
  // Inside this method the name hides the helper function sshToolsTool and means the requested
  // tool.
  const std::string sshToolsTool(name);
  // This text is returned only if Call reports success without the body having run to its end;
  // otherwise a handler's result replaces it or the error in `st` wins.
  Result<json> out = Fail("SSH Connector 当前未连接");
  Status st = Call(ctx, [&]() -> Status {
    // The level is checked again on each call, so a caller that names a tool missing from its list
    // is still refused.
    const CanvasConnectorToolList offered = canvasSSHConnectorTools(accessLevel_);
    if (!offers(offered, sshToolsTool)) {
      // Separates a tool that exists at a higher level from an unknown one. `server.exec` at
      // "file_management" gives the access-level error, while a name outside the full catalogue
      // gives kToolNotFound.
      if (offers(canvasSSHConnectorTools("full_server_access"), sshToolsTool)) {
        return Fail(newCanvasConnectorAccessLevelError(instanceID_, sshToolsTool, accessLevel_));
      }
      return Fail(newCanvasConnectorError(code::kToolNotFound, "SSH Connector 工具不存在",
                                          firstNonEmptyString({instanceID_, "ssh"}), true));
    }
    // Empty or blank text and a JSON null all count as no arguments, so the handlers receive an
    // object in every case.
    json args = json::object();
    if (!TrimSpace(arguments).empty()) {
      auto parsed = ParseJSON(arguments);
      if (!parsed) return Fail(Error::Wrap("SSH 工具参数不是有效 JSON: ", parsed.error()));
      if (!parsed->is_null()) {
        if (!parsed->is_object()) return Fail(Error::Wrap("SSH 工具参数不是有效 JSON: ", Error(notAnObject(*parsed))));
        args = std::move(*parsed);
      }
    }
    // `offers` has already vetted the name, so the chain needs no branch for unknown tools.
    if (sshToolsTool == "server.exec") {
      out = toolJSON(exec(ctx, args));
    } else if (sshToolsTool == "server.info") {
      out = toolJSON(serverInfo(ctx));
    } else if (sshToolsTool == "server.connection.test") {
      out = toolJSON(connectionTest(ctx));
    } else if (HasPrefix(sshToolsTool, "server.apps.")) {
      out = toolJSON(application(ctx, sshToolsTool, args));
    } else if (sshToolsTool == "server.files.list") {
      out = toolJSON(filesList(args));
    } else if (sshToolsTool == "server.files.read") {
      out = toolJSON(filesRead(args));
    } else if (sshToolsTool == "server.files.write") {
      out = toolJSON(filesWrite(args));
    } else if (sshToolsTool == "server.files.upload") {
      out = toolJSON(filesUpload(args));
    } else if (sshToolsTool == "server.files.download") {
      out = toolJSON(filesDownload(args));
    } else {
      // Takes what is left of the catalogue: mkdir, remove, copy and move. A newly added tool
      // without a branch of its own would also land here.
      out = toolJSON(filesManage(sshToolsTool, args));
    }
    // A handler's failure travels in `out` while the body still reports success to Call. Only the
    // refusals and argument errors above leave through `st`.
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace quarnel::connectors
