/*
 * Opens the loopback listener of the MCP server and clears its port of older instances of the same
 * program. The fixed-port path binds one port; when the address is in use it asks lsof for the
 * listeners, ends those that run the same executable for the same user and home folder, and binds
 * once more. If the port stays taken, the port and the process ids travel inside an Error and can
 * be read back from it. The other path walks up a range of ports and ends no process. Nothing is
 * remembered between calls; process facts come from /proc.
 */
#include "canvas/mcp/port_listeners.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "canvas/mcp/config.h"

namespace quarnel::mcp {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";
// Marks the inner error whose message is JSON. toError writes it and asCanvasPortInUseError looks
// for it, so both must use the same code.
constexpr std::string_view kPortInUseDetailCode = "MCP_PORT_IN_USE_DETAIL";
constexpr int kLocalPortRange = 20;

bool AddressInUse(const Error& err) { return err.HasErrno(EADDRINUSE); }

// True while the process exists and is not a zombie (a zombie holds no port).
bool ProcessAlive(int pid) {
  // Signal 0 delivers nothing and only tests the target. EPERM means that the process exists but
  // may not be signalled, so it counts as alive.
  if (::kill(pid, 0) != 0) return errno == EPERM;
  std::string stat;
  if (auto data = ReadFile(fmt::format("/proc/{}/stat", pid)); data) stat = std::move(*data);
  // The state follows the command name, which is in parentheses and may hold blanks.
  size_t close = stat.rfind(')');
  // The last ")" is used since the name may contain one itself: in "812 (a) b) Z 1" the state is
  // two characters after it. An unreadable stat counts as alive.
  if (close != std::string::npos && close + 2 < stat.size()) return stat[close + 2] != 'Z';
  return true;
}

}  // namespace

std::string canvasPortInUseError::text() const {
  if (Port <= 0) return "Canvas 本地 MCP 固定端口已被占用";
  return fmt::format("Canvas 本地 MCP 固定端口 {} 已被其他程序占用", Port);
}

// The port and process ids have no field in Error, so they go into a cause as JSON, such as
// {"port":9000,"pids":[812]}.
Error canvasPortInUseError::toError() const {
  Error detail(std::string(kPortInUseDetailCode), EncodeJSON(json{{"port", Port}, {"pids", PIDs}}, -1));
  return Error(std::string(kCanvasPortInUseCode), text()).WithCause(std::move(detail));
}

std::optional<canvasPortInUseError> asCanvasPortInUseError(const Error& err) {
  // The search matches an error only when its direct cause has the detail code, so the outer code
  // alone, without the data, is not accepted.
  const Error* found = err.Find([](const Error& e) {
    return e.code() == kCanvasPortInUseCode && e.cause() != nullptr && e.cause()->code() == kPortInUseDetailCode;
  });
  if (found == nullptr) return std::nullopt;
  auto detail = ParseJSON(found->cause()->message());
  if (!detail || !detail->is_object()) return std::nullopt;
  canvasPortInUseError rec;
  try {
    // Missing keys and wrong types throw, and the catch turns them into nullopt: the caller gets a
    // full record or none.
    rec.Port = detail->at("port").get<int>();
    rec.PIDs = detail->at("pids").get<std::vector<int>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return rec;
}

Result<std::vector<int>> canvasListenerPIDs(int port) {
  ProcessOptions opts;
  opts.program = "lsof";
  // The LISTEN filter matters: without it clients connected to the port would be listed too, and
  // could then be ended as its holders. -t prints bare process ids, and -nP skips the name
  // lookups.
  opts.args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
  opts.error_output = ErrorOutputMode::kSeparate;
  opts.timeout = 5s;
  auto run = RunProcess(opts);
  if (!run) return Fail(run.error());
  if (auto st = run->status(); !st) {
    // lsof also exits with an error code when nothing matches. Silence on the error output tells
    // that case, an empty list, from a real failure.
    if (run->exit_code > 0 && TrimSpace(run->error_output).empty()) return std::vector<int>{};
    std::string detail = TrimSpace(run->error_output);
    return Fail(Error::Wrap(detail.empty() ? "lsof: " : "lsof: " + detail + ": ", st.error()));
  }
  std::vector<int> pids;
  for (const auto& line : Split(TrimSpace(run->output), "\n")) {
    const std::string t = TrimSpace(line);
    int pid = 0;
    // The whole line must be a positive number: "12x" stops before the end and is skipped, as is
    // an empty line.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (ec == std::errc() && end == t.data() + t.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

// The owner must be the current effective user before the executables are compared, first by path
// and then by device and inode. A failed stat means no match, so an unknown process is left alone.
bool canvasProcessLooksLikeQuarnel(int pid) {
  if (pid <= 0) return false;
  struct stat owner {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  auto theirs = ProcessExecutable(pid);
  auto ours = ProcessExecutable(::getpid());
  if (theirs && ours && !theirs->empty() && *theirs == *ours) return true;
  // The same file under another name (a hard link, a moved install).
  struct stat a {}, b {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &a) != 0 || ::stat("/proc/self/exe", &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// The HOME entry of a process's environment, "" when absent or unreadable.
std::string environmentHome(int pid) {
  auto env = ReadFile(fmt::format("/proc/{}/environ", pid));
  if (!env) return "";
  std::string_view rest = *env;
  // Entries are separated by NUL bytes, and the last one may lack its terminator, which ends the
  // loop.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with("HOME=")) return std::string(entry.substr(5));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

// Two HOME texts naming the same folder (the folder's identity when both exist, else the
// cleaned texts).
bool sameHome(const std::string& a, const std::string& b) {
  // An unreadable environment arrives as "" and must not match, otherwise a process of unknown
  // home could be ended.
  if (a.empty() || b.empty()) return false;
  struct stat sa {}, sb {};
  // Comparing identities makes a symbolic link and its target equal. If either folder is missing,
  // "/home/u/" and "/home/u" still match as cleaned text.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return path::Clean(a) == path::Clean(b);
}

}  // namespace

bool canvasProcessIsStaleCopy(int pid) {
  if (!canvasProcessLooksLikeQuarnel(pid)) return false;
  const char* ours = std::getenv("HOME");
  return ours != nullptr && sameHome(environmentHome(pid), ours);
}

Status killCanvasPID(int pid) {
  // kill() treats zero and negative ids as process groups, so they must never reach it.
  if (pid <= 0) return Fail(fmt::format("invalid process id {}", pid));
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return Ok();
    return Fail(Error::System(fmt::format("kill {}", pid), errno));
  }
  // Polls every 50 ms for up to two seconds, to let the process shut down by itself before
  // SIGKILL. One more check follows the loop because its last step is a sleep.
  for (auto waited = 0ms; waited < 2000ms; waited += 50ms) {
    if (!ProcessAlive(pid)) return Ok();
    std::this_thread::sleep_for(50ms);
  }
  if (!ProcessAlive(pid)) return Ok();
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return Fail(Error::System(fmt::format("kill {}", pid), errno));
  return Ok();
}

std::vector<int> canvasKillPortListeners(int port) {
  std::vector<int> killed;
  if (port <= 0) return killed;
  auto pids = canvasListenerPIDs(port);
  if (!pids) return killed;
  const int self = ::getpid();
  for (int pid : *pids) {
    // This process would itself pass the stale-copy test, so it has to be left out here.
    if (pid <= 0 || pid == self) continue;
    if (std::find(killed.begin(), killed.end(), pid) != killed.end()) continue;
    if (canvasProcessIsStaleCopy(pid) && killCanvasPID(pid)) killed.push_back(pid);
  }
  if (!killed.empty()) {
    std::sort(killed.begin(), killed.end());
    // killCanvasPID does not wait after SIGKILL, so this pause gives the system time to release
    // the port before the caller binds it.
    std::this_thread::sleep_for(220ms);
  }
  return killed;
}

std::vector<int> releaseStaleCanvasPorts(int preferredPort, const std::vector<int>& furtherPorts,
                                         const std::function<std::vector<int>(int)>& killPort) {
  // The set drops repeated ports, so each is handled once, in ascending order.
  std::set<int> ports{preferredPort > 0 ? preferredPort : kCanvasMCPDefaultPort};
  for (int port : furtherPorts) {
    if (port > 0) ports.insert(port);
  }
  std::set<int> killed;
  for (int port : ports) {
    if (!killPort) break;
    for (int pid : killPort(port)) {
      if (pid > 0) killed.insert(pid);
    }
  }
  return {killed.begin(), killed.end()};
}

std::string formatCanvasKilledPIDs(const std::vector<int>& pids) {
  if (pids.empty()) return "";
  std::string joined;
  for (int pid : pids) {
    if (!joined.empty()) joined += ",";
    joined += std::to_string(pid);
  }
  return "released stale canvas listeners: " + joined;
}

Result<net::TcpListener> listenCanvasMCPFixedLocal(int port) {
  if (port <= 0) port = kCanvasMCPDefaultPort;
  auto listener = net::TcpListener::Listen(kLoopback, port);
  if (listener) return listener;
  // Other failures are returned as they are; no process is ended for them.
  if (!AddressInUse(listener.error())) return Fail(listener.error());
  // Listed before anything is ended, so that the error can name the holders. A failed listing only
  // leaves the ids empty.
  std::vector<int> pids = canvasListenerPIDs(port).value_or(std::vector<int>{});
  if (canvasKillPortListeners(port).empty()) return Fail(canvasPortInUseError{port, std::move(pids)}.toError());
  listener = net::TcpListener::Listen(kLoopback, port);
  if (listener) return listener;
  if (!AddressInUse(listener.error())) return Fail(listener.error());
  // The earlier ids may be gone by now, so the current holders are listed anew.
  return Fail(canvasPortInUseError{port, canvasListenerPIDs(port).value_or(std::vector<int>{})}.toError());
}

Result<net::TcpListener> listenCanvasLocal(int basePort) {
  if (basePort <= 0) basePort = kCanvasMCPDefaultPort;
  // The upper bound keeps the port valid: from 65530 only six ports are tried. Here a failure of
  // any kind moves on to the next port.
  for (int i = 0; i < kLocalPortRange && basePort + i <= 65535; ++i) {
    auto listener = net::TcpListener::Listen(kLoopback, basePort + i);
    if (listener) return listener;
  }
  return Fail("Canvas 本地 MCP 没有可用端口");
}

}  // namespace quarnel::mcp
