// The account's bearer token for calls to the maker's cloud: QUARNEL_ACCOUNT_TOKEN, trimmed.
// Empty means none; calls then go without "Authorization" and the hosted side refuses them.
// The token is a secret: it never goes into logs or error texts.
#pragma once

#include <string>

namespace quarnel::cloud {

inline constexpr const char* kAccountTokenEnv = "QUARNEL_ACCOUNT_TOKEN";

std::string cloudAccountToken();

}  // namespace quarnel::cloud
