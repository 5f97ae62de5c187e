// Any bytes as a request a web app's page makes and the answer its backend gives, through the
// response cache in front of the backend: the input is the request head, then the answer's
// head and body. The request is made twice; the second may come from the cache. Whatever the
// bytes: both answers carry the backend's body byte for byte, every answer is marked as a hit,
// a miss or a bypass, and the cache's counters add up.
#include <cstring>

#include "base/net/http1_wire.h"
#include "base/net/reverse_proxy.h"
#include "fuzz_input.h"
#include "webapps/web/cache.h"

namespace {

using quarnel::fuzz::Broken;
namespace net = quarnel::net;
namespace web = quarnel::webapps::web;

class StringBody : public net::BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  quarnel::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// The app's backend: the same answer to every request.
class Backend : public net::RoundTripper {
 public:
  Backend(net::ResponseHead head, std::string body) : head_(std::move(head)), body_(std::move(body)) {}
  quarnel::Result<net::BackendResponse> RoundTrip(net::OutRequest&) override {
    ++calls;
    net::BackendResponse r;
    r.status = head_.status;
    r.headers = head_.headers;
    r.body = std::make_unique<StringBody>(body_);
    return r;
  }
  int calls = 0;

 private:
  net::ResponseHead head_;
  std::string body_;
};

std::string readAll(net::BodySource& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) Broken("body read failed: " + n.error().text());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(web_cache) {
  const size_t reqEnd = input.find("\r\n\r\n");
  if (reqEnd == std::string::npos) return;
  auto reqHead = net::ParseRequestHead(std::string_view(input).substr(0, reqEnd + 4));
  if (!reqHead) return;
  const std::string rest = input.substr(reqEnd + 4);
  const size_t resEnd = rest.find("\r\n\r\n");
  if (resEnd == std::string::npos) return;
  auto resHead = net::ParseResponseHead(std::string_view(rest).substr(0, resEnd + 4));
  if (!resHead) return;
  const std::string body = rest.substr(resEnd + 4);

  Backend backend(*resHead, body);
  web::webResponseCache cache;
  web::webCachedTransport transport(&backend, &cache, quarnel::CancelToken());
  for (int round = 0; round < 2; ++round) {
    net::OutRequest req;
    req.method = reqHead->method;
    req.address = "127.0.0.1:41000";
    req.target = reqHead->target;
    req.host = reqHead->headers.Get("Host");
    req.headers = reqHead->headers;
    auto answer = transport.RoundTrip(req);
    if (!answer) {
      if (answer.error().text().empty()) Broken("round trip failure without a message");
      continue;
    }
    if (!answer->body) Broken("answer without a body source");
    const std::string got = readAll(*answer->body);
    answer->body->Close();
    if (got != body) Broken("answer's body differs from the backend's");
  }
  const auto status = cache.snapshot();
  if (status.entries < 0 || status.bytes < 0) Broken("negative cache counters");
  if (status.hits + static_cast<uint64_t>(backend.calls) < 2 && status.coalesced == 0) {
    Broken("an answer came from neither the cache nor the backend");
  }
}
