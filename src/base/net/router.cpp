// Dispatch by method and path pattern, wrapped in the middleware.
#include "base/net/http_server.h"

#include <set>

#include "base/strings.h"

namespace quarnel::net {

void Router::Handle(std::string method, std::string pattern, Handler handler, HeadCheck head_check) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), std::move(head_check)});
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

namespace {

// A route's method accepts the request's; a GET route also answers HEAD.
bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

// An exact pattern names one path; one ending in "/" also every path below it.
bool PatternMatches(const std::string& pattern, const std::string& path) {
  return pattern == path || (HasSuffix(pattern, "/") && HasPrefix(path, pattern));
}

// Among the routes that take the method: an exact pattern, else the longest prefix; nullptr
// when none does.
template <class Route>
const Route* BestRoute(const std::vector<Route>& routes, const HttpRequest& req) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (!MethodMatches(r.method, req.method) || !PatternMatches(r.pattern, req.path)) continue;
    const bool exact = r.pattern == req.path;
    const bool best_exact = best != nullptr && best->pattern == req.path;
    if (best == nullptr || (exact && !best_exact) || (exact == best_exact && r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

}  // namespace

HeadCheck Router::AsHeadCheck() const {
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  return [routes](const HttpRequest& head, ResponseWriter& w) -> std::optional<size_t> {
    const Route* route = BestRoute(*routes, head);
    if (route == nullptr || !route->head_check) return std::nullopt;
    return route->head_check(head, w);
  };
}

Handler Router::AsHandler() const {
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  Handler dispatch = [routes](const HttpRequest& req, ResponseWriter& w) {
    if (const Route* best = BestRoute(*routes, req); best != nullptr) {
      best->handler(req, w);
      return;
    }
    // The path is known under other methods only: 405 naming them.
    std::set<std::string> allowed;
    for (const auto& r : *routes) {
      if (!PatternMatches(r.pattern, req.path)) continue;
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) {
      (void)w.Send(HttpResponse::Text(404, "404 page not found\n"));
      return;
    }
    HttpResponse resp = HttpResponse::Text(405, "Method Not Allowed\n");
    resp.headers.Set("Allow", JoinStrings(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
    (void)w.Send(resp);
  };
  Handler h = std::move(dispatch);
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace quarnel::net
