// The HTTPS download of a component and its integrity check. Redirects are followed here,
// one hop at a time, so that every hop is held to the component rules (HTTPS only, at most
// nine redirects); the body streams to the destination file under a cap (256 MiB unless the caller names
// the declared size).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/encoding_strict.h"
#include "base/hex_digit.h"
#include "base/net/http.h"
#include "base/net/redirects.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runtimes/component_store.h"

namespace quarnel::runtimes {

namespace {

constexpr const char* kSourceMustUseHTTPS = "component source must use HTTPS";
constexpr const char* kRedirectMustUseHTTPS = "component redirect must use HTTPS";
constexpr const char* kTooManyRedirects = "too many component redirects";
constexpr const char* kDownloadTooLarge = "component download too large";
constexpr const char* kUnsupportedIntegrity = "unsupported component integrity";
constexpr const char* kInvalidIntegrity = "invalid component integrity";
constexpr const char* kIntegrityMismatch = "component integrity mismatch";

// A redirect chain ends once this many requests have been made.
constexpr int kMaxComponentRequests = 10;

bool IsHTTPS(std::string_view url) { return HasPrefix(url, "https://"); }

// Where the body of the final answer goes: the destination, opened only once a 200 answer
// has arrived (every URL of the chain is HTTPS by the checks), and filled with at most
// maxBytes + 1 bytes.
struct BodySink {
  std::string path;
  std::uint64_t maxBytes = kMaxComponentDownloadBytes;
  int fd = -1;
  std::uint64_t copied = 0;
  bool tooLarge = false;
  std::optional<Error> error;  // an open or write failure

  bool Open() {
    if (auto s = MkdirAll(path::Dir(path), 0700); !s) {
      error = s.error();
      return false;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = Error::System("open", path, errno);
      return false;
    }
    return true;
  }

  bool Write(std::string_view chunk) {
    const std::uint64_t room = maxBytes + 1 - copied;
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = Error::System("write", path, errno);
        return false;
      }
      copied += static_cast<std::uint64_t>(n);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (copied > maxBytes) {
      tooLarge = true;
      return false;  // enough read to know; stop the transfer
    }
    return true;
  }

  // Flushes to disk and closes; the errors of both.
  std::vector<Error> Finish() {
    std::vector<Error> errs;
    if (fd < 0) return errs;
    if (::fsync(fd) != 0) errs.push_back(Error::System("sync", path, errno));
    if (::close(fd) != 0) errs.push_back(Error::System("close", path, errno));
    fd = -1;
    return errs;
  }

  void Remove() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    ::unlink(path.c_str());
  }
};

// The strict hexadecimal decoder for the digest part of an integrity text.
std::optional<std::string> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

ComponentHttpClient DefaultComponentHttpClient() {
  ComponentHttpClient c;
  c.transport.timeout = std::chrono::milliseconds(0);
  c.transport.connect_timeout = std::chrono::milliseconds(30000);
  return c;
}

Status verifyFile(const std::string& file, std::string_view integrity) {
  const EVP_MD* md = nullptr;
  std::optional<std::string> want;
  size_t size = 0;
  if (HasPrefix(integrity, "sha256-")) {
    md = EVP_sha256();
    size = 32;
    want = DecodeHex(integrity.substr(7));
  } else if (HasPrefix(integrity, "sha512-")) {
    md = EVP_sha512();
    size = 64;
    if (auto decoded = Base64DecodeStrict(integrity.substr(7))) want = std::move(*decoded);
  } else {
    return Fail(kUnsupportedIntegrity);
  }
  if (!want || want->size() != size) return Fail(kInvalidIntegrity);

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ::close(fd);
    return Fail("digest: cannot start the hash");
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::System("read", file, errno);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char got[EVP_MAX_MD_SIZE];
  unsigned int gotLen = 0;
  EVP_DigestFinal_ex(ctx.get(), got, &gotLen);
  const std::string gotHex = HexEncode(std::string_view(reinterpret_cast<const char*>(got), gotLen));
  if (!EqualFold(gotHex, HexEncode(*want))) return Fail(kIntegrityMismatch);
  return Ok();
}

Status DownloadComponent(const CancelToken& cancel, const ComponentHttpClient& client,
                         std::string_view url, std::string_view integrity,
                         const std::string& destination, std::uint64_t maxBytes) {
  if (!IsHTTPS(url)) return Fail(kSourceMustUseHTTPS);

  net::ClientRequest req = client.transport;
  req.method = "GET";
  req.url = std::string(url);
  req.headers = net::Headers();
  req.headers.Set("User-Agent", kComponentUserAgent);
  req.body.clear();
  req.max_response_bytes = 0;

  // Every hop is held to the component rules before it is requested.
  auto check = [&](const std::string& next, int requests) -> Status {
    if (!IsHTTPS(next)) return Fail(kRedirectMustUseHTTPS);
    if (requests >= kMaxComponentRequests) return Fail(kTooManyRedirects);
    if (client.checkRedirect) return client.checkRedirect(next, requests);
    return Ok();
  };
  BodySink sink;
  sink.path = destination;
  sink.maxBytes = maxBytes;
  bool accepted = false;
  auto onHead = [&](const net::ClientResponse& head) {
    if (head.status != 200) return false;
    accepted = true;
    return sink.Open();
  };
  auto onChunk = [&](std::string_view chunk) { return accepted && sink.fd >= 0 && sink.Write(chunk); };
  auto chain = net::RequestFollowingRedirects(cancel, req, check, onHead, onChunk);
  if (!chain) {
    // A transport failure, possibly in the middle of the body: nothing half-written stays.
    if (accepted) sink.Remove();
    if (cancel.Done()) return Fail(cancel.Err());
    return Fail(chain.error());
  }
  {
    const net::ClientResponse* resp = &chain->response;
    if (resp->status != 200) {
      const std::string reason = resp->reason.empty() ? net::StatusText(resp->status) : resp->reason;
      return Fail(fmt::format("component download: {} {}", resp->status, reason));
    }
    if (!accepted) return Fail("component download: the answer ended before its body");

    std::vector<Error> errs;
    if (sink.error) errs.push_back(*sink.error);
    for (auto& e : sink.Finish()) errs.push_back(std::move(e));
    if (!errs.empty() || sink.tooLarge) {
      ::unlink(destination.c_str());
      if (!errs.empty()) return Fail(Error::Join(errs));
      return Fail(kDownloadTooLarge);
    }
    if (auto s = verifyFile(destination, integrity); !s) {
      ::unlink(destination.c_str());
      return s;
    }
    return Ok();
  }
}

}  // namespace quarnel::runtimes
