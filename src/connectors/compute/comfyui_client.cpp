/*
 * Talks to a ComfyUI server over HTTP and a WebSocket, and turns its answers and failures into the
 * connector's own records. The HTTP calls go through perform, which sets headers, time limits and
 * allowed addresses; readJSON adds the size cap, parsing and error building that discovery,
 * cancelling and history rely on. Failures with no usable answer carry a hidden mark in their
 * cause chain, which later decides whether the server is reported as offline. WebSocket messages
 * take another path: a reader thread pushes them into a bounded queue that it shares with the
 * consumer. Clients come from the factory at the end, which checks the target before it reads the
 * token.
 */
#include "connectors/compute/comfyui_client.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/net/http.h"
#include "base/net/url_path.h"
#include "base/strings.h"
#include "base/version.h"
#include "connectors/compute/comfyui_history.h"
#include "connectors/connector_error.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComputeID = "compute";
constexpr const char* kServerUnreachable = "COMPUTE_SERVER_UNREACHABLE";
constexpr const char* kDiscoveryFailed = "COMPUTE_DISCOVERY_FAILED";
constexpr const char* kServerOffline = "COMPUTE_SERVER_OFFLINE";
constexpr const char* kCredentialUnavailable = "COMPUTE_CREDENTIAL_UNAVAILABLE";
constexpr const char* kRedirectRefused = "ComfyUI 请求不自动跟随重定向";
constexpr const char* kJSONTooLarge = "ComfyUI JSON 响应过大";

// Records riding in a cause chain (see connector_error.cpp for the pattern): lower-case
// codes that no caller mistakes for a vocabulary code.
constexpr std::string_view kRequestLevelRecord = "quarnel.record:compute-request-level";
constexpr std::string_view kHTTPErrorRecord = "quarnel.record:compute-http-error";

// The failure as it was, marked as reported before any answer arrived. Its code, text and
// flags stay those of the failure, so callers see it unchanged.
Error markRequestLevel(const Error& e) {
  Error marker{std::string(kRequestLevelRecord), "request-level failure"};
  marker.WithCause(e);
  // The chain becomes copy, marker, original, so a search for the marker succeeds and the
  // original's own causes can still be found behind it.
  Error out(e.code(), e.message(), e.retryable());
  out.WithCause(std::move(marker));
  return out;
}

// Returns a reference into v or to one shared null, never to a temporary, so v must outlive the
// result. Lookups can be nested without checks: if "system" is missing, asking that null for
// "comfyui_version" gives null again, and the caller's type test fails quietly.
const json& member(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Removes every trailing c, so "/api//" becomes "/api". Together with trimLeft it lets the URL
// builders join two paths with exactly one slash.
std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}
std::string trimLeft(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return std::string(s);
}

// A JSON list of strings, or the decoding error.
Result<std::vector<std::string>> stringList(const json& v) {
  // All or nothing: one item that is not a string fails the whole list, while an empty array is a
  // valid empty list.
  if (!v.is_array()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The member names of a JSON object, read without building the values.
class TopLevelKeys {
 public:
  // Each handler returns true to let the parser go on. Values are ignored, so a large catalogue
  // costs memory for its names and not for a document tree.
  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(json::number_integer_t) { return Value(); }
  bool number_unsigned(json::number_unsigned_t) { return Value(); }
  bool number_float(json::number_float_t, const std::string&) { return Value(); }
  bool string(std::string&) { return Value(); }
  bool binary(json::binary_t&) { return Value(); }
  bool start_object(std::size_t) {
    // Depth 0 here means the root value itself is an object. A root array raises the depth without
    // setting the flag, and objectKeys then refuses the document.
    if (depth_ == 0) isObject_ = true;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    // Depth 1 is directly inside the root object. For {"A":{"input":1},"B":{}} the names A and B
    // are kept, while "input" arrives at depth 2 and is skipped.
    if (depth_ == 1) keys_.push_back(std::move(k));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's text is kept here because sax_parse itself reports no more than false;
    // objectKeys turns it into the returned error.
    error_ = e.what();
    return false;
  }

  bool isObject_ = false;
  int depth_ = 0;
  std::vector<std::string> keys_;
  std::string error_;

 private:
  bool Value() { return true; }
};

// Gives the names in document order, and a name that occurs twice is listed twice. Malformed
// input, an exception from the parser and a root that is not an object all become an error, so
// nothing is thrown at the caller.
Result<std::vector<std::string>> objectKeys(std::string_view body) {
  TopLevelKeys sax;
  try {
    if (!json::sax_parse(body.begin(), body.end(), &sax)) return Fail(sax.error_.empty() ? "parse error" : sax.error_);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!sax.isObject_) return Fail("json: cannot unmarshal a non-object into a node catalogue");
  return std::move(sax.keys_);
}

}  // namespace

// ---- records ----

ordered_json canvasComputeDiscoveryToJSON(const CanvasComputeDiscovery& d) {
  // Empty members are left out, so absent and empty mean the same to the reader below. A model
  // folder with an empty file list is still written, because only the map as a whole is tested.
  ordered_json out = ordered_json::object();
  if (!d.ComfyUIVersion.empty()) out["comfyuiVersion"] = d.ComfyUIVersion;
  if (!d.Devices.empty()) out["devices"] = d.Devices;
  if (!d.Models.empty()) {
    ordered_json models = ordered_json::object();
    for (const auto& [k, v] : d.Models) models[k] = v;
    out["models"] = std::move(models);
  }
  if (!d.NodeTypes.empty()) out["nodeTypes"] = d.NodeTypes;
  if (!d.DiscoveredAt.empty()) out["discoveredAt"] = d.DiscoveredAt;
  return out;
}

// Reads leniently: a member that is missing or has the wrong type keeps its default, and the rest
// is still taken. One bad folder under "models" loses that folder alone.
CanvasComputeDiscovery canvasComputeDiscoveryFromJSON(const json& v) {
  CanvasComputeDiscovery d;
  if (!v.is_object()) return d;
  if (auto s = member(v, "comfyuiVersion"); s.is_string()) d.ComfyUIVersion = s.get<std::string>();
  if (auto l = stringList(member(v, "devices"))) d.Devices = *l;
  if (const json& m = member(v, "models"); m.is_object()) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (auto l = stringList(it.value())) d.Models[it.key()] = *l;
    }
  }
  if (auto l = stringList(member(v, "nodeTypes"))) d.NodeTypes = *l;
  if (auto s = member(v, "discoveredAt"); s.is_string()) d.DiscoveredAt = s.get<std::string>();
  return d;
}

// Packs the answer into a plain Error whose cause is a coded record, so status, body and content
// type survive being passed up and wrapped. asCanvasComputeHTTPError is the reverse and must read
// the same three member names.
Error canvasComputeHTTPError::toError() const {
  // The body may hold any bytes; the record carries it as Base64.
  json payload = {{"status", Status}, {"body", Base64Encode(Body)}, {"contentType", ContentType}};
  Error rec(std::string(kHTTPErrorRecord), EncodeJSON(payload, -1));
  Error e("ComfyUI HTTP " + std::to_string(Status) + ": " + Body);
  e.WithCause(std::move(rec));
  return e;
}

std::optional<canvasComputeHTTPError> asCanvasComputeHTTPError(const Error& err) {
  // Searches the cause chain, so the record is found even after other errors have been wrapped
  // around it.
  const Error* rec = err.Find([](const Error& e) { return e.code() == kHTTPErrorRecord; });
  if (rec == nullptr) return std::nullopt;
  auto p = ParseJSON(rec->message());
  if (!p || !p->is_object()) return std::nullopt;
  canvasComputeHTTPError out;
  out.Status = p->value("status", 0);
  out.ContentType = p->value("contentType", "");
  // A body that does not decode leaves Body empty, while the status and content type are still
  // returned.
  if (auto body = Base64Decode(p->value("body", ""))) out.Body = *body;
  return out;
}

// Tells failures without a usable answer from those the server answered. Marked errors count, and
// so do unmarked network, cancellation and deadline errors; an HTTP error built from a 500 answer
// carries no mark of its own.
bool canvasComputeRequestLevelFailure(const Error& err) {
  if (err.empty()) return false;
  if (err.Find([](const Error& e) { return e.code() == kRequestLevelRecord; }) != nullptr) return true;
  return err.IsNetworkError() || isCancelled(err) || isDeadlineExceeded(err);
}

Error canvasComputeRemoteError(std::string_view code, std::string_view message, const Error& cause) {
  // A request-level cause replaces the caller's code and message with the offline ones. Otherwise
  // the caller's own are used; both results are retryable and keep the cause.
  if (canvasComputeRequestLevelFailure(cause)) {
    return newCanvasConnectorError(kServerOffline,
                                   "AI 算力服务器暂时离线；Quarnel 保留了任务信息，可在服务器恢复后重试", kComputeID,
                                   true, cause);
  }
  return newCanvasConnectorError(code, message, kComputeID, true, cause);
}

void updateCanvasComputeProgress(const json& message, std::string_view promptID, const canvasConnectorJobHandle& job) {
  const json& data = member(message, "data");
  if (!data.is_object()) return;
  // Messages about other prompts are ignored, so their progress does not move this job.
  if (canvasComputeValueText(member(data, "prompt_id")) != promptID) return;
  if (canvasComputeValueText(member(message, "type")) != "progress") return;
  const double value = JSONNumberAsDouble(member(data, "value")).value_or(0);
  const double max = JSONNumberAsDouble(member(data, "max")).value_or(0);
  // Maps the steps into the band from 0.1 to 0.8: 5 of 20 gives 0.1 + 0.7 * 0.25 = 0.275. A
  // missing or non-numeric max counts as 0 and is skipped, which also avoids dividing by zero.
  if (max > 0) job.Update("running", 0.1 + 0.7 * value / max);
}

// ---- message queue and WebSocket ----

bool canvasComputeMessageQueue::TryPush(json message) {
  {
    std::lock_guard lock(mu_);
    // A full or closed queue refuses the new message and keeps the older ones. The message was
    // taken by value, so the caller cannot retry with it.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
  }
  cv_.notify_all();
  return true;
}

// Nothing is returned on cancellation, on timeout, or once the queue is closed and drained; Closed
// tells the last case apart. A message already queued is handed out first, even if the token is
// done or the wait is zero.
std::optional<json> canvasComputeMessageQueue::Pop(const CancelToken& cancel, std::chrono::milliseconds wait) {
  // The steady clock keeps the wait's length right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_) {
    if (cancel.Done()) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    // Woken by a push or the close; the slice bounds how late a cancelled token is seen.
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
  if (items_.empty()) return std::nullopt;
  json out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void canvasComputeMessageQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a consumer between its check and its wait cannot miss the
    // wake-up. Queued messages stay and can still be popped.
    closed_ = true;
  }
  cv_.notify_all();
}

bool canvasComputeMessageQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t canvasComputeMessageQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

canvasComputeWebSocket::canvasComputeWebSocket(std::unique_ptr<net::WebSocketConnection> conn, size_t capacity)
    : conn_(std::move(conn)), queue_(std::make_shared<canvasComputeMessageQueue>(capacity)) {
  // The thread holds a bare pointer to the connection, so the connection must live until the
  // thread is joined, which Close does. The queue is shared and may outlive this object.
  reader_ = std::thread([conn = conn_.get(), queue = queue_] {
    while (true) {
      auto m = conn->Read();
      if (!m) break;
      if (m->binary) continue;
      auto v = ParseJSON(m->data);
      if (!v || !v->is_object()) continue;
      // Never waits: a full queue drops the message.
      (void)queue->TryPush(std::move(*v));
    }
    // Reached when Read yields nothing more. Closing the queue wakes a waiting consumer, so it
    // learns of the end without sitting out its whole wait.
    queue->Close();
  });
}

canvasComputeWebSocket::~canvasComputeWebSocket() { Close(); }

void canvasComputeWebSocket::Close() {
  std::call_once(closeOnce_, [this] {
    // The connection is closed before the join because the reader leaves its loop only when Read
    // stops delivering; joining first could wait without end. The once flag lets an explicit Close
    // and the destructor both run this.
    conn_->Close();
    if (reader_.joinable()) reader_.join();
  });
}

// ---- client ----

canvasComfyUIClient::canvasComfyUIClient(net::URL base, std::string token, canvasComfyUIClientOptions options)
    : base_(std::move(base)), token_(std::move(token)), options_(std::move(options)) {}

// Joins the base path and the request path, and takes the query from the request alone. Base path
// "/api/" with "/history?max_items=5" gives path "/api/history" and query "max_items=5".
std::string canvasComfyUIClient::endpoint(std::string_view requestPath) const {
  net::URL u = base_;
  std::string refEscapedPath;
  std::string refQuery;
  if (auto ref = net::ParseURL(requestPath)) {
    refEscapedPath = ref->EscapedPath();
    refQuery = ref->rawQuery;
  } else {
    // A path that does not parse as a URL is escaped as a whole, so it gets no query.
    refEscapedPath = net::URLPathEscape(requestPath);
  }
  const std::string escaped = trimRight(base_.EscapedPath(), '/') + "/" + trimLeft(refEscapedPath, '/');
  u.path = net::PercentDecode(escaped, false);
  // The escaped form is kept beside the decoded one. Without it an escaped slash inside a folder
  // name or id, "%2F", would become a path separator.
  u.rawPath = escaped;
  u.rawQuery = refQuery;
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.String();
}

Result<net::ClientResponse> canvasComfyUIClient::request(const CancelToken& cancel, std::string_view method,
                                                         std::string_view path, const std::optional<std::string>& body,
                                                         std::string_view contentType,
                                                         const std::function<bool(std::string_view)>& onChunk) const {
  // The exchange holds pointers to the caller's arguments, which is enough because perform
  // finishes before this method returns.
  Exchange ex;
  ex.method = method;
  ex.path = path;
  ex.body = &body;
  ex.contentType = contentType;
  return perform(cancel, ex, onChunk);
}

Result<net::ClientResponse> canvasComfyUIClient::requestForm(const CancelToken& cancel, std::string_view path,
                                                             const std::vector<net::ClientFormPart>& parts,
                                                             const std::function<bool(std::string_view)>& onChunk) const {
  // No content type is set here, so perform adds no such header and leaves it to the form request.
  Exchange ex;
  ex.method = "POST";
  ex.path = path;
  ex.form = &parts;
  return perform(cancel, ex, onChunk);
}

Result<net::ClientResponse> canvasComfyUIClient::fetch(const CancelToken& cancel, std::string_view path,
                                                       const std::function<bool(const net::ClientResponse&)>& onHead,
                                                       const std::function<bool(std::string_view)>& onChunk) const {
  Exchange ex;
  ex.method = "GET";
  ex.path = path;
  // The content fetched need not be JSON, so the Accept header is left out. onHead lets the caller
  // judge status and headers before the body arrives, and stop there by returning false.
  ex.accept = false;
  ex.onHead = &onHead;
  return perform(cancel, ex, onChunk);
}

// Runs one exchange for request, requestForm and fetch. An HTTP error status is still a result
// here, and the callers judge it; a returned error means cancellation, a refused address, a failed
// transfer or a refused redirect, and carries the request-level mark.
Result<net::ClientResponse> canvasComfyUIClient::perform(const CancelToken& cancel, const Exchange& ex,
                                                         const std::function<bool(std::string_view)>& onChunk) const {
  net::ClientRequest req;
  req.method = std::string(ex.method);
  req.url = endpoint(ex.path);
  if (ex.accept) req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", "Quarnel/" + EngineVersion() + " Compute-Connector");
  if (!ex.contentType.empty()) req.headers.Add("Content-Type", std::string(ex.contentType));
  if (!token_.empty()) req.headers.Add("Authorization", "Bearer " + token_);
  if (ex.body != nullptr && *ex.body) req.body = **ex.body;
  req.timeout = options_.exchangeTimeout;
  // The token's remaining time can shorten the exchange but not lengthen it: with 5 s left and a
  // 30 s limit, 5 s is used. The floor of 1 ms keeps an expired remainder from passing on zero or
  // a negative time.
  if (auto left = cancel.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  req.connect_timeout = options_.connectTimeout;
  req.fresh_connection = true;
  req.tcp_keepalive = options_.keepAlive;
  req.ca_file = options_.caFile;
  req.stop = cancel.stop_token();
  // Checked before the address lookup, so a call that is already cancelled causes no network
  // traffic.
  if (cancel.Done()) return Fail(markRequestLevel(cancel.Err()));
  if (base_.scheme == "http") {
    // No proxy, and only the addresses just found private.
    req.no_proxy = true;
    auto addrs = canvasComputeVettedAddresses(cancel, base_.Hostname(), options_.resolver);
    if (!addrs) return Fail(markRequestLevel(addrs.error()));
    req.pinned_addresses = std::move(*addrs);
  }
  bool redirected = false;
  auto onHead = [&](const net::ClientResponse& head) {
    static constexpr int kRedirects[] = {301, 302, 303, 307, 308};
    // A redirect counts only with a Location header; a listed status without one goes on to the
    // caller as an ordinary answer. The check runs before the caller's onHead, which therefore
    // never sees a refused redirect.
    if (std::find(std::begin(kRedirects), std::end(kRedirects), head.status) != std::end(kRedirects) &&
        head.headers.Has("Location")) {
      redirected = true;
      return false;
    }
    return ex.onHead == nullptr || (*ex.onHead)(head);
  };
  const std::function<bool(const net::ClientResponse&)> headFn(onHead);
  auto res = ex.form != nullptr ? net::DoStreamingFormRequest(req, *ex.form, headFn, onChunk)
                                : net::DoStreamingRequest(req, headFn, onChunk);
  if (!res) {
    // A cancelled call often shows up as some transfer error. The token's own error is put in
    // front, with the transfer error as its cause, so callers can recognise the cancellation.
    if (cancel.Done()) {
      Error e = cancel.Err();
      e.WithCause(res.error());
      return Fail(markRequestLevel(e));
    }
    return Fail(markRequestLevel(res.error()));
  }
  if (redirected) return Fail(markRequestLevel(Error(kRedirectRefused)));
  return res;
}

// Sends an optional JSON body and parses a 2xx answer into out. An empty 2xx body is a success
// that leaves out untouched, so callers must give it a starting value they can tell apart. Other
// statuses become an HTTP error.
Status canvasComfyUIClient::readJSON(const CancelToken& cancel, std::string_view method, std::string_view path,
                                     const json* send, json* out) const {
  std::optional<std::string> body;
  if (send != nullptr) {
    auto encoded = TryEncodeJSON(*send, -1);
    if (!encoded) return Fail(encoded.error());
    body = std::move(*encoded);
  }
  std::string data;
  bool tooLarge = false;
  auto res = request(cancel, method, path, body, "application/json", [&](std::string_view chunk) {
    // Never more than one byte past the limit is kept.
    const size_t room = kCanvasComputeMaxJSONBytes + 1 - data.size();
    data.append(chunk.substr(0, std::min(room, chunk.size())));
    if (data.size() > kCanvasComputeMaxJSONBytes) {
      tooLarge = true;
      return false;
    }
    return true;
  });
  if (!res) return Fail(res.error());
  // Tested before the status, because the data was cut off and is fit neither for parsing nor for
  // an error body.
  if (tooLarge) return Fail(Error(kJSONTooLarge));
  if (res->status >= 200 && res->status <= 299) {
    if (out != nullptr && !data.empty()) {
      auto v = ParseJSONExact(data);
      if (!v) return Fail(v.error());
      *out = std::move(*v);
    }
    return Ok();
  }
  canvasComputeHTTPError httpErr;
  httpErr.Status = res->status;
  // The token is redacted before the body enters the error, since toError puts the body into the
  // message text.
  httpErr.Body = cloudRedactJSONOrText(data, {token_});
  httpErr.ContentType = res->headers.Get("Content-Type");
  return Fail(httpErr.toError());
}

// Reads system state, model folders, the files of each folder and the node catalogue, in that
// order. State, folder list and catalogue are required, and a failure of one ends discovery with a
// retryable error; a single folder may fail.
Result<CanvasComputeDiscovery> canvasComfyUIClient::Discover(const CancelToken& cancel) const {
  Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  const SystemTime started = clock.Now();
  auto failed = [](const char* code, const char* message, const Error& cause) {
    return Fail(newCanvasConnectorError(code, message, kComputeID, true, cause));
  };

  json stats;
  if (auto st = readJSON(cancel, "GET", "/system_stats", nullptr, &stats); !st) {
    return failed(kServerUnreachable, "无法读取 ComfyUI 系统状态", st.error());
  }
  json folders;
  if (auto st = readJSON(cancel, "GET", "/models", nullptr, &folders); !st) {
    return failed(kDiscoveryFailed, "无法读取 ComfyUI 模型目录", st.error());
  }
  auto folderNames = stringList(folders);
  if (!folderNames) return failed(kDiscoveryFailed, "无法读取 ComfyUI 模型目录", folderNames.error());

  CanvasComputeDiscovery d;
  if (const json& v = member(member(stats, "system"), "comfyui_version"); v.is_string()) {
    d.ComfyUIVersion = v.get<std::string>();
  }
  if (const json& devices = member(stats, "devices"); devices.is_array()) {
    for (const auto& dev : devices) {
      const json& name = member(dev, "name");
      // Devices without a usable name are skipped, and a missing device list leaves Devices empty.
      if (!name.is_string()) continue;
      std::string trimmed = TrimSpace(name.get<std::string>());
      if (!trimmed.empty()) d.Devices.push_back(std::move(trimmed));
    }
  }
  for (const auto& raw : *folderNames) {
    const std::string folder = TrimSpace(raw);
    if (folder.empty()) continue;
    json files;
    // A folder that cannot be read is left out and the others continue. If the token ends during
    // this loop, the remaining reads fail too, and the catalogue request below then fails the
    // whole discovery. Escaping keeps the folder name a single path segment.
    if (auto st = readJSON(cancel, "GET", "/models/" + net::PathEscape(folder), nullptr, &files); !st) continue;
    auto list = stringList(files);
    if (!list) continue;
    std::sort(list->begin(), list->end());
    d.Models[folder] = std::move(*list);
  }

  std::string catalogue;
  bool tooLarge = false;
  // The catalogue bypasses readJSON because only its top-level names are needed; the size cap and
  // status checks are therefore repeated here.
  auto res = request(cancel, "GET", "/object_info", std::nullopt, "application/json", [&](std::string_view chunk) {
    const size_t room = kCanvasComputeMaxJSONBytes + 1 - catalogue.size();
    catalogue.append(chunk.substr(0, std::min(room, chunk.size())));
    if (catalogue.size() > kCanvasComputeMaxJSONBytes) {
      tooLarge = true;
      return false;
    }
    return true;
  });
  Status catalogueStatus = Ok();
  if (!res) {
    catalogueStatus = Fail(res.error());
  } else if (tooLarge) {
    catalogueStatus = Fail(Error(kJSONTooLarge));
  } else if (res->status < 200 || res->status > 299) {
    canvasComputeHTTPError httpErr{res->status, cloudRedactJSONOrText(catalogue, {token_}),
                                   res->headers.Get("Content-Type")};
    catalogueStatus = Fail(httpErr.toError());
  } else if (!catalogue.empty()) {
    auto keys = objectKeys(catalogue);
    if (!keys) {
      catalogueStatus = Fail(keys.error());
    } else {
      d.NodeTypes = std::move(*keys);
      std::sort(d.NodeTypes.begin(), d.NodeTypes.end());
    }
  }
  if (!catalogueStatus) return failed(kDiscoveryFailed, "无法读取 ComfyUI 节点目录", catalogueStatus.error());
  // The time is the one taken before the first request, so the record never looks newer than the
  // data in it.
  d.DiscoveredAt = FormatRFC3339NanoUTC(started);
  return d;
}

// Returns null if the connection cannot be made, and the reason is dropped, so the caller must
// check. On success the returned object is already reading in its own thread.
std::unique_ptr<canvasComputeWebSocket> canvasComfyUIClient::openWebSocket(const CancelToken& cancel,
                                                                           std::string_view clientID) const {
  net::URL u = base_;
  u.scheme = base_.scheme == "https" ? "wss" : "ws";
  const std::string escaped = trimRight(base_.EscapedPath(), '/') + "/ws";
  u.path = net::PercentDecode(escaped, false);
  u.rawPath = escaped;
  u.rawQuery = "clientId=" + net::QueryEscape(clientID);
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();

  net::WebSocketDialOptions opts;
  if (!token_.empty()) opts.headers.Add("Authorization", "Bearer " + token_);
  opts.handshake_timeout = options_.handshakeTimeout;
  opts.ca_file = options_.caFile;
  if (base_.scheme != "https") {
    // No proxy, and only the addresses just found private.
    opts.use_environment_proxy = false;
    // Resolver and limits are captured by copy, so the dialer does not depend on the client's
    // options staying alive.
    opts.connect = [resolver = options_.resolver, connectTimeout = options_.connectTimeout,
                    keepAlive = options_.keepAlive](const CancelToken& c, const std::string& host,
                                                     const std::string& port) -> Result<int> {
      // A host containing a colon is an IPv6 literal and needs brackets, or its last group could
      // not be told from the port.
      const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
      return canvasComputePrivateDialContext(c, "tcp", address, resolver, connectTimeout, keepAlive);
    };
  }
  auto conn = net::DialWebSocket(cancel, u.String(), opts);
  if (!conn) return nullptr;
  return std::make_unique<canvasComputeWebSocket>(std::move(*conn), options_.messageQueueCapacity);
}

// Tries the job endpoint first and falls back to the queue if that call fails or answers with
// something other than an object or an empty body. The first attempt's error is not reported; the
// result then comes from the queue calls.
Status canvasComfyUIClient::cancelPrompt(const CancelToken& cancel, std::string_view promptID) const {
  const std::string id(promptID);
  const json empty = json::object();
  json answer(json::value_t::discarded);  // stays so for an empty body
  auto st = readJSON(cancel, "POST", "/api/jobs/" + net::PathEscape(id) + "/cancel", &empty, &answer);
  if (st && (answer.is_discarded() || answer.is_object())) return Ok();

  json queue;
  if (auto q = readJSON(cancel, "GET", "/queue", nullptr, &queue); !q) return q;
  auto find = [&](const char* list) {
    const json& entries = member(queue, list);
    if (!entries.is_array()) return false;
    for (const auto& entry : entries) {
      // The prompt id is the second element of a queue entry; shorter or differently shaped
      // entries are passed over.
      if (entry.is_array() && entry.size() >= 2 && canvasComputeValueText(entry[1]) == id) return true;
    }
    return false;
  };
  // A waiting prompt is deleted from the queue, whereas a running one has to be interrupted, so
  // the two lists need different requests.
  if (find("queue_pending")) {
    const json del = {{"delete", json::array({id})}};
    return readJSON(cancel, "POST", "/queue", &del, nullptr);
  }
  if (find("queue_running")) {
    // Naming the prompt keeps a server that knows the member from stopping another client's
    // run that started in the meantime.
    const json interrupt = {{"prompt_id", id}};
    return readJSON(cancel, "POST", "/interrupt", &interrupt, nullptr);
  }
  // In neither list there is nothing left to stop, so this counts as success.
  return Ok();
}

void canvasComfyUIClient::cancelPromptBestEffort(std::string_view promptID) const {
  // Uses a fresh token with its own time limit, because the caller's may already be cancelled and
  // would stop the request before it was sent.
  const CancelToken own = CancelToken::WithTimeout(std::stop_token(), options_.bestEffortCancelTimeout);
  (void)cancelPrompt(own, promptID);
}

// Shares its record parser with historyRecord, so both return the same map form. An empty answer
// reaches that parser as null.
Result<std::map<std::string, json>> canvasComfyUIClient::listHistory(const CancelToken& cancel, int maxItems) const {
  json v;
  if (auto st = readJSON(cancel, "GET", "/history?max_items=" + std::to_string(maxItems), nullptr, &v); !st) {
    return Fail(st.error());
  }
  return canvasComputeHistoryRecords(v);
}

Result<std::map<std::string, json>> canvasComfyUIClient::historyRecord(const CancelToken& cancel,
                                                                      std::string_view promptID) const {
  json v;
  if (auto st = readJSON(cancel, "GET", "/history/" + net::PathEscape(promptID), nullptr, &v); !st) {
    return Fail(st.error());
  }
  return canvasComputeHistoryRecords(v);
}

// Checks the URL, then the network target, and only then reads the token, so the credential store
// is not touched for a refused server.
Result<std::shared_ptr<canvasComfyUIClient>> newComfyUIClient(const CancelToken& cancel,
                                                              canvasConnectorSecureCredentialStore& credentials,
                                                              const canvasConnectorPersistedInstance& instance,
                                                              canvasComfyUIClientOptions options) {
  auto base = validCanvasComputeBaseURL(instance.ServerURL);
  if (!base) return Fail(base.error());
  if (auto st = validateCanvasComputeNetworkTarget(cancel, *base, options.resolver); !st) return Fail(st.error());
  std::string token;
  // Without a configured credential the token stays empty, and the client then sends no
  // Authorization header. If one is configured but cannot be read, creation fails rather than
  // going on without it.
  if (instance.CredentialConfigured) {
    auto t = credentials.GetToken(instance.InstanceID);
    if (!t) {
      return Fail(newCanvasConnectorError(kCredentialUnavailable, "无法读取算力服务器 Token", kComputeID, true, t.error()));
    }
    token = std::move(*t);
  }
  return std::make_shared<canvasComfyUIClient>(std::move(*base), std::move(token), std::move(options));
}

}  // namespace quarnel::connectors
