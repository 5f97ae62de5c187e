/*
 * Builds coded bridge failures and reads them back out of wrapped errors; message, code and record
 * all rest on the same lookup, findAIBridgeError, so they describe the same error of a chain.
 */
#include "ai_bridge/ai_error.h"

#include "ai_bridge/config.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

Error aiError(std::string_view code, std::string_view message) {
  return Error(std::string(code), std::string(message));
}

const Error* findAIBridgeError(const Error& err) {
  return err.Find([](const Error& e) { return HasPrefix(e.code(), "AI_"); });
}

std::string aiBridgeErrorText(const AIBridgeError& e) {
  if (TrimSpace(e.message).empty()) return e.code;
  return e.code + ": " + e.message;
}

std::string aiErrorMessage(const Error& err) {
  if (err.empty()) return "";
  if (const Error* e = findAIBridgeError(err)) return e->message();
  return err.text();
}

std::string aiErrorCode(const Error& err) {
  // Failures without an "AI_" code are reported under this general code, so a caller can count on
  // a code being there even for a plain system or network error.
  if (const Error* e = findAIBridgeError(err)) return e->code();
  return "AI_PROVIDER_ERROR";
}

AIBridgeError toAIBridgeError(const Error& err) { return {aiErrorCode(err), aiErrorMessage(err)}; }

ordered_json toJSON(const AIBridgeError& e) {
  ordered_json o = ordered_json::object();
  o["code"] = e.code;
  o["message"] = e.message;
  return o;
}

Error aiBridgeFeatureOperationError(std::string_view feature, std::string_view operation, const Error& err) {
  if (err.empty()) return Error();
  const std::string prefix = TrimSpace(AIBridgeFeatureLabel(feature) + " " + TrimSpace(operation));
  if (const Error* e = findAIBridgeError(err)) {
    std::string msg = TrimSpace(e->message());
    // A message that already starts with the prefix stays as it is, so an error labelled twice for
    // the same feature and operation carries the label once.
    if (!prefix.empty() && !HasPrefix(msg, prefix)) msg = prefix + "失败：" + msg;
    return aiError(e->code(), msg);
  }
  if (prefix.empty()) return err;
  return aiError("AI_PROVIDER_ERROR", prefix + "失败：" + err.text());
}

}  // namespace quarnel::ai_bridge
