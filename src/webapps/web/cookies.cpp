/*
 * Parses Set-Cookie lines into records, keeps the acceptable ones by name and path, and builds the
 * Cookie header for a request path from them. Under one mutex the jar holds the live map and two
 * texts, the persistent list as it should be and as the file has it; a difference between them is
 * what asks for a write. set() changes the map and writes at once or leaves that to a background
 * thread; both end in writeLatest(), which takes the write mutex before the state mutex.
 */
#include "webapps/web/cookies.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/net/file_serving.h"
#include "base/paths.h"
#include "base/strings.h"
#include "webapps/web/grants.h"

namespace quarnel::webapps::web {

namespace {

// Stands for "no expiry" in the file's Expires key: ToJSON() writes it for a session cookie, and
// FromJSON() turns it, or a missing key, back into an empty Expires.
constexpr std::string_view kNoExpiry = "0001-01-01T00:00:00Z";
// 1601-01-01T00:00:00Z in seconds since the epoch.
constexpr int64_t kYear1601 = -11'644'473'600;

// Refusing "=" here keeps "name=value" splittable at its first "=", and refusing control bytes
// keeps the zero byte in the jar's keys an unambiguous separator.
bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

// Cookie octets, leniently: printable ASCII and space, without '"', ';' and '\'.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Looser than a value byte: quotes and backslashes may stand in a path, but a ";" would end the
// attribute when the cookie is rendered.
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Walks the name once, counting the length of the current label. Starting with `last` as "." makes
// a leading "-" or a second dot fail by the same tests as inside the name, so "-a" and "a..b" are
// refused while ".a.b" passes with its one leading dot removed.
bool validDomain(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return false;
  size_t label = 0;
  char last = '.';
  for (char c : d) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63) return false;
      label = 0;
    } else if (c == ':') {
      ++label;  // an IPv6 address
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its ending and its length are checked here.
  return last != '-' && last != '.' && label <= 63;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cookie value or attribute value; a value may come in double quotes.
std::optional<std::string> parseValue(std::string_view raw, bool allowQuotes, bool* quoted) {
  if (quoted) *quoted = false;
  // The size test keeps a lone quote from counting as both ends of a pair; it then fails the byte
  // check below.
  if (allowQuotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    if (quoted) *quoted = true;
  }
  for (char c : raw) {
    if (!validValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(raw);
}

bool needsQuotes(const webCookie& c) {
  return c.Quoted || c.Value.find_first_of(" ,") != std::string::npos;
}

// A cookie without Expires never expires here, and one whose time equals `now` is already gone.
bool expired(const webCookie& c, SystemTime now) { return c.Expires && *c.Expires <= now; }

// Reads one key of a stored cookie. A missing key and a JSON null both give the fallback, which is
// how the null that ToJSON() writes for an empty Unparsed comes back as an empty list; a value
// that cannot be converted becomes an error naming the key.
template <typename T>
Result<T> field(const ordered_json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->template get<T>();
  } catch (const std::exception&) {
    return Fail(std::string("Web cookie field ") + key + " has the wrong type");
  }
}

}  // namespace

// set() compares dumps of these objects as text to learn whether the file is out of date, so equal
// cookies must give equal text: the key order and the forms for absent values are part of that.
ordered_json webCookie::ToJSON() const {
  ordered_json j;
  j["Name"] = Name;
  j["Value"] = Value;
  j["Quoted"] = Quoted;
  j["Path"] = Path;
  j["Domain"] = Domain;
  j["Expires"] = Expires ? FormatRFC3339Nano(*Expires) : std::string(kNoExpiry);
  j["RawExpires"] = RawExpires;
  j["MaxAge"] = MaxAge;
  j["Secure"] = Secure;
  j["HttpOnly"] = HttpOnly;
  j["SameSite"] = SameSite;
  j["Partitioned"] = Partitioned;
  j["Raw"] = Raw;
  j["Unparsed"] = Unparsed.empty() ? ordered_json(nullptr) : ordered_json(Unparsed);
  return j;
}

// Checks only JSON types and the expiry's format; load() applies validCookie() to the result. Keys
// it does not know are ignored.
Result<webCookie> webCookie::FromJSON(const ordered_json& j) {
  if (!j.is_object()) return Fail("Web cookie is not an object");
  webCookie c;
// The member's name doubles as the JSON key and its declared type picks the conversion, so
// renaming a member of webCookie changes the file format.
#define QN_FIELD(name, fallback)                                       \
  {                                                                    \
    auto v = field<decltype(c.name)>(j, #name, fallback);              \
    if (!v) return Fail(v.error());                                    \
    c.name = std::move(*v);                                            \
  }
  QN_FIELD(Name, "")
  QN_FIELD(Value, "")
  QN_FIELD(Quoted, false)
  QN_FIELD(Path, "")
  QN_FIELD(Domain, "")
  QN_FIELD(RawExpires, "")
  QN_FIELD(MaxAge, 0)
  QN_FIELD(Secure, false)
  QN_FIELD(HttpOnly, false)
  QN_FIELD(SameSite, 0)
  QN_FIELD(Partitioned, false)
  QN_FIELD(Raw, "")
  QN_FIELD(Unparsed, std::vector<std::string>{})
#undef QN_FIELD
  auto expires = field<std::string>(j, "Expires", std::string(kNoExpiry));
  if (!expires) return Fail(expires.error());
  if (*expires != kNoExpiry) {
    auto t = ParseRFC3339(*expires);
    if (!t) return Fail("Web cookie expiry is invalid: " + *expires);
    c.Expires = *t;
  }
  return c;
}

// Splits at every ";" before looking at quotes, so quotes do not protect one: in a="x;y" the first
// part is a="x, whose stray quote makes the value invalid.
Result<webCookie> parseSetCookie(std::string_view line) {
  line = trimSpace(line);
  std::vector<std::string_view> parts;
  // Pushes at least one part even for an empty line, so parts[0] below exists.
  for (size_t start = 0;;) {
    size_t semi = line.find(';', start);
    parts.push_back(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string_view first = trimSpace(parts[0]);
  // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return Fail("cookie has no name=value pair");
  webCookie c;
  c.Name = std::string(trimSpace(first.substr(0, eq)));
  if (!validName(c.Name)) return Fail("invalid cookie name");
  auto value = parseValue(trimSpace(first.substr(eq + 1)), true, &c.Quoted);
  if (!value) return Fail("invalid cookie value");
  c.Value = std::move(*value);
  c.Raw = std::string(line);
  // Attributes are applied in order, so a repeated one overrides the earlier. Secure, HttpOnly and
  // Partitioned count by their presence: "Secure=false" still sets Secure.
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = trimSpace(parts[i]);
    if (part.empty()) continue;
    size_t e = part.find('=');
    std::string_view attrRaw = trimSpace(part.substr(0, e));
    std::string_view valRaw = e == std::string_view::npos ? std::string_view() : trimSpace(part.substr(e + 1));
    // An attribute name with non-ASCII bytes is skipped entirely and, unlike an unknown ASCII
    // name, not kept in Unparsed.
    if (!std::all_of(attrRaw.begin(), attrRaw.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
      continue;
    }
    const std::string attr = ToLower(attrRaw);
    auto val = parseValue(valRaw, false, nullptr);
    if (!val) {
      c.Unparsed.emplace_back(parts[i]);
      continue;
    }
    if (attr == "samesite") {
      const std::string v = ToLower(*val);
      // A missing or unknown mode gives 1, for which renderSetCookie() writes no SameSite
      // attribute.
      c.SameSite = v == "lax" ? 2 : v == "strict" ? 3 : v == "none" ? 4 : 1;
    } else if (attr == "secure") {
      c.Secure = true;
    } else if (attr == "httponly") {
      c.HttpOnly = true;
    } else if (attr == "partitioned") {
      c.Partitioned = true;
    } else if (attr == "domain") {
      c.Domain = *val;
    } else if (attr == "max-age") {
      int64_t secs = 0;
      auto [ptr, ec] = std::from_chars(val->data(), val->data() + val->size(), secs);
      // A malformed attribute, or a leading zero on a non-zero number, is ignored.
      if (ec != std::errc() || ptr != val->data() + val->size() || (secs != 0 && (*val)[0] == '0')) continue;
      // Zero is taken for "no Max-Age", so "Max-Age=0" is stored as -1, which set() treats as a
      // deletion. "007" never gets here, nor does a number too large for 64 bits.
      c.MaxAge = secs <= 0 ? -1 : secs;
    } else if (attr == "expires") {
      c.RawExpires = *val;
      auto t = net::ParseHTTPTime(*val);
      // An unreadable date leaves a session cookie, even when an earlier Expires was good; its
      // text stays in RawExpires.
      c.Expires = t ? std::optional<SystemTime>(*t) : std::nullopt;
    } else if (attr == "path") {
      c.Path = *val;
    } else {
      c.Unparsed.emplace_back(parts[i]);
    }
  }
  return c;
}

// Writes name, value and path as they are, so callers run validCookie() first. The jar uses the
// result only for its length, measured against kMaxRendered.
std::string renderSetCookie(const webCookie& c) {
  std::string out = cookieNameValue(c);
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (!c.Domain.empty() && validDomain(c.Domain)) {
    out += "; Domain=" + (c.Domain.front() == '.' ? c.Domain.substr(1) : c.Domain);
  }
  if (c.Expires) out += "; Expires=" + net::FormatHTTPTime(*c.Expires);
  if (c.MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(c.MaxAge);
  } else if (c.MaxAge < 0) {
    // The negative marker goes out as "0", which parseSetCookie() reads back as -1.
    out += "; Max-Age=0";
  }
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.SameSite) {
    case 2: out += "; SameSite=Lax"; break;
    case 3: out += "; SameSite=Strict"; break;
    case 4: out += "; SameSite=None"; break;
    default: break;
  }
  if (c.Partitioned) out += "; Partitioned";
  return out;
}

Status validCookie(const webCookie& c) {
  if (!validName(c.Name)) return Fail("invalid cookie name");
  for (char ch : c.Value) {
    if (!validValueByte(static_cast<unsigned char>(ch))) return Fail("invalid cookie value");
  }
  for (char ch : c.Path) {
    if (!validPathByte(static_cast<unsigned char>(ch))) return Fail("invalid cookie path");
  }
  // The jar file is JSON, whose texts are UTF-8: a path of other bytes could not be saved.
  if (!ValidUTF8(c.Path)) return Fail("invalid cookie path");
  if (!c.Domain.empty() && !validDomain(c.Domain)) return Fail("invalid cookie domain");
  // Rounds down rather than toward zero, because these counts are negative: -11644473600.5 becomes
  // -11644473601 and is refused, while truncation would give exactly the limit and let it pass.
  if (c.Expires && std::chrono::floor<std::chrono::seconds>(c.Expires->time_since_epoch()).count() < kYear1601) {
    return Fail("invalid cookie expiry");
  }
  if (c.Partitioned && !c.Secure) return Fail("partitioned cookie must be secure");
  return Ok();
}

std::string cookieNameValue(const webCookie& c) {
  return needsQuotes(c) ? c.Name + "=\"" + c.Value + "\"" : c.Name + "=" + c.Value;
}

// For example "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
std::string cookieDefaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

// A prefix counts only at a path boundary: "/app" goes with "/app/x" but not with "/apple". The
// index in the last line is in range, since equal paths have returned already and a longer string
// with this prefix has a byte there.
bool cookiePathMatch(std::string_view cookiePath, std::string_view requestPath) {
  if (cookiePath == requestPath) return true;
  if (!HasPrefix(requestPath, cookiePath)) return false;
  return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
}

Result<std::shared_ptr<webCookieJar>> webCookieJar::load(const std::string& path, Clock* clock) {
  std::shared_ptr<webCookieJar> jar(new webCookieJar(path, clock ? clock : &SystemClock()));
  // A write that a kill cut short leaves its temporary file beside the jar's.
  if (auto swept = RemoveAtomicWriteLeftovers(path::Dir(path), {path::Base(path)}); !swept) {
    log::Warn("Web cookie store: " + swept.error().text());
  }
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().IsNotExist()) return jar;
    return Fail(data.error());
  }
  ordered_json list;
  try {
    list = ordered_json::parse(*data);
  } catch (const std::exception& e) {
    return Fail(std::string("Web cookie store is not valid JSON: ") + e.what());
  }
  // A null document is what set() writes when no persistent cookie is left, and it equals the
  // state a new jar starts with.
  if (list.is_null()) return jar;
  if (!list.is_array()) return Fail("Web cookie store is not a list");
  if (list.size() > kMaxCookies) return Fail("Web cookie store exceeds 256 cookies");
  // Collects every element in the form ToJSON() gives it, including those skipped below, so that
  // the text compares with what set() produces. If something was skipped, the next set() sees a
  // difference and rewrites the file without it.
  ordered_json asRead = ordered_json::array();
  for (const auto& element : list) {
    auto c = webCookie::FromJSON(element);
    if (!c) return Fail(c.error());
    asRead.push_back(c->ToJSON());
    // Leaves out what set() would not have put in the file, such as session cookies and cookies
    // with a domain. Expired ones are let in; header() passes over them and the next set() removes
    // them.
    if (!validCookie(*c) || renderSetCookie(*c).size() > kMaxRendered || !c->Expires || !c->Domain.empty() ||
        c->Partitioned) {
      continue;
    }
    jar->cookies_[key(*c)] = std::move(*c);
  }
  jar->persisted_ = asRead.dump();
  jar->wanted_ = jar->persisted_;
  jar->wantedList_ = std::move(asRead);
  return jar;
}

// Also joins the writer thread, which uses this object until it ends.
webCookieJar::~webCookieJar() { (void)close(); }

// Works in three stages: drop expired cookies, apply each new one as a store or a deletion, then
// compare the persistent list with the file's text to decide about a write. A refused cookie is
// skipped without an error, so the returned status speaks only of writing.
Status webCookieJar::set(std::vector<webCookie> cookies, std::string_view requestPath, bool fromScript) {
  std::unique_lock lock(mu_);
  const SystemTime now = clock_->Now();
  std::erase_if(cookies_, [&](const auto& kv) { return expired(kv.second, now); });
  for (auto& c : cookies) {
    if (fromScript && (c.HttpOnly || (!c.Domain.empty() && c.Domain != "127.0.0.1"))) continue;
    // The jar serves a single host and its keys carry no domain. Clearing it before validCookie()
    // also means a malformed Domain from the backend does not cost the cookie.
    c.Domain.clear();
    if (c.Partitioned || c.Secure || !validCookie(c) || renderSetCookie(c).size() > kMaxRendered) continue;
    // Browsers accept these prefixes only together with Secure, and Secure cookies were turned
    // away just above.
    if (HasPrefix(c.Name, "__Secure-") || HasPrefix(c.Name, "__Host-")) continue;
    if (c.Path.empty() || c.Path.front() != '/') c.Path = cookieDefaultPath(requestPath);
    if (!validCookie(c)) continue;  // the default path comes from the request's
    // Must come after the default path is filled in, since the path is part of the key.
    const std::string k = key(c);
    auto existing = cookies_.find(k);
    // Stands before the deletion below, so a script can neither overwrite nor remove an HttpOnly
    // cookie.
    if (fromScript && existing != cookies_.end() && existing->second.HttpOnly) continue;
    // Max-Age wins over Expires: with "Max-Age=60" and a date in the past the cookie is stored for
    // 60 seconds, and the date counts only when no Max-Age was given.
    if (c.MaxAge < 0 || (c.MaxAge == 0 && expired(c, now))) {
      if (existing != cookies_.end()) cookies_.erase(existing);
      continue;
    }
    if (c.MaxAge > 0) {
      // The cap is applied before the addition, so a huge Max-Age cannot overflow the time:
      // 999999999 becomes 34560000 seconds.
      c.Expires = now + std::chrono::seconds(std::min(c.MaxAge, kMaxAgeSeconds));
    }
    // From here the absolute Expires alone tells the lifetime. Dropping the source text keeps two
    // spellings of the same cookie from looking like a change to the file.
    c.MaxAge = 0;
    c.Raw.clear();
    c.RawExpires.clear();
    c.Unparsed.clear();
    // A full jar refuses new cookies but still lets existing ones be replaced.
    if (existing == cookies_.end() && cookies_.size() >= kMaxCookies) continue;
    cookies_[k] = std::move(c);
  }
  // The map's order is the file's: name, zero byte, path, by bytes.
  ordered_json list = ordered_json::array();
  for (const auto& [k, c] : cookies_) {
    if (c.Expires) list.push_back(c.ToJSON());
  }
  if (list.empty()) list = nullptr;  // as a jar that never held one
  std::string text = list.dump();
  if (text != wanted_) {
    wanted_ = std::move(text);
    wantedList_ = std::move(list);
  }
  // Compares with the file rather than with the previous list: after a failed write the texts
  // still differ, so a set() that changes nothing tries again.
  if (wanted_ == persisted_) return Ok();
  // Measured on the steady clock, so a change of the system time does not stretch the interval.
  // With a write at 0 ms, changes at 100 and 200 ms share one write at about 250 ms. A closed jar
  // has no writer and goes straight to the write.
  if (!closed_ && std::chrono::steady_clock::now() - lastWrite_ < kWriteInterval) {
    // Written by the writer when the interval since the last write is over.
    if (!due_) {
      due_ = true;
      if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
      wake_.notify_all();
    }
    return failure_;
  }
  // writeLatest() locks mu_ itself, after writeMu_; calling it with mu_ held would deadlock.
  lock.unlock();
  return writeLatest();
}

Status webCookieJar::writeLatest() {
  std::lock_guard writing(writeMu_);
  ordered_json list;
  std::string text;
  {
    std::lock_guard lock(mu_);
    // A caller that waited for writeMu_ may find its change already written by the one before it.
    if (wanted_ == persisted_) return Ok();
    text = wanted_;
    list = wantedList_;
    lastWrite_ = std::chrono::steady_clock::now();
    due_ = false;  // this write takes in every change gathered so far
  }
  // Runs on copies and without mu_, so header() and set() do not wait for the disk.
  Status st = writeWebJSON(path_, list);
  std::lock_guard lock(mu_);
  if (st) {
    // Records the text that was written, not wanted_, which may have moved on during the write;
    // the difference then leads to another write.
    persisted_ = std::move(text);
    failure_ = Ok();
  } else {
    failure_ = st;  // returned by the next set; the next write tries again
  }
  return st;
}

// Waits twice: without a time limit until a change is due, then for the rest of the interval,
// which only close() cuts short. A failed write leaves due_ false, so this thread does not retry
// by itself; the next set() or close() does.
void webCookieJar::writerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    wake_.wait(lock, [&] { return due_ || closed_; });
    if (closed_) break;
    wake_.wait_until(lock, lastWrite_ + kWriteInterval, [&] { return closed_; });
    if (closed_ || !due_) continue;  // close() writes; or a set wrote it meanwhile
    lock.unlock();
    (void)writeLatest();  // a failure is kept for the next set
    lock.lock();
  }
}

// The thread is moved out under the lock, so a second call finds nothing to join, and joined
// outside it, because the loop needs mu_ to finish. With closed_ set, set() starts no new writer,
// and the last write comes after the old one has ended.
Status webCookieJar::close() {
  std::thread writer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
  return writeLatest();
}

// The picked pointers refer into the map, so the lock is held until the text is complete.
std::string webCookieJar::header(std::string_view requestPath, bool fromScript) {
  std::lock_guard lock(mu_);
  const SystemTime now = clock_->Now();
  std::vector<const webCookie*> picked;
  for (const auto& [k, c] : cookies_) {
    if (c.Secure || (fromScript && c.HttpOnly) || expired(c, now) || !cookiePathMatch(c.Path, requestPath)) continue;
    picked.push_back(&c);
  }
  // More specific paths come first: a cookie for "/app" precedes one of the same name for "/".
  std::stable_sort(picked.begin(), picked.end(), [](const webCookie* a, const webCookie* b) {
    if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
    return a->Name < b->Name;
  });
  std::string out;
  for (const webCookie* c : picked) {
    if (!out.empty()) out += "; ";
    out += cookieNameValue(*c);
  }
  return out;
}

}  // namespace quarnel::webapps::web
