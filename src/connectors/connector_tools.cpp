/*
 * Brings tool lists into one uniform form that can be compared, hashed and called by public name.
 * Raw tools pass through sanitizeCanvasConnectorTool, which the paged listing applies as pages
 * arrive and normalising applies again before a clone or a hash. Public names are computed from
 * the instance id, the alias and the upstream name alone, so equal inputs give equal names, and
 * the map built from them leads a public name back to its upstream tool. No state is kept between
 * calls.
 */
#include "connectors/connector_tools.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "mcp/client.h"

namespace quarnel::connectors {

namespace {

bool isObjectSchema(const json& schema) {
  if (!schema.is_object()) return false;
  auto it = schema.find("type");
  return it != schema.end() && it->is_string() && it->get<std::string>() == "object";
}

std::string toolName(const json& tool) {
  auto it = tool.find("name");
  return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void sortByName(CanvasConnectorToolList& tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const json& a, const json& b) { return toolName(a) < toolName(b); });
}

// Lower-case; every character (a whole UTF-8 sequence) outside a-z, 0-9, "_" and "-" becomes
// one "_"; leading and trailing "_" and "-" are stripped.
std::string cleanPart(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The index moves past the whole decoded sequence, so a two-byte letter gives one "_" and not
    // two; the fallback of 1 keeps the loop moving if the size is 0.
    size_t n = DecodeRune(std::string_view(s).substr(i)).size;
    out.push_back('_');
    i += n == 0 ? 1 : n;
  }
  size_t b = out.find_first_not_of("_-");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of("_-");
  return out.substr(b, e - b + 1);
}

std::string firstRunes(std::string_view s, size_t count) {
  // Cuts at a character boundary, so a multi-byte sequence is never split; a text shorter than
  // count comes back whole.
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) i += std::max<size_t>(1, DecodeRune(s.substr(i)).size);
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<json> sanitizeCanvasConnectorTool(const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  std::string name = TrimSpace(toolName(tool));
  if (name.empty()) return std::nullopt;
  json out = tool;
  out["name"] = name;
  auto in = out.find("inputSchema");
  if (in == out.end() || !isObjectSchema(*in)) {
    out["inputSchema"] = json{{"type", "object"}, {"additionalProperties", true}};
  }
  if (auto os = out.find("outputSchema"); os != out.end() && os->is_object() && !isObjectSchema(*os)) {
    out.erase(os);
  }
  return out;
}

CanvasConnectorToolList normalizeCanvasConnectorTools(const CanvasConnectorToolList& tools) {
  CanvasConnectorToolList out;
  std::set<std::string> seen;
  for (const auto& t : tools) {
    auto s = sanitizeCanvasConnectorTool(t);
    if (!s) continue;
    // Names are compared after trimming, so "run" and " run " are one tool. This happens before
    // the sort, so the entry kept is the first in the incoming order.
    if (!seen.insert(toolName(*s)).second) continue;
    out.push_back(std::move(*s));
  }
  sortByName(out);
  return out;
}

CanvasConnectorToolList cloneCanvasConnectorTools(const CanvasConnectorToolList& tools) {
  // json values own their members, so a copy is already deep.
  return normalizeCanvasConnectorTools(tools);
}

std::string canvasConnectorToolManifestHash(const CanvasConnectorToolList& tools) {
  // nlohmann's json keeps object keys sorted, so the compact dump is canonical.
  json list = json::array();
  for (auto& t : normalizeCanvasConnectorTools(tools)) list.push_back(std::move(t));
  // Normalising first means that the order in which distinct tools are listed does not change the
  // hash. The replace handler substitutes invalid UTF-8, where the default handler would throw.
  return SHA256Hex(list.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string canvasConnectorPublicToolNameForInstance(std::string_view instanceID,
                                                     std::string_view alias,
                                                     std::string_view tool) {
  std::string id = ToLower(TrimSpace(instanceID));
  std::string a = ToLower(TrimSpace(alias));
  std::string connectorPart = id;
  if (id == "ssh") {
    connectorPart = "ssh";
  } else if (HasPrefix(id, "ssh-")) {
    // The alias wins over the rest of the id: "ssh-web1" with alias "Prod Box" and tool "run"
    // gives "cx_ssh_prod_box__run", and without an alias "cx_ssh_web1__run".
    connectorPart = "ssh_" + cleanPart(a.empty() ? std::string_view(id).substr(4) : std::string_view(a));
  }
  std::string name = "cx_" + cleanPart(connectorPart) + "__" + cleanPart(tool);
  if (CountRunes(name) <= kMaxPublicToolNameChars) return name;
  // 79 characters, "_" and 16 hex digits make exactly 96. The digest covers the full name, so long
  // names that share their first 79 characters still differ.
  return firstRunes(name, 79) + "_" + SHA256Hex(name).substr(0, 16);
}

std::map<std::string, std::string> canvasConnectorPublicToolMapForInstance(
    std::string_view instanceID, std::string_view alias, const CanvasConnectorToolList& tools) {
  std::map<std::string, std::string> out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    std::string name = toolName(t);
    // Cleaning can merge names: "a.b" and "a/b" both end in "__a_b", and the assignment then keeps
    // the later one.
    out[canvasConnectorPublicToolNameForInstance(instanceID, alias, name)] = name;
  }
  return out;
}

Result<CanvasConnectorToolList> listAllCanvasConnectorTools(const CancelToken& cancel,
                                                            mcp::ClientSession* session) {
  if (session == nullptr) return Fail("MCP session 不可用");
  CanvasConnectorToolList out;
  std::string cursor;
  for (int page = 0; page < kMaxToolListPages; ++page) {
    auto got = session->ListTools(cancel, cursor);
    if (!got) return Fail(got.error());
    if (got->tools.is_array()) {
      for (const auto& t : got->tools) {
        if (auto s = sanitizeCanvasConnectorTool(t)) out.push_back(std::move(*s));
      }
    }
    // An empty cursor marks the last page. If the session still gives one after kMaxToolListPages
    // requests, the tools gathered so far are returned without an error.
    if (got->next_cursor.empty()) break;
    cursor = got->next_cursor;
  }
  sortByName(out);
  return out;
}

}  // namespace quarnel::connectors
