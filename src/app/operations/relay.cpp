// The hosted MCP relay's operations on the application object and their bindings.
#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "canvas/service/bootstrap.h"
#include "cloud/cloud_api_records.h"
#include "engine/engine.h"
#include "relay/relay.h"

namespace quarnel::app {

namespace {

// The status record as the interface receives it (binding answers are plain JSON objects, so
// its keys come out sorted).
json officialMCPStatusJSON(const cloud::OfficialMCPStatus& s) { return json::parse(cloud::ToJSON(s).dump()); }

// Turns a relay answer into the operation's answer: an error passes through unchanged, a record is
// converted to JSON.
Result<json> statusAnswer(Result<cloud::OfficialMCPStatus> r) {
  if (!r) return Fail(r.error());
  return officialMCPStatusJSON(*r);
}

// The counterpart of statusAnswer for the calls that answer a whole canvas bootstrap.
Result<json> bootstrapAnswer(Result<canvas::CanvasBootstrap> r) {
  if (!r) return Fail(r.error());
  json j;
  to_json(j, *r);
  return j;
}

}  // namespace

// The relay is built on first use. Threads arriving together wait for the one construction, and if
// it throws, the next call tries again. The callbacks hold this object, so the relay must not use
// them after it is gone.
relay::OfficialMCPRelay& App::officialMCP() {
  std::call_once(officialMCPOnce_, [this] {
    relay::OfficialMCPHost host;
    host.requireEngine = [this] { return requireEngine(); };
    // The engine is read under its mutex and returned by value; the lock is released on return, so
    // the relay does not hold it while working with the engine.
    host.currentEngine = [this] {
      std::lock_guard lock(engineMu_);
      return engine_;
    };
    host.logWarning = [this](std::string_view m) { logWarning(m); };
    officialMCP_ = std::make_unique<relay::OfficialMCPRelay>(std::move(host));
  });
  return *officialMCP_;
}

// Like the operations below, it ensures the engine first; on failure the relay is not touched or
// even built.
Result<json> App::CanvasGetOfficialMCPStatus(std::string_view kind) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return statusAnswer(officialMCP().GetStatus(kind));
}

Result<json> App::CanvasEnableOfficialMCP(std::string_view kind) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return statusAnswer(officialMCP().Enable(kind));
}

// Takes no kind, unlike enabling.
Result<json> App::CanvasDisableOfficialMCP() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return statusAnswer(officialMCP().Disable());
}

Result<json> App::CanvasRotateOfficialMCPToken(std::string_view kind) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return statusAnswer(officialMCP().RotateToken(kind));
}

// Answers a bootstrap, not a status, as restarting does.
Result<json> App::CanvasWarmOfficialMCPForPrompt() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return bootstrapAnswer(officialMCP().WarmForPrompt());
}

Result<json> App::CanvasRestartActiveMCPService(std::string_view kind) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return bootstrapAnswer(officialMCP().RestartActiveService(kind));
}

// The callbacks capture this object, which must outlive the table. Each kind string lives only for
// its call, so the string_view made from it must not be kept.
void App::bindOfficialMCPOperations(OperationTable& b) {
  bindOperation<std::string>(b, "CanvasGetOfficialMCPStatus",
                             [this](const std::string& kind) { return CanvasGetOfficialMCPStatus(kind); });
  bindOperation<std::string>(b, "CanvasEnableOfficialMCP",
                             [this](const std::string& kind) { return CanvasEnableOfficialMCP(kind); });
  bindOperation<>(b, "CanvasDisableOfficialMCP", [this] { return CanvasDisableOfficialMCP(); });
  bindOperation<std::string>(b, "CanvasRotateOfficialMCPToken",
                             [this](const std::string& kind) { return CanvasRotateOfficialMCPToken(kind); });
  bindOperation<>(b, "CanvasWarmOfficialMCPForPrompt", [this] { return CanvasWarmOfficialMCPForPrompt(); });
  bindOperation<std::string>(b, "CanvasRestartActiveMCPService",
                             [this](const std::string& kind) { return CanvasRestartActiveMCPService(kind); });
}

}  // namespace quarnel::app
