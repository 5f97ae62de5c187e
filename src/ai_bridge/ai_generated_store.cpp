/*
 * Turns provider output, whether bytes in hand or a URL, into files under generated/<app>/<kind>,
 * and decides which types and extensions are accepted there. Both write paths fill a temporary
 * file in the opened target folder, close it and then give it its final name, so a partly written
 * result doesn't appear under that name. A download goes from URL checks to a lookup of an earlier
 * result, then through address rules, a size-limited transfer, type detection and validation to
 * the naming. Nothing is remembered between calls but the files, so the deterministic name links a
 * repeated download to its earlier result.
 */
#include "ai_bridge/ai_generated_store.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/core.h>

#include "ai_bridge/ai_error.h"
#include "ai_bridge/provider_client.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/files_link.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/net/http_client.h"
#include "base/net/ip_address.h"
#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

Error invalidDownloadURL() { return aiError("AI_PROVIDER_ERROR", "AI 服务返回的下载地址无效"); }
Error tooLarge() { return aiError("AI_PAYLOAD_TOO_LARGE", "生成文件超过大小限制"); }

bool hasAny(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto x : list) {
    if (v == x) return true;
  }
  return false;
}

// The folder <base>/ai_bridge/generated/<app>/<kind>, made on demand (0700), and opened.
struct OpenedDir {
  std::string path;
  UniqueFD fd;
};

Result<OpenedDir> openGeneratedDir(const GeneratedStore& store, std::string_view appId, std::string_view kind) {
  auto dir = safeJoin(store.aiBridgeDir, {"generated", appId, kind});
  if (!dir) return Fail(dir.error());
  if (auto st = MkdirAll(*dir, 0700); !st) return Fail(st.error());
  // O_NOFOLLOW makes the open fail if the kind folder itself is a symbolic link. The descriptor
  // goes on meaning this same folder even if its path is renamed later.
  int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::System("open", *dir, errno));
  return OpenedDir{*dir, UniqueFD(fd)};
}

Status writeAll(int fd, std::string_view bytes, const std::string& shown) {
  // write may take fewer bytes than offered, so what was taken is dropped and the rest offered
  // again. Empty input succeeds without a call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", shown, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Gives the finished temporary file its name, replacing only a missing or empty target.
Status publishReplacing(TempFileAt& tmp, const std::string& name) {
  // An outcome other than kLinked is taken as an occupied name: the occupant is removed and the
  // link tried again. Another writer can take the name in between, hence three attempts; ENOENT
  // means the name is already free. The occupant's size isn't looked at here: the download returns
  // early for a non-empty target, and writeGeneratedFile uses a random name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto linked = tmp.Publish(name);
    if (!linked) return Fail(linked.error());
    if (*linked == LinkNewOutcome::kLinked) return Ok();
    if (::unlinkat(tmp.dirfd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::System("remove", tmp.shownDir() + "/" + name, errno));
    }
  }
  return Fail("cannot name " + tmp.shownDir() + "/" + name);
}

// The size of a regular file of the folder, -1 when there is none.
int64_t regularFileSizeAt(int dirfd, const std::string& name) {
  struct stat st {};
  // A symbolic link is judged as a link, not by its target, so it gives -1. An empty file gives 0,
  // which the callers treat as no result too.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The answer decides how a download's addresses are checked: by the client on a direct connection,
// by resolving the name beforehand when a proxy is set. A variable set to an empty string counts
// as unset.
bool proxyInUse() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

Status refuseNonPublic(const std::string& ip) {
  if (net::IsNonPublicIP(ip)) return Fail(invalidDownloadURL());
  return Ok();
}

// Every address the host resolves to must be public (used where the socket is a proxy's).
Status checkResolvedHost(const std::string& url) {
  auto u = net::ParseURL(url);
  if (!u || u->host.empty()) return Fail(invalidDownloadURL());
  const std::string host = u->Hostname();
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return Fail(invalidDownloadURL());
  Status out = Ok();
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // One bad address among several refuses the host, and so does an address that can't be written
    // in numeric form.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0 ||
        net::IsNonPublicIP(buf)) {
      out = Fail(invalidDownloadURL());
      break;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Whether the provider's base URL names a host on a non-public address (a local provider).
bool providerIsLocal(std::string_view baseUrl) {
  auto u = net::ParseURL(TrimSpace(baseUrl));
  if (!u || u->host.empty()) return false;
  const std::string host = u->Hostname();
  // A literal non-public address or "localhost" is answered without a lookup. Otherwise one
  // non-public address is enough for true; a host that doesn't resolve gives false, which leaves
  // the download's address checks on.
  if (net::IsNonPublicIP(host) || ToLower(host) == "localhost") return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool local = false;
  for (addrinfo* a = res; a != nullptr && !local; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      local = net::IsNonPublicIP(buf);
    }
  }
  ::freeaddrinfo(res);
  return local;
}

}  // namespace

// Extension and type must both fit the label, and an unknown label is refused because ok stays
// false. The extension needs its dot. Videos and models may also come as application/octet-stream,
// the type left when the bytes aren't recognised: ".glb" with it passes as model3d, while ".png"
// with it fails as image.
Status validateGeneratedOutput(std::string_view label, std::string_view extension, std::string_view mediaType) {
  const std::string ext = ToLower(TrimSpace(extension));
  const std::string type = ToLower(TrimSpace(mediaType));
  bool ok = false;
  if (label == "image") {
    ok = hasAny(ext, {".jpg", ".jpeg", ".png", ".webp", ".gif"}) && type.starts_with("image/");
  } else if (label == "video") {
    ok = hasAny(ext, {".mp4", ".webm"}) && (type.starts_with("video/") || type == "application/octet-stream");
  } else if (label == "model3d") {
    ok = hasAny(ext, {".glb", ".gltf", ".obj", ".stl"}) &&
         (type.starts_with("model/") || type.starts_with("text/") || type == "application/json" ||
          type == "application/octet-stream");
  }
  if (ok) return Ok();
  return Fail(aiError("AI_PROVIDER_ERROR", fmt::format("生成文件格式不受支持：{} ({})", ext, type)));
}

// Expects a bare type: with parameters attached, as in "image/png; q=1", no entry matches and the
// fallback is returned. The fallback is passed through unchanged, so it may be empty.
std::string extensionForMIME(std::string_view mediaType, std::string_view fallback) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable{{
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"model/gltf-binary", ".glb"},
  }};
  const std::string type = ToLower(TrimSpace(mediaType));
  for (const auto& [t, e] : kTable) {
    if (type == t) return std::string(e);
  }
  return std::string(fallback);
}

Result<DecodedDataURL> decodeDataURL(std::string_view text) {
  auto invalid = [] { return aiError("AI_PAYLOAD_TOO_LARGE", "媒体数据格式无效"); };
  const size_t comma = text.find(',');
  if (text.size() <= 4 || !text.starts_with("data:") || comma == std::string_view::npos) return Fail(invalid());
  // The 5 is the length of "data:", which holds no comma, so comma is at least 5 and the
  // subtraction can't wrap. For "data:image/png;base64,AAAA" the header is "image/png;base64" and
  // the type "image/png".
  std::string_view header = text.substr(5, comma - 5);
  DecodedDataURL out;
  out.mediaType = std::string(header.substr(0, header.find(';')));
  auto bytes = Base64Decode(text.substr(comma + 1));
  if (!bytes) return Fail(invalid());
  out.bytes = std::move(*bytes);
  // With "data:;base64,..." the header names no type, so it is worked out from the decoded bytes.
  if (TrimSpace(out.mediaType).empty()) out.mediaType = mimeFromPathAndData("", std::string_view(out.bytes));
  return out;
}

std::string deterministicGeneratedName(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The NUL between parts keeps {"ab", "c"} and {"a", "bc"} from giving the same name. A change
    // to the separator, the order of the parts or the length of 32 would leave earlier downloads
    // unfound, and they would be fetched again.
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return SHA256Hex(joined).substr(0, 32);
}

std::string urlPath(std::string_view url) {
  auto u = net::ParseURL(TrimSpace(url));
  return u ? u->path : "";
}

std::string urlPathExtension(std::string_view path) {
  // The dot is looked for after the last slash only: "/out/Model.GLB" gives ".glb", but
  // "/v1.2/file" gives an empty string.
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLower(last.substr(dot));
}

Result<std::string> detectFileMIME(const std::string& path, std::string_view contentType) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  UniqueFD file(fd);
  std::string head(512, '\0');
  size_t got = 0;
  // read may return less than asked for, so the loop goes on until the 512 bytes are full or the
  // file ends.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A shorter file is cut to what was read; otherwise the NULs of the buffer would take part in
  // the detection.
  head.resize(got);
  std::string sniffed = ToLower(TrimSpace(DetectContentType(head)));
  std::string_view header = contentType.substr(0, contentType.find(';'));
  std::string headerType = ToLower(TrimSpace(header));
  // The bytes outrank the header, which counts only when they say nothing definite. A header
  // "model/gltf-binary; v=2" over unrecognised bytes gives "model/gltf-binary", but an "image/png"
  // header doesn't hide bytes detected as text/html.
  if ((sniffed.empty() || sniffed == "application/octet-stream") && !headerType.empty()) return headerType;
  return sniffed;
}

// The first source that yields something wins: the expected extension, the type table, the URL's
// ending, the label's default. Expected "glb" gives ".glb"; with nothing expected,
// application/octet-stream and "/a/clip.webm" give ".webm". An unknown label with no other hint
// leaves the result empty.
std::string normalizedGeneratedExtension(std::string_view expected, std::string_view mediaType,
                                         std::string_view urlPathText, std::string_view label) {
  std::string ext = ToLower(TrimSpace(expected));
  if (ext.empty()) ext = extensionForMIME(mediaType, urlPathExtension(urlPathText));
  if (ext.empty()) {
    if (label == "image") ext = ".png";
    else if (label == "video") ext = ".mp4";
    else if (label == "model3d") ext = ".glb";
  }
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

Result<std::string> writeGeneratedFile(const GeneratedStore& store, std::string_view appId, std::string_view kind,
                                       std::string_view extension, std::string_view bytes) {
  std::string k = TrimSpace(kind);
  if (k.empty()) k = "outputs";
  auto dir = openGeneratedDir(store, appId, k);
  if (!dir) return Fail(dir.error());
  auto id = randomID(k);
  if (!id) return Fail(id.error());
  // The random id gives each call a new file, unlike a download, whose name can be found again.
  // The extension is appended as given, so the caller supplies the dot.
  const std::string name = *id + (extension.empty() ? std::string(".bin") : std::string(extension));
  auto target = safeJoin(dir->path, {name});
  if (!target) return Fail(target.error());
  auto tmp = TempFileAt::Create(std::move(dir->fd), ".generated-", 0600, dir->path);
  if (!tmp) return Fail(tmp.error());
  if (auto st = writeAll(tmp->fd(), bytes, tmp->shownPath()); !st) return Fail(st.error());
  // Closing comes before naming, so that a write error reported only at close keeps the file from
  // getting its final name.
  if (auto st = tmp->Close(); !st) return Fail(st.error());
  if (auto st = publishReplacing(*tmp, name); !st) return Fail(st.error());
  return *target;
}

std::string acceptManagedGeneratedPath(const GeneratedStore& store, std::string_view path) {
  const std::string p = TrimSpace(path);
  if (p.empty() || p.front() != '/') return "";
  const std::string abs = path::Clean(p);
  const std::string root = path::Clean(store.aiBridgeDir + "/generated");
  // The slash after the root matters: without it a sibling such as "generated-old/a.png" would
  // pass as managed.
  if (abs != root && !abs.starts_with(root + "/")) return "";
  struct stat st {};
  // The root itself passes the test above and is turned away here as a directory. An empty file is
  // refused too, as it holds no result.
  if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0) return "";
  return abs;
}

// request.invocation must be set, as it is dereferenced unchecked; it supplies the app's folder,
// the provider's address, the key and the time limit. The query is part of the URL that is hashed,
// so the same path with another query is stored as another file.
Result<DownloadedOutput> downloadGeneratedOutput(const GeneratedStore& store, const CancelToken& cancel,
                                                 std::string_view kind, std::string_view seed, std::string_view url,
                                                 const DownloadRequest& request) {
  const std::string trimmed = TrimSpace(url);
  auto parsed = net::ParseURL(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    return Fail(invalidDownloadURL());
  }
  if (request.limit < 1) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "生成文件大小限制无效"));
  const AIInvocation& inv = *request.invocation;
  const std::string written = parsed->String();
  // Messages show host and path only, because the query of a download link often carries a
  // signature or token.
  const std::string shownURL = parsed->host + parsed->EscapedPath();
  auto transportFailure = [&] { return aiError("AI_PROVIDER_ERROR", "下载生成文件失败：" + shownURL); };

  auto dir = openGeneratedDir(store, inv.AppID, kind);
  if (!dir) return Fail(dir.error());
  const std::string dirPath = dir->path;

  // A finished result already stored under its fixed name is answered without fetching it
  // again: the name depends only on the seed and the URL.
  const std::string expected = ToLower(TrimSpace(request.expectedExtension));
  const std::string stem = deterministicGeneratedName({std::string(seed), written});
  {
    std::vector<std::string> candidates;
    if (!expected.empty()) {
      candidates.push_back(expected.front() == '.' ? expected : "." + expected);
    } else if (request.label == "image") {
      candidates = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
    } else if (request.label == "video") {
      candidates = {".mp4", ".webm"};
    } else if (request.label == "model3d") {
      candidates = {".glb", ".gltf", ".obj", ".stl"};
    }
    for (const auto& ext : candidates) {
      const std::string name = stem + ext;
      const int64_t size = regularFileSizeAt(dir->fd.get(), name);
      // Missing and empty files are passed over, so an empty leftover is fetched again and
      // replaced at the end.
      if (size <= 0) continue;
      auto target = safeJoin(dirPath, {name});
      if (!target) return Fail(target.error());
      // No response header exists at this point, so the type comes from the bytes alone. A stored
      // file that no longer fits the label is skipped instead of failing the call.
      auto type = detectFileMIME(*target, "");
      if (!type) return Fail(type.error());
      if (!validateGeneratedOutput(request.label, ext, *type)) continue;
      return DownloadedOutput{*target, size, *type};
    }
  }

  const std::string providerOrigin = normalizedOrigin(inv.Provider.baseUrl);
  const bool allowNonPublic = providerIsLocal(inv.Provider.baseUrl);
  const bool viaProxy = proxyInUse();
  // Behind a proxy the client connects to the proxy, so checking the connected address would judge
  // the wrong machine; the target's name is resolved here instead. A local provider is exempt, as
  // its results may lie on its own network.
  if (!allowNonPublic && viaProxy) {
    if (auto st = checkResolvedHost(written); !st) return Fail(st.error());
  }

  const auto timeout = inv.Provider.timeoutMs > 0 ? std::chrono::milliseconds(inv.Provider.timeoutMs)
                                                  : std::chrono::milliseconds(60000);
  const CancelToken token = cancel.WithTimeout(timeout);
  net::ClientRequest req;
  req.method = "GET";
  req.url = written;
  req.timeout = std::chrono::milliseconds(0);  // the token bounds the whole transfer
  req.receive_buffer_bytes = 256 * 1024;        // results run to hundreds of MiB
  req.headers.Set("User-Agent", aiBridgeUserAgent());
  // The key is sent only where the URL has the provider's own origin; a separate storage host gets
  // none. The test for empty keeps two URLs without a usable origin from counting as equal.
  if (!providerOrigin.empty() && providerOrigin == normalizedOrigin(written)) {
    req.headers.Set("Authorization", "Bearer " + inv.APIKey);
  }
  if (!allowNonPublic && !viaProxy) req.address_check = refuseNonPublic;

  // Records a refusal made inside the redirect check, so it can be told from other failures
  // whatever error the redirect helper returns.
  bool refused = false;
  auto check = [&](const std::string& next, int made) -> Status {
    if (made > kMaxProviderRedirects) return Fail("too many redirects");
    auto u = net::ParseURL(next);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
      return Fail("redirect to an unsupported address");
    }
    if (!allowNonPublic && viaProxy) {
      if (auto st = checkResolvedHost(next); !st) {
        refused = true;
        return st;
      }
    }
    return Ok();
  };
  auto prepare = [&](net::ClientRequest& next, const net::ClientResponse&) {
    // A redirect away from the provider's origin loses the key before the next request is sent.
    if (providerOrigin.empty() || normalizedOrigin(next.url) != providerOrigin) next.headers.Del("Authorization");
  };

  // The folder's descriptor moves into the temporary file, so dir->fd can't be used from here on;
  // later steps go through tmp->dirfd(). The file must exist before the request because onChunk
  // writes to it.
  auto tmp = TempFileAt::Create(std::move(dir->fd), ".download-", 0600, dirPath);
  if (!tmp) return Fail(tmp.error());

  int status = 0;
  std::string contentType;
  bool overLimit = false;
  int64_t copied = 0;
  std::optional<Error> writeFailure;
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    contentType = head.headers.Get("Content-Type");
    if (status < 200 || status > 299) return false;
    const std::string declared = TrimSpace(head.headers.Get("Content-Length"));
    if (!declared.empty()) {
      char* end = nullptr;
      const long long n = std::strtoll(declared.c_str(), &end, 10);
      // A declared size over the limit ends the transfer before the body. A missing or non-numeric
      // length is let through, and the count in onChunk decides.
      if (end != nullptr && *end == '\0' && n > request.limit) {
        overLimit = true;
        return false;
      }
    }
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    // Checked before writing, so the file doesn't outgrow the limit, and an exact fit is accepted:
    // with a limit of 10 and 8 copied, a chunk of 2 is written and one of 3 stops the transfer.
    if (copied + static_cast<int64_t>(chunk.size()) > request.limit) {
      overLimit = true;
      return false;
    }
    if (auto st = writeAll(tmp->fd(), chunk, tmp->shownPath()); !st) {
      writeFailure = st.error();
      return false;
    }
    copied += static_cast<int64_t>(chunk.size());
    return true;
  };
  auto chain = net::RequestFollowingRedirects(token, req, check, onHead, onChunk, prepare);
  if (refused) return Fail(invalidDownloadURL());
  if (!chain) {
    // The caller's token is asked, not the one with the timeout: an expired time limit stays in
    // this branch, while a cancel by the caller goes on to the transport failure.
    if (status >= 200 && status <= 299 && !cancel.Stopped()) {
      // The body was cut short (the time limit or the connection), after its head came.
      return Fail(chain.error());
    }
    // A refused address reads as the refusal's own text inside the transport failure.
    if (findAIBridgeError(chain.error()) != nullptr || chain.error().text().find("AI 服务返回的下载地址无效") != std::string::npos) {
      return Fail(invalidDownloadURL());
    }
    return Fail(transportFailure());
  }
  status = chain->response.status;
  if (status < 200 || status > 299) {
    return Fail(aiError("AI_PROVIDER_ERROR", fmt::format("下载生成文件失败：{} 返回 HTTP {}", shownURL, status)));
  }
  // The callbacks can only answer false, so their reasons for stopping are read from these flags.
  if (overLimit) return Fail(tooLarge());
  if (writeFailure) return Fail(*writeFailure);
  if (auto st = tmp->Close(); !st) return Fail(st.error());

  // Unlike in the lookup above, the response's Content-Type can help here when the bytes aren't
  // recognised. The extension below looks at the path first asked for, not at a redirect's target.
  auto type = detectFileMIME(tmp->shownPath(), contentType);
  if (!type) return Fail(type.error());
  const std::string ext = normalizedGeneratedExtension(expected, *type, parsed->path, request.label);
  if (auto st = validateGeneratedOutput(request.label, ext, *type); !st) return Fail(st.error());
  const std::string name = stem + ext;
  auto target = safeJoin(dirPath, {name});
  if (!target) return Fail(target.error());
  // Another call may have stored the same result during the transfer. Its file is kept and its
  // size returned, and this call's temporary file is never given the name.
  if (const int64_t existing = regularFileSizeAt(tmp->dirfd(), name); existing > 0) {
    return DownloadedOutput{*target, existing, *type};
  }
  if (auto st = publishReplacing(*tmp, name); !st) return Fail(st.error());
  return DownloadedOutput{*target, copied, *type};
}

}  // namespace quarnel::ai_bridge
