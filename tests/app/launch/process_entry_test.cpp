// The desktop program itself, run as a child process with a private home folder: the
// maintenance switch, launch-argument warnings, the served interface, the base folder, a
// second start handing its arguments to the first, and a clean end on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/launch/share_inbox.h"
#include "base/app_group.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "port_holder.h"
#include "relay/relay_fixtures.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

extern char** environ;

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;

std::string ProgramPath() {
  if (const char* dir = std::getenv("QUARNEL_TEST_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/src/app/quarnel";
  }
  // Run by hand from <build>/tests: the program lies in <build>/src/app.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src/app/quarnel").string();
}

// A running copy of the program with its standard output and error on pipes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    quarnel::proc::SpawnOptions o;
    o.path = ProgramPath();
    o.argv = {o.path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    o.env = env_s;
    // Spawned children are known to the program's orphan reaper, which leaves their exit
    // status to us (a test process may have it running once an engine was built).
    auto child = quarnel::proc::Spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    pid_ = child_.pid();
    out_ = child_.ReleaseStdout();
    err_ = child_.ReleaseStderr();
  }

  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      (void)child_.Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first line of standard output, waiting up to the timeout; "" when none came.
  std::string ReadLine(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_buf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(out_, out_buf_, static_cast<int>(left.count()))) return "";
    }
    size_t nl = out_buf_.find('\n');
    std::string line = out_buf_.substr(0, nl);
    out_buf_.erase(0, nl + 1);
    return line;
  }

  // Waits for the exit (killing the program after the timeout); the exit status, or -1
  // when it did not end by itself.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    if (status_ >= 0) return status_;
    auto ended = child_.WaitFor(timeout);
    if (!ended || !ended->has_value()) {
      kill(pid_, SIGKILL);
      (void)child_.Wait();
      status_ = -2;
      return -1;
    }
    const auto& st = **ended;
    status_ = st.exited ? st.code : 128 + st.signal;
    return status_;
  }

  // Everything written on standard error; call after Wait.
  std::string Stderr() {
    while (ReadSome(err_, err_buf_, 0)) {
    }
    return err_buf_;
  }

 private:
  quarnel::proc::Child child_;
  static bool ReadSome(int fd, std::string& buf, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof(tmp));
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

class ProcessEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ProgramPath())) << ProgramPath();
    std::filesystem::create_directories(tmp_.Sub("home"));
    std::filesystem::create_directories(tmp_.Sub("run"));
    chmod(tmp_.Sub("run").c_str(), 0700);
    env_ = {{"HOME", tmp_.Sub("home")},
            {"XDG_RUNTIME_DIR", tmp_.Sub("run")},
            {"XDG_DATA_HOME", tmp_.Sub("home/.local/share")},
            {"XDG_CONFIG_HOME", tmp_.Sub("home/.config")},
            {"QUARNEL_LOCALE", "en_US.UTF-8"},
            {"QUARNEL_SKIP_DESKTOP_REGISTRATION", "1"}};
  }

  // Configures the Canvas MCP server of the program's engine on a free port, never the fixed
  // default one.
  void ConfigureMCPPort() {
    mcpPort_ = quarnel::testing::FreeLoopbackPort();
    quarnel::testing::WriteFileOrDie(
        tmp_.Sub("home/.quar-nel/canvas/state.json"),
        R"({"schemaVersion":2,"config":{"enabled":true,"preferredPort":)" + std::to_string(mcpPort_) + "}}");
  }

  // The status of the Canvas MCP server's health answer, polled until it is 200 (20 s at most).
  int WaitMCPHealth() const {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(mcpPort_) + "/health";
    req.timeout = 5s;
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (auto res = net::DoRequest(req)) status = res->status;
      if (status == 200) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  // Calls a bound operation of a running copy whose interface address is url.
  static json Call(const std::string& url, const std::string& op) {
    size_t at = url.find("/?token=");
    net::ClientRequest req;
    req.method = "POST";
    req.url = url.substr(0, at) + "/bind/" + op;
    req.body = "[]";
    req.headers.Set("X-Quarnel-Token", url.substr(at + 8));
    auto res = net::DoRequest(req);
    if (!res || res->status != 200) return json();
    auto body = ParseJSON(res->body);
    return body ? (*body)["result"] : json();
  }

  // Calls a bound operation with arguments: the whole reply ({"result"} or {"error"}).
  static json Bind(const std::string& url, const std::string& op, const json& args) {
    size_t at = url.find("/?token=");
    net::ClientRequest req;
    req.method = "POST";
    req.url = url.substr(0, at) + "/bind/" + op;
    req.body = EncodeJSON(args);
    req.timeout = 60s;
    req.headers.Set("X-Quarnel-Token", url.substr(at + 8));
    auto res = net::DoRequest(req);
    if (!res) return json{{"error", res.error().text()}};
    return ParseJSON(res->body).value_or(json{{"error", res->body}});
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
  int mcpPort_ = 0;
};

TEST_F(ProcessEntryTest, WindowsMaintenanceSwitch) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--quarnel-remove-windows-sandbox"},
       "Windows runtime removal: Windows sandbox setup is only available on Windows\n"},
      {{"--quarnel-remove-windows-sandbox", "--force"},
       "Windows runtime removal: Windows runtime removal does not accept additional arguments\n"},
  };
  for (const auto& c : cases) {
    Program p(c.args, env_);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), c.want);
    EXPECT_EQ(p.ReadLine(100ms), "");  // no interface was served
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("home/.quar-nel")));
}

TEST_F(ProcessEntryTest, RunsServesAndEndsOnSigterm) {
  ConfigureMCPPort();
  Program first({"--headless", "--launch-app", "Bad_ID", "chat.ZIP"}, env_);
  ASSERT_TRUE(first.started());
  std::string url = first.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first.Stderr();
  ASSERT_NE(url.find("/?token="), std::string::npos);
  // Below the interface address: the Canvas MCP address and where its token is kept, never
  // the token itself.
  EXPECT_EQ(first.ReadLine(), "Canvas MCP server: http://127.0.0.1:" + std::to_string(mcpPort_) + "/mcp");
  const std::string tokenLine = first.ReadLine();
  EXPECT_EQ(tokenLine, "Canvas MCP bearer token: kept in " + tmp_.Sub("home/.quar-nel/canvas/state.json") +
                           " (config.token)");
  EXPECT_EQ(tokenLine.find("canvas-token-"), std::string::npos);

  EXPECT_EQ(Call(url, "ResourceLocale"), json("en-US"));
  // The bare ZIP path was taken as a file opened with the program, despite the bad option.
  EXPECT_EQ(Call(url, "ShellConsumeWeChatImportIntent"), (json{{"paths", {"chat.ZIP"}}}));
  EXPECT_EQ(Call(url, "ShellConsumeLaunchIntent"), (json{{"appId", ""}}));

  // The engine lays out the base folder.
  const std::string base = tmp_.Sub("home/.quar-nel");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(base + "/qnapp_signer") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (const char* sub : {"runtimes", "apps", "installed", "jobs", "staging", "tmp", "system_entries", "ai_bridge",
                          "phone_bridge", "data_bridge", "notification_bridge", "qnapp_signer"}) {
    EXPECT_TRUE(std::filesystem::is_directory(base + "/" + sub)) << sub;
  }
  // The Canvas MCP server serves on its configured port.
  EXPECT_EQ(WaitMCPHealth(), 200);

  // A second start hands its arguments to the first and ends at once.
  Program second({"--launch-app", "notes-app", tmp_.Sub("shared/chat.zip")}, env_);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.ReadLine(5s), "Quarnel is already running: the arguments were handed to the running copy.");
  json launch, imports;
  deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (launch.is_null() || launch["appId"] == "") launch = Call(url, "ShellConsumeLaunchIntent");
    if (imports.is_null() || imports["paths"].is_null()) imports = Call(url, "ShellConsumeWeChatImportIntent");
    if (launch["appId"] != "" && !imports["paths"].is_null()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(launch, (json{{"appId", "notes-app"}}));
  EXPECT_EQ(imports, (json{{"paths", {tmp_.Sub("shared/chat.zip")}}}));

  // A second start with a bad option warns in the first copy.
  Program third({"--launch-app"}, env_);
  EXPECT_EQ(third.Wait(), 0);

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
  std::string err = first.Stderr();
  EXPECT_NE(err.find("Launch argument warning: --launch-app 参数无效: Bad_ID\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Second instance launch warning: --launch-app 缺少 appId\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Error: "), std::string::npos) << err;

  // With the first copy gone, a new start is the first copy again.
  Program again({"--headless"}, env_);
  std::string url2 = again.ReadLine();
  ASSERT_TRUE(url2.starts_with("http://127.0.0.1:")) << url2 << again.Stderr();
  EXPECT_NE(url2, url);
  ASSERT_EQ(kill(again.pid(), SIGINT), 0);
  EXPECT_EQ(again.Wait(), 0);
}

// Started by an update's script (--after-update), the program takes the port and secret the
// replaced program handed over, or, when the port is taken meanwhile, listens on a new address
// with a new secret; either way it writes its address to the runtime folder's private
// interface-address file and removes that file when it ends.
TEST_F(ProcessEntryTest, AfterAnUpdateTakesTheHandedOverAddress) {
  ConfigureMCPPort();
  const std::string handover = tmp_.Sub("run/quarnel/update-handover.json");
  const std::string addressFile = tmp_.Sub("run/quarnel/interface-address");
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "port taken" : "port free");
    const int port = quarnel::testing::FreeLoopbackPort();
    std::optional<mcp::testing::PortHolder> held;
    if (taken) {
      auto holder = mcp::testing::PortHolder::Python(port);
      ASSERT_TRUE(holder) << holder.error().text();
      held.emplace(std::move(*holder));
    }
    const std::string secret(64, taken ? 'e' : 'f');
    std::filesystem::create_directories(tmp_.Sub("run/quarnel"));
    chmod(tmp_.Sub("run/quarnel").c_str(), 0700);
    quarnel::testing::WriteFileOrDie(handover, R"({"port":)" + std::to_string(port) + R"(,"token":")" + secret +
                                                   R"(","headless":true})");
    chmod(handover.c_str(), 0600);
    Program program({"--after-update"}, env_);
    ASSERT_TRUE(program.started());
    const std::string url = program.ReadLine();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << program.Stderr();
    const std::string handed = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + secret;
    if (taken) {
      EXPECT_NE(url, handed);
      EXPECT_EQ(url.find(secret), std::string::npos);
    } else {
      EXPECT_EQ(url, handed);
    }
    EXPECT_FALSE(std::filesystem::exists(handover));
    EXPECT_EQ(Call(url, "ResourceLocale"), json("en-US"));
    // The file follows the printed line.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && quarnel::testing::ReadFileOrEmpty(addressFile) != url + "\n";) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(addressFile), url + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(addressFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(addressFile));
    const std::string err = program.Stderr();
    EXPECT_EQ(err.find("could not take over port " + std::to_string(port)) != std::string::npos, taken) << err;
  }
}

// Started while another process holds its Canvas MCP port, the program names no address it
// does not serve: the console says the server is not running and why, and the interface
// keeps working.
TEST_F(ProcessEntryTest, MCPLineWhenThePortIsTaken) {
  ConfigureMCPPort();
  // Another program (a Python listener) holds the port.
  auto held = mcp::testing::PortHolder::Python(mcpPort_);
  ASSERT_TRUE(held.has_value()) << held.error().text();

  Program program({"--headless"}, env_);
  ASSERT_TRUE(program.started());
  std::string url = program.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << program.Stderr();
  EXPECT_EQ(program.ReadLine(60s),
            "Canvas MCP server: not running (Canvas 本地 MCP 固定端口 " + std::to_string(mcpPort_) + " 已被其他程序占用)");
  EXPECT_EQ(program.ReadLine(), "Canvas MCP bearer token: kept in " + tmp_.Sub("home/.quar-nel/canvas/state.json") +
                                    " (config.token)");
  EXPECT_EQ(Call(url, "ResourceLocale"), json("en-US"));

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(held->Running());
}

// Why the desktop tools of the registration are missing ("" when all are there).
std::string DesktopToolsUnavailable() {
  for (const char* tool : {"/usr/bin/gio", "/usr/bin/xdg-mime", "/usr/bin/update-desktop-database",
                           "/usr/bin/desktop-file-validate"}) {
    if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
  }
  return "";
}

std::string processEntrySourceDir() {
  if (const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path().parent_path().string();
}

// Runs a tool with the test's environment; its combined output, and a failure on a bad exit.
std::string ProcessEntryRunTool(const std::string& program, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  o.env = env_s;
  o.timeout = 60s;
  auto run = RunProcess(o);
  EXPECT_TRUE(run.has_value()) << program;
  if (!run) return "";
  EXPECT_EQ(run->exit_code, 0) << program << ": " << run->output;
  return run->output;
}

TEST_F(ProcessEntryTest, DesktopEntryIsValid) {
  REQUIRE_COMPONENT(DesktopToolsUnavailable());
  ProcessEntryRunTool("desktop-file-validate", {processEntrySourceDir() + "/packaging/quarnel.desktop"}, env_);
  ProcessEntryRunTool("desktop-file-validate", {processEntrySourceDir() + "/packaging/quarnel-share.desktop"}, env_);
}

// A delivery waiting in the share inbox is held for the interface from the start; opening the
// share link through the registered desktop entry, as a desktop does, hands it over again with
// the "shell:import-wechat" event.
TEST_F(ProcessEntryTest, ShareLinkOpensThroughTheDesktopEntry) {
  REQUIRE_COMPONENT(DesktopToolsUnavailable());
  ConfigureMCPPort();
  const std::string inbox = tmp_.Sub("home/.local/share/" + quarnelAppGroupID() +
                                     "/Library/Application Support/Quarnel/WeChatInbox");
  const std::string archive = inbox + "/incoming/d1/items/chat.zip";
  quarnel::testing::WriteFileOrDie(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  quarnel::testing::WriteFileOrDie(
      inbox + "/incoming/d1/delivery.json",
      R"({"schemaVersion":1,"deliveryId":"d1","createdAt":"2026-01-02T03:04:05Z","items":[{"originalName":"聊天记录.zip","stagedRelativePath":"incoming/d1/items/chat.zip"}]})");

  // The registration of the README: the program on PATH as "quarnel", the entry among the
  // user's applications, and the default for the scheme.
  std::filesystem::create_directories(tmp_.Sub("bin"));
  std::filesystem::create_symlink(ProgramPath(), tmp_.Sub("bin/quarnel"));
  const std::string apps = tmp_.Sub("home/.local/share/applications");
  std::filesystem::create_directories(apps);
  std::filesystem::copy_file(processEntrySourceDir() + "/packaging/quarnel.desktop", apps + "/quarnel.desktop");
  const char* path = std::getenv("PATH");
  env_["PATH"] = tmp_.Sub("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  ProcessEntryRunTool("update-desktop-database", {apps}, env_);
  ProcessEntryRunTool("xdg-mime", {"default", "quarnel.desktop", "x-scheme-handler/quarnel"}, env_);
  EXPECT_EQ(TrimSpace(ProcessEntryRunTool("xdg-mime", {"query", "default", "x-scheme-handler/quarnel"}, env_)), "quarnel.desktop");

  Program first({"--headless"}, env_);
  ASSERT_TRUE(first.started());
  const std::string url = first.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first.Stderr();
  // The inbox is read once the program has started; until then nothing is held yet.
  json held;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    held = Call(url, "ShellConsumeWeChatImportIntent");
    if (!held.value("paths", json()).is_null()) break;
  }
  EXPECT_EQ(held, (json{{"paths", {archive}}}));

  // An event stream of the shell, read on a thread of its own.
  const size_t at = url.find("/?token=");
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  bool done = false;
  std::thread reader([&] {
    net::ClientRequest req;
    req.url = url.substr(0, at) + "/events";
    req.headers.Set("X-Quarnel-Token", url.substr(at + 8));
    req.timeout = 90s;
    (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      received.append(chunk);
      cv.notify_all();
      return received.find("\n\n", received.find("event: shell:import-wechat")) == std::string::npos;
    });
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  // Whatever fails below, the program ends and with it the stream.
  struct StopAndJoin {
    Program& program;
    std::thread& thread;
    ~StopAndJoin() {
      if (!thread.joinable()) return;
      kill(program.pid(), SIGTERM);
      thread.join();
    }
  } stopAndJoin{first, reader};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return received.find(": connected") != std::string::npos || done; }));
  }

  // gio starts "quarnel <url>" from the entry and returns; that copy hands the URL to the
  // first and ends by itself (it must not be stopped with gio's process group).
  {
    std::vector<std::string> gioEnv;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!env_.contains(kv.substr(0, kv.find('=')))) gioEnv.push_back(kv);
    }
    for (const auto& [k, v] : env_) gioEnv.push_back(k + "=" + v);
    quarnel::proc::SpawnOptions o;
    o.path = "/usr/bin/gio";
    o.argv = {"gio", "open", "quarnel://wechat-share?delivery=d1"};
    o.env = gioEnv;
    auto gio = quarnel::proc::Spawn(o);
    ASSERT_TRUE(gio.has_value()) << gio.error().text();
    auto ended = gio->WaitFor(60s);
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE((*ended)->Success()) << (*ended)->String();
  }
  std::string event;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return done || received.find("\n\n", received.find("event: shell:import-wechat")) != std::string::npos; });
    event = received;
  }
  const size_t ev = event.find("event: shell:import-wechat\ndata: ");
  ASSERT_NE(ev, std::string::npos) << event;
  const size_t data = ev + std::string_view("event: shell:import-wechat\ndata: ").size();
  auto payload = ParseJSON(event.substr(data, event.find('\n', data) - data));
  ASSERT_TRUE(payload.has_value()) << event;
  EXPECT_EQ(*payload, (json{{"paths", {archive}}}));

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
  reader.join();

  // Its import done, the archive goes and with it the whole delivery.
  EXPECT_EQ(weChatSharedArchiveOriginalNameIn(inbox, archive), "聊天记录.zip");
  ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox, archive, nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(inbox + "/incoming/d1"));
  EXPECT_TRUE(std::filesystem::exists(inbox + "/incoming"));
}

// The program registers its desktop entries at start; a share of two ZIP archives and a PDF
// through quarnel-share then reaches the running program by the registered entry, and the two
// archives, imported as WeChat canvases as the interface's loop does, leave the inbox empty.
TEST_F(ProcessEntryTest, ShareHandInReachesTheRunningProgramThroughItsOwnEntries) {
  REQUIRE_COMPONENT(DesktopToolsUnavailable());
  ConfigureMCPPort();
  env_["QUARNEL_SKIP_DESKTOP_REGISTRATION"] = "0";
  env_["XDG_DATA_DIRS"] = tmp_.Sub("system");
  const std::string apps = tmp_.Sub("home/.local/share/applications");
  const std::string inbox = tmp_.Sub("home/.local/share/" + quarnelAppGroupID() +
                                     "/Library/Application Support/Quarnel/WeChatInbox");
  const std::string in = tmp_.Sub("in");
  std::filesystem::create_directories(in);
  for (const char* name : {"a.zip", "b.zip"}) {
    auto made = ProcessEntryRunTool("python3", {"-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                          "z.writestr('聊天记录.txt', '·张三\\n2024年2月1日 09:05\\n你好\\n')\nz.close()",
                                    in + "/" + name},
                        env_);
    (void)made;
  }
  quarnel::testing::WriteFileOrDie(in + "/notes.pdf", "%PDF-1.7");

  Program first({"--headless"}, env_);
  ASSERT_TRUE(first.started());
  const std::string url = first.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first.Stderr();
  for (const char* id : {"quarnel.desktop", "quarnel-share.desktop"}) {
    ProcessEntryRunTool("desktop-file-validate", {apps + "/" + id}, env_);
  }
  EXPECT_EQ(TrimSpace(ProcessEntryRunTool("xdg-mime", {"query", "default", "x-scheme-handler/quarnel"}, env_)), "quarnel.desktop");

  const std::string share = (std::filesystem::path(ProgramPath()).parent_path() / "quarnel-share").string();
  // Its output: the panel's lines and the delivery id.
  const std::string shared = ProcessEntryRunTool(share, {"--no-window", "--open", in + "/a.zip", in + "/b.zip", in + "/notes.pdf"}, env_);
  std::string id;
  for (const std::string& line : Split(shared, "\n")) {
    if (line.size() == 36 && line.find(' ') == std::string::npos) id = line;
  }
  ASSERT_EQ(id.size(), 36u) << shared;
  EXPECT_NE(shared.find("正在打开 Quarnel…"), std::string::npos) << shared;
  json held;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    held = Call(url, "ShellConsumeWeChatImportIntent");
    if (!held.value("paths", json()).is_null()) break;
  }
  ASSERT_TRUE(held.value("paths", json()).is_array()) << held.dump();
  ASSERT_EQ(held["paths"].size(), 2u) << held.dump();
  for (const auto& p : held["paths"]) {
    EXPECT_TRUE(p.get<std::string>().starts_with(inbox + "/incoming/" + id + "/items/")) << p;
    auto made = Bind(url, "CanvasCreateWeChatFromArchive", json::array({json::array({p}), "zh-CN"}));
    EXPECT_TRUE(made.contains("result")) << made.dump();
  }
  EXPECT_TRUE(std::filesystem::is_empty(inbox + "/incoming"));
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
}

// With the performance diagnostics on, a stop during the first processor profile still
// leaves a sample line naming the program and the four profiles.
TEST_F(ProcessEntryTest, PerformanceDiagnosticsSurviveAStopDuringTheProfile) {
  for (const char* tool : {"jq", "google-pprof"}) {
    REQUIRE_COMPONENT(LookPath(tool) ? std::string() : std::string(tool) + " is not installed");
  }
  ConfigureMCPPort();
  env_["QUARNEL_PERF_DIAGNOSTICS"] = "1";
  Program program({"--headless"}, env_);
  ASSERT_TRUE(program.started());
  std::string url = program.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << program.Stderr();
  const std::string root = tmp_.Sub("home/.quar-nel/diagnostics/performance");
  // The first round samples, then profiles the processor: stop it in the middle.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(root + "/cpu.pprof") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(root + "/cpu.pprof"));
  // The profiler's timer signal interrupts system calls: the shell keeps answering meanwhile.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(url, "ResourceLocale"), json("en-US"));
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(), 0) << program.Stderr();

  auto host = quarnel::testing::RunShell(
      "jq -e -r 'select(.processes != null) | .processes[] | select(.kind == \"host\") | .pid' " + root +
      "/samples.jsonl");
  ASSERT_TRUE(host.ok()) << quarnel::testing::ReadFileOrEmpty(root + "/samples.jsonl");
  EXPECT_EQ(TrimSpace(host.output), std::to_string(program.pid()));
  auto cpu = quarnel::testing::RunShell("google-pprof --text " + ProgramPath() + " " + root + "/cpu.pprof",
                                        quarnel::testing::ShellErrors::kCombine);
  EXPECT_TRUE(cpu.ok()) << cpu.output;
  for (const char* name : {"heap.pprof", "mutex.pprof", "block.pprof"}) {
    EXPECT_TRUE(std::filesystem::exists(root + "/" + name)) << name;
  }
}

// The hosted relay's operations through the running program's bound operations, against the
// stand-in relay: switching on sends the body and leaves the relay on, the server listening
// and the tunnel off; reading and switching off follow the hosted answers.
TEST_F(ProcessEntryTest, HostedRelayOperationsThroughTheRunningProgram) {
  relaytest::FakeRelay relay;
  if (auto why = relay.Start(); !why.empty()) {
    if (quarnel::testing::UnderCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  {
    mcpPort_ = quarnel::testing::FreeLoopbackPort();
  }
  quarnel::testing::WriteFileOrDie(
      tmp_.Sub("home/.quar-nel/canvas/state.json"),
      R"({"schemaVersion":2,"config":{"enabled":false,"cloudflareEnabled":false,"preferredPort":)" +
          std::to_string(mcpPort_) + "}}");
  env_["QUARNEL_OFFICIAL_MCP_API_BASE_URL"] = relay.base();
  env_["QUARNEL_ACCOUNT_TOKEN"] = "acct";
  Program program({"--headless"}, env_);
  ASSERT_TRUE(program.started());
  const std::string url = program.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << program.Stderr();

  json created = Bind(url, "CanvasCreateWebProject", json::array({"html", "en-US"}));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  json on = Bind(url, "CanvasEnableOfficialMCP", json::array({"chatgpt"}));
  ASSERT_TRUE(on.contains("result")) << on.dump();
  EXPECT_EQ(on["result"]["enabled"], true);
  auto enables = relay.RequestsTo("enable");
  ASSERT_EQ(enables.size(), 1u);
  json body = ParseJSON(enables[0]["body"].get<std::string>()).value();
  // The keys in the order written (the parsed form sorts them).
  const std::string raw = enables[0]["body"];
  size_t last = 0;
  for (const char* key : {"device_id", "client_kind", "platform", "client_version", "local_mcp_port", "workspace_id",
                          "workspace_type", "workspace_name", "workspace_scope"}) {
    size_t at = raw.find("\"" + std::string(key) + "\"");
    ASSERT_NE(at, std::string::npos) << key << " " << raw;
    EXPECT_GT(at + 1, last) << key;
    last = at + 1;
  }
  EXPECT_EQ(body["local_mcp_port"], mcpPort_);
  EXPECT_EQ(WaitMCPHealth(), 200);

  json boot = Bind(url, "CanvasGetBootstrap", json::array());
  ASSERT_TRUE(boot.contains("result")) << boot.dump();
  EXPECT_EQ(boot["result"]["mcpConfig"]["officialEnabled"], true);
  EXPECT_EQ(boot["result"]["mcpConfig"]["cloudflareEnabled"], false);
  EXPECT_EQ(boot["result"]["mcpStatus"]["connectionMode"], "official_managed_bridge");

  json status = Bind(url, "CanvasGetOfficialMCPStatus", json::array({""}));
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["enabled"], true);
  json off = Bind(url, "CanvasDisableOfficialMCP", json::array());
  ASSERT_TRUE(off.contains("result")) << off.dump();
  // A second switch-off: the relay answers "official_mcp_not_enabled", which counts as done.
  off = Bind(url, "CanvasDisableOfficialMCP", json::array());
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_EQ(off["result"]["enabled"], false);
  boot = Bind(url, "CanvasGetBootstrap", json::array());
  EXPECT_EQ(boot["result"]["mcpConfig"]["officialEnabled"], false);

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(), 0);
}

// The relay's runtime in the running program: with the relay on and a project open, both
// channels greet the relay; a relayed initialize and tools/call over a channel are accepted
// and answered from the local MCP server; SIGTERM while a pull is held ends the program and
// closes both channels.
TEST_F(ProcessEntryTest, HostedRelayCarriesRequestsAndEndsOnSigterm) {
  relaytest::FakeRelay relay;
  if (auto why = relay.Start(); !why.empty()) {
    if (quarnel::testing::UnderCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  {
    mcpPort_ = quarnel::testing::FreeLoopbackPort();
  }
  quarnel::testing::WriteFileOrDie(
      tmp_.Sub("home/.quar-nel/canvas/state.json"),
      R"({"schemaVersion":2,"config":{"enabled":false,"cloudflareEnabled":false,"preferredPort":)" +
          std::to_string(mcpPort_) + "}}");
  env_["QUARNEL_OFFICIAL_MCP_API_BASE_URL"] = relay.base();
  env_["QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL"] = relay.base();
  env_["QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL"] = relay.base();
  env_["QUARNEL_ACCOUNT_TOKEN"] = "acct";
  Program program({"--headless"}, env_);
  ASSERT_TRUE(program.started());
  const std::string url = program.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << program.Stderr();
  ASSERT_TRUE(Bind(url, "CanvasCreateWebProject", json::array({"html", "en-US"})).contains("result"));
  json on = Bind(url, "CanvasEnableOfficialMCP", json::array({"chatgpt"}));
  ASSERT_TRUE(on.contains("result")) << on.dump();

  auto get = [&](const std::string& path) {
    auto res = relay.Call("GET", path);
    return res ? ParseJSON(res->body).value_or(json::array()) : json::array();
  };
  auto until = [](const std::function<bool()>& ok) {
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ok();
  };
  auto count = [&](const std::string& kind, const std::string& frameType) {
    int n = 0;
    for (const json& e : get("/__fake/ws/events")) {
      if (e.value("type", "") != kind) continue;
      if (!frameType.empty() && e["header"].value("type", "") != frameType) continue;
      ++n;
    }
    return n;
  };
  auto frame = [&](const std::string& type, const std::string& id) -> std::optional<json> {
    for (const json& e : get("/__fake/ws/events")) {
      if (e.value("type", "") == "frame" && e["header"].value("type", "") == type &&
          e["header"].value("requestId", "") == id) {
        return e;
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(until([&] { return count("frame", "hello") >= 2; })) << get("/__fake/ws/events").dump();

  json headers = {{"Content-Type", {"application/json"}},
                  {"Accept", {"application/json, text/event-stream"}},
                  {"X-Quarnel-Cloud-OAuth-Validated", {"1"}}};
  json send = {{"channel", "primary"},
               {"header", {{"type", "request"}, {"requestId", "rq-1"}, {"method", "POST"}, {"path", "/mcp"},
                           {"headers", headers}}},
               {"body", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                        R"("capabilities":{},"clientInfo":{"name":"relayed","version":"1"}}})"}};
  (void)relay.Call("POST", "/__fake/ws/send", EncodeJSON(send));
  ASSERT_TRUE(until([&] { return frame("response", "rq-1").has_value(); }));
  ASSERT_TRUE(frame("accepted", "rq-1").has_value());
  json first = *frame("response", "rq-1");
  EXPECT_EQ(first["header"].value("statusCode", 0), 200) << first.dump();
  std::string session;
  json responseHeaders = first["header"].value("headers", json::object());
  for (auto it = responseHeaders.begin(); it != responseHeaders.end(); ++it) {
    if (ToLower(it.key()) == "mcp-session-id" && it->is_array() && !it->empty()) session = (*it)[0];
  }
  if (!session.empty()) send["header"]["headers"]["Mcp-Session-Id"] = {session};
  send["header"]["requestId"] = "rq-2";
  send["body"] = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_work_context","arguments":{}}})";
  (void)relay.Call("POST", "/__fake/ws/send", EncodeJSON(send));
  ASSERT_TRUE(until([&] { return frame("response", "rq-2").has_value(); }));
  ASSERT_TRUE(frame("accepted", "rq-2").has_value());
  json second = *frame("response", "rq-2");
  EXPECT_EQ(second["header"].value("statusCode", 0), 200) << second.dump();
  EXPECT_NE(second.value("body", "").find("\"result\""), std::string::npos) << second.dump();
  EXPECT_TRUE(get("/__fake/responds").empty());

  // A pull held open at the relay, then SIGTERM: the program ends in order and both channels
  // are closed.
  ASSERT_TRUE(until([&] { return get("/__fake/held").value("held", 0) >= 1; }));
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(60s), 0) << program.Stderr();
  EXPECT_TRUE(until([&] { return count("close", "") >= 2; })) << get("/__fake/ws/events").dump();
}

}  // namespace
}  // namespace quarnel::app
