/*
 * Brings the directory, application and service lists of an SSH connector into one canonical form,
 * and builds the input schema of the tools that act on applications. Scopes have to be normalised
 * first, because path descriptions are matched against the cleaned paths by plain string equality.
 * Apps and services share one name check, and a scope entry that breaks a rule fails the whole
 * call instead of being dropped. Nothing here keeps state.
 */
#include "connectors/ssh_scopes.h"

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// The length 3 is passed because the literal starts with NUL; without it the view would be empty
// and every string would pass.
bool singleLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos; }

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool canvasSSHValidApplicationTarget(std::string_view name) {
  if (name.empty() || !asciiAlnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!asciiAlnum(c) && c != '_' && c != '.' && c != '@' && c != ':' && c != '-') return false;
  }
  if (EqualFold(name, "all") || name == "." || name == "..") return false;
  return true;
}

Result<canvasSSHScopes> normalizeCanvasSSHScopes(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& apps,
                                                 const std::vector<std::string>& services) {
  canvasSSHScopes out;
  std::vector<std::string> cleaned;
  for (const auto& p : uniqueTrimmedStringsLocal(paths)) {
    if (!HasPrefix(p, "/") || !singleLine(p)) return Fail("授权目录 PATH 必须是远程服务器上的绝对路径，例如 /srv/my-app");
    cleaned.push_back(path::Clean(p));
  }
  // Cleaning can make two entries equal: "/srv/a" and "/srv/a/" differ in the first pass and both
  // become "/srv/a" here.
  out.paths = uniqueTrimmedStringsLocal(cleaned);

  for (const auto& a : uniqueTrimmedStringsLocal(apps)) {
    auto colon = a.find(':');
    bool ok = colon != std::string::npos;
    if (ok) {
      // Only the first colon splits: "pm2:web:1" gives manager "pm2" and name "web:1", which the
      // name check accepts.
      std::string manager = a.substr(0, colon);
      ok = (manager == "docker" || manager == "podman" || manager == "pm2" || manager == "supervisorctl") &&
           canvasSSHValidApplicationTarget(std::string_view(a).substr(colon + 1));
    }
    if (!ok) return Fail("授权应用须填写管理器与名称，例如 docker:my-app 或 pm2:my-app");
    out.apps.push_back(a);
  }

  std::vector<std::string> stripped;
  for (auto s : uniqueTrimmedStringsLocal(services)) {
    // The suffix is 8 characters long. An entry that is nothing else becomes empty and is refused
    // by the name check; "nginx" and "nginx.service" become equal, hence the second pass for
    // repeats below.
    if (s.size() >= 8 && HasSuffix(s, ".service")) s.resize(s.size() - 8);
    if (!canvasSSHValidApplicationTarget(s)) return Fail("授权服务名称无效，例如 nginx 或 my-app.service");
    stripped.push_back(s);
  }
  out.services = uniqueTrimmedStringsLocal(stripped);
  return out;
}

bool canvasSSHScopesEqual(const canvasConnectorPersistedInstance& a, const canvasConnectorPersistedInstance& b) {
  return a.AllowedPaths == b.AllowedPaths && a.AllowedApps == b.AllowedApps && a.AllowedServices == b.AllowedServices;
}

Result<std::map<std::string, std::string>> normalizeCanvasSSHPathDescriptions(
    const std::vector<std::string>& allowedPaths, const std::map<std::string, std::string>& descriptions) {
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : descriptions) {
    std::string p = path::Clean(TrimSpace(key));
    bool allowed = false;
    for (const auto& a : allowedPaths) allowed = allowed || a == p;
    // Skipped before the text is looked at, so an overlong text for a path that is not allowed
    // cannot fail the call.
    if (!allowed) continue;
    std::string t = TrimSpace(text);
    if (CountRunes(t) > 160 || !singleLine(t)) return Fail("目录介绍须为单行文字，最多 160 个字符");
    if (t.empty()) continue;
    // Two keys that clean to the same path share one slot, and the later one in map order wins.
    out[p] = t;
  }
  return out;
}

ordered_json canvasSSHApplicationSchema(bool withAction) {
  ordered_json props = ordered_json::object();
  props["manager"] = {{"type", "string"},
                      {"enum", {"systemd", "service", "docker", "podman", "pm2", "supervisorctl"}}};
  props["target"] = {{"type", "string"},
                     {"description", "授权的已有应用或服务名称，必须精确匹配 allowed_apps / allowed_services"}};
  ordered_json required = {"manager", "target"};
  if (withAction) {
    props["action"] = {{"type", "string"}, {"enum", {"start", "stop", "restart"}}};
    required.push_back("action");
  }
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  return schema;
}

}  // namespace quarnel::connectors
