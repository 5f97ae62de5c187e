// The readiness check of a connector instance: the first unmet requirement, as a blocker code
// and a message the user can act on.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/strings.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_manager.h"
#include "connectors/ssh_connector.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

constexpr auto kPluginProbeTimeout = 350ms;

// Whether a TCP connection to host:port opens within the budget. Connects without blocking
// and waits on the socket, address by address, within one overall deadline.
bool tcpReachableWithin(const std::string& host, int64_t port, std::chrono::milliseconds budget) {
  // A steady clock, so a change of the system time can neither stretch nor shorten the budget.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so connect returns at once and the waiting is left to poll. An address family
    // that can't be opened here moves on to the next address.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Loops again only after a signal interrupted poll, with the time left worked out anew:
      // interrupted 100 ms into 350, the next wait is at most 250 ms.
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative time-out would make poll wait without end, so a spent budget must leave here.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) {
          int soerr = 0;
          socklen_t len = sizeof(soerr);
          // The socket turns writable when the connect fails as well; SO_ERROR tells a refused
          // connection from an open one.
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
        }
        break;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace

// Puts one question to the machine and, when probes is given, appends the question with its
// answer, a no included. The port counts for kPortOpen alone; the other kinds are asked with 0.
bool canvasConnectorManager::probeMachine(MachineProbe::Kind kind, const std::string& subject, int64_t port,
                                          MachineProbes* probes) const {
  bool answer = false;
  switch (kind) {
    case MachineProbe::Kind::kRuntimeReady:
      answer = nativeRuntimeReady(rootDir_, subject);
      break;
    case MachineProbe::Kind::kExecutable:
      answer = resolveExecutable(subject).has_value();
      break;
    case MachineProbe::Kind::kPortOpen:
      answer = tcpReachableWithin(subject, port, kPluginProbeTimeout);
      break;
  }
  if (probes != nullptr) probes->push_back({kind, subject, port, answer});
  return answer;
}

// The order of the checks decides which blocker the user sees: the first failure returns, and the
// probes after it don't run. An empty result means that nothing blocks. The runtime, executable
// and port questions go through probeMachine, so probes ends up with just those that were reached.
canvasConnectorManager::Preflight canvasConnectorManager::preflightLocked(
    const CanvasConnectorManifest& entry, const canvasConnectorPersistedInstance& instance,
    MachineProbes* probes) const {
  if (!entry.Enabled) return {blocker::kNotSupported, "尚未进入受支持目录"};
  if (entry.AuthType == "bearer") {
    // Tokens are looked up by connector ID, not instance ID, so the instances of a connector share
    // one; a token of blanks counts as missing.
    auto it = credentials_.find(entry.ID);
    if (it == credentials_.end() || TrimSpace(it->second).empty()) return {blocker::kAuthRequired, "请先配置访问令牌"};
  }
  const bool native = entry.Transport == "native";
  if (native && entry.ID == "ssh") {
    if (auto st = validateCanvasSSHInstance(instance); !st) return {blocker::kInvalidConfig, st.error().message()};
    if (!instance.CredentialConfigured) return {blocker::kAuthRequired, "请先配置 SSH 密码或私钥"};
  }
  // The instance named compute, in any letter case or padding, skips the address check; one named
  // compute-2 needs a valid ServerURL.
  if (native && entry.ID == "compute" && ToLower(TrimSpace(instance.InstanceID)) != "compute") {
    if (auto url = validCanvasComputeBaseURL(instance.ServerURL); !url) {
      return {blocker::kInvalidConfig, url.error().message()};
    }
  }
  if (native && entry.InstallStrategy == "managed-runtime" &&
      !probeMachine(MachineProbe::Kind::kRuntimeReady, entry.ID, 0, probes)) {
    return {blocker::kDependencyMissing, "请先安装 " + entry.Name + " 托管运行环境"};
  }
  if (entry.Transport == "stdio" && !probeMachine(MachineProbe::Kind::kExecutable, entry.Command, 0, probes)) {
    return {blocker::kDependencyMissing, "未找到运行依赖: " + entry.Command};
  }
  if (entry.Transport == "streamable-http") {
    if (auto url = validCanvasConnectorURL(instance.ServerURL); !url) {
      return {blocker::kInvalidConfig, url.error().message()};
    }
  }
  if (entry.RequiresHostPlugin && entry.DefaultPort > 0) {
    std::string host = TrimSpace(instance.Host);
    if (host.empty()) host = TrimSpace(entry.DefaultHost);
    // The instance's port wins when positive; 0 or less falls back to DefaultPort, which the
    // condition above has shown to be positive.
    const int64_t port = instance.Port > 0 ? instance.Port : entry.DefaultPort;
    if (!probeMachine(MachineProbe::Kind::kPortOpen, host, port, probes)) {
      // Both cases carry the same blocker code; only the advice differs, since a completed install
      // leaves just the enabling to do.
      if (instance.InstallCompleted) {
        return {blocker::kPluginNotEnabled,
                "Blender MCP插件已安装。请打开 Blender，在Edit-Preferences-Add ons列表中找到MCP for Blender，勾选后重启Blender。"};
      }
      const std::string app = TrimSpace(entry.HostApp).empty() ? entry.Name : entry.HostApp;
      return {blocker::kPluginNotEnabled, "请先安装 " + app + " MCP Add-on，然后在宿主应用中启用并启动 MCP 服务"};
    }
  }
  return {};
}

}  // namespace quarnel::connectors
