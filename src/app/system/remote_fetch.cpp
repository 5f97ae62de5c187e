/*
 * Fetches a web page for a frame of the interface and downloads a linked file, both starting from
 * the same URL check. The page path gathers the body in memory up to a limit, then checks status
 * and content type before the HTML is prepared. The download path runs the transfer on a second
 * thread that fills a spool file while the calling thread shows the save dialog; the two share a
 * downloadTransfer under its mutex. Once the transfer has started, the calling thread joins it
 * before reading the spool or returning.
 */
#include "app/system/remote_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/launch/launch_html.h"
#include "base/files.h"
#include "base/net/http_client.h"
#include "base/net/media_type.h"
#include "base/paths.h"
#include "base/spool_file.h"
#include "base/strings.h"
#include "base/version.h"

namespace quarnel::app {

void to_json(json& j, const RemotePagePayload& p) { j = json{{"url", p.url}, {"html", p.html}}; }

std::string remotePageUserAgent() { return fmt::format("Quarnel/{} EmbeddedWebView", EngineVersion()); }
std::string remoteDownloadUserAgent() { return fmt::format("Quarnel/{} Downloader", EngineVersion()); }

Result<net::URL> normalizeRemoteURL(std::string_view text) {
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(kRemoteURLEmpty);
  auto u = net::ParseURL(trimmed);
  if (!u) return Fail(u.error());
  const std::string scheme = ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return Fail(kRemoteURLNotWeb);
  u->scheme = scheme;
  return u;
}

std::string remoteDownloadFilename(const net::Headers& responseHeaders, const net::URL& requested) {
  const std::string disposition = TrimSpace(responseHeaders.Get("Content-Disposition"));
  if (!disposition.empty()) {
    if (auto parsed = net::ParseMediaType(disposition)) {
      // The parser prefers the extended "filename*" (UTF-8 or US-ASCII) over "filename".
      const std::string name = TrimSpace(parsed->Param("filename"));
      // The server's name may carry folders; Base keeps the last element, so "a/b.txt" proposes
      // "b.txt".
      if (!name.empty()) return path::Base(name);
    }
  }
  // A path without a file name comes out of Base as one of these, so a requested "/" proposes
  // "download" while "/files/a.zip" proposes "a.zip".
  auto unusable = [](const std::string& n) { return n.empty() || n == "." || n == "/"; };
  std::string name = path::Base(requested.path);
  if (unusable(name)) name = "download";
  name = path::Clean(name);
  if (unusable(name)) name = "download";
  return path::Base(name);
}

namespace {

// The canonical text of an address that answered, or the text as given when it does not
// parse.
std::string canonicalURL(const std::string& raw) {
  auto u = net::ParseURL(raw);
  return u ? u->String() : raw;
}

}  // namespace

Result<RemotePagePayload> loadRemotePage(std::string_view text, std::stop_token stop, const RemoteFetchLimits& limits) {
  auto u = normalizeRemoteURL(text);
  if (!u) return Fail(u.error());
  net::ClientRequest req;
  req.method = "GET";
  req.url = u->String();
  req.follow_redirects = true;
  req.timeout = limits.pageTimeout;
  req.connect_timeout = limits.pageTimeout;
  req.stop = std::move(stop);
  req.headers.Set("User-Agent", remotePageUserAgent());
  req.headers.Set("Cache-Control", "no-cache, no-store, max-age=0");
  req.headers.Set("Pragma", "no-cache");

  std::string body;
  int status = 0;
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    return status < 400;  // a failing status needs no body
  };
  auto onChunk = [&](std::string_view chunk) {
    // body never grows past pageMaxBytes, so the subtraction cannot wrap. With a limit of 10, 8
    // bytes held and a chunk of 5, room is 2: two bytes are added and the false answer ends the
    // transfer.
    const size_t room = limits.pageMaxBytes - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return body.size() < limits.pageMaxBytes;  // a full page stops the transfer, without error
  };
  auto resp = net::DoStreamingRequest(req, onHead, onChunk);
  if (!resp) return Fail(Error(kRemotePageFailed).WithCause(resp.error()));
  // The status noted by onHead fills in when the response carries none, so the check for 400 and
  // above still sees it.
  if (resp->status == 0) resp->status = status;
  if (resp->status >= 400) return Fail(fmt::format("{}（{}）", kRemotePageFailed, resp->status));

  const std::string pageURL = canonicalURL(resp->effective_url.empty() ? req.url : resp->effective_url);
  const std::string contentType = ToLower(resp->headers.Get("Content-Type"));
  // A substring search, because the header may carry parameters, as in "text/html; charset=utf-8".
  if (!contentType.empty() && contentType.find("text/html") == std::string::npos &&
      contentType.find("application/xhtml") == std::string::npos) {
    return Fail(kRemotePageNotHTML);
  }
  return RemotePagePayload{pageURL, prepareRemoteHTML(body, pageURL)};
}

namespace {

// write may take only part of the data or be interrupted by a signal, so the loop moves past what
// was written and retries on EINTR. A result of 0 counts as failure, since repeating it could loop
// without progress.
bool writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The transfer running beside the dialog, and what it reports to the waiting call.
struct downloadTransfer {
  std::mutex mu;
  std::condition_variable cv;
  // Can be true while done is still false: the save dialog opens in that state, with the body
  // still arriving.
  bool headSeen = false;       // guarded by mu
  net::ClientResponse head;    // guarded by mu; status and headers of the final answer
  bool done = false;           // guarded by mu
  std::optional<Error> failed; // guarded by mu; the exchange's failure
  std::optional<Error> spoolError;  // guarded by mu; writing the spool failed
};

// Copies the spool next to the target and renames it into place with mode 0644.
Status placeDownload(int spool, const std::string& target) {
  // Writing the body left the file offset at its end, so the copy has to start by going back.
  if (::lseek(spool, 0, SEEK_SET) < 0) return Fail(Error::System("seek", "download spool", errno));
  // The part file sits in the target's own folder because rename cannot cross file systems. For
  // "/d/a.zip" its name begins with "/d/.a.zip.quarnel-download-", and mkostemp replaces the X's
  // in place.
  std::string part = path::Join({path::Dir(target), "." + path::Base(target) + ".quarnel-download-XXXXXX"});
  int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", target, errno));
  ::close(fd);
  Status st = copyFromFD(spool, "download spool", part, 0644);
  // mkostemp creates the file with mode 0600; the explicit chmod gives 0644 whatever the umask.
  // Each step runs only while st is good, so the first error is the one returned, and a failure
  // removes the part file.
  if (st && ::chmod(part.c_str(), 0644) != 0) st = Fail(Error::System("chmod", part, errno));
  if (st && ::rename(part.c_str(), target.c_str()) != 0) st = Fail(Error::System("rename", target, errno));
  if (!st) ::unlink(part.c_str());
  return st;
}

}  // namespace

Result<std::string> downloadRemoteFile(std::string_view text, std::stop_token stop, const SaveDialogFunc& saveDialog,
                                       const RemoteFetchLimits& limits) {
  auto u = normalizeRemoteURL(text);
  if (!u) return Fail(u.error());
  auto spool = OpenSpoolFile("quarnel-download");
  if (!spool) return Fail(spool.error());

  // The transfer stops when the application stops or when this call gives up on it.
  std::stop_source abandon;
  // If the stop was already requested, the callback runs at once and the transfer starts with a
  // stopped token.
  std::stop_callback onAppStop(stop, [&abandon] { abandon.request_stop(); });

  net::ClientRequest req;
  req.method = "GET";
  req.url = u->String();
  req.follow_redirects = true;
  req.timeout = limits.downloadTimeout;
  req.connect_timeout = limits.downloadTimeout;
  req.stop = abandon.get_token();
  req.headers.Set("User-Agent", remoteDownloadUserAgent());

  auto state = std::make_shared<downloadTransfer>();
  const int spoolFD = spool->get();
  // The thread holds its own copy of the request but only the bare descriptor, so spool must
  // outlive it. spool is declared earlier and is therefore destroyed after the thread has been
  // joined.
  std::jthread transfer([state, req, spoolFD] {
    auto onHead = [&](const net::ClientResponse& head) {
      std::lock_guard lock(state->mu);
      state->head = head;
      state->headSeen = true;
      state->cv.notify_all();
      return head.status < 400;
    };
    auto onChunk = [&](std::string_view chunk) {
      // The write runs without the lock, so a slow disk does not hold up the waiting call.
      if (writeFull(spoolFD, chunk)) return true;
      std::lock_guard lock(state->mu);
      state->spoolError = Error::System("write", "download spool", errno);
      return false;
    };
    auto resp = net::DoStreamingRequest(req, onHead, onChunk);
    std::lock_guard lock(state->mu);
    if (!resp) state->failed = resp.error();
    // If the exchange succeeds without onHead having run, the head is published here, so the
    // waiting call still finds one.
    if (resp && !state->headSeen) {
      state->head = *resp;
      state->headSeen = true;
    }
    state->done = true;
    state->cv.notify_all();
  });
  // Every way out below ends the transfer before the spool goes.
  auto finish = [&](bool giveUp) {
    // The stop comes before the join; otherwise giving up would still wait for the rest of the
    // body.
    if (giveUp) abandon.request_stop();
    if (transfer.joinable()) transfer.join();
  };

  net::ClientResponse head;
  {
    std::unique_lock lock(state->mu);
    // done is part of the condition because a failed connection delivers no head, and the wait
    // would not end.
    state->cv.wait(lock, [&] { return state->headSeen || state->done; });
    if (!state->headSeen) {
      Error cause = state->failed.value_or(Error("no answer"));
      lock.unlock();
      finish(true);
      return Fail(Error(kDownloadFailed).WithCause(cause));
    }
    // Copied so that the dialog can stay open without the lock, which the transfer needs to report
    // its end.
    head = state->head;
  }
  if (head.status >= 400) {
    finish(true);
    return Fail(fmt::format("{}（{}）", kDownloadFailed, head.status));
  }

  DialogOptions options;
  options.title = kDownloadDialogTitle;
  options.defaultFilename = remoteDownloadFilename(head.headers, *u);
  auto chosen = saveDialog(options);
  if (!chosen) {
    finish(true);
    return Fail(chosen.error());
  }
  if (chosen->empty()) {
    finish(true);
    return Fail(userCancelled(kCancelledSave));
  }
  // The folder is made before the body is complete, so it can remain even when the transfer fails
  // afterwards.
  if (auto st = MkdirAll(path::Dir(*chosen), 0755); !st) {
    finish(true);
    return Fail(st.error());
  }

  finish(false);
  {
    std::lock_guard lock(state->mu);
    // Checked before the exchange's failure, so a local write error is reported as itself and not
    // as a failed download.
    if (state->spoolError) return Fail(*state->spoolError);
    if (state->failed) return Fail(Error(kDownloadFailed).WithCause(*state->failed));
  }
  if (auto st = placeDownload(spoolFD, *chosen); !st) return Fail(st.error());
  return *chosen;
}

}  // namespace quarnel::app
