/*
 * Deals with OAuth clients whose id is the URL of a JSON metadata document. For a given id,
 * fetchCanvasOAuthClientMetadataWith validates the URL, downloads the document under the same host
 * rules at each redirect, and decodes it. In the other direction, canvasOAuthDCRClientMetadata
 * writes such a document and packs the redirect URIs into the client id's query, from which the
 * decoding functions read them back. The remaining functions judge the token endpoint
 * authentication method and find a client id in a form or an assertion. The base64url and JSON
 * field helpers are shared by these paths.
 */
#include "canvas/mcp/oauth_clients.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::mcp {

namespace {

// The redirect check compares with ">", so a requestsMade of 10 still allows the next hop and 11
// ends the chain.
constexpr int kMaxRedirects = 10;

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The buffer holds the larger result, the 16 bytes of an IPv6 address. inet_pton wants the full
// dotted form, so an IPv4 text with fewer than four parts counts as a name and takes the name
// check.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

Error TypeError(const json& v, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, want));
}

// An absent or null field leaves out as it was, so the caller's default survives. Other types fail
// instead of being converted: the number 7 does not become "7".
Status ReadText(const json& doc, std::string_view key, std::string& out) {
  auto it = doc.find(std::string(key));
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
  out = it->get<std::string>();
  return Ok();
}

// Entries are appended as they are read, so those before a bad one remain in out. A caller must
// discard the list on failure.
Status ReadList(const json& doc, std::string_view key, std::vector<std::string>& out) {
  auto it = doc.find(std::string(key));
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(TypeError(*it, key, "[]string"));
  for (const json& e : *it) {
    if (!e.is_string()) return Fail(TypeError(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// The address rules for a host (name or IP literal, no brackets) when the request is not
// local.
Status CheckClientHost(const std::string& host, const canvasHostResolver& resolve) {
  // A literal is judged directly, with no lookup; only a name goes through the resolver.
  if (IsIPLiteral(host)) {
    if (canvasIPIsInternal(host)) return Fail("client_id metadata document cannot point to a local or private address");
    return Ok();
  }
  if (auto st = validateCanvasPublicHost(host, resolve); !st) {
    return Fail(Error::Wrap("client_id metadata host is not allowed: ", st.error()));
  }
  return Ok();
}

}  // namespace

// ---- Encodings ----

std::string canvasBase64URLEncode(std::string_view bytes) {
  // The standard form is computed first, then stripped of padding and moved to the URL alphabet:
  // the bytes FB FF give "+/8=" and end as "-_8".
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> canvasBase64URLDecode(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only the unpadded URL form is accepted. The refusal has to come before the mapping, after
    // which a "+" that was sent could not be told from a converted "-".
    if (c == '+' || c == '/' || c == '=') return Fail(fmt::format("illegal base64 data at input byte {}", i));
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // One character left over holds six bits, too few for a byte. A remainder of 2 is padded with
  // two "=" and a remainder of 3 with one, so "-_8" becomes "+/8=".
  if (s.size() % 4 == 1) return Fail(fmt::format("illegal base64 data at input byte {}", s.size() - 1));
  while (s.size() % 4 != 0) s.push_back('=');
  return Base64Decode(s);
}

// ---- Client documents ----

Result<canvasOAuthClientMetadata> decodeCanvasOAuthClientMetadata(std::string_view body) {
  json doc;
  try {
    // Stream extraction stops after one JSON value, so text behind it is ignored; json::parse,
    // used for the other inputs here, would fail on it.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const std::exception& e) {
    if (TrimSpace(body).empty()) return Fail("EOF");
    return Fail(e.what());
  }
  canvasOAuthClientMetadata m;
  // JSON null decodes to a document with no fields. checkCanvasAuthorizeClient then refuses it,
  // because its redirect_uris list is empty.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a client metadata object", KindName(doc)));
  // One field of the wrong type rejects the whole document, and keys outside these two tables are
  // ignored. Lists are read first, so their errors are reported before those of the text fields.
  for (const auto& [key, list] : std::initializer_list<std::pair<const char*, std::vector<std::string>*>>{
           {"redirect_uris", &m.redirect_uris},
           {"grant_types", &m.grant_types},
           {"response_types", &m.response_types},
           {"contacts", &m.contacts},
           {"token_endpoint_auth_methods_supported", &m.token_endpoint_auth_methods_supported}}) {
    if (auto st = ReadList(doc, key, *list); !st) return Fail(st.error());
  }
  for (const auto& [key, text] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"token_endpoint_auth_method", &m.token_endpoint_auth_method},
           {"client_name", &m.client_name},
           {"client_uri", &m.client_uri},
           {"logo_uri", &m.logo_uri},
           {"scope", &m.scope},
           {"tos_uri", &m.tos_uri},
           {"policy_uri", &m.policy_uri},
           {"jwks_uri", &m.jwks_uri},
           {"jwks", &m.jwks},
           {"software_id", &m.software_id},
           {"software_version", &m.software_version},
           {"software_statement", &m.software_statement},
           {"application_type", &m.application_type}}) {
    if (auto st = ReadText(doc, key, *text); !st) return Fail(st.error());
  }
  return m;
}

std::string normalizeCanvasOAuthDCRClientSlug(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  // The view points into s, so s must stay unchanged while v is cut down. " /Gemini/extra/"
  // becomes "gemini"; an empty or unknown name falls back to the default slug.
  std::string_view v = s;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  v = v.substr(0, v.find('/'));
  for (std::string_view known : {"gemini", "openai", "chatgpt", "quarnel"}) {
    if (v == known) return std::string(v);
  }
  return std::string(kCanvasOAuthSlugQuarnel);
}

std::string canvasOAuthDCRClientSlugFromRequest(const net::HttpRequest& request) {
  const std::string trimmed = TrimSpace(request.path);
  // Trailing slashes go first, so "/mcp/oauth/clients/openai/" gives "openai", while
  // "/mcp/oauth/clients/" loses the slash that the marker needs and gives "". An empty result
  // therefore means that the path names no client, which differs from the default slug for an
  // unknown name.
  const std::string_view path = TrimTrailingSlashes(trimmed);
  constexpr std::string_view kMarker = "/oauth/clients/";
  const size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  return normalizeCanvasOAuthDCRClientSlug(path.substr(at + kMarker.size()));
}

bool isValidCanvasOAuthDCRRedirectURI(std::string_view uri) {
  auto u = net::ParseURL(uri);
  if (!u) return false;
  const std::string host = ToLower(TrimSpace(u->Hostname()));
  if (host.empty()) return false;
  if (u->scheme == "https") return true;
  // Plain HTTP only back to this machine: anything else could be read on the way.
  return u->scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost");
}

std::vector<std::string> canvasOAuthDCRRedirectURIs(const json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find("redirect_uris");
  if (it == object.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    // An entry that is not a string becomes "" and is dropped by the host test. Bad entries are
    // skipped without failing the rest, and duplicates are compared after trimming, so the first
    // occurrence sets the order.
    const std::string uri = e.is_string() ? TrimSpace(e.get<std::string>()) : std::string();
    if (!isValidCanvasOAuthDCRRedirectURI(uri)) continue;
    if (std::find(out.begin(), out.end(), uri) != out.end()) continue;
    out.push_back(uri);
  }
  return out;
}

std::string encodeCanvasOAuthDCRRedirectURIs(const std::vector<std::string>& uris) {
  // An empty list is written as null, which decodeCanvasOAuthDCRRedirectURIs reads back as empty.
  const json value = uris.empty() ? json(nullptr) : json(uris);
  return canvasBase64URLEncode(EncodeJSON(value, -1));
}

// Any failure to decode gives an empty list, and a single entry that is not a string voids all of
// them. Strings that are not acceptable URIs are dropped one by one, because the last step applies
// the registration rules again to text that arrived in a URL.
std::vector<std::string> decodeCanvasOAuthDCRRedirectURIs(std::string_view text) {
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  auto raw = canvasBase64URLDecode(trimmed);
  if (!raw) return {};
  json list;
  try {
    list = json::parse(*raw);
  } catch (const std::exception&) {
    return {};
  }
  if (list.is_null()) return {};
  if (!list.is_array()) return {};
  for (const json& e : list) {
    if (!e.is_string()) return {};
  }
  return canvasOAuthDCRRedirectURIs(json{{"redirect_uris", list}});
}

std::vector<std::string> canvasGeminiOAuthDCRRedirectURIsFromQuery(
    const std::vector<std::pair<std::string, std::string>>& query) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [k, v] : query) values[k].push_back(v);
  // A non-empty value settles the result even if it decodes to nothing; the search below runs only
  // when the value is absent or empty.
  if (auto it = values.find("redirect_uris"); it != values.end() && !it->second.front().empty()) {
    return decodeCanvasOAuthDCRRedirectURIs(it->second.front());
  }
  // Covers a query whose "=" was itself escaped: "redirect_uris%3Dabc" has no raw "=", so it
  // decodes to the key "redirect_uris=abc" with an empty value. The encoded list is then the rest
  // of the key.
  constexpr std::string_view kPrefix = "redirect_uris=";
  for (const auto& [key, vals] : values) {
    if (HasPrefix(key, kPrefix) && vals.size() == 1 && vals.front().empty()) {
      return decodeCanvasOAuthDCRRedirectURIs(std::string_view(key).substr(kPrefix.size()));
    }
  }
  return {};
}

json canvasOAuthDCRClientMetadata(const net::HttpRequest& request, std::string_view rawSlug,
                                  const std::vector<std::string>& redirectURIs, SystemTime now) {
  const canvasOAuthEndpoint endpoint = canvasOAuthEndpointInfo(request);
  const std::string slug = normalizeCanvasOAuthDCRClientSlug(rawSlug);
  std::string resourcePath = endpoint.resourcePath;
  const bool gemini = slug == kCanvasOAuthSlugGemini;
  // The slug decides the resource path, not the path the request came in on. A gemini slug on
  // "/mcp" moves to "/mcp/gemini", and an openai slug on a Gemini path moves to "/mcp".
  if (gemini && !canvasOAuthIsGeminiPath(resourcePath)) resourcePath = "/mcp/gemini";
  if (!gemini && canvasOAuthIsGeminiPath(resourcePath)) resourcePath = "/mcp";
  const std::string base(TrimTrailingSlashes(endpoint.baseURL));
  // Path "/mcp" with slug openai gives "/mcp/oauth/clients/openai" behind the base URL.
  // canvasOAuthDCRClientSlugFromRequest looks for the same "/oauth/clients/" marker and the query
  // reader for the same redirect_uris key, so these texts must change together.
  std::string clientID = std::string(TrimTrailingSlashes(base + resourcePath)) + "/oauth/clients/" + slug;
  clientID += "?redirect_uris=" + net::QueryEscape(encodeCanvasOAuthDCRRedirectURIs(redirectURIs));
  json doc = json::object();
  doc["client_id"] = clientID;
  doc["client_id_issued_at"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  doc["client_name"] = gemini ? "Quarnel Gemini MCP" : "Quarnel MCP";
  doc["code_challenge_methods_supported"] = json::array({"S256"});
  doc["grant_types"] = json::array({"authorization_code", "refresh_token"});
  doc["redirect_uris"] = redirectURIs.empty() ? json(nullptr) : json(redirectURIs);
  doc["response_types"] = json::array({"code"});
  doc["scope"] = "canvas";
  doc["token_endpoint_auth_method"] = "none";
  return doc;
}

// ---- Client ids ----

Status validateCanvasOAuthClientMetadataURL(std::string_view clientID, bool requestIsLocal,
                                            const canvasHostResolver& resolve) {
  auto u = net::ParseURL(TrimSpace(clientID));
  if (!u) return Fail("client_id must be a valid URL");
  if (u->scheme != "https") return Fail("client_id metadata document must use HTTPS");
  const std::string host = TrimSpace(u->Hostname());
  if (host.empty() || u->path.empty() || u->path == "/") {
    return Fail("client_id metadata document must be a non-root HTTPS URL");
  }
  // A local request skips only the host rules; HTTPS and a path beyond "/" are still required.
  if (requestIsLocal) return Ok();
  return CheckClientHost(host, resolve);
}

Result<canvasOAuthClientMetadata> fetchCanvasOAuthClientMetadataWith(const CancelToken& cancel,
                                                                    std::string_view rawClientID,
                                                                    const canvasOAuthClientFetchOptions& options) {
  const std::string clientID = TrimSpace(rawClientID);
  if (auto st = validateCanvasOAuthClientMetadataURL(clientID, options.requestIsLocal, options.resolve); !st) {
    return Fail(st.error());
  }
  const bool local = options.requestIsLocal;
  const canvasHostResolver resolve = options.resolve;

  net::ClientRequest req;
  req.method = "GET";
  req.url = clientID;
  req.headers.Set("Accept", "application/json");
  req.timeout = options.timeout;
  req.connect_timeout = options.timeout;
  req.ca_file = options.caFile;
  // Directly, so that the address rules hold for the connection actually made.
  req.no_proxy = true;
  if (!local) {
    // This judges the IP address itself, whereas the earlier check started from a name, whose
    // answers may have changed by the time of the connection.
    req.address_check = [](const std::string& ip) -> Status {
      if (canvasIPIsInternal(ip)) return Fail(fmt::format("address {} is local or private", ip));
      return Ok();
    };
  }
  // Repeats the scheme and host rules for each new target, since a permitted first URL says
  // nothing about where it redirects. HTTPS is demanded even when the request is local.
  auto check = [local, resolve](const std::string& next, int requestsMade) -> Status {
    if (requestsMade > kMaxRedirects) return Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    auto u = net::ParseURL(next);
    if (!u || u->scheme != "https") return Fail("redirect to a non-HTTPS URL refused");
    const std::string host = TrimSpace(u->Hostname());
    if (host.empty()) return Fail("redirect to a URL without a host refused");
    if (local) return Ok();
    return CheckClientHost(host, resolve);
  };

  int status = 0;
  bool tooLarge = false;
  std::string body;
  // Returning false ends the transfer early. The reason stays in status or tooLarge, which are
  // turned into errors after the chain returns.
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    if (head.status != 200) return false;
    const std::string declared = TrimSpace(head.headers.Get("Content-Length"));
    // The digit test and the 12-digit limit come before std::stoull, which throws on text without
    // a number and on overflow. A header that is not purely digits is ignored, and onChunk does
    // the counting.
    if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos &&
        (declared.size() > 12 || std::stoull(declared) > kCanvasOAuthClientDocumentMaxBytes)) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    // Tested before appending, so body never grows past the limit; a document of exactly that size
    // is accepted.
    if (body.size() + chunk.size() > kCanvasOAuthClientDocumentMaxBytes) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  // Made once for the whole chain, so redirects share this time limit and do not each start a new
  // one.
  const CancelToken token = cancel.WithTimeout(options.timeout);
  auto chain = net::RequestFollowingRedirects(token, req, check, onHead, onChunk);
  if (!chain) return Fail(Error::Wrap("failed to fetch client metadata document: ", chain.error()));
  if (status == 0) status = chain->response.status;
  if (status != 200) return Fail(fmt::format("client metadata document returned {}", status));
  if (tooLarge) {
    return Fail(fmt::format("client metadata document exceeds {} bytes", kCanvasOAuthClientDocumentMaxBytes));
  }
  auto decoded = decodeCanvasOAuthClientMetadata(body);
  if (!decoded) return Fail(Error::Wrap("failed to decode client metadata document: ", decoded.error()));
  return decoded;
}

// ---- Token endpoint authentication and client names ----

bool canvasOAuthStringSliceContains(const std::vector<std::string>& list, std::string_view value) {
  const std::string want = TrimSpace(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return EqualFold(TrimSpace(e), want); });
}

Status validateCanvasOAuthClientTokenEndpointAuthMethod(const canvasOAuthClientMetadata* metadata) {
  if (metadata == nullptr) return Fail("missing client metadata document");
  const std::string method = TrimSpace(metadata->token_endpoint_auth_method);
  if (method.empty() || method == "none") return Ok();
  // The method itself must match exactly, but the supported list is searched without regard to
  // case or outer blanks. A private_key_jwt client that lists " NONE " is accepted; one that lists
  // only "private_key_jwt" is refused.
  if (method == "private_key_jwt" && canvasOAuthStringSliceContains(metadata->token_endpoint_auth_methods_supported, "none")) {
    return Ok();
  }
  return Fail(fmt::format("unsupported token_endpoint_auth_method {}", quote(method)));
}

std::string canvasOAuthClientIDFromAssertion(std::string_view assertion) {
  // An assertion is header, payload and signature joined by dots, and the payload is the second
  // part. The signature is not looked at here, so the result is only the id the sender claims.
  // Text that cannot be decoded gives "".
  const std::vector<std::string> parts = Split(TrimSpace(assertion), ".");
  if (parts.size() < 2) return "";
  auto payload = canvasBase64URLDecode(parts[1]);
  if (!payload) return "";
  json claims;
  try {
    claims = json::parse(*payload);
  } catch (const std::exception&) {
    return "";
  }
  if (!claims.is_object()) return "";
  std::string iss, sub;
  if (!ReadText(claims, "iss", iss) || !ReadText(claims, "sub", sub)) return "";
  iss = TrimSpace(iss);
  sub = TrimSpace(sub);
  // Both claims should name the client, so two different values give no id; when only one is
  // filled, it is used alone.
  if (!iss.empty() && !sub.empty() && iss != sub) return "";
  return firstNonEmptyString({iss, sub});
}

std::string canvasOAuthClientIDFromForm(const std::vector<std::pair<std::string, std::string>>& form) {
  auto first = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : form) {
      if (k == key) return v;
    }
    return "";
  };
  // A client_id of blanks counts as missing and lets the assertion decide; otherwise the assertion
  // is not decoded at all.
  if (std::string id = TrimSpace(first("client_id")); !id.empty()) return id;
  return canvasOAuthClientIDFromAssertion(first("client_assertion"));
}

// Uses the host of the client id as a display name, with a fixed text for an id that does not
// parse or has no host.
std::string canvasOAuthClientNameFromID(std::string_view clientID) {
  auto u = net::ParseURL(TrimSpace(clientID));
  if (u) {
    std::string host = TrimSpace(u->Hostname());
    if (!host.empty()) return host;
  }
  return "OAuth Client";
}

}  // namespace quarnel::mcp
