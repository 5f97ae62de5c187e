/*
 * Decodes OAuth authorize requests, judges them, and builds the replies: a consent page or a
 * redirect back to the client. Raw query or form text becomes key and value pairs,
 * canvasAuthorizeParamsFromQuery lifts trimmed fields out of them, and checkCanvasAuthorizeParams
 * judges those without the client's metadata document. checkCanvasAuthorizeClient comes after it,
 * because it compares the same fields with that document. The page side picks a language from the
 * request, takes the matching copy, renders HTML around a pending authorization and sends it. No
 * function keeps state between calls.
 */
#include "canvas/mcp/oauth_authorize.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/ids.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::mcp {

namespace {

constexpr size_t kMaxFormBodyBytes = 1u << 20;
constexpr std::string_view kConfirmationAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The pairs of a URL-encoded text; a malformed escape or a ";" fails.
Status ParsePairs(std::string_view text, canvasOAuthParams& out) {
  // The first bad pair ends the parse. Pairs read before it are already in out by then, so a
  // caller must drop out on failure, as parseCanvasOAuthForm does.
  size_t start = 0;
  // The bound is <= so that a text ending in "&" gets one more pass and leaves through the break
  // for an empty pair. "a=1&&b=2" runs with start 0, 4 and 5, and the middle pass skips its empty
  // pair.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    // Splitting before unescaping keeps an escaped "=" inside the key or value. Only the first "="
    // splits: "a=b=c" gives the value "b=c", and a bare "a" gives an empty value.
    const size_t eq = pair.find('=');
    auto key = net::QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = net::QueryUnescape(pair.substr(eq + 1));
      if (!v) return Fail(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
    if (end == text.size()) break;
  }
  return Ok();
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Each key in set replaces every pair already under that key; other pairs stay. With
// "z=1&code=old" in the URI and code=new and state=s to set, the new query is
// "code=new&state=s&z=1". Query() yields decoded pairs, so both parts are escaped again when
// written.
std::string WithQuery(std::string_view redirectURI, const std::vector<std::pair<std::string, std::string>>& set) {
  auto u = net::ParseURL(redirectURI);
  if (!u) return std::string(redirectURI);
  auto pairs = u->Query();
  for (const auto& [key, value] : set) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
    pairs.emplace_back(key, value);
  }
  // Keys may repeat, and a stable sort keeps equal keys in their arrival order: "b=2&a=1&b=1" is
  // written as "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  u->rawQuery = std::move(query);
  u->forceQuery = false;
  return u->String();
}

}  // namespace

// ---- Parameters ----

canvasOAuthParams canvasOAuthQueryParams(std::string_view rawQuery) {
  // An otherwise empty URL object serves as the lenient parser. canvasOAuthRequestLocale relies on
  // it, so a broken pair cannot stop the language from being chosen.
  net::URL u;
  u.rawQuery = std::string(rawQuery);
  return u.Query();
}

// Body pairs go in before query pairs, and that order is a rule: canvasOAuthParam returns the
// first match, so "decision=deny" in the body wins over "decision=approve" in the query. Other
// methods and other media types contribute only the query.
Result<canvasOAuthParams> parseCanvasOAuthForm(const net::HttpRequest& request) {
  canvasOAuthParams out;
  if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    const std::string type = ToLower(TrimSpace(request.headers.Get("Content-Type")));
    const std::string media = TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media == "application/x-www-form-urlencoded") {
      auto body = request.ReadBodyUpTo(kMaxFormBodyBytes);
      if (!body) return Fail(body.error());
      if (body->size() > kMaxFormBodyBytes) return Fail("http: POST too large");
      if (auto st = ParsePairs(*body, out); !st) return Fail(st.error());
    }
  }
  if (auto st = ParsePairs(request.raw_query, out); !st) return Fail(st.error());
  return out;
}

std::string canvasOAuthParam(const canvasOAuthParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// ---- Authorize request checks ----

canvasAuthorizeParams canvasAuthorizeParamsFromQuery(const canvasOAuthParams& q) {
  // Trimming here lets later code test with empty() alone: a value of blanks becomes "" and then
  // counts as missing or takes its default.
  canvasAuthorizeParams p;
  p.clientID = TrimSpace(canvasOAuthParam(q, "client_id"));
  p.redirectURI = TrimSpace(canvasOAuthParam(q, "redirect_uri"));
  p.responseType = TrimSpace(canvasOAuthParam(q, "response_type"));
  p.state = TrimSpace(canvasOAuthParam(q, "state"));
  p.codeChallenge = TrimSpace(canvasOAuthParam(q, "code_challenge"));
  p.codeChallengeMethod = TrimSpace(canvasOAuthParam(q, "code_challenge_method"));
  p.resource = TrimSpace(canvasOAuthParam(q, "resource"));
  p.scope = TrimSpace(canvasOAuthParam(q, "scope"));
  return p;
}

Status checkCanvasAuthorizeParams(const canvasAuthorizeParams& p, std::string_view resourceURL) {
  if (p.clientID.empty() || p.redirectURI.empty() || p.state.empty() || p.codeChallenge.empty()) {
    return Fail("missing required OAuth authorization parameters");
  }
  if (!p.responseType.empty() && p.responseType != "code") return Fail("unsupported response_type");
  if (!p.codeChallengeMethod.empty() && !EqualFold(p.codeChallengeMethod, "S256")) {
    return Fail("only PKCE S256 is supported");
  }
  // One branch is a temporary and the other an lvalue, so the conditional yields a temporary
  // string either way, and the const reference keeps it alive to the end of the function. An empty
  // p.resource stands for this endpoint and passes the next test.
  const std::string& resource = p.resource.empty() ? std::string(resourceURL) : p.resource;
  if (resource != resourceURL) return Fail("resource does not match this Canvas MCP endpoint");
  // Relative text can parse too, hence the tests for scheme and host. No particular scheme is
  // demanded here; the client's own list decides that in checkCanvasAuthorizeClient.
  auto u = net::ParseURL(p.redirectURI);
  if (!u || u->scheme.empty() || u->host.empty()) return Fail("invalid redirect_uri");
  return Ok();
}

Status checkCanvasAuthorizeClient(const canvasAuthorizeParams& p, const canvasOAuthClientMetadata& m) {
  // An empty redirect_uris list refuses every request, whereas empty grant and response lists
  // below are accepted as saying nothing. A trailing slash or another letter case makes a
  // different URI.
  if (std::find(m.redirect_uris.begin(), m.redirect_uris.end(), p.redirectURI) == m.redirect_uris.end()) {
    return Fail("redirect_uri is not allowlisted by the client metadata document");
  }
  if (auto st = validateCanvasOAuthClientTokenEndpointAuthMethod(&m); !st) return st;
  auto has = [](const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!m.grant_types.empty() && !has(m.grant_types, "authorization_code")) {
    return Fail("client metadata does not allow authorization_code grant");
  }
  if (!m.response_types.empty() && !has(m.response_types, "code")) {
    return Fail("client metadata does not allow code responses");
  }
  // Each word must be exactly "canvas": "canvas canvas" passes, while "canvas files" fails and
  // names "files".
  for (const std::string& word : Fields(canvasAuthorizeScope(p))) {
    if (word != "canvas") return Fail(fmt::format("unsupported scope {}", quote(word)));
  }
  return Ok();
}

// Tests for empty, not blank, and so depends on the trimming in canvasAuthorizeParamsFromQuery.
std::string canvasAuthorizeScope(const canvasAuthorizeParams& p) { return p.scope.empty() ? "canvas" : p.scope; }

// ---- Confirmation codes ----

Result<std::string> newCanvasOAuthConfirmationCode() {
  // Each byte gives one symbol and five bits, so a code carries 30 random bits. A byte of 200 has
  // 8 in its low five bits and picks "A"; 71 has 7 and picks "9".
  auto bytes = RandomBytes(6);
  if (!bytes) return Fail(bytes.error());
  std::string code;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i == 3) code += '-';
    // 32 symbols divide 256 evenly, so every symbol is equally likely.
    code += kConfirmationAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31];
  }
  return code;
}

// ---- Locale and copy ----

std::string supportedCanvasOAuthLocale(std::string_view text) {
  // Position decides, not weight: "fr;q=0.9,de,en-GB;q=0.5" splits into "fr", "q=0.9", "de" and
  // "en-gb", and the fourth returns "en-US". Weights are ordinary pieces that match neither
  // language.
  const std::string lower = ToLower(text);
  size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '_'; };
  while (i < lower.size()) {
    while (i < lower.size() && sep(lower[i])) ++i;
    const size_t start = i;
    while (i < lower.size() && !sep(lower[i])) ++i;
    const std::string_view piece = std::string_view(lower).substr(start, i - start);
    if (piece.empty()) continue;
    // The hyphen in the prefix matters: "eng" is not taken for English, while "en_GB" is, because
    // "_" has already cut it down to "en".
    if (piece == "en" || HasPrefix(piece, "en-")) return "en-US";
    if (piece == "zh" || HasPrefix(piece, "zh-")) return "zh-CN";
  }
  return "";
}

// A parameter that names no supported language does not end the search: ui_locales=fr with lang=en
// gives "en-US".
std::string canvasOAuthRequestLocale(const net::HttpRequest& request) {
  const canvasOAuthParams query = canvasOAuthQueryParams(request.raw_query);
  for (std::string_view key : {"ui_locales", "locale", "lang"}) {
    if (std::string l = supportedCanvasOAuthLocale(canvasOAuthParam(query, key)); !l.empty()) return l;
  }
  if (std::string l = supportedCanvasOAuthLocale(request.headers.Get("Accept-Language")); !l.empty()) return l;
  return "zh-CN";
}

// The texts are matched to the struct's fields by position, and all fields are strings, so the
// compiler cannot notice two that are swapped. A new field needs its text at the same place in
// both lists. Blanks at the edges of the heading and question texts are needed, since the client
// name is set directly against them.
canvasOAuthConsentCopy canvasOAuthConsentCopyFor(std::string_view locale) {
  if (locale == "en-US") {
    return {"en-US",
            "Quarnel Canvas MCP authorization",
            "Current canvas",
            " wants to access your canvas",
            "Allow ",
            " to access the current Canvas MCP through OAuth? All actual writes will still enter the local Quarnel "
            "approval queue.",
            "Client",
            "Current canvas",
            "Resource",
            "Requested scope",
            "Deny",
            "Allow access",
            "Confirmation code",
            "Confirm this code in Quarnel on this computer, then choose Allow access.",
            "Settings token",
            "No Quarnel window is open: enter the MCP settings token shown in Quarnel's settings."};
  }
  return {"zh-CN",
          "Quarnel Canvas MCP 授权",
          "当前画布",
          " 想访问你的画布",
          "是否允许 ",
          " 通过 OAuth 访问当前 Canvas MCP？所有真正写入仍然只会进入 Quarnel 本地待审批队列。",
          "客户端",
          "当前画布",
          "访问资源",
          "请求范围",
          "拒绝",
          "允许访问",
          "确认码",
          "请在这台电脑上的 Quarnel 中确认此确认码，然后选择“允许访问”。",
          "设置令牌",
          "当前没有打开的 Quarnel 窗口：请输入 Quarnel 设置中显示的 MCP 设置令牌。"};
}

canvasOAuthConsentCopy canvasOAuthAuthorizeCopyForRequest(const net::HttpRequest& request) {
  return canvasOAuthConsentCopyFor(canvasOAuthRequestLocale(request) == "en-US" ? "en-US" : "zh-CN");
}

// ---- Consent page ----

std::string canvasHTMLEscape(std::string_view text) {
  // A single pass never escapes the "&" of a reference it has just written, but text that arrives
  // already escaped is escaped a second time. Both quote marks are covered because the results
  // also stand inside quoted attributes.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Texts from copy, in and the pending record pass through e before they reach the template. Only
// owner goes in raw, because it is markup built here from parts already escaped. A new argument
// must follow the same rule.
std::string renderCanvasConsentPage(const canvasOAuthConsentCopy& copy, const canvasConsentPageInput& in) {
  const auto e = [](std::string_view s) { return canvasHTMLEscape(s); };
  // A default-constructed record stands in for a null pending, so the template can read its fields
  // without a test at each one.
  static const canvasOAuthPendingAuthorization kNone;
  const canvasOAuthPendingAuthorization& p = in.pending != nullptr ? *in.pending : kNone;
  std::string owner;
  // The token input is marked required, so the deny button in the template carries formnovalidate;
  // otherwise the browser would hold back a refusal until a token was typed.
  if (in.showTokenField) {
    owner = fmt::format(
        "      <label class=\"token\"><span>{}</span>"
        "<input type=\"password\" name=\"settings_token\" autocomplete=\"off\" required></label>\n"
        "      <p class=\"hint\">{}</p>\n",
        e(copy.tokenLabel), e(copy.tokenHint));
  } else {
    owner = fmt::format("      <p class=\"hint\">{}</p>\n", e(copy.instruction));
  }
  // Doubled braces in the style rules are fmt's way to write a single one. Braces inside argument
  // values are copied as they are. The strings made by e live until this whole expression ends,
  // which fmt::arg needs because it only refers to them.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"{lang}\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{title}</title>\n"
      "<style>\n"
      "body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f3f4f6;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;color:#111827}}\n"
      "form{{background:#fff;border-radius:14px;box-shadow:0 10px 30px rgba(0,0,0,.08);padding:28px;"
      "max-width:520px;width:calc(100% - 32px);box-sizing:border-box}}\n"
      ".badge{{display:inline-block;font-size:12px;font-weight:600;color:#4338ca;background:#eef2ff;"
      "border-radius:999px;padding:3px 10px}}\n"
      "h1{{font-size:20px;margin:14px 0 8px}}\n"
      "dl{{display:grid;grid-template-columns:max-content 1fr;gap:8px 16px;margin:18px 0}}\n"
      "dt{{color:#6b7280}} dd{{margin:0;word-break:break-all}}\n"
      "@media (max-width:480px){{dl{{grid-template-columns:1fr}}}}\n"
      ".code{{font-family:ui-monospace,monospace;font-size:22px;letter-spacing:2px;font-weight:700}}\n"
      ".hint{{color:#4b5563;font-size:14px}}\n"
      ".token{{display:flex;flex-direction:column;gap:6px}} .token input{{padding:8px;font-size:14px}}\n"
      ".actions{{display:flex;justify-content:flex-end;gap:10px;margin-top:20px}}\n"
      "button{{border-radius:8px;padding:9px 18px;font-size:14px;cursor:pointer}}\n"
      ".secondary{{background:#fff;border:1px solid #d1d5db;color:#111827}}\n"
      ".primary{{background:#4f46e5;border:1px solid #4f46e5;color:#fff}}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "  <form method=\"post\" action=\"{action}\">\n"
      "    <span class=\"badge\">Quarnel Canvas MCP</span>\n"
      "    <h1>{client}{headingTail}</h1>\n"
      "    <p>{questionHead}<b>{client}</b>{questionTail}</p>\n"
      "    <dl>\n"
      "      <dt>{clientLabel}</dt><dd>{client}</dd>\n"
      "      <dt>{canvasLabel}</dt><dd>{canvas}</dd>\n"
      "      <dt>{resourceLabel}</dt><dd>{resource}</dd>\n"
      "      <dt>{scopeLabel}</dt><dd>{scope}</dd>\n"
      "    </dl>\n"
      "    <input type=\"hidden\" name=\"request_id\" value=\"{requestID}\">\n"
      "    <div class=\"owner\">\n"
      "      <p>{codeLabel}: <span class=\"code\" id=\"confirmation-code\">{code}</span></p>\n"
      "{owner}"
      "    </div>\n"
      "    <div class=\"actions\">\n"
      "      <button type=\"submit\" name=\"decision\" value=\"deny\" class=\"secondary\" formnovalidate>{deny}</button>\n"
      "      <button type=\"submit\" name=\"decision\" value=\"approve\" class=\"primary\">{approve}</button>\n"
      "    </div>\n"
      "  </form>\n"
      "</body>\n"
      "</html>\n",
      fmt::arg("lang", e(copy.languageTag)), fmt::arg("title", e(copy.pageTitle)), fmt::arg("action", e(in.formAction)),
      fmt::arg("client", e(p.ClientName)), fmt::arg("headingTail", e(copy.headingTail)),
      fmt::arg("questionHead", e(copy.questionHead)), fmt::arg("questionTail", e(copy.questionTail)),
      fmt::arg("clientLabel", e(copy.clientLabel)), fmt::arg("canvasLabel", e(copy.canvasLabel)),
      fmt::arg("canvas", e(in.canvasName)), fmt::arg("resourceLabel", e(copy.resourceLabel)),
      fmt::arg("resource", e(p.Resource)), fmt::arg("scopeLabel", e(copy.scopeLabel)), fmt::arg("scope", e(p.Scope)),
      fmt::arg("requestID", e(p.ID)), fmt::arg("codeLabel", e(copy.codeLabel)),
      fmt::arg("code", e(p.ConfirmationCode)), fmt::arg("owner", owner), fmt::arg("deny", e(copy.denyButton)),
      fmt::arg("approve", e(copy.approveButton)));
}

void writeCanvasConsentPage(net::ResponseWriter& w, const canvasOAuthConsentCopy& copy, std::string html) {
  net::HttpResponse resp;
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.headers.Set("Content-Language", copy.languageTag);
  // The page carries the request id and confirmation code of one pending authorization, so a
  // stored copy would show values that belong to an earlier request.
  resp.headers.Set("Cache-Control", "no-store");
  resp.headers.Add("Vary", "Accept-Language");
  // The page decides a grant: no other site may frame it (click-jacking), and its address,
  // which names the request, is not handed on.
  resp.headers.Set("X-Frame-Options", "DENY");
  resp.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
  resp.headers.Set("Referrer-Policy", "no-referrer");
  resp.body = std::move(html);
  (void)w.Send(resp);
}

// ---- Redirects ----

std::string canvasOAuthRedirectCodeURL(std::string_view redirectURI, std::string_view state, std::string_view code) {
  // With an empty state nothing is set under that key, so a state already in the redirect URI's
  // own query stays as it was.
  std::vector<std::pair<std::string, std::string>> set = {{"code", std::string(code)}};
  if (!state.empty()) set.emplace_back("state", std::string(state));
  return WithQuery(redirectURI, set);
}

// Takes plain text, since WithQuery does the escaping. For a URI without a query, error
// "access_denied", no description and state "s1" give "error=access_denied&state=s1".
std::string canvasOAuthRedirectErrorURL(std::string_view redirectURI, std::string_view state, std::string_view error,
                                        std::string_view description) {
  std::vector<std::pair<std::string, std::string>> set = {{"error", std::string(error)}};
  if (!description.empty()) set.emplace_back("error_description", std::string(description));
  if (!state.empty()) set.emplace_back("state", std::string(state));
  return WithQuery(redirectURI, set);
}

}  // namespace quarnel::mcp
