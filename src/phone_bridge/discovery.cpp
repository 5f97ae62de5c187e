// The discovery responder of the LAN server's lifetime, the answer it shares with the resolve
// route, and the UDP query of a joining desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/constant_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "phone_bridge/discovery_targets.h"
#include "phone_bridge/discovery_udp.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/lan_server.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

// The responder's socket and its read loop; Close wakes the loop, joins it and closes the
// socket. Datagrams are answered in arrival order on the loop's thread: an answer is built
// under the service's read lock from memory and the interface list, so none holds up the
// next for long, and no task outlives the server stop.
class discoveryResponder final : public PhoneBridgeService::Closer {
 public:
  using Answer = std::function<std::optional<phoneBridgeDiscoveryMessage>(const phoneBridgeDiscoveryMessage&,
                                                                          const std::string&)>;
  // Takes ownership of both descriptors. The thread starts in the body, once the members it reads
  // are initialised.
  discoveryResponder(int fd, int wake, Answer answer) : fd_(fd), wake_(wake), answer_(std::move(answer)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~discoveryResponder() override { Close(); }

  // The order is fixed: wake the loop, join it, then close the descriptors. Closed earlier, their
  // numbers could be reused while the loop still polls them. It must not be called from the loop's
  // own thread, which would then join itself, nor from two threads at once, as closed_ has no
  // lock.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // An eventfd takes an eight-byte counter; adding 1 makes it readable, which ends the poll.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

 private:
  void loop() {
    // A datagram longer than this buffer is cut to its size by recvfrom.
    std::vector<char> buf(kPhoneBridgeDiscoveryDatagramBytes);
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // No timeout: the thread sleeps until a datagram or the wake event arrives.
      const int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the socket, so a stop wins over datagrams still waiting.
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) {
        // An error state without data would make poll return at once again and again, so the loop
        // ends.
        if (p[0].revents != 0) return;
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      // Linux may report a datagram as readable and then discard it, for example on a bad
      // checksum. A blocking read would then hang and Close would wait in join, hence
      // MSG_DONTWAIT.
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      handle(from, std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }

  // Answers one datagram or drops it silently. The sender's address serves three times: as the
  // source for the wrong-code limiter, to choose the host named in the answer, and as the
  // destination.
  void handle(const sockaddr_in& from, std::string_view datagram) {
    auto m = phoneBridgeDiscoveryMessageFromJSON(datagram);
    // Taking only "query" keeps two responders from answering each other's responses.
    if (!m || m->Protocol != kPhoneBridgeDiscoveryProtocol || m->Kind != "query") return;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    auto answer = answer_(*m, ip);
    if (!answer) return;
    // The session's host may lie on another network than the asker, so the address found for this
    // remote replaces it; if none is found, the session's host stays.
    const std::string facing = detectPhoneBridgeHostForRemote(ip);
    if (!facing.empty()) answer->Host = facing;
    const std::string out = phoneBridgeDiscoveryMessageToJSON(*answer).dump();
    (void)::sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  }

  const int fd_;
  const int wake_;
  const Answer answer_;
  // Makes the destructor's Close do nothing after an explicit one; otherwise the descriptors would
  // be closed twice.
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

// Returns null on each failure, including a port outside 1..65535, and closes what it opened
// before.
std::unique_ptr<PhoneBridgeService::Closer> PhoneBridgeService::startDiscoveryListener() {
  if (discoveryPort_ < 1 || discoveryPort_ > 65535) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(discoveryPort_));
  // Accepts a dotted IPv4 address only; a host name or an IPv6 address gives no responder.
  if (inet_pton(AF_INET, listenAddress_.c_str(), &addr.sin_addr) != 1) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // No address reuse: one bridge per machine holds the port. Without it the server runs
  // without a responder.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  enablePhoneBridgeUDPBroadcast(fd);
  // Starts at 0, so it is not readable until Close writes to it.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return nullptr;
  }
  // From here the responder owns both descriptors. Its callback holds this, so the responder must
  // be closed before the service goes away.
  return std::make_unique<discoveryResponder>(
      fd, wake, [this](const phoneBridgeDiscoveryMessage& q, const std::string& source) {
        return discoveryResponse(q.Code, q.InstanceID, source);
      });
}

// The order is one of preference: the session's host, the active host, then the interfaces'
// addresses. A repeat keeps its earlier place. Needs mu_ held, shared being enough, and works
// without a session.
std::vector<std::string> PhoneBridgeService::phoneBridgeCloudDiscoveryHostsLocked() {
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    const std::string n = normalizePhoneBridgeHost(h);
    if (n.empty() || !isPrivateIPv4(n)) return;
    for (const auto& e : out) {
      if (e == n) return;
    }
    out.push_back(n);
  };
  if (session_) add(session_->Host);
  add(activeHost_);
  for (const auto& h : phoneBridgeLocalPrivateHosts(listInterfaces_)) add(h);
  return out;
}

// The single answer behind both the UDP responder and the HTTP resolve route, so both refuse in
// the same cases and count wrong codes in one limiter. It takes mu_ itself; the caller must not
// hold it.
std::optional<phoneBridgeDiscoveryMessage> PhoneBridgeService::discoveryResponse(std::string_view code,
                                                                                 std::string_view askingInstanceID,
                                                                                 std::string_view source) {
  const std::string normalized = normalizePhoneBridgePairCode(code);
  if (normalized.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const std::string asking = TrimSpace(askingInstanceID);
  // A broadcast query can come back to its sender, which must not find itself. A query without an
  // instance id goes on.
  if (!asking.empty() && asking == instanceID_) return std::nullopt;
  // Once a device is bound the session has an access token, and the code is no longer answered.
  if (!config_.enabled || !session_ || sessionExpiredLocked(&*session_) || !TrimSpace(session_->AccessToken).empty()) {
    return std::nullopt;
  }
  // Every other refusal above holds whatever the code; the limiter counts the wrong ones.
  if (!pairCodeLimiter_.admit(source, normalized, session_->PairCode)) return std::nullopt;
  std::string host = TrimSpace(session_->Host);
  if (host.empty()) host = TrimSpace(activeHost_);
  if (host.empty() || session_->Port <= 0) return std::nullopt;
  phoneBridgeDiscoveryMessage m;
  m.Protocol = kPhoneBridgeDiscoveryProtocol;
  m.Kind = "response";
  m.Code = normalized;
  m.InstanceID = instanceID_;
  m.DeviceName = phoneBridgeLocalDeviceName();
  m.DeviceType = "desktop";
  m.Host = host;
  m.Port = session_->Port;
  m.Hosts = phoneBridgeCloudDiscoveryHostsLocked();
  m.SessionID = session_->SessionID;
  // The token lets the asker bind, so it is filled in only after the limiter has admitted the
  // code.
  m.Token = session_->BindToken;
  m.ExpiresAt = formatSessionTime(session_->ExpiresAt);
  m.Locale = session_->Locale;
  return m;
}

// The code must already be normalised: validDiscoveryResponse normalises the answer's code and
// compares it with this one unchanged.
Result<phoneBridgeDiscoveryMessage> PhoneBridgeService::discoverPeerByCodeUDP(const std::string& code,
                                                                              std::stop_token stop) {
  phoneBridgeDiscoveryMessage q;
  q.Protocol = kPhoneBridgeDiscoveryProtocol;
  q.Kind = "query";
  q.Code = code;
  q.InstanceID = instanceID_;
  q.DeviceName = phoneBridgeLocalDeviceName();
  q.DeviceType = "desktop";
  // A target function set on the service replaces the targets worked out from the interfaces.
  const auto targets = udpQueryTargets_ ? udpQueryTargets_() : phoneBridgeUDPDiscoveryTargets(listInterfaces_);
  return queryPhoneBridgeDiscoveryUDP(q, targets, discoveryPort_,
                                      [this, &code](const phoneBridgeDiscoveryMessage& m) {
                                        return validDiscoveryResponse(code, m, instanceID_, clock_.Now());
                                      },
                                      kPhoneBridgeUDPQueryTime, kPhoneBridgeUDPQueryCycle, stop);
}

// Each refusal gives the same 404, so the asker does not learn whether the code was wrong, expired
// or already used.
void PhoneBridgeRoutes::handleDiscoveryResolve(PhoneBridgeService& s, const net::HttpRequest& req,
                                               net::ResponseWriter& w) {
  const std::string source = hostFromRemoteAddr(req.remote_addr);
  auto answer = s.discoveryResponse(TrimSpace(req.Query("code")), TrimSpace(req.Query("instanceId")), source);
  if (!answer) {
    writePhoneBridgeError(w, 404, "连接码不存在或已过期");
    return;
  }
  // The host the asker named in its request takes the place of the session's, as it is the one by
  // which the asker addressed this server.
  const std::string host = normalizePhoneBridgeHost(hostFromRemoteAddr(req.host));
  if (!host.empty()) answer->Host = host;
  writePhoneBridgeJSON(w, 200, phoneBridgeDiscoveryMessageToJSON(*answer));
}

}  // namespace quarnel::phone_bridge

namespace quarnel::phone_bridge {

// Memory changes first, then the list is saved, so a failed save still leaves the device in the
// list. Needs mu_ held exclusively.
Status PhoneBridgeService::upsertKnownDeviceLocked(const phoneBridgeKnownDevice& device) {
  knownDevices_ = upsertPhoneBridgeKnownDevice(knownDevices_, device, clock_.Now());
  return saveKnownDevicesLocked();
}

// The joining side's counterpart of rememberBoundDevice: it records the desktop that was found,
// with its addresses in the order they should be tried. Needs mu_ held exclusively.
Status PhoneBridgeService::rememberKnownDeviceLocked(SystemTime connectedAt, const phoneBridgeDiscoveryMessage& answer) {
  phoneBridgeKnownDevice d;
  d.InstanceID = answer.InstanceID;
  d.DeviceName = answer.DeviceName;
  d.DeviceType = answer.DeviceType;
  d.Host = TrimSpace(answer.Host);
  d.Hosts = phoneBridgeOrderedDiscoveryCandidateHosts(phoneBridgeLocalNetworks(listInterfaces_), answer.Host,
                                                      answer.Hosts);
  // Clamped before narrowing, since 4294989149 would otherwise become 21853 as an int. A port that
  // is too large becomes 65536, which is still outside the valid range.
  d.Port = static_cast<int>(std::clamp<int64_t>(answer.Port, 0, 65536));
  d.LastConnectedAt = formatSessionTime(connectedAt);
  return upsertKnownDeviceLocked(d);
}

// The host side: a desktop that bound is remembered at the address its bind came from, then
// the addresses it named. Runs on the bind's own handler thread after the answer was written.
void PhoneBridgeService::rememberBoundDevice(const json& bindRequest, const std::string& peerHost, SystemTime at) {
  if (!bindRequest.is_object()) return;
  // A missing or non-string field reads as empty, so one malformed field does not keep the device
  // from being remembered.
  auto text = [&](const char* key) {
    auto it = bindRequest.find(key);
    return it != bindRequest.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
  };
  if (normalizePhoneBridgeDeviceType(text("deviceType")) != "desktop") return;
  int64_t port = 0;
  if (auto it = bindRequest.find("port"); it != bindRequest.end() && it->is_number_integer()) port = it->get<int64_t>();
  // A missing or non-integer port stays 0 and ends here: without a port the device could not be
  // probed later.
  if (port <= 0) return;
  phoneBridgeKnownDevice d;
  d.InstanceID = text("instanceId");
  d.DeviceName = text("deviceName");
  d.DeviceType = "desktop";
  d.Host = TrimSpace(peerHost);
  d.Hosts = {d.Host, text("host")};
  if (auto it = bindRequest.find("hosts"); it != bindRequest.end() && it->is_array()) {
    for (const auto& h : *it) {
      // Entries that are not strings are skipped, whereas phoneBridgeDiscoveryMessageFromJSON
      // rejects the whole message for them.
      if (h.is_string()) d.Hosts.push_back(h.get<std::string>());
    }
  }
  d.Port = static_cast<int>(std::min<int64_t>(port, 65536));
  d.LastConnectedAt = formatSessionTime(at);
  // Locked only once the record is built, so reading the request does not hold up others;
  // exclusive because the list is replaced.
  std::unique_lock lock(mu_);
  (void)upsertKnownDeviceLocked(d);  // a failed save keeps the list; the next save writes it
}

// Returns a copy, so callers can go through it after the lock is released.
std::vector<phoneBridgeKnownDevice> PhoneBridgeService::knownDevices() {
  std::shared_lock lock(mu_);
  return knownDevices_;
}

// Asks the remembered devices directly over HTTP, without a broadcast. The list is copied and its
// lock released before the first probe; the caller must not hold mu_, because knownDevices takes
// it.
Result<phoneBridgeDiscoveryMessage> PhoneBridgeService::discoverPeerByCodeRemembered(const std::string& code,
                                                                                      std::stop_token stop) {
  const auto targets =
      phoneBridgeRememberedDiscoveryTargets(phoneBridgeLocalNetworks(listInterfaces_), knownDevices(), clock_.Now());
  return discoverPeerByCodeHTTPTargetsWithLimits(code, instanceID_, targets, rememberedProbe_,
                                                 [this] { return clock_.Now(); }, stop);
}

}  // namespace quarnel::phone_bridge
