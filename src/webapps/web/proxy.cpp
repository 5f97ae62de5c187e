/*
 * Answers the requests on a web app's loopback origin. Admission comes first, by host and then by
 * one-time ticket or session cookie; the host's reserved paths are answered here, and the rest
 * goes through the reverse proxy to the backend's port. The proxy's two hooks work as a pair: the
 * request hook swaps the browser's cookies for the jar's and notes whether the page wanted none
 * sent, and the response hook reads that note, stores new cookies and puts the bridge tag into
 * HTML. The view's port and origin must be set before the handler is built.
 */
#include "webapps/web/proxy.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/net/url.h"
#include "base/strings.h"
#include "webapps/web/cookies.h"
#include "webapps/web/inject.h"

namespace quarnel::webapps::web {

namespace {

// Counted per handler, hence per instance; requests the host answers itself take no slot.
constexpr int kRequestSlots = 128;
constexpr size_t kScriptCookieBody = 8192;
constexpr const char* kLaunchParam = "__quarnel_launch";
constexpr const char* kBackendSessionHeader = "X-Quarnel-Backend-Session";
constexpr const char* kProxyCredentialsOmitted = "webCredentialsOmitted";
constexpr const char* kBaseCSP = "object-src 'none'; frame-src 'self'; base-uri 'self'; form-action 'self'";
// Starts with "; " because it is appended to kBaseCSP to form one policy, for apps whose network
// is not "internet".
constexpr const char* kLoopbackCSP =
    "; connect-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'";

// "http://127.0.0.1:1234" -> "127.0.0.1:1234"
std::string HostOf(const std::string& origin) {
  size_t p = origin.find("://");
  return p == std::string::npos ? origin : origin.substr(p + 3);
}

// The first value of a query parameter, decoded; nullopt when absent.
std::optional<std::string> FirstQueryValue(const std::string& raw_query, std::string_view key) {
  // Only the raw query is filled in; the URL type serves here as the query parser.
  net::URL u;
  u.rawQuery = raw_query;
  for (auto& [k, v] : u.Query()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string HTMLAttrEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the '&' of an entity just written is not escaped a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ClientIP(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}

void Emit(const webServiceView& svc, std::string_view name, const json& payload) {
  if (svc.sink) svc.sink->Emit(name, payload);
}

}  // namespace

webAdmission admitBrowserRequest(const webServiceView& svc, const net::ProxyRequest& r) {
  if (r.host != HostOf(svc.origin) || !svc.session) return webAdmission::kDenied;
  // A ticket admits the one load the interface (or the system browser) makes with it.
  if (r.method == "GET") {
    auto ticket = FirstQueryValue(r.RawQuery(), kLaunchParam);
    // A ticket that is not redeemed is no refusal yet: a reload of an address with a spent ticket
    // can still pass by the cookie below.
    if (ticket && svc.session->RedeemTicket(*ticket)) return webAdmission::kTicket;
  }
  // The cookie is the launch's secret. A browser sends it (all of 127.0.0.1 is one site) also
  // with what another local page starts, a frame it embeds included: such requests it marks
  // as coming from elsewhere, and only the app's own pages (or the user typing the address)
  // may use the cookie.
  if (svc.session->Admits(r.headers.Get("Cookie"))) {
    // A request without this header passes too, as do "same-origin" and "none"; only the two
    // values tested here are turned away.
    const std::string site = r.headers.Get("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") return webAdmission::kDenied;
    return webAdmission::kSession;
  }
  return webAdmission::kDenied;
}

void serveScriptCookies(const webServiceView& svc, const net::ProxyRequest& r, net::ProxyResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  const auto path = FirstQueryValue(r.RawQuery(), "path");
  // The explicit length 3 matters: the literal begins with a NUL, and a view made without the
  // length would be empty and match nothing.
  if (!svc.cookies || !path || path->empty() || path->front() != '/' ||
      path->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    net::WriteTextError(w, 400, "Invalid cookie path");
    return;
  }
  if (r.method == "GET") {
    ordered_json answer;
    // The true asks for the jar's view for scripts; the proxy's calls pass false in the same
    // place.
    answer["cookie"] = svc.cookies->header(*path, true);
    const std::string body = answer.dump() + "\n";
    w.header().Set("Content-Length", std::to_string(body.size()));
    if (w.WriteHead(200)) (void)w.Write(body);
    return;
  }
  if (r.method != "POST") {
    w.header().Set("Content-Length", "0");
    (void)w.WriteHead(405);
    return;
  }
  // A page's cookie may change what the backend answers.
  if (svc.cache) svc.cache->invalidate(false);
  // The body, read through its limit: one byte more than allowed is already too much.
  std::string body;
  bool tooLong = false;
  if (r.body) {
    char buf[4096];
    while (true) {
      // Three outcomes: a failed read answers 400, zero bytes end the body, anything else is
      // appended.
      auto n = r.body->Read(buf, sizeof buf);
      if (!n) {
        net::WriteTextError(w, 400, "Invalid cookie");
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
      // Checked after each append, so a body of 8192 bytes passes and 8193 is too long, while
      // memory stays within 8192 + 4096 bytes however much the page sends.
      if (body.size() > kScriptCookieBody) {
        tooLong = true;
        break;
      }
    }
  }
  std::optional<std::string> value;
  if (!tooLong) {
    try {
      auto j = json::parse(body);
      // Malformed JSON throws and is swallowed below. That case, a value that is no string and a
      // body that is too long all leave `value` empty and share one 400.
      if (j.is_object() && j.contains("value") && j["value"].is_string()) value = j["value"].get<std::string>();
    } catch (const std::exception&) {
    }
  }
  if (!value || value->find_first_of("\r\n") != std::string::npos) {
    net::WriteTextError(w, 400, "Invalid cookie");
    return;
  }
  auto cookie = parseSetCookie(*value);
  if (!cookie || !svc.cookies->set({std::move(*cookie)}, *path, true)) {
    net::WriteTextError(w, 400, "Cookie update failed");
    return;
  }
  (void)w.WriteHead(204);
}

std::string forwardedQuery(const std::string& raw_query) {
  net::URL u;
  u.rawQuery = raw_query;
  // Without the launch parameter the query goes on byte for byte; decoding and encoding again
  // could change its spelling or order for the backend.
  if (!u.HasQueryParam(kLaunchParam)) return raw_query;
  // Parameters by name (stable: the values of one name keep their order), re-encoded.
  std::map<std::string, std::vector<std::string>> byName;
  for (auto& [k, v] : u.Query()) {
    if (k != kLaunchParam) byName[k].push_back(v);
  }
  std::string out;
  // "b=2&__quarnel_launch=t&a=1&b=3" becomes "a=1&b=2&b=3": the map sorts the names, and each
  // vector keeps its values in order of arrival.
  for (const auto& [k, values] : byName) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
  }
  return out;
}

std::string webBridgeTag(const webServiceView& svc) {
  ordered_json config;
  config["instanceId"] = svc.instanceID;
  config["locale"] = svc.locale;
  config["token"] = svc.bridgeToken;
  std::string text = config.dump();
  std::string safe;
  for (char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '>') {
      safe += "\\u003e";
    } else if (c == '&') {
      safe += "\\u0026";
    } else {
      safe += c;
    }
  }
  return "<script src=\"/__quarnel__/bridge.js\" data-quarnel=\"" + HTMLAttrEscape(safe) + "\"></script>";
}

net::StreamHandler proxyHandler(const webServiceView* svc, const packages::WebRuntimeSpec& spec) {
  // Taken out of `spec` now, because the returned handler keeps no reference to it.
  const bool internet = spec.network == "internet";
  const std::string backendHost = "127.0.0.1:" + std::to_string(svc->backendPort);
  const std::string originHost = HostOf(svc->origin);
  auto slots = std::make_shared<std::atomic<int>>(0);
  auto options = std::make_shared<net::ReverseProxyOptions>();
  options->transport = svc->transport;
  options->address = backendHost;

  // Runs for each request on its way to the backend. The browser's values of the headers that
  // matter are deleted or overwritten here, so the backend sees the host's own.
  options->rewrite = [svc](net::OutRequest& out, const net::ProxyRequest& in) {
    out.headers.Del("Forwarded");
    out.headers.Set("X-Forwarded-For", ClientIP(in.remote_addr));
    out.headers.Set("X-Forwarded-Host", in.host);
    out.headers.Set("X-Forwarded-Proto", "http");
    out.headers.Set("Accept-Encoding", "identity");
    // Deleted before it is set, so a value sent by the page does not get through even when the
    // instance has no backend token.
    out.headers.Del(kBackendSessionHeader);
    if (!svc->backendToken.empty()) out.headers.Set(kBackendSessionHeader, svc->backendToken);
    const bool omitted = in.headers.Get("X-Quarnel-Credentials") == "omit";
    // Kept with the outgoing request because the header itself is removed below, and the response
    // hook needs the answer to decide about Set-Cookie.
    out.values[kProxyCredentialsOmitted] = omitted;
    // The browser's own cookies never reach the backend; the app's jar supplies them.
    out.headers.Del("Cookie");
    if (!omitted && svc->cookies) {
      std::string cookie = svc->cookies->header(net::PercentDecode(in.Path(), false), false);
      if (!cookie.empty()) out.headers.Set("Cookie", std::move(cookie));
    }
    out.headers.Del("X-Quarnel-Credentials");
    // Takes the launch ticket off the address, so the backend does not see it.
    out.SetQuery(forwardedQuery(out.RawQuery()));
  };

  options->modify_response = [svc, internet, backendHost, originHost](net::BackendResponse& res,
                                                                       const net::OutRequest& out) -> Status {
    // An answer marked by the response cache must not be stored by the browser as well:
    // invalidating the cache here would not reach that second copy.
    const std::string cacheMark = res.headers.Get("X-Quarnel-Cache");
    if (cacheMark == "HIT" || cacheMark == "MISS" || cacheMark == "COALESCED") {
      res.headers.Set("Cache-Control", "no-store");
    }
    if (res.headers.Has("Location")) {
      auto loc = net::ParseURL(res.headers.Get("Location"));
      const std::string port = backendHost.substr(backendHost.find(':'));
      if (loc && !loc->host.empty() && (loc->host == backendHost || loc->host == "localhost" + port)) {
        loc->scheme = "http";
        loc->host = originHost;
        res.headers.Set("Location", loc->String());
      }
    }
    // No cookie of an app reaches the browser's store (all apps share the loopback host):
    // they go to the app's jar, unless the page asked to send and keep none.
    const std::vector<std::string> setCookies = res.headers.Values("Set-Cookie");
    // Must follow the read above. The header goes even when the cookies are not kept.
    res.headers.Del("Set-Cookie");
    auto omitted = out.values.find(kProxyCredentialsOmitted);
    const bool keep = svc->cookies && !setCookies.empty() &&
                      !(omitted != out.values.end() && std::any_cast<bool>(omitted->second));
    if (keep) {
      if (svc->cache) svc->cache->invalidate(false);
      std::vector<webCookie> cookies;
      for (const auto& line : setCookies) {
        if (auto c = parseSetCookie(line)) cookies.push_back(std::move(*c));  // a bad line is ignored
      }
      // A jar that cannot take the cookies fails the whole answer; the body is closed first, since
      // nobody will read it after that.
      if (auto st = svc->cookies->set(std::move(cookies), net::PercentDecode(out.Path(), false), false); !st) {
        if (res.body) res.body->Close();
        return st;
      }
    }
    res.headers.Set("Referrer-Policy", "same-origin");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    // Added rather than set, so a policy the backend sends stays in force too: browsers enforce
    // each policy they receive.
    res.headers.Add("Content-Security-Policy", internet ? std::string(kBaseCSP) : std::string(kBaseCSP) + kLoopbackCSP);

    const bool html = HasPrefix(ToLower(res.headers.Get("Content-Type")), "text/html");
    // HEAD and 304 answers have no body, a 206 is only a fragment of a page, and a
    // Content-Disposition marks content such as a download that should keep its bytes.
    if (html && out.method != "HEAD" && res.status != 304 && res.status != 206 && !res.headers.Has("Content-Disposition")) {
      const std::string enc = res.headers.Get("Content-Encoding");
      if (res.headers.Has("Content-Encoding") && enc != "identity") {
        return Fail("Web HTML 必须支持 Accept-Encoding: identity，以便 Host 注入受限 Bridge");
      }
      auto injected = injectWebBridge(std::move(res.body), webBridgeTag(*svc));
      if (!injected) return Fail(injected.error());
      res.body = std::move(*injected);
      // Length and validators describe the bytes before the tag went in. A kept Content-Length
      // would cut the page short, and no-store keeps a page holding this instance's bridge token
      // out of the browser's cache.
      res.headers.Del("Content-Length");
      res.headers.Del("ETag");
      res.headers.Del("Last-Modified");
      res.headers.Set("Cache-Control", "no-store");
    }
    return Ok();
  };

  options->error_handler = [svc](net::ProxyResponseWriter& w, const net::ProxyRequest&, const Error& err) {
    Emit(*svc, "web:proxy-error", {{"appId", svc->appID}, {"instanceId", svc->instanceID}, {"error", err.text()}});
    // Once the head is out the status can no longer change, so a late failure is told by the event
    // alone.
    if (!w.HeadWritten()) net::WriteTextError(w, 502, "Web backend unavailable");
  };

  return [svc, slots, options](const net::ProxyRequest& r, net::ProxyResponseWriter& w) {
    const webAdmission admitted = admitBrowserRequest(*svc, r);
    if (admitted == webAdmission::kDenied) {
      Emit(*svc, "web:request-denied",
           {{"appId", svc->appID},
            {"instanceId", svc->instanceID},
            {"host", r.host},
            {"origin", r.headers.Get("Origin")},
            {"fetchSite", r.headers.Get("Sec-Fetch-Site")},
            {"validLaunchToken", false}});
      net::WriteTextError(w, 403, "Forbidden Web Runtime origin");
      return;
    }
    // The ticket is used: the page it loads brings the launch's cookie along, and the bridge
    // script takes the ticket off the address, so a reload goes by the cookie alone.
    if (admitted == webAdmission::kTicket) w.header().Set("Set-Cookie", svc->session->SetCookieLine());
    w.header().Set("Referrer-Policy", "same-origin");
    const std::string path = net::PercentDecode(r.Path(), false);
    // Compared after decoding, so an escaped spelling such as "/%5F_quarnel__/cookies" reaches the
    // same route.
    if (path == "/__quarnel__/cookies") {
      serveScriptCookies(*svc, r, w);
      return;
    }
    if (path == "/__quarnel__/bridge.js") {
      if (r.method != "GET") {
        net::WriteTextError(w, 405, "method not allowed");
        return;
      }
      const std::string_view script = embeddedWebBridgeScript();
      w.header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.header().Set("Cache-Control", "no-store");
      w.header().Set("Content-Length", std::to_string(script.size()));
      if (w.WriteHead(200)) (void)w.Write(script);
      return;
    }
    // The whole prefix is reserved: an unknown name under it ends here and is not passed to the
    // backend.
    if (HasPrefix(path, "/__quarnel__/")) {
      net::WriteTextError(w, 404, "404 page not found");
      return;
    }
    // fetch_add returns the count before this request: 127 admits the 128th, 128 refuses. A
    // refused request must give its count back, or the slots would run out for good.
    if (slots->fetch_add(1) >= kRequestSlots) {
      slots->fetch_sub(1);
      net::WriteTextError(w, 503, "Too many active Web requests");
      return;
    }
    net::ServeReverseProxy(*options, r, w);
    slots->fetch_sub(1);
  };
}

}  // namespace quarnel::webapps::web
