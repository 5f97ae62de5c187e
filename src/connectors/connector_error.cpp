/*
 * Carries structured connector errors through the ordinary Error type and turns errors into a
 * code, a message and a recoverable flag. The structured fields travel as JSON in a record placed
 * in the cause chain, so they survive wrapping by callers; the as... functions find the record and
 * rebuild the fields. classifyCanvasConnectorError trusts such records first, then the error's
 * kind, and only then searches its text. canvasConnectorErrorDetails builds the JSON answer on top
 * of that classification.
 */
#include "connectors/connector_error.h"

#include <array>

#include "base/cancel.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// Codes of the records riding in a cause chain; not upper-case, so no caller mistakes them
// for a vocabulary code.
constexpr std::string_view kConnectorRecord = "quarnel.record:connector-error";
constexpr std::string_view kTrustRecord = "quarnel.record:ssh-host-key-trust";
constexpr std::string_view kMismatchRecord = "quarnel.record:ssh-host-key-mismatch";

// An error that carries `payload` under `kind`, with the real cause behind it.
Error recordError(std::string_view kind, const json& payload, const std::optional<Error>& cause) {
  // The payload is stored as the message text, so a reader has to parse it again. The real cause
  // hangs below the record and stays reachable through the chain.
  Error rec(std::string(kind), EncodeJSON(payload, -1));
  if (cause) rec.WithCause(*cause);
  return rec;
}

// The payload of the first record of `kind` in the chain, and the error holding it.
const Error* findRecord(const Error& err, std::string_view kind) {
  return err.Find([&](const Error& e) { return e.code() == kind; });
}

std::string errorLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

bool errorContains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (errorContains(haystack, n)) return true;
  }
  return false;
}

}  // namespace

// Falls back from the message to the cause's text and then to the code, so an error made with a
// code alone still shows something.
std::string canvasConnectorError::text() const {
  std::string msg = TrimSpace(Message);
  if (!msg.empty()) return msg;
  if (Cause) return Cause->text();
  return TrimSpace(Code);
}

// Builds the chain error, record, cause. The outer error shows text(), while the record keeps the
// raw Message, so a text borrowed from the cause does not come back as the message when the record
// is read.
Error canvasConnectorError::toError() const {
  ordered_json payload;
  payload["code"] = Code;
  payload["message"] = Message;
  payload["connectorId"] = ConnectorID;
  payload["recoverable"] = Recoverable;
  // Left out when null, so that asCanvasConnectorError can tell "no details" from details that
  // were set.
  if (!Details.is_null()) payload["details"] = Details;
  Error e(Code, text(), Recoverable);
  e.WithCause(recordError(kConnectorRecord, json(payload), Cause));
  return e;
}

Error newCanvasConnectorError(std::string_view code, std::string_view message,
                              std::string_view instanceID, bool recoverable,
                              std::optional<Error> cause) {
  canvasConnectorError rec;
  rec.Code = TrimSpace(code);
  rec.Message = TrimSpace(message);
  rec.ConnectorID = errorLowerID(instanceID);
  rec.Recoverable = recoverable;
  // An empty cause is dropped; otherwise text() would pick its blank text over the code.
  if (cause && !cause->empty()) rec.Cause = std::move(cause);
  return rec.toError();
}

Error newCanvasConnectorAccessLevelError(std::string_view instanceID, std::string_view toolName,
                                         std::string_view currentAccessLevel) {
  std::string tool = TrimSpace(toolName);
  // File management is the level for tools that match neither test below. "server.exec" must match
  // in full, while "server.apps." is a prefix, so "server.apps.list" needs application_management.
  std::string required = "file_management";
  if (tool == "server.exec") {
    required = "full_server_access";
  } else if (HasPrefix(tool, "server.apps.")) {
    required = "application_management";
  }
  std::string current = TrimSpace(currentAccessLevel);
  if (current.empty()) current = "read_only";
  canvasConnectorError rec;
  rec.Code = code::kAccessLevelInsufficient;
  rec.Message = "当前 SSH 访问权限不允许调用该工具";
  rec.ConnectorID = errorLowerID(instanceID);
  rec.Recoverable = true;
  rec.Details = json{{"tool", tool}, {"required", required}, {"current", current}};
  return rec.toError();
}

// The reverse of toError. It gives nullopt when the chain has no record or the payload is not a
// JSON object. value() throws on a field of another type, so the types read here must stay in step
// with those toError writes.
std::optional<canvasConnectorError> asCanvasConnectorError(const Error& err) {
  const Error* rec = findRecord(err, kConnectorRecord);
  if (!rec) return std::nullopt;
  auto payload = ParseJSON(rec->message());
  if (!payload || !payload->is_object()) return std::nullopt;
  canvasConnectorError out;
  const json& p = *payload;
  out.Code = p.value("code", "");
  out.Message = p.value("message", "");
  out.ConnectorID = p.value("connectorId", "");
  out.Recoverable = p.value("recoverable", false);
  if (auto it = p.find("details"); it != p.end()) out.Details = *it;
  if (rec->cause()) out.Cause = *rec->cause();
  return out;
}

// The sentence is for people; the fingerprint is also kept in a record, so code gets it back
// without cutting it out of the text.
Error canvasSSHHostKeyTrustError(std::string_view fingerprint) {
  std::string fp(fingerprint);
  Error e("首次连接需要确认 SSH 主机指纹: " + fp);
  e.WithCause(recordError(kTrustRecord, json{{"fingerprint", fp}}, std::nullopt));
  return e;
}

// `expected` is the saved fingerprint and `actual` the one the host shows now; swapping them would
// reverse the message and the record alike.
Error canvasSSHHostKeyMismatchError(std::string_view expected, std::string_view actual) {
  std::string exp(expected), act(actual);
  Error e("SSH 主机指纹已变化；已保存 " + exp + "，当前 " + act + "。为防止中间人攻击，连接已拒绝");
  e.WithCause(recordError(kMismatchRecord, json{{"expected", exp}, {"actual", act}}, std::nullopt));
  return e;
}

std::optional<std::string> asCanvasSSHHostKeyTrustError(const Error& err) {
  const Error* rec = findRecord(err, kTrustRecord);
  if (!rec) return std::nullopt;
  auto p = ParseJSON(rec->message());
  if (!p || !p->is_object()) return std::nullopt;
  // A record without the field gives "", which still counts as a trust error; nullopt means there
  // is no readable record.
  return p->value("fingerprint", "");
}

std::optional<canvasSSHHostKeyMismatch> asCanvasSSHHostKeyMismatchError(const Error& err) {
  const Error* rec = findRecord(err, kMismatchRecord);
  if (!rec) return std::nullopt;
  auto p = ParseJSON(rec->message());
  if (!p || !p->is_object()) return std::nullopt;
  return canvasSSHHostKeyMismatch{p->value("expected", ""), p->value("actual", "")};
}

// Goes from the surest evidence to the weakest: connector record, host key records, timeout,
// network error, words in the text, fallback code. A null or empty error gives a default
// classification.
canvasConnectorClassification classifyCanvasConnectorError(const Error* err,
                                                            std::string_view fallbackCode) {
  if (err == nullptr || err->empty()) return {};
  auto fallback = [&] { return firstNonEmptyString({fallbackCode, code::kCallFailed}); };
  if (auto rec = asCanvasConnectorError(*err)) {
    // A record with a blank code takes the fallback code, but keeps its own text and recoverable
    // flag.
    return {firstNonEmptyString({rec->Code, fallbackCode, code::kCallFailed}), rec->text(),
            rec->Recoverable};
  }
  if (auto fp = asCanvasSSHHostKeyTrustError(*err)) {
    // The message is rebuilt from the record, so words added by wrapping errors do not show up in
    // it.
    return {code::kSSHHostTrustRequired, "首次连接需要确认 SSH 主机指纹: " + *fp, true};
  }
  if (auto mm = asCanvasSSHHostKeyMismatchError(*err)) {
    return {code::kSSHHostKeyMismatch,
            "SSH 主机指纹已变化；已保存 " + mm->Expected + "，当前 " + mm->Actual +
                "。为防止中间人攻击，连接已拒绝",
            true};
  }
  const std::string text = TrimSpace(err->text());
  // Tested before the network check and the text rules, so a timeout whose text mentions ssh or
  // sftp is still reported as a timeout.
  if (isDeadlineExceeded(*err)) return {code::kTimeout, text, true};
  if (err->IsNetworkError()) return {code::kSSHTCPUnreachable, text, true};

  // Used for matching only; the returned message keeps its case. The search words below must
  // therefore be in lower case.
  const std::string t = ToLower(text);
  struct Rule {
    bool match;
    const char* code;
  };
  // The first match in array order wins, so the order is part of the rule. "SSH 凭据配置无效" has both
  // "配置" and "凭据" and becomes kSSHInvalidConfig, because that row comes before the credential row;
  // "sftp tool not found" becomes kToolNotFound for the same reason.
  const std::array<Rule, 10> rules{{
      {errorContains(t, "full access"), code::kFullAccessRequired},
      {containsAny(t, {"ssh tcp", "connection refused", "no route to host"}), code::kSSHTCPUnreachable},
      {containsAny(t, {"权限不允许", "access level"}), code::kAccessLevelInsufficient},
      {containsAny(t, {"未连接", "not connected"}), code::kNotConnected},
      {errorContains(t, "工具不存在") || (errorContains(t, "tool") && errorContains(t, "not found")), code::kToolNotFound},
      {containsAny(t, {"unable to authenticate", "认证失败", "no supported methods remain", "ssh 私钥解析失败"}),
       code::kSSHAuthFailed},
      {errorContains(t, "sftp"), code::kSSHSFTPUnavailable},
      {errorContains(t, "ssh") && containsAny(t, {"配置", "主机地址", "用户名", "端口"}), code::kSSHInvalidConfig},
      {errorContains(t, "凭据"), code::kSSHCredentialMissing},
      {errorContains(t, "命令"), code::kSSHCommandFailed},
  }};
  for (const auto& r : rules) {
    if (r.match) return {r.code, text, true};
  }
  // Unlike the text rules, an unrecognised error is reported as not recoverable.
  return {fallback(), text, false};
}

json canvasConnectorErrorDetails(const Error& err, std::string_view instanceID,
                                 std::string_view fallbackCode) {
  auto c = classifyCanvasConnectorError(&err, fallbackCode);
  std::string id = errorLowerID(instanceID);
  json out = {{"code", c.code}, {"message", c.message}, {"connectorId", id}, {"recoverable", c.recoverable}};
  if (auto rec = asCanvasConnectorError(err); rec && rec->Details.is_object()) {
    // The record's details are merged at the top level and replace a field of the same name. An
    // access level error adds tool, required and current this way.
    for (auto it = rec->Details.begin(); it != rec->Details.end(); ++it) out[it.key()] = it.value();
  }
  static constexpr std::array<std::string_view, 6> kSettingsCodes = {
      code::kSSHPathNotAllowed, code::kSSHHostKeyMismatch, code::kSSHHostTrustRequired,
      code::kSSHApplicationNotAllowed, code::kManifestRefreshFailed, code::kAccessLevelInsufficient};
  // Compares the classified code, so an error recognised just by its text gets the action too. It
  // runs after the merge, so this action replaces a "suggestedAction" from the details.
  for (auto k : kSettingsCodes) {
    if (c.code == k) {
      out["suggestedAction"] = {{"type", "open_connector_settings"}, {"connectorId", id}};
      break;
    }
  }
  return out;
}

}  // namespace quarnel::connectors
