#include "base/net/http_client.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/strings.h"

namespace quarnel::net {

namespace {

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
  ClientResponse response;
  size_t max_bytes = 0;  // 0: no limit
  size_t received = 0;
  bool too_large = false;
  bool stopped = false;  // the chunk callback asked to stop
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::string callback_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer or a followed redirect): the fields
    // gathered so far belonged to an earlier answer.
    t->response.headers = Headers();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
  if (t->max_bytes > 0 && t->received > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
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

// "GET" -> "Get", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string s = ToLower(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

Result<ClientResponse> Perform(const ClientRequest& request, Transfer& t) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  const std::string op = OpName(request.method.empty() ? "GET" : request.method);
  if (!curl) return Fail(fmt::format("{} {}: cannot create a transfer", op, quote(request.url)));
  CURL* c = curl.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  const std::string method = request.method.empty() ? "GET" : ToUpper(request.method);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw_list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" sends a field with an empty value ("Name:" would remove it).
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No form type unless the caller names one, and no "Expect: 100-continue" round trip.
  if (!request.headers.Has("Content-Type")) add("Content-Type:");
  if (!request.headers.Has("Expect")) add("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.max_response_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  t.max_bytes = request.max_response_bytes;

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return std::move(t.response);
  const std::string prefix = fmt::format("{} {}: ", op, quote(request.url));
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return Fail(prefix + "response too large");
  if (!t.callback_error.empty()) return Fail(prefix + t.callback_error);
  std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A request that could never work is not worth retrying; the rest are transport failures.
  const bool retryable = rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT;
  return Fail(Error(prefix + msg).WithRetryable(retryable));
}

}  // namespace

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

}  // namespace quarnel::net
