// The cloud discovery boost: registering the live pair code at the cloud discovery service
// for a few seconds, its expiry and status, revoking it, and the cloud resolve of a joining
// desktop with its host filter.
#include <stdexcept>

#include "base/net/url.h"
#include "base/strings.h"
#include "phone_bridge/cloud_boost.h"
#include "phone_bridge/discovery_targets.h"
#include "phone_bridge/host.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

// Serves both as the upper bound and as the value used when the requested lifetime lies outside
// 1..30.
constexpr int kBoostMaxTTLSeconds = 30;
// The expiry task wakes this much after the expiry, so that cloudDiscoveryStatusLocked, which
// compares with the clock, already reads inactive in the snapshot it sends.
constexpr auto kBoostExpiryGrace = std::chrono::milliseconds(250);
constexpr const char* kBoostNotConfigured = "增强发现服务未配置";

}  // namespace

// A missing or null key leaves the field as the caller had it; a value of the wrong type throws
// std::invalid_argument, and the field keeps its old value.
void from_json(const json& j, PhoneBridgeBoostDiscoveryRequest& r) {
  if (auto it = j.find("ttlSeconds"); it != j.end() && !it->is_null()) {
    // Floats are refused here even without a fraction: 30 is taken, 30.0 throws.
    if (!it->is_number_integer()) throw std::invalid_argument("ttlSeconds must be an integer");
    // Values beyond int's range are out of 1..30 either way: they become the default.
    const int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > INT32_MAX ? 0 : it->get<int64_t>();
    // Narrowing -4294967291 straight to int would give 5, a valid lifetime. It becomes 0 instead,
    // which BoostDiscovery turns into 30.
    r.ttlSeconds = v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
  }
  if (auto it = j.find("locale"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("locale must be a string");
    r.locale = it->get<std::string>();
  }
}

// Picks the text by searching the lowercased error for known fragments; the first group that
// matches wins. The error's own code is tested before them, so a missing cloud address is never
// reported as a network failure.
std::string phoneBridgeCloudDiscoveryUserError(const std::optional<Error>& err, const std::string& locale) {
  const bool en = ToLower(phoneBridgePreferredLocale(locale)) == "en-us";
  std::string t;
  if (err) {
    // The message sent by the cloud API is preferred, because the service's own error names are
    // looked for in it; other errors are searched by their full text.
    auto api = cloud::AsCloudAPIError(*err);
    t = ToLower(TrimSpace(api ? api->Message : err->text()));
  }
  // The fragments must be written in lower case, since t was lowered. With no error t is empty,
  // each test fails and the generic text at the end is returned.
  auto has = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (!t.empty() && t.find(p) != std::string::npos) return true;
    }
    return false;
  };
  // The cloud address is a placeholder: a setting to make, never a failure to retry.
  if (err && err->HasCode(net::kNotConfiguredCode)) {
    return en ? "Boost discovery needs the cloud service, whose address is not configured (QUARNEL_API_BASE_URL)."
              : "增强发现需要云服务，但云服务地址未配置（QUARNEL_API_BASE_URL）。";
  }
  if (has({"timeout", "context deadline exceeded"})) {
    return en ? "Boost discovery timed out. Please try again." : "增强发现服务响应超时，请稍后再试。";
  }
  if (has({"phone_bridge_discovery_code_conflict"})) {
    return en ? "This code is temporarily occupied. Refresh the QR code and try again."
              : "当前连接码刚好被占用，请刷新二维码后再试。";
  }
  if (has({"phone_bridge_discovery_invalid"})) {
    return en ? "Boost discovery could not read this connection. Restart Phone Bridge and try again."
              : "增强发现参数无效，请重新开启手机桥后再试。";
  }
  if (has({"phone_bridge_discovery_not_found"})) {
    return en ? "No matching device was found. Make sure the other device has Boost enabled."
              : "未找到对应设备，请确认对方也开启了增强发现。";
  }
  if (has({"no such host", "connection refused", "network is unreachable", "temporary failure"})) {
    return en ? "Boost discovery service is unreachable. Please try again later."
              : "增强发现服务暂时无法连接，请稍后再试。";
  }
  return en ? "Boost discovery is temporarily unavailable. Please try again later."
            : "增强发现服务暂不可用，请稍后再试。";
}

std::vector<std::string> filterPhoneBridgeCloudDiscoveryHosts(const std::string& host,
                                                              const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    const std::string n = normalizePhoneBridgeHost(h);
    if (n.empty() || !isPrivateIPv4(n)) return;
    // Compared after normalising, so two spellings that normalise to one address count as one.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  add(host);
  for (const auto& h : hosts) add(h);
  return out;
}

// Returns whether the boost is active, its expiry text (empty when inactive) and the last error,
// which is given in both cases. The caller must hold mu_. The zero time means that no registration
// is known.
std::tuple<bool, std::string, std::string> PhoneBridgeService::cloudDiscoveryStatusLocked() {
  const bool active =
      session_ && cloudDiscoveryExpiresAt_ != SystemTime{} && cloudDiscoveryExpiresAt_ > clock_.Now();
  return {active, active ? formatSessionTime(cloudDiscoveryExpiresAt_) : std::string(),
          TrimSpace(cloudDiscoveryLastError_)};
}

// Works in three steps: copy what the request needs under the shared lock, call the cloud with no
// lock held, then store the outcome under the exclusive lock. The returned session comes from the
// snapshot taken in that last step.
Result<PhoneBridgeSession> PhoneBridgeService::BoostDiscovery(int ttlSeconds, const std::string& locale) {
  if (auto st = ensureServerRunning(); !st) return Fail(st.error());
  // 10 stays 10, while 0, -5 and 90 become 30.
  const int ttl = ttlSeconds >= 1 && ttlSeconds <= kBoostMaxTTLSeconds ? ttlSeconds : kBoostMaxTTLSeconds;
  cloud::phoneBridgeCloudDiscoveryRegisterRequest req;
  std::string userLocale;
  {
    std::shared_lock lock(mu_);
    if (!session_ || sessionExpiredLocked(&*session_)) return Fail("当前连接码已过期，请重新开启后再使用增强发现");
    // An access token or a peer means a device has already used this code, so there is nobody left
    // to find it.
    if (!TrimSpace(session_->AccessToken).empty() || peer_) return Fail("当前已有设备连接，无需开启增强发现");
    const phoneBridgeSessionState& s = *session_;
    if (TrimSpace(s.PairCode).empty() || TrimSpace(s.BindToken).empty() || s.Port <= 0) {
      return Fail("当前连接码不可用，请重新开启后再试");
    }
    // A blank request locale falls back to the session's. The result goes into the request and
    // also picks the language of the failure text below.
    userLocale = phoneBridgePreferredLocale(TrimSpace(locale).empty() ? s.Locale : TrimSpace(locale));
    req.code = s.PairCode;
    req.instanceID = instanceID_;
    req.deviceName = phoneBridgeLocalDeviceName();
    req.deviceType = "desktop";
    req.host = s.Host;
    req.hosts = phoneBridgeCloudDiscoveryHostsLocked();
    req.port = s.Port;
    req.sessionID = s.SessionID;
    req.token = s.BindToken;
    // The zero time means the session has no known expiry; the field is then left unset.
    if (s.ExpiresAt != SystemTime{}) req.expiresAt = FormatRFC3339(s.ExpiresAt);
    req.locale = userLocale;
    req.ttlSeconds = ttl;
  }
  if (!cloudClient_) return Fail(kBoostNotConfigured);
  // mu_ is released by now, so a slow cloud answer does not block the other users of the lock.
  auto registered = cloudClient_->RegisterPhoneBridgeCloudDiscovery(req);
  PhoneBridgeSnapshot snap;
  SystemTime expiresAt{};
  std::string failure;
  {
    std::unique_lock lock(mu_);
    if (registered) {
      auto parsed = ParseRFC3339(TrimSpace(registered->expiresAt));
      // If the service's expiry cannot be parsed it is counted from now: with ttl 30 at 12:00:00
      // the boost ends at 12:00:30.
      expiresAt = parsed ? *parsed : clock_.Now() + std::chrono::seconds(ttl);
      cloudDiscoveryExpiresAt_ = expiresAt;
      cloudDiscoveryLastError_.clear();
    } else {
      // Only the error is recorded. An expiry stored by an earlier registration stays, so that one
      // still counts as active until its time is up.
      failure = phoneBridgeCloudDiscoveryUserError(registered.error(), userLocale);
      cloudDiscoveryLastError_ = failure;
    }
    // Taken under the same lock as the change, so the snapshot holds this outcome; it is sent
    // after the lock is released.
    snap = snapshotLockedWithoutPreviews();
  }
  // Sent before the failure return too, so that listeners also get the snapshot taken after a
  // failed registration.
  emitState(snap);
  if (!registered) return Fail(failure);
  const std::string code = req.code;
  // Code and expiry are captured by value: the task outlives this call and uses both to recognise
  // its own registration.
  backgroundTasks_.Spawn(
      [this, code, expiresAt](std::stop_token stop) { expireCloudDiscoveryLater(code, expiresAt, stop); });
  return snap.session;
}

// Waits until the grace after the expiry has passed, then clears the stored expiry and sends the
// new state. An expiry already past is handled without sleeping.
void PhoneBridgeService::expireCloudDiscoveryLater(const std::string& code, SystemTime expiresAt,
                                                   std::stop_token stop) {
  if (TrimSpace(code).empty() || expiresAt == SystemTime{}) return;
  const SystemTime at = expiresAt + kBoostExpiryGrace;
  const SystemTime now = clock_.Now();
  // When the sleep reports false, the task ends without touching the state.
  if (at > now && !clock_.SleepFor(at - now, stop)) return;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    // A renewal or a new code makes this task stale. If a first boost ends at 12:00:30 and a
    // renewal moves the end to 12:00:50, the first task finds another expiry and leaves; the
    // renewal's own task clears it.
    if (!session_ || session_->PairCode != code || cloudDiscoveryExpiresAt_ != expiresAt) return;
    cloudDiscoveryExpiresAt_ = SystemTime{};
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
}

// Best effort: the cloud's answer is dropped, and a code or instance that is blank after
// normalising sends nothing. It calls the cloud on the caller's thread; revokeCloudDiscoveryLater
// moves that to a background task.
void PhoneBridgeService::revokeCloudDiscovery(const std::string& pairCode, const std::string& instanceID) {
  if (!cloudClient_) return;
  const std::string code = normalizePhoneBridgePairCode(pairCode);
  const std::string instance = TrimSpace(instanceID);
  if (code.empty() || instance.empty()) return;
  (void)cloudClient_->RevokePhoneBridgeCloudDiscovery(code, instance);
}

void PhoneBridgeService::revokeCloudDiscoveryLater(const std::string& pairCode, const std::string& instanceID) {
  if (!cloudClient_) return;
  // An empty instance means this program's own registration. It is resolved before the task
  // starts, and the task holds its own copies of both strings.
  const std::string instance = instanceID.empty() ? instanceID_ : instanceID;
  backgroundTasks_.Spawn([this, pairCode, instance](std::stop_token) { revokeCloudDiscovery(pairCode, instance); });
}

// Copies the cloud's answer into a discovery message, replaces its addresses with usable
// candidates and applies the same check as the LAN answers get.
Result<phoneBridgeDiscoveryMessage> PhoneBridgeService::discoverPeerByCodeCloud(const std::string& rawCode) {
  const std::string code = normalizePhoneBridgePairCode(rawCode);
  if (code.empty()) return Fail("请输入 6 位连接码");
  if (!cloudClient_) return Fail(kBoostNotConfigured);
  auto data = cloudClient_->ResolvePhoneBridgeCloudDiscovery(code, instanceID_);
  // No locale is passed in, so the failure text is fixed to Chinese.
  if (!data) return Fail(phoneBridgeCloudDiscoveryUserError(data.error(), "zh-CN"));
  phoneBridgeDiscoveryMessage m;
  m.Protocol = data->protocol;
  m.Kind = data->kind;
  m.Code = data->code;
  m.InstanceID = data->instanceID;
  m.DeviceName = data->deviceName;
  m.DeviceType = data->deviceType;
  m.Host = data->host;
  m.Port = data->port;
  m.Hosts = filterPhoneBridgeCloudDiscoveryHosts(data->host, data->hosts);
  m.SessionID = data->sessionID;
  m.Token = data->token;
  m.ExpiresAt = data->expiresAt;
  m.Locale = data->locale;
  // The answer's own host joins the candidates only when it is a private or loopback IPv4
  // address, like every other discovery answer's.
  const auto candidates =
      phoneBridgeOrderedDiscoveryCandidateHosts(phoneBridgeLocalNetworks(listInterfaces_), m.Host, m.Hosts);
  if (candidates.empty()) return Fail("增强发现返回的局域网地址不可用");
  m.Host = candidates.front();
  m.Hosts = candidates;
  // Checked after the host was replaced, so the check judges the address that will be used, along
  // with code, port, tokens and expiry.
  if (!validDiscoveryResponse(code, m, instanceID_, clock_.Now())) return Fail("增强发现返回的数据不可用");
  {
    // Guarded by its own mutex, not mu_. The entry keeps the code and instance by session id;
    // resolving the same session again overwrites it.
    std::lock_guard lock(cloudFoundMu_);
    cloudFound_[m.SessionID] = {code, m.InstanceID};
  }
  return m;
}

}  // namespace quarnel::phone_bridge
