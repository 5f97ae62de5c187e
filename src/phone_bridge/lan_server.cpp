/*
 * Routes each request of the bridge twice: headCheck decides from the head alone and sets how much
 * body may be read, then the handler repeats the same routing with the body at hand and calls the
 * route's code. Both go through route(), which redirects unclean paths, picks a row of the table,
 * applies its method rule and then its access rule, and returns nullptr once it has answered.
 * Session checks read the service's state under its shared lock and hand out a copy. The end of
 * the code opens the listening port.
 */
#include "phone_bridge/lan_server.h"

#include <limits>

#include "base/constant_time.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/message_routes.h"
#include "phone_bridge/mobile_page.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_routes.h"

namespace quarnel::phone_bridge {

namespace {

// Adds the headers every answer of the bridge carries. The pairing address holds the bind
// token in its query, so no page of the bridge may pass its address on as a referrer.
class BridgeWriter : public net::ResponseWriter {
 public:
  explicit BridgeWriter(net::ResponseWriter& inner) : inner_(inner) {}
  Status Send(const net::HttpResponse& response) override {
    // The response comes in as const, so the header is set on a copy; StartStream does the same
    // with its headers.
    net::HttpResponse r = response;
    r.headers.Set("Referrer-Policy", "no-referrer");
    return inner_.Send(r);
  }
  Status StartStream(int status, const net::Headers& headers) override {
    net::Headers h = headers;
    h.Set("Referrer-Policy", "no-referrer");
    return inner_.StartStream(status, h);
  }
  Status Write(std::string_view chunk) override { return inner_.Write(chunk); }
  bool Closed() const override { return inner_.Closed(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return inner_.WaitClosed(timeout); }
  bool Started() const override { return inner_.Started(); }
  Result<net::TakenConnection> Takeover() override { return inner_.Takeover(); }

 private:
  // Not owned. The wrapper lives on the stack of the lambda that builds it, so code given the
  // writer must not keep it after returning.
  net::ResponseWriter& inner_;
};

// Escapes a path for a Location header: "/" and the characters allowed in a path segment
// stay, everything else is percent-encoded.
std::string escapeLocationPath(std::string_view p) {
  // "?" and "%" are missing here on purpose of the encoding: a path "/a b?" becomes "/a%20b%3F",
  // so its "?" cannot be taken for the start of the query. Bytes above 127 are encoded one by one.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void redirect(net::ResponseWriter& w, const net::HttpRequest& req, const std::string& location) {
  net::HttpResponse resp;
  resp.status = 301;
  resp.headers.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    resp.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
  (void)w.Send(resp);
}

// The comparison is exact, so GET does not imply HEAD; a row that takes HEAD has to list it.
bool hasMethod(const PhoneBridgeRoutes::Route& r, std::string_view method) {
  for (auto m : r.methods) {
    if (m == method) return true;
  }
  return false;
}

void notFound(net::ResponseWriter& w) { writePlainText(w, 404, "404 page not found"); }

// The transfer routes' own method rules, applied after the access check: true when the
// request names a row of the table (whose handler comes with the transfer engine).
bool transferRowMatches(const net::HttpRequest& req, net::ResponseWriter& w) {
  // Both transfer patterns start with this prefix, so substr cannot run past the end.
  // "/api/phone-bridge/transfers/abc/chunk" leaves "abc/chunk", which gives the parts "abc" and
  // "chunk".
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/api/phone-bridge/transfers").size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::vector<std::string> parts = rest.empty() ? std::vector<std::string>{} : Split(rest, "/");
  const std::string& m = req.method;
  if (parts.empty()) {
    if (m == "GET" || m == "POST") return true;
    writeEmpty(w, 405);
    return false;
  }
  if (parts.size() == 1) {
    // This name is tested before the general one-part case, so GET on it gets 405 and is not taken
    // as a request for a transfer called "clear-completed".
    if (parts[0] == "clear-completed") {
      if (m == "POST") return true;
      writeEmpty(w, 405);
      return false;
    }
    if (m == "GET") return true;
    notFound(w);
    return false;
  }
  if (parts.size() == 2) {
    const std::string& action = parts[1];
    const bool row = (action == "chunk" && m == "PUT") ||
                     ((action == "complete" || action == "control" || action == "control-batch" ||
                       action == "rebind" || action == "bundle") && m == "POST") ||
                     (action == "download" && (m == "GET" || m == "HEAD"));
    if (row) return true;
    // An unknown action ends here as well, so it gets 405, while three or more parts get 404.
    writeEmpty(w, 405);
    return false;
  }
  notFound(w);
  return false;
}

}  // namespace

const std::vector<PhoneBridgeRoutes::Route>& PhoneBridgeRoutes::table() {
  using enum MethodRule;
  // Built once on first use and constant afterwards, so the Route pointers that route() returns
  // stay valid. Rows with an empty method list use rules that route() does not check against the
  // list.
  static const std::vector<Route> kTable = {
      {"/mobile", {"GET"}, kPlain405, Access::kNone, Handled::kMobile},
      {"/phone-bridge/assets/", {"GET", "HEAD"}, kEmpty405, Access::kNone, Handled::kAssets},
      {"/api/phone-bridge/discovery/resolve", {"GET"}, kPlain405, Access::kNone, Handled::kResolve},
      {"/api/phone-bridge/session/bind", {"POST"}, kPlain405, Access::kBindToken, Handled::kBind},
      {"/api/phone-bridge/ping", {"GET"}, kPlain405, Access::kAuthorized, Handled::kPing},
      {"/api/phone-bridge/session/disconnect", {"POST"}, kPlain405, Access::kAuthorized, Handled::kDisconnect},
      {"/api/phone-bridge/upload", {"POST"}, kPlain405, Access::kAuthorized, Handled::kUpload},
      {"/api/phone-bridge/text", {"POST"}, kPlain405, Access::kAuthorized, Handled::kText},
      {"/api/phone-bridge/link", {"POST"}, kPlain405, Access::kAuthorized, Handled::kLink},
      {"/api/phone-bridge/tasks/", {"GET"}, kPlain405, Access::kAuthorized, Handled::kTasks},
      {"/api/phone-bridge/download/", {"GET", "HEAD"}, kPlain405, Access::kAuthorized, Handled::kDownload},
      {"/api/phone-bridge/preview/", {"GET"}, kPlain405, Access::kAuthorized, Handled::kPreview},
      {"/api/phone-bridge/messages", {"GET", "POST"}, kPlain405, Access::kAuthorized, Handled::kMessages},
      {"/api/phone-bridge/messages/stream", {}, kUpgrade, Access::kAuthorized, Handled::kMessageStream},
      {"/api/phone-bridge/transfers", {}, kAfterAccess, Access::kAuthorized, Handled::kTransfers},
      {"/api/phone-bridge/transfers/", {}, kAfterAccess, Access::kAuthorized, Handled::kTransfers},
  };
  return kTable;
}

std::string phoneBridgeCleanPathRedirect(std::string_view p, std::string_view rawQuery) {
  if (p.empty()) return "";
  std::string clean = path::Clean(p[0] == '/' ? std::string(p) : "/" + std::string(p));
  // Clean drops the trailing "/", so it is put back: "/a//b/../c/" becomes "/a/c/". Without this,
  // "/api/phone-bridge/tasks/" would be sent to the form without the slash, which route() sends
  // back again, in an endless loop.
  if (p.back() == '/' && clean != "/") clean += "/";
  if (clean == p) return "";
  std::string location = escapeLocationPath(clean);
  if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
  return location;
}

// Tests run from the general to the particular: bridge enabled, session ID, expiry, binding,
// token. The first failure sets the status and text. The lock is held for all of them, so they
// judge one and the same state.
SessionAuthorization PhoneBridgeRoutes::authorizeSession(PhoneBridgeService& s, const net::HttpRequest& req,
                                                         const std::string& token) {
  const std::string sid = TrimSpace(req.Query("sid"));
  std::shared_lock lock(s.mu_);
  if (!s.config_.enabled) return {403, "Phone Bridge 尚未启用", std::nullopt};
  if (!s.session_ || sid.empty() || s.session_->SessionID != sid) return {404, "会话不存在或已失效", std::nullopt};
  if (s.sessionExpiredLocked(&*s.session_)) return {410, "当前会话已过期", std::nullopt};
  if (!s.session_->bound()) return {401, "当前会话尚未完成绑定", std::nullopt};
  // This has to stay the last test, and its text must match the one in route(), which reads it as
  // "everything but the token is right" when it lets a form request pass at the head.
  if (!ConstantTimeEqual(token, s.session_->AccessToken)) return {401, "访问令牌无效", std::nullopt};
  // The session is copied while the lock is held, so handlers work on a snapshot and do not see
  // later changes in it.
  return {200, "", *s.session_};
}

const PhoneBridgeRoutes::Route* PhoneBridgeRoutes::route(PhoneBridgeService& s, const net::HttpRequest& req,
                                                         net::ResponseWriter& w, bool atHead) {
  // Redirecting first means that the patterns below are only compared with clean paths.
  if (std::string location = phoneBridgeCleanPathRedirect(req.path, req.raw_query); !location.empty()) {
    redirect(w, req, location);
    return nullptr;
  }
  const Route* match = nullptr;
  for (const auto& r : table()) {
    if (r.pattern.back() != '/') {
      if (req.path == r.pattern) {
        match = &r;
        // An exact pattern beats any prefix found so far, so the search ends here. Among prefixes
        // the longest wins, whatever the order of the rows.
        break;
      }
    } else if (HasPrefix(req.path, r.pattern) && (match == nullptr || r.pattern.size() > match->pattern.size())) {
      match = &r;
    }
  }
  if (match == nullptr) {
    // A prefix route asked for without its trailing "/".
    for (const auto& r : table()) {
      // "/api/phone-bridge/tasks" is sent on to "/api/phone-bridge/tasks/". The transfers path
      // does not get here, because it has an exact row of its own.
      if (r.pattern.back() == '/' && req.path + "/" == r.pattern) {
        std::string location = escapeLocationPath(r.pattern);
        if (!req.raw_query.empty()) location += "?" + req.raw_query;
        redirect(w, req, location);
        return nullptr;
      }
    }
    notFound(w);
    return nullptr;
  }
  // The method is judged before the access check, so a wrong one gets 405 even without a token.
  if (match->rule == MethodRule::kPlain405 && !hasMethod(*match, req.method)) {
    writePlainText(w, 405, "method not allowed");
    return nullptr;
  }
  if (match->rule == MethodRule::kEmpty405 && !hasMethod(*match, req.method)) {
    writeEmpty(w, 405);
    return nullptr;
  }
  // Only kAuthorized is checked here. A kBindToken row passes through, which leaves the bind token
  // to the route's handler.
  if (match->access == Access::kAuthorized) {
    std::string token = atHead ? phoneBridgeTokenFromHead(req) : extractPhoneBridgeToken(req);
    SessionAuthorization auth = authorizeSession(s, req, token);
    if (!auth.ok()) {
      // Only the token itself can still come from a URL-encoded form body; every other
      // refusal holds whatever the body says.
      const bool formMayHold = atHead && auth.error == "访问令牌无效" && token.empty() &&
                               phoneBridgeTokenMayBeInForm(req);
      if (!formMayHold) {
        writePhoneBridgeError(w, auth.status, auth.error);
        return nullptr;
      }
    }
  }
  // This runs in both passes, so a wrong transfer path or method is already answered from the
  // head, before its body is read.
  if (match->handled == Handled::kTransfers && !transferRowMatches(req, w)) return nullptr;
  return match;
}

// The lambda holds the service by reference, so the service must outlive it. It returns nullopt
// both after an answer and for a route that sets no limit of its own.
net::HeadCheck PhoneBridgeRoutes::headCheck(PhoneBridgeService& s) {
  return [&s](const net::HttpRequest& head, net::ResponseWriter& inner) -> std::optional<size_t> {
    BridgeWriter w(inner);
    const Route* r = route(s, head, w, true);
    if (r == nullptr) return std::nullopt;  // answered
    // Transfer bodies: a chunk may be one byte over a chunk and a JSON body one byte over
    // 8 MiB, so that the routes answer those themselves with their own codes.
    if (r->handled == Handled::kTransfers && !phoneBridgeTokenFromHead(head).empty()) {
      // The transfer rules let PUT through for "chunk" alone, so the method is enough to tell a
      // chunk from a JSON body.
      if (head.method == "PUT") return static_cast<size_t>(kTransferChunkBytes) + 1;
      return kTransferJSONBodyLimit + 1;
    }
    // A body that may carry the token as a form field is read only up to 1 MiB.
    if (r->access == Access::kAuthorized && phoneBridgeTokenFromHead(head).empty()) return kPlainJSONBodyLimit;
    // The legacy upload sets its own cap on the body and answers a body over it itself.
    if (r->handled == Handled::kUpload) return std::numeric_limits<size_t>::max();
    return std::nullopt;
  };
}

net::Handler PhoneBridgeRoutes::handler(PhoneBridgeService& s) {
  return [&s](const net::HttpRequest& req, net::ResponseWriter& inner) {
    BridgeWriter w(inner);
    // A token that can only be in a small URL-encoded form body: that body is read first.
    if (req.body_reader && req.body.empty() && phoneBridgeTokenFromHead(req).empty() &&
        phoneBridgeTokenMayBeInForm(req)) {
      auto body = req.ReadBodyUpTo(kPlainJSONBodyLimit);
      // If the read fails, the body stays empty and no token is found in it.
      if (body) req.body = std::move(*body);
    }
    // The head check is not relied on: a form token can be judged only now, and the session may
    // have ended while the body was arriving.
    const Route* r = route(s, req, w, false);
    if (r == nullptr) return;
    // route() does not hand out the session it checked, so the check is made again to get the copy
    // the handlers need. The session may have changed in between, so the result is tested again.
    auto authorized = [&]() -> std::optional<SessionAuthorization> {
      SessionAuthorization auth = authorizeSession(s, req, extractPhoneBridgeToken(req));
      if (!auth.ok()) {
        writePhoneBridgeError(w, auth.status, auth.error);
        return std::nullopt;
      }
      return auth;
    };
    switch (r->handled) {
      case Handled::kUpload:
      case Handled::kText:
      case Handled::kLink:
      case Handled::kTasks:
      case Handled::kMessages:
      case Handled::kMessageStream:
      case Handled::kPreview:
      case Handled::kDownload: {
        auto auth = authorized();
        if (!auth) return;
        // The route has one handled value, so just one of these lines runs. Text and link share a
        // handler and differ in its last argument.
        if (r->handled == Handled::kUpload) PhoneBridgeFileRoutes::handleUpload(s, req, *auth, w);
        if (r->handled == Handled::kText) PhoneBridgeFileRoutes::handleText(s, req, *auth, w, false);
        if (r->handled == Handled::kLink) PhoneBridgeFileRoutes::handleText(s, req, *auth, w, true);
        if (r->handled == Handled::kTasks) PhoneBridgeFileRoutes::handleTask(s, req, *auth, w);
        if (r->handled == Handled::kPreview) PhoneBridgeFileRoutes::handleMobileFilePreview(s, req, *auth, w);
        if (r->handled == Handled::kDownload) PhoneBridgeFileRoutes::handleDownload(s, req, *auth, w);
        if (r->handled == Handled::kMessages) PhoneBridgeMessageRoutes::handleMessages(s, req, *auth, w);
        if (r->handled == Handled::kMessageStream) PhoneBridgeMessageRoutes::handleMessageStream(s, req, *auth, w);
        return;
      }
      case Handled::kBind:
        handleBind(s, req, w);
        return;
      case Handled::kResolve:
        handleDiscoveryResolve(s, req, w);
        return;
      case Handled::kPing: {
        SessionAuthorization auth = authorizeSession(s, req, extractPhoneBridgeToken(req));
        if (!auth.ok()) {
          writePhoneBridgeError(w, auth.status, auth.error);
          return;
        }
        handlePing(s, auth, w);
        return;
      }
      // The access check in route() has already passed, and this handler takes no session, so none
      // is fetched.
      case Handled::kDisconnect:
        handleRemoteDisconnect(s, w);
        return;
      case Handled::kMobile:
        handleMobilePage(s, req, w);
        return;
      case Handled::kAssets:
        handlePhoneTransferAsset(req, w);
        return;
      case Handled::kTransfers: {
        auto auth = authorized();
        if (!auth) return;
        PhoneBridgeTransferRoutes::handleTransfers(s, req, *auth, w);
        return;
      }
      default:
        // The route's behaviour comes with a later part of the bridge.
        notFound(w);
        return;
    }
  };
}

}  // namespace quarnel::phone_bridge

namespace quarnel::phone_bridge {

// Tries the ports in rising order and returns the first listener that opens. With autoSwitch, port
// 9000 means 9000 to 9020, which is 21 tries; without it, only the given port is tried. The port
// that was opened can therefore differ from the one asked for.
Result<net::TcpListener> listenPhoneBridge(const std::string& address, int port, bool autoSwitch) {
  const int last = autoSwitch ? port + 20 : port;
  for (int candidate = port; candidate <= last; ++candidate) {
    // Starting at 65530, the range runs to 65550, and the numbers above 65535 are skipped. Port 0
    // is not passed on, so the system is not asked to choose a port.
    if (candidate < 1 || candidate > 65535) continue;
    auto listener = net::TcpListener::Listen(address, candidate);
    if (listener) return listener;
  }
  return Fail("没有可用端口");
}

}  // namespace quarnel::phone_bridge
