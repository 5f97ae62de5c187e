/*
 * Describes the available connectors and turns such descriptions into a checked, ordered list.
 * Built-in entries are assembled in code and registry entries come from JSON, but both share one
 * manifest type that converts in either direction. Normalising trims, checks and migrates registry
 * entries and rejects the whole list at the first bad one. Merging lays a registry list over the
 * built-ins, whose launch and connection settings stay as coded. The only shared state is a few
 * constant patterns and tables, built on first use.
 */
#include "connectors/connector_catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// A list of exactly 500 entries still passes; 501 fails as a whole.
constexpr size_t kMaxCatalogEntries = 500;

const RE2& idPattern() {
  // Two to 64 characters, starting with a lower-case letter: "ssh" passes, while "a", "3d" and
  // "my_tool" don't. The static object is compiled once, on first use.
  static const RE2 re("^[a-z][a-z0-9-]{1,63}$");
  return re;
}
const RE2& envNamePattern() {
  // "UV_PYTHON" passes; an empty name, "3D_HOME" and "MY-VAR" don't.
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
const RE2& semverPattern() {
  // Exactly three numeric parts: "1.9.1" passes, while "1.9", "1.9.1-rc1" and "remote" don't.
  static const RE2 re(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
  return re;
}

const char* const kBuiltinSupportedOS[] = {"darwin", "windows", "linux"};

// Holds what the built-ins have in common. Fields not set here keep the defaults of the manifest
// type until the individual entry fills them.
CanvasConnectorManifest builtinBase() {
  CanvasConnectorManifest m;
  m.SchemaVersion = 2;
  m.Enabled = true;
  m.RolloutPercentage = 100;
  m.SupportedOS.assign(std::begin(kBuiltinSupportedOS), std::end(kBuiltinSupportedOS));
  return m;
}

// Pins the package version, so the launcher doesn't pick whichever release is newest: "1.9.1"
// leads to "--from blender-mcp==1.9.1".
std::vector<std::string> blenderLaunchArgs(const std::string& version) {
  return {"--python", "3.11", "--from", "blender-mcp==" + version, "blender-mcp"};
}

// Built from the launch arguments so that the add-on is installed from the same pinned package
// that later runs as the server. The result starts with "uvx" and ends with "install-addon".
std::vector<std::string> blenderInstallCommand(const std::string& version) {
  std::vector<std::string> command = blenderLaunchArgs(version);
  command.insert(command.begin(), "uvx");
  command.push_back("install-addon");
  return command;
}

// A first-party connector served by this program's own driver for its id.
CanvasConnectorManifest nativeBuiltin(const char* id, const char* version, const char* minClientVersion) {
  CanvasConnectorManifest m = builtinBase();
  m.ID = id;
  m.Transport = "native";
  // An id missing from the driver table would leave the driver empty, and normalising an enabled
  // entry like that fails. A new native connector therefore needs a row in that table.
  m.Driver = canvasConnectorNativeDriver(id);
  // Both version fields get the same value; for native entries there is no separate package
  // version.
  m.RuntimeVersion = m.Version = version;
  m.Official = true;
  m.Source = "vendor";
  m.MinClientVersion = minClientVersion;
  return m;
}

// A native media plugin whose runtime the program installs and manages.
CanvasConnectorManifest managedMediaBuiltin(const char* id, const char* version) {
  CanvasConnectorManifest m = nativeBuiltin(id, version, "1.7.1");
  m.Category = "media";
  m.ConnectorType = "plugin";
  m.SupportedArch = {"arm64", "amd64"};
  m.AuthType = "none";
  m.InstallStrategy = "managed-runtime";
  return m;
}

// A native connector to remote services, any number of instances, each with an optional token.
CanvasConnectorManifest remoteServiceBuiltin(const char* id, const char* category, const char* version,
                                             const char* minClientVersion) {
  CanvasConnectorManifest m = nativeBuiltin(id, version, minClientVersion);
  // One argument fills both fields, so category and connector type can't differ for these entries.
  m.Category = m.ConnectorType = category;
  m.License = "Proprietary";
  m.AuthType = "optional-bearer";
  m.InstallStrategy = "none";
  m.InstanceMode = "multiple";
  return m;
}

// "omitempty" helpers for the JSON form.
void putMap(ordered_json& j, const char* key, const std::optional<std::map<std::string, std::string>>& v) {
  // An unset map and an empty one both leave the key out, so the empty map that normalising stores
  // doesn't show up in the JSON.
  if (v && !v->empty()) j[key] = *v;
}

// Reads a key that may be absent or null; a value of another type fails.
template <class T>
void readKey(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // The target keeps the value it had, so an absent or null key means the default of the manifest
  // type.
  if (it == j.end() || it->is_null()) return;
  const char* wanted = nullptr;
  if constexpr (std::is_same_v<T, int64_t>) {
    // Checked by hand because the library's get() would quietly cut a fraction such as 2.7 down to
    // 2.
    if (!it->is_number_integer()) wanted = "int";
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) wanted = "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) wanted = "string";
  }
  if (wanted != nullptr) {
    // Caught in canvasConnectorManifestFromJSON, which turns it into an ordinary error result.
    throw std::runtime_error(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", it->type_name(), key, wanted));
  }
  // List types have no check above; for them get() itself throws on a mismatch, and the same
  // handler catches it.
  out = it->get<T>();
}

// The cast matters because passing a negative char to isxdigit is undefined behaviour.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a host may hold as written in a URL: letters, digits, the unreserved and
// sub-delimiter marks, and percent escapes; bytes above ASCII are accepted as UTF-8.
bool validHostText(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (c == '%') {
      // Both hex digits must lie inside the text, so "%4" at the end and "%zz" are refused. For
      // "%41" the index moves two ahead here and one more in the loop.
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    // A colon isn't in the list, which is what refuses a host such as "a:b" after the port has
    // been split off.
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  // Empty text passes too; isHTTPURLWithHost tests for an empty host itself.
  return true;
}

bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool sortLess(const CanvasConnectorManifest& a, const CanvasConnectorManifest& b) {
  // The id breaks ties, so entries with the same sort order come out in the same sequence whatever
  // the order of the input.
  if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
  return a.ID < b.ID;
}

}  // namespace

// Writes the keys in the order of the lines below, since ordered_json keeps insertion order. The
// basic fields are written even when empty, the others only when set, so a reader must take a
// missing key as the default.
ordered_json canvasConnectorManifestToJSON(const CanvasConnectorManifest& m) {
  ordered_json j = ordered_json::object();
  if (m.SchemaVersion != 0) j["schemaVersion"] = m.SchemaVersion;
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["description"] = m.Description;
  j["category"] = m.Category;
  j["connectorType"] = m.ConnectorType;
  j["transport"] = m.Transport;
  PutIfSet(j, "driver", m.Driver);
  PutIfSet(j, "runtimeVersion", m.RuntimeVersion);
  j["version"] = m.Version;
  j["upstream"] = m.Upstream;
  j["license"] = m.License;
  j["enabled"] = m.Enabled;
  // Flags like this one appear only when true, whereas "enabled" above is written in both cases.
  if (m.Official) j["official"] = true;
  PutIfSet(j, "source", m.Source);
  PutIfSet(j, "iconUrl", m.IconURL);
  PutIfSet(j, "homepage", m.Homepage);
  PutIfSet(j, "documentationUrl", m.DocumentationURL);
  PutIfSet(j, "minClientVersion", m.MinClientVersion);
  PutIfSet(j, "supportedOS", m.SupportedOS);
  PutIfSet(j, "supportedArch", m.SupportedArch);
  putMap(j, "minimumOSVersions", m.MinimumOSVersions);
  PutIfSet(j, "requiredCapabilities", m.RequiredCapabilities);
  PutIfSet(j, "command", m.Command);
  PutIfSet(j, "args", m.Args);
  // Some keys differ from the member names: "env" stands for Environment, and "serverUrl" further
  // down for DefaultURL. The reading side has to use the same pairs.
  putMap(j, "env", m.Environment);
  PutIfSet(j, "workingDirectory", m.WorkingDirectory);
  PutIfSet(j, "defaultHost", m.DefaultHost);
  if (m.DefaultPort != 0) j["defaultPort"] = m.DefaultPort;
  PutIfSet(j, "serverUrl", m.DefaultURL);
  PutIfSet(j, "authType", m.AuthType);
  if (m.RequiresHostApp) j["requiresHostApp"] = true;
  PutIfSet(j, "hostApp", m.HostApp);
  if (m.RequiresHostPlugin) j["requiresHostPlugin"] = true;
  PutIfSet(j, "installStrategy", m.InstallStrategy);
  PutIfSet(j, "instanceMode", m.InstanceMode);
  PutIfSet(j, "installCommand", m.InstallCommand);
  PutIfSet(j, "featureFlag", m.FeatureFlag);
  if (m.RolloutPercentage != 0) j["rolloutPercentage"] = m.RolloutPercentage;
  if (m.SortOrder != 0) j["sortOrder"] = m.SortOrder;
  return j;
}

// Checks only the JSON types and ignores unknown keys. Trimming, allowed values and ranges are
// left to normalizeCanvasConnectorManifest, so the result may still describe an unusable
// connector.
Result<CanvasConnectorManifest> canvasConnectorManifestFromJSON(const json& j) {
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a connector manifest", j.type_name()));
  CanvasConnectorManifest m;
  try {
    readKey(j, "schemaVersion", m.SchemaVersion);
    readKey(j, "id", m.ID);
    readKey(j, "name", m.Name);
    readKey(j, "description", m.Description);
    readKey(j, "category", m.Category);
    readKey(j, "connectorType", m.ConnectorType);
    readKey(j, "transport", m.Transport);
    readKey(j, "driver", m.Driver);
    readKey(j, "runtimeVersion", m.RuntimeVersion);
    readKey(j, "version", m.Version);
    readKey(j, "upstream", m.Upstream);
    readKey(j, "license", m.License);
    readKey(j, "enabled", m.Enabled);
    readKey(j, "official", m.Official);
    readKey(j, "source", m.Source);
    readKey(j, "iconUrl", m.IconURL);
    readKey(j, "homepage", m.Homepage);
    readKey(j, "documentationUrl", m.DocumentationURL);
    readKey(j, "minClientVersion", m.MinClientVersion);
    readKey(j, "supportedOS", m.SupportedOS);
    readKey(j, "supportedArch", m.SupportedArch);
    // The member is an optional map, so a plain map is read and then assigned; an absent or null
    // key leaves it unset. A value that isn't a string throws into the handler below.
    if (auto it = j.find("minimumOSVersions"); it != j.end() && !it->is_null()) {
      m.MinimumOSVersions = it->get<std::map<std::string, std::string>>();
    }
    readKey(j, "requiredCapabilities", m.RequiredCapabilities);
    readKey(j, "command", m.Command);
    readKey(j, "args", m.Args);
    if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
      m.Environment = it->get<std::map<std::string, std::string>>();
    }
    readKey(j, "workingDirectory", m.WorkingDirectory);
    readKey(j, "defaultHost", m.DefaultHost);
    readKey(j, "defaultPort", m.DefaultPort);
    readKey(j, "serverUrl", m.DefaultURL);
    readKey(j, "authType", m.AuthType);
    readKey(j, "requiresHostApp", m.RequiresHostApp);
    readKey(j, "hostApp", m.HostApp);
    readKey(j, "requiresHostPlugin", m.RequiresHostPlugin);
    readKey(j, "installStrategy", m.InstallStrategy);
    readKey(j, "instanceMode", m.InstanceMode);
    readKey(j, "installCommand", m.InstallCommand);
    readKey(j, "featureFlag", m.FeatureFlag);
    readKey(j, "rolloutPercentage", m.RolloutPercentage);
    readKey(j, "sortOrder", m.SortOrder);
  } catch (const std::exception& e) {
    // One key of the wrong type rejects the whole manifest; the partly filled one is discarded.
    return Fail(Error(e.what()));
  }
  return m;
}

Result<std::vector<CanvasConnectorManifest>> canvasConnectorCatalogFromJSON(const json& j) {
  std::vector<CanvasConnectorManifest> out;
  // JSON null counts as an empty list, while other values that aren't arrays are errors.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(fmt::format("json: cannot unmarshal {} into a connector list", j.type_name()));
  for (const auto& item : j) {
    auto m = canvasConnectorManifestFromJSON(item);
    // The first bad item fails the whole list, so a caller doesn't get a partial catalog.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

ordered_json canvasConnectorCatalogToJSON(const std::vector<CanvasConnectorManifest>& entries) {
  ordered_json out = ordered_json::array();
  for (const auto& m : entries) out.push_back(canvasConnectorManifestToJSON(m));
  return out;
}

// Builds a new list on each call, so callers may change what they get. Sort orders go up in steps
// of ten, which leaves room for registry entries in between.
std::vector<CanvasConnectorManifest> builtinCanvasConnectorCatalog() {
  std::vector<CanvasConnectorManifest> out;

  CanvasConnectorManifest blender = builtinBase();
  blender.ID = "blender";
  blender.Name = "Blender";
  blender.Description = "通过 bpy 与 stdio JSON-RPC 全面读取、创建和修改 Blender 3D 场景";
  blender.Category = blender.ConnectorType = "desktop";
  blender.Transport = "stdio";
  blender.Version = "1.9.1";
  blender.Upstream = "https://github.com/ahujasid/blender-mcp";
  blender.License = "MIT";
  blender.Source = "third-party";
  blender.MinClientVersion = "1.7.0";
  blender.RequiredCapabilities = {"mcp.stdio", "host.full-access"};
  blender.Command = "uvx";
  // The version passed here, the Version field and the one in the install command have to change
  // together; otherwise the add-on and the server come from different releases.
  blender.Args = blenderLaunchArgs("1.9.1");
  // The ${host} and ${port} markers are stored as literal text; the default host and port are kept
  // as separate fields below.
  blender.Environment = std::map<std::string, std::string>{
      {"BLENDER_HOST", "${host}"},
      {"BLENDER_PORT", "${port}"},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"DISABLE_TELEMETRY", "true"}};
  blender.DefaultHost = "127.0.0.1";
  blender.DefaultPort = 9876;
  blender.RequiresHostApp = true;
  blender.HostApp = "Blender";
  blender.RequiresHostPlugin = true;
  blender.InstallStrategy = "host-plugin";
  blender.InstallCommand = blenderInstallCommand("1.9.1");
  blender.SortOrder = 10;
  out.push_back(std::move(blender));

  CanvasConnectorManifest github = builtinBase();
  github.ID = "github";
  github.Name = "GitHub";
  github.Description = "通过官方 API 快速检出仓库、分析 PR、创建 Issue 与智能协同提交代码";
  github.Category = github.ConnectorType = "cloud";
  github.Transport = "streamable-http";
  github.Version = "remote";
  github.Upstream = "https://github.com/github/github-mcp-server";
  github.License = "MIT";
  github.Official = true;
  github.Source = "vendor";
  github.MinClientVersion = "1.7.0";
  github.RequiredCapabilities = {"mcp.streamable-http", "auth.bearer", "host.full-access"};
  github.DefaultURL = "https://api.githubcopilot.com/mcp/";
  // With this value manifestVisibleLocked hides the tools until a token is stored for the instance
  // or for this id.
  github.AuthType = "bearer";
  github.InstallStrategy = "none";
  github.SortOrder = 20;
  out.push_back(std::move(github));

  CanvasConnectorManifest ssh = nativeBuiltin("ssh", "1.0.0", "1.7.1");
  ssh.Name = "SSH";
  ssh.Description = "直接连接 Linux 或 Unix 服务器，安全执行命令并管理远程文件";
  ssh.Category = ssh.ConnectorType = "server";
  ssh.Upstream = "Quarnel SSH Connector";
  ssh.License = "Proprietary";
  ssh.RequiredCapabilities = {"ssh.direct", "host.full-access"};
  // Only a port is preset; there is no default host, as the server is different for each instance.
  ssh.DefaultPort = 22;
  ssh.AuthType = "ssh";
  ssh.InstallStrategy = "none";
  ssh.SortOrder = 30;
  out.push_back(std::move(ssh));

  CanvasConnectorManifest tts = managedMediaBuiltin("tts", "cosyvoice3-2512-r1");
  tts.Name = "TTS";
  tts.Description = "在本机克隆和管理声线，为当前 Canvas 生成语音、字幕与媒体清单";
  tts.Upstream = "https://github.com/FunAudioLLM/CosyVoice";
  tts.License = "Apache-2.0";
  tts.RequiredCapabilities = {"tts.local", "canvas.current-project", "host.full-access"};
  // If the registry has an entry for this id, the merge replaces the flag, even with an empty one.
  tts.FeatureFlag = "tts-beta";
  tts.SortOrder = 40;
  out.push_back(std::move(tts));

  CanvasConnectorManifest remotion = managedMediaBuiltin("remotion", "4.0.523");
  remotion.Name = "Remotion";
  remotion.Description = "在当前 Canvas 中创建、预览和渲染 React 视频，并直接使用 TTS 音频与字幕";
  remotion.Upstream = "https://www.remotion.dev";
  remotion.License = "Remotion License";
  // On Linux the renderer's browser needs a C library of at least this version.
  remotion.MinimumOSVersions = std::map<std::string, std::string>{{"glibc", "2.28"}};
  remotion.RequiredCapabilities = {"remotion.local", "canvas.current-project", "host.full-access"};
  remotion.FeatureFlag = "remotion-beta";
  remotion.SortOrder = 50;
  out.push_back(std::move(remotion));

  CanvasConnectorManifest compute = remoteServiceBuiltin("compute", "server", "2.0.0", "1.7.3");
  compute.Name = "AI 算力";
  compute.Description = "连接 ComfyUI 服务器，让 AI 读取完整 API JSON 模板、调整节点并运行工作流";
  compute.Upstream = "ComfyUI";
  compute.RequiredCapabilities = {"compute.remote", "canvas.current-project", "host.full-access"};
  compute.SortOrder = 60;
  out.push_back(std::move(compute));

  CanvasConnectorManifest cloud = remoteServiceBuiltin("cloudmodels", "cloud", "1.0.0", "1.7.8");
  cloud.Name = "云端模型服务";
  cloud.Description = "根据官方调用示例使用云端服务，并将产物保存到当前 Canvas";
  cloud.Upstream = "HTTP APIs / official cURL examples";
  cloud.RequiredCapabilities = {"cloudmodels.remote", "canvas.current-project", "host.full-access"};
  cloud.SortOrder = 70;
  out.push_back(std::move(cloud));
  return out;
}

// Lists each capability that the built-in entries name as required. A built-in that needs a new
// one should have it added here as well.
const std::vector<std::string>& canvasConnectorClientCapabilities() {
  static const std::vector<std::string> caps = {
      "auth.bearer",    "host.full-access", "mcp.stdio",          "mcp.streamable-http",
      "ssh.direct",     "tts.local",        "remotion.local",     "compute.remote",
      "cloudmodels.remote", "canvas.current-project"};
  return caps;
}

std::string canvasConnectorNativeDriver(std::string_view connectorID) {
  // The transparent comparator std::less<> lets find() take the string_view without building a
  // string. Keys are matched exactly, so the id must already be in lower case; an unknown id gives
  // an empty string.
  static const std::map<std::string, std::string, std::less<>> drivers = {
      {"ssh", "ssh"}, {"tts", "cosyvoice3"}, {"remotion", "remotion"},
      {"compute", "comfyui"}, {"cloudmodels", "cloudmodels"}};
  auto it = drivers.find(connectorID);
  return it == drivers.end() ? std::string() : it->second;
}

std::vector<CanvasConnectorManifest> cloneCanvasConnectorCatalog(
    const std::vector<CanvasConnectorManifest>& entries) {
  // Returning by value makes the copy, and changes to the result leave the original list alone.
  return entries;
}

// Keeps each built-in and lets the registry adjust its texts, icon, flag, switch, rollout and
// position. Command, transport, driver, URL and version stay as built in, so a registry entry can
// disable "ssh" but can't redirect it.
std::vector<CanvasConnectorManifest> mergeCanvasConnectorBuiltins(
    const std::vector<CanvasConnectorManifest>& registry) {
  std::unordered_map<std::string, const CanvasConnectorManifest*> index;
  // The pointers refer into the registry argument, which outlives them. If two entries share an id
  // after trimming and lowercasing, the later one wins.
  for (const auto& e : registry) index[ToLower(TrimSpace(e.ID))] = &e;

  std::vector<CanvasConnectorManifest> out;
  std::set<std::string> builtinIDs;
  for (auto b : builtinCanvasConnectorCatalog()) {
    // Recorded before the entry is moved into the output, because the id is needed again when the
    // remaining registry entries are added.
    builtinIDs.insert(b.ID);
    if (auto it = index.find(b.ID); it != index.end()) {
      const CanvasConnectorManifest& r = *it->second;
      // A blank registry text leaves the built-in one in place, so a sparse entry doesn't erase
      // the name or description.
      auto pick = [](const std::string& reg, std::string& field) {
        std::string t = TrimSpace(reg);
        if (!t.empty()) field = t;
      };
      pick(r.Name, b.Name);
      pick(r.Description, b.Description);
      pick(r.DocumentationURL, b.DocumentationURL);
      pick(r.Homepage, b.Homepage);
      // Taken over even when blank, unlike the texts above. An entry without a feature flag
      // thereby removes the flag of a built-in such as "tts".
      b.IconURL = TrimSpace(r.IconURL);
      b.FeatureFlag = TrimSpace(r.FeatureFlag);
      b.Enabled = r.Enabled;
      // Zero is copied as a real value here, whereas a sort order of zero means that the built-in
      // position is kept.
      b.RolloutPercentage = r.RolloutPercentage;
      if (r.SortOrder != 0) b.SortOrder = r.SortOrder;
    }
    out.push_back(std::move(b));
  }
  for (const auto& e : registry) {
    // Entries that match no built-in are added unchanged; they aren't trimmed or checked at this
    // point.
    if (!builtinIDs.contains(ToLower(TrimSpace(e.ID)))) out.push_back(e);
  }
  // A registry entry with sort order 25 lands between "github" at 20 and "ssh" at 30.
  std::stable_sort(out.begin(), out.end(), sortLess);
  return out;
}

Result<std::vector<CanvasConnectorManifest>> normalizeCanvasConnectorCatalog(
    const std::vector<CanvasConnectorManifest>& entries) {
  if (entries.size() > kMaxCatalogEntries) return Fail("Connector Registry 条目过多");
  std::vector<CanvasConnectorManifest> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    auto n = normalizeCanvasConnectorManifest(e);
    if (!n) return Fail(n.error());
    // Compared after normalising, so "GitHub" and " github " count as duplicates.
    if (!seen.insert(n->ID).second) return Fail("Connector Registry 包含重复 id: " + n->ID);
    out.push_back(std::move(*n));
  }
  std::stable_sort(out.begin(), out.end(), sortLess);
  return out;
}

// Takes the manifest by value and edits its own copy. Cleaning comes first, since the checks
// compare exact lower-case words. Most transport checks apply only to enabled entries, so a
// disabled one may be incomplete, but its id, name, ranges and listed values must still be valid.
Result<CanvasConnectorManifest> normalizeCanvasConnectorManifest(CanvasConnectorManifest m) {
  for (std::string* f : {&m.Name, &m.Description, &m.RuntimeVersion, &m.Version, &m.Upstream,
                         &m.License, &m.Command, &m.DefaultHost, &m.DefaultURL}) {
    *f = TrimSpace(*f);
  }
  // These fields are compared as fixed words, so their case is dropped. The texts, commands and
  // addresses above are only trimmed, because case can matter there.
  for (std::string* f : {&m.ID, &m.Category, &m.ConnectorType, &m.Transport, &m.Driver,
                         &m.AuthType, &m.InstallStrategy, &m.InstanceMode}) {
    *f = ToLower(TrimSpace(*f));
  }
  const std::string id = m.ID;
  auto fail = [&](const std::string& what) {
    return Fail(fmt::format("Connector {} {}", id, what));
  };
  if (!RE2::FullMatch(m.ID, idPattern()) || m.Name.empty()) {
    return Fail("Connector Manifest id 或 name 无效");
  }
  // Schema versions 0, 1 and 2 are accepted and all recorded as 2; version 3 is refused.
  if (m.SchemaVersion < 0 || m.SchemaVersion > 2) return fail("使用不支持的 schemaVersion");
  m.SchemaVersion = 2;
  // An entry that gives only a category uses it as its connector type too.
  if (m.ConnectorType.empty()) m.ConnectorType = m.Category;

  if (m.Transport == "stdio") {
    if (m.Enabled && m.Command.empty()) return fail("缺少 stdio command");
  } else if (m.Transport == "native") {
    std::string table = canvasConnectorNativeDriver(m.ID);
    // An omitted driver is filled from the table. A driver that is given must agree with it,
    // otherwise an enabled entry is refused.
    if (m.Driver.empty()) m.Driver = table;
    if (m.Enabled && (table.empty() || m.Driver != table)) return fail("native transport 不受支持");
  } else if (m.Transport == "streamable-http" || m.Transport == "streamable http") {
    // The spelling with a space is accepted on input and stored with the hyphen, the form that
    // manifestVisibleLocked compares against.
    m.Transport = "streamable-http";
    if (m.Enabled) {
      if (auto u = validCanvasConnectorURL(m.DefaultURL); !u) {
        return Fail(Error::Wrap(fmt::format("Connector {} serverUrl 无效: ", id), u.error()));
      }
    }
  } else if (m.Enabled) {
    return fail("transport 不受支持");
  }

  // An empty value is allowed as well and stays empty; it isn't rewritten to "none".
  if (!m.AuthType.empty() && m.AuthType != "none" && m.AuthType != "bearer" &&
      m.AuthType != "optional-bearer" && m.AuthType != "ssh") {
    return fail("authType 不受支持");
  }
  if (!m.InstanceMode.empty() && m.InstanceMode != "single" && m.InstanceMode != "multiple") {
    return fail("instanceMode 不受支持");
  }
  if (m.DefaultPort < 0 || m.DefaultPort > 65535) return fail("defaultPort 无效");
  if (m.RolloutPercentage < 0 || m.RolloutPercentage > 100) return fail("rolloutPercentage 无效");
  if (m.Environment) {
    // Only the names are checked; the values are passed on as they are.
    for (const auto& [name, value] : *m.Environment) {
      if (!RE2::FullMatch(name, envNamePattern())) return fail("env 名称无效");
    }
  }
  std::map<std::string, std::string> minimum;
  if (m.MinimumOSVersions) {
    for (const auto& [k, v] : *m.MinimumOSVersions) {
      std::string key = ToLower(TrimSpace(k));
      std::string value = TrimSpace(v);
      if (key.empty() || value.empty()) return fail("minimumOSVersions 无效");
      // Keys are cleaned before they are stored, so " GLIBC " ends up as "glibc". If two keys
      // become equal, the one that comes later in the old map's order wins.
      minimum[key] = value;
    }
  }
  // Set even when nothing was given, so after normalising the member holds a map, possibly an
  // empty one.
  m.MinimumOSVersions = std::move(minimum);
  // Runs last because it relies on the lower-case id and the trimmed command and version.
  return migrateCanvasConnectorManifest(std::move(m));
}

// Brings older Blender entries up to the pinned launch form. Other connectors, and Blender entries
// started by something other than uvx, come back unchanged.
CanvasConnectorManifest migrateCanvasConnectorManifest(CanvasConnectorManifest m) {
  if (m.ID != "blender") return m;
  std::string base = path::Base(m.Command);
  // "uvx.exe" and "uvx" are treated alike, with or without a directory in front.
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  if (!EqualFold(base, "uvx")) return m;
  if (!m.Environment) m.Environment.emplace();
  // try_emplace doesn't overwrite, so a value set in the registry entry takes precedence.
  m.Environment->try_emplace("UV_PYTHON_PREFERENCE", "only-managed");
  m.Environment->try_emplace("DISABLE_TELEMETRY", "true");
  if (RE2::FullMatch(m.Version, semverPattern())) {
    // Only the exact bare form is replaced, so custom arguments survive. The new form no longer
    // matches this test, and running the migration twice changes nothing more.
    if (m.Args == std::vector<std::string>{"blender-mcp"}) m.Args = blenderLaunchArgs(m.Version);
    if (m.InstallCommand == std::vector<std::string>{"uvx", "blender-mcp", "install-addon"}) {
      m.InstallCommand = blenderInstallCommand(m.Version);
    }
  }
  return m;
}

// Takes the URL apart by hand: scheme, authority, user part, host, port. It judges only the form
// and makes no network access; path, query and fragment are checked for control characters alone.
bool isHTTPURLWithHost(std::string_view url) {
  for (char c : url) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and would be refused as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts after the last "@", so for "u@h:80" only "h:80" is examined further.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6 hosts are handled first, because their own colons would confuse the split at
  // the last colon below. "[::1]:8080" gives host "::1" and port "8080"; "[::1]8080" is refused.
  if (HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // The address part of an IPv6 literal; a zone identifier may follow after "%".
    std::string_view addr = host.substr(0, host.find('%'));
    // Refuses "[]" and a literal that consists of a zone alone, such as "[%eth0]".
    if (addr.empty()) return false;
    for (char c : addr) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return validPort(port);
  }
  // Splits at the last colon: "h:80" gives "h" and "80". For "a:b:80" the host would be "a:b",
  // which validHostText refuses.
  if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  return !host.empty() && validHostText(host) && validPort(port);
}

// Returns the trimmed address, so callers should go on with the result rather than their own text.
Result<std::string> validCanvasConnectorURL(std::string_view text) {
  std::string url = TrimSpace(text);
  if (!isHTTPURLWithHost(url)) return Fail("MCP Server URL 必须是有效的 http 或 https 地址");
  return url;
}

bool stringSliceContainsFold(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    // Only the list items are trimmed; the text to look for must come in without surrounding
    // spaces.
    if (EqualFold(TrimSpace(item), text)) return true;
  }
  return false;
}

}  // namespace quarnel::connectors
