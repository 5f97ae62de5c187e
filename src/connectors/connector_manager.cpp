#include "connectors/connector_manager.h"

#include <cctype>
#include <cstdlib>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a host may hold as written in a URL: letters, digits, the unreserved and
// sub-delimiter marks, and percent escapes; bytes above ASCII are accepted as UTF-8.
bool validHostText(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool isHTTPURLWithHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // The address part of an IPv6 literal; a zone identifier may follow after "%".
    std::string_view addr = host.substr(0, host.find('%'));
    if (addr.empty()) return false;
    for (char c : addr) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return validPort(port);
  }
  if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  return !host.empty() && validHostText(host) && validPort(port);
}

std::string connectorRegistryURL(std::string_view cloudAPIBase) {
  std::string url;
  if (const char* v = std::getenv(kConnectorRegistryURLEnv)) url = TrimSpace(v);
  if (url.empty()) {
    std::string base = TrimSpace(cloudAPIBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + kConnectorCatalogPath;
  }
  if (!isHTTPURLWithHost(url)) return "";
  return url;
}

canvasConnectorManager::canvasConnectorManager(std::string rootDir, ChangeCallback onChanged)
    : rootDir_(std::move(rootDir)), onChanged_(std::move(onChanged)) {}

canvasConnectorManager::~canvasConnectorManager() { (void)Close(); }

void canvasConnectorManager::SetRegistryBaseURL(std::string_view cloudAPIBase) {
  std::string url = connectorRegistryURL(cloudAPIBase);
  std::unique_lock lock(mu_);
  registryURL_ = std::move(url);
}

std::string canvasConnectorManager::registryURL() const {
  std::shared_lock lock(mu_);
  return registryURL_;
}

void canvasConnectorManager::SuspendForPermissionChange() {
  {
    // The runtimes' sessions are detached under the manager lock once runtimes exist.
    std::unique_lock lock(mu_);
  }
  if (onChanged_) onChanged_();
}

Status canvasConnectorManager::Close() {
  std::call_once(closeOnce_, [this] { closeResult_ = Ok(); });
  return closeResult_;
}

Result<std::unique_ptr<canvasConnectorManager>> newCanvasConnectorManager(
    const std::string& rootDir, canvasConnectorManager::ChangeCallback onChanged) {
  // The folder holds connector state and credentials: private to the user.
  if (auto st = MkdirAll(rootDir, 0700); !st) return Fail(st.error());
  return std::make_unique<canvasConnectorManager>(rootDir, std::move(onChanged));
}

}  // namespace quarnel::connectors
