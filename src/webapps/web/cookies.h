// The cookie jar of a web app. Every app is served on 127.0.0.1 with a port of its own and
// browsers do not keep cookies apart by port, so no cookie ever reaches the browser's store:
// the proxy takes "Set-Cookie" off every answer into the app's jar and sends the jar's
// "Cookie" with every forwarded request; pages reach the jar through "/__quarnel__/cookies".
// Persistent cookies are kept in web_runtime/cookies/<appId>.json, session cookies in memory
// until the program exits, shared by every instance of the app.
//
// The file is written behind the answers: a change after a quiet spell (none written in the
// last 250 ms) is written at once by the call that made it; the changes that follow within
// 250 ms of that write are gathered and written together by the jar's writer when the 250 ms
// are over, and whatever is left is written by close(). Every write replaces the file
// atomically, so a killed program leaves the jar whole, missing at most the changes of the
// last 250 ms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::webapps::web {

// One cookie. The field names are also the keys of the jar file, in this order.
struct webCookie {
  std::string Name;
  std::string Value;
  bool Quoted = false;  // the value was written in double quotes
  std::string Path;
  std::string Domain;
  std::optional<SystemTime> Expires;  // none: a session cookie
  std::string RawExpires;
  // 0: no Max-Age attribute; negative: it said 0 or less; positive: that many seconds.
  int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  int SameSite = 0;  // 0 not given, 1 default mode, 2 Lax, 3 Strict, 4 None
  bool Partitioned = false;
  std::string Raw;
  std::vector<std::string> Unparsed;

  ordered_json ToJSON() const;
  static Result<webCookie> FromJSON(const ordered_json& j);
};

// One "Set-Cookie" line after RFC 6265: "name=value" (the name a token, the value cookie
// octets, optionally in double quotes) and its attributes; an unknown attribute or one with a
// bad value goes to Unparsed. A bad name or value is an error.
Result<webCookie> parseSetCookie(std::string_view line);
// The "Set-Cookie" form of a cookie.
std::string renderSetCookie(const webCookie& c);
// Name a token, value cookie octets, path without ";" and controls, domain well formed,
// expiry in the year 1601 or later, partitioned only with Secure.
Status validCookie(const webCookie& c);
// "name=value" of a "Cookie" header, the value in double quotes when it was quoted or holds a
// space or comma.
std::string cookieNameValue(const webCookie& c);
// The default path for a request path: up to, not including, its last "/", when that "/" is
// not the first character; otherwise "/".
std::string cookieDefaultPath(std::string_view requestPath);
// Whether a cookie with `cookiePath` goes with a request for `requestPath`.
bool cookiePathMatch(std::string_view cookiePath, std::string_view requestPath);

class webCookieJar {
 public:
  static constexpr size_t kMaxCookies = 256;
  static constexpr size_t kMaxRendered = 4096;
  static constexpr int64_t kMaxAgeSeconds = 34'560'000;  // 400 days
  // The least time between two writes of the file.
  static constexpr std::chrono::milliseconds kWriteInterval{250};

  // The jar of `path` (web_runtime/cookies/<appId>.json). A missing file gives an empty jar;
  // an unreadable file, bad JSON or more than 256 elements fail. What writes cut short by a
  // kill left beside the file is removed first. `clock` null: the system's.
  static Result<std::shared_ptr<webCookieJar>> load(const std::string& path, Clock* clock = nullptr);
  // Writes what is still unwritten (close()).
  ~webCookieJar();
  webCookieJar(const webCookieJar&) = delete;
  webCookieJar& operator=(const webCookieJar&) = delete;

  // Stores cookies answered for `requestPath` (or set by a page's script) and has the file
  // rewritten when the persistent cookies changed: at once after a quiet spell, else by the
  // writer within 250 ms. The failure of that write, or of an earlier one whose changes are
  // not in the file yet, is returned; the jar in memory keeps the change.
  Status set(std::vector<webCookie> cookies, std::string_view requestPath, bool fromScript);
  // The "Cookie" header for a request path; empty when no cookie applies.
  std::string header(std::string_view requestPath, bool fromScript);

  // Writes the changes not yet in the file and stops the writer; the write's failure is
  // returned. Later changes are written by the call that makes them. Safe to call again.
  Status close();

  const std::string& path() const { return path_; }

 private:
  webCookieJar(std::string path, Clock* clock) : path_(std::move(path)), clock_(clock) {}
  static std::string key(const webCookie& c) { return c.Name + std::string(1, '\0') + c.Path; }

  // Writes the latest persistent cookies when the file does not hold them yet; serialized
  // by writeMu_ and taking the newest list under mu_ once it holds it, so that the last
  // write is always of the last change.
  Status writeLatest();
  void writerLoop();

  const std::string path_;
  Clock* const clock_;

  // Taken before mu_ and held through a file write: one write at a time.
  std::mutex writeMu_;

  std::mutex mu_;
  std::map<std::string, webCookie> cookies_;  // guarded by mu_
  // The compact JSON of the persistent cookies as last changed ("null" for none), and the
  // text the file holds (as loaded or last written); they differ while a write is due.
  std::string wanted_ = "null";     // guarded by mu_
  std::string persisted_ = "null";  // guarded by mu_
  ordered_json wantedList_;         // guarded by mu_; the list that wanted_ renders
  Status failure_;                  // guarded by mu_; the last write's, until one succeeds
  std::chrono::steady_clock::time_point lastWrite_;  // guarded by mu_; when the last write began
  bool due_ = false;                // guarded by mu_; the writer is to write when the interval is over
  bool closed_ = false;             // guarded by mu_
  std::condition_variable wake_;    // signalled with mu_ when due_ or closed_ change
  std::thread writer_;              // guarded by mu_; started with the first gathered change
};

}  // namespace quarnel::webapps::web
