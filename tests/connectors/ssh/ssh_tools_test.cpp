// The SSH tool catalogue, the call dispatcher and the remote file tools against a real OpenSSH
// server on a loopback port; results are checked on the disk the server writes to.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_error.h"
#include "connectors/ssh/ssh_provider.h"
#include "connectors/ssh/ssh_tools.h"
#include "connectors/ssh_connector.h"
#include "../management_fixture.h"
#include "sshd_fixture.h"

namespace quarnel::connectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SshdFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Expands to several statements ending in a reference, so it belongs directly in a test body, not
// under a bare if, and the caller adds the last semicolon. The varStarted local holds the result
// that owns the server and var only refers into it, hence the double dereference; the server must
// not be used after the enclosing scope ends. ASSERT_TRUE returns from the function on failure,
// which is why this is a macro and not a helper that returns the fixture.
#define START_SSHD(var)                                                        \
  REQUIRE_COMPONENT(SshdFixture::Unavailable());                               \
  auto var##Started = SshdFixture::Start();                                    \
  ASSERT_TRUE(var##Started) << var##Started.error().text();                    \
  SshdFixture& var = **var##Started

// Used for opening a provider and listing its tools; tool calls go through sshToolsWithin instead,
// so that a hanging server ends in an error and not in a stuck test.
canvasConnectorCallContext sshToolsNoDeadline() { return {CancelToken(), "", std::nullopt}; }
// The time-out is handed over when the context is built, so build a context right before the call
// it is meant for. As a default argument of sshToolsCall it is evaluated anew on each call, so one
// slow call does not eat into the time of the next.
canvasConnectorCallContext sshToolsWithin(std::chrono::milliseconds d) {
  return {CancelToken::WithTimeout(std::stop_token(), d), "", std::nullopt};
}

// An instance as it would be loaded from storage. The level is passed on unnormalised and an empty
// path list stays empty, which matters below full access, where an empty list permits no file
// access.
canvasConnectorPersistedInstance sshToolsInstanceOf(const SshdFixture& s, std::string level,
                                            std::vector<std::string> paths = {}) {
  canvasConnectorPersistedInstance in;
  in.InstanceID = "ssh-files";
  in.ConnectorID = "ssh";
  in.Host = "127.0.0.1";
  in.Port = s.port();
  in.Username = s.user();
  in.AccessLevel = std::move(level);
  in.AllowedPaths = std::move(paths);
  // The host key is pinned up front, so openOrDie can connect without the trust step that
  // GateDeadlineFollowsTimeoutSeconds goes through.
  in.TrustedFingerprint = s.Fingerprint("host");
  return in;
}

canvasSSHCredential sshToolsKeyCredential(const SshdFixture& s) {
  canvasSSHCredential c;
  c.AuthMode = "private_key";
  c.PrivateKey = s.PrivateKey("ed25519");
  return c;
}

// Despite the name it does not end the test: a function that returns a value cannot use ASSERT, so
// it records the failure and returns null. Each caller must follow with ASSERT_TRUE on the pointer
// before using it.
std::shared_ptr<canvasSSHProvider> openOrDie(const canvasConnectorPersistedInstance& in, const SshdFixture& s) {
  auto p = newCanvasSSHProviderWithOptions(sshToolsNoDeadline(), in, sshToolsKeyCredential(s), canvasSSHProviderOptions{});
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return nullptr;
  }
  return *p;
}

// The structured content of a call, or the failure. Calls get two minutes: the tree walks of
// the limit tests take a while on a loaded machine.
Result<json> sshToolsCall(canvasSSHProvider& p, const std::string& tool, const json& args,
                  canvasConnectorCallContext ctx = sshToolsWithin(120s)) {
  // The arguments are turned into text because CallTool takes raw JSON; the dispatcher's own
  // parsing is therefore part of each call made here.
  auto r = p.CallTool(ctx, tool, args.dump());
  if (!r) return Fail(r.error());
  return (*r)["structuredContent"];
}

// A call that succeeds by surprise gives a text that no expected message equals, so the comparison
// fails and says why instead of reading an error that is not there.
std::string sshToolsErrorText(const Result<json>& r) { return r ? std::string("(no error)") : r.error().text(); }
// Empty both for success and for a failure that is not a connector error, so comparing with an
// expected code fails in either case.
std::string sshToolsCodeOf(const Result<json>& r) {
  if (r) return "";
  auto ce = asCanvasConnectorError(r.error());
  return ce ? ce->Code : "";
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run. The data holds zero bytes and invalid UTF-8, which shows up any text handling along the
// transfer path.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Looks at the entry itself and does not follow a link, so a dangling link still counts as
// present. An error other than "not found" also counts as present: false means that the entry is
// really absent.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Entries of a local folder whose name holds `infix`.
int countWith(const std::string& dir, const std::string& infix) {
  // Looks at the direct children only, so each folder of interest needs its own call. The iterator
  // throws if the folder is missing.
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(infix) != std::string::npos;
  return n;
}

// ---- catalogue ----

TEST(SSHTools, CatalogueLevelsDescriptionsSchemasAndNotes) {
  // Keeps the order of the catalogue, so the comparisons below check the order of the tools as
  // well as their names.
  auto names = [](const CanvasConnectorToolList& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"]);
    return out;
  };
  const std::vector<std::string> readOnly = {"server.apps.health", "server.apps.logs",       "server.apps.status",
                                             "server.connection.test", "server.files.list", "server.files.read",
                                             "server.info"};
  const std::vector<std::string> files = {
      "server.apps.health",   "server.apps.logs",    "server.apps.status",  "server.connection.test",
      "server.files.copy",    "server.files.download", "server.files.list", "server.files.mkdir",
      "server.files.move",    "server.files.read",   "server.files.remove", "server.files.upload",
      "server.files.write",   "server.info"};
  EXPECT_EQ(names(canvasSSHConnectorTools("read_only")), readOnly);
  // An unknown level falls back to the smallest set, not to an error and not to a larger set. The
  // next check shows that blanks and case around a known level are ignored.
  EXPECT_EQ(names(canvasSSHConnectorTools("something else")), readOnly);
  EXPECT_EQ(names(canvasSSHConnectorTools(" FILE_MANAGEMENT ")), files);
  auto apps = names(canvasSSHConnectorTools("application_management"));
  // The 14 file tools plus server.apps.manage, which sorts between logs and status and so lands at
  // index 2.
  ASSERT_EQ(apps.size(), 15u);
  EXPECT_EQ(apps[2], "server.apps.manage");
  auto full = names(canvasSSHConnectorTools("full_server_access"));
  // One more than the level below: server.exec, at index 5 after the four apps tools and
  // server.connection.test. A new tool must be added in sorted position, and these counts and
  // indexes change with it.
  ASSERT_EQ(full.size(), 16u);
  EXPECT_EQ(full[5], "server.exec");
  EXPECT_TRUE(std::is_sorted(full.begin(), full.end()));

  std::map<std::string, json> byName;
  // Indexed by name for the checks below. A tool missing from the catalogue would yield a null
  // value here, which equals none of the expected texts or schemas.
  for (const auto& t : canvasSSHConnectorTools("full_server_access")) byName[t["name"]] = t;
  EXPECT_EQ(byName["server.files.remove"]["description"], "删除远程文件或文件夹；递归删除需显式指定 recursive");
  EXPECT_EQ(byName["server.apps.logs"]["description"], "查看 allowed_apps / allowed_services 授权应用的状态、日志或健康状态");
  EXPECT_EQ(byName["server.exec"]["description"],
            "完整服务器权限：执行 Shell、sudo、systemd、Docker、软件、进程、用户、网络、防火墙、SSH 与系统配置管理命令");
  // A tool without arguments has no "properties" key at all; the whole object is compared, so even
  // an empty one would fail.
  EXPECT_EQ(byName["server.info"]["inputSchema"], (json{{"type", "object"}, {"additionalProperties", false}}));
  // The schema tells callers 1 to 4194304 (4 MiB) for maxBytes, but the read itself also takes 0
  // and larger values and bounds them, as the table in ListReadAndWrite checks.
  EXPECT_EQ(byName["server.files.read"]["inputSchema"],
            (json{{"type", "object"},
                  {"additionalProperties", false},
                  {"properties",
                   {{"path", {{"type", "string"}}},
                    {"encoding", {{"type", "string"}, {"enum", json::array({"utf8", "base64"})}}},
                    {"offset", {{"type", "integer"}, {"minimum", 0}}},
                    {"maxBytes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 4194304}}}}},
                  {"required", json::array({"path"})}}));
  EXPECT_EQ(byName["server.files.list"]["inputSchema"]["properties"]["path"]["description"], "远程目录路径");
  // Free-form names with string values: the only restriction is on the type of each value.
  EXPECT_EQ(byName["server.exec"]["inputSchema"]["properties"]["environment"],
            (json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}));
  EXPECT_EQ(byName["server.apps.manage"]["inputSchema"]["required"], json::array({"manager", "target", "action"}));
  // Only the manage tool takes an action; the status tool shares its target arguments but must not
  // offer one.
  EXPECT_FALSE(byName["server.apps.status"]["inputSchema"]["properties"].contains("action"));

  // The published list carries the scope notes.
  canvasConnectorPersistedInstance in;
  in.AccessLevel = "file_management";
  in.AllowedPaths = {"/srv/app"};
  in.AllowedApps = {"docker:web"};
  std::map<std::string, std::string> published;
  for (const auto& t : canvasSSHInstanceTools(in)) published[t["name"]] = t["description"];
  // The scope notes change descriptions, not the selection: the same 14 tools as in the bare
  // catalogue for this level.
  EXPECT_EQ(published.size(), 14u);
  EXPECT_EQ(published["server.files.list"], "列出远程目录内容；allowed_paths=[\"/srv/app\"]（空列表禁止文件访问）");
  EXPECT_EQ(published["server.apps.status"],
            "查看 allowed_apps / allowed_services 授权应用的状态、日志或健康状态；allowed_apps=[\"docker:web\"]；"
            "allowed_services=[]（空列表禁止应用访问）");
  // Tools that touch neither files nor applications get no note, whatever the lists hold.
  EXPECT_EQ(published["server.info"], "读取服务器主机名、操作系统、运行时间、内存和磁盘摘要");
  // The path and app lists are still set from above. Full access ignores them, so the notes must
  // say that any path or app is reachable and not repeat the lists.
  in.AccessLevel = "full_server_access";
  published.clear();
  for (const auto& t : canvasSSHInstanceTools(in)) published[t["name"]] = t["description"];
  EXPECT_EQ(published["server.files.list"], "列出远程目录内容；完整服务器权限下可访问任意远程绝对路径，无需目录授权");
  EXPECT_TRUE(HasSuffix(published["server.apps.manage"], "；完整服务器权限下可操作任意已有应用或服务"));
  // Entries are separated by a space, not a comma, and a quote inside an entry is escaped, so this
  // text is not JSON. A blank within a path stays readable because each entry has its own quotes.
  EXPECT_EQ(canvasSSHQuotedList({"/a b", "/q\"x"}), "[\"/a b\" \"/q\\\"x\"]");
  EXPECT_EQ(canvasSSHQuotedList({}), "[]");
}

TEST(SSHTools, ModeTextTable) {
  // Letters for the type and the special bits come first, then nine permission characters; a
  // single dash stands in front only when there is no letter. So S_IFREG | 04755 gives "u" +
  // "rwxr-xr-x", S_IFCHR | 0666 gives "Dc" + "rw-rw-rw-", and S_IFREG | 06000 gives "ug" + nine
  // dashes. The length therefore varies, and the x positions stay plain x where ls would show s or
  // t.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFBLK | 0660, "Drw-rw----"},  {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"}, {S_IFREG | 04755, "urwxr-xr-x"}, {S_IFDIR | 02775, "dgrwxrwxr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFREG | 06000, "ug---------"}, {S_IFREG, "----------"}};
  for (const auto& [mode, want] : cases) EXPECT_EQ(canvasSSHModeText(mode), want) << std::oct << mode;
}

// ---- dispatcher ----

TEST(SSHTools, DispatcherLevelsArgumentsAndClosedSessions) {
  START_SSHD(sshd);
  const std::string app = sshd.Tree() + "/app";
  fs::create_directories(app);
  WriteFileOrDie(app + "/a.txt", "hello");
  // Runs after the files are in place; a test that adds files to the tree later calls it again
  // before the next tool call.
  sshd.OwnTree();
  auto p = openOrDie(sshToolsInstanceOf(sshd, "read_only", {app}), sshd);
  ASSERT_TRUE(p);

  auto exec = sshToolsCall(*p, "server.exec", {{"command", "id"}});
  EXPECT_EQ(sshToolsCodeOf(exec), "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  // The refusal names the level that would be enough, so a client can tell the user what to
  // change.
  EXPECT_EQ(asCanvasConnectorError(exec.error())->Details["required"], "full_server_access");
  // The path lies inside the allowed folder, so the level is the only ground for this refusal.
  EXPECT_EQ(sshToolsCodeOf(sshToolsCall(*p, "server.files.write", {{"path", app + "/x"}, {"content", ""}})),
            "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  auto unknown = sshToolsCall(*p, "server.nothing", json::object());
  // An unknown name is told apart from a known tool above the level: it gets its own code, not the
  // one for insufficient access.
  EXPECT_EQ(sshToolsCodeOf(unknown), "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(sshToolsErrorText(unknown), "SSH Connector 工具不存在");

  // Empty and null arguments are {}; anything but an object is refused.
  for (std::string_view raw : {"", "null", "  "}) {
    auto r = p->CallTool(sshToolsWithin(30s), "server.connection.test", raw);
    ASSERT_TRUE(r) << raw << ": " << r.error().text();
    EXPECT_EQ((*r)["structuredContent"]["ok"], true);
    // With {} as arguments the path is missing, and the message about the path proves that the
    // blank text got through parsing and reached the handler. A parse error would read
    // differently, as the next loop shows.
    auto listed = p->CallTool(sshToolsWithin(30s), "server.files.list", raw);
    EXPECT_EQ(listed ? "" : listed.error().text(), "请使用授权目录中的远程绝对路径") << raw;
  }
  // The first two are valid JSON but not objects; they get the same message as the broken text, so
  // no handler sees a value it cannot look keys up in.
  for (std::string_view raw : {"[1]", "\"x\"", "{bad"}) {
    auto r = p->CallTool(sshToolsWithin(30s), "server.files.list", raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_TRUE(HasPrefix(r.error().text(), "SSH 工具参数不是有效 JSON: ")) << r.error().text();
  }

  // The handlers refuse the lowest level themselves too.
  ASSERT_TRUE(p->Call(sshToolsWithin(30s), [&]() -> Status {
    // Called straight on the provider inside Call, these go past the dispatcher's level check, so
    // a refusal here comes from the handler. The read, write and transfer handlers are checked by
    // their message, the shared manage handler by its error code. The lambda returns Ok whatever
    // happens; findings are reported through EXPECT.
    EXPECT_EQ(p->filesWrite({{"path", app + "/x"}, {"content", "x"}}).error().text(), "当前 SSH 权限不允许写入文件");
    EXPECT_EQ(p->filesUpload({{"localPath", "/etc/hostname"}, {"remotePath", app + "/x"}}).error().text(),
              "当前 SSH 权限不允许上传文件");
    EXPECT_EQ(p->filesDownload({{"remotePath", app + "/a.txt"}, {"localPath", "/tmp/x"}}).error().text(),
              "当前 SSH 权限不允许下载文件");
    auto manage = p->filesManage("server.files.mkdir", {{"path", app + "/d"}});
    EXPECT_EQ(manage ? "" : asCanvasConnectorError(manage.error())->Code, "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
    return Ok();
  }));
  // The refusals are confirmed on the disk: neither the write, the upload nor the mkdir left an
  // entry.
  EXPECT_FALSE(exists(app + "/x"));
  EXPECT_FALSE(exists(app + "/d"));

  // A call whose deadline has passed never reaches the server.
  canvasConnectorCallContext late{CancelToken(std::stop_token(), std::chrono::steady_clock::now() - 1s), "",
                                  std::nullopt};
  // The deadline lies one second in the past, so the call must end with a deadline error and not
  // with file content.
  auto expired = p->CallTool(late, "server.files.read", json{{"path", app + "/a.txt"}}.dump());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(isDeadlineExceeded(expired.error())) << expired.error().text();
  // The same provider right after the expired call: a late caller must not cost the others their
  // session.
  auto read = sshToolsCall(*p, "server.files.read", {{"path", app + "/a.txt"}});
  ASSERT_TRUE(read) << sshToolsErrorText(read);
  EXPECT_EQ((*read)["content"], "hello");

  // The live list is the published one of the level and lists.
  auto live = p->ListTools(sshToolsNoDeadline());
  ASSERT_TRUE(live);
  // Compared as a whole with the list computed offline from equal settings, so names, schemas and
  // scope notes must all agree.
  EXPECT_EQ(*live, canvasSSHInstanceTools(sshToolsInstanceOf(sshd, "read_only", {app})));
  EXPECT_TRUE(p->Close());
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.info", json::object())), "SSH Connector 当前未连接");
  // The connection is checked before the tool name: on a closed provider even an unknown tool
  // reports "not connected", while on the open one above it was "not found".
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.nothing", json::object())), "SSH Connector 当前未连接");
}

// ---- list, read, write ----

TEST(SSHFiles, ListReadAndWrite) {
  START_SSHD(sshd);
  const std::string app = sshd.Tree() + "/app";
  fs::create_directories(app + "/sub");
  // Sizes are chosen around the read limits: 3 MiB lies between the 1 MiB default and the 4 MiB
  // maximum, 5 MiB exceeds both, and the ten-byte file lets a bound be hit exactly or missed by
  // one.
  const std::string three = randomBytes(3 * 1024 * 1024, 1);
  WriteFileOrDie(app + "/three.bin", three);
  WriteFileOrDie(app + "/five.bin", randomBytes(5 * 1024 * 1024, 2));
  WriteFileOrDie(app + "/ten.txt", "0123456789");
  fs::create_symlink("ten.txt", app + "/link");
  ASSERT_TRUE(RunShell("mkfifo '" + app + "/pipe'").ok());
  sshd.OwnTree();
  auto p = openOrDie(sshToolsInstanceOf(sshd, "file_management", {app}), sshd);
  ASSERT_TRUE(p);

  auto listed = sshToolsCall(*p, "server.files.list", {{"path", app + "/"}});
  ASSERT_TRUE(listed) << sshToolsErrorText(listed);
  // The path is reported in cleaned form, without the trailing slash of the request.
  EXPECT_EQ((*listed)["path"], app);
  std::map<std::string, json> items;
  for (const auto& item : (*listed)["items"]) items[item["name"]] = item;
  // sub, three.bin, five.bin, ten.txt, link and pipe: direct children only, without "." and "..".
  EXPECT_EQ(items.size(), 6u);
  EXPECT_EQ(items["sub"]["directory"], true);
  EXPECT_TRUE(HasPrefix(items["sub"]["mode"].get<std::string>(), "d")) << items["sub"];
  // A link is described as itself and not as the file it points to, so a client can see it before
  // deciding to follow it.
  EXPECT_EQ(items["link"]["mode"], "Lrwxrwxrwx");
  EXPECT_EQ(items["link"]["directory"], false);
  EXPECT_TRUE(HasPrefix(items["pipe"]["mode"].get<std::string>(), "p")) << items["pipe"];
  EXPECT_EQ(items["ten.txt"]["size"], 10);
  EXPECT_EQ(items["ten.txt"]["path"], app + "/ten.txt");
  struct stat st {};
  ASSERT_EQ(stat((app + "/ten.txt").c_str(), &st), 0);
  // The server works on this machine's disk, so a local stat gives the expected values. The time
  // is compared in whole seconds.
  EXPECT_EQ(items["ten.txt"]["mode"], canvasSSHModeText(st.st_mode));
  EXPECT_EQ(items["ten.txt"]["modifiedAt"], FormatRFC3339(SystemTime(std::chrono::seconds(st.st_mtime))));
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(sshToolsCall(*p, "server.files.list", {{"path", app + "/ten.txt"}})), "列出远程目录失败: "));

  struct ReadCase {
    std::string name;
    json args;
    int64_t bytes;
    bool truncated;
  };
  // A maxBytes of 0 means the 4 MiB maximum, not the 1 MiB default: three.bin comes back whole
  // (3145728 bytes) and five.bin stops at 4194304. truncated tells whether more bytes follow, not
  // whether the bound was reached: 10 of 10 bytes is false, 9 of 10 is true. An offset past the
  // end is an empty success.
  const std::vector<ReadCase> reads = {
      {"default bound", {{"path", app + "/three.bin"}}, 1048576, true},
      {"maxBytes 0", {{"path", app + "/three.bin"}, {"maxBytes", 0}}, 3 * 1048576, false},
      {"maxBytes 0, 5 MiB", {{"path", app + "/five.bin"}, {"maxBytes", 0}}, 4194304, true},
      {"maxBytes 10,000,000", {{"path", app + "/five.bin"}, {"maxBytes", 10000000}}, 4194304, true},
      {"exactly L", {{"path", app + "/ten.txt"}, {"maxBytes", 10}}, 10, false},
      {"one short", {{"path", app + "/ten.txt"}, {"maxBytes", 9}}, 9, true},
      {"past the end", {{"path", app + "/ten.txt"}, {"offset", 50}}, 0, false},
  };
  for (const auto& c : reads) {
    auto r = sshToolsCall(*p, "server.files.read", c.args);
    ASSERT_TRUE(r) << c.name << ": " << sshToolsErrorText(r);
    EXPECT_EQ((*r)["bytes"], c.bytes) << c.name;
    EXPECT_EQ((*r)["truncated"], c.truncated) << c.name;
  }
  // For reads the encoding is trimmed and case is ignored. The default bound counts from the
  // offset, so the content is bytes 7 up to 1048583 of the file.
  auto b64 = sshToolsCall(*p, "server.files.read", {{"path", app + "/three.bin"}, {"encoding", " BASE64 "}, {"offset", 7}});
  ASSERT_TRUE(b64) << sshToolsErrorText(b64);
  EXPECT_EQ((*b64)["encoding"], "base64");
  EXPECT_EQ((*b64)["offset"], 7);
  EXPECT_EQ(Base64Decode((*b64)["content"].get<std::string>()).value_or("?"), three.substr(7, 1048576));
  // A negative offset reads from the start, yet the reply repeats the number as it was sent. The
  // path in the reply is the file the link leads to, not the link that was asked for.
  auto negative = sshToolsCall(*p, "server.files.read", {{"path", app + "/link"}, {"offset", -5}});
  ASSERT_TRUE(negative) << sshToolsErrorText(negative);
  EXPECT_EQ((*negative)["content"], "0123456789");
  EXPECT_EQ((*negative)["offset"], -5);
  EXPECT_EQ((*negative)["path"], app + "/ten.txt");
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(sshToolsCall(*p, "server.files.read", {{"path", app + "/none"}})), "打开远程文件失败: "));

  // Writes: text, base64, the 4 MiB bound, append and truncation.
  const std::string big = randomBytes(4 * 1024 * 1024, 3);
  // The 4 MiB bound applies to the decoded bytes: the Base64 text sent here is 5592408 characters
  // long and is still accepted. The mixed-case encoding name is recognised too.
  auto wrote = sshToolsCall(*p, "server.files.write",
                    {{"path", app + "/big.bin"}, {"content", Base64Encode(big)}, {"encoding", "Base64"}});
  ASSERT_TRUE(wrote) << sshToolsErrorText(wrote);
  EXPECT_EQ(*wrote, (json{{"path", app + "/big.bin"}, {"bytes", 4194304}, {"appended", false}}));
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data;
  // the other large files are compared the same way.
  EXPECT_TRUE(ReadFileOrEmpty(app + "/big.bin") == big);
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.write", {{"path", app + "/over"}, {"content", std::string(4194305, 'x')}})),
            "单次写入内容不能超过 4 MiB");
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(sshToolsCall(*p, "server.files.write",
                                       {{"path", app + "/bad"}, {"content", "!!"}, {"encoding", "base64"}})),
                        "content 不是有效 Base64: "));
  // The size is checked before the file is opened, so a refused write leaves no empty file behind.
  EXPECT_FALSE(exists(app + "/over"));
  // The write does not trim the encoding: " base64 " is text.
  ASSERT_TRUE(sshToolsCall(*p, "server.files.write", {{"path", app + "/t.txt"}, {"content", "aGk="}, {"encoding", " base64 "}}));
  EXPECT_EQ(ReadFileOrEmpty(app + "/t.txt"), "aGk=");
  ASSERT_TRUE(sshToolsCall(*p, "server.files.write", {{"path", app + "/t.txt"}, {"content", "x"}}));
  // The shorter text replaces the whole file; without truncation "xGk=" would remain.
  EXPECT_EQ(ReadFileOrEmpty(app + "/t.txt"), "x");
  // The folder "new" does not exist, so the path must be cleaned before it reaches the server,
  // where it would not resolve. Appending also creates the missing file, which here is log.txt
  // directly in the allowed folder.
  auto appended = sshToolsCall(*p, "server.files.write", {{"path", app + "/new/../log.txt"}, {"content", "a"}, {"append", true}});
  ASSERT_TRUE(appended) << sshToolsErrorText(appended);
  EXPECT_EQ((*appended)["appended"], true);
  ASSERT_TRUE(sshToolsCall(*p, "server.files.write", {{"path", app + "/log.txt"}, {"content", "b"}, {"append", true}}));
  // The string "true" is not the boolean: it counts as no append, so the "ab" written by the two
  // calls before is replaced by "c". The call succeeds and gives no warning.
  ASSERT_TRUE(sshToolsCall(*p, "server.files.write", {{"path", app + "/log.txt"}, {"content", "c"}, {"append", "true"}}));
  EXPECT_EQ(ReadFileOrEmpty(app + "/log.txt"), "c");
  EXPECT_EQ(sshToolsCodeOf(sshToolsCall(*p, "server.files.write", {{"path", "/etc/x"}, {"content", "x"}})), "SSH_PATH_NOT_ALLOWED");

  // OpenSSH's own client reads what the tools wrote.
  const std::string batch = sshd.Tree() + "/../batch";
  WriteFileOrDie(batch, "get " + app + "/big.bin " + sshd.Tree() + "/../fetched.bin\n");
  // Batch mode makes sftp run without prompts and exit with an error if the get fails, which
  // fetched.ok() relies on. The server's key is new to the client, so host key checking is turned
  // off for this loopback connection, and /dev/null keeps the key out of the user's known hosts.
  auto fetched = RunShell(fmt::format(
      "sftp -q -b {} -i {} -P {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null {}@127.0.0.1 2>&1",
      batch, sshd.KeyPath("ed25519"), sshd.port(), sshd.user()));
  ASSERT_TRUE(fetched.ok()) << fetched.output;
  EXPECT_TRUE(ReadFileOrEmpty(sshd.Tree() + "/../fetched.bin") == big);
}

// ---- upload and download ----

TEST(SSHFiles, UploadAndDownload) {
  START_SSHD(sshd);
  const std::string app = sshd.Tree() + "/app";
  fs::create_directories(app + "/folder");
  WriteFileOrDie(app + "/existing.txt", "keep me");
  // 268435457 is 256 MiB plus one byte, the smallest size that must be refused. truncate makes a
  // sparse file, so the size is there without the disk space.
  ASSERT_TRUE(RunShell("truncate -s 268435457 '" + app + "/sparse.bin'").ok());
  sshd.OwnTree();
  TempDir local;
  // The odd 17 bytes make the last block a partial one for any even block size, so a lost or
  // padded tail would show.
  const std::string payload = randomBytes(3 * 1024 * 1024 + 17, 4);
  WriteFileOrDie(local.Sub("payload.bin"), payload);
  ASSERT_TRUE(RunShell("truncate -s 268435457 '" + local.Sub("sparse.bin") + "'").ok());
  auto p = openOrDie(sshToolsInstanceOf(sshd, "file_management", {app}), sshd);
  ASSERT_TRUE(p);

  // The blanks around the local path are removed and the "./" is cleaned away, so the reply names
  // the plain path.
  auto up = sshToolsCall(*p, "server.files.upload", {{"localPath", " " + local.Sub("./payload.bin") + " "}, {"remotePath", app + "/up.bin"}});
  ASSERT_TRUE(up) << sshToolsErrorText(up);
  EXPECT_EQ(*up, (json{{"localPath", local.Sub("payload.bin")}, {"remotePath", app + "/up.bin"}, {"bytes", payload.size()}}));
  EXPECT_TRUE(ReadFileOrEmpty(app + "/up.bin") == payload);

  // An existing target stays as it is (the server refuses the rename); nothing is left behind.
  auto onto = sshToolsCall(*p, "server.files.upload", {{"localPath", local.Sub("payload.bin")}, {"remotePath", app + "/existing.txt"}});
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(onto), "提交远程文件失败: ")) << sshToolsErrorText(onto);
  EXPECT_EQ(ReadFileOrEmpty(app + "/existing.txt"), "keep me");
  // A folder gets the same message as a file that is too large: the text covers both conditions.
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.upload", {{"localPath", local.path()}, {"remotePath", app + "/d"}})),
            "仅支持不超过 256 MiB 的单个文件");
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.upload", {{"localPath", local.Sub("sparse.bin")}, {"remotePath", app + "/s"}})),
            "仅支持不超过 256 MiB 的单个文件");
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(sshToolsCall(*p, "server.files.upload", {{"localPath", local.Sub("none")}, {"remotePath", app + "/n"}})),
                        "打开本机文件失败: "));
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.upload", {{"localPath", " "}, {"remotePath", app + "/n"}})),
            "localPath 和 remotePath 不能为空");
  // The local file exists and is small enough, so the refusal can only be about the remote path.
  EXPECT_EQ(sshToolsCodeOf(sshToolsCall(*p, "server.files.upload", {{"localPath", local.Sub("payload.bin")}, {"remotePath", "/tmp/x"}})),
            "SSH_PATH_NOT_ALLOWED");
  // Checked after the successful upload and all the refused ones, including the one that failed at
  // its final rename, the point where a temporary file would be left over.
  EXPECT_EQ(countWith(app, ".quarnel-upload-"), 0);

  // Downloads make missing folders, replace a file and end 0600.
  const std::string target = local.Sub("deep/er/down.bin");
  // Neither "deep" nor "er" exists yet; the download has to make both.
  auto down = sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/up.bin"}, {"localPath", target}});
  ASSERT_TRUE(down) << sshToolsErrorText(down);
  EXPECT_EQ((*down)["bytes"], payload.size());
  EXPECT_TRUE(ReadFileOrEmpty(target) == payload);
  WriteFileOrDie(local.Sub("replace.txt"), "old");
  // Unlike an upload, a download replaces an existing target. The mode checked below belongs to
  // the finished file, not to whatever the old one had.
  ASSERT_TRUE(sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/existing.txt"}, {"localPath", local.Sub("replace.txt")}}));
  EXPECT_EQ(ReadFileOrEmpty(local.Sub("replace.txt")), "keep me");
  struct stat st {};
  ASSERT_EQ(stat(local.Sub("replace.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/folder"}, {"localPath", local.Sub("f")}})),
            "仅支持不超过 256 MiB 的单个文件");
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/sparse.bin"}, {"localPath", local.Sub("f")}})),
            "仅支持不超过 256 MiB 的单个文件");
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/up.bin"}, {"localPath", ""}})),
            "remotePath 和 localPath 不能为空");
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(sshToolsCall(*p, "server.files.download", {{"remotePath", app + "/none"}, {"localPath", local.Sub("f")}})),
                        "打开远程文件失败: "));
  // The refused downloads above share this target, so one check shows that none of them created
  // it.
  EXPECT_FALSE(exists(local.Sub("f")));
  // Both folders that received a download are searched, because countWith does not descend.
  EXPECT_EQ(countWith(local.path(), ".quarnel-download-"), 0);
  EXPECT_EQ(countWith(local.Sub("deep/er"), ".quarnel-download-"), 0);
}

// The server stops taking the file part-way: sshd, and so the process serving the account,
// may write no file past 1 MiB (as on a full disk), while many writes of a 3 MiB upload are
// in flight. The upload fails with the upload's message and the target never appears.
TEST(SSHFiles, AnUploadTheServerCannotFinishFails) {
  // START_SSHD is written out by hand here, because the limit must be changed right before the
  // server starts and put back right after.
  REQUIRE_COMPONENT(SshdFixture::Unavailable());
  // sshd inherits the lowered limit; this process takes its own back once sshd runs.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise its
  // own limit again without extra rights.
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto started = SshdFixture::Start();
  // Restored before the result of Start is checked, so a failed start cannot leave the rest of the
  // test program with the low limit. The 3 MiB payload written below would also exceed it.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_TRUE(started) << started.error().text();
  SshdFixture& sshd = **started;
  const std::string app = sshd.Tree() + "/app";
  fs::create_directories(app);
  sshd.OwnTree();
  TempDir local;
  WriteFileOrDie(local.Sub("payload.bin"), randomBytes(3 * 1024 * 1024, 9));
  auto p = openOrDie(sshToolsInstanceOf(sshd, "file_management", {app}), sshd);
  ASSERT_TRUE(p);
  auto up = sshToolsCall(*p, "server.files.upload", {{"localPath", local.Sub("payload.bin")}, {"remotePath", app + "/up.bin"}});
  ASSERT_FALSE(up);
  // This is the message for a broken transfer; a failure at the final rename has another one,
  // which UploadAndDownload checks. The upload must not get as far as the rename with an
  // incomplete file.
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(up), "上传文件失败: ")) << sshToolsErrorText(up);
  EXPECT_FALSE(fs::exists(app + "/up.bin"));
}

// ---- mkdir, remove, copy, move ----

TEST(SSHFiles, ManageTrees) {
  START_SSHD(sshd);
  const std::string t = sshd.Tree();
  const std::string app = t + "/srv/app";
  fs::create_directories(app + "/site/css");
  fs::create_directories(t + "/outside");
  WriteFileOrDie(app + "/site/index.html", "<p>hi</p>");
  WriteFileOrDie(app + "/site/css/a.css", "a{}");
  WriteFileOrDie(app + "/note.txt", "note");
  fs::create_directories(app + "/linked");
  fs::create_symlink(t + "/outside", app + "/linked/out");
  fs::create_symlink("site/index.html", app + "/home");
  fs::create_directories(app + "/huge");
  // Each file is below 256 MiB but the two together are 300 MiB, so the copy is refused only if
  // sizes are summed over the tree.
  ASSERT_TRUE(RunShell(fmt::format("truncate -s 150M '{0}/huge/a' '{0}/huge/b'", app)).ok());
  sshd.OwnTree();
  auto p = openOrDie(sshToolsInstanceOf(sshd, "file_management", {app}), sshd);
  ASSERT_TRUE(p);
  auto manage = [&](const std::string& op, json args) { return sshToolsCall(*p, "server.files." + op, args); };

  // All three arrangements are refused: target inside source, source inside target, and the same
  // folder once the trailing slash is gone. A copy into its own source would keep meeting its own
  // output.
  EXPECT_EQ(sshToolsErrorText(manage("copy", {{"sourcePath", app}, {"destinationPath", app + "/backup"}})),
            "来源与目标路径不能相同或互相包含");
  EXPECT_EQ(sshToolsErrorText(manage("copy", {{"sourcePath", app + "/site"}, {"destinationPath", app}})),
            "来源与目标路径不能相同或互相包含");
  EXPECT_EQ(sshToolsErrorText(manage("move", {{"sourcePath", app + "/site"}, {"destinationPath", app + "/site/"}})),
            "来源与目标路径不能相同或互相包含");

  // A tree copy makes every folder and file; the source stays.
  auto copied = manage("copy", {{"sourcePath", app + "/site"}, {"destinationPath", app + "/backup/site"}});
  ASSERT_TRUE(copied) << sshToolsErrorText(copied);
  // For a copy the "path" of the reply is the source, not the destination. The parent folder
  // "backup" did not exist before, so the copy makes missing parents as well.
  EXPECT_EQ(*copied, (json{{"ok", true}, {"operation", "server.files.copy"}, {"path", app + "/site"}}));
  EXPECT_EQ(ReadFileOrEmpty(app + "/backup/site/css/a.css"), "a{}");
  EXPECT_EQ(ReadFileOrEmpty(app + "/backup/site/index.html"), "<p>hi</p>");
  // Onto an existing file: refused, the file unchanged.
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(manage("copy", {{"sourcePath", app + "/note.txt"}, {"destinationPath", app + "/site/index.html"}})),
                        "远程文件操作失败: "));
  EXPECT_EQ(ReadFileOrEmpty(app + "/site/index.html"), "<p>hi</p>");
  // A link, or a tree over 256 MiB, fails before anything is copied.
  EXPECT_EQ(sshToolsErrorText(manage("copy", {{"sourcePath", app + "/home"}, {"destinationPath", app + "/home2"}})),
            "复制仅支持普通文件与目录，不复制符号链接或特殊文件");
  // A plain file stands beside the link. If the check ran entry by entry during the copy, mixed2
  // could already exist with a.txt in it; its absence shows that the whole tree is examined first.
  WriteFileOrDie(app + "/mixed/a.txt", "a");
  fs::create_symlink("a.txt", app + "/mixed/z-link");
  sshd.OwnTree();
  EXPECT_EQ(sshToolsErrorText(manage("copy", {{"sourcePath", app + "/mixed"}, {"destinationPath", app + "/mixed2"}})),
            "复制仅支持普通文件与目录，不复制符号链接或特殊文件");
  EXPECT_FALSE(exists(app + "/mixed2"));
  EXPECT_EQ(sshToolsErrorText(manage("copy", {{"sourcePath", app + "/huge"}, {"destinationPath", app + "/huge2"}})),
            "复制内容超过 256 MiB 单次限制");
  EXPECT_FALSE(exists(app + "/huge2"));

  // Links that lead outside stop the walk and are refused themselves.
  EXPECT_EQ(sshToolsCodeOf(manage("remove", {{"path", app + "/linked"}, {"recursive", true}})), "SSH_PATH_NOT_ALLOWED");
  EXPECT_EQ(sshToolsCodeOf(manage("remove", {{"path", app + "/linked/out"}})), "SSH_PATH_NOT_ALLOWED");
  // The folder, the link and its target are all still there: the recursive removal stopped before
  // deleting anything, and did not follow the link out.
  EXPECT_TRUE(exists(app + "/linked/out"));
  EXPECT_TRUE(exists(t + "/outside"));

  // Removal: non-empty folders need recursive; the allowed folder itself is never removed.
  EXPECT_EQ(sshToolsErrorText(manage("remove", {{"path", app + "/backup"}})), "删除非空目录需要 recursive=true");
  ASSERT_TRUE(manage("remove", {{"path", app + "/backup"}, {"recursive", true}}));
  EXPECT_FALSE(exists(app + "/backup"));
  ASSERT_TRUE(manage("mkdir", {{"path", app + "/empty/a/b"}}));
  // The second, identical call must succeed too: making a folder that exists is no error, and
  // missing parents are made on the way.
  ASSERT_TRUE(manage("mkdir", {{"path", app + "/empty/a/b"}}));
  EXPECT_TRUE(fs::is_directory(app + "/empty/a/b"));
  // An empty folder and a plain file go without recursive; only content inside a folder calls for
  // it.
  ASSERT_TRUE(manage("remove", {{"path", app + "/empty/a/b"}}));
  ASSERT_TRUE(manage("remove", {{"path", app + "/note.txt"}}));
  EXPECT_FALSE(exists(app + "/note.txt"));
  EXPECT_EQ(sshToolsErrorText(manage("remove", {{"path", app + "/"}, {"recursive", true}})),
            "不能删除授权目录本身；请管理其中的文件或子目录");
  // Below full access "/" is simply outside the allowed folders and gets the path code. With full
  // access the same request gets the message about the allowed folder itself, as checked at the
  // end of this test.
  EXPECT_EQ(sshToolsCodeOf(manage("remove", {{"path", "/"}, {"recursive", true}})), "SSH_PATH_NOT_ALLOWED");

  // Moves: a link moves as a link; an existing target and the allowed folder itself are refused.
  ASSERT_TRUE(manage("move", {{"sourcePath", app + "/home"}, {"destinationPath", app + "/empty/home"}}));
  // The link's relative target no longer resolves from its new folder, so only a check of the link
  // itself can succeed here. The file it pointed to stays where it was.
  EXPECT_TRUE(fs::is_symlink(app + "/empty/home"));
  EXPECT_EQ(ReadFileOrEmpty(app + "/site/index.html"), "<p>hi</p>");
  WriteFileOrDie(app + "/one.txt", "1");
  WriteFileOrDie(app + "/two.txt", "2");
  sshd.OwnTree();
  EXPECT_TRUE(HasPrefix(sshToolsErrorText(manage("move", {{"sourcePath", app + "/one.txt"}, {"destinationPath", app + "/two.txt"}})),
                        "远程文件操作失败: "));
  EXPECT_EQ(ReadFileOrEmpty(app + "/one.txt"), "1");
  EXPECT_EQ(ReadFileOrEmpty(app + "/two.txt"), "2");
  // It is the destination that is refused here: srv/app2 lies outside the one allowed folder. The
  // rule about moving the allowed folder itself needs the wider list below.
  EXPECT_EQ(sshToolsErrorText(manage("move", {{"sourcePath", app}, {"destinationPath", t + "/srv/app2"}})),
            "该路径不在授权目录范围内；请在连接器设置中配置允许访问的目录 PATH");
  // Removes the link, not the folder behind it. A walk over app would otherwise stop at this way
  // out, and the next refusal would be for the wrong reason.
  fs::remove(app + "/linked/out");
  // The allowed folders are nested now, so both ends of the move are permitted. app is still
  // refused because it is listed itself, even though it also lies inside srv; its subfolder site
  // may move.
  auto inner = openOrDie(sshToolsInstanceOf(sshd, "file_management", {app, t + "/srv"}), sshd);
  ASSERT_TRUE(inner);
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*inner, "server.files.move", {{"sourcePath", app}, {"destinationPath", t + "/srv/app2"}})),
            "不能移动授权目录本身");
  ASSERT_TRUE(sshToolsCall(*inner, "server.files.move", {{"sourcePath", app + "/site"}, {"destinationPath", t + "/srv/site"}}));
  EXPECT_EQ(ReadFileOrEmpty(t + "/srv/site/css/a.css"), "a{}");
  EXPECT_FALSE(exists(app + "/site"));

  // Full access: any path, but never "/".
  auto full = openOrDie(sshToolsInstanceOf(sshd, "full_server_access"), sshd);
  ASSERT_TRUE(full);
  EXPECT_EQ(sshToolsErrorText(sshToolsCall(*full, "server.files.remove", {{"path", "/"}, {"recursive", true}})),
            "不能删除授权目录本身；请管理其中的文件或子目录");
  // The folder is empty, so no recursive is needed, and it was out of reach for the providers with
  // a path list.
  ASSERT_TRUE(sshToolsCall(*full, "server.files.remove", {{"path", t + "/outside"}}));
  EXPECT_FALSE(exists(t + "/outside"));
}

TEST(SSHFiles, TreeLimitsRefuseBeforeChanging) {
  START_SSHD(sshd);
  const std::string t = sshd.Tree();
  fs::create_directories(t + "/wide");
  fs::create_directories(t + "/deep");
  // 10,000 files below one folder: 10,001 entries. A chain of 129 folders below "deep".
  ASSERT_TRUE(RunShell(fmt::format("cd '{}/wide' && seq 1 10000 | xargs touch", t)).ok());
  // The chain breaks only the depth limit: with "deep" itself it has 130 entries, far fewer than
  // the number that "wide" fails on. The two trees thus test the two limits separately.
  std::string chain = t + "/deep";
  for (int i = 0; i < 129; ++i) chain += "/d";
  fs::create_directories(chain);
  sshd.OwnTree();
  auto p = openOrDie(sshToolsInstanceOf(sshd, "full_server_access"), sshd);
  ASSERT_TRUE(p);
  const std::string limit = "目录操作超过单次文件数量或深度限制";
  for (const std::string& dir : {t + "/wide", t + "/deep"}) {
    // Removal, copy and move must all refuse with the same message, and the moves are bound by it
    // as well although they would not need to touch each file.
    EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.remove", {{"path", dir}, {"recursive", true}})), limit) << dir;
    EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.copy", {{"sourcePath", dir}, {"destinationPath", dir + "2"}})), limit);
    EXPECT_EQ(sshToolsErrorText(sshToolsCall(*p, "server.files.move", {{"sourcePath", dir}, {"destinationPath", dir + "3"}})), limit);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(exists(dir + "2"));
    EXPECT_FALSE(exists(dir + "3"));
  }
  // The last file and the deepest folder are still there, so the removal did not start and then
  // give up half-way.
  EXPECT_TRUE(exists(t + "/wide/10000"));
  EXPECT_TRUE(exists(chain));
  // One level less is within the bound.
  ASSERT_TRUE(sshToolsCall(*p, "server.files.remove", {{"path", chain}}));
  // With the deepest folder gone, 128 levels are left below "deep" and the move passes, which puts
  // the depth bound between 128 and 129.
  auto shallower = sshToolsCall(*p, "server.files.move", {{"sourcePath", t + "/deep"}, {"destinationPath", t + "/deep4"}});
  EXPECT_TRUE(shallower) << sshToolsErrorText(shallower);
}

// ---- the gate's deadline ----

TEST(SSHTools, GateDeadlineFollowsTimeoutSeconds) {
  START_SSHD(sshd);
  // This test goes through the connector manager and not straight to a provider, because the
  // deadline in question is set by the manager's Call.
  testing::ManagerFixture f;
  auto& m = f.Make();
  CanvasConnectorConfigRequest req;
  req.Alias = "gate";
  req.Host = "127.0.0.1";
  req.Port = sshd.port();
  req.Username = sshd.user();
  req.AuthMode = "private_key";
  req.PrivateKey = sshd.PrivateKey("ed25519");
  req.AccessLevel = "full_server_access";
  ASSERT_TRUE(m.CreateSSHInstance(req).status);
  // The order matters: the new instance has no trusted key yet, so the connection test reports
  // that trust is required; only after TrustSSHHost stores the fingerprint does Connect succeed.
  // The alias "gate" has become the instance id "ssh-gate".
  EXPECT_TRUE(m.TestSSHConnection(CancelToken(), "ssh-gate").TrustRequired);
  ASSERT_TRUE(m.TrustSSHHost("ssh-gate", sshd.Fingerprint("host")).status);
  ASSERT_TRUE(m.Connect(f.Ctx(), "ssh-gate").status);

  // A command shorter than its own time-out completes (the gate's deadline follows it, not 30 s);
  // a longer one ends at that deadline.
  auto ok = m.Call(f.Ctx(), "ssh-gate", "server.exec", R"({"command":"sleep 2; echo done","timeoutSeconds":6})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["structuredContent"]["stdout"], "done\n");
  // The command would need five seconds and is given one, so a successful reply would mean that
  // timeoutSeconds had no effect.
  auto cut = m.Call(f.Ctx(), "ssh-gate", "server.exec", R"({"command":"sleep 5; echo done","timeoutSeconds":1})");
  ASSERT_FALSE(cut);
  // Two timers run close together, the command's own time-out and the deadline of the call. Either
  // may fire first, so both errors are accepted.
  EXPECT_TRUE(HasPrefix(cut.error().text(), "SSH 命令执行超过 1s") || isDeadlineExceeded(cut.error()))
      << cut.error().text();
  // The instance publishes its catalogue.
  auto rt = m.runtime("ssh-gate");
  ASSERT_TRUE(rt);
  // The same number of tools as in the bare catalogue for full_server_access, checked in the first
  // test.
  EXPECT_EQ(rt->Tools.size(), 16u);
}

}  // namespace
}  // namespace quarnel::connectors
