// Sessions, the user's decisions, the permission check, status and the preflights.
#include <algorithm>

#include "ai_bridge/ai_bridge_service.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

// Both sides are trimmed before they are compared, so a manifest entry written " x " still matches
// "x"; letter case must agree.
bool listHas(const std::vector<std::string>& list, std::string_view want) {
  const std::string w = TrimSpace(want);
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return TrimSpace(s) == w; });
}

// A feature counts as declared only when the manifest names it twice: among the features of its ai
// capabilities and in its permissions list. One without the other gives false, as does a manifest
// with no ai section.
bool declaresAIFeature(std::string_view feature, const std::optional<packages::CapabilitiesSpec>& caps,
                       const std::vector<std::string>& permissions) {
  if (!caps || !caps->ai) return false;
  return listHas(caps->ai->features, feature) && listHas(permissions, feature);
}

// This feeds the permission list and does not look at the manifest's permissions, so a feature can
// be listed here and still fail declaresAIFeature. Sorting makes the order independent of how the
// manifest was written.
std::vector<std::string> declaredAIFeaturesFromCapabilities(const std::optional<packages::CapabilitiesSpec>& caps) {
  if (!caps || !caps->ai) return {};
  std::vector<std::string> out = caps->ai->features;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- sessions ----

void AIBridgeService::removeExpiredSessionsLocked(SystemTime now) {
  // The caller must hold mu_. Age runs from createdAt, which StartSession sets and lookups do not
  // renew, so a session ends a fixed time after its start however often it is used.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.createdAt > kAISessionLifetime) {
      // The one-time grants go first because it->first is their key, and erasing the session
      // destroys that key. Grants must not outlive their session.
      once_.erase(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// An empty result means no random id could be made and no session exists; appIDForSession refuses
// an empty id, so a caller that passes it on gets an error. The app id is stored trimmed but not
// looked up, so an unknown app is noticed later, in sessionApp.
std::string AIBridgeService::StartSession(std::string_view appId) {
  auto id = randomID("ai-session");
  if (!id) return "";
  const SystemTime now = clock_->Now();
  std::lock_guard lock(mu_);
  removeExpiredSessionsLocked(now);
  sessions_[*id] = Session{TrimSpace(appId), now};
  return *id;
}

// Closing also forgets what AllowOnce granted to this session. An unknown or already closed id
// changes nothing.
void AIBridgeService::CloseSession(std::string_view sessionId) {
  const std::string id = TrimSpace(sessionId);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  sessions_.erase(id);
  once_.erase(id);
}

// The sweep comes before the lookup, so an expired session gives the same error as one that never
// existed.
Result<std::string> AIBridgeService::appIDForSession(std::string_view sessionId) {
  const std::string id = TrimSpace(sessionId);
  if (id.empty()) return Fail("AI Bridge session 不能为空");
  const SystemTime now = clock_->Now();
  std::lock_guard lock(mu_);
  removeExpiredSessionsLocked(now);
  auto it = sessions_.find(id);
  // StartSession accepts a blank app id, so such a session can be in the map; it is refused here,
  // and a successful result is therefore never empty.
  if (it == sessions_.end() || TrimSpace(it->second.appId).empty()) return Fail("AI Bridge session 无效");
  return TrimSpace(it->second.appId);
}

// Folds every failure into an empty string, which cannot be mistaken for an app id because
// appIDForSession never succeeds with a blank one.
std::string AIBridgeService::appIDForSessionQuiet(std::string_view sessionId) {
  auto id = appIDForSession(sessionId);
  return id ? *id : std::string();
}

// There are two ways to fail, and `known` tells them apart. A bad session leaves it untouched; a
// good session whose package does not load fills it with the app id as both id and name, so that
// the caller can still say which app was meant.
Result<AIBridgeService::SessionApp> AIBridgeService::sessionApp(std::string_view sessionId, SessionApp* known) {
  auto appId = appIDForSession(sessionId);
  if (!appId) return Fail(appId.error());
  auto app = packages_->Load(*appId);
  if (!app) {
    if (known != nullptr) *known = {*appId, *appId};
    return Fail(app.error());
  }
  return SessionApp{*appId, app->name};
}

// ---- permissions ----

Result<std::map<std::string, std::map<std::string, std::string>>> AIBridgeService::readPermissions() const {
  // The file is read anew on each call, so a decision saved by SetAppPermission counts from the
  // next check on. A missing file, a null root or a null `apps` means no decisions yet, while a
  // wrong type is an error, which keeps SetAppPermission from writing over content it did not
  // understand.
  std::map<std::string, std::map<std::string, std::string>> out;
  auto j = ReadJSONFile(permissionsPath());
  if (!j) {
    if (j.error().IsNotExist()) return out;
    return Fail(j.error());
  }
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail("json: permissions.json 的内容必须是对象");
  auto apps = j->find("apps");
  if (apps == j->end() || apps->is_null()) return out;
  if (!apps->is_object()) return Fail("json: permissions.json 的 apps 必须是对象");
  for (const auto& [app, decisions] : apps->items()) {
    // The entry is made before the null test, so an app whose decisions are null is present with
    // an empty map.
    auto& entry = out[app];
    if (decisions.is_null()) continue;
    if (!decisions.is_object()) return Fail("json: permissions.json 的 apps." + app + " 必须是对象");
    for (const auto& [feature, d] : decisions.items()) {
      // A null decision is kept as blank, which permissionForApp reports just like a missing one:
      // undecided.
      if (d.is_null()) {
        entry[feature] = "";
        continue;
      }
      if (!d.is_string()) return Fail("json: permissions.json 的决策必须是字符串");
      entry[feature] = d.get<std::string>();
    }
  }
  return out;
}

// An empty answer means undecided. An unreadable file gives the same answer, so a read error never
// turns into a saved "allow".
std::string AIBridgeService::permissionForApp(std::string_view appId, std::string_view feature) const {
  auto perms = readPermissions();
  if (!perms) return "";
  auto app = perms->find(std::string(appId));
  if (app == perms->end()) return "";
  auto d = app->second.find(std::string(feature));
  return d == app->second.end() ? "" : TrimSpace(d->second);
}

// A saved "allow" holds for all sessions of the app; otherwise only this session's one-time grants
// count. A saved "deny" is not looked at, so callers ask for it after this has returned false. The
// session id must come in trimmed, because AllowOnce files its grants under the trimmed id.
bool AIBridgeService::isAllowedForSession(std::string_view sessionId, std::string_view appId,
                                          std::string_view feature) {
  if (permissionForApp(appId, feature) == "allow") return true;
  std::lock_guard lock(mu_);
  auto it = once_.find(std::string(sessionId));
  return it != once_.end() && it->second.contains(std::string(feature));
}

// The session must be live and its app must load before the grant is recorded. The grant is held
// in memory and goes away with the session; permissions.json is not touched.
quarnel::Status AIBridgeService::AllowOnce(std::string_view sessionId, std::string_view feature) {
  const std::string f = TrimSpace(feature);
  auto app = sessionApp(sessionId);
  if (!app) return Fail(app.error());
  // Taken only now because sessionApp locks mu_ itself.
  std::lock_guard lock(mu_);
  once_[TrimSpace(sessionId)].insert(f);
  return Ok();
}

// An empty decision withdraws the saved one and makes the feature undecided again, which is
// different from "deny": the next check asks the user.
quarnel::Status AIBridgeService::SetAppPermission(std::string_view appId, std::string_view feature,
                                                  std::string_view decision) {
  const std::string app = TrimSpace(appId);
  const std::string f = TrimSpace(feature);
  const std::string d = TrimSpace(decision);
  if (app.empty()) return Fail("appId 不能为空");
  if (!IsKnownAIBridgeFeature(f)) return Fail("不支持的 AI 能力: " + f);
  if (d != "allow" && d != "deny" && !d.empty()) return Fail("授权决策必须是 allow、deny 或空");
  // The lock spans reading, changing and writing. Without it two decisions saved at once could
  // start from the same old file, and the later write would lose the earlier decision.
  std::lock_guard lock(permissionsMu_);
  auto perms = readPermissions();
  // Stopping here matters: going on with an empty map would replace the decisions of all other
  // apps.
  if (!perms) return Fail(perms.error());
  if (d.empty()) {
    if (auto it = perms->find(app); it != perms->end()) {
      it->second.erase(f);
      // An app without decisions is removed altogether, otherwise an app that is no longer
      // installed would stay in ListAppPermissions with nothing to show.
      if (it->second.empty()) perms->erase(it);
    }
  } else {
    (*perms)[app][f] = d;
  }
  // The file is rebuilt from the map and so holds just what readPermissions reads. A new top-level
  // member would have to be carried through both places.
  ordered_json apps = ordered_json::object();
  for (const auto& [id, decisions] : *perms) {
    ordered_json one = ordered_json::object();
    for (const auto& [k, v] : decisions) one[k] = v;
    apps[id] = std::move(one);
  }
  ordered_json file = ordered_json::object();
  file["apps"] = std::move(apps);
  auto data = TryEncodeJSON(file, 2);
  if (!data) return Fail(data.error());
  // Readers do not take permissionsMu_, so they rely on the file being replaced in one step and
  // seen either old or new.
  return WriteFileAtomic(permissionsPath(), *data, 0600);
}

// False has two meanings: the feature is not declared, or the manifest did not load. A caller that
// must tell them apart passes loadError and tests it before using the result.
bool AIBridgeService::manifestDeclares(std::string_view appId, std::string_view feature, Error* loadError) const {
  auto manifest = packages_->LoadManifest(std::string(appId));
  if (!manifest) {
    if (loadError != nullptr) *loadError = manifest.error();
    return false;
  }
  return declaresAIFeature(feature, manifest->capabilities, manifest->permissions);
}

// Rows come from two sources: installed apps that declare an AI feature or have a saved decision,
// then saved decisions whose app is not installed, so that the user can still see and withdraw
// them.
Result<std::vector<AIBridgeAppPermissionView>> AIBridgeService::ListAppPermissions() {
  auto perms = readPermissions();
  if (!perms) return Fail(perms.error());
  // RecentCallMap answers an unreadable log with an empty map, so that costs the call times but
  // not the list.
  auto recent = usage_.RecentCallMap();
  auto apps = packages_->List();
  if (!apps) return Fail(apps.error());
  std::vector<AIBridgeAppPermissionView> out;
  std::set<std::string> installed;
  auto recentFor = [&](const std::string& id) {
    auto it = recent.find(id);
    return it == recent.end() ? std::string() : it->second;
  };
  for (const auto& app : *apps) {
    // Recorded before the skip below. Otherwise an installed app that is skipped while having an
    // empty entry in permissions.json would come back in the second loop as not installed.
    installed.insert(app.appId);
    AIBridgeAppPermissionView v;
    v.appId = app.appId;
    v.appName = app.name;
    v.declaredFeatures = declaredAIFeaturesFromCapabilities(app.capabilities);
    if (auto it = perms->find(app.appId); it != perms->end()) v.permissions = it->second;
    if (v.declaredFeatures.empty() && v.permissions.empty()) continue;
    v.recentCallAt = recentFor(app.appId);
    out.push_back(std::move(v));
  }
  for (const auto& [id, decisions] : *perms) {
    if (installed.contains(id)) continue;
    AIBridgeAppPermissionView v;
    v.appId = id;
    // No package is left to take a name from, so the id stands in.
    v.appName = id;
    v.permissions = decisions;
    v.recentCallAt = recentFor(id);
    out.push_back(std::move(v));
  }
  // Names are compared without regard to case. The sort is stable, so for equal names the
  // installed app stays ahead of the one that is not.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return ToLower(a.appName) < ToLower(b.appName);
  });
  return out;
}

// Problems are returned as data, not as a failure: the result is allowed, or needsPrompt, or
// carries an errorCode. The tests go from session to global setup to declaration to the user's
// decision, so the user is asked only when a yes would be enough to pass this check.
AIBridgePermissionCheck AIBridgeService::CheckPermission(std::string_view sessionId, std::string_view feature) {
  AIBridgePermissionCheck c;
  c.feature = TrimSpace(feature);
  c.featureLabel = AIBridgeFeatureLabel(c.feature);
  SessionApp known;
  auto app = sessionApp(sessionId, &known);
  if (!app) {
    c.appId = known.appId;
    c.appName = known.appName;
    c.errorCode = "AI_SESSION_INVALID";
    c.reason = app.error().text();
    return c;
  }
  c.appId = app->appId;
  c.appName = app->appName;
  if (auto st = checkGlobalReady(c.feature); !st) {
    c.errorCode = aiErrorCode(st.error());
    c.reason = aiErrorMessage(st.error());
    return c;
  }
  Error loadError;
  const bool declared = manifestDeclares(c.appId, c.feature, &loadError);
  // Must be tested before `declared`, which is also false when the manifest could not be loaded.
  if (!loadError.empty()) {
    c.errorCode = "AI_PERMISSION_DENIED";
    c.reason = loadError.text();
    return c;
  }
  if (!declared) {
    c.errorCode = "AI_PERMISSION_NOT_DECLARED";
    c.reason = "应用未声明该 AI 能力";
    return c;
  }
  // Grants are tested before the saved "deny", so a one-time grant wins. With "deny" saved and
  // AllowOnce called for session A, A is allowed while session B of the same app is still refused.
  if (isAllowedForSession(TrimSpace(sessionId), c.appId, c.feature)) {
    c.allowed = true;
    return c;
  }
  if (permissionForApp(c.appId, c.feature) == "deny") {
    c.errorCode = "AI_PERMISSION_DENIED";
    c.reason = "用户已拒绝该应用使用此 AI 能力";
    return c;
  }
  // Neither granted nor denied. errorCode stays unset here, so needsPrompt is what sets this case
  // apart from a refusal.
  c.needsPrompt = true;
  c.reason = "需要用户授权";
  return c;
}

// ---- status and preflight ----

Result<AIBridgeStatus> AIBridgeService::Status(std::string_view sessionId) {
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  std::string appId;
  // A blank or expired session is no error here: appId stays empty, and the features are described
  // without asking about any app.
  if (auto id = appIDForSession(sessionId)) appId = *id;
  const std::string session = TrimSpace(sessionId);
  AIBridgeStatus s;
  s.enabled = cfg->enabled;
  bool anyUsable = false;
  for (auto f : kAIBridgeFeatures) {
    const std::string feature(f);
    AIBridgeFeatureConfig mapping;
    if (auto it = cfg->featureMapping.find(feature); it != cfg->featureMapping.end()) mapping = it->second;
    const AIBridgeProvider* provider = cfg->provider(mapping.providerId);
    AIBridgeFeatureStatus fs;
    if (provider != nullptr) {
      auto has = hasProviderKey(provider->id);
      // A failed key lookup counts as no key, so one provider's error does not fail the whole
      // status.
      fs.configured = has && *has;
      fs.provider = provider->name;
    }
    fs.enabled = mapping.enabled;
    if (!appId.empty()) {
      fs.appDeclared = manifestDeclares(appId, feature, nullptr);
      fs.appAllowed = isAllowedForSession(session, appId, feature);
    }
    fs.model = mapping.model;
    // Only the first obstacle is reported, from the widest to the narrowest. With the bridge off
    // and no key stored, the reason names the bridge alone.
    if (!cfg->enabled) {
      fs.reason = "AI桥未启用";
    } else if (!fs.enabled) {
      fs.reason = "能力未启用";
    } else if (!fs.configured) {
      fs.reason = "Provider 或 API Key 未配置";
    } else if (!fs.appDeclared) {
      fs.reason = "应用未声明该能力";
    } else if (!fs.appAllowed) {
      fs.reason = "应用尚未授权";
    }
    // One enabled feature with a key is enough for the bridge as a whole to count as configured.
    if (fs.enabled && fs.configured) s.configured = true;
    if (fs.enabled && fs.configured && fs.appDeclared && fs.appAllowed) anyUsable = true;
    s.features[feature] = std::move(fs);
  }
  s.available = appId.empty() ? (s.enabled && s.configured) : anyUsable;
  return s;
}

// Runs the same tests as a real call and drops the invocation, so that CheckPermission and the
// preflights report the same codes for the same setup problem.
quarnel::Status AIBridgeService::checkGlobalReady(std::string_view feature) const {
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  auto inv = preflightGlobal(feature, *cfg);
  if (!inv) return Fail(inv.error());
  return Ok();
}

// Tests what does not depend on the app: the main switch, the feature, its provider and the key.
// The invocation receives copies of the settings, so it does not depend on cfg living on. AppID is
// left for the callers to fill in.
Result<AIInvocation> AIBridgeService::preflightGlobal(std::string_view feature, const AIBridgeConfig& cfg) const {
  if (!cfg.enabled) return Fail(aiError("AI_BRIDGE_DISABLED", "AI桥未启用"));
  auto it = cfg.featureMapping.find(std::string(feature));
  if (it == cfg.featureMapping.end() || !it->second.enabled) {
    return Fail(aiError("AI_FEATURE_DISABLED", "AI 能力未启用"));
  }
  const AIBridgeProvider* provider = cfg.provider(it->second.providerId);
  if (provider == nullptr) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "Provider 未配置"));
  auto key = getProviderKey(provider->id);
  if (!key || TrimSpace(*key).empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "API Key 未配置"));
  AIInvocation inv;
  inv.Config = cfg;
  inv.Feature = it->second;
  inv.Provider = *provider;
  inv.APIKey = std::move(*key);
  return inv;
}

// Consent and declaration are tested before the limits, so an app without permission learns
// nothing about its quota. Refusals made here carry an AI error code; errors from reading the
// settings or the manifest are passed on as they are.
Result<AIInvocation> AIBridgeService::preflightTextGenerate(std::string_view sessionId,
                                                            const TextGenerateRequest& request) {
  if (request.messages.empty()) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "messages 不能为空"));
  auto app = sessionApp(sessionId);
  if (!app) return Fail(aiError("AI_SESSION_INVALID", app.error().text()));
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  auto inv = preflightGlobal(kFeatureText, *cfg);
  if (!inv) return Fail(inv.error());
  const std::string feature(kFeatureText);
  Error loadError;
  const bool declared = manifestDeclares(app->appId, feature, &loadError);
  if (!loadError.empty()) return Fail(loadError);
  if (!declared) return Fail(aiError("AI_PERMISSION_NOT_DECLARED", "应用未声明 AI 文本生成能力"));
  if (!isAllowedForSession(TrimSpace(sessionId), app->appId, feature)) {
    if (permissionForApp(app->appId, feature) == "deny") {
      return Fail(aiError("AI_PERMISSION_DENIED", "用户未授权该应用使用 AI 文本生成能力"));
    }
    return Fail(aiError("AI_PERMISSION_REQUIRED", "需要用户授权该应用使用 AI 文本生成能力"));
  }
  int64_t chars = 0;
  // Characters are counted, not bytes, and summed over the messages; roles do not count. Two
  // messages of three Chinese characters each make 6, though they take 18 bytes in UTF-8.
  for (const auto& m : request.messages) chars += CountRunes(m.content);
  // A limit of zero or less switches the test off. Input of exactly the limit passes: with 100, a
  // total of 100 is accepted and 101 refused.
  if (cfg->limits.maxInputChars > 0 && chars > cfg->limits.maxInputChars) {
    return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "输入内容超过限制"));
  }
  // The count covers calls made before this one, hence >=. With a limit of 3, three earlier calls
  // mean that the fourth is refused.
  if (cfg->limits.perAppDailyCalls > 0 && dailyCallCount(app->appId, feature) >= cfg->limits.perAppDailyCalls) {
    return Fail(aiError("AI_LIMIT_EXCEEDED", "已超过单应用每日调用次数"));
  }
  inv->AppID = app->appId;
  return inv;
}

// The same gate as preflightTextGenerate for features whose input the caller has measured; a
// change to the order or the codes there belongs here too. An inputChars of 0 skips the size test,
// and notDeclaredMessage lets the caller name its own feature.
Result<AIInvocation> AIBridgeService::preflightAIFeature(std::string_view sessionId, std::string_view feature,
                                                         int64_t inputChars, std::string_view notDeclaredMessage) {
  const std::string f(feature);
  auto app = sessionApp(sessionId);
  if (!app) return Fail(aiError("AI_SESSION_INVALID", app.error().text()));
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  auto inv = preflightGlobal(f, *cfg);
  if (!inv) return Fail(inv.error());
  Error loadError;
  const bool declared = manifestDeclares(app->appId, f, &loadError);
  if (!loadError.empty()) return Fail(loadError);
  if (!declared) return Fail(aiError("AI_PERMISSION_NOT_DECLARED", notDeclaredMessage));
  if (!isAllowedForSession(TrimSpace(sessionId), app->appId, f)) {
    if (permissionForApp(app->appId, f) == "deny") {
      return Fail(aiError("AI_PERMISSION_DENIED", "用户未授权该应用使用该 AI 能力"));
    }
    return Fail(aiError("AI_PERMISSION_REQUIRED", "需要用户授权该应用使用该 AI 能力"));
  }
  if (inputChars > 0 && cfg->limits.maxInputChars > 0 && inputChars > cfg->limits.maxInputChars) {
    return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "输入内容超过限制"));
  }
  if (cfg->limits.perAppDailyCalls > 0 && dailyCallCount(app->appId, f) >= cfg->limits.perAppDailyCalls) {
    return Fail(aiError("AI_LIMIT_EXCEEDED", "已超过单应用每日调用次数"));
  }
  inv->AppID = app->appId;
  return inv;
}

}  // namespace quarnel::ai_bridge
