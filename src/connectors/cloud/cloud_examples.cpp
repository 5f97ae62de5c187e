/*
 * Turns pasted text holding curl commands into request examples whose recognised credentials have
 * been taken out and replaced by a placeholder. parseCloudInstructions drives the work: it cuts
 * the text into commands, splits each into words, and reads the words into an example option by
 * option. The credentials met on the way are appended to one vector shared by all examples, and
 * that vector must be complete before the final redaction of the display text and the examples.
 * The rendering half writes an example back as a curl command in a form the parsing half reads
 * again.
 */
#include "connectors/cloud/cloud_examples.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/net/http.h"
#include "base/strings.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

// Also a signal: cloudCurlBlocks compares an error's text with this one to tell a command that
// needs more lines from one that is refused.
constexpr std::string_view kUnclosed = "cURL 的引号或续行符未闭合";
constexpr std::string_view kShellRefused = "调用示例只支持单条 HTTP cURL，不支持管道、重定向或 Shell 命令";
constexpr std::string_view kURLRuleShape = "cURL 请求地址必须是完整的 HTTP(S) URL，不能含用户名或片段";
constexpr std::string_view kURLCredential = "URL 中的凭据必须先提取到安全存储";
constexpr std::string_view kHeaderShape = "cURL 请求头格式应为 Header: value";

// Works left to right and does not search the inserted text again, which shellQuote needs because
// its replacement contains the quote it looks for. An empty "from" returns the input, since it
// would match at every position without moving on.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  for (;;) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Drops trailing spaces and tabs.
std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A leading "$ " prompt disregarded.
std::string_view withoutPrompt(std::string_view s) { return s.starts_with("$ ") ? s.substr(2) : s; }

// Accepts a line whose first word, after an optional "$ " prompt, is the program name. The name
// must end the line or be followed by a blank, so "curl -s" starts a command and "curling" does
// not.
bool startsCommand(std::string_view line) {
  const std::string trimmed = TrimSpace(line);
  std::string_view s = withoutPrompt(trimmed);
  for (std::string_view program : {"curl", "curl.exe"}) {
    if (s == program) return true;
    if (s.size() > program.size() && s.starts_with(program) && (s[program.size()] == ' ' || s[program.size()] == '\t')) {
      return true;
    }
  }
  return false;
}

// Query-component percent-encoding with a space as "%20".
std::string encodeComponent20(std::string_view s) { return replaceAll(net::QueryEscape(s), "+", "%20"); }

// The characters HTTP permits in a header name token. A blank, a colon, a non-ASCII byte or an
// empty name is refused.
bool validHeaderName(std::string_view name) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  return !name.empty();
}

// Decides where plain HTTP is accepted. An IPv6 address must come without its brackets, because
// inet_pton does not read them.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// A plain "key" counts as a credential in queries and URL-encoded bodies, but not in headers, JSON
// fields or multipart fields, which ask cloudCredentialKey directly.
bool queryCredentialName(std::string_view name) { return cloudCredentialKey(name) || EqualFold(name, "key"); }

// Whether the example has a header of that canonical name.
bool hasHeader(const CanvasCloudRequestExample& ex, const std::string& name) { return ex.Headers.contains(name); }

// A single quote cannot be escaped inside single quotes, so it closes the quotes, adds an escaped
// quote and opens them again: it's becomes 'it'\''s'. ShellWordScanner reads that back as one
// word.
std::string shellQuote(std::string_view s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

// Options that take the next word as their argument, in the word forms cloudCurlWords keeps.
bool longOptionTakesArgument(std::string_view w) {
  // Must agree with the long options that optionHasArgument reports as taking one. If an option
  // were absent here, a following word such as "--a=b" would be cut in two before the parser saw
  // it. "--" is listed so that the URL after it also passes uncut.
  static const std::set<std::string_view> kLong = {
      "--",           "--url",        "--json",        "--user",         "--data",         "--form",
      "--range",      "--header",     "--output",      "--referer",      "--request",      "--data-raw",
      "--url-query",  "--write-out",  "--data-ascii",  "--output-dir",   "--user-agent",   "--data-binary",
      "--dump-header", "--form-string", "--oauth2-bearer", "--data-urlencode"};
  return kLong.contains(w);
}
bool shortOptionTakesArgument(std::string_view w) {
  // The two-character counterpart; attached forms such as "-XPOST" are handled by the letter list
  // in cloudCurlWords, so a new short option with an argument belongs in both.
  static const std::set<std::string_view> kShort = {"-X", "-H", "-d", "-F", "-u", "-A", "-e", "-r", "-o", "-D", "-w"};
  return kShort.contains(w);
}

// What one option word does in an example.
enum class Opt {
  // kIgnoredWithArg is separate from kIgnored because its argument must still be consumed;
  // otherwise the file name after "-o" would be taken for the request URL. kInsecure is recognised
  // in order to be refused with its own message.
  kMethod, kHeader, kData, kDataRaw, kDataURLEncode, kJSON, kForm, kFormString, kUser, kBearer, kUserAgent,
  kReferer, kRange, kGet, kHead, kLocation, kNoLocation, kURL, kURLQuery, kEndOfOptions, kIgnoredWithArg,
  kIgnored, kInsecure,
};

// Built once, on the first call. The keys are views of string literals, which live as long as the
// program, so the views stay valid.
const std::map<std::string_view, Opt>& optionTable() {
  static const std::map<std::string_view, Opt> kTable = [] {
    std::map<std::string_view, Opt> t;
    for (auto w : {"-X", "--request"}) t[w] = Opt::kMethod;
    for (auto w : {"-H", "--header"}) t[w] = Opt::kHeader;
    // These forms differ in curl in how they read files, and the parser refuses "@file" for all of
    // them, so one meaning is enough.
    for (auto w : {"-d", "--data", "--data-ascii", "--data-binary"}) t[w] = Opt::kData;
    t["--data-raw"] = Opt::kDataRaw;
    t["--data-urlencode"] = Opt::kDataURLEncode;
    t["--json"] = Opt::kJSON;
    for (auto w : {"-F", "--form"}) t[w] = Opt::kForm;
    t["--form-string"] = Opt::kFormString;
    for (auto w : {"-u", "--user"}) t[w] = Opt::kUser;
    t["--oauth2-bearer"] = Opt::kBearer;
    for (auto w : {"-A", "--user-agent"}) t[w] = Opt::kUserAgent;
    for (auto w : {"-e", "--referer"}) t[w] = Opt::kReferer;
    for (auto w : {"-r", "--range"}) t[w] = Opt::kRange;
    for (auto w : {"-G", "--get"}) t[w] = Opt::kGet;
    for (auto w : {"-I", "--head"}) t[w] = Opt::kHead;
    for (auto w : {"-L", "--location"}) t[w] = Opt::kLocation;
    t["--no-location"] = Opt::kNoLocation;
    t["--url"] = Opt::kURL;
    t["--url-query"] = Opt::kURLQuery;
    t["--"] = Opt::kEndOfOptions;
    for (auto w : {"-o", "--output", "--output-dir", "-w", "--write-out", "-D", "--dump-header"}) {
      t[w] = Opt::kIgnoredWithArg;
    }
    for (auto w : {"-s", "--silent", "-S", "--show-error", "-v", "--verbose", "-i", "--include", "--show-headers", "-f",
                   "--fail", "--fail-with-body", "-g", "--globoff", "-q", "--disable", "-N", "--no-buffer", "-O",
                   "--remote-name", "-#", "--progress-bar", "--no-progress-meter", "--compressed", "--basic"}) {
      t[w] = Opt::kIgnored;
    }
    for (auto w : {"-k", "--insecure"}) t[w] = Opt::kInsecure;
    return t;
  }();
  return kTable;
}

// The default is true, so a new option without an argument has to be listed here or it will
// swallow the next word. kEndOfOptions is false because the parser fetches the URL after "--"
// itself.
bool optionHasArgument(Opt o) {
  switch (o) {
    case Opt::kGet: case Opt::kHead: case Opt::kLocation: case Opt::kNoLocation: case Opt::kIgnored:
    case Opt::kInsecure: case Opt::kEndOfOptions:
      return false;
    default:
      return true;
  }
}

// Compares exact upper case; cloudParseExample upper-cases the "-X" argument first, so "post" is
// accepted as "POST".
bool allowedMethod(std::string_view m) {
  for (std::string_view ok : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == ok) return true;
  }
  return false;
}

// The URL's host key: scheme, "://" and host with port, lower case.
std::string hostKey(std::string_view url) {
  // An unreadable URL gives an empty key. The caller asks only after cloudParseExample has
  // accepted the URL.
  auto u = net::ParseURL(url);
  if (!u) return "";
  return ToLower(u->scheme + "://" + u->host);
}

}  // namespace

// --- JSON form -------------------------------------------------------------------------

std::string canonicalHeaderName(std::string_view name) {
  // Upper-cases the first letter and each letter after a "-", and lower-cases the rest:
  // "x-api-KEY" becomes "X-Api-Key". Headers are stored under this form, so lookups such as
  // "Content-Type" work however the name was typed.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Empty headers, body and form parts are left out, while the redirect fields are written even at
// their defaults. The reader leaves a missing key at its default, so the round trip in
// parseCloudInstructions keeps the example.
ordered_json canvasCloudRequestExampleToJSON(const CanvasCloudRequestExample& e) {
  ordered_json j;
  j["id"] = e.ID;
  j["method"] = e.Method;
  j["url"] = e.URL;
  if (!e.Headers.empty()) j["headers"] = e.Headers;
  if (!e.Body.empty()) j["body"] = e.Body;
  if (!e.Form.empty()) j["form"] = e.Form;
  if (!e.FormLiteral.empty()) j["formLiteral"] = e.FormLiteral;
  j["followRedirects"] = e.FollowRedirects;
  j["redirectMethod"] = e.RedirectMethod;
  return j;
}

// A missing or null key keeps the field's default and an unknown key is ignored. A value of the
// wrong type makes the JSON library throw, which the catch turns into a failed result.
Result<CanvasCloudRequestExample> canvasCloudRequestExampleFromJSON(const json& v) {
  if (!v.is_object()) return Fail("request example: not an object");
  CanvasCloudRequestExample e;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("id", e.ID);
    text("method", e.Method);
    text("url", e.URL);
    text("body", e.Body);
    text("redirectMethod", e.RedirectMethod);
    if (auto it = v.find("headers"); it != v.end() && !it->is_null()) {
      e.Headers = it->get<std::map<std::string, std::string>>();
    }
    if (auto it = v.find("form"); it != v.end() && !it->is_null()) e.Form = it->get<std::map<std::string, std::string>>();
    if (auto it = v.find("formLiteral"); it != v.end() && !it->is_null()) {
      e.FormLiteral = it->get<std::map<std::string, bool>>();
    }
    if (auto it = v.find("followRedirects"); it != v.end() && !it->is_null()) e.FollowRedirects = it->get<bool>();
  } catch (const std::exception& ex) {
    return Fail(fmt::format("request example: {}", ex.what()));
  }
  return e;
}

// --- Words -----------------------------------------------------------------------------

namespace {

// The shell's word splitting, fed in pieces: the block finder adds a command's lines one by
// one and asks after each whether the text so far is complete, so each character is read
// once however many lines a quoted body runs over. A backslash at the end of a piece waits
// for the piece that follows; a comment ends at the line feed that starts the next line.
class ShellWordScanner {
 public:
  // With keepWords false the scanner tracks quoting but stores no text, which is all the block
  // finder needs to know whether a command is complete.
  explicit ShellWordScanner(bool keepWords) : keepWords_(keepWords) {}

  void feed(std::string_view text) {
    for (const char c : text) {
      if (refused_) return;
      step(c);
    }
  }

  // What splitting all the text fed so far gives: a refused character, an open quote or a
  // trailing backslash, or nothing wrong.
  Status status() const {
    // Tested before the open-quote case because more text cannot cure a refused character, whereas
    // an open quote or a trailing backslash may be closed by the next line.
    if (refused_) return Fail(std::string(kShellRefused));
    if (backslash_ || quote_ != Quote::kNone) return Fail(std::string(kUnclosed));
    return Ok();
  }

  // Callable only on an rvalue because it moves the words out. The last word has no blank after it
  // to close it, so it is added here.
  Result<std::vector<std::string>> words() && {
    if (auto st = status(); !st) return Fail(st.error());
    if (begun_) words_.push_back(std::move(word_));
    return std::move(words_);
  }

 private:
  enum class Quote { kNone, kSingle, kDouble };

  void add(char c) {
    if (keepWords_) word_ += c;
  }

  // The order of the tests matters: a comment hides backslashes and quotes, and a waiting
  // backslash decides the next character before the quote state does.
  void step(char c) {
    if (comment_) {
      if (c != '\n') return;
      // The line feed goes on to be handled as an ordinary blank. No word is open at this point,
      // since a comment starts only between words.
      comment_ = false;
    }
    if (backslash_) {
      backslash_ = false;
      // Both characters vanish and an open word stays open, so "ab\" followed by a line starting
      // with "cd" gives "abcd".
      if (c == '\n') return;  // a line continuation
      if (quote_ == Quote::kDouble) {
        // Inside double quotes a backslash escapes only these four characters and otherwise stays
        // as text: "\d" keeps both characters, while "\$" gives a plain "$".
        if (c != '$' && c != '`' && c != '"' && c != '\\') add('\\');
      } else {
        // An escaped character opens a word even if it is a blank or "#", which would otherwise
        // separate words or start a comment.
        begun_ = true;
      }
      add(c);
      return;
    }
    switch (quote_) {
      // A backslash has no meaning here, so JSON escapes in a single-quoted body arrive unchanged.
      case Quote::kSingle:
        if (c == '\'') {
          quote_ = Quote::kNone;
        } else {
          add(c);
        }
        return;
      case Quote::kDouble:
        if (c == '"') {
          quote_ = Quote::kNone;
        } else if (c == '\\') {
          backslash_ = true;
        } else {
          add(c);
        }
        return;
      case Quote::kNone:
        break;
    }
    switch (c) {
      case ' ': case '\t': case '\r': case '\n':
        // Runs of blanks add no empty words, because only an open word is closed. The clear gives
        // the moved-from string a known state before it is reused.
        if (begun_) {
          if (keepWords_) words_.push_back(std::move(word_));
          word_.clear();
          begun_ = false;
        }
        break;
      case '\'':
        quote_ = Quote::kSingle;
        // Set by the quote itself, so '' counts as an empty word; without it, --data-raw '' would
        // lose its argument.
        begun_ = true;
        break;
      case '"':
        quote_ = Quote::kDouble;
        begun_ = true;
        break;
      case '#':
        // Within a word "#" is text, so a URL fragment survives the splitting and is refused later
        // by the URL rule.
        if (!begun_) {
          comment_ = true;
        } else {
          add(c);
        }
        break;
      // Reached only outside quotes and escapes. An unquoted URL with "?a=1&b=2" is refused as
      // well, because a shell would end the command at the "&".
      case '&': case ';': case '<': case '>': case '`': case '|':
        refused_ = true;
        break;
      case '\\':
        backslash_ = true;
        break;
      default:
        add(c);
        begun_ = true;
        break;
    }
  }

  const bool keepWords_;
  std::vector<std::string> words_;
  std::string word_;
  // True while a word is open, even if it has no characters yet; testing for an empty word_ could
  // not tell '' from no word.
  bool begun_ = false;
  Quote quote_ = Quote::kNone;
  bool backslash_ = false;  // the next character is escaped
  bool comment_ = false;    // skipping up to the line feed
  bool refused_ = false;
};

}  // namespace

Result<std::vector<std::string>> cloudShellWords(std::string_view text) {
  ShellWordScanner scan(true);
  scan.feed(text);
  return std::move(scan).words();
}

// Brings the options to one spelling, so that the parser finds the option and its argument as
// separate words: "--url=x" becomes "--url" and "x", and "-XPOST" becomes "-X" and "POST". The
// program name stays at index 0.
Result<std::vector<std::string>> cloudCurlWords(std::string_view command) {
  const std::string trimmed = TrimSpace(command);
  auto split = cloudShellWords(withoutPrompt(trimmed));
  if (!split || split->empty()) return split;
  std::vector<std::string> out;
  out.push_back((*split)[0]);
  bool argumentNext = false;
  for (size_t i = 1; i < split->size(); ++i) {
    const std::string& w = (*split)[i];
    // An argument is copied untouched even if it looks like an option, so the body in "-d --a=b"
    // is not split.
    if (argumentNext) {
      out.push_back(w);
      argumentNext = false;
      continue;
    }
    if (w.starts_with("--")) {
      // Only the first "=" separates, so "--data=a=b" gives "--data" and "a=b".
      if (const size_t eq = w.find('='); eq != std::string::npos) {
        out.push_back(w.substr(0, eq));
        out.push_back(w.substr(eq + 1));
        continue;
      }
      out.push_back(w);
      argumentNext = longOptionTakesArgument(w);
      continue;
    }
    // Unpacks grouped short options. "-sSL" gives "-s", "-S" and "-L"; "-sXPOST" gives "-s", "-X"
    // and "POST"; in "-sX" the argument is the next word. The first letter that takes an argument
    // ends the group, as the rest of the word belongs to it.
    if (w.size() >= 3 && w[0] == '-') {
      static constexpr std::string_view kWithArgument = "XHdFuAeroDwm";
      for (size_t k = 1; k < w.size(); ++k) {
        out.push_back(std::string("-") + w[k]);
        if (kWithArgument.find(w[k]) != std::string_view::npos) {
          if (k + 1 < w.size()) {
            out.push_back(w.substr(k + 1));
          } else {
            argumentNext = true;
          }
          break;
        }
      }
      continue;
    }
    out.push_back(w);
    argumentNext = shortOptionTakesArgument(w);
  }
  return out;
}

// Collects each command with its following lines until quotes and continuations are closed. Lines
// outside a command, such as headings or notes, are passed over, and a text without any command
// fails.
Result<std::vector<std::string>> cloudCurlBlocks(std::string_view text) {
  const std::string normalized = replaceAll(text, "\r\n", "\n");
  const std::vector<std::string> lines = Split(normalized, "\n");
  std::vector<std::string> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!startsCommand(lines[i])) continue;
    std::string command = TrimSpace(lines[i]);
    ShellWordScanner scan(false);
    scan.feed(command);
    for (;;) {
      // A final backslash asks for another line even if blanks follow it. A refused character on
      // such a line is not lost: the scanner remembers it and reports it once a line ends without
      // a backslash.
      bool more = trimRightBlanks(command).ends_with('\\');
      if (!more) {
        if (auto st = scan.status(); !st) {
          // An unclosed quote just means reading on, as with a JSON body over several lines; any
          // other error is final.
          if (st.error().text() != kUnclosed) return Fail(st.error());
          more = true;
        }
      }
      if (!more) break;
      if (i + 1 >= lines.size()) return Fail(std::string(kUnclosed));
      const std::string& line = lines[++i];
      command += "\n";
      command += line;
      // Splitting removed the line feed, and the scanner needs it to complete a continuation, to
      // end a comment or to keep a quoted body's line breaks.
      scan.feed("\n");
      scan.feed(line);
    }
    // Tested before the push, so exactly kCloudMaxExamples commands pass and the next one fails.
    if (blocks.size() == kCloudMaxExamples) return Fail("每项服务最多保存 20 个 cURL 请求示例");
    blocks.push_back(std::move(command));
  }
  if (blocks.empty()) return Fail("请粘贴至少一条完整的官方 cURL 调用示例");
  return blocks;
}

// --- Credentials -----------------------------------------------------------------------

bool cloudCredentialKey(std::string_view name) {
  // Entries must be lower case with underscores, because the name is brought to that form first:
  // "X-Api-Key" is looked up as "x_api_key".
  static const std::set<std::string, std::less<>> kNames = {
      "token",         "apikey",         "api_key",         "api_token",      "x_api_key",
      "secret_key",    "xi_api_key",     "access_token",    "x_auth_token",   "authorization",
      "x_access_token", "x_goog_api_key", "subscription_key", "ocp_apim_subscription_key"};
  std::string n = ToLower(name);
  std::replace(n.begin(), n.end(), '-', '_');
  return kNames.contains(n);
}

// Returns an empty string for text that only stands for a credential, such as "$TOKEN",
// "YOUR_API_KEY" or "<token>". Callers then gather nothing but still write the common placeholder.
std::string cloudCredentialLiteral(std::string_view value) {
  std::string v = TrimSpace(value);
  if (v.find(kCloudTokenPlaceholder) != std::string::npos || v.starts_with("$") || v.find("${") != std::string::npos ||
      v.starts_with("YOUR_") || v.starts_with("<")) {
    return "";
  }
  return v;
}

// Splits before decoding, so a "%26" inside a value does not separate fields. In "a=1&key=abc" the
// value "abc" is gathered and replaced, while "a=1" keeps its text. A part without "=" or with an
// undecodable name passes unchanged.
Result<std::string> cloudSanitizeURLEncoded(std::string_view text, std::vector<std::string>& credentials) {
  std::vector<std::string> parts = Split(text, "&");
  for (std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    auto name = net::QueryUnescape(std::string_view(part).substr(0, eq));
    if (!name || !queryCredentialName(*name)) continue;
    // Gathered in decoded form, so that the same credential compares equal whether it came from a
    // query or a header.
    auto value = net::QueryUnescape(std::string_view(part).substr(eq + 1));
    if (!value) return Fail("凭据字段的 URL 编码无效");
    if (std::string lit = cloudCredentialLiteral(*value); !lit.empty()) credentials.push_back(std::move(lit));
    part = part.substr(0, eq + 1) + std::string(kCloudTokenPlaceholder);
  }
  return JoinStrings(parts, "&");
}

// Edits the value in place at any depth. A credential name over an object or array is not replaced
// as a whole; its content is searched instead.
void cloudSanitizeCredentialFields(json& value, std::vector<std::string>& credentials) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (cloudCredentialKey(it.key()) && it->is_string()) {
        if (std::string lit = cloudCredentialLiteral(it->get_ref<const std::string&>()); !lit.empty()) {
          credentials.push_back(std::move(lit));
        }
        *it = std::string(kCloudTokenPlaceholder);
      } else {
        cloudSanitizeCredentialFields(*it, credentials);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) cloudSanitizeCredentialFields(element, credentials);
  }
}

// --- URL rule --------------------------------------------------------------------------

Result<net::URL> cloudRequestURL(std::string_view url) {
  auto u = net::ParseURL(url);
  // A "#" can only start a fragment, so an empty one ("…/#") counts as one too.
  if (!u || u->Hostname().empty() || u->hasUser || !u->fragment.empty() || url.find('#') != std::string_view::npos) {
    return Fail(std::string(kURLRuleShape));
  }
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackHost(u->Hostname()))) {
    return Fail("云端请求必须使用 HTTPS，本机测试地址可以使用 HTTP");
  }
  // Credentials must already have been replaced when this rule runs, so "?key=abc" fails here and
  // the placeholder passes.
  for (const auto& [name, value] : u->Query()) {
    if (queryCredentialName(name) && value != kCloudTokenPlaceholder) return Fail(std::string(kURLCredential));
  }
  return u;
}

// Follows curl's forms: "a b" gives "a%20b", "=a b" gives the same without the "=", and "q=a b"
// keeps the name and gives "q=a%20b". "@" means a file only where there is no "=", so "mail=a@b"
// is accepted.
Result<std::string> cloudURLEncodeData(std::string_view argument) {
  const size_t eq = argument.find('=');
  if (eq == std::string_view::npos) {
    if (argument.find('@') != std::string_view::npos) return Fail("--data-urlencode 的文件引用请改为 field=value 示例正文");
    return encodeComponent20(argument);
  }
  if (eq == 0) return encodeComponent20(argument.substr(1));
  return std::string(argument.substr(0, eq + 1)) + encodeComponent20(argument.substr(eq + 1));
}

// --- Headers ---------------------------------------------------------------------------

Status cloudExampleHeader(CanvasCloudRequestExample& example, std::string_view line,
                          std::vector<std::string>& credentials) {
  // A quoted argument may contain line breaks, and one inside a header would start another header
  // line.
  if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
    return Fail(std::string(kHeaderShape));
  }
  std::string name;
  std::string value;
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = TrimSpace(line.substr(0, colon));
    value = TrimSpace(line.substr(colon + 1));
  } else if (line.ends_with(";")) {
    name = TrimSpace(line.substr(0, line.size() - 1));
  } else {
    return Fail(std::string(kHeaderShape));
  }
  if (name.empty()) return Fail(std::string(kHeaderShape));
  if (!validHeaderName(name)) return Fail("cURL 请求头名称无效");
  name = canonicalHeaderName(name);
  // The name is in canonical form by now, so one spelling of each is enough.
  if (name == "Cookie" || name == "Proxy-Authorization" || name == "Host") {
    return Fail("调用示例不支持 Cookie、代理凭据或自定义 Host 请求头");
  }
  if (cloudCredentialKey(name) && !value.empty()) {
    std::string scheme;
    std::string credential = value;
    // "Bearer abc" keeps its scheme and gathers "abc". If the remainder contains another blank, or
    // there is no scheme, the whole value is taken as the credential.
    if (name == "Authorization") {
      if (const size_t sp = value.find(' '); sp != std::string::npos) {
        const std::string_view rest = std::string_view(value).substr(sp + 1);
        if (rest.find(' ') == std::string_view::npos && rest.find('\t') == std::string_view::npos) {
          scheme = value.substr(0, sp);
          // Gives the two common schemes one spelling; other schemes stay as typed.
          if (EqualFold(scheme, "Basic")) scheme = "Basic";
          if (EqualFold(scheme, "Bearer")) scheme = "Bearer";
          credential = std::string(rest);
        }
      }
    }
    if (std::string lit = cloudCredentialLiteral(credential); !lit.empty()) credentials.push_back(std::move(lit));
    value = scheme.empty() ? std::string(kCloudTokenPlaceholder) : scheme + " " + std::string(kCloudTokenPlaceholder);
  }
  // A later header of the same name replaces the earlier one, but credentials from both have been
  // gathered.
  example.Headers[name] = value;
  return Ok();
}

// --- One example -----------------------------------------------------------------------

Status cloudParseExample(std::string_view command, int position, std::vector<std::string>& credentials,
                         CanvasCloudRequestExample& example) {
  // The caller's object is reset first. "position" counts from zero, so the first example gets the
  // id "request-1".
  example = CanvasCloudRequestExample{};
  example.ID = fmt::format("request-{}", position + 1);
  auto words = cloudCurlWords(command);
  if (!words) return Fail(words.error());

  bool explicitMethod = false;
  bool hasData = false;
  bool jsonMode = false;
  bool getMode = false;
  bool headMode = false;
  bool haveURL = false;
  std::string url;
  std::vector<std::string> queryItems;
  const auto& table = optionTable();

  // Tracks the URL by a flag rather than by its text, so an empty first URL still makes a second
  // one an error.
  auto setURL = [&](const std::string& value) -> Status {
    if (haveURL) return Fail("每条 cURL 只能包含一个请求 URL；多个请求请分别以 curl 开头");
    haveURL = true;
    url = value;
    return Ok();
  };
  // "-d a=1 -d b=2" gives "a=1&b=2", while --json pieces are joined directly. hasData is set even
  // for an empty piece, so --data-raw '' still implies POST.
  auto addData = [&](std::string_view data, bool joinWithoutSeparator) {
    if (hasData && !joinWithoutSeparator) example.Body += "&";
    example.Body += data;
    hasData = true;
  };
  auto addFormField = [&](const std::string& argument, bool literal) -> Status {
    const size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("cURL 表单格式应为 field=value");
    const std::string name = argument.substr(0, eq);
    // Form is a map, so a repeated name would silently overwrite the earlier field.
    if (example.Form.contains(name)) return Fail("暂不支持重复的 multipart 字段名，请为各输入使用独立字段");
    example.Form[name] = argument.substr(eq + 1);
    if (literal) example.FormLiteral[name] = true;
    return Ok();
  };
  static constexpr std::string_view kDataFile =
      "cURL 数据文件请改为示例正文；上传文件可使用 -F 'file=@input.wav' 并由 files 绑定到 Canvas 文件";

  const std::vector<std::string>& w = *words;
  for (size_t i = 1; i < w.size(); ++i) {
    const std::string& word = w[i];
    auto found = table.find(word);
    if (found == table.end()) {
      if (word.starts_with("-")) {
        return Fail(fmt::format("暂不支持 cURL 选项 {}，请移除此选项或改写为地址、方法、请求头和正文", word));
      }
      if (auto st = setURL(word); !st) return st;
      continue;
    }
    const Opt opt = found->second;
    if (opt == Opt::kEndOfOptions) {
      // Exactly one word may follow: for "curl -s -- URL" there are four words and "--" is at
      // index 2, so 2 + 2 equals the size.
      if (i + 2 != w.size()) return Fail("-- 后请只保留一个完整请求 URL");
      if (auto st = setURL(w[++i]); !st) return st;
      continue;
    }
    std::string arg;
    // The argument is taken by position, even if it begins with "-".
    if (optionHasArgument(opt)) {
      if (i + 1 >= w.size()) return Fail(fmt::format("cURL 选项 {} 缺少参数", word));
      arg = w[++i];
    }
    switch (opt) {
      case Opt::kMethod:
        example.Method = ToUpper(arg);
        explicitMethod = true;
        break;
      case Opt::kHeader:
        if (auto st = cloudExampleHeader(example, arg, credentials); !st) return st;
        break;
      case Opt::kData:
        // curl would read a file here. The --data-raw case has no such test because there "@" is
        // plain text.
        if (arg.starts_with("@")) return Fail(std::string(kDataFile));
        addData(arg, false);
        break;
      case Opt::kDataRaw:
        addData(arg, false);
        break;
      case Opt::kDataURLEncode: {
        auto enc = cloudURLEncodeData(arg);
        if (!enc) return Fail(enc.error());
        addData(*enc, false);
        break;
      }
      case Opt::kJSON:
        if (arg.starts_with("@")) return Fail(std::string(kDataFile));
        addData(arg, true);
        jsonMode = true;
        break;
      case Opt::kForm:
        if (auto st = addFormField(arg, false); !st) return st;
        break;
      case Opt::kFormString:
        if (auto st = addFormField(arg, true); !st) return st;
        break;
      case Opt::kUser: {
        std::string line;
        // Real credentials need "name:password" and are gathered in Base64 form: "a:b" becomes
        // "YTpi". That text has no blanks, so cloudExampleHeader separates it from the scheme.
        if (std::string lit = cloudCredentialLiteral(arg); !lit.empty()) {
          if (arg.find(':') == std::string::npos) {
            return Fail("Basic 认证请使用 --user 'username:password'，或在 Token 中填写 Base64 凭据");
          }
          line = "Authorization: Basic " + Base64Encode(arg);
        } else {
          line = "Authorization: Basic " + std::string(kCloudTokenPlaceholder);
        }
        if (auto st = cloudExampleHeader(example, line, credentials); !st) return st;
        break;
      }
      case Opt::kBearer:
        if (auto st = cloudExampleHeader(example, "Authorization: Bearer " + arg, credentials); !st) return st;
        break;
      case Opt::kUserAgent:
        if (auto st = cloudExampleHeader(example, "User-Agent: " + arg, credentials); !st) return st;
        break;
      case Opt::kReferer:
        if (auto st = cloudExampleHeader(example, "Referer: " + arg, credentials); !st) return st;
        break;
      case Opt::kRange:
        if (auto st = cloudExampleHeader(example, "Range: bytes=" + arg, credentials); !st) return st;
        break;
      case Opt::kGet:
        getMode = true;
        break;
      case Opt::kHead:
        headMode = true;
        break;
      case Opt::kLocation:
        example.FollowRedirects = true;
        break;
      case Opt::kNoLocation:
        example.FollowRedirects = false;
        break;
      case Opt::kURL:
        if (auto st = setURL(arg); !st) return st;
        break;
      case Opt::kURLQuery:
        // A leading "+" marks an item that is already encoded, so it is added without encoding.
        if (arg.starts_with("+")) {
          queryItems.push_back(arg.substr(1));
        } else {
          auto enc = cloudURLEncodeData(arg);
          if (!enc) return Fail(enc.error());
          queryItems.push_back(*enc);
        }
        break;
      case Opt::kIgnoredWithArg:
      case Opt::kIgnored:
        break;
      case Opt::kInsecure:
        return Fail("请移除 --insecure / -k；云端服务需要有效的 HTTPS 证书");
      case Opt::kEndOfOptions:
        break;
    }
  }

  const bool hasForm = !example.Form.empty();
  // Data together with HEAD is allowed when -G is present, since the data then moves to the query
  // and the request has no body.
  if ((hasData && hasForm) || (hasForm && (getMode || headMode)) || (hasData && headMode && !getMode)) {
    return Fail("cURL 正文、multipart 表单与 HEAD/GET 选项不能混用");
  }
  // hasData stays true after the move, which is why the body handling further down also tests
  // getMode.
  if (getMode && hasData) {
    queryItems.push_back(example.Body);
    example.Body.clear();
  }
  // Without -X, HEAD wins over -G, and -G wins over the POST that data would imply.
  if (!explicitMethod) {
    if (headMode) {
      example.Method = "HEAD";
    } else if (getMode) {
      example.Method = "GET";
    } else if (hasData || hasForm) {
      example.Method = "POST";
    } else {
      example.Method = "GET";
    }
  }
  if (!allowedMethod(example.Method)) return Fail("不支持的 HTTP 方法");

  auto parsed = net::ParseURL(url);
  if (!parsed || parsed->hasUser || !parsed->fragment.empty() || url.find('#') != std::string::npos) {
    return Fail("cURL 请求地址必须是完整的 HTTP(S) URL");
  }
  std::string query = parsed->rawQuery;
  for (const std::string& item : queryItems) {
    if (!query.empty()) query += "&";
    query += item;
  }
  // Runs on the merged query, so credentials from the URL, from --url-query and from -G data are
  // all treated alike.
  auto sanitized = cloudSanitizeURLEncoded(query, credentials);
  if (!sanitized) return Fail(sanitized.error());
  // The URL keeps its text as written up to the query; only the query is rebuilt.
  const size_t q = url.find('?');
  std::string finalURL = url.substr(0, q);
  // A bare "?" at the end of the URL is kept although its query is empty.
  if (!sanitized->empty() || (q != std::string::npos && q + 1 == url.size())) finalURL += "?" + *sanitized;
  example.URL = finalURL;
  if (auto rule = cloudRequestURL(example.URL); !rule) return Fail(rule.error());
  // Shell variables are left unexpanded by the scanner, so a "$" here would be sent as literal
  // text.
  if (example.URL.find('$') != std::string::npos) {
    return Fail("请求地址请使用完整 URL，任务 ID 可使用 YOUR_TASK_ID 或 {task_id}");
  }

  // Done after all options are read, so an explicit -H wins whether it stands before or after
  // --json.
  if (jsonMode) {
    if (!hasHeader(example, "Content-Type")) example.Headers["Content-Type"] = "application/json";
    if (!hasHeader(example, "Accept")) example.Headers["Accept"] = "application/json";
  }

  if (hasData && !getMode) {
    std::string contentType = hasHeader(example, "Content-Type") ? ToLower(example.Headers["Content-Type"]) : "";
    const std::string trimmedBody = TrimSpace(example.Body);
    // A JSON content type settles it; the first character is consulted only without a content
    // type. "{a" therefore fails when no type is given, but passes as "text/plain".
    const bool looksJSON = contentType.find("json") != std::string::npos ||
                           (contentType.empty() && (trimmedBody.starts_with("{") || trimmedBody.starts_with("[")));
    auto decoded = ParseJSONExact(example.Body);
    if (looksJSON && !decoded) return Fail("cURL JSON 正文无效，请检查官方示例的引号和逗号");
    // The body decides a missing type: one that parses as JSON gets the JSON type, and "a=1&b=2"
    // gets the form type. contentType is refreshed because the branches below choose by it.
    if (!hasHeader(example, "Content-Type")) {
      example.Headers["Content-Type"] = decoded ? "application/json" : "application/x-www-form-urlencoded";
      contentType = ToLower(example.Headers["Content-Type"]);
    }
    if (decoded && contentType.find("json") != std::string::npos) {
      cloudSanitizeCredentialFields(*decoded, credentials);
      example.Body = EncodeJSON(*decoded, 2);
    } else if (contentType.find("application/x-www-form-urlencoded") != std::string::npos) {
      auto body = cloudSanitizeURLEncoded(example.Body, credentials);
      if (!body) return Fail(body.error());
      example.Body = std::move(*body);
    }
  }

  // Multipart values are plain text, so they are gathered without URL decoding.
  for (auto& [name, value] : example.Form) {
    if (!cloudCredentialKey(name)) continue;
    if (std::string lit = cloudCredentialLiteral(value); !lit.empty()) credentials.push_back(std::move(lit));
    value = std::string(kCloudTokenPlaceholder);
  }
  // With -X, curl repeats the same method after a redirect; without it the field stays empty and
  // the method remains implied.
  if (example.FollowRedirects && explicitMethod) example.RedirectMethod = example.Method;
  return Ok();
}

// --- Rendering -------------------------------------------------------------------------

std::string cloudFormatExample(const CanvasCloudRequestExample& e) {
  std::string out = "curl";
  // -X is written only where reading it back gives the same example. With redirects followed and
  // no RedirectMethod, -X would set one, so the method is implied instead: --head for HEAD, an
  // empty --data-raw for a POST without content, and otherwise the body, the form or the GET
  // default.
  if (!e.FollowRedirects || !e.RedirectMethod.empty()) {
    out += " -X " + e.Method;
  } else if (e.Method == "HEAD") {
    out += " --head";
  } else if (e.Method == "POST" && e.Body.empty() && e.Form.empty()) {
    out += " --data-raw ''";
  }
  out += " " + shellQuote(e.URL);
  if (e.FollowRedirects) out += " --location";
  static constexpr std::string_view kSep = " \\\n  ";
  for (const auto& [name, value] : e.Headers) {
    out += kSep;
    out += "-H " + shellQuote(name + ": " + value);
  }
  if (!e.Body.empty()) {
    out += kSep;
    // --data-raw keeps a body that starts with "@" from being read as a file name.
    out += "--data-raw " + shellQuote(e.Body);
  }
  for (const auto& [name, value] : e.Form) {
    out += kSep;
    // The presence of the name decides, not its stored value.
    out += e.FormLiteral.contains(name) ? "--form-string " : "-F ";
    out += shellQuote(name + "=" + value);
  }
  return out;
}

// --- Instructions ----------------------------------------------------------------------

Result<CloudInstructionsResult> parseCloudInstructions(std::string_view instructions, std::string_view tokenText) {
  // The same line-end form as in cloudCurlBlocks, so that the blocks can be found again in the
  // display text.
  const std::string text = TrimSpace(replaceAll(instructions, "\r\n", "\n"));
  if (text.size() > kCloudInstructionsMaxBytes) return Fail("调用示例不能超过 128 KB");
  auto blocks = cloudCurlBlocks(text);
  if (!blocks) return Fail(blocks.error());

  std::vector<std::string> credentials;
  std::vector<CanvasCloudRequestExample> examples;
  std::string firstHost;
  for (size_t i = 0; i < blocks->size(); ++i) {
    CanvasCloudRequestExample example;
    if (auto st = cloudParseExample((*blocks)[i], static_cast<int>(i), credentials, example); !st) {
      // The message may quote words of the command, so the credentials gathered so far are removed
      // from it.
      return Fail(fmt::format("第 {} 条示例：{}", i + 1, cloudRedact(st.error().text(), credentials)));
    }
    const std::string key = hostKey(example.URL);
    // The first example sets scheme, host and port for the rest.
    if (i == 0) {
      firstHost = key;
    } else if (key != firstHost) {
      return Fail("同一服务的 cURL 请求必须使用同一主机；不同渠道请分别创建服务");
    }
    examples.push_back(std::move(example));
  }

  // Repeats of one credential are fine, but two different ones fail, even if a token was also
  // entered separately.
  std::string found;
  for (const std::string& c : credentials) {
    if (c.empty()) continue;
    if (found.empty()) {
      found = c;
    } else if (c != found) {
      return Fail("示例包含多套凭据，请将它们拆分为独立服务");
    }
  }
  std::string token = TrimSpace(tokenText);
  // An entered token wins over the one found and joins the list, so that it too is redacted from
  // the text. The found token is already in the list.
  if (!token.empty()) {
    credentials.push_back(token);
  } else {
    token = found;
  }
  if (token.find('\r') != std::string::npos || token.find('\n') != std::string::npos ||
      token.size() > kCloudTokenMaxBytes) {
    return Fail("Token 不得包含换行符或超过 8 KB");
  }

  // Starts from the pasted text, so notes between the commands are kept while the commands are
  // replaced by their rendered form.
  std::string display = text;
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string& command = (*blocks)[i];
    if (const size_t at = display.find(command); at != std::string::npos) {
      display.replace(at, command.size(), cloudFormatExample(examples[i]));
    }
  }
  // Waits until the list is complete, because a note or another command may repeat a credential.
  display = cloudRedact(display, credentials);

  for (auto& example : examples) {
    // Redacts the whole serialized example, which reaches credentials repeated in fields the
    // parser did not treat as credentials.
    const std::string redacted = cloudRedactJSONOrText(EncodeJSON(canvasCloudRequestExampleToJSON(example), -1), credentials);
    auto decoded = ParseJSON(redacted);
    Result<CanvasCloudRequestExample> back = decoded ? canvasCloudRequestExampleFromJSON(*decoded)
                                                     : Result<CanvasCloudRequestExample>(Fail(decoded.error()));
    // Redaction can alter the URL, for instance when the credential text is also part of the host
    // name, so the URL rule is applied again to the result.
    if (!back || !cloudRequestURL(back->URL)) return Fail("请求地址与凭据内容冲突，请使用不含凭据的完整 URL");
    example = std::move(*back);
  }

  // Filled only after every check has passed, so a failure returns no partial result. The token
  // travels apart from the configuration.
  CloudInstructionsResult result;
  result.config.Instructions = std::move(display);
  result.config.Examples = std::move(examples);
  result.token = std::move(token);
  return result;
}

}  // namespace quarnel::connectors
