/*
 * Chooses the base addresses for the cloud API and the MCP relay, and builds clients that carry
 * them. An explicit base wins, then environment settings, then an optional local service, then the
 * built-in host. The local service is chosen only after a timed TCP connection shows that its
 * listener belongs to this user, and that choice is recorded in the client. The local address is
 * process-wide state behind a mutex; a client takes its base when it is made, so later changes of
 * environment or address do not reach it.
 */
#include "cloud/cloud_api.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/loopback_owner.h"
#include "base/strings.h"

namespace quarnel::cloud {

namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : TrimSpace(v);
}

std::string trimBaseURL(std::string_view base) {
  std::string s = TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<bool> envBool(const char* name) {
  std::string v = ToLower(envTrimmed(name));
  for (const char* t : {"1", "on", "yes", "dev", "true", "local"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "no", "off", "prod", "false", "remote", "production"}) {
    // Returning nullopt for unknown words lets the caller supply its own default.
    if (v == f) return false;
  }
  return std::nullopt;
}

bool shouldUseLocalCloudAPIBase() {
  return envBool("QUARNEL_API_ALLOW_LOCAL_FALLBACK").value_or(false);
}

namespace {

// Connects to the numeric "host:port" within the timeout; the open socket, or -1.
int connectWithin(std::string_view address, std::chrono::milliseconds timeout) {
  // Splits at the last colon because an IPv6 host holds colons itself: "[::1]:8866" gives "::1",
  // once its brackets are removed, and "8866".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only flags keep getaddrinfo from doing a name lookup, which the timeout would not
  // cover.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  // Non-blocking, so that connect returns at once and poll can enforce the time limit. The caller
  // receives the socket in this mode and must close it.
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        // Recomputed in each round, so that interrupted polls do not extend the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) {
          // A socket also becomes ready when the connection attempt fails; SO_ERROR tells the two
          // outcomes apart.
          int err = 0;
          socklen_t len = sizeof(err);
          ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    if (!ok) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

struct socketSide {
  std::string ip;
  int port = 0;
};

// The numeric address and port of a socket address.
socketSide sideOf(const sockaddr_storage& ss) {
  socketSide side;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    side.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    side.port = ntohs(a->sin6_port);
  }
  side.ip = buf;
  return side;
}

// This mutex guards localAddressSetting. Both are function-local statics, so they are initialised
// on first use.
std::mutex& localAddressMu() {
  static std::mutex mu;
  return mu;
}
std::string& localAddressSetting() {
  static std::string address;
  return address;
}

}  // namespace

bool canReachAPIBase(std::string_view address, std::chrono::milliseconds timeout) {
  int fd = connectWithin(address, timeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool probeOwnLocalAPIBase(std::string_view address, std::chrono::milliseconds timeout) {
  int fd = connectWithin(address, timeout);
  if (fd < 0) return false;
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof(local), rlen = sizeof(remote);
  bool own = false;
  // The connection stays open until the owner check is done, as that check identifies it by its
  // two ports: r.port is the listener's, l.port this side's.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 &&
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0) {
    auto l = sideOf(local);
    auto r = sideOf(remote);
    own = static_cast<bool>(net::checkLoopbackServerOwner(r.port, l.port));
  }
  close(fd);
  return own;
}

std::string localCloudAPIAddress() {
  std::lock_guard lock(localAddressMu());
  // Returns a copy made under the lock, so callers never hold a reference to the shared string.
  return localAddressSetting().empty() ? std::string(kLocalCloudAPIAddress) : localAddressSetting();
}

std::string localCloudAPIBaseURL() { return "http://" + localCloudAPIAddress(); }

void setLocalCloudAPIAddress(std::string address) {
  std::lock_guard lock(localAddressMu());
  localAddressSetting() = std::move(address);
}

CloudAPIBaseChoice chooseDefaultCloudAPIBase() {
  // A configured base is returned before any probe, and it is not marked as local fallback even if
  // it names the local address.
  if (std::string v = envTrimmed("QUARNEL_API_BASE_URL"); !v.empty()) return {v, false};
  // The local service gets the account token over plain HTTP: only a listener of this user.
  if (shouldUseLocalCloudAPIBase() && probeOwnLocalAPIBase(localCloudAPIAddress(), kLocalCloudAPIProbeTimeout)) {
    return {localCloudAPIBaseURL(), true};
  }
  return {kCloudAPIHostBaseURL, false};
}

std::string defaultCloudAPIBaseURL() { return chooseDefaultCloudAPIBase().url; }

std::string normalizeOfficialMCPAPIBaseURL(std::string_view base) {
  std::string s = trimBaseURL(base);
  if (s.size() >= 4 && EqualFold(std::string_view(s).substr(s.size() - 4), "/mcp")) {
    s.resize(s.size() - 4);
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  return s;
}

std::string defaultOfficialMCPAPIBaseURL() {
  for (const char* name : {"QUARNEL_OFFICIAL_MCP_API_BASE_URL", "QUARNEL_MCP_API_BASE_URL",
                           "QUARNEL_MCP_PUBLIC_BASE_URL"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    // A value that normalises to nothing, such as "/" or "/mcp", counts as unset and the next name
    // is tried.
    if (std::string n = normalizeOfficialMCPAPIBaseURL(v); !n.empty()) return n;
  }
  return kOfficialMCPHostBaseURL;
}

CloudAPIClient::CloudAPIClient(std::string baseURL, std::string originBaseURL, std::string clientVersion)
    : baseURL_(std::move(baseURL)),
      originBaseURL_(std::move(originBaseURL)),
      clientVersion_(std::move(clientVersion)) {}

std::string CloudAPIClient::BaseURL() const { return TrimSpace(baseURL_); }

std::shared_ptr<CloudAPIClient> CloudAPIClient::OfficialMCPClient(
    const std::shared_ptr<CloudAPIClient>& client) {
  if (!client) return nullptr;
  std::string relay = defaultOfficialMCPAPIBaseURL();
  // Sharing the client is enough when the bases agree, and it keeps the localFallback_ mark.
  if (EqualFold(trimBaseURL(relay), trimBaseURL(client->baseURL_))) return client;
  // The copy keeps the origin base, version and clock. The original is left unchanged, since
  // others may share it.
  auto copy = std::make_shared<CloudAPIClient>(*client);
  copy->baseURL_ = relay;
  copy->localFallback_ = false;  // the relay base is never the local service
  return copy;
}

std::vector<std::string> CloudAPIClient::OfficialMCPWebSocketBaseURLs() const {
  std::string primary = normalizeOfficialMCPAPIBaseURL(envTrimmed("QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL"));
  // The origin base comes before baseURL_ because a client from OfficialMCPClient has the relay in
  // baseURL_ but still the original API base here.
  if (primary.empty()) primary = trimBaseURL(originBaseURL_);
  if (primary.empty()) primary = trimBaseURL(baseURL_);
  std::string secondary =
      normalizeOfficialMCPAPIBaseURL(envTrimmed("QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL"));
  if (secondary.empty()) secondary = trimBaseURL(baseURL_);
  if (secondary.empty()) secondary = primary;

  std::vector<std::string> out;
  for (const std::string& candidate : {primary, secondary}) {
    std::string v = TrimSpace(candidate);
    if (v.empty()) continue;
    bool seen = false;
    // Bases that differ only in letter case count as one.
    for (const auto& earlier : out) seen = seen || EqualFold(earlier, v);
    if (!seen) out.push_back(v);
  }
  if (out.size() == 1) out.push_back(out.front());
  return out;
}

std::shared_ptr<CloudAPIClient> NewCloudAPIClient(std::string_view baseURL, std::string_view clientVersion) {
  std::string base = trimBaseURL(baseURL);
  bool local = false;
  if (base.empty()) {
    CloudAPIBaseChoice choice = chooseDefaultCloudAPIBase();
    base = TrimSpace(choice.url);
    local = choice.localFallback;
  }
  // Base and origin start out equal; they part only when OfficialMCPClient replaces the base in a
  // copy.
  auto client = std::make_shared<CloudAPIClient>(base, base, std::string(clientVersion));
  // Stays false for a base given by the caller, even one that names the local address.
  client->localFallback_ = local;
  return client;
}

}  // namespace quarnel::cloud
