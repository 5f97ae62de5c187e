// Files a running web app asks the host to fetch from its own HTTP routes: straight from the
// backend with the app's cookies, redirects followed only on the app's origin, into a private
// temporary file that the caller uses and then cleans up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <chrono>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "base/files.h"
#include "base/net/reverse_proxy.h"

namespace quarnel::webapps::web {

// A fetched file: open, positioned at its start, in a "download-*" folder of its own.
struct WebDownload {
  UniqueFD file;
  std::string name;      // the file name to offer
  std::string path;      // the file's path
  std::string dir;       // its download folder
  // Removes the folder (the file closes with this record); harmless twice.
  std::function<void()> cleanup;
};

// The size limit of an export (5 GiB plus 128 MiB): "EXPORT_LIMIT_EXCEEDED" beyond it.
inline constexpr uint64_t kWebExportLimit = 5'502'926'848;

// The name to offer: the given one, else the "filename" of a Content-Disposition, else the
// last element of the URL path; backslashes count as slashes and only the last element is
// kept; an empty, ".", "/" or control-holding result is "download".
std::string webDownloadName(const std::string& given, const std::string& contentDisposition,
                            const std::string& urlPath);

class webCookieJar;

// What a download needs of its instance.
struct webDownloadSource {
  std::string origin;  // "http://127.0.0.1:<port>"
  int backendPort = 0;
  std::string backendToken;
  std::shared_ptr<webCookieJar> cookies;
  CancelToken context;  // the instance's
  net::RoundTripper* transport = nullptr;  // straight to the backend
};

// The fetch itself, into <baseDir>/web_runtime/downloads; a limit of 0 means none.
Result<WebDownload> fetchWebDownload(const webDownloadSource& src, const std::string& baseDir, const std::string& path,
                                     const std::string& name, uint64_t limit, std::chrono::nanoseconds timeout);

}  // namespace quarnel::webapps::web
