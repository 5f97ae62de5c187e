#include "connectors/agent_bridge.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "connectors/connector_manager.h"
#include "mcp/disconnect_watcher.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

// Compared with the body's "schemaVersion" by the POST routes. They start from 0, so a body that
// leaves the member out or sends null is refused as an unsupported version.
constexpr int kAgentProtocolVersion = 1;

// ---- Replies ----

struct agentErrorRecord {
  std::string code;
  std::string message;
  std::string connectorID;
  bool recoverable = false;
  std::string context;
  // 0 stands for no revision and keeps the member out of the reply.
  uint64_t contextRevision = 0;
  std::string contextReceipt;
  std::string contextUpdatedAt;
};

// Code and message are always written; the other members appear only when set, so a client has to
// test for their presence.
ordered_json errorRecordJSON(const agentErrorRecord& e) {
  ordered_json j = ordered_json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  if (!e.connectorID.empty()) j["connectorId"] = e.connectorID;
  if (e.recoverable) j["recoverable"] = true;
  // One text goes out under two names; writeAgentError likewise accepts either name when it reads
  // an error's details.
  if (!e.context.empty()) {
    j["context"] = e.context;
    j["aiContext"] = e.context;
  }
  if (e.contextRevision != 0) j["contextRevision"] = e.contextRevision;
  if (!e.contextReceipt.empty()) j["contextReceipt"] = e.contextReceipt;
  if (!e.contextUpdatedAt.empty()) j["contextUpdatedAt"] = e.contextUpdatedAt;
  return j;
}

void writeJSON(net::ResponseWriter& w, int status, const ordered_json& envelope) {
  net::HttpResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = agentEndpointJSONLine(envelope);
  (void)w.Send(res);
}

void writeData(net::ResponseWriter& w, const json& data) {
  ordered_json envelope = ordered_json::object();
  envelope["schemaVersion"] = 1;
  envelope["ok"] = true;
  // The payload is a json and the envelope an ordered_json, so the payload crosses over as text.
  // The envelope keeps its order of schemaVersion, ok, data.
  envelope["data"] = ordered_json::parse(EncodeJSON(data, -1));
  writeJSON(w, 200, envelope);
}

void writeErrorRecord(net::ResponseWriter& w, int status, const agentErrorRecord& e) {
  ordered_json envelope = ordered_json::object();
  envelope["schemaVersion"] = 1;
  envelope["ok"] = false;
  envelope["error"] = errorRecordJSON(e);
  writeJSON(w, status, envelope);
}

// The gate's refusals carry only code and message.
void writeRefusal(net::ResponseWriter& w, int status, const char* code, const char* message) {
  writeErrorRecord(w, status, agentErrorRecord{code, message});
}

// The parameter shares its name with the namespace; before "::" only namespaces, types and the
// like are looked up, so code::kNotFound still means the constant. Codes not listed, such as a bad
// version or an empty id, end as 400. The 401 for a wrong token does not come from here: handle
// sends it directly.
int agentErrorStatus(std::string_view code) {
  if (code == code::kNotFound || code == code::kToolNotFound) return 404;
  if (code == code::kFullAccessRequired || code == code::kAgentUnauthorized) return 403;
  if (code == code::kContextStale || code == code::kContextRequired || code == code::kApprovalRequired) return 409;
  if (code == code::kCallFailed || code == code::kNotConnected) return 502;
  return 400;
}

// Code, message and the recoverable flag come from the classification, which also covers plain
// errors. The connector id and the context members are filled only when the error is a connector
// error, and the context members only when its details are an object. Details of an unexpected
// type are passed over, so a malformed detail never hides the error itself.
void writeAgentError(net::ResponseWriter& w, const Error& err) {
  const auto classified = classifyCanvasConnectorError(err, code::kCallFailed);
  agentErrorRecord e{classified.code, classified.message};
  e.recoverable = classified.recoverable;
  if (auto ce = asCanvasConnectorError(err)) {
    e.connectorID = ToLower(TrimSpace(ce->ConnectorID));
    if (ce->Details.is_object()) {
      const json& d = ce->Details;
      std::string context, aiContext;
      if (auto it = d.find("context"); it != d.end() && it->is_string()) context = it->get<std::string>();
      if (auto it = d.find("aiContext"); it != d.end() && it->is_string()) aiContext = it->get<std::string>();
      // An empty "context" counts as missing: with context "" and aiContext "a" the reply carries
      // "a".
      e.context = !context.empty() ? context : aiContext;
      if (auto it = d.find("contextRevision"); it != d.end()) {
        // A parsed non-negative number is stored as unsigned, while one set from a signed variable
        // is stored as signed, so both forms are read. Zero and negative values leave 0, which
        // drops the member from the reply.
        if (it->is_number_unsigned()) {
          e.contextRevision = it->get<uint64_t>();
        } else if (it->is_number_integer() && it->get<int64_t>() > 0) {
          e.contextRevision = static_cast<uint64_t>(it->get<int64_t>());
        }
      }
      if (auto it = d.find("contextReceipt"); it != d.end() && it->is_string()) e.contextReceipt = it->get<std::string>();
      if (auto it = d.find("contextUpdatedAt"); it != d.end() && it->is_string()) {
        e.contextUpdatedAt = it->get<std::string>();
      }
    }
  }
  writeErrorRecord(w, agentErrorStatus(e.code), e);
}

// The order of the last two arguments differs from newCanvasConnectorError, which takes the flag
// before the cause; here the flag comes last because few callers set it.
Error agentError(const char* code, std::string_view message, std::string_view instanceID = "",
                 std::optional<Error> cause = std::nullopt, bool recoverable = false) {
  return newCanvasConnectorError(code, message, instanceID, recoverable, std::move(cause));
}

// ---- Loopback ----

// The host of a "host[:port]" text with any brackets stripped.
std::string hostPart(std::string_view hostport) {
  std::string h = TrimSpace(hostport);
  if (!h.empty() && h.front() == '[') {
    const size_t end = h.find(']');
    // "[::1]:8080" has its closing bracket at index 4 and gives the three characters "::1".
    // Without a closing bracket everything after the first one is taken.
    h = end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  } else if (const size_t colon = h.find(':'); colon != std::string::npos && colon == h.rfind(':')) {
    // Reached only when the text holds exactly one colon, as in "localhost:8080". A bare IPv6
    // address such as "::1" has several and must stay whole.
    h = h.substr(0, colon);
  }
  while (!h.empty() && h.front() == '[') h.erase(h.begin());
  while (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

// Takes a numeric address without port or brackets; a host name fails both conversions and gives
// false, which is why "localhost" is compared separately by the caller.
bool isLoopbackIP(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address written in its IPv6 form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// ---- Bodies ----

// The end of the JSON value starting at `i` (after blanks), scanned without decoding it; the
// text's end when the value is not closed.
size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the value and only finds its extent; whether the text is valid JSON
// is left to ParseJSON. For {"a":"}"} the result is 9: the brace inside the quotes is stepped over
// as part of a string and does not close the object.
size_t scanValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        // Steps over the escaped character, so that a quote after a backslash does not end the
        // string.
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (d == '"') {
        // The recursive call returns the index after the closing quote and the loop adds one
        // itself, hence the -1. The recursion goes one level deep, because a string contains no
        // further values.
        j = scanValueEnd(s, j) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Both kinds of bracket share one counter. A mismatched pair such as "[}" therefore ends
        // here as a value of two bytes, and ParseJSON then rejects it.
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  // A bare word or number has no closing mark, so it runs up to the next blank, comma, bracket,
  // brace or quote.
  size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\r' && s[j] != ',' && s[j] != '}' &&
         s[j] != ']' && s[j] != '{' && s[j] != '[' && s[j] != '"') {
    ++j;
  }
  // When the value is missing and a delimiter stands in its place, one byte is still taken. For
  // "," the result is 1, so decodeJSON hands ParseJSON a non-empty slice that fails to parse.
  return j == i ? i + 1 : j;
}

// One decoded request body: its members by key, each with its raw text.
struct agentBody {
  // Always an object: decodeJSON refuses every other type, and the lookup below depends on it
  // because only object iterators have keys.
  json value;
  // Keeps the source text beside the decoded form, so that a call's arguments can be handed on
  // just as the client spelled them.
  std::map<std::string, std::string> raw;

  // The member of that key, else the last whose key matches it without regard to case.
  const json* find(std::string_view key) const {
    if (auto it = value.find(std::string(key)); it != value.end()) return &*it;
    const json* found = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (EqualFold(it.key(), key)) found = &*it;
    }
    return found;
  }
  // Gives an empty string for a member that is absent. A member holding an empty JSON string gives
  // its two quotes, so the two cases stay apart.
  std::string rawOf(std::string_view key) const {
    if (auto it = raw.find(std::string(key)); it != raw.end()) return it->second;
    // The map is sorted by key bytes, so the last match is the greatest spelling and not the last
    // one in the text: of "ARGUMENTS" and "Arguments" the second wins, wherever it stood in the
    // body.
    std::string found;
    for (const auto& [k, v] : raw) {
      if (EqualFold(k, key)) found = v;
    }
    return found;
  }
};

// The raw text of each member of a JSON object text (already known to be valid).
std::map<std::string, std::string> rawMembers(std::string_view s) {
  // Walks the object as key, colon, value, comma, and returns what it has gathered at the first
  // byte that does not fit; for valid text that is the closing brace. From {"arguments": {"x": 1}}
  // it keeps {"x": 1} with the inner blank intact.
  std::map<std::string, std::string> out;
  size_t i = skipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    i = skipBlanks(s, i);
    if (i >= s.size() || s[i] != '"') return out;
    const size_t keyEnd = scanValueEnd(s, i);
    // The key is decoded rather than cut out of its quotes, so that one written with escapes is
    // stored under the same name as in the parsed object.
    auto key = ParseJSON(s.substr(i, keyEnd - i));
    i = skipBlanks(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return out;
    i = skipBlanks(s, i + 1);
    const size_t valueEnd = scanValueEnd(s, i);
    // A repeated key overwrites the earlier text: {"a":1,"a":2} leaves "2".
    if (key && key->is_string()) out[key->get<std::string>()] = std::string(s.substr(i, valueEnd - i));
    i = skipBlanks(s, valueEnd);
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

// Decodes a POST body: method, content type, size, exactly one JSON value, an object.
Result<agentBody> decodeJSON(const net::HttpRequest& request) {
  // Method and content type are checked first, so a request that fails on them is answered without
  // its body being read.
  if (request.method != "POST") return Fail(agentError(code::kAgentMethodNotAllowed, "仅支持 JSON POST"));
  std::string type = request.headers.Get("Content-Type");
  // Drops the parameters: "application/json; charset=utf-8" is compared as "application/json".
  if (const size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  if (ToLower(TrimSpace(type)) != "application/json") {
    return Fail(agentError(code::kAgentInvalidJSON, "内部服务只接受 application/json"));
  }
  // Has to be set before the read below, which is the step it limits. The reader pointer may be
  // null, hence the test.
  if (request.body_reader) {
    request.body_reader->SetDeadline(std::chrono::steady_clock::now() + kAgentEndpointCallTimeout);
  }
  auto body = request.ReadBodyUpTo(kAgentEndpointMaxBodyBytes);
  if (!body) return Fail(agentError(code::kAgentInvalidJSON, "请求体超过 2 MiB 限制", "", body.error()));
  // An oversize body can also show by its length alone: one of exactly the limit passes, one byte
  // more is refused.
  if (body->size() > kAgentEndpointMaxBodyBytes) {
    return Fail(agentError(code::kAgentInvalidJSON, "请求体超过 2 MiB 限制", "", Error("http: request body too large")));
  }
  const std::string_view text = *body;
  // Only the first value is cut out and parsed, so that trailing text gets its own error instead
  // of looking like bad JSON. In "{} {}" the first value ends at 2, the next non-blank stands at
  // 3, and the length is 5, so the body is refused as holding more than one value. The view
  // borrows from the local body; rawMembers copies its pieces into strings, so nothing returned
  // points back into it.
  const size_t start = skipBlanks(text, 0);
  const size_t end = scanValueEnd(text, start);
  auto value = ParseJSON(text.substr(start, end - start));
  if (!value) return Fail(agentError(code::kAgentInvalidJSON, "请求 JSON 无效", "", value.error()));
  if (!value->is_object()) {
    return Fail(agentError(code::kAgentInvalidJSON, "请求 JSON 无效", "", Error("json: the body is not an object")));
  }
  if (skipBlanks(text, end) != text.size()) {
    return Fail(agentError(code::kAgentInvalidJSON, "请求只能包含一个 JSON 值", "", Error("json: more than one value")));
  }
  agentBody out;
  out.raw = rawMembers(text.substr(start, end - start));
  out.value = std::move(*value);
  return out;
}

// Typed fields: null leaves the zero value; another JSON type fails the decoding.
Status readText(const agentBody& body, std::string_view key, std::string& out) {
  // A missing member leaves the output untouched just as null does, so the caller has to
  // initialise it and decide for itself whether an empty text is acceptable.
  const json* v = body.find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(agentError(code::kAgentInvalidJSON, "请求 JSON 无效"));
  out = v->get<std::string>();
  return Ok();
}

Status readInt(const agentBody& body, std::string_view key, int64_t& out) {
  const json* v = body.find(key);
  if (v == nullptr || v->is_null()) return Ok();
  // Unsigned must be tested first, because is_number_integer is true for it as well and a direct
  // read as int64_t would wrap. 9223372036854775807 is accepted, 9223372036854775808 is refused.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(agentError(code::kAgentInvalidJSON, "请求 JSON 无效"));
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  // A number written with a fraction, such as 1.0, is stored as floating point and refused here,
  // even though its value is whole.
  if (!v->is_number_integer()) return Fail(agentError(code::kAgentInvalidJSON, "请求 JSON 无效"));
  out = v->get<int64_t>();
  return Ok();
}

// ---- Discovery ----

json defaultToolInputSchema() { return {{"type", "object"}, {"additionalProperties", true}}; }

// Tries the sources in a fixed order: for compute the stable tool list, then the routed tool, then
// the tools of the running connector, and last an open object schema. A source that lacks the tool
// passes the search on. Once a routed or running tool is found the search ends, and a missing or
// null schema gives the default.
json toolInputSchema(const canvasConnectorManager* m, std::string_view instanceID, std::string_view toolName) {
  if (m == nullptr) return defaultToolInputSchema();
  const std::string id = ToLower(TrimSpace(instanceID));
  auto schemaOf = [](const json& tool) {
    if (tool.is_object()) {
      if (auto it = tool.find("inputSchema"); it != tool.end() && !it->is_null()) return *it;
    }
    return defaultToolInputSchema();
  };
  if (id == "compute") {
    if (auto stable = canvasComputeStableTool(toolName); stable && stable->second.contains("inputSchema")) {
      return stable->second["inputSchema"];
    }
  }
  if (auto routed = m->RoutedTool(id, toolName)) return schemaOf(routed->Tool);
  if (auto rt = m->runtime(id)) {
    for (const auto& tool : rt->Tools) {
      if (tool.is_object() && tool.value("name", std::string()) == toolName) return schemaOf(tool);
    }
  }
  return defaultToolInputSchema();
}

// An empty list is sent as null, not as [].
json orNull(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

// Builds one entry of the discover reply in three parts: members common to all connectors, the
// tool list, and a summary whose shape depends on the connector. The compute item stands for all
// its servers, so its tools and its summary come from the shared compute helpers and not from the
// item.
json describeItem(const canvasConnectorManager* m, const CanvasConnector& item, const CanvasConnectorSnapshot& snapshot,
                  const json& routes, bool fullAccess) {
  const std::string permission = canvasConnectorPermission(item);
  json d;
  d["instanceId"] = item.ID;
  d["connectorId"] = item.ConnectorID;
  d["alias"] = item.Alias;
  d["name"] = firstNonEmptyString({item.DisplayName, item.ConnectionName, item.Name});
  d["displayName"] = item.DisplayName;
  d["description"] = firstNonEmptyString({item.MachineDescription, item.Description});
  d["type"] = item.ConnectorType;
  d["available"] = item.Available;
  d["enabled"] = item.Enabled;
  d["state"] = item.State;
  d["permission"] = permission;
  // "permission" above shows what is configured; this one shows what holds now, which is "blocked"
  // for every connector as long as the host lacks full access.
  d["effectivePermission"] = fullAccess ? permission : "blocked";
  d["aiContext"] = item.AIContext;
  d["contextRevision"] = item.ContextRevision;
  d["contextReceipt"] = item.ContextReceipt;
  d["contextUpdatedAt"] = item.ContextUpdatedAt;

  json tools = json::array();
  if (item.ConnectorID == "compute" && item.ID == "compute") {
    for (const auto& tool : canvasComputeStableTools()) {
      if (!tool.is_object()) continue;
      const std::string name = tool.value("name", std::string());
      tools.push_back({{"name", name},
                       {"publicName", canvasConnectorPublicToolNameForInstance("compute", "default", name)},
                       {"description", tool.value("description", std::string())},
                       {"inputSchema", tool.contains("inputSchema") ? tool["inputSchema"] : defaultToolInputSchema()}});
    }
  } else {
    // The schema is not taken from the item's own tool entry but looked up by name, so a tool that
    // cannot be found still gets the open default.
    for (const auto& tool : item.Tools) {
      tools.push_back({{"name", tool.Name},
                       {"publicName", tool.PublicName},
                       {"description", tool.Description},
                       {"inputSchema", toolInputSchema(m, item.ID, tool.Name)}});
    }
  }
  d["tools"] = std::move(tools);

  if (item.ConnectorID == "compute" && item.ID == "compute") {
    d["summary"] = computeAgentSummary(computeAgentServers(snapshot));
    // These two were set with the common members above and make no sense to keep for an entry that
    // stands for many servers; the erasing has to come after the setting.
    d.erase("alias");
    d.erase("displayName");
  } else if (item.ID == "cloudmodels") {
    json summary = cloudModelsAgentSummary();
    // The shared summary names two tools that are left out of this reply; the service routes
    // computed once by the caller take their place.
    summary.erase("discoveryTool");
    summary.erase("genericCallTool");
    summary["services"] = routes;
    d["summary"] = std::move(summary);
  } else {
    // With full server access the stored path list is ignored and ["/"] is reported. For the other
    // lists, and for paths under any other access level, empty becomes null.
    json summary = {{"host", item.Host},
                    {"port", item.Port},
                    {"username", item.Username},
                    {"serverUrl", item.ServerURL},
                    {"connectionName", item.ConnectionName},
                    {"authMode", item.AuthMode},
                    {"allowed_paths", item.AccessLevel == "full_server_access" ? json::array({"/"})
                                                                               : orNull(item.AllowedPaths)},
                    {"allowed_apps", orNull(item.AllowedApps)},
                    {"allowed_services", orNull(item.AllowedServices)},
                    {"allowed_path_descriptions", json::object()}};
    // The empty object set above ensures that a connector without descriptions reports {} rather
    // than null.
    for (const auto& [k, v] : item.AllowedPathDescriptions) summary["allowed_path_descriptions"][k] = v;
    if (item.TTSSettings) {
      // Goes through text, so the settings land in the summary as a plain json value whatever JSON
      // type the helper returns.
      summary["ttsSettings"] = json::parse(canvasTTSSettingsToJSON(*item.TTSSettings).dump());
      summary["ttsDefaultsPolicy"] = {{"enforced", true},
                                      {"overrideField", "overrideDefaults"},
                                      {"overrideRequiresUserRequest", true},
                                      {"singleJobPreferred", true}};
    }
    d["summary"] = std::move(summary);
  }
  return d;
}

}  // namespace

// ---- Shared rules ----

Result<json> canvasAgentHost::callConnectorToolWithRequest(const canvasConnectorCallContext&,
                                                           const mcp::ToolCallContext*, std::string_view instanceID,
                                                           std::string_view, std::string_view, std::string_view) {
  // Runs nothing: all arguments except the instance id are ignored, and that id goes into the
  // error.
  return Fail(newCanvasConnectorError(code::kNotAvailable, "Connector Manager 尚未初始化", instanceID, false));
}

bool isLoopbackAgentRequest(const net::HttpRequest& request) {
  std::string host = TrimSpace(request.host);
  if (host.empty()) {
    // An absolute request target names the host itself.
    const std::string& target = request.raw_path;
    if (const size_t scheme = target.find("://"); scheme != std::string::npos) {
      const size_t begin = scheme + 3;
      host = TrimSpace(std::string_view(target).substr(begin, target.find('/', begin) - begin));
    }
  }
  if (host.empty()) return false;
  const std::string h = hostPart(host);
  if (!EqualFold(h, "localhost") && !isLoopbackIP(h)) return false;
  const std::string remote = TrimSpace(request.remote_addr);
  if (remote.empty()) return true;
  return isLoopbackIP(hostPart(remote));
}

// Maps the id of a single compute server or cloud service to the shared connector that answers for
// it, when the manager's entry says so. An unknown id comes back trimmed and in lower case, so
// that the caller can report it as not found. An empty id stays empty: discover takes that as no
// filter, while context and call refuse it.
std::string canonicalAgentInstanceID(const canvasConnectorManager* manager, std::string_view requested) {
  const std::string id = ToLower(TrimSpace(requested));
  if (id.empty() || id == "compute" || manager == nullptr) return id;
  auto found = manager->instanceEntry(id);
  if (!found) return id;
  if (found->entry.ID == "compute" || found->entry.ID == "cloudmodels") return found->entry.ID;
  return id;
}

std::string agentEndpointJSONLine(const ordered_json& value) { return EncodeJSON(value, -1) + "\n"; }

// Writes the token as well, since a client needs it for the Authorization header and close
// compares it later.
void to_json(ordered_json& j, const agentEndpointRecord& v) {
  j = ordered_json{{"protocolVersion", v.protocolVersion},
                   {"port", v.port},
                   {"pid", v.pid},
                   {"startId", v.startId},
                   {"token", v.token}};
}

// Members that are missing or null keep the value the record already had, so a partial file leaves
// defaults behind and then fails the comparison in close.
void from_json(const json& j, agentEndpointRecord& v) {
  auto r = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  r("protocolVersion", v.protocolVersion);
  r("port", v.port);
  r("pid", v.pid);
  r("startId", v.startId);
  r("token", v.token);
}

// ---- The endpoint ----

canvasAgentBridge::canvasAgentBridge(canvasAgentHost* service, agentEndpointRecord endpoint, std::string endpointPath)
    : service_(service),
      endpoint_(std::move(endpoint)),
      endpointPath_(std::move(endpointPath)),
      watcher_(std::make_unique<mcp::DisconnectWatcher>()) {}

// Also runs for a bridge that newCanvasAgentBridge gives up halfway; call_once makes it harmless
// after an explicit close.
canvasAgentBridge::~canvasAgentBridge() { (void)close(); }

// Runs its work once, however often it is called, and reports success each time. The server goes
// first and the announcement after it.
Status canvasAgentBridge::close() {
  std::call_once(closeOnce_, [this] {
    // The server pointer is null when serving never began or was undone after a failed write.
    // Close is the fallback for a Shutdown that does not succeed with its one second.
    if (server_ && !server_->Shutdown(std::chrono::seconds(1))) server_->Close();
    // A later run may already have announced its own endpoint: leave that one alone.
    if (endpointPath_.empty()) return;
    agentEndpointRecord onDisk;
    // Start id, port and token must all match. An unreadable file or one from another run is left
    // in place.
    if (ReadJSONFile(endpointPath_, onDisk) && onDisk.startId == endpoint_.startId &&
        onDisk.port == endpoint_.port && onDisk.token == endpoint_.token) {
      ::unlink(endpointPath_.c_str());
    }
  });
  return Ok();
}

// The single entry for all routes. The three checks come before the path is looked at, so a
// refused caller does not learn which routes exist.
void canvasAgentBridge::handle(const net::HttpRequest& request, net::ResponseWriter& w) {
  if (!isLoopbackAgentRequest(request)) {
    return writeRefusal(w, 403, code::kAgentForbidden, "仅允许本机连接");
  }
  // Browsers attach Origin to cross-origin requests, while a local agent has no need to send it;
  // any non-blank value is refused, whatever it names.
  if (!TrimSpace(request.headers.Get("Origin")).empty()) {
    return writeRefusal(w, 403, code::kAgentOriginRejected, "内部 Agent 服务拒绝浏览器 Origin");
  }
  // Compares the whole header value, prefix included, in constant time, so that the time taken
  // does not tell how much of a guess was right.
  if (!ConstantTimeEqual(request.headers.Get("Authorization"), "Bearer " + endpoint_.token)) {
    return writeRefusal(w, 401, code::kAgentUnauthorized, "Agent 会话令牌无效");
  }
  if (request.path == "/v1/status") return handleStatus(request, w);
  if (request.path == "/v1/discover") return handleDiscover(request, w);
  if (request.path == "/v1/context") return handleContext(request, w);
  if (request.path == "/v1/call") return handleCall(request, w);
  (void)w.Send(net::HttpResponse::Text(404, "404 page not found\n", "text/plain; charset=utf-8"));
}

// A GET has no body, so this route does without decodeJSON: it checks the method itself and asks
// for no protocol version.
void canvasAgentBridge::handleStatus(const net::HttpRequest& request, net::ResponseWriter& w) {
  if (request.method != "GET") {
    return writeErrorRecord(w, 405, agentErrorRecord{code::kAgentMethodNotAllowed, "仅支持 GET"});
  }
  json data = {{"running", service_->agentHostRunning()},
               {"pid", endpoint_.pid},
               {"startId", endpoint_.startId},
               {"fullAccess", service_->connectorFullAccess()},
               {"version", EngineVersion()}};
  writeData(w, data);
}

void canvasAgentBridge::handleDiscover(const net::HttpRequest& request, net::ResponseWriter& w) {
  auto body = decodeJSON(request);
  if (!body) return writeAgentError(w, body.error());
  int64_t version = 0;
  std::string connector, instance;
  // All fields are read before the loop looks at the first outcome; of several failures the first
  // in this order is reported. The later reads rely on the body being an object and not on each
  // other.
  for (auto st : {readInt(*body, "schemaVersion", version), readText(*body, "connector", connector),
                  readText(*body, "instance", instance)}) {
    if (!st) return writeAgentError(w, st.error());
  }
  if (version != kAgentProtocolVersion) {
    return writeAgentError(w, agentError(code::kAgentBadVersion, "请求协议版本不受支持"));
  }
  // One snapshot feeds the routes and the items, so both describe the same moment.
  const CanvasConnectorSnapshot snapshot = service_->ListConnectors();
  const json routes = cloudServiceAgentRoutes(snapshot);
  const canvasConnectorManager* m = service_->agentConnectorManager();
  // An empty result means no filter. The id of a compute server becomes "compute", so asking for
  // one server returns the entry that stands for all of them.
  const std::string wanted = canonicalAgentInstanceID(m, instance);
  const bool fullAccess = service_->connectorFullAccess();
  const std::string connectorFilter = TrimSpace(connector);
  json items = json::array();
  for (const auto& item : snapshot.Items) {
    // Single compute servers and cloud services are left out, because the shared entry already
    // covers them: an item with connector "compute" and id "srv1" is skipped, the one with id
    // "compute" is kept.
    if ((item.ConnectorID == "compute" && item.ID != "compute") ||
        (item.ConnectorID == "cloudmodels" && item.ID != "cloudmodels")) {
      continue;
    }
    if (!connectorFilter.empty() && !EqualFold(item.ConnectorID, connectorFilter)) continue;
    // The wanted id is already in lower case, so only the item's id is folded. No match yields an
    // empty list and not an error.
    if (!wanted.empty() && ToLower(item.ID) != wanted) continue;
    items.push_back(describeItem(m, item, snapshot, routes, fullAccess));
  }
  writeData(w, json{{"items", std::move(items)}});
}

void canvasAgentBridge::handleContext(const net::HttpRequest& request, net::ResponseWriter& w) {
  auto body = decodeJSON(request);
  if (!body) return writeAgentError(w, body.error());
  int64_t version = 0;
  std::string instanceID;
  for (auto st : {readInt(*body, "schemaVersion", version), readText(*body, "instanceId", instanceID)}) {
    if (!st) return writeAgentError(w, st.error());
  }
  if (version != kAgentProtocolVersion) {
    return writeAgentError(w, agentError(code::kAgentBadVersion, "请求协议版本不受支持", instanceID));
  }
  const canvasConnectorManager* m = service_->agentConnectorManager();
  const std::string id = canonicalAgentInstanceID(m, instanceID);
  if (id.empty()) return writeAgentError(w, agentError(code::kAgentInvalidRequest, "instanceId 不能为空"));
  // A missing manager and an unknown id both leave this empty and give the same not-found reply.
  std::optional<canvasConnectorPersistedInstance> details;
  if (m != nullptr) details = m->contextDetails(id);
  if (!details) return writeAgentError(w, agentError(code::kNotFound, "未找到 Connector 实例", id));
  // The receipt returned here is what a client can send back as "contextReceipt" with a call.
  writeData(w, json{{"instanceId", id},
                    {"connectorId", details->ConnectorID},
                    {"alias", details->Alias},
                    {"aiContext", details->AIContext},
                    {"contextRevision", details->ContextRevision},
                    {"contextReceipt", details->ContextReceipt},
                    {"contextUpdatedAt", details->ContextUpdatedAt}});
}

void canvasAgentBridge::handleCall(const net::HttpRequest& request, net::ResponseWriter& w) {
  // 1.
  auto body = decodeJSON(request);
  if (!body) return writeAgentError(w, body.error());
  int64_t version = 0;
  std::string instanceID, toolName, receipt, workspaceRoot;
  // "arguments" is not read here: it is an object rather than a text, and step 7 takes its raw
  // form.
  for (auto st : {readInt(*body, "schemaVersion", version), readText(*body, "instanceId", instanceID),
                  readText(*body, "toolName", toolName), readText(*body, "contextReceipt", receipt),
                  readText(*body, "workspaceRoot", workspaceRoot)}) {
    if (!st) return writeAgentError(w, st.error());
  }
  if (version != kAgentProtocolVersion) {
    return writeAgentError(w, agentError(code::kAgentBadVersion, "请求协议版本不受支持", instanceID));
  }
  // 2.
  canvasConnectorManager* m = service_->agentConnectorManager();
  // From here on the mapped id is used for checks and routing. The client's own id is kept,
  // because step 8 needs to know which server or service was meant.
  const std::string id = canonicalAgentInstanceID(m, instanceID);
  std::string tool = TrimSpace(toolName);
  if (id.empty() || tool.empty()) {
    return writeAgentError(w, agentError(code::kAgentInvalidRequest, "instanceId 与 toolName 不能为空"));
  }
  // 3. and 4.
  if (!service_->connectorFullAccess()) {
    // The last argument marks the refusal as recoverable, and the reply goes out with status 403.
    return writeAgentError(w, agentError(code::kFullAccessRequired, "连接器调用需要已确认的 Full Access 宿主权限", id,
                                         std::nullopt, true));
  }
  // The null test has to come before the project check below, which uses the manager without
  // asking again.
  if (m == nullptr || !m->instanceEntry(id)) {
    return writeAgentError(w, agentError(code::kNotFound, "未找到 Connector 实例", id));
  }
  // 5. A project connector works in the named folder, else in the program's working folder
  // (the compute and cloud-model connectors work in the current Canvas project instead).
  std::string root = TrimSpace(workspaceRoot);
  if (m->RequiresProject(id)) {
    if (root.empty() && id != "compute" && id != "cloudmodels") {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) root = cwd;
    }
    if (!root.empty()) {
      // An empty root may reach the call for the compute and cloud-model connectors. Any other
      // text is checked here, and the path the check returns replaces the one sent.
      auto valid = validateExternalConnectorWorkspaceRoot(root);
      if (!valid) {
        return writeAgentError(w, agentError(code::kAgentInvalidWorkspace, valid.error().text(), id, valid.error()));
      }
      root = *valid;
    }
  }
  // 6.
  if (HasPrefix(ToLower(tool), "cx_")) {
    // Clients may use the public name listed by discover. It is exchanged for the upstream name
    // only if the route belongs to this connector; a name without a match goes on unchanged.
    for (const auto& routed : m->RoutedTools()) {
      if (routed.ConnectorID == id && EqualFold(routed.Public, tool)) {
        tool = routed.Upstream;
        break;
      }
    }
  }
  // 7.
  std::string arguments = TrimSpace(body->rawOf("arguments"));
  // A missing member means a call without arguments. An explicit null is not the same and is
  // refused just below with its own error code.
  if (arguments.empty()) arguments = "{}";
  json parsed;
  if (arguments == "null") {
    return writeAgentError(w, agentError(code::kAgentInvalidRequest, "arguments 必须是 JSON 对象", id));
  }
  // The parsed form serves for checking and for step 8. Unless something is added there, the
  // client's own text is what gets sent on.
  if (auto p = ParseJSON(arguments); p && p->is_object()) {
    parsed = std::move(*p);
  } else {
    return writeAgentError(w, agentError(code::kAgentInvalidJSON, "arguments 必须是有效 JSON 对象", id));
  }
  // 8. A call addressed to a compute server or a cloud service names it in the arguments.
  const std::string requested = ToLower(TrimSpace(instanceID));
  // A member that is empty or not a string counts as unnamed and is overwritten below.
  auto hasText = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() && !it->get<std::string>().empty();
  };
  bool injected = false;
  // A call to "Srv1" that maps to "compute" gets serverId "srv1" added, unless the arguments
  // already name a server. Listing servers and the job tools are exempt, as is a call addressed to
  // "compute" itself.
  if (id == "compute" && requested != "compute" && !hasText("serverId") && tool != "server_list" &&
      !HasPrefix(tool, "job_")) {
    parsed["serverId"] = requested;
    injected = true;
  }
  // Here the rule is the reverse: only these two tools take a service id, so no other tool has one
  // added.
  if (id == "cloudmodels" && (tool == "request" || tool == "service_describe") && requested != "cloudmodels" &&
      !hasText("serviceId")) {
    parsed["serviceId"] = requested;
    injected = true;
  }
  // Encodes anew only after an addition; otherwise spacing, member order and the spelling of
  // numbers stay as the client wrote them.
  if (injected) arguments = EncodeJSON(parsed, -1);
  // 9. The call ends with its 360 s, or at once when the client goes away.
  auto stop = std::make_shared<std::stop_source>();
  // The callback holds its own share of the stop source, so the source outlives any late run of
  // it. The watch is a local and lasts until the reply has been written.
  mcp::DisconnectWatcher::Watch watch = watcher_->Add(w, [stop] { stop->request_stop(); });
  canvasConnectorCallContext ctx;
  ctx.cancel = CancelToken::WithTimeout(stop->get_token(), kAgentEndpointCallTimeout);
  ctx = withCanvasConnectorContextReceipt(std::move(ctx), receipt);
  // 10. and 11.
  auto result = service_->callConnectorToolWithRequest(ctx, nullptr, id, tool, arguments, root);
  // An error from the connector may carry context details; writeAgentError copies them into the
  // reply, so that a client refused for a stale context can be shown the current one.
  if (!result) return writeAgentError(w, result.error());
  writeData(w, *result);
}

Result<std::unique_ptr<canvasAgentBridge>> newCanvasAgentBridge(canvasAgentHost* service,
                                                                const std::string& baseDir) {
  if (service == nullptr) return Fail("CanvasService 不可用");
  if (TrimSpace(baseDir).empty()) return Fail("Quarnel 基础目录不能为空");
  std::string base;
  if (auto abs = path::Abs(baseDir)) {
    base = *abs;
  } else {
    base = path::Clean(TrimSpace(baseDir));
  }

  // Port 0 lets the system choose a free port, which is read back for the record below; that is
  // why the listener comes before everything else.
  auto listener = net::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return Fail(listener.error());

  // The token is the secret that handle demands. The start id grants nothing; it tells one run
  // from another in the status reply and in close.
  auto token = RandomHexToken(32);
  if (!token) return Fail(token.error());
  auto startID = RandomHexToken(16);
  if (!startID) return Fail(startID.error());
  const std::string agentDir = path::Join({base, "agent"});
  if (auto st = MkdirAll(agentDir, 0700); !st) return Fail(st.error());

  agentEndpointRecord endpoint;
  endpoint.port = listener->port();
  endpoint.pid = static_cast<int>(::getpid());
  endpoint.startId = std::move(*startID);
  endpoint.token = std::move(*token);
  const std::string endpointPath = path::Join({agentDir, "endpoint.json"});
  // The bridge has to exist before the server, whose handler needs its address. From here on a
  // failed return destroys it and so runs close.
  std::unique_ptr<canvasAgentBridge> bridge(new canvasAgentBridge(service, endpoint, endpointPath));

  net::HttpServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.max_header_bytes = kAgentEndpointMaxHeaderBytes;
  options.write_timeout = kAgentEndpointCallTimeout;
  // The routes read at most 2 MiB + 1 byte of a body themselves, so that an oversize one is
  // answered with the envelope; nothing past that byte is read.
  options.stream_bodies = true;
  options.max_body_bytes = SIZE_MAX;
  options.body_idle_timeout = kAgentEndpointCallTimeout;
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is handed to the caller,
  // because the object itself does not move, and the bridge owns the server that uses it.
  canvasAgentBridge* self = bridge.get();
  auto server = net::HttpServer::Serve(std::move(*listener), std::move(options),
                                       [self](const net::HttpRequest& r, net::ResponseWriter& w) { self->handle(r, w); });
  if (!server) return Fail(server.error());
  bridge->server_ = std::move(*server);

  // The endpoint is announced before Start, so that a failed write can still be undone without the
  // server having been started.
  if (auto st = writeCanvasConnectorJSON(endpointPath, ordered_json(endpoint)); !st) {
    bridge->server_->Close();
    // Leaves no server behind for close, which the destructor runs on return, so that it is not
    // shut down a second time.
    bridge->server_.reset();
    return Fail(st.error());
  }
  bridge->server_->Start();
  return bridge;
}

}  // namespace quarnel::connectors
