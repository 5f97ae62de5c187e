// The HTTP status the operation binding answers a failed operation with. A failure the
// caller brought about (input the operation refuses, a permission it lacks, something it
// names that is not there, a state that does not allow the operation now, a choice the user
// cancelled) is a 4xx answer; everything else is a fault of the program or of what it talks
// to, answered 5xx. The status is decided by the error's code alone; a failure without a
// known code is a fault. The error record in the body is the same either way.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::app {

// The code of a failure whose arguments do not fit the operation (their number or kind).
inline constexpr const char* kInvalidArgumentCode = "INVALID_ARGUMENT";
// The code of a choice the user cancelled (a dialog closed without a choice, a build stopped).
inline constexpr const char* kCancelledCode = "CANCELLED";

// The status for a failure of that code: 400 invalid input, 403 refused (a permission, a
// policy, a switched-off feature), 404 not found, 409 conflict (changed meanwhile, already
// there, busy, in use, cancelled), 413 too large; 500 for any other code and for none.
int bindingStatusOfCode(std::string_view code);

// The status for a failed operation: that of its own code, else that of the first code in
// its chain (a wrapped refusal stays a refusal); 500 when there is none.
int bindingStatus(const Error& err);

}  // namespace quarnel::app
