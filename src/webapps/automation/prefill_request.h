// The request of a form prefill and the adapter's answers: the strict parser of the app's
// declarative request, its dependency batches, its JSON form for the adapter script, and the
// decoder that turns the script's answer into a result that can be trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "webapps/automation/remote_automation.h"

namespace quarnel::webapps::automation {

inline constexpr size_t kPrefillRequestLimit = 65536;
inline constexpr size_t kPrefillMaxFields = 64;
inline constexpr size_t kPrefillMaxDependsOn = 16;
inline constexpr size_t kPrefillValueLimit = 8192;
inline constexpr size_t kPrefillSelectorLimit = 512;

struct PrefillField {
  std::string Key;       // "key"
  std::string Selector;  // "selector"
  std::string Kind;      // "kind"
  // "value", left out when absent: a boolean for "checkbox" and "radio", else a string.
  bool HasValue = false;
  bool BoolValue = false;
  std::string TextValue;
  std::string Match;                   // "match", left out when empty
  std::vector<std::string> DependsOn;  // "dependsOn", left out when empty
  std::vector<std::string> Events;     // "events", left out when empty

  bool boolean() const { return Kind == "checkbox" || Kind == "radio"; }
};

struct PrefillRequest {
  int SchemaVersion = 1;              // "schemaVersion"
  std::string Target;                 // "target"
  std::string Scope;                  // "scope"
  std::vector<PrefillField> Fields;   // "fields"
};

// Not blank after trimming white space, at most 512 bytes, no NUL, CR or LF.
bool validPrefillSelector(std::string_view selector);
// "^[a-zA-Z][a-zA-Z0-9_-]{0,63}$": target ids and field keys.
bool validPrefillIdentifier(std::string_view id);

// The request as the app sent it, every rule checked; "BROWSER_PAYLOAD_INVALID" otherwise.
// Keys match exactly (a key differing in letter case is unknown) and no object repeats one.
Result<PrefillRequest> ParsePrefillRequest(std::string_view text);

// Dependency passes: each batch holds, in request order, the fields whose dependencies were
// all placed by earlier batches; a cycle is "BROWSER_PAYLOAD_INVALID".
Result<std::vector<std::vector<PrefillField>>> prefillBatches(const std::vector<PrefillField>& fields);

// The request's JSON form for the adapter (its own keys, values only when present).
ordered_json prefillRequestJSON(const PrefillRequest& request);

// Wipes the bytes of every text value, then clears it.
void wipePrefillValues(PrefillRequest& request);

// The adapter's answer against the fields sent: at most 65,536 bytes, known keys once each,
// a known code, each entry a sent field once with one of the nine statuses; `filled`
// recounted, `ok` recomputed, `manualRequired` true. "BROWSER_RESULT_INVALID" otherwise.
Result<MDACResult> decodePrefillResult(std::string_view answer, const std::vector<PrefillField>& sent);

}  // namespace quarnel::webapps::automation
