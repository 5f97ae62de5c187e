/*
 * Carries adapter calls into a remote view and shapes what goes in and what comes out.
 * platformAutomationOperation serializes the payload, makes the native call and tells an answer
 * from an error code by a leading "{". automationAnswer produces text of that same form, either a
 * JSON object or a bare code. The other helpers decide which page an adapter may work on, wrap a
 * script as a function, wipe payload strings and provide a pause that can be cancelled.
 */
#include "webapps/automation/remote_automation.h"

#include <algorithm>

#include "base/secret_bytes.h"
#include "webapps/automation/mdac_payload.h"
#include "webapps/remote/native.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::automation {

namespace {

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
  if (!start(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}


}  // namespace

// Descends through arrays and objects and overwrites string values in place; object keys are not
// touched.
void wipeJSONStrings(json& j) {
  if (j.is_string()) {
    WipeBytes(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) wipeJSONStrings(item);
  }
}

ordered_json mdacResultJSON(const MDACResult& r) {
  ordered_json out = ordered_json::object();
  out["ok"] = r.OK;
  if (!r.Code.empty()) out["code"] = r.Code;
  ordered_json fields = ordered_json::array();
  for (const auto& f : r.Fields) fields.push_back(ordered_json{{"field", f.Field}, {"status", f.Status}});
  out["fields"] = std::move(fields);
  out["filled"] = r.Filled;
  out["manualRequired"] = r.ManualRequired;
  return out;
}

bool automationPageAllowed(std::string_view adapterId, std::string_view url, std::string_view configURL,
                           const std::vector<std::string>& allowedOrigins) {
  if (adapterId == kFormPrefillAdapter) {
    // The empty test matters because an empty address would equal an empty configURL. The page
    // must match the configured address exactly and also pass the origin list.
    return !url.empty() && url == configURL && remote::remoteAllows(allowedOrigins, url);
  }
  // This adapter is bound to its one fixed page, so configURL and allowedOrigins play no part.
  if (adapterId == kMDACAdapter) return mdacRegistrationURL(url, true);
  return false;
}

std::optional<std::string> automationFunction(const std::string& script, const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  std::string params;
  for (const auto& [key, value] : payload.items()) {
    // Keys become source text as parameter names, so a key that is not a plain ASCII identifier
    // refuses the whole payload.
    if (!identifier(key)) return std::nullopt;
    if (!params.empty()) params += ", ";
    params += key;
  }
  // The line break before the closing brace keeps a line comment at the script's end from
  // swallowing it.
  return "async function (" + params + ") {\n" + script + "\n}";
}

std::string automationAnswer(const Result<json>& reply) {
  if (!reply || reply->contains("exceptionDetails")) return kBrowserOperationFailed;
  // A reply without "result" is read as an empty object and so fails the type test below.
  const json& result = reply->contains("result") ? (*reply)["result"] : json::object();
  if (result.value("type", "") != "object" || result.contains("subtype") || !result.contains("value") ||
      !result["value"].is_object()) {
    return kBrowserOperationFailed;
  }
  std::string text;
  try {
    // Strict mode throws on invalid UTF-8 instead of replacing it, and the answer then counts as
    // failed.
    text = result["value"].dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return kBrowserOperationFailed;
  }
  if (text.size() > kAutomationResultLimit) return kBrowserResultInvalid;
  return text;
}

Result<std::string> platformAutomationOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                                const std::string& adapterId, const std::string& script,
                                                const json& payload) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string text;
  try {
    text = payload.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return Fail(kBrowserPayloadInvalid);
  }
  auto answer = remote::QNRemoteAutomation(viewId, documentId, adapterId, script, text);
  WipeBytes(text);  // the payload may carry the user's values
  if (!answer) return Fail(kBrowserOperationFailed);
  // An answer that arrives after cancellation or the deadline is discarded in favour of the
  // context's error.
  if (ctx.Done()) return Fail(ctx.Err());
  if (!answer->empty() && answer->front() == '{') return std::move(*answer);
  return Fail(*answer);
}

Status mdacPause(const CancelToken& ctx, std::chrono::milliseconds d, Clock& clock) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto wait = std::chrono::duration_cast<Duration>(d);
  bool capped = false;
  // Cuts the wait to the time left: a 200 ms pause with 50 ms remaining sleeps 50 ms, then returns
  // the deadline error.
  if (auto left = ctx.Remaining(); left && std::chrono::duration_cast<Duration>(*left) < wait) {
    wait = std::chrono::duration_cast<Duration>(*left);
    capped = true;
  }
  clock.SleepFor(wait, ctx.stop_token());
  // Tested before the cap, so a cancellation during a shortened wait is reported with the
  // context's own error.
  if (ctx.Stopped()) return Fail(ctx.Err());
  // The deadline came first: its error, whatever clock the wait ran on.
  if (capped) return Fail(kContextDeadlineExceeded);
  return Ok();
}

}  // namespace quarnel::webapps::automation
