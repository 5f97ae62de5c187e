// URL imports: an HTTPS download into memory within the import limit of its target path.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/net/http.h"
#include "base/net/redirects.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas_tools {

namespace {

constexpr const char* kUserAgent = "Quarnel-Canvas/1.0";

bool hasHTTPSScheme(std::string_view url) { return url.size() >= 8 && ToLower(url.substr(0, 8)) == "https://"; }

// A URL the client library can be handed: a host after the scheme and no blank or control
// character anywhere.
bool wellFormed(std::string_view url) {
  // Reads bytes as unsigned, so UTF-8 bytes from 0x80 up pass; as signed values they would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view rest = url.substr(8);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

Error downloadFailed(std::string_view message) { return newCanvasFileImportError("DOWNLOAD_FAILED", message); }

}  // namespace

// Downloads into memory and returns the bytes with their hash, type and final address. The two
// callbacks only stop the transfer and set flags; the error is chosen after the request returns,
// in the order transport failure, status, size.
Result<canvasImportedPayload> canvasDownloadImportedURL(std::stop_token stop, const canvasImportURLInput& input,
                                                        const std::string& caFile) {
  const std::string url = TrimSpace(input.URL);
  if (url.empty()) return Fail(newCanvasFileImportError("INVALID_URL", "url 不能为空"));
  if (!hasHTTPSScheme(url)) return Fail(newCanvasFileImportError("URL_NOT_ALLOWED", "仅允许 HTTPS URL"));
  const int64_t limit = canvasEffectiveImportLimit(input.TargetPath, input.MaxBytes);
  // Zero and negative timeouts mean 30 seconds. The same span goes to the cancel token, whose
  // clock covers the whole redirect chain, and to the request.
  const int64_t timeoutMs = input.TimeoutMs > 0 ? input.TimeoutMs : 30000;
  const CancelToken token = CancelToken::WithTimeout(std::move(stop), std::chrono::milliseconds(timeoutMs));
  const bool follow = input.FollowRedirects.value_or(true);
  if (!wellFormed(url)) return Fail(newCanvasFileImportError("INVALID_URL", "url 格式非法"));

  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", kUserAgent);
  req.timeout = std::chrono::milliseconds(timeoutMs);
  req.connect_timeout = std::chrono::milliseconds(timeoutMs);
  req.ca_file = caFile;

  net::RedirectCheck check;
  // Without following, the check stays empty and a 3xx answer is turned into its own error further
  // down.
  if (follow) {
    check = [](const std::string& next, int) -> Status {
      if (!hasHTTPSScheme(next)) return Fail(fmt::format("redirect to {} refused: URL imports must remain HTTPS", next));
      return Ok();
    };
  }
  bool declaredTooLarge = false;
  bool bodyTooLarge = false;
  std::string body;
  auto onHead = [&](const net::ClientResponse& head) {
    if (head.status < 200 || head.status > 299) return false;  // the status decides; no body needed
    const std::string declared = TrimSpace(head.headers.Get("Content-Length"));
    if (!declared.empty()) {
      char* end = nullptr;
      const long long n = std::strtoll(declared.c_str(), &end, 10);
      // A header that is not wholly a number is ignored, since the chunk count still enforces the
      // limit. A number too large for strtoll becomes the largest long long and so counts as over
      // the limit.
      if (end != nullptr && *end == '\0' && n > limit) {
        declaredTooLarge = true;
        return false;
      }
    }
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    // Keeps at most one byte beyond the limit, enough to prove the excess. With limit 10, 8 bytes
    // held and a chunk of 5, room is 3 and the body ends at 11, so the transfer stops; a body of
    // exactly 10 passes.
    const size_t room = static_cast<size_t>(limit + 1) - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (static_cast<int64_t>(body.size()) > limit) {
      bodyTooLarge = true;
      return false;
    }
    return true;
  };
  auto chain = net::RequestFollowingRedirects(token, req, check, onHead, onChunk);
  if (!chain) {
    // A timeout can show in the token or only in the error's wording, so both are tested to give
    // one error code.
    if (token.Expired() || chain.error().text() == kContextDeadlineExceeded ||
        ToLower(chain.error().text()).find("timeout") != std::string::npos ||
        ToLower(chain.error().text()).find("timed out") != std::string::npos) {
      return Fail(newCanvasFileImportError("DOWNLOAD_TIMEOUT", "下载超时"));
    }
    return Fail(downloadFailed(chain.error().text()));
  }
  const net::ClientResponse& resp = chain->response;
  // Must come before the general status test, which would also catch 3xx but with a less specific
  // message.
  if (!follow && resp.status >= 300 && resp.status <= 399) {
    return Fail(downloadFailed("URL 返回重定向，但当前已禁用 followRedirects"));
  }
  if (resp.status < 200 || resp.status > 299) {
    const std::string reason = resp.reason.empty() ? net::StatusText(resp.status) : resp.reason;
    return Fail(downloadFailed(fmt::format("下载失败: {}", TrimSpace(fmt::format("{} {}", resp.status, reason)))));
  }
  if (declaredTooLarge || bodyTooLarge) {
    return Fail(newCanvasFileImportError("FILE_TOO_LARGE", fmt::format("文件超过大小限制 {} bytes", limit)));
  }
  canvasImportedPayload payload;
  payload.Name = path::Base(TrimSpace(input.TargetPath));
  // The body is moved here, so the size and hash below have to be taken from payload.Data.
  payload.Data = std::move(body);
  payload.Size = static_cast<int64_t>(payload.Data.size());
  payload.SHA256 = canvasHashBytes(payload.Data);
  payload.SourceURL = url;
  payload.FinalURL = chain->finalURL;
  payload.RedirectCount = chain->redirects;
  payload.MIMEType = canvasNormalizeMIMEType(resp.headers.Get("Content-Type"));
  return payload;
}

}  // namespace quarnel::canvas_tools
