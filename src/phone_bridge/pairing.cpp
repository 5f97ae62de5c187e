// Pairing sessions: making and replacing them, their public record, binding, ping and
// disconnect.
#include <fmt/format.h>

#include <limits>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/strings.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/lan_server.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/qr_code.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

// The deadline applies to an unbound session; once a phone has bound, the session outlives its QR
// code. A null session also yields false, so callers must check for a missing session themselves.
// The comparison is strict: at exactly ExpiresAt the code still works.
bool PhoneBridgeService::sessionExpiredLocked(const phoneBridgeSessionState* s) {
  if (s == nullptr || s->ExpiresAt == SystemTime{} || s->bound()) return false;
  return clock_.Now() > s->ExpiresAt;
}

// A task lives for the configured minutes, but no longer than the QR code while nobody has bound.
// With a TTL of 30 minutes and a code that has 2 minutes left, the task gets 2; after binding, a
// new task gets the full 30. If the unbound session has already expired, the returned time lies in
// the past.
SystemTime PhoneBridgeService::sendTaskExpiryLocked() {
  SystemTime expiry = clock_.Now() + std::chrono::minutes(config_.sendTaskTTLMinute);
  if (session_ && !session_->bound() && session_->ExpiresAt != SystemTime{} && session_->ExpiresAt < expiry) {
    expiry = session_->ExpiresAt;
  }
  return expiry;
}

// Builds the public record from the settings, the own session and the joined peer. The caller
// holds mu_; a shared lock is enough, as in handlePing, because nothing is changed here.
PhoneBridgeSession PhoneBridgeService::sessionSnapshotLocked() {
  PhoneBridgeSession out;
  const bool running = serverRunningLocked();
  const std::string failure = TrimSpace(lastError_);
  out.hasTransferCapabilities = true;
  out.transferCapabilities.maxFileBytes = phoneBridgeMaxFileBytes(config_);
  // While disabled, the record stops at status, error text, host and port: an existing session
  // shows through nothing but its port, so its codes and QR link stay out.
  if (!config_.enabled) {
    out.status = "disconnected";
    out.errorMessage = failure;
    out.host = TrimSpace(activeHost_);
    out.port = activePort_;
    if (session_ && session_->Port > 0) out.port = session_->Port;
    return out;
  }
  if (!session_) {
    out.status = failure.empty() ? "waiting" : "error";
    out.errorMessage = failure;
    out.host = TrimSpace(activeHost_);
    // Until the server has a port of its own, the configured one is shown.
    out.port = activePort_ >= 1 ? activePort_ : config_.port;
    return out;
  }
  const phoneBridgeSessionState& s = *session_;
  // With a peer set, this side has joined another device: status, role, creation time and device
  // fields describe that link, while session id, host, codes and expiry further down still come
  // from the own session.
  if (peer_) {
    const phoneBridgePeerState& p = *peer_;
    // A failure text turns the status to "error" only while the server is down. If it runs, the
    // link keeps its status and the text is still passed on in errorMessage.
    out.status = !failure.empty() && !running ? "error" : "connected";
    out.deviceName = p.DeviceName;
    out.deviceType = TrimSpace(p.DeviceType).empty() ? "desktop" : p.DeviceType;
    out.peerHost = p.Host;
    out.peerPort = p.Port;
    out.role = TrimSpace(p.Role).empty() ? "terminal" : p.Role;
    out.createdAt = FormatRFC3339Nano(p.CreatedAt);
    out.textMessagesSupported = p.MessageProtocolVersion == 1;
  } else {
    const SystemTime now = clock_.Now();
    // The order matters: an active transfer is a special case of a bound session, so it is tested
    // first. "sleeping" means an unbound session whose QR code has run out.
    if (s.bound() && s.TransferUntil != SystemTime{} && s.TransferUntil > now) out.status = "transferring";
    else if (s.bound()) out.status = "connected";
    else if (sessionExpiredLocked(&s)) out.status = "sleeping";
    else out.status = "waiting";
    if (!failure.empty() && !running) out.status = "error";
    out.deviceName = s.DeviceName;
    out.deviceType = s.DeviceType;
    out.peerHost = s.PeerHost;
    out.peerPort = s.PeerPort;
    out.role = TrimSpace(s.Role).empty() ? "host" : s.Role;
    out.createdAt = formatSessionTime(s.CreatedAt);
    out.textMessagesSupported = s.MessageProtocolVersion == 1;
  }
  out.sessionId = s.SessionID;
  out.errorMessage = failure;
  out.host = s.Host;
  out.port = s.Port >= 1 ? s.Port : config_.port;
  out.targetAppId = s.TargetAppID;
  out.expiresAt = formatSessionTime(s.ExpiresAt);
  out.pairCode = s.PairCode;
  out.pairCodeExpiresAt = formatSessionTime(s.PairCodeExpiresAt);
  std::tie(out.cloudDiscoveryActive, out.cloudDiscoveryExpiresAt, out.cloudDiscoveryError) =
      cloudDiscoveryStatusLocked();
  out.qrUrl = s.QRURL;
  out.qrDataUrl = s.QRDataURL;
  return out;
}

// Replaces session_ with a fresh, unbound one and returns its public record. The caller holds mu_
// exclusively. The ids and the pair code are made before session_ is assigned, so if one of them
// fails the old session stays in place, though its streams have ended and its wrong-code counts
// are cleared.
Result<PhoneBridgeSession> PhoneBridgeService::createSessionLocked(const std::string& targetAppID,
                                                                   const std::vector<std::string>& acceptTypes,
                                                                   int maxFiles, const std::string& locale) {
  // The phone page reconnects its stream with the new session.
  endMessageStreamsLocked();
  // The counts belong to the old pair code; without this, discovery closed by wrong guesses would
  // stay closed for the new code too.
  pairCodeLimiter_.reset();
  std::string host = TrimSpace(activeHost_);
  if (host.empty()) host = detectHost();
  const int port = activePort_ >= 1 ? activePort_ : config_.port;
  const SystemTime now = clock_.Now();
  const SystemTime expires = now + std::chrono::seconds(config_.qrCodeTTLSeconds);

  auto sessionID = randomID("pb_sess");
  if (!sessionID) return Fail(sessionID.error());
  auto bindToken = randomID("pb_token");
  if (!bindToken) return Fail(bindToken.error());
  auto pairCode = generatePhoneBridgePairCode();
  if (!pairCode) return Fail(pairCode.error());

  // A blank locale falls back to the configured one, and either passes through the same choice the
  // phone page uses.
  const std::string chosenLocale =
      phoneBridgePreferredLocale(TrimSpace(locale).empty() ? config_.locale : TrimSpace(locale));
  // handleMobilePage reads these three query values back and hands them to the page, which needs
  // sid and token to bind.
  const std::string qrURL = fmt::format("http://{}:{}/mobile?locale={}&sid={}&token={}", host, port,
                                        net::QueryEscape(chosenLocale), net::QueryEscape(*sessionID),
                                        net::QueryEscape(*bindToken));
  auto qrDataURL = generatePhoneBridgeQRCodeDataURL(qrURL);

  phoneBridgeSessionState s;
  s.SessionID = *sessionID;
  s.BindToken = *bindToken;
  s.Host = host;
  s.Port = port;
  s.Locale = chosenLocale;
  s.Role = "host";
  s.TargetAppID = TrimSpace(targetAppID);
  s.CreatedAt = now;
  s.ExpiresAt = expires;
  s.PairCode = *pairCode;
  s.PairCodeExpiresAt = expires;
  s.AcceptTypes = uniqueTrimmedStrings(acceptTypes);
  s.MaxFiles = maxFiles;
  s.QRURL = qrURL;
  // A failed QR image does not fail the session: the picture stays empty and the link and the pair
  // code can still be used.
  s.QRDataURL = qrDataURL ? *qrDataURL : std::string();
  // The whole state is swapped at once, so whatever was not set above, such as the access token
  // and the file lists, does not carry over from the old session.
  session_ = std::move(s);
  // A cloud registration of the old pair code is forgotten here; the callers that must
  // revoke it took it out first.
  cloudDiscoveryExpiresAt_ = SystemTime{};
  cloudDiscoveryLastError_.clear();
  return sessionSnapshotLocked();
}

// Absent or null keys keep their defaults and unknown keys are ignored. The first value of the
// wrong type refuses the whole request and names its key.
Result<PhoneBridgeCreateSessionRequest> PhoneBridgeCreateSessionRequest::fromJSON(const json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal into PhoneBridgeCreateSessionRequest");
  PhoneBridgeCreateSessionRequest r;
  auto refuse = [](const char* key) {
    return Fail(fmt::format("json: cannot unmarshal the value of {} into PhoneBridgeCreateSessionRequest", quote(key)));
  };
  auto present = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  for (auto [key, field] : {std::pair{"targetAppId", &r.targetAppId}, std::pair{"locale", &r.locale}}) {
    if (const json* v = present(key)) {
      if (!v->is_string()) return refuse(key);
      *field = v->get<std::string>();
    }
  }
  if (const json* v = present("acceptTypes")) {
    if (!v->is_array()) return refuse("acceptTypes");
    for (const json& item : *v) {
      if (!item.is_string()) return refuse("acceptTypes");
      r.acceptTypes.push_back(item.get<std::string>());
    }
  }
  if (const json* v = present("maxFiles")) {
    if (!v->is_number_integer()) return refuse("maxFiles");
    // Unsigned values are compared as unsigned first, since a conversion to int64_t would wrap:
    // 18446744073709551615 would become -1 and slip through the range check. Negative values are
    // accepted here, and CreateSession raises them to 0.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(std::numeric_limits<int>::max())
                                : (v->get<int64_t>() < std::numeric_limits<int>::min() ||
                                   v->get<int64_t>() > std::numeric_limits<int>::max())) {
      return refuse("maxFiles");
    }
    r.maxFiles = static_cast<int>(v->get<int64_t>());
  }
  return r;
}

// The server is started before mu_ is taken, because the session's link needs its host and port.
// Events and the cloud revocation follow after the lock is released, working from the copies taken
// under it.
Result<PhoneBridgeSession> PhoneBridgeService::CreateSession(const PhoneBridgeCreateSessionRequest& req) {
  if (auto st = ensureServerRunning(); !st) return Fail(st.error());
  PhoneBridgeSnapshot snap;
  Result<PhoneBridgeSession> made;
  std::string revokeCode;
  {
    std::unique_lock lock(mu_);
    // Must come before createSessionLocked, which wipes the registration's expiry and would leave
    // nothing to revoke.
    revokeCode = takeCloudRegistrationLocked();
    made = createSessionLocked(TrimSpace(req.targetAppId), uniqueTrimmedStrings(req.acceptTypes),
                               std::max(0, req.maxFiles), req.locale);
    snap = snapshotLockedWithoutPreviews();
  }
  if (!made) return Fail(made.error());
  emitState(snap);
  if (!revokeCode.empty()) revokeCloudDiscoveryLater(revokeCode);
  return made;
}

// Ends the link in either direction, to a joined peer or from a bound phone, and puts a new
// session in its place, so that the old tokens and QR code no longer match.
Result<PhoneBridgeSession> PhoneBridgeService::Disconnect() {
  PhoneBridgeSnapshot snap;
  Result<PhoneBridgeSession> made;
  std::optional<phoneBridgePeerState> oldPeer;
  std::string revokeCode;
  {
    std::unique_lock lock(mu_);
    if (peerMessagesCancel_) {
      // Runs with mu_ held, so the callback must not take mu_ itself.
      peerMessagesCancel_();
      peerMessagesCancel_ = nullptr;
    }
    // While disabled, the peer is dropped and a bare record returned: no new session is made and
    // no event is sent.
    if (!config_.enabled) {
      peer_.reset();
      PhoneBridgeSession only;
      only.status = "disconnected";
      return only;
    }
    // The copy outlives the reset below, because the peer is told after the lock is released.
    if (peer_) oldPeer = *peer_;
    peer_.reset();
    std::string targetAppID;
    std::vector<std::string> acceptTypes;
    int maxFiles = 0;
    if (session_) {
      // Copied out before createSessionLocked overwrites session_, so the target app, accepted
      // types and file limit survive the disconnect. The locale does not: it comes from the
      // settings again.
      targetAppID = session_->TargetAppID;
      acceptTypes = session_->AcceptTypes;
      maxFiles = session_->MaxFiles;
    }
    revokeCode = takeCloudRegistrationLocked();
    made = createSessionLocked(targetAppID, acceptTypes, maxFiles, config_.locale);
    snap = snapshotLockedWithoutPreviews();
  }
  if (!made) return Fail(made.error());
  if (oldPeer) disconnectPhoneBridgePeer(*oldPeer);
  if (!revokeCode.empty()) revokeCloudDiscoveryLater(revokeCode);
  emit("phone-bridge:disconnected", json::object());
  emitState(snap);
  return made;
}

void PhoneBridgeService::emitConnected(const std::string& deviceName, const std::string& deviceType) {
  emit("phone-bridge:connected", json{{"deviceName", deviceName}, {"deviceType", normalizePhoneBridgeDeviceType(deviceType)}});
}

namespace {

ordered_json downloadItemsJSON(const std::vector<phoneBridgeDownloadItem>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.toJSON());
  return out;
}

// The bind request's fields; a field of the wrong type fails the whole request as a JSON
// reader of the record would.
struct BindRequest {
  std::string sid, token, deviceName, deviceType, messageDeviceId;
  int messageProtocolVersion = 0;
};

// A null body counts as an empty request, which handleBind then refuses with 404 for its blank sid
// if the bridge is enabled. All failures share one text, without naming the key.
Result<BindRequest> decodeBindRequest(const json& j) {
  BindRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("请求格式不正确");
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // With a null out the value is checked and dropped, as for port.
  auto integer = [&](const char* key, int* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    const auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    if (out != nullptr) *out = static_cast<int>(v);
    return true;
  };
  // instanceId and host are checked for their type but not kept here; handleBind passes the raw
  // body on to rememberBoundDevice.
  std::string ignored;
  bool ok = text("sid", r.sid) && text("token", r.token) && text("deviceName", r.deviceName) &&
            text("deviceType", r.deviceType) && text("instanceId", ignored) && text("host", ignored) &&
            integer("port", nullptr) && integer("messageProtocolVersion", &r.messageProtocolVersion) &&
            text("messageDeviceId", r.messageDeviceId);
  if (auto it = j.find("hosts"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_array();
    // ok can only fall from true to false in this loop, so a value that is not an array stays
    // refused whatever it holds. An empty array passes.
    for (const auto& h : *it) ok = ok && h.is_string();
  }
  if (!ok) return Fail("请求格式不正确");
  return r;
}

}  // namespace

// Exchanges the QR code's sid and token for an access token. Checking and binding happen under one
// exclusive lock, so when two phones send the same code at once, one is bound and the other gets
// 409.
void PhoneBridgeRoutes::handleBind(PhoneBridgeService& s, const net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = readPhoneBridgeJSON(req);
  if (!body) {
    writePhoneBridgeError(w, 400, body.error().text());
    return;
  }
  auto decoded = decodeBindRequest(*body);
  if (!decoded) {
    writePhoneBridgeError(w, 400, decoded.error().text());
    return;
  }
  BindRequest& in = *decoded;
  const std::string sid = TrimSpace(in.sid);
  const std::string token = TrimSpace(in.token);
  std::string deviceName = TrimSpace(in.deviceName);
  if (deviceName.empty()) deviceName = phoneBridgeDeviceNameFromUserAgent(req.headers.Get("User-Agent"));
  std::string deviceType = normalizePhoneBridgeDeviceType(in.deviceType);
  if (deviceType.empty()) deviceType = "phone";
  // The address is taken from the connection, not from the host the body may claim.
  const std::string peerHost = hostFromRemoteAddr(req.remote_addr);
  const SystemTime at = s.clock_.Now();

  ordered_json answer;
  PhoneBridgeSnapshot snap;
  std::string revokeCode;
  int failStatus = 0;
  std::string failText;
  // Refusals are decided under the lock and written after it is released.
  [&] {
    std::unique_lock lock(s.mu_);
    if (!s.config_.enabled) {
      failStatus = 403, failText = "Phone Bridge 尚未启用";
      return;
    }
    if (!s.session_ || sid.empty() || s.session_->SessionID != sid) {
      failStatus = 404, failText = "会话不存在或已失效";
      return;
    }
    phoneBridgeSessionState& session = *s.session_;
    // A bound session does not count as expired, so a used code gets the 409 below however old it
    // is, and 410 is left for codes nobody used in time.
    if (s.sessionExpiredLocked(&session)) {
      failStatus = 410, failText = "二维码已过期，请刷新后重试";
      return;
    }
    if (!ConstantTimeEqual(token, session.BindToken)) {
      failStatus = 401, failText = "连接令牌无效";
      return;
    }
    if (session.bound()) {
      failStatus = 409, failText = "该二维码已被使用，请刷新二维码";
      return;
    }
    // Both random ids are made before any session field is written; if one fails, the session
    // stays unbound and the same QR code can be tried again.
    auto access = randomID("pb_access");
    if (!access) {
      failStatus = 500, failText = access.error().text();
      return;
    }
    std::string senderID = in.messageDeviceId;
    // A sender id the phone brings along is kept when it passes the check against this device's
    // own id, so a returning phone can go on under the same id; otherwise it gets a fresh one.
    if (!acceptableMessageDeviceID(senderID, s.messageDeviceID_)) {
      auto fresh = randomID("pb_sender");
      if (!fresh) {
        failStatus = 500, failText = fresh.error().text();
        return;
      }
      senderID = *fresh;
    }
    session.AccessToken = *access;
    session.DeviceName = deviceName;
    session.DeviceType = deviceType;
    session.PeerHost = peerHost;
    session.PeerPort = 0;
    session.Role = "host";
    session.MessageProtocolVersion = in.messageProtocolVersion;
    session.MessageSenderID = senderID;

    answer = ordered_json::object();
    // This is the version spoken here, not an echo. A phone that sent none is stored with 0, and
    // the session record below then reports textMessagesSupported as false.
    answer["messageProtocolVersion"] = 1;
    answer["messageSenderId"] = senderID;
    answer["messageCursor"] = s.messageCursorLocked(session.SessionID);
    answer["accessToken"] = session.AccessToken;
    // Taken after the fields above are set, so the phone receives its session as already bound,
    // with cursor and file lists from the same moment.
    answer["session"] = s.sessionSnapshotLocked().toJSON();
    answer["downloads"] = downloadItemsJSON(s.sessionFileItemsLocked(session.DownloadableFileIDs));
    answer["uploads"] = downloadItemsJSON(s.sessionFileItemsLocked(session.UploadedFileIDs));
    // Once bound, the pair code has no further use, so its cloud registration is taken out here
    // and revoked after the answer is written.
    revokeCode = s.takeCloudRegistrationLocked();
    snap = s.snapshotLockedWithoutPreviews();
  }();
  if (failStatus != 0) {
    writePhoneBridgeError(w, failStatus, failText);
    return;
  }
  s.markClearedDownloadItems(answer["downloads"], answer["uploads"], sid);
  // The phone's answer goes out first, so remembering the device, revoking the code and sending
  // events do not delay it.
  writePhoneBridgeJSON(w, 200, answer);
  s.rememberBoundDevice(*body, peerHost, at);
  if (!revokeCode.empty()) s.revokeCloudDiscoveryLater(revokeCode);
  s.emitConnected(deviceName, deviceType);
  s.emitState(snap);
}

// Answers a bound phone with the current session and file lists, the same parts handleBind sends
// first.
void PhoneBridgeRoutes::handlePing(PhoneBridgeService& s, const SessionAuthorization& auth, net::ResponseWriter& w) {
  ordered_json answer = ordered_json::object();
  {
    std::shared_lock lock(s.mu_);
    // Authorization came earlier and without this lock, so the session may have been replaced by
    // CreateSession or Disconnect since; id and access token are compared again before anything is
    // read from it.
    const bool live = s.config_.enabled && s.session_ && auth.session &&
                      s.session_->SessionID == auth.session->SessionID &&
                      s.session_->AccessToken == auth.session->AccessToken && !s.sessionExpiredLocked(&*s.session_);
    if (!live) {
      // Released before writing, so a slow reader does not keep others waiting for mu_.
      lock.unlock();
      writePhoneBridgeError(w, 410, "会话不存在或已失效");
      return;
    }
    answer["session"] = s.sessionSnapshotLocked().toJSON();
    answer["downloads"] = downloadItemsJSON(s.sessionFileItemsLocked(s.session_->DownloadableFileIDs));
    answer["uploads"] = downloadItemsJSON(s.sessionFileItemsLocked(s.session_->UploadedFileIDs));
  }
  // auth.session is known to be set here, since live required it.
  s.markClearedDownloadItems(answer["downloads"], answer["uploads"], auth.session->SessionID);
  writePhoneBridgeJSON(w, 200, answer);
}

// The answer carries the session that replaced the old one, not the one just ended; while the
// bridge is disabled it is the bare "disconnected" record, still with 200.
void PhoneBridgeRoutes::handleRemoteDisconnect(PhoneBridgeService& s, net::ResponseWriter& w) {
  auto session = s.Disconnect();
  if (!session) {
    writePhoneBridgeError(w, 500, session.error().text());
    return;
  }
  ordered_json answer = ordered_json::object();
  answer["session"] = session->toJSON();
  writePhoneBridgeJSON(w, 200, answer);
}

}  // namespace quarnel::phone_bridge
