// The one road from the back end into a remote view's page: one adapter operation
// ("inspect", "apply" or "verify") with its payload, checked on the controller thread against
// the view it was meant for, run by the host's adapter script in an isolated world of the
// page's main frame, and answered as the script's JSON object or a fixed error code. Also the
// result record both adapters answer with and the pause of their fill loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::webapps::automation {

// Adapter ids: the automation profiles a view may be opened with.
inline constexpr const char* kFormPrefillAdapter = "form-prefill-v1";
inline constexpr const char* kMDACAdapter = "mdac-registration-v1";

inline constexpr const char* kBrowserPayloadInvalid = "BROWSER_PAYLOAD_INVALID";
inline constexpr const char* kBrowserOperationFailed = "BROWSER_OPERATION_FAILED";
inline constexpr const char* kBrowserOperationTimeout = "BROWSER_OPERATION_TIMEOUT";
inline constexpr const char* kBrowserUnavailable = "BROWSER_UNAVAILABLE";
inline constexpr const char* kBrowserPolicyDenied = "BROWSER_POLICY_DENIED";
inline constexpr const char* kBrowserSubmissionBlocked = "BROWSER_SUBMISSION_BLOCKED";
inline constexpr const char* kBrowserNavigationChanged = "BROWSER_NAVIGATION_CHANGED";
inline constexpr const char* kBrowserDomainDenied = "BROWSER_DOMAIN_DENIED";
inline constexpr const char* kBrowserResultInvalid = "BROWSER_RESULT_INVALID";

// How long a call waits for the script's answer, and the largest answer (compact JSON).
inline constexpr std::chrono::seconds kAutomationAnswerLimit{5};
inline constexpr size_t kAutomationResultLimit = 65536;

struct MDACFieldResult {
  std::string Field;   // "field"
  std::string Status;  // "status"
};

// The answer of both adapters after decoding: never a value or any page content.
struct MDACResult {
  bool OK = false;                     // "ok"
  std::string Code;                    // "code", left out when empty
  std::vector<MDACFieldResult> Fields;  // "fields"
  int Filled = 0;                      // "filled"
  bool ManualRequired = true;          // "manualRequired"
};

ordered_json mdacResultJSON(const MDACResult& r);

// Overwrites the bytes of every string of a JSON tree (the values a payload carried).
void wipeJSONStrings(json& j);

// Whether the adapter may touch a page at `url`: "form-prefill-v1" when the URL is exactly
// the view's configured one and the view's origins allow it; "mdac-registration-v1" on the
// registration page alone (https, its host, no port but 443, no user, "/mdac/main", query
// "registerMain" or "registerMain=", no fragment); no other adapter.
bool automationPageAllowed(std::string_view adapterId, std::string_view url, std::string_view configURL,
                           const std::vector<std::string>& allowedOrigins);

// The answer of one call, shared by the waiting side and the controller's answer step: an
// answer that comes after the wait gave up lands here and nobody reads it.
struct RemoteAutomationSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;   // guarded by mu
  std::string answer;  // guarded by mu
  // The first answer counts.
  void Set(std::string text) {
    std::lock_guard lock(mu);
    if (done) return;
    answer = std::move(text);
    done = true;
    cv.notify_all();
  }
};

// The function an adapter script becomes: an asynchronous function whose parameters are
// the payload's top-level keys (each a plain identifier), in the payload's order; none when
// a key is no identifier.
std::optional<std::string> automationFunction(const std::string& script, const json& payload);

// The slot's text for a script's completion (Runtime.callFunctionOn's answer): the compact
// JSON of an object answer, "BROWSER_RESULT_INVALID" above the limit, else
// "BROWSER_OPERATION_FAILED".
std::string automationAnswer(const Result<json>& reply);

// The back-end side: the context's error when it ended before or during the call, the
// answer when it is a JSON object, else an error whose text is the answer (a code).
Result<std::string> platformAutomationOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                                const std::string& adapterId, const std::string& script,
                                                const json& payload);

// Waits `d` on `clock` or until the context ends (its error then); a deadline of the context
// shortens the wait.
Status mdacPause(const CancelToken& ctx, std::chrono::milliseconds d, Clock& clock = SystemClock());

}  // namespace quarnel::webapps::automation
