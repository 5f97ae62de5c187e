// The remote connector registry: the address rules, the fetch with its limits, the cache file
// and the apply step that installs a fetched catalog.
#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/version.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

namespace {

std::string registryLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// Judges the text of the host alone, without a name lookup: a name other than localhost is refused
// even if it would resolve to this machine.
bool loopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  if (host == "::1") return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Catches the longer spellings of the IPv6 loopback, such as 0:0:0:0:0:0:0:1, which the plain
  // comparison above misses.
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Other 3xx answers, 304 for one, are not followed; RefreshRegistry then reports them as an
// unexpected status.
bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool connectorRegistryURLAllowed(std::string_view url) {
  if (!isHTTPURLWithHost(url)) return false;
  auto u = net::ParseURL(TrimSpace(url));
  if (!u || u->Hostname().empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && loopbackHost(u->Hostname());
}

// Adds the client's version, platform and architecture to the registry address and keeps its other
// parameters. The map sorts the names, while repeated values keep their order: "b=2&arch=x&b=1"
// with 1.0, linux and arm64 becomes "arch=arm64&b=2&b=1&current_version=1.0&platform=linux".
Result<std::string> connectorRegistryRequestURL(std::string_view registryURL, std::string_view version,
                                                std::string_view platform, std::string_view arch) {
  auto u = net::ParseURL(registryURL);
  if (!u) return Fail(u.error());
  std::map<std::string, std::vector<std::string>> params;
  for (auto& [k, v] : u->Query()) params[k].push_back(v);
  // Assigned, not appended: a value of the same name already in the registry address is replaced.
  params["current_version"] = {std::string(version)};
  params["platform"] = {std::string(platform)};
  params["arch"] = {std::string(arch)};
  std::string query;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
  }
  u->rawQuery = query;
  u->forceQuery = false;
  return u->String();
}

// The limit counts bytes and the cut falls between characters. "aé" takes 3 bytes, so a limit of 2
// gives "a…". The ellipsis comes on top, so a clipped text can be up to 3 bytes longer than the
// limit.
std::string clipConnectorOutput(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t at = 0;
  while (at < text.size()) {
    auto r = DecodeRune(text.substr(at));
    // A step of 0 would keep the loop at the same place for good.
    size_t step = r.size == 0 ? 1 : r.size;
    if (at + step > limit) break;
    at += step;
  }
  return std::string(text.substr(0, at)) + "…";
}

std::string canvasConnectorManager::registryError() const {
  std::shared_lock lock(mu_);
  return registryError_;
}

// Writes the document to registry/catalog.json under the root directory, which is created for the
// owner alone if missing. An empty revision or update time is left out of the file. Doesn't take
// mu_ itself.
Status canvasConnectorManager::storeRegistryCache(const canvasConnectorRegistryDocument& doc) {
  const std::string dir = path::Join({rootDir_, "registry"});
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = doc.SchemaVersion;
  if (!doc.Revision.empty()) j["revision"] = doc.Revision;
  if (!doc.UpdatedAt.empty()) j["updatedAt"] = doc.UpdatedAt;
  j["items"] = canvasConnectorCatalogToJSON(doc.Items);
  return writeCanvasConnectorJSON(path::Join({dir, "catalog.json"}), j);
}

// Keeps the failure for later readers and leaves the catalog as it is. The code is set for the
// not-configured case and cleared for others, so one from an earlier failure can't linger beside a
// new message.
void canvasConnectorManager::recordRegistryFailure(const Error& err) {
  {
    std::unique_lock lock(mu_);
    registryError_ = TrimSpace(err.text());
    registryErrorCode_ = err.HasCode(net::kNotConfiguredCode) ? net::kNotConfiguredCode : "";
  }
  // Called after the lock is released, so a listener that reads the manager back can take mu_.
  notifyChanged();
}

// Fetches the catalog, checks it, writes the cache and installs it, in that order, so a failure at
// any step before the install leaves the catalog in use untouched. Failures from the fetch on are
// also recorded through recordRegistryFailure; an empty or unusable registry address is only
// returned. Each result carries a snapshot.
CanvasConnectorOperationResult canvasConnectorManager::RefreshRegistry(const CancelToken& cancel) {
  // One refresh at a time, from the fetch to the apply.
  std::lock_guard refresh(registryRefreshMu_);
  std::string registry;
  {
    // The address is copied out so that mu_ is not held during the network calls.
    std::shared_lock lock(mu_);
    registry = registryURL_;
  }
  if (registry.empty()) return {Snapshot(), Fail("Connector Registry 地址不可用")};
  auto requestURL = connectorRegistryRequestURL(registry, platform_.clientVersion, platform_.os, platform_.arch);
  if (!requestURL) return {Snapshot(), Fail(requestURL.error())};

  auto failed = [this](Error err) -> CanvasConnectorOperationResult {
    recordRegistryFailure(err);
    return {Snapshot(), Fail(std::move(err))};
  };

  // The whole fetch, redirects included, within the registry time-out.
  const CancelToken token = cancel.WithTimeout(kConnectorRegistryTimeout);
  std::string url = *requestURL;
  std::string body;
  bool tooLarge = false;
  int status = 0;
  for (int hop = 0;; ++hop) {
    if (token.Done()) return failed(Error(fmt::format("Get {}: {}", quote(url), token.Err().text())).WithRetryable(true));
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.Set("Accept", "application/json");
    req.headers.Set("User-Agent", "Quarnel/" + EngineVersion() + " Connector-Registry");
    auto left = token.Remaining().value_or(std::chrono::milliseconds(kConnectorRegistryTimeout));
    // Time may run out between the Done() check and this line; the floor of 1 ms keeps the
    // time-out positive.
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    req.connect_timeout = req.timeout;
    req.stop = token.stop_token();
    // Redirects are followed by this loop instead of the client, so that each target passes the
    // address check below before it is requested.
    req.follow_redirects = false;
    req.ca_file = httpCAFile_;
    body.clear();
    tooLarge = false;
    auto resp = net::DoStreamingRequest(req, [&](std::string_view chunk) {
      // Keeps at most one byte beyond the cap: a body of exactly the cap passes, and one byte more
      // shows that it is too large. As body stops growing there, the subtraction can't wrap below
      // zero.
      const size_t room = kConnectorRegistryMaxBytes + 1 - body.size();
      body.append(chunk.substr(0, std::min(room, chunk.size())));
      if (body.size() > kConnectorRegistryMaxBytes) {
        tooLarge = true;
        return false;
      }
      return true;
    });
    if (!resp) return failed(resp.error());
    status = resp->status;
    if (!redirectStatus(status) || resp->redirect_url.empty()) break;
    // The first request is not a redirect: were the cap 3, hops 0 to 3 would make four requests,
    // and a redirect answered at hop 3 would fail, as 4 > 3.
    if (hop + 1 > kConnectorRegistryMaxRedirects) {
      return failed(Error(fmt::format("Get {}: stopped after {} redirects", quote(resp->redirect_url),
                                      kConnectorRegistryMaxRedirects)));
    }
    // Every hop keeps the registry's own rule: https, or http on this machine only.
    if (!connectorRegistryURLAllowed(resp->redirect_url)) {
      return failed(Error(fmt::format("Connector Registry 重定向到不允许的地址: {}", quote(resp->redirect_url))));
    }
    // The target is requested as given; the client parameters are not added to it again.
    url = resp->redirect_url;
  }
  if (tooLarge) return failed(Error("Connector Registry 响应超过 2 MiB"));
  if (status != 200) return failed(Error(fmt::format("Connector Registry 返回 HTTP {}", status)));

  // The first JSON value of the body; anything after it is ignored.
  json envelope;
  try {
    std::istringstream in(body);
    in >> envelope;
  } catch (const std::exception& e) {
    return failed(Error(e.what()));
  }
  canvasConnectorRegistryDocument doc;
  std::vector<CanvasConnectorManifest> items;
  // Reads of the wrong type, such as a string for schemaVersion, throw and end in the catch below
  // as a recorded failure.
  try {
    if (!envelope.is_object()) return failed(Error("json: cannot unmarshal a non-object into the registry envelope"));
    int64_t code = 0;
    // A missing or null code counts as 0, which is success.
    if (auto it = envelope.find("code"); it != envelope.end() && !it->is_null()) code = it->get<int64_t>();
    std::string message;
    if (auto it = envelope.find("message"); it != envelope.end() && !it->is_null()) message = it->get<std::string>();
    if (code != 0) {
      std::string text = TrimSpace(message);
      return failed(Error(fmt::format("Connector Registry: {}", text.empty() ? "请求失败" : text)));
    }
    json data = envelope.value("data", json());
    if (!data.is_null() && !data.is_object()) {
      return failed(Error("json: cannot unmarshal a non-object into the registry document"));
    }
    if (data.is_object()) {
      if (auto it = data.find("schemaVersion"); it != data.end() && !it->is_null()) doc.SchemaVersion = it->get<int64_t>();
      if (auto it = data.find("revision"); it != data.end() && !it->is_null()) doc.Revision = it->get<std::string>();
      if (auto it = data.find("updatedAt"); it != data.end() && !it->is_null()) doc.UpdatedAt = it->get<std::string>();
      auto decoded = canvasConnectorCatalogFromJSON(data.value("items", json()));
      if (!decoded) return failed(decoded.error());
      items = std::move(*decoded);
    }
  } catch (const std::exception& e) {
    return failed(Error(e.what()));
  }
  // Versions 0 to 2 are accepted; what is stored is the normalized form, marked as 2 whichever
  // came in.
  if (doc.SchemaVersion < 0 || doc.SchemaVersion > 2) {
    return failed(Error(fmt::format("Connector Registry 使用不支持的 schemaVersion {}", doc.SchemaVersion)));
  }
  auto normalized = normalizeCanvasConnectorCatalog(mergeCanvasConnectorBuiltins(items));
  if (!normalized) return failed(normalized.error());
  doc.Items = std::move(*normalized);
  doc.SchemaVersion = 2;
  if (TrimSpace(doc.UpdatedAt).empty()) doc.UpdatedAt = FormatRFC3339(SystemClock().Now());
  // Without a revision from the server, the first 16 hex digits of the body's hash serve, so an
  // unchanged body keeps the same revision.
  if (doc.Revision.empty()) doc.Revision = SHA256Hex(body).substr(0, 16);
  // The cache is written before the apply: if the write fails, the refresh fails with the old
  // catalog still in place.
  if (auto st = storeRegistryCache(doc); !st) return failed(st.error());
  applyRegistryDocument(doc.SchemaVersion, doc.Revision, doc.UpdatedAt, doc.Items);
  notifyChanged();
  return {Snapshot(), Ok()};
}

// Swaps in the new catalog under one exclusive lock, so readers see the instances, runtimes and
// catalog change together. Entries are given an instance record and a runtime first; then what
// belongs to vanished entries is taken down, and sessions are closed after the lock. The schema
// version and revision are not used here.
void canvasConnectorManager::applyRegistryDocument(int64_t, const std::string&, const std::string& updatedAt,
                                                   const std::vector<CanvasConnectorManifest>& items) {
  auto entries = applyCanvasConnectorEligibility(mergeCanvasConnectorBuiltins(items), rootDir_, platform_);
  std::vector<std::shared_ptr<canvasConnectorRuntimeClient>> dropped;
  {
    std::unique_lock lock(mu_);
    for (const auto& entry : entries) {
      const std::string& id = entry.ID;
      canvasConnectorPersistedInstance stored;
      // A known connector keeps its stored record and a new one starts from an empty record; both
      // then take the same normalization and catalog defaults.
      if (auto it = instances_.find(id); it != instances_.end()) stored = it->second;
      auto rec = normalizeCanvasConnectorInstance(id, id, id, stored);
      applyCatalogDefaults(entry, rec);
      instances_[id] = std::move(rec);
    }
    for (const auto& entry : entries) {
      // An existing runtime is left alone, so a refresh doesn't cut a session of a connector that
      // stays. A new one starts with the tools last stored for it, if there are any.
      if (runtimes_.contains(entry.ID)) continue;
      CanvasConnectorToolList tools;
      if (auto it = manifests_.find(entry.ID); it != manifests_.end()) tools = cloneCanvasConnectorTools(it->second.Tools);
      makeRuntimeLocked(entry.ID, tools);
    }
    std::set<std::string> kept;
    for (const auto& entry : entries) kept.insert(entry.ID);
    std::set<std::string> removed;
    // Compares with the outgoing catalog, so this must run before catalog_ is replaced below.
    for (const auto& old : catalog_) {
      if (kept.contains(old.ID)) continue;
      removed.insert(old.ID);
      if (auto rt = runtimes_.find(old.ID); rt != runtimes_.end()) {
        // The client is moved out before its runtime is erased, to be closed later.
        if (rt->second.Client) dropped.push_back(std::move(rt->second.Client));
        runtimes_.erase(rt);
      }
      manifests_.erase(old.ID);
    }
    // Further instances of a dropped connector lose their sessions too (nothing routes to
    // them any more); their records stay for the entry's return.
    for (auto& [id, rt] : runtimes_) {
      auto inst = instances_.find(id);
      // These runtimes are keyed by instance ID, so the connector they belong to is found through
      // the instance record.
      if (inst == instances_.end() || !removed.contains(registryLowerID(inst->second.ConnectorID))) continue;
      if (!rt.Client) continue;
      dropped.push_back(std::move(rt.Client));
      rt.Client.reset();
      setCanvasConnectorRuntimeState(&rt, state::kDisconnected, "", "Connector 已从目录中移除", "", "");
    }
    catalog_ = cloneCanvasConnectorCatalog(entries);
    registrySource_ = "remote";
    registryError_.clear();
    registryErrorCode_.clear();
    registryUpdatedAt_ = updatedAt;
    (void)saveLocked();
  }
  // Closed without mu_, so other users of the manager don't wait while sessions end.
  for (auto& client : dropped) (void)client->Close();
}

}  // namespace quarnel::connectors
