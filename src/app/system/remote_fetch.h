// Web content fetched for the interface: a remote HTML page prepared for a frame of the
// interface, and a linked file downloaded to a place the user chooses. Both accept web
// addresses only (normalizeRemoteURL), which also guards opening links in the browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/url.h"

namespace quarnel::app {

inline constexpr const char* kRemoteURLEmpty = "链接不能为空";
inline constexpr const char* kRemoteURLNotWeb = "仅支持打开 http 或 https 链接";
inline constexpr const char* kRemotePageFailed = "页面加载失败";
inline constexpr const char* kRemotePageNotHTML = "当前链接不是网页内容";
inline constexpr const char* kDownloadFailed = "下载失败";
inline constexpr const char* kDownloadDialogTitle = "保存下载文件";

// The time and size limits of the two fetches; tests lower them.
struct RemoteFetchLimits {
  std::chrono::milliseconds pageTimeout{20000};  // the whole page exchange
  size_t pageMaxBytes = 4194304;                 // page text kept; the rest is not read
  std::chrono::milliseconds downloadTimeout{60000};  // request to the end of the body
};

// The result of a page load: the address that finally answered and the prepared page.
struct RemotePagePayload {
  std::string url;
  std::string html;
};
void to_json(json& j, const RemotePagePayload& p);

// "Quarnel/<version> EmbeddedWebView" and "Quarnel/<version> Downloader".
std::string remotePageUserAgent();
std::string remoteDownloadUserAgent();

// Trims the text, parses it as a URL and accepts the schemes http and https (in any case).
// Fails with "链接不能为空", the parser's error, or "仅支持打开 http 或 https 链接". A missing
// host is not refused here. Callers use the canonical text (URL::String).
Result<net::URL> normalizeRemoteURL(std::string_view text);

// The file name to propose for a download: the Content-Disposition's filename (its RFC 2231
// extended form first, continuations joined) when the header parses and names one, else the
// last element of the requested URL's decoded path, "download" when that is empty, "." or
// "/". Only the last path element is ever returned; never empty.
std::string remoteDownloadFilename(const net::Headers& responseHeaders, const net::URL& requested);

// GET with no-cache headers following up to 10 redirects, stopped by `stop`; at most
// pageMaxBytes of the body are kept (the rest is not read, without error). Fails with
// "页面加载失败" (network, time-out, redirects, a cut body), "页面加载失败（<status>）" for a
// status of 400 or above, and "当前链接不是网页内容" for a content type that is neither HTML
// nor XHTML (a missing one is accepted). The page goes through prepareRemoteHTML with the
// final address.
Result<RemotePagePayload> loadRemotePage(std::string_view text, std::stop_token stop,
                                         const RemoteFetchLimits& limits = {});

// Answers the save dialog: the chosen path, "" when the user cancelled.
using SaveDialogFunc = std::function<Result<std::string>(const DialogOptions&)>;

// Downloads the URL into a file the user chooses. The body is spooled to an unlinked private
// temporary file from the moment the head arrives, while the save dialog is open; after the
// answer the whole body is awaited, then copied next to the chosen path and renamed into
// place (0644, its folder made 0755). So nothing reaches the chosen path unless the body
// arrived whole within downloadTimeout, and no download is held in memory. Fails with
// "下载失败" or "下载失败（<status>）" (before any dialog), the dialog's error, "已取消保存",
// or the error of making the folder or writing the file.
Result<std::string> downloadRemoteFile(std::string_view text, std::stop_token stop, const SaveDialogFunc& saveDialog,
                                       const RemoteFetchLimits& limits = {});

}  // namespace quarnel::app
