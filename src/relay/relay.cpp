#include "relay/relay.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "base/device_id.h"
#include "base/host_platform.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/pending_counts.h"
#include "cloud/account_token.h"
#include "engine/engine.h"

namespace quarnel::relay {

using cloud::OfficialMCPStatus;
using canvas::CanvasBootstrap;

// ---- Pure rules ----

OfficialMCPDeviceInfo currentOfficialMCPDeviceInfo() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the text stays
  // terminated even when the name is cut. If the call fails, the name stays empty and the other
  // fields are still filled.
  std::array<char, HOST_NAME_MAX + 1> name{};
  OfficialMCPDeviceInfo info;
  if (::gethostname(name.data(), name.size() - 1) == 0) info.name = name.data();
  info.platform = HostOS();
  info.arch = HostArch();
  return info;
}

// Blank input means chatgpt, so callers may pass no kind at all. " Gemini " gives "gemini"; any
// other word fails, and the error quotes it as typed apart from outer spaces.
Result<std::string> normalizeOfficialMCPClientKind(std::string_view kind) {
  const std::string trimmed = TrimSpace(kind);
  const std::string lower = ToLower(trimmed);
  if (lower.empty()) return std::string("chatgpt");
  if (lower == "chatgpt" || lower == "gemini") return lower;
  return Fail(fmt::format("不支持的 MCP 客户端类型: {}", trimmed));
}

// This does not validate: an unknown kind also shows as ChatGPT, so run the kind through
// normalizeOfficialMCPClientKind first where that matters.
std::string officialMCPClientDisplayName(std::string_view kind) {
  return ToLower(TrimSpace(kind)) == "gemini" ? "Gemini" : "ChatGPT";
}

std::string resolveOfficialMCPDeviceIDHint(const std::vector<std::string>& candidates) {
  return resolveDeviceIDHint(candidates);
}

// The port in use beats the preferred one: CurrentPort 0 with PreferredPort 9000 gives 9000, and
// the default applies only when neither is positive. The cloud is told this port and replays go to
// it, so both must keep using this one rule.
int officialMCPLocalPort(const mcp::CanvasMCPConfig& config) {
  if (config.CurrentPort > 0) return config.CurrentPort;
  if (config.PreferredPort > 0) return config.PreferredPort;
  return kOfficialMCPDefaultPort;
}

std::string officialMCPWorkspaceType(const canvas::CanvasProject& project) {
  return firstNonEmptyString({project.projectType, project.kind});
}

int countOfficialMCPPendingApprovals(const canvas::CanvasProject& project) {
  return static_cast<int>(canvas_tools::canvasPendingPatchCount(project.pendingPatchProposals) +
                          canvas_tools::canvasPendingImageEditCount(project.pendingImageProposals) +
                          canvas_tools::canvasPendingResultCount(project.pendingResultProposals));
}

std::string officialMCPTimeText(SystemTime t) { return FormatRFC3339Nano(t); }

Result<cloud::OfficialMCPEnableRequest> buildOfficialMCPEnableRequest(const std::string& deviceID,
                                                                      const std::string& clientKind,
                                                                      const OfficialMCPDeviceInfo& device,
                                                                      const CanvasBootstrap& bootstrap) {
  // Enabling needs a current project with a non-blank id, because the request binds the connection
  // to that workspace. The heartbeat, by contrast, goes out without a project.
  if (!bootstrap.currentProject || TrimSpace(bootstrap.currentProject->id).empty()) return Fail(kOfficialMCPNoCanvas);
  const canvas::CanvasProject& project = *bootstrap.currentProject;
  cloud::OfficialMCPEnableRequest req;
  req.deviceID = deviceID;
  req.clientKind = clientKind;
  req.platform = TrimSpace(device.platform);
  req.clientVersion = QUARNEL_VERSION;
  req.localMCPPort = officialMCPLocalPort(bootstrap.mcpConfig);
  req.workspaceID = TrimSpace(project.id);
  req.workspaceType = officialMCPWorkspaceType(project);
  req.workspaceName = TrimSpace(project.name);
  req.workspaceScope = kOfficialMCPWorkspaceScope;
  return req;
}

cloud::OfficialMCPHeartbeatRequest buildOfficialMCPHeartbeatRequest(const std::string& deviceID,
                                                                    const OfficialMCPDeviceInfo& device,
                                                                    const CanvasBootstrap& bootstrap,
                                                                    int activeRequests,
                                                                    const std::string& lastErrorCode, SystemTime now) {
  cloud::OfficialMCPHeartbeatRequest req;
  req.deviceID = deviceID;
  req.clientKind = "chatgpt";
  req.platform = TrimSpace(device.platform);
  req.clientVersion = QUARNEL_VERSION;
  req.localMCPPort = officialMCPLocalPort(bootstrap.mcpConfig);
  req.deviceName = TrimSpace(device.name);
  req.os = "linux";
  req.arch = TrimSpace(device.arch);
  // A blank architecture is sent as amd64, so the field never goes out empty.
  if (req.arch.empty()) req.arch = "amd64";
  req.officialMCPEnabled = bootstrap.mcpConfig.OfficialEnabled;
  req.localMCPRunning = bootstrap.mcpStatus.LocalRunning;
  req.pullWorkerRunning = true;
  req.activeRequestCount = activeRequests;
  req.lastLocalErrorCode = lastErrorCode;
  req.heartbeatComplete = true;
  req.heartbeatAt = FormatRFC3339NanoUTC(now);
  // Without a current project the workspace fields, the canvas flag and the approval count keep
  // the request's defaults.
  if (bootstrap.currentProject) {
    const canvas::CanvasProject& project = *bootstrap.currentProject;
    req.workspaceID = TrimSpace(project.id);
    req.workspaceType = officialMCPWorkspaceType(project);
    req.workspaceScope = kOfficialMCPWorkspaceScope;
    req.currentCanvasAvailable = true;
    req.currentCanvasKind = req.workspaceType;
    req.pendingApprovalCount = countOfficialMCPPendingApprovals(project);
  }
  return req;
}

// Locally saved values win over the cloud's, but only while the status is enabled, so a disabled
// status is not dressed up with an old address. This matters when the cloud answers with a masked
// URL, which persistStatusForClient refuses to save over the full one.
OfficialMCPStatus mergeLocalOfficialMCPStatus(OfficialMCPStatus status, const mcp::CanvasMCPConfig& config) {
  if (!status.enabled) return status;
  if (std::string url = TrimSpace(config.OfficialServerURL); !url.empty()) status.serverURL = url;
  if (std::string exp = TrimSpace(config.OfficialTokenExpiresAt); !exp.empty()) status.tokenExpiresAt = exp;
  return status;
}

// The code is looked for in the lower-cased error text. Disable and waitForDisabled read this
// error as "already off" and not as a failure.
bool isOfficialMCPDisabledError(const Error& err) {
  return ToLower(err.text()).find("official_mcp_not_enabled") != std::string::npos;
}

bool isOfficialMCPRequestGoneError(const Error& err) {
  return ToLower(err.text()).find("official_mcp_request_not_found") != std::string::npos;
}

// A missing or unreadable stamp counts as due, so a damaged config leads to a heartbeat and not to
// silence. With a stamp of 10:00 the next one is due from 11:00 exactly, not at 10:59.
bool officialMCPHeartbeatDue(SystemTime now, const mcp::CanvasMCPConfig& config) {
  const std::string stamp = TrimSpace(config.OfficialLastReachableAt);
  if (stamp.empty()) return true;
  auto at = ParseRFC3339(stamp);
  if (!at) return true;
  return now - *at >= std::chrono::hours(1);
}

// The 30-second gap comes before the force test, so even a forced heartbeat 10 s after the last
// attempt is refused. Force only overrides the hourly rule.
bool officialMCPHeartbeatRequestAllowed(std::optional<SystemTime> lastAttempt, SystemTime now, bool force,
                                        const mcp::CanvasMCPConfig& config) {
  if (lastAttempt && now - *lastAttempt < std::chrono::seconds(30)) return false;
  if (force) return true;
  return officialMCPHeartbeatDue(now, config);
}

// ---- Replay ----

std::string normalizeOfficialMCPLocalPath(std::string_view path) {
  // Keeps every replay under /mcp: "tools" becomes "/tools" and then "/mcp/tools". The prefix test
  // includes the slash, so "/mcpx" does not pass as a path below /mcp and becomes "/mcp/mcpx".
  std::string p = TrimSpace(path);
  if (p.empty() || p == "/") return "/mcp";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p == "/mcp" || HasPrefix(p, "/mcp/")) return p;
  return "/mcp" + p;
}

// Used for both the request and the response of a replay. Host, length and connection headers
// describe one single hop, and copying them would contradict the message the next hop builds for
// itself. Entries must be lower case, because the name is lowered before the search; the empty
// entry drops blank names.
bool shouldSkipForwardedOfficialMCPHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSkipped = {
      "",        "te",         "host",           "trailer",           "upgrade",
      "connection", "content-length", "proxy-connection", "transfer-encoding", "x-quarnel-cloud-oauth-validated"};
  const std::string n = ToLower(TrimSpace(name));
  return std::find(kSkipped.begin(), kSkipped.end(), n) != kSkipped.end();
}

// Returns the first value of the first matching header that has values; an entry with an empty
// list is passed over, so another spelling of the name can still match. An absent header and a
// blank one both give "".
std::string officialMCPHeaderValue(const cloud::HeaderMap& headers, std::string_view name) {
  const std::string want = TrimSpace(name);
  for (const auto& [key, values] : headers) {
    if (values.empty() || !EqualFold(TrimSpace(key), want)) continue;
    return TrimSpace(values.front());
  }
  return "";
}

bool officialMCPLocalToolNeedsCanvasID(std::string_view toolName) {
  static constexpr std::array<std::string_view, 14> kPrefixes = {
      "read_", "write_",   "mkdir_",   "move_", "copy_",     "delete_", "chmod_",
      "import_", "download_", "extract_", "run_",  "propose_", "apply_",  "add_generated_"};
  const std::string name = TrimSpace(toolName);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return HasPrefix(name, p); });
}

// Tells whether a tool call relies on the current canvas without naming one.
// {"params":{"name":"run_x","arguments":{}}} gives toolName "run_x" and implicitCanvas true; a
// canvasId among the arguments makes it false. A body that is not a JSON object, a batch array
// included, gives the default result.
OfficialMCPRequestInspection inspectOfficialMCPBridgeRequest(std::string_view body) {
  OfficialMCPRequestInspection out;
  // With exceptions switched off, malformed JSON comes back as a discarded value and does not
  // throw.
  json message = json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return out;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return out;
  if (auto name = params->find("name"); name != params->end() && name->is_string()) {
    out.toolName = TrimSpace(name->get<std::string>());
  }
  bool hasCanvasID = false;
  if (auto args = params->find("arguments"); args != params->end() && args->is_object()) {
    // Only the presence of the key counts; a null or empty canvasId still makes the canvas
    // explicit.
    hasCanvasID = args->contains("canvasId");
  }
  out.implicitCanvas = officialMCPLocalToolNeedsCanvasID(out.toolName) && !hasCanvasID;
  return out;
}

std::string officialMCPCanvasKind(const CanvasBootstrap& bootstrap) {
  if (!bootstrap.currentProject) return "";
  return officialMCPWorkspaceType(*bootstrap.currentProject);
}

// Classifies by wording, so the messages built in forwardOfficialMCPToLocal must keep "deadline
// exceeded" and "context canceled"; both end as GATEWAY_TIMEOUT. A null error gives "", which
// clears the stored code when passed to setLastErrorCode.
std::string officialMCPLocalProxyErrorCode(const Error* err) {
  if (err == nullptr) return "";
  const std::string text = ToLower(err->text());
  if (text.find("response too large") != std::string::npos) return "RESPONSE_TOO_LARGE";
  if (text.find("connection refused") != std::string::npos) return "LOCAL_MCP_NOT_RUNNING";
  if (text.find("deadline exceeded") != std::string::npos || text.find("context canceled") != std::string::npos) {
    return "GATEWAY_TIMEOUT";
  }
  return "TOOL_EXECUTION_FAILED";
}

namespace {

// "content-type" → "Content-Type".
std::string canonicalHeaderName(std::string_view name) {
  std::string out = TrimSpace(name);
  bool upper = true;
  // A letter is raised at the start and after each hyphen, and lowered elsewhere: "x-API-key"
  // gives "X-Api-Key". Only ASCII letters are touched, whatever the locale.
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

constexpr auto kReplayTimeout = std::chrono::seconds(90);

}  // namespace

// Any HTTP status from the local server, errors included, is a successful result here. Fail is
// kept for a missing local token, an oversized body, a time-out, a cancel or a transport error.
Result<OfficialMCPLocalResponse> forwardOfficialMCPToLocal(const CancelToken& ctx, const CanvasBootstrap& bootstrap,
                                                           const cloud::OfficialMCPBridgeRequest& request) {
  const int port = officialMCPLocalPort(bootstrap.mcpConfig);
  const std::string path = normalizeOfficialMCPLocalPath(request.path);
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (std::string query = TrimSpace(request.query); !query.empty()) url += "?" + query;
  std::string method = TrimSpace(request.method);
  if (method.empty()) method = "POST";

  // The server's event stream never ends: holding a worker for it would end as a time-out
  // after 90 s. MCP clients read 405 as "this server offers no event stream".
  // Methods are compared without regard to case: the HTTP client sends them upper-cased.
  if (EqualFold(method, "GET") && (path == "/mcp" || path == "/mcp/gemini")) {
    // The refusal is an ordinary response, so the caller gets a 405 to pass on and not a local
    // error code.
    OfficialMCPLocalResponse refused;
    refused.status = 405;
    refused.headers["Allow"] = {"POST, DELETE"};
    return refused;
  }

  // Only the value "1", after trimming, marks the request as validated.
  const bool validated = officialMCPHeaderValue(request.headers, kOfficialMCPValidatedHeader) == "1";
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = request.body;
  for (const auto& [name, values] : request.headers) {
    // The relayed mark is not copied from the incoming headers; the code sets its own value once
    // the loop is done.
    if (shouldSkipForwardedOfficialMCPHeader(name) || EqualFold(TrimSpace(name), kOfficialMCPRelayedHeader)) continue;
    const std::string canonical = canonicalHeaderName(name);
    for (const std::string& v : values) {
      // A line break would start another header line of the local request.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
      // Add and not Set, because one name may carry several values and each must be kept.
      req.headers.Add(canonical, v);
    }
  }
  // A validated request carries the local server's own token in place of the Authorization it
  // arrived with, so this has to come after the copy loop. Without a local token the replay ends
  // before anything is sent. An unvalidated request keeps its own Authorization.
  if (validated) {
    const std::string token = TrimSpace(bootstrap.mcpConfig.Token);
    if (token.empty()) return Fail(kOfficialMCPTokenUnavailable);
    req.headers.Set("Authorization", "Bearer " + token);
  }
  req.headers.Set(kOfficialMCPRequestIDHeader, TrimSpace(request.id));
  // A relayed request is never a local one, whatever its Host says.
  req.headers.Set(kOfficialMCPRelayedHeader, "1");

  const CancelToken limited = ctx.WithTimeout(kReplayTimeout);
  // The dereference relies on WithTimeout having set a deadline. The rest is cut to whole
  // milliseconds, so 0.4 ms left counts as zero and fails here without opening a connection.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limited.deadline() -
                                                                    CancelToken::Clock::now());
  if (left <= std::chrono::milliseconds(0)) {
    return Fail(fmt::format("{} {}: context deadline exceeded", method, quote(url)));
  }
  req.timeout = left;
  req.stop = limited.stop_token();
  // A redirect goes back to the caller as it is, so the replay does not leave the local server on
  // its own.
  req.follow_redirects = false;
  req.no_proxy = true;

  std::string body;
  bool tooLarge = false;
  auto resp = net::DoStreamingRequest(req, [&](std::string_view chunk) {
    // One byte more than the limit may be stored, which tells a body of exactly the limit from a
    // longer one. With a limit of 10 and 8 bytes held, room is 3: a chunk of 5 adds 3, the size
    // becomes 11 and reading stops. As the body never grows past limit + 1, the subtraction cannot
    // wrap.
    const size_t room = kOfficialMCPMaxLocalBody + 1 - body.size();
    body.append(chunk.data(), std::min(room, chunk.size()));
    if (body.size() > kOfficialMCPMaxLocalBody) {
      tooLarge = true;
      return false;
    }
    return true;
  });
  if (!resp) {
    const Error& err = resp.error();
    // Asked before the error text is read, since a cancelled transfer may surface with any
    // wording. It is the caller's token and not the limited one, so that running out of the 90 s
    // is not taken for a cancel.
    if (ctx.Stopped()) {
      return Fail(Error(fmt::format("{} {}: context canceled", method, quote(url))).WithCause(err));
    }
    // The HTTP client's time-out wordings are rewritten to "context deadline exceeded", the phrase
    // officialMCPLocalProxyErrorCode looks for.
    const std::string text = ToLower(err.text());
    if (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos) {
      return Fail(Error(fmt::format("{} {}: context deadline exceeded", method, quote(url))).WithCause(err));
    }
    return Fail(err);
  }
  if (tooLarge) return Fail(kOfficialMCPResponseTooLarge);
  OfficialMCPLocalResponse out;
  out.status = resp->status;
  for (const auto& [name, value] : resp->headers.fields()) {
    if (shouldSkipForwardedOfficialMCPHeader(name)) continue;
    // Repeated response headers, such as several Set-Cookie lines, are gathered under one name in
    // the order they came.
    out.headers[name].push_back(value);
  }
  out.body = std::move(body);
  return out;
}

// ---- The relay's control state ----

OfficialMCPRelay::OfficialMCPRelay(OfficialMCPHost host) : host_(std::move(host)) {}

void OfficialMCPRelay::logAgent(std::string_view message) {
  const std::string m = TrimSpace(message);
  if (m.empty() || !host_.logWarning) return;
  host_.logWarning("[official-mcp-agent] " + m);
}

// Both steps are needed: the flag keeps the wake for an agent that is not waiting yet, and the
// stop request breaks off a wait already under way.
void OfficialMCPRelay::wakeAgent() {
  std::lock_guard lock(agentMu_);
  wakePending_ = true;
  if (wakeListener_) wakeListener_->request_stop();
}

// Call this before waiting. True means a wake had already arrived: it is used up, the listener is
// not stored, and the caller should not wait. Test and store share one lock, so no wake can slip
// in between.
bool OfficialMCPRelay::armWake(std::shared_ptr<std::stop_source> listener) {
  std::lock_guard lock(agentMu_);
  if (std::exchange(wakePending_, false)) return true;
  wakeListener_ = std::move(listener);
  return false;
}

// The pending flag is left alone, so a wake that ended the wait can still be collected with
// takeWake.
void OfficialMCPRelay::disarmWake() {
  std::lock_guard lock(agentMu_);
  wakeListener_.reset();
}

bool OfficialMCPRelay::takeWake() {
  std::lock_guard lock(agentMu_);
  return std::exchange(wakePending_, false);
}

// Clamped at zero: a surplus -1 at a count of 0 leaves 0, so the heartbeat never reports a
// negative number.
void OfficialMCPRelay::adjustActiveRequests(int delta) {
  std::lock_guard lock(responseMu_);
  activeRequests_ = std::max(0, activeRequests_ + delta);
}

void OfficialMCPRelay::setLastErrorCode(std::string_view code) {
  std::lock_guard lock(responseMu_);
  lastErrorCode_ = TrimSpace(code);
}

int OfficialMCPRelay::activeRequests() {
  std::lock_guard lock(responseMu_);
  return activeRequests_;
}

std::string OfficialMCPRelay::lastErrorCode() {
  std::lock_guard lock(responseMu_);
  return lastErrorCode_;
}

// Forgets the last attempt, so the 30-second gap does not swallow the next heartbeat. The lock is
// the one heartbeat holds throughout, so this waits for a heartbeat in progress.
void OfficialMCPRelay::clearHeartbeatAttempt() {
  std::lock_guard lock(heartbeatMu_);
  heartbeatAttempt_.reset();
}

// ---- Contexts ----

namespace {


}  // namespace

Result<OfficialMCPRelay::CanvasRef> OfficialMCPRelay::requireCanvas() {
  auto eng = host_.requireEngine();
  if (!eng) return Fail(eng.error());
  if (!*eng || !(*eng)->Canvas) return Fail("Canvas 服务尚未初始化");
  CanvasRef ref;
  // The raw pointer is read before the engine pointer is moved from. The reference then holds the
  // engine as well, which keeps it alive while the service is in use.
  ref.service = (*eng)->Canvas.get();
  ref.engine = std::move(*eng);
  return ref;
}

// Fills in what a cloud call needs and leaves the bootstrap at its default; clientContext and
// runtimeClientContext add that part.
Result<OfficialMCPClientContext> OfficialMCPRelay::authClientContext() {
  auto eng = host_.requireEngine();
  if (!eng) return Fail(eng.error());
  OfficialMCPClientContext ctx;
  ctx.client = cloud::CloudAPIClient::OfficialMCPClient((*eng)->Cloud);
  if (!ctx.client) return Fail("云服务客户端尚未初始化");
  ctx.token = cloud::cloudAccountToken();
  ctx.device = currentOfficialMCPDeviceInfo();
  ctx.deviceID = resolveOfficialMCPDeviceIDHint({installationDeviceID()});
  return ctx;
}

Result<OfficialMCPClientContext> OfficialMCPRelay::clientContext() {
  auto ctx = authClientContext();
  if (!ctx) return ctx;
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  ctx->bootstrap = std::move(*bootstrap);
  return ctx;
}

// Same as clientContext, except that the bootstrap comes from the MCP runtime snapshot and not
// from GetBootstrap.
Result<OfficialMCPClientContext> OfficialMCPRelay::runtimeClientContext() {
  auto ctx = authClientContext();
  if (!ctx) return ctx;
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto snapshot = (*canvas)->GetMCPRuntimeSnapshot();
  if (!snapshot) return Fail(snapshot.error());
  ctx->bootstrap = snapshot->Bootstrap();
  return ctx;
}

// Never reports an error: with no engine, no Canvas or a failed read the caller gets a default
// bootstrap and cannot tell these cases apart.
CanvasBootstrap OfficialMCPRelay::currentBootstrap() {
  std::shared_ptr<engine::Engine> eng = host_.currentEngine ? host_.currentEngine() : nullptr;
  if (!eng || !eng->Canvas) return {};
  auto b = eng->Canvas->GetBootstrap();
  return b ? std::move(*b) : CanvasBootstrap{};
}

// ---- Local rules ----

Result<CanvasBootstrap> OfficialMCPRelay::syncGuardrails(bool relayOn) {
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto config = (*canvas)->mcpServer().GetMCPConfig();
  if (!config) return Fail(config.error());
  // The config is read fresh and changed in place, so unrelated settings survive the save.
  // Switching on also enables the local server and turns off the custom and Cloudflare ways.
  // Switching off clears only this one flag: it neither brings those back nor disables the local
  // server.
  config->OfficialEnabled = relayOn;
  if (relayOn) {
    config->Enabled = true;
    config->CustomEnabled = false;
    config->CloudflareEnabled = false;
  }
  return (*canvas)->mcpServer().SaveMCPConfig(std::move(*config));
}

Result<CanvasBootstrap> OfficialMCPRelay::ensureProxyServer() {
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  if (!bootstrap->mcpConfig.Enabled) {
    auto config = (*canvas)->mcpServer().GetMCPConfig();
    if (!config) return Fail(config.error());
    config->Enabled = true;
    bootstrap = (*canvas)->mcpServer().SaveMCPConfig(std::move(*config));
    if (!bootstrap) return Fail(bootstrap.error());
  }
  // After a save, this looks at the bootstrap the save returned, so a server that is already
  // running is not restarted a second time.
  if (bootstrap->mcpStatus.LocalRunning) return bootstrap;
  return (*canvas)->mcpServer().RestartMCPServer();
}

Result<OfficialMCPRelay::Reconciled> OfficialMCPRelay::reconcile(const CanvasBootstrap& bootstrap,
                                                                 const OfficialMCPStatus& status) {
  const mcp::CanvasMCPConfig& cfg = bootstrap.mcpConfig;
  Reconciled out{false, bootstrap, status};
  auto guard = [&](bool on) -> Status {
    auto b = syncGuardrails(on);
    if (!b) return Fail(b.error());
    out.bootstrap = std::move(*b);
    return Ok();
  };
  // The user's own service wins: even if the cloud says enabled, the result says disabled and
  // offline, and the official flag is saved as off.
  if (cfg.CustomEnabled && !cfg.OfficialEnabled) {
    out.status.enabled = false;
    out.status.deviceOnline = false;
    if (auto st = guard(false); !st) return Fail(st.error());
    return out;
  }
  if (status.enabled) {
    out.active = true;
    // The config is saved only if it differs from what syncGuardrails(true) would demand of these
    // three flags.
    if (cfg.OfficialEnabled && cfg.Enabled && !cfg.CustomEnabled) return out;
    if (auto st = guard(true); !st) return Fail(st.error());
    return out;
  }
  // A cloud "off" alone does not clear the local flag: the relay stays active while the returned
  // status still says disabled. Disable is what clears the flag.
  if (cfg.OfficialEnabled) {
    out.active = true;
    return out;
  }
  if (auto st = guard(false); !st) return Fail(st.error());
  return out;
}

Status OfficialMCPRelay::persistStatusForClient(std::string_view kind, const OfficialMCPStatus& status) {
  auto k = normalizeOfficialMCPClientKind(kind);
  if (!k) return Fail(k.error());
  // The config fields written here hold a single address and expiry, kept for chatgpt. A gemini
  // status returns Ok unsaved, since it would overwrite them.
  if (*k != "chatgpt") return Ok();
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto config = (*canvas)->mcpServer().GetMCPConfig();
  if (!config) return Fail(config.error());
  if (status.enabled) {
    const std::string url = TrimSpace(status.serverURL);
    // A masked address is the service's display form, never the address itself.
    if (!url.empty() && url.find("******") == std::string::npos) config->OfficialServerURL = url;
    // A blank expiry leaves the saved one in place, as a blank address does above.
    if (std::string exp = TrimSpace(status.tokenExpiresAt); !exp.empty()) config->OfficialTokenExpiresAt = exp;
  }
  auto saved = (*canvas)->mcpServer().SaveMCPConfig(std::move(*config));
  if (!saved) return Fail(saved.error());
  return Ok();
}

void OfficialMCPRelay::markHeartbeatSuccess(SystemTime at) {
  std::shared_ptr<engine::Engine> eng = host_.currentEngine ? host_.currentEngine() : nullptr;
  if (!eng || !eng->Canvas) return;
  // A failed save is only logged, because the cloud has already answered and the caller's
  // operation has succeeded.
  if (auto st = eng->Canvas->mcpServer().MarkOfficialMCPReachable(at); !st) {
    logAgent("mark official MCP reachable failed: " + st.error().text());
  }
}

// ---- Heartbeat ----

Result<CanvasBootstrap> OfficialMCPRelay::heartbeat(const CancelToken& ctx, const OfficialMCPClientContext& context,
                                                    bool force) {
  // Held across the cloud call, so a second caller waits and then meets the 30-second rule. The
  // lock order is heartbeatMu_ first, then responseMu_; keep it in new code.
  std::lock_guard lock(heartbeatMu_);
  const SystemTime now = clock_->Now();
  // A heartbeat that is not allowed yet is no failure: the caller gets its own bootstrap back
  // unchanged.
  if (!officialMCPHeartbeatRequestAllowed(heartbeatAttempt_, now, force, context.bootstrap.mcpConfig)) {
    return context.bootstrap;
  }
  // Recorded before the call, so a failed attempt also starts the 30-second gap.
  heartbeatAttempt_ = now;
  int active = 0;
  std::string lastCode;
  {
    // Count and code are copied under one lock so that they belong together. It is released before
    // the cloud call, which may take up to 20 s and would otherwise block the request workers'
    // updates.
    std::lock_guard response(responseMu_);
    active = activeRequests_;
    lastCode = lastErrorCode_;
  }
  const cloud::OfficialMCPHeartbeatRequest body =
      buildOfficialMCPHeartbeatRequest(context.deviceID, context.device, context.bootstrap, active, lastCode, now);
  const CancelToken limited = ctx.WithTimeout(std::chrono::seconds(20));
  auto status = context.client->HeartbeatOfficialMCPContext(&limited, context.token, body);
  if (!status) return Fail(status.error());
  auto reconciled = reconcile(context.bootstrap, *status);
  if (!reconciled) return Fail(reconciled.error());
  std::string kind = TrimSpace(reconciled->status.clientKind);
  if (kind.empty()) kind = "chatgpt";
  if (auto st = persistStatusForClient(kind, reconciled->status); !st) return Fail(st.error());
  // The clock is read again because the call may have taken seconds; the stamp should tell when
  // the cloud was reached, not when the attempt began.
  if (reconciled->status.enabled) markHeartbeatSuccess(clock_->Now());
  return std::move(reconciled->bootstrap);
}

// ---- Interface operations ----

Result<OfficialMCPStatus> OfficialMCPRelay::GetStatus(std::string_view kind) {
  auto k = normalizeOfficialMCPClientKind(kind);
  if (!k) return Fail(k.error());
  auto ctx = clientContext();
  if (!ctx) return Fail(ctx.error());
  auto status = ctx->client->GetOfficialMCPStatus(ctx->token, ctx->deviceID, *k);
  if (!status) return Fail(status.error());
  // Asking for the status can therefore change the saved config, not just read it.
  auto reconciled = reconcile(ctx->bootstrap, *status);
  if (!reconciled) return Fail(reconciled.error());
  if (*k == "chatgpt") return mergeLocalOfficialMCPStatus(reconciled->status, ctx->bootstrap.mcpConfig);
  return reconciled->status;
}

Result<OfficialMCPStatus> OfficialMCPRelay::switchOn(std::string_view kind, bool rotate) {
  auto k = normalizeOfficialMCPClientKind(kind);
  if (!k) return Fail(k.error());
  auto ctx = clientContext();
  if (!ctx) return Fail(ctx.error());
  // Enabling is refused while the custom service is on, since syncGuardrails(true) would switch it
  // off unasked. A token rotation skips this test.
  if (!rotate && ctx->bootstrap.mcpConfig.CustomEnabled) return Fail(kOfficialMCPCustomOn);
  auto body = buildOfficialMCPEnableRequest(ctx->deviceID, *k, ctx->device, ctx->bootstrap);
  if (!body) return Fail(body.error());
  // The local server is up before the cloud hears of the connection, so that requests bridged
  // right away find a listener.
  if (auto server = ensureProxyServer(); !server) return Fail(server.error());
  auto status = rotate ? ctx->client->RotateOfficialMCPToken(ctx->token, *body)
                       : ctx->client->EnableOfficialMCP(ctx->token, *body);
  if (!status) return Fail(status.error());
  // The official flag is set only once the cloud has agreed; after a cloud error it stays as it
  // was.
  if (auto guard = syncGuardrails(true); !guard) return Fail(guard.error());
  if (auto st = persistStatusForClient(*k, *status); !st) return Fail(st.error());
  markHeartbeatSuccess(clock_->Now());
  wakeAgent();
  return status;
}

Result<OfficialMCPStatus> OfficialMCPRelay::Enable(std::string_view kind) { return switchOn(kind, false); }

Result<OfficialMCPStatus> OfficialMCPRelay::RotateToken(std::string_view kind) { return switchOn(kind, true); }

Result<OfficialMCPStatus> OfficialMCPRelay::Disable() {
  auto ctx = clientContext();
  if (!ctx) return Fail(ctx.error());
  OfficialMCPStatus answer;
  auto status = ctx->client->DisableOfficialMCP(ctx->token, ctx->deviceID, "");
  if (status) {
    answer = std::move(*status);
  } else if (!isOfficialMCPDisabledError(status.error())) {
    return Fail(status.error());
  }
  if (auto guard = syncGuardrails(false); !guard) return Fail(guard.error());
  return answer;
}

Result<CanvasBootstrap> OfficialMCPRelay::WarmForPrompt() {
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  // With the official connection off there is nothing to warm, and the bootstrap goes back without
  // a cloud call.
  if (!bootstrap->mcpConfig.OfficialEnabled) return bootstrap;
  auto ctx = clientContext();
  if (!ctx) return Fail(ctx.error());
  auto server = ensureProxyServer();
  if (!server) return Fail(server.error());
  // The heartbeat reports LocalRunning and the port from the bootstrap, so it must see the state
  // after the server was started.
  ctx->bootstrap = std::move(*server);
  auto beat = heartbeat(CancelToken(), *ctx, true);
  if (!beat) return Fail(beat.error());
  wakeAgent();
  return beat;
}

Status OfficialMCPRelay::waitForDisabled(const OfficialMCPClientContext& context, const std::vector<std::string>& kinds,
                                         Duration timeout) {
  // A zero or negative timeout means 6 s.
  if (timeout < Duration(1)) timeout = std::chrono::seconds(6);
  const SystemTime deadline = clock_->Now() + timeout;
  for (;;) {
    bool allOff = true;
    for (const std::string& kind : kinds) {
      auto status = context.client->GetOfficialMCPStatus(context.token, context.deviceID, kind);
      // An error other than "not enabled" counts as still on, so a network fault leads to another
      // round and not to a false success.
      const bool off = status ? !status->enabled : isOfficialMCPDisabledError(status.error());
      if (!off) allOff = false;
    }
    if (allOff) return Ok();
    // Tested after the poll, so the cloud is asked at least once even if the deadline has passed.
    if (clock_->Now() >= deadline) return Fail(kOfficialMCPDisableTimedOut);
    (void)clock_->SleepFor(std::chrono::milliseconds(200), std::stop_token());
  }
}

Result<CanvasBootstrap> OfficialMCPRelay::restartOfficialService(std::string_view kind) {
  auto ctx = clientContext();
  if (!ctx) return Fail(ctx.error());
  // The enabled kinds are noted before Disable, because afterwards the cloud could no longer tell
  // which ones to bring back. If none is found, the requested kind is used.
  std::vector<std::string> kinds;
  for (const char* k : {"chatgpt", "gemini"}) {
    auto status = ctx->client->GetOfficialMCPStatus(ctx->token, ctx->deviceID, k);
    if (status && status->enabled) kinds.emplace_back(k);
  }
  if (kinds.empty()) kinds.emplace_back(kind);

  auto off = Disable();
  if (!off) return Fail(Error(fmt::format("关闭官方 MCP 失败: {}", off.error().text())).WithCause(off.error()));
  if (off->enabled) return Fail(kOfficialMCPNotFullyOff);
  // Enabling starts only when the cloud reports every noted kind as off, so that an old "enabled"
  // status cannot pass for a successful restart.
  if (auto st = waitForDisabled(*ctx, kinds, std::chrono::seconds(6)); !st) return Fail(st.error());
  for (const std::string& k : kinds) {
    auto on = Enable(k);
    if (!on) {
      return Fail(Error(fmt::format("重新开启 {} 官方 MCP 失败: {}", officialMCPClientDisplayName(k), on.error().text()))
                      .WithCause(on.error()));
    }
    if (!on->enabled) return Fail(fmt::format("{} 官方 MCP 未恢复为开启状态", officialMCPClientDisplayName(k)));
  }
  // Without this, an attempt made less than 30 s ago would make WarmForPrompt return without
  // asking the cloud, and the check would prove nothing.
  clearHeartbeatAttempt();
  auto warmed = WarmForPrompt();
  if (!warmed) {
    return Fail(Error(fmt::format("官方 MCP 已重新开启，但连接健康检查失败: {}", warmed.error().text()))
                    .WithCause(warmed.error()));
  }
  if (!(warmed->mcpConfig.OfficialEnabled && warmed->mcpStatus.LocalRunning &&
        warmed->mcpStatus.ConnectionMode == "official_managed_bridge")) {
    return Fail(kOfficialMCPNotRecovered);
  }
  // The cloud is asked once more, because Enable's answers date from before the heartbeat and
  // cannot show that the connections lasted.
  for (const std::string& k : kinds) {
    auto status = ctx->client->GetOfficialMCPStatus(ctx->token, ctx->deviceID, k);
    if (!status) {
      return Fail(Error(fmt::format("无法确认 {} 官方 MCP 的重启结果: {}", officialMCPClientDisplayName(k),
                                    status.error().text()))
                      .WithCause(status.error()));
    }
    if (!status->enabled) return Fail(fmt::format("{} 官方 MCP 重启后仍未启用", officialMCPClientDisplayName(k)));
  }
  return warmed;
}

Result<CanvasBootstrap> OfficialMCPRelay::RestartActiveService(std::string_view kind) {
  // Held for the whole restart, so a second request waits and cannot switch things off while the
  // first is switching them on.
  std::lock_guard lock(restartMu_);
  auto k = normalizeOfficialMCPClientKind(kind);
  if (!k) return Fail(k.error());
  auto canvas = requireCanvas();
  if (!canvas) return Fail(canvas.error());
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  const mcp::CanvasMCPConfig& cfg = bootstrap->mcpConfig;
  if (cfg.OfficialEnabled) return restartOfficialService(*k);
  // Leftover settings count too: with both flags off, a saved PublicURL alone still selects the
  // custom restart before the plain local one.
  const bool customConfigured = cfg.CustomEnabled || cfg.CloudflareEnabled ||
                                !TrimSpace(cfg.CustomConnectionTransport).empty() ||
                                !TrimSpace(cfg.PublicURL).empty() || !TrimSpace(cfg.CustomGeminiPublicURL).empty();
  if (customConfigured) return restartCustomService(canvas->engine, *k);
  if (cfg.Enabled) {
    auto restarted = (*canvas)->mcpServer().RestartMCPServer();
    if (!restarted) return restarted;
    // A restart that returns without error is not enough; the server must also report that it is
    // running.
    if (!restarted->mcpStatus.LocalRunning) return Fail(kOfficialMCPLocalNotListening);
    return restarted;
  }
  return Fail(kOfficialMCPNothingToRestart);
}

}  // namespace quarnel::relay
