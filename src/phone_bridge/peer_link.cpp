// A desktop joining another desktop's bridge as its terminal: finding the host by its pair
// code, binding to it, the link and its end.
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "phone_bridge/discovery_targets.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

// Also serves as a marker: connectToPeer and ConnectByCode compare error texts with it to decide
// whether to stop. It must therefore be returned exactly as it is, never wrapped in a longer
// message.
constexpr const char* kPeerBusy = "当前已有设备连接，请先断开后再连接其他设备";
constexpr const char* kPeerNotFound =
    "未找到对应设备。已尝试局域网广播、HTTP 扫描和增强发现，请确认两台电脑在同一 Wi-Fi/热点下、对方连接码未过期，并在系统提示时手动允许 Quarnel 的本地网络访问";

// The tests run in order and the first match wins, so an error naming both a timeout and a refused
// connection gives the timeout text. English is used only when the preferred locale comes out as
// en-us; any other gets the Chinese text.
std::string peerConnectUserError(const std::string& err, const std::string& locale) {
  const bool en = ToLower(phoneBridgePreferredLocale(locale)) == "en-us";
  const std::string t = ToLower(err);
  if (t.find("timeout") != std::string::npos || t.find("context deadline exceeded") != std::string::npos) {
    return en ? "Device found, but the local direct connection timed out. Make sure both devices are on the same "
                "Wi-Fi/hotspot and manually allow Quarnel local network access if the system asks."
              : "已发现设备，但本地直连超时。请确认两台设备在同一 Wi-Fi/热点下，并在系统提示时手动允许 Quarnel 的本地网络访问。";
  }
  if (t.find("connection refused") != std::string::npos) {
    return en ? "Device found, but the other Quarnel is not accepting local connections. Reopen Phone Bridge on the "
                "other device and try again."
              : "已发现设备，但对方 Quarnel 未接受本地连接。请在对方设备重新开启手机桥后再试。";
  }
  if (t.find("no route") != std::string::npos || t.find("network is unreachable") != std::string::npos) {
    return en ? "Device found, but this network cannot reach it directly. Check Wi-Fi/hotspot and local network "
                "permissions."
              : "已发现设备，但当前网络无法直连。请检查 Wi-Fi/热点与本地网络权限。";
  }
  if (t.find("该二维码已被使用") != std::string::npos || t.find("conflict") != std::string::npos) {
    return en ? "This connection code has already been used. Refresh the code on the other device and try again."
              : "该连接码已被使用，请让对方刷新连接码后再试。";
  }
  // The raw error does not reach the user: whatever matched nothing above ends in this general
  // text.
  return en ? "Device found, but the local direct connection failed. Check Wi-Fi/hotspot and local network "
              "permissions."
            : "已发现设备，但本地直连失败。请确认两台设备在同一 Wi-Fi/热点下，并在系统提示时手动允许 Quarnel 的本地网络访问。";
}

}  // namespace

void from_json(const json& j, PhoneBridgeConnectByCodeRequest& r) {
  // A missing or null key leaves the field as it was. Any other value that is not a string throws
  // with the key's name, so a code sent as the number 123456 gives "code must be a string".
  for (auto [key, field] : {std::pair{"code", &r.code}, std::pair{"locale", &r.locale}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
    *field = it->get<std::string>();
  }
}

// Only the two ports are read under mu_. The scan itself runs without the lock, against targets
// built from the hosts of the local networks and the ports derived from the configured and the
// active one.
Result<phoneBridgeDiscoveryMessage> PhoneBridgeService::discoverPeerByCodeHTTP(const std::string& code,
                                                                               std::stop_token stop) {
  int configured = 0, active = 0;
  {
    std::shared_lock lock(mu_);
    configured = config_.port;
    active = activePort_;
  }
  const auto targets = buildPhoneBridgeHTTPDiscoveryTargets(
      phoneBridgeLANScanHosts(phoneBridgeLocalNetworks(listInterfaces_)), phoneBridgeHTTPDiscoveryPorts(configured, active));
  return discoverPeerByCodeHTTPTargetsWithLimits(code, instanceID_, targets, lanScan_,
                                                 [this] { return clock_.Now(); }, stop);
}

// The list is swapped out so that the joins happen without connectTasksMu_; a ConnectByCode that
// is just handing over its racers would otherwise wait for them. All tasks are asked to stop
// before the first join, so they can wind down side by side.
void PhoneBridgeService::joinConnectTasks() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(connectTasksMu_);
    tasks.swap(connectTasks_);
  }
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

// Hosts remembered from earlier are asked first, and only then do three searches run side by side.
// Each answer is bound on the calling thread, so no two binds of one call overlap.
Result<PhoneBridgeSession> PhoneBridgeService::ConnectByCode(const std::string& rawCode, const std::string& locale) {
  // The server must be up first, because the bind request tells the host the port on which this
  // desktop can be reached.
  if (auto st = ensureServerRunning(); !st) return Fail(st.error());
  const std::string code = normalizePhoneBridgePairCode(rawCode);
  if (code.empty()) return Fail("请输入 6 位连接码");
  {
    std::shared_lock lock(mu_);
    // Refuses when this desktop is already a terminal or its own session already has an access
    // token. This is an early exit only: connectToPeerHost repeats the test under the exclusive
    // lock, since the search takes time.
    if (peer_ || (session_ && !TrimSpace(session_->AccessToken).empty())) return Fail(kPeerBusy);
    // The own code is refused only while its session is live; after it expires, the same digits no
    // longer stop the search.
    if (session_ && session_->PairCode == code && !sessionExpiredLocked(&*session_)) {
      return Fail("不能连接本机连接码，请输入另一台设备显示的连接码");
    }
  }
  std::vector<std::string> failures;
  bool anyFound = false;
  // Set when another connect or a bind made a link meanwhile: looking further is pointless.
  bool busy = false;
  auto tryAnswer = [&](const phoneBridgeDiscoveryMessage& answer) -> std::optional<PhoneBridgeSession> {
    // Set as soon as a host answers, even if the bind then fails. It decides at the end between
    // the not-found text and the collected failures.
    anyFound = true;
    auto linked = connectToPeer(locale, answer);
    if (linked) return *linked;
    // The overlap refusal is shown as it stands; every other failure by its user text.
    busy = linked.error().text() == kPeerBusy;
    failures.push_back(busy ? std::string(kPeerBusy) : peerConnectUserError(linked.error().text(), locale));
    return std::nullopt;
  };

  if (auto remembered = discoverPeerByCodeRemembered(code)) {
    // A remembered host that fails to bind does not end the call. It is not entered in tried
    // either, so the race may find it and try it again.
    if (auto s = tryAnswer(*remembered)) return *s;
    if (busy) return Fail(kPeerBusy);
  }

  // The race: each way puts one result into the queue; the first answer that binds wins and
  // the ways still running are stopped (Close stops and joins any left).
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<phoneBridgeDiscoveryMessage>> results;
  };
  // Shared ownership is needed because a slower racer may put its result after this call has
  // returned; each racer's copy of put keeps the queue alive until then.
  auto queue = std::make_shared<Queue>();
  std::stop_source raceStop;
  auto put = [queue](Result<phoneBridgeDiscoveryMessage> r) {
    std::lock_guard lock(queue->mu);
    queue->results.push_back(std::move(r));
    queue->cv.notify_one();
  };
  std::vector<std::jthread> racers;
  // The code and the stop token are captured by value for the same reason: the thread can outlive
  // this call's locals.
  racers.emplace_back([this, code, put, stop = raceStop.get_token()] { put(discoverPeerByCodeUDP(code, stop)); });
  racers.emplace_back([this, code, put, stop = raceStop.get_token()] { put(discoverPeerByCodeHTTP(code, stop)); });
  // This search takes no stop token, so raceStop does not cut it short and a later join waits
  // until it returns.
  racers.emplace_back([this, code, put] { put(discoverPeerByCodeCloud(code)); });

  std::optional<PhoneBridgeSession> linked;
  std::set<std::string> tried;  // a host found by two ways is bound once
  // The 3 must equal the number of racers, and each must put exactly one result, failure included.
  // The wait below has no timeout, so counting one too many would block forever.
  for (int taken = 0; taken < 3 && !linked && !busy; ++taken) {
    Result<phoneBridgeDiscoveryMessage> r = Fail("");
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return !queue->results.empty(); });
      r = std::move(queue->results.front());
      queue->results.pop_front();
    }
    if (!r) continue;
    // If broadcast and scan both report instance A with session S, the second "A|S" is not
    // inserted and is skipped. The same host with a new session counts as a different answer.
    const std::string key = r->InstanceID + "|" + r->SessionID;
    if (!tried.insert(key).second) continue;
    // Binding runs after the queue lock is released, so the other racers can deliver their results
    // meanwhile.
    linked = tryAnswer(*r);
  }
  // Requested whatever the outcome, before the threads are handed over, so that the searches which
  // watch the token end early.
  raceStop.request_stop();
  {
    // The racers finish in the background; Close joins them.
    std::lock_guard lock(connectTasksMu_);
    std::erase_if(connectTasks_, [](std::jthread& t) { return !t.joinable(); });
    // The threads are moved out because a jthread joins in its destructor: left in racers, they
    // would hold back the result until the slowest search is done.
    for (auto& t : racers) connectTasks_.push_back(std::move(t));
  }
  if (linked) return *linked;
  if (busy) return Fail(kPeerBusy);
  if (!anyFound) return Fail(kPeerNotFound);
  std::vector<std::string> texts;
  for (const auto& f : failures) {
    const std::string t = TrimSpace(f);
    // Equal texts are shown once, in the order they first came up: two hosts that both time out
    // give one message, not two.
    if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  }
  return Fail(JoinStrings(texts, "；"));
}

// Tries the addresses of one host in the given order. The first success ends the loop, and so does
// the busy refusal, since no other address could change that. If all fail, the error of the last
// address is returned.
Result<PhoneBridgeSession> PhoneBridgeService::connectToPeer(const std::string& locale,
                                                             const phoneBridgeDiscoveryMessage& answer) {
  const auto hosts =
      phoneBridgeOrderedDiscoveryCandidateHosts(phoneBridgeLocalNetworks(listInterfaces_), answer.Host, answer.Hosts);
  if (hosts.empty()) return Fail("没有可连接的局域网地址");
  Result<PhoneBridgeSession> last = Fail("没有可连接的局域网地址");
  for (const auto& h : hosts) {
    // Only Host differs between attempts; session, token and port stay those of the answer.
    phoneBridgeDiscoveryMessage one = answer;
    one.Host = h;
    last = connectToPeerHost(locale, one);
    if (last || last.error().text() == kPeerBusy) return last;
  }
  return last;
}

// Only the access token is required. A protocol version that is absent or not an integer keeps its
// default, and startPeerMessages runs only for version 1, so files can work on a link without
// messages.
Result<phoneBridgePeerBindAnswer> parsePhoneBridgePeerBindAnswer(std::string_view bodyText) {
  auto body = json::parse(bodyText, nullptr, false);
  if (!body.is_object()) return Fail("连接响应解析失败");
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  phoneBridgePeerBindAnswer out;
  out.accessToken = text("accessToken");
  if (TrimSpace(out.accessToken).empty()) return Fail("连接设备失败：未获得访问令牌");
  if (auto it = body.find("messageProtocolVersion"); it != body.end() && it->is_number_integer()) {
    out.messageProtocolVersion = it->get<int>();
  }
  out.messageCursor = text("messageCursor");
  return out;
}

// Gathers the request under a shared lock, talks to the host without a lock, and installs the link
// under the exclusive one. A link must not be assumed free in between, hence the second test
// before peer_ is set.
Result<PhoneBridgeSession> PhoneBridgeService::connectToPeerHost(const std::string&,
                                                                 const phoneBridgeDiscoveryMessage& answer) {
  const std::string host = normalizePhoneBridgeHost(answer.Host);
  if (host.empty()) return Fail("设备地址不可用");
  ordered_json req = ordered_json::object();
  {
    std::shared_lock lock(mu_);
    req["sid"] = answer.SessionID;
    req["token"] = answer.Token;
    req["deviceName"] = phoneBridgeLocalDeviceName();
    req["deviceType"] = "desktop";
    req["instanceId"] = instanceID_;
    // The own address and the address list are left out when empty rather than sent blank.
    if (const std::string own = TrimSpace(activeHost_); !own.empty()) req["host"] = own;
    if (auto hosts = phoneBridgeCloudDiscoveryHostsLocked(); !hosts.empty()) req["hosts"] = hosts;
    // While no active port is known, the configured one is announced: active 0 and configured 9000
    // gives 9000.
    req["port"] = activePort_ >= 1 ? activePort_ : config_.port;
    req["messageProtocolVersion"] = 1;
    req["messageDeviceId"] = messageDeviceID_;
  }
  net::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + host + ":" + std::to_string(answer.Port) + "/api/phone-bridge/session/bind";
  r.headers.Set("Content-Type", "application/json");
  r.body = req.dump();
  // The limit applies to each address, so a host with three silent addresses can take up to 24
  // seconds.
  r.timeout = std::chrono::seconds(8);
  r.connect_timeout = std::chrono::seconds(8);
  r.max_response_bytes = 1u << 20;
  r.no_proxy = true;
  auto resp = net::DoRequest(r);
  if (!resp) return Fail(Error::Wrap("连接设备失败，请确认网络可达: ", resp.error()));
  if (resp->status < 200 || resp->status > 299) return Fail(phoneBridgeHTTPErrorText(*resp));
  auto bound = parsePhoneBridgePeerBindAnswer(resp->body);
  if (!bound) return Fail(bound.error());
  std::string deviceName = TrimSpace(answer.DeviceName);
  if (deviceName.empty()) deviceName = "Quarnel Desktop";

  const SystemTime now = clock_.Now();
  PhoneBridgeSnapshot snap;
  phoneBridgePeerState link;
  link.SessionID = answer.SessionID;
  link.AccessToken = bound->accessToken;
  link.Host = host;
  link.Port = answer.Port;
  link.DeviceName = deviceName;
  link.CreatedAt = now;
  link.LastSeenAt = now;
  link.MessageProtocolVersion = bound->messageProtocolVersion;
  link.MessageCursor = bound->messageCursor;
  bool installed = false;
  {
    std::unique_lock lock(mu_);
    // Another connect or a bind may have finished meanwhile: one link at most.
    if (!peer_ && !(session_ && !TrimSpace(session_->AccessToken).empty())) {
      peer_ = link;
      installed = true;
      // This bound is the discovery answer and hides the bind answer of the same name. Its Host is
      // replaced by the address that worked, so that is the one remembered.
      phoneBridgeDiscoveryMessage bound = answer;
      bound.Host = host;
      (void)rememberKnownDeviceLocked(now, bound);  // a failed save keeps the list in memory
      snap = snapshotLockedWithoutPreviews();
    }
  }
  if (!installed) {
    // The host just bound us: tell it that this terminal leaves.
    disconnectPhoneBridgePeer(link);
    return Fail(kPeerBusy);
  }
  emitConnected(deviceName, "desktop");
  emitState(snap);
  // Started only once peer_ is set and mu_ is released: the tasks look for this link in peer_ and
  // would end at once if it were not there.
  startPeerTasks(link.SessionID, link.AccessToken);
  return snap.session;
}

// Ends the link only if it is still the one named, so a late call from an old task cannot drop a
// newer link. A second call for the same link finds nothing and sends no events. The host is not
// told; disconnectPhoneBridgePeer does that.
void PhoneBridgeService::clearPeerConnection(const std::string& sessionID, const std::string& accessToken) {
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    if (!peer_ || !peer_->same(sessionID, accessToken)) return;
    if (peerMessagesCancel_) {
      // request_stop runs the registered stop callbacks on this thread, while mu_ is held. Such a
      // callback must therefore not lock mu_; the one in peerMessageLoop only closes the socket.
      peerMessagesCancel_();
      peerMessagesCancel_ = nullptr;
    }
    // The sets of downloaded and visible file ids live in the link and go with it. The download
    // loop notices the missing link at its next check.
    peer_.reset();
    snap = snapshotLockedWithoutPreviews();
  }
  emit("phone-bridge:disconnected", json::object());
  emitState(snap);
}

// A best-effort notice: the result is ignored, and a link lacking any needed part is passed over
// silently. It can block for up to 3 seconds, so call it without mu_.
void PhoneBridgeService::disconnectPhoneBridgePeer(const phoneBridgePeerState& peer) {
  const std::string sid = TrimSpace(peer.SessionID);
  const std::string token = TrimSpace(peer.AccessToken);
  const std::string host = TrimSpace(peer.Host);
  const int port = peer.Port;
  if (sid.empty() || token.empty() || host.empty() || port < 1) return;
  net::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + host + ":" + std::to_string(port) + "/api/phone-bridge/session/disconnect?sid=" +
          net::QueryEscape(sid);
  r.headers.Set("Authorization", "Bearer " + token);
  r.timeout = std::chrono::seconds(3);
  r.connect_timeout = std::chrono::seconds(3);
  r.no_proxy = true;
  (void)net::DoRequest(r);
}

}  // namespace quarnel::phone_bridge
