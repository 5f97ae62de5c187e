// Configuration of one existing connector instance: metadata, connection fields, credentials,
// SSH scopes, AI context and speech settings. Configuration never connects; a change that
// invalidates a live session detaches and closes it, and the next call builds a new one.
#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/ssh_connector.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {

namespace {

std::string configureLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// "localhost" exactly, or a loopback IP address without brackets.
bool bridgeLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // ntohl puts the first octet on top, so the shift by 24 leaves it alone: 0x7F000001 gives 127,
  // and the whole 127/8 block passes.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The round trip through text yields the plain json type that the instance record stores, whatever
// JSON type the writer returns.
json ttsJSON(const CanvasTTSSettings& settings) { return json::parse(canvasTTSSettingsToJSON(settings).dump()); }

// The SSH record the request describes and its secret, prepared before the manager lock.
struct preparedSSH {
  canvasConnectorPersistedInstance instance;
  canvasSSHCredential secret;
  // True when a password or a key that is not blank was given; a passphrase alone does not count.
  // Configure writes the secret only when this is set.
  bool newSecret = false;
};

// Starts from a copy of the current record, lays the request over it and checks the result. It
// stores nothing: Configure writes the secret and merges the fields later, so a failure here
// leaves the instance as it was. The fallbacks differ: auth mode and access level keep the stored
// value, the port takes the entry's default, and host and username come from the request alone.
Result<preparedSSH> prepareSSH(const CanvasConnectorConfigRequest& req, const CanvasConnectorManifest& entry,
                               const canvasConnectorPersistedInstance& current) {
  preparedSSH out;
  std::string authMode = ToLower(TrimSpace(req.AuthMode));
  if (authMode.empty()) authMode = current.AuthMode;
  if (authMode.empty()) authMode = "private_key";
  out.secret = {authMode, req.Password, req.PrivateKey, req.PrivateKeyPassphrase};
  if (!blank(req.PrivateKeyPath)) {
    auto key = readCanvasSSHPrivateKeyFile(req.PrivateKeyPath);
    if (!key) return Fail(key.error());
    out.secret.PrivateKey = std::move(*key);
  }
  out.newSecret = !out.secret.Password.empty() || !blank(out.secret.PrivateKey);
  // A stored password is of no use for key login, nor a key for password login, so changing the
  // mode needs a new secret. The rule is waived when no credential is stored or the request clears
  // it.
  if (authMode != current.AuthMode && current.CredentialConfigured && !out.newSecret && !req.ClearCredential) {
    return Fail("更改 SSH 认证方式时必须同时提供新凭据");
  }
  auto& p = out.instance;
  p = current;
  p.AutoStart = req.AutoStart;
  p.ConnectionName = blank(req.ConnectionName) ? std::string("SSH Server") : TrimSpace(req.ConnectionName);
  p.Host = TrimSpace(req.Host);
  p.Port = req.Port != 0 ? req.Port : entry.DefaultPort;
  p.Username = TrimSpace(req.Username);
  p.AuthMode = authMode;
  p.AccessLevel = normalizeCanvasSSHAccessLevel(blank(req.AccessLevel) ? current.AccessLevel : req.AccessLevel);
  const bool all = req.SSHScopesProvided;
  if (all || req.AllowedPaths || req.AllowedApps || req.AllowedServices) {
    // With SSHScopesProvided the request describes the full scopes, so a list it leaves out
    // becomes empty; otherwise an unsent list keeps the stored one. Sending only allowedApps thus
    // keeps paths and services without the flag and clears both with it.
    auto pick = [all](const std::optional<std::vector<std::string>>& sent, const std::vector<std::string>& stored) {
      return (all || sent) ? sent.value_or(std::vector<std::string>{}) : stored;
    };
    auto scopes = normalizeCanvasSSHScopes(pick(req.AllowedPaths, current.AllowedPaths),
                                           pick(req.AllowedApps, current.AllowedApps),
                                           pick(req.AllowedServices, current.AllowedServices));
    if (!scopes) return Fail(scopes.error());
    p.AllowedPaths = std::move(scopes->paths);
    p.AllowedApps = std::move(scopes->apps);
    p.AllowedServices = std::move(scopes->services);
  }
  // Tested after the scopes are merged, so paths already stored satisfy it and a request that
  // clears them fails at these two levels.
  if ((p.AccessLevel == "file_management" || p.AccessLevel == "application_management") && p.AllowedPaths.empty()) {
    return Fail("请至少填写一个允许 AI 管理的远程目录 PATH");
  }
  const auto& source = (all || req.AllowedPathDescriptions)
                           ? req.AllowedPathDescriptions.value_or(std::map<std::string, std::string>{})
                           : current.AllowedPathDescriptions;
  // Descriptions are matched to the final path list, so this has to come after the paths are
  // settled.
  auto descriptions = normalizeCanvasSSHPathDescriptions(p.AllowedPaths, source);
  if (!descriptions) return Fail(descriptions.error());
  p.AllowedPathDescriptions = std::move(*descriptions);
  if (auto st = validateCanvasSSHInstance(p); !st) return Fail(st.error());
  if (authMode != "password" && authMode != "private_key") return Fail("SSH 认证方式无效");
  if (out.newSecret) {
    if (auto st = validateCanvasSSHCredential(authMode, out.secret.Password, out.secret.PrivateKey,
                                              out.secret.PrivateKeyPassphrase);
        !st) {
      return Fail(st.error());
    }
  }
  return out;
}

}  // namespace

// Takes one of two routes after the shared checks. A request with metadata and no connection
// fields edits the record under mu_ and restores it if saving fails. Any other request prepares
// and stores secrets, merges the fields under mu_, detaches a client whose settings changed and
// closes it after unlocking. The operation lock of the instance is held throughout and is taken
// before mu_.
CanvasConnectorOperationResult canvasConnectorManager::Configure(const CanvasConnectorConfigRequest& req) {
  const std::string id = configureLowerID(blank(req.InstanceID) ? req.ID : req.InstanceID);
  auto notFound = [&id] { return newCanvasConnectorError(code::kNotFound, "未找到 Connector", id, false); };
  if (id.empty() || !instanceEntry(id)) return {Snapshot(), Fail(notFound())};
  std::lock_guard operation(operationLock(id));
  // Looked up again because the instance may have been removed while this call waited for its
  // operation lock.
  auto found = instanceEntry(id);
  if (!found) return {Snapshot(), Fail(notFound())};
  const CanvasConnectorManifest entry = found->entry;
  const canvasConnectorPersistedInstance current = found->instance;
  const std::string cid = configureLowerID(current.ConnectorID);
  const bool ssh = cid == "ssh" && entry.Transport == "native";
  // Further instances of "compute" take their own URL and token below; the one whose id is
  // "compute" does not use that branch.
  const bool computeServer = cid == "compute" && id != "compute";

  // Checks for every kind; nothing has changed when one fails.
  if (req.aiContextSent()) {
    if (auto ctx = normalizeCanvasConnectorAIContext(req.AIContext); !ctx) return {Snapshot(), Fail(ctx.error())};
  }
  if (cid == "ssh" || computeServer) {
    if (auto st = validateCanvasMachineIdentity(req.DisplayName, req.MachineDescription); !st) {
      return {Snapshot(), Fail(st.error())};
    }
  }
  std::optional<CanvasTTSSettings> tts;
  if (req.ttsSettingsSent()) {
    auto n = normalizeCanvasTTSSettings(req.TTSSettings.value_or(CanvasTTSSettings{}));
    if (!n) return {Snapshot(), Fail(n.error())};
    tts = std::move(*n);
  }
  // Sending the current alias back is allowed, apart from blanks around it; a change of letter
  // case alone is refused.
  if (!blank(req.Alias) && TrimSpace(req.Alias) != TrimSpace(current.Alias)) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kAliasImmutable, "Connector alias 创建后不可修改", id, false))};
  }

  const bool touchesMetadata = req.AutoStartProvided || req.aiContextSent() || req.ttsSettingsSent() ||
                               req.MachineDescriptionProvided || !req.MachineDescription.empty() ||
                               !blank(req.DisplayName) || !blank(req.ConnectionName);
  // One connection field, even an empty list of scopes, sends the whole request down the
  // connection route, as does a request without metadata. Metadata sent along with connection
  // fields is applied there too.
  if (touchesMetadata && !canvasConnectorConfigHasConnectionFields(req)) {
    std::unique_lock lock(mu_);
    if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
    auto it = instances_.find(id);
    if (it == instances_.end()) return {snapshotLocked(), Fail(notFound())};
    // Kept for both failure exits below, so that the record in memory goes back to what it was
    // before the edit.
    const canvasConnectorPersistedInstance original = it->second;
    canvasConnectorPersistedInstance rec = original;
    if (req.AutoStartProvided) rec.AutoStart = req.AutoStart;
    if (!blank(req.DisplayName)) rec.DisplayName = TrimSpace(req.DisplayName);
    if (req.MachineDescriptionProvided || !req.MachineDescription.empty()) {
      rec.MachineDescription = TrimSpace(req.MachineDescription);
    }
    if (!blank(req.ConnectionName)) {
      rec.ConnectionName = TrimSpace(req.ConnectionName);
      if (blank(req.DisplayName) && blank(rec.DisplayName)) rec.DisplayName = rec.ConnectionName;
    }
    // Put in the map first because updateAIContextLocked finds the record by id. The result is
    // read back afterwards, or the later write of rec would undo it.
    instances_[id] = rec;
    if (req.aiContextSent()) {
      if (auto r = updateAIContextLocked(id, req.AIContext); !r) {
        instances_[id] = original;
        return {snapshotLocked(), Fail(r.error())};
      }
      rec = instances_[id];
    }
    if (tts) rec.TTSSettings = ttsJSON(*tts);
    instances_[id] = rec;
    if (auto st = saveLocked(); !st) {
      instances_[id] = original;
      return {snapshotLocked(), Fail(st.error())};
    }
    lock.unlock();
    notifyChanged();
    return {Snapshot(), Ok()};
  }

  // Connection update: secrets first, without the manager lock.
  std::optional<preparedSSH> prepared;
  bool credentialCleared = false;
  bool computeTokenStored = false;
  if (ssh) {
    auto p = prepareSSH(req, entry, current);
    if (!p) return {Snapshot(), Fail(p.error())};
    prepared = std::move(*p);
    // Clearing wins over a secret sent in the same request. The store is written before the
    // record, so a failed write leaves the record unchanged.
    if (req.ClearCredential) {
      if (auto st = secureCredentials_->Delete(id); !st) return {Snapshot(), Fail(st.error())};
      credentialCleared = true;
    } else if (prepared->newSecret) {
      if (auto st = secureCredentials_->Set(id, prepared->secret); !st) return {Snapshot(), Fail(st.error())};
    }
  } else if (computeServer) {
    if (req.ClearCredential) {
      if (auto st = secureCredentials_->Delete(id); !st) return {Snapshot(), Fail(st.error())};
      credentialCleared = true;
    } else if (!blank(req.AccessToken)) {
      // A server's token is kept under the instance id, so two servers can have different ones;
      // the streamable-http branch uses the connector id.
      if (auto st = secureCredentials_->SetToken(id, TrimSpace(req.AccessToken)); !st) {
        return {Snapshot(), Fail(st.error())};
      }
      computeTokenStored = true;
    }
  }

  std::shared_ptr<canvasConnectorRuntimeClient> detached;
  bool liveDetached = false;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    if (closing_) return {CanvasConnectorSnapshot{}, Fail("Connector Manager 已关闭")};
    auto it = instances_.find(id);
    if (it == instances_.end()) return {snapshotLocked(), Fail(notFound())};
    canvasConnectorPersistedInstance rec = normalizeCanvasConnectorInstance(id, cid, it->second.Alias, it->second);
    // Taken after normalising, so the comparisons below see real changes and not differences in
    // form.
    const canvasConnectorPersistedInstance stored = rec;
    rec.AutoStart = req.AutoStart;
    canvasConnectorRuntime* rt = nullptr;
    if (auto r = runtimes_.find(id); r != runtimes_.end()) rt = &r->second;
    bool rebuild = false;

    if (ssh) {
      // The prepared fields over the record as it is now (its log may have grown meanwhile).
      const auto& p = prepared->instance;
      rec.ConnectionName = p.ConnectionName;
      rec.Host = p.Host;
      rec.Port = p.Port;
      rec.Username = p.Username;
      rec.AuthMode = p.AuthMode;
      rec.AccessLevel = p.AccessLevel;
      rec.AllowedPaths = p.AllowedPaths;
      rec.AllowedPathDescriptions = p.AllowedPathDescriptions;
      rec.AllowedApps = p.AllowedApps;
      rec.AllowedServices = p.AllowedServices;
      rebuild = rec.Host != stored.Host || rec.Port != stored.Port || rec.Username != stored.Username ||
                rec.AuthMode != stored.AuthMode || rec.AccessLevel != stored.AccessLevel ||
                !canvasSSHScopesEqual(stored, rec) || prepared->newSecret || credentialCleared;
      // A fingerprint belongs to one host and port, so a new address drops both the trusted and
      // the pending one. A new username at the same address keeps them.
      if (rec.Host != stored.Host || rec.Port != stored.Port) {
        rec.TrustedFingerprint.clear();
        if (rt) rt->PendingFingerprint.clear();
      }
      if (credentialCleared) {
        rec.CredentialConfigured = false;
      } else if (prepared->newSecret) {
        rec.CredentialConfigured = true;
      }
    } else if (entry.Transport == "stdio" && entry.DefaultPort > 0) {
      // A blank host or a port of 0 means the entry's default, not the stored value: with a
      // default of 9876 and 9900 stored, sending 0 goes back to 9876.
      std::string host = blank(req.Host) ? entry.DefaultHost : TrimSpace(req.Host);
      int64_t port = req.Port != 0 ? req.Port : entry.DefaultPort;
      if (!bridgeLoopbackHost(host)) return {snapshotLocked(), Fail("本地 Connector Bridge 仅允许本机回环地址")};
      if (port < 1 || port > 65535) return {snapshotLocked(), Fail("Connector Bridge 端口无效")};
      rebuild = host != stored.Host || port != stored.Port;
      rec.Host = host;
      rec.Port = port;
    } else if (entry.Transport == "streamable-http") {
      auto url = validCanvasConnectorURL(blank(req.ServerURL) ? entry.DefaultURL : req.ServerURL);
      if (!url) return {snapshotLocked(), Fail(url.error())};
      // The bearer token belongs to the connector, not to one instance.
      bool tokenChanged = false;
      if (req.ClearCredential) {
        if (auto st = secureCredentials_->Delete(cid); !st) return {snapshotLocked(), Fail(st.error())};
        credentials_.erase(cid);
        tokenChanged = true;
      } else if (!blank(req.AccessToken)) {
        const std::string token = TrimSpace(req.AccessToken);
        if (auto st = secureCredentials_->SetToken(cid, token); !st) return {snapshotLocked(), Fail(st.error())};
        // Changed only after the secure store accepted the token, so the copy in memory matches
        // it.
        credentials_[cid] = token;
        tokenChanged = true;
      }
      rebuild = *url != stored.ServerURL || tokenChanged;
      rec.ServerURL = *url;
    } else if (computeServer) {
      const std::string text = blank(req.ServerURL) ? stored.ServerURL : TrimSpace(req.ServerURL);
      if (auto url = validCanvasComputeBaseURL(text); !url) return {snapshotLocked(), Fail(url.error())};
      const std::string url = withoutTrailingSlash(TrimSpace(text));
      // Slashes at the end do not count as a change: a stored URL ending in "/comfy" equals a sent
      // one ending in "/comfy/", so the client is kept unless the token changed.
      rebuild = url != withoutTrailingSlash(stored.ServerURL) || credentialCleared || computeTokenStored;
      rec.ServerURL = url;
      if (credentialCleared) {
        rec.CredentialConfigured = false;
      } else if (computeTokenStored) {
        rec.CredentialConfigured = true;
      }
    }

    // The client is only moved out here; closing waits until mu_ is free, so a slow shutdown does
    // not hold up other calls. Without a runtime there is nothing to detach.
    if (rebuild && rt) {
      if (ssh) {
        // SSH counts a client as live only when connected. One in another state is still moved out
        // and closed, but its runtime goes straight to disconnected.
        liveDetached = rt->State == state::kConnected && rt->Client != nullptr;
        detached = std::move(rt->Client);
        rt->Client.reset();
        if (liveDetached) {
          setCanvasConnectorRuntimeState(rt, state::kReconfiguring, "", "配置已更新，正在重建 SSH 通道", "", "");
        } else {
          setCanvasConnectorRuntimeState(rt, state::kDisconnected, "", "配置已更新", "", "");
        }
      } else if (computeServer) {
        liveDetached = rt->Client != nullptr;
        detached = std::move(rt->Client);
        rt->Client.reset();
        setCanvasConnectorRuntimeState(rt, state::kDisconnected, "", "配置已更新；下次连接时重新发现 ComfyUI 能力", "", "");
      } else if (entry.Transport != "native") {
        liveDetached = rt->Client != nullptr;
        detached = std::move(rt->Client);
        rt->Client.reset();
        if (liveDetached) {
          setCanvasConnectorRuntimeState(rt, state::kReconfiguring, "", "配置已更新，正在关闭旧 Connector 通道", "", "");
        } else {
          setCanvasConnectorRuntimeState(rt, state::kDisconnected, "", "配置已更新", "", "");
        }
      }
    }

    if (!req.DisplayName.empty()) rec.DisplayName = TrimSpace(req.DisplayName);
    if (req.MachineDescriptionProvided || !req.MachineDescription.empty()) {
      rec.MachineDescription = TrimSpace(req.MachineDescription);
    }
    if (rec.DisplayName.empty() && !req.ConnectionName.empty()) rec.DisplayName = TrimSpace(req.ConnectionName);
    instances_[id] = rec;
    if (ssh && rebuild) {
      // Agents see the tools of the new level and scopes at once.
      if (auto resolver = nativeManifestResolvers_.find("ssh"); resolver != nativeManifestResolvers_.end()) {
        if (auto tools = resolver->second(rec)) replaceToolManifestLocked(id, entry.Version, *tools);
      }
    }
    if (req.aiContextSent()) (void)updateAIContextLocked(id, req.AIContext);
    // Written to the map and not through rec, which was copied there earlier; storing rec again
    // would lose the AI context just updated.
    if (tts) instances_[id].TTSSettings = ttsJSON(*tts);
    appendLogLocked(id, "配置已保存");
    // Kept rather than returned, because the detached client has to be closed even when saving
    // fails.
    saved = saveLocked();
  }

  if (detached) (void)detached->Close();

  if (saved && liveDetached) {
    std::unique_lock lock(mu_);
    // mu_ was released for the close, so the runtime is looked up again, and one that has a client
    // by now keeps its state.
    if (auto rt = runtimes_.find(id); rt != runtimes_.end() && !rt->second.Client) {
      setCanvasConnectorRuntimeState(&rt->second, state::kDisconnected, "", "配置已保存；下次调用时会自动连接", "", "");
      appendLogLocked(id, "配置变更已断开旧 Connector 通道，等待按需连接");
      (void)saveLocked();
    }
  }
  notifyChanged();
  return {Snapshot(), saved};
}

}  // namespace quarnel::connectors
