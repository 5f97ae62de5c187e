// The dispatcher of the seven cloud model tools: the CallTool of the logical cloud provider.
// Listing and describing services answer at once; request and save_output start connector
// jobs; job_get, job_wait and job_cancel read, wait for and cancel those jobs, only among the
// cloud jobs of the caller's Canvas.
#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "connectors/cloud/cloud_outputs.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"
#include "connectors/tool_arguments.h"

namespace quarnel::connectors {

namespace {

constexpr int kDefaultWaitSeconds = 30;
constexpr int kMaxWaitSeconds = 60;
constexpr std::chrono::milliseconds kWaitTick{100};
constexpr std::string_view kLifecycle =
    "Each request job tracks one HTTP request. Use the query example for remote progress; save_output writes the "
    "final artifact. Never execute cURL text or reveal credentials.";

// {"ok", "job", "nextAction" while the job is queued or running}.
Result<json> jobAnswer(const CanvasConnectorJob& job, bool timedOut = false) {
  json result = {{"ok", !job.Error.has_value()}, {"job", canvasConnectorJobExactJSON(job)}};
  if (job.unfinished()) {
    result["nextAction"] = {{"tool", "cx_cloudmodels__job_wait"},
                            {"arguments", {{"jobId", job.ID}, {"timeoutSeconds", kDefaultWaitSeconds}}}};
  }
  if (timedOut) result["timedOut"] = true;
  return canvasSSHResultJSON(result);
}

int waitSeconds(int64_t requested) {
  if (requested < 1) return kDefaultWaitSeconds;
  if (requested > kMaxWaitSeconds) return kMaxWaitSeconds;
  return static_cast<int>(requested);
}

class cloudDispatch {
 public:
  cloudDispatch(canvasConnectorManager& manager, const canvasConnectorCallContext& ctx,
                CanvasConnectorToolCallContext project)
      : m_(manager), ctx_(ctx), project_(std::move(project)) {}

  Result<json> run(std::string_view name, std::string_view args) {
    if (name == "service_list") return canvasSSHResultJSON({{"services", cloudServiceAgentRoutes(m_.Snapshot())}});
    if (name == "service_describe") return describe(args);
    if (name == "request") {
      auto input = cloudRequestInputFromJSON(args);
      if (!input) return Fail(input.error());
      auto job = m_.startCloudRequest(project_.CanvasID, project_.ProjectID, project_.ProjectName,
                                      project_.ProjectRoot, *input);
      if (!job) return Fail(job.error());
      return jobAnswer(*job);
    }
    if (name == "save_output") {
      auto input = cloudSaveOutputInputFromJSON(args);
      if (!input) return Fail(input.error());
      auto job = m_.startCloudSaveOutput(project_.CanvasID, project_.ProjectID, project_.ProjectName,
                                         project_.ProjectRoot, *input);
      if (!job) return Fail(job.error());
      return jobAnswer(*job);
    }
    if (name == "job_get" || name == "job_wait" || name == "job_cancel") return jobAction(name, args);
    return Fail("云端服务工具不存在");
  }

 private:
  Result<json> describe(std::string_view args) {
    argDecoder d(args);
    const std::string serviceID = d.str("serviceId");
    if (!d.ok()) return Fail(d.error());
    auto service = m_.cloudService(serviceID);
    if (!service) return Fail(service.error());
    const json& config = service->CloudConfig;
    json instructions = "";
    json examples = json::array();
    if (config.is_object()) {
      if (auto it = config.find("instructions"); it != config.end() && it->is_string()) instructions = *it;
      if (auto it = config.find("examples"); it != config.end() && it->is_array()) examples = *it;
    }
    return canvasSSHResultJSON({{"serviceId", service->InstanceID},
                       {"name", service->DisplayName},
                       {"description", service->MachineDescription},
                       {"instructions", std::move(instructions)},
                       {"examples", std::move(examples)},
                       {"lifecycle", kLifecycle}});
  }

  Result<json> jobAction(std::string_view action, std::string_view args) {
    argDecoder d(args);
    const std::string jobID = d.str("jobId");
    const int64_t requested = d.integer("timeoutSeconds");
    if (!d.ok()) return Fail(d.error());
    auto& jobs = m_.jobs();
    if (!jobs.Get(kCloudConnectorID, project_.CanvasID, jobID)) return Fail("当前 Canvas 中没有这个任务");
    if (action == "job_cancel") jobs.Cancel(kCloudConnectorID, project_.CanvasID, jobID);
    const bool wait = action == "job_wait";
    // The wait runs on the manager's clock: one look per tick until the bound, the caller's
    // context ending it early. Looking once more after the last tick answers a job that
    // ended just then as ended rather than timed out.
    Clock& clock = m_.clock();
    const SystemTime deadline = clock.Now() + std::chrono::seconds(waitSeconds(requested));
    for (;;) {
      auto job = jobs.Get(kCloudConnectorID, project_.CanvasID, jobID);
      if (!job) return Fail("任务不存在");
      if (!wait || !job->unfinished()) return jobAnswer(*job);
      const SystemTime now = clock.Now();
      if (now >= deadline) return jobAnswer(*job, true);
      // The call's end (stop or deadline) gives the context's own error.
      if (ctx_.cancel.Done()) return Fail(ctx_.cancel.Err());
      const Duration step = std::min<Duration>(std::chrono::duration_cast<Duration>(kWaitTick), deadline - now);
      if (!clock.SleepFor(step, ctx_.cancel.stop_token()) || ctx_.cancel.Done()) return Fail(ctx_.cancel.Err());
    }
  }

  canvasConnectorManager& m_;
  const canvasConnectorCallContext& ctx_;
  const CanvasConnectorToolCallContext project_;
};

}  // namespace

Result<json> canvasCloudProvider::CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                                           std::string_view arguments) {
  if (!logical_) return Fail("物理服务不直接暴露 Agent 工具");
  // A blank Canvas id would match the jobs of every Canvas: the call needs a whole project.
  auto project = canvasConnectorToolCallContextFrom(ctx);
  if (!project) return Fail(project.error());
  return cloudDispatch(*manager_, ctx, *project).run(name, arguments);
}

}  // namespace quarnel::connectors
