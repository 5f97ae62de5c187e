/*
 * Turns request records into JSON bodies for the cloud API and its JSON answers into records,
 * mostly through constant tables that bind each wire key to a struct member. Encoders give a table
 * to WriteJSONRecord or build small bodies by hand. Decoders go through decodeRecord, which reads
 * into a scratch record and hands it over on success; a value of the wrong kind becomes an error
 * text made by mismatch(). Keys go out in table order, and the pull request depends on where
 * certain heartbeat keys stand. The status table serves both directions, while the update record
 * has one table for reading and another for the interface. No state is kept between calls.
 */
#include "cloud/cloud_api_records.h"

#include <fmt/core.h>

#include "base/json_fields.h"
#include "base/strings.h"

namespace quarnel::cloud {

namespace {

// Bears on writing only. A field without it goes out even when empty, so adding or removing it
// changes which keys the receiver sees.
constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;

// Names a JSON value the way Go's encoding/json does in its errors, hence "bool" and not
// "boolean". Integers, unsigned and floating values have separate types in the library and all
// fall to the default, so 3 and 3.5 are both "number".
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// The wire type a field's value (depth 0) or element (1, 2) is read as, in the answers' messages.
const char* wireType(JSONKind kind, int depth) {
  // Depth counts the containers already entered. For a kTextLists field holding {"a": ["x", 5]},
  // the object is read at depth 0, its list at depth 1 and the 5 at depth 2, so the 5 is reported
  // against "string". Kinds without elements ignore the depth, and plain text falls to the
  // default.
  switch (kind) {
    case JSONKind::kBool: return "bool";
    case JSONKind::kInt:
    case JSONKind::kInt64: return "int";
    case JSONKind::kTexts: return depth == 0 ? "[]string" : "string";
    case JSONKind::kTextMap: return depth == 0 ? "map[string]string" : "string";
    case JSONKind::kTextLists: return depth == 0 ? "map[string][]string" : depth == 1 ? "[]string" : "string";
    case JSONKind::kBytes: return "[]byte";
    default: return "string";
  }
}

// Builds the error for a value that can't be read, from the most general case to the most exact.
// The null test on field has to stay first, as the two later cases dereference it; record is used
// in all three and must be set.
Error mismatch(const JSONReadPlace& p, const json& got) {
  if (p.field == nullptr) {
    // No field means the whole value has the wrong kind. An array where a ticket is expected gives
    // "json: cannot unmarshal array into value of type MarketDownloadTicket".
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kindOf(got), p.record->name));
  }
  // Here the kind may be right but the content is not, so the reader's own cause is shown after
  // "record.key: " and the kind of the value is left out.
  if (!p.cause.empty()) return Error(fmt::format("{}.{}: {}", p.record->name, p.field->key, p.cause));
  // A number under filename gives "json: cannot unmarshal number into field
  // MarketDownloadTicket.filename of type string".
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kindOf(got), p.record->name,
                           p.field->key, wireType(p.field->kind, p.depth)));
}

// Shared by all table-driven decoding here, so errors have one form whichever record is read.
constexpr JSONReadRules kRules{&mismatch};

// Decodes one answer record: absent or null is the empty record; out is set only when every
// field read.
template <class Record>
Status decodeRecord(const JSONTable<Record>& table, const json& data, Record& out) {
  // Starts from the record's defaults, so null data replaces whatever out held before with an
  // empty record instead of leaving old values in place.
  Record record;
  if (!data.is_null()) {
    if (auto st = ReadJSONRecord(table, data, record, kRules); !st) return st;
  }
  out = std::move(record);
  return Ok();
}

// ---- Requests ----

using Enable = OfficialMCPEnableRequest;
// device_id and workspace_id carry no omission flag and are written even when empty; in the
// heartbeat table workspace_id does carry one. The rotate-token call sends this table too.
constexpr JSONField kEnableFields[] = {
    JSONFieldOf<&Enable::deviceID>("device_id"),
    JSONFieldOf<&Enable::clientKind>("client_kind", kIfEmpty),
    JSONFieldOf<&Enable::platform>("platform", kIfEmpty),
    JSONFieldOf<&Enable::clientVersion>("client_version", kIfEmpty),
    JSONFieldOf<&Enable::localMCPPort>("local_mcp_port", kIfEmpty),
    JSONFieldOf<&Enable::workspaceID>("workspace_id"),
    JSONFieldOf<&Enable::workspaceType>("workspace_type", kIfEmpty),
    JSONFieldOf<&Enable::workspaceName>("workspace_name", kIfEmpty),
    JSONFieldOf<&Enable::workspaceScope>("workspace_scope", kIfEmpty),
};
constexpr auto kEnable = JSONTableOf<Enable>("OfficialMCPEnableRequest", kEnableFields);

// The pull request writes wait_seconds after the first kHeartbeatHead keys.
using Heartbeat = OfficialMCPHeartbeatRequest;
// Counts device_id through workspace_scope, so device_name is the first key after the split. A key
// added to or taken from that first group needs this number changed as well: with a tenth key
// ahead of workspace_scope and the count still 9, workspace_scope would be written after
// wait_seconds in a pull.
constexpr size_t kHeartbeatHead = 9;
// Used for two bodies: whole by the heartbeat, and in two slices by encodeOfficialMCPPullRequest.
// A key added at the end therefore appears in both, and in a pull it still comes before
// cloud_oauth_capable.
constexpr JSONField kHeartbeatFields[] = {
    JSONFieldOf<&Heartbeat::deviceID>("device_id"),
    JSONFieldOf<&Heartbeat::clientKind>("client_kind", kIfEmpty),
    JSONFieldOf<&Heartbeat::platform>("platform", kIfEmpty),
    JSONFieldOf<&Heartbeat::clientVersion>("client_version", kIfEmpty),
    JSONFieldOf<&Heartbeat::localMCPPort>("local_mcp_port", kIfEmpty),
    JSONFieldOf<&Heartbeat::workspaceID>("workspace_id", kIfEmpty),
    JSONFieldOf<&Heartbeat::workspaceType>("workspace_type", kIfEmpty),
    JSONFieldOf<&Heartbeat::workspaceName>("workspace_name", kIfEmpty),
    JSONFieldOf<&Heartbeat::workspaceScope>("workspace_scope", kIfEmpty),
    JSONFieldOf<&Heartbeat::deviceName>("device_name", kIfEmpty),
    JSONFieldOf<&Heartbeat::os>("os", kIfEmpty),
    JSONFieldOf<&Heartbeat::arch>("arch", kIfEmpty),
    JSONFieldOf<&Heartbeat::officialMCPEnabled>("official_mcp_enabled", kIfEmpty),
    JSONFieldOf<&Heartbeat::localMCPRunning>("local_mcp_running", kIfEmpty),
    JSONFieldOf<&Heartbeat::pullWorkerRunning>("pull_worker_running", kIfEmpty),
    JSONFieldOf<&Heartbeat::currentCanvasAvailable>("current_canvas_available", kIfEmpty),
    JSONFieldOf<&Heartbeat::currentCanvasKind>("current_canvas_kind", kIfEmpty),
    JSONFieldOf<&Heartbeat::activeRequestCount>("active_request_count", kIfEmpty),
    JSONFieldOf<&Heartbeat::pendingApprovalCount>("pending_approval_count", kIfEmpty),
    JSONFieldOf<&Heartbeat::lastLocalErrorCode>("last_local_error_code", kIfEmpty),
    JSONFieldOf<&Heartbeat::heartbeatComplete>("heartbeat_complete", kIfEmpty),
    JSONFieldOf<&Heartbeat::heartbeatAt>("heartbeat_at", kIfEmpty),
};
constexpr auto kHeartbeat = JSONTableOf<Heartbeat>("OfficialMCPHeartbeatRequest", kHeartbeatFields);

using Pull = OfficialMCPPullRequest;
// These two arrays hold the pull request's own keys. They are separate from the heartbeat's
// because their fields are bound to another struct and are written from another object.
constexpr JSONField kPullWaitFields[] = {JSONFieldOf<&Pull::waitSeconds>("wait_seconds", kIfEmpty)};
constexpr JSONField kPullTailFields[] = {JSONFieldOf<&Pull::cloudOAuthCapable>("cloud_oauth_capable", kIfEmpty)};

using Trace = OfficialMCPRespondTrace;
// Nested under "trace" in the respond request, so this table must be defined ahead of
// kRespondFields, which takes its address.
constexpr JSONField kTraceFields[] = {
    JSONFieldOf<&Trace::localStartedAt>("local_started_at", kIfEmpty),
    JSONFieldOf<&Trace::approvalStartedAt>("approval_started_at", kIfEmpty),
    JSONFieldOf<&Trace::approvalFinishedAt>("approval_finished_at", kIfEmpty),
    JSONFieldOf<&Trace::localFinishedAt>("local_finished_at", kIfEmpty),
};
constexpr auto kTrace = JSONTableOf<Trace>("OfficialMCPRespondTrace", kTraceFields);

using Respond = OfficialMCPRespondRequest;
// request_id and status_code are written whatever their value; the rest may be left out. The body
// is bound as bytes and not as text, since raw response bytes need not be valid UTF-8, which a
// JSON string has to be. The trace entry names the table its nested record is written with.
constexpr JSONField kRespondFields[] = {
    JSONFieldOf<&Respond::deviceID>("device_id", kIfEmpty),
    JSONFieldOf<&Respond::clientKind>("client_kind", kIfEmpty),
    JSONFieldOf<&Respond::requestID>("request_id"),
    JSONFieldOf<&Respond::statusCode>("status_code"),
    JSONFieldOf<&Respond::headers>("headers", kIfEmpty),
    JSONBytesFieldOf<&Respond::body>("body", kIfEmpty),
    JSONFieldOf<&Respond::errorMessage>("error_message", kIfEmpty),
    JSONFieldOf<&Respond::durationMs>("duration_ms", kIfEmpty),
    JSONFieldOf<&Respond::errorCode>("error_code", kIfEmpty),
    JSONFieldOf<&Respond::canvasKind>("canvas_kind", kIfEmpty),
    JSONFieldOf<&Respond::promptVersion>("prompt_version", kIfEmpty),
    JSONFieldOf<&Respond::implicitCanvasID>("implicit_canvas_id", kIfEmpty),
    JSONFieldOf<&Respond::approvalRequired>("approval_required", kIfEmpty),
    JSONFieldOf<&Respond::approvalResult>("approval_result", kIfEmpty),
    JSONFieldOf<&Respond::trace>("trace", kIfEmpty, &kTrace),
};
constexpr auto kRespond = JSONTableOf<Respond>("OfficialMCPRespondRequest", kRespondFields);

using Register = phoneBridgeCloudDiscoveryRegisterRequest;
// code, instance_id, port, session_id and token go out even when empty. client_version is filled
// in by RegisterPhoneBridgeCloudDiscovery just before encoding, over anything the caller set.
constexpr JSONField kRegisterFields[] = {
    JSONFieldOf<&Register::code>("code"),
    JSONFieldOf<&Register::instanceID>("instance_id"),
    JSONFieldOf<&Register::deviceName>("device_name", kIfEmpty),
    JSONFieldOf<&Register::deviceType>("device_type", kIfEmpty),
    JSONFieldOf<&Register::host>("host", kIfEmpty),
    JSONFieldOf<&Register::hosts>("hosts", kIfEmpty),
    JSONFieldOf<&Register::port>("port"),
    JSONFieldOf<&Register::sessionID>("session_id"),
    JSONFieldOf<&Register::token>("token"),
    JSONFieldOf<&Register::expiresAt>("expires_at", kIfEmpty),
    JSONFieldOf<&Register::locale>("locale", kIfEmpty),
    JSONFieldOf<&Register::ttlSeconds>("ttl_seconds", kIfEmpty),
    JSONFieldOf<&Register::clientVersion>("client_version", kIfEmpty),
};
constexpr auto kRegister = JSONTableOf<Register>("phoneBridgeCloudDiscoveryRegisterRequest", kRegisterFields);

// What the interface is shown: camelCase keys.
using Update = ClientUpdateInfo;
// Binds the same struct as kUpdateDataFields under other key names. A new member has to be added
// to both tables to travel from the service to the interface. Keys must be used exactly as
// spelled: it is "downloadUrl" but "downloadBaseURL".
constexpr JSONField kUpdateViewFields[] = {
    JSONFieldOf<&Update::platform>("platform"),
    JSONFieldOf<&Update::currentVersion>("currentVersion"),
    JSONFieldOf<&Update::available>("available"),
    JSONFieldOf<&Update::latestVersion>("latestVersion", kIfEmpty),
    JSONFieldOf<&Update::tagText>("tagText", kIfEmpty),
    JSONFieldOf<&Update::title>("title", kIfEmpty),
    JSONFieldOf<&Update::notes>("notes", kIfEmpty),
    JSONFieldOf<&Update::forceUpdate>("forceUpdate", kIfEmpty),
    JSONFieldOf<&Update::publishedAt>("publishedAt", kIfEmpty),
    JSONFieldOf<&Update::downloadURL>("downloadUrl", kIfEmpty),
    JSONFieldOf<&Update::artifactKind>("artifactKind", kIfEmpty),
    JSONFieldOf<&Update::filename>("filename", kIfEmpty),
    JSONFieldOf<&Update::sha256>("sha256", kIfEmpty),
    JSONFieldOf<&Update::size>("size", kIfEmpty),
    JSONFieldOf<&Update::minSupportedVersion>("minSupportedVersion", kIfEmpty),
    JSONFieldOf<&Update::downloadBaseURL>("downloadBaseURL", kIfEmpty),
};
constexpr auto kUpdateView = JSONTableOf<Update>("ClientUpdateInfo", kUpdateViewFields);

// ---- Answers ----

using Ticket = MarketDownloadTicket;
// Read for app and skill tickets alike. It has no omission flags because it is never written, and
// the same goes for the other tables in this part except kStatusFields.
constexpr JSONField kTicketFields[] = {
    JSONFieldOf<&Ticket::downloadURL>("download_url"),
    JSONFieldOf<&Ticket::filename>("filename"),
    JSONFieldOf<&Ticket::packageSHA256>("package_sha256"),
    JSONFieldOf<&Ticket::skillID>("skill_id"),
    JSONFieldOf<&Ticket::name>("name"),
    JSONFieldOf<&Ticket::version>("version"),
    JSONFieldOf<&Ticket::minEngineVersion>("min_engine_version"),
    JSONFieldOf<&Ticket::expiresAt>("expires_at"),
};
constexpr auto kTicket = JSONTableOf<Ticket>("MarketDownloadTicket", kTicketFields);

using Resolve = MarketAppCodeResolveResponse;
// Each _i18n key follows the plain text it belongs to. Both are read into the record, and choosing
// between them is left to whoever shows it.
constexpr JSONField kResolveFields[] = {
    JSONFieldOf<&Resolve::appCodeID>("app_code_id"),
    JSONFieldOf<&Resolve::code>("code"),
    JSONFieldOf<&Resolve::name>("name"),
    JSONFieldOf<&Resolve::nameI18n>("name_i18n"),
    JSONFieldOf<&Resolve::developerName>("developer_name"),
    JSONFieldOf<&Resolve::developerNameI18n>("developer_name_i18n"),
    JSONFieldOf<&Resolve::tagline>("tagline"),
    JSONFieldOf<&Resolve::taglineI18n>("tagline_i18n"),
    JSONFieldOf<&Resolve::description>("description"),
    JSONFieldOf<&Resolve::descriptionI18n>("description_i18n"),
    JSONFieldOf<&Resolve::iconURL>("icon_url"),
    JSONFieldOf<&Resolve::version>("version"),
    JSONFieldOf<&Resolve::minEngineVersion>("min_engine_version"),
    JSONFieldOf<&Resolve::packageURL>("package_url"),
    JSONFieldOf<&Resolve::packageSHA256>("package_sha256"),
    JSONFieldOf<&Resolve::packageSize>("package_size"),
    JSONFieldOf<&Resolve::signatureLabel>("signature_label"),
    JSONFieldOf<&Resolve::signatureLabelI18n>("signature_label_i18n"),
    JSONFieldOf<&Resolve::status>("status"),
};
constexpr auto kResolve = JSONTableOf<Resolve>("MarketAppCodeResolveResponse", kResolveFields);

// Read from the service; written for the interface with the texts from client_kind to message
// left out while empty (reading takes every key alike).
using MCPStatus = OfficialMCPStatus;
// enabled, device_online and everything from transport_mode on are written even when empty, so the
// interface can count on finding them. Because one table serves both directions, renaming a key
// changes what is read from the service as well as what the interface gets.
constexpr JSONField kStatusFields[] = {
    JSONFieldOf<&MCPStatus::enabled>("enabled"),
    JSONFieldOf<&MCPStatus::deviceOnline>("device_online"),
    JSONFieldOf<&MCPStatus::clientKind>("client_kind", kIfEmpty),
    JSONFieldOf<&MCPStatus::serverURL>("server_url", kIfEmpty),
    JSONFieldOf<&MCPStatus::tokenExpiresAt>("token_expires_at", kIfEmpty),
    JSONFieldOf<&MCPStatus::workspaceID>("workspace_id", kIfEmpty),
    JSONFieldOf<&MCPStatus::workspaceType>("workspace_type", kIfEmpty),
    JSONFieldOf<&MCPStatus::workspaceName>("workspace_name", kIfEmpty),
    JSONFieldOf<&MCPStatus::workspaceScope>("workspace_scope", kIfEmpty),
    JSONFieldOf<&MCPStatus::lastCallAt>("last_call_at", kIfEmpty),
    JSONFieldOf<&MCPStatus::lastSeenAt>("last_seen_at", kIfEmpty),
    JSONFieldOf<&MCPStatus::tokenStatus>("token_status", kIfEmpty),
    JSONFieldOf<&MCPStatus::planType>("plan_type", kIfEmpty),
    JSONFieldOf<&MCPStatus::permissionLabel>("permission_label", kIfEmpty),
    JSONFieldOf<&MCPStatus::message>("message", kIfEmpty),
    JSONFieldOf<&MCPStatus::transportMode>("transport_mode"),
    JSONFieldOf<&MCPStatus::healthyChannels>("healthy_channels"),
    JSONFieldOf<&MCPStatus::fallbackActive>("fallback_active"),
    JSONFieldOf<&MCPStatus::activeRequests>("active_requests"),
    JSONFieldOf<&MCPStatus::lastReconnectAt>("last_reconnect_at"),
    JSONFieldOf<&MCPStatus::reconnectCount>("reconnect_count"),
};
constexpr auto kStatus = JSONTableOf<MCPStatus>("OfficialMCPStatus", kStatusFields);

using Bridge = OfficialMCPBridgeRequest;
// The record nested under "request" in a pull's answer, so it has to be defined ahead of
// kPullDataFields. The body is bound as bytes, like the one in the respond request that answers
// it.
constexpr JSONField kBridgeFields[] = {
    JSONFieldOf<&Bridge::id>("id"),
    JSONFieldOf<&Bridge::method>("method"),
    JSONFieldOf<&Bridge::path>("path"),
    JSONFieldOf<&Bridge::query>("query"),
    JSONFieldOf<&Bridge::headers>("headers"),
    JSONBytesFieldOf<&Bridge::body>("body"),
    JSONFieldOf<&Bridge::clientIP>("client_ip"),
    JSONFieldOf<&Bridge::receivedAt>("received_at"),
    JSONFieldOf<&Bridge::deadlineUnixMs>("deadline_unix_ms"),
};
constexpr auto kBridge = JSONTableOf<Bridge>("OfficialMCPBridgeRequest", kBridgeFields);

using PullData = OfficialMCPPullData;
// kNever is spelled out just to reach the third argument, the nested table; it plays no part in
// reading.
constexpr JSONField kPullDataFields[] = {
    JSONFieldOf<&PullData::request>("request", JSONOmit::kNever, &kBridge),
    JSONFieldOf<&PullData::cancelRequestIDs>("cancel_request_ids"),
};
constexpr auto kPullData = JSONTableOf<PullData>("OfficialMCPPullData", kPullDataFields);

using Discovery = phoneBridgeCloudDiscoveryData;
// The answer to both registering and resolving. Its keys are close to those of the register
// request, but it adds protocol and kind and has neither ttl_seconds nor client_version.
constexpr JSONField kDiscoveryFields[] = {
    JSONFieldOf<&Discovery::protocol>("protocol"),
    JSONFieldOf<&Discovery::kind>("kind"),
    JSONFieldOf<&Discovery::code>("code"),
    JSONFieldOf<&Discovery::instanceID>("instance_id"),
    JSONFieldOf<&Discovery::deviceName>("device_name"),
    JSONFieldOf<&Discovery::deviceType>("device_type"),
    JSONFieldOf<&Discovery::host>("host"),
    JSONFieldOf<&Discovery::hosts>("hosts"),
    JSONFieldOf<&Discovery::port>("port"),
    JSONFieldOf<&Discovery::sessionID>("session_id"),
    JSONFieldOf<&Discovery::token>("token"),
    JSONFieldOf<&Discovery::expiresAt>("expires_at"),
    JSONFieldOf<&Discovery::locale>("locale"),
};
constexpr auto kDiscovery = JSONTableOf<Discovery>("phoneBridgeCloudDiscoveryData", kDiscoveryFields);

// The service's snake_case keys for the struct that kUpdateViewFields shows in camelCase. Its text
// members are also listed by hand in decodeClientUpdateData, which trims them.
constexpr JSONField kUpdateDataFields[] = {
    JSONFieldOf<&Update::platform>("platform"),
    JSONFieldOf<&Update::currentVersion>("current_version"),
    JSONFieldOf<&Update::available>("available"),
    JSONFieldOf<&Update::latestVersion>("latest_version"),
    JSONFieldOf<&Update::tagText>("tag_text"),
    JSONFieldOf<&Update::title>("title"),
    JSONFieldOf<&Update::notes>("notes"),
    JSONFieldOf<&Update::forceUpdate>("force_update"),
    JSONFieldOf<&Update::publishedAt>("published_at"),
    JSONFieldOf<&Update::downloadURL>("download_url"),
    JSONFieldOf<&Update::artifactKind>("artifact_kind"),
    JSONFieldOf<&Update::filename>("filename"),
    JSONFieldOf<&Update::sha256>("sha256"),
    JSONFieldOf<&Update::size>("size"),
    JSONFieldOf<&Update::minSupportedVersion>("min_supported_version"),
    JSONFieldOf<&Update::downloadBaseURL>("download_base_url"),
};
// The table's name differs from the struct's and is what errors show: a number under platform
// gives "json: cannot unmarshal number into field clientUpdateData.platform of type string".
constexpr auto kUpdateData = JSONTableOf<Update>("clientUpdateData", kUpdateDataFields);

using Launch = RemoteWebLaunchTicket;
constexpr JSONField kLaunchFields[] = {
    JSONFieldOf<&Launch::ticket>("ticket"),
    JSONFieldOf<&Launch::launchURL>("launch_url"),
    JSONFieldOf<&Launch::expiresAt>("expires_at"),
};
constexpr auto kLaunch = JSONTableOf<Launch>("RemoteWebLaunchTicket", kLaunchFields);

}  // namespace

// Writes the interface's view, not the form the service sends: its output has "latestVersion"
// where decodeClientUpdateData reads "latest_version", so the one can't be fed to the other.
ordered_json ToJSON(const ClientUpdateInfo& i) { return WriteJSONRecord(kUpdateView, i); }

// Uses the table the status was read with, so the interface sees the service's snake_case keys
// here.
ordered_json ToJSON(const OfficialMCPStatus& s) { return WriteJSONRecord(kStatus, s); }

ordered_json encodeMarketDownloadTicketRequest(const std::string& clientVersion) {
  // Starting from an explicit object matters: a default ordered_json is null, so with no version
  // set the body would be "null" instead of "{}".
  ordered_json o = ordered_json::object();
  PutIfSet(o, "client_version", clientVersion);
  return o;
}

ordered_json encodeOfficialMCPEnableRequest(const OfficialMCPEnableRequest& r) { return WriteJSONRecord(kEnable, r); }

ordered_json encodeOfficialMCPDisableRequest(const std::string& deviceID, const std::string& clientKind) {
  ordered_json o = ordered_json::object();
  // Assigned directly so the key is there even for an empty id, as in the enable request;
  // client_kind below is optional.
  o["device_id"] = deviceID;
  PutIfSet(o, "client_kind", clientKind);
  return o;
}

ordered_json encodeOfficialMCPHeartbeatRequest(const OfficialMCPHeartbeatRequest& r) {
  return WriteJSONRecord(kHeartbeat, r);
}

// Interleaves two structs into one flat object. With all values set, keys 1 to 9 are the
// heartbeat's head, 10 is wait_seconds, 11 to 23 are the heartbeat's tail and 24 is
// cloud_oauth_capable. ordered_json keeps the order of insertion, so the order of these calls is
// the order on the wire.
ordered_json encodeOfficialMCPPullRequest(const OfficialMCPPullRequest& r) {
  const std::span<const JSONField> beat(kHeartbeatFields);
  ordered_json o = ordered_json::object();
  // The pointer must be to the struct the fields were bound to: &r.heartbeat for both slices of
  // the heartbeat table, &r for the pull's own keys.
  PutJSONFields(o, beat.first(kHeartbeatHead), &r.heartbeat);
  PutJSONFields(o, kPullWaitFields, &r);
  PutJSONFields(o, beat.subspan(kHeartbeatHead), &r.heartbeat);
  PutJSONFields(o, kPullTailFields, &r);
  return o;
}

ordered_json encodeOfficialMCPRespondRequest(const OfficialMCPRespondRequest& r) {
  return WriteJSONRecord(kRespond, r);
}

ordered_json encodeMarketAppCodeResolveRequest(const std::string& code, const std::string& locale,
                                               const std::string& clientVersion, const std::string& machineID) {
  ordered_json o = ordered_json::object();
  // Written without a test, as ResolveMarketAppCode has already refused a blank code; the other
  // three keys are optional.
  o["code"] = code;
  PutIfSet(o, "locale", locale);
  PutIfSet(o, "client_version", clientVersion);
  PutIfSet(o, "machine_id", machineID);
  return o;
}

ordered_json encodeMarketAppCodeInstallLogRequest(const std::string& appCodeID, const std::string& code,
                                                  const std::string& action, const std::string& result,
                                                  const std::string& reason, const std::string& clientVersion,
                                                  const std::string& machineID) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "app_code_id", appCodeID);
  PutIfSet(o, "code", code);
  // The one key that is always present, matching the single check in
  // RecordMarketAppCodeInstallLog. It stands third so that the optional app_code_id and code come
  // before it.
  o["action"] = action;
  PutIfSet(o, "result", result);
  PutIfSet(o, "reason", reason);
  PutIfSet(o, "client_version", clientVersion);
  PutIfSet(o, "machine_id", machineID);
  return o;
}

ordered_json encodePhoneBridgeCloudDiscoveryRegisterRequest(const phoneBridgeCloudDiscoveryRegisterRequest& r) {
  return WriteJSONRecord(kRegister, r);
}

// instance_id is optional when resolving, so a code alone can be looked up. Revoking writes both
// keys in every case.
ordered_json encodePhoneBridgeCloudDiscoveryResolveRequest(const std::string& code, const std::string& instanceID,
                                                           const std::string& clientVersion) {
  ordered_json o = ordered_json::object();
  o["code"] = code;
  PutIfSet(o, "instance_id", instanceID);
  PutIfSet(o, "client_version", clientVersion);
  return o;
}

ordered_json encodePhoneBridgeCloudDiscoveryRevokeRequest(const std::string& code, const std::string& instanceID) {
  ordered_json o = ordered_json::object();
  o["code"] = code;
  // Direct assignment, unlike in the resolve request: an empty instance id goes out as an empty
  // text and not as a missing key.
  o["instance_id"] = instanceID;
  return o;
}

ordered_json encodeRemoteWebLaunchTicketRequest(const std::string& appID, const std::string& entryURL,
                                                const std::string& deviceID) {
  // A map of texts: its keys go out sorted, which is also this order.
  ordered_json o = ordered_json::object();
  // All three keys are written even when empty. The device id travels under the key
  // device_fingerprint, and a new key has to be put in at its sorted place by hand.
  o["app_id"] = appID;
  o["device_fingerprint"] = deviceID;
  o["entry_url"] = entryURL;
  return o;
}

Status decodeMarketDownloadTicket(const json& data, MarketDownloadTicket& out) {
  return decodeRecord(kTicket, data, out);
}

Status decodeMarketAppCodeResolveResponse(const json& data, MarketAppCodeResolveResponse& out) {
  return decodeRecord(kResolve, data, out);
}

Status decodeOfficialMCPStatus(const json& data, OfficialMCPStatus& out) { return decodeRecord(kStatus, data, out); }

Status decodeOfficialMCPPullData(const json& data, OfficialMCPPullData& out) {
  return decodeRecord(kPullData, data, out);
}

Status decodePhoneBridgeCloudDiscoveryData(const json& data, phoneBridgeCloudDiscoveryData& out) {
  return decodeRecord(kDiscovery, data, out);
}

// Decodes the update answer and trims its texts before handing it over. A text of blanks thereby
// becomes empty, which lets kUpdateView leave it out for the interface.
Status decodeClientUpdateData(const json& data, ClientUpdateInfo& out) {
  // A second scratch record besides the one in decodeRecord: decoding straight into out would let
  // the caller's record hold untrimmed texts for a while.
  ClientUpdateInfo decoded;
  if (auto st = decodeRecord(kUpdateData, data, decoded); !st) return st;
  ClientUpdateInfo& u = decoded;
  // Lists the 13 texts of the 16 fields in kUpdateDataFields; available, forceUpdate and size are
  // not texts. A new text field isn't trimmed until it is added here. The pointers refer to
  // decoded, so the loop changes it in place: " 1.4.0 " becomes "1.4.0".
  for (std::string* text : {&u.platform, &u.currentVersion, &u.latestVersion, &u.tagText, &u.title, &u.notes,
                            &u.publishedAt, &u.downloadURL, &u.artifactKind, &u.filename, &u.sha256,
                            &u.minSupportedVersion, &u.downloadBaseURL}) {
    *text = TrimSpace(*text);
  }
  out = std::move(decoded);
  return Ok();
}

Status decodeRemoteWebLaunchTicket(const json& data, RemoteWebLaunchTicket& out) {
  return decodeRecord(kLaunch, data, out);
}

// Takes the place of a record decoder where the answer's data is ignored. Null and any object
// pass, whatever the object's keys; an array, text, number or bool is refused, so calls without a
// result still notice an answer of the wrong kind.
Status decodeUnusedAnswer(const json& data) {
  if (data.is_null() || data.is_object()) return Ok();
  // The doubled braces are fmt's escape for literal ones. An array gives "json: cannot unmarshal
  // array into value of type map[string]interface {}".
  return Fail(fmt::format("json: cannot unmarshal {} into value of type map[string]interface {{}}", kindOf(data)));
}

}  // namespace quarnel::cloud
