/*
 * Fetches one route of a running web app from its loopback backend and saves the answer in a new
 * private folder. The path is first resolved and held to the app's origin; then a loop sends the
 * request, stores the answer's cookies and follows redirects under the same origin rule. The final
 * answer is checked for status and size before anything is created on disk. Once the folder
 * exists, the failures handled here remove it again; success hands back the open file with a
 * cleanup function.
 */
#include "webapps/web/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/ids.h"
#include "base/net/media_type.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "webapps/web/cookies.h"

namespace quarnel::webapps::web {

namespace {

using namespace std::chrono_literals;

// Redirects followed, so at most six requests are sent; a sixth redirect fails.
constexpr int kMaxRedirects = 5;
constexpr const char* kBadPath = "无效的应用下载路径";
constexpr const char* kOffOrigin = "下载只允许当前应用的 HTTP 路由";
constexpr const char* kLimit = "EXPORT_LIMIT_EXCEEDED";

// Paths under this prefix, such as the pages' cookie route, belong to the proxy and are not asked
// of the backend.
bool reserved(const net::URL& u) { return HasPrefix(u.path, "/__quarnel__/"); }

// The response's Set-Cookie lines into the app's jar.
Status storeCookies(const webDownloadSource& src, const net::BackendResponse& res, const std::string& path) {
  auto lines = res.headers.Values("Set-Cookie");
  if (lines.empty() || !src.cookies) return Ok();
  std::vector<webCookie> cookies;
  for (const auto& l : lines) {
    // A line that does not parse is dropped without failing the download.
    if (auto c = parseSetCookie(l)) cookies.push_back(std::move(*c));
  }
  // Stored as an answer's cookies, not a script's, so HttpOnly ones are accepted. The status can
  // be that of writing the jar's file.
  return src.cookies->set(std::move(cookies), path, false);
}

}  // namespace

// Takes the first non-empty source (given name, the header's filename, the URL path) and keeps its
// last segment: "C:\x\a.txt" gives "a.txt" and "/reports/q1/" gives "q1".
std::string webDownloadName(const std::string& given, const std::string& contentDisposition,
                            const std::string& urlPath) {
  std::string name = given;
  if (name.empty() && !contentDisposition.empty()) {
    if (auto mt = net::ParseMediaType(contentDisposition)) name = mt->Param("filename");
  }
  if (name.empty()) name = urlPath;
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name != "/") name = name.substr(slash + 1);
  // The explicit length 3 is needed because the set begins with a zero byte, which would otherwise
  // end the literal.
  if (name.empty() || name == "." || name == "/" || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return "download";
  }
  return name;
}

Result<WebDownload> fetchWebDownload(const webDownloadSource& src, const std::string& baseDir, const std::string& path,
                                     const std::string& name, uint64_t limit, std::chrono::nanoseconds timeout) {
  // 2-3. The path, on the app's origin only.
  if (path.find_first_of("\r\n\\#") != std::string::npos || HasPrefix(path, "//")) return Fail(kBadPath);
  auto ref = net::ParseURL(path);
  if (!ref || ref->hasUser || !ref->fragment.empty()) return Fail(kBadPath);
  auto origin = net::ParseURL(src.origin);
  if (!origin) return Fail(kBadPath);
  net::URL current = origin->ResolveReference(*ref);
  // A full URL is accepted too, provided it resolves to the app's own scheme and host.
  if (current.scheme != origin->scheme || current.host != origin->host || reserved(current)) return Fail(kOffOrigin);

  // 4-5. Straight to the backend, redirects followed here.
  const std::string backend = "127.0.0.1:" + std::to_string(src.backendPort);
  // One deadline for all requests and the reading of the body, not one per redirect.
  const CancelToken ctx = src.context.WithTimeout(timeout);
  std::optional<net::BackendResponse> res;
  for (int redirects = 0;; ++redirects) {
    net::OutRequest req;
    req.method = "GET";
    req.address = backend;
    req.target = current.EscapedPath().empty() ? "/" : current.EscapedPath();
    if (!current.rawQuery.empty()) req.target += "?" + current.rawQuery;
    // The connection goes to the backend's port, while Host and Origin name the address the app is
    // served under.
    req.host = origin->host;
    req.headers.Set("Host", origin->host);
    req.headers.Set("Origin", src.origin);
    if (!src.backendToken.empty()) req.headers.Set("X-Quarnel-Backend-Session", src.backendToken);
    if (src.cookies) {
      // Looked up anew for each hop, so a cookie set by a redirect is already sent with the
      // request that follows it.
      std::string cookie = src.cookies->header(current.path, false);
      if (!cookie.empty()) req.headers.Set("Cookie", std::move(cookie));
    }
    req.cancel = ctx;
    auto got = src.transport->RoundTrip(req);
    if (!got) return Fail(got.error());
    // Comes before the status check so that redirects and error answers store their cookies too.
    if (auto st = storeCookies(src, *got, current.path); !st) {
      got->body->Close();
      return Fail(st.error());
    }
    if (got->status < 300 || got->status > 399) {
      res = std::move(*got);
      break;
    }
    got->body->Close();
    const std::string location = got->headers.Get("Location");
    auto loc = net::ParseURL(location);
    if (location.empty() || !loc) return Fail("下载重定向无效");
    if (loc->host == backend) {
      loc->scheme = origin->scheme;
      loc->host = origin->host;
    }
    net::URL next = current.ResolveReference(*loc);
    if (next.scheme != origin->scheme || next.host != origin->host || next.hasUser || reserved(next)) {
      return Fail("下载不能重定向到其他服务");
    }
    if (redirects >= kMaxRedirects) return Fail("下载重定向过多");
    current = std::move(next);
  }
  struct CloseBody {
    net::BodySource* body;
    ~CloseBody() { body->Close(); }
  } closeBody{res->body.get()};

  // 6-8.
  if (limit > 0) {
    // Refuses early when the declared length is over the limit; a missing or malformed one passes,
    // and the read loop counts the bytes instead. A limit of 0 means none.
    const std::string declared = res->headers.Get("Content-Length");
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (!declared.empty() && ec == std::errc() && p == declared.data() + declared.size() && n > limit) {
      return Fail(kLimit);
    }
  }
  if (res->status != 200) return Fail("下载失败: HTTP " + std::to_string(res->status));
  const std::string fileName = webDownloadName(name, res->headers.Get("Content-Disposition"), current.path);

  // 9. A folder and a file of their own, private to the user.
  const std::string root = path::Join({baseDir, "web_runtime", "downloads"});
  if (auto st = MkdirAll(root, 0700); !st) return Fail(st.error());
  std::string tmpl = root + "/download-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::System("mkdtemp", root, errno));
  WebDownload out;
  out.dir = tmpl;
  // Used for failures once the folder exists. Removal errors are ignored so that the original
  // error is the one returned.
  auto fail = [&](Error err) -> Result<WebDownload> {
    out.file.reset();
    std::error_code ec;
    std::filesystem::remove_all(out.dir, ec);
    return Fail(std::move(err));
  };
  auto suffix = RandomHexToken(8);
  if (!suffix) return fail(suffix.error());
  UniqueFD dirFD(::open(out.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dirFD.get() < 0) return fail(Error::System("open", out.dir, errno));
  const std::string base = "content-" + *suffix;
  // Opened relative to the folder's descriptor, and O_EXCL makes an existing entry of that name an
  // error. The download's own name is not used on disk.
  out.file = UniqueFD(::openat(dirFD.get(), base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.file.get() < 0) return fail(Error::System("create", out.dir + "/" + base, errno));
  out.path = out.dir + "/" + base;
  uint64_t total = 0;
  char buf[65536];
  while (true) {
    if (ctx.Done()) return fail(ctx.Err());
    auto n = res->body->Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    // Checked before writing, so a block that crosses the limit never reaches the file; exactly
    // `limit` bytes are allowed.
    if (limit > 0 && total > limit) return fail(Error(kLimit));
    // write() may take only part of a block or be interrupted, so it goes on from where it
    // stopped.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(out.file.get(), buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::System("write", out.path, errno));
      }
      off += static_cast<size_t>(w);
    }
  }
  // 10.
  if (::lseek(out.file.get(), 0, SEEK_SET) < 0) return fail(Error::System("seek", out.path, errno));
  out.name = fileName;
  const std::string dir = out.dir;
  // Captures its own copy of the folder's name, so it stays usable after `out` is moved to the
  // caller.
  out.cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  return out;
}

}  // namespace quarnel::webapps::web
