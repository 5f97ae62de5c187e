// The arrival-card fill: "inspect", "apply" of every early field, then a settle loop that
// re-applies the three fields the page fills in late and verifies until the whole form has
// held for a second or twelve seconds have gone. Each step is one call of the operation it is
// given (the fixed adapter in the view, or a test's stand-in); pauses run on the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "webapps/automation/mdac_payload.h"

namespace quarnel::webapps::automation {

inline constexpr std::chrono::milliseconds kMDACPause{200};
inline constexpr std::chrono::seconds kMDACSettleLimit{12};
inline constexpr std::chrono::seconds kMDACSettle{1};

// One adapter operation: context, view id, document id, operation name and its data (none
// for "inspect"); the adapter's JSON answer or an error.
using MDACOperation = std::function<Result<std::string>(const CancelToken& ctx, const std::string& viewId,
                                                        uint64_t documentId, const std::string& operation,
                                                        const MDACPayload* data)>;
// Whether the caller's session is still current.
using MDACCheck = std::function<Status()>;

// The fixed adapter script (assets/mdac-adapter.js) with the registration host written in.
const std::string& mdacAdapterScript();

// One operation of the fixed adapter in a view: the arguments {operation, data} through the
// automation call with adapter "mdac-registration-v1"; the copy of the values it sent is
// wiped before it returns.
Result<std::string> platformMDACOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                          const std::string& operation, const MDACPayload* data);

// Fills the registration form of the view's page. The caller wipes the payload (it owns it).
Result<MDACResult> FillMDAC(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const MDACPayload& payload, const MDACCheck& check);

Result<MDACResult> fillMDAC(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const MDACPayload& payload, const MDACCheck& check, const MDACOperation& operation,
                            Clock& clock = SystemClock());

}  // namespace quarnel::webapps::automation
