// SSH sessions against a real OpenSSH server on a loopback port: trust on first use, the
// authentication methods, commands with their exit status, output bounds and timers, the
// connection deadline on a stopped server, path authorisation and the application tools, and
// the connector manager's test, trust and connect on top of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/ssh/ssh_provider.h"
#include "../management_fixture.h"
#include "sshd_fixture.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

#define START_SSHD(var)                                                        \
  REQUIRE_COMPONENT(SshdFixture::Unavailable());                               \
  auto var##Started = SshdFixture::Start();                                    \
  ASSERT_TRUE(var##Started) << var##Started.error().text();                    \
  SshdFixture& var = **var##Started

canvasConnectorCallContext noDeadline() { return {CancelToken(), "", std::nullopt}; }
canvasConnectorCallContext within(std::chrono::milliseconds d) {
  return {CancelToken::WithTimeout(std::stop_token(), d), "", std::nullopt};
}

canvasConnectorPersistedInstance instanceOf(const SshdFixture& s, std::string level = "full_server_access",
                                            bool trusted = true) {
  canvasConnectorPersistedInstance in;
  in.InstanceID = "ssh-test";
  in.ConnectorID = "ssh";
  in.Host = "127.0.0.1";
  in.Port = s.port();
  in.Username = s.user();
  in.AccessLevel = std::move(level);
  if (trusted) in.TrustedFingerprint = s.Fingerprint("host");
  return in;
}

canvasSSHCredential keyCredential(const SshdFixture& s, const std::string& name = "ed25519") {
  canvasSSHCredential c;
  c.AuthMode = "private_key";
  c.PrivateKey = s.PrivateKey(name);
  if (name == "ed25519_pass") c.PrivateKeyPassphrase = s.passphrase();
  return c;
}

canvasSSHCredential passwordCredential(const SshdFixture& s) {
  canvasSSHCredential c;
  c.AuthMode = "password";
  c.Password = s.password();
  return c;
}

Result<std::shared_ptr<canvasSSHProvider>> open(const canvasConnectorPersistedInstance& in,
                                                const canvasSSHCredential& c,
                                                canvasSSHProviderOptions o = canvasSSHProviderOptions{}) {
  return newCanvasSSHProviderWithOptions(noDeadline(), in, c, o);
}

// The structured content of a tool, or the failure.
Result<json> call(canvasSSHProvider& p, const canvasConnectorCallContext& ctx, const std::string& tool,
                  const json& args) {
  auto r = p.CallTool(ctx, tool, args.dump());
  if (!r) return Fail(r.error());
  return (*r)["structuredContent"];
}

std::string errorText(const Result<json>& r) { return r ? std::string("(no error)") : r.error().text(); }

TEST(SSHSession, TrustOnFirstUseThenEveryAuthenticationMethod) {
  START_SSHD(sshd);
  const std::string fp = sshd.Fingerprint("host");
  ASSERT_TRUE(HasPrefix(fp, "SHA256:")) << fp;

  // Never seen: refused after the key exchange, before a single authentication request.
  auto first = open(instanceOf(sshd, "full_server_access", false), keyCredential(sshd));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "SSH 握手或认证失败: 首次连接需要确认 SSH 主机指纹: " + fp);
  EXPECT_EQ(asCanvasSSHHostKeyTrustError(first.error()).value_or(""), fp);
  EXPECT_EQ(sshd.Log().find("userauth-request"), std::string::npos) << sshd.Log();

  // A HOME whose OpenSSH configuration would send everything elsewhere changes nothing.
  TempDir home;
  WriteFileOrDie(home.Sub(".ssh/config"), "Host *\n  ProxyCommand /bin/false\n  Port 1\n  User nobody\n");
  ScopedEnv env("HOME", home.path());

  struct Case {
    std::string name;
    canvasSSHCredential credential;
    std::string host = "127.0.0.1";
  };
  std::vector<Case> cases = {{"ed25519 key", keyCredential(sshd)},
                             {"key with passphrase", keyCredential(sshd, "ed25519_pass")},
                             {"RSA key in PEM form", keyCredential(sshd, "rsa_pem")},
                             {"password", passwordCredential(sshd)},
                             {"password over ::1", passwordCredential(sshd), "::1"}};
  for (const auto& c : cases) {
    auto in = instanceOf(sshd);
    in.Host = c.host;
    auto p = open(in, c.credential);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ((*p)->Fingerprint(), fp) << c.name;
    EXPECT_TRUE(HasPrefix((*p)->ServerVersion(), "SSH-2.0-OpenSSH_9.2")) << (*p)->ServerVersion();
    auto who = call(**p, noDeadline(), "server.exec", {{"command", "id -u"}});
    ASSERT_TRUE(who) << c.name << ": " << errorText(who);
    EXPECT_EQ(TrimSpace((*who)["stdout"].get<std::string>()), std::to_string(sshd.uid())) << c.name;
    EXPECT_TRUE((*p)->Close());
  }

  // Failures of the secret.
  auto wrongPhrase = keyCredential(sshd, "ed25519_pass");
  wrongPhrase.PrivateKeyPassphrase = "wrong";
  auto bad = open(instanceOf(sshd), wrongPhrase);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().text(), "SSH 私钥解析失败: ")) << bad.error().text();
  auto noPhrase = keyCredential(sshd, "ed25519_pass");
  noPhrase.PrivateKeyPassphrase = "";
  auto needsPhrase = open(instanceOf(sshd), noPhrase);
  ASSERT_FALSE(needsPhrase);
  EXPECT_TRUE(HasPrefix(needsPhrase.error().text(), "SSH 私钥解析失败: ")) << needsPhrase.error().text();
  auto wrongPassword = passwordCredential(sshd);
  wrongPassword.Password = "nope";
  auto denied = open(instanceOf(sshd), wrongPassword);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(HasPrefix(denied.error().text(), "SSH 握手或认证失败: ")) << denied.error().text();
  EXPECT_FALSE(asCanvasSSHHostKeyTrustError(denied.error()));

  // The address rules come before any network work.
  auto noHost = instanceOf(sshd);
  noHost.Host = " ";
  EXPECT_EQ(open(noHost, keyCredential(sshd)).error().text(), "请填写有效的 SSH 主机地址");
  auto closedPort = instanceOf(sshd);
  closedPort.Port = 1;
  auto refused = open(closedPort, keyCredential(sshd));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().text(), "SSH TCP 连接失败: dial tcp 127.0.0.1:1: ")) << refused.error().text();
}

TEST(SSHSession, ChangedHostKeyIsRefusedWithBothFingerprints) {
  START_SSHD(sshd);
  const std::string stored = sshd.Fingerprint("host");
  const std::string now = sshd.Fingerprint("host2");
  ASSERT_NE(stored, now);
  ASSERT_TRUE(sshd.Restart("host2"));
  const size_t logBefore = sshd.Log().size();
  auto p = open(instanceOf(sshd), passwordCredential(sshd));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), fmt::format("SSH 握手或认证失败: SSH 主机指纹已变化；已保存 {}，当前 {}。为防止中间人攻击，连接已拒绝",
                                          stored, now));
  auto mismatch = asCanvasSSHHostKeyMismatchError(p.error());
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->Expected, stored);
  EXPECT_EQ(mismatch->Actual, now);
  EXPECT_EQ(sshd.Log().find("userauth-request", logBefore), std::string::npos);
}

TEST(SSHSession, SilentListenerEndsWithinTheOpeningBound) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  canvasConnectorPersistedInstance in;
  in.Host = "127.0.0.1";
  in.Port = ntohs(addr.sin_port);
  in.Username = "nobody";
  in.TrustedFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  canvasSSHCredential c;
  c.AuthMode = "password";
  c.Password = "x";
  canvasSSHProviderOptions o;
  o.openTimeout = 1500ms;
  o.watchdogGrace = 200ms;
  auto p = newCanvasSSHProviderWithOptions(noDeadline(), in, c, o);
  ASSERT_FALSE(p);
  EXPECT_TRUE(HasPrefix(p.error().text(), "SSH 握手或认证失败: ")) << p.error().text();
  close(fd);
}

TEST(SSHSession, CommandsExitStatusOutputBoundsAndTimers) {
  START_SSHD(sshd);
  auto opened = open(instanceOf(sshd), keyCredential(sshd));
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;
  auto ctx = noDeadline();

  auto three = call(p, ctx, "server.exec", {{"command", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(three) << errorText(three);
  EXPECT_EQ(*three, (json{{"stdout", "out\n"}, {"stderr", "err\n"}, {"exitCode", 3}}));

  auto big = call(p, ctx, "server.exec", {{"command", "head -c 5242880 /dev/zero | tr '\\000' a; echo done >&2"}});
  ASSERT_TRUE(big) << errorText(big);
  EXPECT_EQ((*big)["stdout"].get<std::string>(), std::string(4 * 1024 * 1024, 'a'));
  EXPECT_EQ((*big)["stdoutTruncated"], true);
  EXPECT_FALSE(big->contains("stderrTruncated"));
  EXPECT_EQ((*big)["stderr"], "done\n");
  EXPECT_EQ((*big)["exitCode"], 0);

  auto bigErr = call(p, ctx, "server.exec", {{"command", "head -c 5000000 /dev/zero | tr '\\000' e >&2; echo o"}});
  ASSERT_TRUE(bigErr) << errorText(bigErr);
  EXPECT_EQ((*bigErr)["stderr"].get<std::string>(), std::string(4 * 1024 * 1024, 'e'));
  EXPECT_EQ((*bigErr)["stderrTruncated"], true);
  EXPECT_FALSE(bigErr->contains("stdoutTruncated"));
  EXPECT_EQ((*bigErr)["stdout"], "o\n");

  // Bytes that are not UTF-8 reach the result as U+FFFD.
  auto binary = call(p, ctx, "server.exec", {{"command", "printf '\\377ok'"}});
  ASSERT_TRUE(binary) << errorText(binary);
  EXPECT_EQ((*binary)["stdout"], "\xEF\xBF\xBDok");

  // The timer ends the call; the remote command is asked to stop as well.
  auto slow = call(p, ctx, "server.exec", {{"command", "sleep 300"}, {"timeoutSeconds", 2}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "SSH 命令执行超过 2s");
  const std::string look = fmt::format("pgrep -U {} -x sleep", sshd.uid());
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (!RunShell(look).ok()) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the remote sleep still runs after the TERM request";

  auto killed = call(p, ctx, "server.exec", {{"command", "kill -9 $$"}});
  ASSERT_FALSE(killed);
  EXPECT_TRUE(HasPrefix(killed.error().text(), "SSH 命令执行失败: ")) << killed.error().text();

  // Working directory and environment.
  EXPECT_EQ(canvasSSHBuildCommand("make", "/srv/app", {{"B", "2"}, {"A", "x'y"}}),
            "cd '/srv/app' && export A='x'\"'\"'y' B='2' && make");
  std::filesystem::create_directories(sshd.Tree() + "/app");
  sshd.OwnTree();
  const std::string show = "printf '%s|%s|%s' \"$PWD\" \"$A\" \"$B\"";
  auto env = call(p, ctx, "server.exec",
                  {{"command", show}, {"workingDirectory", sshd.Tree() + "/app"}, {"environment", {{"B", 2}, {"A", "x'y"}}}});
  ASSERT_TRUE(env) << errorText(env);
  EXPECT_EQ((*env)["stdout"], sshd.Tree() + "/app|x'y|2");
  auto typed = call(p, ctx, "server.exec", {{"command", show}, {"environment", {{"A", 1.5}, {"B", true}}}});
  ASSERT_TRUE(typed) << errorText(typed);
  EXPECT_TRUE(HasSuffix((*typed)["stdout"].get<std::string>(), "|1.5|true")) << (*typed)["stdout"];
  EXPECT_EQ(errorText(call(p, ctx, "server.exec", {{"command", "true"}, {"environment", {{"1A", "x"}}}})),
            "环境变量名称无效: 1A");
  EXPECT_EQ(errorText(call(p, ctx, "server.exec", {{"command", "  "}})), "command 不能为空");

  // The exec timer: zero, negative and too large become 120 s.
  const std::vector<std::pair<json, int>> timers = {
      {json::object(), 30}, {{{"timeoutSeconds", 0}}, 120},   {{{"timeoutSeconds", -1}}, 120},
      {{{"timeoutSeconds", 500}}, 120}, {{{"timeoutSeconds", "45"}}, 45}, {{{"timeoutSeconds", 7.9}}, 7},
      {{{"timeoutSeconds", "x"}}, 30}};
  for (const auto& [args, want] : timers) EXPECT_EQ(canvasSSHExecTimeout(args).count(), want) << args.dump();

  auto info = call(p, ctx, "server.info", json::object());
  ASSERT_TRUE(info) << errorText(info);
  const std::string summary = (*info)["summary"];
  for (const char* label : {"hostname=", "os=", "uptime=", "memory=", "disk="}) {
    EXPECT_TRUE(HasPrefix(summary, label) || summary.find(std::string("\n") + label) != std::string::npos)
        << label << " missing in " << summary;
  }
  EXPECT_EQ((*info)["fingerprint"], sshd.Fingerprint("host"));
  EXPECT_EQ((*info)["port"], sshd.port());
  EXPECT_TRUE((*info).contains("exitCode"));

  auto test = call(p, within(10s), "server.connection.test", json::object());
  ASSERT_TRUE(test) << errorText(test);
  EXPECT_EQ(*test, (json{{"ok", true},
                         {"host", "127.0.0.1"},
                         {"port", sshd.port()},
                         {"username", sshd.user()},
                         {"fingerprint", sshd.Fingerprint("host")}}));

  EXPECT_TRUE(p.Close());
  EXPECT_TRUE(p.Close());
  EXPECT_EQ(errorText(call(p, ctx, "server.info", json::object())), "SSH Connector 当前未连接");
}

TEST(SSHSession, ExecNeedsFullServerAccess) {
  START_SSHD(sshd);
  auto opened = open(instanceOf(sshd, "application_management"), keyCredential(sshd));
  ASSERT_TRUE(opened) << opened.error().text();
  auto r = call(**opened, noDeadline(), "server.exec", {{"command", "id"}});
  ASSERT_FALSE(r);
  auto ce = asCanvasConnectorError(r.error());
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Code, "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT");
  EXPECT_EQ(ce->Details["required"], "full_server_access");
  EXPECT_EQ(ce->Details["current"], "application_management");
}

TEST(SSHSession, StoppedServerEndsCallsAtTheirDeadline) {
  START_SSHD(sshd);
  canvasSSHProviderOptions o;
  o.watchdogGrace = 500ms;
  auto opened = open(instanceOf(sshd), keyCredential(sshd), o);
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;
  ASSERT_TRUE(call(p, within(10s), "server.exec", {{"command", "true"}}));
  auto signalAll = [&](int sig) {
    for (pid_t pid : sshd.ConnectionProcesses()) kill(pid, sig);
  };

  signalAll(SIGSTOP);
  auto stalled = call(p, within(2s), "server.exec", {{"command", "echo late"}, {"timeoutSeconds", 60}});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(isDeadlineExceeded(stalled.error())) << stalled.error().text();
  auto health = call(p, within(2s), "server.connection.test", json::object());
  ASSERT_FALSE(health);
  EXPECT_TRUE(HasPrefix(health.error().text(), "SSH 会话健康检查失败: ")) << health.error().text();
  EXPECT_FALSE(p.cut());
  signalAll(SIGCONT);
  auto after = call(p, within(20s), "server.exec", {{"command", "echo back"}});
  ASSERT_TRUE(after) << errorText(after);
  EXPECT_EQ((*after)["stdout"], "back\n");

  // An idle session outlives the deadline of its last call.
  ASSERT_TRUE(call(p, within(1s), "server.exec", {{"command", "true"}}));
  std::this_thread::sleep_for(2s);  // idle time, not synchronisation
  EXPECT_FALSE(p.cut());
  ASSERT_TRUE(call(p, within(20s), "server.exec", {{"command", "true"}}));

  // An SFTP request with no answer is cut a moment after the deadline; the session stays
  // broken until it is replaced.
  signalAll(SIGSTOP);
  Status st = p.Call(within(2s), [&]() -> Status {
    auto r = p.resolveRemotePath("/etc/hostname");
    if (!r) return Fail(r.error());
    return Ok();
  });
  signalAll(SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().text(), "检查远程路径失败: ")) << st.error().text();
  EXPECT_TRUE(p.cut());
  EXPECT_FALSE(call(p, within(5s), "server.exec", {{"command", "true"}}));
  EXPECT_TRUE(p.Close());
}

// A call that reaches the session after its deadline (it waited for the call lock behind a
// longer call) fails by its own deadline; the watchdog leaves the session alone for the grace
// period from the call's start, so that a session nobody is stuck in is never cut.
TEST(SSHSession, CallStartingAfterItsDeadlineKeepsTheSession) {
  START_SSHD(sshd);
  canvasSSHProviderOptions o;
  o.watchdogGrace = 1s;
  auto opened = open(instanceOf(sshd), keyCredential(sshd), o);
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;

  // Holds the call lock for two seconds: the next call's 100 ms and the grace period after
  // them run out while it waits.
  std::promise<void> entered;
  std::thread first([&] {
    Status st = p.Call(within(20s), [&]() -> Status {
      entered.set_value();
      auto r = p.runCommand(within(20s), "sleep 2", 10s);
      return r.status;
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  entered.get_future().wait();
  const canvasConnectorCallContext late = within(100ms);
  Status st = p.Call(late, [&]() -> Status {
    // The late call's own work fails by its deadline at once; stay inside the call for a
    // quarter of the grace period to see whether the session is cut under it.
    auto health = p.connectionTest(late);
    EXPECT_FALSE(health);
    const auto until = std::chrono::steady_clock::now() + 250ms;
    while (!p.cut() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return Ok();
  });
  first.join();
  // A call that gets the lock after its own deadline ends with its deadline before touching
  // the connection; either way the session is not cut under it.
  EXPECT_FALSE(st);
  EXPECT_FALSE(p.cut());
  auto after = call(p, within(20s), "server.exec", {{"command", "echo still"}});
  ASSERT_TRUE(after) << errorText(after);
  EXPECT_EQ((*after)["stdout"], "still\n");
  EXPECT_TRUE(p.Close());
}

// Waits (generously: the machine may be loaded) until `done` holds.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A call whose context has no deadline, or only a stop that never comes, still ends on a
// server that stopped answering: it gets the call time-out from its start. An SFTP request
// has no time-out of its own in libssh, so without it such a call would wait for ever.
TEST(SSHSession, CallsWithoutADeadlineEndOnASilentServer) {
  START_SSHD(sshd);
  std::stop_source neverStopped;
  struct Case {
    std::string name;
    canvasConnectorCallContext ctx;
    std::function<Status(canvasSSHProvider&, const canvasConnectorCallContext&)> run;
    bool sftp;  // an SFTP wait, which only the watchdog ends (the session is then cut)
  };
  auto realPath = [](canvasSSHProvider& p, const canvasConnectorCallContext& ctx) -> Status {
    auto r = p.RealPath(ctx, ".");
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto lstat = [](canvasSSHProvider& p, const canvasConnectorCallContext& ctx) -> Status {
    return p.Call(ctx, [&]() -> Status {
      auto r = p.resolveRemotePath("/etc/hostname");
      if (!r) return Fail(r.error());
      return Ok();
    });
  };
  auto exec = [](canvasSSHProvider& p, const canvasConnectorCallContext& ctx) -> Status {
    auto r = call(p, ctx, "server.exec", {{"command", "echo late"}, {"timeoutSeconds", 60}});
    if (!r) return Fail(r.error());
    return Ok();
  };
  const canvasConnectorCallContext stopOnly{CancelToken(neverStopped.get_token()), "", std::nullopt};
  const std::vector<Case> cases = {
      {"real path without a deadline", noDeadline(), realPath, true},
      {"SFTP request under a stop token alone", stopOnly, lstat, true},
      {"exec through the dispatcher without a deadline", noDeadline(), exec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canvasSSHProviderOptions o;
    o.callTimeout = 1s;
    o.watchdogGrace = 300ms;
    auto opened = open(instanceOf(sshd), keyCredential(sshd), o);
    ASSERT_TRUE(opened) << opened.error().text();
    canvasSSHProvider& p = **opened;
    ASSERT_TRUE(c.run(p, within(20s)));
    auto signalAll = [&](int sig) {
      for (pid_t pid : sshd.ConnectionProcesses()) kill(pid, sig);
    };
    signalAll(SIGSTOP);
    auto pending = std::async(std::launch::async, [&] { return c.run(p, c.ctx); });
    // Far beyond the one-second call time-out; a call that is still waiting then never ends
    // on its own (it is let go by waking the server).
    const bool ended = pending.wait_for(120s) == std::future_status::ready;
    signalAll(SIGCONT);
    Status st = pending.get();
    ASSERT_TRUE(ended) << "the call waited on the silent server until it woke";
    ASSERT_FALSE(st);
    if (c.sftp) {
      EXPECT_TRUE(p.cut());
    } else {
      EXPECT_TRUE(isDeadlineExceeded(st.error())) << st.error().text();
      EXPECT_FALSE(p.cut());
      auto after = call(p, within(20s), "server.exec", {{"command", "echo back"}});
      ASSERT_TRUE(after) << errorText(after);
      EXPECT_EQ((*after)["stdout"], "back\n");
    }
    EXPECT_TRUE(p.Close());
  }
}

// How many channels sshd has opened and freed so far (its log's "channel N: new ..." and
// "channel N: free: ..." lines; sshd reuses the numbers of freed channels).
std::pair<size_t, size_t> serverChannels(const std::string& log) {
  static const std::regex made(R"(channel \d+: new)");
  static const std::regex freed(R"(channel \d+: free:)");
  auto count = [&](const std::regex& re) {
    return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  };
  return {count(made), count(freed)};
}

// A command channel whose opening ran out of time on a stopped server: the server opens it
// once it wakes, and the next call closes it. Otherwise it would stay open on the server until
// the session ends, each such channel counting against sshd's sessions per connection.
TEST(SSHSession, ChannelOpeningThatRanOutIsClosedOnceTheServerAnswers) {
  START_SSHD(sshd);
  canvasSSHProviderOptions o;
  o.watchdogGrace = 120s;  // the stalled call returns by itself: nothing is cut
  auto opened = open(instanceOf(sshd), keyCredential(sshd), o);
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;
  ASSERT_TRUE(call(p, within(20s), "server.exec", {{"command", "true"}}));
  auto signalAll = [&](int sig) {
    for (pid_t pid : sshd.ConnectionProcesses()) kill(pid, sig);
  };

  signalAll(SIGSTOP);
  auto late = call(p, within(1s), "server.exec", {{"command", "echo never"}});
  signalAll(SIGCONT);
  ASSERT_FALSE(late);
  EXPECT_TRUE(HasPrefix(late.error().text(), "创建 SSH 命令会话失败: ")) << late.error().text();
  EXPECT_TRUE(isDeadlineExceeded(late.error())) << late.error().text();
  EXPECT_FALSE(p.cut());

  for (int i = 0; i < 2; ++i) {
    auto after = call(p, within(20s), "server.exec", {{"command", "echo back"}});
    ASSERT_TRUE(after) << errorText(after);
    EXPECT_EQ((*after)["stdout"], "back\n");
  }
  // Five channels were made on the server (SFTP, the first command, the late one and the two
  // after it), and every one but the SFTP channel has been freed again.
  std::pair<size_t, size_t> channels;
  const bool settled = waitFor([&] {
    channels = serverChannels(sshd.Log());
    return channels.first == 5 && channels.second == 4;
  });
  EXPECT_TRUE(settled) << "made " << channels.first << ", freed " << channels.second << "\n" << sshd.Log();
  EXPECT_TRUE(p.Close());
}

// The remote tree of the path tests, below the fixture's tree folder T:
//   T/srv/app/{releases/2/, cur -> releases/2, link -> /etc, file.txt, l0 -> l1 -> ... -> l40 -> end}
//   T/data/app/ and T/srv/applink -> T/data/app
void makeTree(SshdFixture& sshd) {
  namespace fs = std::filesystem;
  const std::string t = sshd.Tree();
  fs::create_directories(t + "/srv/app/releases/2");
  fs::create_directories(t + "/data/app");
  fs::create_symlink("releases/2", t + "/srv/app/cur");
  fs::create_symlink("/etc", t + "/srv/app/link");
  fs::create_symlink(t + "/data/app", t + "/srv/applink");
  WriteFileOrDie(t + "/srv/app/file.txt", "x");
  for (int i = 0; i <= 40; ++i) {
    fs::create_symlink(i == 40 ? std::string("end") : fmt::format("l{}", i + 1), t + fmt::format("/srv/app/l{}", i));
  }
  sshd.OwnTree();
}

TEST(SSHPaths, ResolutionAndAuthorisation) {
  START_SSHD(sshd);
  makeTree(sshd);
  const std::string t = sshd.Tree();
  const std::string app = t + "/srv/app";
  auto in = instanceOf(sshd, "file_management");
  in.AllowedPaths = {app + "/", t + "/srv/applink"};
  auto opened = open(in, keyCredential(sshd));
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;

  const std::string outside = "该路径不在授权目录范围内；请在连接器设置中配置允许访问的目录 PATH";
  struct Case {
    std::string path;
    std::string want;  // the path, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {app + "/../etc/passwd", outside, false},
      {app + "/link/passwd", outside, false},
      {app + "/cur/x", app + "/releases/2/x", true},
      {t + "/srv/applink/x", t + "/data/app/x", true},
      {t + "/data/app/x", t + "/data/app/x", true},
      {app + "/new/dir/file", app + "/new/dir/file", true},
      {app + "/l0", "远程路径中的符号链接过多", false},
      {app + "/file.txt/x", "远程路径的父级不是目录", false},
      {"relative/x", "请使用授权目录中的远程绝对路径", false},
      {" ", "请使用授权目录中的远程绝对路径", false},
      {"/etc/hostname", outside, false},
  };
  ASSERT_TRUE(p.Call(noDeadline(), [&]() -> Status {
    for (const auto& c : cases) {
      auto r = p.authorizedPath(c.path);
      if (c.ok) {
        EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error().text())), c.want) << c.path;
        continue;
      }
      if (r) {
        ADD_FAILURE() << c.path << " admitted as " << *r;
        continue;
      }
      EXPECT_EQ(r.error().text(), c.want) << c.path;
      if (c.want == outside) {
        auto ce = asCanvasConnectorError(r.error());
        EXPECT_EQ(ce ? ce->Code : "", "SSH_PATH_NOT_ALLOWED") << c.path;
      }
    }
    // Protected: "/" always, the allowed folders themselves below full access.
    EXPECT_TRUE(p.protectedDirectory("/"));
    EXPECT_TRUE(p.protectedDirectory(app));
    EXPECT_TRUE(p.protectedDirectory(t + "/data/app"));
    EXPECT_FALSE(p.protectedDirectory(app + "/releases"));
    // An entry keeps a final link itself; an allowed folder stays itself.
    EXPECT_EQ(p.authorizedEntryPath(app + "/cur").value_or("?"), app + "/cur");
    EXPECT_EQ(p.authorizedPath(app + "/cur").value_or("?"), app + "/releases/2");
    EXPECT_EQ(p.authorizedEntryPath(t + "/srv/applink").value_or("?"), t + "/data/app");
    return Ok();
  }));
  EXPECT_TRUE(p.Close());

  // No allowed folder: everything refused. Full access: anything absolute, resolved.
  auto none = open(instanceOf(sshd, "read_only"), keyCredential(sshd));
  ASSERT_TRUE(none) << none.error().text();
  ASSERT_TRUE((*none)->Call(noDeadline(), [&]() -> Status {
    EXPECT_EQ((*none)->authorizedPath(app).error().text(), outside);
    return Ok();
  }));
  auto full = open(instanceOf(sshd), keyCredential(sshd));
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_TRUE((*full)->Call(noDeadline(), [&]() -> Status {
    EXPECT_EQ((*full)->authorizedPath(app + "/link/../link/hostname").value_or("?"), "/etc/hostname");
    EXPECT_TRUE((*full)->protectedDirectory("/"));
    EXPECT_FALSE((*full)->protectedDirectory(app));
    return Ok();
  }));
}


// A request that fails because the transport broke (the watchdog cut a stalled server) is an
// error, never a missing entry, even right after an entry was reported missing: libssh keeps
// the last SFTP status across requests. Otherwise a link out of the allowed folder is
// "admitted" as a path whose tail does not exist.
TEST(SSHPaths, BrokenTransportIsNeverAMissingEntry) {
  START_SSHD(sshd);
  makeTree(sshd);
  const std::string t = sshd.Tree();
  const std::string app = t + "/srv/app";
  struct Case {
    std::string name;
    std::function<Result<std::string>(canvasSSHProvider&)> run;
  };
  const std::vector<Case> cases = {
      {"resolve", [&](canvasSSHProvider& p) { return p.resolveRemotePath("/etc/hostname"); }},
      {"authorize a link out of the allowed folder",
       [&](canvasSSHProvider& p) { return p.authorizedPath(app + "/link/passwd"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = instanceOf(sshd, "file_management");
    in.AllowedPaths = {app};
    canvasSSHProviderOptions o;
    o.watchdogGrace = 300ms;
    auto opened = open(in, keyCredential(sshd), o);
    ASSERT_TRUE(opened) << opened.error().text();
    canvasSSHProvider& p = **opened;
    ASSERT_TRUE(p.Call(within(10s), [&]() -> Status {
      auto missing = p.resolveRemotePath(t + "/missing/x");
      EXPECT_TRUE(missing && *missing == t + "/missing/x");
      return Ok();
    }));
    auto signalAll = [&](int sig) {
      for (pid_t pid : sshd.ConnectionProcesses()) kill(pid, sig);
    };
    signalAll(SIGSTOP);
    std::string got;
    Status st = p.Call(within(1s), [&]() -> Status {
      auto r = c.run(p);
      if (!r) return Fail(r.error());
      got = *r;
      return Ok();
    });
    signalAll(SIGCONT);
    if (st) {
      ADD_FAILURE() << "resolved as " << got;
    } else {
      EXPECT_TRUE(HasPrefix(st.error().text(), "检查远程路径失败: ")) << st.error().text();
      EXPECT_EQ(st.error().text().find("no such file"), std::string::npos) << st.error().text();
    }
    EXPECT_TRUE(p.cut());
    EXPECT_TRUE(p.Close());
  }
}
TEST(SSHApplications, CommandsScopesAndLevels) {
  START_SSHD(sshd);
  auto in = instanceOf(sshd, "read_only");
  in.AllowedApps = {"docker:web", "pm2:web"};
  in.AllowedServices = {"nginx.service"};
  auto opened = open(in, keyCredential(sshd));
  ASSERT_TRUE(opened) << opened.error().text();
  canvasSSHProvider& p = **opened;
  auto ctx = noDeadline();

  EXPECT_EQ(p.applicationCommand("docker", "web", "status").value_or("?"),
            "docker inspect --format '{{json .State}}' -- 'web'");
  auto status = call(p, ctx, "server.apps.status", {{"manager", "docker"}, {"target", "web"}});
  ASSERT_TRUE(status) << errorText(status);
  EXPECT_EQ((*status)["stdout"], "docker [inspect] [--format] [{{json .State}}] [--] [web]\n");
  EXPECT_EQ((*status)["action"], "status");
  EXPECT_EQ((*status)["target"], "web");
  EXPECT_EQ((*status)["exitCode"], 0);
  auto logs = call(p, ctx, "server.apps.logs", {{"manager", "systemd"}, {"target", "nginx.service"}});
  ASSERT_TRUE(logs) << errorText(logs);
  EXPECT_EQ((*logs)["stdout"], "journalctl [--no-pager] [-n] [200] [-u] [nginx.service]\n");
  EXPECT_EQ((*logs)["target"], "nginx.service");

  struct Refusal {
    std::string tool;
    json args;
    std::string text;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"server.apps.status", {{"manager", "docker"}, {"target", "db"}}, "该应用不在授权应用范围内",
       "SSH_APPLICATION_NOT_ALLOWED"},
      {"server.apps.health", {{"manager", "systemd"}, {"target", "mysql"}}, "该服务不在授权服务范围内",
       "SSH_APPLICATION_NOT_ALLOWED"},
      {"server.apps.status", {{"manager", "docker"}, {"target", "ALL"}}, "应用名称或操作无效", ""},
      {"server.apps.status", {{"manager", "docker"}, {"target", "-x"}}, "应用名称或操作无效", ""},
      {"server.apps.status", {{"manager", "kubectl"}, {"target", "web"}}, "应用管理器无效", ""},
      {"server.apps.manage", {{"manager", "pm2"}, {"target", "web"}, {"action", "start"}},
       "当前 SSH 访问权限不允许调用该工具", "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT"},
  };
  for (const auto& r : refusals) {
    auto got = call(p, ctx, r.tool, r.args);
    ASSERT_FALSE(got) << r.args.dump();
    EXPECT_EQ(got.error().text(), r.text) << r.args.dump();
    auto ce = asCanvasConnectorError(got.error());
    EXPECT_EQ(ce ? ce->Code : "", r.code) << r.args.dump();
  }
  EXPECT_TRUE(p.Close());

  auto managing = in;
  managing.AccessLevel = "application_management";
  auto m = open(managing, keyCredential(sshd));
  ASSERT_TRUE(m) << m.error().text();
  auto start = call(**m, ctx, "server.apps.manage", {{"manager", "pm2"}, {"target", "web"}, {"action", "start"}});
  ASSERT_TRUE(start) << errorText(start);
  EXPECT_EQ((*start)["stdout"], "pm2 [restart] [web]\n");
  EXPECT_EQ((*start)["action"], "start");
  auto reload = call(**m, ctx, "server.apps.manage", {{"manager", "pm2"}, {"target", "web"}, {"action", "reload"}});
  EXPECT_EQ(errorText(reload), "应用管理只允许 start、stop 或 restart");
}

TEST(SSHManager, TestTrustConnectAndChangedKey) {
  START_SSHD(sshd);
  testing::ManagerFixture f;
  auto& m = f.Make();
  CanvasConnectorConfigRequest req;
  req.Alias = "box";
  req.Host = "127.0.0.1";
  req.Port = sshd.port();
  req.Username = sshd.user();
  req.AuthMode = "private_key";
  req.PrivateKey = sshd.PrivateKey("ed25519");
  req.AccessLevel = "full_server_access";
  auto made = m.CreateSSHInstance(req);
  ASSERT_TRUE(made.status) << made.status.error().text();
  const std::string id = "ssh-box";
  const std::string fp = sshd.Fingerprint("host");

  auto first = m.TestSSHConnection(CancelToken(), id);
  EXPECT_TRUE(first.TrustRequired) << first.Error;
  EXPECT_EQ(first.Fingerprint, fp);
  EXPECT_EQ(sshd.Log().find("userauth-request"), std::string::npos);
  auto trusted = m.TrustSSHHost(id, fp);
  ASSERT_TRUE(trusted.status) << trusted.status.error().text();

  auto second = m.TestSSHConnection(CancelToken(), id);
  EXPECT_TRUE(second.Success) << second.Error;
  std::vector<std::string> checks;
  for (const auto& c : second.Checks) checks.push_back(c.Name + (c.Success ? "+" : "-"));
  EXPECT_EQ(checks, (std::vector<std::string>{"configuration+", "tcp+", "host_key+", "authentication+", "sftp+"}));
  EXPECT_TRUE(HasPrefix(second.ServerVersion, "SSH-2.0-OpenSSH_9.2"));

  auto connected = m.Connect(f.Ctx(), id);
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  auto rt = m.runtime(id);
  ASSERT_TRUE(rt && rt->Client);
  auto info = rt->Client->CallTool(within(30s), "server.info", "{}");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_NE((*info)["structuredContent"]["summary"].get<std::string>().find("hostname="), std::string::npos);
  auto exec = rt->Client->CallTool(within(30s), "server.exec", R"J({"command":"echo $((6*7))"})J");
  ASSERT_TRUE(exec) << exec.error().text();
  EXPECT_EQ((*exec)["structuredContent"]["stdout"], "42\n");
  rt.reset();
  ASSERT_TRUE(m.Disconnect(id).status);

  ASSERT_TRUE(sshd.Restart("host2"));
  auto changed = m.TestSSHConnection(CancelToken(), id);
  EXPECT_FALSE(changed.Success);
  EXPECT_TRUE(changed.TrustRequired);
  EXPECT_EQ(changed.Fingerprint, sshd.Fingerprint("host2"));
  EXPECT_EQ(changed.Message, "检测到 SSH 主机指纹变化，连接已拒绝");
  EXPECT_EQ(m.runtime(id)->Blocker, "host_key_changed");
}

}  // namespace
}  // namespace quarnel::connectors
