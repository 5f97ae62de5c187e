/*
 * Builds, decodes, repairs, checks and writes the AI bridge's configuration. One static feature
 * table feeds the default providers, the default mappings, the labels and the repairs. Stored JSON
 * enters through configFromJSON, which checks types only; normalisation then fills gaps, and
 * validation refuses what it cannot mend, such as duplicate provider ids or unknown feature keys.
 * When a configuration replaces a stored one, the merge copies test results over by provider id
 * and the reset clears those that no longer apply, so the merge has to come first or it would
 * bring cleared results back.
 */
#include "ai_bridge/config.h"

#include <cstdlib>
#include <set>

#include <fmt/core.h>

#include "base/json_fields.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

// The string_view members own nothing, so the rows must point at text that outlives the table, as
// string literals do.
struct FeatureDefaults {
  std::string_view id;
  std::string_view label;
  std::string_view endpoint;
  std::string_view model;
  // Empty for the text, vision and image features, whose mappings therefore get no status or
  // cancel endpoint by default.
  std::string_view taskEndpoint;  // status and cancel
  std::vector<std::string> outputFormats;
};

// Built once, on first use. The ids must match kAIBridgeFeatures, because normalisation walks both
// lists; a new feature has to be added to each.
const std::array<FeatureDefaults, 5>& featureTable() {
  static const std::array<FeatureDefaults, 5> table = {{
      {"ai.text.generate", "文本生成", "/chat/completions", "deepseek-v4-flash", "", {}},
      {"ai.vision.analyze", "图文理解", "/chat/completions", "deepseek-v4-flash", "", {}},
      {"ai.image.generate", "图像生成", "/images/generations", "", "", {}},
      {"ai.model3d.generate", "3D生成", "/model3d/generations", "", "/model3d/generations/{taskId}",
       {"glb", "gltf", "obj", "stl"}},
      {"ai.video.generate", "视频生成", "/videos/generations", "", "/videos/generations/{taskId}", {}},
  }};
  return table;
}

// Matches the id exactly, without trimming, so callers trim first where spaces may occur. The
// pointer stays valid for the whole run because it points into the static table.
const FeatureDefaults* featureDefaults(std::string_view id) {
  for (const auto& f : featureTable()) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Status and cancel share one endpoint by default. The "{taskId}" part is copied as it stands and
// not filled in here.
AIBridgeFeatureConfig defaultFeatureConfig(const FeatureDefaults& f) {
  AIBridgeFeatureConfig c;
  c.enabled = true;
  c.providerId = providerIDForFeature(f.id);
  c.model = f.model;
  c.endpoint = f.endpoint;
  c.statusEndpoint = f.taskEndpoint;
  c.cancelEndpoint = f.taskEndpoint;
  c.outputFormats = f.outputFormats;
  return c;
}

// Removes every trailing slash, not just one: "/v1//" becomes "/v1", and "/" becomes an empty
// string.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Order counts but surrounding spaces do not: {" glb", "obj"} equals {"glb", "obj"}, while {"obj",
// "glb"} does not.
bool stringSlicesEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (TrimSpace(a[i]) != TrimSpace(b[i])) return false;
  }
  return true;
}

// Decoding helpers: absent or null keeps the field; a value of another type fails.
Error typeError(std::string_view path, std::string_view want) {
  // The path gives the full position, for example config.providers[1].timeoutMs, so the message
  // points at the exact value.
  return Error(fmt::format("json: cannot unmarshal {} 的值必须是{}", path, want));
}

Status readString(const json& j, const char* key, std::string& out, std::string_view path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(fmt::format("{}.{}", path, key), "字符串"));
  out = it->get<std::string>();
  return Ok();
}

Status readBool(const json& j, const char* key, bool& out, std::string_view path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(typeError(fmt::format("{}.{}", path, key), "布尔值"));
  out = it->get<bool>();
  return Ok();
}

// Takes JSON integers only: 60000 passes, 60000.0 and "60000" fail. The range is not checked here;
// normalisation replaces values below 1.
Status readInt(const json& j, const char* key, int64_t& out, std::string_view path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(typeError(fmt::format("{}.{}", path, key), "整数"));
  out = it->get<int64_t>();
  return Ok();
}

// Unlike the other readers, null empties the list here and only an absent key keeps it. A failure
// can leave the list half filled, as with ["glb", 5], so the caller must drop the record, which
// featureFromJSON does.
Status readStrings(const json& j, const char* key, std::vector<std::string>& out, std::string_view path) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  out.clear();
  if (it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(fmt::format("{}.{}", path, key), "字符串列表"));
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(typeError(fmt::format("{}.{}", path, key), "字符串列表"));
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

// A null entry in the provider list is an error, whereas featureFromJSON accepts null. The first
// field that fails ends the decoding and the partial provider is dropped.
Result<AIBridgeProvider> providerFromJSON(const json& j, std::string_view path) {
  AIBridgeProvider p;
  if (!j.is_object()) return Fail(typeError(path, "对象"));
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &p.id}, {"type", &p.type}, {"name", &p.name}, {"baseUrl", &p.baseUrl},
           {"lastTestedAt", &p.lastTestedAt}, {"lastStatus", &p.lastStatus}, {"lastError", &p.lastError},
           {"lastVerificationMode", &p.lastVerificationMode}, {"lastVerifiedAt", &p.lastVerifiedAt}}) {
    if (auto st = readString(j, key, *field, path); !st) return Fail(st.error());
  }
  if (auto st = readInt(j, "timeoutMs", p.timeoutMs, path); !st) return Fail(st.error());
  return p;
}

// Null gives an empty, disabled mapping, whose empty fields normalisation later fills.
Result<AIBridgeFeatureConfig> featureFromJSON(const json& j, std::string_view path) {
  AIBridgeFeatureConfig f;
  if (j.is_null()) return f;
  if (!j.is_object()) return Fail(typeError(path, "对象"));
  if (auto st = readBool(j, "enabled", f.enabled, path); !st) return Fail(st.error());
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"providerId", &f.providerId}, {"model", &f.model}, {"endpoint", &f.endpoint},
           {"statusEndpoint", &f.statusEndpoint}, {"cancelEndpoint", &f.cancelEndpoint}}) {
    if (auto st = readString(j, key, *field, path); !st) return Fail(st.error());
  }
  if (auto st = readStrings(j, "outputFormats", f.outputFormats, path); !st) return Fail(st.error());
  return f;
}


// Shared by the stored form and the view, so both write the same keys in the same order.
void putProviderFields(ordered_json& o, const AIBridgeProvider& p) {
  o["id"] = p.id;
  o["type"] = p.type;
  o["name"] = p.name;
  o["baseUrl"] = p.baseUrl;
  o["timeoutMs"] = p.timeoutMs;
  PutIfSet(o, "lastTestedAt", p.lastTestedAt);
  PutIfSet(o, "lastStatus", p.lastStatus);
  PutIfSet(o, "lastError", p.lastError);
  PutIfSet(o, "lastVerificationMode", p.lastVerificationMode);
  PutIfSet(o, "lastVerifiedAt", p.lastVerifiedAt);
}

ordered_json mappingJSON(const std::map<std::string, AIBridgeFeatureConfig>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = toJSON(v);
  return o;
}

}  // namespace

bool IsKnownAIBridgeFeature(std::string_view feature) { return featureDefaults(feature) != nullptr; }

std::string AIBridgeFeatureLabel(std::string_view feature) {
  if (const auto* f = featureDefaults(feature)) return std::string(f->label);
  return std::string(feature);
}

// "ai.model3d.generate" gives "provider-ai-model3d-generate". The mapping loses detail: ids that
// differ only in ".", "_" and "-" end up equal, so new feature ids must differ in more than that.
std::string providerIDForFeature(std::string_view feature) {
  std::string id = TrimSpace(feature);
  for (char& c : id) {
    if (c == '.' || c == '_') c = '-';
  }
  return "provider-" + id;
}

std::string aiAPIBaseURLFromEnvironment() {
  if (const char* v = std::getenv("QUARNEL_AI_API_BASE_URL")) {
    // Spaces go first, since a trailing space would hide the slashes from the second step. A value
    // of only spaces or slashes ends up empty and counts as unset.
    std::string s = trimTrailingSlashes(TrimSpace(v));
    if (!s.empty()) return s;
  }
  return std::string(kDefaultAIAPIBaseURL);
}

// Only the argument is trimmed, so a provider stored as " p1" is not found by "p1"; normalisation
// trims the ids before it calls this. The pointer goes stale once the provider list grows or is
// replaced.
const AIBridgeProvider* AIBridgeConfig::provider(std::string_view id) const {
  const std::string want = TrimSpace(id);
  for (const auto& p : providers) {
    if (p.id == want) return &p;
  }
  return nullptr;
}

// Walks the fixed feature list and not the map, so when several features share a provider the
// earliest in that list wins. The text feature as fallback looks the same as a real match.
std::string AIBridgeConfig::featureIDForProvider(std::string_view providerId) const {
  const std::string want = TrimSpace(providerId);
  for (auto f : kAIBridgeFeatures) {
    auto it = featureMapping.find(std::string(f));
    if (it != featureMapping.end() && TrimSpace(it->second.providerId) == want) return std::string(f);
  }
  return std::string(kFeatureText);
}

ordered_json toJSON(const AIBridgeProvider& p) {
  ordered_json o = ordered_json::object();
  putProviderFields(o, p);
  return o;
}

ordered_json toJSON(const AIBridgeFeatureConfig& f) {
  ordered_json o = ordered_json::object();
  o["enabled"] = f.enabled;
  o["providerId"] = f.providerId;
  o["model"] = f.model;
  o["endpoint"] = f.endpoint;
  // Leaving out an empty endpoint loses nothing: decoding an absent key leaves the field empty
  // again.
  PutIfSet(o, "statusEndpoint", f.statusEndpoint);
  PutIfSet(o, "cancelEndpoint", f.cancelEndpoint);
  if (!f.outputFormats.empty()) o["outputFormats"] = f.outputFormats;
  return o;
}

ordered_json toJSON(const AIBridgeLimits& l) {
  ordered_json o = ordered_json::object();
  o["maxInputChars"] = l.maxInputChars;
  o["maxOutputTokens"] = l.maxOutputTokens;
  o["perAppDailyCalls"] = l.perAppDailyCalls;
  o["mediaMaxFileSizeMB"] = l.mediaMaxFileSizeMB;
  return o;
}

ordered_json toJSON(const AIBridgeConfig& c) {
  ordered_json o = ordered_json::object();
  o["enabled"] = c.enabled;
  ordered_json ps = ordered_json::array();
  for (const auto& p : c.providers) ps.push_back(toJSON(p));
  o["providers"] = ps;
  o["featureMapping"] = mappingJSON(c.featureMapping);
  o["limits"] = toJSON(c.limits);
  return o;
}

// "configured" exists only in this view; configFromJSON does not look for it, so it is ignored if
// the view is sent back.
ordered_json toJSON(const AIBridgeConfigView& v) {
  ordered_json o = ordered_json::object();
  o["enabled"] = v.enabled;
  ordered_json ps = ordered_json::array();
  for (const auto& p : v.providers) {
    ordered_json one = ordered_json::object();
    putProviderFields(one, p.provider);
    one["configured"] = p.configured;
    ps.push_back(std::move(one));
  }
  o["providers"] = ps;
  o["featureMapping"] = mappingJSON(v.featureMapping);
  o["limits"] = toJSON(v.limits);
  return o;
}

// Null or absent parts give an empty configuration, not the defaults; normalizeAIBridgeConfig
// supplies most of those. Unknown top-level keys are ignored, and the first wrong type discards
// everything decoded so far.
Result<AIBridgeConfig> configFromJSON(const json& j) {
  AIBridgeConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(typeError("config", "对象"));
  if (auto st = readBool(j, "enabled", c.enabled, "config"); !st) return Fail(st.error());
  if (auto it = j.find("providers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(typeError("config.providers", "列表"));
    for (size_t i = 0; i < it->size(); ++i) {
      auto p = providerFromJSON((*it)[i], fmt::format("config.providers[{}]", i));
      if (!p) return Fail(p.error());
      c.providers.push_back(std::move(*p));
    }
  }
  if (auto it = j.find("featureMapping"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("config.featureMapping", "对象"));
    for (const auto& [k, v] : it->items()) {
      auto f = featureFromJSON(v, fmt::format("config.featureMapping.{}", k));
      if (!f) return Fail(f.error());
      c.featureMapping[k] = std::move(*f);
    }
  }
  if (auto it = j.find("limits"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("config.limits", "对象"));
    for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t*>>{
             {"maxInputChars", &c.limits.maxInputChars}, {"maxOutputTokens", &c.limits.maxOutputTokens},
             {"perAppDailyCalls", &c.limits.perAppDailyCalls},
             {"mediaMaxFileSizeMB", &c.limits.mediaMaxFileSizeMB}}) {
      if (auto st = readInt(*it, key, *field, "config.limits"); !st) return Fail(st.error());
    }
  }
  return c;
}

// Makes one provider per feature, so by default no two features share one.
std::vector<AIBridgeProvider> defaultAIBridgeProviders(std::string_view apiBaseURL) {
  std::vector<AIBridgeProvider> out;
  for (const auto& f : featureTable()) {
    AIBridgeProvider p;
    p.id = providerIDForFeature(f.id);
    p.type = "quarnel-official";
    p.name = std::string(f.label);
    p.baseUrl = std::string(apiBaseURL);
    p.timeoutMs = 60000;
    out.push_back(std::move(p));
  }
  return out;
}

AIBridgeConfig defaultAIBridgeConfig(std::string_view apiBaseURL) {
  AIBridgeConfig c;
  c.enabled = true;
  c.providers = defaultAIBridgeProviders(apiBaseURL);
  for (const auto& f : featureTable()) c.featureMapping[std::string(f.id)] = defaultFeatureConfig(f);
  // Filled by position: 20000 input characters, 4000 output tokens, 200 daily calls per app and 20
  // MB per media file. Reordering the fields of AIBridgeLimits would silently swap these values.
  c.limits = {20000, 4000, 200, 20};
  return c;
}

void clearAIBridgeProviderTestState(AIBridgeProvider& p) {
  p.lastTestedAt.clear();
  p.lastStatus.clear();
  p.lastError.clear();
  p.lastVerificationMode.clear();
  p.lastVerifiedAt.clear();
}

// Works on its own copy and returns it. The steps depend on each other: provider ids are trimmed
// before any lookup, the default providers are added before mappings may fall back to them, and
// the media check needs the final mappings.
AIBridgeConfig normalizeAIBridgeConfig(AIBridgeConfig cfg, std::string_view apiBaseURL) {
  const AIBridgeConfig defaults = defaultAIBridgeConfig(apiBaseURL);
  if (cfg.providers.empty()) cfg.providers = defaults.providers;
  for (auto& p : cfg.providers) {
    p.id = TrimSpace(p.id);
    p.type = TrimSpace(p.type);
    p.name = TrimSpace(p.name);
    p.baseUrl = trimTrailingSlashes(TrimSpace(p.baseUrl));
    p.lastTestedAt = TrimSpace(p.lastTestedAt);
    p.lastStatus = TrimSpace(p.lastStatus);
    p.lastError = TrimSpace(p.lastError);
    p.lastVerificationMode = TrimSpace(p.lastVerificationMode);
    p.lastVerifiedAt = TrimSpace(p.lastVerifiedAt);
    // Zero and negative timeouts become 60000 ms, one minute.
    if (p.timeoutMs < 1) p.timeoutMs = 60000;
    if (p.type.empty()) p.type = "openai-compatible";
    if (p.type == "quarnel-official") {
      // The stored URL of an official provider is overwritten each time, so it follows the
      // `apiBaseURL` passed in.
      p.baseUrl = std::string(apiBaseURL);
    } else if (p.type == "openai-compatible" && (p.baseUrl.empty() || p.baseUrl == apiBaseURL)) {
      // A compatible provider that holds the maker's URL is treated like one with no URL. The
      // placeholder is not empty, so validation accepts it.
      p.baseUrl = std::string(kPlaceholderBaseURL);
    }
    if (p.name.empty()) p.name = p.id;
  }
  // Default providers are matched by id alone. A removed one comes back, while a present one keeps
  // its own settings.
  for (const auto& d : defaults.providers) {
    bool present = false;
    for (const auto& p : cfg.providers) present = present || p.id == d.id;
    if (!present) cfg.providers.push_back(d);
  }

  // Counted once, before any mapping is changed, so the outcome below does not depend on the order
  // of the features. Unknown feature keys do not count.
  std::map<std::string, int> uses;
  for (auto f : kAIBridgeFeatures) {
    auto it = cfg.featureMapping.find(std::string(f));
    if (it != cfg.featureMapping.end()) ++uses[TrimSpace(it->second.providerId)];
  }
  for (const auto& fd : featureTable()) {
    const std::string key(fd.id);
    AIBridgeFeatureConfig entry;
    if (auto it = cfg.featureMapping.find(key); it != cfg.featureMapping.end()) entry = it->second;
    const AIBridgeFeatureConfig def = defaultFeatureConfig(fd);
    const std::string pid = TrimSpace(entry.providerId);
    if (pid.empty() || cfg.provider(pid) == nullptr) {
      // This id is sure to exist, because the default providers were added above.
      entry.providerId = def.providerId;
    } else if (uses[pid] >= 2 && pid != def.providerId) {
      // A shared provider is given up by every feature except the one whose own default it is. If
      // text and vision both name "p1", its count is 2 and both return to their own default
      // providers.
      entry.providerId = def.providerId;
    }
    // The image, 3D and video defaults have no model, so an empty model stays empty for them.
    if (entry.model.empty()) entry.model = def.model;
    if (entry.endpoint.empty()) entry.endpoint = def.endpoint;
    if (entry.statusEndpoint.empty()) entry.statusEndpoint = def.statusEndpoint;
    if (entry.cancelEndpoint.empty()) entry.cancelEndpoint = def.cancelEndpoint;
    if (entry.outputFormats.empty()) entry.outputFormats = def.outputFormats;
    // An entry created here keeps enabled false, since only the provider, model, endpoints and
    // formats are filled in. Unknown keys stay in the map for validateAIBridgeConfig to refuse.
    cfg.featureMapping[key] = std::move(entry);
  }

  // For providers of the media features, a "success" with no verification mode is lowered to
  // "configured", and its error and test time are cleared. A success that names its mode is kept.
  for (auto f : {"ai.image.generate", "ai.model3d.generate", "ai.video.generate"}) {
    const std::string pid = TrimSpace(cfg.featureMapping[f].providerId);
    for (auto& p : cfg.providers) {
      if (p.id != pid) continue;
      if (p.lastStatus == "success" && p.lastVerificationMode.empty()) {
        p.lastStatus = "configured";
        p.lastError.clear();
        p.lastTestedAt.clear();
      }
      break;
    }
  }

  // A limit of zero or less means the default, not "unlimited".
  if (cfg.limits.maxInputChars < 1) cfg.limits.maxInputChars = defaults.limits.maxInputChars;
  if (cfg.limits.maxOutputTokens < 1) cfg.limits.maxOutputTokens = defaults.limits.maxOutputTokens;
  if (cfg.limits.perAppDailyCalls < 1) cfg.limits.perAppDailyCalls = defaults.limits.perAppDailyCalls;
  if (cfg.limits.mediaMaxFileSizeMB < 1) cfg.limits.mediaMaxFileSizeMB = defaults.limits.mediaMaxFileSizeMB;
  return cfg;
}

// Expects a normalised configuration: provider ids are compared here untrimmed, so a mapping to "
// p1" fails even when "p1" exists. Returns the first problem found.
Status validateAIBridgeConfig(const AIBridgeConfig& cfg) {
  std::set<std::string> seen;
  for (const auto& p : cfg.providers) {
    if (TrimSpace(p.id).empty()) return Fail("Provider ID 不能为空");
    if (TrimSpace(p.baseUrl).empty()) return Fail(fmt::format("Provider {} 缺少 Base URL", p.id));
    // insert reports false for an id already in the set. The filled set then serves the mapping
    // check below.
    if (!seen.insert(p.id).second) return Fail(fmt::format("Provider ID 重复: {}", p.id));
  }
  for (const auto& [key, entry] : cfg.featureMapping) {
    if (!IsKnownAIBridgeFeature(TrimSpace(key))) return Fail(fmt::format("不支持的 AI 能力: {}", key));
    if (!seen.contains(entry.providerId)) {
      return Fail(fmt::format("{} 绑定了不存在的 Provider: {}", key, entry.providerId));
    }
  }
  return Ok();
}

// Stored results replace whatever test state the incoming provider carries. A provider with no
// stored match keeps its own, until resetAIBridgeTestState clears it as new.
void mergeAIBridgeProviderRuntimeState(AIBridgeConfig& next, const AIBridgeConfig& stored) {
  for (auto& p : next.providers) {
    for (const auto& s : stored.providers) {
      if (s.id != p.id) continue;
      p.lastTestedAt = s.lastTestedAt;
      p.lastStatus = s.lastStatus;
      p.lastError = s.lastError;
      p.lastVerificationMode = s.lastVerificationMode;
      p.lastVerifiedAt = s.lastVerifiedAt;
      break;
    }
  }
}

// Collects ids first and clears afterwards, so a provider hit by several changes is handled once.
// Changing only a provider's name or a feature's enabled flag resets nothing.
void resetAIBridgeTestState(AIBridgeConfig& next, const AIBridgeConfig& stored) {
  std::set<std::string> reset;
  for (const auto& p : next.providers) {
    const AIBridgeProvider* s = nullptr;
    for (const auto& sp : stored.providers) {
      if (sp.id == p.id) {
        s = &sp;
        break;
      }
    }
    // A provider that was not stored before counts as changed, so test results sent along with it
    // are dropped.
    if (s == nullptr || s->type != p.type || s->baseUrl != p.baseUrl || s->timeoutMs != p.timeoutMs) {
      reset.insert(p.id);
    }
  }
  for (auto f : kAIBridgeFeatures) {
    const std::string key(f);
    // A feature missing on one side is compared as an empty mapping, so adding or removing a
    // filled one counts as a change.
    AIBridgeFeatureConfig a, b;
    if (auto it = stored.featureMapping.find(key); it != stored.featureMapping.end()) a = it->second;
    if (auto it = next.featureMapping.find(key); it != next.featureMapping.end()) b = it->second;
    if (a.providerId != b.providerId || a.model != b.model || a.endpoint != b.endpoint ||
        a.statusEndpoint != b.statusEndpoint || a.cancelEndpoint != b.cancelEndpoint ||
        !stringSlicesEqual(a.outputFormats, b.outputFormats)) {
      // Both ends of a move are reset: when text goes from "p1" to "p2", neither keeps its result.
      // An id no longer among the providers of `next` has no effect.
      if (auto id = TrimSpace(a.providerId); !id.empty()) reset.insert(id);
      if (auto id = TrimSpace(b.providerId); !id.empty()) reset.insert(id);
    }
  }
  for (auto& p : next.providers) {
    if (reset.contains(p.id)) clearAIBridgeProviderTestState(p);
  }
}

}  // namespace quarnel::ai_bridge
