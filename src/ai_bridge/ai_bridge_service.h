// The AI bridge: lets installed apps use the user's AI models through the host. Holds the
// stored configuration (config.json), the sealed provider keys (secrets.json), the user's
// per-app decisions (permissions.json), the app sessions and the usage log, and makes the
// text, vision, image, 3D-model and video calls to the providers, and the trial generations.
//
// Locks never nest: an operation holds at most one of them at a time, and none while a
// provider is contacted. Readers of the stored files take no lock; every file is replaced
// atomically, so they see the old or the new file whole.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "ai_bridge/ai_error.h"
#include "ai_bridge/ai_generated_store.h"
#include "ai_bridge/ai_image.h"
#include "ai_bridge/ai_provider_tests.h"
#include "ai_bridge/ai_smoke.h"
#include "ai_bridge/ai_tasks.h"
#include "ai_bridge/bridge_records.h"
#include "ai_bridge/config.h"
#include "ai_bridge/media_inputs.h"
#include "ai_bridge/requests.h"
#include "ai_bridge/usage_log.h"
#include "base/cancel.h"
#include "base/sealed_secret.h"
#include "base/time.h"
#include "packages/package_manager.h"

namespace quarnel::ai_bridge {

// The label under which the AI bridge seals provider keys. Fixed for the life of the
// product: another label makes every stored key unreadable.
inline constexpr std::string_view kAIBridgeSealLabel = "quarnel-ai-bridge-secret-1";

inline constexpr auto kAISessionLifetime = std::chrono::hours(12);

struct AIBridgeOptions {
  Clock* clock = nullptr;  // the system clock when null
  // The source of the sealing secret; the default secret store's when null.
  std::shared_ptr<const BridgeSealingSecret> sealing;
  // The maker's AI API base URL; aiAPIBaseURLFromEnvironment() when empty.
  std::string apiBaseURL;
};

class AIBridgeService {
 public:
  // Made directly by the engine; sessions, one-time grants and smoke tests start empty.
  // It has no Close.
  AIBridgeService(std::string baseDir, packages::PackageManager* packages, AIBridgeOptions options = {});

  const std::string& dir() const { return dir_; }
  std::string configPath() const;
  std::string secretsPath() const;
  std::string permissionsPath() const;
  std::string usageLogPath() const;
  const std::string& apiBaseURL() const { return apiBaseURL_; }

  // Configuration.
  Result<AIBridgeConfigView> ConfigView() const;
  Result<AIBridgeConfigView> SaveConfig(const AIBridgeConfig& cfg);
  Result<AIBridgeConfig> readConfig() const;
  quarnel::Status writeConfig(const AIBridgeConfig& cfg) const;
  quarnel::Status clearProviderTestState(std::string_view providerId);

  // Provider keys.
  Result<std::string> encryptSecret(std::string_view plain) const;
  Result<std::string> decryptSecret(std::string_view sealed) const;
  Result<std::map<std::string, std::string>> readSecrets() const;
  Result<bool> hasProviderKey(std::string_view providerId) const;
  Result<std::string> getProviderKey(std::string_view providerId) const;
  quarnel::Status SetProviderKey(std::string_view providerId, std::string_view apiKey);
  quarnel::Status ClearProviderKey(std::string_view providerId);

  // Sessions.
  std::string StartSession(std::string_view appId);
  void CloseSession(std::string_view sessionId);
  Result<std::string> appIDForSession(std::string_view sessionId);
  std::string appIDForSessionQuiet(std::string_view sessionId);
  struct SessionApp {
    std::string appId;
    std::string appName;
  };
  // On failure the app id (when known) comes with the error.
  Result<SessionApp> sessionApp(std::string_view sessionId, SessionApp* known = nullptr);

  // Permissions.
  std::string permissionForApp(std::string_view appId, std::string_view feature) const;
  bool isAllowedForSession(std::string_view sessionId, std::string_view appId, std::string_view feature);
  quarnel::Status AllowOnce(std::string_view sessionId, std::string_view feature);
  quarnel::Status SetAppPermission(std::string_view appId, std::string_view feature, std::string_view decision);
  Result<std::vector<AIBridgeAppPermissionView>> ListAppPermissions();
  AIBridgePermissionCheck CheckPermission(std::string_view sessionId, std::string_view feature);

  // Status and preflight.
  Result<AIBridgeStatus> Status(std::string_view sessionId);
  quarnel::Status checkGlobalReady(std::string_view feature) const;
  Result<AIInvocation> preflightGlobal(std::string_view feature, const AIBridgeConfig& cfg) const;
  Result<AIInvocation> preflightTextGenerate(std::string_view sessionId, const TextGenerateRequest& request);
  Result<AIInvocation> preflightAIFeature(std::string_view sessionId, std::string_view feature, int64_t inputChars,
                                          std::string_view notDeclaredMessage);

  // Usage log.
  Result<std::vector<AIBridgeUsageLogEntry>> ListUsageLogs(int limit);
  Result<int64_t> CountUsageLogs();
  quarnel::Status ClearUsageLogs();
  void logUsage(AIBridgeUsageLogEntry entry);
  void logFailedUsage(std::string_view sessionId, std::string_view feature, SystemTime start, int64_t inputChars,
                      const Error& err);
  void logFeatureUsage(std::string_view feature, SystemTime start, const Error* err, int64_t inputChars,
                       const AIInvocation& inv, int64_t outputChars);
  int64_t dailyCallCount(const std::string& appId, const std::string& feature);

  // Language output for apps.
  Result<TextGenerateResponse> TextGenerate(const CancelToken& cancel, std::string_view sessionId,
                                            const TextGenerateRequest& request);
  Result<VisionAnalyzeResponse> VisionAnalyze(const CancelToken& cancel, std::string_view sessionId,
                                              const VisionAnalyzeRequest& request);
  // Provider tests and the recording of results in the provider's test state.
  AIBridgeTestResult TestProvider(const CancelToken& cancel, std::string_view providerId);
  AIBridgeTestResult VerifyFeatureConfig(std::string_view featureId);
  void persistProviderTestResult(std::string_view providerId, const AIBridgeTestResult& result);
  void markProviderVerified(std::string_view providerId, std::string_view mode);
  void markProviderInvocationFailure(std::string_view providerId, const Error& err);
  // The error of a provider call for `feature` that failed in `operation`; the provider is
  // marked as failing with it.
  Error failedProviderCall(std::string_view providerId, std::string_view feature, std::string_view operation,
                           const Error& err);

  // Generated media.
  GeneratedStore generatedStore() const { return GeneratedStore{dir_}; }
  Result<ImageGenerateResponse> ImageGenerate(const CancelToken& cancel, std::string_view sessionId,
                                              const ImageGenerateRequest& request);
  Result<AITask> Model3DGenerate(const CancelToken& cancel, std::string_view sessionId,
                                 const Model3DGenerateRequest& request);
  Result<Model3DTaskStatus> Model3DGetTask(const CancelToken& cancel, std::string_view sessionId,
                                           std::string_view taskId);
  quarnel::Status Model3DCancelTask(const CancelToken& cancel, std::string_view sessionId, std::string_view taskId);
  Result<AITask> VideoCreate(const CancelToken& cancel, std::string_view sessionId, const VideoCreateRequest& request);
  Result<VideoTaskStatus> VideoGetTask(const CancelToken& cancel, std::string_view sessionId, std::string_view taskId);
  quarnel::Status VideoCancelTask(const CancelToken& cancel, std::string_view sessionId, std::string_view taskId);
  // Trial generations. The token is the application's: it ends running trials at shutdown.
  Result<AIBridgeSmokeTest> StartFeatureSmokeTest(const CancelToken& app, std::string_view feature);
  Result<AIBridgeSmokeTest> GetFeatureSmokeTest(std::string_view id);
  Result<AIBridgeSmokeTest> CancelFeatureSmokeTest(std::string_view id);
  // Tests shorten the inline image limit with this; set before any call.
  void setImageLimitsForTesting(ImageCallLimits limits) { imageLimits_ = limits; }

  // Media inputs of the app as data URLs, under the configured size limit.
  Result<std::vector<std::string>> resolveAIMediaInputs(std::string_view appId, const std::vector<AIMediaInput>& inputs);

 private:
  struct Session {
    std::string appId;
    SystemTime createdAt;
  };

  Result<std::map<std::string, std::map<std::string, std::string>>> readPermissions() const;
  quarnel::Status writeSecrets(const std::map<std::string, std::string>& secrets) const;
  void removeExpiredSessionsLocked(SystemTime now);
  bool manifestDeclares(std::string_view appId, std::string_view feature, Error* loadError) const;
  int64_t millisSince(SystemTime start) const;
  void runFeatureSmokeTest(std::shared_ptr<SmokeControl> control, std::string id, std::string feature,
                           AIInvocation inv);
  Result<std::string> runImageSmokeTest(const CancelToken& token, const AIInvocation& inv);
  Result<std::string> runTaskSmokeTest(const CancelToken& token, SmokeControl& control, const std::string& id,
                                       bool model3d, const AIInvocation& inv);
  void cancelSmokeProviderTask(const std::string& taskId, const AIInvocation& inv);
  bool waitForSmokePoll(const std::stop_token& stop);
  void updateSmokeTestProgress(const std::string& id, int64_t progress, std::string_view messageKey);
  void finishSmokeTest(const std::string& id, std::string_view status, int64_t progress, std::string_view resultPath,
                       std::string_view message, std::string_view messageKey, const Error* err);
  void pruneSmokeTestsLocked(SystemTime now);
  // Starts fn on a worker of smokeWorkers_; the caller holds smokeMu_.
  void startSmokeWorkerLocked(std::function<void(std::stop_token)> fn);
  // Joins and drops the workers whose task has returned; the caller holds smokeMu_.
  void reapSmokeWorkersLocked();
  // A task's status read through `fetch`; the provider is marked verified once the task's output is
  // kept, failing when the call or the task fails.
  template <class TaskStatus>
  Result<TaskStatus> getTask(const CancelToken& cancel, std::string_view sessionId, std::string_view feature,
                             std::string_view notDeclared, std::string_view taskId,
                             Result<TaskStatus> (*fetch)(const GeneratedStore&, const CancelToken&, std::string_view,
                                                         const AIInvocation&));
  quarnel::Status cancelTask(const CancelToken& cancel, std::string_view sessionId, std::string_view feature,
                             std::string_view notDeclared, std::string_view taskId);
  std::string nowUTC() const;

  // Constant after construction.
  const std::string baseDir_;
  const std::string dir_;                     // <base>/ai_bridge, made by the engine
  packages::PackageManager* const packages_;  // not owned
  Clock* const clock_;
  const std::shared_ptr<const BridgeSealingSecret> sealing_;
  const std::string apiBaseURL_;

  ImageCallLimits imageLimits_;

  // Owns its own synchronization (usageMu and the index).
  UsageLog usage_;

  mutable std::mutex mu_;  // sessions_ and once_
  std::map<std::string, Session> sessions_;               // guarded by mu_
  std::map<std::string, std::set<std::string>> once_;     // guarded by mu_

  std::mutex configMu_;       // each read-modify-write of config.json
  std::mutex smokeMu_;        // smokeTests_ and smokeWorkers_
  std::mutex secretsMu_;      // each read-modify-write of secrets.json
  std::mutex permissionsMu_;  // each read-modify-write of permissions.json
  std::map<std::string, AIBridgeSmokeTestState> smokeTests_;  // guarded by smokeMu_

  // Last, so that the trial tasks are stopped and joined before anything they use goes. A
  // worker whose task has returned is joined and dropped by the next start, status read or
  // cancel of any trial (reapSmokeWorkersLocked), so finished trials keep no thread.
  std::list<SmokeWorker> smokeWorkers_;  // guarded by smokeMu_
};

}  // namespace quarnel::ai_bridge
