/*
 * Keeps the AI bridge's provider settings, sealed provider keys and usage log as files under one
 * ai_bridge folder. Each read goes back to disk, so a change is a read, an edit of the whole
 * content and an atomic replace, done under a lock: one lock for the configuration, another for
 * the keys. Changing a key also clears that provider's test state in the configuration, and the
 * key lock is let go before the configuration lock is taken. Views tell only whether a key is set,
 * not its text. Usage entries are timed with the service's own clock and passed to the log.
 */
#include "ai_bridge/ai_bridge_service.h"

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

const SealedSecretMessages& aiSealMessages() {
  static const SealedSecretMessages m{"AI Secret 数据无效", "AI Secret 无法解密"};
  return m;
}

std::shared_ptr<const BridgeSealingSecret> defaultSealing() {
  return std::make_shared<BridgeSealingSecret>(SecretStore(SecretStore::DefaultDir()));
}

}  // namespace

// Members are set up in the order the class declares them, so baseDir_ must be declared before
// dir_, and dir_ and clock_ before usage_, which is built from both. A clock given in the options
// is kept as a pointer and must outlive the service.
AIBridgeService::AIBridgeService(std::string baseDir, packages::PackageManager* packages, AIBridgeOptions options)
    : baseDir_(std::move(baseDir)),
      dir_(path::Join({baseDir_, "ai_bridge"})),
      packages_(packages),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      sealing_(options.sealing ? std::move(options.sealing) : defaultSealing()),
      apiBaseURL_(options.apiBaseURL.empty() ? aiAPIBaseURLFromEnvironment() : options.apiBaseURL),
      usage_(path::Join({dir_, "usage_logs.jsonl"}), clock_) {
  // Writes a kill cut short leave their temporary files beside the bridge's own files.
  if (auto swept = RemoveAtomicWriteLeftovers(dir_, {"config.json", "secrets.json", "permissions.json"}); !swept) {
    // A failed sweep is logged and no more: leftovers do not stop the service from starting.
    log::Warn("AI bridge: " + swept.error().text());
  }
}

std::string AIBridgeService::configPath() const { return path::Join({dir_, "config.json"}); }
std::string AIBridgeService::secretsPath() const { return path::Join({dir_, "secrets.json"}); }
std::string AIBridgeService::permissionsPath() const { return path::Join({dir_, "permissions.json"}); }
std::string AIBridgeService::usageLogPath() const { return usage_.path(); }

// ---- configuration ----

Result<AIBridgeConfig> AIBridgeService::readConfig() const {
  auto j = ReadJSONFile(configPath());
  if (!j) {
    // Defaults stand in only for a file that does not exist. One that cannot be read or decoded is
    // an error, which also stops SaveConfig from replacing it.
    if (j.error().IsNotExist()) return defaultAIBridgeConfig(apiBaseURL_);
    return Fail(j.error());
  }
  auto cfg = configFromJSON(*j);
  if (!cfg) return Fail(cfg.error());
  return normalizeAIBridgeConfig(std::move(*cfg), apiBaseURL_);
}

// Replaces the whole file, so callers hold configMu_ from their read up to this write; otherwise a
// change made in between would be lost.
quarnel::Status AIBridgeService::writeConfig(const AIBridgeConfig& cfg) const {
  if (auto st = EnsurePrivateDir(dir_); !st) return st;
  auto data = TryEncodeJSON(toJSON(normalizeAIBridgeConfig(cfg, apiBaseURL_)), 2);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(configPath(), *data, 0600);
}

Result<AIBridgeConfigView> AIBridgeService::ConfigView() const {
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  auto secrets = readSecrets();
  AIBridgeConfigView view;
  view.enabled = cfg->enabled;
  for (const auto& p : cfg->providers) {
    bool configured = false;
    // Unreadable secrets do not fail the view; every provider is then shown as not configured. A
    // blank stored value counts as no key too.
    if (secrets) {
      auto it = secrets->find(p.id);
      configured = it != secrets->end() && !TrimSpace(it->second).empty();
    }
    view.providers.push_back({p, configured});
  }
  view.featureMapping = cfg->featureMapping;
  view.limits = cfg->limits;
  return view;
}

Result<AIBridgeConfigView> AIBridgeService::SaveConfig(const AIBridgeConfig& given) {
  {
    // The lock covers reading the stored state, merging it and writing. Validation comes first, so
    // a rejected configuration leaves the file as it was.
    std::lock_guard lock(configMu_);
    AIBridgeConfig next = normalizeAIBridgeConfig(given, apiBaseURL_);
    if (auto st = validateAIBridgeConfig(next); !st) return Fail(st.error());
    auto stored = readConfig();
    if (!stored) return Fail(stored.error());
    mergeAIBridgeProviderRuntimeState(next, *stored);
    resetAIBridgeTestState(next, *stored);
    if (auto st = writeConfig(next); !st) return Fail(st.error());
  }
  // Read back from disk, so the caller gets the normalized and merged form rather than what it
  // passed in.
  return ConfigView();
}

quarnel::Status AIBridgeService::clearProviderTestState(std::string_view providerId) {
  std::lock_guard lock(configMu_);
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string id = TrimSpace(providerId);
  for (auto& p : cfg->providers) {
    if (p.id != id) continue;
    clearAIBridgeProviderTestState(p);
    return writeConfig(*cfg);
  }
  // An id with no provider in the configuration is no failure, and nothing is written for it.
  return Ok();
}

// ---- provider keys ----

Result<std::string> AIBridgeService::encryptSecret(std::string_view plain) const {
  return sealSecret(*sealing_, kAIBridgeSealLabel, plain);
}

Result<std::string> AIBridgeService::decryptSecret(std::string_view sealed) const {
  return openSealedSecret(*sealing_, kAIBridgeSealLabel, sealed, aiSealMessages());
}

// Values come back still sealed. A missing file, a null document and a missing or null "providers"
// all mean no keys, while a wrong type is an error. For example {"providers":{"p":null}} yields
// "p" with an empty value, which hasProviderKey reports as false.
Result<std::map<std::string, std::string>> AIBridgeService::readSecrets() const {
  std::map<std::string, std::string> out;
  auto j = ReadJSONFile(secretsPath());
  if (!j) {
    if (j.error().IsNotExist()) return out;
    return Fail(j.error());
  }
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail("json: secrets.json 的内容必须是对象");
  auto it = j->find("providers");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_object()) return Fail("json: secrets.json 的 providers 必须是对象");
  for (const auto& [id, v] : it->items()) {
    if (v.is_null()) {
      out[id] = "";
      continue;
    }
    if (!v.is_string()) return Fail("json: secrets.json 的 providers." + id + " 必须是字符串");
    out[id] = v.get<std::string>();
  }
  return out;
}

// Writes the given map as the file's whole content, so an entry left out of it is deleted. Callers
// pass the full map they read under secretsMu_.
quarnel::Status AIBridgeService::writeSecrets(const std::map<std::string, std::string>& secrets) const {
  if (!dirExists(dir_)) {
    if (auto st = MkdirAll(dir_, 0700); !st) return st;
  }
  ordered_json providers = ordered_json::object();
  for (const auto& [id, v] : secrets) providers[id] = v;
  ordered_json file = ordered_json::object();
  file["providers"] = std::move(providers);
  auto data = TryEncodeJSON(file, 2);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(secretsPath(), *data, 0600);
}

// Looks only for a non-blank stored value and does not decrypt it, so true does not promise that
// getProviderKey will succeed.
Result<bool> AIBridgeService::hasProviderKey(std::string_view providerId) const {
  auto secrets = readSecrets();
  if (!secrets) return Fail(secrets.error());
  auto it = secrets->find(std::string(providerId));
  return it != secrets->end() && !TrimSpace(it->second).empty();
}

Result<std::string> AIBridgeService::getProviderKey(std::string_view providerId) const {
  auto secrets = readSecrets();
  if (!secrets) return Fail(secrets.error());
  auto it = secrets->find(std::string(providerId));
  const std::string sealed = it == secrets->end() ? "" : TrimSpace(it->second);
  // No key is a success with an empty string, so callers must check for empty as well as for an
  // error.
  if (sealed.empty()) return std::string();
  return decryptSecret(sealed);
}

quarnel::Status AIBridgeService::SetProviderKey(std::string_view providerId, std::string_view apiKey) {
  const std::string id = TrimSpace(providerId);
  const std::string key = TrimSpace(apiKey);
  if (id.empty()) return Fail("providerId 不能为空");
  if (key.empty()) return Fail("API Key 不能为空");
  {
    std::lock_guard lock(secretsMu_);
    auto secrets = readSecrets();
    if (!secrets) return Fail(secrets.error());
    // Sealed before the map is touched: if this fails, the file keeps the earlier key.
    auto sealed = encryptSecret(key);
    if (!sealed) return Fail(sealed.error());
    (*secrets)[id] = std::move(*sealed);
    if (auto st = writeSecrets(*secrets); !st) return st;
  }
  // Runs after the inner block has released secretsMu_. A failure here is returned although the
  // new key is already saved.
  return clearProviderTestState(id);
}

quarnel::Status AIBridgeService::ClearProviderKey(std::string_view providerId) {
  const std::string id = TrimSpace(providerId);
  if (id.empty()) return Fail("providerId 不能为空");
  {
    std::lock_guard lock(secretsMu_);
    auto secrets = readSecrets();
    if (!secrets) return Fail(secrets.error());
    // Erasing an id that has no key does nothing, so clearing twice succeeds.
    secrets->erase(id);
    if (auto st = writeSecrets(*secrets); !st) return st;
  }
  return clearProviderTestState(id);
}

// ---- usage log ----

Result<std::vector<AIBridgeUsageLogEntry>> AIBridgeService::ListUsageLogs(int limit) { return usage_.List(limit); }
Result<int64_t> AIBridgeService::CountUsageLogs() { return usage_.Count(); }
quarnel::Status AIBridgeService::ClearUsageLogs() { return usage_.Clear(); }
void AIBridgeService::logUsage(AIBridgeUsageLogEntry entry) { usage_.Append(entry); }
int64_t AIBridgeService::dailyCallCount(const std::string& appId, const std::string& feature) {
  return usage_.DailyCallCount(appId, feature);
}

int64_t AIBridgeService::millisSince(SystemTime start) const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count();
  // The clock can be set back during a call: a start of 5000 ms and a now of 4200 ms would give
  // -800, which is logged as 0.
  return d < 0 ? 0 : d;
}

std::string AIBridgeService::nowUTC() const { return FormatRFC3339UTC(clock_->Now()); }

// For calls that failed with only a session at hand: the app id is looked up from it, and provider
// and model stay unset.
void AIBridgeService::logFailedUsage(std::string_view sessionId, std::string_view feature, SystemTime start,
                                     int64_t inputChars, const Error& err) {
  AIBridgeUsageLogEntry e;
  e.time = nowUTC();
  e.appId = appIDForSessionQuiet(sessionId);
  e.feature = std::string(feature);
  e.success = false;
  e.durationMs = millisSince(start);
  e.errorCode = aiErrorCode(err);
  e.inputChars = inputChars;
  usage_.Append(e);
}

// A null err means success, and the error code then keeps its default.
void AIBridgeService::logFeatureUsage(std::string_view feature, SystemTime start, const Error* err, int64_t inputChars,
                                      const AIInvocation& inv, int64_t outputChars) {
  AIBridgeUsageLogEntry e;
  e.time = nowUTC();
  e.appId = inv.AppID;
  e.feature = std::string(feature);
  e.provider = inv.Provider.id;
  e.model = inv.Feature.model;
  e.success = err == nullptr;
  if (err != nullptr) e.errorCode = aiErrorCode(*err);
  e.durationMs = millisSince(start);
  e.inputChars = inputChars;
  e.outputChars = outputChars;
  usage_.Append(e);
}

}  // namespace quarnel::ai_bridge
