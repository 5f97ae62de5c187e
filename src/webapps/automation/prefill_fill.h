// The fill loop of a form prefill: "inspect" until the form is there, "apply" batch by batch
// with the page let settle between dependent batches, and a final "verify" that must hold for
// a full second. Each step is one call of the operation it is given (the automation call into
// the view, or a test's stand-in); pauses and deadlines run on the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "webapps/automation/prefill_request.h"

namespace quarnel::webapps {

// The generic adapter script (assets/prefill-adapter.js).
std::string_view embeddedPrefillAdapterScript();

}  // namespace quarnel::webapps

namespace quarnel::webapps::automation {

inline constexpr std::chrono::milliseconds kPrefillPause{200};
inline constexpr std::chrono::seconds kPrefillInspectLimit{8};
inline constexpr std::chrono::seconds kPrefillBatchLimit{12};
inline constexpr std::chrono::seconds kPrefillSettle{1};

// One adapter operation: context, view id, document id, operation, expected URL, and the
// request whose fields the operation covers; the adapter's JSON answer or an error.
using PrefillOperation = std::function<Result<std::string>(const CancelToken& ctx, const std::string& viewId,
                                                           uint64_t documentId, const std::string& operation,
                                                           const std::string& expectedURL,
                                                           const PrefillRequest& request)>;
// Whether the caller's session is still current.
using PrefillCheck = std::function<Status()>;

// One operation of the generic adapter in a view: the payload {operation, spec, expectedURL}
// through the automation call with adapter "form-prefill-v1". The operation value of FillForm.
Result<std::string> platformPrefillOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                             const std::string& operation, const std::string& expectedURL,
                                             const PrefillRequest& request);

// Fills the form of the view's page with the request's values; the values are wiped when it
// returns, whatever the outcome.
Result<MDACResult> FillForm(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const std::string& pageURL, const PrefillCheck& check, PrefillRequest request);

Result<MDACResult> fillForm(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const std::string& pageURL, const PrefillCheck& check, const PrefillRequest& request,
                            const PrefillOperation& operation, Clock& clock = SystemClock());

}  // namespace quarnel::webapps::automation
