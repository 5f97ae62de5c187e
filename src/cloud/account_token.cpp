/*
 * Reads the account token from the environment anew on each call, unset becoming empty.
 */
#include "cloud/account_token.h"

#include <cstdlib>

#include "base/strings.h"

namespace quarnel::cloud {

std::string cloudAccountToken() {
  const char* v = std::getenv(kAccountTokenEnv);
  return v == nullptr ? std::string() : TrimSpace(v);
}

}  // namespace quarnel::cloud
