/*
 * Runs HTTP requests through libcurl's easy interface, with a new handle per call, and turns the
 * outcome into a ClientResponse or an Error. The public request functions fill in a Transfer with
 * their callbacks and pass it to Perform, which sets the options, runs the transfer and sorts out
 * the result. The On... callbacks run inside curl_easy_perform and record in the Transfer why they
 * abort, because libcurl reports such an abort with a generic result code. ProbeConnection
 * connects without sending a request and shares the cancel check and the failure wording.
 * TransferErrorCause recognizes the message shape that Perform builds, so the two must change
 * together.
 */
#include "base/net/http_client.h"
#include "base/net/http_client_form.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

// Concurrent first callers wait here until the global setup has finished, so none of them creates
// a handle halfway through it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
  // OnHeader and OnBody fill this as data arrives. Perform replaces the status with libcurl's own
  // at the end and moves the whole out on success.
  ClientResponse response;
  size_t max_bytes = 0;  // 0: no limit
  // Includes the chunk that crosses the limit, which is counted but not delivered.
  size_t received = 0;
  bool too_large = false;
  bool stopped = false;  // the chunk callback asked to stop
  // Borrowed from the caller, like the other function pointers here; they are used until Perform
  // returns.
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  const std::function<bool(const ClientResponse&)>* on_head = nullptr;
  bool following = false;  // curl follows redirects itself
  // Set just before on_head is called, so that it is called at most once per transfer.
  bool head_done = false;
  std::stop_token stop;
  bool canceled = false;
  // The head must have arrived by then (ClientRequest::head_timeout).
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  // Set whether or not on_head is given, unlike head_done; it ends the watch on head_deadline.
  bool head_seen = false;
  bool head_timed_out = false;
  std::string callback_error;
  const std::function<Status(const ConnectionEnds&)>* before_send = nullptr;
  // The whole Error is kept, not just its text, so Perform can attach it as the cause.
  std::optional<Error> refused_before_send;
  const std::vector<ClientFormPart>* form = nullptr;  // a multipart body, when set
  std::optional<Error> form_error;                     // a part's reader failed
  const std::function<Status(const std::string&)>* address_check = nullptr;
  std::optional<Error> refused_address;  // the first address the check refused
};

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// One streamed file part as its read callback sees it.
struct FormPartSource {
  const ClientFormPart* part = nullptr;
  Transfer* transfer = nullptr;
};

// Feeds libcurl from the part's reader. The reader may give at most size * n bytes, and 0 ends the
// part.
size_t OnFormRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<FormPartSource*>(user);
  auto got = src->part->read(buf, size * n);
  if (!got) {
    // The first failure is kept; Perform returns it in place of libcurl's generic abort code.
    if (!src->transfer->form_error) src->transfer->form_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// "HTTP/1.1 404 Not Found" -> 404 and "Not Found".
void ParseStatusLine(std::string_view line, int& status, std::string& reason) {
  status = 0;
  reason.clear();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  // With no second space, as in "HTTP/2 200", sp2 is npos and substr takes all that is left: the
  // code is "200" and the reason stays empty.
  std::string_view code = rest.substr(0, sp2);
  for (char ch : code) {
    if (ch < '0' || ch > '9') return;
    status = status * 10 + (ch - '0');
  }
  if (sp2 != std::string_view::npos) reason = TrimSpace(rest.substr(sp2 + 1));
}

// Hands the head of the final answer to on_head at the blank line that ends it.
bool FinishHead(Transfer* t) {
  // False makes OnHeader return 0, which ends the transfer. Without an on_head there is nothing to
  // hand over.
  if (t->on_head == nullptr || t->head_done) return true;
  const int status = t->response.status;
  if (status < 200) return true;  // an interim answer; the real one follows
  // The Location test matters: a 304 without one is not followed and goes to on_head as the final
  // answer.
  if (t->following && status >= 300 && status < 400 && t->response.headers.Has("Location")) {
    return true;  // curl follows this one
  }
  t->head_done = true;
  try {
    if (!(*t->on_head)(t->response)) {
      // Tells Perform that the coming write error was asked for and counts as success.
      t->stopped = true;
      return false;
    }
  } catch (const std::exception& e) {
    // An exception must not unwind through libcurl's C code, so its text is kept here and Perform
    // turns it into an Error.
    t->callback_error = e.what();
    return false;
  }
  return true;
}

// The absolute form of a Location value relative to the URL that answered; "" when either
// does not parse.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  auto b = ParseURL(base);
  auto l = ParseURL(TrimSpace(location));
  if (!b || !l) return "";
  return b->ResolveReference(*l).String();
}

// curl's resolve entry "host:port:addr,[v6addr]" pinning the URL's host and port to the
// addresses; "" when the URL does not parse.
std::string PinnedResolveEntry(const std::string& url, const std::vector<std::string>& addresses) {
  CURLU* h = curl_url();
  if (h == nullptr) return "";
  std::string out;
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, as the entry needs one:
  // an https URL for example.com starts the entry with "example.com:443:".
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) out += ",";
      // Only an IPv6 address contains a colon. The brackets keep its colons apart from those that
      // separate the entry's fields.
      const bool v6 = addresses[i].find(':') != std::string::npos;
      out += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
  }
  // curl_free accepts null, so this also covers the case where a call above failed and left host
  // or port unset.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(h);
  return out;
}

// Polled by libcurl during the transfer, about once a second while nothing moves, so a cancel or a
// head timeout takes effect at the next call and not at once. A stop request is tested first and
// wins over an expired deadline.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->canceled = true;
    return 1;  // aborts the transfer
  }
  // Once the head is in, this deadline no longer counts; the body is bounded by the overall
  // timeout and the low speed rule.
  if (t->head_deadline && !t->head_seen && std::chrono::steady_clock::now() >= *t->head_deadline) {
    t->head_timed_out = true;
    return 1;
  }
  return 0;
}

// Called when the connection is up but before the request is sent on it, also for a followed
// redirect, so before_send can still refuse while nothing of that request has left.
int OnPrereq(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  ConnectionEnds ends;
  ends.local_ip = local_ip != nullptr ? local_ip : "";
  ends.local_port = local_port;
  ends.remote_ip = remote_ip != nullptr ? remote_ip : "";
  ends.remote_port = remote_port;
  Status st = Ok();
  try {
    st = (*t->before_send)(ends);
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  if (st) return CURL_PREREQFUNC_OK;
  t->refused_before_send = st.error();
  return CURL_PREREQFUNC_ABORT;
}

// Opens the socket of one connection attempt once the address check let its address pass.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  // The check sees the numeric address about to be connected to, after name lookup, and so judges
  // where the connection really goes and not what the name looks like.
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && address != nullptr) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (address->family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    if (address->family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    // Refusal is the starting value: it stands unless the address converts to text and the check
    // itself passes it.
    Status st = Fail("refused address of an unknown family");
    if (src != nullptr && ::inet_ntop(address->family, src, buf, sizeof buf) != nullptr) {
      try {
        st = (*t->address_check)(buf);
      } catch (const std::exception& e) {
        st = Fail(e.what());
      }
    }
    if (!st) {
      // Refusing one address need not end the transfer, since libcurl may go on to the host's next
      // one. This can therefore be set on a transfer that succeeds, and Perform looks at it only
      // after the success test.
      if (!t->refused_address) t->refused_address = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  // A null address skips the check above and ends here, without a socket.
  if (address == nullptr) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by another thread.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl passes one whole header line per call, without a terminating zero. A status line starts
// a new answer, a blank line ends its head, and other lines are fields.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer or a followed redirect): the fields
    // gathered so far belonged to an earlier answer.
    t->response.headers = Headers();
    ParseStatusLine(line, t->response.status, t->response.reason);
    return size * n;
  }
  if (line.empty()) {
    const int status = t->response.status;
    // The same test for a final answer as in FinishHead, made here so the head deadline also works
    // without on_head. A 100, or a 302 that is being followed, leaves the clock running.
    if (status >= 200 && !(t->following && status >= 300 && status < 400 && t->response.headers.Has("Location"))) {
      t->head_seen = true;
    }
    // Taking fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR; OnBody
    // aborts the same way.
    return FinishHead(t) ? size * n : 0;
  }
  size_t colon = line.find(':');
  // A line without a colon, or with nothing before it, is skipped without failing the transfer.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Counted before the test, so a body of exactly max_bytes passes: with a limit of 10, chunks of
  // 6 and 4 are taken and one more byte aborts.
  t->received += len;
  if (t->max_bytes > 0 && t->received > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // The body is gathered in memory only when nobody takes the chunks; with on_chunk, response.body
  // stays empty.
  if (t->on_chunk == nullptr) {
    t->response.body.append(data, len);
    return len;
  }
  try {
    if (!(*t->on_chunk)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  }
  return len;
}

// The proxy exclusions: the environment's list with the loopback names added, so that a
// proxy configured for outside hosts never sees a request to this machine.
std::string NoProxyList() {
  std::string list;
  // The lower-case name wins. A variable that is set but empty counts as unset, and the next is
  // tried.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // libcurl reads "*" as "no proxy for any host" only when it is the whole list, so the loopback
  // names must not be appended to it.
  if (TrimSpace(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// The words that name a transport failure, from libcurl's code, the socket's errno and
// libcurl's own text; "" when none says more than libcurl's text. Every caller reads the same
// words (retry rules, tunnel warm-up checks): "connection refused", "connection reset by
// peer", "remote error: tls: <alert>", "unexpected EOF", "timeout: context deadline
// exceeded" and "could not resolve host: <name> (no such host)".
std::string FailureKind(CURLcode rc, long osErrno, std::string_view detail, std::string_view url) {
  // The first match wins: libcurl's code, then errno, then the message text, which is the least
  // exact of the three.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string host;
      // When the proxy's name failed to resolve, the URL's host is not the one at fault, so it is
      // not named.
      if (rc == CURLE_COULDNT_RESOLVE_HOST) {
        if (auto u = ParseURL(url)) host = u->Hostname();
      }
      return host.empty() ? "no such host" : "could not resolve host: " + host + " (no such host)";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout: context deadline exceeded";
    case CURLE_GOT_NOTHING:
      return "unexpected EOF";
    default:
      break;
  }
  switch (osErrno) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
    case EPIPE:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "timeout: context deadline exceeded";
    case EHOSTUNREACH:
      return "no route to host";
    case ENETUNREACH:
      return "network is unreachable";
    default:
      break;
  }
  const std::string lower = ToLower(detail);
  // The text is searched only for these codes, where TLS or socket trouble is plausible.
  if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
    // OpenSSL names an alert the peer sent as "... alert <description>".
    if (auto at = lower.find("alert "); at != std::string::npos) {
      // Skips the six characters of "alert ", so "... alert handshake failure" gives "remote
      // error: tls: handshake failure".
      return "remote error: tls: " + TrimSpace(std::string_view(lower).substr(at + 6));
    }
    if (lower.find("unexpected eof") != std::string::npos || lower.find("connection was reset") != std::string::npos ||
        lower.find("syscall failure") != std::string::npos) {
      return "unexpected EOF";
    }
  }
  // Comes after the errno switch, so a body cut off by a reset reads as a reset and one that
  // merely ended early as an EOF.
  if (rc == CURLE_PARTIAL_FILE) return "unexpected EOF";
  return "";
}

// "GET" -> "Get", as request errors name the operation.
std::string OpName(std::string_view method) {
  // TransferErrorCause expects this shape, one capital and then small letters. The method must
  // begin with a letter for the shift below to give its capital.
  std::string s = ToLower(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Builds, runs and judges one transfer. libcurl keeps plain pointers to the request body, the
// lists, errbuf and t, so they must all stay alive and in place until curl_easy_perform returns.
Result<ClientResponse> Perform(const ClientRequest& request, Transfer& t) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  const std::string op = OpName(request.method.empty() ? "GET" : request.method);
  if (!curl) return Fail(fmt::format("{} {}: cannot create a transfer", op, quote(request.url)));
  // A placeholder host is never looked up or connected to (not through a proxy either).
  if (auto configured = CheckConfiguredURL(request.url, "该服务"); !configured) {
    return Fail(Error::Wrap(fmt::format("{} {}: ", op, quote(request.url)), configured.error())
                    .WithCode(kNotConfiguredCode));
  }
  CURL* c = curl.get();

  // Zeroed so that an empty string later means libcurl left no detail, and the generic text of the
  // code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which does not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set apart from the first URL's schemes, so a redirect cannot lead to another protocol such as
  // file or ftp.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  const std::string method = request.method.empty() ? "GET" : ToUpper(request.method);
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<FormPartSource> sources;
  // A form takes precedence over the other branches, and request.body is not sent with it.
  if (t.form != nullptr) {
    mime.reset(curl_mime_init(c));
    // Each element's address is given to libcurl below. Without the reserve, a later push_back
    // could move the elements and leave those pointers dangling.
    sources.reserve(t.form->size());
    for (const auto& part : *t.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.read) {
        sources.push_back(FormPartSource{&part, &t});
        if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
        if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        // The size -1 means unknown, so over HTTP/1.1 the form goes out chunked. There is no seek
        // callback, so a part that was partly read cannot be rewound and sent again.
        curl_mime_data_cb(p, -1, OnFormRead, nullptr, nullptr, &sources.back());
      } else {
        // libcurl copies the value here, so a plain field needs no entry in sources.
        curl_mime_data(p, part.value.data(), part.value.size());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // A form implies POST; another method changes the verb alone and leaves the body as it is.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows, so it does not wait for the length a HEAD answer may
    // declare.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // The explicit size lets the body contain zero bytes and makes an empty POST, PUT or PATCH
      // send a length of 0. POSTFIELDS does not copy the data.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    // POSTFIELDS implies POST, so a GET with a body or a PUT gets its verb here. A DELETE without
    // a body sets nothing but the verb.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw_list = nullptr;
  auto add = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the head
    // pointer moves on only on success and the list is not lost.
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    if (t.form != nullptr && EqualFold(name, "Content-Type")) continue;  // curl names the boundary
    // "Name;" sends a field with an empty value ("Name:" would remove it).
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No form type unless the caller names one, and no "Expect: 100-continue" round trip.
  if (!request.headers.Has("Content-Type") && t.form == nullptr) add("Content-Type:");
  // The empty form "Name:" removes a header that libcurl would add by itself.
  if (!request.headers.Has("Expect")) add("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  // To libcurl 0 means no overall limit, while a connect timeout of 0 means its built-in default.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Without this a 3xx is returned as an ordinary answer, with its target in redirect_url. With
  // it, the eleventh redirect fails the transfer.
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // An empty string switches proxies off, including those named in the environment; leaving the
  // option unset would not.
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (request.fresh_connection) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.low_speed_time.count() > 0) {
    // Less than one byte per second for that long ends the transfer as a timeout, which catches a
    // stalled stream without bounding the length of a live one.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.tcp_keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.tcp_keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.tcp_keepalive.count()));
  }
  if (request.http1_only) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (request.receive_buffer_bytes > 0) {
    const size_t bytes = std::min<size_t>(request.receive_buffer_bytes, CURL_MAX_READ_SIZE);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(bytes));
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  if (!request.pinned_addresses.empty()) {
    auto entry = PinnedResolveEntry(request.url, request.pinned_addresses);
    // Failing here matters: going on would look the host up in the usual way and ignore the pinned
    // addresses.
    if (entry.empty()) return Fail(fmt::format("{} {}: cannot pin the host's addresses", op, quote(request.url)));
    resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
    // Replaces the lookup alone; the Host header and the name checked in TLS stay those of the
    // URL.
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
  }
  t.stop = request.stop;
  if (request.head_timeout.count() > 0) {
    // The clock starts before the connection does, so lookup, connect and TLS handshake use up
    // part of head_timeout.
    t.head_deadline = std::chrono::steady_clock::now() + request.head_timeout;
  }
  if (request.stop.stop_possible() || t.head_deadline) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl does not call the progress function unless this is turned off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.before_send) {
    t.before_send = &request.before_send;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  if (request.address_check) {
    t.address_check = &request.address_check;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  const std::string noProxy = NoProxyList();
  // Setting this overrides the environment's no_proxy, which is why NoProxyList starts from that
  // list.
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  t.following = request.follow_redirects;
  // Otherwise the proxy's 200 to a CONNECT would pass through OnHeader and reach on_head as if it
  // were the server's answer.
  if (t.on_head != nullptr) curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.max_response_bytes > 0) {
    // Refuses early when the declared length is over the limit; the count in OnBody catches a body
    // that declares none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  t.max_bytes = request.max_response_bytes;

  CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no answer arrived.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &info) == CURLE_OK && info != nullptr) {
    t.response.redirect_url = info;
  }
  info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &info) == CURLE_OK && info != nullptr) {
    t.response.effective_url = info;
  }
  if (t.response.redirect_url.empty() && t.response.status >= 300 && t.response.status < 400 &&
      t.response.headers.Has("Location")) {
    // curl works the target out only for a transfer that ran to its end; one stopped at its
    // head (DoStreamingRequest's on_head) resolves the Location here.
    t.response.redirect_url = ResolveLocation(
        t.response.effective_url.empty() ? request.url : t.response.effective_url,
        t.response.headers.Get("Location"));
  }

  // A stop asked for by on_head or on_chunk is a success, and the response holds what had arrived
  // by then.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return std::move(t.response);
  // The reader's own error goes back as it is, without the method and URL in front.
  if (t.form_error) return Fail(*t.form_error);
  const std::string prefix = fmt::format("{} {}: ", op, quote(request.url));
  // The failure's own words stay retrievable as the cause, without method and URL (a URL
  // may carry a credential).
  auto wrapped = [&](Error cause, bool retryable = false) {
    Error outer(prefix + cause.text());
    outer.WithRetryable(retryable);
    // The outer error has its own network mark, so the cause's is carried over for callers that
    // look no deeper.
    if (cause.IsNetworkError()) outer.MarkNetwork();
    return outer.WithCause(std::move(cause));
  };
  // The order of these tests matters. The head timeout and a refusal by before_send both end in
  // CURLE_ABORTED_BY_CALLBACK, so they must be tested before the cancel line, which would report
  // them as "canceled".
  if (t.head_timed_out) {
    return Fail(wrapped(Error(fmt::format("timeout: no answer within {} ms", request.head_timeout.count())), true));
  }
  if (t.refused_before_send) return Fail(wrapped(*t.refused_before_send));
  // A cancel wins over a refused address, since the refusal may concern an earlier attempt than
  // the one that was interrupted.
  if (t.refused_address && !t.canceled && rc != CURLE_ABORTED_BY_CALLBACK) return Fail(wrapped(*t.refused_address));
  if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) return Fail(wrapped(Error("canceled")));
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return Fail(wrapped(Error("response too large")));
  if (!t.callback_error.empty()) return Fail(wrapped(Error(t.callback_error)));
  std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  // The stable words go in front and libcurl's own text is kept behind them, as in "connection
  // refused: Failed to connect ...".
  if (std::string kind = FailureKind(rc, osErrno, msg, request.url); !kind.empty()) msg = kind + ": " + msg;
  // A request that could never work is not worth retrying; the rest are transport failures.
  const bool retryable = rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT;
  Error err(msg);
  // libcurl's generic text of the result code ("Couldn't connect to server") as the cause's
  // code: it names the failure without the host, port or path that the detail may quote.
  err.WithCode(curl_easy_strerror(rc));
  // A socket that could not connect, was reset, or failed to read or write.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      err.MarkNetwork();
      break;
    default:
      break;
  }
  return Fail(wrapped(std::move(err), retryable));
}

}  // namespace

namespace detail {
std::string curlFailureKind(int rc, long osErrno, std::string_view detail, std::string_view url) {
  return FailureKind(static_cast<CURLcode>(rc), osErrno, detail, url);
}
void curlGlobalInit() { GlobalInit(); }
}  // namespace detail

// An HTTP error status is not a failure here: a 404 comes back as a response, and an Error means
// that no complete answer was obtained.
Result<ClientResponse> DoRequest(const ClientRequest& request) {
  Transfer t;
  return Perform(request, t);
}

Result<ClientResponse> DoStreamingRequest(const ClientRequest& request,
                                          const std::function<bool(std::string_view)>& on_chunk) {
  Transfer t;
  t.on_chunk = &on_chunk;
  return Perform(request, t);
}

// on_head runs before the first chunk of the final answer. If it returns false no chunk is
// delivered, and the call still succeeds with the head.
Result<ClientResponse> DoStreamingRequest(const ClientRequest& request,
                                          const std::function<bool(const ClientResponse&)>& on_head,
                                          const std::function<bool(std::string_view)>& on_chunk) {
  Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  return Perform(request, t);
}

// The request should name its method: an empty one counts as GET, and the form would be sent under
// that verb.
Result<ClientResponse> DoStreamingFormRequest(const ClientRequest& request, const std::vector<ClientFormPart>& parts,
                                              const std::function<bool(const ClientResponse&)>& on_head,
                                              const std::function<bool(std::string_view)>& on_chunk) {
  Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.form = &parts;
  return Perform(request, t);
}

// Gives the cause only when err looks like one that Perform wrapped, as other errors may have
// causes too. Null means there is no such cause.
const Error* TransferErrorCause(const Error& err) {
  const Error* cause = err.cause();
  if (cause == nullptr) return nullptr;
  const std::string& text = err.text();
  const std::string& inner = cause->text();
  // "<Op> \"<url>\": <cause>"
  if (text.size() < inner.size() + 2 || !text.ends_with(": " + inner)) return nullptr;
  // In Get "<url>": canceled, the first space is at index 3 and a quote follows it; the loop then
  // checks that "Get" is one capital and small letters.
  const size_t sp = text.find(' ');
  if (sp == std::string::npos || sp + 1 >= text.size() || text[sp + 1] != '"') return nullptr;
  for (size_t i = 0; i < sp; ++i) {
    const char ch = text[i];
    const bool ok = i == 0 ? (ch >= 'A' && ch <= 'Z') : (ch >= 'a' && ch <= 'z');
    if (!ok) return nullptr;
  }
  return cause;
}

std::string ResolveRedirectTarget(const std::string& base, const std::string& location) {
  return ResolveLocation(base, location);
}

Status ProbeConnection(const ConnectProbe& probe) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("cannot create a transfer");
  if (auto configured = CheckConfiguredURL(probe.url, "该服务"); !configured) return configured;
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, probe.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops after the TCP connection and, for https, the TLS handshake; no request is sent.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // The probe always connects directly, whatever proxy the environment names.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(probe.timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.timeout.count()));
  if (!probe.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, probe.ca_file.c_str());
  // Serves the cancel check alone; head_deadline stays unset, so OnProgress can abort here only
  // for a stop request.
  Transfer t;
  t.stop = probe.stop;
  if (probe.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return Ok();
  if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) return Fail("canceled");
  std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (std::string kind = FailureKind(rc, osErrno, msg, probe.url); !kind.empty()) msg = kind + ": " + msg;
  // Unlike in Perform, the text carries no method or URL, and a failure that reaches this line is
  // always marked retryable.
  return Fail(Error(msg).WithRetryable(true));
}

}  // namespace quarnel::net
